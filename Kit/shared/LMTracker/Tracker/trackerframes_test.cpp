// Camera frames through the bridge: 10 s of NV12 frames at 30 fps reach the core with both planes and no
// allocation per frame; refused formats and sizes; the sensor axes; the tracker modes; the background crop; and a
// rendered view of a stored, signed model detected and tracked as its nimbo.
#include "Kit/shared/LMTracker/Tracker/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "core/lumora/coretracker/tracker.h"
#include "core/lumora/coretracker/visualtrackersource.h"
#include "core/lumora/testsupport/contentkeys.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "platform/foundation/error.h"
#include "platform/foundation/runloop.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"

// Every allocation of this test program is counted. (GCC takes the replaced operators' malloc and free for a
// mismatch at inlined call sites.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {

// Tracking starts open OpenAL's silent device in tests; set before the library's first call, which reads it.
const bool kSilentAudio = (setenv("ALSOFT_DRIVERS", "null", 0), true);
// Constant-initialised, so allocations made by other static initialisers before main are counted
// correctly too.
std::atomic<long> g_allocations{0};
}
void* operator new(std::size_t size) {
    // Relaxed order is enough, since the counter guards no other data.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // give a non-null pointer even for size 0. One byte is asked for instead.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// The other forms go through it too, so that no block is freed by another allocator than the one that made it
// (the sanitizers' own operators among them).
void* operator new[](std::size_t size) { return ::operator new(size); }
// Goes through the throwing form, so the block is counted once and comes from malloc like the
// others; the exception becomes the null that nothrow callers expect.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return ::operator new(size, std::nothrow); }
// Each delete form ends in free because each new form above ends in malloc. The sized forms ignore
// the size, and free accepts null.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

namespace lm = orvanta::lumora;
namespace vt = orvanta::vision::tracking;
using lm::testsupport::TempDirectory;

// Reads every byte of both planes of each frame and keeps what the core handed on.
class ReadingSource : public lm::VisualTrackerSource {
public:
    // Runs on whichever thread hands the frame on. Apart from the two atomics the fields are
    // plain, so they rely on the tracker letting in one frame at a time, which the overlap count
    // checks.
    void setImage(const vt::Frame& frame, double time) override {
        // fetch_add returns the value before the addition, so anything but 0 means another call is
        // still between here and the fetch_sub at the end.
        if (inside.fetch_add(1) != 0)
            ++overlaps;
        ++frames;
        lastTime = time;
        uint64_t luma = 0, chroma = 0;
        // Steps by stride but sums only width bytes, so row padding stays out of the sum.
        for (uint32_t y = 0; y < frame.height; ++y)
            for (uint32_t x = 0; x < frame.width; ++x)
                luma += frame.monoBytes[y * frame.stride + x];
        // NV12 chroma has half the rows, each holding interleaved pairs and so as many bytes as a
        // luma row: 240 rows of 640 bytes for a 640 x 480 frame. The frame has one stride for both
        // planes.
        if (frame.chromaBytes)
            for (uint32_t y = 0; y < frame.height / 2; ++y)
                for (uint32_t x = 0; x < frame.width; ++x)
                    chroma += frame.chromaBytes[y * frame.stride + x];
        lumaSum = luma;
        chromaSum = chroma;
        inside.fetch_sub(1);
    }
    void setGyro(const double* rate, double) override { gyro = {rate[0], rate[1], rate[2]}; }
    void setAcceleration(const double* a, double time) override {
        acceleration = {a[0], a[1], a[2]};
        accelerationTime = time;
    }
    // Counted apart from setImage, so a test can tell a frame that was handed over but not
    // processed from one that went all the way.
    void processFrame(double) override { ++processed; }
    // Without results nothing is ever tracked through this source; the test that needs tracking
    // builds its Tracker without it.
    std::vector<vt::TrackingResult> getTrackingResults() const override { return {}; }
    void reset() override {}

    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int frames = 0;
    int processed = 0;
    double lastTime = -1;
    uint64_t lumaSum = 0;
    uint64_t chromaSum = 0;
    std::array<double, 3> gyro{};
    std::array<double, 3> acceleration{};
    double accelerationTime = -1;
};

// Keeps the code of each event but the text of the first only, enough to explain a failure without
// printing hundreds of repeats.
struct ErrorDelegate : TrackerDelegate {
    void didReceiveErrorEventWithInfo(int code, const nlohmann::json& info) override {
        if (codes.empty())
            first = info.dump();
        codes.push_back(code);
    }
    std::vector<int> codes;
    std::string first;
};

// Starts a tracker whose vision source is the reading one. The members are destroyed in reverse
// order, so the tracker goes before the directory it works in. The raw source pointer is filled in
// when the tracker calls the factory, and the tests use it without a null check.
struct Fixture {
    TempDirectory disk;
    ReadingSource* source = nullptr;
    std::unique_ptr<Tracker> tracker;
    Fixture() {
        tracker = std::make_unique<Tracker>(disk.path(), false, [this](lm::LumoraDetectionManager&) {
            auto made = std::make_unique<ReadingSource>();
            source = made.get();
            return made;
        });
        tracker->startTracking();
    }
};

// A 640 x 480 NV12 frame, its rows padded to kStride bytes when asked.
struct NV12 {
    explicit NV12(uint32_t stride = 640) : kStride(stride) {}
    // Must stay declared before the two planes, whose default initialisers use it for their sizes.
    // With 704 the luma plane is 704 * 480 = 337920 bytes.
    const uint32_t kStride;
    std::vector<uint8_t> luma = std::vector<uint8_t>(kStride * 480);
    std::vector<uint8_t> chroma = std::vector<uint8_t>(kStride * 240);
    void fill(uint8_t y, uint8_t c) {
        std::fill(luma.begin(), luma.end(), y);
        std::fill(chroma.begin(), chroma.end(), c);
    }
    // Points into the vectors without copying, so this object must outlive the call that takes the
    // frame, and the planes must not be refilled while it is being read.
    TrackerCameraFrame frame(double time) const {
        return {TrackerCameraFrame::kPixelFormat420v, 640, 480, luma.data(), kStride, chroma.data(), kStride, time};
    }
};

TEST(TrackerFramesTest, TenSecondsOfNV12PassThroughWithoutAllocationAndBothPlanesAreRead) {
    Fixture f;
    ErrorDelegate errors;
    f.tracker->setDelegate(&errors);
    NV12 image;
    // Set once before the loop, yet expected below with the time of the last frame: the reading is
    // handed on with each frame under that frame's time.
    f.tracker->setLatestAcceleration(std::array<double, 3>{0.1, 0.2, -0.9});
    const double rotation[3] = {0.01, 0.02, 0.03};
    long allocationsAfterWarmUp = 0;
    int wrongSums = 0;
    for (int i = 0; i < 300; ++i) {
        // Both values change from one frame to the next, so a stale or swapped plane gives a wrong
        // sum. Frame 299 has y = 99 and c = 255 - 99 = 156.
        const uint8_t y = static_cast<uint8_t>(i % 200), c = static_cast<uint8_t>(255 - i % 100);
        image.fill(y, c);
        // The first ten frames may allocate while buffers are set up. The count is taken before
        // frame 10 is sent, so the frames measured are 10 to 299.
        if (i == 10)
            allocationsAfterWarmUp = g_allocations.load();
        f.tracker->useImageWithGyro(image.frame(i / 30.0), rotation);
        // Compared straight after the call without waiting, so the frame must have been read by
        // the time useImageWithGyro returns. For frame 299 the luma sum is 99 * 307200 = 30412800.
        if (f.source->lumaSum != uint64_t(y) * 640 * 480 || f.source->chromaSum != uint64_t(c) * 640 * 240)
            ++wrongSums;
    }
    // Despite the name this is the total over 290 frames, not an average, so a single allocation
    // fails the test. It is read before the run loop turns, which may allocate for itself.
    const long perFrame = g_allocations.load() - allocationsAfterWarmUp;
    // Gives error events waiting on the main run loop a chance to arrive before the list is
    // checked.
    for (int i = 0; i < 20; ++i)
        platform::RunLoop::main()->runOnce(0.01);
    EXPECT_TRUE(errors.codes.empty()) << errors.codes.size() << " error events, the first " << errors.first;
    EXPECT_EQ(perFrame, 0) << "allocations in frames 10 to 299";
    EXPECT_EQ(wrongSums, 0);
    EXPECT_EQ(f.source->frames, 300);
    EXPECT_EQ(f.source->processed, 300);
    EXPECT_DOUBLE_EQ(f.source->lastTime, 299 / 30.0);
    // The device's axes turned into the engine's: (-y, -x, -z).
    EXPECT_EQ(f.source->acceleration, (std::array<double, 3>{-0.2, -0.1, 0.9}));
    EXPECT_DOUBLE_EQ(f.source->accelerationTime, 299 / 30.0);
    EXPECT_EQ(f.source->gyro, (std::array<double, 3>{-0.02, -0.01, -0.03}));
}

TEST(TrackerFramesTest, FramesFromSeveralThreadsReachTheEngineOneAtATime) {
    Fixture f;
    NV12 image;
    image.fill(50, 60);
    std::vector<std::thread> feeders;
    for (int t = 0; t < 4; ++t)
        feeders.emplace_back([&] {
            // The four threads send the same 25 times, so times repeat and may step back between
            // calls. All 100 frames are still expected, so none may be dropped for its time.
            for (int i = 0; i < 25; ++i)
                f.tracker->useImageWithGyro(image.frame(i / 30.0), nullptr);
        });
    for (auto& feeder : feeders)
        feeder.join();
    EXPECT_EQ(f.source->overlaps.load(), 0);
    EXPECT_EQ(f.source->frames, 100);
    EXPECT_EQ(f.source->processed, 100);
}

TEST(TrackerFramesTest, PaddedRowsReachTheEngineWithBothPlanes) {
    Fixture f;
    NV12 image(704);
    image.fill(7, 200);
    // Only the first row's padding is 255; the rest was filled with 7. Reading the rows as if
    // packed would take these 64 bytes for pixels and raise the sum by 64 * (255 - 7) = 15872.
    std::fill(image.luma.begin() + 640, image.luma.begin() + 704, 255); // padding must not be read as pixels
    f.tracker->useImageWithGyro(image.frame(0), nullptr);
    EXPECT_EQ(f.source->frames, 1);
    EXPECT_EQ(f.source->lumaSum, 7u * 640 * 480);
    EXPECT_EQ(f.source->chromaSum, 200u * 640 * 240);
}

TEST(TrackerFramesTest, FramesOfAnotherFormatOrSizeAreRefusedAndReachNothing) {
    Fixture f;
    NV12 image;
    struct Case {
        const char* name;
        TrackerCameraFrame frame;
        const char* error;
    };
    // Each case starts from a valid frame and spoils one property, so the expected error can only
    // come from that one.
    TrackerCameraFrame bgra = image.frame(0);
    bgra.pixelFormat = 1111970369; // 'BGRA'
    TrackerCameraFrame wide = image.frame(0);
    // The pointers still lead to 640 x 480 planes, so the size has to be refused before any pixel
    // is read.
    wide.width = 1280;
    wide.height = 720;
    TrackerCameraFrame rows = image.frame(0);
    // The luma rows stay at 640 bytes, and the engine's frame has a single stride, so planes that
    // differ cannot be passed on.
    rows.chromaBytesPerRow = 704;
    TrackerCameraFrame noChroma = image.frame(0);
    noChroma.chroma = nullptr;
    const Case cases[] = {{"BGRA", bgra, "UnsupportedImageFormat"},
                          {"1280 x 720", wide, "UnsupportedImageSize"},
                          {"planes with different rows", rows, "UnsupportedImageSize"},
                          {"no chroma plane", noChroma, "UnsupportedImageSize"}};
    for (const Case& c : cases) {
        try {
            f.tracker->useImageWithGyro(c.frame, nullptr);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), c.error) << c.name;
        }
    }
    EXPECT_EQ(f.source->frames, 0);

    // Frames are not even looked at in the audio-triggered mode.
    f.tracker->setTrackerMode(4);
    for (const Case& c : cases)
        EXPECT_NO_THROW(f.tracker->useImageWithGyro(c.frame, nullptr)) << c.name;
    // A valid frame is dropped as well, which shows that the mode decides and not the format
    // check.
    f.tracker->useImageWithGyro(image.frame(0), nullptr);
    EXPECT_EQ(f.source->frames, 0);
}

