#pragma once

// The camera and the microphone: a capture session with one video input (a V4L2 camera or a looping video file)
// and, when asked, one audio input (a WAV file), delivering 640 x 480 bi-planar 4:2:0 frames ('420v', NV12) on a
// serial video queue and 16-bit sound on a serial audio queue. The session starts and stops synchronously on the
// calling thread (callers that must not wait run it on a worker) and reports its running state to one observer, on
// the thread that changed it. A source that fails mid-stream stops the session and reports the error; the next
// start opens the source afresh.
//
// Lock order: the session's lock, then its inner state lock; no observer, handler or source call runs under the
// state lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace platform::media {

constexpr std::uint32_t kPixelFormat420v = 875704438; // '420v': bi-planar YCbCr 4:2:0, video range
constexpr int kCaptureWidth = 640;
constexpr int kCaptureHeight = 480;

// Domain of the errors of sources and sessions.
extern const char* const kCaptureErrorDomain;
enum CaptureErrorCode : long {
    kCaptureErrorNoSuchFile = 1,       // the file or device is not there
    kCaptureErrorNotAVideo = 2,        // the file holds no decodable video stream
    kCaptureErrorNoFrames = 3,         // the video decodes to no frame
    kCaptureErrorFormatRefused = 4,    // the device will not give 640 x 480 in a format we read
    kCaptureErrorDeviceLost = 5,       // the device went away mid-stream
    kCaptureErrorShortBuffer = 6,      // the device delivered fewer bytes than a frame needs
    kCaptureErrorFrameRefused = 7,     // a frame other than 640 x 480 NV12 reached the session
    kCaptureErrorNotAudio = 8,         // the sound file is not a 16-bit PCM WAV
    kCaptureErrorDeviceFailed = 9,     // any other device failure (its errno in the description)
};

enum class MediaType { None = 0, Video = 1, Audio = 2 };

// One picture: a luma plane and a half-height plane of interleaved Cb, Cr pairs. The planes' storage belongs to
// the buffer and is reused once every holder has let the buffer go.
class PixelBuffer {
public:
    PixelBuffer(int width, int height, std::uint32_t pixelFormat = kPixelFormat420v);

    std::uint32_t pixelFormatType() const { return m_pixelFormat; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    // Plane 0 is luma (width x height), plane 1 the CbCr pairs (width / 2 pairs x height / 2).
    int planeCount() const { return 2; }
    int widthOfPlane(int plane) const { return plane == 0 ? m_width : m_width / 2; }
    int heightOfPlane(int plane) const { return plane == 0 ? m_height : m_height / 2; }
    int bytesPerRowOfPlane(int plane) const { return plane == 0 ? m_lumaBytesPerRow : m_chromaBytesPerRow; }
    std::uint8_t* baseAddressOfPlane(int plane) { return plane == 0 ? m_luma : m_chroma; }
    const std::uint8_t* baseAddressOfPlane(int plane) const { return plane == 0 ? m_luma : m_chroma; }

    // Readers lock the base address while they read the planes; a buffer whose address is locked is never
    // refilled. Counted, so nested readers are fine.
    void lockBaseAddress() { m_locks.fetch_add(1); }
    void unlockBaseAddress() { m_locks.fetch_sub(1); }
    int baseAddressLockCount() const { return m_locks.load(); }

private:
    int m_width;
    int m_height;
    std::uint32_t m_pixelFormat;
    int m_lumaBytesPerRow;
    int m_chromaBytesPerRow;
    std::vector<std::uint8_t> m_storage; // rows 16-byte aligned
    std::uint8_t* m_luma;
    std::uint8_t* m_chroma;
    std::atomic<int> m_locks{0};
};

// One sample of a source: a picture (video) or interleaved signed 16-bit sound (audio), with its time in seconds
// since the session started. Shared: the capture object keeps the latest video sample while the next one fills.
class SampleBuffer {
public:
    MediaType mediaType() const { return m_mediaType; }
    double presentationTime() const { return m_time; }
    // The picture of a video sample; null for sound.
    const std::shared_ptr<PixelBuffer>& imageBuffer() const { return m_image; }

    // The picture's planes at a glance (a video sample only; what a tracker frame needs).
    const std::uint8_t* luma() const { return m_image ? m_image->baseAddressOfPlane(0) : nullptr; }
    int lumaBytesPerRow() const { return m_image ? m_image->bytesPerRowOfPlane(0) : 0; }
    const std::uint8_t* chroma() const { return m_image ? m_image->baseAddressOfPlane(1) : nullptr; }
    int chromaBytesPerRow() const { return m_image ? m_image->bytesPerRowOfPlane(1) : 0; }
    int width() const { return m_image ? m_image->width() : 0; }
    int height() const { return m_image ? m_image->height() : 0; }
    std::uint32_t pixelFormatType() const { return m_image ? m_image->pixelFormatType() : 0; }

