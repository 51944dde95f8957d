/*
 * Decodes a video on a background thread and queues its frames for a sink to take. start opens the
 * sources on the calling thread by building a DecodeTask, settles how the clip loops and hands the
 * task to DecodeThreads. DecodeTask::run then alternates between waiting for room and decoding one
 * step. Both sides share the loader's lists and flags under m_mutex: m_wake wakes the decode
 * thread, while m_changed and m_changeCount tell waiters about frames or the end. A thread that
 * ends marks its registry entry, and the reaper joins it.
 */
#include "core/augmentations/media/animationvideoloader.h"

#include "platform/foundation/clock.h"
#include "vision/visualtracking/common/logger.h"

#include <chrono>
#include <cmath>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace orvanta::augmentations {

using ffmpeg::AudioFrame;
using ffmpeg::Decoder;
using ffmpeg::Frame;
using ffmpeg::VideoFrame;
using vision::augmentationsLogger;
using vision::LOG_ERROR;
using vision::LOG_WARNING;
using vision::ScopedLock;

double nimboTime() {
    // Seconds since the current clock was first read here. A clock installed later (a test's manual clock) gets an
    // origin of its own, so times of two clocks never mix.
    static std::mutex mutex;
    static std::weak_ptr<platform::Clock> originClock;
    static double start = 0;
    const auto clock = platform::Clock::current();
    const double now = clock->now();
    std::lock_guard lock(mutex);
    // An expired or empty weak_ptr locks to null, so the first call takes this branch too. Holding
    // the clock weakly keeps a replaced clock from living on here.
    if (originClock.lock() != clock) {
        originClock = clock;
        start = now;
    }
    return now - start;
}

namespace {

// Slightly above 15 so that a 15 fps source is kept whole: ceil(15 / 15.01) is 1, while ceil(30 /
// 15.01) is 2.
constexpr double kMaxDeliveredFps = 15.01;
// Containers with millisecond timestamps (Matroska) round a 15 fps interval down to 66 ms; a millisecond of slack
// keeps such frames instead of dropping every third one.
constexpr double kMinFrameInterval = 1.0 / kMaxDeliveredFps - 0.001;

std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }

// Decoding state of one loader. Once the thread runs, it alone uses these members, so only what is
// reached through m_loader needs the mutex.
class DecodeTask {
public:
    DecodeTask(std::shared_ptr<AnimationVideoLoader> loader, const std::string& url, const std::string& alphaUrl);
    void run();

private:
    std::unique_ptr<Decoder> openMain(const std::string& url) const {
        return std::make_unique<Decoder>(url, true, true, false, ffmpeg::kMaxVideoWidth, ffmpeg::kMaxVideoHeight,
                                         &m_loader->m_interrupt);
    }
    std::unique_ptr<Decoder> openAlpha(const std::string& url) const {
        return std::make_unique<Decoder>(url, true, false, true, ffmpeg::kMaxVideoWidth, ffmpeg::kMaxVideoHeight,
                                         &m_loader->m_interrupt);
    }
    void step();
    void deliverAudio(const std::shared_ptr<Frame>& frame);
    void deliverVideo(const std::shared_ptr<Frame>& colour, const std::shared_ptr<Frame>& alpha);
    void restart();
    void adaptBitrate();
    std::shared_ptr<Frame> next(Decoder& decoder) { return std::shared_ptr<Frame>(decoder.decodeNext()); }

    // Declared before the decoders, hence initialised before and destroyed after them: both hold
    // the address of its m_interrupt.
    std::shared_ptr<AnimationVideoLoader> m_loader;
    std::unique_ptr<Decoder> m_decoder;
    std::unique_ptr<Decoder> m_alphaDecoder;
    // A colour frame read ahead of its turn; step takes it before asking the decoder for another.
    std::shared_ptr<Frame> m_pendingFrame;
    bool m_endOfStream = false;
    bool m_passGaveFrame = false; // a frame came from the source since it was last (re)opened
    // Media time of the last timed colour frame kept in this pass, -1.0 before the first.
    double m_lastVideoTime = -1.0;
    bool m_adaptive = false;
    // Start of the running speed measurement; negative while none runs.
    double m_clockStart = -1.0;
    double m_mediaStart = 0.0;
    // Time spent waiting for room during the measurement, which must not count as slow decoding.
    double m_stalledTime = 0.0;
};