struct AssessingDelegate : TrackerDelegate {
    void didAssessTrainingWithStatus(int status) override { statuses.push_back(status); }
    std::vector<int> statuses;
};

TEST(TrackerFramesTest, TrainingModeAssessesEachFrameInItsCropAndNeitherTracksNorDraws) {
    Fixture f;
    AssessingDelegate delegate;
    f.tracker->setDelegate(&delegate);
    // Left half a textured picture, right half flat grey.
    NV12 image;
    image.fill(128, 128);
    const auto picture = ::lumora::tools::makeTestPicture(640, 480, 99);
    // Copies 320 pixels into each row; columns 320 to 639 keep the flat 128.
    for (uint32_t y = 0; y < 480; ++y)
        std::copy_n(picture.pixels.begin() + y * 640, 320, image.luma.begin() + y * 640);
    f.tracker->setTrackerMode(2);

    // The rectangle is x, y, width, height: first the textured left half, then the flat right
    // half. Each is set before its frame, because the assessment uses the crop in force when the
    // frame arrives.
    f.tracker->setTrainingCropRect({0, 0, 320, 480});
    f.tracker->useImageWithGyro(image.frame(0), nullptr);
    f.tracker->setTrainingCropRect({320, 0, 320, 480});
    f.tracker->useImageWithGyro(image.frame(1 / 30.0), nullptr);
    // Read without turning the run loop, so each status must arrive before useImageWithGyro
    // returns. It is an ASSERT because the next lines index the vector.
    ASSERT_EQ(delegate.statuses.size(), 2u) << "one assessment per frame";
    EXPECT_GE(delegate.statuses[0], 1) << "the textured half is usable";
    EXPECT_EQ(delegate.statuses[1], 0) << "the flat half is not";

    EXPECT_EQ(f.source->frames, 0);
    f.tracker->updateState();
    EXPECT_FALSE(f.tracker->drawWithViewNumber(0));
    EXPECT_TRUE(f.tracker->getTrackedNimboIds().empty());
    // The delegate is destroyed before the fixture's tracker, so the tracker must let go of it
    // here.
    f.tracker->setDelegate(nullptr);
}

