// Media playback: decoding and converting the 640x480 colour and alpha pair (6 s of media) on one thread, against
// real time; and one update plus draw of the transparent video augmentation.

#include "core/augmentations/augmentationvideoanimation.h"
#include "core/augmentations/media/bench/allocationcount.h"
#include "core/augmentations/media/ffmpegdecoder.h"
#include "platform/gl/glthread.h"
#include "vision/graphics/render/rendertestsupport.h"

#include <GLES2/gl2.h>
#include <benchmark/benchmark.h>
#include <time.h>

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

// CPU seconds the calling thread has used.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// One update and one draw of the transparent video augmentation with a new frame each time, finished, on a 640x480
// framebuffer: the argument is the share of the view's width (and height) the video covers, 100 for the whole view
// and 50 for a picture seen from a usual distance. The counters split the time: CPU of the update, and CPU of the
// GL thread (uploads and draw set-up; Mesa's rasteriser threads come on top, unless LP_NUM_THREADS=0 puts the
// rasterising on the GL thread too), and the C++ allocations the update and draw made per frame.
void BM_VideoAugmentationUpdateAndDraw(benchmark::State& state) {
    const double extent = static_cast<double>(state.range(0)) / 100.0;
    platform::gl::GLThread gl("bench");
    AugmentationVideoAnimation video(nullptr, fixture("rgb.mp4"), fixture("alpha.mp4"), true);
    video.setTransitionDuration(0);
    video.setAnchorPoints({{-extent, -extent, 0}, {extent, -extent, 0}, {-extent, extent, 0}});
    std::unique_ptr<orvanta::graphics::render::testing::OffscreenTarget> target;
    gl.run(
        [&] {
            target = std::make_unique<orvanta::graphics::render::testing::OffscreenTarget>(640, 480);
            video.ensureGLInitialised();
        },
        true);
    const SE3d pose;
    const Matrix4d projection = Matrix4d::identity();
    auto waitWhileBuffering = [&](double now) {
        while (video.playback().m_startTime < 0 && !video.hasFinished()) {
            video.update(now);
            if (video.playback().m_startTime < 0 && video.playback().m_loader)
                video.playback().m_loader->waitForChange(1.0);
        }
    };
    while (!video.isReady())
        video.playback().m_loader->waitForChange(1.0);
    video.start();
    double now = 0;
    waitWhileBuffering(now);
    // The first draw has Mesa compile its shader variant; it is not a frame's cost.
    gl.run([&] { video.draw(pose, projection, false); }, true);
    double updateCpu = 0, glCpu = 0;
    allocationcount::allocations = 0;
    for (auto _ : state) {
        now += 1.0 / 15; // a new frame every time
        const double before = threadCpuSeconds();
        allocationcount::counting = true;
        video.update(now);
        allocationcount::counting = false;
        updateCpu += threadCpuSeconds() - before;
        gl.run(
            [&] {
                const double start = threadCpuSeconds();
                allocationcount::counting = true;
                video.draw(pose, projection, false);
                allocationcount::counting = false;
                glFinish();
                glCpu += threadCpuSeconds() - start;
            },
            true);
        if (video.playback().m_startTime < 0) { // buffering: wait for the decoder outside the measurement
            state.PauseTiming();
            waitWhileBuffering(now);
            state.ResumeTiming();
        }
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["update_cpu_ms"] = 1e3 * updateCpu / frames;
    state.counters["gl_thread_cpu_ms"] = 1e3 * glCpu / frames;
    state.counters["allocations_per_frame"] = static_cast<double>(allocationcount::allocations.load()) / frames;
    gl.run(
        [&] {
            video.releaseGLIfInitialised();
            target.reset();
        },
        true);
}
BENCHMARK(BM_VideoAugmentationUpdateAndDraw)
    ->Arg(100)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300)
    ->UseRealTime();

} // namespace
