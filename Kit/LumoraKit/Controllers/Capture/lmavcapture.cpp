/*
 * Runs a camera session and hands its samples to a delegate: start() sets the session up if it has
 * no input, then queues the actual start on a serial queue. Samples arrive on the outputs' queues,
 * where a video frame is kept as the latest one before the delegate hears of it, and sound buffers
 * are counted to keep re-arming a watchdog timer. Still images, single or gathered by a detached
 * thread, are converted from that kept frame. Callbacks that may outlive the object hold a weak
 * reference or a liveness token, and the atomic starting and stopping flags bridge the time
 * between a request and its queued work. Objects have to come from create(), since set-up needs
 * weak_from_this().
 */
#include "Kit/LumoraKit/Controllers/Capture/lmavcapture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/foundation/mainthreadrelease.h"
#include "platform/foundation/memorywarning.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/runloop.h"
#include "platform/media/serialqueue.h"
#include "platform/ui/camera/camerapreviewview.h"
#include "platform/ui/camera/nv12picture.h"
#include "platform/ui/graphics.h"

using platform::media::CaptureDataOutput;
using platform::media::CaptureDevice;
using platform::media::CaptureDeviceInput;
using platform::media::MediaType;
using platform::media::SampleBufferRef;

namespace {

constexpr double kAudioTimeout = 10.0;
// The watchdog is re-armed after this many sound buffers, so with a 10-second time-out a steady
// flow below 5 buffers per second lets it fire.
constexpr unsigned kAudioBuffersPerRestart = 50;

// The shared instance and its lock (the "avCaptureLock" of the kit).
std::mutex& avCaptureLock() {
    // A local static is built on first use, under the language's own guard, so a caller running
    // during static initialisation still finds a constructed mutex.
    static std::mutex lock;
    return lock;
}
// Returns a reference to the owning pointer itself, so callers can fill or empty it; both of them
// do so with avCaptureLock() held.
std::shared_ptr<LMAVCapture>& sharedInstance() {
    static std::shared_ptr<LMAVCapture> instance;
    return instance;
}

// Unlocks a pixel buffer's base address on every way out.
class BaseAddressLock {
public:
    // Keeps only a reference, so whoever holds the sample must keep it alive longer than this
    // guard.
    explicit BaseAddressLock(platform::media::PixelBuffer& buffer) : m_buffer(buffer) { m_buffer.lockBaseAddress(); }
    ~BaseAddressLock() { m_buffer.unlockBaseAddress(); }
    BaseAddressLock(const BaseAddressLock&) = delete;
    BaseAddressLock& operator=(const BaseAddressLock&) = delete;

private:
    platform::media::PixelBuffer& m_buffer;
};

} // namespace

// The cancel state of one storing run, shared by the object and its detached thread so that it
// outlives either. Each run gets its own, so a new run can begin while the cancelled thread of the
// last one is still on its way out.
struct LMAVCapture::StorageThread {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
};

// The lock is held through creation, session set-up included, so two threads asking first at the
// same time get the same object.
std::shared_ptr<LMAVCapture> LMAVCapture::sharedAVCapture() {
    std::lock_guard<std::mutex> lock(avCaptureLock());
    if (!sharedInstance())
        sharedInstance() = create();
    return sharedInstance();
}

void LMAVCapture::cleanupSharedAVCapture() {
    std::shared_ptr<LMAVCapture> released;
    {
        std::lock_guard<std::mutex> lock(avCaptureLock());
        // Leaves the shared pointer empty, so the next sharedAVCapture() builds a new object. A
        // screen that still holds the old one keeps it alive until it lets go.
        released.swap(sharedInstance());
    }
    // Released outside the lock: tearing the session down waits for its queues.
}

// Two steps are needed because weak_from_this() is empty inside a constructor: init() may hand out
// weak references only once make_shared has finished.
std::shared_ptr<LMAVCapture> LMAVCapture::create(std::shared_ptr<CaptureDevice> device,
                                                 std::shared_ptr<CaptureDevice> audioDevice) {
    auto capture = std::make_shared<LMAVCapture>(std::move(device), std::move(audioDevice));
    capture->init();
    return capture;
}

