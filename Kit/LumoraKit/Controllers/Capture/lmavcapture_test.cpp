/*
 * Drives a capture object through starts, stops, frames, configuration changes and failures,
 * mostly with scripted sources in place of a camera and a microphone. Starts and stops are carried
 * out on a start/stop queue, so a test either suspends that queue to look at a pending state or
 * syncs on it to wait for the result. Frames travel from a scripted source through the session to
 * a recording delegate, whose counters share one mutex with the waiter that the tests block on.
 * The last two tests do without the fixture and use devices opened from file paths and the shared
 * instance.
 */
#include "Kit/LumoraKit/Controllers/Capture/lmavcapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "platform/foundation/memorywarning.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/runloop.h"
#include "platform/media/serialqueue.h"
#include "platform/media/testsupport/capturetesting.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/camera/camerapreviewview.h"
#include "platform/ui/graphics.h"

namespace {

using platform::media::CaptureDevice;
using platform::media::MediaType;
using platform::media::SampleBufferRef;
using platform::media::testing::Rgb;
using platform::media::testing::ScriptedSource;
using platform::media::testing::Waiter;

// Counts what the capture object reports. The sample counters and the error list are written under
// the waiter's mutex, and the waiter is notified after each write so that a blocked test looks at
// its condition again. The audio error counter takes no lock, because both the callback and the
// tests that read it are on the main thread.
class RecordingDelegate : public LMAVCaptureDelegate {
public:
    void avCaptureDidOutputVideoSampleBuffer(LMAVCapture&, const SampleBufferRef&) override { bump(videos); }
    void avCaptureDidOutputAudioSampleBuffer(LMAVCapture&, const SampleBufferRef&) override { bump(audios); }
    void didDetectAudioError() override { ++audioErrors; } // main thread
    void avCaptureDidFailWithError(LMAVCapture&, const platform::Error& error) override {
        {
            // The inner block ends the lock before the notify, so a woken test does not have to
            // wait for this thread to let the mutex go.
            std::lock_guard<std::mutex> lock(waiter.mutex());
            errors.push_back(error);
        }
        waiter.notify();
    }
    // Takes the mutex itself, so it is for reads outside a wait; the conditions given to the
    // waiter read the fields directly.
    int videoCount() {
        std::lock_guard<std::mutex> lock(waiter.mutex());
        return videos;
    }

    Waiter waiter;
    int videos = 0;
    int audios = 0;
    int audioErrors = 0;
    std::vector<platform::Error> errors;

private:
    void bump(int& count) {
        {
            std::lock_guard<std::mutex> lock(waiter.mutex());
            ++count;
        }
        waiter.notify();
    }
};

class CaptureFixture : public ::testing::Test {
protected:
    void SetUp() override {
        source = std::make_shared<ScriptedSource>();
        audio = std::make_shared<ScriptedSource>(MediaType::Audio);
        capture = LMAVCapture::create(platform::media::testing::scriptedDevice(source),
                                      platform::media::testing::scriptedDevice(audio));
        delegate = std::make_shared<RecordingDelegate>();
        capture->setDelegate(delegate);
    }
    void TearDown() override {
        // The stop may only be queued at this point. Syncing on the queue lets it finish before
        // the fixture's sources and delegate are destroyed. Tests that suspend the queue resume it
        // before they end.
        capture->stop();
        capture->startStopQueue().sync([] {});
    }
    // The queue is serial, so an empty block run synchronously returns after everything queued
    // before it has run.
    void settle() { capture->startStopQueue().sync([] {}); }
    void startAndSettle() {
        // A true result says that the start was accepted, not that the session runs yet, hence the
        // second check after settling. A failed ASSERT in a helper like this leaves the helper,
        // not the test that called it.
        ASSERT_TRUE(capture->start());
        settle();
        ASSERT_TRUE(capture->session()->isRunning());
    }
    // Sends a frame through the running session and waits for the delegate to have it.
    void frame(Rgb left, Rgb right) {
        // The count is taken before the push, so the wait ends on a frame that came after it,
        // however many frames earlier steps have delivered.
        const int before = delegate->videoCount();
        source->pushFrame(left, right);
        ASSERT_TRUE(delegate->waiter.waitFor([&] { return delegate->videos > before; }));
    }

