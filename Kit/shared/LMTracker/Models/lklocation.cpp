/*
 * Works out great-circle distances with the haversine formula, then uses that distance to turn
 * metres into degree spans by measuring a small step around the place.
 */
#include "Kit/shared/LMTracker/Models/lklocation.h"

#include <cmath>

namespace {
constexpr double kEarthRadiusMetres = 6371009.0;
constexpr double kRadiansPerDegree = M_PI / 180.0;
} // namespace

double LKLocation::distanceFromLocation(const LKLocation& other) const {
    double lat1 = latitude * kRadiansPerDegree, lat2 = other.latitude * kRadiansPerDegree;
    double dLat = lat2 - lat1, dLon = (other.longitude - longitude) * kRadiansPerDegree;
    double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
               std::cos(lat1) * std::cos(lat2) * std::sin(dLon / 2) * std::sin(dLon / 2);
    // Rounding can push a slightly above 1 for opposite points; the clamp keeps the square root
    // from giving NaN.
    return 2 * kEarthRadiusMetres * std::atan2(std::sqrt(a), std::sqrt(std::max(0.0, 1 - a)));
}

// The 0.01 degree step measures about 1112 metres, so 1000 metres give about 0.009 degrees.
double LKLocation::latDegreesFromMetresAboutLocation(double metres, const LKLocation& location) {
    LKLocation a{location.latitude - 0.005, location.longitude}, b{location.latitude + 0.005, location.longitude};
    return metres * 0.01 / a.distanceFromLocation(b);
}

double LKLocation::lonDegreesFromMetresAboutLocation(double metres, const LKLocation& location) {
    LKLocation a{location.latitude, location.longitude - 0.005}, b{location.latitude, location.longitude + 0.005};
    double d = a.distanceFromLocation(b);
    // At a pole every longitude is the same place: the whole circle.
    return d > 0 ? metres * 0.01 / d : 360.0;
}