// The members are initialised in the order they are declared, so m_deviceInjected tests the member
// m_device after it has been filled, not the parameter that was moved from.
LMAVCapture::LMAVCapture(std::shared_ptr<CaptureDevice> device, std::shared_ptr<CaptureDevice> audioDevice)
    : m_device(std::move(device)), m_audioDevice(std::move(audioDevice)), m_deviceInjected(m_device != nullptr),
      m_startStopQueue(std::make_unique<platform::media::SerialQueue>()) {
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 100 bytes at alignment 16 become 115 / 16 = 7 units, or 112 bytes.
    m_allocate = [](std::size_t alignment, std::size_t bytes) -> void* {
        return std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
    };
    m_release = [](void* block) { std::free(block); };
}

// The result of setupSession() is not checked: with no usable device the object still exists,
// setupError() tells why, and each later start() tries again.
void LMAVCapture::init() {
    m_mediaTypeFlags = kLMAVCaptureMediaTypeVideo;
    setupSession();
    std::weak_ptr<LMAVCapture> weakSelf = weak_from_this();
    platform::NotificationCenter::defaultCenter().addObserver(
        this, platform::kApplicationDidReceiveMemoryWarningNotification, nullptr,
        [weakSelf](const platform::Notification&) {
            if (auto self = weakSelf.lock())
                self->applicationDidReceiveMemoryWarning();
        });
    m_audioCheckCounter = 0;
}

// The order matters: the token goes first so that queued blocks turn back, then the queue is
// drained, and only then are the scratch block and the session taken apart, when no start or stop
// block can still be using them.
LMAVCapture::~LMAVCapture() {
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    m_alive.reset();
    stopStoringImages();
    stopAudioTimer();
    m_startStopQueue.reset(); // runs what is queued (each block finds the object gone), then ends
    {
        std::lock_guard<std::mutex> lock(m_scratchMutex);
        releaseScratchLocked();
    }
    if (m_session) {
        m_session->setRunningObserver(nullptr);
        m_session->setErrorHandler(nullptr);
        std::lock_guard<std::recursive_mutex> lock(m_session->lock());
        m_session->stopRunning();
        if (m_videoOutput)
            m_session->removeOutput(m_videoOutput);
        if (m_audioOutput)
            m_session->removeOutput(m_audioOutput);
    }
}

// Turns the weak reference into a strong one under the lock, so the delegate cannot vanish during
// the caller's use of it. The result is null once the delegate is gone or was never set.
std::shared_ptr<LMAVCaptureDelegate> LMAVCapture::delegate() const {
    std::lock_guard<std::mutex> lock(m_delegateMutex);
    return m_delegate.lock();
}

// The delegate is a screen: it is called from the capture queues, and when the screen goes while one of them is
// calling it, the reference taken here is the last one. The screen is then torn down on the main thread, not on the
// capture queue in the middle of a sample.
template <typename Call> void LMAVCapture::tellDelegate(Call&& call) const {
    // The delegate mutex is already free again when the call is made, so a delegate may call
    // setDelegate() from inside its own message.
    auto d = delegate();
    if (!d)
        return;
    call(*d);
    platform::releaseOnMainThread(std::move(d));
}

void LMAVCapture::setDelegate(const std::shared_ptr<LMAVCaptureDelegate>& delegate) {
    std::lock_guard<std::mutex> lock(m_delegateMutex);
    // Only a weak reference is stored: the capture object does not keep a screen alive.
    m_delegate = delegate;
}

platform::Error LMAVCapture::setupError() const {
    std::lock_guard<std::mutex> lock(m_setupErrorMutex);
    return m_setupError;
}

// ---- session set-up

bool LMAVCapture::hasSetupSession() const { return m_session && !m_session->inputs().empty(); }

