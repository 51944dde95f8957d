/*
 * Plays one overlay live on a blank synthetic picture inside a dimmed panel, and passes a press on
 * the toolbar button or a tap elsewhere to the delegate. Creation lays out the views and then
 * starts the preview; setupTrackerAndAccessory and restoreTrackerState are the two halves that
 * take and give back the shared tracker. The m_previewing flag pairs them, so a repeated start or
 * end does nothing. Application notifications and leaving the window drive the same two halves.
 * The panel does not take itself off the screen; that is left to the delegate.
 */
#include "Kit/LumoraKit/Controllers/Create/lmaccessorygridcelldetailsview.h"

#include <algorithm>
#include <cmath>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmaugmentationplacer.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmplacementtracker.h"
#include "Kit/LumoraKit/Controls/graphicsutils.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "core/lumora/coretracker/tracker.h"
#include "platform/foundation/application.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/runloop.h"

using namespace platform::ui;

namespace {

constexpr float kQuarterTurn = 1.5707964f; // the tracking view's turn upright

// Rows are packed without padding: 640 x 480 gives a stride of 2560 and 1,228,800 bytes in colour,
// 640 and 307,200 in grey. All bytes start at zero.
TrackerImage blankImage(int width, int height, bool colour) {
    TrackerImage image;
    image.width = width;
    image.height = height;
    image.bitsPerPixel = colour ? 32 : 8;
    image.stride = width * (colour ? 4 : 1);
    image.pixels.assign(static_cast<std::size_t>(image.stride) * height, 0);
    // Sets bytes 3, 7, 11 and so on, the fourth of each pixel, to 255, leaving the other three at
    // zero.
    if (colour)
        for (std::size_t i = 3; i < image.pixels.size(); i += 4)
            image.pixels[i] = 255;
    return image;
}

} // namespace

// ----- the dimmed panel

LMGridCellDetailsView::LMGridCellDetailsView(Rect frame) : View(frame) {
    setBackgroundColor(Color::rgba(0, 0, 0, 0.5f));
    const Rect b = bounds();
    // The inset comes off both sides, so a 320 x 480 frame leaves a content area of 240 x 400.
    m_contentView = std::make_shared<View>(Rect{b.x() + kInset, b.y() + kInset, b.width() - 2 * kInset,
                                                b.height() - 2 * kInset});
    m_contentView->setBackgroundColor(Color::lightGray());
    addSubview(m_contentView);
    auto label = std::make_shared<Label>();
    label->setTextColor(Color::black());
    label->setBackgroundColor(Color::clear());
    label->setFont(LKFont::detailsCellTitleFont());
    m_tickerTapeLabel = std::make_shared<LMTickerTapeLabel>(label);
    m_contentView->addSubview(m_tickerTapeLabel);
}

// ----- the overlay's live preview

std::shared_ptr<LMAccessoryGridCellDetailsView>
LMAccessoryGridCellDetailsView::create(Rect frame, std::shared_ptr<Tracker> tracker, std::shared_ptr<LKOverlay> overlay) {
    // Two steps, because build() makes weak pointers with shared_from_this, which works only once
    // a shared_ptr owns the object. The constructor is private, hence new and not make_shared.
    auto panel = std::shared_ptr<LMAccessoryGridCellDetailsView>(
        new LMAccessoryGridCellDetailsView(frame, std::move(tracker), std::move(overlay)));
    panel->build();
    return panel;
}

LMAccessoryGridCellDetailsView::LMAccessoryGridCellDetailsView(Rect frame, std::shared_ptr<Tracker> tracker,
                                                               std::shared_ptr<LKOverlay> overlay)
    : LMGridCellDetailsView(frame), m_accessory(std::move(overlay)), m_tracker(std::move(tracker)) {}

