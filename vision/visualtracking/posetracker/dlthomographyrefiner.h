#pragma once

// The pose filter of homography tracking: no motion model; after each frame's
// matching its pose becomes the DLT homography of the frame's inliers.

#include <vector>

#include "vision/numerics/homography.h"
#include "vision/numerics/vector.h"
#include "vision/visualtracking/posetracker/poserefiner.h"

namespace orvanta::vision::tracking {

class DLTHomographyRefiner : public PoseRefiner<numerics::Homography<float>> {
public:
    using Pose = numerics::Homography<float>;

    void initialise(const Pose& pose, float time, const std::vector<WorldImageCorrespondence>& inliers,
                    const Camera& camera, const numerics::Vector<3>& rotationRate) override;
    void predict(float) override {}
    void setPose(const Pose& pose) override;
    // Fewer than five correspondences leave the pose as it is.
    void updateFromMatches(const std::vector<WorldImageCorrespondence>& inliers, const Camera& camera) override;
    void addGyroMeasurement(const numerics::Vector<3>&) override {}
    void addAccelerometerMeasurement(const numerics::Vector<3>&) override {}
    void updateFromPointMeasurements(const imageprocessing::ViewF<8>&, const imageprocessing::ViewF<8>&, const Pose&,
                                     const Camera&, const numerics::Vector<3>*) override {}
    // Requires a pose set before.
    Pose getPose() override;
    const PoseDistribution* getPoseDistribution() override { return nullptr; }

private:
    std::vector<numerics::Vector<2>> m_modelPoints;
    std::vector<numerics::Vector<2>> m_imagePoints;
    Pose m_pose;
    bool m_hasPose = false;
};

} // namespace orvanta::vision::tracking
