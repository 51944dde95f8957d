/*
 * Builds synthetic media and stands in for capture hardware, so that capture code can run with
 * known input. One part turns RGB colours into Y, Cb and Cr and paints them into samples, encoded
 * videos or simulated camera buffers; others write WAV and PNG files. The scripted source hands
 * out queued steps, the simulated V4L2 device answers ioctls from its configuration, and the grey
 * camera makes frames at a fixed interval. Each of these guards its state with its own mutex,
 * since reading and interrupting may happen on different threads. The V4L2 part expects the format
 * to be set before buffers are requested, queued and dequeued.
 */
#include "platform/media/testsupport/capturetesting.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <linux/videodev2.h>
#include <poll.h>

#include "platform/ui/graphics.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace platform::media::testing {

namespace {
// Rounds before clamping, so 254.6 becomes 255 and values outside a byte stop at 0 or 255.
int clampByte(double v) { return std::clamp(int(std::lround(v)), 0, 255); }
} // namespace

Ycc yccFromRgb(Rgb c) {
    // The inverse of the converter's R = Y + 101/64 Cr', G = Y - 12/64 Cb' - 30/64 Cr', B = Y + 119/64 Cb'.
    const double kr = 64.0 / 101.0, kb = 64.0 / 119.0;
    // Putting Cb' = (B - Y) * kb and Cr' = (R - Y) * kr into the equation for G leaves Y as the
    // only unknown; this is that equation solved.
    const double y = (c.g + 0.1875 * kb * c.b + 0.46875 * kr * c.r) / (1 + 0.1875 * kb + 0.46875 * kr);
    // Red 255, 0, 0 gives Y 54.18, so the result is 54, 99, 255. Equal R, G and B give Y the same
    // value and both chroma values 128.
    return {clampByte(y), clampByte(128 + (c.b - y) * kb), clampByte(128 + (c.r - y) * kr)};
}

void fillHalves(PixelBuffer& image, Rgb left, Rgb right) {
    const Ycc l = yccFromRgb(left), r = yccFromRgb(right);
    const int w = image.width(), h = image.height();
    for (int y = 0; y < h; ++y) {
        // Rows are found by the plane's stride, which may be larger than the visible width.
        std::uint8_t* row = image.baseAddressOfPlane(0) + std::size_t(y) * image.bytesPerRowOfPlane(0);
        for (int x = 0; x < w; ++x)
            row[x] = std::uint8_t(x < w / 2 ? l.y : r.y);
    }
    for (int y = 0; y < h / 2; ++y) {
        std::uint8_t* row = image.baseAddressOfPlane(1) + std::size_t(y) * image.bytesPerRowOfPlane(1);
        for (int x = 0; x < w / 2; ++x) {
            // Chroma pair x covers luma columns 2x and 2x + 1. At width 640, pair 159 (column 318)
            // is left and pair 160 (column 320) is right, in line with the luma edge.
            const Ycc& c = 2 * x < w / 2 ? l : r;
            row[2 * x] = std::uint8_t(c.cb);
            row[2 * x + 1] = std::uint8_t(c.cr);
        }
    }
}

std::shared_ptr<SampleBuffer> halvesSample(Rgb left, Rgb right, double time) {
    auto image = std::make_shared<PixelBuffer>(kCaptureWidth, kCaptureHeight);
    fillHalves(*image, left, right);
    return SampleBuffer::videoSample(image, time);
}

