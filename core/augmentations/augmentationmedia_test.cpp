// The sound and video augmentations end to end: decoded on their threads, driven through the base class's
// lifecycle on a manual clock, drawn headless and heard through the loopback device.

#include "core/augmentations/augmentationaudio.h"
#include "core/augmentations/augmentationvideoanimation.h"

#include "core/augmentations/event/augmentationerrors.h"
#include "platform/audio/audiodevice.h"
#include "platform/gl/testsupport/gltestsupport.h"
#include "platform/testsupport/foundationtesting.h"
#include "tools/mediafixtures/mediafixtures.h"
#include "vision/graphics/render/rendertestsupport.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvanta::augmentations {
namespace {

namespace fx = lumora::mediafixtures;
using namespace AugmentationEvents;
using graphics::render::testing::OffscreenTarget;

// Divides exactly into both step sizes used below: 800 frames for 1/60 s and 480 for 1/100 s, so
// the manual clock and the rendered sound advance by the same amount.
constexpr int kRate = 48000;
constexpr int kWidth = 640, kHeight = 480;

// Bounds the waits for the decode threads, however loaded the machine: a guard against a hang, not a timing check.
struct MediaHangGuard {
    // Fixed when the guard is constructed, so each loop that declares one gets its own 60 s. The
    // steady clock keeps the limit independent of changes to the system time.
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ok() const { return std::chrono::steady_clock::now() < end; }
};

std::string mediaFixture(const std::string& name) { return std::string(LUMORA_MEDIA_FIXTURES_DIR) + "/" + name; }

// Counts what reaches the core: started events and the actions of each trigger.
class Counter : public AugmentationCallback {
public:
    // Actions are told apart by pointer identity: addCallToAction is given the very objects held
    // in onEnd and onTransitionInEnd, so an action counts for the trigger it was registered under.
    // The id is checked on whatever event arrives, counted or not.
    void processEvent(AugmentationEvent* event) override {
        if (dynamic_cast<AugmentationStarted*>(event))
            ++started;
        if (auto* action = dynamic_cast<AugmentationAction*>(event)) {
            if (action->m_action == onEnd)
                ++ends;
            if (action->m_action == onTransitionInEnd)
                ++shown;
        }
        EXPECT_EQ(event->m_id, "link-9");
    }
    int started = 0, ends = 0, shown = 0;
    CallToActionPtr onEnd = std::make_shared<CTA::ActionLoadURL>("https://example.test/end");
    CallToActionPtr onTransitionInEnd = std::make_shared<CTA::ActionStartLink>("next");
};

// The link's settings as the factory and the metadata provider apply them.
void configure(Augmentation& augmentation, AugmentationEventQueue& queue, Counter& counter, int type) {
    queue.callbacks().add(&counter);
    augmentation.m_eventQueue = &queue;
    augmentation.setOverlayType(type);
    augmentation.setId("link-9");
    augmentation.setTransitionDuration(0); // no fade-in, so opaque pixels can be checked from the first frame
    // Lower left, lower right and upper left corner; the fourth follows from these three. The quad
    // lies in the plane z = 0 and is 2 units wide and high.
    augmentation.setAnchorPoints({{-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}});
    augmentation.addCallToAction(counter.onEnd, CTATriggerOnEnd);
    augmentation.addCallToAction(counter.onTransitionInEnd, CTATriggerOnTransitionInEnd);
}

// A camera 2 units in front of the trigger, seeing exactly the square (-1, -1) .. (1, 1).
SE3d mediaCameraPose() { return SE3d(numerics::SO3<double>(), Vector3d(0, 0, -2)); }
// A corner at (1, 1, 0) lies at z = -2 for the camera, which gives clip x = 2 * 1 and w = 2, so it
// lands on 1, the edge of the view. The quad therefore fills the whole target, and its left and
// right halves are the target's halves.
Matrix4d mediaProjection() {
    const double n = 0.1, f = 10.0;
    Matrix4d p = Matrix4d::identity();
    p(0, 0) = 2.0;
    p(1, 1) = 2.0;
    p(2, 2) = (f + n) / (n - f);
    p(2, 3) = 2 * f * n / (n - f);
    p(3, 2) = -1.0;
    p(3, 3) = 0.0;
    return p;
}

// The left colour of the colour video through the shader's video-range BT.601 matrix.
const std::array<int, 3> kLeftColour = [] {
    const double y = 1.1643835 * (fx::kColourLeft.y - 16), u = fx::kColourLeft.u - 128.0, v = fx::kColourLeft.v - 128.0;
    const double rgb[3] = {y + 1.402 * v, y - 0.344 * u - 0.714 * v, y + 1.772 * u};
    std::array<int, 3> out{};
    for (int c = 0; c < 3; ++c)
        out[c] = static_cast<int>(std::lround(std::clamp(rgb[c], 0.0, 255.0)));
    return out;
}();

// The frame stamp read back from the drawn picture (bit blocks along the bottom rows, bright when set).
int drawnStamp(const OffscreenTarget& target) {
    return fx::readStampWith([&](int x, int y) { return target.pixel(x, y)[1]; });
}

// Waits for the decode thread while the video is buffering, as the slot does before it starts it.
void waitUntilReady(AugmentationVideoAnimation& video) {
    for (MediaHangGuard guard; guard.ok() && !video.isReady();)
        if (video.playback().m_loader)
            video.playback().m_loader->waitForChange(0.5);
    ASSERT_TRUE(video.isReady());
}

// The sound device, the event queue, the counter and the clock are shared by the steps of one
// test. Googletest builds a new fixture for each test, so counts and time start afresh.
class VideoAugmentationTest : public platform::gl::testing::GLTest {
protected:
    // Steps the augmentation in 1/60 s of frame time, drawing each step when draw is set and rendering that much
    // sound; buffering waits for the decoder instead. check runs after each drawn step; false stops.
    template <class Check> void run(AugmentationVideoAnimation& video, double limit, bool draw, Check check) {
        // The limit is in manual clock seconds from the current time. The clock is a member, so a
        // second run in the same test continues where the first stopped.
        const double end = now + limit;
        for (MediaHangGuard guard; guard.ok() && now < end && !video.hasFinished();) {
            video.update(now);
            // Dispatched before the finish check, so the events of the last update reach the
            // counter even though the loop returns right after.
            queue.dispatchEvents();
            if (video.hasFinished())
                return;
            // A negative start time means playback has not begun. Skipping the rest leaves both
            // the clock and the sound where they are, so slow decoding cannot show up as drift or
            // as passed-over frames.
            if (video.playback().m_startTime < 0) {
                if (video.playback().m_loader)
                    video.playback().m_loader->waitForChange(1.0);
                continue;
            }
            if (draw) {
                // A return inside the lambda would leave only the lambda, so the verdict of check
                // is carried out through this flag.
                bool go = true;
                onGL([&] {
                    target->clear();
                    video.draw(mediaCameraPose(), mediaProjection(), false);
                    go = check();
                });
                if (!go)
                    return;
            }
            // Sound and clock move on together, after the check. The check therefore compares
            // picture and sound at the same moment; rendering first would put the sound 1/60 s
            // ahead.
            device->renderFrames(kRate / 60);
            now += 1.0 / 60;
        }
    }

