/*
 * Builds the 4 x 4 warp factors from poses, offsets, scales and plane normals, and chains them
 * into one matrix.
 */
#include "vision/visualtracking/building/warpmatrices.h"

#include "vision/numerics/matrixblockhelpers.h"

namespace orvanta::vision::tracking {

namespace {

template <typename T> Matrix4 copyOf(const numerics::Matrix<4, 4, T>& m) {
    Matrix4 result;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            result[size_t(4 * r + c)] = float(m[r][c]);
    return result;
}

} // namespace

Matrix4 fromPose(const numerics::SE3<double>& pose) { return copyOf(pose.toMatrix4d()); }

Matrix4 fromPose(const numerics::SE3<float>& pose) { return copyOf(pose.toMatrix4()); }

Matrix4 translation(float x, float y, float z) {
    return fromPose(numerics::SE3<float>(numerics::SO3<float>(), numerics::Vector<3, float>(x, y, z)));
}

Matrix4 scale(float x, float y, float z) { return {x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1}; }

// For v = (x, y, 1, 1) the halves cancel in the third row and add up to n_z in the fourth, so w
// becomes n . v and z becomes -(n_x x + n_y y). The divide by w then gives the mapped point.
Matrix4 planeMap(const double n[3]) {
    const float nx = float(n[0]), ny = float(n[1]), nz = float(n[2]);
    return {nz, 0, 0, 0, 0, nz, 0, 0, -nx, -ny, 0.5f, -0.5f, nx, ny, 0.5f * nz, 0.5f * nz};
}

// Starts from the identity, which is also the result for an empty list.
Matrix4 multiply(std::initializer_list<Matrix4> factors) {
    Matrix4 product = scale(1, 1, 1);
    for (const Matrix4& factor : factors) {
        Matrix4 next;
        numerics::multiplyMatrix4x4(product.data(), factor.data(), next.data());
        product = next;
    }
    return product;
}

} // namespace orvanta::vision::tracking
