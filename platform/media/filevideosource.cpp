/*
 * Plays a video file as a capture source: FFmpeg demuxes and decodes it, and each frame is scaled
 * to NV12 in the caller's sample. open() goes as far as decoding the first frame and leaves it
 * pending in m_frame, so that read() hands it out before decoding another. At the end of the file
 * read() rewinds if looping is on and moves m_loopOffset forward, which keeps the times rising.
 * close() gives everything back and serves the destructor, a repeated open() and the refusals
 * alike.
 */
#include "platform/media/filevideosource.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace platform::media {

namespace {

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

// The sizes are compared first because their difference is unsigned and would wrap for a text
// shorter than the ending.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The container a file's first bytes show with some certainty, or "".
std::string probedContainer(const std::string& path) {
    // FFmpeg's probes may read past the given size, so the buffer needs zeroed padding behind the
    // 4096 bytes.
    std::vector<std::uint8_t> head(4096 + AVPROBE_PADDING_SIZE, 0);
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return "";
    const std::size_t got = std::fread(head.data(), 1, 4096, file);
    std::fclose(file);
    AVProbeData probe{};
    probe.filename = path.c_str();
    probe.buf = head.data();
    probe.buf_size = int(got);
    // On the way in this is a threshold: only a format that scores higher is returned, so a weak
    // guess ends as "".
    int score = AVPROBE_SCORE_RETRY;
    const AVInputFormat* format = av_probe_input_format2(&probe, 1, &score);
    return format && format->name ? format->name : "";
}

} // namespace

FileVideoSource::FileVideoSource(std::string path, Options options)
    : m_path(std::move(path)), m_options(options), m_pacer(options.paced) {}

FileVideoSource::~FileVideoSource() { close(); }

// Every message starts with the path, so it still makes sense away from the call that failed.
Error FileVideoSource::failure(long code, const std::string& why) const {
    return Error{kCaptureErrorDomain, code, {{"description", m_path + ": " + why}, {"path", m_path}}};
}

