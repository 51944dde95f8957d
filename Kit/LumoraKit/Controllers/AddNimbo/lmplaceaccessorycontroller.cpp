/*
 * Runs the screen where an overlay is positioned on the tracked picture before a Nimbo is created
 * from it. Appearing, or returning to the foreground, gives the overlay to the placer and starts
 * the tracking view; the tracker's started event then reveals the controls, and leaving or going
 * to the background undoes the setup. The create button stores the three anchor points in
 * addNimboDetails, uploads the picture if it has no trigger id yet, and opens the details screen.
 * The object must be owned by a shared_ptr, since its callbacks and delegates are made from
 * shared_from_this.
 */
#include "Kit/LumoraKit/Controllers/AddNimbo/lmplaceaccessorycontroller.h"

#include <cmath>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmaddnimbobar.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmplacementtracker.h"
#include "Kit/LumoraKit/Controls/darkener.h"
#include "Kit/LumoraKit/Controls/graphicsutils.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/application.h"
#include "platform/foundation/audiosession.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;
using namespace lmaddnimbo;

namespace {

constexpr std::int32_t kNextButtonType = 16;
constexpr std::int32_t kRotateButtonType = 17;
constexpr std::int32_t kMoveButtonType = 18;
constexpr int kAugmentationStartedEvent = 2;

// Builds one line for the log. The text is longer than its opening bracket once a point has been
// written, which is how the separator is left out before the first: no points give "()", and two
// give "((…), (…))". snprintf cuts a piece that would not fit in the buffer instead of writing
// past its end.
std::string describe(const std::vector<LKPoint3D>& points) {
    std::string text = "(";
    for (const auto& p : points) {
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, "%s(%f,%f,%f)", text.size() > 1 ? ", " : "", p.x, p.y, p.z);
        text += buffer;
    }
    return text + ")";
}

} // namespace

// The rest of the class tests the tracker and startAction before calling them, because either may
// be empty in the services kept here.
LMPlaceAccessoryController::LMPlaceAccessoryController(LMAddNimboServices services)
    : m_services(services.resolved()) {}

// Cuts the ties through which others could still call this object. The tracker and the
// notification centre are given a plain this, so they would otherwise be left with a dangling
// pointer.
LMPlaceAccessoryController::~LMPlaceAccessoryController() {
    m_alive->store(false);
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    if (m_augmentationPlacer)
        m_augmentationPlacer->delegate.reset();
    // The tracker has a single delegate, and another screen may have taken that place in the
    // meantime. It is cleared only if it is still this object, so the other screen goes on
    // receiving its events.
    if (m_services.tracker && m_services.tracker->delegate() == static_cast<TrackerDelegate*>(this))
        m_services.tracker->setDelegate(nullptr);
    if (m_trackingView)
        m_trackingView->close();
    // Nobody is left to receive the answer of an upload still under way, so it is cancelled.
    if (m_actionAddTriggerImage)
        m_actionAddTriggerImage->cancel();
    if (m_hintBubbleManager)
        m_hintBubbleManager->presentingViewController.reset();
}

// The overlay is held by addNimboDetails, not by this class, so there is none until the details
// have been set.
std::shared_ptr<LKOverlay> LMPlaceAccessoryController::accessory() const {
    return addNimboDetails ? addNimboDetails->overlay() : nullptr;
}

// Without details the overlay given here is dropped silently, so addNimboDetails has to be set
// first.
void LMPlaceAccessoryController::setAccessory(std::shared_ptr<LKOverlay> overlay) {
    if (addNimboDetails)
        addNimboDetails->setOverlay(std::move(overlay));
}

void LMPlaceAccessoryController::loadView() { setView(std::make_shared<View>(Screen::main().applicationFrame())); }

