/*
 * Renders frames of a flat picture moving in front of a camera, each with its true pose and
 * projected corners. sharpView maps the picture over the background through a homography and lays
 * the occluders on top; finish then applies the optional blur and noise and rounds to bytes.
 * renderPose runs that pair once. render calls it for the frame's time, replaces the image with an
 * average of several sharp views when an exposure is set, and derives the gyro rate from the
 * motion. The renderer carries nothing over from one frame to the next.
 */
#include "vision/visualtracking/testsupport/sequencerenderer.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace orvanta::vision::tracking::testsupport {

namespace {

// Filled once, on first use. The size must stay a power of two because finish picks entries with a
// bit mask.
const std::vector<float>& normalTable() {
    static const std::vector<float> table = [] {
        std::vector<float> values(1u << 16);
        std::mt19937 random(12345);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (float& v : values)
            v = normal(random);
        return values;
    }();
    return table;
}

} // namespace

using lumora::tools::GreyPicture;
using numerics::SE3;
using numerics::SO3;
using numerics::Vector;

numerics::SE3<float> SequenceRenderer::centrePose(const SO3<float>& rotation, const Vector<3, float>& centre) const {
    return SE3<float>(rotation, centre);
}

// Solves pixels = fx * model width / depth for a picture seen face-on: 400 units at fx 600, wanted
// 300 pixels wide, need depth 800.
double SequenceRenderer::depthForWidth(double pixels) const {
    return m_unitsPerPixel * m_picture.width * m_camera.fx / pixels;
}

// x * z applies the spin first, about the picture's normal, and then the tilt about the camera's x
// axis.
numerics::SO3<float> spinTilt(double spin, double tilt) {
    const float cs = float(std::cos(spin)), ss = float(std::sin(spin));
    const float ct = float(std::cos(tilt)), st = float(std::sin(tilt));
    const numerics::Matrix<3, 3, float> z(cs, -ss, 0, ss, cs, 0, 0, 0, 1);
    const numerics::Matrix<3, 3, float> x(1, 0, 0, 0, ct, -st, 0, st, ct);
    return SO3<float>(x * z);
}

// The background must be kSequenceWidth x kSequenceHeight, since sharpView copies it and writes
// into it with that row length. The occluder texture has the same size so that frame coordinates
// index it directly.
SequenceRenderer::SequenceRenderer(GreyPicture picture, GreyPicture background, const Camera& camera,
                                   double modelUnitsPerPixel)
    : m_picture(std::move(picture)), m_background(std::move(background)),
      m_occluderTexture(lumora::tools::makeTestPicture(kSequenceWidth, kSequenceHeight, 4242)), m_camera(camera),
      m_unitsPerPixel(modelUnitsPerPixel) {}

// Corners are the outer edges of the border pixels, half a pixel beyond their centres: width 400
// runs from -0.5 to 399.5. The order is top-left, top-right, bottom-right, bottom-left.
Vector<3, double> SequenceRenderer::modelCorner(int i) const {
    const double x = i == 1 || i == 2 ? m_picture.width - 0.5 : -0.5;
    const double y = i >= 2 ? m_picture.height - 0.5 : -0.5;
    return Vector<3, double>(m_unitsPerPixel * (x - lumora::tools::pictureCentre(m_picture.width)),
                             m_unitsPerPixel * (y - lumora::tools::pictureCentre(m_picture.height)), 0.0);
}

// A corner behind the camera still gets coordinates here, mirrored through the centre, so
// renderPose checks the depths separately.
void SequenceRenderer::projectCorners(const SE3<float>& pose, double out[4][2]) const {
    const SE3<double> p(pose);
    for (int i = 0; i < 4; ++i) {
        const Vector<3, double> q = p * modelCorner(i);
        out[i][0] = m_camera.fx * q[0] / q[2] + m_camera.cx;
        out[i][1] = m_camera.fy * q[1] / q[2] + m_camera.cy;
    }
}

SequenceFrame SequenceRenderer::renderPose(const SE3<float>& pose, const RenderOptions& options) const {
    SequenceFrame frame;
    frame.pose = pose;
    projectCorners(pose, frame.corners);
    const SE3<double> p(pose);
    bool front = true;
    for (int i = 0; i < 4; ++i) {
        const double depth = (p * modelCorner(i))[2];
        front = front && depth > 0;
    }
    // Needs all four corners in front of the camera as well as inside the frame, because a
    // mirrored corner could land inside it.
    frame.inView = front;
    for (int i = 0; i < 4; ++i)
        frame.inView = frame.inView && frame.corners[i][0] >= 0 && frame.corners[i][0] <= kSequenceWidth - 1 &&
                       frame.corners[i][1] >= 0 && frame.corners[i][1] <= kSequenceHeight - 1;

    finish(sharpView(pose, options), options, frame);
    return frame;
}

