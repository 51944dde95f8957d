/*
 * Turns touches on the tracking view into calls on the placement tracker, and hands an overlay to
 * that tracker as its movable augmentation. The constructor hooks three recognisers to the view,
 * and each one's handler first tells the delegate about a start or end, then converts view
 * coordinates to pixels and forwards the gesture with its state. Setup and gestures are
 * independent paths that meet in the tracker, which holds the placement; nothing about the overlay
 * is kept here. Without a tracker or a view the handlers still inform the delegate but move
 * nothing.
 */
#include "Kit/LumoraKit/Controllers/AddNimbo/lmaugmentationplacer.h"

#include <cmath>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmplacementtracker.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"

using platform::ui::GestureRecognizer;
using platform::ui::PanGestureRecognizer;
using platform::ui::PinchGestureRecognizer;
using platform::ui::Point;
using platform::ui::RotationGestureRecognizer;

namespace {

TrackerPoint trackerPoint(Point p) { return {p.x, p.y}; }

// A failed gesture does not count here, so it reaches neither the delegate nor the closing calls
// of pinch and rotation.
bool endedOrCancelled(const GestureRecognizer& r) {
    return r.state() == GestureRecognizer::State::Ended || r.state() == GestureRecognizer::State::Cancelled;
}

} // namespace

LMAugmentationPlacer::LMAugmentationPlacer(std::shared_ptr<LMPlacementTracker> tracker,
                                           std::shared_ptr<LMTrackingView> trackingView)
    : m_tracker(std::move(tracker)), m_trackingView(std::move(trackingView)) {
    // The recognisers may outlive the placer for the rest of a touch sequence (the window holds them): they reach it
    // through a pointer the destructor clears.
    auto target = std::make_shared<LMAugmentationPlacer*>(this);
    // Keeps the same cell the three handlers captured, so that clearing it once in the destructor
    // silences all of them.
    m_target = target;
    auto pan = std::make_shared<PanGestureRecognizer>([target](GestureRecognizer& r) {
        if (*target)
            (*target)->didPan(r);
    });
    // Leaves two-finger movement to the pinch and rotation recognisers.
    pan->maximumNumberOfTouches = 1;
    auto pinch = std::make_shared<PinchGestureRecognizer>([target](GestureRecognizer& r) {
        if (*target)
            (*target)->pinched(r);
    });
    auto rotation = std::make_shared<RotationGestureRecognizer>([target](GestureRecognizer& r) {
        if (*target)
            (*target)->didRotate(r);
    });
    m_gestureRecognizers = {pan, pinch, rotation};
    if (m_trackingView)
        for (const auto& r : m_gestureRecognizers)
            m_trackingView->addGestureRecognizer(r);
}

// The cell is cleared before the recognisers come off the view, so a handler that still fires
// finds null and returns.
LMAugmentationPlacer::~LMAugmentationPlacer() {
    *m_target = nullptr;
    if (m_trackingView)
        for (const auto& r : m_gestureRecognizers)
            m_trackingView->removeGestureRecognizer(r.get());
}

float LMAugmentationPlacer::aspectRatioForOverlay(LKOverlay& overlay) {
    // A size of its own settles the ratio at once, without the quarter-turn step below: 400 wide
    // and 300 high gives 0.75.
    if (overlay.width > 0 && overlay.height > 0)
        return static_cast<float>(double(overlay.height) / double(overlay.width));
    float aspect = -1;
    if (overlay.type() != kLMAugTypeModelLGF)
        if (auto thumbnail = overlay.thumbnail()) {
            const auto size = thumbnail->size();
            if (size.width > 0 && size.height > 0)
                aspect = size.height / size.width;
        }
    // Only a ratio found from the thumbnail gets here as positive; the -1 for unknown must not be
    // inverted. A 200 by 100 thumbnail gives 0.5, and a rotation of pi/2 rounds to one quarter and
    // makes it 2. Minus pi/2 gives -1, whose remainder is -1, so testing against zero covers both
    // directions.
    if (aspect > 0) {
        // A quarter turn either way stands the overlay on its side.
        const long quarters = std::lround(overlay.initialRotation / (M_PI / 2));
        if (quarters % 2 != 0)
            aspect = 1 / aspect;
    }
    return aspect;
}

// Adds the overlay to the tracker, then picks one of two ways to place it. A missing uuid or data
// URL is passed on as an empty string.
void LMAugmentationPlacer::setupTrackerWithAccessoryWithPitchAllowUsePreviewAnchors(
    const std::shared_ptr<LKOverlay>& overlay, int pitch, bool allowUsePreviewAnchors) {
    if (!overlay || !m_tracker)
        return;
    m_tracker->addOverlay(*overlay);
    const std::string id = overlay->uuid.value_or("");
    const std::string dataURL = overlay->augDataURL.value_or("");
    // Preview anchors that are absent or empty fall through to placement by rotation. When they
    // are used, pitch, rotation and aspect ratio are not passed at all.
    if (allowUsePreviewAnchors && overlay->previewAnchors && !overlay->previewAnchors->empty()) {
        std::vector<TrackerPoint3D> anchors;
        for (const auto& p : *overlay->previewAnchors)
            anchors.push_back({p.x, p.y, p.z});
        m_tracker->setFixedMovableAugmentationWithTypeAugDataURLPreviewAnchorsHasLocalData(id, overlay->type(), dataURL,
                                                                                           anchors, overlay->localOnly);
        return;
    }
    m_tracker->setFixedMovableAugmentationWithTypeRotationAndAugDataURLIgnoreGravityAspectRatioPitchHasLocalData(
        id, overlay->type(), overlay->initialRotation, dataURL, overlay->ignoreGravity, aspectRatioForOverlay(*overlay),
        pitch, overlay->localOnly);
}

