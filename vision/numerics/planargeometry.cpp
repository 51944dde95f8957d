#include "vision/numerics/homography.h"
#include "vision/numerics/posevariant.h"

#include <type_traits>

namespace orvanta::numerics {

// Copying a pose never allocates and never fails: the variant then needs no
// heap backup when it changes alternative.
static_assert(std::is_trivially_copyable_v<SE3<float>>);
static_assert(std::is_trivially_copyable_v<Homography<float>>);
static_assert(std::is_trivially_copyable_v<vision::tracking::FundamentalMatrix<float>>);
static_assert(std::is_trivially_copyable_v<vision::tracking::PoseAndFocalLength<float>>);
static_assert(std::is_trivially_copyable_v<Sim2<float>>);
static_assert(std::is_trivially_copyable_v<AffineHomography<float>>);

Matrix<2, 2> getAffineApproximationAtOrigin(const Homography<float>& homography) {
    const Matrix<3, 3>& H = homography.m_matrix;
    const float denominator = H[2][2] * H[2][2];
    Matrix<2, 2> J;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            J[i][j] = (H[2][2] * H[i][j] - H[i][2] * H[2][j]) / denominator;
    return J;
}

} // namespace orvanta::numerics