namespace {

// Encodes frameCount frames of width x height at fps losslessly (FFV1, planar 4:2:0); paint fills frame i's planes.
void encodeVideo(const std::string& path, int frameCount, int fps, int width, int height,
                 const std::function<void(int index, AVFrame& frame)>& paint) {
    // FFmpeg reports errors as negative values; this turns them into exceptions that name the file
    // and the step.
    auto check = [&](int status, const char* what) {
        if (status < 0)
            throw std::runtime_error(path + ": " + what + " failed");
    };
    AVFormatContext* format = nullptr;
    check(avformat_alloc_output_context2(&format, nullptr, nullptr, path.c_str()), "the muxer");
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
    if (!codec)
        throw std::runtime_error("no FFV1 encoder");
    AVStream* stream = avformat_new_stream(format, nullptr);
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->width = width;
    encoder->height = height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame, so a frame's index serves directly as its timestamp below.
    encoder->time_base = AVRational{1, fps};
    encoder->framerate = AVRational{fps, 1};
    // Some containers keep the codec's headers in the file header instead of the packets. The flag
    // has to be set before the encoder is opened.
    if (format->oformat->flags & AVFMT_GLOBALHEADER)
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(encoder, codec, nullptr), "the encoder");
    // Copied after opening, because opening the encoder can add extradata that the muxer needs.
    check(avcodec_parameters_from_context(stream->codecpar, encoder), "the stream parameters");
    // Only a wish: avformat_write_header() may choose another time base, which is why drain
    // rescales each packet.
    stream->time_base = encoder->time_base;
    stream->avg_frame_rate = AVRational{fps, 1};
    check(avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE), "opening the file");
    check(avformat_write_header(format, nullptr), "the header");

    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    // The allocation is sized from the format, width and height set just above.
    check(av_frame_get_buffer(frame, 0), "the frame");
    AVPacket* packet = av_packet_alloc();
    auto drain = [&] {
        // Ends when the encoder wants more input or, after the flush, has nothing left. One packet
        // object is enough, as writing it takes over its data and leaves it blank.
        while (avcodec_receive_packet(encoder, packet) == 0) {
            // At 30 fps, timestamp 15 becomes 500 if the muxer chose a time base of 1/1000.
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            check(av_interleaved_write_frame(format, packet), "writing a packet");
        }
    };
    for (int i = 0; i < frameCount; ++i) {
        // The encoder may still hold a reference to the previous picture; this gives the frame its
        // own buffer before paint changes it.
        check(av_frame_make_writable(frame), "the frame");
        paint(i, *frame);
        frame->pts = i;
        check(avcodec_send_frame(encoder, frame), "encoding");
        drain();
    }
    // A null frame tells the encoder to give up what it still holds. With no frames this is
    // skipped, and the file gets a header and a trailer only.
    if (frameCount > 0) {
        avcodec_send_frame(encoder, nullptr);
        drain();
    }
    // The trailer goes through format->pb, so it is written before that is closed.
    check(av_write_trailer(format), "the trailer");
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&encoder);
    avio_closep(&format->pb);
    avformat_free_context(format);
}

} // namespace

void writeVideo(const std::string& path, int frameCount, int fps, int width, int height,
                const std::function<Rgb(int)>& colourOf) {
    // Each frame is one flat colour. Unlike the interleaved plane in fillHalves(), Cb and Cr have
    // a plane each here, half as wide and half as high as Y.
    encodeVideo(path, frameCount, fps, width, height, [&](int index, AVFrame& frame) {
        const Ycc c = yccFromRgb(colourOf(index));
        for (int y = 0; y < height; ++y)
            std::memset(frame.data[0] + y * frame.linesize[0], c.y, width);
        for (int y = 0; y < height / 2; ++y) {
            std::memset(frame.data[1] + y * frame.linesize[1], c.cb, width / 2);
            std::memset(frame.data[2] + y * frame.linesize[2], c.cr, width / 2);
        }
    });
}

void writeGreyVideo(const std::string& path, int frameCount, int fps, int width, int height,
                    const std::function<void(int index, std::vector<std::uint8_t>& grey)>& paint) {
    // Tightly packed, width bytes to a row, and kept between frames: paint finds the previous
    // frame's pixels and may change just part of them. The first frame starts at zero.
    std::vector<std::uint8_t> grey(std::size_t(width) * height);
    encodeVideo(path, frameCount, fps, width, height, [&](int index, AVFrame& frame) {
        paint(index, grey);
        for (int y = 0; y < height; ++y)
            std::memcpy(frame.data[0] + y * frame.linesize[0], grey.data() + std::size_t(y) * width, width);
        for (int y = 0; y < height / 2; ++y) {
            // 128 is neutral chroma, so the picture shows the grey values without a tint.
            std::memset(frame.data[1] + y * frame.linesize[1], 128, width / 2);
            std::memset(frame.data[2] + y * frame.linesize[2], 128, width / 2);
        }
    });
}