    std::shared_ptr<ScriptedSource> source;
    std::shared_ptr<ScriptedSource> audio;
    std::shared_ptr<LMAVCapture> capture;
    std::shared_ptr<RecordingDelegate> delegate;
};

// isRunning in every queue state, and a start while a stop is queued, which queues a start after it.
TEST_F(CaptureFixture, QueueStatesAnswerIsRunningAndAStartAfterAQueuedStopIsQueued) {
    auto& queue = capture->startStopQueue();
    EXPECT_FALSE(capture->isRunning()); // idle

    // Suspending the queue holds the start back as a pending block. Without this the start could
    // already have run when the next lines look at it.
    queue.setSuspended(true);
    EXPECT_TRUE(capture->start());
    EXPECT_EQ(queue.pendingCount(), 1u);
    EXPECT_TRUE(capture->isRunning()); // start queued
    // Here the two flags differ: the capture object answers with what is about to happen, the
    // session with what is true now.
    EXPECT_FALSE(capture->session()->isRunning());
    EXPECT_TRUE(capture->start()); // already queued: nothing more
    EXPECT_EQ(queue.pendingCount(), 1u);
    queue.setSuspended(false);
    settle();
    EXPECT_TRUE(capture->isRunning()); // running

    queue.setSuspended(true);
    capture->stop();
    EXPECT_EQ(queue.pendingCount(), 1u);
    EXPECT_FALSE(capture->isRunning()); // stop queued
    EXPECT_TRUE(capture->session()->isRunning());
    EXPECT_TRUE(capture->start()); // start while a stop is queued
    // The second start is not dropped although the session still runs, because the stop ahead of
    // it will end the session. Once resumed, the queue runs the stop and then the start, which
    // opens the source once more.
    EXPECT_EQ(queue.pendingCount(), 2u);
    EXPECT_TRUE(capture->isRunning()); // both queued: the session's own flag (running)
    queue.setSuspended(false);
    settle();
    EXPECT_TRUE(capture->session()->isRunning());
    EXPECT_TRUE(capture->isRunning());
    EXPECT_EQ(source->openCount(), 3); // the set-up check, the first start, the start after the stop

    // From a stopped session: start and stop both queued answer the session's flag (stopped).
    capture->stop();
    settle();
    queue.setSuspended(true);
    // The mirror of the case above: the start is queued first and the stop after it, so the
    // session ends up stopped once both have run.
    EXPECT_TRUE(capture->start());
    capture->stop();
    EXPECT_EQ(queue.pendingCount(), 2u);
    EXPECT_FALSE(capture->isRunning());
    queue.setSuspended(false);
    settle();
    EXPECT_FALSE(capture->session()->isRunning());
    EXPECT_FALSE(capture->isRunning());

    // A stop on a session that neither runs nor starts queues nothing.
    capture->stop();
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(CaptureFixture, FramesReachTheDelegateAndTheLatestIsKept) {
    startAndSettle();
    // A running session that has had no frame has no last buffer, so callers must expect null even
    // after a successful start.
    EXPECT_EQ(capture->lastVideoSampleBuffer(), nullptr);
    frame({10, 20, 30}, {40, 50, 60});
    frame({70, 80, 90}, {100, 110, 120});
    auto last = capture->lastVideoSampleBuffer();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->width(), 640);
    // The first luma value lies in the left half, so it must match the left colour of the second
    // frame. A buffer kept from the first frame would give the luma of {10, 20, 30} instead.
    EXPECT_EQ(last->luma()[0], platform::media::testing::yccFromRgb({70, 80, 90}).y);
}

// The main thread lets the screen that is the delegate go while a frame is being handed to it: the capture queue's
// reference is then the last one, and the screen is still destroyed on the main thread.
TEST_F(CaptureFixture, ADelegateLetGoDuringAFrameIsDestroyedOnTheMainThread) {
    // A delegate that blocks inside its first video callback until the test releases it, and that
    // notes in its destructor which thread it is destroyed on.
    struct HeldDelegate : LMAVCaptureDelegate {
        std::promise<void> entered;
        std::shared_future<void> release;
        // Only the first frame signals and waits. Setting the promise a second time would throw.
        std::atomic<bool> called{false};
        // Points at a variable of the test, because the delegate itself is gone by the time the
        // result is read.
        std::atomic<int>* destroyedOnMain = nullptr;
        void avCaptureDidOutputVideoSampleBuffer(LMAVCapture&, const SampleBufferRef&) override {
            if (!called.exchange(true)) {
                entered.set_value();
                release.wait();
            }
        }
        ~HeldDelegate() override { *destroyedOnMain = platform::RunLoop::isMainThread() ? 1 : 0; }
    };
    // -1 means not destroyed yet; the destructor turns it into 1 on the main thread or 0 on
    // another one.
    std::atomic<int> destroyedOnMain{-1};
    std::promise<void> release;
    auto screen = std::make_shared<HeldDelegate>();
    screen->release = release.get_future().share();
    screen->destroyedOnMain = &destroyedOnMain;
    // The future is fetched while the test still holds the screen, since the promise it belongs to
    // is a member of the screen.
    auto entered = screen->entered.get_future();
    capture->setDelegate(screen);
    startAndSettle();
    source->pushFrame({10, 20, 30}, {40, 50, 60});
    // Once this is ready the capture queue is inside the callback and holds its reference, so the
    // reset below cannot be the one that destroys the screen.
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    screen.reset();
    release.set_value();
    // The main loop has to run during the wait, because destruction on the main thread can happen
    // only when that thread gets to carry it out.
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return destroyedOnMain.load() != -1; }));
    EXPECT_EQ(destroyedOnMain.load(), 1) << "the screen was torn down on the capture queue";
}

