// The camera screen's controls, tracking menu, like, screenshot flash, join alert and hints.
#include "Kit/LumoraKit/Controllers/Tracking/lmtrackingcontroller.h"

#include "Kit/LumoraKit/Controllers/CameraViews/lmscanninganimationview.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controllers/Hints/lmtrackinghints.h"
#include "Kit/LumoraKit/Controllers/Share/lmsharechannelutility.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmsubscriptionactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/LMTracker/Models/lmlikedetails.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;

// ---- the capture object's torch

bool LMCaptureTorch::hasFlash() const {
    // The capture object is held weakly, so a torch that outlives it answers false here instead of
    // touching a dead object.
    auto capture = m_capture.lock();
    return capture && capture->hasFlash();
}

// Reports the remembered mode only while the capture session runs. With m_mode at 1, a stopped or
// destroyed capture still reads as 0, so button states taken from this value show the torch as
// off.
int LMCaptureTorch::torchMode() const {
    auto capture = m_capture.lock();
    return capture && capture->isRunning() ? m_mode : 0;
}

// The capture takes a plain on or off, so modes 1 and 2 both ask for on, while m_mode keeps the
// exact number. It changes only after the capture accepts the request; a refusal leaves the
// earlier mode in place.
void LMCaptureTorch::setTorchMode(int mode) {
    auto capture = m_capture.lock();
    if (capture && capture->setTorchMode(mode != 0))
        m_mode = mode;
}

// ---- creation

std::shared_ptr<LMTrackingController> LMTrackingController::trackingControllerWithDelegateAndShowingCloseButton(
    std::weak_ptr<LMTrackingControllerDelegate> delegate, bool showsCloseButton, LKMainControllerServices services,
    LMTrackingControllerServices extras) {
    auto controller = LKMainController::create<LMTrackingController>(std::move(services), showsCloseButton,
                                                                     std::move(extras));
    if (!controller)
        return nullptr;
    // These links are made after creation because the share utility needs a shared pointer to the
    // finished controller, and shared_from_this() cannot supply one inside the constructor.
    controller->m_trackingDelegate = delegate;
    controller->setDelegate(delegate);
    controller->m_shareChannelUtility->delegate = std::static_pointer_cast<LMShareUtilityDelegate>(controller);
    return controller;
}

LMTrackingController::LMTrackingController(LKMainControllerServices services,
                                           std::weak_ptr<LKMainControllerDelegate> delegate, bool showsCloseButton,
                                           LMTrackingControllerServices extras)
    : LMVisualTrackingController(std::move(services), delegate),
      m_extras(std::move(extras)),
      m_showsCloseButton(showsCloseButton) {
    // The base delegate type need not implement the tracking interface. If it does not, the cast
    // gives null and the tracking callbacks are skipped, while the base class still has its
    // delegate.
    if (auto given = delegate.lock())
        m_trackingDelegate = std::dynamic_pointer_cast<LMTrackingControllerDelegate>(given);
    m_shareChannelUtility = std::make_shared<LMShareChannelUtility>(m_dataManager);
    // May be null. viewDidLoad() then falls back to a torch built on the capture object.
    m_torch = m_extras.torch;
}

// Helpers, alerts and running actions can be held by others and so outlive this object. Each is
// detached or cancelled here so that none reports back to a controller that is being destroyed.
LMTrackingController::~LMTrackingController() {
    if (m_shareChannelUtility) {
        m_shareChannelUtility->delegate.reset();
        m_shareChannelUtility->cancel();
    }
    if (m_registerAlertView)
        m_registerAlertView->delegate.reset();
    // The field holds a plain ViewController because the login screen can come from an injected
    // factory. If that screen is of another type the cast fails, and it is just released.
    if (auto login = std::dynamic_pointer_cast<LMLoginViewController>(m_loginViewController))
        login->delegate.reset();
    m_loginViewController.reset();
    if (m_hintBubbleManager) {
        m_hintBubbleManager->delegate.reset();
        m_hintBubbleManager->presentingViewController.reset();
    }
    if (m_userGuideManager)
        m_userGuideManager->delegate.reset();
    if (m_actionLikeNimbo)
        m_actionLikeNimbo->cancel();
    if (m_actionGetNimboLikes)
        m_actionGetNimboLikes->cancel();
}

// Needs the controller to be owned by a shared_ptr already, so it must not be called from the
// constructor or the destructor, where shared_from_this() throws.
std::shared_ptr<LMTrackingController> LMTrackingController::self() {
    return std::static_pointer_cast<LMTrackingController>(shared_from_this());
}

