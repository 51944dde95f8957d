/*
 * Streams a V4L2 camera into NV12 samples of a fixed size. Opening follows the order the kernel
 * expects: query the device, set the format, request, map and queue the buffers, then start the
 * stream. Each read waits for a filled buffer, copies or converts it and queues it again so that
 * the driver does not run out of buffers; closing stops the stream, unmaps and closes the
 * descriptor. Calls on the camera go through V4L2Io, while the eventfd that wakes a waiting read
 * is made, written and closed directly.
 */
#include "platform/media/v4l2source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform::media {

namespace {

// A request only: the driver may grant another number, and open goes on with what it gets as long
// as that is two or more.
constexpr unsigned kBufferCount = 4;
constexpr int kFrameWaitMs = 2000; // a camera silent this long is taken as gone

// Takes the lowest byte first, the order in which a V4L2 code spells its name, so
// V4L2_PIX_FMT_MJPEG gives MJPG. An unprintable byte becomes a question mark, which keeps error
// texts readable.
std::string fourcc(std::uint32_t f) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = char((f >> (8 * i)) & 0xff);
        s += c >= 32 && c < 127 ? c : '?';
    }
    return s;
}

// A signal can end a call with EINTR, which says nothing about the camera, so the call is
// repeated. Any other error stays in errno for the caller.
int retryIoctl(V4L2Io& io, int fd, unsigned long request, void* argument) {
    int status;
    do
        status = io.ioctl(fd, request, argument);
    while (status < 0 && errno == EINTR);
    return status;
}

// Errors taken to mean that the device has vanished; read reports them as kCaptureErrorDeviceLost,
// others as kCaptureErrorDeviceFailed.
bool isGone(int e) { return e == ENODEV || e == ENXIO || e == EIO || e == EBADF; }

// YUYV rows (Y0 U Y1 V) to the NV12 planes; chroma from the even rows.
void yuyvToNv12(const std::uint8_t* src, std::uint32_t srcStride, PixelBuffer& image) {
    const int w = image.width(), h = image.height();
    std::uint8_t* luma = image.baseAddressOfPlane(0);
    std::uint8_t* chroma = image.baseAddressOfPlane(1);
    const int lumaStride = image.bytesPerRowOfPlane(0), chromaStride = image.bytesPerRowOfPlane(1);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = src + std::size_t(y) * srcStride;
        std::uint8_t* out = luma + std::size_t(y) * lumaStride;
        for (int x = 0; x < w; ++x)
            out[x] = row[2 * x];
        // NV12 has one chroma row for two luma rows. The odd row's chroma is dropped, not
        // averaged: rows 0 and 1 share the chroma of row 0.
        if ((y & 1) == 0) {
            std::uint8_t* pairs = chroma + std::size_t(y / 2) * chromaStride;
            // Four source bytes hold two pixels and one U V pair: x = 1 reads bytes 5 and 7 and
            // writes chroma bytes 2 and 3.
            for (int x = 0; x < w / 2; ++x) {
                pairs[2 * x] = row[4 * x + 1];
                pairs[2 * x + 1] = row[4 * x + 3];
            }
        }
    }
}

// Goes row by row because the camera's stride and the picture's may differ; just the w picture
// bytes of a row are copied, not its padding.
void nv12Copy(const std::uint8_t* src, std::uint32_t srcStride, PixelBuffer& image) {
    const int w = image.width(), h = image.height();
    for (int y = 0; y < h; ++y)
        std::memcpy(image.baseAddressOfPlane(0) + std::size_t(y) * image.bytesPerRowOfPlane(0),
                    src + std::size_t(y) * srcStride, w);
    // The chroma plane starts after the whole luma plane, padding included: with a stride of 640
    // and 480 rows, at byte 307200.
    const std::uint8_t* chroma = src + std::size_t(srcStride) * h;
    for (int y = 0; y < h / 2; ++y)
        std::memcpy(image.baseAddressOfPlane(1) + std::size_t(y) * image.bytesPerRowOfPlane(1),
                    chroma + std::size_t(y) * srcStride, w);
}

class SystemIo : public V4L2Io {};

} // namespace

