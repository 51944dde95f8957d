#pragma once

// What every per-model tracker offers the tracking instance, and the error of
// the tracking factories.

#include <stdexcept>
#include <string>
#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/posevariant.h"
#include "vision/numerics/vector.h"
#include "vision/visualtracking/features/imagepyramid.h"
#include "vision/visualtracking/types/pointfeaturematch.h"
#include "vision/visualtracking/types/worldimagecorrespondence.h"

namespace orvanta::vision::tracking {

class ModelTracker {
public:
    virtual ~ModelTracker() = default;
    // One grey camera image, the sensor samples received since the last
    // update (null when there is none) and the frame time in seconds. Times
    // are taken relative to the first update, so camera clocks far from zero
    // keep their frame resolution.
    virtual void update(const imageprocessing::ViewF<8>& image, const numerics::Vector<3>* gyro,
                        const numerics::Vector<3>* accelerometer, double time) = 0;
    // The same for a frame that other trackers follow pictures in too: the
    // frame's pyramid and key points are made once for all of them. Trackers
    // that do not read them track the frame's image.
    virtual void updateInSharedFrame(SharedFramePyramid& frame, const numerics::Vector<3>* gyro,
                                     const numerics::Vector<3>* accelerometer, double time) {
        update(frame.image(), gyro, accelerometer, time);
    }
    virtual bool hasValidPose() const = 0;
    // Whether the last update lost the model because it left the view (not
    // because it was covered): nothing is left to wait for.
    virtual bool hasLeftView() const { return false; }
    // Whether the last update measured the valid pose on its own frame, not
    // only carried it on the filter's prediction (through a moment of cover).
    virtual bool poseMeasured() const { return hasValidPose(); }
    virtual PoseVariant getPoseVariant() = 0;
    // The correspondences that supported the last pose.
    virtual const std::vector<WorldImageCorrespondence>& getInliers() const = 0;
    // All feature matches of the last update.
    virtual std::vector<PointFeatureMatch> getCombinedMatches() const = 0;
    // The time of the frame the detected pose was found in, on the clock of
    // the updates; a tracker that knows it may take the picture's motion
    // since then into account.
    virtual void setDetectionTime(double) {}
};

class ModelTrackerConfigurationError : public std::runtime_error {
public:
    explicit ModelTrackerConfigurationError(const std::string& message) : std::runtime_error(message) {}
};

inline constexpr const char* kModelDoesNotSupportTracking =
    "Attempting to track a model which does not support tracking";
inline constexpr const char* kTrackingNotSupportedForGeometry = "Tracking not supported for detection geometry";
inline constexpr const char* kTypeConflictInModel = "type conflict in model";

} // namespace orvanta::vision::tracking
