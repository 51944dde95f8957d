/*
 * Keeps two kinds of shared state, a network status and the latest location and motion readings,
 * and announces changes to them through the notification center. Network input comes from
 * reachability notices, outcomes of service calls and app activation; these meet in one combined
 * status, which is posted when it changes. Location and sensor callbacks store their values under
 * one mutex and post after releasing it, so observers may call back into the manager. Orientation
 * codes and UUID text are converted here too, without touching that state. The network manager
 * must be owned by a shared_ptr before it starts observing, and the location manager is reached
 * through its single shared instance.
 */
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "Kit/shared/QXUtilityFW/qxuuid.h"
#include "platform/foundation/application.h"
#include "platform/foundation/notificationcenter.h"

const char* const kLMNetworkManagerCombinedNetworkStatusChange = "LMNETWORKMANAGER_COMBINED_NETWORK_STATUS_CHANGE";
const char* const kLMLocationManagerLocationUpdated = "LMLOCATIONMANAGER_LOCATION_UPDATED";
const char* const kLMLocationManagerFilteredLocationUpdated = "LMLOCATIONMANAGER_FILTERED_LOCATION_UPDATED";
const char* const kLMLocationManagerHeadingUpdated = "LMLOCATIONMANAGER_HEADING_UPDATED";
const char* const kLMInterfaceOrientationDidChangeNotification = "LMInterfaceOrientationDidChangeNotification";
const char* const kLMInterfaceOrientationWithLandscapeDefaultDidChangeNotification =
    "LMInterfaceOrientationWithLandscapeDefaultDidChangeNotification";
const char* const kLMDeviceOrientationNotUnknownDidChangeNotification =
    "LMDeviceOrientationNotUnknownDidChangeNotification";
const char* const kLMDeviceOrientationDidChangeNotification = "LMDeviceOrientationDidChangeNotification";

// The sentence is both the lookup key and the fallback text. Changing a word here means changing
// the key in each translated strings table, or the lookup falls back to English.
const char* const kLMLocationServiceErrorKey =
    "To work properly, Lumora needs location services to be enabled. To enable, go to Settings > Location Services";

// ---------------------------------------------------------------------------------------------------------------
// Network manager

LMNetworkManager::LMNetworkManager(std::string hostname, std::uint16_t port)
    : m_hostname(std::move(hostname)), m_port(port) {}

std::shared_ptr<LMNetworkManager> LMNetworkManager::managerWithHostnamePort(const std::string& hostname,
                                                                            std::uint16_t port) {
    // The constructor is private, so make_shared cannot be used. The shared_ptr must exist before
    // observe(), which calls shared_from_this().
    std::shared_ptr<LMNetworkManager> manager(new LMNetworkManager(hostname, port));
    // A host that yields no address is not registered, but the manager is still created and takes
    // its status from the monitor.
    if (auto address = QXIPAddress::addressWithHostnamePort(hostname, port))
        manager->m_reachability.registerHost(address);
    // The starting status is written straight to both fields, so creating a manager posts no
    // change notice. Observing comes last, when both fields are already set.
    manager->m_reportedNetworkStatus = manager->monitorStatus();
    manager->m_combinedNetworkStatus = manager->m_reportedNetworkStatus;
    manager->observe();
    return manager;
}

// The registrations made in observe() use this as their key, so one call drops them together.
LMNetworkManager::~LMNetworkManager() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

QXNetworkStatus LMNetworkManager::monitorStatus() { return m_reachability.internetConnectionStatus(); }

