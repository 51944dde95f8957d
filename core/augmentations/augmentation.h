#pragma once

// The base of every piece of content drawn over a recognised trigger: identity, anchor corners, the playback state
// machine with its fade ramps, the call-to-action bindings and the posting of events. The core's slots drive it
// from the graphics thread (touches from the thread that delivers them), always under the tracking mutex, so it
// has no lock of its own; only posting goes through the queue's lock.

#include "core/augmentations/anchorgeometry.h"
#include "core/augmentations/event/augmentationevent.h"
#include "core/augmentations/event/calltoaction.h"
#include "core/augmentations/event/touchevents.h"
#include "vision/numerics/matrix.h"
#include "vision/numerics/se3.h"

#include <map>
#include <string>
#include <vector>

namespace orvanta::vision::tracking {
class GameTracker;
}

namespace orvanta::augmentations {

using SE3d = numerics::SE3<double>;
using Matrix4d = numerics::Matrix<4, 4, double>;

enum AugmentationState {
    NotStarted = 0,
    FadingIn = 1,
    Running = 2,
    Paused = 3,
    FadingOut = 4,
    FadedOut = 5,
    PausedFadingOut = 6,
    PausedFadingIn = 7,
};

// Runtime overlay types.
enum AugmentationType {
    AugmentationTypeImage = 1,
    AugmentationTypeVideo = 2,
    AugmentationTypeTransparentVideo = 6,
    AugmentationTypeApplication = 7,
    AugmentationTypeModel = 8,
    AugmentationTypeWeb = 10,
    AugmentationTypeClickArea = 11,
    AugmentationTypeAudio = 12,
    AugmentationTypeScript = 13,
};

class Augmentation {
public:
    Augmentation();
    virtual ~Augmentation();
    Augmentation(const Augmentation&) = delete;
    Augmentation& operator=(const Augmentation&) = delete;

    // ---- what the kinds supply (public ones are asked by the core's slots)

    // The content can be shown; the slot starts the augmentation only when true.
    virtual bool isReady() { return true; }
    // The content has played to its end.
    virtual bool hasFinished() { return false; }
    // The camera picture, once per update while wantsCameraFrames is true.
    virtual void onCameraFrame(const vision::tracking::GameTracker& /*tracker*/, double /*time*/) {}
    virtual bool canPerformCustomAction(const CTA::CustomActionPayload& /*payload*/) { return false; }
    virtual bool wantsCameraFrames() { return false; }
    virtual bool is3D() { return false; }
    // Once per tracker update for every augmentation of an active slot.
    virtual void updateTouches() {}

    // ---- identity and placement

    const std::string& getId() const { return m_id; }
    void setId(const std::string& id) { m_id = id; }
    int getLayer() const { return m_layer; }
    void setLayer(int layer) { m_layer = layer; }
    int getOverlayType() const { return m_overlayType; }
    void setOverlayType(int type) { m_overlayType = type; }
    // Length of the fade-in and fade-out ramps; negative counts as 0.
    void setTransitionDuration(double seconds);
    double getTransitionDuration() const { return m_transitionDuration; }
    // The four corners p0, p1, p1 + p2 - p0, p2 (empty until three points were given).
    std::vector<Vector3d> getAnchorPoints() const { return m_anchorPoints; }
    // Three points p0, p1, p2 set the corners; any other count keeps them. anchorPointsChanged gets the points as
    // given either way.
    void setAnchorPoints(const std::vector<Vector3d>& points);

    // ---- lifecycle (the core's slots and the wrapping kinds)

    void start();
    void pause();
    void reset();
    void fadeOut();
    void update(double time);
    // Frame time and media position (-1 without one); posts a seek event on the first position and on a drift of
    // more than 2 s against the frame clock.
    void reportPlaybackPosition(double time, double position);
    void draw(const SE3d& pose, const Matrix4d& projection, bool offscreen);
    // No hit before the first start; the distance is then left alone.
    bool hitTest(const TouchEventBase& touch, double* distance);
    void handleTouch(const TouchEventBase& touch, double distance);
    void activate();
    void resign();
    void setAttachedToCamera(bool attached);
    void ensureGLInitialised();
    void releaseGLIfInitialised();

    int getState() const { return m_state; }
    double getOpacity() const { return m_opacity; }
    bool isStarted() const { return m_started; }
    bool isGLInitialised() const { return m_glInitialised; }
    bool isAttachedToCamera() const { return m_attachedToCamera; }

    // ---- calls to action and events

    void addCallToAction(const CallToActionPtr& action, CTATrigger trigger);
    void addTimedCallToAction(const CallToActionPtr& action, double seconds);
    // One AugmentationAction per bound action, in binding order.
    void fireCallToActions(CTATrigger trigger);
    bool hasFullscreenCancelAction(CTATrigger trigger) const;
    // Stamps the overlay type and hands the event to the queue, which owns it (deleted when there is no queue).
    void postEvent(AugmentationEvent* event);
    void performCustomAction(const CTA::CustomActionPayload& payload);

    // The core's event queue; set by the factory right after construction, not owned.
    AugmentationEventQueue* m_eventQueue = nullptr;

protected:
    virtual void anchorPointsChanged(const std::vector<Vector3d>& /*points*/) {}
    virtual void onPlay() {}
    virtual void onRewind() {}
    virtual void onPause() {}
    virtual void onStart() {}
    virtual void onReset() {}
    virtual void onUpdate(double /*time*/) {}
    virtual void initGL() {}
    // pose takes anchor coordinates to camera coordinates; projection is in rows.
    virtual void onDraw(const SE3d& /*pose*/, const Matrix4d& /*projection*/, double /*opacity*/) {}
    virtual void onDrawOffscreen(const SE3d& pose, const Matrix4d& projection, double opacity) {
        onDraw(pose, projection, opacity);
    }
    virtual void releaseGL() {}
    // On a hit stores the ray parameter of the hit through distance.
    virtual bool intersect(const TouchEventBase& /*touch*/, double* /*distance*/) { return false; }
    virtual void onTouch(const TouchEventBase& /*touch*/, double /*distance*/) {}
    virtual void onCustomAction(const CTA::CustomActionPayload& /*payload*/) {}

    bool m_started = false;
    bool m_glInitialised = false;
    std::vector<Vector3d> m_anchorPoints;
    std::string m_id;
    int m_overlayType = 0;
    int m_layer = 0;
    std::map<CTATrigger, std::vector<CallToActionPtr>> m_callToActions;
    std::map<double, std::vector<CallToActionPtr>> m_timedCallToActions;
    int m_state = NotStarted;
    double m_transitionDuration = 1.5;
    double m_transitionStart = -1.0;
    double m_opacity = 1.0;
    double m_lastUpdateTime = -1.0;
    bool m_attachedToCamera = false;
    double m_mediaOffset = -1.0;
    double m_lastPlaybackPosition = -1.0;
    double m_timerStart = -1.0;
    double m_lastTimedElapsed = -1.0;

private:
    template <class Event, class... Args> void post(Args&&... args);
    void transitionStep(double time);
    void checkTimedActions(double time);
};

// The column-major model-view-projection GL expects: projection (rows) times the pose as a 4x4 matrix, in single
// precision.
void modelViewProjection(const SE3d& pose, const Matrix4d& projection, float out[16]);

} // namespace orvanta::augmentations
