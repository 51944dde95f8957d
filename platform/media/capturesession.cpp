/*
 * Turns devices into sources and pumps their samples to sinks and outputs. A CaptureDevice holds a
 * factory; startRunning asks it for a fresh source per input, opens them all, then gives each a
 * Queue with its own thread. That thread takes a reusable sample, has the source fill it, checks
 * it and hands it out under the delivery mutex. Stopping interrupts the sources, joins the threads
 * and closes the sources. A source that fails is stopped from a separate thread, and a generation
 * number ties that stop to the start it came from.
 */
#include "platform/media/capturesession.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <sys/stat.h>

#include "platform/foundation/application.h"
#include "platform/foundation/userdefaults.h"
#include "platform/media/filevideosource.h"
#include "platform/media/v4l2source.h"
#include "platform/media/wavaudiosource.h"

namespace platform::media {

const char* const kCaptureErrorDomain = "LumoraCaptureErrorDomain";

namespace {

// Rounds up to a multiple of alignment, for values that are not negative: with 16, 640 stays 640
// and 641 becomes (641 + 15) / 16 * 16 = 656.
int alignUp(int value, int alignment) { return (value + alignment - 1) / alignment * alignment; }

bool isDeviceNode(const std::string& path) { return path.rfind("/dev/video", 0) == 0; }

// Samples handed out per queue at most; a holder that keeps more makes the queue drop frames rather than grow.
constexpr std::size_t kPoolLimit = 8;
// Sound buffers are filled in place; this many frames each.
constexpr std::size_t kAudioReserve = 4096 * 8;

} // namespace

// Puts both planes in one allocation. For 640 x 480 that is 307200 luma bytes, 640 * 240 = 153600
// chroma bytes and 16 spare bytes for alignment. Negative sizes become 0. The plane pointers point
// into m_storage, which must therefore never be resized.
PixelBuffer::PixelBuffer(int width, int height, std::uint32_t pixelFormat)
    : m_width(std::max(0, width)), m_height(std::max(0, height)), m_pixelFormat(pixelFormat) {
    m_lumaBytesPerRow = alignUp(m_width, 16);
    m_chromaBytesPerRow = alignUp(m_width, 16);
    const std::size_t lumaBytes = std::size_t(m_lumaBytesPerRow) * m_height;
    // Rounds an odd height up, so that the last luma row has chroma too: 481 rows need 241.
    const std::size_t chromaBytes = std::size_t(m_chromaBytesPerRow) * ((m_height + 1) / 2);
    m_storage.assign(lumaBytes + chromaBytes + 16, 0);
    const auto base = reinterpret_cast<std::uintptr_t>(m_storage.data());
    // Moves the start to the next 16-byte boundary: a base that ends at remainder 8 moves by 8, an
    // aligned one by (16 - 0) % 16 = 0. The luma size is a multiple of 16, so the chroma plane is
    // aligned as well.
    m_luma = m_storage.data() + (16 - base % 16) % 16;
    m_chroma = m_luma + lumaBytes;
}

std::shared_ptr<SampleBuffer> SampleBuffer::videoSample(std::shared_ptr<PixelBuffer> image, double time) {
    auto sample = std::make_shared<SampleBuffer>(MediaType::Video);
    sample->m_image = std::move(image);
    sample->m_time = time;
    return sample;
}

std::shared_ptr<SampleBuffer> SampleBuffer::audioSample(std::vector<std::int16_t> samples, int sampleRate, int channels,
                                                        double time) {
    auto sample = std::make_shared<SampleBuffer>(MediaType::Audio);
    sample->m_samples = std::move(samples);
    sample->m_sampleRate = sampleRate;
    sample->m_channels = channels;
    sample->m_time = time;
    return sample;
}

// The picture must be exactly 640 x 480, but its rows may be longer than 640 bytes, so readers
// have to step by bytesPerRowOfPlane and not by the width.
bool isAcceptedVideoSample(const SampleBuffer& sample) {
    const auto& image = sample.imageBuffer();
    return sample.mediaType() == MediaType::Video && image && image->pixelFormatType() == kPixelFormat420v &&
           image->width() == kCaptureWidth && image->height() == kCaptureHeight && image->baseAddressOfPlane(0) &&
           image->baseAddressOfPlane(1) && image->bytesPerRowOfPlane(0) >= kCaptureWidth &&
           image->bytesPerRowOfPlane(1) >= kCaptureWidth;
}

// ---- devices

namespace {
std::mutex g_demoMutex;
std::string g_demoVideoPath;
// Kept apart from the path, so that setting an empty path still overrides the bundle's default.
bool g_demoVideoPathSet = false;
} // namespace

void CaptureDevice::setDemoVideoPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_demoMutex);
    g_demoVideoPath = path;
    g_demoVideoPathSet = true;
}

