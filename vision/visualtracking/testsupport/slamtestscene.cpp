/*
 * Casts rays at two textured rectangles to make grey images, and turns such images into SLAM key
 * frames with known 3-D points. A pose, from orbitPose for example, gives the rays; intersect
 * finds where a ray meets a plane and sample turns the result into a grey level. buildKeyFrames
 * renders a view, detects corners on its half-size copy and sends each corner's ray through the
 * same intersect, so image and geometry come from one model. Nothing here changes the scene after
 * construction, and noise depends on the seed alone.
 */
#include "vision/visualtracking/testsupport/slamtestscene.h"

#include <algorithm>
#include <cmath>

#include "vision/imageprocess/filter.h"
#include "vision/visualtracking/matching/osiddescriptor.h"
#include "vision/visualtracking/posetracker/slammodeltracker.h"
#include "vision/visualtracking/testsupport/testnoise.h"

namespace orvanta::vision::tracking::testsupport {

using lumora::tools::GreyPicture;
using numerics::SE3;
using numerics::Vector;

namespace {

constexpr double kPlaneWidth = 1.0;
constexpr double kHalfHeight = 0.4;
constexpr unsigned kTextureWidth = 320;
constexpr unsigned kTextureHeight = 256;
constexpr double kTexelsPerUnit = kTextureWidth / kPlaneWidth;
constexpr unsigned kWidth = 640;
constexpr unsigned kHeight = 480;
// Keep 3-D points this far from the planes' outer edges, where a corner may
// straddle the background.
constexpr double kEdgeMargin = 0.02;

double bilinear(const GreyPicture& p, double x, double y) {
    x = std::clamp(x, 0.0, double(p.width - 1));
    y = std::clamp(y, 0.0, double(p.height - 1));
    // Stopping at width - 2 keeps x0 + 1 inside the picture: at x = 319 of 320 columns, x0 is 318
    // and fx is 1, which picks the last texel. The picture must be at least 2 texels wide and
    // high.
    const unsigned x0 = std::min(unsigned(x), p.width - 2), y0 = std::min(unsigned(y), p.height - 2);
    const double fx = x - x0, fy = y - y0;
    return (1 - fx) * (1 - fy) * p.at(x0, y0) + fx * (1 - fy) * p.at(x0 + 1, y0) + (1 - fx) * fy * p.at(x0, y0 + 1) +
           fx * fy * p.at(x0 + 1, y0 + 1);
}

// The result is in world axes and not normalised. Its camera z is 1, so a multiple s of it reaches
// depth s in front of the camera.
Vector<3, double> rayDirection(const SE3<double>& pose, double u, double v, const Camera& c) {
    const Vector<3, double> d((u - c.cx) / c.fx, (v - c.cy) / c.fy, 1.0);
    return pose.m_rotation.m_matrix.transpose() * d;
}

// A pose maps a world point X to R X + t; the centre is the point that maps to zero, hence -R^T t.
Vector<3, double> cameraCentre(const SE3<double>& pose) {
    return -(pose.m_rotation.m_matrix.transpose() * pose.m_translation);
}

} // namespace

// Seed 1 gives texture seeds 103 and 104, seed 2 gives 105 and 106: the two planes differ, and
// neighbouring scene seeds share no texture seed.
SlamTestScene::SlamTestScene(uint32_t seed)
    : m_textures{lumora::tools::makeTestPicture(kTextureWidth, kTextureHeight, seed * 2 + 101),
                 lumora::tools::makeTestPicture(kTextureWidth, kTextureHeight, seed * 2 + 102)} {}

SE3<float> SlamTestScene::orbitPose(double azimuth, double distance, double elevation) const {
    const Vector<3, double> t = target();
    // Unit vector from the target to the camera: azimuth 0 gives +z, pi/2 gives +x, and a positive
    // elevation moves the camera towards -y. With azimuth pi/4, distance 1 and no elevation, the
    // centre is about (1.007, 0, 1.007).
    const Vector<3, double> back(std::sin(azimuth) * std::cos(elevation), -std::sin(elevation),
                                 std::cos(azimuth) * std::cos(elevation));
    const Vector<3, double> centre = t + distance * back;
    // Camera axes in world terms: forward towards the target, down along +y.
    const Vector<3, double> z = -1.0 * back;
    Vector<3, double> x(-z[2], 0.0, z[0]); // (0, 1, 0) x z
    // The length divided out is |cos(elevation)|, so the elevation must stay clear of plus or
    // minus pi/2.
    x = (1.0 / std::sqrt(x[0] * x[0] + x[2] * x[2])) * x;
    const Vector<3, double> y(z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]);
    numerics::Matrix<3, 3, double> r;
    for (int i = 0; i < 3; ++i) {
        r[0][i] = x[i];
        r[1][i] = y[i];
        r[2][i] = z[i];
    }
    // The rows of r are the camera's axes, so r turns world into camera coordinates, and this
    // translation sends the camera centre to the origin.
    const Vector<3, double> translation = -1.0 * (r * centre);
    return SE3<float>(SE3<double>(numerics::SO3<double>(r), translation));
}

