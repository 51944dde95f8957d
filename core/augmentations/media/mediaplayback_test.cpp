/*
 * Runs video and sound playback against media fixtures, with a loopback audio device that renders
 * just as much sound as the test asks for. Video tests advance a manual clock by the length of the
 * sound rendered, so picture and sound can be compared at the same instant. When playback is
 * buffering, the helpers wait for the loader and leave clock and device still. Numbers stamped
 * into the pictures tell which frame is shown, and counters in the onEnd callbacks tell how often
 * a playback ended.
 */
#include "core/augmentations/media/mediaplayback.h"

#include "platform/audio/audiodevice.h"
#include "tools/mediafixtures/mediafixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace orvanta::augmentations {
namespace {

namespace fx = lumora::mediafixtures;

// Divides evenly into both step sizes used below: 800 frames for 1/60 s and 480 for 10 ms, so no
// rounding builds up between clock and sound.
constexpr int kPlaybackRate = 48000;

std::string playbackFixture(const std::string& name) { return std::string(LUMORA_MEDIA_FIXTURES_DIR) + "/" + name; }

int stampOf(const ffmpeg::VideoFrame& v) {
    return fx::readStamp(static_cast<const uint8_t*>(v.m_data), v.m_width, v.m_width, v.m_height);
}

// Drives a playback on a manual clock in steps of 1/60 s, rendering exactly that much sound on the loopback device.
// While the clock is stopped (buffering) it waits for the decode thread instead of moving time.
struct VideoRun {
    platform::audio::AudioDevice& device;
    VideoPlayback& playback;
    double now = 100.0;
    static constexpr int kStepFrames = kPlaybackRate / 60;