GreyPicture SequenceRenderer::sharpView(const SE3<float>& pose, const RenderOptions& options) const {
    // Picture pixel (x, y, 1) to frame pixel: K [r1 r2 t]; rendering walks the
    // inverse from every frame pixel.
    const SE3<double> p(pose);
    bool front = true;
    for (int i = 0; i < 4; ++i)
        front = front && (p * modelCorner(i))[2] > 0;
    const auto& R = p.m_rotation.m_matrix;
    const auto& t = p.m_translation;
    const double K[3][3] = {{m_camera.fx, 0, m_camera.cx}, {0, m_camera.fy, m_camera.cy}, {0, 0, 1}};
    // Picture pixel (x, y) lies at u (x - cx, y - cy, 0) on the model.
    const double u = m_unitsPerPixel;
    const double ox = -u * lumora::tools::pictureCentre(m_picture.width);
    const double oy = -u * lumora::tools::pictureCentre(m_picture.height);
    double M[3][3];
    for (int r = 0; r < 3; ++r) {
        M[r][0] = u * R[r][0];
        M[r][1] = u * R[r][1];
        // On the model plane z is 0, so the rotation's third column drops out; this column carries
        // the translation plus the shift from picture pixel (0, 0) to the model's origin.
        M[r][2] = t[r] + R[r][0] * ox + R[r][1] * oy;
    }
    double H[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            H[r][c] = K[r][0] * M[0][c] + K[r][1] * M[1][c] + K[r][2] * M[2][c];
    lumora::tools::PlaneHomography view;
    for (int i = 0; i < 9; ++i)
        view.m[i] = H[i / 3][i % 3];
    const lumora::tools::PlaneHomography back = view.inverse();

    GreyPicture sharp;
    // With a corner at or behind the camera plane the homography would fold hidden parts into the
    // frame, so only the background is shown.
    if (!front) {
        sharp = m_background;
    } else if (options.supersample) {
        sharp = lumora::tools::renderView(m_picture, view, kSequenceWidth, kSequenceHeight, 128, &m_background);
    } else {
        sharp = m_background;
        // Interpolation reads the pixel to the right and the one below, so positions must stay
        // under width - 1 and height - 1.
        const double pw = m_picture.width - 1.0, ph = m_picture.height - 1.0;
        for (unsigned v = 0; v < kSequenceHeight; ++v)
            for (unsigned u = 0; u < kSequenceWidth; ++u) {
                double x, y;
                back.apply(u, v, x, y);
                // Written as a negation so that NaN coordinates are skipped too.
                if (!(x >= 0 && y >= 0 && x < pw && y < ph))
                    continue;
                const unsigned x0 = unsigned(x), y0 = unsigned(y);
                const double fx = x - x0, fy = y - y0;
                const uint8_t* row0 = m_picture.pixels.data() + size_t(y0) * m_picture.width + x0;
                const uint8_t* row1 = row0 + m_picture.width;
                const double value =
                    (1 - fy) * ((1 - fx) * row0[0] + fx * row0[1]) + fy * ((1 - fx) * row1[0] + fx * row1[1]);
                // An average of bytes cannot exceed 255, so adding 0.5 and truncating rounds
                // without a clamp.
                sharp.pixels[size_t(v) * kSequenceWidth + u] = uint8_t(value + 0.5);
            }
    }
    for (const Occluder& o : options.occluders) {
        // Partly covered pixels count as covered: x = 10.2 with width 5 fills columns 10 to 15. An
        // occluder outside the frame leaves an empty range. The texture is fixed to the frame, so
        // a moving occluder uncovers other parts of it.
        const int x0 = std::max(0, int(std::floor(o.x))), y0 = std::max(0, int(std::floor(o.y)));
        const int x1 = std::min(int(kSequenceWidth), int(std::ceil(o.x + o.width)));
        const int y1 = std::min(int(kSequenceHeight), int(std::ceil(o.y + o.height)));
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                sharp.pixels[size_t(y) * kSequenceWidth + size_t(x)] =
                    m_occluderTexture.pixels[size_t(y) * kSequenceWidth + size_t(x)];
    }

    return sharp;
}

// sharp must not be frame.image itself: the blur reads neighbours from sharp while the output is
// being written.
void SequenceRenderer::finish(const GreyPicture& sharp, const RenderOptions& options, SequenceFrame& frame) const {
    frame.image = sharp;
    const int w = int(kSequenceWidth), h = int(kSequenceHeight);
    const uint8_t* in = sharp.pixels.data();
    uint8_t* out = frame.image.pixels.data();
    // Noise from a fixed table of normal samples, picked by a fast generator:
    // cheap enough for long sequences, and the same on every machine.
    const std::vector<float>& normals = normalTable();
    // The added constant matters for seed 0: a xorshift state of zero would stay zero and pick the
    // same sample for each pixel.
    uint32_t state = options.seed * 2654435761u + 0x9E3779B9u;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float value = in[y * w + x];
            if (options.blur) {
                int sum = 0, count = 0;
                if (x > 0 && y > 0 && x + 1 < w && y + 1 < h) {
                    const uint8_t* p = in + (y - 1) * w + x - 1;
                    sum = p[0] + p[1] + p[2] + p[w] + p[w + 1] + p[w + 2] + p[2 * w] + p[2 * w + 1] + p[2 * w + 2];
                    count = 9;
                } else {
                    // At the frame's border only the neighbours that exist are averaged, 4 in a
                    // corner and 6 along a side.
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int sx = x + dx, sy = y + dy;
                            if (sx < 0 || sy < 0 || sx >= w || sy >= h)
                                continue;
                            sum += in[sy * w + sx];
                            ++count;
                        }
                }
                value = float(sum) / float(count);
            }
            if (options.noiseSigma > 0) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                value += float(options.noiseSigma) * normals[state & (normals.size() - 1)];
            }
            // Noise can push the value outside 0..255, so it is clamped before narrowing, which
            // would otherwise wrap.
            out[y * w + x] = uint8_t(std::clamp(int(std::floor(value + 0.5f)), 0, 255));
        }
}