void LMAccessoryGridCellDetailsView::build() {
    const Rect content = contentView()->bounds();
    const float w = content.width();
    const float h = content.height() - kToolbarHeight;
    m_trackingViewSize = {w, h};

    // Sized lying on its side, since the quarter turn swaps width and height. The two maxima keep
    // the shape at 4:3 and cover the whole area: for w 240 and h 356 the view is 356 x 267, which
    // stands 267 wide and 356 tall after the turn and overhangs by 13.5 points on each side.
    m_trackingView = std::make_shared<LMTrackingView>(Rect{0, 0, std::max(h, w / 0.75f), std::max(w, h * 0.75f)});
    m_trackingView->setCenter(GraphicsUtils::centerPointForRect({0, 0, w, h}));
    m_trackingView->setTransform(AffineTransform::rotation(kQuarterTurn));
    m_trackingView->setTracker(m_tracker.get());
    // With touches off here, taps over the preview reach the panel's own tap recognizer.
    m_trackingView->setUserInteractionEnabled(false);
    contentView()->addSubview(m_trackingView);
    // Drawing stays off until setupTrackerAndAccessory has put the overlay up.
    m_trackingView->stopUpdating();
    // Its gestures sit on the tracking view, which takes no touches here.
    if (m_tracker)
        m_augmentationPlacer = std::make_shared<LMAugmentationPlacer>(
            std::make_shared<LMBridgePlacementTracker>(m_tracker), m_trackingView);

    m_overlayToolbar = std::make_shared<View>(Rect{0, content.height() - kToolbarHeight, w, kToolbarHeight});
    m_overlayToolbar->setBackgroundColor(LKColor::toolbarColor());
    contentView()->addSubview(m_overlayToolbar);
    tickerTapeLabel()->label()->setText(m_accessory && m_accessory->name ? *m_accessory->name : std::string());

    // The button, the gesture and their closures are kept by the panel; a strong pointer in them
    // would form a cycle and the panel would never be freed.
    std::weak_ptr<LMAccessoryGridCellDetailsView> weak =
        std::static_pointer_cast<LMAccessoryGridCellDetailsView>(shared_from_this());
    m_createNimboButton = LKTextIconButton::buttonWithType(4);
    m_createNimboButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto self = weak.lock())
            self->buttonPressed();
    });
    const float itemHeight = 34;
    // The ratio is height over width: at 0.5 the button would be 68 points wide. It stands 5
    // points from the right edge and, with (44 - 34) / 2, 5 from the top.
    const float itemWidth = itemHeight / m_createNimboButton->recommendedAspectRatio();
    m_createNimboButton->setFrame({w - itemWidth - 5, (kToolbarHeight - itemHeight) / 2, itemWidth, itemHeight});
    const float line = LKFont::detailsCellTitleFont().lineHeight();
    // 22 is half the toolbar height, so the title is centred on it. Its width leaves a 25 point
    // gap before the button.
    tickerTapeLabel()->setFrame({0, 22 - line / 2, w - itemWidth - 30, line});
    // The base class put the title into the content view; here it moves to the toolbar.
    tickerTapeLabel()->removeFromSuperview();
    m_overlayToolbar->addSubview(tickerTapeLabel());
    m_overlayToolbar->addSubview(m_createNimboButton);

    // Runs after the layout because it needs the tracking view in place for the crop rectangle,
    // the placer for the overlay and the button to disable on failure.
    setupTrackerAndAccessory();

    auto tap = std::make_shared<TapGestureRecognizer>([weak](GestureRecognizer& tap) {
        auto self = weak.lock();
        if (!self)
            return;
        // The button takes its own presses.
        const Point p = tap.locationInView(self->m_createNimboButton.get());
        if (self->m_createNimboButton->bounds().contains(p))
            return;
        self->didTap();
    });
    // The button still gets the touches the tap saw.
    tap->cancelsTouchesInView = false;
    addGestureRecognizer(tap);
    observeApplication(true);
}

// The placer goes before the tracking view it works on is closed. The tracker may outlive the
// panel, so the raw delegate pointer is cleared, but only if it still points here.
LMAccessoryGridCellDetailsView::~LMAccessoryGridCellDetailsView() {
    observeApplication(false);
    m_augmentationPlacer.reset();
    if (m_trackingView) {
        m_trackingView->close();
        m_trackingView->setTracker(nullptr);
    }
    if (m_tracker && m_tracker->delegate() == this)
        m_tracker->setDelegate(nullptr);
}

void LMAccessoryGridCellDetailsView::observeApplication(bool on) {
    auto& center = platform::NotificationCenter::defaultCenter();
    // Removing first keeps a second call with true from registering the panel twice.
    center.removeObserver(this);
    // Switching off must return before shared_from_this below, which is not usable from the
    // destructor.
    if (!on)
        return;
    std::weak_ptr<LMAccessoryGridCellDetailsView> weak =
        std::static_pointer_cast<LMAccessoryGridCellDetailsView>(shared_from_this());
    center.addObserver(this, platform::kApplicationDidEnterBackgroundNotification, nullptr,
                       [weak](const platform::Notification&) {
                           if (auto self = weak.lock())
                               self->didEnterBackground();
                       });
    center.addObserver(this, platform::kApplicationWillEnterForegroundNotification, nullptr,
                       [weak](const platform::Notification&) {
                           if (auto self = weak.lock())
                               self->willEnterForeground();
                       });
}

// Takes the area above the toolbar through the tracking view's coordinates, which undoes the
// quarter turn: 240 x 356 on the panel becomes 356 x 240 there, before the conversion to pixels.
TrackerRect LMAccessoryGridCellDetailsView::trainingCropRect() const {
    const Rect area{0, 0, m_trackingViewSize.width, m_trackingViewSize.height};
    const Rect inTrackingView = contentView()->convertRectToView(area, m_trackingView.get());
    const Rect pixels = m_trackingView->convertViewRectToPixelRect(inTrackingView);
    return {pixels.x(), pixels.y(), pixels.width(), pixels.height()};
}

