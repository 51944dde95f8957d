#pragma once

// Sound output of the streamed augmentations: 16-bit PCM queued on one OpenAL source, one buffer per decoded
// frame. Every call runs on the augmentation's (graphics) thread, with the process's OpenAL context current.

#include <memory>
#include <string>
#include <vector>

namespace orvanta::augmentations {

class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;
    virtual void play() = 0;
    virtual void pause() = 0;
    // Stops, drops everything queued and sets both time totals to 0.
    virtual void reset() = 0;
    virtual void queueBuffer(const void* data, int size, int sampleRate, int channels) = 0;
    // Seconds played since the last reset.
    virtual double getPosition() = 0;
    // Seconds queued since the last reset.
    virtual double getQueuedTime() = 0;
    virtual void stop() = 0;
    // The output ran out of queued sound (or was stopped) after it had started.
    virtual bool hasStopped() = 0;
};

class AudioPlayerAL : public AudioPlayer {
public:
    AudioPlayerAL();
    ~AudioPlayerAL() override;
    AudioPlayerAL(const AudioPlayerAL&) = delete;
    AudioPlayerAL& operator=(const AudioPlayerAL&) = delete;

    void play() override;
    void pause() override;
    void reset() override;
    void queueBuffer(const void* data, int size, int sampleRate, int channels) override;
    double getPosition() override;
    double getQueuedTime() override;
    void stop() override;
    bool hasStopped() override;

    // Buffers that came off the source wait this long before they are deleted.
    static constexpr double kDeleteDelay = 0.035;

    unsigned int m_source = 0;
    double m_queuedTime = 0.0;
    double m_playedTime = 0.0;
    std::vector<unsigned int> m_freeBuffers;
    double m_lastUnqueueTime = -1.0;

private:
    void checkError(const char* what);
    int sourceState();
    double bufferDuration(unsigned int buffer);
    void unqueue(int count, bool deleteThem);
    void takeOffPlayedBuffers();
    // Deletes the free buffers once they have been off the source long enough; never waits.
    void deleteFreeBuffers(bool force);
};

class AugmentationAudioFactory {
public:
    virtual ~AugmentationAudioFactory() = default;
    virtual std::unique_ptr<AudioPlayer> create();
};

} // namespace orvanta::augmentations