void LMNetworkManager::observe() {
    auto& center = platform::NotificationCenter::defaultCenter();
    // Handlers hold the manager weakly. A strong pointer stored in the notification center would
    // keep it alive, and the destructor that unregisters it would not run.
    std::weak_ptr<LMNetworkManager> weakSelf = shared_from_this();
    center.addObserver(this, kNetworkReachabilityChangedNotification, nullptr,
                       [weakSelf](const platform::Notification& n) {
                           auto self = weakSelf.lock();
                           auto found = n.userInfo.find(kQXReachabilityQueryKey);
                           if (!self || found == n.userInfo.end())
                               return;
                           // The pointer form of any_cast gives null for a value of another type
                           // instead of throwing, so a notice with an unexpected or empty query is
                           // ignored.
                           if (const auto* query = std::any_cast<std::shared_ptr<QXReachabilityQuery>>(&found->second))
                               if (*query)
                                   self->networkStatusUpdated((*query)->status());
                       });
    // Registers a notice whose contents do not matter, only that it came. The inner handler copies
    // weakSelf and the member pointer because it outlives this function's locals.
    auto on = [&](const char* name, void (LMNetworkManager::*handler)()) {
        center.addObserver(this, name, nullptr, [weakSelf, handler](const platform::Notification&) {
            if (auto self = weakSelf.lock())
                ((*self).*handler)();
        });
    };
    on(kLKDataManagerDidConnectNetwork, &LMNetworkManager::connectionSucceeded);
    on(kLKDataManagerFailedConnectNetwork, &LMNetworkManager::connectionFailed);
    on(platform::kApplicationDidBecomeActiveNotification, &LMNetworkManager::applicationDidBecomeActive);
}

void LMNetworkManager::networkStatusUpdated(QXNetworkStatus reported) {
    m_reportedNetworkStatus = reported;
    // Tests the combined status from before this report. A drop from reachable to not reachable
    // therefore clears the flag and lets the new outage show an alert, while repeated
    // not-reachable reports leave it set.
    if (m_combinedNetworkStatus != kQXNotReachable)
        m_alertDisplayedThisSession = false;
    if (m_combinedNetworkStatus != m_reportedNetworkStatus) {
        m_combinedNetworkStatus = m_reportedNetworkStatus;
        notifyOfCombinedStatus();
    }
}

// A call that got through outweighs a monitor that says not reachable. With both fields at not
// reachable, both become kQXReachableViaWWAN and one notice goes out; if the combined status is
// already reachable, nothing changes.
void LMNetworkManager::connectionSucceeded() {
    if (m_combinedNetworkStatus != kQXNotReachable)
        return;
    if (m_reportedNetworkStatus == kQXNotReachable)
        m_reportedNetworkStatus = kQXReachableViaWWAN;
    m_combinedNetworkStatus = m_reportedNetworkStatus;
    notifyOfCombinedStatus();
}

// A failed call never lowers the status; it can only lead to an alert. The alert is held back
// while suppression is on, which is the initial setting, and while the application is not active.
void LMNetworkManager::connectionFailed() {
    if (m_shouldDepressConnectivityAlert)
        return;
    if (platform::Application::sharedApplication().applicationState() == platform::ApplicationState::Active)
        handleNetworkError(false);
}

// Shows at most one alert until the flag is cleared, unless forced. A forced alert also sets the
// flag, so an ordinary failure right after it stays silent.
void LMNetworkManager::handleNetworkError(bool force) {
    if (m_alertDisplayedThisSession && !force)
        return;
    if (m_presentAlert)
        m_presentAlert();
    // Set even when no presenter is installed, so a presenter added later waits for the flag to be
    // cleared.
    m_alertDisplayedThisSession = true;
}

// Runs when the application becomes active. The monitor's word replaces a status raised by
// connectionSucceeded(), so the combined status can fall here, and the next failure may show an
// alert again even if the status did not change.
void LMNetworkManager::resetStatus() {
    m_reportedNetworkStatus = monitorStatus();
    if (m_combinedNetworkStatus != m_reportedNetworkStatus) {
        m_combinedNetworkStatus = m_reportedNetworkStatus;
        notifyOfCombinedStatus();
    }
    m_alertDisplayedThisSession = false;
}

// The status travels as a plain int, so observers must read it with any_cast<int>; casting to the
// enum type would fail.
void LMNetworkManager::notifyOfCombinedStatus() {
    platform::NotificationCenter::defaultCenter().postNotificationName(
        kLMNetworkManagerCombinedNetworkStatusChange, nullptr,
        {{"newNetworkStatus", static_cast<int>(m_combinedNetworkStatus)}});
}

// ---------------------------------------------------------------------------------------------------------------
// Location manager

