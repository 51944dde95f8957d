/*
 * Plays streamed video and sound from frames that a loader decodes on its own thread. An update
 * first takes over decoded frames, which reach the playback through onFramesDecoded, then queues
 * sound on the player, and after that starts, advances or pauses playback. Video picks its frame
 * from a clock that the caller advances, with the sound player started and paused beside it; a
 * sound on its own follows the player. Readiness tests hold playback back until enough is
 * buffered. A rewind starts a fresh loader and clears the loop counters, while a video that
 * replays its held frames keeps both loader and frames.
 */
#include "core/augmentations/media/mediaplayback.h"

#include "vision/visualtracking/common/logger.h"

#include <algorithm>

namespace orvanta::augmentations {

using ffmpeg::AudioFrame;
using ffmpeg::VideoFrame;
using vision::augmentationsLogger;
using vision::LOG_INFO;
using vision::ScopedLock;

namespace {

// Counts how often a looping sound has started again: a frame time below the one before means a new pass. The
// largest time of the first pass stands for the length of one pass.
void countAudioLoop(double t, double& lastAudioTime, int& loops, double& previousTime) {
    // The callers start previousTime at -1, so the very first frame cannot be mistaken for a
    // restart.
    if (previousTime >= 0 && t < previousTime)
        ++loops;
    if (loops == 0)
        lastAudioTime = std::max(lastAudioTime, t);
    previousTime = t;
}

// Moves audio frames from the loader's list while they lie before horizon (in the sound's own time).
void takeAudio(FrameList& audio, std::vector<std::shared_ptr<AudioFrame>>& into, double horizon, double& lastAudioTime,
               int& loops, double& previousTime) {
    while (!audio.empty()) {
        const double t = audio.front()->m_time;
        // Frame times begin again with each pass, so the finished passes are added before
        // comparing with the player's running position. With a longest time of 2.0 and two passes
        // counted, a frame at 0.5 stands at 4.5. Frames at or past the horizon stay in the
        // loader's list for a later delivery.
        if (t + loops * lastAudioTime >= horizon)
            return;
        countAudioLoop(t, lastAudioTime, loops, previousTime);
        into.push_back(std::static_pointer_cast<AudioFrame>(audio.front()));
        audio.pop_front();
    }
}

// A decode thread that ended with an error makes the media unplayable; otherwise its frames are taken over.
void deliverOrThrow(AnimationVideoLoader& loader) {
    bool failed;
    std::string reason;
    {
        // Flag and text are copied under one lock so that they belong together; the lock is
        // released before the throw or the delivery.
        ScopedLock lock(loader.m_mutex);
        failed = loader.m_decodeError;
        reason = loader.m_decodeErrorText;
    }
    if (failed)
        throw MediaDataError(reason.empty() ? "Decode error." : "Decode error. " + reason);
    loader.deliverFrames();
}

bool isRunning(AnimationVideoLoader& loader) {
    ScopedLock lock(loader.m_mutex);
    return loader.m_running;
}

} // namespace

// ---- video

VideoPlayback::VideoPlayback(const std::shared_ptr<AugmentationAudioFactory>& audioFactory, const std::string& url,
                             const std::string& alphaUrl, bool loops, std::function<void()> onEnd)
    : m_loops(loops), m_url(url), m_alphaUrl(alphaUrl), m_audioFactory(audioFactory), m_onEnd(std::move(onEnd)) {
    m_loader = AnimationVideoLoader::start(this, m_loops, kMaxHeldFrames);
    try {
        bool hasAudio, hasVideo;
        double frameRate;
        int64_t frameCount;
        {
            ScopedLock lock(m_loader->m_mutex);
            hasAudio = m_loader->m_hasAudio;
            hasVideo = m_loader->m_hasVideo;
            frameRate = m_loader->m_frameRate;
            frameCount = m_loader->m_frameCount;
        }
        if (hasAudio && m_audioFactory)
            m_audioPlayer = m_audioFactory->create();
        if (!hasVideo)
            throw std::runtime_error("Stream has no video content");
        // Never below one frame a second: the sound horizon and the readiness test divide by it.
        m_framesPerSecond = std::max(1, static_cast<int>(frameRate));
        augmentationsLogger.getStream(LOG_INFO, 0) << "AugmentationVideoAnimation "
                                                   << "Estimated " << frameCount << " video frames" << std::endl;
        {
            // The loader chose before its thread started (an unknown count never qualifies for the memory loop).
            ScopedLock lock(m_loader->m_mutex);
            m_loopFromMemory = m_loader->m_loopsFromMemory;
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, and the loader was given this
        // object, so it has to be stopped here. The next line destroys the player, unlike
        // m_audioPlayer->reset(), which calls the player's own method and keeps the object.
        stopLoader();
        m_audioPlayer.reset();
        throw;
    }
}

VideoPlayback::~VideoPlayback() {
    // The loader goes first because it was started with a pointer to this object, whose members
    // are about to disappear.
    stopLoader();
    if (m_audioPlayer)
        m_audioPlayer->reset();
    clearFrames();
}

void VideoPlayback::stopLoader() {
    if (m_loader)
        m_loader->stop();
}

void VideoPlayback::clearFrames() {
    m_videoFrames.clear();
    m_alphaFrames.clear();
    m_audioFrames.clear();
}

// Called by rewind when the clip does not loop from memory. The caller must have stopped the old
// loader, since this assignment drops the reference to it.
void VideoPlayback::startLoader() { m_loader = AnimationVideoLoader::start(this, m_loops); }

void VideoPlayback::onFramesDecoded(FrameList& video, FrameList& alpha, FrameList& audio) {
    if (video.size() + m_videoFrames.size() > kMaxHeldFrames) {
        // Makes room by dropping the frames before the shown one, which then becomes index 0. With
        // 100 held, index 40 and 30 arriving, 40 are erased, 60 remain and 90 are held afterwards.
        const auto played = static_cast<long>(std::min(m_frameIndex, m_videoFrames.size()));
        m_videoFrames.erase(m_videoFrames.begin(), m_videoFrames.begin() + played);
        if (hasAlpha())
            m_alphaFrames.erase(m_alphaFrames.begin(),
                                m_alphaFrames.begin() +
                                    std::min<long>(played, static_cast<long>(m_alphaFrames.size())));
        m_frameIndex = 0;
        if (m_loopFromMemory) {
            // The clip is longer than it looked: the held frames can no longer replay it, so the decoder loops it.
            // Called under the loader's mutex.
            m_loopFromMemory = false;
            if (m_loops && m_loader)
                m_loader->m_loop = true;
        }
    }
    // The inner min keeps the unsigned subtraction from wrapping when the list is already full.
    // What does not fit stays in the loader's lists.
    size_t n = std::min(kMaxHeldFrames - std::min(kMaxHeldFrames, m_videoFrames.size()), video.size());
    // Colour and alpha are paired by index, so a colour frame is taken only when its alpha partner
    // has arrived too.
    if (hasAlpha())
        n = std::min(n, alpha.size());
    for (size_t i = 0; i < n; ++i) {
        m_videoFrames.push_back(std::static_pointer_cast<VideoFrame>(video.front()));
        video.pop_front();
        if (hasAlpha()) {
            m_alphaFrames.push_back(std::static_pointer_cast<VideoFrame>(alpha.front()));
            alpha.pop_front();
        }
    }
    if (audio.empty())
        return;
    // Sound is taken as far ahead as a full frame list reaches: at 15 frames a second that is 120
    // / 15 = 8 seconds past the player's position.
    const double horizon =
        m_audioPlayer ? m_audioPlayer->getPosition() + static_cast<double>(kMaxHeldFrames) / m_framesPerSecond : 0.0;
    takeAudio(audio, m_audioFrames, horizon, m_lastAudioTime, m_audioLoops, m_previousAudioTime);
}

void VideoPlayback::feedAudioPlayer() {
    if (!m_audioPlayer)
        return;
    for (const auto& frame : m_audioFrames)
        m_audioPlayer->queueBuffer(frame->m_data, frame->m_size, frame->m_sampleRate, frame->m_channels);
    m_audioFrames.clear();
}

void VideoPlayback::checkAndDeliver() {
    if (m_loader)
        deliverOrThrow(*m_loader);
}

bool VideoPlayback::loaderRunning() { return m_loader && isRunning(*m_loader); }

// Counts the shown frame as available: 70 held at index 10 gives 60. With alpha, the shorter of
// the two lists decides.
size_t VideoPlayback::availableFrames() const {
    size_t held = m_videoFrames.size();
    if (hasAlpha())
        held = std::min(held, m_alphaFrames.size());
    return held > m_frameIndex ? held - m_frameIndex : 0;
}

bool VideoPlayback::hasEnoughBuffered(size_t frames) {
    if (availableFrames() < frames)
        return false;
    if (!m_audioPlayer)
        return true;
    // The sound must reach further ahead than the same number of frames would last: 60 frames at
    // 15 a second ask for more than 4 seconds queued.
    return m_audioPlayer->getQueuedTime() - m_audioPlayer->getPosition() >
           static_cast<double>(static_cast<int>(frames) / m_framesPerSecond);
}

// Uses two thresholds so that playback does not flicker between running and buffering: 60 frames
// to become ready, 30 to stay so. Once the decode thread has ended nothing more will arrive, so
// whatever is held counts as enough. The call also takes over frames, so it can throw
// MediaDataError and can shift m_frameIndex.
bool VideoPlayback::isReady() {
    checkAndDeliver();
    feedAudioPlayer();
    const bool running = loaderRunning();
    if (!m_ready && running) {
        m_ready = hasEnoughBuffered(kStartFrames);
        if (!m_ready)
            return false;
    }
    m_ready = running ? hasEnoughBuffered(kContinueFrames) : true;
    return m_ready;
}

// A negative m_startTime means the clock stands still at m_playbackOffset. Started at 100 with
// offset 1.5, the position at 102 is 3.5.
double VideoPlayback::position(double now) const {
    return m_startTime < 0 ? m_playbackOffset : now - m_startTime + m_playbackOffset;
}

void VideoPlayback::update(double now) {
    checkAndDeliver();
    feedAudioPlayer();
    if (m_finished)
        return;
    if (m_videoFrames.empty()) {
        if (loaderRunning())
            return; // nothing decoded yet
        augmentationsLogger.getStream(LOG_INFO, 0) << "AugmentationVideoAnimation "
                                                   << "The video file has no frames" << std::endl;
        throw MediaDataError("Video file has 0 frames");
    }
    double p;
    if (m_startTime < 0) {
        if (m_paused || !isReady())
            return;
        m_startTime = now;
        p = m_playbackOffset;
        augmentationsLogger.getStream(LOG_INFO, 0) << "AugmentationVideoAnimation "
                                                   << "set video playing, m_startTime = " << m_startTime << std::endl;
        // Remembered once, and kept over a rewind, to recognise the first frame when the decoder
        // loops the source.
        if (m_firstFrameTime == -1.0)
            m_firstFrameTime = m_videoFrames[m_frameIndex]->m_time;
        if (m_audioPlayer)
            m_audioPlayer->play();
    } else {
        p = now - m_startTime + m_playbackOffset;
        // A frame is shown up to and including its own time, so the loop below looks for the first
        // frame whose time is not before p. Returning here also skips the pause and readiness test
        // at the end, which is reached once the clock has passed the shown frame.
        if (p <= m_videoFrames[m_frameIndex]->m_time)
            return;
        while (p > m_videoFrames[m_frameIndex]->m_time) {
            ++m_frameIndex;
            if (m_frameIndex >= m_videoFrames.size() || (hasAlpha() && m_frameIndex >= m_alphaFrames.size())) {
                if (loaderRunning()) {
                    --m_frameIndex; // the next frames have not arrived yet
                    break;
                }
                if (m_loader) {
                    m_loader->stop();
                    if (m_audioPlayer)
                        m_audioPlayer->reset();
                    m_loader.reset();
                }
                if (m_loopFromMemory) {
                    // All frames of the clip are still held, so a new pass needs just a fresh
                    // clock and index 0. The loader was released above, so later updates have
                    // nothing to collect and isReady reports true.
                    m_startTime = now;
                    m_playbackOffset = 0;
                    m_frameIndex = 0;
                    m_frameChanged = true;
                } else {
                    // Steps back onto the last frame so that it stays on show. m_finished makes
                    // later updates return early, so m_onEnd is not called again until a rewind.
                    --m_frameIndex;
                    m_finished = true;
                    if (m_onEnd)
                        m_onEnd();
                }
                break;
            }
            m_frameChanged = true;
            if (m_videoFrames[m_frameIndex]->m_time == m_firstFrameTime && m_frameIndex > 0) {
                // The source started again: measure the position within the new pass, which begins one frame
                // after the last frame of the pass before.
                const double passLength =
                    m_videoFrames[m_frameIndex - 1]->m_time + 1.0 / m_framesPerSecond - m_firstFrameTime;
                // Moves the start so that the position drops by exactly one pass, with the offset
                // folded in. For a pass of 2.0 and an offset of 1.5 the start moves by 0.5: a
                // position of now - start + 1.5 becomes now - start - 0.5.
                m_startTime += passLength - m_playbackOffset;
                m_playbackOffset = 0;
                p = now - m_startTime;
            }
        }
    }
    // Paused or short of data, the clock is frozen: p is kept as the offset, and the next start
    // continues from it. isReady may trim the list here, but the index is adjusted with it, so the
    // shown frame stays the same.
    if (!m_paused && isReady())
        return;
    if (m_audioPlayer)
        m_audioPlayer->pause();
    m_startTime = -1;
    m_playbackOffset = p;
}

void VideoPlayback::rewind() {
    // While m_loopFromMemory holds, no played frame has been dropped, so index 0 is still the
    // start of the clip and decoding need not be repeated.
    if (!m_loopFromMemory) {
        stopLoader();
        if (m_audioPlayer)
            m_audioPlayer->reset();
        m_ready = false;
        clearFrames();
        startLoader();
    }
    m_finished = false;
    m_startTime = -1;
    m_playbackOffset = 0;
    m_frameIndex = 0;
    m_lastAudioTime = 0;
    m_audioLoops = 0;
    // Without this the first frame of the new decode would lie before the last time seen and count
    // as a loop.
    m_previousAudioTime = -1.0;
    m_frameChanged = true;
}

// The pointer belongs to the held list; an update, isReady or rewind may drop the frame, so it
// must not be kept across them.
const VideoFrame* VideoPlayback::shownFrame() const {
    return m_frameIndex < m_videoFrames.size() ? m_videoFrames[m_frameIndex].get() : nullptr;
}

const VideoFrame* VideoPlayback::shownAlpha() const {
    return hasAlpha() && m_frameIndex < m_alphaFrames.size() ? m_alphaFrames[m_frameIndex].get() : nullptr;
}

// ---- audio

AudioPlayback::AudioPlayback(const std::shared_ptr<AugmentationAudioFactory>& audioFactory, const std::string& url,
                             bool loops, std::function<void()> onEnd)
    : m_loops(loops), m_url(url), m_onEnd(std::move(onEnd)) {
    m_loader = AnimationVideoLoader::start(this, m_loops);
    try {
        bool hasAudio, hasVideo;
        {
            ScopedLock lock(m_loader->m_mutex);
            hasAudio = m_loader->m_hasAudio;
            hasVideo = m_loader->m_hasVideo;
        }
        // The order of the checks decides the message: a source with video but no sound is
        // reported as having no audio.
        if (!hasAudio)
            throw std::runtime_error("Stream has no audio content");
        m_audioPlayer = audioFactory ? audioFactory->create() : nullptr;
        if (!m_audioPlayer)
            throw std::runtime_error("failed to allocate audio player");
        if (hasVideo)
            throw std::runtime_error("Stream has video content");
    } catch (...) {
        m_loader->stop();
        m_audioPlayer.reset();
        throw;
    }
}

AudioPlayback::~AudioPlayback() {
    m_loader->stop();
    if (m_audioPlayer)
        m_audioPlayer->reset();
}

void AudioPlayback::onFramesDecoded(FrameList& video, FrameList& alpha, FrameList& audio) {
    if (!video.empty() || !alpha.empty())
        throw std::runtime_error("Stream should contain no video");
    if (audio.empty())
        return;
    // Ten seconds must stay above the 5 seconds that isReady asks for, or the sound could never
    // gather enough to start while decoding goes on.
    const double horizon = m_audioPlayer->getPosition() + 10.0;
    takeAudio(audio, m_audioFrames, horizon, m_lastAudioTime, m_audioLoops, m_previousAudioTime);
}

void AudioPlayback::feedPlayer() {
    for (const auto& frame : m_audioFrames)
        m_audioPlayer->queueBuffer(frame->m_data, frame->m_size, frame->m_sampleRate, frame->m_channels);
    m_audioFrames.clear();
}

void AudioPlayback::checkAndDeliver() { deliverOrThrow(*m_loader); }

bool AudioPlayback::loaderRunning() { return isRunning(*m_loader); }

// Needs more than 5 seconds queued ahead to become ready and more than 3 to stay ready; after
// decoding has ended any amount will do, so short sounds can start.
bool AudioPlayback::isReady() {
    checkAndDeliver();
    feedPlayer();
    const bool running = loaderRunning();
    const double ahead = m_audioPlayer->getQueuedTime() - m_audioPlayer->getPosition();
    if (!m_ready && running) {
        m_ready = ahead > 5.0;
        if (!m_ready)
            return false;
    }
    m_ready = running ? ahead > 3.0 : true;
    return m_ready;
}

void AudioPlayback::update() {
    checkAndDeliver();
    feedPlayer();
    if (m_finished)
        return;
    if (!m_playing) {
        if (m_paused || !isReady())
            return;
        m_audioPlayer->play();
        m_playing = true;
    } else if (!m_loops) {
        // The sound has ended when the decode thread is done, everything decoded was queued, and the source ran
        // out of it.
        bool pending;
        {
            // Both are read under one lock, so the thread cannot add a last frame and finish
            // between the two reads.
            ScopedLock lock(m_loader->m_mutex);
            pending = m_loader->m_running || !m_loader->m_audioFrames.empty();
        }
        if (!pending && m_audioFrames.empty() && m_audioPlayer->hasStopped()) {
            m_finished = true;
            if (m_onEnd)
                m_onEnd();
            return;
        }
    }
    // Running short clears m_ready, so playback resumes only past the higher threshold or when
    // decoding is done. A pause by the caller skips isReady here and leaves m_ready as it was.
    if (!m_paused && isReady())
        return;
    m_audioPlayer->pause();
    m_playing = false;
}

void AudioPlayback::rewind() {
    // The old loader is stopped before the frames are cleared and its successor starts. m_paused
    // is left alone, so a paused sound stays paused after the rewind.
    m_loader->stop();
    m_audioPlayer->reset();
    m_ready = false;
    m_audioFrames.clear();
    m_loader = AnimationVideoLoader::start(this, m_loops);
    m_finished = false;
    m_playing = false;
    m_lastAudioTime = 0;
    m_audioLoops = 0;
    m_previousAudioTime = -1.0;
}

} // namespace orvanta::augmentations
