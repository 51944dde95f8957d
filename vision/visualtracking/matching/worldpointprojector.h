#pragma once

// A common view of a pose for the steps after RANSAC that map model points
// into the image whatever the pose type: project gives the normalised image
// point of a model point, cameraPosition the camera centre in model
// coordinates. Each projector holds a copy of its pose; they are shared.

#include <memory>

#include "vision/numerics/matrix.h"
#include "vision/numerics/posevariant.h"
#include "vision/numerics/vector.h"

namespace orvanta::vision::tracking {

class WorldPointProjector {
public:
    virtual ~WorldPointProjector() = default;
    virtual numerics::Vector<2, float> project(const numerics::Vector<3, float>& modelPoint) const = 0;
    virtual numerics::Vector<3, float> cameraPosition() const = 0;
};

// (u, v, w) = R X + t, result (u / w, v / w); the camera sits at -R^T t.
class PoseProjector : public WorldPointProjector {
public:
    explicit PoseProjector(const numerics::SE3<float>& pose) : m_pose(pose) {}
    numerics::Vector<2, float> project(const numerics::Vector<3, float>& modelPoint) const override;
    numerics::Vector<3, float> cameraPosition() const override;

private:
    numerics::SE3<float> m_pose;
};

// (u, v, w) = H (x, y, 1), result (u, v) * (1 / w); z is ignored. The camera
// position is (0, 0, 1).
class HomographyProjector : public WorldPointProjector {
public:
    explicit HomographyProjector(const numerics::Matrix<3, 3, float>& h) : m_h(h) {}
    numerics::Vector<2, float> project(const numerics::Vector<3, float>& modelPoint) const override;
    numerics::Vector<3, float> cameraPosition() const override;

private:
    numerics::Matrix<3, 3, float> m_h;
};

// s (A (x, y) + t); z is ignored. The camera position is (0, 0, 1).
class Sim2Projector : public WorldPointProjector {
public:
    explicit Sim2Projector(const numerics::Sim2<float>& sim) : m_sim(sim) {}
    numerics::Vector<2, float> project(const numerics::Vector<3, float>& modelPoint) const override;
    numerics::Vector<3, float> cameraPosition() const override;

private:
    numerics::Sim2<float> m_sim;
};

// f (u / w, v / w) with (u, v, w) = R X + t; the camera sits at -R^T t.
class PoseAndFocalLengthProjector : public WorldPointProjector {
public:
    explicit PoseAndFocalLengthProjector(const PoseAndFocalLength<float>& pose) : m_pose(pose) {}
    numerics::Vector<2, float> project(const numerics::Vector<3, float>& modelPoint) const override;
    numerics::Vector<3, float> cameraPosition() const override;

private:
    PoseAndFocalLength<float> m_pose;
};

// The projector of the pose held: an affine pose projects as the homography
// whose third row is (0, 0, 1); a fundamental matrix has none (empty pointer).
struct MakeWorldPointProjectorVisitor : boost::static_visitor<std::shared_ptr<WorldPointProjector>> {
    std::shared_ptr<WorldPointProjector> operator()(const numerics::SE3<float>& pose) const;
    std::shared_ptr<WorldPointProjector> operator()(const numerics::Homography<float>& pose) const;
    std::shared_ptr<WorldPointProjector> operator()(const FundamentalMatrix<float>& pose) const;
    std::shared_ptr<WorldPointProjector> operator()(const PoseAndFocalLength<float>& pose) const;
    std::shared_ptr<WorldPointProjector> operator()(const numerics::Sim2<float>& pose) const;
    std::shared_ptr<WorldPointProjector> operator()(const numerics::AffineHomography<float>& pose) const;
};

std::shared_ptr<WorldPointProjector> makeWorldPointProjector(const PoseVariant& pose);

} // namespace orvanta::vision::tracking
