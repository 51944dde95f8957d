#pragma once

// Follows one detected model from frame to frame through its model tracker,
// and decides when it is lost: after more than half a second of frame time
// without a valid pose. Frame thread only.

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

    bool alive() const { return m_alive; }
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
    Frame m_frame;
    double m_frameTime;
    numerics::Vector<3> m_gyro;
    double m_gyroTime;
    numerics::Vector<3> m_acceleration;
    double m_accelerationTime;
    double m_lastUpdateTime = 0.0;
};

} // namespace orvanta::vision::tracking
