#pragma once

// The pose filter inside a model tracker, one interface per pose type.

#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/matrix.h"
#include "vision/numerics/vector.h"
#include "vision/visualtracking/types/camera.h"
#include "vision/visualtracking/types/posedistribution.h"
#include "vision/visualtracking/types/worldimagecorrespondence.h"

namespace orvanta::vision::tracking {

// What a correction's matches tell of the motion (a turn of the camera or a
// shift of the picture).
enum class MotionEvidence {
    // Nothing: they are ambiguous (the picture repeats itself, so that
    // many corners match it in several places), or the picture moves too
    // little between frames for a turn and a shift to differ.
    kNone,
    // A sharp frame's: each motion's prediction is judged by how near
    // it puts them.
    kSharp,
    // A frame blurred by fast motion, whose corners lie off along it by
    // about as much as the predictions differ: each prediction is judged
    // with its own spread.
    kBlurred,
};

template <typename P> class PoseRefiner {
public:
    virtual ~PoseRefiner() = default;
    // Starts the filter at a pose found from scratch; the camera is that of
    // the tracking level.
    virtual void initialise(const P& pose, float time, const std::vector<WorldImageCorrespondence>& inliers,
                            const Camera& camera, const numerics::Vector<3>& rotationRate) = 0;
    virtual void predict(float time) = 0;
    virtual void setPose(const P& pose) = 0;
    // Puts the filter at another pose of the picture, keeping its motion and
    // uncertainty: one that its own small corrections cannot reach.
    virtual void movePose(const P& pose) { setPose(pose); }
    // Whether the picture is seen moving on its own before a camera that
    // holds still, rather than the camera moving past it. A refiner without
    // a motion model ignores it.
    virtual void setPictureMovesAlone(bool) {}
    // What the next correction's matches tell of the motion.
    virtual void setMotionEvidence(MotionEvidence) {}
    virtual void updateFromMatches(const std::vector<WorldImageCorrespondence>& inliers, const Camera& camera) = 0;
    virtual void addGyroMeasurement(const numerics::Vector<3>& rotationRate) = 0;
    virtual void addAccelerometerMeasurement(const numerics::Vector<3>& acceleration) = 0;
    // corners: the model's four bounding-box corners, or null.
    virtual void updateFromPointMeasurements(const imageprocessing::ViewF<8>& image,
                                             const imageprocessing::ViewF<8>& referenceImage, const P& referencePose,
                                             const Camera& camera, const numerics::Vector<3>* corners) = 0;
    virtual P getPose() = 0;
    // Where the filter expects the model at the time it last predicted for
    // (the pose itself right after a correction); a filter that does not
    // predict gives its pose.
    virtual P predictedPose() { return getPose(); }
    // Null when the filter keeps no distribution.
    virtual const PoseDistribution* getPoseDistribution() = 0;
    // The distribution of predictedPose(), with the uncertainty the motion
    // since the last correction adds; null when the filter keeps none.
    virtual const PoseDistribution* predictedPoseDistribution() { return getPoseDistribution(); }
};

} // namespace orvanta::vision::tracking