// Builds the view tree once, from back to front, and leaves tracking to viewWillAppear. The button
// handlers capture a weak pointer: the controller owns the buttons, and a strong one would make a
// cycle that keeps both alive for ever.
void LMPlaceAccessoryController::viewDidLoad() {
    auto& root = view();
    const auto self = std::static_pointer_cast<LMPlaceAccessoryController>(shared_from_this());
    std::weak_ptr<LMPlaceAccessoryController> weak = self;
    const Rect bounds = root->bounds();
    const float W = bounds.width(), H = bounds.height();
    const float S = LKButton::defaultButtonSize();
    const float B = LKConfig2::breadCrumbViewHeight();

    // The tracker draws in landscape: the view is turned a quarter so that the drawing stands upright.
    root->setBackgroundColor(Color::whiteColor());
    // The view gets a landscape frame and is then turned by pi / 2, so its sides change places on
    // the screen: a frame of 480 x 300 stands 300 wide and 480 tall.
    m_trackingView = std::make_shared<LMTrackingView>(UIScreenLandscape::applicationFrameLandscape(Screen::main()));
    m_trackingView->setTracker(m_services.tracker ? m_services.tracker->bridge() : nullptr);
    m_trackingView->setTransform(AffineTransform::rotation(static_cast<float>(M_PI / 2)));
    root->addSubview(m_trackingView);
    root->sendSubviewToBack(m_trackingView.get());
    // Nothing is drawn until setupTrackerAndAccessory starts the updates; the overlay is not with
    // the placer yet.
    m_trackingView->stopUpdating();

    m_augmentationPlacer = std::make_shared<LMAugmentationPlacer>(m_services.tracker, m_trackingView);
    m_augmentationPlacer->delegate = std::static_pointer_cast<LMAugmentationPlacerDelegate>(self);

    // The creation screens' bar: title, back on the left, help on the right.
    m_titleView = std::make_shared<LMTitleView>(Rect{0, 0, W, kTitleViewHeight});
    m_titleView->setTitle(LMLocalizedString("Create"));
    m_backButton = LKButton::buttonWithFrameButtonType({0, 0, kBarButtonSide, kBarButtonSide}, kBackButtonType);
    m_backButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto me = weak.lock())
            me->backButtonPressed();
    });
    m_helpButton = LKButton::buttonWithFrameButtonType({0, 0, kBarButtonSide, kBarButtonSide}, kHelpButtonType);
    auto& item = navigationItem();
    item.titleView = m_titleView;
    item.leftBarButtonView = m_backButton;
    item.rightBarButtonView = m_helpButton;

    m_line = std::make_shared<View>(Rect{0, 44, W, 1});
    m_line->setBackgroundColor(LKColor::themeColour());
    m_line->setAutoresizingMask(FlexibleBottomMargin);
    root->addSubview(m_line);

    // The row of controls ends 5 points above the breadcrumb bar and keeps 30 points free on
    // either side. With W 320 and S 50 it is 260 wide, with the move button at 0, the rotate
    // button at 105 and the create button at 210.
    m_controlView = std::make_shared<View>(Rect{30, H - S - 5 - B, W - 60, S});
    // The row stays hidden until the tracker reports that the augmentation has started. The move
    // and rotate buttons are hidden separately as well, because only some overlays can use them.
    m_controlView->setHidden(true);
    m_moveButton = LKButton::buttonWithFrameButtonType({0, 0, S, S}, kMoveButtonType);
    m_moveButton->setHidden(true);
    m_rotateButton = LKButton::buttonWithFrameButtonType({(W - 60 - S) / 2, 0, S, S}, kRotateButtonType);
    m_rotateButton->setHidden(true);
    m_addNimboButton = LKButton::buttonWithFrameButtonType({W - 60 - S, 0, S, S}, kNextButtonType);
    m_addNimboButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto me = weak.lock())
            me->createButtonPressed();
    });
    // Both buttons share one handler, which tells them apart by the sender. The callback hands
    // over a plain Control, hence the cast.
    for (const auto& button : {m_moveButton, m_rotateButton})
        button->addTarget(ControlEventTouchUpInside, [weak](Control& sender) {
            if (auto me = weak.lock())
                if (auto* pressed = dynamic_cast<LKButton*>(&sender))
                    me->rotateButtonPressed(*pressed);
        });
    m_controlView->addSubview(m_moveButton);
    m_controlView->addSubview(m_rotateButton);
    m_controlView->addSubview(m_addNimboButton);
    root->addSubview(m_controlView);

    m_breadCrumbView = std::make_shared<LMBreadCrumbView>(LMResourceManager::imageNamed("icon_breadcrumb3"));
    m_breadCrumbView->setFrame({0, H - B, W, B});
    m_breadCrumbView->setTitle(LMLocalizedString("Position Overlay"));
    m_breadCrumbView->setColors({LKColor::segmentedControlGradientTopColor(), LKColor::segmentedControlGradientBottomColor()});
    root->addSubview(m_breadCrumbView);

    // The darkener is added last so that it lies over the controls and the breadcrumb bar when it
    // shows.
    m_darkener = Darkener::darkenerWithFrame(bounds);
    root->addSubview(m_darkener);

    m_hintBubbleManager = std::make_shared<LMHintBubbleManager>();
    m_hintBubbleManager->presentingViewController = weak;
    m_hintBubbleManager->delegate = std::static_pointer_cast<LMHintBubbleManagerDelegate>(self);
    m_hintBubbleManager->setHelpButton(m_helpButton);
    // The control row and its buttons are still hidden at this point, so only the general
    // positioning hint is set up; the list is rebuilt as they appear.
    setupHintBubbles();
    m_userGuideManager = std::make_shared<LMUserGuideManager>();
    m_userGuideManager->delegate = std::static_pointer_cast<LMUserGuideManagerDelegate>(self);
}

