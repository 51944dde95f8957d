/*
 * Checks the rectification matrix on its own and the whole GPU path against a CPU reference.
 * Synthetic NV12 frames go through skewGridGPU into a small output, and compareWithReference
 * recomputes the pixels with the same perspective map in double precision. Further tests pin exact
 * reproduction of the luma, reuse of GL objects, failure results and the behaviour once the GL
 * thread has stopped. Where one task serves several requests their order matters, because
 * textureSize and framebufferWidth report what earlier requests left behind.
 */
#include "vision/visualtracking/building/gpubackgroundsubtract.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "vision/visualtracking/building/testsupport/glschedulertest.h"

namespace orvanta::vision::tracking {
namespace {

using imageprocessing::ImageDimensions;
using imageprocessing::MutableViewF;
using imageprocessing::SharedImage;
using imageprocessing::ViewF;
using numerics::SE3;
using numerics::Vector;

// Order is fx, fy, cx, cy. A point straight ahead lands at (319.5, 239.5), half a pixel off the
// middle of a 640 x 480 frame whose edges lie at 0 and 640.
const Camera kCamera{500.0, 500.0, 319.5, 239.5};

// Rotation about x by tilt and about z by spin (radians), origin at (tx, ty, depth).
SE3<double> pose(double tiltDegrees, double spinDegrees, double depth, double tx = 0, double ty = 0) {
    const double t = tiltDegrees * M_PI / 180, s = spinDegrees * M_PI / 180;
    const double ct = std::cos(t), st = std::sin(t), cs = std::cos(s), ss = std::sin(s);
    // The product Rz(spin) * Rx(tilt): the plane is tilted first and then spun about the optical
    // axis. The third column is the plane's normal in camera coordinates, so a tilt of 90 degrees
    // leaves it without a z component.
    const numerics::Matrix<3, 3, double> r(cs, -ss * ct, ss * st, ss, cs * ct, -cs * st, 0.0, st, ct);
    return SE3<double>(numerics::SO3<double>(r), Vector<3, double>(tx, ty, depth));
}

// A textured NV12 frame: luma and interleaved chroma at the same stride.
struct NV12Frame {
    // Aggregate initialisation relies on this member order: width, height, stride, bytes.
    unsigned width, height;
    int32_t stride;
    std::vector<uint8_t> bytes;
    const uint8_t* luma() const { return bytes.data(); }
    // Chroma starts right after height full luma rows, padding included, so the offset counts
    // stride and not width.
    const uint8_t* chroma() const { return bytes.data() + size_t(stride) * height; }
    ViewF<0> lumaView() const { return ViewF<0>(ImageDimensions{width, height, 0, 0}, 8, stride, luma()); }
};

NV12Frame texturedFrame(unsigned width, unsigned height, int32_t stride) {
    // Chroma adds half as many rows as luma, hence the 3 / 2. Bytes beyond the image width keep
    // 0xAB, so code that takes the width for the stride reads visibly wrong values.
    NV12Frame f{width, height, stride, std::vector<uint8_t>(size_t(stride) * height * 3 / 2 + stride, 0xAB)};
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            // A smooth wave plus a checkerboard of 40 x 30 cells, giving both gradients and hard
            // edges. The range is 128 - 70 - 25 = 33 to 128 + 70 + 25 = 223, so the clamp does not
            // flatten the pattern.
            const double v = 128 + 70 * std::sin(x / 9.0) * std::cos(y / 13.0) + ((x / 40 + y / 30) % 2 ? 25 : -25);
            f.bytes[size_t(y) * stride + x] = uint8_t(std::clamp(v, 0.0, 255.0));
        }
    uint8_t* cc = f.bytes.data() + size_t(stride) * height;
    for (unsigned y = 0; y < height / 2; ++y)
        for (unsigned x = 0; x < width / 2; ++x) {
            // Cb varies smoothly between 68 and 188 while Cr is a sawtooth from 100 to 217, so
            // swapped channels cannot pass for each other.
            cc[size_t(y) * stride + 2 * x] = uint8_t(128 + 60 * std::sin(x / 7.0 + y / 17.0));
            cc[size_t(y) * stride + 2 * x + 1] = uint8_t(100 + 3 * ((x * 7 + y * 3) % 40));
        }
    return f;
}

// Bilinear sample of a plane in texel units, centres at integers, clamped.
double sample(const uint8_t* plane, int32_t stride, unsigned width, unsigned height, unsigned bpp, unsigned channel,
              double x, double y) {
    // Clamping the position repeats the border texel, as GL_CLAMP_TO_EDGE does. It also makes x
    // and y non-negative, which the truncation to unsigned below needs in order to act as floor.
    x = std::clamp(x, 0.0, double(width - 1));
    y = std::clamp(y, 0.0, double(height - 1));
    const unsigned x0 = unsigned(x), y0 = unsigned(y);
    // On the last column x0 + 1 would leave the plane. The weight fx is 0 there, so repeating the
    // column does not alter the result.
    const unsigned x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
    const double fx = x - x0, fy = y - y0;
    auto at = [&](unsigned xx, unsigned yy) { return double(plane[size_t(yy) * stride + xx * bpp + channel]); };
    // Each neighbour is weighted by its closeness: x = 2.25 takes 0.75 of column 2 and 0.25 of
    // column 3, and y blends the two rows likewise.
    return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) + fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
}