// Flags 0 or unchanged do nothing; 1 -> 2 on a running session stops it, swaps the outputs and starts it again.
TEST_F(CaptureFixture, MediaTypeFlagsSwapOutputsOnARunningSession) {
    startAndSettle();
    const int opensBefore = source->openCount();
    auto outputsBefore = capture->session()->outputs();
    // A fresh capture object has the flags at 1, which gives a single video output.
    ASSERT_EQ(outputsBefore.size(), 1u);
    EXPECT_EQ(outputsBefore[0]->mediaType(), MediaType::Video);
    capture->configureWithMediaTypeFlags(0);
    capture->configureWithMediaTypeFlags(1);
    EXPECT_EQ(capture->mediaTypeFlags(), 1u);
    // An unchanged open count shows that neither call restarted the session: a restart would have
    // opened the source again.
    EXPECT_EQ(source->openCount(), opensBefore);
    EXPECT_EQ(capture->session()->outputs(), outputsBefore);

    capture->configureWithMediaTypeFlags(2);
    EXPECT_EQ(capture->mediaTypeFlags(), 2u);
    // There is no settle before this check, so the call must return with the stop, the swap and
    // the new start already done.
    EXPECT_TRUE(capture->session()->isRunning());
    EXPECT_EQ(source->openCount(), opensBefore + 1); // stopped and started again
    auto outputs = capture->session()->outputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0]->mediaType(), MediaType::Audio);
    EXPECT_TRUE(audio->isOpen());

    // Sound reaches the delegate; frames reach only the session's other sinks now.
    Waiter sunk;
    int sinkFrames = 0;
    // The sink hangs on the session itself and not on the delegate's output, so it still sees
    // frames when the flags ask for sound alone. It gives the test something to wait for.
    const auto sink = capture->session()->addVideoSink([&](const SampleBufferRef&) {
        { std::lock_guard<std::mutex> lock(sunk.mutex()); ++sinkFrames; }
        sunk.notify();
    });
    audio->pushAudio();
    ASSERT_TRUE(delegate->waiter.waitFor([&] { return delegate->audios == 1; }));
    source->pushFrame({1, 2, 3}, {4, 5, 6});
    // Waiting for the sink proves that the frame has gone through the session. Without that, a
    // video count of 0 could just mean that the frame had not arrived yet.
    ASSERT_TRUE(sunk.waitFor([&] { return sinkFrames == 1; }));
    // The sink refers to locals of this test, so it is removed before they go out of scope.
    capture->session()->removeVideoSink(sink);
    EXPECT_EQ(delegate->videoCount(), 0);
    capture->configureWithMediaTypeFlags(1);
    EXPECT_FALSE(audio->isOpen());
    capture->stopAudioTimer();
}

