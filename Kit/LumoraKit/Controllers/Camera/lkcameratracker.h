#pragma once
// What the camera screens drive of the engine: the bridge Tracker's run control, frames, sensors, gestures and
// delegate, behind one small interface so that a screen can run over a tracker that answers at once (tests,
// benchmarks) as over the real one. LKBridgeCameraTracker passes every call to the bridge Tracker.

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Kit/shared/LMTracker/Tracker/tracker.h"

namespace platform::media {
class SampleBuffer;
}

class LKCameraTracker {
public:
    virtual ~LKCameraTracker() = default;

    // The bridge Tracker behind it (for the tracking view); null for a tracker of another kind.
    virtual Tracker* bridge() { return nullptr; }

    // Not owned; null stops delivery. Events come on the graphics thread (errors on main).
    virtual void setDelegate(TrackerDelegate* delegate) = 0;
    // 0 recognition, 1 fixed placement, 2 training, 4 audio (frames ignored).
    virtual int trackerMode() const = 0;
    virtual void setTrackerMode(int mode) = 0;
    virtual void startTracking() = 0;
    virtual void stopTracking() = 0;
    virtual void cleanUpAugmentationsIfNoActiveModel() = 0;
    virtual void stopDetachedNimbo() = 0;
    virtual void removeFixedAugmentation() = 0;
    virtual std::set<std::string> getDetectableModels() = 0;
    // The nimbos in view now (a screenshot's context).
    virtual std::vector<std::string> getTrackedNimboIds() { return {}; }

    // ---- capture queue
    // platform::Exception for a frame that is not 640 x 480 '420v'. rotationRate (x, y, z) may be null.
    virtual void useImageWithGyro(const TrackerCameraFrame& frame, const double* rotationRate) = 0;
    // Audio buffers are accepted and not used.
    virtual void useAudio(const platform::media::SampleBuffer& /*sampleBuffer*/) {}
    // The audio mode's calls around its service (main thread); the engine keeps nothing for them.
    virtual void startAudioDiagnostics() {}
    virtual void resetAudioPositioning() {}
    virtual void stopAudioDiagnostics() {}
    virtual void setLatestAcceleration(const std::optional<std::array<double, 3>>& acceleration) = 0;
    virtual void setLatestLocation(const std::optional<std::pair<double, double>>& latitudeLongitude,
                                   double horizontalAccuracy) = 0;

    // ---- gestures, points in camera-image pixels (main thread)
    virtual void findAugmentation(TrackerPoint point) = 0;
    virtual void attachAugmentationAtPoint(TrackerPoint point) = 0;
    virtual void didPanWithTranslationVelocityLatestTouchRecognizerState(TrackerPoint translation,
                                                                         TrackerPoint velocity,
                                                                         TrackerPoint latestTouch, int state) = 0;
    virtual void didPinchWithScaleAtLocationAngleRecognizerState(float scale, TrackerPoint location, float angle,
                                                                 int state) = 0;
    virtual void setLandscapeRotationPortraitRotationForAugmentationAttachedToCameraWithRect(int landscapeRotation,
                                                                                             int portraitRotation,
                                                                                             const TrackerRect& rect) = 0;

    // ---- training, for the trigger-capture step (main thread); a tracker that cannot train answers the neutral
    // values: the whole frame, no training image, no location.
    // The crop of the camera frame (pixels) that training mode rates.
    virtual TrackerRect trainingCropRect() const { return {0, 0, 640, 480}; }
    virtual void setTrainingCropRect(const TrackerRect& /*rect*/) {}
    // Switches to fixed placement on the picture and answers the training image (empty when none could be made).
    virtual TrackerImage setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(
        const TrackerImage& /*colour*/, const TrackerImage& /*grey*/, int /*deviceOrientation*/,
        bool /*useDefaultPose*/, bool /*drawTraining*/) {
        return {};
    }
    // The last location handed to the tracker ((latitude, longitude), horizontal accuracy in metres).
    virtual std::optional<std::pair<std::pair<double, double>, double>> latestLocation() const { return std::nullopt; }
};