TEST(TrackerFramesTest, TheCameraImageIsCroppedToTheFrameBuffer) {
    Fixture f;
    const struct {
        // f is the share of the camera's height cut off at each end. A 4:3 image stretched to 1136
        // wide is 852 high; 640 of that shows, so 106 is cut above and below, and f = 106 / 852,
        // about 0.124. The two 4:3 buffers cut nothing.
        int width, height;
        float f;
    } cases[] = {{640, 480, 0.0f}, {1136, 640, (852.0f - 640.0f) * 0.5f / 852.0f}, {480, 360, 0.0f}};
    for (const auto& c : cases) {
        f.tracker->setScreenBufferSize(c.width, c.height);
        const auto t = f.tracker->backgroundTextureCoordinates();
        EXPECT_NEAR(t[5], c.f, 1e-4) << c.width << "x" << c.height;
        EXPECT_NEAR(t[1], 1 - c.f, 1e-4) << c.width << "x" << c.height;
        EXPECT_EQ(t[0], 0);
        EXPECT_EQ(t[2], 1);
    }
    const auto m = f.tracker->cameraTransform();
    EXPECT_EQ(m[0], 600);
    EXPECT_EQ(m[10], -1);
    // The centre of a 640 x 480 pixel grid counted from 0: (640 - 1) / 2 = 319.5 and (480 - 1) / 2
    // = 239.5.
    EXPECT_EQ(m[12], 319.5);
    EXPECT_EQ(m[13], 239.5);
}