std::uint32_t LMTrackingController::features() const { return LKDataManager::enabledFeaturesSwitch(); }

// Builds a button and wires its touch, but leaves adding it to a view to the caller. The menu flag
// picks the handler: menu buttons are told apart by their type in trackingButtonPressed(), the
// others by their address in buttonPressed().
std::shared_ptr<LKButton> LMTrackingController::makeButton(Rect frame, std::int32_t type, bool menu) {
    auto me = self();
    auto button = LKButton::buttonWithFrameButtonTypeDelegate(frame, type, std::static_pointer_cast<LKButtonDelegate>(me));
    // The controller owns its buttons, so a strong capture in the touch handler would form a cycle
    // and neither would be freed.
    std::weak_ptr<LMTrackingController> weak = me;
    button->addTarget(ControlEventTouchUpInside, [weak, menu](Control& sender) {
        if (auto controller = weak.lock()) {
            if (menu)
                controller->trackingButtonPressed(sender);
            else
                controller->buttonPressed(sender);
        }
    });
    return button;
}

// ---- the controls

void LMTrackingController::viewDidLoad() {
    LMVisualTrackingController::viewDidLoad();
    // This has to come before the flash button is considered, since shouldShowFlashButton()
    // answers false without a torch.
    if (!m_torch)
        m_torch = std::make_shared<LMCaptureTorch>(m_avCapture);
    const std::uint32_t f = features();
    const auto& root = view();
    const Rect bounds = root->bounds();
    const float w = bounds.width(), h = bounds.height();
    const float a = LKButton::defaultButtonSize(), b = LKButton::smallButtonSize();

    // With the guide feature off, the guide counts as already dismissed, which makes
    // showInitialWelcomeTipIfNecessary() do nothing.
    if (!(f & kLKFeatureGuide))
        m_firstTimeGuideDismissed = true;

    if (f & kLKFeatureViewTarget) {
        // Idiom 1 is the tablet. A device that cannot answer the question is treated as a phone,
        // so it gets tracking_braces_iphone4.png.
        const Device& device = Device::current();
        const bool tablet = device.answersUserInterfaceIdiom() && device.userInterfaceIdiom() == 1;
        m_bracesImageView = std::make_shared<ImageView>(
            bounds, LMResourceManager::imageNamed(std::string("tracking_braces") + (tablet ? "_ipad.png" : "_iphone4.png")));
        m_bracesImageView->setFrame(bounds);
        m_bracesImageView->setAlpha(kBracesAlpha);
        root->addSubview(m_bracesImageView);
    }

    // The content button needs the location services too.
    if ((f & kLKFeatureLocationServices) && (f & kLKFeatureMainMenuButton))
        m_contentButton = makeButton({w / 2 - a / 2, h - 5 - a, a, a}, kContentButtonType, false);
    // The close button takes the left corner when it is shown, so the flash button moves to the
    // centre. With a width of 320 and a small button of 40 its x is 140; without a close button it
    // is 5. layoutCloseAndTorch() repeats this arithmetic, so change both together.
    if (shouldShowFlashButton())
        m_flashButton = makeButton({m_showsCloseButton ? (w - b) / 2 : 5, 5, b, b}, kFlashButtonType, false);
    // Created even when the screen shows no close button, because transitionForStartDetatch() must
    // be able to reveal it for ending a floating nimbo. Until then its alpha is 0.
    m_closeButton = makeButton({5, 5, b, b}, kCloseButtonType, false);
    m_closeButton->setAlpha(m_showsCloseButton ? 1 : 0);
    for (const auto& button : {m_contentButton, m_flashButton, m_closeButton})
        if (button)
            root->addSubview(button);

    m_hintBubbleManager = std::make_shared<LMHintBubbleManager>();
    m_hintBubbleManager->presentingViewController = self();
    m_userGuideManager = std::make_shared<LMUserGuideManager>();
    m_userGuideManager->delegate = std::static_pointer_cast<LMUserGuideManagerDelegate>(self());

    if (f & kLKFeatureTooltipsButton) {
        // Unlike the other controls this one gets no touch handler here; it is handed to the hint
        // manager, which therefore has to exist first.
        m_helpButton = LKButton::buttonWithFrameButtonType({w - 5 - b, 5, b, b}, kHelpButtonType);
        m_hintBubbleManager->setHelpButton(m_helpButton);
        root->addSubview(m_helpButton);
    }
    // Comes last because the definitions take the finished controls. The help, content and flash
    // buttons may be null here, depending on the enabled features.
    m_hintBubbleManager->setBubbleDefs(LMTrackingHintDefinitions({root, m_helpButton, m_contentButton, m_flashButton}));
}

