/*
 * Plays decoded tones and synthetic blocks through the OpenAL player on a loopback device and
 * checks what is heard, the reported times and when buffers are deleted. Sound advances only when
 * a test renders frames, so positions follow from frame counts rather than from real time. The
 * helpers form a chain: decodeTone gathers PCM blocks, queueAll hands them to the player,
 * playToEnd collects the output and risingCrossingsPerSecond measures its pitch. The deletion test
 * also installs a manual clock, so that it can step past the delay without sleeping.
 */
#include "core/augmentations/media/audioplayer.h"

#include "core/augmentations/media/animationvideoloader.h"
#include "core/augmentations/media/ffmpegdecoder.h"
#include "platform/audio/audiodevice.h"
#include "platform/foundation/clock.h"
#include "tools/mediafixtures/mediafixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace orvanta::augmentations {
namespace {

namespace fx = lumora::mediafixtures;

constexpr int kDeviceRate = 48000;
constexpr int kChunk = 480; // 10 ms

std::string playerFixture(const std::string& name) { return std::string(LUMORA_MEDIA_FIXTURES_DIR) + "/" + name; }

// Decoded sound kept as one byte block per audio frame, so that the player gets the same split the
// decoder produced. The rate and channel count are those of the last frame and are used for all
// blocks.
struct Pcm {
    std::vector<std::vector<uint8_t>> blocks;
    int rate = 0, channels = 0;
};

Pcm decodeTone(const std::string& name) {
    ffmpeg::Decoder decoder(playerFixture(name), false, true, false, 64, 64);
    Pcm pcm;
    for (;;) {
        std::unique_ptr<ffmpeg::Frame> frame(decoder.decodeNext());
        if (!frame)
            return pcm;
        // The reference cast throws if the decoder hands back anything but an audio frame, which
        // fails the test.
        auto& audio = dynamic_cast<ffmpeg::AudioFrame&>(*frame);
        decoder.convertAudioFrame(audio);
        const auto* bytes = static_cast<const uint8_t*>(audio.m_data);
        // Copies the bytes, because the frame is destroyed at the end of this pass.
        pcm.blocks.emplace_back(bytes, bytes + audio.m_size);
        pcm.rate = audio.m_sampleRate;
        pcm.channels = audio.m_channels;
    }
}

void queueAll(AudioPlayer& player, const Pcm& pcm) {
    for (const auto& block : pcm.blocks)
        player.queueBuffer(block.data(), static_cast<int>(block.size()), pcm.rate, pcm.channels);
}

// Rising crossings per second of channel 0, with hysteresis so that the dithered silence around an encoder's
// padding does not count.
double risingCrossingsPerSecond(const std::vector<int16_t>& stereo, int rate) {
    constexpr int kThreshold = 1000;
    long first = -1, last = -1, crossings = 0;
    bool low = false;
    for (size_t i = 0; i < stereo.size(); i += 2) {
        // A crossing counts only after the signal has been below -1000 and then rises above 1000,
        // so small wobbles around zero add nothing.
        if (stereo[i] < -kThreshold)
            low = true;
        else if (low && stereo[i] > kThreshold) {
            low = false;
            const long at = static_cast<long>(i / 2);
            if (first < 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    // N crossings span N - 1 periods. Three crossings with the first at frame 0 and the last at
    // 200 give 2 * 48000 / 200 = 480 per second. Fewer than two span no period, so the result is
    // 0.
    return crossings < 2 ? 0.0 : (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first);
}

// Renders until the player's source stops; returns what was heard (at most `limit` seconds).
std::vector<int16_t> playToEnd(platform::audio::AudioDevice& device, AudioPlayer& player, double limit) {
    std::vector<int16_t> heard;
    // A limit of 1 second allows 48000 / 480 = 100 chunks, which ends the loop even if the source
    // never stops.
    for (int i = 0; i < limit * kDeviceRate / kChunk && !player.hasStopped(); ++i) {
        const auto chunk = device.renderFrames(kChunk);
        heard.insert(heard.end(), chunk.begin(), chunk.end());
    }
    return heard;
}

TEST(AudioPlayerALTest, TonesPlayAtTheirFrequencyToTheirEndAndAgainAfterAReset) {
    auto device = platform::audio::AudioDevice::openLoopback(kDeviceRate, 2);
    AugmentationAudioFactory factory;
    for (const fx::ToneFixture& tone : fx::toneFixtures()) {
        SCOPED_TRACE(tone.name);
        const Pcm pcm = decodeTone(tone.name);
        ASSERT_FALSE(pcm.blocks.empty());
        std::unique_ptr<AudioPlayer> player = factory.create();
        // The second pass reuses the same player, so it fails if reset leaves old buffers, totals
        // or a stopped source that cannot take new sound.
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            queueAll(*player, pcm);
            EXPECT_NEAR(player->getQueuedTime(), tone.seconds, 0.1);
            EXPECT_DOUBLE_EQ(player->getPosition(), 0.0);
            player->play();
            const std::vector<int16_t> heard = playToEnd(*device, *player, tone.seconds + 1.0);
            ASSERT_TRUE(player->hasStopped());
            // The output is interleaved stereo, so the sample count is halved to get frames.
            const double heardSeconds = static_cast<double>(heard.size()) / 2 / kDeviceRate;
            // The end is seen within one render chunk of where the sound ends.
            EXPECT_NEAR(heardSeconds, player->getQueuedTime(), 0.011);
            // After the stop, getPosition takes the remaining buffers off and counts them in full,
            // so both totals sum the same durations.
            EXPECT_NEAR(player->getPosition(), player->getQueuedTime(), 1e-6);
            EXPECT_NEAR(risingCrossingsPerSecond(heard, kDeviceRate), tone.frequency, tone.frequency * 0.01);
            player->reset();
            EXPECT_DOUBLE_EQ(player->getQueuedTime(), 0.0);
            EXPECT_DOUBLE_EQ(player->getPosition(), 0.0);
        }
    }
}

TEST(AudioPlayerALTest, PauseHoldsThePositionAndPlayResumesIt) {
    auto device = platform::audio::AudioDevice::openLoopback(kDeviceRate, 2);
    AudioPlayerAL player;
    const Pcm pcm = decodeTone("tone-mono.m4a");
    queueAll(player, pcm);
    player.play();
    // Rendering 24000 frames at 48000 Hz moves playback on by exactly 0.5 s.
    device->renderFrames(kDeviceRate / 2);
    const double atPause = player.getPosition();
    EXPECT_NEAR(atPause, 0.5, 0.001);
    player.pause();
    // Device time passes here while the source is paused; the position must not follow it.
    device->renderFrames(kDeviceRate / 2);
    EXPECT_DOUBLE_EQ(player.getPosition(), atPause);
    player.play();
    device->renderFrames(kDeviceRate / 4);
    // 0.5 s before the pause plus 12000 frames, or 0.25 s, after it; the paused half second is
    // left out.
    EXPECT_NEAR(player.getPosition(), 0.75, 0.001);
    EXPECT_FALSE(player.hasStopped());
}

TEST(AudioPlayerALTest, BuffersLeavingTheSourceAreDeletedOnALaterCallNotByWaiting) {
    auto device = platform::audio::AudioDevice::openLoopback(kDeviceRate, 2);
    auto clock = std::make_shared<platform::ManualClock>(platform::Clock::currentTime());
    platform::Clock::setCurrent(clock);
    {
        AudioPlayerAL player;
        // 1024 stereo frames, or 4096 bytes, lasting about 21 ms.
        std::vector<int16_t> block(2 * 1024, 1000);
        for (int i = 0; i < 4; ++i)
            player.queueBuffer(block.data(), static_cast<int>(block.size() * 2), kDeviceRate, 2);
        player.play();
        // Half a block is rendered, so no buffer has finished and reset has to take all four off
        // the source itself.
        device->renderFrames(512);
        player.reset();
        EXPECT_EQ(player.m_freeBuffers.size(), 4u);
        // Too soon: the buffers stay on the free list and the call returns at once.
        player.queueBuffer(block.data(), static_cast<int>(block.size() * 2), kDeviceRate, 2);
        EXPECT_EQ(player.m_freeBuffers.size(), 4u);
        // Steps just past the delay, so the next queueBuffer call empties the list.
        clock->advance(AudioPlayerAL::kDeleteDelay + 0.001);
        player.queueBuffer(block.data(), static_cast<int>(block.size() * 2), kDeviceRate, 2);
        EXPECT_TRUE(player.m_freeBuffers.empty());
        // Odd byte counts and unknown channel counts are not handed to OpenAL as they are.
        player.queueBuffer(block.data(), 7, kDeviceRate, 2);
        player.queueBuffer(block.data(), 400, kDeviceRate, 6);
        // Two full blocks of 1024 frames plus the single frame left of the 7 bytes; the 6-channel
        // call adds nothing.
        EXPECT_NEAR(player.getQueuedTime(), 2 * 1024.0 / kDeviceRate + 1.0 / kDeviceRate, 1e-9);
    }
    platform::Clock::setCurrent(nullptr);
}

} // namespace
} // namespace orvanta::augmentations
