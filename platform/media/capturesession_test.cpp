/*
 * Checks the file-backed video and sound sources, and the session that carries samples from a
 * source to outputs and sinks. The file tests write small media into a directory of their own and
 * read a source directly and unpaced, so timing plays no part. The session tests feed a
 * ScriptedSource by hand and wait on a testing::Waiter until the callbacks have collected what
 * they expect, before looking at it. A closing test joins both halves by playing a written file
 * through a session.
 */
#include "platform/media/capturesession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/media/filevideosource.h"
#include "platform/media/testsupport/capturetesting.h"
#include "platform/media/v4l2source.h"
#include "platform/media/wavaudiosource.h"

namespace platform::media {
namespace {

using testing::Rgb;

// Gives each test a fresh directory, so a fixed name such as picture.png can be written by several
// tests without clashing.
class CaptureFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/lumora-capture-XXXXXX";
        // On failure this returns before m_dir is set; gtest then skips the test body but still
        // runs TearDown.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    std::string m_dir;
};

// The level of plane 0 or the (Cb, Cr) pair at a pixel of a sample.
int lumaAt(const SampleBuffer& s, int x, int y) { return s.luma()[y * s.lumaBytesPerRow() + x]; }
// NV12 keeps one interleaved pair for each 2 x 2 block of pixels. Pixels (320, 240) and (321, 241)
// therefore share row 120 and bytes 320 and 321; the division before the doubling is what rounds
// an odd x down to the start of its pair.
std::pair<int, int> chromaAt(const SampleBuffer& s, int x, int y) {
    const std::uint8_t* p = s.chroma() + (y / 2) * s.chromaBytesPerRow() + (x / 2) * 2;
    return {p[0], p[1]};
}

// Looks at the one pixel in the middle of a 640 x 480 picture, so it only suits frames painted in
// a single colour. The tolerance, in levels, leaves room for rounding in the codec and the scaler.
void expectColour(const SampleBuffer& s, Rgb rgb, int tolerance) {
    const testing::Ycc want = testing::yccFromRgb(rgb);
    EXPECT_NEAR(lumaAt(s, 320, 240), want.y, tolerance);
    EXPECT_NEAR(chromaAt(s, 320, 240).first, want.cb, tolerance);
    EXPECT_NEAR(chromaAt(s, 320, 240).second, want.cr, tolerance);
}

// Bad files are refused when the source opens, naming the file and saying why.
TEST_F(CaptureFiles, BadVideoFilesAreRefusedAtOpenWithTheirReason) {
    testing::writePng(path("picture.png"));
    // FileVideoSource::open() has two ways to find that there are no frames: FFmpeg fails to open
    // the file although its first bytes show a container, or the file opens and nothing decodes.
    // Both give the same code and the words "no video frames", so the test need not know which way
    // a container goes.
    testing::writeVideo(path("empty.nut"), 0, 30, 640, 480, [](int) { return Rgb{0, 0, 0}; });
    testing::writeVideo(path("empty.avi"), 0, 30, 640, 480, [](int) { return Rgb{0, 0, 0}; });
    // The temporary stream creates the file and closes it at once, leaving zero bytes; open()
    // refuses that by size before FFmpeg is asked.
    std::ofstream(path("zero-bytes.mp4"));
    std::ofstream(path("text.mp4")) << "this is not a video, only some words in a file\n";
    // A tenth of a second of proper sound: the container opens, and the refusal comes only when a
    // video stream is looked for.
    testing::writeWav(path("sound.wav"), 4410, 44100, 1);
    struct Case {
        std::string name;
        long code;
        std::string reason;
    };
    // Each reason is a fragment of the message and not the whole, as FFmpeg's own error text may
    // follow it. missing.mp4 is deliberately never written.
    const Case cases[] = {
        {"picture.png", kCaptureErrorNotAVideo, "still image"},
        {"empty.nut", kCaptureErrorNoFrames, "no video frames"},
        {"empty.avi", kCaptureErrorNoFrames, "no video frames"},
        {"zero-bytes.mp4", kCaptureErrorNotAVideo, "empty"},
        {"text.mp4", kCaptureErrorNotAVideo, "not a video"},
        {"sound.wav", kCaptureErrorNotAVideo, "no video stream"},
        {"missing.mp4", kCaptureErrorNoSuchFile, "no such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileVideoSource source(path(c.name));
        Error error;
        // The checks in this loop are not fatal, so one wrong case does not hide those after it.
        EXPECT_FALSE(source.open(&error));
        EXPECT_EQ(error.domain, kCaptureErrorDomain);
        EXPECT_EQ(error.code, c.code);
        const std::string description = error.localizedDescription();
        EXPECT_NE(description.find(path(c.name)), std::string::npos) << description;
        EXPECT_NE(description.find(c.reason), std::string::npos) << description;
    }
}

// A small video plays as 640 x 480 NV12 at its own rate and starts again at its end, its times running on.
TEST_F(CaptureFiles, VideoFileIsScaledToNv12AndLoopsWithTimesRunningOn) {
    // The colours lie far apart, so a frame played out of order misses the tolerance of 1 by a
    // wide margin.
    const Rgb colours[] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}};
    // Half the capture size each way, so the picture has to be enlarged, and 0.3 s long: three
    // frames of 0.1 s.
    testing::writeVideo(path("three.mkv"), 3, 10, 320, 240, [&](int i) { return colours[i]; });
    FileVideoSource source(path("three.mkv"), {/*paced*/ false, /*loop*/ true});
    Error error;
    ASSERT_TRUE(source.open(&error)) << error.localizedDescription();
    EXPECT_DOUBLE_EQ(source.framesPerSecond(), 10);
    // One sample serves every read; each read overwrites its planes and its time, so it has to be
    // checked before the next.
    auto sample = SampleBuffer::videoSample(std::make_shared<PixelBuffer>(kCaptureWidth, kCaptureHeight), 0);
    // Seven reads make two whole passes and one frame more. Read 4, for instance, is the second
    // frame of the second pass: colour 4 % 3 = 1, time 0.3 + 0.1 = 0.4 s.
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(source.read(*sample, &error), CaptureSource::ReadResult::Sample) << error.localizedDescription();
        EXPECT_TRUE(isAcceptedVideoSample(*sample));
        EXPECT_NEAR(sample->presentationTime(), 0.1 * i, 1e-6);
        expectColour(*sample, colours[i % 3], 1);
    }
    source.close();
}

