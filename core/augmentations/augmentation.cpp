/*
 * Runs the life of one piece of overlay content: its fade state machine, a clock for timed
 * actions, the GL set-up guards and the events these give rise to. update() is the heartbeat: it
 * steps the ramp, lets the kind update itself, then checks the timed actions. start(), pause() and
 * fadeOut() change the state, while the ramp itself moves in the next update(). Events leave
 * through postEvent(); without a queue they are dropped and the state machine still runs. A time
 * of -1 marks a clock that has not begun.
 */
#include "core/augmentations/augmentation.h"

#include "vision/numerics/matrixproductkernels.h"
#include "vision/visualtracking/common/logger.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace orvanta::augmentations {

using namespace AugmentationEvents;

Augmentation::Augmentation() = default;

Augmentation::~Augmentation() = default;

template <class Event, class... Args> void Augmentation::post(Args&&... args) {
    // Checked before the new, so an augmentation without a queue builds no event at all.
    if (!m_eventQueue)
        return;
    postEvent(new Event(m_id, std::forward<Args>(args)...));
}

void Augmentation::setTransitionDuration(double seconds) { m_transitionDuration = std::max(0.0, seconds); }

// For (0,0,0), (2,0,0), (0,1,0) the computed corner is (2,1,0), so the list runs round the
// parallelogram and the third point moves to last place.
void Augmentation::setAnchorPoints(const std::vector<Vector3d>& points) {
    if (points.size() == 3)
        m_anchorPoints = {points[0], points[1], (points[2] + points[1]) - points[0], points[2]};
    anchorPointsChanged(points);
}

// ---- lifecycle

void Augmentation::start() {
    // Tested before m_started is set below, so the action fires once and not again on a resume,
    // until reset() clears the flag.
    if (!m_started)
        fireCallToActions(CTATriggerOnStart);
    switch (m_state) {
    case Paused:
        m_state = Running;
        break;
    // Going back to NotStarted makes the next update post AugmentationStarted again and run a
    // whole new fade-in.
    case FadedOut:
        m_state = NotStarted;
        break;
    case PausedFadingOut:
        m_state = FadingOut;
        break;
    case PausedFadingIn:
        m_state = FadingIn;
        break;
    default:
        break;
    }
    m_started = true;
    onStart();
    onPlay();
}

void Augmentation::pause() {
    switch (m_state) {
    case FadingIn:
        m_state = PausedFadingIn;
        break;
    case Running:
        m_state = Paused;
        break;
    case FadingOut:
        m_state = PausedFadingOut;
        break;
    default:
        break;
    }
    onPause();
}

// Works from any state. A fade-in cut short at 0.2 jumps to full opacity, and the ramp down begins
// at the time of the next update.
void Augmentation::fadeOut() {
    m_state = FadingOut;
    m_transitionStart = -1.0;
    m_opacity = 1.0;
}

// The media offset and last playback position are kept, as are the bindings and the GL flag.
void Augmentation::reset() {
    m_state = NotStarted;
    m_transitionStart = -1.0;
    m_opacity = 1.0;
    m_started = false;
    onReset();
    m_timerStart = -1.0;
    m_lastTimedElapsed = -1.0;
    onRewind();
}

void Augmentation::update(double time) {
    transitionStep(time);
    onUpdate(time);
    checkTimedActions(time);
    // Stored last, because the paused branch of transitionStep() needs the time of the frame
    // before.
    m_lastUpdateTime = time;
}

void Augmentation::transitionStep(double t) {
    switch (m_state) {
    // Moving the start by the frame gap freezes the progress: start 0.0, last update 0.6 and t =
    // 1.6 give a start of 1.0, still 0.6 s into the ramp.
    case Paused:
    case PausedFadingOut:
    case PausedFadingIn:
        // A paused ramp keeps its progress.
        m_transitionStart += t - m_lastUpdateTime;
        return;
    case Running:
    case FadedOut:
        return;
    // Leaves the switch and runs on into the ramp, so with a zero duration this same call reaches
    // Running.
    case NotStarted:
        post<AugmentationStarted>();
        m_state = FadingIn;
        m_transitionStart = -1.0;
        m_opacity = 0.0;
        break;
    default:
        break;
    }
    if (m_transitionStart == -1.0)
        m_transitionStart = t;
    // The zero case avoids dividing by zero; the clamp holds the ramp at its start if t falls
    // before it.
    const double progress =
        m_transitionDuration <= 0 ? 1.0 : std::clamp((t - m_transitionStart) / m_transitionDuration, 0.0, 1.0);
    m_opacity = m_state == FadingOut ? 1.0 - progress : progress;
    if (progress < 1.0)
        return;
    if (m_state == FadingOut) {
        m_state = FadedOut;
    } else if (m_state == FadingIn) {
        m_state = Running;
        fireCallToActions(CTATriggerOnTransitionInEnd);
    } else {
        throw std::runtime_error("Transition fallthrough");
    }
}