void LMTrackingController::viewWillAppear(bool animated) {
    LMVisualTrackingController::viewWillAppear(animated);
    // The torch can change while the screen is away, so the button is brought back in line at each
    // appearance.
    if (m_flashButton && m_torch)
        m_flashButton->setSelected(m_torch->torchMode() == 1);
    showInitialWelcomeTipIfNecessary();
}

void LMTrackingController::viewDidAppear(bool animated) {
    LMVisualTrackingController::viewDidAppear(animated);
    if (!(features() & kLKFeatureScanningAnimation))
        return;
    // The view is built on the first appearance and reused later, so coming back restarts the
    // animation without stacking a second view.
    if (m_scanningView)
        m_scanningView->resetAnimation();
    else
        addScanningView();
}

// Sizes follow the screen. For a frame of 320 by 480, r is 480 / 24 = 20 and the expansion is 160
// - 24 = 136, which stops short of the side edges. The centre (160, 240) is shifted by r to give
// the point (140, 220).
void LMTrackingController::addScanningView() {
    const auto& root = view();
    const Rect frame = root->frame();
    const float r = frame.height() / 24;
    const float expansion = frame.width() / 2 - 1.2f * r;
    const Point centre = root->center();
    m_scanningView = std::make_shared<LMScanningAnimationView>(Point{centre.x - r, centre.y - r}, expansion, r);
    root->addSubview(m_scanningView);
}

void LMTrackingController::willLoseFocus() {
    LMVisualTrackingController::willLoseFocus();
    if (m_userGuideManager)
        m_userGuideManager->hideHelpPage();
    // Bubbles stay up while the manager is showing more help, so losing focus to that does not
    // tear them down.
    if (m_hintBubbleManager && !m_hintBubbleManager->isShowingMoreHelp())
        m_hintBubbleManager->hideHintBubbles();
    if (m_registerAlertView) {
        // The pointer is moved out first, so the field is already empty if the dismissal calls
        // back into alertViewClickedButtonAtIndex(). Index -1 is not the accepting button, so no
        // login screen opens, and the local keeps the alert alive through the call.
        auto alert = std::move(m_registerAlertView);
        alert->dismissWithClickedButtonIndexAnimated(-1, false);
    }
}

void LMTrackingController::didBecomeActive() {
    LMVisualTrackingController::didBecomeActive();
    if (m_scanningView)
        m_scanningView->resetAnimation();
}

void LMTrackingController::serviceDidStop() {
    LMVisualTrackingController::serviceDidStop();
    // The torch goes off with the camera.
    if (m_flashButton)
        m_flashButton->setSelected(false);
}

void LMTrackingController::didReceiveMemoryWarning() {
    // Bubbles on screen keep what they point at; otherwise the views here hold nothing that could be given back.
    if (m_hintBubbleManager && m_hintBubbleManager->isShowingHintBubbles())
        return;
}

void LMTrackingController::viewDidUnload() {
    LMVisualTrackingController::viewDidUnload();
    if (m_bracesImageView)
        m_bracesImageView->removeFromSuperview();
    if (m_contentButton)
        m_contentButton->removeFromSuperview();
    if (m_flashButton)
        m_flashButton->removeFromSuperview();
    m_bracesImageView.reset();
    m_contentButton.reset();
    m_flashButton.reset();
    // The bubbles have to be taken down while the manager still exists. Other methods check for a
    // null manager, so they can run until viewDidLoad() makes a new one.
    if (m_hintBubbleManager)
        m_hintBubbleManager->hideHintBubbles();
    m_hintBubbleManager.reset();
}

// Used both when the controls are built and at each press. The null check on the torch must stay
// first because the last test dereferences it.
bool LMTrackingController::shouldShowFlashButton() const {
    return m_torch && (features() & kLKFeatureFlashButton) && m_torch->hasFlash();
}

// Senders are matched by address. A control that was never created is a null pointer and so cannot
// match.
void LMTrackingController::buttonPressed(Control& sender) {
    if (&sender == m_contentButton.get()) {
        if (auto delegate = trackingDelegate())
            delegate->trackingControllerDidPressContentButton(*this);
    } else if (&sender == m_flashButton.get()) {
        toggleTorch();
    } else if (&sender == m_closeButton.get()) {
        // While a nimbo floats the button ends it instead of the screen.
        if (arTrackingState() == kLKTrackingNimboDetached) {
            m_tracker->stopDetachedNimbo();
            View::animate(kTransitionDuration, [this] { transitionForEndOfDetatch(); });
        } else if (m_showsCloseButton) {
            // This is reached only with no nimbo floating. If the screen was set up without a
            // close button, the press has no effect.
            if (auto delegate = this->delegate())
                delegate->mainControllerDidClose(*this);
        }
    }
}