// The video the build writes for a machine with no camera: what the capture falls back to, and a camera's picture
// (the demo picture comes into view, so frames differ).
TEST(DemoVideo, TheBuildsDemoVideoIsTheFallbackCameraAndPlays) {
    // The path belongs to the class and not to one device, so it has to be set before the default
    // device is asked for.
    CaptureDevice::setDemoVideoPath(LUMORA_CAMERA_DEMO);
    // With a camera attached the default device depends on the machine, so the fallback is checked
    // only where none is found. The file itself is checked either way.
    if (V4L2Source::firstCaptureDevice().empty()) {
        const auto device = CaptureDevice::defaultDeviceWithMediaType(MediaType::Video);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->uniqueID(), LUMORA_CAMERA_DEMO);
        EXPECT_FALSE(device->isCamera());
    }
    // Without looping, all 120 reads must come from a single pass: a video shorter than 4 s at 30
    // frames a second would fail the test by ending.
    FileVideoSource source(LUMORA_CAMERA_DEMO, {/*paced*/ false, /*loop*/ false});
    Error error;
    ASSERT_TRUE(source.open(&error)) << error.localizedDescription();
    EXPECT_DOUBLE_EQ(source.framesPerSecond(), 30);
    auto sample = SampleBuffer::videoSample(std::make_shared<PixelBuffer>(kCaptureWidth, kCaptureHeight), 0);
    // The first frame's luma, packed without row padding. That is why it is indexed by
    // kCaptureWidth, while the sample is indexed by its own bytes per row.
    std::vector<std::uint8_t> first;
    double largestChange = 0;
    for (int i = 0; i < 120; ++i) {
        ASSERT_EQ(source.read(*sample, &error), CaptureSource::ReadResult::Sample) << i << " " << error.localizedDescription();
        ASSERT_TRUE(isAcceptedVideoSample(*sample));
        double change = 0;
        for (int y = 0; y < kCaptureHeight; ++y)
            for (int x = 0; x < kCaptureWidth; ++x) {
                const std::uint8_t luma = sample->luma()[y * sample->lumaBytesPerRow() + x];
                // Frame 0 only fills the reference, so its change stays 0.
                if (i == 0)
                    first.push_back(luma);
                else
                    change += std::abs(int(luma) - int(first[std::size_t(y) * kCaptureWidth + x]));
            }
        // The sum of absolute differences over the number of pixels is the mean change in levels.
        // Passing 10 takes a sum above 3,072,000 over 640 x 480 pixels in at least one frame.
        largestChange = std::max(largestChange, change / (kCaptureWidth * kCaptureHeight));
    }
    EXPECT_GT(largestChange, 10) << "mean luma change from the first frame within 4 s";
    source.close();
    CaptureDevice::setDemoVideoPath("");
}

