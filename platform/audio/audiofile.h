#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform::audio {

// A sound file read as interleaved signed 16-bit frames (libsndfile underneath: WAV, FLAC, Ogg, MP3 and more):
// open, length and format, read, seek, close.
class AudioFile {
public:
    // Null when the file cannot be opened or is not a sound file libsndfile reads.
    static std::unique_ptr<AudioFile> open(const std::string& path);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    // Length in frames; 0 when unknown.
    int64_t frames() const { return m_frames; }
    double sampleRate() const { return m_sampleRate; }
    int channels() const { return m_channels; }

    // Reads up to frameCount frames into out (frameCount * channels samples); the frames read, 0 at the end, -1 on
    // an error.
    int64_t read(int16_t* out, int64_t frameCount);
    // Moves to the frame; false on failure.
    bool seek(int64_t frame);

private:
    AudioFile() = default;

    void* m_file = nullptr; // SNDFILE*
    int64_t m_frames = 0;
    double m_sampleRate = 0;
    int m_channels = 0;
};

} // namespace platform::audio