void writeWav(const std::string& path, int frames, int sampleRate, int channels) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // Two bytes for each 16-bit sample: 44100 stereo frames make 176400 bytes.
    const std::uint32_t dataBytes = std::uint32_t(frames) * channels * 2;
    out.write("RIFF", 4);
    // The RIFF size leaves out its own eight-byte chunk header: 4 bytes for WAVE, 24 for the fmt
    // chunk and 8 for the data header make 36.
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    // A 16-byte format chunk, followed by format 1, which is uncompressed PCM.
    u32(16);
    u16(1);
    u16(std::uint16_t(channels));
    u32(std::uint32_t(sampleRate));
    u32(std::uint32_t(sampleRate * channels * 2));
    u16(std::uint16_t(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    // A ramp from 0 to 999 that repeats over the interleaved samples, so in stereo the left
    // channel gets the even values and the right one the odd values.
    for (int i = 0; i < frames * channels; ++i)
        u16(std::uint16_t(std::int16_t(i % 1000)));
}

void writePng(const std::string& path) {
    auto image = ui::Image::create(64, 48, ui::Image::Format::RGBX);
    if (!image || !image->writePNG(path))
        throw std::runtime_error(path + ": the PNG could not be written");
}

// ---- the scripted source

bool ScriptedSource::open(Error* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Refused attempts count as well.
    ++m_opens;
    if (m_failOpen) {
        // The refusal is used up here, so the next attempt succeeds.
        m_failOpen = false;
        return fail(error, m_openError);
    }
    m_open = true;
    // Lets read() wait again after an earlier interrupt(). Steps already queued are kept, so a
    // script can be pushed before opening.
    m_interrupted = false;
    return true;
}

CaptureSource::ReadResult ScriptedSource::read(SampleBuffer& sample, Error* error) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [&] { return m_interrupted || !m_steps.empty(); });
    // Interruption goes before queued steps; they stay in the queue and can be read after the next
    // open().
    if (m_interrupted)
        return ReadResult::Stopped;
    Step step = std::move(m_steps.front());
    m_steps.pop_front();
    // The step is now owned locally, so its fill function runs unlocked and may push further
    // steps.
    lock.unlock();
    // An empty fill function marks a failure step, as pushFailure() makes it.
    if (!step.fill) {
        fail(error, step.failure);
        return ReadResult::Failed;
    }
    step.fill(sample);
    return ReadResult::Sample;
}

void ScriptedSource::interrupt() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_interrupted = true;
    }
    m_wake.notify_all();
}

void ScriptedSource::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Does not wake a read() that is waiting; interrupt() does that.
    m_open = false;
}

void ScriptedSource::push(Step step) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_steps.push_back(std::move(step));
    }
    m_wake.notify_all();
}

void ScriptedSource::pushFrame(Rgb left, Rgb right) {
    // The sample passed to read() must already have an image buffer, since it is painted in place.
    push({[left, right](SampleBuffer& sample) { fillHalves(*sample.imageBuffer(), left, right); }, {}});
}

void ScriptedSource::pushAudio(int frames) {
    push({[frames](SampleBuffer& sample) {
              // Resizes the samples to the wanted count and sets each to 7; with one channel,
              // frames and samples are the same number.
              sample.mutableSamples().assign(std::size_t(frames), 7);
              sample.setAudioFormat(44100, 1);
          },
          {}});
}

void ScriptedSource::pushFailure(long code, const std::string& why) {
    push({{}, Error{kCaptureErrorDomain, code, {{"description", "scripted: " + why}}}});
}

void ScriptedSource::failNextOpen(Error error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failOpen = true;
    m_openError = std::move(error);
}

int ScriptedSource::openCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opens;
}

bool ScriptedSource::isOpen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
}

std::shared_ptr<CaptureDevice> scriptedDevice(const std::shared_ptr<ScriptedSource>& source) {
    // The factory returns this same object on every call and keeps it alive, so a test can go on
    // scripting the source the device uses.
    return CaptureDevice::deviceWithSourceFactory("scripted", source->mediaType(), [source] { return source; });
}

// ---- waiting

void Waiter::notify() {
    // Under the lock: a waiter that returns (and may go out of scope) does so only after the notification is over.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cv.notify_all();
}

bool Waiter::waitFor(const std::function<bool()>& predicate) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate runs with m_mutex held, so it must not call notify() on this waiter. It is
    // tested before waiting and after each wake; false comes back if it still fails after ten
    // seconds.
    return m_cv.wait_for(lock, std::chrono::seconds(10), predicate);
}

// ---- the simulated camera

FakeV4L2Io::FakeV4L2Io(Config config) : m_config(std::move(config)) {}

int FakeV4L2Io::open(const std::string&, int) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_config.exists) {
        errno = ENOENT;
        return -1;
    }
    ++m_open;
    // The first open gives 1001. These are not real descriptors and mean nothing to the system's
    // own calls.
    return 1000 + m_open;
}

int FakeV4L2Io::close(int) {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_open;
    return 0;
}