// Follows a short stereo file past its end to see the last partial buffer and the restart, then
// tries a file that holds no sound.
TEST_F(CaptureFiles, WavFileIsReadInBuffersAndBadSoundIsRefused) {
    testing::writeWav(path("tone.wav"), 3000, 8000, 2);
    WavAudioSource source(path("tone.wav"), {/*paced*/ false});
    Error error;
    ASSERT_TRUE(source.open(&error)) << error.localizedDescription();
    SampleBuffer sample(MediaType::Audio);
    ASSERT_EQ(source.read(sample, &error), CaptureSource::ReadResult::Sample);
    // samples() counts single values, two to a stereo frame, hence the factor 2.
    EXPECT_EQ(sample.samples().size(), std::size_t(2 * WavAudioSource::kFramesPerBuffer));
    EXPECT_EQ(sample.sampleRate(), 8000);
    EXPECT_EQ(sample.channelCount(), 2);
    // 3000 frames: two full buffers, a short one, then from the start again.
    ASSERT_EQ(source.read(sample, &error), CaptureSource::ReadResult::Sample);
    ASSERT_EQ(source.read(sample, &error), CaptureSource::ReadResult::Sample);
    // The arithmetic fits buffers of 1000 to 1499 frames; a kFramesPerBuffer outside that range
    // needs a file of another length here.
    EXPECT_EQ(sample.samples().size(), std::size_t(2 * (3000 - 2 * WavAudioSource::kFramesPerBuffer)));
    ASSERT_EQ(source.read(sample, &error), CaptureSource::ReadResult::Sample);
    EXPECT_EQ(sample.samples()[1], 1);
    // After the restart the time runs on from the file's length, 3000 / 8000 = 0.375 s, and does
    // not fall back to 0.
    EXPECT_NEAR(sample.presentationTime(), 3000.0 / 8000, 1e-9);

    testing::writePng(path("picture.png"));
    WavAudioSource png(path("picture.png"));
    EXPECT_FALSE(png.open(&error));
    EXPECT_EQ(error.code, kCaptureErrorNotAudio);
    EXPECT_NE(error.localizedDescription().find("picture.png"), std::string::npos);
}

// ---- the session

struct SessionRecorder {
    // Its mutex guards the four lists below, which the session's callbacks fill while the test
    // looks on.
    testing::Waiter waiter;
    // One entry for each reported change, so a start and a stop leave {true, false}.
    std::vector<bool> running;
    std::vector<Error> errors;
    // Entries are null when the output was made with keep false; then only the size of the list
    // means anything.
    std::vector<SampleBufferRef> videos;
    std::vector<SampleBufferRef> audios;