    // Sound: frames of channelCount interleaved samples.
    const std::vector<std::int16_t>& samples() const { return m_samples; }
    int sampleRate() const { return m_sampleRate; }
    int channelCount() const { return m_channels; }

    // For sources and tests filling a sample.
    static std::shared_ptr<SampleBuffer> videoSample(std::shared_ptr<PixelBuffer> image, double time);
    static std::shared_ptr<SampleBuffer> audioSample(std::vector<std::int16_t> samples, int sampleRate, int channels,
                                                     double time);
    void setPresentationTime(double time) { m_time = time; }
    std::vector<std::int16_t>& mutableSamples() { return m_samples; }
    void setAudioFormat(int sampleRate, int channels) { m_sampleRate = sampleRate, m_channels = channels; }

    SampleBuffer(MediaType type) : m_mediaType(type) {}

private:
    MediaType m_mediaType;
    double m_time = 0;
    std::shared_ptr<PixelBuffer> m_image;
    std::vector<std::int16_t> m_samples;
    int m_sampleRate = 0;
    int m_channels = 0;
};
using SampleBufferRef = std::shared_ptr<const SampleBuffer>;

// Whether a video sample is one the session passes on: 640 x 480 '420v' with both planes present.
bool isAcceptedVideoSample(const SampleBuffer& sample);

// A producer of samples for a session. open() prepares it (and refuses bad input with the reason); read() blocks
// until the next sample is due and fills it; interrupt() makes a blocked read return Stopped; close() releases
// the device or file. The session calls open, read and close on one thread at a time, interrupt from any.
class CaptureSource {
public:
    enum class ReadResult { Sample, Stopped, Failed };

    virtual ~CaptureSource() = default;
    virtual MediaType mediaType() const = 0;
    // The file or device path, for messages.
    virtual std::string name() const = 0;
    virtual bool open(Error* error) = 0;
    // Fills sample (a video sample's picture is already 640 x 480 NV12 storage) or says why it cannot.
    virtual ReadResult read(SampleBuffer& sample, Error* error) = 0;
    virtual void interrupt() = 0;
    virtual void close() = 0;
    // Whether the source has a torch, and switching it; false when it has none or the switch failed.
    virtual bool hasTorch() const { return false; }
    virtual bool setTorchMode(bool on) { (void)on; return false; }
};

// A capture device as the kit chooses it: a V4L2 camera (/dev/video*), a video file played as a camera, or a WAV
// file as the microphone.
class CaptureDevice {
public:
    // The device of the setting (a path: /dev/video* or a video file) when there is one; otherwise the first
    // camera that gives 640 x 480; otherwise the demo video. Null when none of these exists. Audio: the WAV file
    // of the audio setting, null without one.
    static std::shared_ptr<CaptureDevice> defaultDeviceWithMediaType(MediaType type);
    // A device for a path (a /dev/video* node is a camera, anything else a file); null for an empty path.
    static std::shared_ptr<CaptureDevice> deviceWithPath(const std::string& path, MediaType type);
    // A device over a source of the caller's (tests, tools).
    static std::shared_ptr<CaptureDevice> deviceWithSourceFactory(std::string name, MediaType type,
                                                                  std::function<std::shared_ptr<CaptureSource>()> make);

    // Settings read by defaultDeviceWithMediaType: the user-defaults keys and the demo video path (the main
    // bundle's resource "camera-demo.mp4" unless set).
    static constexpr const char* kVideoDeviceDefaultsKey = "LumoraCaptureVideoDevice";
    static constexpr const char* kAudioDeviceDefaultsKey = "LumoraCaptureAudioDevice";
    static void setDemoVideoPath(const std::string& path);
    static std::string demoVideoPath();

    const std::string& uniqueID() const { return m_name; }
    MediaType mediaType() const { return m_type; }
    bool isCamera() const { return m_isCamera; }
    // The session preset 640x480 is supported by every device here (files are scaled, cameras negotiated).
    bool supportsSessionPreset640x480() const { return true; }
    // Whether the device has a torch (V4L2's flash or torch control); files have none.
    bool hasTorch() const;
    bool hasFlash() const { return hasTorch(); }
    bool setTorchMode(bool on);

    // A new source reading this device (one per session input).
    std::shared_ptr<CaptureSource> makeSource() const;

    CaptureDevice(std::string name, MediaType type, bool isCamera, std::function<std::shared_ptr<CaptureSource>()> make);

private:
    std::string m_name;
    MediaType m_type;
    bool m_isCamera;
    std::function<std::shared_ptr<CaptureSource>()> m_make;
    mutable std::mutex m_mutex;
    mutable std::weak_ptr<CaptureSource> m_active; // the source of a running session, for the torch
};

// A device as one input of a session.
class CaptureDeviceInput {
public:
    // Null when the device cannot be used (no device); the error then says why.
    static std::shared_ptr<CaptureDeviceInput> deviceInputWithDevice(const std::shared_ptr<CaptureDevice>& device,
                                                                      Error* error = nullptr);
    const std::shared_ptr<CaptureDevice>& device() const { return m_device; }
    MediaType mediaType() const { return m_device->mediaType(); }

