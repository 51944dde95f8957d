// The combined network status, the location filter and its warning, heading, acceleration and gyro from the
// sensors, orientation notices and identifiers.
#include <set>

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "platform/foundation/application.h"
#include "platform/foundation/notificationcenter.h"

namespace {

class Posted {
public:
    explicit Posted(std::vector<std::string> names) {
        for (const auto& name : names)
            platform::NotificationCenter::defaultCenter().addObserver(this, name, nullptr,
                                                                      [this](const platform::Notification& n) {
                                                                          seen.push_back(n);
                                                                      });
    }
    ~Posted() { platform::NotificationCenter::defaultCenter().removeObserver(this); }
    std::vector<platform::Notification> seen;
    int intAt(std::size_t i, const std::string& key) const { return std::any_cast<int>(seen.at(i).userInfo.at(key)); }
};

TEST(LMNetworkManagerTest, CombinedStatusFollowsTheMonitorAndSuccessfulCalls) {
    auto manager = LMNetworkManager::managerWithHostnamePort("127.0.0.1", 443);
    Posted posted({kLMNetworkManagerCombinedNetworkStatusChange});

    manager->networkStatusUpdated(kQXNotReachable);
    posted.seen.clear();
    // A call reaches the service while both say not reachable: both become 1.
    platform::NotificationCenter::defaultCenter().postNotificationName(kLKDataManagerDidConnectNetwork);
    EXPECT_EQ(manager->combinedNetworkStatus(), kQXReachableViaWWAN);
    EXPECT_EQ(manager->reportedNetworkStatus(), kQXReachableViaWWAN);
    ASSERT_EQ(posted.seen.size(), 1u);
    EXPECT_EQ(posted.intAt(0, "newNetworkStatus"), 1);

    manager->networkStatusUpdated(kQXReachableViaWiFi);
    manager->networkStatusUpdated(kQXReachableViaWiFi); // no change: no notice
    ASSERT_EQ(posted.seen.size(), 2u);
    EXPECT_EQ(posted.intAt(1, "newNetworkStatus"), 2);
    // A failed call does not lower it.
    platform::NotificationCenter::defaultCenter().postNotificationName(kLKDataManagerFailedConnectNetwork);
    EXPECT_EQ(manager->combinedNetworkStatus(), kQXReachableViaWiFi);
}

TEST(LMNetworkManagerTest, TheAlertShowsOncePerSessionOnlyWhenAllowed) {
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    auto manager = LMNetworkManager::managerWithHostnamePort("127.0.0.1", 443);
    int alerts = 0;
    manager->setNetworkErrorAlertPresenter([&] { ++alerts; });
    manager->connectionFailed();
    EXPECT_EQ(alerts, 0); // depressed from creation
    manager->setShouldDepressConnectivityAlert(false);
    manager->connectionFailed();
    manager->connectionFailed();
    EXPECT_EQ(alerts, 1);
    manager->handleNetworkError(true);
    EXPECT_EQ(alerts, 2);
    manager->resetStatus();
    manager->connectionFailed();
    EXPECT_EQ(alerts, 3);
}

TEST(LMLocationManagerTest, FilteredLocationMovesOnlyBeyondTheFilterAndDenialWarnsOnce) {
    auto& manager = LMLocationManager::sharedManager();
    manager.resetForTesting();
    Posted posted({kLMLocationManagerLocationUpdated, kLMLocationManagerFilteredLocationUpdated});
    LKLocation here{51.5, -0.12};
    manager.didUpdateLocation(here);
    LKLocation near{here.latitude + LKLocation::latDegreesFromMetresAboutLocation(3, here), here.longitude};
    manager.didUpdateLocation(near);
    LKLocation far{here.latitude + LKLocation::latDegreesFromMetresAboutLocation(8, here), here.longitude};
    manager.didUpdateLocation(far);
    std::vector<std::string> names;
    for (const auto& n : posted.seen)
        names.push_back(n.name);
    EXPECT_EQ(names, (std::vector<std::string>{kLMLocationManagerLocationUpdated, kLMLocationManagerFilteredLocationUpdated,
                                               kLMLocationManagerLocationUpdated, kLMLocationManagerLocationUpdated,
                                               kLMLocationManagerFilteredLocationUpdated}));
    EXPECT_NEAR(manager.filteredLocation()->latitude, far.latitude, 1e-12);

    std::vector<std::string> warnings;
    manager.setWarningPresenter([&](const std::string& text) { warnings.push_back(text); });
    manager.startUpdatingLocation();
    manager.didFailWithErrorCode(0);
    EXPECT_TRUE(manager.isUpdatingLocation());
    manager.didFailWithErrorCode(1);
    EXPECT_FALSE(manager.isUpdatingLocation());
    manager.startUpdatingLocation();
    manager.didFailWithErrorCode(1);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("location services"), std::string::npos);
    manager.resetForTesting();
}