int V4L2Io::open(const std::string& path, int flags) { return ::open(path.c_str(), flags); }
int V4L2Io::close(int fd) { return ::close(fd); }
int V4L2Io::ioctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }
// Turns MAP_FAILED into null, the value open tests for. The mapping is shared so that the frames
// the driver writes are visible through it.
void* V4L2Io::mmap(std::size_t length, int fd, std::int64_t offset) {
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    return address == MAP_FAILED ? nullptr : address;
}
int V4L2Io::munmap(void* address, std::size_t length) { return ::munmap(address, length); }
int V4L2Io::waitReadable(int fd, int wakeFd, int timeoutMs) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int status;
    // After a signal the wait starts again with the full timeout, so it can last longer than
    // timeoutMs in total.
    do
        status = ::poll(fds, 2, timeoutMs);
    while (status < 0 && errno == EINTR);
    if (status < 0)
        return -1;
    // Tested first, so an interrupt wins over a frame or a device error that arrives at the same
    // moment.
    if (fds[1].revents & POLLIN)
        return 0;
    // Here poll itself succeeded and left no error code, so errno is set for the caller. Testing
    // this before readiness makes POLLIN together with POLLERR an error.
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        errno = ENODEV;
        return -1;
    }
    // A timeout is no error to poll; the code set here lets read tell a silent camera from a lost
    // one.
    if (status == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    return 1;
}

std::shared_ptr<V4L2Io> V4L2Io::system() {
    // Made once, on first use, and shared by every caller that names no layer of its own.
    static const auto io = std::make_shared<SystemIo>();
    return io;
}

V4L2Source::V4L2Source(std::string path, std::shared_ptr<V4L2Io> io) : m_path(std::move(path)), m_io(std::move(io)) {}

V4L2Source::~V4L2Source() { close(); }

Error V4L2Source::failure(long code, const std::string& why) const {
    return Error{kCaptureErrorDomain, code, {{"description", m_path + ": " + why}, {"path", m_path}}};
}

std::string V4L2Source::firstCaptureDevice(const std::shared_ptr<V4L2Io>& io) {
    std::vector<std::string> nodes;
    std::error_code ignored;
    // With the error code passed in, an unreadable /dev gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ignored)) {
        const std::string name = entry.path().filename().string();
        // The size test is needed because all_of is true for an empty range, so a bare "video"
        // would otherwise pass.
        if (name.rfind("video", 0) == 0 && name.size() > 5 && std::all_of(name.begin() + 5, name.end(), ::isdigit))
            nodes.push_back(entry.path().string());
    }
    // Shorter names come first, which puts video2 before video10; plain text order would reverse
    // them.
    std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const auto& node : nodes) {
        const int fd = io->open(node, O_RDWR | O_NONBLOCK);
        if (fd < 0)
            continue;
        v4l2_capability cap{};
        // The capabilities field covers the whole physical device, device_caps just this node. One
        // camera can have several nodes, and those that do not capture video must be passed over.
        const bool capture = retryIoctl(*io, fd, VIDIOC_QUERYCAP, &cap) == 0 &&
                             ((cap.capabilities & V4L2_CAP_DEVICE_CAPS ? cap.device_caps : cap.capabilities) &
                              V4L2_CAP_VIDEO_CAPTURE);
        io->close(fd);
        if (capture)
            return node;
    }
    return "";
}

