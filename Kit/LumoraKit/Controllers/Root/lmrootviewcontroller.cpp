/*
 * Leads the user from launch to the camera screen and back out again, presenting the splash, the
 * first-launch guide, the log-in and the tabs on the way. viewDidAppear picks the entry; the
 * splash then polls the data manager with a timer, while the other entries observe "fullyLoaded",
 * and both end by presenting m_trackingController and asking whether a log-in is due. Notices that
 * come before the camera screen is free wait in m_pendingBubbleText, which holds one text. Guest
 * registration runs beside this as a single action, started when there is no local user and
 * cancelled when a log-in begins. Before a screen is dropped its delegate is cleared, so that late
 * calls do not come back here.
 */
#include "Kit/LumoraKit/Controllers/Root/lmrootviewcontroller.h"

#include <cstdio>

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservicecall.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "platform/foundation/application.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/navigationcontroller.h"

// The texts double as keys for LMLocalizedString. Those with "%@" go through noticeText, which
// fills in one name; the failure text for following has no placeholder and is shown as it is.
const char* const kLMRootCreatedNimboAvailableText = "Your Nimbo \"%@\" is now available on your device";
const char* const kLMRootCreatedNimboFailedText = "Your Nimbo \"%@\" failed to be added to Lumora Central";
const char* const kLMRootAlreadyFollowingText = "You are already following %@";
const char* const kLMRootFollowingText = "Following %@ and getting Nimbo info. This may take a few moments... ";
const char* const kLMRootFollowFailedText =
    "There was a problem following this Channel. Please check your network connection and try again.";

using platform::ui::Rect;
using platform::ui::View;
using platform::ui::ViewController;

namespace {

// Resource names without their extension, which splashPath supplies as mp4. The first plays once,
// the second is started again at each end.
constexpr const char* kStartSplashName = "splashvideostart-568h";
constexpr const char* kLoopSplashName = "splashvideoloop-568h";

// The localized text with its "%@" replaced by value.
std::string noticeText(const char* key, const std::string& value) {
    // Replaces the first "%@" and does not search the result again, so a name that itself contains
    // "%@" comes out unchanged. With the name Shop the first text becomes: Your Nimbo "Shop" is
    // now available on your device. A translation without the placeholder is returned as it
    // stands.
    std::string text = LMLocalizedString(key);
    const auto at = text.find("%@");
    if (at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}

// Gives an empty string when there is no resource bundle or the video is not in it; callers hand
// the result to the player unchecked.
std::string splashPath(const char* name) {
    if (auto bundle = LMResourceManager::resourceBundle())
        if (auto path = bundle->pathForResourceOfType(name, "mp4"))
            return *path;
    return {};
}

// The first screen of a tab root (the root itself when it is no navigation stack).
std::shared_ptr<ViewController> firstScreen(const std::shared_ptr<ViewController>& root) {
    // Takes the bottom of the stack, not the visible screen, because the bottom one is what
    // loadTabController gave a delegate and a title. An empty stack gives null, which callers test
    // for.
    if (auto navigation = std::dynamic_pointer_cast<platform::ui::NavigationController>(root))
        return navigation->viewControllers().empty() ? nullptr : navigation->viewControllers().front();
    return root;
}

} // namespace

LMRootViewController::LMRootViewController() = default;

// Nothing called from here may use self(): shared_from_this() throws once the last owner is gone.
// The steps check what exists, so they also work when the view never appeared.
LMRootViewController::~LMRootViewController() {
    *m_alive = false;
    stopObservingFullyLoaded();
    // The notification blocks hold a bare this, so they must be gone before the object is.
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    cancelGuestRegistration();
    if (m_trackingController)
        m_trackingController->setDelegate({});
    if (m_loginViewController)
        m_loginViewController->delegate.reset();
    cleanUpTabs();
    releaseSplash();
    if (m_userGuideManager)
        m_userGuideManager->delegate.reset();
}

// A manager handed in with the tracking services wins over the shared one. It is looked up at each
// call and can be null, so callers test it.
std::shared_ptr<LKDataManager> LMRootViewController::dataManager() const {
    return m_trackingServices.dataManager ? m_trackingServices.dataManager : LKDataManager::sharedDataManager();
}

// Works only while a shared_ptr owns the object, and so not from the constructor or destructor.
std::shared_ptr<LMRootViewController> LMRootViewController::self() {
    return std::static_pointer_cast<LMRootViewController>(shared_from_this());
}

// ---- the kit's calls

void LMRootViewController::disableTracking() {
    // Remembered as well as passed on, because the call may come before there is a camera screen;
    // makeTrackingController applies it to one made later.
    m_trackingDisabled = true;
    if (m_trackingController)
        m_trackingController->disableTracking();
}

void LMRootViewController::enableTracking() {
    m_trackingDisabled = false;
    if (m_trackingController)
        m_trackingController->enableTracking();
}

std::shared_ptr<platform::ui::Image> LMRootViewController::getCameraFrame() {
    return m_trackingController ? m_trackingController->getCameraFrame() : nullptr;
}

// Takes the same path as the camera screen's own close button. Before a camera screen exists the
// call does nothing, and the delegate is not told of a close.
void LMRootViewController::closeLumora() {
    if (m_trackingController)
        mainControllerDidClose(*m_trackingController);
}

// ---- appearance

void LMRootViewController::viewDidLoad() {
    // Made on loading, so that viewDidAppear can present it at once on a first launch. It is
    // dropped again when the user dismisses it.
    m_userGuideManager = LMFTGPagesController::FTGViewControllerWithDelegate(self());
}

void LMRootViewController::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    // The view appears again whenever a screen presented over it goes away. Without this test the
    // observers would be added a second time and the notices would be handled twice.
    if (m_hasAppeared)
        return;
    m_hasAppeared = true;
    // These flags decide the layout of the tab bar. loadTabController,
    // numberOfButtonsForTabBarController, tabNameForIndex and tabBarControllerDidSelectIndex rely
    // on them, so they must not change while the tabs are up.
    m_showCreateTab = true;
    m_showSearchTab = true;
    observeNotifications();
    // An application that is already active sends no further notification for it, so the reaction
    // is run by hand this once.
    if (platform::Application::sharedApplication().applicationState() == platform::ApplicationState::Active)
        applicationDidBecomeActive();
}