    // Ends when the playback finishes, check returns false or limit seconds of clock time have
    // passed. Time spent buffering does not count towards the limit, because now stands still
    // then.
    template <class Check> void until(double limit, Check check) {
        const double end = now + limit;
        while (now < end && !playback.hasFinished()) {
            playback.update(now);
            if (playback.hasFinished())
                return;
            if (playback.m_startTime < 0) {
                // The playback releases its loader once decoding is over and the held frames are
                // used up, so there may be none to wait for.
                if (playback.m_loader)
                    playback.m_loader->waitForChange(1.0);
                continue;
            }
            if (!check())
                return;
            // Sound and clock advance together, after check has looked at both for the same
            // moment.
            device.renderFrames(kStepFrames);
            now += static_cast<double>(kStepFrames) / kPlaybackRate;
        }
    }
};

TEST(VideoPlaybackTest, TheFrameShownIsTheOneStampedForItsTimeAndTheSoundKeepsUp) {
    auto device = platform::audio::AudioDevice::openLoopback(kPlaybackRate, 2);
    auto factory = std::make_shared<AugmentationAudioFactory>();
    int ends = 0;
    VideoPlayback playback(factory, playbackFixture("rgb.mp4"), playbackFixture("alpha.mp4"), false, [&] { ++ends; });
    ASSERT_NE(playback.audioPlayer(), nullptr);
    EXPECT_EQ(playback.m_framesPerSecond, 15);
    EXPECT_FALSE(playback.m_loopFromMemory);

    VideoRun run{*device, playback};
    double worstDrift = 0;
    int worstIndexError = 0, checked = 0;
    run.until(60.0, [&] {
        const double p = playback.position(run.now);
        const ffmpeg::VideoFrame* frame = playback.shownFrame();
        const ffmpeg::VideoFrame* alpha = playback.shownAlpha();
        EXPECT_TRUE(frame && alpha);
        if (!frame || !alpha)
            return false;
        // Frame k (stamp 2k of the 30 fps source) is shown for positions in ((k-1)/15, k/15].
        const int expected = 2 * static_cast<int>(std::ceil(p * 15.0 - 1e-9));
        // Stamps of neighbouring delivered frames differ by 2, so halving turns the difference
        // into frames.
        worstIndexError = std::max(worstIndexError, std::abs(stampOf(*frame) - expected) / 2);
        EXPECT_EQ(stampOf(*alpha), stampOf(*frame));
        worstDrift = std::max(worstDrift, std::abs(playback.audioPlayer()->getPosition() - p));
        ++checked;
        return true;
    });
    EXPECT_TRUE(playback.hasFinished());
    EXPECT_EQ(ends, 1);
    EXPECT_LE(worstIndexError, 1);
    EXPECT_LE(worstDrift, 0.04);
    // The last frame, stamp 178, is number 89 and lies at 89 / 15 = 5.93 s; at 60 steps a second
    // that makes about 356 checks. The bound shows that the checks above really ran.
    EXPECT_GT(checked, 300);
    EXPECT_EQ(stampOf(*playback.shownFrame()), 178); // the last frame stays

    // Further updates change nothing; a rewind plays it again and ends once more.
    playback.update(run.now + 10);
    EXPECT_EQ(ends, 1);
    playback.rewind();
    EXPECT_FALSE(playback.hasFinished());
    // The run's clock simply goes on; the rewound playback takes its new start time from the first
    // update that finds it ready.
    run.until(60.0, [] { return true; });
    EXPECT_EQ(ends, 2);
}

TEST(VideoPlaybackTest, ALoopingVideoWithSoundPlaysThreePassesWithoutSkippingAFrame) {
    auto device = platform::audio::AudioDevice::openLoopback(kPlaybackRate, 2);
    auto factory = std::make_shared<AugmentationAudioFactory>();
    int ends = 0;
    // One file carrying colour, alpha and sound: the decoder loops it.
    VideoPlayback playback(factory, playbackFixture("combined.mp4"), playbackFixture("combined.mp4"), true, [&] { ++ends; });
    // With the same address for both, no separate alpha stream is requested, although hasAlpha()
    // still holds and alpha frames are expected.
    EXPECT_EQ(playback.getAlphaStreamUrl(), "");
    EXPECT_FALSE(playback.m_loopFromMemory);
    VideoRun run{*device, playback};
    int passes = 0, previous = -1, worstStep = 0;
    double worstDrift = 0;
    run.until(60.0, [&] {
        const int stamp = stampOf(*playback.shownFrame());
        if (previous >= 0) {
            // A pass covers 60 stamps, so going from 58 back to 0 counts as 0 + 60 - 58 = 2, an
            // ordinary step.
            const int step = stamp >= previous ? stamp - previous : stamp + 60 - previous;
            worstStep = std::max(worstStep, step);
            if (stamp < previous)
                ++passes;
        }
        previous = stamp;
        const double audio = playback.audioPlayer()->getPosition();
        // The video position starts again with each pass while the player's runs on, so 2 seconds
        // are added per finished pass. passes has to be updated before this line for both to
        // describe the same pass.
        const double video = playback.position(run.now) + passes * 2.0;
        worstDrift = std::max(worstDrift, std::abs(audio - video));
        return passes < 3;
    });
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(ends, 0);
    EXPECT_LE(worstStep, 4); // at most one delivered frame (two source frames) passed over
    EXPECT_LE(worstDrift, 0.04);
}

TEST(VideoPlaybackTest, AShortSilentLoopReplaysFromMemory) {
    auto factory = std::make_shared<AugmentationAudioFactory>();
    VideoPlayback playback(factory, playbackFixture("odd-size.mkv"), "", true, nullptr);
    EXPECT_TRUE(playback.m_loopFromMemory);
    EXPECT_EQ(playback.audioPlayer(), nullptr);
    double now = 0;
    int restarts = 0, previous = -1;
    while (restarts < 2 && now < 60) {
        playback.update(now);
        // A start time of 0 is a running clock; only a negative one means stopped, so this test
        // can begin at 0.
        if (playback.m_startTime < 0) {
            if (playback.m_loader)
                playback.m_loader->waitForChange(1.0);
            continue;
        }
        const int stamp = stampOf(*playback.shownFrame());
        if (stamp < previous)
            ++restarts;
        previous = stamp;
        now += 1.0 / 60;
    }
    EXPECT_EQ(restarts, 2);
    EXPECT_EQ(playback.m_loader, nullptr); // decoded once, then released
    // The whole clip is still held after two restarts, which shows that replaying drops no frames.
    EXPECT_EQ(playback.m_videoFrames.size(), 15u);
}

// Plays a sound to its end on the loopback device in 10 ms steps; returns the seconds rendered until onEnd.
double playSoundToEnd(platform::audio::AudioDevice& device, AudioPlayback& playback, const int& ends) {
    int rendered = 0;
    const int before = ends;
    // ends refers to the caller's counter, which the onEnd callback raises during update. The cap
    // of 3000 rounds includes those spent waiting, so a sound that never ends cannot hang the
    // test.
    for (int i = 0; i < 3000 && ends == before; ++i) {
        playback.update();
        if (!playback.m_playing && !playback.hasFinished()) {
            playback.m_loader->waitForChange(0.2);
            continue;
        }
        // Also runs in the round in which onEnd fires, so the result includes one last step of 10
        // ms.
        device.renderFrames(kPlaybackRate / 100);
        rendered += kPlaybackRate / 100;
    }
    return static_cast<double>(rendered) / kPlaybackRate;
}

TEST(AudioPlaybackTest, SoundsPlayToTheirEndOnceAndAgainAfterARewind) {
    auto device = platform::audio::AudioDevice::openLoopback(kPlaybackRate, 2);
    auto factory = std::make_shared<AugmentationAudioFactory>();
    for (const fx::ToneFixture& tone : fx::toneFixtures()) {
        SCOPED_TRACE(tone.name);
        int ends = 0;
        AudioPlayback playback(factory, playbackFixture(tone.name), false, [&] { ++ends; });
        playback.play();
        const double first = playSoundToEnd(*device, playback, ends);
        EXPECT_EQ(ends, 1);
        EXPECT_NEAR(first, playback.audioPlayer()->getQueuedTime(), 0.1);
        EXPECT_NEAR(first, tone.seconds, 0.1);
        // Another 100 ms of updates after the end must not call onEnd a second time.
        for (int i = 0; i < 10; ++i) {
            playback.update();
            device->renderFrames(480);
        }
        EXPECT_EQ(ends, 1);
        playback.rewind();
        const double second = playSoundToEnd(*device, playback, ends);
        EXPECT_EQ(ends, 2);
        EXPECT_NEAR(second, first, 0.02);
    }
}

TEST(AudioPlaybackTest, ALoopingSoundNeverEndsAndCountsItsPasses) {
    auto device = platform::audio::AudioDevice::openLoopback(kPlaybackRate, 2);
    auto factory = std::make_shared<AugmentationAudioFactory>();
    int ends = 0;
    AudioPlayback playback(factory, playbackFixture("tone-mono.m4a"), true, [&] { ++ends; });
    playback.play();
    int rendered = 0;
    // Counts rendered sound, not rounds, so time spent buffering does not shorten the 8 seconds.
    while (rendered < 8 * kPlaybackRate) {
        playback.update();
        if (!playback.m_playing) {
            playback.m_loader->waitForChange(0.2);
            continue;
        }
        device->renderFrames(kPlaybackRate / 100);
        rendered += kPlaybackRate / 100;
    }
    EXPECT_EQ(ends, 0);
    EXPECT_FALSE(playback.hasFinished());
    // Passes are counted as frames are taken from the loader, up to 10 seconds ahead of the
    // player, so the count can be ahead of what has been heard.
    EXPECT_GE(playback.m_audioLoops, 2);
    // The player's position does not return to zero between passes; the look-ahead for looping
    // sounds relies on that.
    EXPECT_NEAR(playback.audioPlayer()->getPosition(), 8.0, 0.05);
}

TEST(MediaPlaybackTest, SourcesOfTheWrongKindFailWithoutAThreadLeft) {
    auto device = platform::audio::AudioDevice::openLoopback(kPlaybackRate, 2);
    auto factory = std::make_shared<AugmentationAudioFactory>();
    struct Case {
        const char* name;
        bool video;
        const char* error;
    };
    // rgb.mp4 has both sound and picture, so it gets past the audio check and fails on its video.
    // alpha.mp4 has no sound and already fails at the audio check.
    const Case cases[] = {
        {"tone-mono.m4a", true, "Stream has no video content"},
        {"rgb.mp4", false, "Stream has video content"},
        {"alpha.mp4", false, "Stream has no audio content"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Both branches build an unnamed temporary, since only the exception from the
            // constructor matters.
            if (c.video)
                VideoPlayback(factory, playbackFixture(c.name), "", false, nullptr);
            else
                AudioPlayback(factory, playbackFixture(c.name), false, nullptr);
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // The source itself is fine here; without a factory there is no player, which the constructor
    // reports as an error.
    EXPECT_THROW(AudioPlayback(nullptr, playbackFixture("tone-mono.m4a"), false, nullptr), std::runtime_error);
    // Covers the constructions above that failed after their decode thread had started: each must
    // have stopped its loader before the exception left the constructor.
    EXPECT_TRUE(DecodeThreads::instance().waitAllJoined(10.0));
}

} // namespace
} // namespace orvanta::augmentations