bool LMAVCapture::setupSession() {
    // An existing input means set-up has succeeded before, which makes repeated calls cheap. A
    // refused set-up returns before an input is added, so the next call goes through the whole
    // sequence again.
    if (hasSetupSession())
        return true;
    if (!m_session) {
        m_session = platform::media::CaptureSession::create();
        m_session->setSessionPreset640x480();
    }
    // Records the reason and yields false, so each failing path can return its result directly.
    auto refuse = [&](platform::Error error) {
        std::lock_guard<std::mutex> lock(m_setupErrorMutex);
        m_setupError = std::move(error);
        return false;
    };
    // Without an injected device the default is looked up on each attempt, so a camera that
    // appears after a refusal can be found by the next start().
    auto device = m_deviceInjected ? m_device : CaptureDevice::defaultDeviceWithMediaType(MediaType::Video);
    if (!device)
        return refuse({platform::media::kCaptureErrorDomain, platform::media::kCaptureErrorNoSuchFile,
                       {{"description", "no camera and no demo video"}}});
    if (!device->supportsSessionPreset640x480())
        return refuse({platform::media::kCaptureErrorDomain, platform::media::kCaptureErrorFormatRefused,
                       {{"description", device->uniqueID() + ": does not give 640x480"}}});
    // A video file is checked now, so that one that is no video (or has no frame) is refused before anything is
    // queued; a camera tells at start.
    if (!device->isCamera()) {
        auto probe = device->makeSource();
        platform::Error error;
        const bool usable = probe && probe->open(&error);
        if (probe)
            probe->close();
        if (!usable)
            return refuse(probe ? error
                                : platform::Error{platform::media::kCaptureErrorDomain,
                                                  platform::media::kCaptureErrorDeviceFailed,
                                                  {{"description", device->uniqueID() + ": gives no source"}}});
    }
    platform::Error inputError;
    auto input = CaptureDeviceInput::deviceInputWithDevice(device, &inputError);
    if (!input)
        return refuse(inputError);
    // The device is adopted only once an input could be made from it; the torch methods work
    // through this member.
    m_device = device;
    {
        // The lock is recursive because configureSessionOutput() takes it again. The input and the
        // outputs are added between begin and commit so that they form one change of
        // configuration.
        std::lock_guard<std::recursive_mutex> lock(m_session->lock());
        m_session->beginConfiguration();
        m_session->addInput(input);
        configureSessionOutput();
        m_session->commitConfiguration();
    }
    // The session belongs to this object, so a strong capture in its observers would form a cycle
    // and keep both alive for good.
    std::weak_ptr<LMAVCapture> weakSelf = weak_from_this();
    m_session->setRunningObserver([weakSelf](bool running) {
        if (auto self = weakSelf.lock())
            self->observeRunning(running);
    });
    m_session->setErrorHandler([weakSelf](const platform::Error& error) {
        if (auto self = weakSelf.lock())
            self->sessionFailed(error);
    });
    m_observingRunning = true;
    {
        // A success clears the reason left by an earlier refusal.
        std::lock_guard<std::mutex> lock(m_setupErrorMutex);
        m_setupError = {};
    }
    return true;
}

void LMAVCapture::configureSessionOutput() {
    // Brings the session's outputs in line with the flags, whatever was attached before: the
    // hasOutput checks let it run again without adding an output twice. Set-up and a change of
    // flags both go through here.
    std::lock_guard<std::recursive_mutex> lock(m_session->lock());
    const std::uint32_t flags = m_mediaTypeFlags.load();
    std::weak_ptr<LMAVCapture> weakSelf = weak_from_this();
    // Both outputs share this handler; the callback tells picture from sound by the sample's media
    // type.
    auto handler = [weakSelf](const SampleBufferRef& sample) {
        if (auto self = weakSelf.lock())
            self->captureOutputDidOutputSampleBuffer(sample);
    };
    if (flags & kLMAVCaptureMediaTypeVideo) {
        if (!m_videoOutput)
            m_videoOutput = std::make_shared<CaptureDataOutput>(MediaType::Video, handler);
        if (!m_session->hasOutput(m_videoOutput))
            m_session->addOutput(m_videoOutput);
    } else if (m_videoOutput) {
        // The output object is kept in its member, so turning video on again attaches the same
        // one.
        m_session->removeOutput(m_videoOutput);
    }
    if (flags & kLMAVCaptureMediaTypeAudio) {
        // The timer lands on the run loop of the calling thread, so sound should be switched on
        // from a thread whose loop keeps running, or the time-out cannot fire.
        startAudioTimer();
        if (!m_audioOutput)
            m_audioOutput = std::make_shared<CaptureDataOutput>(MediaType::Audio, handler);
        if (!m_session->hasOutput(m_audioOutput))
            m_session->addOutput(m_audioOutput);
        // The microphone: the injected device or the audio setting's file.
        if (!m_audioInput) {
            // A missing microphone is no set-up failure: the audio output stays attached without
            // an input, and the next configuration looks for a device again.
            auto audio = m_audioDevice ? m_audioDevice : CaptureDevice::defaultDeviceWithMediaType(MediaType::Audio);
            if (audio)
                m_audioInput = CaptureDeviceInput::deviceInputWithDevice(audio);
        }
        if (m_audioInput && m_session->canAddInput(m_audioInput))
            m_session->addInput(m_audioInput);
    } else {
        stopAudioTimer();
        if (m_audioOutput)
            m_session->removeOutput(m_audioOutput);
        if (m_audioInput)
            m_session->removeInput(m_audioInput);
    }
}

