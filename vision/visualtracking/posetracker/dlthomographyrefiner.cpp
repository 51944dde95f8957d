/*
 * Holds the homography of the latest frame and refits it from that frame's inliers, with nothing
 * carried over from earlier matches. A pose has to be set through initialise, setPose or a
 * successful update before getPose is called, which asserts this.
 */
#include "vision/visualtracking/posetracker/dlthomographyrefiner.h"

#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/geometry/homographyestimation.h"

namespace orvanta::vision::tracking {

void DLTHomographyRefiner::initialise(const Pose& pose, float, const std::vector<WorldImageCorrespondence>& inliers,
                                      const Camera& camera, const numerics::Vector<3>&) {
    // Stored first so that a pose exists even when the inliers are too few for a fit.
    setPose(pose);
    updateFromMatches(inliers, camera);
}

void DLTHomographyRefiner::setPose(const Pose& pose) {
    m_pose = pose;
    m_hasPose = true;
}

void DLTHomographyRefiner::updateFromMatches(const std::vector<WorldImageCorrespondence>& inliers, const Camera&) {
    const size_t n = inliers.size();
    if (n < 5)
        return;
    m_modelPoints.resize(n);
    m_imagePoints.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // Drops z, treating the model as the plane z = 0; index i pairs both arrays.
        m_modelPoints[i] = numerics::Vector<2>(inliers[i].worldPoint[0], inliers[i].worldPoint[1]);
        m_imagePoints[i] = inliers[i].imagePoint;
    }
    setPose(homographyFromDLT(m_modelPoints, m_imagePoints));
}

DLTHomographyRefiner::Pose DLTHomographyRefiner::getPose() {
    VISION_ASSERT(m_hasPose);
    return m_pose;
}

} // namespace orvanta::vision::tracking
