#pragma once
// The device's location service. A Linux machine has no receiver: nothing is located until something feeds
// locations (a test, or a host that reads a real receiver). Nobody is asked for permission here either: a request
// for permission while nothing is decided grants use while in use; a host or test that wants a refusal sets the
// status first.
//
// The delegate is called on the run loop of the thread that last started updates or monitoring: in place when the
// location is fed on that thread, queued to that loop otherwise. No lock is held while it runs, so it may start and
// stop updates itself.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/error.h"

namespace platform {

class RunLoop;

extern const char* const kLocationErrorDomain; // "LocationErrorDomain"
enum LocationErrorCode : long {
    kLocationErrorLocationUnknown = 0, // no fix for now; updates go on
    kLocationErrorDenied = 1,          // the user refused the location service
};

// Accuracy wished for, in metres; the best the receiver can do when negative.
constexpr double kLocationAccuracyBest = -1;
// Moves shorter than this are no significant change.
constexpr double kSignificantLocationChangeMetres = 500;

struct Location {
    double latitude = 0;  // degrees
    double longitude = 0; // degrees
    double horizontalAccuracy = 0; // metres; a negative value means the coordinates are not valid
    double timestamp = 0;          // seconds of the current clock when measured

    // Finite coordinates within range and an accuracy that is not negative.
    bool isValid() const;
    // Metres along the great circle.
    double distanceFromLocation(const Location& other) const;
};

enum class LocationAuthorizationStatus {
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    AuthorizedAlways = 3,
    AuthorizedWhenInUse = 4,
};

class LocationProviderDelegate {
public:
    virtual ~LocationProviderDelegate() = default;
    virtual void locationProviderDidUpdateLocation(const Location&) {}
    virtual void locationProviderDidFailWithError(const Error&) {}
};

class LocationProvider {
public:
    static LocationProvider& shared();

    void setDelegate(std::weak_ptr<LocationProviderDelegate> delegate);

    LocationAuthorizationStatus authorizationStatus() const;
    // The user's answer. Refusing while updates run fails them with kLocationErrorDenied.
    void setAuthorizationStatus(LocationAuthorizationStatus status);
    void requestWhenInUseAuthorization();

    // Every location fed while they run and use is allowed; starting while use is refused fails with
    // kLocationErrorDenied.
    void startUpdatingLocation();
    void stopUpdatingLocation();
    bool isUpdatingLocation() const;
    // Only the first location and those at least kSignificantLocationChangeMetres from the last one handed on.
    void startMonitoringSignificantLocationChanges();
    void stopMonitoringSignificantLocationChanges();
    bool isMonitoringSignificantLocationChanges() const;

    double desiredAccuracy() const;
    void setDesiredAccuracy(double metres);

    // The last location handed on; kept after updates stop.
    std::optional<Location> location() const;

    // A measured location. False, and nothing handed on, when it is not valid; true otherwise (whether or not
    // updates were running to take it).
    bool deliverLocation(const Location& location);
    // A failure of the receiver, handed on while updates or monitoring run.
    void deliverError(const Error& error);

    // Nothing decided, nothing running, nothing located (tests). The delegate stays.
    void resetForTesting();

private:
    LocationProvider() = default;
    bool isAllowedLocked() const;
    bool isRefusedLocked() const;
    bool isRunningLocked() const;
    void rememberLoopLocked();
    // Calls the delegate on its loop; none of our locks may be held.
    void handOn(std::shared_ptr<RunLoop> loop, std::function<void(LocationProviderDelegate&)> call);

    mutable std::mutex m_mutex;
    std::weak_ptr<LocationProviderDelegate> m_delegate;
    std::weak_ptr<RunLoop> m_deliveryLoop;
    LocationAuthorizationStatus m_status = LocationAuthorizationStatus::NotDetermined;
    bool m_updating = false;
    bool m_monitoringSignificant = false;
    double m_desiredAccuracy = kLocationAccuracyBest;
    std::optional<Location> m_location;
};

} // namespace platform
