/*
 * Rectifies a picture's region from a camera frame on the GPU. skewGridGPU checks its input,
 * stores the planes, output and matrix in the task and runs the request; draw then uploads both
 * planes as textures, draws the quad and reads the pixels back. Those stored fields are what draw
 * works from, so they must be set before the request runs.
 */
#include "vision/visualtracking/building/gpubackgroundsubtract.h"

#include <cmath>

#include "vision/graphics/render/builtinshaders.h"
#include "vision/numerics/matrixblockhelpers.h"
#include "vision/visualtracking/building/warpmatrices.h"
#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

using numerics::SE3;
using numerics::Vector;

GPUBackgroundSubtract::GPUBackgroundSubtract(Scheduler* scheduler) : GPUWarpTask(scheduler) {}

bool skewGridMatrix(const SE3<double>& pose, const Vector<3, double> corners[3], float mvp[16]) {
    const auto& R = pose.rotation().matrix();
    const Vector<3, double>& T = pose.translation();
    const double n[3] = {R[0][2], R[1][2], R[2][2]};
    const double nT = n[0] * T[0] + n[1] * T[1] + n[2] * T[2];
    const double c0x = corners[0][0], c0y = corners[0][1];
    // The corner opposite corner 0, completing the parallelogram: (0, 0), (1, 0) and (0, 0.75)
    // give (1, 0.75).
    const double c2x = corners[1][0] + corners[2][0] - corners[0][0];
    const double c2y = corners[1][1] + corners[2][1] - corners[0][1];
    // n[2] nears 0 when the plane runs parallel to the optical axis, and nT when the camera lies
    // in the plane. Equal corner coordinates would make r - l or t - b zero, a divisor below. NaN
    // passes the fabs comparisons, hence isfinite.
    if (std::fabs(n[2]) < 1e-6 || std::fabs(nT) < 1e-9 || c0x == c2x || c0y == c2y || !std::isfinite(nT))
        return false;

    const Matrix4 N = planeMap(n);
    const Matrix4 Tup = translation(0, 0, 1);
    // Depth at which the optical axis meets the plane: facing the camera at distance 2, nT = 2 and
    // n[2] = 1 give 2.
    const double s = nT / n[2];
    const Matrix4 Sc = scale(float(s), float(s), float(s));
    const Matrix4 Pinv = fromPose(pose.inverse());
    const Matrix4 D = scale(1, 1, 0);
    const Matrix4 Tdown = translation(0, 0, -1);
    // D and Tdown put the plane at z = -1, twice the near distance, so the bounds are halved. With
    // c0x = 0 and c2x = 1, x maps to 2x - 1, filling clip space from -1 to 1.
    const double l = c0x / 2, r = c2x / 2, b = c0y / 2, t = c2y / 2, near = 0.5;
    const Matrix4 F = {float(2 * near / (r - l)),
                       0,
                       float((r + l) / (r - l)),
                       0,
                       0,
                       float(2 * near / (t - b)),
                       float((t + b) / (t - b)),
                       0,
                       0,
                       0,
                       -2,
                       -1.5f,
                       0,
                       0,
                       -1,
                       0};
    // Column vectors, the rightmost factor applied first.
    const Matrix4 product = multiply({F, Tdown, D, Pinv, Sc, Tup, N});
    // The factors are laid out row by row, while OpenGL reads matrices column by column.
    numerics::transposeMatrix4x4(product.data(), mvp);
    return true;
}

bool skewGridGPU(GPUBackgroundSubtract& task, const imageprocessing::ViewF<0>& yImage, const uint8_t* ccImage,
                 const SE3<double>& pose, const imageprocessing::MutableViewF<0>& unskewedGrid,
                 const Vector<3, double>* corners, const Camera& camera) {
    VISION_ASSERT(yImage.data() && unskewedGrid.data());
    if (!ccImage || yImage.width() < 2 || yImage.height() < 2 || unskewedGrid.width() == 0 ||
        unskewedGrid.height() == 0 || IMG_GETBPP(unskewedGrid.format()) != 32)
        return false;
    task.m_luma = {yImage.width(), yImage.height(), yImage.stride(), yImage.data()};
    // A row of width / 2 Cb, Cr pairs takes as many bytes as a luma row of even width, hence the
    // same stride.
    task.m_chroma = {yImage.width() / 2, yImage.height() / 2, yImage.stride(), ccImage};
    task.m_output = {unskewedGrid.width(), unskewedGrid.height(), unskewedGrid.stride(), unskewedGrid.data()};
    task.growTextureSize(std::max(yImage.width(), yImage.height()));
    task.setQuad(yImage.width(), yImage.height(), camera);
    if (!skewGridMatrix(pose, corners, task.m_mvp))
        return false;
    return task.runRequest();
}

bool GPUBackgroundSubtract::draw() {
    if (!fitsDriverLimits() || !ensureTextures(2))
        return false;
    if (ensureProgram(graphics::render::yccFragmentShader)) {
        m_colorMatLocation = m_program->getUniformLocation("u_colorMat");
        m_texYLocation = m_program->getUniformLocation("u_texY");
        m_texCCLocation = m_program->getUniformLocation("u_texCC");
    }
    if (m_reallocate) {
        if (!allocateTexture(m_textures[Luma], GL_LUMINANCE, m_textureSize, "generating large texture colour1") ||
            !allocateTexture(m_textures[Chroma], GL_LUMINANCE_ALPHA, m_textureSize / 2,
                             "generating large texture colour"))
            return false;
        // Cleared only after both allocations, so a failed one is tried again at the next draw.
        m_reallocate = false;
    }
    if (!prepareFramebuffer())
        return false;
    // Luma stays bound to unit 0 and chroma to unit 1, the numbers given to the samplers below.
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, m_textures[Luma]);
    if (!uploadPlane(GL_LUMINANCE, 1, m_luma, m_textureSize, "luma"))
        return false;
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, m_textures[Chroma]);
    if (!uploadPlane(GL_LUMINANCE_ALPHA, 2, m_chroma, m_textureSize / 2, "chroma"))
        return false;
    glActiveTexture(GL_TEXTURE0);

    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glUseProgram(m_program->getHandle());
    glUniform1i(m_texYLocation, 0);
    glUniform1i(m_texCCLocation, 1);
    // Luma and chroma unconverted.
    static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    glUniformMatrix4fv(m_colorMatLocation, 1, GL_FALSE, identity);
    return drawQuad("GPUBackgroundSubtract") && readBack("GPUBackgroundSubtract");
}

} // namespace orvanta::vision::tracking