void LMAVCapture::configureWithMediaTypeFlags(std::uint32_t flags) {
    // Zero would leave nothing to capture and is ignored, as is a repeat of the present flags,
    // which would otherwise interrupt a running session for nothing.
    if (flags == 0 || flags == m_mediaTypeFlags.load())
        return;
    m_mediaTypeFlags = flags;
    if (!m_session)
        return;
    std::lock_guard<std::recursive_mutex> lock(m_session->lock());
    // The outputs are changed with the session stopped, and it is started again only if it was
    // running. Going from 1 to 3 (video 1 | audio 2), for example, keeps the video output and adds
    // the audio one.
    const bool wasRunning = m_session->isRunning();
    if (wasRunning)
        m_session->stopRunning();
    configureSessionOutput();
    if (wasRunning)
        m_session->startRunning();
}

// ---- start and stop

bool LMAVCapture::start() {
    // True means the start was accepted, not that frames are flowing: the camera is opened later
    // on the queue, and a failure there does not reach this return value. False comes only from a
    // refused set-up.
    if (!setupSession())
        return false;
    // A session still running with a stop queued does not count as started, since that stop is
    // about to end it.
    if (m_session->isRunning() && !m_stopping.load())
        return true;
    if (m_starting.load())
        return true;
    // Set before the block is queued, so isRunning() can answer true at once and the memory
    // warning handler leaves the session alone.
    m_starting = true;
    // The block carries a token and not a strong reference: as the last owner it would run the
    // destructor on the very queue that the destructor waits for.
    std::weak_ptr<bool> alive = m_alive;
    auto session = m_session;
    m_startStopQueue->async([this, alive, session] {
        if (alive.expired())
            return;
        std::lock_guard<std::recursive_mutex> lock(session->lock());
        // A session torn down since (cleanupSession) has no input left to start.
        if (session->inputs().empty() || !session->startRunning())
            m_starting = false; // a refused start never reports running; the error went to the delegate
    });
    return true;
}

void LMAVCapture::stop() {
    // Storing and the watchdog end here and now, even when the session is not running; only the
    // session's own stop is queued.
    stopStoringImages();
    stopAudioTimer();
    // A start still in the queue also needs a stop behind it, or the camera would come on after
    // the caller asked for it to be off.
    if (!m_session || (!m_session->isRunning() && !m_starting.load()))
        return;
    if (m_stopping.load())
        return;
    m_stopping = true;
    std::weak_ptr<bool> alive = m_alive;
    auto session = m_session;
    m_startStopQueue->async([this, alive, session] {
        if (alive.expired())
            return;
        std::lock_guard<std::recursive_mutex> lock(session->lock());
        session->stopRunning();
        m_stopping = false; // also when the session was not running and so reported nothing
    });
}

// Each report clears just its own flag, so news that the session came up does not wipe out a stop
// that is still waiting.
void LMAVCapture::observeRunning(bool running) {
    if (running)
        m_starting = false;
    else
        m_stopping = false;
}

void LMAVCapture::sessionFailed(const platform::Error& error) {
    tellDelegate([&](LMAVCaptureDelegate& d) { d.avCaptureDidFailWithError(*this, error); });
}

