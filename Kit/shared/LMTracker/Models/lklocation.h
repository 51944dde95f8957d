#pragma once
// A place on the earth (degrees) with the great-circle distance between places, and the conversion of a distance
// in metres into a latitude or longitude span about a place, as the database's place queries need them. A place
// measured by the location service also carries how exact it is and when it was measured.
struct LKLocation {
    double latitude = 0;
    double longitude = 0;
    double horizontalAccuracy = 0; // metres
    double timestamp = 0;          // seconds of the current clock

    // Metres along the great circle (mean earth radius).
    double distanceFromLocation(const LKLocation& other) const;

    // Degrees of latitude (or longitude) that the distance spans about the location: metres times 0.01 divided by
    // the distance between two points 0.01 degrees apart there.
    static double latDegreesFromMetresAboutLocation(double metres, const LKLocation& location);
    static double lonDegreesFromMetresAboutLocation(double metres, const LKLocation& location);

    // The coordinate a map takes for "no place": outside every valid range.
    static LKLocation invalidCoordinate() { return {-180, -180}; }
    bool isValidCoordinate() const {
        return latitude >= -90 && latitude <= 90 && longitude >= -180 && longitude <= 180;
    }

    bool operator==(const LKLocation&) const = default;
};