// A ray parallel to a plane skips that plane, which avoids a division by zero. The point is
// written only on a hit, so callers must not use it after false.
bool SlamTestScene::intersect(const Vector<3, double>& centre, const Vector<3, double>& direction,
                              Vector<3, double>& point) const {
    double best = INFINITY;
    // Plane A: z = 0.
    if (direction[2] != 0) {
        const double s = -centre[2] / direction[2];
        const Vector<3, double> p = centre + s * direction;
        if (s > 0 && p[0] >= 0 && p[0] <= kPlaneWidth && std::fabs(p[1]) <= kHalfHeight) {
            best = s;
            point = p;
        }
    }
    // Plane B: x = 0.
    if (direction[0] != 0) {
        const double s = -centre[0] / direction[0];
        const Vector<3, double> p = centre + s * direction;
        // Both values of s count along the same direction, so they compare directly whatever its
        // length. Plane B replaces a hit on plane A only when it is strictly nearer.
        if (s > 0 && s < best && p[2] >= 0 && p[2] <= kPlaneWidth && std::fabs(p[1]) <= kHalfHeight) {
            best = s;
            point = p;
        }
    }
    return best < INFINITY;
}

double SlamTestScene::sample(const Vector<3, double>& centre, const Vector<3, double>& direction) const {
    Vector<3, double> p;
    if (!intersect(centre, direction, p)) {
        // A smooth, cornerless background.
        const double n =
            std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
        // The ratio lies in [-1, 1], so the background runs from 70 to 150. It depends on
        // direction alone and stays put when the camera only translates.
        return 110.0 + 40.0 * direction[1] / n;
    }
    // Texel centres sit at whole coordinates, hence the half texel: y = 0 gives 0.4 * 320 - 0.5 =
    // 127.5, between the two middle rows. At y = -0.4 the result is -0.5, which bilinear clamps to
    // row 0.
    const double ty = (p[1] + kHalfHeight) * kTexelsPerUnit - 0.5;
    if (p[2] == 0.0 && p[0] > 0.0)
        return bilinear(m_textures[0], p[0] * kTexelsPerUnit - 0.5, ty);
    return bilinear(m_textures[1], p[2] * kTexelsPerUnit - 0.5, ty);
}

GreyPicture SlamTestScene::render(const SE3<float>& pose, double noiseSigma, uint32_t seed) const {
    const SE3<double> p(pose);
    const Vector<3, double> centre = cameraCentre(p);
    const Camera c = camera();
    GreyPicture out;
    out.width = kWidth;
    out.height = kHeight;
    out.pixels.resize(size_t(kWidth) * kHeight);
    TestNoise noise(seed, noiseSigma);
    for (unsigned v = 0; v < kHeight; ++v)
        for (unsigned u = 0; u < kWidth; ++u) {
            double sum = 0;
            // Bit 0 of k picks the column and bit 1 the row, so the samples lie 0.25 pixels either
            // side of the pixel's centre at (u, v).
            for (int k = 0; k < 4; ++k)
                sum += sample(centre, rayDirection(p, u - 0.25 + 0.5 * (k & 1), v - 0.25 + 0.5 * (k >> 1), c));
            // Noise is added once, after averaging, so the four samples do not reduce its spread.
            // The clamp has to come before the narrowing to 8 bits, which would wrap.
            const double value = 0.25 * sum + noise();
            out.pixels[size_t(v) * kWidth + u] = uint8_t(std::lround(std::clamp(value, 0.0, 255.0)));
        }
    return out;
}