void LMTrackingController::toggleTorch() {
    if (!shouldShowFlashButton())
        return;
    // The result is kept because the unlock below must pair with a lock that succeeded.
    const bool locked = m_torch->lockForConfiguration();
    // Automatic counts as on: one press turns it off.
    const int mode = m_torch->torchMode() == 0 ? 1 : 0;
    if (m_flashButton)
        m_flashButton->setSelected(mode == 1);
    m_torch->setTorchMode(mode);
    if (locked)
        m_torch->unlockForConfiguration();
}

// The close button is left out on purpose of this list, so disabling the controls still leaves a
// way off the screen.
void LMTrackingController::enableUI(bool enabled) {
    for (const auto& button : {m_contentButton, m_flashButton, m_helpButton})
        if (button)
            button->setEnabled(enabled);
}

void LMTrackingController::showWelcomeTip(bool show) {
    if (show)
        enableUI(true);
    else if (m_userGuideManager)
        m_userGuideManager->hideHelpPage();
}

void LMTrackingController::showInitialWelcomeTipIfNecessary() {
    if (!m_firstTimeGuideDismissed)
        showWelcomeTip(true);
}

// ---- the tracking menu

void LMTrackingController::setCurrentNimbo(std::shared_ptr<LKNimbo> nimbo) {
    // The comparison must happen before the base class stores the new nimbo, or everything would
    // look unchanged. The pointer test also covers two nulls, which isEqual() could not be asked
    // about.
    const auto& current = currentNimbo();
    const bool same = nimbo == current || (nimbo && current && nimbo->isEqual(*current));
    LMVisualTrackingController::setCurrentNimbo(nimbo);
    if (same)
        return;
    // Like details are applied to whatever nimbo is current when they arrive, so a request for the
    // previous nimbo must not be left to finish.
    if (m_actionGetNimboLikes) {
        m_actionGetNimboLikes->cancel();
        m_actionGetNimboLikes.reset();
    }
    if (!nimbo) {
        hideTrackingMenu();
        return;
    }
    // Without the tracking buttons no menu replaces the controls; they just fade out.
    // hideTrackingMenu() brings them back later, even though there is no menu to hide.
    if (!(features() & kLKFeatureTrackingButtons)) {
        View::animate(kMenuFadeDuration, [this] {
            for (const auto& control : {m_helpButton, m_contentButton, m_flashButton})
                if (control)
                    control->setAlpha(0);
            if (m_bracesImageView)
                m_bracesImageView->setAlpha(0);
        });
        return;
    }
    showTrackingMenu();
    // showTrackingMenu() can return without building a menu, and then there may be no like button
    // to update and no reason to ask the server.
    if (likeButton())
        getNimboLikes();
}

void LMTrackingController::showTrackingMenu() {
    // An augmentation filling the camera view leaves no room for the menu.
    if (m_dataManager->arTrackingState() == kLKTrackingAttachedToCamera)
        return;
    if (m_trackingMenu)
        m_trackingMenu->removeFromSuperview();
    const auto& root = view();
    const float w = root->bounds().width(), h = root->bounds().height();
    const float a = LKButton::defaultButtonSize();
    // The bar starts just below the visible area. With a height of 480 and a button size of 50 it
    // is 60 tall at y 480, so its centre is at 510; sliding up by its own height puts the centre
    // at 450 and the bottom edge on the screen's.
    auto bar = std::make_shared<View>(Rect{0, h, w, a + 10});
    root->addSubview(bar);
    bar->addSubview(makeButton({5, 5, a, a}, kShareButtonType, true));
    bar->addSubview(makeButton({(w - a) / 2, 5, a, a}, kScreenshotButtonType, true));
    auto like = makeButton({w - a - 5, 5, a, a}, kLikeButtonType, true);
    like->setTag(kLikeButtonTag);
    bar->addSubview(like);
    bar->setAlpha(0);
    m_trackingMenu = bar;

    std::weak_ptr<LMTrackingController> weak = self();
    // Two stages: the ordinary controls fade out while the bar turns opaque off screen, then the
    // bar slides in. The second stage is dropped if the controller is gone, the nimbo was lost, or
    // a newer menu has taken this one's place.
    View::animate(kMenuFadeDuration, [this] { fadeAnimationsForTracking(true); }, [weak, bar](bool) {
        auto controller = weak.lock();
        if (!controller || !controller->currentNimbo() || controller->m_trackingMenu != bar)
            return;
        View::animate(kMenuSlideDuration, [bar] {
            const Point c = bar->center();
            bar->setCenter({c.x, c.y - bar->bounds().height()});
        });
    });
}

