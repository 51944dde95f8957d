#pragma once

// The one object through which the kit uses the camera and the microphone: a capture session with a 640 x 480
// '420v' video output and, when asked, an audio output. Every sample goes to the delegate on its output's queue;
// the latest video sample is kept so that a still image can be made at any time; the preview is lent to one
// screen at a time; start and stop run on a serial queue of its own so that the main thread never waits for the
// camera; the audio input is watched with a 10-second time-out. All screens share one instance.
//
// Lock order: the shared-instance lock; the session's lock; the object's own lock (storing thread); the latest
// buffer's lock. No delegate message is sent under the latest buffer's lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/media/capturesession.h"
#include "platform/ui/geometry.h"

namespace platform {
class Timer;
class RunLoop;
}
namespace platform::media {
class SerialQueue;
}
namespace platform::ui {
class Image;
class CameraPreviewView;
}

class LMAVCapture;

// The capture object's delegate; every message is optional.
class LMAVCaptureDelegate {
public:
    virtual ~LMAVCaptureDelegate() = default;
    // On the video queue, for every frame.
    virtual void avCaptureDidOutputVideoSampleBuffer(LMAVCapture& capture,
                                                     const platform::media::SampleBufferRef& sampleBuffer) {
        (void)capture, (void)sampleBuffer;
    }
    // On the audio queue, for every sound buffer.
    virtual void avCaptureDidOutputAudioSampleBuffer(LMAVCapture& capture,
                                                     const platform::media::SampleBufferRef& sampleBuffer) {
        (void)capture, (void)sampleBuffer;
    }
    // On the thread whose run loop holds the audio watchdog: no 50 sound buffers came within 10 seconds.
    virtual void didDetectAudioError() {}
    // The session stopped on a fault of its source (a camera unplugged mid-stream, a refused format, short
    // buffers); on the thread that saw it. The next start opens the device afresh.
    virtual void avCaptureDidFailWithError(LMAVCapture& capture, const platform::Error& error) {
        (void)capture, (void)error;
    }
};

// Video orientations of the preview (the platform's numbering).
enum class LMCaptureVideoOrientation { Portrait = 1, PortraitUpsideDown = 2, LandscapeRight = 3, LandscapeLeft = 4 };

// Media-type flags of configureWithMediaTypeFlags.
constexpr std::uint32_t kLMAVCaptureMediaTypeVideo = 1;
constexpr std::uint32_t kLMAVCaptureMediaTypeAudio = 2;

class LMAVCapture : public std::enable_shared_from_this<LMAVCapture> {
public:
    static std::shared_ptr<LMAVCapture> sharedAVCapture();
    static void cleanupSharedAVCapture();

    // A capture object of its own (tests; the kit uses the shared one). device null: the default camera, chosen
    // when the session is first set up.
    static std::shared_ptr<LMAVCapture> create(std::shared_ptr<platform::media::CaptureDevice> device = nullptr,
                                               std::shared_ptr<platform::media::CaptureDevice> audioDevice = nullptr);
    ~LMAVCapture();
    LMAVCapture(const LMAVCapture&) = delete;
    LMAVCapture& operator=(const LMAVCapture&) = delete;