void FakeV4L2Io::paint(std::vector<std::uint8_t>& buffer) const {
    // Called from ioctl() with m_mutex held, on a buffer that VIDIOC_REQBUFS sized for the current
    // format.
    const Ycc c = yccFromRgb(m_config.colour);
    const std::uint32_t w = 640, h = 480, bpl = m_bytesPerLine;
    if (m_format == V4L2_PIX_FMT_NV12) {
        for (std::uint32_t y = 0; y < h; ++y)
            std::memset(buffer.data() + y * bpl, c.y, w);
        for (std::uint32_t y = 0; y < h / 2; ++y)
            for (std::uint32_t x = 0; x < w / 2; ++x) {
                // The interleaved chroma rows follow the h luma rows and use the same stride.
                buffer[(h + y) * bpl + 2 * x] = std::uint8_t(c.cb);
                buffer[(h + y) * bpl + 2 * x + 1] = std::uint8_t(c.cr);
            }
    } else {
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w / 2; ++x) {
                // Four bytes hold two pixels: each has its own Y, and they share one Cb and one
                // Cr.
                std::uint8_t* p = buffer.data() + y * bpl + 4 * x;
                p[0] = std::uint8_t(c.y), p[1] = std::uint8_t(c.cb), p[2] = std::uint8_t(c.y), p[3] = std::uint8_t(c.cr);
            }
    }
}

int FakeV4L2Io::ioctl(int, unsigned long request, void* argument) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before handling, so failed and unknown requests appear in requests() too.
    m_requests.push_back(request);
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(argument);
        std::memset(cap, 0, sizeof *cap);
        const std::uint32_t caps = m_config.captures ? V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING : V4L2_CAP_VIDEO_OUTPUT;
        // V4L2_CAP_DEVICE_CAPS announces that device_caps is filled in.
        cap->capabilities = caps | V4L2_CAP_DEVICE_CAPS;
        cap->device_caps = caps;
        return 0;
    }
    case VIDIOC_S_FMT: {
        auto* format = static_cast<v4l2_format*>(argument);
        auto& pix = format->fmt.pix;
        const bool has = std::find(m_config.formats.begin(), m_config.formats.end(), pix.pixelformat) !=
                         m_config.formats.end();
        // Like a V4L2 driver, this answers an unsupported format by changing it, not by failing,
        // so callers must read back what they got. A configured fallback comes first, then MJPEG
        // if no formats are listed, else the first listed.
        if (!has)
            pix.pixelformat = m_config.fallbackFormat ? m_config.fallbackFormat
                              : m_config.formats.empty() ? V4L2_PIX_FMT_MJPEG
                                                         : m_config.formats.front();
        pix.width = m_config.offeredWidth;
        pix.height = m_config.offeredHeight;
        // YUYV takes two bytes a pixel, so 640 pixels need at least 1280. The configured stride
        // can add padding but not go below this.
        const std::uint32_t minLine = pix.pixelformat == V4L2_PIX_FMT_YUYV ? 2 * pix.width : pix.width;
        pix.bytesperline = std::max(m_config.bytesPerLine, minLine);
        m_format = pix.pixelformat;
        m_bytesPerLine = pix.bytesperline;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* request = static_cast<v4l2_requestbuffers*>(argument);
        // With unpadded rows of 640 pixels, NV12 needs 640 * 480 * 3 / 2 = 460800 bytes and YUYV
        // 1280 * 480 = 614400.
        const std::size_t bytes = m_format == V4L2_PIX_FMT_NV12 ? std::size_t(m_bytesPerLine) * 480 * 3 / 2
                                                                : std::size_t(m_bytesPerLine) * 480;
        // Replaces the old buffers, so pointers from earlier mmap() calls no longer hold.
        m_buffers.assign(request->count, std::vector<std::uint8_t>(bytes));
        return 0;
    }
    case VIDIOC_QUERYBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        buffer->length = std::uint32_t(m_buffers.at(buffer->index).size());
        // The offset is only a key that mmap() divides by 4096 again: buffer 2 gets 8192, whatever
        // its length.
        buffer->m.offset = buffer->index * 4096;
        return 0;
    }
    case VIDIOC_QBUF:
        m_queued.push_back(static_cast<v4l2_buffer*>(argument)->index);
        return 0;
    case VIDIOC_DQBUF: {
        // Checked before the queue, so the loss shows even with buffers waiting. A value of 3
        // delivers three frames and fails the fourth call; a negative value turns this off.
        if (m_config.framesBeforeLoss >= 0 && m_delivered >= m_config.framesBeforeLoss) {
            errno = ENODEV;
            return -1;
        }
        if (m_queued.empty()) {
            // No buffer to fill is reported as a non-blocking device would report it.
            errno = EAGAIN;
            return -1;
        }
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        buffer->index = m_queued.front();
        m_queued.pop_front();
        paint(m_buffers[buffer->index]);
        buffer->bytesused = std::uint32_t(m_buffers[buffer->index].size());
        // m_delivered is still this frame's zero-based index here, so a shortFrame of 2 halves the
        // third frame's byte count.
        if (m_delivered == m_config.shortFrame)
            buffer->bytesused /= 2;
        // Times run at about 30 frames a second from second 5: frame 31 gets 6 s and 33333 us. The
        // remainder is at most 29, which keeps the microseconds below one second.
        buffer->timestamp.tv_sec = 5 + m_delivered / 30;
        buffer->timestamp.tv_usec = (m_delivered % 30) * 33333;
        ++m_delivered;
        return 0;
    }
    case VIDIOC_STREAMON:
        m_streaming = true;
        return 0;
    case VIDIOC_STREAMOFF:
        m_streaming = false;
        return 0;
    case VIDIOC_QUERYCTRL: {
        auto* query = static_cast<v4l2_queryctrl*>(argument);
        // Without a configured torch the control is unknown, both here and in VIDIOC_S_CTRL.
        if (!m_config.torch || query->id != V4L2_CID_FLASH_LED_MODE) {
            errno = EINVAL;
            return -1;
        }
        query->minimum = 0;
        // The highest menu entry is the torch mode, which tells the caller that it can be
        // selected.
        query->maximum = V4L2_FLASH_LED_MODE_TORCH;
        query->flags = 0;
        return 0;
    }
    case VIDIOC_S_CTRL: {
        auto* control = static_cast<v4l2_control*>(argument);
        if (!m_config.torch || control->id != V4L2_CID_FLASH_LED_MODE) {
            errno = EINVAL;
            return -1;
        }
        m_torch = control->value;
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

void* FakeV4L2Io::mmap(std::size_t length, int, std::int64_t offset) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::size_t index = std::size_t(offset / 4096);
    if (index >= m_buffers.size() || m_buffers[index].size() < length)
        return nullptr;
    ++m_mapped;
    // Points straight into the simulated buffer, so what paint() writes later is visible through
    // the mapping.
    return m_buffers[index].data();
}