DecodeTask::DecodeTask(std::shared_ptr<AnimationVideoLoader> loader, const std::string& url,
                       const std::string& alphaUrl)
    : m_loader(std::move(loader)) {
    m_decoder = openMain(url);
    if (!alphaUrl.empty())
        m_alphaDecoder = openAlpha(alphaUrl);
    const double fps = m_decoder->videoFrameRate();
    const int64_t n = m_decoder->videoFrameCount();
    // One frame in k is kept. 30 fps gives k = 2 and a rate of 15; 24 fps also gives k = 2 and a
    // rate of 12.
    const int64_t k = static_cast<int64_t>(std::ceil(fps / kMaxDeliveredFps));
    ScopedLock lock(m_loader->m_mutex);
    m_loader->m_hasAudio = m_decoder->m_audioStream != nullptr;
    m_loader->m_hasVideo = m_decoder->m_videoStream != nullptr;
    m_adaptive = m_decoder->m_variants.size() > 1;
    // Without a frame rate nothing is divided by it: the rate is the pacing limit and the count stays unknown.
    m_loader->m_frameRate = fps > 0 && k > 0 ? fps / static_cast<double>(k) : kMaxDeliveredFps;
    // Rounded up because the first frame of each group of k is the one kept: 31 frames with k = 2
    // leave 16.
    m_loader->m_frameCount = fps > 0 && k > 0 && n > 0 ? (n + k - 1) / k : 0;
    // Set before the thread exists, so that a caller looking right after start does not take the
    // loader for one that has ended.
    m_loader->m_running = true;
}

void DecodeTask::run() {
    for (;;) {
        {
            ScopedLock lock(m_loader->m_mutex);
            AnimationVideoLoader& l = *m_loader;
            if (l.m_stop || m_endOfStream) {
                l.m_running = false;
                ++l.m_changeCount;
                l.m_changed.notify_all();
                return;
            }
            // Checked before a step, so the lists may pass the budget by what that one step
            // appends.
            const bool roomLeft = l.heldBytesLocked() < AnimationVideoLoader::kMemoryBudget;
            // Room on either side is enough, because a step takes whatever the source holds next.
            // With 60 audio frames but only 10 pictures held, decoding goes on and the audio list
            // may grow past 60.
            const bool due =
                roomLeft && ((l.m_hasAudio && l.m_audioFrames.size() < AnimationVideoLoader::kMaxListFrames) ||
                             (l.m_hasVideo && l.m_videoFrames.size() < AnimationVideoLoader::kMaxListFrames &&
                              l.m_alphaFrames.size() < AnimationVideoLoader::kMaxListFrames));
            if (!due) {
                // Wait for room (deliverFrames wakes us) or a stop; the time-out bounds a missed wake-up.
                const double slice = m_clockStart < 0 ? 0.05 : 0.1;
                const double before = nimboTime();
                l.m_wake.wait_for(lock, seconds(slice));
                if (m_clockStart >= 0)
                    m_stalledTime += nimboTime() - before;
                continue;
            }
        }
        step();
        // restart clears m_endOfStream and the loop carries on; otherwise the next round sees the
        // flag and ends the thread. The mutex is not held while the sources are reopened, so
        // deliveries can go on meanwhile.
        if (m_endOfStream) {
            bool loop;
            {
                ScopedLock lock(m_loader->m_mutex);
                loop = m_loader->m_loop && !m_loader->m_stop;
            }
            // A pass without a frame would be followed by another forever.
            if (loop && !m_passGaveFrame)
                throw std::runtime_error("Looping source gave no frame: " + m_decoder->m_url);
            if (loop)
                restart();
        }
    }
}

// Handles one audio frame, or one colour frame with its alpha. It may append nothing, since
// deliverVideo drops frames that come too soon.
void DecodeTask::step() {
    for (;;) {
        std::shared_ptr<Frame> f = m_pendingFrame ? std::move(m_pendingFrame) : next(*m_decoder);
        m_pendingFrame.reset();
        if (!f) {
            m_endOfStream = true;
            return;
        }
        m_passGaveFrame = true;
        if (f->m_kind == ffmpeg::kKindColour) {
            std::shared_ptr<Frame> a;
            if (m_alphaDecoder) {
                // One alpha frame is read per colour frame, even if pacing then drops the pair;
                // otherwise the two sources would drift apart. Once the alpha source has run out,
                // colour goes on alone.
                a = next(*m_alphaDecoder);
            } else if (m_decoder->m_alphaStream) {
                // In a combined source the alpha is expected right after its colour. If sound
                // comes between them, the colour is set aside and the sound delivered; the next
                // step takes up the colour again and looks for its alpha.
                std::shared_ptr<Frame> g = next(*m_decoder);
                if (g && g->m_kind == ffmpeg::kKindAudio) {
                    m_pendingFrame = f;
                    deliverAudio(g);
                    return;
                }
                // The earlier colour frame is given up, and the later one starts the pairing
                // afresh.
                if (g && g->m_kind == ffmpeg::kKindColour) {
                    augmentationsLogger.getStream(LOG_WARNING, 0) << "Frames out of order" << std::endl;
                    m_pendingFrame = g;
                    continue;
                }
                a = g;
            }
            deliverVideo(f, a);
            return;
        }
        if (f->m_kind == ffmpeg::kKindAudio) {
            deliverAudio(f);
            return;
        }
        throw std::runtime_error("Unexpected frame type");
    }
}