    std::shared_ptr<LMAVCaptureDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<LMAVCaptureDelegate>& delegate);

    bool hasSetupSession() const;
    bool setupSession();
    void configureSessionOutput();
    void configureWithMediaTypeFlags(std::uint32_t flags);
    std::uint32_t mediaTypeFlags() const { return m_mediaTypeFlags.load(); }

    bool start();
    void stop();
    bool isRunning() const;
    void cleanupSession();

    // The preview, lent to one screen at a time: null while another screen holds it.
    std::shared_ptr<platform::ui::CameraPreviewView>
    startUsingPreviewLayerWithFrameOrientation(const platform::ui::Rect& frame, LMCaptureVideoOrientation orientation);
    void stopUsingPreviewLayer(const std::shared_ptr<platform::ui::CameraPreviewView>& layer);

    // A still image of the latest frame: RGB with an ignored fourth byte (colour) or grey; null before the first
    // frame or when the image's memory cannot be had.
    std::shared_ptr<platform::ui::Image> lastSampleBufferImage(bool color);
    // The latest video sample (any thread).
    platform::media::SampleBufferRef lastVideoSampleBuffer() const;

    void applicationDidReceiveMemoryWarning();

    // The image-storing thread: every interval seconds the still image joins storedImages, the oldest going once
    // limit are held; a pass without a frame yet stores nothing.
    void startStoringImagesAtIntervalsLimitInColor(double interval, int limit, bool color);
    void stopStoringImages();
    std::vector<std::shared_ptr<platform::ui::Image>> getStoredImages() const;

    // The audio watchdog, on the run loop of the thread that calls startAudioTimer.
    void startAudioTimer();
    void restartAudioTimer();
    void stopAudioTimer();
    void doAudioReadTimeout(platform::Timer& timer);

    // The torch of the running camera.
    bool hasFlash() const;
    bool setTorchMode(bool on);

    // The session, its device, and the start/stop queue (tests hold the queue to see queued states).
    std::shared_ptr<platform::media::CaptureSession> session() const { return m_session; }
    platform::media::SerialQueue& startStopQueue() { return *m_startStopQueue; }
    // The still image's allocator: (alignment, bytes) -> block or null; release frees a block. The block is kept
    // for the next image and freed when the allocator changes or the object goes. Tests inject a failing one.
    using Allocator = std::function<void*(std::size_t alignment, std::size_t bytes)>;
    using Deallocator = std::function<void(void*)>;
    void setImageAllocator(Allocator allocate, Deallocator release);
    // Whether the latest buffer's lock is free now (tests: an allocation failure must release it).
    bool isLastVideoSampleBufferLockFree();

    // The sample callback of both outputs (on their queues).
    void captureOutputDidOutputSampleBuffer(const platform::media::SampleBufferRef& sampleBuffer);

    explicit LMAVCapture(std::shared_ptr<platform::media::CaptureDevice> device,
                         std::shared_ptr<platform::media::CaptureDevice> audioDevice = nullptr);

    // Why the last setupSession answered NO (no device, or a video file refused with its name and reason).
    platform::Error setupError() const;
    // Called after each pass of the image-storing thread with whether it stored an image (tests), under the
    // object's lock: it must not call the storing methods.
    void setStoringPassObserver(std::function<void(bool stored)> observer);

private:
    template <typename Call> void tellDelegate(Call&& call) const;
    struct StorageThread;
    void init();
    void observeRunning(bool running);
    void sessionFailed(const platform::Error& error);
    void setLastVideoSampleBuffer(const platform::media::SampleBufferRef& sampleBuffer);
    static void storeImagesLoop(std::weak_ptr<LMAVCapture> weakSelf, std::shared_ptr<StorageThread> thread,
                                double interval, int limit, bool color);

    std::weak_ptr<LMAVCaptureDelegate> m_delegate;
    mutable std::mutex m_delegateMutex;
    std::shared_ptr<platform::media::CaptureDevice> m_device;      // injected, or chosen when the session is set up
    std::shared_ptr<platform::media::CaptureDevice> m_audioDevice; // injected, or the audio setting's
    bool m_deviceInjected = false;
    std::shared_ptr<platform::media::CaptureSession> m_session;
    std::shared_ptr<platform::media::CaptureDeviceInput> m_audioInput;
    std::shared_ptr<platform::ui::CameraPreviewView> m_previewLayer;
    bool m_previewLayerInUse = false;
    std::mutex m_previewMutex;
    std::shared_ptr<platform::media::CaptureDataOutput> m_videoOutput;
    std::shared_ptr<platform::media::CaptureDataOutput> m_audioOutput;
    std::atomic<std::uint32_t> m_mediaTypeFlags{kLMAVCaptureMediaTypeVideo};
    platform::media::SampleBufferRef m_lastVideoSampleBuffer;
    mutable std::mutex m_lastVideoSampleBufferLock;
    std::unique_ptr<platform::media::SerialQueue> m_startStopQueue;
    std::atomic<bool> m_starting{false};
    std::atomic<bool> m_stopping{false};
    bool m_observingRunning = false;
    platform::Error m_setupError;
    mutable std::mutex m_setupErrorMutex;
    std::shared_ptr<platform::Timer> m_audioTimeoutTimer;
    std::weak_ptr<platform::RunLoop> m_audioTimerLoop;
    std::mutex m_audioTimerMutex;
    std::atomic<std::uint16_t> m_audioCheckCounter{0};
    std::vector<std::shared_ptr<platform::ui::Image>> m_storedImages;
    std::shared_ptr<StorageThread> m_imageStorageThread;
    std::function<void(bool)> m_storingPassObserver;
    mutable std::mutex m_objectLock; // the object's own lock: the storing thread and its images
    void releaseScratchLocked();
    std::mutex m_scratchMutex; // guards the allocator and the still image's conversion block
    Allocator m_allocate;
    Deallocator m_release;
    std::uint8_t* m_scratch = nullptr;
    std::size_t m_scratchBytes = 0;
    Deallocator m_scratchRelease;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true); // for blocks queued to other threads
};