void LMPlaceAccessoryController::viewWillAppear(bool) {
    view()->setFrame(Screen::main().applicationFrame());
    if (auto* navigation = navigationController()) {
        auto& bar = navigation->navigationBar();
        bar->setBarStyle(1);
        bar->setBarTintColor(LKColor::themeColour());
        bar->setTranslucent(true);
        navigation->updateNavigationBar();
    }
    std::weak_ptr<LMPlaceAccessoryController> weak =
        std::static_pointer_cast<LMPlaceAccessoryController>(shared_from_this());
    auto& centre = platform::NotificationCenter::defaultCenter();
    // The screen can appear more than once. Removing the earlier observers first keeps a
    // notification from running the setup or the teardown twice.
    centre.removeObserver(this);
    // Going to the background and coming back use the same pair of methods as disappearing and
    // appearing, so the tracker holds no augmentation of this screen while the app is out of
    // sight.
    centre.addObserver(this, platform::kApplicationDidEnterBackgroundNotification, nullptr,
                       [weak](const platform::Notification&) {
                           if (auto me = weak.lock())
                               me->restoreTrackerState();
                       });
    centre.addObserver(this, platform::kApplicationWillEnterForegroundNotification, nullptr,
                       [weak](const platform::Notification&) {
                           if (auto me = weak.lock())
                               me->setupTrackerAndAccessory();
                       });
    // The tracking view stands on the screen's centre, whatever the bars above it.
    if (View* parent = m_trackingView->superview()) {
        const Rect screen = Screen::main().bounds();
        m_trackingView->setCenter(parent->convertPointFromView({screen.midX(), screen.midY()}, nullptr));
    }
    setupTrackerAndAccessory();
    // setupTrackerAndAccessory hides the move and rotate buttons but not the row that holds them.
    // On a return from the background the row needs no such line, because didRestoreTrackerState
    // has hidden it already.
    m_controlView->setHidden(true);
}

// The category in force is saved before it is changed, so that viewWillDisappear can put it back.
// Failures are only logged: the screen goes on without the playback category.
void LMPlaceAccessoryController::viewDidAppear(bool) {
    auto session = platform::AudioSession::shared();
    m_previousAudioCategory = session->category();
    if (auto error = session->setCategory(platform::kAudioSessionCategoryPlayback))
        QXLog(0, "Could not set playback category on audio session. Error: %s", error->localizedDescription().c_str());
    if (auto error = session->setActive(true))
        QXLog(0, "Could not activate audio session. Error: %s", error->localizedDescription().c_str());
}

