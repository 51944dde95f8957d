#pragma once

// A video file as the camera: decoded with FFmpeg, scaled to 640 x 480 NV12, delivered at the file's frame rate
// and started again from the beginning at its end. A file that is not a video, or holds no frame, is refused at
// open with its name and the reason.

#include <string>

#include "platform/media/capturesession.h"
#include "platform/media/pacer.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace platform::media {

class FileVideoSource : public CaptureSource {
public:
    struct Options {
        bool paced = true; // wait for each frame's time; off, frames come as fast as they decode
        bool loop = true;  // start again at the end; off, the end fails the source
    };
    explicit FileVideoSource(std::string path) : FileVideoSource(std::move(path), Options{}) {}
    FileVideoSource(std::string path, Options options);
    ~FileVideoSource() override;

    MediaType mediaType() const override { return MediaType::Video; }
    std::string name() const override { return m_path; }
    bool open(Error* error) override;
    ReadResult read(SampleBuffer& sample, Error* error) override;
    void interrupt() override;
    void close() override;

    double framesPerSecond() const { return m_fps; }

private:
    bool decodeNext();
    bool rewind();
    Error failure(long code, const std::string& why) const;

    std::string m_path;
    Options m_options;
    AVFormatContext* m_format = nullptr;
    AVCodecContext* m_codec = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    SwsContext* m_scaler = nullptr;
    int m_stream = -1;
    double m_timeBase = 0;
    double m_fps = 30;
    bool m_draining = false;
    bool m_havePending = false;  // m_frame holds a decoded frame not yet delivered
    std::int64_t m_frameIndex = 0; // frames decoded in this pass
    double m_loopOffset = 0;     // seconds added to the file's times for the current pass
    double m_passLength = 0;     // length of a pass: the last frame's time plus one frame
    double m_firstTime = -1;     // the first frame's time in the file
    Pacer m_pacer;
};

} // namespace platform::media
