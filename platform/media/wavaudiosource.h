#pragma once

// A sound file as the microphone: read as 16-bit frames in buffers of 1024, at the file's rate, from the beginning
// again at its end. A file that is not sound is refused at open with its name and the reason.

#include <memory>
#include <string>

#include "platform/media/capturesession.h"
#include "platform/media/pacer.h"

namespace platform::audio {
class AudioFile;
}

namespace platform::media {

class WavAudioSource : public CaptureSource {
public:
    static constexpr int kFramesPerBuffer = 1024;
    struct Options {
        bool paced = true;
    };
    explicit WavAudioSource(std::string path) : WavAudioSource(std::move(path), Options{}) {}
    WavAudioSource(std::string path, Options options);
    ~WavAudioSource() override;

    MediaType mediaType() const override { return MediaType::Audio; }
    std::string name() const override { return m_path; }
    bool open(Error* error) override;
    ReadResult read(SampleBuffer& sample, Error* error) override;
    void interrupt() override;
    void close() override;

private:
    std::string m_path;
    Options m_options;
    std::unique_ptr<audio::AudioFile> m_file;
    std::int64_t m_framesRead = 0;
    Pacer m_pacer;
};

} // namespace platform::media
