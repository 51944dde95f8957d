#pragma once
// The root of the kit's screens, presented by the kit view controller. It shows the splash video (or, on the first
// launch, the first-time guide), registers a guest when there is no user, presents the camera screen once the data
// manager is fully loaded and the log-in screen when the user has been signed out, builds the organizer tabs on
// the camera screen's content button, starts the create flow from them and shows short notices as talk bubbles.
// Main thread only: notifications, the "fullyLoaded" observation, the splash timer and delayed notices all run
// on the main run loop.

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/Content/lmcontentscreens.h"
#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Create/lmaccessoriesviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Guide/lmftgpagescontroller.h"
#include "Kit/LumoraKit/Controllers/Login/lmloginviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Root/lmrootviewcontrollerdelegate.h"
#include "Kit/LumoraKit/Controllers/Root/lmsplashplayer.h"
#include "Kit/LumoraKit/Controllers/Tracking/lmtrackingcontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "platform/foundation/keyvalueobserving.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/window.h"

class LMActionRegisterGuest;

// Notices (English keys of the resource bundle).
extern const char* const kLMRootCreatedNimboAvailableText; // "Your Nimbo \"%@\" is now available on your device"
extern const char* const kLMRootCreatedNimboFailedText;    // "Your Nimbo \"%@\" failed to be added to Lumora Central"
extern const char* const kLMRootAlreadyFollowingText;      // "You are already following %@"
extern const char* const kLMRootFollowingText;             // "Following %@ and getting Nimbo info. This may take ..."
extern const char* const kLMRootFollowFailedText;          // "There was a problem following this Channel. ..."

