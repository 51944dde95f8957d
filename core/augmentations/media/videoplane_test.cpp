/*
 * Checks VideoPlane by drawing real decoded fixtures into an offscreen target and comparing pixels
 * with values worked out on the CPU. Decoding and the playback clock run on the test's thread,
 * while GL work is passed to onGL. The quad fills the target with its first picture row at the
 * bottom, so picture and target share the same coordinates. The tests cover timing against sound,
 * odd sizes and re-creation, alpha and opacity, and the destruction of many videos while drawing.
 */
#include "core/augmentations/media/videoplane.h"

#include "core/augmentations/media/mediaplayback.h"
#include "platform/audio/audiodevice.h"
#include "platform/gl/testsupport/gltestsupport.h"
#include "platform/testsupport/foundationtesting.h"
#include "tools/detect/pngwrite.h"
#include "tools/mediafixtures/mediafixtures.h"
#include "vision/graphics/render/rendertestsupport.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <cstdio>
#include <array>
#include <cmath>
#include <filesystem>
#include <string>

namespace orvanta::augmentations {
namespace {

namespace fx = lumora::mediafixtures;
using graphics::render::testing::OffscreenTarget;

// The square size divides both sides, giving 16 by 12 whole squares with none cut off at an edge.
constexpr int kWidth = 640, kHeight = 480, kSquare = 40;
constexpr int kPlaneRate = 48000;

std::string planeFixture(const std::string& name) { return std::string(LUMORA_MEDIA_FIXTURES_DIR) + "/" + name; }

// With the identity matrix these are clip-space corners, so the quad covers the whole target.
// Corner 0 is bottom left, which puts picture row y in target row y and spares the comparisons a
// flip.
const std::array<std::array<double, 3>, 4> kFullView = {{{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}};
const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The squares alternate between two dark greys. At (500, 100) the square indices are 12 and 2, an
// even sum, so the value is 32; one square further right it is 96.
int checker(int x, int y) { return ((x / kSquare) + (y / kSquare)) % 2 ? 96 : 32; }

void drawCheckerboard() {
    // glClear honours the scissor box, so each square is painted by a clear and needs no program.
    // The test is switched off again afterwards, or it would clip the video drawn next.
    glEnable(GL_SCISSOR_TEST);
    for (int y = 0; y < kHeight; y += kSquare)
        for (int x = 0; x < kWidth; x += kSquare) {
            const float v = static_cast<float>(checker(x, y)) / 255.0f;
            glScissor(x, y, kSquare, kSquare);
            glClearColor(v, v, v, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
        }
    glDisable(GL_SCISSOR_TEST);
}

// The colour the shader should give for the decoded samples at (x, y) of a 4:2:0 picture.
std::array<int, 3> expectedColour(const ffmpeg::VideoFrame& frame, int x, int y) {
    // Chroma sizes round up as they do in VideoPlane::upload; otherwise the V plane's offset would
    // be wrong for odd pictures.
    const int w = frame.m_width, h = frame.m_height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    const auto* d = static_cast<const uint8_t*>(frame.m_data);
    // Takes the one chroma sample that covers the pixel, while the textures filter linearly
    // between samples. That is one reason the comparisons allow a few levels of difference.
    const double Y = d[y * w + x] / 255.0, U = d[w * h + (y / 2) * cw + x / 2] / 255.0,
                 V = d[w * h + cw * ch + (y / 2) * cw + x / 2] / 255.0;
    // The same conversion as kColourMatrix, with its constant column written out as offsets. For
    // red, -1.1643835 * 16/255 - 1.402 * 0.5 = -0.774. Luma 235 with neutral chroma gives 1.0, and
    // luma 16 gives 0.
    const double rgb[3] = {1.1643835 * (Y - 16 / 255.0) + 1.402 * (V - 0.5),
                           1.1643835 * (Y - 16 / 255.0) - 0.344 * (U - 0.5) - 0.714 * (V - 0.5),
                           1.1643835 * (Y - 16 / 255.0) + 1.772 * (U - 0.5)};
    std::array<int, 3> out{};
    // The clamp mirrors what the framebuffer does to values outside 0 to 1 before they are stored
    // as bytes.
    for (int c = 0; c < 3; ++c)
        out[c] = static_cast<int>(std::lround(std::clamp(rgb[c], 0.0, 1.0) * 255));
    return out;
}

// Reads the frame stamp back from the drawn picture: opaque stamp blocks are bright, cleared ones show the board.
int drawnStamp(const OffscreenTarget& target) {
    // Only the green channel is read, which is enough to tell bright blocks from the dark board.
    return fx::readStampWith([&](int x, int y) { return target.pixel(x, y)[1]; });
}

class VideoPlaneTest : public platform::gl::testing::GLTest {};

TEST_F(VideoPlaneTest, ATransparentVideoDrawsOverACheckerboardInTimeWithItsSound) {
    // The test pulls the sound from the loopback device itself, so audio time advances only as far
    // as the loop below asks for.
    auto device = platform::audio::AudioDevice::openLoopback(kPlaneRate, 2);
    auto factory = std::make_shared<AugmentationAudioFactory>();
    int ends = 0;
    VideoPlayback playback(factory, planeFixture("rgb.mp4"), planeFixture("alpha.mp4"), false, [&] { ++ends; });
    VideoPlane plane(FrameFormat::YUVAlpha);
    std::unique_ptr<OffscreenTarget> target;
    onGL([&] {
        target = std::make_unique<OffscreenTarget>(kWidth, kHeight);
        ASSERT_TRUE(target->complete());
        plane.initGL();
        plane.setCorners(kFullView);
    });
    // A folder of this run's own: test runs of other build trees may draw at the same time.
    const platform::testing::TemporaryDirectory folder;
    const std::filesystem::path pngs = folder.path();
    ASSERT_FALSE(folder.path().empty());

    double now = 10.0;
    int drawn = 0, worstIndexError = 0, worstClear = 0, worstOpaque = 0, written = 0;
    double worstDrift = 0;
    // The clock is simulated and starts at 10, so the limit of 60 ends the loop after 50 simulated
    // seconds if playback never finishes.
    while (!playback.hasFinished() && now < 60.0) {
        playback.update(now);
        if (playback.hasFinished())
            break;
        // While playback has not started, the loop waits for the loader without advancing the
        // clock. Slow decoding therefore costs real time but no playback time.
        if (playback.m_startTime < 0) {
            playback.m_loader->waitForChange(1.0);
            continue;
        }
        const double p = playback.position(now);
        const ffmpeg::VideoFrame* frame = playback.shownFrame();
        const ffmpeg::VideoFrame* alpha = playback.shownAlpha();
        ASSERT_TRUE(frame && alpha);
        const bool save = drawn % 45 == 0;
        onGL([&] {
            drawCheckerboard();
            // Uploads only when the shown picture has changed. On other rounds the textures still
            // hold the last one, and drawing again is enough.
            if (playback.m_frameChanged) {
                plane.upload(*frame, alpha);
                playback.m_frameChanged = false;
            }
            plane.draw(kIdentity, 1.0f);
            // The small subtraction absorbs rounding error: at p = 2/15 the product may come out
            // just above 2, and ceil would then give 3. At p = 0.1 the product is 1.5 and the
            // index 2.
            const int expected = static_cast<int>(std::ceil(p * 15.0 - 1e-9));
            worstIndexError = std::max(worstIndexError, std::abs(drawnStamp(*target) / 2 - expected));
            for (int y : {100, 240, 400}) {
                // These points lie in the transparent right half, where the board must show
                // through unchanged. For y = 100 the x is 500.
                const auto clear = target->pixel(480 + (y % 40), y);
                for (int c = 0; c < 3; ++c)
                    worstClear = std::max(worstClear, std::abs(clear[c] - checker(480 + (y % 40), y)));
                // Column 160 is in the opaque left half, so the board must not tint the picture's
                // own colour.
                const auto opaque = target->pixel(160, y);
                const auto colour = expectedColour(*frame, 160, y);
                for (int c = 0; c < 3; ++c)
                    worstOpaque = std::max(worstOpaque, std::abs(opaque[c] - colour[c]));
            }
            if (save) {
                const std::vector<uint8_t> rgba = target->read();
                // Rows come bottom first; the picture's first row was drawn at the bottom, so they stay in order.
                std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 3);
                for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i)
                    std::copy_n(&rgba[4 * i], 3, &pixels[3 * i]);
                char name[32];
                std::snprintf(name, sizeof name, "frame-%04d.png", drawn);
                ASSERT_NO_THROW(lumora::tools::writePng((pngs / name).string(), kWidth, kHeight, 3, pixels));
                ++written;
            }
        });
        // Compared before more sound is rendered, while both positions belong to the same moment.
        worstDrift = std::max(worstDrift, std::abs(playback.audioPlayer()->getPosition() - p));
        ++drawn;
        // 48000 / 60 = 800 sample frames, exactly the 1/60 s by which the clock advances below. If
        // the two steps differed, the measured drift would grow with every round.
        device->renderFrames(kPlaneRate / 60);
        now += 1.0 / 60;
    }
    onGL([&] {
        // The textures and the target are GL objects, so both are freed on the GL thread before
        // the test ends.
        plane.releaseGL();
        target.reset();
    });
    std::printf("drawn %d frames: worst index error %d, clear %d, opaque %d levels, sound drift %.4f s\n", drawn,
                worstIndexError, worstClear, worstOpaque, worstDrift);
    EXPECT_EQ(ends, 1);
    // At 60 draws a second, more than 300 draws means over five seconds of playback; a video that
    // ended early would fail here.
    EXPECT_GT(drawn, 300);
    EXPECT_LE(worstIndexError, 1);
    EXPECT_LE(worstClear, 1);
    EXPECT_LE(worstOpaque, 3);
    EXPECT_LE(worstDrift, 0.04);
    // Frames 0, 45, 90 and so on are saved, which is drawn / 45 rounded up. For 301 draws that is
    // 345 / 45 = 7, the last being frame 270.
    EXPECT_EQ(written, (drawn + 44) / 45);
    EXPECT_TRUE(std::filesystem::exists(pngs / "frame-0000.png"));
}

TEST_F(VideoPlaneTest, OddSizedPicturesKeepTheirColourToTheLastRowAndSurviveAReleaseOfGLAndASizeChange) {
    ffmpeg::Decoder decoder(planeFixture("odd-size.mkv"), true, false, false, ffmpeg::kMaxVideoWidth,
                            ffmpeg::kMaxVideoHeight);
    std::unique_ptr<ffmpeg::Frame> decoded(decoder.decodeNext());
    ASSERT_TRUE(decoded);
    // A cast to a reference throws std::bad_cast if the decoder returned another kind of frame, so
    // a wrong fixture fails at once.
    auto& frame = dynamic_cast<ffmpeg::VideoFrame&>(*decoded);
    decoder.convertVideoFrame(frame);
    ffmpeg::Decoder largeDecoder(planeFixture("rgb.mp4"), true, false, false, ffmpeg::kMaxVideoWidth,
                                 ffmpeg::kMaxVideoHeight);
    std::unique_ptr<ffmpeg::Frame> largeDecoded(largeDecoder.decodeNext());
    ASSERT_TRUE(largeDecoded);
    auto& large = dynamic_cast<ffmpeg::VideoFrame&>(*largeDecoded);
    largeDecoder.convertVideoFrame(large);
    VideoPlane plane(FrameFormat::YUV);
    EXPECT_EQ(plane.textureCount(), 3);
    onGL([&] {
        OffscreenTarget target(321, 241);
        // The second round repeats everything after releaseGL, which shows that initGL makes
        // usable textures again and that the recorded storage sizes were reset with them.
        for (int round = 0; round < 2; ++round) {
            plane.initGL();
            ASSERT_TRUE(plane.hasGL());
            plane.setCorners(kFullView);
            if (round == 1) {
                // Texture storage is kept between frames of one size and made anew when the size changes.
                plane.upload(large, nullptr);
                plane.draw(kIdentity, 1.0f);
            }
            plane.upload(frame, nullptr);
            target.clear();
            plane.draw(kIdentity, 1.0f);
            // (320, 240) is the last pixel of the target and reads chroma sample (160, 120), the
            // last of a 161x121 plane. It exists only because chroma sizes round up. (20, 240)
            // checks the last row near its start, where a wrong row length would show.
            for (auto [x, y] : {std::pair{300, 235}, std::pair{320, 240}, std::pair{20, 240}, std::pair{100, 120}}) {
                const auto drawn = target.pixel(x, y);
                const auto colour = expectedColour(frame, x, y);
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(drawn[c], colour[c], 3) << "(" << x << ", " << y << ") round " << round;
            }
            plane.releaseGL();
            EXPECT_FALSE(plane.hasGL());
        }
    });
}

TEST_F(VideoPlaneTest, MismatchedAlphaIsRefusedAndOpacityScalesTheAlpha) {
    ffmpeg::Decoder colourDecoder(planeFixture("rgb.mp4"), true, false, false, 1920, 1088);
    ffmpeg::Decoder alphaDecoder(planeFixture("combined.mp4"), true, false, true, 1920, 1088);
    std::unique_ptr<ffmpeg::Frame> colour(colourDecoder.decodeNext());
    std::unique_ptr<ffmpeg::Frame> small(alphaDecoder.decodeNext()); // 320x240
    auto& c = dynamic_cast<ffmpeg::VideoFrame&>(*colour);
    auto& a = dynamic_cast<ffmpeg::VideoFrame&>(*small);
    colourDecoder.convertVideoFrame(c);
    alphaDecoder.convertVideoFrame(a);
    VideoPlane plane(FrameFormat::YUVAlpha);
    onGL([&] {
        OffscreenTarget target(kWidth, kHeight);
        plane.initGL();
        plane.setCorners(kFullView);
        try {
            // upload refuses the pair before touching a texture, so the same plane can go on to
            // take the matching pair below.
            plane.upload(c, &a);
            ADD_FAILURE() << "uploaded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Alpha and RGB frames not equal in size");
        }
        // The colour picture as its own alpha: opaque where its luma is 235, so the stamp's set bits show; at half
        // opacity a fully opaque pixel blends half way with what is below.
        ffmpeg::Decoder greyDecoder(planeFixture("rgb.mp4"), true, false, true, 1920, 1088);
        std::unique_ptr<ffmpeg::Frame> grey(greyDecoder.decodeNext());
        greyDecoder.convertVideoFrame(dynamic_cast<ffmpeg::VideoFrame&>(*grey));
        plane.upload(c, &dynamic_cast<ffmpeg::VideoFrame&>(*grey));
        // Over black the destination adds nothing to the blend, so the result is simply colour
        // times alpha.
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        plane.draw(kIdentity, 0.5f);
        // Frame 0's stamp is all zeros: luma 16, fully transparent.
        EXPECT_NEAR(target.pixel(8, 8)[0], 0, 1);
        // Below the stamp the left half has luma 81: alpha (81-16)/219 at half opacity.
        const auto p = target.pixel(160, 240);
        const auto full = expectedColour(c, 160, 240);
        // 65 / 219 is about 0.297, and half of it 0.148, so a red level of 200 would be drawn as
        // about 30.
        EXPECT_NEAR(p[0], full[0] * (65.0 / 219.0) * 0.5, 3);
        plane.releaseGL();
    });
}

TEST_F(VideoPlaneTest, TwentyVideosMadeAndDestroyedAtRandomWhileDrawingLeaveNoThreadBehind) {
    // The fixed seed makes the order of creations and destructions the same in each run, as the
    // draws from it depend only on the counts and not on timing.
    std::mt19937 random(22);
    struct Live {
        std::unique_ptr<VideoPlayback> playback;
        std::unique_ptr<VideoPlane> plane;
    };
    std::vector<Live> live;
    std::unique_ptr<OffscreenTarget> target;
    onGL([&] { target = std::make_unique<OffscreenTarget>(kWidth, kHeight); });
    // Scales x and y by a half, so each video covers the middle 320x240 pixels, a quarter of the
    // target's area.
    const float quarter[16] = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    int made = 0, draws = 0;
    double now = 0, worstJoin = 0;
    // Runs until twenty videos have been made and the last is gone. At most four are alive at
    // once.
    while (made < 20 || !live.empty()) {
        if (made < 20 && live.size() < 4 && random() % 2) {
            const bool combined = random() % 2;
            Live entry;
            entry.playback = std::make_unique<VideoPlayback>(nullptr, planeFixture(combined ? "combined.mp4" : "rgb.mp4"),
                                                             planeFixture(combined ? "combined.mp4" : "alpha.mp4"),
                                                             random() % 2 == 0, nullptr);
            entry.plane = std::make_unique<VideoPlane>(FrameFormat::YUVAlpha);
            onGL([&] {
                entry.plane->initGL();
                entry.plane->setCorners(kFullView);
            });
            live.push_back(std::move(entry));
            ++made;
        }
        for (Live& entry : live)
            entry.playback->update(now);
        onGL([&] {
            target->clear();
            for (Live& entry : live) {
                const ffmpeg::VideoFrame* frame = entry.playback->shownFrame();
                // A video that has no picture yet is skipped; it gets its first upload in a later
                // round.
                if (!frame)
                    continue;
                if (entry.playback->m_frameChanged) {
                    entry.plane->upload(*frame, entry.playback->shownAlpha());
                    entry.playback->m_frameChanged = false;
                }
                entry.plane->draw(quarter, 1.0f);
                ++draws;
            }
        });
        for (Live& entry : live) {
            if (!entry.playback->m_loader)
                continue;
            // The loader's mutex guards its byte count, so it is held while heldBytesLocked() is
            // read.
            vision::ScopedLock lock(entry.playback->m_loader->m_mutex);
            EXPECT_LE(entry.playback->m_loader->heldBytesLocked(), AnimationVideoLoader::kMemoryBudget);
        }
        // While videos are still being made, one is destroyed in about a quarter of the rounds.
        // After the twentieth, one goes every round, so the list drains and the loop ends.
        if (!live.empty() && (made == 20 || random() % 4 == 0)) {
            const size_t victim = random() % live.size();
            // The textures must go on the GL thread first, because the erase below destroys the
            // plane on the test's own thread.
            onGL([&] { live[victim].plane->releaseGL(); });
            // Fetched before the erase, since the playback that holds the loader is gone
            // afterwards. The test then uses the pointer only to name which thread to wait for.
            const AnimationVideoLoader* loader = live[victim].playback->m_loader.get();
            const auto start = std::chrono::steady_clock::now();
            live.erase(live.begin() + static_cast<long>(victim));
            EXPECT_TRUE(DecodeThreads::instance().waitJoined(loader, 5.0));
            worstJoin =
                std::max(worstJoin, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        now += 1.0 / 15;
    }
    onGL([&] { target.reset(); });
    EXPECT_TRUE(DecodeThreads::instance().waitAllJoined(5.0));
    EXPECT_GT(draws, 0);
    std::printf("20 videos, %d draws; slowest join after destruction %.3f s\n", draws, worstJoin);
}

} // namespace
} // namespace orvanta::augmentations
