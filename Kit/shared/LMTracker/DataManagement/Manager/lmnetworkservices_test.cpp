// The combined network status, locations from the platform's location service, the location filter and the
// refusal warning, heading, acceleration and gyro from the sensors, orientation notices and identifiers.
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/application.h"
#include "platform/foundation/locale.h"
#include "platform/foundation/runloop.h"
#include "platform/testsupport/foundationtesting.h"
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

// A place the given metres north of (51.5, -0.12), as the location service measures it.
platform::Location north(double metres, double accuracy = 10) {
    const LKLocation here{51.5, -0.12};
    return {here.latitude + LKLocation::latDegreesFromMetresAboutLocation(metres, here), here.longitude, accuracy, 0};
}

class LMLocationManagerTest : public ::testing::Test {
protected:
    void SetUp() override { manager.resetForTesting(); }
    void TearDown() override { manager.resetForTesting(); }
    LMLocationManager& manager = LMLocationManager::sharedManager();
    platform::LocationProvider& provider = platform::LocationProvider::shared();
};

// Starting and stopping, significant changes and the accuracy reach the platform's location service; what it
// measures is the manager's location, and only moves beyond the filter change the filtered one.
TEST_F(LMLocationManagerTest, UpdatesPassThroughToTheLocationServiceAndItsLocationsComeBack) {
    EXPECT_EQ(provider.authorizationStatus(), platform::LocationAuthorizationStatus::NotDetermined);
    manager.startUpdatingLocation();
    EXPECT_EQ(provider.authorizationStatus(), platform::LocationAuthorizationStatus::AuthorizedWhenInUse);
    EXPECT_TRUE(provider.isUpdatingLocation());
    EXPECT_TRUE(manager.isUpdatingLocation());
    manager.startMonitoringSignificantLocationChanges();
    EXPECT_TRUE(provider.isMonitoringSignificantLocationChanges());
    EXPECT_DOUBLE_EQ(manager.desiredAccuracy(), platform::kLocationAccuracyBest);
    manager.setDesiredAccuracy(100);
    EXPECT_DOUBLE_EQ(provider.desiredAccuracy(), 100);
    EXPECT_DOUBLE_EQ(manager.desiredAccuracy(), 100);

    Posted posted({kLMLocationManagerLocationUpdated, kLMLocationManagerFilteredLocationUpdated});
    EXPECT_FALSE(manager.location());
    // Metres north of the start, fed in order, and whether each moves the filtered location (5 m).
    const std::pair<double, bool> fed[] = {{0, true}, {3, false}, {5.5, true}, {10, false}, {10.6, true}};
    std::vector<std::string> expected;
    for (const auto& [metres, moves] : fed) {
        SCOPED_TRACE(metres);
        provider.deliverLocation(north(metres, 20 + metres));
        ASSERT_TRUE(manager.location());
        EXPECT_NEAR(manager.location()->latitude, north(metres).latitude, 1e-12);
        EXPECT_DOUBLE_EQ(manager.location()->horizontalAccuracy, 20 + metres);
        expected.push_back(kLMLocationManagerLocationUpdated);
        if (moves)
            expected.push_back(kLMLocationManagerFilteredLocationUpdated);
    }
    std::vector<std::string> names;
    for (const auto& n : posted.seen) {
        names.push_back(n.name);
        EXPECT_EQ(n.object.get(), &manager); // the manager posts as itself
    }
    EXPECT_EQ(names, expected);
    EXPECT_NEAR(manager.filteredLocation()->latitude, north(10.6).latitude, 1e-12);
    EXPECT_DOUBLE_EQ(std::any_cast<LKLocation>(posted.seen.back().userInfo.at("location")).horizontalAccuracy, 30.6);

    manager.stopUpdatingLocation();
    manager.stopMonitoringSignificantLocationChanges();
    EXPECT_FALSE(provider.isUpdatingLocation());
    EXPECT_FALSE(provider.isMonitoringSignificantLocationChanges());
    provider.deliverLocation(north(2000));
    EXPECT_EQ(posted.seen.size(), expected.size());
    EXPECT_NEAR(manager.location()->latitude, north(10.6).latitude, 1e-12); // the last one stays

    // Significant changes alone: a move of 300 m is none, one of 600 m is.
    manager.startMonitoringSignificantLocationChanges();
    provider.deliverLocation(north(310.6));
    EXPECT_EQ(posted.seen.size(), expected.size());
    provider.deliverLocation(north(610.6));
    EXPECT_EQ(posted.seen.size(), expected.size() + 2);
}