void LMRootViewController::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    // As above, a later appearance after a dismissal must not start the splash or the guide again.
    if (m_hasBeenPresented)
        return;
    m_hasBeenPresented = true;
    // Tests the lowest bit alone: a value of 3 passes, a value of 2 does not.
    if (LKDataManager::enabledSplash() & 1) {
        // A first launch shows the guide in place of the splash. Dismissing it leads on through
        // shouldNotShowSplash, so the splash is not shown in that run.
        if (LMSettings::isNotFirstLaunch())
            showSplash();
        else if (m_userGuideManager)
            presentViewController(m_userGuideManager, false);
        else
            shouldNotShowSplash();
    } else {
        // With the splash switched off the guide is left out too, whatever the launch.
        shouldNotShowSplash();
    }
}

// Called once, from the first appearance. The blocks capture a bare this and depend on the
// destructor to remove them.
void LMRootViewController::observeNotifications() {
    auto& center = platform::NotificationCenter::defaultCenter();
    // Gives an empty name when the entry is missing, holds another type or holds a null nimbo. The
    // pointer form of std::any_cast returns null on a wrong type, where the reference form would
    // throw.
    auto nimboName = [](const platform::Notification& n) {
        auto found = n.userInfo.find("nimbo");
        if (found != n.userInfo.end())
            if (const auto* nimbo = std::any_cast<std::shared_ptr<LKNimbo>>(&found->second); nimbo && *nimbo)
                return (*nimbo)->name.value_or("");
        return std::string();
    };
    center.addObserver(this, kLKCreatedNimboAvailableNotification, nullptr, [this, nimboName](const platform::Notification& n) {
        showTalkBubbleWhenTracking(noticeText(kLMRootCreatedNimboAvailableText, nimboName(n)));
    });
    center.addObserver(this, kLKCreatedNimboFailedNotification, nullptr, [this, nimboName](const platform::Notification& n) {
        showTalkBubbleWhenTracking(noticeText(kLMRootCreatedNimboFailedText, nimboName(n)));
    });
    center.addObserver(this, "LMActionSubscribeSharedChannel_SUCCESS", nullptr, [this](const platform::Notification& n) {
        // A result without the flag counts as a new subscription, and one without a channel leaves
        // the name empty; the notice is shown either way.
        bool already = false;
        std::string name;
        auto found = n.userInfo.find("result");
        if (found != n.userInfo.end())
            if (const auto* result = std::any_cast<LMDictionary>(&found->second)) {
                if (auto a = result->find("alreadySubscribed"); a != result->end())
                    if (const auto* flag = std::any_cast<bool>(&a->second))
                        already = *flag;
                if (auto c = result->find("channel"); c != result->end())
                    if (const auto* channel = std::any_cast<std::shared_ptr<LKChannel>>(&c->second); channel && *channel)
                        name = (*channel)->name.value_or("");
            }
        showTalkBubbleWhenTracking(noticeText(already ? kLMRootAlreadyFollowingText : kLMRootFollowingText, name));
    });
    center.addObserver(this, "LMActionSubscribeSharedChannel_FAILURE", nullptr, [](const platform::Notification&) {
        LMAlertView::errorAlertViewWithMessage(LMLocalizedString(kLMRootFollowFailedText))->show();
    });
    center.addObserver(this, platform::kApplicationDidBecomeActiveNotification, nullptr,
                       [this](const platform::Notification&) { applicationDidBecomeActive(); });
    // The platform reports leaving the foreground as entering the background.
    center.addObserver(this, platform::kApplicationDidEnterBackgroundNotification, nullptr,
                       [this](const platform::Notification&) {
                           if (m_splashPlayer)
                               m_splashPlayer->pause();
                       });
    // The log-in will bring a user of its own, so a guest registration still under way is
    // withdrawn.
    center.addObserver(this, LMLoginManager::beginNotificationName(), nullptr,
                       [this](const platform::Notification&) { cancelGuestRegistration(); });
    center.addObserver(this, "LKActionLogoutUser_SUCCESS", nullptr, [this](const platform::Notification&) {
        // While the log-in screen is up the user is about to sign in, so no guest is made in
        // between.
        if (!m_loginViewController)
            registerGuestIfNoLocalUser();
    });
    center.addObserver(this, kLKSignedOutNotification, nullptr, [this](const platform::Notification&) {
        // During the splash nothing is shown yet; splashTimerFired asks for the user's state once
        // the splash is gone and brings up the log-in then.
        if (!m_splashPlayerView)
            showLoginController();
    });
    // "LKActionAuthorizationFailedNotification" is the data manager's to handle.
}

