/*
 * Renders a textured rectangle in front of a dim wall as a grey and an RGBA image, along with the
 * pose, corners and rough box that serve as ground truth. renderRectScene sets up camera and pose,
 * then traces pixels back onto the picture plane into two float images: brightness, and the share
 * of the pixel the picture covers. Blur, noise and rounding follow in that order. The colour tint
 * is mixed from the coverage, so it softens at the border just as the brightness does.
 */
#include "vision/visualtracking/testsupport/rectscenes.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "tools/modelbuilder/trainer.h"
#include "vision/visualtracking/testsupport/planetestscene.h"

namespace orvanta::vision::tracking::testsupport {

using numerics::Matrix;
using numerics::SE3;
using numerics::SO3;
using numerics::Vector;

namespace {

double radians(double degrees) { return degrees * std::numbers::pi / 180; }

// With y pointing down, a positive angle turns the picture clockwise on the screen.
Matrix<3, 3, double> rotationZ(double a) {
    Matrix<3, 3, double> m = Matrix<3, 3, double>::identity();
    m[0][0] = std::cos(a), m[0][1] = -std::sin(a), m[1][0] = std::sin(a), m[1][1] = std::cos(a);
    return m;
}

// A positive angle brings the picture's right side nearer to the camera, since x maps to (cos a,
// 0, -sin a).
Matrix<3, 3, double> rotationY(double a) {
    Matrix<3, 3, double> m = Matrix<3, 3, double>::identity();
    m[0][0] = std::cos(a), m[0][2] = std::sin(a), m[2][0] = -std::sin(a), m[2][2] = std::cos(a);
    return m;
}

// A positive angle moves the picture's lower side away from the camera.
Matrix<3, 3, double> rotationX(double a) {
    Matrix<3, 3, double> m = Matrix<3, 3, double>::identity();
    m[1][1] = std::cos(a), m[1][2] = -std::sin(a), m[2][1] = std::sin(a), m[2][2] = std::cos(a);
    return m;
}

// Positions outside the picture repeat its border. The cell index stops at width - 2 so that x0 +
// 1 stays valid: at width 256, x = 255 gives x0 = 254 and fx = 1, which picks the last column. The
// picture must be at least 2 x 2.
double bilinear(const lumora::tools::GreyPicture& p, double x, double y) {
    x = std::clamp(x, 0.0, p.width - 1.0);
    y = std::clamp(y, 0.0, p.height - 1.0);
    const unsigned x0 = std::min(unsigned(x), p.width - 2), y0 = std::min(unsigned(y), p.height - 2);
    const double fx = x - x0, fy = y - y0;
    return (1 - fx) * (1 - fy) * p.at(x0, y0) + fx * (1 - fy) * p.at(x0 + 1, y0) + (1 - fx) * fy * p.at(x0, y0 + 1) +
           fx * fy * p.at(x0 + 1, y0 + 1);
}

// Separable blur, rows first and then columns, with border pixels repeated. sigma must be above 0
// because the kernel divides by it; sigma 1 gives radius 3 and 7 weights.
void gaussianBlur(std::vector<float>& image, unsigned w, unsigned h, double sigma) {
    const int radius = int(std::ceil(3 * sigma));
    std::vector<double> kernel(size_t(2 * radius + 1));
    double sum = 0;
    for (int k = -radius; k <= radius; ++k)
        sum += kernel[size_t(k + radius)] = std::exp(-0.5 * k * k / (sigma * sigma));
    // Weights that sum to 1 leave flat areas at their brightness.
    for (double& k : kernel)
        k /= sum;
    // The row pass needs its own buffer: written in place, it would read neighbours that are
    // already blurred.
    std::vector<float> tmp(image.size());
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            double s = 0;
            for (int k = -radius; k <= radius; ++k)
                s += kernel[size_t(k + radius)] * image[size_t(y) * w + size_t(std::clamp(int(x) + k, 0, int(w) - 1))];
            tmp[size_t(y) * w + x] = s;
        }
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            double s = 0;
            for (int k = -radius; k <= radius; ++k)
                s += kernel[size_t(k + radius)] * tmp[size_t(std::clamp(int(y) + k, 0, int(h) - 1)) * w + x];
            image[size_t(y) * w + x] = s;
        }
}

// Rounds before clamping; the long bounds match the type lround returns, which std::clamp
// requires.
uint8_t toByte(double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

} // namespace