// Tells the delegate of the first and last state of a gesture and skips the changes between. Each
// recogniser reports for itself, so a pinch and a rotation that overlap give two starts and two
// ends.
void LMAugmentationPlacer::notifyDelegateOfInteractions(GestureRecognizer& recognizer) {
    auto listener = delegate.lock();
    if (!listener)
        return;
    if (recognizer.state() == GestureRecognizer::State::Began)
        listener->augmentationPlacerDidStartInteraction(*this);
    else if (endedOrCancelled(recognizer))
        listener->augmentationPlacerDidEndInteraction(*this);
}

// Forwards translation, velocity and touch point in pixels, with the recogniser's own state, so
// the end of a pan carries its last real values. Pinch and rotation send zeros there instead.
void LMAugmentationPlacer::didPan(GestureRecognizer& recognizer) {
    notifyDelegateOfInteractions(recognizer);
    auto* pan = dynamic_cast<PanGestureRecognizer*>(&recognizer);
    if (!pan || !m_trackingView || !m_tracker)
        return;
    const auto* in = m_trackingView.get();
    const Point translation = m_trackingView->convertViewTranslationToPixelTranslation(pan->translationInView(in));
    const Point velocity = m_trackingView->convertViewTranslationToPixelTranslation(pan->velocityInView(in));
    const Point touch = m_trackingView->convertViewPointToPixel(pan->locationInView(in));
    m_tracker->didPanWithTranslationVelocityLatestTouchRecognizerState(
        trackerPoint(translation), trackerPoint(velocity), trackerPoint(touch), static_cast<int>(recognizer.state()));
}

void LMAugmentationPlacer::pinched(GestureRecognizer& recognizer) {
    notifyDelegateOfInteractions(recognizer);
    auto* pinch = dynamic_cast<PinchGestureRecognizer*>(&recognizer);
    if (!pinch || !m_trackingView || !m_tracker)
        return;
    // Comes before the touch count check, since fingers may already have lifted and the tracker
    // would otherwise never hear of the end. Ended and cancelled are both sent as state 3 with
    // zeroed values.
    if (endedOrCancelled(recognizer)) {
        m_tracker->didPinchWithScaleAtLocationAngleRecognizerState(0, {0, 0}, 0, 3);
        return;
    }
    // Reading the second touch below needs two fingers, so an update with another count is
    // dropped, as is a scale that is not positive.
    if (recognizer.numberOfTouches() != 2 || pinch->scale() <= 0)
        return;
    const auto* in = m_trackingView.get();
    const Point t0 = recognizer.locationOfTouchInView(0, in), t1 = recognizer.locationOfTouchInView(1, in);
    // The direction from the second touch to the first, plus a quarter turn. Touches at (100, 100)
    // and (100, 300) give -pi/2 + pi/2 = 0; touches at (100, 200) and (300, 200) give pi + pi/2,
    // about 4.71.
    const float angle = static_cast<float>(std::atan2(t0.y - t1.y, t0.x - t1.x) + M_PI / 2);
    // The midpoint is taken in view points and converted afterwards: (100, 200) and (300, 200)
    // meet at (200, 200).
    const Point location = m_trackingView->convertViewPointToPixel({(t0.x + t1.x) / 2, (t0.y + t1.y) / 2});
    const int state = static_cast<int>(recognizer.state());
    QXLog(0, "Pinched at (%f, %f) Scale: %f State: %d Angle:%f", location.x, location.y, pinch->scale(), state, angle);
    m_tracker->didPinchWithScaleAtLocationAngleRecognizerState(pinch->scale(), trackerPoint(location), angle, state);
}

void LMAugmentationPlacer::didRotate(GestureRecognizer& recognizer) {
    notifyDelegateOfInteractions(recognizer);
    auto* rotation = dynamic_cast<RotationGestureRecognizer*>(&recognizer);
    if (!rotation || !m_trackingView || !m_tracker)
        return;
    // As with the pinch, the end is sent before the finger count can reject it.
    if (endedOrCancelled(recognizer)) {
        m_tracker->didRotateWithAngleAtLocationRecognizerState(0, {0, 0}, 3);
        return;
    }
    if (recognizer.numberOfTouches() != 2)
        return;
    const auto* in = m_trackingView.get();
    const Point t0 = recognizer.locationOfTouchInView(0, in), t1 = recognizer.locationOfTouchInView(1, in);
    const Point location = m_trackingView->convertViewPointToPixel({(t0.x + t1.x) / 2, (t0.y + t1.y) / 2});
    const int state = static_cast<int>(recognizer.state());
    QXLog(0, "Rotated at (%f, %f) Angle: %f State: %d", location.x, location.y, rotation->rotation(), state);
    // The angle is the recogniser's own rotation, not one worked out from the two touches as the
    // pinch does.
    m_tracker->didRotateWithAngleAtLocationRecognizerState(rotation->rotation(), trackerPoint(location), state);
}
