/*
 * Turns a photograph of a tilted picture into a face-on view by drawing it once with a matrix
 * built from the picture's orientation. The free function skewGridGPU checks the formats, runs the
 * warm-up once and hands over to request, which records the views, sizes the texture, places the
 * quad and computes the matrix on the calling thread. runRequest then blocks while the GL thread
 * executes draw. The recorded views point into the caller's images, so both must stay alive until
 * the call returns.
 */
#include "vision/visualtracking/building/gpudeskew.h"

#include <cmath>
#include <vector>

#include "vision/graphics/render/builtinshaders.h"
#include "vision/numerics/matrixblockhelpers.h"
#include "vision/visualtracking/building/warpmatrices.h"
#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

using imageprocessing::ImageDimensions;

// Growth works by doubling, so the start must be a power of two and not zero. From 1 the warm-up's
// 1028 pixels lead to 2048.
GPUDeskewer::GPUDeskewer(Scheduler* scheduler) : GPUWarpTask(scheduler) { m_textureSize = 1; }

// Builds the map as a chain of row-major 4 x 4 matrices applied right to left and transposes the
// result for GL. Returns false before writing mvp when the picture is seen edge on.
bool deskewMatrix(const double* M, double centreX, double centreY, unsigned width, unsigned height,
                  const Camera& camera, int quarterTurns, float mvp[16]) {
    // M is the transposed rotation, so its third row is the rotation's third column: the picture's
    // normal in camera coordinates.
    const double n3[3] = {M[6], M[7], M[8]};
    if (std::fabs(n3[2]) < 1e-6)
        return false;
    // The centre as a ray at z = 1. With cx = 100 and fx = 400 a centre at 140 gives 0.1;
    // subtracting it makes the picture turn about its own centre and not the camera's axis.
    const double xc = (centreX - camera.cx) / camera.fx, yc = (centreY - camera.cy) / camera.fy;
    const Matrix4 N = planeMap(n3);
    const Matrix4 Tc = translation(float(-xc), float(-yc), 0);
    numerics::Matrix<3, 3, float> rotation;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            rotation[r][c] = float(M[3 * r + c]);
    const Matrix4 Mr = fromPose(numerics::SE3<float>(numerics::SO3<float>(rotation), numerics::Vector<3, float>()));
    // Moves the turned picture one unit in front of the camera. Fz then negates z, because P looks
    // along negative z and takes w from -z.
    const Matrix4 Tup = translation(0, 0, 1);
    const Matrix4 Fz = scale(1, 1, -1);
    // The frustum edges scale with n, so n cancels in x and y and only affects depth. For cx =
    // 100, fx = 400 and width 200, l and r are -0.0025 and 0.0025, and the x factor is 0.02 /
    // 0.005 = 4, which takes the edge ray 0.25 to 1.
    const double n = 0.01, f = 50;
    const double l = -camera.cx / camera.fx * n, r = (double(width) - camera.cx) / camera.fx * n;
    // Image y grows downwards, so t is less than b and P turns the picture upside down. Fy undoes
    // that, putting image row 0 at y = -1, the row glReadPixels returns first.
    const double t = -camera.cy / camera.fy * n, b = (double(height) - camera.cy) / camera.fy * n;
    const Matrix4 P = {float(2 * n / (r - l)),
                       0,
                       float((r + l) / (r - l)),
                       0,
                       0,
                       float(2 * n / (t - b)),
                       float((t + b) / (t - b)),
                       0,
                       0,
                       0,
                       float(-(f + n) / (f - n)),
                       float(-2 * f * n / (f - n)),
                       0,
                       0,
                       -1,
                       0};
    // The turn acts after the projection, on the square from -1 to 1, which a quarter turn maps
    // onto itself.
    const float angle = float(quarterTurns * M_PI / 2);
    const Matrix4 Rz = fromPose(numerics::SE3<float>(numerics::SO3<float>::exp(numerics::Vector<3, float>(0, 0, angle)),
                                                     numerics::Vector<3, float>()));
    const Matrix4 Fy = scale(1, -1, 1);
    const Matrix4 product = multiply({Fy, Rz, P, Fz, Tup, Mr, Tc, N});
    // GL wants column-major order, and glUniformMatrix4fv in OpenGL ES 2 cannot transpose for the
    // caller.
    numerics::transposeMatrix4x4(product.data(), mvp);
    return true;
}