bool V4L2Source::open(Error* error) {
    // Makes a second open start afresh instead of leaking the earlier descriptor and mappings.
    close();
    m_fd = m_io->open(m_path, O_RDWR | O_NONBLOCK);
    if (m_fd < 0) {
        const int e = errno;
        return fail(error, failure(e == ENOENT ? kCaptureErrorNoSuchFile : kCaptureErrorDeviceFailed,
                                   std::string("cannot open the camera (") + std::strerror(e) + ")"));
    }
    v4l2_capability cap{};
    if (retryIoctl(*m_io, m_fd, VIDIOC_QUERYCAP, &cap) < 0) {
        // Saved before close, whose own system calls could overwrite errno.
        const int e = errno;
        close();
        return fail(error, failure(kCaptureErrorDeviceFailed, std::string("not a V4L2 device (") + std::strerror(e) + ")"));
    }
    const std::uint32_t caps = cap.capabilities & V4L2_CAP_DEVICE_CAPS ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
        close();
        return fail(error, failure(kCaptureErrorFormatRefused, "does not stream video capture"));
    }

    // 640 x 480, NV12 first (no conversion), else YUYV, which nearly every camera gives.
    std::string offered;
    for (const std::uint32_t wanted : {std::uint32_t(V4L2_PIX_FMT_NV12), std::uint32_t(V4L2_PIX_FMT_YUYV)}) {
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = kCaptureWidth;
        format.fmt.pix.height = kCaptureHeight;
        format.fmt.pix.pixelformat = wanted;
        format.fmt.pix.field = V4L2_FIELD_NONE;
        if (retryIoctl(*m_io, m_fd, VIDIOC_S_FMT, &format) < 0)
            continue;
        // S_FMT may succeed with a size or format other than the one asked for and write its
        // choice back, so the answer is compared field by field. The last answer is kept for the
        // error text.
        const auto& pix = format.fmt.pix;
        offered = std::to_string(pix.width) + "x" + std::to_string(pix.height) + " " + fourcc(pix.pixelformat);
        if (pix.width != std::uint32_t(kCaptureWidth) || pix.height != std::uint32_t(kCaptureHeight) ||
            pix.pixelformat != wanted)
            continue;
        // Bytes in an unpadded row, one per pixel for NV12 luma and two for YUYV. A driver that
        // reports less, or 0, is taken to use this minimum.
        const std::uint32_t minLine = wanted == V4L2_PIX_FMT_NV12 ? kCaptureWidth : 2 * kCaptureWidth;
        m_bytesPerLine = std::max(pix.bytesperline, minLine);
        // The least a whole frame must hold: 460800 bytes for unpadded NV12 (640 * 480 * 3 / 2),
        // 614400 for YUYV (1280 * 480).
        m_frameBytes = wanted == V4L2_PIX_FMT_NV12 ? m_bytesPerLine * kCaptureHeight * 3 / 2 : m_bytesPerLine * kCaptureHeight;
        m_format = wanted;
        break;
    }
    // Still 0 from the close at the top unless the loop agreed on a format.
    if (!m_format) {
        close();
        return fail(error, failure(kCaptureErrorFormatRefused,
                                   "refuses 640x480 in NV12 and YUYV" + (offered.empty() ? "" : " (offers " + offered + ")")));
    }

    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (retryIoctl(*m_io, m_fd, VIDIOC_REQBUFS, &request) < 0 || request.count < 2) {
        close();
        return fail(error, failure(kCaptureErrorFormatRefused, "gives no streaming buffers"));
    }
    // QUERYBUF fills in the length and offset that mmap needs, and the same struct then queues the
    // buffer.
    for (unsigned i = 0; i < request.count; ++i) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        void* address = nullptr;
        if (retryIoctl(*m_io, m_fd, VIDIOC_QUERYBUF, &buffer) == 0)
            address = m_io->mmap(buffer.length, m_fd, buffer.m.offset);
        if (!address) {
            close();
            return fail(error, failure(kCaptureErrorDeviceFailed, "cannot map its buffers"));
        }
        // Recorded before queueing, so that a failure from here on lets close unmap this buffer
        // along with the earlier ones.
        m_buffers.push_back({address, buffer.length});
        if (retryIoctl(*m_io, m_fd, VIDIOC_QBUF, &buffer) < 0) {
            close();
            return fail(error, failure(kCaptureErrorDeviceFailed, "cannot queue its buffers"));
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (retryIoctl(*m_io, m_fd, VIDIOC_STREAMON, &type) < 0) {
        const int e = errno;
        close();
        return fail(error, failure(kCaptureErrorDeviceFailed, std::string("will not stream (") + std::strerror(e) + ")"));
    }
    m_streaming = true;
    torchControl(m_fd, &m_hasTorch);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Negative means no frame yet; the first whole frame sets the zero of the presentation times.
    m_firstTimestamp = -1;
    return true;
}