// Before the guide has been dismissed no guest is registered here; dismissFTGController does that
// at its end. The player is started again because entering the background paused it.
void LMRootViewController::applicationDidBecomeActive() {
    if (LMSettings::isNotFirstLaunch())
        registerGuestIfNoLocalUser();
    if (m_splashPlayer)
        m_splashPlayer->play();
}

// ---- the camera screen

std::shared_ptr<LMTrackingController> LMRootViewController::makeTrackingController() {
    // Can come back null, so callers test the result before presenting it.
    auto controller = LMTrackingController::trackingControllerWithDelegateAndShowingCloseButton(
        self(), m_showsCloseButton, m_trackingServices, m_trackingExtras);
    if (controller && m_trackingDisabled)
        controller->disableTracking();
    return controller;
}

// Uses the camera screen that exists, or makes one. The log-in question comes after presenting,
// since showLoginController takes the camera screen down again when the user is signed out.
void LMRootViewController::presentTrackingController(bool animated) {
    if (!m_trackingController)
        m_trackingController = makeTrackingController();
    if (!m_trackingController)
        return;
    presentViewController(m_trackingController, animated);
    showLoginControllerIfNeeded();
}

// The way in without a splash. It presents at once when the data is loaded and otherwise waits,
// and the observer calls it again when the value arrives.
void LMRootViewController::shouldNotShowSplash() {
    auto manager = dataManager();
    if (manager && manager->fullyLoaded()) {
        presentTrackingController(true);
        return;
    }
    observeFullyLoaded();
}

