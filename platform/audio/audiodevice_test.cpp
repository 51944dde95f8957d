#include "platform/audio/audiodevice.h"

#include <AL/al.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace platform::audio {
namespace {

// Zero crossings from below per second of the first channel.
double measuredFrequency(const std::vector<int16_t>& samples, int channels, int sampleRate) {
    int crossings = 0;
    int first = -1, last = -1;
    for (size_t i = channels; i < samples.size(); i += channels) {
        if (samples[i - channels] < 0 && samples[i] >= 0) {
            if (first < 0)
                first = static_cast<int>(i / channels);
            last = static_cast<int>(i / channels);
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0.0;
    return (crossings - 1) * static_cast<double>(sampleRate) / (last - first);
}

TEST(AudioDeviceTest, LoopbackRendersOnlyWhatIsAskedAndAdvancesTheSourceExactly) {
    auto device = AudioDevice::openLoopback(48000, 2);
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->isLoopback());

    // Nothing plays yet: silence (OpenAL Soft dithers its 16-bit output by one step).
    for (int16_t s : device->renderFrames(480))
        ASSERT_LE(std::abs(s), 1);

    const int rate = 48000, frames = 48000;
    std::vector<int16_t> tone(frames * 2);
    for (int i = 0; i < frames; ++i)
        tone[2 * i] = tone[2 * i + 1] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * i / rate));
    ALuint buffer = 0, source = 0;
    alGenBuffers(1, &buffer);
    alBufferData(buffer, AL_FORMAT_STEREO16, tone.data(), static_cast<ALsizei>(tone.size() * 2), rate);
    alGenSources(1, &source);
    alSourceQueueBuffers(source, 1, &buffer);
    alSourcePlay(source);
    ASSERT_EQ(alGetError(), AL_NO_ERROR);

    std::vector<int16_t> out = device->renderFrames(12000);
    float offset = 0;
    alGetSourcef(source, AL_SEC_OFFSET, &offset);
    EXPECT_NEAR(offset, 0.25, 1e-4);
    EXPECT_NEAR(measuredFrequency(out, 2, rate), 1000.0, 10.0);

    out = device->renderFrames(40000); // past the end of the one-second buffer
    ALint state = 0;
    alGetSourcei(source, AL_SOURCE_STATE, &state);
    EXPECT_EQ(state, AL_STOPPED);

    alDeleteSources(1, &source);
    alDeleteBuffers(1, &buffer);
}

// Whatever sound hardware the machine has: a device opens silently, or one line says there is none, once, with none
// of the sound libraries' messages about the backends and cards they tried.
TEST(AudioDeviceDeathTest, TheDefaultDeviceOpensOrOneLineSaysThereIsNone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            for (int i = 0; i < 3; ++i)
                AudioDevice::openDefault();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^(No sound device: sound is not played\\.\n)?$");
}

TEST(AudioDeviceTest, RefusesFormatsItCannotRender) {
    EXPECT_THROW(AudioDevice::openLoopback(48000, 6), std::runtime_error);
    auto device = AudioDevice::openLoopback(44100, 1);
    EXPECT_EQ(device->renderFrames(0).size(), 0u);
    EXPECT_EQ(device->renderFrames(10).size(), 10u);
}

} // namespace
} // namespace platform::audio