    // Declared first and so destroyed last among these members, after the factory that the
    // augmentations use for their players.
    std::unique_ptr<platform::audio::AudioDevice> device = platform::audio::AudioDevice::openLoopback(kRate, 2);
    std::shared_ptr<AugmentationAudioFactory> factory = std::make_shared<AugmentationAudioFactory>();
    std::unique_ptr<OffscreenTarget> target;
    AugmentationEventQueue queue;
    Counter counter;
    // Starts away from zero, so a position comes out right only if it is measured from the start
    // of playback and not taken from the clock itself.
    double now = 50.0;
};

TEST_F(VideoAugmentationTest, ATransparentVideoPlaysInTimeOverItsQuadAndEndsOnce) {
    AugmentationVideoAnimation video(factory, mediaFixture("rgb.mp4"), mediaFixture("alpha.mp4"), false);
    configure(video, queue, counter, AugmentationTypeTransparentVideo);
    EXPECT_EQ(video.frameFormat(), FrameFormat::YUVAlpha);
    onGL([&] {
        target = std::make_unique<OffscreenTarget>(kWidth, kHeight);
        ASSERT_TRUE(target->complete());
        video.ensureGLInitialised();
    });

    // The quad is hit only once started, where the ray meets it.
    const TouchEventTap inside(Vector3d(0.5, 0.5, 2), Vector3d(0, 0, -1));
    const TouchEventTap outside(Vector3d(1.5, 0.5, 2), Vector3d(0, 0, -1));
    double distance = -1;
    EXPECT_FALSE(video.hitTest(inside, &distance));
    waitUntilReady(video);
    video.start();
    EXPECT_TRUE(video.hitTest(inside, &distance));
    EXPECT_DOUBLE_EQ(distance, 2.0);
    EXPECT_FALSE(video.hitTest(outside, &distance));

    int drawn = 0, worstIndexError = 0, worstOpaque = 0, worstClear = 0;
    double worstDrift = 0;
    bool reloadedGL = false;
    run(video, 60.0, true, [&] {
        const double p = video.position(now);
        // Index of the delivered frame due at p, at 15 frames a second. Stamps count source
        // frames, two for each delivered one, hence the halving below. At p = 0.1 s the product
        // 1.5 rounds up to 2, matching stamp 4. The small subtraction keeps a product such as
        // 3.0000000001 from rounding up to 4.
        const int expected = static_cast<int>(std::ceil(p * 15.0 - 1e-9));
        worstIndexError = std::max(worstIndexError, std::abs(drawnStamp(*target) / 2 - expected));
        // The alpha video keeps the left half opaque (the colour video's left colour shows) and the right half
        // clear (the cleared, black target shows).
        const auto opaque = target->pixel(160, 240);
        for (int c = 0; c < 3; ++c)
            worstOpaque = std::max(worstOpaque, std::abs(opaque[c] - kLeftColour[c]));
        const auto clear = target->pixel(480, 240);
        worstClear = std::max({worstClear, clear[0], clear[1], clear[2]});
        // Measures the sound's own position against the video's, so a drift that builds up during
        // play is caught at its largest and not just at the end.
        worstDrift = std::max(worstDrift, std::abs(video.playback().audioPlayer()->getPosition() - p));
        // The hundredth drawn step is about 1.7 s into the video. The flag also lets the test
        // prove afterwards that this branch was reached.
        if (++drawn == 100 && !reloadedGL) {
            // GL released and made again mid-play: the shown picture comes back at the next draw.
            const int before = drawnStamp(*target);
            video.releaseGLIfInitialised();
            video.ensureGLInitialised();
            // Without this the pixels of the earlier draw would still be in the target and the
            // stamp would match even if nothing were drawn.
            target->clear();
            video.draw(mediaCameraPose(), mediaProjection(), false);
            EXPECT_EQ(drawnStamp(*target), before);
            reloadedGL = true;
        }
        return true;
    });
    std::printf("drawn %d frames: worst index error %d, opaque %d levels, clear %d levels, sound drift %.4f s\n", drawn,
                worstIndexError, worstOpaque, worstClear, worstDrift);
    EXPECT_TRUE(video.hasFinished());
    EXPECT_TRUE(reloadedGL);
    // The last stamp, 178, belongs to delivered frame 89, so the video has 90 of them: 6 s at 15 a
    // second, or about 360 steps of 1/60 s. A run that stops early fails here even if its few
    // frames were right.
    EXPECT_GT(drawn, 300);
    EXPECT_LE(worstIndexError, 1);
    EXPECT_LE(worstOpaque, 3);
    EXPECT_LE(worstClear, 1);
    // A little more than two steps of 1/60 s.
    EXPECT_LE(worstDrift, 0.04);
    EXPECT_EQ(counter.started, 1);
    EXPECT_EQ(counter.shown, 1);
    EXPECT_EQ(counter.ends, 1);

    // Finished: the last frame stays and nothing more is reported.
    for (int i = 0; i < 10; ++i)
        video.update(now + i);
    // The counter changes only on dispatch. Without this call a second OnEnd could sit in the
    // queue and the next check would still pass.
    queue.dispatchEvents();
    EXPECT_EQ(counter.ends, 1);
    onGL([&] {
        target->clear();
        video.draw(mediaCameraPose(), mediaProjection(), false);
        EXPECT_EQ(drawnStamp(*target), 178);
    });

    // A reset rewinds: started and ended once more.
    video.reset();
    // The rewound video has to buffer again before it can be started, as at its first start.
    waitUntilReady(video);
    video.start();
    // Nothing is drawn in this run, so the check is not called; only the events matter.
    run(video, 60.0, false, [] { return true; });
    queue.dispatchEvents();
    EXPECT_EQ(counter.started, 2);
    EXPECT_EQ(counter.ends, 2);
    onGL([&] {
        video.releaseGLIfInitialised();
        // Destroyed inside onGL because its GL objects can be deleted only with their context
        // current. Left to the fixture's destructor, they would go outside it.
        target.reset();
    });
}

TEST_F(VideoAugmentationTest, ALoopingVideoStartsOnceAndNeverEndsOverThreePasses) {
    AugmentationVideoAnimation video(factory, mediaFixture("combined.mp4"), mediaFixture("combined.mp4"), true);
    configure(video, queue, counter, AugmentationTypeTransparentVideo);
    onGL([&] {
        target = std::make_unique<OffscreenTarget>(kWidth, kHeight);
        video.ensureGLInitialised();
    });
    waitUntilReady(video);
    video.start();
    int passes = 0, previous = -1, worstStep = 0;
    // The check ends the run at the third wrap; the 60 s limit only matters if the video stops
    // looping.
    run(video, 60.0, true, [&] {
        // Read from the decoded picture the playback is showing and not from the target, so this
        // follows the choice of frames independently of drawing. A playback with no picture gives
        // -1.
        const int stamp =
            video.playback().shownFrame()
                ? fx::readStamp(static_cast<const uint8_t*>(video.playback().shownFrame()->m_data),
                                video.playback().shownFrame()->m_width, video.playback().shownFrame()->m_width,
                                video.playback().shownFrame()->m_height)
                : -1;
        if (previous >= 0) {
            // One pass holds 60 source frames, so a smaller stamp than before means the video
            // wrapped. Going from 58 to 0 gives 0 + 60 - 58 = 2, the same step as from 56 to 58.
            const int step = stamp >= previous ? stamp - previous : stamp + 60 - previous;
            worstStep = std::max(worstStep, step);
            if (stamp < previous)
                ++passes;
        }
        previous = stamp;
        return passes < 3;
    });
    queue.dispatchEvents();
    std::printf("three passes: largest step %d source frames\n", worstStep);
    EXPECT_EQ(passes, 3);
    EXPECT_LE(worstStep, 4); // at most one delivered frame (two source frames) passed over
    EXPECT_FALSE(video.hasFinished());
    EXPECT_EQ(counter.started, 1);
    // An OnEnd fired at any of the wraps would show here, since the queue was dispatched after the
    // last step.
    EXPECT_EQ(counter.ends, 0);
    onGL([&] {
        video.releaseGLIfInitialised();
        target.reset();
    });
}

// Both failures come out of the constructor, so no GL context, event queue or start is needed.
TEST(VideoAugmentationErrorsTest, SourcesWithoutVideoOrThatFailAreReportedAsTheirErrors) {
    auto factory = std::make_shared<AugmentationAudioFactory>();
    try {
        AugmentationVideoAnimation video(factory, mediaFixture("tone-mono.m4a"), "", false);
        ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Stream has no video content");
    }
    EXPECT_THROW(AugmentationVideoAnimation(factory, mediaFixture("cut.mp4"), "", false), std::runtime_error);
    // A constructor that throws must not leave a decode thread behind, as no augmentation remains
    // to stop it.
    EXPECT_TRUE(DecodeThreads::instance().waitAllJoined(10.0));
}

// ---- sound

// Steps an audio augmentation in 10 ms of rendered sound until its OnEnd count changes; returns the seconds
// rendered. While it buffers it waits for the decoder.
double playToEnd(platform::audio::AudioDevice& device, AugmentationAudio& audio, AugmentationEventQueue& queue,
                 const Counter& counter, double& now) {
    // The count is compared with its value on entry, so the same helper works for the run after a
    // reset, when it is no longer zero.
    const int before = counter.ends;
    int rendered = 0;
    for (MediaHangGuard guard; guard.ok() && counter.ends == before;) {
        audio.update(now);
        queue.dispatchEvents();
        // Neither sound nor clock advances while buffering, so the result holds rendered sound
        // only. Once the sound has finished this no longer applies, and the step in which OnEnd
        // arrives is still rendered and counted: the result may run up to one step, 10 ms, past
        // the end.
        if (!audio.playback().m_playing && !audio.hasFinished()) {
            audio.playback().m_loader->waitForChange(0.2);
            continue;
        }
        device.renderFrames(kRate / 100);
        rendered += kRate / 100;
        now += 0.01;
    }
    return static_cast<double>(rendered) / kRate;
}

TEST(AudioAugmentationTest, EachToneEndsOnceWhenItsSoundEndsAndAgainAfterAReset) {
    auto device = platform::audio::AudioDevice::openLoopback(kRate, 2);
    auto factory = std::make_shared<AugmentationAudioFactory>();
    for (const fx::ToneFixture& tone : fx::toneFixtures()) {
        SCOPED_TRACE(tone.name);
        // A new queue and counter for each tone keep the expected counts at 1 and 2 throughout the
        // loop.
        AugmentationEventQueue queue;
        Counter counter;
        AugmentationAudio audio(factory, mediaFixture(tone.name), false);
        configure(audio, queue, counter, AugmentationTypeAudio);
        double now = 10.0;
        audio.update(now); // not started: nothing plays
        EXPECT_FALSE(audio.playback().m_playing);
        audio.start();
        const double first = playToEnd(*device, audio, queue, counter, now);
        EXPECT_EQ(counter.started, 1);
        EXPECT_EQ(counter.ends, 1);
        EXPECT_TRUE(audio.hasFinished());
        EXPECT_NEAR(first, tone.seconds, 0.1);
        std::printf("%s: ended after %.3f s of %.3f s\n", tone.name, first, tone.seconds);
        // Another 0.1 s of updates and sound after the end, in which OnEnd must not come again.
        for (int i = 0; i < 10; ++i) {
            audio.update(now);
            device->renderFrames(480);
        }
        queue.dispatchEvents();
        EXPECT_EQ(counter.ends, 1);

        audio.reset();
        EXPECT_FALSE(audio.hasFinished());
        audio.start();
        const double second = playToEnd(*device, audio, queue, counter, now);
        EXPECT_EQ(counter.started, 2);
        EXPECT_EQ(counter.ends, 2);
        // Two steps of 10 ms. A rewind that left part of the sound unplayed, or began late, would
        // change the rendered length by more.
        EXPECT_NEAR(second, first, 0.02);
    }
}

TEST(AudioAugmentationTest, PauseHoldsTheSoundUntilStartedAgain) {
    auto device = platform::audio::AudioDevice::openLoopback(kRate, 2);
    auto factory = std::make_shared<AugmentationAudioFactory>();
    AugmentationEventQueue queue;
    Counter counter;
    // Looping, so the sound cannot finish during the test however long the fixture is, and the
    // last check holds.
    AugmentationAudio audio(factory, mediaFixture("tone-stereo.mp3"), true);
    configure(audio, queue, counter, AugmentationTypeAudio);
    audio.start();
    double now = 0;
    // No sound is rendered while waiting, so the position is still at the start when the half
    // second below begins.
    for (MediaHangGuard guard; guard.ok() && !audio.playback().m_playing;) {
        audio.update(now);
        if (!audio.playback().m_playing)
            audio.playback().m_loader->waitForChange(0.2);
    }
    ASSERT_TRUE(audio.playback().m_playing);
    device->renderFrames(kRate / 2);
    audio.pause();
    audio.update(now);
    const double held = audio.playback().audioPlayer()->getPosition();
    EXPECT_NEAR(held, 0.5, 0.01);
    // A whole second passes on the device while paused. The position must be exactly the held one,
    // not merely near it.
    device->renderFrames(kRate);
    audio.update(now);
    EXPECT_DOUBLE_EQ(audio.playback().audioPlayer()->getPosition(), held);
    audio.start();
    for (MediaHangGuard guard; guard.ok() && !audio.playback().m_playing;) {
        audio.update(now);
        if (!audio.playback().m_playing)
            audio.playback().m_loader->waitForChange(0.2);
    }
    // Expected at about 0.75 s: the 0.5 s before the pause and this quarter. The second rendered
    // in between must not count.
    device->renderFrames(kRate / 4);
    EXPECT_NEAR(audio.playback().audioPlayer()->getPosition(), held + 0.25, 0.01);
    EXPECT_FALSE(audio.hasFinished());
}

TEST(AudioAugmentationTest, WrongSourcesFailConstructionAndADecodeErrorIsADataErrorOfTheLink) {
    auto device = platform::audio::AudioDevice::openLoopback(kRate, 2);
    auto factory = std::make_shared<AugmentationAudioFactory>();
    // The second file has pictures but no sound, and the message names the missing sound: that
    // check wins over the one for unwanted video.
    const std::pair<const char*, const char*> wrong[] = {{"rgb.mp4", "Stream has video content"},
                                                         {"alpha.mp4", "Stream has no audio content"}};
    for (const auto& [name, message] : wrong) {
        try {
            AugmentationAudio audio(factory, mediaFixture(name), false);
            ADD_FAILURE() << name << " constructed";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), message);
        }
    }

    // A looping sound whose file goes away cannot be opened again at its end.
    const platform::testing::TemporaryDirectory folder;
    const std::filesystem::path copy = folder / "vanishing-tone.m4a";
    std::filesystem::copy_file(mediaFixture("tone-mono.m4a"), copy, std::filesystem::copy_options::overwrite_existing);
    AugmentationEventQueue queue;
    Counter counter;
    AugmentationAudio audio(factory, copy.string(), true);
    configure(audio, queue, counter, AugmentationTypeAudio);
    // Removed only after construction, which has to read the file's streams and would otherwise
    // fail itself.
    std::filesystem::remove(copy);
    audio.start();
    bool failed = false;
    double now = 0;
    // The failure comes out of update on the calling thread, at whatever step the decoder's error
    // is noticed, so the loop runs until it is caught.
    for (MediaHangGuard guard; guard.ok() && !failed; now += 0.01) {
        try {
            audio.update(now);
            device->renderFrames(kRate / 100);
            if (!audio.playback().m_playing)
                audio.playback().m_loader->waitForChange(0.2);
        } catch (const augmentation_data_error& error) {
            // Which file and why.
            EXPECT_EQ(std::string(error.what()), "Decode error. FFMPEG: Could not open video " + copy.string() +
                                                     ": No such file or directory");
            // The id given by configure travels with the error, so whoever catches it can tell
            // which link failed.
            EXPECT_EQ(error.m_augmentationId, "link-9");
            failed = true;
        }
    }
    EXPECT_TRUE(failed);
    // The error stays after it has been thrown once: asking for readiness later reports it again
    // instead of answering false for ever.
    EXPECT_THROW(audio.isReady(), augmentation_data_error);
    EXPECT_TRUE(DecodeThreads::instance().waitAllJoined(10.0));
}

} // namespace
} // namespace orvanta::augmentations
