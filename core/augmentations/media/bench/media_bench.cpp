// Media playback: decoding and converting the 640x480 colour and alpha pair (6 s of media) on one thread, against
// real time; and one update plus draw of a transparent video frame on the GL thread.

#include "core/augmentations/media/ffmpegdecoder.h"
#include "core/augmentations/media/mediaplayback.h"
#include "core/augmentations/media/videoplane.h"
#include "platform/gl/glthread.h"

#include <GLES2/gl2.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace orvanta::augmentations;

std::string fixture(const std::string& name) { return std::string(LUMORA_MEDIA_FIXTURES_DIR) + "/" + name; }

// Every frame of both files decoded and converted (the decode thread would drop half of them unconverted).
void BM_DecodeColourAndAlpha(benchmark::State& state) {
    double media = 0;
    for (auto _ : state) {
        ffmpeg::Decoder colour(fixture("rgb.mp4"), true, false, false, 1920, 1088);
        ffmpeg::Decoder alpha(fixture("alpha.mp4"), true, false, true, 1920, 1088);
        for (;;) {
            std::unique_ptr<ffmpeg::Frame> c(colour.decodeNext());
            std::unique_ptr<ffmpeg::Frame> a(alpha.decodeNext());
            if (!c)
                break;
            colour.convertVideoFrame(static_cast<ffmpeg::VideoFrame&>(*c));
            if (a)
                alpha.convertVideoFrame(static_cast<ffmpeg::VideoFrame&>(*a));
            media = c->m_time + 1.0 / 30;
        }
    }
    state.counters["media_s"] = media;
    state.counters["x_realtime"] =
        benchmark::Counter(media * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeColourAndAlpha)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// One playback update and one draw with a new frame uploaded, on a 640x480 framebuffer.
void BM_UpdateAndDraw(benchmark::State& state) {
    platform::gl::GLThread gl("bench");
    VideoPlayback playback(nullptr, fixture("rgb.mp4"), fixture("alpha.mp4"), true, nullptr);
    VideoPlane plane(FrameFormat::YUVAlpha);
    GLuint framebuffer = 0, colour = 0;
    gl.run(
        [&] {
            glGenFramebuffers(1, &framebuffer);
            glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
            glGenRenderbuffers(1, &colour);
            glBindRenderbuffer(GL_RENDERBUFFER, colour);
            glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA4, 640, 480);
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
            glViewport(0, 0, 640, 480);
            plane.initGL();
            plane.setCorners({{{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}});
        },
        true);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    double now = 0;
    while (playback.m_startTime < 0) {
        playback.update(now);
        if (playback.m_startTime < 0)
            playback.m_loader->waitForChange(1.0);
    }
    for (auto _ : state) {
        now += 1.0 / 15; // a new frame every time
        playback.update(now);
        gl.run(
            [&] {
                if (const auto* frame = playback.shownFrame()) {
                    plane.upload(*frame, playback.shownAlpha());
                    plane.draw(identity, 1.0f);
                    glFinish();
                }
            },
            true);
        if (playback.m_startTime < 0) { // buffering: wait for the decoder outside the measurement
            state.PauseTiming();
            while (playback.m_startTime < 0 && !playback.hasFinished()) {
                playback.update(now);
                if (playback.m_startTime < 0 && playback.m_loader)
                    playback.m_loader->waitForChange(1.0);
            }
            state.ResumeTiming();
        }
    }
    gl.run(
        [&] {
            plane.releaseGL();
            glDeleteRenderbuffers(1, &colour);
            glDeleteFramebuffers(1, &framebuffer);
        },
        true);
}
BENCHMARK(BM_UpdateAndDraw)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

} // namespace