    // The handlers capture this, so the recorder must stay alive and in place for as long as the
    // session may call them.
    void attach(CaptureSession& session) {
        session.setRunningObserver([this](bool r) {
            { std::lock_guard<std::mutex> lock(waiter.mutex()); running.push_back(r); }
            // The inner braces have already released the mutex, so a woken test does not run
            // straight into a lock still held here.
            waiter.notify();
        });
        session.setErrorHandler([this](const Error& e) {
            { std::lock_guard<std::mutex> lock(waiter.mutex()); errors.push_back(e); }
            waiter.notify();
        });
    }
    // Makes an output that records each sample of the given type. With keep true the recorder
    // holds on to the samples, which keeps their buffers from being used again; with keep false it
    // adds a null for counting and lets the buffer go back.
    std::shared_ptr<CaptureDataOutput> output(MediaType type, bool keep) {
        return std::make_shared<CaptureDataOutput>(type, [this, type, keep](const SampleBufferRef& s) {
            {
                std::lock_guard<std::mutex> lock(waiter.mutex());
                auto& list = type == MediaType::Video ? videos : audios;
                list.push_back(keep ? s : nullptr);
            }
            waiter.notify();
        });
    }
    std::size_t videoCount() {
        std::lock_guard<std::mutex> lock(waiter.mutex());
        return videos.size();
    }
};

TEST(CaptureSession, DeliversFramesToOutputsAndSinksAndReportsRunning) {
    // The test shares this source with the device, so it can push frames while the session reads
    // them.
    auto source = std::make_shared<testing::ScriptedSource>();
    auto session = CaptureSession::create();
    SessionRecorder recorder;
    recorder.attach(*session);
    session->addInput(CaptureDeviceInput::deviceInputWithDevice(testing::scriptedDevice(source)));
    session->addOutput(recorder.output(MediaType::Video, true));
    // Atomic because the sink may run on a thread of the session while the test reads the count.
    std::atomic<int> sunk{0};
    const auto sink = session->addVideoSink([&](const SampleBufferRef&) { ++sunk; });

    ASSERT_TRUE(session->startRunning());
    EXPECT_TRUE(session->isRunning());
    source->pushFrame({250, 10, 10}, {10, 10, 250});
    source->pushFrame({10, 250, 10}, {10, 250, 10});
    ASSERT_TRUE(recorder.waiter.waitFor([&] { return recorder.videos.size() == 2; }));
    // The wait above watches the output only, so this relies on the sink having had a frame by the
    // time the output has it.
    EXPECT_EQ(sunk.load(), 2);
    // Both frames are held by the test: they are two distinct buffers of the pool.
    EXPECT_NE(recorder.videos[0].get(), recorder.videos[1].get());
    // (10, 10) lies where pushFrame paints its first colour. The level has to match exactly, where
    // expectColour allows a tolerance.
    const testing::Ycc red = testing::yccFromRgb({250, 10, 10});
    EXPECT_EQ(lumaAt(*recorder.videos[0], 10, 10), red.y);
    session->removeVideoSink(sink);
    session->stopRunning();
    EXPECT_FALSE(session->isRunning());
    EXPECT_FALSE(source->isOpen());
    // Read without waiting, which relies on both changes having been reported by the time
    // stopRunning() returns.
    EXPECT_EQ(recorder.running, (std::vector<bool>{true, false}));
}