bool FileVideoSource::open(Error* error) {
    // Frees what an earlier open() left, and puts the stream, frame count and first time back to
    // their unset values.
    close();
    struct stat st {};
    // Any failure of stat gets this code, a denied directory for example; only the words tell the
    // cases apart.
    if (::stat(m_path.c_str(), &st) != 0)
        return fail(error, failure(kCaptureErrorNoSuchFile, errno == ENOENT ? "no such file" : std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return fail(error, failure(kCaptureErrorNotAVideo, "not a file"));
    if (st.st_size == 0)
        return fail(error, failure(kCaptureErrorNotAVideo, "the file is empty, not a video"));

    // On failure FFmpeg frees the context and sets m_format to null, so the returns just below
    // need no close().
    int status = avformat_open_input(&m_format, m_path.c_str(), nullptr, nullptr);
    if (status < 0) {
        // A file that clearly starts as a known container but cannot be opened ends before its first frame (or is
        // cut); anything else is no video at all.
        const std::string container = probedContainer(m_path);
        if (!container.empty())
            return fail(error, failure(kCaptureErrorNoFrames, "holds no video frames (a " + container +
                                                                  " file that ends before its first frame or is cut: " +
                                                                  avError(status) + ")"));
        return fail(error, failure(kCaptureErrorNotAVideo, "not a video (" + avError(status) + ")"));
    }
    // FFmpeg reads a lone picture as a one-frame video; a still image is no camera.
    const std::string container = m_format->iformat && m_format->iformat->name ? m_format->iformat->name : "";
    // A PNG, for example, is opened as "png_pipe". The name was copied into a string because
    // close() frees the format context before the message is built.
    if (container.rfind("image2", 0) == 0 || endsWith(container, "_pipe")) {
        close();
        return fail(error, failure(kCaptureErrorNotAVideo, "a still image (" + container + "), not a video"));
    }
    // Some containers say little about their streams up front, so FFmpeg reads ahead here to fill
    // in what the decoder and the frame rate need.
    status = avformat_find_stream_info(m_format, nullptr);
    if (status < 0) {
        close();
        return fail(error, failure(kCaptureErrorNotAVideo, "not a video (" + avError(status) + ")"));
    }
    const AVCodec* decoder = nullptr;
    m_stream = av_find_best_stream(m_format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (m_stream < 0 || !decoder) {
        close();
        return fail(error, failure(kCaptureErrorNotAVideo,
                                   m_stream == AVERROR_DECODER_NOT_FOUND ? "its video cannot be decoded"
                                                                         : "holds no video stream, not a video"));
    }
    AVStream* stream = m_format->streams[m_stream];
    // Sound files with cover art present the picture as a video stream, which would otherwise pass
    // as a video.
    if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) {
        close();
        return fail(error, failure(kCaptureErrorNotAVideo, "holds only a cover picture, not a video"));
    }
    m_codec = avcodec_alloc_context3(decoder);
    // The stream's parameters have to be in the context before avcodec_open2, since the decoder
    // sets itself up from them.
    if (!m_codec || avcodec_parameters_to_context(m_codec, stream->codecpar) < 0 ||
        avcodec_open2(m_codec, decoder, nullptr) < 0) {
        close();
        return fail(error, failure(kCaptureErrorNotAVideo, "its video cannot be decoded"));
    }
    // Seconds for one timestamp tick: with a time base of 1/1000, a timestamp of 100 is 0.1 s.
    m_timeBase = av_q2d(stream->time_base);
    const AVRational rate = av_guess_frame_rate(m_format, stream, nullptr);
    m_fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 30.0;
    // m_fps is later a divisor, spacing frames without timestamps and giving a pass its last
    // frame's length, so a rate outside 0.5 to 1000 is replaced.
    if (!(m_fps > 0.5 && m_fps < 1000))
        m_fps = 30.0;
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_frame || !m_packet) {
        close();
        return fail(error, failure(kCaptureErrorDeviceFailed, "out of memory"));
    }
    // A video without a single decodable frame is refused now rather than failing on the first read.
    if (!decodeNext()) {
        close();
        return fail(error, failure(kCaptureErrorNoFrames, "holds no video frames"));
    }
    m_havePending = true;
    m_pacer.reset();
    // close() leaves these two alone; without this a reopened file would carry on from the old
    // offset.
    m_loopOffset = 0;
    m_passLength = 0;
    return true;
}

// Puts the next frame into m_frame, or returns false at the end or on a decoder error. It asks the
// decoder first and feeds it a packet only when it wants one, since a packet may yield no frame or
// several.
bool FileVideoSource::decodeNext() {
    for (;;) {
        int status = avcodec_receive_frame(m_codec, m_frame);
        if (status == 0) {
            if (m_frame->width <= 0 || m_frame->height <= 0)
                continue;
            ++m_frameIndex;
            return true;
        }
        // EAGAIN asks for more input, which no longer exists once draining; any other status is
        // the end or an error.
        if (status != AVERROR(EAGAIN) || m_draining)
            return false;
        status = av_read_frame(m_format, m_packet);
        if (status < 0) {
            // Any read failure counts as the end of the file. The null packet then makes the
            // decoder release the frames it was holding back.
            m_draining = true;
            avcodec_send_packet(m_codec, nullptr);
            continue;
        }
        // The result is not looked at, so a packet the decoder rejects is passed over and reading
        // goes on.
        if (m_packet->stream_index == m_stream)
            avcodec_send_packet(m_codec, m_packet);
        av_packet_unref(m_packet);
    }
}

// Goes back to the start, trying a seek over the whole file if the stream's own is refused. The
// flush is essential: a drained decoder takes no packets until then. m_firstTime stays, so each
// pass is measured from the same zero.
bool FileVideoSource::rewind() {
    if (av_seek_frame(m_format, m_stream, 0, AVSEEK_FLAG_BACKWARD) < 0 &&
        avformat_seek_file(m_format, -1, INT64_MIN, 0, INT64_MAX, 0) < 0)
        return false;
    avcodec_flush_buffers(m_codec);
    m_draining = false;
    m_frameIndex = 0;
    return true;
}

CaptureSource::ReadResult FileVideoSource::read(SampleBuffer& sample, Error* error) {
    if (!m_codec) {
        fail(error, failure(kCaptureErrorDeviceFailed, "not open"));
        return ReadResult::Failed;
    }
    if (!m_havePending) {
        if (!decodeNext()) {
            if (!m_options.loop || !rewind() || !decodeNext()) {
                fail(error, failure(kCaptureErrorNoFrames, m_options.loop ? "cannot start again from the beginning"
                                                                          : "the video has ended"));
                return ReadResult::Failed;
            }
            // Three frames at 10 a second make a pass of 0.2 + 0.1 = 0.3 s, so the next pass
            // begins at 0.3.
            m_loopOffset += m_passLength;
        }
    }
    m_havePending = false;

    // The frame's time in the file: its timestamp, else its place at the file's rate.
    const std::int64_t pts = m_frame->best_effort_timestamp;
    // decodeNext() has already counted this frame, so the first one has index 1 and time 0.
    double fileTime = pts != AV_NOPTS_VALUE ? pts * m_timeBase : (m_frameIndex - 1) / m_fps;
    if (m_firstTime < 0)
        m_firstTime = fileTime;
    // Timestamps need not begin at 0; a file that starts at 1.4 s still plays from 0.
    fileTime -= m_firstTime;
    if (fileTime < 0)
        fileTime = 0;
    // The longest end seen so far, so timestamps that step back do not shorten the pass. The added
    // frame length keeps the last frame and the next pass's first from sharing a time.
    m_passLength = std::max(m_passLength, fileTime + 1.0 / m_fps);
    const double time = m_loopOffset + fileTime;

    // The wait comes before the scaling, so a stopped read leaves the sample untouched.
    if (!m_pacer.waitUntil(time))
        return ReadResult::Stopped;

    PixelBuffer& image = *sample.imageBuffer();
    // Reuses the scaler while sizes and format stay the same and replaces it when they change in
    // mid-file, so the returned pointer has to be stored. The picture is stretched to the sample's
    // size whatever its proportions.
    m_scaler = sws_getCachedContext(m_scaler, m_frame->width, m_frame->height, AVPixelFormat(m_frame->format),
                                    image.width(), image.height(), AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr,
                                    nullptr);
    if (!m_scaler) {
        fail(error, failure(kCaptureErrorNotAVideo, "its pictures cannot be converted"));
        return ReadResult::Failed;
    }
    // NV12 has two planes, luma and interleaved chroma; swscale takes arrays of four, so the rest
    // are null.
    std::uint8_t* planes[4] = {image.baseAddressOfPlane(0), image.baseAddressOfPlane(1), nullptr, nullptr};
    int strides[4] = {image.bytesPerRowOfPlane(0), image.bytesPerRowOfPlane(1), 0, 0};
    sws_scale(m_scaler, m_frame->data, m_frame->linesize, 0, m_frame->height, planes, strides);
    sample.setPresentationTime(time);
    return ReadResult::Sample;
}

// Reaches only the pacer: a read waiting there returns Stopped, while decoding under way runs to
// its end.
void FileVideoSource::interrupt() { m_pacer.interrupt(); }

// Can be called repeatedly or before any open(), as these calls accept null. The FFmpeg frees
// clear the pointers they are given, but sws_freeContext takes its pointer by value, so m_scaler
// is cleared by hand.
void FileVideoSource::close() {
    sws_freeContext(m_scaler);
    m_scaler = nullptr;
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_codec);
    if (m_format)
        avformat_close_input(&m_format);
    m_stream = -1;
    m_draining = false;
    m_havePending = false;
    m_frameIndex = 0;
    m_firstTime = -1;
}

} // namespace platform::media