int FakeV4L2Io::munmap(void*, std::size_t) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Just the count changes; the memory stays with m_buffers. The count returns to zero when each
    // mapping has been undone.
    --m_mapped;
    return 0;
}

int FakeV4L2Io::waitReadable(int, int wakeFd, int) {
    // A zero timeout makes this a look, not a wait: 0 if the wake descriptor has something to
    // report, otherwise 1 at once.
    pollfd wake{wakeFd, POLLIN, 0};
    if (::poll(&wake, 1, 0) > 0)
        return 0;
    return 1; // a frame is always ready
}

std::vector<unsigned long> FakeV4L2Io::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}
int FakeV4L2Io::openDescriptors() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
}
int FakeV4L2Io::mappedBuffers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mapped;
}
bool FakeV4L2Io::streaming() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streaming;
}
int FakeV4L2Io::torchMode() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_torch;
}

CaptureSource::ReadResult GreyCameraSource::read(SampleBuffer& sample, Error* error) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // This one wait both spaces the frames and listens for interrupt(): running out the interval
    // means a frame is due.
    if (m_cv.wait_for(lock, std::chrono::duration<double>(m_interval), [&] { return m_interrupted; }))
        return ReadResult::Stopped;
    // The exchange clears the shared flag as it reads it, so one request makes one read fail.
    if (m_failNext && m_failNext->exchange(false)) {
        if (error)
            *error = Error{kCaptureErrorDomain, kCaptureErrorDeviceLost, {{"description", "the camera went away"}}};
        return ReadResult::Failed;
    }
    auto& pixels = *sample.imageBuffer();
    // Fills whole rows, padding included.
    std::fill(pixels.baseAddressOfPlane(0), pixels.baseAddressOfPlane(0) + pixels.bytesPerRowOfPlane(0) * pixels.height(),
              m_grey);
    std::fill(pixels.baseAddressOfPlane(1),
              pixels.baseAddressOfPlane(1) + pixels.bytesPerRowOfPlane(1) * pixels.heightOfPlane(1), 128);
    // Times are counted, not measured: at an interval of 0.1 the first frame has 0.1 and the third
    // 0.3. Failed reads do not advance the count.
    sample.setPresentationTime(++m_frames * m_interval);
    return ReadResult::Sample;
}

void GreyCameraSource::interrupt() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interrupted = true;
    m_cv.notify_all();
}

} // namespace platform::media::testing
