/*
 * Rectifies a plane by walking the output rather than the frame, so no output pixel is left
 * unfilled. skewGridCPU places each pixel on the plane z = 0, carries it through the pose and the
 * camera into the frame, and blends the bytes around that point with sample and toByte. No state
 * is kept between calls.
 */
#include "vision/visualtracking/building/planewarp.h"

#include <algorithm>
#include <cmath>

namespace orvanta::vision::tracking {

namespace {

// Bilinear sample of one byte channel at (x, y) in pixel-centre coordinates,
// clamped to the plane's edges.
inline float sample(const uint8_t* data, int stride, int pixelBytes, int width, int height, float x, float y) {
    x = std::clamp(x, 0.0f, float(width - 1));
    y = std::clamp(y, 0.0f, float(height - 1));
    // The clamp has made x and y non-negative, so the conversion rounds down. In the last column
    // x1 falls back to x0, which keeps the read inside the row.
    const int x0 = std::min(int(x), width - 1), y0 = std::min(int(y), height - 1);
    const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
    const float fx = x - float(x0), fy = y - float(y0);
    const uint8_t* r0 = data + ptrdiff_t(y0) * stride;
    const uint8_t* r1 = data + ptrdiff_t(y1) * stride;
    const float top = r0[x0 * pixelBytes] + fx * (r0[x1 * pixelBytes] - r0[x0 * pixelBytes]);
    const float bottom = r1[x0 * pixelBytes] + fx * (r1[x1 * pixelBytes] - r1[x0 * pixelBytes]);
    return top + fy * (bottom - top);
}

// Nearest byte of a value in [0, 255] (a blend of bytes), halves rounded up.
inline uint8_t toByte(float v) { return uint8_t(v + 0.5f); }

} // namespace

bool skewGridCPU(const imageprocessing::ViewF<0>& luma, const uint8_t* chroma, int chromaStride,
                 const numerics::SE3<double>& pose, const imageprocessing::MutableViewF<0>& output,
                 const numerics::Vector<3, double>* corners, const Camera& camera) {
    const int w = int(luma.width()), h = int(luma.height());
    // A size of at least 2 leaves the half-size chroma plane one sample each way, which the clamp
    // in sample needs.
    if (!chroma || w < 2 || h < 2 || luma.bytespp() != 1 || output.bytespp() != 4 || chromaStride < w)
        return false;
    const int ow = int(output.width()), oh = int(output.height());
    const double x0 = corners[0][0], y0 = corners[0][1];
    // With corners (0, 0), (1, 0) and (0, 0.75) the opposite one is (1, 0.75). Only this diagonal
    // is used, so the sides must follow the plane's axes.
    const double x2 = corners[1][0] + corners[2][0] - corners[0][0];
    const double y2 = corners[1][1] + corners[2][1] - corners[0][1];
    const auto& r = pose.m_rotation.m_matrix;
    const auto& t = pose.m_translation;
    for (int j = 0; j < oh; ++j) {
        uint8_t* out = output.row(j);
        const double py = y0 + (j + 0.5) * (y2 - y0) / oh;
        for (int i = 0; i < ow; ++i, out += 4) {
            const double px = x0 + (i + 0.5) * (x2 - x0) / ow;
            const double cz = r[2][0] * px + r[2][1] * py + t[2];
            const double u = camera.fx * (r[0][0] * px + r[0][1] * py + t[0]) / cz + camera.cx;
            const double v = camera.fy * (r[1][0] * px + r[1][1] * py + t[1]) / cz + camera.cy;
            // Negated as a whole so that a NaN coordinate also counts as unseen.
            if (!(cz > 0 && u >= 0 && v >= 0 && u <= w && v <= h)) {
                out[0] = out[1] = out[2] = out[3] = 0;
                continue;
            }
            // Moves pixel centres to whole indices: u = 10.5 gives su = 10 and cu = 4.75.
            const float su = float(u) - 0.5f, sv = float(v) - 0.5f;
            const float cu = float(u) * 0.5f - 0.5f, cv = float(v) * 0.5f - 0.5f;
            out[0] = toByte(sample(luma.data(), luma.stride(), 1, w, h, su, sv));
            out[1] = toByte(sample(chroma, chromaStride, 2, w / 2, h / 2, cu, cv));
            out[2] = toByte(sample(chroma + 1, chromaStride, 2, w / 2, h / 2, cu, cv));
            out[3] = 255;
        }
    }
    return true;
}

} // namespace orvanta::vision::tracking