TEST_F(CaptureFixture, PreviewIsLentToOneScreenAtATime) {
    const platform::ui::Rect frame(0, 0, 320, 568);
    auto first = capture->startUsingPreviewLayerWithFrameOrientation(frame, LMCaptureVideoOrientation::LandscapeRight);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->videoGravity(), platform::ui::CameraPreviewView::VideoGravity::ResizeAspectFill);
    // The orientation reaches the view as a plain number: 3 for LandscapeRight here, and 1 for
    // Portrait further down.
    EXPECT_EQ(first->videoOrientation(), 3);
    EXPECT_FALSE(first->isVideoMirrored());
    EXPECT_FALSE(first->automaticallyAdjustsVideoMirroring());
    EXPECT_EQ(first->frame().size.height, 568);
    // While the view is lent out, a second request gets null and not a second view.
    EXPECT_EQ(capture->startUsingPreviewLayerWithFrameOrientation(frame, LMCaptureVideoOrientation::Portrait), nullptr);
    // Handing back a view that is not the lent one changes nothing.
    capture->stopUsingPreviewLayer(std::make_shared<platform::ui::CameraPreviewView>(capture->session()));
    EXPECT_EQ(capture->startUsingPreviewLayerWithFrameOrientation(frame, LMCaptureVideoOrientation::Portrait), nullptr);
    capture->stopUsingPreviewLayer(first);
    auto again = capture->startUsingPreviewLayerWithFrameOrientation(frame, LMCaptureVideoOrientation::Portrait);
    // The same view is lent again, not a new one, so its orientation must be set anew on each
    // loan: it goes from 3 to 1 here.
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->videoOrientation(), 1);
}

// The still image: none before the first frame; after it, the frame's colours within 2 levels, or its luma.
TEST_F(CaptureFixture, StillImageIsNullBeforeTheFirstFrameAndTrueToTheFrameAfter) {
    EXPECT_EQ(capture->lastSampleBufferImage(true), nullptr);
    EXPECT_EQ(capture->lastSampleBufferImage(false), nullptr);
    startAndSettle();
    EXPECT_EQ(capture->lastSampleBufferImage(true), nullptr);
    // Each pair holds the colours of the left and the right half of one frame.
    const Rgb patches[][2] = {{{200, 60, 40}, {30, 120, 220}}, {{128, 128, 128}, {240, 230, 20}}, {{16, 16, 16}, {90, 200, 160}}};
    for (const auto& pair : patches) {
        frame(pair[0], pair[1]);
        auto colour = capture->lastSampleBufferImage(true);
        ASSERT_NE(colour, nullptr);
        EXPECT_EQ(colour->pixelWidth(), 640);
        EXPECT_EQ(colour->pixelHeight(), 480);
        EXPECT_EQ(colour->format(), platform::ui::Image::Format::RGBX);
        for (int half = 0; half < 2; ++half) {
            const Rgb want = pair[half];
            // Three points in each half, near the top, in the middle and near the bottom. For the
            // right half x is 325, 480 and 630. All of them stay at least 5 pixels from the border
            // at x = 320, so the result does not depend on how the edge between the two colours is
            // rendered.
            for (const auto& [x, y] : {std::pair{half * 320 + 5, 3}, std::pair{half * 320 + 160, 240},
                                       std::pair{half * 320 + 310, 477}}) {
                const auto c = colour->pixelAt(x, y);
                // Two levels of 255 are allowed for the colour conversion; the extra 0.01 absorbs
                // the floating-point error of multiplying by 255.
                EXPECT_NEAR(c.red * 255, want.r, 2.01) << x << "," << y;
                EXPECT_NEAR(c.green * 255, want.g, 2.01) << x << "," << y;
                EXPECT_NEAR(c.blue * 255, want.b, 2.01) << x << "," << y;
            }
        }
        auto grey = capture->lastSampleBufferImage(false);
        ASSERT_NE(grey, nullptr);
        EXPECT_EQ(grey->format(), platform::ui::Image::Format::Gray);
        // The point (500, 100) used below lies in the right half, so the right colour is the one
        // to compare with. Red and blue must both equal its luma, as a grey pixel has equal
        // components.
        const auto luma = platform::media::testing::yccFromRgb(pair[1]).y;
        EXPECT_NEAR(grey->pixelAt(500, 100).red * 255, luma, 0.01);
        EXPECT_NEAR(grey->pixelAt(500, 100).blue * 255, luma, 0.01);
    }
}

