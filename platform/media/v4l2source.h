#pragma once

// A V4L2 camera as the capture source: opened directly, 640 x 480 negotiated in NV12 or else YUYV (converted to
// NV12), streamed through memory-mapped buffers. A camera that refuses the size and both formats, goes away while
// streaming or hands over a buffer shorter than a frame fails with the reason. The system calls go through an
// exchangeable layer so that negotiation and faults can be tested without a camera.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/capturesession.h"

namespace platform::media {

// The system calls the source makes, with the system's meaning; errors as -1 and errno.
class V4L2Io {
public:
    virtual ~V4L2Io() = default;
    virtual int open(const std::string& path, int flags);
    virtual int close(int fd);
    virtual int ioctl(int fd, unsigned long request, void* argument);
    virtual void* mmap(std::size_t length, int fd, std::int64_t offset);
    virtual int munmap(void* address, std::size_t length);
    // Waits until fd is readable (1) or wakeFd is (0), at most timeoutMs; -1 with errno on an error.
    virtual int waitReadable(int fd, int wakeFd, int timeoutMs);

    // The layer of real system calls.
    static std::shared_ptr<V4L2Io> system();
};

class V4L2Source : public CaptureSource {
public:
    explicit V4L2Source(std::string path, std::shared_ptr<V4L2Io> io = V4L2Io::system());
    ~V4L2Source() override;

    MediaType mediaType() const override { return MediaType::Video; }
    std::string name() const override { return m_path; }
    bool open(Error* error) override;
    ReadResult read(SampleBuffer& sample, Error* error) override;
    void interrupt() override;
    void close() override;
    bool hasTorch() const override;
    bool setTorchMode(bool on) override;

    // The torch of the device, asked with the device not streaming (opens and closes it).
    bool queryTorch();
    // The pixel format the camera agreed to (a V4L2 fourcc), 0 before open.
    std::uint32_t negotiatedFormat() const { return m_format; }

    // The first /dev/video* node that captures video, or "" when there is none.
    static std::string firstCaptureDevice(const std::shared_ptr<V4L2Io>& io = V4L2Io::system());

private:
    struct Mapped {
        void* address = nullptr;
        std::size_t length = 0;
    };
    Error failure(long code, const std::string& why) const;
    bool torchControl(int fd, bool* present) const;
    void unmapAll();

    std::string m_path;
    std::shared_ptr<V4L2Io> m_io;
    int m_fd = -1;
    int m_wakeFd = -1;
    bool m_streaming = false;
    std::uint32_t m_format = 0;
    std::uint32_t m_bytesPerLine = 0;
    std::uint32_t m_frameBytes = 0;
    std::vector<Mapped> m_buffers;
    double m_firstTimestamp = -1;
    bool m_hasTorch = false;
};

} // namespace platform::media
