/*
 * Streams a sound file through a small ring of OpenAL buffers. The reader thread fills and queues
 * them all, then sleeps on the condition variable; update, called from the graphics thread, wakes
 * it when a buffer has been played. The reader holds the mutex whenever it works on the queue and
 * gives it up only while waiting, so a free mutex means a sleeping reader. Rewinding ends the
 * thread and starts a new one, which primes the buffers afresh.
 */
#include "core/augmentations/audiowrapper.h"

#include "platform/audio/audiofile.h"
#include "vision/visualtracking/common/logger.h"

#include <AL/al.h>

#include <stdexcept>

namespace orvanta::augmentations {

using vision::augmentationsLogger;

namespace {

constexpr int kBaseCode = 30000;

void logError(const char* text, ALenum error) {
    augmentationsLogger.getStream(vision::LOG_ERROR, kBaseCode) << text << error << std::endl;
}

// The reader's buffer work: a failure is logged and thrown.
void checkBuffering(const char* what = "Error buffering Audio") {
    // alGetError also clears the error it returns, so each check covers the calls made since the
    // previous one.
    const ALenum error = alGetError();
    if (error != AL_NO_ERROR) {
        logError("Error buffering audio: ", error);
        throw std::runtime_error(what);
    }
}

} // namespace

AudioWrapper::AudioWrapper(const std::string& path, bool loops) : m_loops(loops) {
    // An error already pending is refused here; otherwise the checks below would blame it on this
    // constructor's own calls.
    if (alGetError() != AL_NO_ERROR)
        throw std::runtime_error("AL problems");
    m_file = platform::audio::AudioFile::open(path);
    if (!m_file)
        throw std::runtime_error("Could not open audio file");
    alGenBuffers(kBufferCount, m_buffers);
    if (alGetError() != AL_NO_ERROR)
        throw std::runtime_error("AL problems");
    alGenSources(1, &m_source);
    if (m_source == 0 || alGetError() != AL_NO_ERROR) {
        // The destructor does not run when a constructor throws, so the names generated so far are
        // released by hand, here and below.
        alDeleteBuffers(kBufferCount, m_buffers);
        throw std::runtime_error("AL problems");
    }
    alSourcef(m_source, AL_PITCH, 1.0f);
    alSourcef(m_source, AL_GAIN, 1.0f);
    alSource3f(m_source, AL_POSITION, 0, 0, 0);
    alSource3f(m_source, AL_VELOCITY, 0, 0, 0);
    alSourcei(m_source, AL_LOOPING, AL_FALSE); // looping re-reads the file
    if (alGetError() != AL_NO_ERROR) {
        alDeleteSources(1, &m_source);
        alDeleteBuffers(kBufferCount, m_buffers);
        throw std::runtime_error("AL problems");
    }
    // Comes last, because the new thread uses the file, source and buffers at once.
    startThread();
}

AudioWrapper::~AudioWrapper() {
    // Clearing this first sends a reader that is busy refilling to its wait, where it releases the
    // mutex needed below.
    m_playing = false;
    m_paused = true;
    alSourceStop(m_source);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so the reader cannot be between its check and its wait and miss the
        // notification.
        m_stopRequested = true;
        m_wakeUp.notify_all();
    }
    if (m_thread.joinable())
        m_thread.join();
    m_file.reset();
    // Detaches the queued buffers from the stopped source, since OpenAL refuses to delete a buffer
    // that is still attached.
    alSourcei(m_source, AL_BUFFER, 0);
    alDeleteSources(1, &m_source);
    alDeleteBuffers(kBufferCount, m_buffers);
    if (alGetError() != AL_NO_ERROR)
        augmentationsLogger.log("Unchecked errors in AudioWrapper", vision::LOG_ERROR, kBaseCode);
}

void AudioWrapper::startThread() { m_thread = std::thread([this] { threadMain(); }); }