LMLocationManager& LMLocationManager::sharedManager() {
    // Made once, under the runtime's lock; lives for the process, so the location service may hold it weakly.
    static std::shared_ptr<LMLocationManager>* shared = [] {
        // The private constructor rules out make_shared. m_self is filled before the delegate is
        // set, so a location arriving at once can already be posted with its sender.
        auto* made = new std::shared_ptr<LMLocationManager>(new LMLocationManager());
        (*made)->m_self = *made;
        platform::LocationProvider::shared().setDelegate(*made);
        return made;
    }();
    return **shared;
}

// Gives notifications an owning pointer to the manager as their object, with the type erased.
std::shared_ptr<void> LMLocationManager::self() const { return m_self.lock(); }

void LMLocationManager::startUpdatingLocation() {
    QXLog(0, "Starting location updates");
    auto& provider = platform::LocationProvider::shared();
    // atof reads the leading number, so "10.3.1" gives 10.3 and permission is requested. Text
    // without a number gives 0 and skips the request.
    if (std::atof(platform::Device::systemVersion().c_str()) >= 8.0)
        provider.requestWhenInUseAuthorization();
    provider.startUpdatingLocation();
}

void LMLocationManager::stopUpdatingLocation() {
    QXLog(0, "Stopping location updates");
    platform::LocationProvider::shared().stopUpdatingLocation();
}

// Asks the provider rather than keeping a flag here, so the answer also reflects a stop that did
// not go through this class.
bool LMLocationManager::isUpdatingLocation() const { return platform::LocationProvider::shared().isUpdatingLocation(); }

void LMLocationManager::startMonitoringSignificantLocationChanges() {
    platform::LocationProvider::shared().startMonitoringSignificantLocationChanges();
}

void LMLocationManager::stopMonitoringSignificantLocationChanges() {
    platform::LocationProvider::shared().stopMonitoringSignificantLocationChanges();
}

double LMLocationManager::desiredAccuracy() const { return platform::LocationProvider::shared().desiredAccuracy(); }

void LMLocationManager::setDesiredAccuracy(double metres) {
    platform::LocationProvider::shared().setDesiredAccuracy(metres);
}

namespace {
// The values are positional and must stay in the order LKLocation takes them.
LKLocation kitLocation(const platform::Location& location) {
    return {location.latitude, location.longitude, location.horizontalAccuracy, location.timestamp};
}
} // namespace

// Reads the provider's latest location without the distance filter. Before the first one there is
// no value.
std::optional<LKLocation> LMLocationManager::location() const {
    if (auto current = platform::LocationProvider::shared().location())
        return kitLocation(*current);
    return std::nullopt;
}

std::optional<LKLocation> LMLocationManager::filteredLocation() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_filteredLocation;
}

void LMLocationManager::locationProviderDidUpdateLocation(const platform::Location& update) {
    const LKLocation location = kitLocation(update);
    bool filteredChanged = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the first five updates are logged, which keeps a steady stream of locations from
        // filling the log.
        if (m_updatesLogged < 5) {
            ++m_updatesLogged;
            QXLog(0, "Got location update - %f %f +/- %f m", location.latitude, location.longitude,
                  location.horizontalAccuracy);
        }
        // Distance is measured from the last accepted location, not the last update, so slow
        // movement adds up. With a 5 m filter, positions at 0, 3, 5.5, 10 and 10.6 m are accepted
        // at 0, 5.5 and 10.6. A move of exactly the filter distance is not enough.
        if (!m_filteredLocation || m_filteredLocation->distanceFromLocation(location) > m_locationFilter.load()) {
            m_filteredLocation = location;
            filteredChanged = true;
        }
    }
    // Posted after the lock is released, because an observer that calls filteredLocation() would
    // otherwise block on the same mutex. The plain update goes out before the filtered one.
    auto& center = platform::NotificationCenter::defaultCenter();
    center.postNotificationName(kLMLocationManagerLocationUpdated, self(), {{"location", location}});
    if (filteredChanged)
        center.postNotificationName(kLMLocationManagerFilteredLocationUpdated, self(), {{"location", location}});
}