// The label is made on first use and reused with new text. The toolbar stays visible and a tap
// still dismisses the panel.
void LMAccessoryGridCellDetailsView::showMessage(const std::string& text) {
    if (!m_messageLabel) {
        m_messageLabel = std::make_shared<Label>(Rect{10, 0, m_trackingViewSize.width - 20, m_trackingViewSize.height});
        m_messageLabel->setTextAlignment(TextAlignment::Center);
        m_messageLabel->setNumberOfLines(0);
        m_messageLabel->setTextColor(Color::black());
        m_messageLabel->setBackgroundColor(Color::clear());
        contentView()->addSubview(m_messageLabel);
    }
    m_messageLabel->setText(text);
    m_messageLabel->setHidden(false);
    m_trackingView->setHidden(true);
    m_createNimboButton->setEnabled(false);
}

// Does nothing while a preview runs, so it can be called again on each return to the foreground.
void LMAccessoryGridCellDetailsView::setupTrackerAndAccessory() {
    if (!m_tracker || m_previewing)
        return;
    // An overlay the tracker cannot load is not half put up: the panel says so and offers no Select.
    if (!m_accessory || !m_accessory->uuid || !LMIsSafeId(*m_accessory->uuid)) {
        showMessage(LMLocalizedString("This Overlay could not be loaded"));
        return;
    }
    m_tracker->setDelegate(this);
    // The same blank picture in two formats; 640 x 480 has the 4:3 shape of the tracking view.
    const TrackerImage colour = blankImage(kBlankTriggerWidth, kBlankTriggerHeight, true);
    const TrackerImage grey = blankImage(kBlankTriggerWidth, kBlankTriggerHeight, false);
    m_tracker->setTrainingCropRect(trainingCropRect());
    try {
        m_tracker->setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(colour, grey, 1, true, false);
        // The placer exists whenever the tracker does, as build() makes it under the same
        // condition, so the null check at the top covers both.
        m_augmentationPlacer->setupTrackerWithAccessoryWithPitchAllowUsePreviewAnchors(m_accessory, 2, true);
    } catch (const std::exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
        m_previewing = true; // so that the restore below runs
        restoreTrackerState();
        showMessage(LMLocalizedString("This Overlay could not be loaded"));
        return;
    }
    // Set only once both calls have succeeded; from here restoreTrackerState has something to
    // undo.
    m_previewing = true;
    m_trackingView->startUpdating();
}

// The flag is cleared first, so a later call returns at once, for example when the panel leaves
// the window after the application went to the background.
void LMAccessoryGridCellDetailsView::restoreTrackerState() {
    if (!m_tracker || !m_previewing)
        return;
    m_previewing = false;
    m_tracker->removeFixedAugmentation();
    m_tracker->clearAugmentationCache();
    // The clean-up handed to the run loop may run after the panel is gone. It holds the tracker
    // weakly and the panel not at all, and is skipped if the tracker no longer exists.
    std::weak_ptr<Tracker> tracker = m_tracker;
    platform::RunLoop::main()->perform(
        [tracker] {
            if (auto t = tracker.lock())
                t->coreTracker().cleanUpAugmentationsIfNoActiveModel();
        },
        false);
    if (m_tracker->delegate() == this)
        m_tracker->setDelegate(nullptr);
}

// Called on entering and on leaving a window; only leaving matters. If the delegate has changed
// and the mode is 1, the tracker is left alone; if the delegate has changed but the mode is
// another, the preview is still undone.
void LMAccessoryGridCellDetailsView::didMoveToWindow() {
    if (window())
        return;
    // A next screen that has taken the tracker over in fixed placement keeps it as it is.
    if (m_tracker && (m_tracker->delegate() == this || m_tracker->trackerMode() != 1))
        restoreTrackerState();
    if (m_trackingView)
        m_trackingView->stopUpdating();
    // Without this, a return to the foreground would start the preview again in a panel that is
    // off the screen.
    observeApplication(false);
}

// Frames are computed once in build(), so a layout pass moves nothing.
void LMAccessoryGridCellDetailsView::layoutSubviews() {}

// The locked pointer keeps the delegate alive during the call; with no delegate left the press has
// no effect.
void LMAccessoryGridCellDetailsView::buttonPressed() {
    if (auto d = delegate.lock())
        d->accessoryGridCellDetailsViewDidPressAdd(*this);
}

void LMAccessoryGridCellDetailsView::didTap() {
    if (auto d = delegate.lock())
        d->accessoryGridCellDetailsViewDidPressDismiss(*this);
}

// Restoring clears m_previewing, which lets willEnterForeground set the preview up again from the
// start.
void LMAccessoryGridCellDetailsView::didEnterBackground() {
    restoreTrackerState();
    m_trackingView->stopUpdating();
}

void LMAccessoryGridCellDetailsView::willEnterForeground() { setupTrackerAndAccessory(); }