// Undoes what appearing changed: the see-through bar, the audio category, the tracker's contents
// and the observers.
void LMPlaceAccessoryController::viewWillDisappear(bool) {
    if (auto* navigation = navigationController()) {
        navigation->navigationBar()->setTranslucent(false);
        navigation->updateNavigationBar();
    }
    // Nothing is put back if viewDidAppear never ran and so saved no category.
    if (m_previousAudioCategory)
        if (auto error = platform::AudioSession::shared()->setCategory(*m_previousAudioCategory))
            QXLog(0, "Could not set the audio category back. Error: %s", error->localizedDescription().c_str());
    restoreTrackerState();
    // If the foreground observer stayed, returning to the app would start the tracker again for a
    // screen that is no longer shown.
    platform::NotificationCenter::defaultCenter().removeObserver(this);
}

// Turns the device's orientation into the pitch code for the placer. With
// useCurrentDeviceOrientation off the answer is 0 whatever the orientation, so a device lying face
// up gives 1 only with the flag on.
int LMPlaceAccessoryController::pitch() const {
    if (!useCurrentDeviceOrientation)
        return 0;
    // Face up 5, face down 6 (the device orientation's codes).
    if (deviceOrientation == 5)
        return 1;
    if (deviceOrientation == 6)
        return 3;
    // Every remaining code, including one that is not known, counts as neither face up nor face
    // down.
    return 2;
}

// Starts a placement from the beginning, for a screen that appears and for an app that returns.
// The tracker gets its delegate before the placer hands over the overlay, so that the started
// event finds a receiver.
void LMPlaceAccessoryController::setupTrackerAndAccessory() {
    if (m_services.tracker)
        m_services.tracker->setDelegate(this);
    if (m_augmentationPlacer)
        m_augmentationPlacer->setupTrackerWithAccessoryWithPitchAllowUsePreviewAnchors(accessory(), pitch(), false);
    if (m_moveButton)
        m_moveButton->setHidden(true);
    if (m_rotateButton)
        m_rotateButton->setHidden(true);
    // A placement begun earlier no longer counts, and drags do not dim the bar until the next
    // started event. That event is handled in a block on the main run loop, so it cannot set the
    // flag in the middle of this method.
    m_augmentationStarted = false;
    if (m_trackingView)
        m_trackingView->startUpdating();
    didSetupTrackerAndAccessory();
}

// Takes the overlay out of the tracker, empties the tracker's cache and stops the drawing. Each
// part is tested for null, so it can also run without a tracker or before the view exists.
void LMPlaceAccessoryController::restoreTrackerState() {
    if (m_services.tracker) {
        m_services.tracker->removeFixedAugmentation();
        m_services.tracker->clearAugmentationCache();
    }
    if (m_trackingView)
        m_trackingView->stopUpdating();
    didRestoreTrackerState();
}

// The row is hidden before the hints are rebuilt, because setupHintBubbles decides by what is
// visible; in the other order a hint would still point at the hidden create button.
void LMPlaceAccessoryController::didRestoreTrackerState() {
    if (m_controlView)
        m_controlView->setHidden(true);
    setupHintBubbles();
}

// Only the started event is acted on; every other code is dropped before any work reaches the main
// thread.
void LMPlaceAccessoryController::didReceiveAugmentationEventForAugmentationTypeWithInfo(
    int code, const std::string& augmentationId, int type, const nlohmann::json&) {
    if (code != kAugmentationStartedEvent)
        return;
    // The graphics thread reports; the screen is the main thread's.
    std::weak_ptr<platform::ui::ViewController> weak = weak_from_this();
    // The id is copied into the block, since the reference may not outlive this call. The
    // controller is held weakly and locked only when the block runs, so an event that arrives
    // after the screen is gone does nothing.
    platform::RunLoop::main()->perform(
        [weak, augmentationId, type] {
            if (auto me = std::static_pointer_cast<LMPlaceAccessoryController>(weak.lock()))
                me->augmentationStartedWithIDType(augmentationId, type);
        },
        false);
}