class LKBridgeCameraTracker : public LKCameraTracker {
public:
    explicit LKBridgeCameraTracker(std::shared_ptr<Tracker> tracker) : m_tracker(std::move(tracker)) {}
    // The data manager's tracker when it is the bridge Tracker, else null.
    static std::shared_ptr<LKBridgeCameraTracker> fromContentStores(const std::shared_ptr<LMTrackerContentStores>& stores);

    Tracker* bridge() override { return m_tracker.get(); }
    void setDelegate(TrackerDelegate* delegate) override { m_tracker->setDelegate(delegate); }
    int trackerMode() const override { return m_tracker->trackerMode(); }
    void setTrackerMode(int mode) override { m_tracker->setTrackerMode(mode); }
    void startTracking() override { m_tracker->startTracking(); }
    void stopTracking() override { m_tracker->stopTracking(); }
    void cleanUpAugmentationsIfNoActiveModel() override;
    void stopDetachedNimbo() override;
    void removeFixedAugmentation() override { m_tracker->removeFixedAugmentation(); }
    std::set<std::string> getDetectableModels() override { return m_tracker->getDetectableModels(); }
    std::vector<std::string> getTrackedNimboIds() override { return m_tracker->getTrackedNimboIds(); }
    void useImageWithGyro(const TrackerCameraFrame& frame, const double* rotationRate) override {
        m_tracker->useImageWithGyro(frame, rotationRate);
    }
    void setLatestAcceleration(const std::optional<std::array<double, 3>>& acceleration) override {
        m_tracker->setLatestAcceleration(acceleration);
    }
    void setLatestLocation(const std::optional<std::pair<double, double>>& latitudeLongitude,
                           double horizontalAccuracy) override {
        m_tracker->setLatestLocation(latitudeLongitude, horizontalAccuracy);
    }
    void startAudioDiagnostics() override { m_tracker->startAudioDiagnostics(); }
    void resetAudioPositioning() override { m_tracker->resetAudioPositioning(); }
    void stopAudioDiagnostics() override { m_tracker->stopAudioDiagnostics(); }
    void findAugmentation(TrackerPoint point) override { m_tracker->findAugmentation(point); }
    void attachAugmentationAtPoint(TrackerPoint point) override { m_tracker->attachAugmentationAtPoint(point); }
    void didPanWithTranslationVelocityLatestTouchRecognizerState(TrackerPoint translation, TrackerPoint velocity,
                                                                 TrackerPoint latestTouch, int state) override {
        m_tracker->didPanWithTranslationVelocityLatestTouchRecognizerState(translation, velocity, latestTouch, state);
    }
    void didPinchWithScaleAtLocationAngleRecognizerState(float scale, TrackerPoint location, float angle,
                                                         int state) override {
        m_tracker->didPinchWithScaleAtLocationAngleRecognizerState(scale, location, angle, state);
    }
    void setLandscapeRotationPortraitRotationForAugmentationAttachedToCameraWithRect(int landscapeRotation,
                                                                                     int portraitRotation,
                                                                                     const TrackerRect& rect) override {
        m_tracker->setLandscapeRotationPortraitRotationForAugmentationAttachedToCameraWithRect(landscapeRotation,
                                                                                            portraitRotation, rect);
    }

    TrackerRect trainingCropRect() const override { return m_tracker->trainingCropRect(); }
    void setTrainingCropRect(const TrackerRect& rect) override { m_tracker->setTrainingCropRect(rect); }
    TrackerImage setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(const TrackerImage& colour,
                                                                                   const TrackerImage& grey,
                                                                                   int deviceOrientation,
                                                                                   bool useDefaultPose,
                                                                                   bool drawTraining) override {
        return m_tracker->setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(
            colour, grey, deviceOrientation, useDefaultPose, drawTraining);
    }
    std::optional<std::pair<std::pair<double, double>, double>> latestLocation() const override {
        return m_tracker->latestLocation();
    }

private:
    std::shared_ptr<Tracker> m_tracker;
};