void LMRootViewController::observeFullyLoaded() {
    auto manager = dataManager();
    // The flag keeps this to one observer, however often shouldNotShowSplash is called while
    // loading goes on.
    if (m_registeredForTrackerChanges || !manager)
        return;
    // Kept so that the observer is later removed from the very manager it was added to, even if
    // dataManager() returns another by then.
    m_observedDataManager = manager;
    m_registeredForTrackerChanges = true;
    std::weak_ptr<bool> alive = m_alive;
    std::weak_ptr<LMRootViewController> weakSelf = self();
    m_fullyLoadedObserver = manager->addObserverForKeyPath("fullyLoaded", [alive, weakSelf](const std::string&) {
        // Announced where the value changed: the reaction belongs to main.
        platform::performOnMainThread(
            [weakSelf] {
                // Checked again on main, because the root may have gone or stopped observing since
                // the change was announced. Of several queued announcements, the first to find the
                // data loaded ends the observation and the rest return here.
                auto root = weakSelf.lock();
                if (!root || !root->m_registeredForTrackerChanges || !root->m_observedDataManager ||
                    !root->m_observedDataManager->fullyLoaded())
                    return;
                // Must come first: if shouldNotShowSplash has to wait once more,
                // observeFullyLoaded refuses while the flag is still set.
                root->stopObservingFullyLoaded();
                root->shouldNotShowSplash();
            },
            false);
    });
}

// Can be called when nothing is observed. An observer number of 0 stands for none.
void LMRootViewController::stopObservingFullyLoaded() {
    if (m_observedDataManager && m_fullyLoadedObserver)
        m_observedDataManager->removeObserver(m_fullyLoadedObserver);
    m_observedDataManager.reset();
    m_fullyLoadedObserver = 0;
    m_registeredForTrackerChanges = false;
}

// ---- splash

void LMRootViewController::showSplash() {
    const Rect frame = platform::ui::Screen::main().applicationFrame();
    // A still picture under the video, which fills the screen until the video draws. It stays
    // until the start video has ended.
    auto imageView = std::make_shared<platform::ui::ImageView>(frame, LMResourceManager::imageNamed("Default-568h@2x"));
    imageView->setContentMode(platform::ui::ContentMode::ScaleAspectFill);
    imageView->setClipsToBounds(true);
    imageView->setTag(kSplashImageTag);
    view()->addSubview(imageView);
    m_splashImageView = imageView;

    m_splashPlayer = std::make_shared<LMSplashPlayer>(splashPath(kStartSplashName));
    // While this view exists the splash counts as showing: showTalkBubbleWhenTracking holds
    // notices back, and the signed-out observer does not open the log-in.
    m_splashPlayerView = std::make_shared<LMSplashPlayerView>(frame, m_splashPlayer);
    view()->insertSubviewAbove(m_splashPlayerView, imageView.get());
    // Weak, because the root owns the player and the player owns this handler; a strong pointer
    // would keep all of them alive.
    std::weak_ptr<LMRootViewController> weakSelf = self();
    m_splashPlayer->setPlayedToEndHandler([weakSelf] {
        if (auto root = weakSelf.lock())
            root->splashItemDidPlayToEnd();
    });
    m_splashPlayer->play();
}

void LMRootViewController::splashItemDidPlayToEnd() {
    // An end reported after releaseSplash has dropped the player is ignored.
    if (!m_splashPlayer)
        return;
    if (m_splashImageView) {
        m_splashImageView->removeFromSuperview();
        m_splashImageView.reset();
    }
    // Every end (of the start video, then of each loop) starts a fresh loop item.
    m_loopSplashItem = splashPath(kLoopSplashName);
    m_splashPlayer->replaceCurrentItem(*m_loopSplashItem);
    m_splashPlayer->play();
    // The timer starts at the first end, so the start video plays in full before the camera screen
    // can replace it. Later ends find the timer running and leave it.
    if (!m_splashTimer) {
        std::weak_ptr<LMRootViewController> weakSelf = self();
        m_splashTimer = platform::Timer::scheduledTimerWithTimeInterval(kSplashTimerInterval, true,
                                                                        [weakSelf](platform::Timer&) {
                                                                            if (auto root = weakSelf.lock())
                                                                                root->splashTimerFired();
                                                                        });
        // Asks at once, so that data which finished loading during the start video does not wait
        // another interval.
        m_splashTimer->fire();
    }
}