CaptureSource::ReadResult V4L2Source::read(SampleBuffer& sample, Error* error) {
    if (m_fd < 0 || !m_streaming) {
        fail(error, failure(kCaptureErrorDeviceFailed, "not open"));
        return ReadResult::Failed;
    }
    for (;;) {
        const int ready = m_io->waitReadable(m_fd, m_wakeFd, kFrameWaitMs);
        if (ready == 0)
            return ReadResult::Stopped;
        if (ready < 0) {
            const int e = errno;
            fail(error, failure(isGone(e) || e == ETIMEDOUT ? kCaptureErrorDeviceLost : kCaptureErrorDeviceFailed,
                                e == ETIMEDOUT ? "the camera stopped sending frames"
                                               : std::string("the camera went away (") + std::strerror(e) + ")"));
            return ReadResult::Failed;
        }
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (retryIoctl(*m_io, m_fd, VIDIOC_DQBUF, &buffer) < 0) {
            const int e = errno;
            // Readable but with nothing to take: the descriptor is non-blocking, so the loop waits
            // again, with a fresh timeout.
            if (e == EAGAIN)
                continue;
            fail(error, failure(isGone(e) ? kCaptureErrorDeviceLost : kCaptureErrorDeviceFailed,
                                std::string("the camera went away (") + std::strerror(e) + ")"));
            return ReadResult::Failed;
        }
        const bool known = buffer.index < m_buffers.size();
        // Both the bytes delivered and the mapped length must cover a frame, or the copy below
        // would run past the data. A frame the driver flags as damaged is refused too.
        const bool whole = known && buffer.bytesused >= m_frameBytes && m_buffers[buffer.index].length >= m_frameBytes &&
                           !(buffer.flags & V4L2_BUF_FLAG_ERROR);
        if (whole) {
            const auto* data = static_cast<const std::uint8_t*>(m_buffers[buffer.index].address);
            PixelBuffer& image = *sample.imageBuffer();
            if (m_format == V4L2_PIX_FMT_NV12)
                nv12Copy(data, m_bytesPerLine, image);
            else
                yuyvToNv12(data, m_bytesPerLine, image);
            const double stamp = buffer.timestamp.tv_sec + buffer.timestamp.tv_usec * 1e-6;
            if (m_firstTimestamp < 0)
                m_firstTimestamp = stamp;
            // Times count from the first frame: stamps of 12.500000 and 12.533333 give 0 and
            // 0.033333.
            sample.setPresentationTime(stamp - m_firstTimestamp);
        }
        // Done only after the copy, since the driver may overwrite a queued buffer at once, and
        // done for a short frame too, so that its buffer is not lost to the stream.
        if (known && retryIoctl(*m_io, m_fd, VIDIOC_QBUF, &buffer) < 0 && isGone(errno)) {
            fail(error, failure(kCaptureErrorDeviceLost, "the camera went away"));
            return ReadResult::Failed;
        }
        if (!whole) {
            fail(error, failure(kCaptureErrorShortBuffer,
                                known ? "delivered " + std::to_string(buffer.bytesused) + " bytes for a frame of " +
                                            std::to_string(m_frameBytes)
                                      : "delivered an unknown buffer"));
            return ReadResult::Failed;
        }
        return ReadResult::Sample;
    }
}

// The eventfd's count is never read back, so a wake sent before read is not lost, and later reads
// keep stopping until the source is opened again.
void V4L2Source::interrupt() {
    if (m_wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    }
}

void V4L2Source::unmapAll() {
    for (const auto& mapped : m_buffers)
        m_io->munmap(mapped.address, mapped.length);
    m_buffers.clear();
}

// Can be called at any stage of a failed open or twice in a row: each step depends on what exists.
// The stream stops before its buffers are unmapped, and the descriptor goes last.
void V4L2Source::close() {
    if (m_fd >= 0) {
        if (m_streaming) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            retryIoctl(*m_io, m_fd, VIDIOC_STREAMOFF, &type);
        }
        unmapAll();
        m_io->close(m_fd);
    }
    m_fd = -1;
    m_streaming = false;
    m_format = 0;
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    m_wakeFd = -1;
}

// A flash control alone is not enough: its range must reach the torch mode, so a camera that can
// merely fire a flash counts as having none.
bool V4L2Source::torchControl(int fd, bool* present) const {
    v4l2_queryctrl query{};
    query.id = V4L2_CID_FLASH_LED_MODE;
    *present = retryIoctl(*m_io, fd, VIDIOC_QUERYCTRL, &query) == 0 && !(query.flags & V4L2_CTRL_FLAG_DISABLED) &&
               query.maximum >= V4L2_FLASH_LED_MODE_TORCH;
    return *present;
}

bool V4L2Source::hasTorch() const { return m_hasTorch; }

// An open source answers from what open found; otherwise a descriptor of its own is opened for the
// question and closed again, leaving the source's state untouched.
bool V4L2Source::queryTorch() {
    if (m_fd >= 0)
        return m_hasTorch;
    const int fd = m_io->open(m_path, O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool present = false;
    torchControl(fd, &present);
    m_io->close(fd);
    return present;
}

// Works only while the source is open, as it needs the stream's descriptor and the answer open
// stored.
bool V4L2Source::setTorchMode(bool on) {
    if (m_fd < 0 || !m_hasTorch)
        return false;
    v4l2_control control{};
    control.id = V4L2_CID_FLASH_LED_MODE;
    control.value = on ? V4L2_FLASH_LED_MODE_TORCH : V4L2_FLASH_LED_MODE_NONE;
    return retryIoctl(*m_io, m_fd, VIDIOC_S_CTRL, &control) == 0;
}

} // namespace platform::media
