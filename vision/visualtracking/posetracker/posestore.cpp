/*
 * Copies the matrix in entry by entry and returns it by value.
 */
#include "vision/visualtracking/posetracker/posestore.h"

#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

void PoseStore<FundamentalMatrix<float>>::setPose(const Pose& pose) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m_pose.m_matrix[r][c] = pose.m_matrix[r][c];
    // Needed because an all-zero matrix set by a caller looks just like the initial m_pose.
    m_hasPose = true;
}

PoseStore<FundamentalMatrix<float>>::Pose PoseStore<FundamentalMatrix<float>>::getPose() {
    VISION_ASSERT(m_hasPose);
    return m_pose;
}

} // namespace orvanta::vision::tracking