// Runs showTrackingMenu() backwards: slide down, then fade the controls in. With no menu, bar is
// null and still equals the null m_trackingMenu, so the checks pass and the controls are restored
// all the same.
void LMTrackingController::hideTrackingMenu() {
    auto bar = m_trackingMenu;
    std::weak_ptr<LMTrackingController> weak = self();
    View::animate(
        kMenuSlideDuration,
        [bar] {
            if (!bar)
                return;
            const Point c = bar->center();
            bar->setCenter({c.x, c.y + bar->bounds().height()});
        },
        [weak, bar](bool) {
            // A new nimbo may have put up its own menu during the slide. The controls must then
            // stay hidden, so the fade is skipped.
            auto controller = weak.lock();
            if (!controller || controller->m_trackingMenu != bar)
                return;
            View::animate(
                kMenuFadeDuration, [&] { controller->fadeAnimationsForTracking(false); },
                [weak, bar](bool) {
                    // The old bar leaves the view in either case, but the field is cleared only if
                    // it still refers to this bar; otherwise a newer menu would be lost.
                    if (bar)
                        bar->removeFromSuperview();
                    auto controller = weak.lock();
                    if (controller && controller->m_trackingMenu == bar)
                        controller->m_trackingMenu.reset();
                });
        });
}

// The menu and the ordinary controls are opposites: one is visible while the other is not. The
// braces go back to kBracesAlpha, their resting value from viewDidLoad(), and not to full opacity.
void LMTrackingController::fadeAnimationsForTracking(bool tracking) {
    if (m_trackingMenu)
        m_trackingMenu->setAlpha(tracking ? 1 : 0);
    for (const auto& control : {m_helpButton, m_contentButton, m_flashButton})
        if (control)
            control->setAlpha(tracking ? 0 : 1);
    if (m_bracesImageView)
        m_bracesImageView->setAlpha(tracking ? 0 : kBracesAlpha);
}

// The like button has no field of its own. It is found by tag in the present menu, so it is null
// when there is no menu, and callers must check.
std::shared_ptr<LKButton> LMTrackingController::likeButton() const {
    return m_trackingMenu ? std::dynamic_pointer_cast<LKButton>(m_trackingMenu->viewWithTag(kLikeButtonTag)) : nullptr;
}

void LMTrackingController::trackingButtonPressed(Control& sender) {
    auto* button = dynamic_cast<LKButton*>(&sender);
    if (!button)
        return;
    switch (button->lkButtonType()) {
    case kScreenshotButtonType:
        showScreenshotController();
        break;
    case kLikeButtonType:
        likeNimbo(currentNimbo());
        break;
    case kShareButtonType: {
        const auto nimbo = currentNimbo();
        if (!nimbo)
            break;
        const auto user = m_dataManager->localUser();
        // A guest's own nimbo can be shared only once the guest has joined.
        if (nimbo->owner && user && *nimbo->owner == user->userName() &&
            m_dataManager->loginState() != kLKLoginStateRegistered) {
            // The alert is kept in a field so that its answer can be matched and so that losing
            // focus can dismiss it. For example, a guest "ann" sharing a nimbo owned by "ann" gets
            // this alert, while a nimbo owned by "bob" goes on to the share branch.
            m_registerAlertView = LMBlockFeatureAlertView::alertViewWithTypeAndDelegate(
                1, std::static_pointer_cast<LMAlertViewDelegate>(self()));
            m_registerAlertView->show();
        } else if (nimbo->channelId) {
            // The share utility gets a 20 by 20 rectangle around the middle of the view: a centre
            // of (160, 240) gives an origin of (150, 230). A nimbo without a channel is not
            // shared.
            const Point c = view()->center();
            m_shareChannelUtility->shareChannelWithRect(*nimbo->channelId, {c.x - 10, c.y - 10, 20, 20});
        }
        break;
    }
    default:
        break;
    }
}

// ---- likes

