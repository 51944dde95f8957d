/*
 * Runs V4L2Source against a simulated camera to check negotiation, colours, timing, faults and the
 * torch. Each case sets up a FakeV4L2Io::Config, opens a source on it and compares results, error
 * codes and texts with what is expected. Where the test keeps a pointer to the fake, it also
 * checks that descriptors are closed again. The last test goes through a CaptureSession, whose
 * callbacks report to the test body through a Waiter.
 */
#include "platform/media/v4l2source.h"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include "platform/media/testsupport/capturetesting.h"

namespace platform::media {
namespace {

using testing::FakeV4L2Io;

// read writes into the picture the sample already carries, so the sample needs one of the capture
// size from the start.
std::shared_ptr<SampleBuffer> emptySample() {
    return SampleBuffer::videoSample(std::make_shared<PixelBuffer>(kCaptureWidth, kCaptureHeight), 0);
}

// No camera on the build machines: negotiation runs against a camera simulated behind the system-call layer.
TEST(V4L2Source, NegotiatesNv12ElseYuyvAndRefusesOtherwiseWithTheReason) {
    struct Case {
        const char* name;
        FakeV4L2Io::Config config;
        bool opens;
        std::uint32_t format;  // agreed format when it opens
        long code;             // error code when it does not
        const char* reason;
    };
    auto config = [](std::vector<std::uint32_t> formats) {
        FakeV4L2Io::Config c;
        c.formats = std::move(formats);
        return c;
    };
    // Accepts both formats but answers with 320 x 240, so it is the size check that must refuse
    // it.
    FakeV4L2Io::Config small = config({V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUYV});
    small.offeredWidth = 320, small.offeredHeight = 240;
    FakeV4L2Io::Config output = config({V4L2_PIX_FMT_NV12});
    output.captures = false;
    FakeV4L2Io::Config missing = config({V4L2_PIX_FMT_NV12});
    missing.exists = false;
    FakeV4L2Io::Config padded = config({V4L2_PIX_FMT_YUYV});
    // 128 bytes more than the 1280 a YUYV row needs, so a whole frame is 1408 * 480 = 675840 bytes
    // and the conversion must step by the camera's stride.
    padded.bytesPerLine = 1408;
    // The first case lists YUYV before NV12 and still expects NV12, as the source's order of
    // preference decides, not the camera's. The MJPEG camera answers with its own format, which
    // must show up in the error text.
    const Case cases[] = {
        {"NV12 and YUYV", config({V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12}), true, V4L2_PIX_FMT_NV12, 0, ""},
        {"YUYV only", config({V4L2_PIX_FMT_YUYV}), true, V4L2_PIX_FMT_YUYV, 0, ""},
        {"YUYV with padded rows", padded, true, V4L2_PIX_FMT_YUYV, 0, ""},
        {"MJPEG only", config({V4L2_PIX_FMT_MJPEG}), false, 0, kCaptureErrorFormatRefused, "offers 640x480 MJPG"},
        {"320x240 only", small, false, 0, kCaptureErrorFormatRefused, "offers 320x240"},
        {"an output device", output, false, 0, kCaptureErrorFormatRefused, "does not stream video capture"},
        {"no device", missing, false, 0, kCaptureErrorNoSuchFile, "cannot open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto io = std::make_shared<FakeV4L2Io>(c.config);
        V4L2Source source("/dev/video7", io);
        Error error;
        const bool opened = source.open(&error);
        // The text is printed on a mismatch, so an unexpected refusal shows its reason.
        EXPECT_EQ(opened, c.opens) << error.localizedDescription();
        if (opened) {
            EXPECT_EQ(source.negotiatedFormat(), c.format);
            EXPECT_TRUE(io->streaming());
            auto sample = emptySample();
            ASSERT_EQ(source.read(*sample, &error), CaptureSource::ReadResult::Sample) << error.localizedDescription();
            // The camera's colour comes through either format unchanged.
            const testing::Ycc want = testing::yccFromRgb(c.config.colour);
            // Luma row 100 goes with chroma row 50. Bytes 300 and 301 there are the Cb and Cr of
            // pair 150, which covers pixels 300 and 301.
            EXPECT_EQ(sample->luma()[100 * sample->lumaBytesPerRow() + 600], want.y);
            EXPECT_EQ(sample->chroma()[50 * sample->chromaBytesPerRow() + 300], want.cb);
            EXPECT_EQ(sample->chroma()[50 * sample->chromaBytesPerRow() + 301], want.cr);
            source.close();
            EXPECT_FALSE(io->streaming());
        } else {
            EXPECT_EQ(error.code, c.code);
            // The path belongs in every failure text, so that a message tells which camera it is
            // about.
            EXPECT_NE(error.localizedDescription().find("/dev/video7"), std::string::npos);
            EXPECT_NE(error.localizedDescription().find(c.reason), std::string::npos) << error.localizedDescription();
        }
        // Nothing is left open or mapped, opened or refused.
        EXPECT_EQ(io->openDescriptors(), 0);
        EXPECT_EQ(io->mappedBuffers(), 0);
    }
}

// Reads until the first result that is not a sample, then checks how many frames came before it
// and which error ended the loop.
TEST(V4L2Source, CameraLostOrShortBufferFailsTheReadWithTheReason) {
    struct Case {
        const char* name;
        int framesBeforeLoss;
        int shortFrame;
        long code;
    };
    // In each case -1 switches the other fault off, so just one can end the reads.
    const Case cases[] = {
        {"unplugged after 3 frames", 3, -1, kCaptureErrorDeviceLost},
        {"frame 2 short", -1, 2, kCaptureErrorShortBuffer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeV4L2Io::Config config;
        config.formats = {V4L2_PIX_FMT_NV12};
        config.framesBeforeLoss = c.framesBeforeLoss;
        config.shortFrame = c.shortFrame;
        auto io = std::make_shared<FakeV4L2Io>(config);
        V4L2Source source("/dev/video0", io);
        Error error;
        ASSERT_TRUE(source.open(&error));
        auto sample = emptySample();
        int frames = 0;
        while (source.read(*sample, &error) == CaptureSource::ReadResult::Sample)
            ++frames;
        // Frame indices start at 0, so a short frame at index 2 leaves two good frames, 0 and 1:
        // the index is also the expected count.
        EXPECT_EQ(frames, c.framesBeforeLoss >= 0 ? c.framesBeforeLoss : c.shortFrame);
        EXPECT_EQ(error.code, c.code) << error.localizedDescription();
        source.close();
        EXPECT_EQ(io->openDescriptors(), 0);
    }
}

TEST(V4L2Source, TimesStartAtZeroAndInterruptStopsARead) {
    FakeV4L2Io::Config config;
    config.formats = {V4L2_PIX_FMT_NV12};
    V4L2Source source("/dev/video0", std::make_shared<FakeV4L2Io>(config));
    Error error;
    ASSERT_TRUE(source.open(&error));
    auto sample = emptySample();
    ASSERT_EQ(source.read(*sample, &error), CaptureSource::ReadResult::Sample);
    EXPECT_DOUBLE_EQ(sample->presentationTime(), 0);
    ASSERT_EQ(source.read(*sample, &error), CaptureSource::ReadResult::Sample);
    // The second stamp is expected 33333 microseconds after the first, about 30 frames a second;
    // the tolerance absorbs floating-point rounding.
    EXPECT_NEAR(sample->presentationTime(), 0.033333, 1e-6);
    // Sent while no read is waiting: the wake must be kept and stop the next read.
    source.interrupt();
    EXPECT_EQ(source.read(*sample, &error), CaptureSource::ReadResult::Stopped);
}

TEST(V4L2Source, TorchThroughTheFlashControlWhereTheCameraHasOne) {
    for (const bool torch : {true, false}) {
        SCOPED_TRACE(torch);
        FakeV4L2Io::Config config;
        config.formats = {V4L2_PIX_FMT_NV12};
        config.torch = torch;
        auto io = std::make_shared<FakeV4L2Io>(config);
        // Never opened, so queryTorch has to open and close the device by itself; the descriptor
        // count at the end of the loop covers this too.
        V4L2Source idle("/dev/video0", io);
        EXPECT_EQ(idle.queryTorch(), torch);
        V4L2Source source("/dev/video0", io);
        Error error;
        ASSERT_TRUE(source.open(&error));
        EXPECT_EQ(source.hasTorch(), torch);
        EXPECT_EQ(source.setTorchMode(true), torch);
        // Without a torch, setTorchMode returns before it makes any call, so the mode stays 0.
        EXPECT_EQ(io->torchMode(), torch ? V4L2_FLASH_LED_MODE_TORCH : 0);
        source.close();
        EXPECT_EQ(io->openDescriptors(), 0);
    }
}

// Through a session: the camera goes away mid-stream; the session stops with the error, and starts again.
TEST(V4L2Source, SessionEndsWithTheErrorWhenTheCameraGoesAndStartsAgain) {
    FakeV4L2Io::Config config;
    config.formats = {V4L2_PIX_FMT_YUYV};
    config.framesBeforeLoss = 5;
    int made = 0;
    // Each run gets a new source on a new fake, so the count of frames before the loss starts
    // over; with a shared fake the second run would not have its own five.
    auto device = CaptureDevice::deviceWithSourceFactory("/dev/video3", MediaType::Video, [&] {
        ++made;
        return std::make_shared<V4L2Source>("/dev/video3", std::make_shared<FakeV4L2Io>(config));
    });
    auto session = CaptureSession::create();
    testing::Waiter waiter;
    // Shared with the session's callbacks, which change errors and frames under the waiter's mutex
    // and release it before they notify.
    std::vector<Error> errors;
    int frames = 0;
    session->setErrorHandler([&](const Error& e) {
        { std::lock_guard<std::mutex> lock(waiter.mutex()); errors.push_back(e); }
        waiter.notify();
    });
    session->addInput(CaptureDeviceInput::deviceInputWithDevice(device));
    session->addOutput(std::make_shared<CaptureDataOutput>(MediaType::Video, [&](const SampleBufferRef&) {
        { std::lock_guard<std::mutex> lock(waiter.mutex()); ++frames; }
        waiter.notify();
    }));
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(session->startRunning());
        ASSERT_TRUE(waiter.waitFor([&] { return errors.size() == std::size_t(run); }));
        // The error can arrive before the session has finished stopping, so this second wait is
        // needed before the next run calls startRunning.
        ASSERT_TRUE(waiter.waitFor([&] { return !session->isRunning(); }));
        EXPECT_EQ(errors.back().code, kCaptureErrorDeviceLost);
        // The counter is not reset between runs: 5 after the first, 10 after the second.
        EXPECT_EQ(frames, 5 * run);
    }
    // One source for each start shows that the session did not reuse the lost one.
    EXPECT_EQ(made, 2);
}

} // namespace
} // namespace platform::media