std::vector<slam::SlamKeyFrameRecord> SlamTestScene::buildKeyFrames(const std::vector<SE3<float>>& poses) const {
    std::vector<slam::SlamKeyFrameRecord> records;
    const Camera half = cameraForLevel(camera(), 1);
    // Each view takes the next seed, from 7001 on, so noise differs between key frames but repeats
    // from run to run for the same list of poses.
    uint32_t seed = 7000;
    for (const SE3<float>& pose : poses) {
        const GreyPicture view = render(pose, 2.0, ++seed);
        GreyPicture halfView;
        halfView.width = view.width / 2;
        halfView.height = view.height / 2;
        halfView.pixels.resize(size_t(halfView.width) * halfView.height);
        imageprocessing::halveImage8(view.pixels.data(), int(view.width), view.width, view.height,
                                     halfView.pixels.data());
        const imageprocessing::ViewF<8> image = halfView.view();
        std::vector<imageprocessing::Point<int>> keyPoints;
        int dark = 0;
        slammvr::detectSlamKeyPoints(image, keyPoints, dark);
        std::vector<slammvr::SlamDescriptor> descriptors;
        std::vector<float> orientations;
        slammvr::computeSlamDescriptors(keyPoints, image, descriptors, orientations);

        slam::SlamKeyFrameRecord record;
        record.pose = pose;
        const SE3<double> p(pose);
        const Vector<3, double> centre = cameraCentre(p);
        for (size_t i = 0; i < keyPoints.size(); ++i) {
            Vector<3, double> X;
            // Key points are in half-image pixels, so their rays need the level 1 camera; the
            // full-size one would place the points wrongly.
            if (!intersect(centre, rayDirection(p, keyPoints[i].x, keyPoints[i].y, half), X))
                continue;
            const double along = X[2] == 0.0 ? X[0] : X[2];
            // Height is kept up to 0.38. There is no lower limit on along, because near 0 the
            // planes meet each other and not the background.
            if (along > kPlaneWidth - kEdgeMargin || std::fabs(X[1]) > kHalfHeight - kEdgeMargin)
                continue;
            slam::SlamFullKeyPointRecord k;
            k.x = keyPoints[i].x;
            k.y = keyPoints[i].y;
            k.point = {float(X[0]), float(X[1]), float(X[2]), 1.0f};
            k.orientation = orientations[i];
            // Relies on the detector listing its dark corners first; reordering or filtering
            // keyPoints before this loop would break the polarity and the match by index with
            // descriptors and orientations.
            k.polarity = i < size_t(dark) ? 1 : 0;
            const uint8_t* pixel = image.data() + ptrdiff_t(k.y) * image.stride() + k.x;
            std::copy(descriptors[i].begin(), descriptors[i].end(), k.descriptor.begin());
            // The three descriptors lie at offsets 0, 128 and 256 of one array: the detected
            // orientation, then 0.2 rad more, then 0.2 rad less.
            computeOSIDFeature(pixel, image.stride(), orientations[i] + 0.2f, 1.0f, k.descriptor.data() + 128);
            computeOSIDFeature(pixel, image.stride(), orientations[i] - 0.2f, 1.0f, k.descriptor.data() + 256);
            record.fullKeyPoints.push_back(k);
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::shared_ptr<SlamTrackableModel> SlamTestScene::buildModel(const std::vector<SE3<float>>& poses) const {
    // Four corners of the box around both planes. The literals repeat kPlaneWidth and kHalfHeight
    // and must change with them.
    numerics::Vector<3> corners[4] = {numerics::Vector<3>(1.0f, -0.4f, 0.0f), numerics::Vector<3>(0.0f, -0.4f, 0.0f),
                                      numerics::Vector<3>(0.0f, -0.4f, 1.0f), numerics::Vector<3>(1.0f, 0.4f, 0.0f)};
    return std::make_shared<SlamTrackableModel>(nullptr, buildKeyFrames(poses),
                                                ModelGeometry::fromBoundingBoxCorners(corners));
}

double rotationErrorDegrees(const SE3<float>& a, const SE3<float>& b) {
    // The angle of Ra Rb^T from its sine (the skew part) and cosine (the
    // trace), accurate near zero.
    const numerics::Matrix<3, 3, double> ra(a.m_rotation.m_matrix), rb(b.m_rotation.m_matrix);
    double m[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            m[i][j] = 0;
            for (int k = 0; k < 3; ++k)
                m[i][j] += ra[i][k] * rb[j][k];
        }
    const double sx = m[2][1] - m[1][2], sy = m[0][2] - m[2][0], sz = m[1][0] - m[0][1];
    // The sine is never negative, so the angle lies in 0 to 180 degrees whatever the turn's
    // direction. For a quarter turn about z, sz is 2, the sine 1, the trace 1 and the cosine 0,
    // which gives 90.
    const double sine = 0.5 * std::sqrt(sx * sx + sy * sy + sz * sz);
    const double cosine = 0.5 * (m[0][0] + m[1][1] + m[2][2] - 1.0);
    return std::atan2(sine, cosine) * 180.0 / M_PI;
}

} // namespace orvanta::vision::tracking::testsupport