// A frame waits at most 200 ms for a running detection. Sanitized builds detect several times slower than that,
// so there frames go on without it and their count says nothing of the tracker: only that it tracks is checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kDetectionKeepsPaceWithFrames = false;
// Ten seconds of frame time instead of one, to leave a slow detection enough frames to finish in.
constexpr int kFramesOffered = 300;
#else
constexpr bool kDetectionKeepsPaceWithFrames = true;
constexpr int kFramesOffered = 30;
#endif

TEST(TrackerFramesTest, ARenderedViewOfAStoredModelIsTrackedAsItsNimboWithinTenFrames) {
    TempDirectory disk;
    Tracker tracker(disk.path(), false);
    tracker.startTracking();
    const auto picture = ::lumora::tools::makeTestPicture(320, 240, 7);
    const auto background = ::lumora::tools::makeTestPicture(640, 480, 99);
    const auto model = vt::testsupport::trainPictureModel(picture, true);
    LKTrigger trigger;
    trigger.uuid = "w1";
    trigger.revisionId = "1";
    trigger.serialization = model;
    // Signs exactly the bytes stored in serialization with the test key it installs, so the model
    // must not be changed after this line.
    trigger.serializationSignature = lm::testsupport::installTestContentKey().signBase64(model);
    tracker.addModel(trigger);
    LMNimbo nimbo;
    nimbo.nimboId = "n1";
    // Names the trigger's uuid; this is what ties the detected model to the nimbo.
    nimbo.worldId = "w1";
    nimbo.revisionId = "1";
    // Empty but set. A nimbo whose partition is absent is refused by the store, as the tracker
    // operations test shows.
    nimbo.partitionId = "";
    tracker.addNimbo(nimbo);

    const auto rendered = vt::testsupport::renderFrame(picture, background, 1.1, 0.2, 0.5, 1);
    std::vector<uint8_t> chroma(640 * 240, 128);
    int trackedAt = -1;
    for (int i = 0; i < kFramesOffered && trackedAt < 0; ++i) {
        tracker.useImageWithGyro({TrackerCameraFrame::kPixelFormat420v, 640, 480, rendered.image.pixels.data(), 640,
                                  chroma.data(), 640, i / 30.0},
                                 nullptr);
        tracker.updateState();
        if (tracker.getTrackedNimboIds() == std::vector<std::string>{"n1"})
            trackedAt = i;
    }
    // Needed beside the upper bound below, because the -1 of a model never tracked would pass as
    // less than 10.
    EXPECT_GE(trackedAt, 0) << "never tracked in " << kFramesOffered << " frames";
    if (kDetectionKeepsPaceWithFrames) {
        EXPECT_LT(trackedAt, 10) << "tracked from frame " << trackedAt;
    }
    RecordProperty("tracked_from_frame", trackedAt);
}

} // namespace