// Tallies for one output image. Pixels in the thin band around the frame's border enter neither
// seen nor unseen, so the two need not add up to the image size.
struct Comparison {
    size_t seen = 0, withinTwo = 0, unseen = 0, unseenNonZero = 0;
    int worst = 0;
};

// The same perspective map in double precision: each output pixel centre is a
// plane point; its camera point u, v (fx x + cx, fy y + cy: the quad's corner
// -cx / fx is texture coordinate 0, so image edges lie at 0 and W, H) is sampled
// bilinearly, luma at (u - 0.5, v - 0.5), chroma at (u / 2 - 0.5, v / 2 - 0.5).
Comparison compareWithReference(const NV12Frame& frame, const SE3<double>& p, const Vector<3, double> c[3],
                                const SharedImage<0, 0>& output) {
    Comparison result;
    // The array holds corners 0, 1 and 3, so c[2] is corner 3 and the opposite corner is derived.
    // With (-1, -0.75), (1, -0.75) and (-1, 0.75) it becomes (1, 0.75).
    const double c2x = c[1][0] + c[2][0] - c[0][0], c2y = c[1][1] + c[2][1] - c[0][1];
    // In frame pixels. Within this distance of the border, rounding in the GPU's float arithmetic
    // may decide either way.
    const double margin = 0.02;
    for (unsigned j = 0; j < output.height(); ++j) {
        for (unsigned i = 0; i < output.width(); ++i) {
            // The half moves to the pixel's centre: for a width of 256 over x from -1 to 1, column
            // 0 samples x = -1 + 0.5 * 2 / 256 = -0.99609375.
            const double x = c[0][0] + (i + 0.5) * (c2x - c[0][0]) / output.width();
            const double y = c[0][1] + (j + 0.5) * (c2y - c[0][1]) / output.height();
            const Vector<3, double> X = p.transform(Vector<3, double>(x, y, 0.0));
            const double u = kCamera.fx * X[0] / X[2] + kCamera.cx;
            const double v = kCamera.fy * X[1] / X[2] + kCamera.cy;
            const uint8_t* out = output.row(j) + 4 * i;
            // The depth test is needed because a point behind the camera also projects to finite u
            // and v, mirrored, and could fall inside the frame.
            const bool inside =
                X[2] > 0 && u > margin && v > margin && u < frame.width - margin && v < frame.height - margin;
            // Not the negation of inside: the margin is applied outwards here, which leaves the
            // undecided band between the two.
            const bool outside =
                X[2] <= 0 || u < -margin || v < -margin || u > frame.width + margin || v > frame.height + margin;
            if (outside) {
                ++result.unseen;
                result.unseenNonZero += (out[0] | out[1] | out[2] | out[3]) != 0;
                continue;
            }
            if (!inside)
                continue; // on the border of the seen region: coverage is the rasteriser's call
            // Texel i has its centre at i + 0.5 in image coordinates, hence the half subtracted
            // for sample. At u = 100 luma is read at 99.5 and the half-size chroma plane at 49.5.
            const double expected[4] = {
                sample(frame.luma(), frame.stride, frame.width, frame.height, 1, 0, u - 0.5, v - 0.5),
                sample(frame.chroma(), frame.stride, frame.width / 2, frame.height / 2, 2, 0, u / 2 - 0.5, v / 2 - 0.5),
                sample(frame.chroma(), frame.stride, frame.width / 2, frame.height / 2, 2, 1, u / 2 - 0.5, v / 2 - 0.5),
                255.0};
            // A pixel is judged by its worst channel, so one bad channel is enough to drop it from
            // withinTwo.
            int worst = 0;
            for (int k = 0; k < 4; ++k)
                worst = std::max(worst, int(std::lround(std::fabs(out[k] - expected[k]))));
            ++result.seen;
            result.withinTwo += worst <= 2;
            result.worst = std::max(result.worst, worst);
        }
    }
    return result;
}

// The fixture supplies the scheduler and the GL thread behind it.
class SkewGridGPU : public testsupport::GLSchedulerTest {};

// Needs no GL context: the matrix is applied by hand to quad vertices and compared with an
// explicit intersection of ray and plane.
TEST(SkewGridMatrix, MapsPlanePointsOntoTheViewportLikeADoublePrecisionChain) {
    const Vector<3, double> corners[3] = {{-1.0, -0.75, 0.0}, {1.0, -0.75, 0.0}, {-1.0, 0.75, 0.0}};
    for (const SE3<double>& p : {pose(0, 0, 2.0), pose(45, 30, 2.5, 0.2, -0.1), pose(60, -120, 3.0, -0.4, 0.3)}) {
        float mvp[16];
        ASSERT_TRUE(skewGridMatrix(p, corners, mvp));
        // A quad vertex: the camera ray through a pixel, on the plane z = 1.
        for (const auto& [u, v] : std::vector<std::pair<double, double>>{{10, 20}, {600, 400}, {320, 100}}) {
            // The same homogeneous vertex the quad uses, a ray direction at z = 1. For u = 600 the
            // x component is (600 - 319.5) / 500 = 0.561.
            const double q[4] = {(u - kCamera.cx) / kCamera.fx, (v - kCamera.cy) / kCamera.fy, 1, 1};
            double clip[4] = {};
            for (int r = 0; r < 4; ++r)
                for (int k = 0; k < 4; ++k)
                    clip[r] += double(mvp[4 * k + r]) * q[k]; // column-major
            // Where the ray meets the plane, in plane coordinates.
            const Vector<3, double> ray(q[0], q[1], 1.0);
            const auto& R = p.rotation().matrix();
            const Vector<3, double> n(R[0][2], R[1][2], R[2][2]);
            // Points on the plane satisfy n * X = n * translation. Putting X = k * ray into that
            // gives the distance along the ray.
            const double k = (n * p.translation()) / (n * ray);
            const Vector<3, double> plane = p.inverse().transform(ray * k);
            // The rectangle is 2 wide and 1.5 high, so corner 0 maps to (-1, -1) and the opposite
            // corner to (1, 1).
            const double ndcX = 2 * (plane[0] - corners[0][0]) / 2.0 - 1;
            const double ndcY = 2 * (plane[1] - corners[0][1]) / 1.5 - 1;
            EXPECT_NEAR(clip[0] / clip[3], ndcX, 1e-5);
            EXPECT_NEAR(clip[1] / clip[3], ndcY, 1e-5);
            // The ratios above would hold for any scaling of the matrix. Pinning w itself fixes
            // the scale and the sign, and the sign decides what is clipped.
            EXPECT_NEAR(clip[3], n * ray, 1e-5); // perspective-correct interpolation
        }
    }
    float mvp[16];
    // Corners 0 and 1 coincide, which would mean dividing by a zero width.
    const Vector<3, double> flat[3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0}};
    EXPECT_FALSE(skewGridMatrix(pose(10, 0, 2), flat, mvp));    // no width
    // The cosine of M_PI / 2 is about 6e-17 in double precision, so a comparison with exact zero
    // would not catch this pose.
    EXPECT_FALSE(skewGridMatrix(pose(90, 0, 2), corners, mvp)); // plane seen edge on
}

// Runs poses from face on to a 60 degree tilt through one task, so the later cases also cover
// reused textures, program and framebuffer.
TEST_F(SkewGridGPU, MatchesADoublePrecisionReferenceOverAPoseTable) {
    const NV12Frame frame = texturedFrame(640, 480, 640);
    const Vector<3, double> corners[3] = {{-1.0, -0.75, 0.0}, {1.0, -0.75, 0.0}, {-1.0, 0.75, 0.0}};
    struct Case {
        double tilt, spin, depth, tx, ty;
    };
    const Case cases[] = {
        {0, 0, 2.2, 0, 0},         {20, 15, 2.5, 0.1, 0},      {35, -40, 2.8, 0, 0.1}, {45, 90, 3.0, -0.2, 0.1},
        {60, 10, 3.2, 0, 0},       {60, -150, 3.5, 0.1, -0.2}, {30, 0, 2.0, 0.9, 0}, // partly visible: off to the right
        {50, 200, 2.2, -0.6, 0.5},                                                   // partly visible, tilted
    };
    GPUBackgroundSubtract task(m_scheduler.get());
    size_t seen = 0, withinTwo = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "tilt " << c.tilt << " spin " << c.spin);
        const SE3<double> p = pose(c.tilt, c.spin, c.depth, c.tx, c.ty);
        SharedImage<0, 0> output(ImageDimensions{256, 192, 0, 0}, IMG_YCC | 32);
        ASSERT_TRUE(skewGridGPU(task, frame.lumaView(), frame.chroma(), p, output, corners, kCamera));
        const Comparison r = compareWithReference(frame, p, corners, output);
        // Keeps a case from passing with hardly any pixel compared; the output has 256 * 192 =
        // 49152 of them.
        EXPECT_GT(r.seen, 1000u);
        // A few levels of slack for the GPU's limited filter precision, which shows most at the
        // checkerboard's hard edges.
        EXPECT_LE(r.worst, 6);
        EXPECT_EQ(r.unseenNonZero, 0u) << "of " << r.unseen;
        seen += r.seen;
        withinTwo += r.withinTwo;
    }
    // Judged over the whole table and not per pose, so a small partly visible case does not carry
    // undue weight.
    EXPECT_GE(double(withinTwo), 0.995 * double(seen)) << withinTwo << " of " << seen;
    // 1024 is the smallest power of two that holds the frame's 640 pixel side.
    EXPECT_EQ(task.textureSize(), 1024u);
}

TEST_F(SkewGridGPU, FaceOnOverTheWholeViewReproducesTheLuma) {
    // Plane at depth 2 facing the camera; the rectangle covers exactly the
    // camera's view, and the output has the frame's size.
    const NV12Frame frame = texturedFrame(320, 240, 352); // padded rows
    // The principal point is the exact middle of the 320 x 240 frame, so the view is symmetric
    // about the axis.
    const Camera camera{300.0, 300.0, 160.0, 120.0};
    const double d = 2.0;
    // Undoes the projection at depth d: x = 160 / 300 * 2 = 1.0667 projects back to 300 * 1.0667 /
    // 2 + 160 = 320, the right edge of the frame.
    const Vector<3, double> corners[3] = {{-160.0 / 300 * d, -120.0 / 300 * d, 0.0},
                                          {160.0 / 300 * d, -120.0 / 300 * d, 0.0},
                                          {-160.0 / 300 * d, 120.0 / 300 * d, 0.0}};
    GPUBackgroundSubtract task(m_scheduler.get());
    SharedImage<0, 0> output(ImageDimensions{320, 240, 0, 0}, IMG_YCC | 32);
    ASSERT_TRUE(skewGridGPU(task, frame.lumaView(), frame.chroma(), pose(0, 0, d), output, corners, camera));
    int worst = 0;
    for (unsigned y = 0; y < 240; ++y)
        for (unsigned x = 0; x < 320; ++x) {
            worst = std::max(worst, std::abs(int(output.row(y)[4 * x]) - int(frame.luma()[y * 352 + x])));
            ASSERT_EQ(output.row(y)[4 * x + 3], 255);
        }
    // Zero tolerance is possible because output pixel i falls on u = i + 0.5, the centre of texel
    // i, where the bilinear filter gives that texel the full weight.
    EXPECT_EQ(worst, 0);
    EXPECT_EQ(task.textureSize(), 512u);
}

TEST_F(SkewGridGPU, EdgeCases) {
    GPUBackgroundSubtract task(m_scheduler.get());
    const Vector<3, double> corners[3] = {{-1.0, -0.75, 0.0}, {1.0, -0.75, 0.0}, {-1.0, 0.75, 0.0}};
    // A flat grey frame reads back unconverted inside the seen area.
    NV12Frame grey{640, 480, 640, std::vector<uint8_t>(640 * 480 * 3 / 2, 128)};
    SharedImage<0, 0> output(ImageDimensions{64, 48, 0, 0}, IMG_YCC | 32);
    ASSERT_TRUE(skewGridGPU(task, grey.lumaView(), grey.chroma(), pose(20, 10, 2.5), output, corners, kCamera));
    // Pixel (32, 24) lies next to the rectangle's centre, which this pose keeps well inside the
    // view.
    EXPECT_EQ(output.row(24)[4 * 32], 128);
    EXPECT_EQ(output.row(24)[4 * 32 + 1], 128);
    EXPECT_EQ(output.row(24)[4 * 32 + 2], 128);
    EXPECT_EQ(output.row(24)[4 * 32 + 3], 255);
    EXPECT_EQ(task.textureSize(), 1024u);
    EXPECT_EQ(task.framebufferWidth(), 64u);

    // Entirely outside the view: all zero. A smaller frame reuses the
    // textures; another output size renews the renderbuffers.
    NV12Frame small{320, 240, 320, std::vector<uint8_t>(320 * 240 * 3 / 2, 200)};
    SharedImage<0, 0> other(ImageDimensions{40, 30, 0, 0}, IMG_YCC | 32);
    // Moved 50 units sideways at depth 2, the rectangle's nearest edge projects to u = 500 * 49 /
    // 2 + 319.5 = 12569.5, far beyond the 320 pixel frame. Seeing nothing still counts as success.
    ASSERT_TRUE(skewGridGPU(task, small.lumaView(), small.chroma(), pose(0, 0, 2.0, 50.0, 0), other, corners, kCamera));
    // Walks bytes, not pixels: 40 pixels of 4 bytes make 160.
    for (unsigned y = 0; y < 30; ++y)
        for (unsigned x = 0; x < 160; ++x)
            ASSERT_EQ(other.row(y)[x], 0);
    // Textures grow but do not shrink with a smaller frame, whereas the framebuffer follows the
    // output size exactly.
    EXPECT_EQ(task.textureSize(), 1024u);
    EXPECT_EQ(task.framebufferWidth(), 40u);

    // Failures report false: no chroma, a plane seen edge on, no scheduler.
    EXPECT_FALSE(skewGridGPU(task, grey.lumaView(), nullptr, pose(20, 10, 2.5), output, corners, kCamera));
    EXPECT_FALSE(skewGridGPU(task, grey.lumaView(), grey.chroma(), pose(90, 0, 2.5), output, corners, kCamera));
    // Without a scheduler runRequest gives up before any GL call.
    GPUBackgroundSubtract unscheduled(nullptr);
    EXPECT_FALSE(skewGridGPU(unscheduled, grey.lumaView(), grey.chroma(), pose(20, 10, 2.5), output, corners, kCamera));
    // A frame larger than the driver's textures.
    GLint maximum = 0;
    // The limit can only be queried where the context is current. The call has to finish first,
    // since the lambda writes to a local variable that the next line reads.
    gl()->run([&] { glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maximum); }, true);
    const unsigned huge = unsigned(maximum) + 2;
    // Four luma rows and two chroma rows, so the frame is complete and its width is the reason for
    // the refusal.
    std::vector<uint8_t> wide(size_t(huge) * 4 * 3 / 2, 0);
    const ViewF<0> wideLuma(ImageDimensions{huge, 4, 0, 0}, 8, int32_t(huge), wide.data());
    EXPECT_FALSE(
        skewGridGPU(task, wideLuma, wide.data() + size_t(huge) * 4, pose(0, 0, 2.0), output, corners, kCamera));
}

// Uses its own thread and scheduler, because stopping the fixture's would break its teardown.
TEST_F(SkewGridGPU, AStoppedGLThreadFailsTheRequestWithoutHanging) {
    platform::gl::GLThread thread("StoppingGL");
    GLScheduler scheduler(thread);
    // Held by pointer so that the test can destroy the task at a chosen moment, while the
    // scheduler still exists.
    auto task = std::make_unique<GPUBackgroundSubtract>(&scheduler);
    NV12Frame grey{64, 48, 64, std::vector<uint8_t>(64 * 48 * 3 / 2, 90)};
    const Vector<3, double> corners[3] = {{-1.0, -0.75, 0.0}, {1.0, -0.75, 0.0}, {-1.0, 0.75, 0.0}};
    SharedImage<0, 0> output(ImageDimensions{32, 24, 0, 0}, IMG_YCC | 32);
    // This plane projects to u from 269.5 to 369.5, outside the 64 pixel frame. The request is
    // there to create GL objects, not to check pixels.
    ASSERT_TRUE(skewGridGPU(*task, grey.lumaView(), grey.chroma(), pose(0, 0, 10), output, corners, kCamera));
    EXPECT_EQ(task->framebufferWidth(), 32u);
    thread.stop(); // the GL thread frees the task's objects before its context goes
    EXPECT_EQ(task->framebufferWidth(), 0u);
    // runRequest clears its result flags first, so a request whose doWork never runs cannot report
    // the success of the earlier one.
    EXPECT_FALSE(skewGridGPU(*task, grey.lumaView(), grey.chroma(), pose(0, 0, 10), output, corners, kCamera));
    // The task holds no GL names by now, so its destructor has nothing to schedule on the stopped
    // thread.
    task.reset(); // its GL objects went with the context; nothing is run
}

} // namespace
} // namespace orvanta::vision::tracking
