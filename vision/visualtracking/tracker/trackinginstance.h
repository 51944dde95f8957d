#pragma once

// Follows one detected model from frame to frame through its model tracker,
// and decides when it is lost: after more than half a second of frame time
// without a valid pose. Frame thread only.

#include <limits>
#include <memory>

#include "vision/numerics/vector.h"
#include "vision/visualtracking/posetracker/modeltracker.h"
#include "vision/visualtracking/types/camera.h"
#include "vision/visualtracking/types/visualtrackertypes.h"

namespace orvanta::vision::tracking {

class TrackableModel;

class TrackingInstance {
public:
    static constexpr double kLostAfterSeconds = 0.5;

    // Creates the model tracker at tracking level 1; throws
    // ModelTrackerConfigurationError for a model that cannot be tracked.
    TrackingInstance(const Camera& camera, const DetectionResult& detectionResult, unsigned imageScaleIndex);
    // With a given model tracker.
    TrackingInstance(const DetectionResult& detectionResult, std::shared_ptr<ModelTracker> modelTracker);

    void setImage(const Frame& frame, double time);
    void setGyro(const double* gyro, double time);
    void setAcceleration(const double* acceleration, double time);
    void update(double time);
    // The same, with the pyramid and key points of the frame shared with the
    // other instances updated on it.
    void update(double time, SharedFramePyramid& sharedFrame);
    void kill();
    // Follows the model of an instance that lost it: the picture counts as
    // lost from the older instance's last valid pose.
    // Until it finds the picture, it counts as having left the view too.
    void continueFrom(const TrackingInstance& old) {
        m_lastValidPoseTime = old.m_lastValidPoseTime;
        m_invalidPoseCount = old.m_invalidPoseCount;
        m_awayFromView = old.hasLeftView();
    }
    // Frames before `time` that give no valid pose do not drop the instance:
    // one started from a detection a few frames back tries each of the
    // frames since, and is dropped as usual from the frame at `time` on.
    void holdUntil(double time) { m_holdUntil = time; }
    // Whether the picture left the view since its last valid pose: the
    // instance waits out the lost time-out, but nothing is tracked.
    bool hasLeftView() const { return m_awayFromView || m_modelTracker->hasLeftView(); }
    // Whether the last frame gave no measured pose of the picture (it left
    // the view, or the tracker bridges or has lost it): detection looks for
    // the picture again, and a detection of it takes over from this instance.
    bool isSearching() const { return hasLeftView() || !m_modelTracker->poseMeasured(); }

    bool alive() const { return m_alive; }
    // The time of the last update that ran the model tracker on a frame.
    double lastUpdateTime() const { return m_lastUpdateTime; }
    const std::shared_ptr<const TrackableModel>& trackableModel() const { return m_trackableModel; }
    ModelTracker& modelTracker() const { return *m_modelTracker; }

private:
    void update(double time, SharedFramePyramid* sharedFrame);

    std::shared_ptr<ModelTracker> m_modelTracker;
    DetectionResult m_detectionResult;
    int m_invalidPoseCount = 0;
    double m_lastValidPoseTime;
    std::shared_ptr<const TrackableModel> m_trackableModel;
    bool m_alive = true;
    bool m_awayFromView = false;
    Frame m_frame;
    double m_frameTime;
    numerics::Vector<3> m_gyro;
    double m_gyroTime;
    numerics::Vector<3> m_acceleration;
    double m_accelerationTime;
    double m_lastUpdateTime = std::numeric_limits<double>::lowest();
    double m_holdUntil = std::numeric_limits<double>::lowest();
};

} // namespace orvanta::vision::tracking