void DecodeTask::deliverAudio(const std::shared_ptr<Frame>& frame) {
    m_decoder->convertAudioFrame(static_cast<AudioFrame&>(*frame));
    ScopedLock lock(m_loader->m_mutex);
    // Checked under the same lock as the append, so no list grows once stop has returned.
    if (m_loader->m_stop)
        return;
    m_loader->m_audioFrames.push_back(frame);
    ++m_loader->m_changeCount;
    m_loader->m_changed.notify_all();
}

void DecodeTask::deliverVideo(const std::shared_ptr<Frame>& colour, const std::shared_ptr<Frame>& alpha) {
    if (colour->m_timed) {
        // At 30 fps the frame at 0 ms is kept, the one at 33 ms dropped and the one at 67 ms kept.
        // Dropping comes before conversion to save its cost. A time earlier than the last one is
        // dropped too, which is why restart resets m_lastVideoTime. Untimed frames are not paced.
        if (m_lastVideoTime != -1.0 && colour->m_time - m_lastVideoTime < kMinFrameInterval)
            return;
        m_lastVideoTime = colour->m_time;
    }
    m_decoder->convertVideoFrame(static_cast<VideoFrame&>(*colour));
    if (alpha) {
        // A mismatch is only logged and the pair still delivered. Each frame is converted by the
        // decoder it came from.
        if (colour->m_pts != alpha->m_pts)
            augmentationsLogger.getStream(LOG_WARNING, 0) << "Frame pts mismatch" << std::endl;
        (m_alphaDecoder ? *m_alphaDecoder : *m_decoder).convertVideoFrame(static_cast<VideoFrame&>(*alpha));
    }
    {
        // Colour and alpha are appended under one lock, so the sink cannot see a picture whose
        // alpha is still to come.
        ScopedLock lock(m_loader->m_mutex);
        if (m_loader->m_stop)
            return;
        m_loader->m_videoFrames.push_back(colour);
        if (alpha)
            m_loader->m_alphaFrames.push_back(alpha);
        ++m_loader->m_changeCount;
        m_loader->m_changed.notify_all();
    }
    if (m_adaptive)
        adaptBitrate();
}

// Opens the new decoders before letting go of the old ones, which still supply the URLs and the
// bitrate reached. The measurement is dropped because media time jumps back.
void DecodeTask::restart() {
    std::unique_ptr<Decoder> decoder = openMain(m_decoder->m_url);
    std::unique_ptr<Decoder> alphaDecoder = m_alphaDecoder ? openAlpha(m_alphaDecoder->m_url) : nullptr;
    decoder->switchToBitrate(m_decoder->m_bitrate);
    m_decoder = std::move(decoder);
    m_alphaDecoder = std::move(alphaDecoder);
    m_pendingFrame.reset();
    m_lastVideoTime = -1.0;
    m_endOfStream = false;
    m_passGaveFrame = false;
    m_clockStart = -1.0;
}