// Polls until the data manager is fully loaded, then swaps the splash for the camera screen. A
// null manager counts as not loaded, and the timer goes on.
void LMRootViewController::splashTimerFired() {
    auto manager = dataManager();
    if (!manager || !manager->fullyLoaded())
        return;
    if (m_splashTimer) {
        m_splashTimer->invalidate();
        m_splashTimer.reset();
    }
    if (!m_trackingController)
        m_trackingController = makeTrackingController();
    // The timer has been stopped by now, but the loop video plays on. Its next end finds no timer,
    // makes a new one and so tries again.
    if (!m_trackingController) {
        std::fprintf(stderr, "LMRootViewController: the camera screen cannot be made; the splash stays\n");
        return;
    }
    // Comes before presenting, so that notices arriving from now on are shown directly instead of
    // being kept for later.
    releaseSplash();
    presentViewController(m_trackingController, false);
    showLoginControllerIfNeeded();
}

// Takes the splash down in whatever state it is; each part is tested, so the destructor may call
// it when no splash was shown.
void LMRootViewController::releaseSplash() {
    if (m_splashTimer) {
        m_splashTimer->invalidate();
        m_splashTimer.reset();
    }
    if (m_splashPlayer) {
        // Cleared before the player is paused and dropped, so that an end reported late starts no
        // new loop.
        m_splashPlayer->setPlayedToEndHandler(nullptr);
        m_splashPlayer->pause();
    }
    if (m_splashPlayerView)
        m_splashPlayerView->removeFromSuperview();
    if (m_splashImageView)
        m_splashImageView->removeFromSuperview();
    m_splashPlayerView.reset();
    m_splashPlayer.reset();
    m_splashImageView.reset();
    m_loopSplashItem.reset();
}

// ---- log-in

void LMRootViewController::showLoginControllerIfNeeded() {
    auto manager = dataManager();
    auto user = manager ? manager->registeredUser() : nullptr;
    // Only a known user who has signed out leads to the log-in; having no user at all does not. In
    // the log-in case the pending notice is left alone, and loginViewControllerDidFinishWithUser
    // deals with it.
    if (user && user->signedOut()) {
        showLoginController();
        return;
    }
    if (m_pendingBubbleText) {
        // Copied and cleared before it is shown, so that the same notice does not appear twice.
        const std::string text = *m_pendingBubbleText;
        m_pendingBubbleText.reset();
        LMTalkBubble::showTalkBubble(text);
    }
}

void LMRootViewController::showLoginController() {
    if (m_loginViewController)
        return; // one log-in screen at a time
    // The log-in replaces the camera screen and does not lie on top of it. It is dismissed without
    // animation, since the log-in is presented straight after, and a new one is made when the
    // log-in is done.
    if (m_trackingController) {
        dismissViewController(false);
        cleanUpTabs();
        m_trackingController->setDelegate({});
        m_trackingController.reset();
    }
    auto login = std::make_shared<LMLoginViewController>();
    login->delegate = self();
    login->setShowsCloseButton(false);
    auto manager = dataManager();
    if (manager)
        login->setDataManager(manager);
    // A returning user finds the name filled in; a guest or a missing user gets an empty field.
    if (auto user = manager ? manager->registeredUser() : nullptr; user && !user->guest())
        login->setReSignInUsername(user->userName());
    // Keeps the log-in screen itself, not the navigation stack around it, because the finish
    // callback compares this pointer with the screen that reports.
    m_loginViewController = login;
    presentViewController(std::make_shared<NoAutorotateNavigationController>(login), true);
}

void LMRootViewController::loginViewControllerDidFinishWithUser(LMLoginViewController& controller,
                                                                const std::shared_ptr<LKUser>&) {
    // Reports from a log-in screen that is no longer the current one are ignored.
    if (&controller != m_loginViewController.get())
        return;
    dismissViewController(false);
    m_loginViewController->delegate.reset();
    // While this is set showLoginController refuses to open another log-in, and a log-out
    // registers no guest.
    m_loginViewController.reset();
    // Made without a test for an earlier one, since showLoginController dropped that before the
    // log-in appeared.
    m_trackingController = makeTrackingController();
    if (m_trackingController)
        presentViewController(m_trackingController, true);
    if (m_pendingBubbleText) {
        std::weak_ptr<LMRootViewController> weakSelf = self();
        // Waits so that the camera screen can come up first. The text is tested again at the end
        // of the delay, because another notice may have been shown in the meantime and cleared it.
        platform::RunLoop::main()->performAfterDelay(kPendingNoticeDelay, [weakSelf] {
            auto root = weakSelf.lock();
            if (root && root->m_pendingBubbleText)
                root->showTalkBubbleWhenTracking(*root->m_pendingBubbleText);
        });
    }
}