void LMTrackingController::likeNimbo(const std::shared_ptr<LKNimbo>& nimbo) {
    // One like at a time: a press while one runs would send a second.
    if (!nimbo || !nimbo->uuid || m_actionLikeNimbo)
        return;
    auto action = LMActionLikeNimbo::create(*nimbo->uuid, std::static_pointer_cast<LKActionDelegate>(self()));
    if (!action)
        return;
    // Stored before the start so that a result can be recognised by comparing pointers, however
    // early it arrives. The field also serves as the guard against a second press until success or
    // failure clears it.
    m_actionLikeNimbo = action;
    m_dataManager->startAction(action);
    // An earlier message may still be showing, and replacing the pointer alone would leave it on
    // screen with nothing here able to dismiss it.
    if (m_hudView)
        m_hudView->dismiss();
    m_hudView = std::make_shared<LMHUDView>(view()->frame(), LMLocalizedString("Liking Nimbo..."));
    m_hudView->showInView(*view());
}

// Called for a new nimbo and again after a successful like. A request already running is dropped,
// so the latest one decides what the button shows.
void LMTrackingController::getNimboLikes() {
    if (m_actionGetNimboLikes) {
        m_actionGetNimboLikes->cancel();
        m_actionGetNimboLikes.reset();
    }
    const auto nimbo = currentNimbo();
    if (!nimbo || !nimbo->uuid)
        return;
    auto action = LMActionGetLikesForNimbo::create(*nimbo->uuid, std::static_pointer_cast<LKActionDelegate>(self()));
    if (!action)
        return;
    m_actionGetNimboLikes = action;
    m_dataManager->startAction(action);
}

void LMTrackingController::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) {
    // The null test matters: with no like running the field is null too, and a null action would
    // otherwise match it.
    if (action && action == m_actionLikeNimbo) {
        m_actionLikeNimbo.reset();
        if (m_hudView)
            m_hudView->completedWithText(LMLocalizedString("Liked Nimbo!"));
        // The button is not changed here. The fresh details mark it as selected and stop further
        // presses once they arrive.
        getNimboLikes();
        return;
    }
    if (action && action == m_actionGetNimboLikes) {
        m_actionGetNimboLikes.reset();
        // The pointer form of any_cast gives null for a result of another type instead of
        // throwing, so an unexpected result is ignored.
        const auto* details = std::any_cast<std::shared_ptr<LMLikeDetails>>(&result);
        const auto nimbo = currentNimbo();
        if (!details || !*details || !nimbo)
            return;
        nimbo->setLikeDetails(*details);
        if (auto like = likeButton()) {
            // A nimbo is liked once.
            like->setSelected((*details)->likedByUser);
            like->setUserInteractionEnabled(!(*details)->likedByUser);
        }
        return;
    }
    LMVisualTrackingController::actionDidFinishWithResult(action, result);
}

void LMTrackingController::actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) {
    if (action && action == m_actionLikeNimbo) {
        // Clearing the field lets the user press like again. A failed request for the details,
        // handled further down, shows no message and leaves the button as it was.
        m_actionLikeNimbo.reset();
        if (m_hudView)
            m_hudView->failedWithText(LMLocalizedString("There was a problem liking the Nimbo. Please try again"));
        return;
    }
    if (action && action == m_actionGetNimboLikes) {
        m_actionGetNimboLikes.reset();
        return;
    }
    LMVisualTrackingController::actionDidFailWithError(action, error);
}

// ---- the screenshot

ImageOrientation LMTrackingController::screenshotOrientation(int deviceOrientation, int interfaceOrientation) {
    // Values 1 to 4 are real directions. Others, such as 0 for unknown or 5 and 6 for lying flat,
    // say nothing about how the picture is held, so the interface decides: device 5 with interface
    // 3 gives Down, the same as device 4.
    if (deviceOrientation >= 1 && deviceOrientation <= 4) {
        switch (deviceOrientation) {
        case 1: return ImageOrientation::Right; // portrait
        case 2: return ImageOrientation::Left;  // upside down
        case 3: return ImageOrientation::Up;    // landscape left
        case 4: return ImageOrientation::Down;  // landscape right
        }
    }
    // The interface numbers its landscapes the other way round from the device.
    switch (interfaceOrientation) {
    case 1: return ImageOrientation::Right;
    case 2: return ImageOrientation::Left;
    case 4: return ImageOrientation::Up;
    case 3: return ImageOrientation::Down;
    default: return ImageOrientation::Up;
    }
}