// A single pending request decides the answer before the queue has acted: stop alone gives false,
// start alone true. With both or neither pending, the session's real state counts.
bool LMAVCapture::isRunning() const {
    const bool starting = m_starting.load(), stopping = m_stopping.load();
    if (stopping && !starting)
        return false;
    if (starting && !stopping)
        return true;
    return m_session && m_session->isRunning();
}

// Works on the calling thread, not on the queue. The session object itself survives without inputs
// or outputs, so a preview made on it keeps its session, and hasSetupSession() turns false so that
// the next start() rebuilds the rest.
void LMAVCapture::cleanupSession() {
    stopStoringImages();
    stopAudioTimer();
    if (!hasSetupSession())
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(m_session->lock());
        // These are copies, because the removals below change the session's own lists.
        const auto inputs = m_session->inputs();
        const auto outputs = m_session->outputs();
        m_session->stopRunning();
        m_session->beginConfiguration();
        for (const auto& input : inputs)
            m_session->removeInput(input);
        for (const auto& output : outputs)
            m_session->removeOutput(output);
        m_session->commitConfiguration();
    }
    m_videoOutput = nullptr;
    m_audioOutput = nullptr;
    m_audioInput = nullptr;
    m_session->setRunningObserver(nullptr);
    m_session->setErrorHandler(nullptr);
    m_observingRunning = false;
    // The session stopped here, in place: whatever is still queued finds it stopped, so no queued state is left
    // for an observer that no longer listens to clear.
    m_starting = false;
    m_stopping = false;
    if (!m_deviceInjected)
        m_device = nullptr; // the next set-up chooses again (a camera may have come)
}

void LMAVCapture::applicationDidReceiveMemoryWarning() {
    // An idle session is given up to save memory, but one that is running or has a start queued is
    // kept; the next start() sets it up again.
    if (!(m_session && m_session->isRunning()) && !m_starting.load())
        cleanupSession();
}

// ---- preview

std::shared_ptr<platform::ui::CameraPreviewView>
LMAVCapture::startUsingPreviewLayerWithFrameOrientation(const platform::ui::Rect& frame,
                                                        LMCaptureVideoOrientation orientation) {
    // The view is made once and lent out again later. Its settings are applied on each loan, since
    // the previous borrower may have left others. The in-use mark and the view change together
    // under the preview lock.
    std::lock_guard<std::mutex> lock(m_previewMutex);
    if (m_previewLayerInUse || !m_session)
        return nullptr;
    if (!m_previewLayer)
        m_previewLayer = std::make_shared<platform::ui::CameraPreviewView>(m_session);
    m_previewLayer->setVideoGravity(platform::ui::CameraPreviewView::VideoGravity::ResizeAspectFill);
    m_previewLayer->setVideoOrientation(int(orientation));
    if (m_previewLayer->isMirroringSupported()) {
        m_previewLayer->setAutomaticallyAdjustsVideoMirroring(false);
        m_previewLayer->setVideoMirrored(false);
    }
    m_previewLayer->setFrame(frame);
    m_previewLayerInUse = true;
    return m_previewLayer;
}

void LMAVCapture::stopUsingPreviewLayer(const std::shared_ptr<platform::ui::CameraPreviewView>& layer) {
    std::lock_guard<std::mutex> lock(m_previewMutex);
    // Only the view that was lent out can be given back; null or a different view leaves the
    // present loan untouched.
    if (!layer || layer != m_previewLayer)
        return;
    m_previewLayer->removeFromSuperview();
    m_previewLayerInUse = false;
}

// ---- samples

void LMAVCapture::setLastVideoSampleBuffer(const SampleBufferRef& sampleBuffer) {
    SampleBufferRef previous;
    {
        std::lock_guard<std::mutex> lock(m_lastVideoSampleBufferLock);
        previous = std::move(m_lastVideoSampleBuffer);
        m_lastVideoSampleBuffer = sampleBuffer;
    }
    // previous is let go here, outside the lock: its buffer returns to the queue's pool.
}

// The caller gets a counted reference, which keeps that buffer from being refilled for as long as
// it is held. Null before the first frame.
SampleBufferRef LMAVCapture::lastVideoSampleBuffer() const {
    std::lock_guard<std::mutex> lock(m_lastVideoSampleBufferLock);
    return m_lastVideoSampleBuffer;
}