// ---- notices and guests

void LMRootViewController::showTalkBubbleWhenTracking(const std::string& text) {
    // Shows the notice when the camera screen exists and the splash is gone; otherwise the text
    // waits.
    if (m_trackingController && !m_splashPlayerView) {
        const std::string shown = text; // text may be the pending one cleared here
        m_pendingBubbleText.reset();
        LMTalkBubble::showTalkBubble(shown);
        return;
    }
    // There is room for one text: a second notice that has to wait replaces the first.
    m_pendingBubbleText = text;
}

// Starts a registration when the open data manager has no user and none is under way. Several
// events lead here, such as activation, a log-out and the end of the guide, so repeated calls must
// do nothing.
void LMRootViewController::registerGuestIfNoLocalUser() {
    auto manager = dataManager();
    if (m_registerGuestAction || !manager || manager->isClosed() || manager->registeredUser())
        return;
    auto action = LMActionRegisterGuest::create(*manager, std::static_pointer_cast<LKActionDelegate>(self()), std::nullopt);
    if (!action)
        return;
    // Stored before the start, so that an action which finishes within startAction is still
    // recognised as this one by the delegate calls.
    m_registerGuestAction = action;
    manager->startAction(action);
}

void LMRootViewController::cancelGuestRegistration() {
    if (!m_registerGuestAction)
        return;
    // Emptied before cancelling: if the cancel itself reports a failure, the delegate call finds
    // no matching action and leaves things as they are.
    auto action = std::move(m_registerGuestAction);
    m_registerGuestAction.reset();
    action->cancel();
}

void LMRootViewController::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any&) {
    // Results of other actions, and of a registration cancelled earlier, do not match and are
    // ignored.
    if (!action || action != m_registerGuestAction)
        return;
    m_registerGuestAction.reset();
    // Syncing begins here because the registration has now given the data manager a user.
    if (auto manager = dataManager())
        manager->startSyncing();
}

void LMRootViewController::actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error&) {
    // A failed guest registration leaves no user: the next activation (or log-out) tries again.
    if (action && action == m_registerGuestAction)
        m_registerGuestAction.reset();
}

// ---- the guide

void LMRootViewController::dismissFTGController(LMFTGPagesController& controller) {
    if (&controller != m_userGuideManager.get())
        return;
    std::weak_ptr<LMRootViewController> weakSelf = self();
    // The rest runs when the guide has gone, so that presenting the camera screen does not collide
    // with the dismissal.
    dismissViewController(false, [weakSelf] {
        auto root = weakSelf.lock();
        if (!root)
            return;
        if (root->m_userGuideManager)
            root->m_userGuideManager->delegate.reset();
        root->m_userGuideManager.reset();
        // From now on an activation may register a guest, and the next launch with the splash
        // enabled shows the splash instead of the guide.
        LMSettings::setIsNotFirstLaunch(true);
        root->registerGuestIfNoLocalUser();
        root->shouldNotShowSplash();
    });
}

// ---- the camera screen's questions and close

void LMRootViewController::trackingControllerDidPressContentButton(LMTrackingController&) { loadTabController(); }

// This and the next three methods pass the camera screen's questions on to the kit's delegate. No
// delegate and a null answer look the same to the camera screen.
std::shared_ptr<platform::ui::Image> LMRootViewController::arTrackingCustomImageForButtonState(std::int32_t type,
                                                                                              unsigned state) {
    auto d = delegate();
    return d ? d->arRootViewControllerCustomImageForButtonState(type, state) : nullptr;
}

std::shared_ptr<View> LMRootViewController::arTrackingCustomUserGuidePage() {
    auto d = delegate();
    return d ? d->arRootViewControllerCustomUserGuidePage() : nullptr;
}

std::shared_ptr<platform::ui::Image> LMRootViewController::arTrackingViewControllerLoadingImage() {
    auto d = delegate();
    return d ? d->arRootViewControllerLoadingImage() : nullptr;
}

std::shared_ptr<View> LMRootViewController::mainControllerApplicationViewForId(LKMainController&,
                                                                               const std::string& linkId) {
    auto d = delegate();
    return d ? d->rootViewControllerApplicationViewForId(*this, linkId) : nullptr;
}