int64_t AudioWrapper::readChunk() {
    // A frame is one 16-bit sample per channel, so a chunk holds 16384 mono or 8192 stereo frames;
    // both fill the 32768 bytes of m_readBuffer exactly.
    const int64_t perChunk = kChunkBytes / (2 * m_channels);
    const int64_t frames = std::min<int64_t>(perChunk, m_framesRemaining);
    const int64_t got = m_file->read(m_readBuffer.data(), frames);
    if (got < 0)
        throw std::runtime_error("Error reading Audio File");
    return got;
}

// Only the bytes actually read are queued, so a short last chunk plays no stale samples.
void AudioWrapper::fillBuffer(unsigned buffer, int64_t frames) {
    alBufferData(buffer, m_channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16, m_readBuffer.data(),
                 static_cast<ALsizei>(frames * 2 * m_channels), m_sampleRate);
    checkBuffering();
}

void AudioWrapper::rewindFile() {
    if (!m_file->seek(0))
        throw std::runtime_error("Error reading Audio File");
    // Restores the count together with the file position; the two must agree, since the count
    // decides when a pass is over.
    m_framesRemaining = m_passLength;
}

void AudioWrapper::primeBuffers() {
    ALint processed = 0;
    alGetSourcei(m_source, AL_BUFFERS_PROCESSED, &processed);
    // After a rewind the old buffers are still on the source. Stopping it marked them as
    // processed, so they can be unqueued here and filled again; on the first start there are none.
    if (processed > 0) {
        ALuint names[kBufferCount];
        alSourceUnqueueBuffers(m_source, std::min<ALint>(processed, kBufferCount), names);
        const ALenum error = alGetError();
        if (error != AL_NO_ERROR) {
            logError("Error unbuffering audio: ", error);
            throw std::runtime_error("Error unbuffering Audio");
        }
    }
    int filled = 0;
    // A stereo file of 20000 frames fills three buffers with 8192, 8192 and 3616 frames. When
    // looping, the file is rewound at that point and the fourth buffer starts the next pass;
    // otherwise only three are queued.
    for (int i = 0; i < kBufferCount && m_framesRemaining > 0; ++i) {
        const int64_t got = readChunk();
        if (got == 0)
            break; // the file is shorter than it said
        fillBuffer(m_buffers[i], got);
        ++filled;
        m_framesRemaining -= got;
        if (m_framesRemaining == 0 && m_loops)
            rewindFile();
    }
    if (filled > 0) {
        alSourceQueueBuffers(m_source, filled, m_buffers);
        checkBuffering();
    }
    m_loaded = true;
}

bool AudioWrapper::hasProcessedBuffers() {
    ALint processed = 0;
    alGetSourcei(m_source, AL_BUFFERS_PROCESSED, &processed);
    if (alGetError() != AL_NO_ERROR) {
        augmentationsLogger.log("Error buffering audio", vision::LOG_ERROR, kBaseCode);
        throw std::runtime_error("Error buffering Audio");
    }
    return processed > 0;
}

void AudioWrapper::refillBuffer() {
    if (alGetError() != AL_NO_ERROR) {
        augmentationsLogger.log("Error buffering audio", vision::LOG_ERROR, kBaseCode);
        throw std::runtime_error("Error buffering Audio");
    }
    if (!hasProcessedBuffers() || m_framesRemaining <= 0)
        return;
    // Reads before unqueuing, so that an early end of the file takes no buffer off the source
    // without putting one back.
    const int64_t got = readChunk();
    if (got == 0) {
        m_framesRemaining = 0; // the file ended early
        return;
    }
    m_framesRemaining -= got;
    ALuint buffer = 0;
    alSourceUnqueueBuffers(m_source, 1, &buffer);
    checkBuffering();
    fillBuffer(buffer, got);
    alSourceQueueBuffers(m_source, 1, &buffer);
    checkBuffering();
    ALint state = 0;
    alGetSourcei(m_source, AL_SOURCE_STATE, &state);
    checkBuffering();
    // A source that ran out of queued buffers has stopped by itself and must be started again. The
    // m_paused test keeps a deliberate pause from being undone.
    if (!m_paused && state != AL_PLAYING) {
        augmentationsLogger.log("AudioWrapper:  Play called as had stopped", vision::LOG_SPAM, 0);
        alSourcePlay(m_source);
        checkBuffering();
    }
}

