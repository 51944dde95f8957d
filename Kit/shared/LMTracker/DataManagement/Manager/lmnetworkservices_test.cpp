// The combined network status, the location filter and its warning, orientation notices and identifiers.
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