// An allocation failure gives no image and leaves the lock and the picture free for the next frame.
TEST_F(CaptureFixture, AllocationFailureGivesNullAndFreesTheLock) {
    startAndSettle();
    frame({200, 60, 40}, {30, 120, 220});
    int attempts = 0;
    // The releasing function fails the test if it is called, since a null block must not be handed
    // back to it.
    capture->setImageAllocator([&](std::size_t, std::size_t) -> void* { ++attempts; return nullptr; },
                               [](void*) { ADD_FAILURE() << "nothing was allocated"; });
    EXPECT_EQ(capture->lastSampleBufferImage(true), nullptr);
    EXPECT_EQ(capture->lastSampleBufferImage(false), nullptr);
    // One attempt for each image: the first failure does not stop the second call from asking for
    // memory again.
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(capture->isLastVideoSampleBufferLockFree());
    // A count of 0 means that the picture's memory was unlocked on the failure path too.
    EXPECT_EQ(capture->lastVideoSampleBuffer()->imageBuffer()->baseAddressLockCount(), 0);
    frame({1, 2, 3}, {4, 5, 6}); // the video queue still gets the lock
    int released = 0;
    // Memory from aligned_alloc is given back with free, so the two functions have to be set as a
    // pair.
    capture->setImageAllocator([](std::size_t alignment, std::size_t bytes) { return std::aligned_alloc(alignment, bytes); },
                               [&](void* block) { ++released, std::free(block); });
    ASSERT_NE(capture->lastSampleBufferImage(true), nullptr);
    ASSERT_NE(capture->lastSampleBufferImage(false), nullptr);
    EXPECT_EQ(released, 0); // one block, kept for the next image
    // This pair refers to no locals. The capture object outlives the test body and may release its
    // block after the counter is gone.
    capture->setImageAllocator([](std::size_t alignment, std::size_t bytes) { return std::aligned_alloc(alignment, bytes); },
                               [](void* block) { std::free(block); });
    EXPECT_EQ(released, 1); // let go with the allocator that made it
}

// The storing thread stores nothing on passes before the first frame, then keeps the newest "limit" images.
TEST_F(CaptureFixture, StoringThreadSkipsPassesWithoutAnImageAndKeepsTheLimit) {
    Waiter passes;
    std::vector<bool> stored;
    capture->setStoringPassObserver([&](bool s) {
        { std::lock_guard<std::mutex> lock(passes.mutex()); stored.push_back(s); }
        passes.notify();
    });
    // Clears the observer even when a failed ASSERT leaves the test early. It is declared after
    // the waiter and the list, so it is destroyed before them, while the observer's references are
    // still good.
    struct Unobserve {
        LMAVCapture& capture;
        ~Unobserve() { capture.setStoringPassObserver(nullptr); }
    } unobserve{*capture};
    capture->startStoringImagesAtIntervalsLimitInColor(0.001, 2, false);
    // Three passes show that the thread keeps going when there is no image to store, and does not
    // end at the first miss.
    ASSERT_TRUE(passes.waitFor([&] { return stored.size() >= 3; }));
    {
        std::lock_guard<std::mutex> lock(passes.mutex());
        EXPECT_EQ(std::count(stored.begin(), stored.end(), true), 0);
    }
    EXPECT_TRUE(capture->getStoredImages().empty());
    startAndSettle();
    frame({200, 60, 40}, {30, 120, 220});
    // Four stored passes are more than the limit of 2, so by now at least two older images must
    // have been dropped.
    ASSERT_TRUE(passes.waitFor([&] { return std::count(stored.begin(), stored.end(), true) >= 4; }));
    capture->stopStoringImages();
    capture->setStoringPassObserver(nullptr); // no pass reaches this test's locals after this
    const auto images = capture->getStoredImages();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0]->format(), platform::ui::Image::Format::Gray);
}