void LMLocationManager::locationProviderDidFailWithError(const platform::Error& error) {
    QXLog(0, "locationManager failed to update with error: %s", error.localizedDescription().c_str());
    if (error.domain != platform::kLocationErrorDomain || error.code != platform::kLocationErrorDenied)
        return;
    std::function<void(const std::string&)> present;
    {
        // The flag and the presenter are taken together under the lock, so two refusals cannot
        // both warn. The presenter is called outside it, since locationServiceError() locks the
        // same mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_hasAlertedLocationDisabled) {
            m_hasAlertedLocationDisabled = true;
            present = m_presentWarning;
        }
    }
    if (present)
        present(locationServiceError());
    // Stops on each refusal, including those after the warning was used up, so a restart that is
    // refused again ends without a second message.
    stopUpdatingLocation();
}

void LMLocationManager::setWarningPresenter(std::function<void(const std::string&)> presenter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_presentWarning = std::move(presenter);
}

// A text set by the host wins over the bundle. The inner scope releases the mutex before the
// bundle is looked up.
std::string LMLocationManager::locationServiceError() const {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_locationServiceError)
            return *m_locationServiceError;
    }
    // Without a bundle, or without the key in it, the key's own (English) text: never an empty warning.
    auto bundle = LMResourceManager::resourceBundle();
    return bundle ? bundle->localizedStringForKeyValueTable(kLMLocationServiceErrorKey, "") : kLMLocationServiceErrorKey;
}

// Passing nullopt removes the host's text and brings back the bundle's.
void LMLocationManager::setLocationServiceError(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_locationServiceError = std::move(text);
}

void LMLocationManager::startUpdating() {
    startUpdatingLocation();
    startUpdatingHeading();
    startUpdatingAccelerometer();
    startUpdatingGyro();
}

void LMLocationManager::stopUpdating() {
    stopUpdatingLocation();
    stopUpdatingHeading();
    stopUpdatingAccelerometer();
    stopUpdatingGyro();
}

void LMLocationManager::followDeviceOrientation(bool follow) {
    auto& center = platform::NotificationCenter::defaultCenter();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Heading updates may be started twice or stopped without having started. The flag turns
        // such repeats into no-ops, so no second observer is added.
        if (m_followingOrientation == follow)
            return;
        m_followingOrientation = follow;
    }
    if (!follow) {
        center.removeObserver(this, platform::kDeviceOrientationDidChangeNotification, nullptr);
        return;
    }
    // Here this only identifies the registration for later removal; the handler itself uses
    // nothing but the shared sensors.
    center.addObserver(this, platform::kDeviceOrientationDidChangeNotification, nullptr,
                       [](const platform::Notification&) {
                           auto& sensors = platform::MotionSensors::shared();
                           sensors.setHeadingOrientation(sensors.deviceOrientation());
                       });
}

void LMLocationManager::startUpdatingHeading() {
    auto& sensors = platform::MotionSensors::shared();
    if (!sensors.headingAvailable())
        return;
    QXLog(0, "LMLocationManager is starting heading updates");
    followDeviceOrientation(true);
    // Capturing this directly relies on the shared manager living as long as the process. The
    // reading is stored before the notice, so an observer calling heading() gets the new value.
    sensors.startUpdatingHeading(1.0, [this](const platform::Heading& heading) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_heading = heading;
        }
        platform::NotificationCenter::defaultCenter().postNotificationName(kLMLocationManagerHeadingUpdated, nullptr,
                                                                          {{"heading", heading}});
    });
}

// Leaves m_heading alone, so heading() keeps returning the last reading after updates stop.
void LMLocationManager::stopUpdatingHeading() {
    QXLog(0, "LMLocationManager is stopping heading updates");
    platform::MotionSensors::shared().stopUpdatingHeading();
    followDeviceOrientation(false);
}

std::optional<platform::Heading> LMLocationManager::heading() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heading;
}

void LMLocationManager::startUpdatingAccelerometer() {
    QXLog(0, "LMLocationManager is starting accelerometer updates");
    // Samples are stored without a notification; readers poll lastAcceleration(), which still
    // returns the last sample after updates stop.
    platform::MotionSensors::shared().startAccelerometerUpdates(0.03, [this](const platform::Acceleration& sample) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastAcceleration = sample;
    });
}