void LMRootViewController::mainControllerDidClose(LKMainController& controller) {
    // Makes a second close harmless: m_trackingController is empty after the first, so nothing
    // matches.
    if (&controller != m_trackingController.get())
        return;
    dismissViewController(true);
    cleanUpTabs();
    m_trackingController->setDelegate({});
    m_trackingController.reset();
    // Held by the animation block, so the view lasts through the fade; when no view carries the
    // tag, the block changes nothing.
    std::shared_ptr<View> faded = view()->viewWithTag(kCloseFadeTag);
    std::weak_ptr<LMRootViewController> weakSelf = self();
    View::animate(
        kCloseFadeDuration,
        [faded] {
            if (faded)
                faded->setAlpha(0);
        },
        [weakSelf](bool) {
            auto root = weakSelf.lock();
            if (!root)
                return;
            // The delegate hears of the close after the fade, and not at all if the root was
            // released during it.
            if (auto d = root->delegate())
                d->rootViewControllerDidClose(*root);
        });
}

// ---- the tabs

void LMRootViewController::loadTabController() {
    // Needs a camera screen to present on, and opens one set of tabs at a time; cleanUpTabs must
    // run before it works again.
    if (!m_trackingController || m_tabController)
        return;
    auto explore = std::make_shared<LMNimbosViewController>();
    // The titles are more than labels: tabNameForIndex returns them and the button images are
    // looked up by them, so a changed title needs images of the matching name.
    explore->setTitle("explore");
    explore->setDelegate(self());
    auto search = std::make_shared<LMFindViewController>();
    search->setTitle("search");
    search->setDelegate(self());
    auto profile = std::make_shared<LMMeViewController>();
    profile->setTitle("profile");
    profile->setDelegate(self());
    auto exploreRoot = std::make_shared<NoAutorotateNavigationController>(explore);
    auto searchRoot = std::make_shared<NoAutorotateNavigationController>(search);
    auto profileRoot = std::make_shared<NoAutorotateNavigationController>(profile);
    // The order here fixes the button indices. Create and viewfinder have no root of their own and
    // are fitted in by tabNameForIndex.
    if (m_showSearchTab)
        m_tabRootControllers = {exploreRoot, searchRoot, profileRoot};
    else
        m_tabRootControllers = {exploreRoot, profileRoot};
    m_tabController = LMOrganizerTabBarViewController::create(m_tabRootControllers);
    m_tabController->setDelegate(std::static_pointer_cast<LMContentTabBarViewControllerDelegate>(self()));
    // (The platform's status bar is not drawn; nothing to restyle before the tabs show.)
    m_trackingController->presentViewController(m_tabController, true);
    m_tabController->selectIndexAnimated(0, false);
    // The tab screens get the tab controller once it exists and is presented; cleanUpTabs takes it
    // back from explore and profile.
    explore->setTabBarViewController(m_tabController);
    profile->setTabBarViewController(m_tabController);
    if (m_showSearchTab)
        search->setModalContextViewController(m_tabController);
}

std::size_t LMRootViewController::numberOfButtonsForTabBarController(QXTabBarViewController&) {
    // Adds the buttons that have no root. With search and create shown that is 3 + 2 = 5: explore,
    // create, viewfinder, search, profile. Without create it is 3 + 1 = 4.
    return m_tabRootControllers.size() + (m_showCreateTab ? 2 : 1);
}

// Maps a button to a name, skipping the buttons without a root. With create shown, index 3 gives
// root 3 - 2 = 1 and index 4 gives root 2; without it, index 2 gives root 2 - 1 = 1. An index past
// the end gives an empty name.
std::string LMRootViewController::tabNameForIndex(std::size_t index) const {
    auto rootTitle = [this](std::size_t i) {
        if (i >= m_tabRootControllers.size())
            return std::string();
        auto screen = firstScreen(m_tabRootControllers[i]);
        return screen ? screen->title() : std::string();
    };
    if (index == 0)
        return rootTitle(0);
    if (m_showCreateTab) {
        if (index == 1)
            return "create";
        if (index == 2)
            return "viewfinder";
        return rootTitle(index - 2);
    }
    if (index == 1)
        return "viewfinder";
    return rootTitle(index - 1);
}