// The kit uses its location services on the main thread: a location measured on another thread reaches the
// manager's observers there, and readers on any thread.
TEST_F(LMLocationManagerTest, ALocationMeasuredOnAnotherThreadReachesObserversOnTheMainThread) {
    manager.startUpdatingLocation();
    std::vector<bool> onMain;
    Posted posted({kLMLocationManagerLocationUpdated});
    platform::NotificationCenter::defaultCenter().addObserver(
        &onMain, kLMLocationManagerLocationUpdated, nullptr,
        [&](const platform::Notification&) { onMain.push_back(platform::RunLoop::isMainThread()); });
    std::thread receiver([&] { EXPECT_TRUE(provider.deliverLocation(north(0, 8))); });
    receiver.join();
    EXPECT_TRUE(posted.seen.empty()); // waits for the main run loop
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return !posted.seen.empty(); }));
    platform::NotificationCenter::defaultCenter().removeObserver(&onMain);
    EXPECT_EQ(onMain, std::vector<bool>{true});
    EXPECT_DOUBLE_EQ(manager.filteredLocation()->horizontalAccuracy, 8);
    std::optional<LKLocation> seenElsewhere;
    std::thread reader([&] { seenElsewhere = manager.location(); });
    reader.join();
    ASSERT_TRUE(seenElsewhere);
    EXPECT_NEAR(seenElsewhere->latitude, north(0).latitude, 1e-12);
}

// Refused location services: one warning per manager, in the resource bundle's words, then updates stop; starting
// again asks again but warns no more; other failures change nothing.
TEST_F(LMLocationManagerTest, ARefusalWarnsOnceInTheBundlesWordsAndStopsUpdates) {
    lmtest::TestRoot root("LMLocationManagerRefusal");
    std::vector<std::string> warnings;
    manager.setWarningPresenter([&](const std::string& text) { warnings.push_back(text); });

    manager.startUpdatingLocation();
    provider.deliverError({platform::kLocationErrorDomain, platform::kLocationErrorLocationUnknown});
    provider.deliverError({"SomeOtherDomain", platform::kLocationErrorDenied});
    EXPECT_TRUE(manager.isUpdatingLocation());
    EXPECT_TRUE(warnings.empty());

    provider.setAuthorizationStatus(platform::LocationAuthorizationStatus::Denied);
    EXPECT_FALSE(manager.isUpdatingLocation());
    manager.startUpdatingLocation(); // asks again: refused again, no second warning
    EXPECT_FALSE(manager.isUpdatingLocation());
    ASSERT_EQ(warnings.size(), 1u);
    // No resource bundle: the key's own English text, never an empty warning.
    EXPECT_EQ(warnings[0], kLMLocationServiceErrorKey);

    // The bundle's translation, the key itself where it has none, and a text set by the host over both.
    const std::filesystem::path lproj = std::filesystem::path(LMResourceManager::bundlePath()) / "de.lproj";
    std::filesystem::create_directories(lproj);
    platform::Locale::setPreferredLanguagesForTesting(std::vector<std::string>{"de"});
    std::ofstream(lproj / "Localizable.strings") << "/* location */\n\"" << kLMLocationServiceErrorKey
                                                 << "\" = \"Lumora braucht die Ortungsdienste.\";\n";
    EXPECT_EQ(manager.locationServiceError(), "Lumora braucht die Ortungsdienste.");
    std::ofstream(lproj / "Localizable.strings") << "\"Something else\" = \"Etwas anderes\";\n";
    EXPECT_EQ(manager.locationServiceError(), kLMLocationServiceErrorKey);
    std::ofstream(lproj / "Localizable.strings") << "\"" << kLMLocationServiceErrorKey << "\" = \"unterminated";
    EXPECT_EQ(manager.locationServiceError(), kLMLocationServiceErrorKey);
    manager.setLocationServiceError(std::string("Turn location on"));
    EXPECT_EQ(manager.locationServiceError(), "Turn location on");
    platform::Locale::setPreferredLanguagesForTesting(std::nullopt);

    // A new manager warns again, with the text it has then.
    manager.resetForTesting();
    manager.setWarningPresenter([&](const std::string& text) { warnings.push_back(text); });
    manager.setLocationServiceError(std::string("Turn location on"));
    provider.setAuthorizationStatus(platform::LocationAuthorizationStatus::Restricted);
    manager.startUpdatingLocation();
    EXPECT_EQ(warnings, (std::vector<std::string>{kLMLocationServiceErrorKey, "Turn location on"}));
}

// The sensors as a test feeds them: what reaches the location manager while each kind of update runs and after it
// stopped.
TEST_F(LMLocationManagerTest, HeadingAccelerationAndGyroArriveOnlyWhileTheirUpdatesRun) {
    auto& sensors = platform::MotionSensors::shared();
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