std::string CaptureDevice::demoVideoPath() {
    {
        std::lock_guard<std::mutex> lock(g_demoMutex);
        if (g_demoVideoPathSet)
            return g_demoVideoPath;
    }
    return Bundle::mainBundle().resourcePath() + "/camera-demo.mp4";
}

CaptureDevice::CaptureDevice(std::string name, MediaType type, bool isCamera,
                             std::function<std::shared_ptr<CaptureSource>()> make)
    : m_name(std::move(name)), m_type(type), m_isCamera(isCamera), m_make(std::move(make)) {}

// Picks the source class from the media type first and the path second, so an audio path is read
// as a WAV file whatever it looks like. The factories copy the path, and nothing is opened or
// checked here: a missing file shows up when the session opens the source.
std::shared_ptr<CaptureDevice> CaptureDevice::deviceWithPath(const std::string& path, MediaType type) {
    if (path.empty() || type == MediaType::None)
        return nullptr;
    if (type == MediaType::Audio)
        return std::make_shared<CaptureDevice>(path, type, false,
                                               [path] { return std::make_shared<WavAudioSource>(path); });
    if (isDeviceNode(path))
        return std::make_shared<CaptureDevice>(path, type, true, [path] { return std::make_shared<V4L2Source>(path); });
    return std::make_shared<CaptureDevice>(path, type, false, [path] { return std::make_shared<FileVideoSource>(path); });
}

std::shared_ptr<CaptureDevice>
CaptureDevice::deviceWithSourceFactory(std::string name, MediaType type,
                                       std::function<std::shared_ptr<CaptureSource>()> make) {
    return std::make_shared<CaptureDevice>(std::move(name), type, false, std::move(make));
}

std::shared_ptr<CaptureDevice> CaptureDevice::defaultDeviceWithMediaType(MediaType type) {
    auto defaults = UserDefaults::standardUserDefaults();
    if (type == MediaType::Audio) {
        const auto setting = defaults ? defaults->stringForKey(kAudioDeviceDefaultsKey) : std::nullopt;
        return setting ? deviceWithPath(*setting, type) : nullptr;
    }
    if (type != MediaType::Video)
        return nullptr;
    // A configured path wins without a check that it exists. A wrong setting thus fails when the
    // source is opened, rather than silently falling back to another camera.
    if (const auto setting = defaults ? defaults->stringForKey(kVideoDeviceDefaultsKey) : std::nullopt;
        setting && !setting->empty())
        return deviceWithPath(*setting, type);
    const std::string camera = V4L2Source::firstCaptureDevice();
    if (!camera.empty())
        return deviceWithPath(camera, type);
    const std::string demo = demoVideoPath();
    struct stat st {};
    // Only a regular file counts; a directory or a missing file leaves no device.
    if (::stat(demo.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return deviceWithPath(demo, type);
    return nullptr;
}

std::shared_ptr<CaptureSource> CaptureDevice::makeSource() const {
    auto source = m_make ? m_make() : nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A weak reference: the device can reach the running source for the torch but does not keep it
    // alive. A later call replaces it, so the torch follows the newest source.
    m_active = source;
    return source;
}

bool CaptureDevice::hasTorch() const {
    std::shared_ptr<CaptureSource> active;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The lock covers only the copy of the pointer. The strong reference then keeps the source
        // alive during the torch call, which runs without the mutex.
        active = m_active.lock();
    }
    if (active)
        return active->hasTorch();
    if (!m_isCamera)
        return false;
    // Not streaming: ask the device itself.
    V4L2Source probe(m_name);
    return probe.queryTorch();
}

bool CaptureDevice::setTorchMode(bool on) {
    std::shared_ptr<CaptureSource> active;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        active = m_active.lock();
    }
    // Unlike hasTorch this makes no probe: without a live source nothing is switched and the
    // result is false.
    return active && active->setTorchMode(on);
}

std::shared_ptr<CaptureDeviceInput> CaptureDeviceInput::deviceInputWithDevice(const std::shared_ptr<CaptureDevice>& device,
                                                                              Error* error) {
    if (!device) {
        fail(error, Error{kCaptureErrorDomain, kCaptureErrorNoSuchFile, {{"description", "no capture device"}}});
        return nullptr;
    }
    return std::make_shared<CaptureDeviceInput>(device);
}