TEST(CaptureSession, ReusesBuffersOnceTheirHoldersLetGo) {
    auto source = std::make_shared<testing::ScriptedSource>();
    auto session = CaptureSession::create();
    SessionRecorder recorder;
    session->addInput(CaptureDeviceInput::deviceInputWithDevice(testing::scriptedDevice(source)));
    // Plain addresses, used only to tell buffers apart. Storing a SampleBufferRef would hold the
    // buffer and defeat the test.
    std::set<const SampleBuffer*> seen;
    std::mutex seenMutex;
    // The two locks are taken one after the other and never together. The null entries merely
    // count deliveries for the wait below.
    session->addOutput(std::make_shared<CaptureDataOutput>(MediaType::Video, [&](const SampleBufferRef& s) {
        { std::lock_guard<std::mutex> lock(seenMutex); seen.insert(s.get()); }
        { std::lock_guard<std::mutex> lock(recorder.waiter.mutex()); recorder.videos.push_back(nullptr); }
        recorder.waiter.notify();
    }));
    ASSERT_TRUE(session->startRunning());
    for (int i = 0; i < 20; ++i)
        source->pushFrame({1, 2, 3}, {4, 5, 6});
    ASSERT_TRUE(recorder.waiter.waitFor([&] { return recorder.videos.size() == 20; }));
    session->stopRunning();
    // Nobody kept a frame: the queue went round a buffer or two, never twenty.
    EXPECT_LE(seen.size(), 2u);
}

// Pushes two wrong pictures and one right one before the start, so they are waiting in that order
// when the session begins to read.
TEST(CaptureSession, RefusesFramesOtherThan640x480Nv12) {
    auto source = std::make_shared<testing::ScriptedSource>();
    auto session = CaptureSession::create();
    SessionRecorder recorder;
    session->addInput(CaptureDeviceInput::deviceInputWithDevice(testing::scriptedDevice(source)));
    session->addOutput(recorder.output(MediaType::Video, false));
    // A sample whose picture is not the one the session expects, swapped in by a faulty source.
    source->push({[](SampleBuffer& s) { const_cast<std::shared_ptr<PixelBuffer>&>(s.imageBuffer()) =
                                                std::make_shared<PixelBuffer>(320, 240); }, {}});
    // The size is right here and only the pixel format differs, so this covers the format check by
    // itself.
    source->push({[](SampleBuffer& s) { const_cast<std::shared_ptr<PixelBuffer>&>(s.imageBuffer()) =
                                                std::make_shared<PixelBuffer>(640, 480, 0x34325659 /* 'YV24' */); }, {}});
    // Swapped in the same way but with the expected size and default format; its acceptance shows
    // that the swap is not what gets the others refused.
    source->push({[](SampleBuffer& s) {
                      const_cast<std::shared_ptr<PixelBuffer>&>(s.imageBuffer()) = std::make_shared<PixelBuffer>(640, 480);
                  }, {}});
    ASSERT_TRUE(session->startRunning());
    // The good sample comes last, so once it has arrived both bad ones have been dealt with and
    // the counts are final.
    ASSERT_TRUE(recorder.waiter.waitFor([&] { return recorder.videos.size() == 1; }));
    session->stopRunning();
    EXPECT_EQ(session->refusedVideoSamples(), 2u);
    EXPECT_EQ(session->deliveredVideoSamples(), 1u);
}

// A source that fails mid-stream ends the session with its error; the next start opens it afresh.
TEST(CaptureSession, SourceFailureStopsTheSessionAndANewStartWorks) {
    auto source = std::make_shared<testing::ScriptedSource>();
    auto session = CaptureSession::create();
    SessionRecorder recorder;
    recorder.attach(*session);
    session->addInput(CaptureDeviceInput::deviceInputWithDevice(testing::scriptedDevice(source)));
    session->addOutput(recorder.output(MediaType::Video, false));
    ASSERT_TRUE(session->startRunning());
    source->pushFrame({1, 2, 3}, {4, 5, 6});
    source->pushFailure(kCaptureErrorDeviceLost, "unplugged");
    // The error and the change to not running come through separate callbacks, so the test waits
    // for both and assumes no order between them.
    ASSERT_TRUE(recorder.waiter.waitFor([&] { return recorder.errors.size() == 1 && recorder.running.size() == 2; }));
    EXPECT_EQ(recorder.errors[0].code, kCaptureErrorDeviceLost);
    EXPECT_EQ(recorder.running, (std::vector<bool>{true, false}));
    EXPECT_FALSE(session->isRunning());
    EXPECT_FALSE(source->isOpen());

    ASSERT_TRUE(session->startRunning());
    source->pushFrame({1, 2, 3}, {4, 5, 6});
    // The recorder was not cleared: one frame from each run makes two.
    ASSERT_TRUE(recorder.waiter.waitFor([&] { return recorder.videos.size() == 2; }));
    EXPECT_EQ(source->openCount(), 2);
    session->stopRunning();
}