void LMTrackingController::showScreenshotController() {
    // The picture, the trigger events and the nimbo ids are all collected before stopService(),
    // while tracking is still running.
    std::shared_ptr<Image> raw = m_trackingView ? m_trackingView->takeScreenshot() : nullptr;
    // Without a drawn scene (no engine view yet) the camera's picture is what the user sees.
    if (!raw)
        raw = getCameraFrame();
    const auto triggerEventIDs = allTriggerEventIDs();
    const auto nimboIDs = m_tracker->getTrackedNimboIds();

    // The service stays off until the screenshot screen is dismissed.
    stopService();
    m_okToStart = false;

    auto screenshot = std::make_shared<LMScreenshotController>();
    screenshot->delegate = std::static_pointer_cast<LMScreenshotControllerDelegate>(self());
    // The picture may be missing altogether; the screenshot screen is then still presented, with a
    // null image.
    screenshot->screenshot =
        raw ? raw->withOrientation(screenshotOrientation(deviceOrientation(), interfaceOrientation()), raw->scale()) : nullptr;
    screenshot->triggerEventIDs = triggerEventIDs;
    screenshot->nimboIDs = nimboIDs;
    screenshot->location = LMLocationManager::sharedManager().location();
    screenshot->dataManager = m_dataManager;

    // The picture freezes, then a white flash.
    const auto& root = view();
    std::shared_ptr<ImageView> frozen;
    // The still picture goes directly above the tracking view, so the controls over it stay
    // visible. It uses the raw image, since the orientation is set for the screenshot screen
    // alone.
    if (m_trackingView && m_trackingView->superview()) {
        frozen = std::make_shared<ImageView>(m_trackingView->frame(), raw);
        frozen->setFrame(m_trackingView->frame());
        frozen->setContentMode(ContentMode::ScaleAspectFill);
        m_trackingView->superview()->insertSubviewAbove(frozen, m_trackingView.get());
    }
    auto flash = std::make_shared<View>(root->bounds());
    flash->setBackgroundColor(Color::whiteColor());
    flash->setAlpha(0);
    root->addSubview(flash);

    std::weak_ptr<LMTrackingController> weak = self();
    // White fades in and then out, one kFlashDuration each, and the screenshot screen appears
    // after both. The blocks own the temporary views, so these are removed even if the controller
    // has gone in the meantime.
    View::animate(kFlashDuration, [flash] { flash->setAlpha(1); }, [weak, flash, frozen, screenshot](bool) {
        View::animate(kFlashDuration, [flash] { flash->setAlpha(0); }, [weak, flash, frozen, screenshot](bool) {
            flash->removeFromSuperview();
            if (frozen)
                frozen->removeFromSuperview();
            if (auto controller = weak.lock()) {
                controller->m_screenshotController = screenshot;
                controller->presentViewController(screenshot, false);
            }
        });
    });
}

void LMTrackingController::screenshotControllerDidFinish(LMScreenshotController&) {
    m_screenshotController.reset();
    dismissViewController(true);
}

// ---- the camera screen's hooks

void LMTrackingController::nimboStarted(const nlohmann::json& info) {
    // Hidden by alpha and not removed, so that endTrackingState() can show the same view again.
    if (m_scanningView)
        m_scanningView->setAlpha(0);
    LMVisualTrackingController::nimboStarted(info);
}

void LMTrackingController::endTrackingState() {
    if (m_scanningView)
        m_scanningView->setAlpha(1);
    // Tracking can end while a nimbo is floating, so the close and flash buttons are put back here
    // too. If nothing was floating, this sets the values they already have.
    transitionForEndOfDetatch();
    LMVisualTrackingController::endTrackingState();
}

void LMTrackingController::handleAugmentationStartedTypeTriggerEventID(const std::string& linkId, int type,
                                                                       const std::string& triggerEventId) {
    if (m_hintBubbleManager)
        m_hintBubbleManager->hideHintBubbles();
    if (m_userGuideManager)
        m_userGuideManager->hideHelpPage();
    LMVisualTrackingController::handleAugmentationStartedTypeTriggerEventID(linkId, type, triggerEventId);
}

void LMTrackingController::transitionFromAppViewAnimations() {
    // The menu is already a View pointer while the others are subclasses. The explicit conversions
    // give the list one element type, without which it would not compile. The close button is not
    // in the list and keeps its alpha.
    for (const auto& control : {m_trackingMenu, std::shared_ptr<View>(m_helpButton), std::shared_ptr<View>(m_contentButton),
                                std::shared_ptr<View>(m_flashButton), std::shared_ptr<View>(m_bracesImageView)})
        if (control)
            control->setAlpha(0);
}