// Measures media seconds decoded per second of work and steps one variant up or down. Called once
// per delivered picture.
void DecodeTask::adaptBitrate() {
    Decoder& d = *m_decoder;
    // A requested switch has not taken effect yet, so a measurement now would mix two variants.
    if (d.activeBitrate() != d.m_bitrate)
        return;
    if (m_clockStart == -1.0) {
        m_clockStart = nimboTime();
        m_mediaStart = m_lastVideoTime;
        m_stalledTime = 0.0;
        return;
    }
    const double media = m_lastVideoTime - m_mediaStart;
    const double wall = nimboTime() - m_clockStart - m_stalledTime;
    // Decides after 4 s of media, or sooner once decoding lags by half a second. At one second of
    // work per picture at 15 fps, the lag is already about 0.93 s after one picture.
    if (media < 4.0 && wall - media < 0.5)
        return;
    const double speed = wall > 0 ? media / wall : 0.0;
    const int higher = d.nextHigherBitrate();
    if (d.nextLowerBitrate() != 0 && speed < 1.0) {
        d.switchDown();
    } else if (higher != 0) {
        const int active = d.activeBitrate();
        const auto activeVariant = d.m_variants.find(active);
        const auto higherVariant = d.m_variants.find(higher);
        // The dearer variant's cost is the larger of the bitrate and pixel ratios. Going from
        // 320x180 to 640x360 means 4 times the pixels, so the speed must exceed 4 even if the
        // bitrate only doubles.
        double cost = active > 0 ? static_cast<double>(higher) / active : 0.0;
        if (activeVariant != d.m_variants.end() && higherVariant != d.m_variants.end() &&
            activeVariant->second.pixelCount > 0)
            cost = std::max(cost,
                            static_cast<double>(higherVariant->second.pixelCount) / activeVariant->second.pixelCount);
        if (speed > cost)
            d.switchUp();
    }
    // Measures afresh from the next picture, whether or not a switch was made.
    m_clockStart = -1.0;
}

void decodeThreadMain(std::shared_ptr<DecodeTask>& task, const std::shared_ptr<AnimationVideoLoader>& loader) {
    try {
        task->run();
    } catch (const std::exception& e) {
        augmentationsLogger.getStream(LOG_ERROR, augmentationsLogger.getBaseCode())
            << "Runtime error decoding video: " << e.what() << std::endl;
        // An exception leaves m_running set, so whoever waits for the end must look at
        // m_decodeError as well.
        loader->reportError(e.what());
    }
    task.reset(); // decoders closed on this thread
    ScopedLock lock(loader->m_mutex);
    // Counted here too, because an exception leaves run before its own notification.
    ++loader->m_changeCount;
    loader->m_changed.notify_all();
}

} // namespace

AnimationVideoLoader::AnimationVideoLoader(StreamingImpl* sink) : m_sink(sink) {}

std::shared_ptr<AnimationVideoLoader> AnimationVideoLoader::start(StreamingImpl* sink, bool loop,
                                                                  size_t memoryLoopFrames) {
    auto loader = std::make_shared<AnimationVideoLoader>(sink);
    auto task = std::make_shared<DecodeTask>(loader, sink->getStreamUrl(), sink->getAlphaStreamUrl());
    // Decided before the thread starts: a short pass may reach its end before the caller could set the flag. A
    // silent clip of a known, small frame count loops from the frames held in memory instead of the decoder.
    loader->m_loopsFromMemory = loop && !loader->m_hasAudio && loader->m_frameCount > 0 &&
                                loader->m_frameCount <= static_cast<int64_t>(memoryLoopFrames);
    loader->m_loop = loop && !loader->m_loopsFromMemory;
    // The closure shares ownership of the loader, so dropping the returned pointer does not end
    // decoding; stop does.
    DecodeThreads::instance().launch(loader, [task, loader]() mutable { decodeThreadMain(task, loader); });
    return loader;
}

// The sink runs with m_mutex held, so a slow one holds up the decode thread's appends. The wake-up
// is sent even if nothing was taken; run checks for room again.
void AnimationVideoLoader::deliverFrames() {
    ScopedLock lock(m_mutex);
    m_sink->onFramesDecoded(m_videoFrames, m_alphaFrames, m_audioFrames);
    m_wake.notify_all();
}

void AnimationVideoLoader::reportError(const std::string& reason) {
    ScopedLock lock(m_mutex);
    if (m_decodeError)
        augmentationsLogger.getStream(LOG_WARNING, 0) << "Multiple decode errors from loader." << std::endl;
    else
        m_decodeErrorText = reason;
    m_decodeError = true;
}

void AnimationVideoLoader::stop() {
    // Set before taking the mutex, so a blocked read is released without waiting for the lock.
    // Relaxed order is enough, as the flag publishes no other data. stop does not wait for the
    // thread to end.
    m_interrupt.store(true, std::memory_order_relaxed);
    ScopedLock lock(m_mutex);
    m_stop = true;
    m_wake.notify_all();
}

bool AnimationVideoLoader::waitForChange(double timeoutSeconds) {
    ScopedLock lock(m_mutex);
    // Only changes made after this point count, so callers must look at the lists and flags
    // themselves between waits.
    const uint64_t seen = m_changeCount;
    return m_changed.wait_for(lock, seconds(timeoutSeconds), [&] { return m_changeCount != seen; });
}

