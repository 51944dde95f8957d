#pragma once

// Test support for capture: videos of known colours written through FFmpeg, NV12 frames of known colours, WAV
// files, a source the test feeds frame by frame, and a V4L2 device simulated behind the system-call layer.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/capturesession.h"
#include "platform/media/v4l2source.h"

namespace platform::media::testing {

struct Rgb {
    int r, g, b;
};
struct Ycc {
    int y, cb, cr;
};
// Full-range BT.709, the camera converter's own matrix, rounded.
Ycc yccFromRgb(Rgb rgb);

// Fills a picture with two colours: the left half and the right half (as NV12).
void fillHalves(PixelBuffer& image, Rgb left, Rgb right);
// A 640 x 480 video sample of two colours.
std::shared_ptr<SampleBuffer> halvesSample(Rgb left, Rgb right, double time = 0);

// Writes a lossless (FFV1) video, its container chosen by the file name, of frameCount frames of width x height at fps; each frame is filled with
// a single colour colourOf(index). frameCount 0 writes a video stream with no frame in it. Throws on failure.
void writeVideo(const std::string& path, int frameCount, int fps, int width, int height,
                const std::function<Rgb(int index)>& colourOf);
// The same with grey frames (no colour) that paint draws, width x height bytes a frame, rows packed.
void writeGreyVideo(const std::string& path, int frameCount, int fps, int width, int height,
                    const std::function<void(int index, std::vector<std::uint8_t>& grey)>& paint);
// A 16-bit PCM WAV of frames of silence with a rising ramp.
void writeWav(const std::string& path, int frames, int sampleRate, int channels);
// A small PNG picture.
void writePng(const std::string& path);

// A source the test drives: each read takes the next scripted step (a frame painted by the step, a failure, or
// the end of input), waiting for one when none is queued.
class ScriptedSource : public CaptureSource {
public:
    struct Step {
        std::function<void(SampleBuffer&)> fill; // a sample
        Error failure;                           // when fill is empty: the source fails with this
    };
    explicit ScriptedSource(MediaType type = MediaType::Video) : m_type(type) {}

    MediaType mediaType() const override { return m_type; }
    std::string name() const override { return "scripted"; }
    bool open(Error* error) override;
    ReadResult read(SampleBuffer& sample, Error* error) override;
    void interrupt() override;
    void close() override;

    void push(Step step);
    void pushFrame(Rgb left, Rgb right);
    void pushAudio(int frames = 256);
    void pushFailure(long code, const std::string& why);
    // The next open fails with this error.
    void failNextOpen(Error error);
    int openCount() const;
    bool isOpen() const;

private:
    MediaType m_type;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Step> m_steps;
    bool m_interrupted = false;
    bool m_open = false;
    int m_opens = 0;
    Error m_openError;
    bool m_failOpen = false;
};

// A camera of one grey level, a frame every interval seconds (real time) until interrupted; told through
// failNext, its next read fails as a camera that went away does.
class GreyCameraSource : public CaptureSource {
public:
    GreyCameraSource(std::uint8_t grey, double interval, std::shared_ptr<std::atomic<bool>> failNext = nullptr)
        : m_grey(grey), m_interval(interval), m_failNext(std::move(failNext)) {}

    MediaType mediaType() const override { return MediaType::Video; }
    std::string name() const override { return "grey-camera"; }
    bool open(Error*) override { return true; }
    ReadResult read(SampleBuffer& sample, Error* error) override;
    void interrupt() override;
    void close() override {}

private:
    std::uint8_t m_grey;
    double m_interval;
    std::shared_ptr<std::atomic<bool>> m_failNext;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_interrupted = false;
    int m_frames = 0;
};

// A device whose every session input reads the same scripted source.
std::shared_ptr<CaptureDevice> scriptedDevice(const std::shared_ptr<ScriptedSource>& source);

// Waits (up to a real-time bound, as a safety net only) until predicate holds, while notifications arrive on cv.
class Waiter {
public:
    void notify();
    // True once predicate holds; false after 10 s of real time.
    bool waitFor(const std::function<bool()>& predicate);
    std::mutex& mutex() { return m_mutex; }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// A V4L2 camera simulated behind the system-call layer.
class FakeV4L2Io : public V4L2Io {
public:
    struct Config {
        bool exists = true;
        bool captures = true;                         // reports video capture and streaming
        std::vector<std::uint32_t> formats;           // pixel formats it accepts at 640 x 480
        std::uint32_t offeredWidth = 640, offeredHeight = 480; // the size it answers S_FMT with
        std::uint32_t fallbackFormat = 0;             // what it answers for a format it lacks (0: its first)
        std::uint32_t bytesPerLine = 0;               // 0: the format's minimum
        int framesBeforeLoss = -1;                    // DQBUF fails with ENODEV after this many frames (-1 never)
        int shortFrame = -1;                          // the frame index whose bytesused is too small
        bool torch = false;                           // has V4L2_CID_FLASH_LED_MODE
        Rgb colour{200, 40, 40};                      // every frame's colour
    };
    explicit FakeV4L2Io(Config config);

    int open(const std::string& path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    void* mmap(std::size_t length, int fd, std::int64_t offset) override;
    int munmap(void* address, std::size_t length) override;
    int waitReadable(int fd, int wakeFd, int timeoutMs) override;

    std::vector<unsigned long> requests() const;
    int openDescriptors() const;
    int mappedBuffers() const;
    bool streaming() const;
    int torchMode() const;

private:
    void paint(std::vector<std::uint8_t>& buffer) const;

    Config m_config;
    mutable std::mutex m_mutex;
    std::vector<unsigned long> m_requests;
    int m_open = 0;
    int m_mapped = 0;
    bool m_streaming = false;
    std::uint32_t m_format = 0;
    std::uint32_t m_bytesPerLine = 0;
    std::vector<std::vector<std::uint8_t>> m_buffers;
    std::deque<unsigned> m_queued;
    int m_delivered = 0;
    int m_torch = 0;
};

} // namespace platform::media::testing