void LMAVCapture::captureOutputDidOutputSampleBuffer(const SampleBufferRef& sampleBuffer) {
    if (!sampleBuffer)
        return;
    switch (sampleBuffer->mediaType()) {
    case MediaType::Video: {
        // Stored before the delegate is told, so a delegate that asks for a still image inside its
        // callback gets this frame or a newer one.
        setLastVideoSampleBuffer(sampleBuffer);
        tellDelegate([&](LMAVCaptureDelegate& d) { d.avCaptureDidOutputVideoSampleBuffer(*this, sampleBuffer); });
        break;
    }
    case MediaType::Audio: {
        // Counted up before the test, so buffers 1 to 49 pass by and the 50th gives 50 % 50 == 0,
        // which resets the count and re-arms the watchdog.
        const std::uint16_t count = ++m_audioCheckCounter;
        if (count % kAudioBuffersPerRestart == 0) {
            m_audioCheckCounter = 0;
            std::shared_ptr<platform::RunLoop> loop;
            {
                // The restart has to run on the loop that carries the timer: startAudioTimer()
                // uses the current thread's loop, which here would be that of the capture queue.
                // If the recorded loop is gone, the main one takes over.
                std::lock_guard<std::mutex> lock(m_audioTimerMutex);
                loop = m_audioTimerLoop.lock();
            }
            if (!loop)
                loop = platform::RunLoop::main();
            std::weak_ptr<LMAVCapture> weakSelf = weak_from_this();
            loop->perform(
                [weakSelf] {
                    if (auto self = weakSelf.lock())
                        self->restartAudioTimer();
                },
                false);
        }
        tellDelegate([&](LMAVCaptureDelegate& d) { d.avCaptureDidOutputAudioSampleBuffer(*this, sampleBuffer); });
        break;
    }
    default:
        break; // a sample of no known kind is dropped
    }
}

// ---- still images

void LMAVCapture::setImageAllocator(Allocator allocate, Deallocator release) {
    std::lock_guard<std::mutex> lock(m_scratchMutex);
    // The old block must go before the functions are replaced. Taking the scratch lock also makes
    // this wait for a conversion that is under way.
    releaseScratchLocked();
    m_allocate = std::move(allocate);
    m_release = std::move(release);
}

// The caller holds m_scratchMutex. The block is freed with the function remembered when it was
// allocated, so it goes back to the allocator it came from.
void LMAVCapture::releaseScratchLocked() {
    if (m_scratch && m_scratchRelease)
        m_scratchRelease(m_scratch);
    m_scratch = nullptr;
    m_scratchBytes = 0;
    m_scratchRelease = nullptr;
}

// The answer holds only for the moment of asking, and the calling thread must not hold the lock
// itself.
bool LMAVCapture::isLastVideoSampleBufferLockFree() {
    if (!m_lastVideoSampleBufferLock.try_lock())
        return false;
    m_lastVideoSampleBufferLock.unlock();
    return true;
}

