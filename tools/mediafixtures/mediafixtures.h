#pragma once

// Media with known content for the decoder, decode-thread, audio and video tests: written through FFmpeg's own
// encoders and muxers, so the frame index stamped into each picture, the alpha shapes and the tone frequencies
// are known exactly, and the faults put into some files are known too.

#include <cstdint>
#include <string>
#include <vector>

namespace lumora::mediafixtures {

// The frame index is stamped into the top rows of the luma plane as kStampBits blocks of kStampBlock pixels,
// most significant bit first: luma 235 for a one, 16 for a zero. Alpha pictures carry the same stamp.
constexpr int kStampBits = 8;
constexpr int kStampBlock = 16;
constexpr int kLumaLow = 16;
constexpr int kLumaHigh = 235;

// Reads the stamp back through levelAt(x, y), the level (luma, or a drawn picture's green) at pixel (x, y) of the
// stamp rows; each block is sampled at its centre and counts as a one above 125.
template <class LevelAt> int readStampWith(LevelAt levelAt) {
    int value = 0;
    for (int bit = 0; bit < kStampBits; ++bit)
        value = (value << 1) | (levelAt(bit * kStampBlock + kStampBlock / 2, kStampBlock / 2) > 125 ? 1 : 0);
    return value;
}

// Reads the stamp back from a decoded luma (or grey) plane; -1 when the picture is too small.
int readStamp(const uint8_t* luma, int stride, int width, int height);

// Colour pictures below the stamp: the left half is kColourLeft (Y, U, V), the right half kColourRight.
struct Yuv {
    uint8_t y, u, v;
};
constexpr Yuv kColourLeft{81, 90, 240};  // red
constexpr Yuv kColourRight{145, 54, 34}; // green
// Alpha pictures below the stamp: the left half opaque, the right half transparent.

// One file of the set: its name and what a test can rely on.
struct FixtureInfo {
    std::string name;
    std::string description;
};

// Every fixture the set holds, in the order writeAll writes them.
const std::vector<FixtureInfo>& fixtures();

// Writes every fixture into directory (created when missing). Throws std::runtime_error naming the fixture that
// failed.
void writeAll(const std::string& directory);

// Tone fixtures: frequency, seconds and rate of each.
struct ToneFixture {
    const char* name;
    double frequency;
    double seconds;
    int sampleRate;
    int channels;
};
const std::vector<ToneFixture>& toneFixtures();

// The transparent video pair: frame rate, duration and size.
constexpr int kVideoFps = 30;
constexpr double kVideoSeconds = 6.0;
constexpr int kVideoWidth = 640;
constexpr int kVideoHeight = 480;
constexpr double kVideoToneFrequency = 440.0;

} // namespace lumora::mediafixtures