// Fires the keys in (lower, elapsed]. On the first call that is (-1, 0], so an action at 0 s fires
// at once; a key equal to elapsed is left out of the next range and cannot fire twice.
void Augmentation::checkTimedActions(double t) {
    double elapsed;
    const double lower = m_lastTimedElapsed;
    if (m_lastTimedElapsed < 0) {
        m_timerStart = t;
        elapsed = 0.0;
    } else {
        elapsed = t - m_timerStart;
        if (elapsed < m_lastTimedElapsed)
            return; // frame time went backwards
    }
    if (!m_timedCallToActions.empty() && m_eventQueue) {
        const auto end = m_timedCallToActions.upper_bound(elapsed);
        for (auto it = m_timedCallToActions.upper_bound(lower); it != end; ++it)
            for (const CallToActionPtr& action : it->second)
                post<AugmentationAction>(action);
    }
    // Advances without a queue too, so actions that fell due meanwhile are not made up later.
    m_lastTimedElapsed = elapsed;
}

void Augmentation::reportPlaybackPosition(double time, double position) {
    if (position == -1.0 || position == m_lastPlaybackPosition)
        return;
    m_lastPlaybackPosition = position;
    const double offset = time - position;
    // The stored offset changes only when an event is posted, so slow drift adds up: from -24.88,
    // an offset of -23.14 is silent and -21.08 posts.
    if (m_mediaOffset != -1.0 && std::abs(m_mediaOffset - offset) <= 2.0)
        return;
    m_mediaOffset = offset;
    post<AugmentationSeekEvent>(position);
}

void Augmentation::draw(const SE3d& pose, const Matrix4d& projection, bool offscreen) {
    fireCallToActions(CTATriggerOnDraw);
    if (offscreen)
        onDrawOffscreen(pose, projection, m_opacity);
    else
        onDraw(pose, projection, m_opacity);
}

bool Augmentation::hitTest(const TouchEventBase& touch, double* distance) {
    // intersect() is not called before the first start. A pause or fade-out leaves m_started set,
    // so hits go on until reset().
    return m_started && intersect(touch, distance);
}

void Augmentation::handleTouch(const TouchEventBase& touch, double distance) {
    post<AugmentationSelected>();
    if (dynamic_cast<const TouchEventTap*>(&touch))
        fireCallToActions(CTATriggerOnSelect);
    if (dynamic_cast<const TouchEventDoubleTap*>(&touch))
        fireCallToActions(CTATriggerOnDoubleTap);
    onTouch(touch, distance);
}

void Augmentation::activate() { fireCallToActions(CTATriggerOnActivate); }

void Augmentation::resign() {
    post<AugmentationResigned>();
    fireCallToActions(CTATriggerOnResign);
}

void Augmentation::setAttachedToCamera(bool attached) {
    if (attached == m_attachedToCamera)
        return;
    if (attached)
        post<AugmentationAttachedToCamera>();
    else
        post<AugmentationDetachedFromCamera>();
    m_attachedToCamera = attached;
}

void Augmentation::ensureGLInitialised() {
    if (m_glInitialised)
        return;
    initGL();
    m_glInitialised = true;
}

void Augmentation::releaseGLIfInitialised() {
    if (!m_glInitialised)
        return;
    // The hook runs while the GL resources still exist. Only the hook is called, so the playback
    // state stays as it is.
    onReset();
    m_glInitialised = false;
    releaseGL();
}

// ---- calls to action and events

void Augmentation::addCallToAction(const CallToActionPtr& action, CTATrigger trigger) {
    m_callToActions[trigger].push_back(action);
}

void Augmentation::addTimedCallToAction(const CallToActionPtr& action, double seconds) {
    m_timedCallToActions[seconds].push_back(action);
}

void Augmentation::fireCallToActions(CTATrigger trigger) {
    const auto it = m_callToActions.find(trigger);
    if (it == m_callToActions.end())
        return;
    for (const CallToActionPtr& action : it->second)
        post<AugmentationAction>(action);
}

bool Augmentation::hasFullscreenCancelAction(CTATrigger trigger) const {
    const auto it = m_callToActions.find(trigger);
    if (it == m_callToActions.end())
        return false;
    return std::any_of(it->second.begin(), it->second.end(), [](const CallToActionPtr& action) {
        return dynamic_cast<const CTA::ActionFullscreenCancel*>(action.get()) != nullptr;
    });
}

void Augmentation::postEvent(AugmentationEvent* event) {
    // Owning the event from here on frees it on the early return; release() gives it up only at
    // the hand-over.
    std::unique_ptr<AugmentationEvent> owned(event);
    if (!owned || !m_eventQueue)
        return;
    owned->m_overlayType = m_overlayType;
    m_eventQueue->postEvent(owned.release());
}

void Augmentation::performCustomAction(const CTA::CustomActionPayload& payload) {
    if (canPerformCustomAction(payload))
        onCustomAction(payload);
    else
        vision::augmentationsLogger.log("Trying to perform unhandled Custom Action", vision::LOG_WARNING, 30011);
}

// ---- drawing helper

void modelViewProjection(const SE3d& pose, const Matrix4d& projection, float out[16]) {
    const Matrix4d modelView = pose.toMatrix4d();
    float a[16], b[16];
    // a holds the model-view by rows and b the projection by columns: projection(3, 2) lands in
    // b[11].
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            a[4 * r + c] = static_cast<float>(modelView(r, c));
            b[4 * r + c] = static_cast<float>(projection(c, r)); // stored transposed
        }
    // C = A^T B = (P MV)^T: its rows are the columns of P MV, the order GL reads a uniform matrix in.
    numerics::matrixProductKernels[numerics::matrixProductKernelIndex(4, 4, 4, 1)](a, b, out, 16, 16, 16, 4, 4, 4);
}

} // namespace orvanta::augmentations