class LMRootViewController : public platform::ui::ViewController,
                             public LKDataManagerDelegate,
                             public LMContentTabBarViewControllerDelegate,
                             public LMTrackingControllerDelegate,
                             public LMNimbosViewControllerDelegate,
                             public LMAccessoriesViewControllerDelegate,
                             public LKActionDelegate,
                             public LMMeViewControllerDelegate,
                             public LMFindViewControllerDelegate,
                             public LKLoginControllerDelegate,
                             public LMFTGPagesControllerDelegate {
public:
    static constexpr double kSplashTimerInterval = 0.05;
    static constexpr double kPendingNoticeDelay = 1.0;
    static constexpr double kCloseFadeDuration = 0.8;
    static constexpr float kTabBarHeight = 43;
    static constexpr float kTabBackgroundOffset = 44;
    static constexpr int kSplashImageTag = 1;
    static constexpr int kCloseFadeTag = 100;

    LMRootViewController();
    ~LMRootViewController() override;

    // ---- set by the kit view controller before presentation
    std::shared_ptr<LMRootViewControllerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<LMRootViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    bool showsCloseButton() const { return m_showsCloseButton; }
    void setShowsCloseButton(bool shows) { m_showsCloseButton = shows; }
    // What the camera screens this controller makes borrow (the kit's defaults when empty: the shared data
    // manager, its tracker, the shared capture object); the data manager named here is the one the controller
    // watches and registers guests with.
    void setTrackingServices(LKMainControllerServices services, LMTrackingControllerServices extras = {}) {
        m_trackingServices = std::move(services);
        m_trackingExtras = std::move(extras);
    }

    void disableTracking();
    void enableTracking();
    bool trackingDisabled() const { return m_trackingDisabled; }
    // The camera screen's last frame; null while there is no camera screen.
    std::shared_ptr<platform::ui::Image> getCameraFrame();
    // Closes the camera screen when there is one.
    void closeLumora();

    // ---- state, for the kit and its tests
    const std::shared_ptr<LMTrackingController>& trackingController() const { return m_trackingController; }
    const std::shared_ptr<LMLoginViewController>& loginViewController() const { return m_loginViewController; }
    const std::shared_ptr<LMOrganizerTabBarViewController>& tabController() const { return m_tabController; }
    const std::vector<std::shared_ptr<platform::ui::ViewController>>& tabRootControllers() const {
        return m_tabRootControllers;
    }
    const std::shared_ptr<LMActionRegisterGuest>& registerGuestAction() const { return m_registerGuestAction; }
    const std::shared_ptr<LMSplashPlayer>& splashPlayer() const { return m_splashPlayer; }
    const std::shared_ptr<LMSplashPlayerView>& splashPlayerView() const { return m_splashPlayerView; }
    const std::shared_ptr<platform::Timer>& splashTimer() const { return m_splashTimer; }
    const std::optional<std::string>& pendingBubbleText() const { return m_pendingBubbleText; }
    bool hasBeenPresented() const { return m_hasBeenPresented; }
    bool registeredForTrackerChanges() const { return m_registeredForTrackerChanges; }
    bool showCreateTab() const { return m_showCreateTab; }
    void setShowCreateTab(bool show) { m_showCreateTab = show; }
    bool showSearchTab() const { return m_showSearchTab; }
    void setShowSearchTab(bool show) { m_showSearchTab = show; }
    const std::shared_ptr<LMFTGPagesController>& userGuideManager() const { return m_userGuideManager; }

    // ---- the steps (public so the kit and tests can drive them)
    void shouldNotShowSplash();
    void showSplash();
    void showLoginControllerIfNeeded();
    void showLoginController();
    void registerGuestIfNoLocalUser();
    void showTalkBubbleWhenTracking(const std::string& text);
    void loadTabController();
    void launchCaptureWorkFlow();
    void tabControllerDidFinish();

    // ---- view controller
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    unsigned supportedInterfaceOrientations() const override { return 2; }

    // ---- LMTrackingControllerDelegate (and the camera screen's base delegate)
    void trackingControllerDidPressContentButton(LMTrackingController& controller) override;
    std::shared_ptr<platform::ui::Image> arTrackingCustomImageForButtonState(std::int32_t type, unsigned state) override;
    std::shared_ptr<platform::ui::View> arTrackingCustomUserGuidePage() override;
    std::shared_ptr<platform::ui::Image> arTrackingViewControllerLoadingImage() override;
    void mainControllerDidClose(LKMainController& controller) override;
    std::shared_ptr<platform::ui::View> mainControllerApplicationViewForId(LKMainController& controller,
                                                                          const std::string& linkId) override;

    // ---- LMContentTabBarViewControllerDelegate
    std::size_t numberOfButtonsForTabBarController(QXTabBarViewController& controller) override;
    std::shared_ptr<platform::ui::Control> tabBarControllerTabButtonForIndex(QXTabBarViewController& controller,
                                                                             std::size_t index) override;
    std::optional<float> tabBarHeightForTabBarController(QXTabBarViewController& controller) override;
    std::shared_ptr<platform::ui::View> backgroundViewForTabBarController(QXTabBarViewController& controller) override;
    void tabBarControllerDidSelectIndex(QXTabBarViewController& controller, std::size_t index) override;
    // The name of the tab at an index ("explore", "create", "viewfinder", "search", "profile"); empty past the end.
    std::string tabNameForIndex(std::size_t index) const;

    // ---- the tab screens and the create flow
    void nimbosViewControllerDidClose(LMNimbosViewController& controller) override;
    void findViewControllerDidFinish(LMFindViewController& controller) override;
    void meviewControllerDidFinish(LMMeViewController& controller) override;
    void accessoriesViewControllerDidFinishWithResult(LMAccessoriesViewController& controller, int result) override;

    // ---- log-in, guide, guest registration
    void loginViewControllerDidFinishWithUser(LMLoginViewController& controller,
                                              const std::shared_ptr<LKUser>& user) override;
    void dismissFTGController(LMFTGPagesController& controller) override;
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

private:
    std::shared_ptr<LKDataManager> dataManager() const;
    std::shared_ptr<LMRootViewController> self();
    std::shared_ptr<LMTrackingController> makeTrackingController();
    void presentTrackingController(bool animated);
    void observeFullyLoaded();
    void stopObservingFullyLoaded();
    void observeNotifications();
    void applicationDidBecomeActive();
    void splashTimerFired();
    void splashItemDidPlayToEnd();
    void releaseSplash();
    void cleanUpTabs();
    void cancelGuestRegistration();

    std::weak_ptr<LMRootViewControllerDelegate> m_delegate;
    bool m_showsCloseButton = false;
    LKMainControllerServices m_trackingServices;
    LMTrackingControllerServices m_trackingExtras;
    bool m_trackingDisabled = false;
    std::shared_ptr<LMTrackingController> m_trackingController;
    std::shared_ptr<LMLoginViewController> m_loginViewController;
    std::shared_ptr<LMOrganizerTabBarViewController> m_tabController;
    std::vector<std::shared_ptr<platform::ui::ViewController>> m_tabRootControllers;
    std::shared_ptr<LMActionRegisterGuest> m_registerGuestAction;
    std::shared_ptr<LMSplashPlayer> m_splashPlayer;
    std::shared_ptr<LMSplashPlayerView> m_splashPlayerView;
    std::shared_ptr<platform::ui::View> m_splashImageView;
    std::shared_ptr<platform::Timer> m_splashTimer;
    std::optional<std::string> m_loopSplashItem;
    std::optional<std::string> m_pendingBubbleText;
    bool m_hasBeenPresented = false;
    bool m_hasAppeared = false; // the first will-appear ran
    bool m_registeredForTrackerChanges = false;
    bool m_showCreateTab = false;
    bool m_showSearchTab = false;
    std::shared_ptr<LMFTGPagesController> m_userGuideManager;
    std::shared_ptr<LKDataManager> m_observedDataManager;
    platform::KeyValueObservable::ObserverId m_fullyLoadedObserver = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true); // for delayed work that outlives this controller
};