// ---- the session

struct CaptureSession::Queue {
    std::shared_ptr<CaptureSource> source;
    MediaType type = MediaType::None;
    // The same number for all queues of one start; see sourceFailed.
    std::uint64_t generation = 0;
    std::atomic<bool> stopRequested{false};
    std::thread thread;
    std::vector<std::shared_ptr<SampleBuffer>> pool; // the queue's own, reused once nobody else holds one
    std::shared_ptr<SampleBuffer> scratch;           // filled and dropped when every pooled one is held

    std::shared_ptr<SampleBuffer> makeSample() const {
        if (type == MediaType::Video)
            return SampleBuffer::videoSample(std::make_shared<PixelBuffer>(kCaptureWidth, kCaptureHeight), 0);
        auto sample = std::make_shared<SampleBuffer>(MediaType::Audio);
        // Room for 32768 16-bit values, so that a source can refill the vector without
        // reallocating while a read stays within that.
        sample->mutableSamples().reserve(kAudioReserve);
        return sample;
    }

    // A count of 1 means that only the pool holds the sample. The picture is checked on its own,
    // because a reader may keep just the picture, or its locked base address, after letting the
    // sample go.
    static bool isFree(const std::shared_ptr<SampleBuffer>& sample) {
        const auto& image = sample->imageBuffer();
        return sample.use_count() == 1 && (!image || (image.use_count() == 1 && image->baseAddressLockCount() == 0));
    }

    // A sample to fill, and whether it may be delivered.
    std::pair<std::shared_ptr<SampleBuffer>, bool> nextSample() {
        // Returning a copy raises the count to 2, which marks the sample as taken until the
        // reading loop and every receiver have dropped it.
        for (auto& sample : pool)
            if (isFree(sample))
                return {sample, true};
        if (pool.size() < kPoolLimit) {
            pool.push_back(makeSample());
            return {pool.back(), true};
        }
        // With all 8 samples held, the source is still read, into a sample that is never handed
        // out. Reading on keeps the source moving while its frames are dropped.
        if (!scratch)
            scratch = makeSample();
        return {scratch, false};
    }
};

// The constructor is private, so make_shared cannot reach it. The session must be owned by a
// shared_ptr, since startRunning calls shared_from_this.
std::shared_ptr<CaptureSession> CaptureSession::create() { return std::shared_ptr<CaptureSession>(new CaptureSession()); }

CaptureSession::CaptureSession() = default;

// A queue thread holds a reference to the session, so this cannot run while another thread is
// still in runQueue. It cleans up queues whose threads have left their loop but were not joined.
CaptureSession::~CaptureSession() {
    std::lock_guard<std::recursive_mutex> lock(m_sessionLock);
    stopQueuesLocked();
}

// Keeps the session lock until commitConfiguration, which must be called on the same thread.
// Starts, stops and input changes from other threads wait meanwhile; the owning thread can go on,
// as the lock is recursive.
void CaptureSession::beginConfiguration() { m_sessionLock.lock(); }
void CaptureSession::commitConfiguration() { m_sessionLock.unlock(); }

bool CaptureSession::canAddInput(const std::shared_ptr<CaptureDeviceInput>& input) const {
    if (!input)
        return false;
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // One input per media type: a second camera is refused while the first is held.
    return std::none_of(m_inputs.begin(), m_inputs.end(),
                        [&](const auto& held) { return held == input || held->mediaType() == input->mediaType(); });
}

void CaptureSession::addInput(const std::shared_ptr<CaptureDeviceInput>& input) {
    std::lock_guard<std::recursive_mutex> session(m_sessionLock);
    // canAddInput takes and releases the state mutex, which is not recursive, so the check has to
    // come before the lock below. The session lock keeps another addInput from slipping in
    // between.
    if (!canAddInput(input))
        return;
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_inputs.push_back(input);
}

void CaptureSession::removeInput(const std::shared_ptr<CaptureDeviceInput>& input) {
    std::lock_guard<std::recursive_mutex> session(m_sessionLock);
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // Changes only the list. Queues that are already running keep their sources until the next
    // stop.
    m_inputs.erase(std::remove(m_inputs.begin(), m_inputs.end(), input), m_inputs.end());
}

std::vector<std::shared_ptr<CaptureDeviceInput>> CaptureSession::inputs() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_inputs;
}