bool GPUDeskewer::warmUp(const double* orientation, const Camera& camera) {
    ++m_warmUps;
    // One zeroed block serves as grey input and RGBA output; the input is
    // uploaded before the output is written.
    std::vector<uint8_t> scratch(size_t(1028) * 1028 * 4, 0);
    const imageprocessing::ViewF<0> input(ImageDimensions{1028, 1028, 0, 0}, 8, 1028, scratch.data());
    // A stride of 4112 is 1028 * 4, so the rows are packed and readBack writes straight into the
    // block.
    const imageprocessing::MutableViewF<0> output(ImageDimensions{1028, 1028, 0, 0}, 32, 4112, scratch.data());
    return request(input, 512, 512, orientation, output, camera, 0, false);
}

bool GPUDeskewer::request(const imageprocessing::ViewF<0>& image, int centreX, int centreY, const double* orientation,
                          const imageprocessing::MutableViewF<0>& output, const Camera& camera, int quarterTurns,
                          bool colour) {
    m_input = {image.width(), image.height(), image.stride(), image.data()};
    m_colour = colour;
    m_output = {output.width(), output.height(), output.stride(), output.data()};
    // Must come before setQuad, whose texture coordinates are divided by the texture size.
    growTextureSize(std::max(image.width(), image.height()));
    setQuad(image.width(), image.height(), camera);
    // Computed before anything is scheduled, so an edge-on picture costs no GL work.
    if (!deskewMatrix(orientation, centreX, centreY, image.width(), image.height(), camera, quarterTurns, m_mvp))
        return false;
    return runRequest();
}

bool skewGridGPU(GPUDeskewer& deskewer, const imageprocessing::ViewF<0>& image, int centreX, int centreY,
                 const double* orientation, const imageprocessing::MutableViewF<0>& unskewedGrid, const Camera& camera,
                 int quarterTurns, bool colour) {
    VISION_ASSERT(image.data() && unskewedGrid.data());
    // Empty images have to stop here: uploadPlane takes width - 1 and height - 1 in unsigned
    // arithmetic, which would wrap around.
    if (IMG_GETBPP(image.format()) != (colour ? 32 : 8) || IMG_GETBPP(unskewedGrid.format()) != 32 ||
        image.width() == 0 || image.height() == 0 || unskewedGrid.width() == 0 || unskewedGrid.height() == 0)
        return false;
    if (deskewer.m_warmUpPending) {
        // Cleared before the run, so the warm-up is attempted once. Its result is ignored and does
        // not decide the outcome of the real request.
        deskewer.m_warmUpPending = false;
        deskewer.warmUp(orientation, camera);
    }
    return deskewer.request(image, centreX, centreY, orientation, unskewedGrid, camera, quarterTurns, colour);
}

// Runs on the GL thread, called by doWork. The order matters: new texture names or a grown size
// set m_reallocate, and storage must exist before uploadPlane fills it.
bool GPUDeskewer::draw() {
    if (!fitsDriverLimits() || !ensureTextures(2))
        return false;
    // True only when the program was just built. Uniform locations belong to one program, so they
    // are looked up again after each rebuild.
    if (ensureProgram(graphics::render::texturedEmissionFragmentShader)) {
        m_emissionLocation = m_program->getUniformLocation("u_emissionColor");
        m_textureLocation = m_program->getUniformLocation("u_texture");
    }
    // Both textures share one size and one flag. It is cleared only after both have storage, so a
    // failure in between is retried by the next request.
    if (m_reallocate) {
        if (!allocateTexture(m_textures[Grey], GL_LUMINANCE, m_textureSize, "generating large texture grey") ||
            !allocateTexture(m_textures[Colour], GL_RGBA, m_textureSize, "generating large texture colour"))
            return false;
        m_reallocate = false;
    }
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, m_textures[m_colour ? Colour : Grey]);
    // GL samples a luminance texel L as (L, L, L, 1), so grey input comes out as equal R, G and B
    // with alpha 255.
    if (!uploadPlane(m_colour ? GL_RGBA : GL_LUMINANCE, m_colour ? 4 : 1, m_input, m_textureSize,
                     "insertingsub texture"))
        return false;

    // The context is shared, and another user may have left these on; blending would mix the quad
    // with the cleared background.
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glUseProgram(m_program->getHandle());
    glUniform1i(m_textureLocation, 0);
    glUniform4f(m_emissionLocation, 1, 1, 1, 1);
    if (!prepareFramebuffer() || !check("bindframebuffer"))
        return false;
    // The read is skipped when the draw reported an error, so the output is then left untouched.
    const bool ok = drawQuad("array") && readBack("read");
    glFlush();
    return ok;
}

} // namespace orvanta::vision::tracking
