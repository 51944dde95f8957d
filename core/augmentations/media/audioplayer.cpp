/*
 * Streams 16-bit PCM through one OpenAL source and keeps two running totals, seconds queued and
 * seconds played. queueBuffer copies a block into a new OpenAL buffer, and buffers leave the
 * source through unqueue, which adds their length to the played total. Those that finish while
 * streaming are deleted at once; those dropped by a restart or reset wait on a free list that
 * later queueBuffer calls empty. The source's state decides whether old buffers must come off or
 * the source be rewound before it is used again.
 */
#include "core/augmentations/media/audioplayer.h"

#include "core/augmentations/media/animationvideoloader.h"
#include "vision/visualtracking/common/logger.h"

#include <AL/al.h>

#include <algorithm>

namespace orvanta::augmentations {

using vision::augmentationsLogger;
using vision::LOG_ERROR;

namespace {
constexpr int kCodeOpenAL = 30001;
}

void AudioPlayerAL::checkError(const char* what) {
    // Reading the error also clears it, so an error is reported once, under the label of the next
    // check to run. It is only logged, and the caller carries on.
    const ALenum error = alGetError();
    if (error != AL_NO_ERROR) {
        const char* text = alGetString(error);
        augmentationsLogger.getStream(LOG_ERROR, kCodeOpenAL)
            << "AudioPlayer " << what << " : " << (text ? text : "unknown error") << std::endl;
    }
}

int AudioPlayerAL::sourceState() {
    // Stays AL_INITIAL if the query fails, so a failed query is not taken for a stop.
    ALint state = AL_INITIAL;
    alGetSourcei(m_source, AL_SOURCE_STATE, &state);
    checkError("Get source state");
    return state;
}

double AudioPlayerAL::bufferDuration(unsigned int buffer) {
    ALint size = 0, frequency = 0, channels = 0;
    alGetBufferi(buffer, AL_SIZE, &size);
    checkError("Getting buffer size");
    alGetBufferi(buffer, AL_FREQUENCY, &frequency);
    checkError("Getting buffer frequency");
    alGetBufferi(buffer, AL_CHANNELS, &channels);
    checkError("Getting number of channels");
    if (frequency <= 0 || channels <= 0)
        return 0.0;
    // Samples are 16-bit, hence the 2: 4096 bytes of stereo at 48000 Hz last 4096 / (48000 * 2 *
    // 2), about 0.0213 s.
    return static_cast<double>(size) / (static_cast<double>(frequency) * channels * 2);
}

void AudioPlayerAL::unqueue(int count, bool deleteThem) {
    if (count <= 0)
        return;
    std::vector<ALuint> buffers(static_cast<size_t>(count));
    alSourceUnqueueBuffers(m_source, count, buffers.data());
    checkError("Unqueue buffers");
    // The lengths are read from the buffers themselves, so this must come before they are deleted.
    // The full length counts, even for a buffer that was cut short.
    for (ALuint b : buffers)
        m_playedTime += bufferDuration(b);
    if (deleteThem) {
        alDeleteBuffers(count, buffers.data());
        checkError("Delete buffers");
        return;
    }
    m_freeBuffers.insert(m_freeBuffers.end(), buffers.begin(), buffers.end());
    std::sort(m_freeBuffers.begin(), m_freeBuffers.end());
    m_freeBuffers.erase(std::unique(m_freeBuffers.begin(), m_freeBuffers.end()), m_freeBuffers.end());
    // Restarts the wait for the whole list, including buffers that were already on it.
    m_lastUnqueueTime = nimboTime();
}

void AudioPlayerAL::deleteFreeBuffers(bool force) {
    if (m_freeBuffers.empty())
        return;
    // Too soon after they came off the source: leave them for a later call instead of sleeping here.
    if (!force && nimboTime() < m_lastUnqueueTime + kDeleteDelay)
        return;
    alDeleteBuffers(static_cast<ALsizei>(m_freeBuffers.size()), m_freeBuffers.data());
    checkError("Delete buffers");
    m_freeBuffers.clear();
    m_lastUnqueueTime = -1.0;
}

AudioPlayerAL::AudioPlayerAL() {
    alGenSources(1, &m_source);
    checkError("Generating source");
}

AudioPlayerAL::~AudioPlayerAL() {
    alSourceStop(m_source);
    ALint queued = 0;
    alGetSourcei(m_source, AL_BUFFERS_QUEUED, &queued);
    unqueue(queued, false);
    // The source goes first; buffers no source holds can then be deleted at once.
    alDeleteSources(1, &m_source);
    deleteFreeBuffers(true);
}

void AudioPlayerAL::play() {
    // A stopped source would start again at the head of its queue, so the old buffers come off
    // first and are not heard twice. A paused source skips this and resumes where it was.
    if (sourceState() == AL_STOPPED) {
        ALint queued = 0;
        alGetSourcei(m_source, AL_BUFFERS_QUEUED, &queued);
        checkError("Get buffers queued");
        unqueue(queued, false);
        alSourceRewind(m_source);
    }
    alSourcePlay(m_source);
    checkError("Start playing");
}

void AudioPlayerAL::pause() { alSourcePause(m_source); }

void AudioPlayerAL::stop() { alSourceStop(m_source); }

void AudioPlayerAL::reset() {
    // Stopping has no effect on a source still in AL_INITIAL, and its pending buffers could not be
    // unqueued. Playing it first lets the stop mark the whole queue as processed.
    if (sourceState() == AL_INITIAL)
        play();
    stop();
    ALint queued = 0;
    alGetSourcei(m_source, AL_BUFFERS_QUEUED, &queued);
    checkError("Get buffers queued");
    unqueue(queued, false);
    // Cleared after unqueue, which has just added the dropped buffers to the played total.
    m_queuedTime = 0.0;
    m_playedTime = 0.0;
}

void AudioPlayerAL::queueBuffer(const void* data, int size, int sampleRate, int channels) {
    if (!data || size <= 0 || sampleRate <= 0 || (channels != 1 && channels != 2))
        return;
    deleteFreeBuffers(false);
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    checkError("Generate buffer");
    // Must come before the rewind, which would make played buffers pending again. The rewind is
    // needed because a buffer queued on a stopped source counts as processed at once.
    takeOffPlayedBuffers();
    if (sourceState() == AL_STOPPED)
        alSourceRewind(m_source);
    // Whole sample frames only.
    const int frameBytes = 2 * channels;
    // For stereo, 7 bytes become 7 - 7 % 4 = 4, which is one frame.
    const int bytes = size - size % frameBytes;
    alBufferData(buffer, channels == 2 ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16, data, bytes, sampleRate);
    checkError("Buffer data");
    alSourceQueueBuffers(m_source, 1, &buffer);
    checkError("Queueing buffer");
    m_queuedTime += bufferDuration(buffer);
}

void AudioPlayerAL::takeOffPlayedBuffers() {
    ALint processed = 0;
    alGetSourcei(m_source, AL_BUFFERS_PROCESSED, &processed);
    checkError("Get buffers processed");
    unqueue(processed, true);
}

double AudioPlayerAL::getPosition() {
    // Played buffers count in full: once the source has stopped after its last buffer, its offset reads 0.
    takeOffPlayedBuffers();
    ALfloat offset = 0;
    // The offset counts from the first buffer still queued. With two 0.5 s buffers and 0.7 s
    // played, the first has put 0.5 into m_playedTime and the offset reads 0.2.
    alGetSourcef(m_source, AL_SEC_OFFSET, &offset);
    checkError("Getting source position");
    return static_cast<double>(offset) + m_playedTime;
}

double AudioPlayerAL::getQueuedTime() { return m_queuedTime; }

bool AudioPlayerAL::hasStopped() { return sourceState() == AL_STOPPED; }

std::unique_ptr<AudioPlayer> AugmentationAudioFactory::create() { return std::make_unique<AudioPlayerAL>(); }

} // namespace orvanta::augmentations
