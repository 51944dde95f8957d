#pragma once

// The decode thread of a streamed augmentation and the loader that hands its frames over: the thread decodes
// ahead of playback into three bounded lists, paces colour frames to at most 15 per second, loops the source on
// request, reports errors, and steps between bitrate variants by how fast it decodes.

#include "core/augmentations/media/ffmpegdecoder.h"
#include "vision/visualtracking/common/thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace orvanta::augmentations {

// Seconds since the first call in the process, on the platform clock.
double nimboTime();

using FrameList = std::deque<std::shared_ptr<ffmpeg::Frame>>;

class StreamingImpl {
public:
    // Called with the loader's mutex held: takes frames from the fronts of the lists and leaves the rest.
    virtual void onFramesDecoded(FrameList& videoFrames, FrameList& alphaFrames, FrameList& audioFrames) = 0;
    virtual ~StreamingImpl() = default;
    virtual std::string getStreamUrl() = 0;
    virtual std::string getAlphaStreamUrl() = 0;
};

class AnimationVideoLoader {
public:
    // Frames held per list before the thread waits, and the decoded bytes it may hold in all lists together.
    static constexpr size_t kMaxListFrames = 60;
    static constexpr size_t kMemoryBudget = size_t{256} << 20;

    // Opens the sources on the calling thread and starts the decode thread, looping from its first end of stream
    // when `loop` is set, unless the source is silent and has at most `memoryLoopFrames` frames (then
    // m_loopsFromMemory is set and the sink replays what it holds). Throws what the decoders throw and
    // std::runtime_error "Could not create decode thread".
    static std::shared_ptr<AnimationVideoLoader> start(StreamingImpl* sink, bool loop = false,
                                                       size_t memoryLoopFrames = 0);

    explicit AnimationVideoLoader(StreamingImpl* sink);

    // Hands the lists to the sink's onFramesDecoded under the mutex; the augmentation's thread only.
    void deliverFrames();
    // The decode thread ended with an error; the first reason is kept for the one who plays the media.
    void reportError(const std::string& reason);
    // Ends decoding: sets m_stop and makes FFmpeg give up any wait for input. Any thread.
    void stop();
    // Waits until the decode thread appended frames or ended, at most timeoutSeconds; false on time-out.
    bool waitForChange(double timeoutSeconds);
    // Bytes of decoded data in the three lists; call with m_mutex held.
    size_t heldBytesLocked() const;

    FrameList m_videoFrames;
    FrameList m_alphaFrames;
    FrameList m_audioFrames;
    StreamingImpl* m_sink;
    bool m_stop = false;
    bool m_loop = false;
    bool m_running = false;
    bool m_decodeError = false;
    std::string m_decodeErrorText; // the first error's reason, naming the source
    bool m_loopsFromMemory = false;
    bool m_hasAudio = false;
    bool m_hasVideo = false;
    double m_frameRate = 0.0;
    int64_t m_frameCount = 0; // 0 when unknown
    vision::Mutex m_mutex;

    // Read by FFmpeg's interrupt callback while the decode thread waits for input.
    std::atomic<bool> m_interrupt{false};
    // Signalled by the decode thread when it appends frames or ends.
    std::condition_variable_any m_changed;
    // Wakes the decode thread when room was made or it must stop.
    std::condition_variable_any m_wake;
    uint64_t m_changeCount = 0;
};

// Every decode thread is joined: a thread that ends is joined by the registry's reaper (never by the graphics
// thread), and at exit the registry stops and joins whatever still runs.
class DecodeThreads {
public:
    static DecodeThreads& instance();
    ~DecodeThreads();

    // Runs body on a new thread; throws std::runtime_error "Could not create decode thread".
    void launch(const std::shared_ptr<AnimationVideoLoader>& loader, std::function<void()> body);
    // Threads started and not yet joined.
    size_t liveCount();
    // Waits until every thread started so far has been joined, at most timeoutSeconds; false on time-out.
    bool waitAllJoined(double timeoutSeconds) { return waitLiveAtMost(0, timeoutSeconds); }
    // Waits until at most count threads are left unjoined, at most timeoutSeconds; false on time-out.
    bool waitLiveAtMost(size_t count, double timeoutSeconds);
    // Waits until the thread started for loader has been joined, at most timeoutSeconds; false on time-out.
    bool waitJoined(const AnimationVideoLoader* loader, double timeoutSeconds);

private:
    DecodeThreads();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace orvanta::augmentations