std::shared_ptr<platform::ui::Control> LMRootViewController::tabBarControllerTabButtonForIndex(QXTabBarViewController&,
                                                                                               std::size_t index) {
    // For the first tab this asks for icon_explore, icon_explore_selected and
    // icon_explore_highlighted.
    const std::string name = "icon_" + tabNameForIndex(index);
    auto button = std::make_shared<LKWTabButton>();
    button->normalBackgroundImage = LMResourceManager::imageNamed(name);
    button->selectedBackgroundImage = LMResourceManager::imageNamed(name + "_selected");
    button->highlightedBackgroundImage = LMResourceManager::imageNamed(name + "_highlighted");
    button->setPropertiesForState();
    return button;
}

std::optional<float> LMRootViewController::tabBarHeightForTabBarController(QXTabBarViewController&) {
    return kTabBarHeight;
}

std::shared_ptr<View> LMRootViewController::backgroundViewForTabBarController(QXTabBarViewController&) {
    auto background = std::make_shared<LMBackgroundView>();
    background->setOffset(kTabBackgroundOffset);
    return background;
}

// Handles the two buttons without a root and must agree with tabNameForIndex. Without create the
// viewfinder moves to index 1 and index 2 is an ordinary tab, hence the second test of the flag.
// Other indices need nothing here.
void LMRootViewController::tabBarControllerDidSelectIndex(QXTabBarViewController&, std::size_t index) {
    if (index == 1) {
        if (m_showCreateTab)
            launchCaptureWorkFlow();
        else
            tabControllerDidFinish();
    } else if (index == 2 && m_showCreateTab) {
        tabControllerDidFinish();
    }
}

// Puts the capture flow over the tabs, which stay underneath until the flow reports its result.
void LMRootViewController::launchCaptureWorkFlow() {
    if (!m_tabController)
        return;
    auto accessories = std::make_shared<LMAccessoriesViewController>();
    accessories->setDelegate(self());
    auto flow = std::make_shared<NoAutorotateNavigationController>(accessories);
    flow->navigationBar()->setBarTintColor(LKColor::backgroundColour());
    m_tabController->presentViewController(flow, true);
}

void LMRootViewController::accessoriesViewControllerDidFinishWithResult(LMAccessoriesViewController& controller,
                                                                        int result) {
    // Cleared first, so that this flow reports once.
    controller.setDelegate({});
    if (!m_tabController)
        return;
    // A result of 1 slides the flow away and leaves the tabs showing. A result of 0 removes it
    // without animation, because the tabs are then closed as well and the user returns to the
    // camera.
    m_tabController->dismissViewController(result == 1);
    if (result == 0)
        tabControllerDidFinish();
}

void LMRootViewController::nimbosViewControllerDidClose(LMNimbosViewController&) { tabControllerDidFinish(); }
void LMRootViewController::findViewControllerDidFinish(LMFindViewController&) { tabControllerDidFinish(); }
void LMRootViewController::meviewControllerDidFinish(LMMeViewController&) { tabControllerDidFinish(); }

void LMRootViewController::tabControllerDidFinish() {
    // Must come before cleanUpTabs, which empties the m_tabController tested here.
    if (m_trackingController && m_tabController)
        m_trackingController->dismissViewController(true);
    cleanUpTabs();
}

// Takes back the delegates and tab controller that loadTabController handed out, then drops the
// tabs. It dismisses nothing, so callers do that themselves, and calling it with no tabs changes
// nothing.
void LMRootViewController::cleanUpTabs() {
    for (const auto& root : m_tabRootControllers) {
        // Screens pushed later are not looked at, as loadTabController set its delegates on the
        // first ones.
        auto screen = firstScreen(root);
        if (auto explore = std::dynamic_pointer_cast<LMNimbosViewController>(screen)) {
            explore->setDelegate({});
            explore->setTabBarViewController({});
        } else if (auto search = std::dynamic_pointer_cast<LMFindViewController>(screen)) {
            search->setDelegate({});
        } else if (auto profile = std::dynamic_pointer_cast<LMMeViewController>(screen)) {
            profile->setDelegate({});
            profile->setTabBarViewController({});
        }
    }
    m_tabRootControllers.clear();
    if (m_tabController)
        m_tabController->setDelegate({});
    m_tabController.reset();
}