void LMTrackingController::transitionToAppViewAnimations() {
    // While a menu is up it stands in for these controls, so they must stay hidden.
    if (m_trackingMenu)
        return;
    for (const auto& control : {m_helpButton, m_contentButton, m_flashButton})
        if (control)
            control->setAlpha(1);
    if (m_bracesImageView)
        m_bracesImageView->setAlpha(kBracesAlpha);
}

// Sets the close button and the flash button together because they share the left corner. When the
// close button is to be visible, torchAtCentre should be true, or the two would overlap at x 5.
void LMTrackingController::layoutCloseAndTorch(bool torchAtCentre, float closeAlpha) {
    const float w = view()->bounds().width(), b = LKButton::smallButtonSize();
    if (m_flashButton)
        m_flashButton->setFrame({torchAtCentre ? (w - b) / 2 : 5, 5, b, b});
    if (m_closeButton)
        m_closeButton->setAlpha(closeAlpha);
}

void LMTrackingController::transitionForStartDetatch() {
    // The close button now ends the floating nimbo.
    layoutCloseAndTorch(true, 1);
}

void LMTrackingController::transitionForEndOfDetatch() {
    // Restores the arrangement viewDidLoad() chose from m_showsCloseButton.
    layoutCloseAndTorch(m_showsCloseButton, m_showsCloseButton ? 1 : 0);
}

void LMTrackingController::fadeFromSplashViewOverDurationWithCompletion(std::shared_ptr<View> splash, double duration,
                                                                         std::function<void(bool)> completion) {
    // With no splash view there is nothing to fade, and the completion is not called either.
    if (!splash)
        return;
    m_splashView = splash;
    view()->addSubview(splash);
    std::weak_ptr<LMTrackingController> weak = self();
    View::animate(duration, [splash] { splash->setAlpha(0); }, [weak, splash, completion](bool finished) {
        // Removing the splash and calling the completion do not depend on the controller being
        // alive. The field is cleared only if it still holds this splash, since another fade may
        // have replaced it.
        splash->removeFromSuperview();
        if (auto controller = weak.lock()) {
            if (controller->m_splashView == splash)
                controller->m_splashView.reset();
            controller->showInitialWelcomeTipIfNecessary();
        }
        if (completion)
            completion(finished);
    });
}

// ---- delegate answers

std::shared_ptr<ViewController> LMTrackingController::presentingViewControllerForShareUtility(LMShareUtility&) {
    return self();
}

void LMTrackingController::shareUtilityDidFinishWithResult(LMShareUtility&, int) {}

void LMTrackingController::userGuideManagerDidDismissHelpPage() {
    // From here on neither viewWillAppear() nor the end of a splash fade asks for the welcome tip
    // again.
    m_firstTimeGuideDismissed = true;
    LMSettings::setIsNotFirstLaunch(true);
    enableUI(true);
}

void LMTrackingController::alertViewClickedButtonAtIndex(LMAlertView& alertView, int buttonIndex) {
    // The alert is released whatever the answer, but only button 1 goes on to the login screen.
    if (m_registerAlertView.get() == &alertView)
        m_registerAlertView.reset();
    if (buttonIndex != 1)
        return;
    std::shared_ptr<ViewController> login;
    // An injected factory takes precedence and receives this controller. Its screen gets no
    // delegate or data manager here, unlike the built-in one, and a null result means that nothing
    // is presented.
    if (m_extras.makeLoginController) {
        login = m_extras.makeLoginController(*this);
    } else {
        auto screen = std::make_shared<LMLoginViewController>();
        screen->delegate = std::static_pointer_cast<LKLoginControllerDelegate>(self());
        screen->setDataManager(m_dataManager);
        login = screen;
    }
    if (!login)
        return;
    // The field keeps the login screen itself and not the navigation controller around it, so the
    // destructor can reach its delegate.
    m_loginViewController = login;
    presentViewController(std::make_shared<NavigationController>(login), true);
}

void LMTrackingController::loginViewControllerDidFinishWithUser(LMLoginViewController& controller,
                                                                const std::shared_ptr<LKUser>&) {
    dismissViewController(true);
    // The screen is detached before the field is cleared, because that field may hold the last
    // reference to the object behind this parameter.
    controller.delegate.reset();
    m_loginViewController.reset();
}

// Without a tracking delegate the answer is null, meaning there is no custom image.
std::shared_ptr<Image> LMTrackingController::lkButtonCustomImageForButtonState(std::int32_t type, unsigned state) {
    if (auto delegate = trackingDelegate())
        return delegate->arTrackingCustomImageForButtonState(type, state);
    return nullptr;
}