// Reveals the controls once the overlay is really being shown. The create button comes with every
// type, while move and rotate appear only for the two model types, and only if the overlay is not
// fixed to the plane.
void LMPlaceAccessoryController::augmentationStartedWithIDType(const std::string&, int type) {
    m_augmentationStarted = true;
    auto overlay = accessory();
    if ((type == kLMAugTypeModel || type == kLMAugTypeModelLGF) && overlay && !overlay->fixToPlane) {
        // Move is marked as the chosen mode from the start, so that one of the two buttons is
        // selected before the user has pressed either.
        m_moveButton->setSelected(true);
        m_moveButton->setHidden(false);
        m_rotateButton->setHidden(false);
    }
    // The alpha goes to 0 before the row is unhidden; otherwise it would show at full strength for
    // a moment before the fade begins.
    m_controlView->setAlpha(0);
    m_controlView->setHidden(false);
    std::weak_ptr<LMPlaceAccessoryController> weak =
        std::static_pointer_cast<LMPlaceAccessoryController>(shared_from_this());
    View::animate(
        kControlFadeDuration, [this] { m_controlView->setAlpha(1); },
        [weak](bool) {
            // The hints are rebuilt after the fade, when the controls they point at are visible.
            if (auto me = weak.lock())
                me->setupHintBubbles();
        });
}

// Keeps exactly one of the two buttons selected. Any sender other than the move button counts as
// rotate, and the tracker is given 1 for move and 0 for rotate.
void LMPlaceAccessoryController::rotateButtonPressed(LKButton& sender) {
    const bool move = &sender == m_moveButton.get();
    m_moveButton->setSelected(move);
    m_rotateButton->setSelected(!move);
    if (m_services.tracker)
        m_services.tracker->setFixedAugmentationDragMode(move ? 1 : 0);
}

// While a finger moves the overlay, the bar and the rotate button are dimmed and take no touches,
// so a drag that runs across them cannot press them. Before the augmentation has started there is
// nothing to move, and the call is ignored.
void LMPlaceAccessoryController::augmentationPlacerDidStartInteraction(LMAugmentationPlacer&) {
    if (!m_augmentationStarted)
        return;
    auto* navigation = navigationController();
    // Without a navigation controller the bar is null and only the rotate button changes. The
    // block holds the bar by shared pointer, so the bar lives as long as the block does.
    std::shared_ptr<View> bar = navigation ? std::static_pointer_cast<View>(navigation->navigationBar()) : nullptr;
    if (bar)
        bar->setUserInteractionEnabled(false);
    m_rotateButton->setUserInteractionEnabled(false);
    View::animate(kInteractionFadeDuration, [bar, this] {
        if (bar)
            bar->setAlpha(kInteractionAlpha);
        m_rotateButton->setAlpha(kInteractionAlpha);
    });
}

// Mirrors augmentationPlacerDidStartInteraction step by step. Anything switched off there has to
// be switched on here, or the bar would stay dead after the first drag.
void LMPlaceAccessoryController::augmentationPlacerDidEndInteraction(LMAugmentationPlacer&) {
    if (!m_augmentationStarted)
        return;
    auto* navigation = navigationController();
    std::shared_ptr<View> bar = navigation ? std::static_pointer_cast<View>(navigation->navigationBar()) : nullptr;
    if (bar)
        bar->setUserInteractionEnabled(true);
    m_rotateButton->setUserInteractionEnabled(true);
    View::animate(kInteractionFadeDuration, [bar, this] {
        if (bar)
            bar->setAlpha(1);
        m_rotateButton->setAlpha(1);
    });
    // The anchor points are read here only for the log; the ones that are used are read again when
    // the create button is pressed.
    if (m_services.tracker) {
        std::vector<LKPoint3D> anchors;
        for (const auto& p : m_services.tracker->getFixedAugmentationAnchorPointsServerUnits())
            anchors.push_back({p.x, p.y, p.z});
        QXLog(0, "Anchorpoints: %s", describe(anchors).c_str());
    }
}