void CaptureSession::addOutput(const std::shared_ptr<CaptureDataOutput>& output) {
    if (!output)
        return;
    std::lock_guard<std::recursive_mutex> session(m_sessionLock);
    // Waits for a delivery in progress, so the output sees its first sample whole and from the
    // next delivery on.
    std::lock_guard<std::recursive_mutex> lock(m_deliveryMutex);
    if (std::find(m_outputs.begin(), m_outputs.end(), output) == m_outputs.end())
        m_outputs.push_back(output);
}

void CaptureSession::removeOutput(const std::shared_ptr<CaptureDataOutput>& output) {
    std::lock_guard<std::recursive_mutex> session(m_sessionLock);
    std::lock_guard<std::recursive_mutex> lock(m_deliveryMutex);
    m_outputs.erase(std::remove(m_outputs.begin(), m_outputs.end(), output), m_outputs.end());
}

bool CaptureSession::hasOutput(const std::shared_ptr<CaptureDataOutput>& output) const {
    std::lock_guard<std::recursive_mutex> lock(m_deliveryMutex);
    return std::find(m_outputs.begin(), m_outputs.end(), output) != m_outputs.end();
}

std::vector<std::shared_ptr<CaptureDataOutput>> CaptureSession::outputs() const {
    std::lock_guard<std::recursive_mutex> lock(m_deliveryMutex);
    return m_outputs;
}

CaptureSession::SinkId CaptureSession::addVideoSink(std::function<void(const SampleBufferRef&)> sink) {
    std::lock_guard<std::recursive_mutex> lock(m_deliveryMutex);
    const SinkId id = m_nextSinkId++;
    // The callable lives on the heap, so a sink that adds another while it runs may make the
    // vector reallocate without moving the callable being executed.
    m_sinks.emplace_back(id, std::make_shared<std::function<void(const SampleBufferRef&)>>(std::move(sink)));
    return id;
}

void CaptureSession::removeVideoSink(SinkId id) {
    std::lock_guard<std::recursive_mutex> lock(m_deliveryMutex);
    m_sinks.erase(std::remove_if(m_sinks.begin(), m_sinks.end(), [&](const auto& entry) { return entry.first == id; }),
                  m_sinks.end());
}

void CaptureSession::setRunningObserver(std::function<void(bool)> observer) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_runningObserver = std::move(observer);
}

void CaptureSession::setErrorHandler(std::function<void(const Error&)> handler) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_errorHandler = std::move(handler);
}

std::shared_ptr<CaptureSource> CaptureSession::activeVideoSource() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    for (const auto& queue : m_queues)
        if (queue->type == MediaType::Video)
            return queue->source;
    return nullptr;
}

void CaptureSession::setRunning(bool running) {
    // The exchange lets only a real change through, so stopping a stopped session does not call
    // the observer.
    if (m_running.exchange(running) == running)
        return;
    std::function<void(bool)> observer;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // Copied out so that the observer may call methods that take the state mutex, such as
        // inputs.
        observer = m_runningObserver;
    }
    if (observer)
        observer(running);
}

void CaptureSession::reportError(const Error& error) {
    std::function<void(const Error&)> handler;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        handler = m_errorHandler;
    }
    if (handler)
        handler(error);
}

bool CaptureSession::startRunning(Error* error) {
    std::lock_guard<std::recursive_mutex> session(m_sessionLock);
    if (m_running.load())
        return true;
    // Works on a copy, since makeSource and open must not run under the state mutex.
    std::vector<std::shared_ptr<CaptureDeviceInput>> inputs = this->inputs();
    std::vector<std::shared_ptr<Queue>> queues;
    for (const auto& input : inputs) {
        auto queue = std::make_shared<Queue>();
        queue->type = input->mediaType();
        queue->source = input->device()->makeSource();
        Error openError;
        if (!queue->source || !queue->source->open(&openError)) {
            if (!queue->source)
                openError = Error{kCaptureErrorDomain, kCaptureErrorDeviceFailed,
                                  {{"description", input->device()->uniqueID() + ": the device gives no source"}}};
            // All or nothing: if the second of two inputs refuses to open, the first is closed
            // again. No thread has started yet, so there is nothing to join.
            for (const auto& opened : queues)
                opened->source->close();
            fail(error, openError);
            reportError(openError);
            return false;
        }
        queues.push_back(queue);
    }
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        ++m_generation;
        for (const auto& queue : queues)
            queue->generation = m_generation;
        // Published before the threads start, because a source may fail on its first read and
        // sourceFailed looks for its generation here. The session lock, held to the end of this
        // method, makes that stop wait until the start is complete, so the observer hears true
        // before false.
        m_queues = queues;
    }
    auto self = shared_from_this();
    // The thread holds both the session and its queue, so they outlive the loop even if the thread
    // is detached.
    for (const auto& queue : queues)
        queue->thread = std::thread([self, queue] { self->runQueue(queue); });
    setRunning(true);
    return true;
}