std::shared_ptr<platform::ui::Image> LMAVCapture::lastSampleBufferImage(bool color) {
    // The latest frame is taken under its lock and held by reference while it is converted: the video queue never
    // refills a buffer that someone holds, so it need not wait for the conversion. Every way out lets go of the
    // lock and of the picture's base address.
    SampleBufferRef sample;
    {
        std::lock_guard<std::mutex> lock(m_lastVideoSampleBufferLock);
        sample = m_lastVideoSampleBuffer;
    }
    if (!sample)
        return nullptr; // no frame yet
    const auto& pixels = sample->imageBuffer();
    if (!pixels || !platform::media::isAcceptedVideoSample(*sample))
        return nullptr; // no picture in it
    BaseAddressLock baseAddress(*pixels);
    // A row in memory may be longer than the picture is wide, so rows are stepped by r while only
    // w pixels are read from each.
    const int w = pixels->widthOfPlane(0), h = pixels->heightOfPlane(0), r = pixels->bytesPerRowOfPlane(0);
    const std::uint8_t* luma = pixels->baseAddressOfPlane(0);
    // Both kinds are 32-bit pictures as the drawing layer keeps them (grey with its three channels equal).
    const int rowLength = 4 * w;
    // The conversion block is kept for the next image: a fresh megabyte each time costs the kernel more than the
    // conversion itself.
    const std::size_t bytes = std::size_t(h) * rowLength;
    // Held until the image has been made, because two callers converting at once would write into
    // the same block.
    std::lock_guard<std::mutex> scratchLock(m_scratchMutex);
    // The block is reused only for exactly the same size. After a failed allocation the pointer is
    // null and the size zero, so the next call tries again.
    if (!m_scratch || m_scratchBytes != bytes) {
        releaseScratchLocked();
        m_scratch = static_cast<std::uint8_t*>(m_allocate ? m_allocate(16, bytes) : nullptr);
        if (!m_scratch)
            return nullptr; // out of memory: no image, and the next frame still gets the lock
        m_scratchBytes = bytes;
        m_scratchRelease = m_release;
    }
    std::uint8_t* block = m_scratch;
    if (color) {
        platform::ui::convertNv12ToPicturePixels(block, luma, pixels->baseAddressOfPlane(1), w, h, r);
    } else {
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* in = luma + std::size_t(y) * r;
            auto* out = reinterpret_cast<std::uint32_t*>(block + std::size_t(y) * rowLength);
            // The multiplication copies the grey value into three bytes: 0x80 becomes 0x808080,
            // and with the top byte set 0xff808080. The largest value, 0xff, gives 0xffffff and so
            // does not spill into the top byte.
            for (int x = 0; x < w; ++x)
                out[x] = 0xff000000u | in[x] * 0x010101u;
        }
    }
    // The drawing layer keeps its own copy.
    return platform::ui::pictureWithPixels(block, w, h, rowLength,
                                           color ? platform::ui::Image::Format::RGBX : platform::ui::Image::Format::Gray);
}

// ---- the image-storing thread

void LMAVCapture::setStoringPassObserver(std::function<void(bool)> observer) {
    std::lock_guard<std::mutex> lock(m_objectLock);
    m_storingPassObserver = std::move(observer);
}

void LMAVCapture::startStoringImagesAtIntervalsLimitInColor(double interval, int limit, bool color) {
    std::lock_guard<std::mutex> lock(m_objectLock);
    // A run already going keeps its own interval, limit and colour, and its images are not
    // cleared.
    if (m_imageStorageThread)
        return;
    // The list is emptied at the start of a run and not at its end, so the images can still be
    // fetched after stopStoringImages().
    m_storedImages.clear();
    auto thread = std::make_shared<StorageThread>();
    m_imageStorageThread = thread;
    // Nobody joins this thread, so it gets a weak reference to the object and a share in its
    // cancel state.
    std::thread(storeImagesLoop, weak_from_this(), thread, interval, limit, color).detach();
}

void LMAVCapture::stopStoringImages() {
    std::shared_ptr<StorageThread> thread;
    {
        std::lock_guard<std::mutex> lock(m_objectLock);
        // Emptying the member allows a new run at once. The object's lock is dropped before the
        // thread's mutex is taken, whereas the loop takes the second inside the first.
        thread.swap(m_imageStorageThread);
    }
    if (!thread)
        return;
    {
        std::lock_guard<std::mutex> lock(thread->mutex);
        // Set under the mutex of the waiting side, so the change cannot fall between that side's
        // test and its sleep. This does not wait for the thread: a pass already beyond its cancel
        // check may still add its image.
        thread->cancelled = true;
    }
    thread->wake.notify_all();
}

std::vector<std::shared_ptr<platform::ui::Image>> LMAVCapture::getStoredImages() const {
    std::lock_guard<std::mutex> lock(m_objectLock);
    // Returns a copy of the list with shared images, so they stay valid when the storing thread
    // drops its oldest ones.
    return m_storedImages;
}

