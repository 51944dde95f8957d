#pragma once

// Test frames of a textured picture plane: NV12 (luma, then interleaved Cb,
// Cr at half resolution) with padded rows, rendered through a pose with the
// sampling conventions of the plane rectification (pixel centres at k + 0.5).

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "vision/numerics/se3.h"
#include "vision/visualtracking/building/planewarp.h"
#include "vision/visualtracking/testsupport/testnoise.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking::testsupport {

struct YCbCr {
    double y, cb, cr;
};

struct PlaneFrame {
    unsigned width = 640, height = 480, stride = 672;
    std::vector<uint8_t> bytes; // height rows of luma, then height / 2 rows of chroma

    const uint8_t* luma() const { return bytes.data(); }
    const uint8_t* chroma() const { return bytes.data() + size_t(stride) * height; }
};

// The plane point seen at frame coordinates (u, v), or false when the ray
// misses the plane in front of the camera.
inline bool planePointAt(const numerics::SE3<double>& pose, const Camera& camera, double u, double v, double& x,
                         double& y) {
    const auto& r = pose.m_rotation.m_matrix;
    const auto& t = pose.m_translation;
    const double ray[3] = {(u - camera.cx) / camera.fx, (v - camera.cy) / camera.fy, 1.0};
    const double n[3] = {r[0][2], r[1][2], r[2][2]};
    const double nr = n[0] * ray[0] + n[1] * ray[1] + n[2] * ray[2];
    const double nt = n[0] * t[0] + n[1] * t[1] + n[2] * t[2];
    if (nr == 0 || nt / nr <= 0)
        return false;
    const double s = nt / nr;
    const double d[3] = {s * ray[0] - t[0], s * ray[1] - t[1], s * ray[2] - t[2]};
    x = r[0][0] * d[0] + r[1][0] * d[1] + r[2][0] * d[2];
    y = r[0][1] * d[0] + r[1][1] * d[1] + r[2][1] * d[2];
    return true;
}

// Renders the scene: `plane` gives the colour of a plane point inside the
// rectangle (x in [0, width), y in [0, height)), `outside` the background.
inline PlaneFrame renderPlaneFrame(const numerics::SE3<double>& pose, const Camera& camera, double planeWidth,
                                   double planeHeight, const std::function<YCbCr(double, double)>& plane,
                                   const YCbCr& outside, double noiseSigma, uint32_t seed) {
    PlaneFrame f;
    f.bytes.assign(size_t(f.stride) * f.height * 3 / 2, 0);
    auto colourAt = [&](double u, double v) {
        double x, y;
        if (planePointAt(pose, camera, u, v, x, y) && x >= 0 && y >= 0 && x < planeWidth && y < planeHeight)
            return plane(x, y);
        return outside;
    };
    TestNoise noise(seed, noiseSigma);
    auto byte = [](double v) { return uint8_t(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); };
    for (unsigned v = 0; v < f.height; ++v)
        for (unsigned u = 0; u < f.width; ++u)
            f.bytes[size_t(v) * f.stride + u] = byte(colourAt(u + 0.5, v + 0.5).y + noise());
    uint8_t* chroma = f.bytes.data() + size_t(f.stride) * f.height;
    for (unsigned v = 0; v < f.height / 2; ++v)
        for (unsigned u = 0; u < f.width / 2; ++u) {
            const YCbCr c = colourAt(2 * u + 1.0, 2 * v + 1.0);
            chroma[size_t(v) * f.stride + 2 * u] = byte(c.cb);
            chroma[size_t(v) * f.stride + 2 * u + 1] = byte(c.cr);
        }
    return f;
}

// A picture of 1 x 0.75 units facing the camera from 1.5 units (400 x 300
// pixels at f = 600), turned by `tilt` radians about its vertical axis.
inline numerics::SE3<double> planePose(double tilt, double shiftX = 0) {
    numerics::Matrix<3, 3, double> r = numerics::Matrix<3, 3, double>::identity();
    r[0][0] = std::cos(tilt), r[0][2] = std::sin(tilt), r[2][0] = -std::sin(tilt), r[2][2] = std::cos(tilt);
    const numerics::Vector<3, double> centre(0.5, 0.375, 0.0);
    const numerics::Vector<3, double> rc = r * centre;
    return numerics::SE3<double>(numerics::SO3<double>(r),
                                 numerics::Vector<3, double>(shiftX - rc[0], -rc[1], 1.5 - rc[2]));
}

// Corners 0, 1 and 3 of that picture.
inline std::array<numerics::Vector<3, double>, 3> planeCorners() {
    return {numerics::Vector<3, double>(0.0, 0.0, 0.0), numerics::Vector<3, double>(1.0, 0.0, 0.0),
            numerics::Vector<3, double>(0.0, 0.75, 0.0)};
}

inline Camera testCamera() { return Camera{600, 600, 320, 240}; }

} // namespace orvanta::vision::tracking::testsupport
