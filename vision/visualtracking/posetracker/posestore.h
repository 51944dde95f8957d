#pragma once

// The pose filter of fundamental-matrix tracking: there is no motion model,
// so it keeps the last pose set on it and returns it unchanged.

#include "vision/numerics/fundamentalmatrix.h"
#include "vision/visualtracking/posetracker/poserefiner.h"

namespace orvanta::vision::tracking {

template <typename P> class PoseStore;

template <> class PoseStore<FundamentalMatrix<float>> : public PoseRefiner<FundamentalMatrix<float>> {
public:
    using Pose = FundamentalMatrix<float>;

    void initialise(const Pose& pose, float, const std::vector<WorldImageCorrespondence>&, const Camera&,
                    const numerics::Vector<3>&) override {
        setPose(pose);
    }
    void predict(float) override {}
    void setPose(const Pose& pose) override;
    void updateFromMatches(const std::vector<WorldImageCorrespondence>&, const Camera&) override {}
    void addGyroMeasurement(const numerics::Vector<3>&) override {}
    void addAccelerometerMeasurement(const numerics::Vector<3>&) override {}
    void updateFromPointMeasurements(const imageprocessing::ViewF<8>&, const imageprocessing::ViewF<8>&, const Pose&,
                                     const Camera&, const numerics::Vector<3>*) override {}
    // Requires a pose set before.
    Pose getPose() override;
    const PoseDistribution* getPoseDistribution() override { return nullptr; }

private:
    Pose m_pose; // zero until set
    bool m_hasPose = false;
};

} // namespace orvanta::vision::tracking
