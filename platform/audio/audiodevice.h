#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::audio {

// One OpenAL device with its context, made current for the whole process while it lives. The product opens the
// system's default device; tests open a loopback device, which plays nothing by itself: every sample is mixed
// when renderFrames asks for it, so playback advances exactly as far as the test renders.
class AudioDevice {
public:
    ~AudioDevice();
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // Null when no device can be opened (no sound hardware or no server); the first time, one line on standard
    // error says so. The sound libraries' own messages about the devices they tried are kept off it.
    static std::unique_ptr<AudioDevice> openDefault();
    // A loopback device mixing signed 16-bit samples at sampleRate with 1 or 2 channels. Throws
    // std::runtime_error when the OpenAL library has no loopback support or refuses the format.
    static std::unique_ptr<AudioDevice> openLoopback(int sampleRate, int channels = 2);

    bool isLoopback() const { return m_loopback; }
    int sampleRate() const { return m_sampleRate; }
    int channels() const { return m_channels; }

    // Mixes the next frameCount frames of every playing source and returns them interleaved. Loopback only.
    std::vector<int16_t> renderFrames(int frameCount);

    // Makes this device's context current again (after another device was opened and closed).
    void makeCurrent();

private:
    AudioDevice() = default;

    void* m_device = nullptr;  // ALCdevice*
    void* m_context = nullptr; // ALCcontext*
    bool m_loopback = false;
    int m_sampleRate = 0;
    int m_channels = 0;
};

} // namespace platform::audio