// The watchdog fires when fewer than 50 sound buffers come within 10 s, and every 10 s after; 50 buffers push it
// 10 s away; a stopped watchdog stays stopped.
TEST_F(CaptureFixture, AudioWatchdogFiresWithoutFiftyBuffersInTenSeconds) {
    // Time moves only when the test advances this clock, so the ten-second limits are checked
    // without waiting.
    platform::testing::ManualClockScope scope;
    auto& clock = scope.clock();
    auto main = platform::RunLoop::main();
    capture->configureWithMediaTypeFlags(kLMAVCaptureMediaTypeVideo | kLMAVCaptureMediaTypeAudio);
    // Hands sound buffers straight to the capture object, without a source, and then runs the main
    // loop until it has nothing more to do, so that work posted there is done before the clock
    // moves.
    auto buffers = [&](int n) {
        for (int i = 0; i < n; ++i)
            capture->captureOutputDidOutputSampleBuffer(
                platform::media::SampleBuffer::audioSample(std::vector<std::int16_t>(64), 44100, 1, 0));
        while (main->runOnce(0)) {
        }
    };
    buffers(49);
    clock.advance(9.9);
    EXPECT_EQ(delegate->audioErrors, 0);
    clock.advance(0.2);
    EXPECT_EQ(delegate->audioErrors, 1); // 49 buffers in 10 s
    clock.advance(10);
    EXPECT_EQ(delegate->audioErrors, 2); // and again 10 s later

    // The clock stands at 20.1 s, so a restart puts the next firing at 30.1 s. The checks below
    // are made at 30.0 s, where nothing has fired yet, and at 30.2 s, where it has.
    buffers(1); // the 50th: restarts the watchdog now
    clock.advance(9.9);
    EXPECT_EQ(delegate->audioErrors, 2);
    clock.advance(0.2);
    EXPECT_EQ(delegate->audioErrors, 3);

    // The clock is at 30.2 s. These fifty move the deadline to 40.2 s, and the fifty sent at 35.2
    // s move it to 45.2 s, so the check at 45.1 s finds no new error.
    buffers(50);
    clock.advance(5);
    buffers(50);
    clock.advance(9.9);
    EXPECT_EQ(delegate->audioErrors, 3); // restarted twice, each time in time

    capture->stop();
    // Fifty buffers would restart a live watchdog. After a stop they must not, which the sixty
    // quiet seconds show.
    buffers(50);
    clock.advance(60);
    EXPECT_EQ(delegate->audioErrors, 3);
    // 49 + 1 + 50 + 50 + 50 = 200: the buffers handed over after the stop still reach the
    // delegate.
    EXPECT_EQ(delegate->audios, 200);
}

TEST_F(CaptureFixture, MemoryWarningTearsDownOnlyAnIdleSession) {
    startAndSettle();
    auto post = [] {
        platform::NotificationCenter::defaultCenter().postNotificationName(
            platform::kApplicationDidReceiveMemoryWarningNotification);
    };
    post();
    EXPECT_TRUE(capture->hasSetupSession());
    EXPECT_TRUE(capture->session()->isRunning());
    capture->stop();
    capture->startStopQueue().setSuspended(true);
    EXPECT_TRUE(capture->start()); // starting: still left alone
    post();
    EXPECT_TRUE(capture->hasSetupSession());
    capture->startStopQueue().setSuspended(false);
    settle();
    capture->stop();
    // The stop has to be finished before the warning is posted, since a session with queued work
    // may not count as idle.
    settle();
    post();
    EXPECT_FALSE(capture->hasSetupSession());
    // The tear-down takes the outputs out of the session as well, so the next start has to build
    // them again.
    EXPECT_TRUE(capture->session()->outputs().empty());
    startAndSettle(); // set up again
    frame({1, 2, 3}, {4, 5, 6});
}

// A camera lost mid-stream ends the session with an error for the delegate; the next start works.
TEST_F(CaptureFixture, SourceFailureReachesTheDelegateAndANewStartWorks) {
    startAndSettle();
    frame({1, 2, 3}, {4, 5, 6});
    source->pushFailure(platform::media::kCaptureErrorShortBuffer, "delivered 1000 bytes for a frame of 460800");
    ASSERT_TRUE(delegate->waiter.waitFor([&] { return delegate->errors.size() == 1; }));
    EXPECT_EQ(delegate->errors[0].code, platform::media::kCaptureErrorShortBuffer);
    // Read straight after the error arrives, without settling, so the session must have ended by
    // the time the delegate hears of it.
    EXPECT_FALSE(capture->session()->isRunning());
    EXPECT_FALSE(capture->isRunning());
    startAndSettle();
    frame({1, 2, 3}, {4, 5, 6});
}

