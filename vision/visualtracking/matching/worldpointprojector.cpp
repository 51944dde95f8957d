/*
 * Turns whichever pose a variant holds into an object that maps model points to the image through
 * one interface. makeWorldPointProjector hands the variant to the visitor, and the overload for
 * the held type builds the projector. The poses with a rotation move the point into camera space
 * and divide by depth, while the planar ones read only x and y. One pose type yields an empty
 * pointer, so callers have to check the result before using it.
 */
#include "vision/visualtracking/matching/worldpointprojector.h"

namespace orvanta::vision::tracking {

using numerics::Vector;

namespace {

// Solves R c + t = 0 for c. With no rotation and t = (0, 0, 2) the centre is (0, 0, -2).
Vector<3, float> cameraCentre(const numerics::SE3<float>& pose) {
    return -(pose.m_rotation.inverse() * pose.m_translation);
}

} // namespace

// The point must have a non-zero depth c[2] in camera space, as the division is unguarded.
Vector<2, float> PoseProjector::project(const Vector<3, float>& modelPoint) const {
    const Vector<3, float> c = m_pose.transform(modelPoint);
    return Vector<2, float>(c[0] / c[2], c[1] / c[2]);
}

Vector<3, float> PoseProjector::cameraPosition() const { return cameraCentre(m_pose); }

Vector<2, float> HomographyProjector::project(const Vector<3, float>& modelPoint) const {
    return numerics::Homography<float>(m_h).transformPoint(Vector<2, float>(modelPoint[0], modelPoint[1]));
}

Vector<3, float> HomographyProjector::cameraPosition() const { return Vector<3, float>(0.0f, 0.0f, 1.0f); }

Vector<2, float> Sim2Projector::project(const Vector<3, float>& modelPoint) const {
    return m_sim.transformPoint(Vector<2, float>(modelPoint[0], modelPoint[1]));
}

Vector<3, float> Sim2Projector::cameraPosition() const { return Vector<3, float>(0.0f, 0.0f, 1.0f); }

// One focal length scales both axes after the depth division: x = 0.5 at depth 4 with focal length
// 2 gives 0.25.
Vector<2, float> PoseAndFocalLengthProjector::project(const Vector<3, float>& modelPoint) const {
    const Vector<3, float> c = m_pose.m_pose.transform(modelPoint);
    return Vector<2, float>(m_pose.m_focalLength * (c[0] / c[2]), m_pose.m_focalLength * (c[1] / c[2]));
}

Vector<3, float> PoseAndFocalLengthProjector::cameraPosition() const { return cameraCentre(m_pose.m_pose); }

std::shared_ptr<WorldPointProjector>
MakeWorldPointProjectorVisitor::operator()(const numerics::SE3<float>& pose) const {
    return std::shared_ptr<WorldPointProjector>(new PoseProjector(pose));
}

std::shared_ptr<WorldPointProjector>
MakeWorldPointProjectorVisitor::operator()(const numerics::Homography<float>& pose) const {
    return std::shared_ptr<WorldPointProjector>(new HomographyProjector(pose.m_matrix));
}

std::shared_ptr<WorldPointProjector> MakeWorldPointProjectorVisitor::operator()(const FundamentalMatrix<float>&) const {
    return nullptr;
}

std::shared_ptr<WorldPointProjector>
MakeWorldPointProjectorVisitor::operator()(const PoseAndFocalLength<float>& pose) const {
    return std::shared_ptr<WorldPointProjector>(new PoseAndFocalLengthProjector(pose));
}

std::shared_ptr<WorldPointProjector>
MakeWorldPointProjectorVisitor::operator()(const numerics::Sim2<float>& pose) const {
    return std::shared_ptr<WorldPointProjector>(new Sim2Projector(pose));
}

// Shares HomographyProjector; the third row keeps w at 1, so the division there changes nothing.
std::shared_ptr<WorldPointProjector>
MakeWorldPointProjectorVisitor::operator()(const numerics::AffineHomography<float>& pose) const {
    return std::shared_ptr<WorldPointProjector>(new HomographyProjector(pose.homographyEquivalent()));
}

std::shared_ptr<WorldPointProjector> makeWorldPointProjector(const PoseVariant& pose) {
    return boost::apply_visitor(MakeWorldPointProjectorVisitor(), pose);
}

} // namespace orvanta::vision::tracking
