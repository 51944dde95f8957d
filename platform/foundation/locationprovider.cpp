/*
 * Takes locations and errors fed from outside, filters them by permission and by what is running,
 * and passes them to the delegate. The state sits behind one mutex. Methods that may call the
 * delegate decide under the lock, take the delivery loop, release the lock and then call handOn,
 * which locks again to fetch the delegate. That order matters because the mutex is not recursive.
 */
#include "platform/foundation/locationprovider.h"

#include <cmath>

#include "platform/foundation/runloop.h"

namespace platform {

const char* const kLocationErrorDomain = "LocationErrorDomain";

// An accuracy that is not a number fails too, since comparing it with 0 gives false.
bool Location::isValid() const {
    return std::isfinite(latitude) && std::isfinite(longitude) && latitude >= -90 && latitude <= 90 &&
           longitude >= -180 && longitude <= 180 && horizontalAccuracy >= 0;
}

// Haversine formula. One degree of latitude gives dLat 0.01745 and about 111,195 m. Squaring the
// sine of half of dLon also handles the 180th meridian: 179.5 to -179.5 is a difference of -359
// degrees but counts as 1.
double Location::distanceFromLocation(const Location& other) const {
    constexpr double kEarthRadius = 6371008.8;
    const double toRadians = M_PI / 180;
    const double dLat = (other.latitude - latitude) * toRadians, dLon = (other.longitude - longitude) * toRadians;
    const double a = std::sin(dLat / 2) * std::sin(dLat / 2) + std::cos(latitude * toRadians) *
                                                                   std::cos(other.latitude * toRadians) *
                                                                   std::sin(dLon / 2) * std::sin(dLon / 2);
    return 2 * kEarthRadius * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

namespace {

Error deniedError() {
    return {kLocationErrorDomain, kLocationErrorDenied, {{"description", "Location services are not allowed"}}};
}

} // namespace

LocationProvider& LocationProvider::shared() {
    // Created on first use and never destroyed, so it remains usable while other static objects
    // are torn down at exit.
    static auto* provider = new LocationProvider;
    return *provider;
}

void LocationProvider::setDelegate(std::weak_ptr<LocationProviderDelegate> delegate) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delegate = std::move(delegate);
}

LocationAuthorizationStatus LocationProvider::authorizationStatus() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

// The helpers ending in Locked expect the caller to hold m_mutex and do not take it themselves.
bool LocationProvider::isAllowedLocked() const {
    return m_status == LocationAuthorizationStatus::AuthorizedAlways ||
           m_status == LocationAuthorizationStatus::AuthorizedWhenInUse;
}

// NotDetermined is neither refused nor allowed: starting then reports no error, but locations are
// dropped until permission is given.
bool LocationProvider::isRefusedLocked() const {
    return m_status == LocationAuthorizationStatus::Denied || m_status == LocationAuthorizationStatus::Restricted;
}

bool LocationProvider::isRunningLocked() const { return m_updating || m_monitoringSignificant; }

// Runs at every start, so the latest starting thread receives the calls. The weak reference does
// not keep the loop of an ended thread alive.
void LocationProvider::rememberLoopLocked() { m_deliveryLoop = RunLoop::current(); }

void LocationProvider::setAuthorizationStatus(LocationAuthorizationStatus status) {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Must be worked out before m_status is overwritten. A change from Denied to Restricted is
        // not a new refusal and reports no second error.
        const bool newlyRefused = !isRefusedLocked() && (status == LocationAuthorizationStatus::Denied ||
                                                          status == LocationAuthorizationStatus::Restricted);
        m_status = status;
        if (!newlyRefused || !isRunningLocked())
            return;
        loop = m_deliveryLoop.lock();
    }
    // The running flags stay set after a refusal, so locations flow again once permission is
    // given, without another start.
    handOn(loop, [](LocationProviderDelegate& delegate) { delegate.locationProviderDidFailWithError(deniedError()); });
}

void LocationProvider::requestWhenInUseAuthorization() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_status == LocationAuthorizationStatus::NotDetermined)
        m_status = LocationAuthorizationStatus::AuthorizedWhenInUse;
}

void LocationProvider::startUpdatingLocation() {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_updating = true;
        rememberLoopLocked();
        // The request is already recorded at this point, even when use is refused.
        if (!isRefusedLocked())
            return;
        loop = m_deliveryLoop.lock();
    }
    handOn(loop, [](LocationProviderDelegate& delegate) { delegate.locationProviderDidFailWithError(deniedError()); });
}

void LocationProvider::stopUpdatingLocation() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_updating = false;
}

bool LocationProvider::isUpdatingLocation() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_updating;
}

void LocationProvider::startMonitoringSignificantLocationChanges() {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_monitoringSignificant = true;
        rememberLoopLocked();
        if (!isRefusedLocked())
            return;
        loop = m_deliveryLoop.lock();
    }
    handOn(loop, [](LocationProviderDelegate& delegate) { delegate.locationProviderDidFailWithError(deniedError()); });
}

void LocationProvider::stopMonitoringSignificantLocationChanges() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_monitoringSignificant = false;
}

bool LocationProvider::isMonitoringSignificantLocationChanges() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_monitoringSignificant;
}

double LocationProvider::desiredAccuracy() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_desiredAccuracy;
}

void LocationProvider::setDesiredAccuracy(double metres) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_desiredAccuracy = metres;
}

std::optional<Location> LocationProvider::location() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_location;
}

bool LocationProvider::deliverLocation(const Location& location) {
    if (!location.isValid())
        return false;
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!isAllowedLocked())
            return true;
        // Measured from the last location handed on, so small moves add up. With monitoring alone
        // and a straight path, points at 200 m and 400 m are dropped, and one at 600 m passes and
        // becomes the new reference.
        const bool significant = !m_location || m_location->distanceFromLocation(location) >=
                                                    kSignificantLocationChangeMetres;
        if (!m_updating && !(m_monitoringSignificant && significant))
            return true;
        m_location = location;
        loop = m_deliveryLoop.lock();
    }
    // The location is captured by value because the call may run after this method has returned.
    handOn(loop, [location](LocationProviderDelegate& delegate) { delegate.locationProviderDidUpdateLocation(location); });
    return true;
}

void LocationProvider::deliverError(const Error& error) {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!isRunningLocked())
            return;
        loop = m_deliveryLoop.lock();
    }
    handOn(loop, [error](LocationProviderDelegate& delegate) { delegate.locationProviderDidFailWithError(error); });
}

void LocationProvider::handOn(std::shared_ptr<RunLoop> loop, std::function<void(LocationProviderDelegate&)> call) {
    std::weak_ptr<LocationProviderDelegate> weakDelegate;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        weakDelegate = m_delegate;
    }
    // The delegate is locked when the call runs, not when it is queued: one destroyed by then is
    // skipped, and one still there is kept alive during the call. The running flags are not looked
    // at again, so a queued location still arrives after a stop.
    auto deliver = [weakDelegate, call = std::move(call)] {
        if (auto delegate = weakDelegate.lock())
            call(*delegate);
    };
    if (!loop) // the starting thread has ended
        return;
    if (loop->isCurrent())
        deliver();
    else
        loop->perform(std::move(deliver), false);
}

void LocationProvider::resetForTesting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without a loop handOn drops its calls, so nothing reaches the delegate until the next start.
    m_deliveryLoop.reset();
    m_status = LocationAuthorizationStatus::NotDetermined;
    m_updating = false;
    m_monitoringSignificant = false;
    m_desiredAccuracy = kLocationAccuracyBest;
    m_location.reset();
}

} // namespace platform