TEST(CaptureSession, SourceRefusingToOpenLeavesTheSessionStoppedWithTheReason) {
    auto source = std::make_shared<testing::ScriptedSource>();
    // Applies to a single open, which is why the second startRunning() below succeeds with the
    // same source.
    source->failNextOpen({kCaptureErrorDomain, kCaptureErrorFormatRefused, {{"description", "cam: refuses 640x480"}}});
    auto session = CaptureSession::create();
    SessionRecorder recorder;
    recorder.attach(*session);
    session->addInput(CaptureDeviceInput::deviceInputWithDevice(testing::scriptedDevice(source)));
    Error error;
    EXPECT_FALSE(session->startRunning(&error));
    EXPECT_EQ(error.code, kCaptureErrorFormatRefused);
    EXPECT_FALSE(session->isRunning());
    // A session that never ran reports no change at all, not even false.
    EXPECT_TRUE(recorder.running.empty());
    // The reason goes to the error handler as well as to the caller's error, and exactly once.
    ASSERT_EQ(recorder.errors.size(), 1u);
    EXPECT_TRUE(session->startRunning());
    session->stopRunning();
}

// A running session that its last holder lets go stops its queues and closes its source.
TEST(CaptureSession, RunningSessionLetGoEnds) {
    auto source = std::make_shared<testing::ScriptedSource>();
    auto session = CaptureSession::create();
    session->addInput(CaptureDeviceInput::deviceInputWithDevice(testing::scriptedDevice(source)));
    ASSERT_TRUE(session->startRunning());
    EXPECT_TRUE(source->isOpen());
    // Watches the session without keeping it alive. If one of its queues or callbacks held a
    // strong reference, expired() would be false after the reset.
    std::weak_ptr<CaptureSession> weak = session;
    session.reset();
    EXPECT_TRUE(weak.expired());
    // The test still holds the source, so it can be asked after the session has gone. It is asked
    // at once, so closing must be finished when reset() returns.
    EXPECT_FALSE(source->isOpen());
}

// The real file path end to end: a video file played through a session at its own rate.
TEST_F(CaptureFiles, SessionPlaysAVideoFileAtItsRate) {
    // Red levels of 20, 60, 100 and 140 tell the four frames apart; a pass lasts 4 / 50 = 0.08 s.
    testing::writeVideo(path("clip.mkv"), 4, 50, 640, 480, [](int i) { return Rgb{40 * i + 20, 100, 100}; });
    auto session = CaptureSession::create();
    SessionRecorder recorder;
    session->addInput(CaptureDeviceInput::deviceInputWithDevice(CaptureDevice::deviceWithPath(path("clip.mkv"),
                                                                                              MediaType::Video)));
    session->addOutput(recorder.output(MediaType::Video, true));
    ASSERT_TRUE(session->startRunning());
    // Six frames out of a file of four means the source has looped. More may arrive before the
    // test wakes, hence "at least".
    ASSERT_TRUE(recorder.waiter.waitFor([&] { return recorder.videos.size() >= 6; }));
    session->stopRunning();
    std::lock_guard<std::mutex> lock(recorder.waiter.mutex());
    // Frames 4 and 5 belong to the second pass and are due at 0.08 and 0.10 s, on the same 0.02 s
    // grid as the first.
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(recorder.videos[i]->presentationTime(), 0.02 * i, 1e-6);
    // Frame 5 is picture 1 of the second pass: 40 * 1 + 20 = 60.
    expectColour(*recorder.videos[5], {60, 100, 100}, 1);
}

} // namespace
} // namespace platform::media