void AudioWrapper::threadMain() {
    m_threadRunning = true;
    try {
        // The pass length is kept apart from the remaining count because each loop restarts from
        // it.
        m_passLength = m_file->frames();
        m_framesRemaining = m_passLength;
        if (m_passLength <= 0)
            throw std::runtime_error("Error reading Audio File");
        m_channels = m_file->channels();
        if (m_channels > 2)
            throw std::runtime_error("Unsupported audio format");
        if (m_channels < 1 || m_file->sampleRate() < 1)
            throw std::runtime_error("Error reading Audio File");
        m_sampleRate = static_cast<int>(m_file->sampleRate());
        if (m_readBuffer.empty())
            m_readBuffer.resize(kChunkBytes / 2);
        {
            // Held through priming and the loop, and released only inside the wait; update's
            // attempt to lock therefore fails while the reader is busy.
            std::unique_lock<std::mutex> lock(m_mutex);
            primeBuffers();
            // A stop requested before the lock was taken has already sent its notification, so it
            // must be checked before the first wait.
            if (m_stopRequested)
                return;
            for (;;) {
                // Without looping the thread ends as soon as everything is queued, while the last
                // buffers may still be playing.
                if (m_framesRemaining <= 0) {
                    if (!m_loops)
                        break;
                    rewindFile();
                }
                if (m_playing && hasProcessedBuffers()) {
                    refillBuffer();
                    // Goes round again to refill one buffer at a time until no played one is left.
                    continue;
                }
                // A spurious wake-up does no harm, as the loop tests all its conditions again.
                m_wakeUp.wait(lock);
                if (m_stopRequested)
                    return;
            }
        }
    } catch (const std::runtime_error& error) {
        // An exception leaving a thread function would terminate the program, so failures end the
        // reader with a log entry instead.
        augmentationsLogger.getStream(vision::LOG_ERROR, kBaseCode) << "Audio Thread error: " << error.what()
                                                                    << std::endl;
        augmentationsLogger.log("Exiting Audio Thread", vision::LOG_ERROR, kBaseCode);
    }
    m_threadRunning = false;
}

void AudioWrapper::play() {
    // m_playing stays true during a pause, so only m_paused tells a resume from a repeated call.
    if (m_playing && !m_paused)
        return;
    augmentationsLogger.log("AudioWrapper:  Play called", vision::LOG_SPAM, 0);
    m_paused = false;
    alSourcePlay(m_source);
    m_playing = true;
}

void AudioWrapper::pause() {
    if (!m_playing)
        return;
    m_paused = true;
    alSourcePause(m_source);
}

void AudioWrapper::rewind() {
    if (!m_playing)
        return;
    // Cleared before the stop, so the reader neither refills nor restarts the source; play must be
    // called again after a rewind.
    m_playing = false;
    m_loaded = false;
    alSourceStop(m_source);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopRequested = true;
        m_wakeUp.notify_all();
    }
    if (m_thread.joinable())
        m_thread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Reset only after the join, or the old thread could miss the request; left set, it would
        // end the new thread right after priming.
        m_stopRequested = false;
    }
    // The file is touched only once the reader has been joined, since the reader uses it too.
    if (!m_file->seek(0))
        throw std::runtime_error("unable to seek to beginning of audio file");
    startThread();
}

void AudioWrapper::update() {
    if (!m_threadRunning || !m_playing)
        return;
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    // The reader is at work, so there is no need to wake it; a later frame looks again.
    if (!lock.owns_lock())
        return;
    ALint processed = 0;
    alGetSourcei(m_source, AL_BUFFERS_PROCESSED, &processed);
    if (alGetError() != AL_NO_ERROR) {
        augmentationsLogger.log("Error buffering audio", vision::LOG_ERROR, kBaseCode);
        throw std::runtime_error("Error buffering Audio");
    }
    if (processed > 0) {
        m_wakeUp.notify_all();
        augmentationsLogger.log("AudioWrapper: More To Load", vision::LOG_SPAM, 0);
    }
}

} // namespace orvanta::augmentations