void LMAVCapture::storeImagesLoop(std::weak_ptr<LMAVCapture> weakSelf, std::shared_ptr<StorageThread> thread,
                                  double interval, int limit, bool color) {
    // A negative interval counts as zero, which makes the passes follow each other without a
    // pause.
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, interval)));
    // At least the newest image is kept; a limit below one would otherwise let the list grow without end.
    const std::size_t keep = std::size_t(std::max(1, limit));
    for (;;) {
        // Measured from the start of the pass, so the work counts towards the interval: with 1.0
        // second and a pass of 0.2, the wait is 0.8. A pass longer than the interval is followed
        // by the next one directly.
        const auto wakeUp = std::chrono::steady_clock::now() + step;
        {
            // The strong reference lasts for one pass only, so a sleeping thread does not keep the
            // object alive. It is declared before the lock guard, so the mutex is unlocked before
            // a last reference can destroy the object that contains it.
            auto self = weakSelf.lock();
            if (!self)
                return;
            std::lock_guard<std::mutex> lock(self->m_objectLock);
            {
                std::lock_guard<std::mutex> state(thread->mutex);
                if (thread->cancelled)
                    return;
            }
            // A pass before the first frame has no image and stores nothing.
            bool stored = false;
            if (auto image = self->lastSampleBufferImage(color)) {
                // Room is made before the new image is added: with a limit of 3 and 3 held, the
                // oldest goes and the count is 3 again.
                while (!self->m_storedImages.empty() && self->m_storedImages.size() >= keep)
                    self->m_storedImages.erase(self->m_storedImages.begin());
                self->m_storedImages.push_back(std::move(image));
                stored = true;
            }
            // Under the object's lock, so that once the observer is replaced the old one is never called again.
            if (self->m_storingPassObserver)
                self->m_storingPassObserver(stored);
        }
        std::unique_lock<std::mutex> state(thread->mutex);
        // The condition is tested before sleeping and after each wake-up, so a cancel that came
        // during the pass is seen at once and a spurious wake-up does not shorten the interval.
        thread->wake.wait_until(state, wakeUp, [&] { return thread->cancelled; });
        if (thread->cancelled)
            return;
    }
}

// ---- the audio watchdog

void LMAVCapture::startAudioTimer() {
    // Re-arming means replacing: a fresh timer with a full time-out takes the member's place, and
    // the old one is invalidated after the lock is released. The current run loop is recorded so
    // that later restarts return to it.
    std::weak_ptr<LMAVCapture> weakSelf = weak_from_this();
    auto timer = platform::Timer::timerWithTimeInterval(kAudioTimeout, true, [weakSelf](platform::Timer& fired) {
        if (auto self = weakSelf.lock())
            self->doAudioReadTimeout(fired);
    });
    std::shared_ptr<platform::Timer> previous;
    {
        std::lock_guard<std::mutex> lock(m_audioTimerMutex);
        previous = std::move(m_audioTimeoutTimer);
        m_audioTimeoutTimer = timer;
        m_audioTimerLoop = platform::RunLoop::current();
    }
    if (previous)
        previous->invalidate();
    platform::RunLoop::current()->addTimer(timer);
}

// Usually arrives through the run loop some time after the 50th buffer, and stopAudioTimer() may
// have run in between, which is why the member is looked at again here.
void LMAVCapture::restartAudioTimer() {
    bool running;
    {
        std::lock_guard<std::mutex> lock(m_audioTimerMutex);
        running = m_audioTimeoutTimer != nullptr;
    }
    if (running) // a stopped watchdog stays stopped
        startAudioTimer();
}

void LMAVCapture::stopAudioTimer() {
    std::shared_ptr<platform::Timer> timer;
    {
        std::lock_guard<std::mutex> lock(m_audioTimerMutex);
        timer = std::move(m_audioTimeoutTimer);
        m_audioTimeoutTimer = nullptr;
    }
    if (timer)
        timer->invalidate();
}

void LMAVCapture::doAudioReadTimeout(platform::Timer& timer) {
    {
        std::lock_guard<std::mutex> lock(m_audioTimerMutex);
        // A timer that was replaced or stopped while its firing was already under way no longer
        // matches the member, and its report is dropped. The lock is released before the delegate
        // is told, so the delegate may start or stop the watchdog from there.
        if (m_audioTimeoutTimer.get() != &timer)
            return;
    }
    tellDelegate([](LMAVCaptureDelegate& d) { d.didDetectAudioError(); });
}

// ---- the torch

bool LMAVCapture::hasFlash() const { return m_device && m_device->hasFlash(); }

// False when there is no device, as after cleanupSession() has dropped a camera that was not
// injected.
bool LMAVCapture::setTorchMode(bool on) { return m_device && m_device->setTorchMode(on); }
