#pragma once

// The sound of a 3-D model overlay: a file read as 16-bit PCM by a reader thread of its own and streamed through
// four OpenAL buffers on one source. Looping re-reads the file. The graphics thread never reads or decodes and,
// during playback, never waits for the reader: it only tries the lock and wakes the reader when a buffer has
// played out.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::audio {
class AudioFile;
}

namespace orvanta::augmentations {

class AudioWrapper {
public:
    static constexpr int kBufferCount = 4;
    static constexpr int kChunkBytes = 32768;

    // Opens the file and starts the reader thread. Throws std::runtime_error "AL problems" (OpenAL error, no
    // source) or "Could not open audio file".
    AudioWrapper(const std::string& path, bool loops);
    // Stops and joins the reader; never throws.
    ~AudioWrapper();
    AudioWrapper(const AudioWrapper&) = delete;
    AudioWrapper& operator=(const AudioWrapper&) = delete;

    void play();
    void pause();
    // Only when playing: stops, joins the reader, seeks to the start and primes again. Throws "unable to seek to
    // beginning of audio file".
    void rewind();
    // Graphics thread, every frame. Throws "Error buffering Audio" on an OpenAL error.
    void update();
    bool isLoaded() const { return m_loaded; }
    bool isPlaying() const { return m_playing; }
    // The reader thread is working (false once it has read everything or failed).
    bool isThreadRunning() const { return m_threadRunning; }
    unsigned source() const { return m_source; }

private:
    void startThread();
    void threadMain();
    void primeBuffers();
    bool hasProcessedBuffers();
    void refillBuffer();
    // Reads one chunk into m_readBuffer; the frames read.
    int64_t readChunk();
    void fillBuffer(unsigned buffer, int64_t frames);
    void rewindFile();

    std::thread m_thread;
    std::condition_variable m_wakeUp;
    std::mutex m_mutex;
    unsigned m_buffers[kBufferCount] = {};
    unsigned m_source = 0;
    std::unique_ptr<platform::audio::AudioFile> m_file;
    int64_t m_framesRemaining = 0;
    int64_t m_passLength = 0;
    int m_channels = 0;
    int m_sampleRate = 0;
    std::vector<int16_t> m_readBuffer;
    // Shared between the reader and the graphics thread.
    std::atomic<bool> m_threadRunning{false};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_playing{false};
    std::atomic<bool> m_loaded{false};
    std::atomic<bool> m_paused{false};
    const bool m_loops;
};

} // namespace orvanta::augmentations