void CaptureSession::stopRunning() {
    std::lock_guard<std::recursive_mutex> session(m_sessionLock);
    stopQueuesLocked();
    setRunning(false);
}

void CaptureSession::stopQueuesLocked() {
    std::vector<std::shared_ptr<Queue>> queues;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // Taking the list leaves m_queues empty, so a second stop has nothing to do and a late
        // failure of this run finds no matching queue.
        queues.swap(m_queues);
    }
    // All queues are told to stop before any is joined, so they wind down together and not one
    // after the other. interrupt is needed besides the flag, which a thread blocked in read cannot
    // see.
    for (const auto& queue : queues) {
        queue->stopRequested.store(true);
        queue->source->interrupt();
    }
    for (const auto& queue : queues) {
        if (queue->thread.joinable()) {
            // Joining itself would fail, so a queue thread that gets here is detached and leaves
            // its loop at the next check of the flag.
            if (queue->thread.get_id() == std::this_thread::get_id())
                queue->thread.detach();
            else
                queue->thread.join();
        }
        // Comes after the join, since read and close must not overlap.
        queue->source->close();
    }
}

void CaptureSession::runQueue(const std::shared_ptr<Queue>& queue) {
    const bool video = queue->type == MediaType::Video;
    Error error; // one for the queue's life: an error's user information allocates
    while (!queue->stopRequested.load(std::memory_order_relaxed)) {
        auto [sample, deliverable] = queue->nextSample();
        const auto result = queue->source->read(*sample, &error);
        if (result == CaptureSource::ReadResult::Stopped)
            break;
        if (result == CaptureSource::ReadResult::Failed) {
            sourceFailed(queue, error);
            break;
        }
        // The source was read only to keep it going; the next round looks for a free sample again.
        if (!deliverable)
            continue;
        if (video && !isAcceptedVideoSample(*sample)) {
            m_videoRefused.fetch_add(1, std::memory_order_relaxed);
            // A refused frame is counted and skipped; it does not stop the session.
            continue;
        }
        // Receivers may keep a copy of this const reference. The sample then stays out of the
        // pool's reach until they drop it.
        SampleBufferRef shared = sample;
        // Locked only after the read, so adding or removing a receiver never waits for a source to
        // produce a sample. Both queues share this mutex, so video and sound handlers do not
        // overlap, and a slow one delays the other queue.
        std::lock_guard<std::recursive_mutex> lock(m_deliveryMutex);
        if (video) {
            // Indexed, with the size read afresh, because a sink may add another during the loop;
            // iterators could become invalid.
            for (std::size_t i = 0; i < m_sinks.size(); ++i)
                (*m_sinks[i].second)(shared);
            m_videoDelivered.fetch_add(1, std::memory_order_relaxed);
        } else {
            // Counts samples that reached delivery, even when no output takes them.
            m_audioDelivered.fetch_add(1, std::memory_order_relaxed);
        }
        for (std::size_t i = 0; i < m_outputs.size(); ++i)
            if (m_outputs[i]->mediaType() == queue->type)
                m_outputs[i]->deliver(shared);
    }
}

void CaptureSession::sourceFailed(const std::shared_ptr<Queue>& queue, const Error& error) {
    // The queue cannot wait for itself: the stop runs on a thread of its own, and only when the session is still
    // running the start that this queue belongs to.
    auto self = shared_from_this();
    const std::uint64_t generation = queue->generation;
    std::thread([self, generation, error] {
        {
            std::lock_guard<std::recursive_mutex> session(self->m_sessionLock);
            {
                std::lock_guard<std::mutex> lock(self->m_stateMutex);
                // Suppose run 3 fails, but the session is stopped and started as run 4 before this
                // thread gets the lock: 4 differs from 3, so the new run is left alone and the old
                // error goes unreported. Checking the front is enough, as all queues of a run
                // share the number. If both queues of a run fail, the first stop empties the list
                // and the second thread returns here.
                if (self->m_queues.empty() || self->m_queues.front()->generation != generation)
                    return;
            }
            self->stopQueuesLocked();
            self->setRunning(false);
        }
        // Reported after the session lock is released, so the handler may start the session again
        // or hand that to another thread.
        self->reportError(error);
    }).detach();
}

} // namespace platform::media