// Checks the placement first, then takes one of two ways: straight to the details when the picture
// already has a trigger id, otherwise through an upload whose answer opens them.
void LMPlaceAccessoryController::createButtonPressed() {
    if (!addNimboDetails)
        return;
    std::vector<std::array<double, 3>> anchors;
    if (m_services.tracker)
        for (const auto& p : m_services.tracker->getFixedAugmentationAnchorPointsServerUnits())
            anchors.push_back({p.x, p.y, p.z});
    // A placed overlay has exactly three anchor points. Without a tracker the list is empty, so
    // that case ends in the same message.
    if (anchors.size() != 3) {
        // The overlay is not placed yet: nothing to store or upload.
        showAlert(LMAlertView::errorAlertViewWithMessage(LMLocalizedString("The Overlay is not in place yet.")));
        return;
    }
    // The points are stored before the two ways part, so a user who comes back, moves the overlay
    // and presses again gets the new position even though the picture is not uploaded a second
    // time.
    addNimboDetails->setAnchorpoints(anchors);
    if (addNimboDetails->triggerId()) {
        showDetailsController();
        return;
    }
    // A second upload would take the first one's place in m_actionAddTriggerImage, and the first
    // answer would then be ignored as unknown.
    if (m_actionAddTriggerImage)
        return; // the upload under way answers
    // From here every outcome has to call enableUI(true): success, failure, and an upload that
    // does not start. A way out that skips it would leave the screen dark and its buttons off.
    enableUI(false);
    auto self = std::static_pointer_cast<LMPlaceAccessoryController>(shared_from_this());
    auto action = LKActionAddTriggerImage::create(addNimboDetails->trainingImage(), std::nullopt, addNimboDetails->location(),
                                                  false, std::nullopt, std::static_pointer_cast<LKActionDelegate>(self));
    // The action that startAction returns is kept, since the two callbacks accept a report only
    // from that very object. The report therefore has to come after startAction has returned;
    // before that there is nothing to match it with.
    m_actionAddTriggerImage = action && m_services.startAction ? m_services.startAction(action) : nullptr;
    if (!m_actionAddTriggerImage) {
        // No upload could start (a picture that cannot be sent): nothing will report, so the screen answers now.
        enableUI(true);
        showAlert(LMAlertView::errorAlertViewWithMessage(
            LMLocalizedString("The picture could not be uploaded. Please capture it again.")));
    }
}

void LMPlaceAccessoryController::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                           const std::any& result) {
    // The test for null is needed on its own: with no upload running the member is null too, and a
    // null action would count as a match.
    if (!action || action != m_actionAddTriggerImage)
        return;
    // The action is cleared before the buttons work again, so that the next press of the create
    // button is not taken for one during an upload.
    m_actionAddTriggerImage.reset();
    // The pointer form of any_cast answers null for a result of another type instead of throwing.
    // Such a result and an empty id both end in the same message.
    const auto* triggerId = std::any_cast<std::string>(&result);
    enableUI(true);
    if (!triggerId || triggerId->empty()) {
        showAlert(LMAlertView::alertViewWithError(LMLocalizedString("The service gave no id for the picture.")));
        return;
    }
    // Once stored, the id makes later presses of the create button skip the upload.
    if (addNimboDetails)
        addNimboDetails->setTriggerId(*triggerId);
    showDetailsController();
}

// No trigger id is stored, so the next press of the create button tries the upload again. A report
// from any other action is ignored, as in the success case.
void LMPlaceAccessoryController::actionDidFailWithError(const std::shared_ptr<LKAction>& action,
                                                        const platform::Error& error) {
    if (!action || action != m_actionAddTriggerImage)
        return;
    m_actionAddTriggerImage.reset();
    enableUI(true);
    showAlert(LMAlertView::alertViewWithError(error.localizedDescription()));
}

void LMPlaceAccessoryController::setBarItemsEnabled(bool enabled) {
    if (m_backButton)
        m_backButton->setEnabled(enabled);
    if (m_helpButton)
        m_helpButton->setEnabled(enabled);
}

// The darkener covers only this controller's view. The back and help buttons sit in the navigation
// bar outside it, so they are switched off separately.
void LMPlaceAccessoryController::enableUI(bool enable) {
    if (m_darkener)
        m_darkener->setIsShowingAnimated(!enable, true);
    setBarItemsEnabled(enable);
}

