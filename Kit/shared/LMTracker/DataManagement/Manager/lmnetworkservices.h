#pragma once
// Small services the data manager and the screens share: the combined network status of the content service's
// host, the one source of location, device-orientation notices turned into the kit's notifications, and the kit's
// identifiers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Kit/shared/LMTracker/Models/lklocation.h"
#include "Kit/shared/QXUtilityFW/qxreachability.h"
#include "platform/foundation/locationprovider.h"
#include "platform/foundation/motionsensors.h"

extern const char* const kLMNetworkManagerCombinedNetworkStatusChange; // "LMNETWORKMANAGER_COMBINED_NETWORK_STATUS_CHANGE"
extern const char* const kLMLocationManagerLocationUpdated;            // "LMLOCATIONMANAGER_LOCATION_UPDATED"
extern const char* const kLMLocationManagerFilteredLocationUpdated;    // "LMLOCATIONMANAGER_FILTERED_LOCATION_UPDATED"
extern const char* const kLMLocationManagerHeadingUpdated;             // "LMLOCATIONMANAGER_HEADING_UPDATED"
// The resource bundle's key (and English text) of the location-disabled warning.
extern const char* const kLMLocationServiceErrorKey;
extern const char* const kLMInterfaceOrientationDidChangeNotification;
extern const char* const kLMInterfaceOrientationWithLandscapeDefaultDidChangeNotification;
extern const char* const kLMDeviceOrientationNotUnknownDidChangeNotification;
extern const char* const kLMDeviceOrientationDidChangeNotification;

// One status for the kit: the reachability monitor's, raised by a call that reached the service while it stood at
// not reachable. Used on the main thread.
class LMNetworkManager : public std::enable_shared_from_this<LMNetworkManager> {
public:
    static std::shared_ptr<LMNetworkManager> managerWithHostnamePort(const std::string& hostname, std::uint16_t port);
    ~LMNetworkManager();

    void networkStatusUpdated(QXNetworkStatus reported);
    void connectionSucceeded();
    void connectionFailed();
    void applicationDidBecomeActive() { resetStatus(); }
    void resetStatus();
    void notifyOfCombinedStatus();
    void handleNetworkError(bool force);

    const std::string& hostname() const { return m_hostname; }
    std::uint16_t port() const { return m_port; }
    QXNetworkStatus reportedNetworkStatus() const { return m_reportedNetworkStatus; }
    QXNetworkStatus combinedNetworkStatus() const { return m_combinedNetworkStatus; }
    bool alertDisplayedThisSession() const { return m_alertDisplayedThisSession; }
    bool shouldDepressConnectivityAlert() const { return m_shouldDepressConnectivityAlert; }
    void setShouldDepressConnectivityAlert(bool depress) { m_shouldDepressConnectivityAlert = depress; }
    // Shows the network-error alert; the screens' layer sets it.
    void setNetworkErrorAlertPresenter(std::function<void()> presenter) { m_presentAlert = std::move(presenter); }

private:
    LMNetworkManager(std::string hostname, std::uint16_t port);
    void observe();
    QXNetworkStatus monitorStatus();

    std::string m_hostname;
    std::uint16_t m_port;
    QXReachability m_reachability;
    QXNetworkStatus m_reportedNetworkStatus = kQXNotReachable;
    QXNetworkStatus m_combinedNetworkStatus = kQXNotReachable;
    bool m_alertDisplayedThisSession = false;
    bool m_shouldDepressConnectivityAlert = true;
    std::function<void()> m_presentAlert;
};

// The single source of location, heading, acceleration and rotation rate. The platform's location service and
// motion sensors feed it. Locations and their failures arrive on the run loop of the thread that started location
// updates (the main thread in the kit), and its location notifications are posted there with the manager as
// object; heading, acceleration and gyro samples arrive on the thread that delivers them. The capture thread reads
// the latest acceleration and gyro sample for every frame.
class LMLocationManager : public platform::LocationProviderDelegate {
public:
    static LMLocationManager& sharedManager();

    // Location, heading, accelerometer and gyro together.
    void startUpdating();
    void stopUpdating();
    // Only where there is a compass: headings of 1 degree's change or more, given for the device's orientation.
    void startUpdatingHeading();
    void stopUpdatingHeading();
    std::optional<platform::Heading> heading() const;
    // Samples every 0.03 s; each replaces the last.
    void startUpdatingAccelerometer();
    void stopUpdatingAccelerometer();
    std::optional<platform::Acceleration> lastAcceleration() const;
    void startUpdatingGyro();
    void stopUpdatingGyro();
    // The gyro's latest sample while it runs.
    std::optional<platform::GyroData> lastGyroMeasurement() const;

    // Asks for permission to locate while in use first.
    void startUpdatingLocation();
    void stopUpdatingLocation();
    bool isUpdatingLocation() const;
    void startMonitoringSignificantLocationChanges();
    void stopMonitoringSignificantLocationChanges();
    // Metres, passed through to the location service (platform::kLocationAccuracyBest: the best it can do).
    double desiredAccuracy() const;
    void setDesiredAccuracy(double metres);
    // The location service's latest location, with its horizontal accuracy and time.
    std::optional<LKLocation> location() const;
    std::optional<LKLocation> filteredLocation() const;
    double locationFilter() const { return m_locationFilter; }
    void setLocationFilter(double metres) { m_locationFilter = metres; }

    // From the location service. A refusal of the location service (code 1 of its domain) shows one warning per
    // manager, then location updates stop; other failures change nothing.
    void locationProviderDidUpdateLocation(const platform::Location& location) override;
    void locationProviderDidFailWithError(const platform::Error& error) override;
    void setWarningPresenter(std::function<void(const std::string&)> presenter);
    // The set text, else the resource bundle's localised text for kLMLocationServiceErrorKey.
    std::string locationServiceError() const;
    void setLocationServiceError(std::optional<std::string> text);

    // Back to the state of a new manager, the location service's included (tests).
    void resetForTesting();

private:
    LMLocationManager() = default;
    void followDeviceOrientation(bool follow);
    std::shared_ptr<void> self() const;

    std::weak_ptr<LMLocationManager> m_self;
    mutable std::mutex m_mutex;
    std::optional<platform::Heading> m_heading;
    std::optional<platform::Acceleration> m_lastAcceleration;
    bool m_followingOrientation = false;
    std::optional<LKLocation> m_filteredLocation;
    std::atomic<double> m_locationFilter{5.0};
    bool m_hasAlertedLocationDisabled = false;
    int m_updatesLogged = 0;
    std::optional<std::string> m_locationServiceError;
    std::function<void(const std::string&)> m_presentWarning;
};

// Device orientation notices (0 unknown, 1 portrait, 2 upside down, 3 landscape left, 4 landscape right, 5 face up,
// 6 face down) turned into the kit's four notifications.
class LMDeviceOrientationUtility : public std::enable_shared_from_this<LMDeviceOrientationUtility> {
public:
    explicit LMDeviceOrientationUtility(int currentDeviceOrientation = 0)
        : m_deviceOrientation(currentDeviceOrientation) {}
    static int landscapeDefaultInterfaceOrientation(int orientation);
    void deviceOrientationDidChange(int orientation);
    int deviceOrientation() const { return m_deviceOrientation; }
    int lastValidInterfaceOrientation() const { return m_lastValidInterfaceOrientation; }

private:
    int m_deviceOrientation;
    int m_lastValidInterfaceOrientation = 0;
};

class LMUUID {
public:
    // A new random UUID as 32 lower-case hexadecimal digits.
    static std::string UUID();
};