void LMLocationManager::stopUpdatingAccelerometer() {
    QXLog(0, "LMLocationManager is stopping accelerometer updates");
    platform::MotionSensors::shared().stopAccelerometerUpdates();
}

std::optional<platform::Acceleration> LMLocationManager::lastAcceleration() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastAcceleration;
}

void LMLocationManager::startUpdatingGyro() {
    QXLog(0, "LMLocationManager is starting gyro updates");
    platform::MotionSensors::shared().startGyroUpdates();
}

void LMLocationManager::stopUpdatingGyro() {
    QXLog(0, "LMLocationManager is stopping gyro updates");
    platform::MotionSensors::shared().stopGyroUpdates();
}

// Read from the sensors on each call, with no copy kept here, unlike acceleration.
std::optional<platform::GyroData> LMLocationManager::lastGyroMeasurement() const {
    return platform::MotionSensors::shared().gyroData();
}

// Stopping comes before locking because stopUpdatingHeading() takes the same non-recursive mutex
// through followDeviceOrientation(). That call also clears m_followingOrientation, which is why it
// is not reset below.
void LMLocationManager::resetForTesting() {
    stopUpdatingHeading();
    stopUpdatingAccelerometer();
    stopUpdatingGyro();
    platform::LocationProvider::shared().resetForTesting();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heading.reset();
    m_lastAcceleration.reset();
    m_filteredLocation.reset();
    m_locationFilter = 5.0;
    m_hasAlertedLocationDisabled = false;
    m_updatesLogged = 0;
    m_locationServiceError.reset();
    m_presentWarning = nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Orientation

int LMDeviceOrientationUtility::landscapeDefaultInterfaceOrientation(int orientation) {
    // Unknown, face up and face down count as landscape left, so 5 becomes 3 while 1 stays 1.
    return (orientation == 0 || orientation == 5 || orientation == 6) ? 3 : orientation;
}

void LMDeviceOrientationUtility::deviceOrientationDidChange(int q) {
    auto& center = platform::NotificationCenter::defaultCenter();
    // shared_from_this() throws unless a shared_ptr already owns this object, so it cannot be used
    // from the stack.
    auto self = std::static_pointer_cast<void>(shared_from_this());
    const int p = m_deviceOrientation;
    // Only the four upright or sideways codes count, compared with the last such code rather than
    // the previous reading. Going 1, 5, 1 posts no interface notice on the return to 1.
    if (q >= 1 && q <= 4 && q != m_lastValidInterfaceOrientation) {
        center.postNotificationName(kLMInterfaceOrientationDidChangeNotification, self,
                                    {{"lastInterfaceOrientation", m_lastValidInterfaceOrientation},
                                     {"interfaceOrientation", q}});
        m_lastValidInterfaceOrientation = q;
    }
    // Compares the mapped values: 1 to 5 is posted as 1 to 3, while 3 to 5 maps to 3 both times
    // and is not posted.
    if (landscapeDefaultInterfaceOrientation(p) != landscapeDefaultInterfaceOrientation(q))
        center.postNotificationName(kLMInterfaceOrientationWithLandscapeDefaultDidChangeNotification, self,
                                    {{"lastInterfaceOrientation", landscapeDefaultInterfaceOrientation(p)},
                                     {"interfaceOrientation", landscapeDefaultInterfaceOrientation(q)}});
    if (q != 0 && q != p)
        center.postNotificationName(kLMDeviceOrientationNotUnknownDidChangeNotification, self,
                                    {{"lastDeviceOrientation", p}, {"deviceOrientation", q}});
    // Posted for each call, even when the orientation is unknown or unchanged.
    center.postNotificationName(kLMDeviceOrientationDidChangeNotification, self,
                                {{"lastDeviceOrientation", p}, {"deviceOrientation", q}});
    // Stored last, so observers of the notices above still read the previous value from
    // deviceOrientation().
    m_deviceOrientation = q;
}

std::string LMUUID::UUID() {
    std::string text = QXUuid::uuid()->stringVal();
    std::string out;
    // The usual 36-character UUID form loses its 4 hyphens and leaves 32 digits. The cast to
    // unsigned char is needed because tolower is undefined for negative values other than EOF.
    for (char c : text)
        if (c != '-')
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}
