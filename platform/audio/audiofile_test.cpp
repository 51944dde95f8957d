// Sound files read as 16-bit frames: length and format, reads, seeks and the end, and files that are not sound.

#include "platform/audio/audiofile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace platform::audio {
namespace {

namespace fs = std::filesystem;

// A PCM WAV file whose sample i of channel c is (i * 3 + c * 1000) mod 30000.
void writeWav(const fs::path& path, int rate, int channels, int frames) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t dataBytes = uint32_t(frames) * channels * 2;
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(uint16_t(channels));
    u32(uint32_t(rate));
    u32(uint32_t(rate * channels * 2));
    u16(uint16_t(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            u16(uint16_t((i * 3 + c * 1000) % 30000));
}

TEST(AudioFile, ReadsSeeksAndEnds) {
    const fs::path dir = fs::temp_directory_path() / ("lumora-audiofile-" + std::to_string(getpid()));
    fs::create_directories(dir);
    writeWav(dir / "two.wav", 22050, 2, 1000);
    auto file = AudioFile::open((dir / "two.wav").string());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->frames(), 1000);
    EXPECT_EQ(file->sampleRate(), 22050.0);
    EXPECT_EQ(file->channels(), 2);
    std::vector<int16_t> buffer(2 * 600);
    ASSERT_EQ(file->read(buffer.data(), 600), 600);
    EXPECT_EQ(buffer[2 * 599], 599 * 3);
    EXPECT_EQ(buffer[2 * 599 + 1], 599 * 3 + 1000);
    EXPECT_EQ(file->read(buffer.data(), 600), 400); // only what is left
    EXPECT_EQ(file->read(buffer.data(), 600), 0);   // the end
    ASSERT_TRUE(file->seek(10));
    ASSERT_EQ(file->read(buffer.data(), 1), 1);
    EXPECT_EQ(buffer[0], 30);
    EXPECT_FALSE(file->seek(5000));

    std::ofstream(dir / "text.wav") << "not a sound file at all";
    EXPECT_FALSE(AudioFile::open((dir / "text.wav").string()));
    EXPECT_FALSE(AudioFile::open((dir / "absent.wav").string()));
    EXPECT_FALSE(AudioFile::open(dir.string()));
    fs::remove_all(dir);
}

} // namespace
} // namespace platform::audio
