// The camera screens' frame path, per frame: a capture buffer handed to the controller on the capture thread, the
// tracking state read, the last acceleration and gyro sample read, the frame described to the tracker and the
// tracker called. Over a tracker that returns at once (the controller's own cost) and over the data manager's
// bridge Tracker (the engine's per-frame step included), with the bridge Tracker called directly beside it.
#include <benchmark/benchmark.h>

#include "Kit/LumoraKit/Controllers/Camera/lkmaincontroller.h"
#include "Kit/LumoraKit/Controllers/Camera/testsupport/scriptedcameratracker.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/Tracker/trackermaker.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/motionsensors.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

class ImmediateTracker : public camtest::ScriptedCameraTracker {
public:
    void useImageWithGyro(const TrackerCameraFrame& frame, const double* rotationRate) override {
        benchmark::DoNotOptimize(frame.luma);
        benchmark::DoNotOptimize(rotationRate);
    }
    void setLatestAcceleration(const std::optional<std::array<double, 3>>& acceleration) override {
        benchmark::DoNotOptimize(acceleration);
    }
};

std::shared_ptr<platform::media::SampleBuffer> grayFrame() {
    auto pixels = std::make_shared<platform::media::PixelBuffer>(640, 480);
    std::fill(pixels->baseAddressOfPlane(0), pixels->baseAddressOfPlane(0) + pixels->bytesPerRowOfPlane(0) * 480, 96);
    std::fill(pixels->baseAddressOfPlane(1), pixels->baseAddressOfPlane(1) + pixels->bytesPerRowOfPlane(1) * 240, 128);
    return platform::media::SampleBuffer::videoSample(pixels, 0);
}

// A loaded data manager over the given makers, and a controller whose service runs, sensors on and fed.
struct Screen {
    explicit Screen(LKDataManagerMakers makers, std::shared_ptr<LKCameraTracker> tracker) : root("camera_bench") {
        LKDataManager::setMakers(std::move(makers));
        manager = LKDataManager::open();
        platform::testing::pumpUntil([&] { return manager->fullyLoaded(); });
        LKMainControllerServices services;
        services.dataManager = manager;
        services.tracker = std::move(tracker);
        controller = LKMainController::create(services);
        controller->startTracking();
        auto& location = LMLocationManager::sharedManager();
        location.startUpdatingAccelerometer();
        location.startUpdatingGyro();
        platform::MotionSensors::shared().deliverAcceleration({0, 0, -1, 0});
        platform::MotionSensors::shared().deliverGyroData({{0.01, 0.02, 0.03}, 0});
        capture = LMAVCapture::create();
    }
    ~Screen() {
        controller->stopTracking();
        controller.reset();
        LKDataManager::closeShared();
        LKDataManager::setMakers({});
        LMLocationManager::sharedManager().resetForTesting();
        platform::MotionSensors::shared().resetForTesting();
    }
    lmtest::TestRoot root;
    std::shared_ptr<LKDataManager> manager;
    std::shared_ptr<LKMainController> controller;
    std::shared_ptr<LMAVCapture> capture;
};

LKDataManagerMakers recordingMakers() {
    LKDataManagerMakers makers;
    makers.tracker = [](const std::string&, bool) { return std::make_shared<lmtest::RecordingTracker>(); };
    return makers;
}

void BM_FramePathImmediateTracker(benchmark::State& state) {
    Screen screen(recordingMakers(), std::make_shared<ImmediateTracker>());
    platform::media::SampleBufferRef frame = grayFrame();
    for (auto _ : state)
        screen.controller->avCaptureDidOutputVideoSampleBuffer(*screen.capture, frame);
}
BENCHMARK(BM_FramePathImmediateTracker);

// The same while tracking is disabled: the frame is dropped after one state read.
void BM_FramePathDisabled(benchmark::State& state) {
    Screen screen(recordingMakers(), std::make_shared<ImmediateTracker>());
    screen.controller->disableTracking();
    platform::media::SampleBufferRef frame = grayFrame();
    for (auto _ : state)
        screen.controller->avCaptureDidOutputVideoSampleBuffer(*screen.capture, frame);
}
BENCHMARK(BM_FramePathDisabled);

// Through the controller to the data manager's bridge Tracker, a frame with no known picture in it.
void BM_FramePathBridgeTracker(benchmark::State& state) {
    Screen screen(makersWithTracker({}), nullptr);
    auto frame = grayFrame();
    const platform::media::SampleBufferRef shared = frame;
    double time = 0;
    // Every frame is newer than the last, as the camera's are: the engine steps on each.
    for (auto _ : state) {
        frame->setPresentationTime(time += 1.0 / 30);
        screen.controller->avCaptureDidOutputVideoSampleBuffer(*screen.capture, shared);
    }
}
BENCHMARK(BM_FramePathBridgeTracker)->Unit(benchmark::kMicrosecond);

// The bridge Tracker called directly with the same frame: the difference to the one above is the controller's.
void BM_BridgeTrackerDirect(benchmark::State& state) {
    Screen screen(makersWithTracker({}), nullptr);
    auto tracker = trackerOfDataManager(*screen.manager);
    auto frame = grayFrame();
    TrackerCameraFrame described = LKMainController::trackerFrameForSampleBuffer(*frame);
    const double rate[3] = {0.01, 0.02, 0.03};
    for (auto _ : state) {
        described.time += 1.0 / 30;
        tracker->useImageWithGyro(described, rate);
    }
}
BENCHMARK(BM_BridgeTrackerDirect)->Unit(benchmark::kMicrosecond);

} // namespace