    explicit CaptureDeviceInput(std::shared_ptr<CaptureDevice> device) : m_device(std::move(device)) {}

private:
    std::shared_ptr<CaptureDevice> m_device;
};

// A data output: receives the samples of one media type on its own serial queue (the session's reading thread of
// that type, which exists while the session runs).
class CaptureDataOutput {
public:
    using Handler = std::function<void(const SampleBufferRef&)>;
    CaptureDataOutput(MediaType type, Handler handler) : m_type(type), m_handler(std::move(handler)) {}
    MediaType mediaType() const { return m_type; }
    // Video outputs deliver only '420v'.
    std::uint32_t pixelFormatType() const { return kPixelFormat420v; }
    void deliver(const SampleBufferRef& sample) const { m_handler(sample); }

private:
    MediaType m_type;
    Handler m_handler;
};

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
public:
    static std::shared_ptr<CaptureSession> create();
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // The session's lock, for callers that group configuration with start and stop ("synchronised on the
    // session"). Recursive: every method below takes it too.
    std::recursive_mutex& lock() { return m_sessionLock; }

    void setSessionPreset640x480() {}
    void beginConfiguration();
    void commitConfiguration();

    bool canAddInput(const std::shared_ptr<CaptureDeviceInput>& input) const;
    void addInput(const std::shared_ptr<CaptureDeviceInput>& input);
    void removeInput(const std::shared_ptr<CaptureDeviceInput>& input);
    std::vector<std::shared_ptr<CaptureDeviceInput>> inputs() const;

    void addOutput(const std::shared_ptr<CaptureDataOutput>& output);
    void removeOutput(const std::shared_ptr<CaptureDataOutput>& output);
    bool hasOutput(const std::shared_ptr<CaptureDataOutput>& output) const;
    std::vector<std::shared_ptr<CaptureDataOutput>> outputs() const;

    // Frame sinks besides the outputs (the preview): called on the video queue with every accepted frame, before
    // the video output. Removing one waits for a delivery in progress.
    using SinkId = std::uint64_t;
    SinkId addVideoSink(std::function<void(const SampleBufferRef&)> sink);
    void removeVideoSink(SinkId id);

    // Opens every input's source and starts their queues; the running observer then hears true. A source that
    // refuses to open leaves the session stopped and reports through the error handler (and *error).
    bool startRunning(Error* error = nullptr);
    // Stops the queues and closes the sources; the running observer hears false. Never call it from a sample
    // handler (the queue would wait for itself); a handler that must stop the session hands that to another thread.
    void stopRunning();
    bool isRunning() const { return m_running.load(); }

    // The running state's observer, called on the thread that changed it (starting, stopping, or the queue of a
    // source that failed), with no lock of the session's held.
    void setRunningObserver(std::function<void(bool running)> observer);
    // Runtime errors: a source that failed mid-stream (the session has stopped by then) or refused to open.
    void setErrorHandler(std::function<void(const Error&)> handler);

    // Samples delivered since the session was created, per type; frames refused by the frame rule.
    std::uint64_t deliveredVideoSamples() const { return m_videoDelivered.load(); }
    std::uint64_t deliveredAudioSamples() const { return m_audioDelivered.load(); }
    std::uint64_t refusedVideoSamples() const { return m_videoRefused.load(); }

    // The torch of the running video input's source.
    std::shared_ptr<CaptureSource> activeVideoSource() const;

private:
    CaptureSession();
    struct Queue;
    void runQueue(const std::shared_ptr<Queue>& queue);
    void sourceFailed(const std::shared_ptr<Queue>& queue, const Error& error);
    void setRunning(bool running);
    void stopQueuesLocked();
    void reportError(const Error& error);

    mutable std::recursive_mutex m_sessionLock;
    mutable std::mutex m_stateMutex; // guards inputs, queues, observer and handler
    std::vector<std::shared_ptr<CaptureDeviceInput>> m_inputs;
    std::vector<std::shared_ptr<CaptureDataOutput>> m_outputs;
    std::vector<std::pair<SinkId, std::shared_ptr<std::function<void(const SampleBufferRef&)>>>> m_sinks;
    SinkId m_nextSinkId = 1;
    std::vector<std::shared_ptr<Queue>> m_queues;
    std::function<void(bool)> m_runningObserver;
    std::function<void(const Error&)> m_errorHandler;
    std::atomic<bool> m_running{false};
    std::atomic<std::uint64_t> m_videoDelivered{0};
    std::atomic<std::uint64_t> m_audioDelivered{0};
    std::atomic<std::uint64_t> m_videoRefused{0};
    // Guards the outputs and sinks; held while they run, so removing one waits for its delivery. Recursive: a
    // handler may remove itself.
    mutable std::recursive_mutex m_deliveryMutex;
    std::uint64_t m_generation = 0; // counts starts, so a late failure stops only the run it belongs to
};

} // namespace platform::media
