/*
 * Opens OpenAL either on the system's default device or on a loopback device that renders into
 * memory. Both ways first silence the sound libraries, then hand the raw device to an AudioDevice
 * before creating the context, so the destructor cleans up whatever a failed step leaves behind.
 * The finished context is made current for the process. A missing default device is an expected
 * case and gives null, while the loopback path throws.
 */
#include "platform/audio/audiodevice.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace platform::audio {

namespace {

// Does nothing with its arguments; the parameter list has to match the handler type that ALSA
// calls through.
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// OpenAL Soft reports every backend it tries and fails (and ALSA every card it cannot find) on standard error; a
// machine without sound hardware would print a dozen lines. Both are quietened before OpenAL's first call: its log
// level (unless the user set one) and ALSA's error handler, on the library OpenAL loads itself, kept loaded so that
// the handler stays set.
void quietSoundLibraries() {
    static std::once_flag once;
    // Both open functions come through here, possibly from several threads; call_once makes later
    // callers wait until the settings are in place.
    std::call_once(once, [] {
        // The last argument 0 means do not overwrite, so a level already in the environment wins.
        setenv("ALSOFT_LOGLEVEL", "0", 0);
        // Without the library, or without the symbol below, the step is skipped. The handle is
        // deliberately not closed.
        if (void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL)) {
            using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
            using SetHandler = int (*)(Handler);
            if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler")))
                set(&ignoreAlsaError);
        }
    });
}

// Extension functions are looked up at run time; the pointers stay null when the library lacks
// them, and openLoopback tests for that before using any.
struct LoopbackCalls {
    LPALCLOOPBACKOPENDEVICESOFT openDevice = nullptr;
    LPALCISRENDERFORMATSUPPORTEDSOFT isFormatSupported = nullptr;
    LPALCRENDERSAMPLESSOFT renderSamples = nullptr;
};

const LoopbackCalls& loopbackCalls() {
    // Must come before the extension query below, which is already a call into OpenAL.
    quietSoundLibraries();
    static const LoopbackCalls calls = [] {
        LoopbackCalls c;
        if (!alcIsExtensionPresent(nullptr, "ALC_SOFT_loopback"))
            return c;
        c.openDevice =
            reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
        c.isFormatSupported = reinterpret_cast<LPALCISRENDERFORMATSUPPORTEDSOFT>(
            alcGetProcAddress(nullptr, "alcIsRenderFormatSupportedSOFT"));
        c.renderSamples = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
        return c;
    }();
    return calls;
}

} // namespace

// Also runs on half-built objects, so either pointer may be null. The order matters: a context
// should not be current when it is destroyed, and a device must have no contexts left when it is
// closed.
AudioDevice::~AudioDevice() {
    auto* context = static_cast<ALCcontext*>(m_context);
    // Only this object's own context is detached, so destroying one device leaves another's
    // current context alone.
    if (alcGetCurrentContext() == context)
        alcMakeContextCurrent(nullptr);
    if (context)
        alcDestroyContext(context);
    if (m_device)
        alcCloseDevice(static_cast<ALCdevice*>(m_device));
}

std::unique_ptr<AudioDevice> AudioDevice::openDefault() {
    quietSoundLibraries();
    ALCdevice* device = alcOpenDevice(nullptr);
    if (!device) {
        // Said once a process: every later playback is just as silent.
        static std::once_flag told;
        std::call_once(told, [] { std::fputs("No sound device: sound is not played.\n", stderr); });
        return nullptr;
    }
    // Ownership passes to result before the context is created, so the early return below closes
    // the device.
    std::unique_ptr<AudioDevice> result(new AudioDevice);
    result->m_device = device;
    ALCcontext* context = alcCreateContext(device, nullptr);
    if (!context)
        return nullptr;
    result->m_context = context;
    ALCint frequency = 0;
    // No rate was requested, so the one the device actually mixes at is read back.
    alcGetIntegerv(device, ALC_FREQUENCY, 1, &frequency);
    result->m_sampleRate = frequency;
    result->m_channels = 2;
    result->makeCurrent();
    return result;
}

std::unique_ptr<AudioDevice> AudioDevice::openLoopback(int sampleRate, int channels) {
    const LoopbackCalls& calls = loopbackCalls();
    if (!calls.openDevice || !calls.isFormatSupported || !calls.renderSamples)
        throw std::runtime_error("OpenAL has no loopback device");
    // Checked before the device is opened; 6 channels, for example, throws with nothing to undo.
    if (channels != 1 && channels != 2)
        throw std::runtime_error("Loopback device needs 1 or 2 channels");
    ALCdevice* device = calls.openDevice(nullptr);
    if (!device)
        throw std::runtime_error("Could not open the OpenAL loopback device");
    std::unique_ptr<AudioDevice> result(new AudioDevice);
    result->m_device = device;
    result->m_loopback = true;
    result->m_sampleRate = sampleRate;
    result->m_channels = channels;
    const ALCenum channelFormat = channels == 2 ? ALC_STEREO_SOFT : ALC_MONO_SOFT;
    // From here on a throw destroys result, which closes the device.
    if (!calls.isFormatSupported(device, sampleRate, channelFormat, ALC_SHORT_SOFT))
        throw std::runtime_error("OpenAL loopback format not supported");
    // Key and value pairs ended by 0. The sample type is fixed to 16-bit here because renderFrames
    // passes an int16_t buffer.
    const ALCint attributes[] = {
        ALC_FORMAT_CHANNELS_SOFT, channelFormat, ALC_FORMAT_TYPE_SOFT, ALC_SHORT_SOFT, ALC_FREQUENCY, sampleRate, 0};
    ALCcontext* context = alcCreateContext(device, attributes);
    if (!context)
        throw std::runtime_error("Could not create the OpenAL loopback context");
    result->m_context = context;
    result->makeCurrent();
    return result;
}

std::vector<int16_t> AudioDevice::renderFrames(int frameCount) {
    if (!m_loopback)
        throw std::logic_error("renderFrames needs a loopback device");
    // Sized in samples, while the render call below counts frames: 480 stereo frames need 960
    // values. Zero or negative counts give an empty result and no call.
    std::vector<int16_t> samples(static_cast<size_t>(frameCount > 0 ? frameCount : 0) * m_channels);
    if (!samples.empty())
        loopbackCalls().renderSamples(static_cast<ALCdevice*>(m_device), samples.data(), frameCount);
    return samples;
}

// OpenAL's current context is global to the process, so this redirects later al calls from other
// code too.
void AudioDevice::makeCurrent() { alcMakeContextCurrent(static_cast<ALCcontext*>(m_context)); }

} // namespace platform::audio