// motion is also sampled slightly before and after the frame's time, so for index 0 it must accept
// small negative times.
SequenceFrame SequenceRenderer::render(const std::function<SE3<float>(double)>& motion, unsigned index, double fps,
                                       const RenderOptions& options) const {
    const double time = index / fps;
    SequenceFrame frame = renderPose(motion(time), options);
    frame.time = time;
    if (options.exposure > 0) {
        // The shutter open over the exposure: the mean of sharp views along it.
        constexpr int kSamples = 12;
        std::vector<float> sum(frame.image.pixels.size(), 0.0f);
        for (int k = 0; k < kSamples; ++k) {
            // Exposure is a share of the frame interval, centred on the frame's time. At 30 fps
            // and exposure 0.5 the samples run from -7.6 ms to +7.6 ms.
            const double at = time + options.exposure / fps * ((k + 0.5) / kSamples - 0.5);
            const GreyPicture view = sharpView(motion(at), options);
            for (size_t i = 0; i < sum.size(); ++i)
                sum[i] += view.pixels[i];
        }
        GreyPicture blurred = frame.image;
        for (size_t i = 0; i < sum.size(); ++i)
            blurred.pixels[i] = uint8_t(std::lround(sum[i] / kSamples));
        // Noise goes on after averaging, since the mean of 12 noisy views would weaken it. Only
        // the image is replaced; pose and corners stay those of the frame's time.
        finish(blurred, options, frame);
    }
    // The rate at the frame's time: the relative rotation of the scene over a
    // millisecond around it; the camera turns the other way.
    const double h = 5e-4;
    const SE3<double> before(motion(time - h)), after(motion(time + h));
    // Multiplying by the inverse on the right expresses the turn in camera axes. Elements 3 to 5
    // of the logarithm are the rotation; 0.001 rad over the 1 ms span becomes -1 rad/s.
    const Vector<6, double> step = SE3<double>::ln(after * before.inverse());
    for (int i = 0; i < 3; ++i)
        frame.gyro[i] = float(-step[3 + i] / (2 * h));
    return frame;
}

// Both quads must list their corners in the same order, as they are compared index by index.
double largestCornerError(const double a[4][2], const double b[4][2]) {
    double worst = 0;
    for (int i = 0; i < 4; ++i)
        worst = std::max(worst, std::hypot(a[i][0] - b[i][0], a[i][1] - b[i][1]));
    return worst;
}

// True only when all four corners lie beyond the same side of the frame. A quad that passes
// diagonally outside a frame corner can therefore still count as visible.
bool goneFromView(const double corners[4][2]) {
    const double limits[2] = {kSequenceWidth - 1.0, kSequenceHeight - 1.0};
    for (int axis = 0; axis < 2; ++axis) {
        bool below = true, above = true;
        for (int i = 0; i < 4; ++i) {
            below = below && corners[i][axis] < 0.0;
            above = above && corners[i][axis] > limits[axis];
        }
        if (below || above)
            return true;
    }
    return false;
}

} // namespace orvanta::vision::tracking::testsupport
