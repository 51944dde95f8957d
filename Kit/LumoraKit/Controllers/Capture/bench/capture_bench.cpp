// The capture path per frame: what the video queue spends between two reads (the pool, the frame rule, the
// preview's sink, the latest-buffer swap, the delegate), with the allocations it makes; the preview update (NV12
// to the drawn picture); the still image in colour and grey.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <linux/videodev2.h>
#include <condition_variable>
#include <mutex>

#include "Kit/LumoraKit/Controllers/Capture/lmavcapture.h"
#include "core/augmentations/media/bench/allocationcount.h"
#include "platform/media/filevideosource.h"
#include "platform/media/serialqueue.h"
#include "platform/media/v4l2source.h"
#include "platform/media/testsupport/capturetesting.h"
#include "platform/ui/camera/camerapreviewview.h"
#include "platform/ui/graphics.h"

namespace {

using platform::media::CaptureSource;
using platform::media::MediaType;
using platform::media::SampleBuffer;
using Clock = std::chrono::steady_clock;

// Hands out frames as fast as the queue takes them, leaving each picture as the pool gives it: what is timed is
// the queue's own work. Records when frame 1 and frame count + 1 were asked for.
class EndlessSource : public CaptureSource {
public:
    explicit EndlessSource(int count) : m_count(count) {}
    MediaType mediaType() const override { return MediaType::Video; }
    std::string name() const override { return "endless"; }
    bool open(platform::Error*) override { return true; }
    ReadResult read(SampleBuffer& sample, platform::Error*) override {
        if (m_stopped.load(std::memory_order_relaxed))
            return ReadResult::Stopped;
        ++m_read;
        if (m_read == 1) {
            m_first = Clock::now();
            allocationcount::allocations = 0;
            allocationcount::counting = true;
        } else if (m_read == m_count + 1) {
            allocationcount::counting = false;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_last = Clock::now();
            m_done = true;
            m_cv.notify_all();
            m_stopped = true;
            return ReadResult::Stopped;
        }
        sample.setPresentationTime(m_read / 30.0);
        return ReadResult::Sample;
    }
    void interrupt() override { m_stopped = true; }
    void close() override {}

    double waitSecondsPerFrame() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_done; });
        return std::chrono::duration<double>(m_last - m_first).count() / m_count;
    }

private:
    const int m_count;
    int m_read = 0;
    std::atomic<bool> m_stopped{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    Clock::time_point m_first, m_last;
};

class CountingDelegate : public LMAVCaptureDelegate {
public:
    void avCaptureDidOutputVideoSampleBuffer(LMAVCapture&, const platform::media::SampleBufferRef& s) override {
        benchmark::DoNotOptimize(s->luma());
    }
};

void BM_VideoQueueFramePath(benchmark::State& state) {
    constexpr int kFrames = 20000;
    std::shared_ptr<EndlessSource> source;
    auto device = platform::media::CaptureDevice::deviceWithSourceFactory(
        "endless", MediaType::Video, [&] { return source = std::make_shared<EndlessSource>(kFrames); });
    auto capture = LMAVCapture::create(device);
    auto delegate = std::make_shared<CountingDelegate>();
    capture->setDelegate(delegate);
    auto preview = capture->startUsingPreviewLayerWithFrameOrientation({0, 0, 320, 568},
                                                                       LMCaptureVideoOrientation::LandscapeRight);
    double allocationsPerFrame = 0;
    for (auto _ : state) {
        capture->start();
        capture->startStopQueue().sync([] {});
        const double perFrame = source->waitSecondsPerFrame();
        allocationsPerFrame = double(allocationcount::allocations.load()) / kFrames;
        capture->stop();
        capture->startStopQueue().sync([] {});
        state.SetIterationTime(perFrame);
    }
    state.counters["allocations_per_frame"] = allocationsPerFrame;
    capture->stopUsingPreviewLayer(preview);
}
BENCHMARK(BM_VideoQueueFramePath)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

void BM_PreviewUpdate(benchmark::State& state) {
    platform::ui::CameraPreviewView view(nullptr, {0, 0, 320, 568});
    auto a = platform::media::testing::halvesSample({200, 60, 40}, {30, 120, 220});
    auto b = platform::media::testing::halvesSample({20, 160, 40}, {230, 120, 20});
    bool flip = false;
    for (auto _ : state) {
        view.enqueueSampleBuffer((flip = !flip) ? a : b);
        benchmark::DoNotOptimize(view.updatePicture());
    }
}
BENCHMARK(BM_PreviewUpdate)->Unit(benchmark::kMillisecond);

// The still image of a frame delivered through a running capture object.
void BM_StillImage(benchmark::State& state) {
    const bool colour = state.range(0) != 0;
    auto source = std::make_shared<platform::media::testing::ScriptedSource>();
    auto capture = LMAVCapture::create(platform::media::testing::scriptedDevice(source));
    capture->start();
    capture->startStopQueue().sync([] {});
    // Hand one frame through the session and wait until it is the latest.
    source->pushFrame({200, 60, 40}, {30, 120, 220});
    while (!capture->lastVideoSampleBuffer())
        std::this_thread::yield();
    for (auto _ : state) {
        auto image = capture->lastSampleBufferImage(colour);
        benchmark::DoNotOptimize(image.get());
    }
    capture->stop();
    capture->startStopQueue().sync([] {});
}
BENCHMARK(BM_StillImage)->Arg(1)->Arg(0)->ArgNames({"colour"})->Unit(benchmark::kMillisecond);

// What the sources add per frame on the video queue: a 640 x 480 video file decoded (FFV1) and converted to NV12;
// a camera's YUYV or NV12 buffer copied into the frame (the simulated camera's own painting included).
void BM_FileSourceFrame(benchmark::State& state) {
    char folder[] = "/tmp/lumora-capture-bench-XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = std::string(folder) + "/clip.mkv";
    platform::media::testing::writeVideo(path, 30, 30, 640, 480,
                                         [](int i) { return platform::media::testing::Rgb{8 * i, 100, 200 - 4 * i}; });
    platform::media::FileVideoSource source(path, {/*paced*/ false, /*loop*/ true});
    platform::Error error;
    if (!source.open(&error)) {
        state.SkipWithError(error.localizedDescription().c_str());
        return;
    }
    auto sample = SampleBuffer::videoSample(std::make_shared<platform::media::PixelBuffer>(640, 480), 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(source.read(*sample, &error));
    source.close();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FileSourceFrame)->Unit(benchmark::kMillisecond);

void BM_CameraSourceFrame(benchmark::State& state) {
    platform::media::testing::FakeV4L2Io::Config config;
    config.formats = {std::uint32_t(state.range(0) ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_NV12)};
    platform::media::V4L2Source source("/dev/video0", std::make_shared<platform::media::testing::FakeV4L2Io>(config));
    platform::Error error;
    if (!source.open(&error)) {
        state.SkipWithError(error.localizedDescription().c_str());
        return;
    }
    auto sample = SampleBuffer::videoSample(std::make_shared<platform::media::PixelBuffer>(640, 480), 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(source.read(*sample, &error));
    source.close();
}
BENCHMARK(BM_CameraSourceFrame)->Arg(0)->Arg(1)->ArgNames({"yuyv"})->Unit(benchmark::kMillisecond);

} // namespace