imageprocessing::ViewF<0> RectScene::greyView() const {
    return imageprocessing::ViewF<0>(imageprocessing::ImageDimensions{width, height, 0, 0}, 8, int32_t(width),
                                     grey.data());
}

imageprocessing::ViewF<0> RectScene::rgbaView() const {
    return imageprocessing::ViewF<0>(imageprocessing::ImageDimensions{width, height, 0, 0}, 32, int32_t(4 * width),
                                     rgba.data());
}

RectScene renderRectScene(const RectSceneSpec& spec) {
    RectScene scene;
    const unsigned w = spec.width, h = spec.height;
    scene.width = w;
    scene.height = h;
    // The focal length grows with the width, so the horizontal field of view is the same at each
    // size: 600 at 640 pixels, 1200 at 1280.
    const double f = 600.0 * w / 640.0;
    scene.camera = Camera{f, f, (w - 1) / 2.0, (h - 1) / 2.0};
    scene.aspect = spec.aspect;

    // The picture is 1 unit wide; its distance makes it cover `fill` of the frame face-on.
    const double pw = 1.0, ph = 1.0 / spec.aspect;
    // At width 640 and fill 0.6 this is 600 / 384 = 1.5625, and the picture then spans 600 /
    // 1.5625 = 384 pixels.
    const double depth = f * pw / (spec.fill * w);
    // The rightmost factor acts first: both tilts happen before the turn in the image plane, so
    // that turn spins the already tilted view.
    const Matrix<3, 3, double> r = rotationZ(radians(spec.rotationDegrees)) * rotationY(radians(spec.tiltDegrees)) *
                                   rotationX(radians(spec.tiltXDegrees));
    // Pixel centres are whole numbers here, hence the - 0.5: a centre share of 0.5 at width 640
    // gives 319.5, which is cx, and the default shift makes it 319.8.
    const double u = spec.centreX * w - 0.5 + spec.shift, v = spec.centreY * h - 0.5 + spec.shift;
    const Vector<3, double> t((u - scene.camera.cx) / f * depth, (v - scene.camera.cy) / f * depth, depth);
    scene.pose = SE3<double>(SO3<double>(r), t);

    const double planeCorners[4][2] = {{-pw / 2, -ph / 2}, {pw / 2, -ph / 2}, {pw / 2, ph / 2}, {-pw / 2, ph / 2}};
    for (int k = 0; k < 4; ++k) {
        const Vector<3, double> c =
            scene.pose.transform(Vector<3, double>(planeCorners[k][0], planeCorners[k][1], 0.0));
        scene.corners[k][0] = f * c[0] / c[2] + scene.camera.cx;
        scene.corners[k][1] = f * c[1] / c[2] + scene.camera.cy;
    }

    const unsigned picW = 256, picH = std::max(64u, unsigned(std::lround(256 / spec.aspect)));
    const lumora::tools::GreyPicture picture = lumora::tools::makeTestPicture(picW, picH, spec.seed);
    const lumora::tools::GreyPicture wall = lumora::tools::makeTestPicture(320, 240, spec.seed + 1000);

    // Coverage and value of each pixel: 3 x 3 samples near the picture's
    // border, one sample elsewhere.
    auto planePoint = [&](double u, double v, double& px, double& py) {
        return planePointAt(scene.pose, scene.camera, u, v, px, py);
    };
    // Distance inside the picture's border (negative outside), in picture widths.
    auto borderDistance = [&](double px, double py) {
        return std::min(pw / 2 - std::abs(px), ph / 2 - std::abs(py)) / pw;
    };
    // Halves the picture's contrast and lifts it to 120..247.5, so even its dark parts stay
    // brighter than the wall.
    auto content = [&](double px, double py) {
        const double c = 120 + 0.5 * bilinear(picture, (px / pw + 0.5) * picW - 0.5, (py / ph + 0.5) * picH - 0.5);
        // A light printed margin that fades softly into the picture.
        const double k = std::clamp((borderDistance(px, py) - 0.04) / 0.06, 0.0, 1.0);
        // Smoothstep: pure margin up to 0.04 widths from the border, pure picture from 0.10, and
        // an even mix at 0.07. Its slope is zero at both ends, so the margin adds no hard edge of
        // its own.
        const double weight = k * k * (3 - 2 * k);
        return 228 * (1 - weight) + c * weight;
    };
    std::vector<float> value(size_t(w) * h), cover(size_t(w) * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            // The wall stays within 15..66, well below the margin's 228, which gives the border a
            // strong step.
            const double wallValue = 15 + 0.2 * bilinear(wall, x * 320.0 / w, y * 240.0 / h);
            double px = 0, py = 0, qx = 0, qy = 0;
            const bool centre = planePoint(x, y, px, py);
            const bool step = planePoint(x + 1.5, y + 1.5, qx, qy);
            // How far 1.5 pixels right and down reach on the plane. A pixel farther than this from
            // the border cannot straddle it, so one sample is enough.
            const double footprint = std::hypot(qx - px, qy - py) / pw;
            double sum = 0, inside = 0;
            if (!spec.showPicture) {
                inside = 0;
            } else if (centre && step && std::abs(borderDistance(px, py)) > footprint) {
                // The single sample stands for all nine, which keeps the division by 9 below valid
                // for both branches.
                inside = borderDistance(px, py) > 0 ? 9 : 0;
                sum = inside > 0 ? 9 * content(px, py) : 0;
            } else {
                for (int sy = -1; sy <= 1; ++sy)
                    for (int sx = -1; sx <= 1; ++sx) {
                        double sxp, syp;
                        // Samples that miss the plane or the picture are not counted; the wall
                        // fills their share below.
                        if (!planePoint(x + sx / 3.0, y + sy / 3.0, sxp, syp) || borderDistance(sxp, syp) < 0)
                            continue;
                        inside += 1;
                        sum += content(sxp, syp);
                    }
            }
            // With 3 of 9 samples on a margin of 228 and a wall of 30, this is (684 + 180) / 9 =
            // 96, and the coverage is 1/3.
            value[size_t(y) * w + x] = (sum + (9 - inside) * wallValue) / 9;
            cover[size_t(y) * w + x] = inside / 9;
        }
    if (spec.blurSigma > 0) {
        gaussianBlur(value, w, h, spec.blurSigma);
        gaussianBlur(cover, w, h, spec.blurSigma);
    }
    std::mt19937 random(spec.seed * 7919u + 17u);
    std::normal_distribution<double> noise(0.0, spec.noiseSigma);
    scene.grey.resize(size_t(w) * h);
    scene.rgba.resize(size_t(w) * h * 4);
    for (size_t i = 0; i < scene.grey.size(); ++i) {
        const double g = value[i] + (spec.noiseSigma > 0 ? noise(random) : 0.0);
        scene.grey[i] = toByte(g);
        // The picture is warm, the wall cool; the grey image is their luma.
        const double c = cover[i];
        // One noise value serves all three channels. Under the usual 0.299, 0.587, 0.114 luma
        // weights the offsets add about 1 on the picture and 0.4 on the wall, so the luma stays
        // close to g.
        scene.rgba[4 * i + 0] = toByte(g + 14 * c - 6 * (1 - c));
        scene.rgba[4 * i + 1] = toByte(g - 2 * c + 1 * (1 - c));
        scene.rgba[4 * i + 2] = toByte(g - 18 * c + 14 * (1 - c));
        scene.rgba[4 * i + 3] = 255;
    }

    // Each side is the mean of its two corners, so a tilted picture can reach past the box. The
    // default spec gives 127.8 and 511.8, hence x0 = 128 and a width of 384.
    const double left = (scene.corners[0][0] + scene.corners[3][0]) / 2;
    const double right = (scene.corners[1][0] + scene.corners[2][0]) / 2;
    const double top = (scene.corners[0][1] + scene.corners[1][1]) / 2;
    const double bottom = (scene.corners[2][1] + scene.corners[3][1]) / 2;
    const int x0 = int(std::lround(left)) + spec.boxOffset[0], y0 = int(std::lround(top)) + spec.boxOffset[1];
    const int x1 = int(std::lround(right)) + spec.boxOffset[2], y1 = int(std::lround(bottom)) + spec.boxOffset[3];
    scene.box = imageprocessing::ImageRect{x0, y0, x1 - x0, y1 - y0};
    return scene;
}

double rotationAngleDegrees(const SO3<double>& a, const SO3<double>& b) {
    const Matrix<3, 3, double> m = a.m_matrix.transpose() * b.m_matrix;
    // The trace of a rotation is 1 + 2 cos(angle). Rounding can push the cosine just past 1, where
    // acos would return NaN, hence the clamp.
    const double c = std::clamp((m[0][0] + m[1][1] + m[2][2] - 1) / 2, -1.0, 1.0);
    return std::acos(c) * 180 / std::numbers::pi;
}

} // namespace orvanta::vision::tracking::testsupport