// The sensors as a test feeds them: what reaches the location manager while each kind of update runs and after it
// stopped.
TEST(LMLocationManagerTest, HeadingAccelerationAndGyroArriveOnlyWhileTheirUpdatesRun) {
    auto& sensors = platform::MotionSensors::shared();
    auto& manager = LMLocationManager::sharedManager();
    sensors.resetForTesting();
    manager.resetForTesting();
    Posted posted({kLMLocationManagerHeadingUpdated});

    // No compass: asking for headings does nothing.
    manager.startUpdating();
    EXPECT_FALSE(sensors.isUpdatingHeading());
    sensors.deliverHeading({10, 10, 5, 1});
    EXPECT_TRUE(posted.seen.empty());
    EXPECT_TRUE(sensors.isAccelerometerActive());
    EXPECT_DOUBLE_EQ(sensors.accelerometerUpdateInterval(), 0.03);
    EXPECT_TRUE(sensors.isGyroActive());
    manager.stopUpdating();

    sensors.setHeadingAvailable(true);
    manager.startUpdatingHeading();
    EXPECT_DOUBLE_EQ(sensors.headingFilter(), 1.0);
    // Magnetic headings fed in order, and whether each changed enough (1 degree, the short way round) to be posted.
    const std::pair<double, bool> headings[] = {{10, true},   {10.5, false}, {11.0, true}, {359.5, true},
                                                {0.2, false}, {0.6, true},   {0.6, false}, {180, true}};
    std::size_t expected = 0;
    for (const auto& [degrees, posts] : headings) {
        sensors.deliverHeading({degrees, -1, 5, 0});
        expected += posts ? 1 : 0;
        ASSERT_EQ(posted.seen.size(), expected) << degrees;
        if (posts) {
            EXPECT_DOUBLE_EQ(std::any_cast<platform::Heading>(posted.seen.back().userInfo.at("heading")).magneticHeading,
                             degrees);
            EXPECT_DOUBLE_EQ(manager.heading()->magneticHeading, degrees);
        }
    }
    // Headings follow the device's orientation while they run, and only then.
    sensors.setDeviceOrientation(3);
    EXPECT_EQ(sensors.headingOrientation(), 3);
    manager.stopUpdatingHeading();
    sensors.setDeviceOrientation(4);
    EXPECT_EQ(sensors.headingOrientation(), 3);
    sensors.deliverHeading({90, -1, 5, 0});
    EXPECT_EQ(posted.seen.size(), expected);

    // Acceleration: each sample replaces the last while updates run; the last stays after they stop.
    sensors.deliverAcceleration({0, 0, -1, 1});
    EXPECT_FALSE(manager.lastAcceleration());
    manager.startUpdatingAccelerometer();
    sensors.deliverAcceleration({0.1, 0, -1, 2});
    sensors.deliverAcceleration({0.2, 0, -1, 3});
    ASSERT_TRUE(manager.lastAcceleration());
    EXPECT_DOUBLE_EQ(manager.lastAcceleration()->x, 0.2);
    manager.stopUpdatingAccelerometer();
    sensors.deliverAcceleration({0.9, 0, -1, 4});
    EXPECT_DOUBLE_EQ(manager.lastAcceleration()->x, 0.2);

    // Gyro: the latest sample while it runs, none before or after.
    sensors.deliverGyroData({{1, 2, 3}, 1});
    EXPECT_FALSE(manager.lastGyroMeasurement());
    manager.startUpdatingGyro();
    sensors.deliverGyroData({{0.1, 0.2, 0.3}, 2});
    sensors.deliverGyroData({{0.4, 0.5, 0.6}, 3});
    ASSERT_TRUE(manager.lastGyroMeasurement());
    EXPECT_DOUBLE_EQ(manager.lastGyroMeasurement()->rotationRate.z, 0.6);
    manager.stopUpdatingGyro();
    EXPECT_FALSE(manager.lastGyroMeasurement());

    manager.resetForTesting();
    sensors.resetForTesting();
}

TEST(LMDeviceOrientationUtilityTest, FaceUpFromPortraitPostsEverythingButTheInterfaceNotice) {
    auto utility = std::make_shared<LMDeviceOrientationUtility>();
    utility->deviceOrientationDidChange(1);
    Posted posted({kLMInterfaceOrientationDidChangeNotification,
                   kLMInterfaceOrientationWithLandscapeDefaultDidChangeNotification,
                   kLMDeviceOrientationNotUnknownDidChangeNotification, kLMDeviceOrientationDidChangeNotification});
    utility->deviceOrientationDidChange(5);
    ASSERT_EQ(posted.seen.size(), 3u);
    EXPECT_EQ(posted.seen[0].name, kLMInterfaceOrientationWithLandscapeDefaultDidChangeNotification);
    EXPECT_EQ(posted.intAt(0, "lastInterfaceOrientation"), 1);
    EXPECT_EQ(posted.intAt(0, "interfaceOrientation"), 3);
    EXPECT_EQ(posted.seen[1].name, kLMDeviceOrientationNotUnknownDidChangeNotification);
    EXPECT_EQ(posted.intAt(1, "deviceOrientation"), 5);
    EXPECT_EQ(posted.seen[2].name, kLMDeviceOrientationDidChangeNotification);
    EXPECT_EQ(utility->lastValidInterfaceOrientation(), 1);
    EXPECT_EQ(utility->deviceOrientation(), 5);
}

TEST(LMUUIDTest, ThirtyTwoLowerCaseHexDigitsEachTimeNew) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = LMUUID::UUID();
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace
