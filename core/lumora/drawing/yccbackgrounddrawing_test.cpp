// The camera background: frame-buffer sizes, frames that do not fit refused, the colours drawn against
// video-range BT.601 computed here, the first row at the top, fading, nothing before the first upload, GL state
// put back, and the clean-up warning.

#include "core/lumora/drawing/yccbackgrounddrawing.h"

#include "core/lumora/testsupport/logcapture.h"
#include "vision/imageprocess/arm/conversion.h"
#include "platform/gl/testsupport/gltestsupport.h"
#include "vision/graphics/render/rendertestsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace orvanta::lumora {
namespace {

using testsupport::LogCapture;

struct Ycc {
    int y, cb, cr;
};

std::array<int, 3> bt601(const Ycc& c, double alpha = 1.0) {
    const double y = (c.y - 16) * 255.0 / 219.0;
    const double cb = (c.cb - 128) * 255.0 / 224.0;
    const double cr = (c.cr - 128) * 255.0 / 224.0;
    const double rgb[3] = {y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb};
    std::array<int, 3> out{};
    for (int i = 0; i < 3; ++i)
        out[i] = static_cast<int>(std::lround(std::clamp(rgb[i], 0.0, 255.0) * alpha));
    return out;
}

// A w x h frame in four quadrants of flat colour: top-left, top-right, bottom-left, bottom-right.
struct QuadrantFrame {
    QuadrantFrame(unsigned w, unsigned h, const std::array<Ycc, 4>& colours)
        : width(w), height(h), luma(w * h), chroma(w * h / 2) {
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x)
                luma[y * w + x] = static_cast<uint8_t>(colours[quadrant(x, y)].y);
        for (unsigned y = 0; y < h / 2; ++y)
            for (unsigned x = 0; x < w / 2; ++x) {
                const Ycc& c = colours[quadrant(2 * x, 2 * y)];
                chroma[y * w + 2 * x] = static_cast<uint8_t>(c.cb);
                chroma[y * w + 2 * x + 1] = static_cast<uint8_t>(c.cr);
            }
    }
    int quadrant(unsigned x, unsigned y) const { return (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0); }
    vision::tracking::Frame frame() const {
        vision::tracking::Frame f;
        f.width = width;
        f.height = height;
        f.stride = width;
        f.monoBytes = luma.data();
        f.chromaBytes = chroma.data();
        return f;
    }
    unsigned width, height;
    std::vector<uint8_t> luma, chroma;
};

TEST(YCCBackgroundDrawing, BufferSizesAndFramesThatDoNotFit) {
    YCCBackgroundDrawingManager drawer(640, 480);
    EXPECT_EQ(drawer.frameBufferSize(), 460800u);
    EXPECT_EQ(drawer.cbcrOffset(), 307200u);
    EXPECT_EQ(drawer.cbcrBufferSize(), 153600u);
    uint8_t* buffer = drawer.allocateFrameBuffer();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 64, 0u);
    std::fill(buffer, buffer + drawer.frameBufferSize(), 7);

    std::vector<uint8_t> luma(704 * 480, 1), chroma(704 * 240, 2);
    vision::tracking::Frame frame;
    frame.width = 640;
    frame.height = 480;
    frame.stride = 640;
    frame.monoBytes = luma.data();
    frame.chromaBytes = chroma.data();
    EXPECT_TRUE(drawer.copyFrameIntoBuffer(frame, buffer));
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[307199], 1);
    EXPECT_EQ(buffer[307200], 2);
    EXPECT_EQ(buffer[460799], 2);

    LogCapture log;
    struct Case {
        const char* what;
        uint32_t width, height, stride;
        bool chroma;
    };
    for (const Case& c : {Case{"no chroma", 640, 480, 640, false}, Case{"smaller", 320, 240, 320, true},
                          Case{"wider", 704, 480, 704, true}, Case{"rows shorter than the width", 640, 480, 600, true}}) {
        std::fill(buffer, buffer + drawer.frameBufferSize(), 7);
        frame.width = c.width;
        frame.height = c.height;
        frame.stride = c.stride;
        frame.chromaBytes = c.chroma ? chroma.data() : nullptr;
        EXPECT_FALSE(drawer.copyFrameIntoBuffer(frame, buffer)) << c.what;
        EXPECT_TRUE(std::all_of(buffer, buffer + drawer.frameBufferSize(), [](uint8_t b) { return b == 7; }))
            << c.what;
    }
    // A run of refused frames is logged once, not once a frame.
    EXPECT_EQ(log.records().size(), 1u);

    // Padded rows, as cameras deliver them: the pixels are copied, the padding (255) is not.
    for (uint32_t y = 0; y < 480; ++y)
        for (uint32_t x = 0; x < 704; ++x)
            luma[y * 704 + x] = x < 640 ? static_cast<uint8_t>((x + y) % 200) : 255;
    for (uint32_t y = 0; y < 240; ++y)
        for (uint32_t x = 0; x < 704; ++x)
            chroma[y * 704 + x] = x < 640 ? static_cast<uint8_t>((3 * x + y) % 200) : 255;
    frame.width = 640;
    frame.height = 480;
    frame.stride = 704;
    frame.chromaBytes = chroma.data();
    ASSERT_TRUE(drawer.copyFrameIntoBuffer(frame, buffer));
    bool lumaRight = true, chromaRight = true;
    for (uint32_t y = 0; y < 480; ++y)
        for (uint32_t x = 0; x < 640; ++x)
            lumaRight = lumaRight && buffer[y * 640 + x] == (x + y) % 200;
    for (uint32_t y = 0; y < 240; ++y)
        for (uint32_t x = 0; x < 640; ++x)
            chromaRight = chromaRight && buffer[307200 + y * 640 + x] == (3 * x + y) % 200;
    EXPECT_TRUE(lumaRight);
    EXPECT_TRUE(chromaRight);

    // After a good frame, the next refused one is logged again.
    frame.chromaBytes = nullptr;
    EXPECT_FALSE(drawer.copyFrameIntoBuffer(frame, buffer));
    EXPECT_EQ(log.records().size(), 2u);
    drawer.freeFrameBuffer(buffer);
}

class BackgroundGLTest : public platform::gl::testing::GLTest {};

TEST_F(BackgroundGLTest, DrawsVideoRangeColoursFirstRowUpAndFades) {
    // Grey, mid-red, a blue and a near-white; plus the extremes of video range.
    const std::array<Ycc, 4> colours = {Ycc{126, 128, 128}, Ycc{81, 90, 240}, Ycc{41, 240, 110}, Ycc{235, 128, 128}};
    const QuadrantFrame source(64, 48, colours);
    LogCapture log;
    onGL([&] {
        graphics::render::testing::OffscreenTarget target(64, 48);
        YCCBackgroundDrawingManager drawer(64, 48);
        uint8_t* buffer = drawer.allocateFrameBuffer();
        ASSERT_TRUE(drawer.copyFrameIntoBuffer(source.frame(), buffer));

        // Nothing is drawn before the first upload.
        drawer.drawLastFrame(buffer, 1.0, 0);
        EXPECT_EQ(target.pixel(10, 10)[3], 0);

        glEnable(GL_BLEND);
        glEnable(GL_DEPTH_TEST);
        glUseProgram(0); // whatever earlier tests on this GL thread left bound
        GLint programBefore = -1;
        glGetIntegerv(GL_CURRENT_PROGRAM, &programBefore);
        for (double alpha : {1.0, 0.5}) {
            drawer.drawLastFrame(buffer, alpha, alpha == 1.0 ? 1 : 0);
            EXPECT_TRUE(glIsEnabled(GL_BLEND));
            EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
            GLint program = -1;
            glGetIntegerv(GL_CURRENT_PROGRAM, &program);
            EXPECT_EQ(program, programBefore);
            // GL rows count from the bottom: the frame's top-left quadrant is at the view's top left.
            const std::pair<int, int> centres[4] = {{16, 36}, {48, 36}, {16, 12}, {48, 12}};
            for (int q = 0; q < 4; ++q) {
                const auto got = target.pixel(centres[q].first, centres[q].second);
                const auto want = bt601(colours[q], alpha);
                for (int i = 0; i < 3; ++i)
                    EXPECT_NEAR(got[i], want[i], 2) << "quadrant " << q << " channel " << i << " alpha " << alpha;
                EXPECT_EQ(got[3], 255);
            }
        }
        drawer.cleanUpGL();
        drawer.freeFrameBuffer(buffer);
        glDisable(GL_BLEND);
        glDisable(GL_DEPTH_TEST);
    });
    EXPECT_FALSE(log.contains("Failed to call cleanUpGL"));
}

TEST(YCCBackgroundDrawing, FrameBufferToRgbImage) {
    const std::array<Ycc, 4> colours = {Ycc{126, 128, 128}, Ycc{81, 90, 240}, Ycc{41, 240, 110}, Ycc{235, 128, 128}};
    const QuadrantFrame source(64, 48, colours);
    YCCBackgroundDrawingManager drawer(64, 48);
    uint8_t* buffer = drawer.allocateFrameBuffer();
    ASSERT_TRUE(drawer.copyFrameIntoBuffer(source.frame(), buffer));
    const imageprocessing::SharedImage<0, 0> rgb = drawer.frameBufferToRgbImage(buffer);
    drawer.freeFrameBuffer(buffer);
    ASSERT_EQ(rgb.width(), 64u);
    ASSERT_EQ(rgb.height(), 48u);
    EXPECT_EQ(rgb.format() & 0xff, 24);
    // The image converter's colours of the camera's own planes, quadrant by quadrant, first row at the top: the
    // buffer's planes were found where the copy put them.
    std::vector<uint8_t> direct(64 * 48 * 3);
    imageprocessing::convertYccIphoneFormatToRgb(direct.data(), 64 * 3, source.luma.data(), source.chroma.data(), 64,
                                                 48, 64);
    const std::pair<int, int> centres[4] = {{16, 12}, {48, 12}, {16, 36}, {48, 36}};
    for (int q = 0; q < 4; ++q) {
        const uint8_t* p = rgb.data() + centres[q].second * rgb.stride() + centres[q].first * 3;
        const uint8_t* want = &direct[(centres[q].second * 64 + centres[q].first) * 3];
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(p[i], want[i]) << "quadrant " << q << " channel " << i;
    }
    // The four quadrants differ, so a swapped or misplaced plane would show.
    EXPECT_NE(rgb.data()[12 * rgb.stride() + 16 * 3 + 1], rgb.data()[12 * rgb.stride() + 48 * 3 + 1]);
    EXPECT_NE(rgb.data()[36 * rgb.stride() + 16 * 3 + 2], rgb.data()[12 * rgb.stride() + 16 * 3 + 2]);
    // The converter takes widths in multiples of 32 only: another size is refused, not aborted on.
    YCCBackgroundDrawingManager odd(40, 30);
    uint8_t* oddBuffer = odd.allocateFrameBuffer();
    EXPECT_THROW(odd.frameBufferToRgbImage(oddBuffer), std::logic_error);
    odd.freeFrameBuffer(oddBuffer);
}

// The training view: the grey picture at 40 % over white across the view, the colour picture as a quad at its pose;
// nothing with one picture missing; GL made anew after a release; the GL state put back.
TEST_F(BackgroundGLTest, TrainingImageDrawnOverFadedGreyPicture) {
    imageprocessing::SharedImage<0, 0> grey(64, 48, 8);
    for (unsigned y = 0; y < 48; ++y)
        std::fill_n(grey.data() + y * grey.stride(), 64, uint8_t(100));
    imageprocessing::SharedImage<0, 0> colour(16, 16, 32);
    for (unsigned y = 0; y < 16; ++y)
        for (unsigned x = 0; x < 16; ++x) {
            uint8_t* p = colour.data() + y * colour.stride() + x * 4;
            p[0] = 200, p[1] = 30, p[2] = 10, p[3] = 0; // alpha is ignored: the picture is opaque
        }
    augmentations::Matrix4d projection = augmentations::Matrix4d::identity();
    onGL([&] {
        graphics::render::testing::OffscreenTarget target(64, 48);
        YCCBackgroundDrawingManager drawer(64, 48);
        drawer.setTrainingImages(grey, imageprocessing::SharedImage<0, 0>(), augmentations::SE3d(), 16.0f);
        drawer.drawTrainingImage(projection);
        EXPECT_EQ(target.pixel(32, 24)[3], 0) << "one picture missing: nothing drawn";

        // 16 pixels at 16 a unit: a quad one unit wide, the middle half of the view.
        drawer.setTrainingImages(grey, colour, augmentations::SE3d(), 16.0f);
        glEnable(GL_BLEND);
        glDepthFunc(GL_LEQUAL);
        glUseProgram(0);
        for (int round = 0; round < 2; ++round) {
            target.clear();
            drawer.drawTrainingImage(projection);
            const auto middle = target.pixel(32, 24), edge = target.pixel(3, 3);
            EXPECT_NEAR(middle[0], 200, 1);
            EXPECT_NEAR(middle[1], 30, 1);
            EXPECT_NEAR(middle[2], 10, 1);
            EXPECT_EQ(middle[3], 255);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(edge[i], 0.4 * 100 + 0.6 * 255, 2) << "channel " << i;
            EXPECT_TRUE(glIsEnabled(GL_BLEND));
            EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
            GLint depthFunc = 0, program = -1;
            glGetIntegerv(GL_DEPTH_FUNC, &depthFunc);
            glGetIntegerv(GL_CURRENT_PROGRAM, &program);
            EXPECT_EQ(depthFunc, GL_LEQUAL);
            EXPECT_EQ(program, 0);
            drawer.releaseTrainingImageGL(); // the next round makes textures and programs anew
        }
        drawer.releaseTrainingImageGL(); // nothing left to release: no effect
        drawer.clearTrainingImages();
        target.clear();
        drawer.drawTrainingImage(projection);
        EXPECT_EQ(target.pixel(32, 24)[3], 0) << "cleared: nothing drawn";
        drawer.cleanUpGL();
        glDisable(GL_BLEND);
        glDepthFunc(GL_LESS);
    });
}

TEST_F(BackgroundGLTest, DestroyingWithoutCleanUpWarns) {
    LogCapture log;
    const QuadrantFrame source(8, 8, {Ycc{16, 128, 128}, Ycc{16, 128, 128}, Ycc{16, 128, 128}, Ycc{16, 128, 128}});
    onGL([&] {
        graphics::render::testing::OffscreenTarget target(8, 8);
        auto drawer = std::make_unique<YCCBackgroundDrawingManager>(8, 8);
        uint8_t* buffer = drawer->allocateFrameBuffer();
        drawer->copyFrameIntoBuffer(source.frame(), buffer);
        drawer->drawLastFrame(buffer, 1.0, 1);
        drawer->freeFrameBuffer(buffer);
        drawer.reset();
    });
    EXPECT_TRUE(log.contains("Failed to call cleanUpGL before destroying BackgroundDrawingManager"));
}

} // namespace
} // namespace orvanta::lumora