// Summed afresh each time, since the sink removes frames directly from the lists.
size_t AnimationVideoLoader::heldBytesLocked() const {
    size_t bytes = 0;
    for (const FrameList* list : {&m_videoFrames, &m_alphaFrames, &m_audioFrames})
        for (const auto& frame : *list)
            bytes += frame->m_dataBytes;
    return bytes;
}

// ---- thread registry

struct DecodeThreads::Impl {
    struct Entry {
        std::thread thread;
        std::weak_ptr<AnimationVideoLoader> loader;
        const AnimationVideoLoader* key = nullptr; // identifies the entry after the loader is gone
        bool finished = false;
    };
    std::mutex mutex;
    // Signalled when a thread finishes, after each join and at shutdown; it serves the reaper and
    // the waiting callers alike.
    std::condition_variable changed;
    // A list, because each running thread keeps a pointer to its entry, which must survive other
    // insertions and removals.
    std::list<Entry> entries;
    std::thread reaper;
    bool shuttingDown = false;

    void reap() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] {
                if (shuttingDown)
                    return true;
                for (const Entry& e : entries)
                    if (e.finished)
                        return true;
                return false;
            });
            for (auto it = entries.begin(); it != entries.end();) {
                if (!it->finished) {
                    ++it;
                    continue;
                }
                std::thread done = std::move(it->thread);
                it = entries.erase(it);
                // Released during the join so that launches and other ending threads are not held
                // up. The iterator stays valid: appending to a list does not disturb it, and
                // nobody else removes existing entries while the reaper runs.
                lock.unlock();
                done.join();
                lock.lock();
                changed.notify_all();
            }
            // Entries still running are left to the destructor, which stops and joins them.
            if (shuttingDown)
                return;
        }
    }
};

DecodeThreads::DecodeThreads() : m_impl(std::make_unique<Impl>()) {
    m_impl->reaper = std::thread([impl = m_impl.get()] { impl->reap(); });
}

DecodeThreads::~DecodeThreads() {
    std::list<Impl::Entry> remaining;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->shuttingDown = true;
        m_impl->changed.notify_all();
    }
    // The reaper goes first, so that nothing else removes entries afterwards. Swapping the list
    // keeps its elements in place, and the threads' entry pointers stay valid.
    m_impl->reaper.join();
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        remaining.swap(m_impl->entries);
    }
    // All loaders are told to stop before any join, so they wind down side by side. The mutex is
    // free here because each ending thread needs it to mark its entry.
    for (Impl::Entry& e : remaining)
        if (auto loader = e.loader.lock())
            loader->stop();
    for (Impl::Entry& e : remaining)
        e.thread.join();
}

DecodeThreads& DecodeThreads::instance() {
    static DecodeThreads threads;
    return threads;
}

void DecodeThreads::launch(const std::shared_ptr<AnimationVideoLoader>& loader, std::function<void()> body) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->entries.emplace_back();
    Impl::Entry* entry = &m_impl->entries.back();
    entry->loader = loader;
    entry->key = loader.get();
    try {
        // The mutex stays held until the thread is stored in its entry. A body that returns at
        // once must wait for it before setting finished, so the reaper never finds a finished
        // entry without its thread.
        entry->thread = std::thread([impl = m_impl.get(), entry, body = std::move(body)] {
            body();
            std::lock_guard<std::mutex> done(impl->mutex);
            entry->finished = true;
            impl->changed.notify_all();
        });
    } catch (const std::system_error&) {
        // Without this the entry would never finish, and the waits below would run to their
        // time-out.
        m_impl->entries.pop_back();
        throw std::runtime_error("Could not create decode thread");
    }
}

// The pointer is only compared, never followed, so it may belong to a loader already destroyed.
// With no matching entry the answer is true at once.
bool DecodeThreads::waitJoined(const AnimationVideoLoader* loader, double timeoutSeconds) {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, seconds(timeoutSeconds), [&] {
        for (const Impl::Entry& e : m_impl->entries)
            if (e.key == loader)
                return false;
        return true;
    });
}

size_t DecodeThreads::liveCount() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->entries.size();
}

bool DecodeThreads::waitLiveAtMost(size_t count, double timeoutSeconds) {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, seconds(timeoutSeconds), [&] { return m_impl->entries.size() <= count; });
}

} // namespace orvanta::augmentations
