#pragma once
// What the creation screens drive of the engine while the user places an overlay on a trained picture: the one
// movable augmentation, its gestures and anchors, and the delegate that hears it start. LMBridgePlacementTracker
// passes every call to the bridge Tracker; tests put a recording one in its place.

#include <memory>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/Tracker/tracker.h"

class LMPlacementTracker {
public:
    virtual ~LMPlacementTracker() = default;

    // The bridge Tracker behind it, for a tracking view to draw; null for a tracker of another kind.
    virtual Tracker* bridge() { return nullptr; }

    // Not owned; null gives the events back. Augmentation events come on the graphics thread.
    virtual void setDelegate(TrackerDelegate* delegate) = 0;
    virtual TrackerDelegate* delegate() const = 0;

    virtual void addOverlay(const LKOverlay& overlay) = 0;
    virtual void setFixedMovableAugmentationWithTypeRotationAndAugDataURLIgnoreGravityAspectRatioPitchHasLocalData(
        const std::string& overlayId, int type, float rotation, const std::string& dataURL, bool ignoreGravity,
        float aspectRatio, int pitch, bool hasLocalData) = 0;
    virtual void setFixedMovableAugmentationWithTypeAugDataURLPreviewAnchorsHasLocalData(
        const std::string& overlayId, int type, const std::string& dataURL,
        const std::vector<TrackerPoint3D>& anchors, bool hasLocalData) = 0;
    // 1: one-finger drags move the overlay; 0: they turn it.
    virtual void setFixedAugmentationDragMode(int mode) = 0;

    // Gestures in camera-image pixels and radians, recogniser states 1 to 4 (main thread).
    virtual void didPanWithTranslationVelocityLatestTouchRecognizerState(TrackerPoint translation,
                                                                         TrackerPoint velocity,
                                                                         TrackerPoint latestTouch, int state) = 0;
    virtual void didPinchWithScaleAtLocationAngleRecognizerState(float scale, TrackerPoint location, float angle,
                                                                 int state) = 0;
    virtual void didRotateWithAngleAtLocationRecognizerState(float angle, TrackerPoint location, int state) = 0;

    // Corners 0, 1 and 3 of the placed overlay in the trained picture's server units; empty while the overlay's
    // augmentation is not running.
    virtual std::vector<TrackerPoint3D> getFixedAugmentationAnchorPointsServerUnits() = 0;
    virtual void removeFixedAugmentation() = 0;
    virtual void clearAugmentationCache() = 0;
    virtual void stopTracking() = 0;
};

class LMBridgePlacementTracker : public LMPlacementTracker {
public:
    explicit LMBridgePlacementTracker(std::shared_ptr<Tracker> tracker) : m_tracker(std::move(tracker)) {}
    const std::shared_ptr<Tracker>& tracker() const { return m_tracker; }

    Tracker* bridge() override { return m_tracker.get(); }
    void setDelegate(TrackerDelegate* delegate) override { m_tracker->setDelegate(delegate); }
    TrackerDelegate* delegate() const override { return m_tracker->delegate(); }
    void addOverlay(const LKOverlay& overlay) override { m_tracker->addOverlay(overlay); }
    void setFixedMovableAugmentationWithTypeRotationAndAugDataURLIgnoreGravityAspectRatioPitchHasLocalData(
        const std::string& overlayId, int type, float rotation, const std::string& dataURL, bool ignoreGravity,
        float aspectRatio, int pitch, bool hasLocalData) override;
    void setFixedMovableAugmentationWithTypeAugDataURLPreviewAnchorsHasLocalData(
        const std::string& overlayId, int type, const std::string& dataURL,
        const std::vector<TrackerPoint3D>& anchors, bool hasLocalData) override;
    // Nothing while no placed overlay runs.
    void setFixedAugmentationDragMode(int mode) override;
    void didPanWithTranslationVelocityLatestTouchRecognizerState(TrackerPoint translation, TrackerPoint velocity,
                                                                 TrackerPoint latestTouch, int state) override {
        m_tracker->didPanWithTranslationVelocityLatestTouchRecognizerState(translation, velocity, latestTouch, state);
    }
    void didPinchWithScaleAtLocationAngleRecognizerState(float scale, TrackerPoint location, float angle,
                                                         int state) override {
        m_tracker->didPinchWithScaleAtLocationAngleRecognizerState(scale, location, angle, state);
    }
    void didRotateWithAngleAtLocationRecognizerState(float angle, TrackerPoint location, int state) override {
        m_tracker->didRotateWithAngleAtLocationRecognizerState(angle, location, state);
    }
    std::vector<TrackerPoint3D> getFixedAugmentationAnchorPointsServerUnits() override;
    void removeFixedAugmentation() override { m_tracker->removeFixedAugmentation(); }
    void clearAugmentationCache() override { m_tracker->clearAugmentationCache(); }
    void stopTracking() override { m_tracker->stopTracking(); }

private:
    std::shared_ptr<Tracker> m_tracker;
};