// A camera that refuses at start: the delegate hears why, and the start is not left queued for ever.
TEST_F(CaptureFixture, CameraRefusingAtStartReportsAndCanBeStartedAgain) {
    auto camera = std::make_shared<ScriptedSource>();
    // The device hands out the same scripted source each time, so the test keeps control of it
    // through its own pointer.
    auto device = std::make_shared<CaptureDevice>("/dev/video9", MediaType::Video, true, [camera] { return camera; });
    auto refusing = LMAVCapture::create(device);
    refusing->setDelegate(delegate);
    // Set after the capture object has been created, so that the refusal meets the open made by
    // the start and not an earlier one.
    camera->failNextOpen({platform::media::kCaptureErrorDomain, platform::media::kCaptureErrorFormatRefused,
                          {{"description", "/dev/video9: refuses 640x480 in NV12 and YUYV"}}});
    // Accepted all the same: the refusal happens later, on the queue, and comes back through the
    // delegate.
    EXPECT_TRUE(refusing->start());
    refusing->startStopQueue().sync([] {});
    ASSERT_EQ(delegate->errors.size(), 1u);
    EXPECT_EQ(delegate->errors[0].code, platform::media::kCaptureErrorFormatRefused);
    EXPECT_FALSE(refusing->isRunning());
    // The scripted refusal covers one open, so this start gets the camera.
    EXPECT_TRUE(refusing->start());
    refusing->startStopQueue().sync([] {});
    EXPECT_TRUE(refusing->isRunning());
    EXPECT_TRUE(refusing->session()->isRunning());
    refusing->stop();
    // The fixture tears down its own capture object, not this one, so its stop is waited for here.
    refusing->startStopQueue().sync([] {});
}

TEST(LMAVCapture, VideoFilesThatAreNoVideoAreRefusedAtStartWithTheirReason) {
    platform::testing::TemporaryDirectory dir;
    platform::media::testing::writePng(dir / "picture.png");
    platform::media::testing::writeVideo(dir / "empty.avi", 0, 30, 640, 480, [](int) { return Rgb{0, 0, 0}; });
    struct Case {
        std::string file;
        std::string reason;
    };
    for (const Case& c : {Case{"picture.png", "still image"}, Case{"empty.avi", "no video frames"},
                          Case{"missing.mp4", "no such file"}}) {
        SCOPED_TRACE(c.file);
        auto capture = LMAVCapture::create(CaptureDevice::deviceWithPath(dir / c.file, MediaType::Video));
        // Unlike a camera that refuses on the queue, an unusable file is found out before anything
        // is queued: start itself returns false, and the reason is read from the set-up error.
        EXPECT_FALSE(capture->start());
        EXPECT_FALSE(capture->isRunning());
        EXPECT_EQ(capture->startStopQueue().pendingCount(), 0u);
        const std::string why = capture->setupError().localizedDescription();
        EXPECT_NE(why.find(dir / c.file), std::string::npos) << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    // A good file plays.
    platform::media::testing::writeVideo(dir / "good.mkv", 2, 30, 640, 480, [](int) { return Rgb{50, 60, 70}; });
    auto capture = LMAVCapture::create(CaptureDevice::deviceWithPath(dir / "good.mkv", MediaType::Video));
    auto delegate = std::make_shared<RecordingDelegate>();
    capture->setDelegate(delegate);
    EXPECT_TRUE(capture->start());
    // The file has 2 frames, so a third one can come only from playing it again from the
    // beginning.
    ASSERT_TRUE(delegate->waiter.waitFor([&] { return delegate->videos >= 3; })); // looped
    capture->stop();
    capture->startStopQueue().sync([] {});
}

TEST(LMAVCapture, SharedInstanceIsOneUntilCleanedUp) {
    auto first = LMAVCapture::sharedAVCapture();
    EXPECT_EQ(LMAVCapture::sharedAVCapture(), first);
    LMAVCapture::cleanupSharedAVCapture();
    // The first instance is still held here, so a new object cannot have taken its address and the
    // comparison is meaningful.
    EXPECT_NE(LMAVCapture::sharedAVCapture(), first);
    // Leaves no shared instance from this test behind for the tests that follow.
    LMAVCapture::cleanupSharedAVCapture();
}

} // namespace