// Makes a new details screen each time. Its delegate and the details are set before the push, so
// that they are in place when the screen is loaded and shown.
void LMPlaceAccessoryController::showDetailsController() {
    auto details = std::make_shared<LMCreateNimboDetailsViewController>(m_services);
    details->delegate = std::static_pointer_cast<LMCreateNimboDetailsViewControllerDelegate>(
        std::static_pointer_cast<LMPlaceAccessoryController>(shared_from_this()));
    details->addNimboDetails = addNimboDetails;
    m_detailsController = details;
    if (auto* navigation = navigationController())
        navigation->pushViewController(details, true);
    if (m_services.tracker)
        m_services.tracker->stopTracking();
}

// When the Nimbo is finished, the delegate is told and closing the screens is left to it.
// Otherwise only the details screen is popped, and the user is back at the placement with
// addNimboDetails still set.
void LMPlaceAccessoryController::createNimboDetailsViewControllerDidFinishFinished(LMCreateNimboDetailsViewController&,
                                                                                   bool finished) {
    if (finished) {
        if (auto d = delegate.lock())
            d->placeAccessoryControllerDidFinishWithResult(*this, kResultCreated);
        return;
    }
    if (auto* navigation = navigationController())
        navigation->popViewController(true);
}

// Only reports the wish to go back; the screen does not pop itself, so without a delegate the
// button has no effect.
void LMPlaceAccessoryController::backButtonPressed() {
    if (auto d = delegate.lock())
        d->placeAccessoryControllerDidFinishWithResult(*this, kResultBack);
}

// Builds the whole list of hints anew from what is visible now, so it has to be called after every
// change of the controls' visibility. Before the view is loaded it does nothing, because view()
// could not yet give the bounds.
void LMPlaceAccessoryController::setupHintBubbles() {
    if (!m_hintBubbleManager || !isViewLoaded())
        return;
    using Def = LMHintBubbleDef;
    std::vector<std::shared_ptr<LMHintBubbleDef>> defs;
    const auto& root = view();
    const Rect b = root->bounds();
    // This hint has no control to point at: its target is the middle of the whole view.
    defs.push_back(Def::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
        200, 200, LMLocalizedString("Position the Overlay"),
        LMLocalizedString("Use your fingers to stretch, rotate and position the Overlay into place"), root,
        {b.midX(), b.midY()}, 0));
    // For the three buttons the target point is in the button's own coordinates, at the middle of
    // its top edge; on a button 50 wide that is (25, 0).
    if (m_controlView && !m_controlView->isHidden())
        defs.push_back(Def::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientationDisclosureOrientation(
            200, 150, LMLocalizedString("Create"), LMLocalizedString("Once you're happy, tap here to create your Nimbo"),
            m_addNimboButton, {m_addNimboButton->bounds().midX(), 0}, 5, 4));
    if (m_rotateButton && !m_rotateButton->isHidden())
        defs.push_back(Def::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
            200, 150, LMLocalizedString("Rotate"), LMLocalizedString("Use this button to rotate your Overlay"),
            m_rotateButton, {m_rotateButton->bounds().midX(), 0}, 4));
    if (m_moveButton && !m_moveButton->isHidden())
        defs.push_back(Def::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
            200, 150, LMLocalizedString("Move"), LMLocalizedString("Use this button to move the position of your Overlay"),
            m_moveButton, {m_moveButton->bounds().midX(), 0}, 6));
    m_hintBubbleManager->setBubbleDefs(std::move(defs));
}

std::shared_ptr<Image> LMPlaceAccessoryController::imageWithColorSizeInColor(const Color& colour, Size size,
                                                                             bool inColour) {
    return LMImage::imageWithColorSizeInColor(colour, size, inColour);
}

// Keeping the alert in a member lets it live on after the caller's pointer is gone. A new alert
// takes the place of the previous one, and null only clears the member.
void LMPlaceAccessoryController::showAlert(std::shared_ptr<LMAlertView> alert) {
    m_alertView = std::move(alert);
    if (m_alertView)
        m_alertView->show();
}
