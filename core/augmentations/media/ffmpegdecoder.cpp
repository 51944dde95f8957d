/*
 * Decodes the colour, alpha and audio streams of one media source through FFmpeg, one frame per
 * call. The Decoder constructor checks the source against the process-wide policy, opens it and
 * groups its streams into variants by bitrate. decodeNext then reads packets, passes them through
 * queues ordered by dts where colour must be paired with alpha, and has the matching Stream decode
 * them. A returned frame borrows the picture or samples held by its stream, so it has to be
 * converted before that stream decodes again; conversion gives it a buffer of its own. One mutex,
 * shared by every Decoder, serialises the opening and closing of codecs and sources.
 */
#include "core/augmentations/media/ffmpegdecoder.h"

#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/common/thread.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace orvanta::augmentations::ffmpeg {

using vision::augmentationsLogger;
using vision::LOG_ERROR;
using vision::LOG_INFO;
using vision::LOG_SPAM;
using vision::LOG_WARNING;
using vision::Mutex;
using vision::ScopedLock;

namespace {

constexpr int kCodeFfmpeg = 30005;

// Process-wide and never destroyed: a decode thread may still be closing a codec while the process exits.
Mutex& codecMutex() {
    static Mutex* mutex = new Mutex;
    return *mutex;
}

// Guards currentPolicy(). Like the codec mutex it is never destroyed, so it can still be locked
// while the process exits.
std::mutex& policyMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// Touch this only with policyMutex() held. sourcePolicy() hands out a copy, so no caller keeps a
// reference past the lock.
SourcePolicy& currentPolicy() {
    static SourcePolicy* policy = new SourcePolicy;
    return *policy;
}

void ffmpegLogCallback(void*, int level, const char* format, va_list arguments) {
    // FFmpeg's level numbers grow with verbosity, so this drops debug and trace output and keeps
    // everything from verbose up to panic.
    if (level > AV_LOG_VERBOSE)
        return;
    char* text = nullptr;
    // vasprintf allocates the text with malloc, which is why it is released with std::free once it
    // has been copied.
    if (vasprintf(&text, format, arguments) < 0 || !text)
        return;
    std::string message = std::string("ffmpeg: ") + text;
    std::free(text);
    // FFmpeg messages usually carry their own line ending, which would leave blank lines in the
    // log.
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    augmentationsLogger.log(message, level == AV_LOG_VERBOSE ? LOG_SPAM : LOG_INFO, kCodeFfmpeg);
}

// The log callback and the network setup belong to the whole process, so they run once however
// many decoders are made, even from several threads.
void setUpOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback(ffmpegLogCallback);
        avformat_network_init();
    });
}

// The protocol FFmpeg would pick for url, or "" for a plain local path.
std::string schemeOf(const std::string& url) {
    size_t n = 0;
    while (n < url.size() &&
           (std::isalnum(static_cast<unsigned char>(url[n])) || url[n] == '+' || url[n] == '-' || url[n] == '.'))
        ++n;
    if (n > 0 && n < url.size() && url[n] == ':') {
        std::string scheme = url.substr(0, n);
        for (char& c : scheme)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return scheme;
    }
    // The subfile protocol puts a comma and its options straight after the name, so the colon test
    // above does not see it and it would pass for a local path.
    if (url.compare(0, 8, "subfile,") == 0)
        return "subfile";
    return "";
}

// Compares whole path components after links and ".." are resolved, not text prefixes: with root
// /media/a, the path /media/ab/x fails because "ab" differs from "a". A path that cannot be
// resolved counts as outside.
bool insideFolder(const std::string& path, const std::string& root) {
    std::error_code error;
    const auto canonicalRoot = std::filesystem::weakly_canonical(root, error);
    if (error)
        return false;
    const auto canonicalPath = std::filesystem::weakly_canonical(path, error);
    if (error)
        return false;
    auto r = canonicalRoot.begin();
    auto p = canonicalPath.begin();
    for (; r != canonicalRoot.end(); ++r, ++p) {
        if (r->empty())
            continue; // trailing separator
        if (p == canonicalPath.end() || *p != *r)
            return false;
    }
    // Something must be left of the path after the root, so the root folder itself is not inside.
    return p != canonicalPath.end();
}

// Options for one open: which protocols the source (and any playlist it names) may use, and its proxy.
AVDictionary* openOptions(const std::string& url) {
    // One copy of the policy serves the whole function, so a concurrent setSourcePolicy cannot
    // change it between the checks. Both refusals below throw before the first entry is set, so no
    // dictionary is lost. The caller frees the returned one.
    SourcePolicy policy = sourcePolicy();
    const std::string scheme = schemeOf(url);
    AVDictionary* options = nullptr;
    if (scheme.empty()) {
        if (!policy.localRoot.empty() && !insideFolder(url, policy.localRoot))
            throw std::runtime_error("FFMPEG: Source not allowed: " + url);
        // With only "file" on the list, FFmpeg itself turns down any other protocol that a local
        // playlist names.
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        return options;
    }
    // schemeOf has lowered the case already. A source written as "file:..." is refused here too,
    // since its scheme is not empty; local sources have to be given as plain paths.
    const bool plainHttp = scheme == "http" && policy.allowPlainHttp;
    if (scheme != "https" && !plainHttp)
        throw std::runtime_error("FFMPEG: Source not allowed: " + url);
    // Whether http joins the list depends on the policy and not on this url, so with
    // allowPlainHttp set an https playlist may name http segments.
    av_dict_set(&options, "protocol_whitelist",
                policy.allowPlainHttp ? "https,tls,tcp,crypto,hls,http" : "https,tls,tcp,crypto,hls", 0);
    if (policy.proxyForUrl) {
        const std::string proxy = policy.proxyForUrl(url);
        // An empty answer leaves the option unset, so FFmpeg's own default applies.
        if (!proxy.empty())
            av_dict_set(&options, "http_proxy", proxy.c_str(), 0);
    }
    return options;
}

const char* kindName(int kind) { return kind == kKindAudio ? "audio" : "video"; }

} // namespace

// Affects sources opened from now on. A Decoder that exists already keeps the local root it copied
// when it was constructed.
void setSourcePolicy(SourcePolicy policy) {
    std::lock_guard<std::mutex> lock(policyMutex());
    currentPolicy() = std::move(policy);
}

SourcePolicy sourcePolicy() {
    std::lock_guard<std::mutex> lock(policyMutex());
    return currentPolicy();
}

// ---- frames

VideoFrame::~VideoFrame() { av_free(m_data); }

// The buffer comes from std::malloc in AudioStream::convert, while VideoFrame's comes from
// av_malloc; each destructor must match its allocator. m_avFrame is borrowed from the stream and
// is not freed by either.
AudioFrame::~AudioFrame() { std::free(m_data); }

// ---- streams

Stream::Stream(AVFormatContext* formatContext, int index) : m_formatContext(formatContext), m_index(index) {
    AVStream* stream = formatContext->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        throw std::runtime_error("Could not find FFMPEG decoder");
    m_codecContext = avcodec_alloc_context3(codec);
    if (!m_codecContext)
        throw std::runtime_error("Could not open FFMPEG decoder");
    if (avcodec_parameters_to_context(m_codecContext, stream->codecpar) < 0) {
        // The destructor does not run for an object whose constructor throws, so the context has
        // to be freed by hand on each failure path from here on.
        avcodec_free_context(&m_codecContext);
        throw std::runtime_error("Could not open FFMPEG decoder");
    }
    // Packets reach the codec with timestamps in the stream's time base. The codec needs to know
    // it to adjust them, for example when it trims priming samples.
    m_codecContext->pkt_timebase = stream->time_base;
    int opened;
    {
        // Only opening and closing take this lock; sending packets and receiving frames run
        // without it, so decoders do not hold each other up while playing.
        ScopedLock lock(codecMutex());
        opened = avcodec_open2(m_codecContext, codec, nullptr);
    }
    if (opened < 0) {
        avcodec_free_context(&m_codecContext);
        throw std::runtime_error("Could not open FFMPEG decoder");
    }
    // One frame is reused for every decode of this stream. What describe() hands out points at it
    // and holds good only until the next decode.
    m_decodeFrame = av_frame_alloc();
    m_width = m_codecContext->width;
    m_height = m_codecContext->height;
}

// The format context is borrowed: Decoder destroys its streams first and closes the context
// afterwards.
Stream::~Stream() {
    {
        ScopedLock lock(codecMutex());
        avcodec_free_context(&m_codecContext);
    }
    av_frame_free(&m_decodeFrame);
}

AVStream* Stream::avStream() const { return m_formatContext->streams[m_index]; }

// The HLS demuxer tags each stream with the bitrate of its variant; 0 stands for a source without
// variants. Decoder's constructor reads the tag in the same way to build the keys of m_variants,
// so the two must stay in step or the lookups by activeBitrate() miss.
int Stream::getBitrate() const {
    const AVDictionaryEntry* entry = av_dict_get(avStream()->metadata, "variant_bitrate", nullptr, 0);
    return entry ? std::atoi(entry->value) : 0;
}

bool Stream::hasStartTime() const { return avStream()->start_time != AV_NOPTS_VALUE; }

// Counts from the stream's start time, or from 0 when it has none. With time base 1/90000 and
// start 180000, 1.5 seconds gives 180000 + 135000 = 315000. Fractions of a tick are cut off.
int64_t Stream::secondsToTimestamp(double seconds) const {
    const AVStream* s = avStream();
    const int64_t start = s->start_time == AV_NOPTS_VALUE ? 0 : s->start_time;
    return start + static_cast<int64_t>(seconds * s->time_base.den / s->time_base.num);
}

// The inverse of secondsToTimestamp: 315000 in that example gives 135000 / 90000 = 1.5. A pts
// before the start gives a negative time.
double Stream::timeOf(int64_t pts) const {
    const AVStream* s = avStream();
    const int64_t start = s->start_time == AV_NOPTS_VALUE ? 0 : s->start_time;
    return static_cast<double>((pts - start) * s->time_base.num) / s->time_base.den;
}

// Returns true when m_decodeFrame holds a new frame. A null packet means the input has ended: each
// such call takes one more frame the codec still holds, until it returns false.
bool Stream::sendAndReceive(AVPacket* packet) {
    if (!packet) {
        // The flush is sent once, on the first null packet; later calls only collect what is left.
        if (!m_draining) {
            m_draining = true;
            avcodec_send_packet(m_codecContext, nullptr);
        }
        return avcodec_receive_frame(m_codecContext, m_decodeFrame) == 0;
    }
    // A flushed codec accepts no more input, and nothing here resets it.
    if (m_draining)
        return false;
    int sent = avcodec_send_packet(m_codecContext, packet);
    if (sent == AVERROR(EAGAIN)) {
        // A frame is waiting: take it now and hand the packet over behind it.
        const bool got = avcodec_receive_frame(m_codecContext, m_decodeFrame) == 0;
        avcodec_send_packet(m_codecContext, packet);
        return got;
    }
    if (sent < 0)
        return false;
    // False is not always an error: a codec that reorders pictures takes several packets before it
    // gives the first frame.
    return avcodec_receive_frame(m_codecContext, m_decodeFrame) == 0;
}

// Fills the fields common to video and audio. The codec's best estimate of the timestamp comes
// first, then the packet's pts. When both are missing, m_time and m_timed keep their initial
// values. m_avFrame stays the property of the stream.
void Stream::describe(Frame& frame, int64_t packetPts) const {
    int64_t pts = m_decodeFrame->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE)
        pts = packetPts;
    frame.m_avFrame = m_decodeFrame;
    frame.m_pts = pts;
    // A negative timestamp (an edit list, encoder priming) is still a time of this stream.
    if (pts != AV_NOPTS_VALUE) {
        frame.m_time = timeOf(pts);
        frame.m_timed = hasStartTime();
    }
    frame.m_kind = m_kind;
}

namespace {

// Returns a ready scaler that the caller frees with sws_freeContext, or null on failure.
SwsContext* createScaler(int srcW, int srcH, int srcFormat, int dstW, int dstH, int dstFormat, int flags) {
    int srcRange = 0;
    switch (srcFormat) {
    // The J formats have the same memory layout as their plain counterparts but use the full
    // range, 0 to 255, where video range has luma from 16 to 235. They are passed on as the plain
    // format plus a range flag, so the scaler can bring them to video range.
    case AV_PIX_FMT_YUVJ420P:
        srcFormat = AV_PIX_FMT_YUV420P;
        srcRange = 1;
        break;
    case AV_PIX_FMT_YUVJ422P:
        srcFormat = AV_PIX_FMT_YUV422P;
        srcRange = 1;
        break;
    case AV_PIX_FMT_YUVJ444P:
        srcFormat = AV_PIX_FMT_YUV444P;
        srcRange = 1;
        break;
    case AV_PIX_FMT_YUVJ440P:
        srcFormat = AV_PIX_FMT_YUV440P;
        srcRange = 1;
        break;
    default:
        break;
    }
    SwsContext* scaler = sws_alloc_context();
    if (!scaler)
        return nullptr;
    av_opt_set_int(scaler, "sws_flags", flags, 0);
    av_opt_set_int(scaler, "srcw", srcW, 0);
    av_opt_set_int(scaler, "srch", srcH, 0);
    av_opt_set_int(scaler, "dstw", dstW, 0);
    av_opt_set_int(scaler, "dsth", dstH, 0);
    av_opt_set_int(scaler, "src_range", srcRange, 0);
    av_opt_set_int(scaler, "dst_range", 0, 0);
    av_opt_set_int(scaler, "src_format", srcFormat, 0);
    av_opt_set_int(scaler, "dst_format", dstFormat, 0);
    // The same matrix on both sides leaves the colour space alone, so only the range may change.
    // Brightness 0 is neutral, and 1 << 16 is 1.0 in 16.16 fixed point for contrast and
    // saturation.
    const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(scaler, coefficients, srcRange, coefficients, 0, 0, 1 << 16, 1 << 16);
    if (sws_init_context(scaler, nullptr, nullptr) < 0) {
        sws_freeContext(scaler);
        return nullptr;
    }
    return scaler;
}

} // namespace

VideoStream::VideoStream(AVFormatContext* formatContext, int index, int maxWidth, int maxHeight, bool grey)
    : Stream(formatContext, index) {
    // Each side is clamped by itself and a picture is never enlarged: 1280x720 under a limit of
    // 1920x1080 stays 1280x720.
    m_outputWidth = std::min(maxWidth, m_width);
    m_outputHeight = std::min(maxHeight, m_height);
    m_outputFormat = grey ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_YUV420P;
    // The scaler is built now, for one size and format, so both must be known before the first
    // picture is decoded. Throwing here still runs ~Stream, because the base part is complete, and
    // that closes the codec.
    if (m_width <= 0 || m_height <= 0 || m_codecContext->pix_fmt == AV_PIX_FMT_NONE)
        throw std::runtime_error("FFMPEG sws_getContext failed");
    m_scaler = createScaler(m_width, m_height, m_codecContext->pix_fmt, m_outputWidth, m_outputHeight, m_outputFormat,
                            SWS_BICUBIC);
    if (!m_scaler)
        throw std::runtime_error("FFMPEG sws_getContext failed");
    // Only carries plane pointers and line sizes for convert(). It never owns the pixels, so
    // freeing it leaves converted frames intact.
    m_outputFrame = av_frame_alloc();
}

VideoStream::~VideoStream() {
    av_frame_free(&m_outputFrame);
    sws_freeContext(m_scaler);
}

// Does no pixel work: the frame gets its timing and the output size, and the caller pays for
// scaling only if it goes on to call convert(). The caller owns the returned frame. Null means
// that this packet gave no picture.
Frame* VideoStream::decode(AVPacket* packet) {
    if (!sendAndReceive(packet))
        return nullptr;
    auto* frame = new VideoFrame;
    describe(*frame, packet ? packet->pts : AV_NOPTS_VALUE);
    frame->m_width = m_outputWidth;
    frame->m_height = m_outputHeight;
    frame->m_pixelFormat = m_decodeFrame->format;
    return frame;
}

// Fills m_data with a packed copy of the picture. A frame that already has data is left alone, and
// every early return leaves m_data null, which is how a caller can tell that there is no picture.
void VideoStream::convert(VideoFrame& frame) {
    AVFrame* source = frame.m_avFrame;
    if (!source || frame.m_data)
        return;
    // The picture must still be the one the codec was opened for; a stream that changes size mid-way is not
    // scaled with a scaler made for another size.
    if (source->width != m_width || source->height != m_height || source->format != m_codecContext->pix_fmt) {
        augmentationsLogger.getStream(LOG_WARNING, 0) << "Picture size changed in stream " << m_index << std::endl;
        return;
    }
    // Alignment 1 means rows without padding. For 640x360, YUV420P takes 230400 bytes of luma and
    // 2 * 57600 of chroma, 345600 in all; grey takes 230400.
    const int size =
        av_image_get_buffer_size(static_cast<AVPixelFormat>(m_outputFormat), m_outputWidth, m_outputHeight, 1);
    if (size <= 0)
        return;
    auto* buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size)));
    if (!buffer)
        return;
    // Lays the output planes over the new buffer, so the scaler writes straight into the memory
    // that the frame will own.
    av_image_fill_arrays(m_outputFrame->data, m_outputFrame->linesize, buffer,
                         static_cast<AVPixelFormat>(m_outputFormat), m_outputWidth, m_outputHeight, 1);
    sws_scale(m_scaler, source->data, source->linesize, 0, m_height, m_outputFrame->data, m_outputFrame->linesize);
    if (m_outputFormat == AV_PIX_FMT_GRAY8) {
        // swscale writes grey in full range whatever range is asked for; alpha pictures are read as video range
        // (16 transparent, 235 opaque), so map them back.
        static const auto videoRange = [] {
            std::array<uint8_t, 256> table{};
            // Adding 127 before dividing by 255 rounds to the nearest value: 0 gives 16, 128 gives
            // 16 + 110 = 126, and 255 gives 16 + 219 = 235.
            for (int v = 0; v < 256; ++v)
                table[v] = static_cast<uint8_t>(16 + (v * 219 + 127) / 255);
            return table;
        }();
        for (int i = 0; i < size; ++i)
            buffer[i] = videoRange[buffer[i]];
    }
    // From here the frame owns the buffer, and its destructor frees it.
    frame.m_data = buffer;
    frame.m_dataBytes = static_cast<size_t>(size);
    // m_outputFrame is shared by all frames of this stream, so these plane pointers describe this
    // picture only until the next convert(). m_data stays good for the life of the frame.
    frame.m_avFrame = m_outputFrame;
    // Whole-number division: the 640x360 YUV420P picture has 345600 / 230400 = 1.5 bytes per
    // pixel, which is stored as 1, the size of a luma sample.
    frame.m_bytesPerPixel = size / (m_outputWidth * m_outputHeight);
    frame.m_pixelFormat = m_outputFormat;
}

AudioStream::AudioStream(AVFormatContext* formatContext, int index) : Stream(formatContext, index) {}

AudioStream::~AudioStream() { swr_free(&m_resampler); }

Frame* AudioStream::decode(AVPacket* packet) {
    // The codec can take a packet with no data for the end of the input and start draining, after
    // which it would refuse the rest of the stream.
    if (packet && packet->size == 0)
        return nullptr;
    if (!sendAndReceive(packet))
        return nullptr;
    // A packet that holds several frames gives the last of them, as a codec's one-call decode would.
    if (packet) {
        AVFrame* later = av_frame_alloc();
        while (avcodec_receive_frame(m_codecContext, later) == 0)
            av_frame_move_ref(m_decodeFrame, later);
        av_frame_free(&later);
    }
    if (m_decodeFrame->nb_samples <= 0)
        return nullptr;
    auto* frame = new AudioFrame;
    describe(*frame, packet ? packet->pts : AV_NOPTS_VALUE);
    // Until convert() runs, this is the line size of the first plane in the codec's own sample
    // format. convert() replaces it with the size of the packed output.
    frame->m_size = m_decodeFrame->linesize[0];
    frame->m_sampleRate = m_decodeFrame->sample_rate;
    frame->m_channels = m_decodeFrame->ch_layout.nb_channels;
    return frame;
}

// Gives the frame interleaved 16-bit samples in mono or stereo at the source's own rate. As with
// video, each failure returns with m_data still null, and the local buffer is freed on the way
// out.
void AudioStream::convert(AudioFrame& frame) {
    AVFrame* source = frame.m_avFrame;
    if (!source || frame.m_data)
        return;
    const int inChannels = source->ch_layout.nb_channels;
    if (inChannels <= 0 || source->nb_samples <= 0 || source->sample_rate <= 0)
        return;
    // Mono stays mono, and anything with more than two channels is mixed down to stereo. 1024
    // stereo samples then need 1024 * 2 * 2 = 4096 bytes.
    const int outChannels = std::min(inChannels, 2);
    const int n = av_samples_get_buffer_size(nullptr, outChannels, source->nb_samples, AV_SAMPLE_FMT_S16, 1);
    if (n <= 0)
        return;
    auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
    if (!buffer)
        return;
    // Interleaved 16-bit sound with the same channel count has the output layout already, so it
    // needs no resampler. Planar 16-bit is a different format and takes the other branch.
    if (source->format == AV_SAMPLE_FMT_S16 && inChannels == outChannels) {
        std::memcpy(buffer, source->data[0], static_cast<size_t>(n));
    } else {
        if (!m_resampler) {
            AVChannelLayout inLayout{}; // copying into a layout frees what it held: start empty
            // Such a stream tells only how many channels it has. The mix needs to know which
            // speaker each one is, so the usual layout for that count is assumed.
            if (source->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                av_channel_layout_default(&inLayout, inChannels);
            else
                av_channel_layout_copy(&inLayout, &source->ch_layout);
            AVChannelLayout outLayout{};
            av_channel_layout_default(&outLayout, outChannels);
            const int made =
                swr_alloc_set_opts2(&m_resampler, &outLayout, AV_SAMPLE_FMT_S16, source->sample_rate, &inLayout,
                                    static_cast<AVSampleFormat>(source->format), source->sample_rate, 0, nullptr);
            // The resampler has taken its own copies, so both layouts can go whether or not it was
            // made.
            av_channel_layout_uninit(&inLayout);
            av_channel_layout_uninit(&outLayout);
            if (made < 0 || !m_resampler) {
                augmentationsLogger.getStream(LOG_ERROR, kCodeFfmpeg) << "Could not resample audio" << std::endl;
                // swr_free also sets the pointer to null, so the next frame tries again from the
                // start.
                swr_free(&m_resampler);
                std::free(buffer);
                return;
            }
            const int initialised = swr_init(m_resampler);
            if (initialised != 0) {
                augmentationsLogger.getStream(LOG_ERROR, kCodeFfmpeg)
                    << "Could not resample audio: " << initialised << std::endl;
                swr_free(&m_resampler);
                std::free(buffer);
                return;
            }
        }
        uint8_t* out[1] = {buffer};
        // Input and output rates are equal, so nb_samples is room enough for the output and
        // matches the n bytes allocated. extended_data is used because planar sound may have more
        // planes than data[] can hold.
        const int converted = swr_convert(m_resampler, out, source->nb_samples,
                                          const_cast<const uint8_t**>(source->extended_data), source->nb_samples);
        if (converted < 0) {
            augmentationsLogger.getStream(LOG_ERROR, kCodeFfmpeg)
                << "Could not resample audio: " << converted << std::endl;
            std::free(buffer);
            return;
        }
    }
    frame.m_data = buffer;
    frame.m_dataBytes = static_cast<size_t>(n);
    // Size and channel count now describe the converted buffer, while m_avFrame still points at
    // the codec's samples.
    frame.m_size = n;
    frame.m_channels = outChannels;
}

// ---- packet queues

int64_t Decoder::PacketQueue::topDts() const {
    // An empty queue reports the largest value, so it loses the comparison with a queue that holds
    // a packet.
    return heap.empty() ? std::numeric_limits<int64_t>::max() : heap.front()->dts;
}

namespace {
// The standard heap functions keep the greatest element in front; reversing the comparison puts
// the smallest dts there. A packet without a dts carries the lowest possible value and so comes
// first.
bool laterDts(const AVPacket* a, const AVPacket* b) { return a->dts > b->dts; }
} // namespace

// Takes ownership of the packet. When the queue is over a limit, the packet with the lowest dts
// goes, and that may be the one just pushed. A single packet larger than the byte limit is kept,
// since that limit applies only with more than one entry.
void Decoder::PacketQueue::push(AVPacket* packet) {
    heap.push_back(packet);
    std::push_heap(heap.begin(), heap.end(), laterDts);
    bytes += static_cast<size_t>(packet->size);
    // Bounded: a pair that never completes or a stream that never advances must not grow memory without end.
    while (heap.size() > kMaxQueuedPackets || (bytes > kMaxQueuedBytes && heap.size() > 1)) {
        AVPacket* oldest = pop();
        augmentationsLogger.getStream(LOG_WARNING, 0)
            << "Packet queue full, dropped packet at " << oldest->dts << std::endl;
        av_packet_free(&oldest);
    }
}

// Hands the packet with the lowest dts to the caller, who must free it; null when the queue is
// empty.
AVPacket* Decoder::PacketQueue::pop() {
    if (heap.empty())
        return nullptr;
    std::pop_heap(heap.begin(), heap.end(), laterDts);
    AVPacket* packet = heap.back();
    heap.pop_back();
    bytes -= static_cast<size_t>(packet->size);
    return packet;
}

void Decoder::PacketQueue::clear() {
    for (AVPacket* packet : heap)
        av_packet_free(&packet);
    heap.clear();
    bytes = 0;
}

// ---- decoder

int Decoder::interruptCallback(void* opaque) {
    // FFmpeg polls this during blocking input, and a nonzero result aborts the operation. The
    // deadline counts only while the source is being opened; after that only the caller's flag can
    // stop a read. m_openTimedOut lets checkOpenBounds tell a timeout from other failures.
    auto* decoder = static_cast<Decoder*>(opaque);
    if (decoder->m_opening && std::chrono::steady_clock::now() > decoder->m_openDeadline) {
        decoder->m_openTimedOut = true;
        return 1;
    }
    return decoder->m_interrupt && decoder->m_interrupt->load(std::memory_order_relaxed) ? 1 : 0;
}

// Every file FFmpeg opens for the source goes through here: the source itself, and whatever a playlist names.
int Decoder::openNamedFile(AVFormatContext* context, AVIOContext** io, const char* url, int flags,
                           AVDictionary** options) {
    auto* decoder = static_cast<Decoder*>(context->opaque);
    const std::string name = url ? url : "";
    std::string scheme = schemeOf(name);
    std::string path = name;
    // "file:/media/a" becomes "/media/a" and is then judged by the same rule as a plain path.
    if (scheme == "file") {
        path = name.substr(5);
        scheme.clear();
    }
    if (scheme.empty()) {
        // A remote source never reaches local files; a local one only those inside the root.
        const bool allowed =
            decoder->m_localSource && (decoder->m_localRoot.empty() || insideFolder(path, decoder->m_localRoot));
        if (!allowed) {
            // Only the first refusal is kept. It is recorded because a demuxer may pass over a
            // file it cannot open, and the error code would be lost; checkOpenBounds raises it
            // later.
            if (decoder->m_refusedUrl.empty())
                decoder->m_refusedUrl = name;
            return AVERROR(EPERM);
        }
    } else if (decoder->m_localSource) {
        // A local source may name local files only, so any other scheme is refused.
        if (decoder->m_refusedUrl.empty())
            decoder->m_refusedUrl = name;
        return AVERROR(EPERM);
    }
    // Counts only while opening, so a long playlist is not cut off during playback. Exactly
    // kMaxFilesWhileOpening files get through, and the next one is refused.
    if (decoder->m_opening && ++decoder->m_filesOpened > kMaxFilesWhileOpening) {
        decoder->m_tooManyFiles = true;
        return AVERROR(EPERM);
    }
    return decoder->m_defaultOpen(context, io, url, flags, options);
}

// Turns what the two callbacks recorded into an exception. It is called before the general FFmpeg
// error is reported, so that the actual cause reaches the caller.
void Decoder::checkOpenBounds() const {
    if (!m_refusedUrl.empty())
        throw std::runtime_error("FFMPEG: Source not allowed: " + m_refusedUrl);
    if (m_tooManyFiles)
        throw std::runtime_error("FFMPEG: Source names too many files: " + m_url);
    if (m_openTimedOut)
        throw std::runtime_error("FFMPEG: Source took too long to open: " + m_url);
}

Decoder::Decoder(const std::string& url, bool wantVideo, bool wantAudio, bool greyVideo, int maxWidth, int maxHeight,
                 const std::atomic<bool>* interrupt)
    : m_pendingVideoDts(std::numeric_limits<int64_t>::min()), m_url(url), m_interrupt(interrupt) {
    if (!wantVideo && !wantAudio)
        throw std::invalid_argument("Invalid parameters to decoder constructor");
    setUpOnce();
    // Both fields must be set before avformat_open_input, because openNamedFile already reads them
    // for the source itself.
    m_localRoot = sourcePolicy().localRoot;
    m_localSource = schemeOf(url).empty();
    // Throws for a source the policy does not allow, at a point where there is no context to free
    // yet.
    AVDictionary* options = openOptions(url);
    m_formatContext = avformat_alloc_context();
    if (!m_formatContext) {
        av_dict_free(&options);
        throw std::runtime_error("FFMPEG: Could not allocate context");
    }
    // Counted in microseconds, so stream probing looks at no more than about one second of media.
    m_formatContext->max_analyze_duration = 1000000;
    m_formatContext->interrupt_callback.callback = interruptCallback;
    m_formatContext->interrupt_callback.opaque = this;
    m_formatContext->opaque = this;
    // FFmpeg's own open function is kept, and openNamedFile passes on to it each file it allows.
    m_defaultOpen = m_formatContext->io_open;
    m_formatContext->io_open = openNamedFile;
    m_opening = true;
    // One deadline covers both opening the input and probing its streams; m_opening stays true
    // until the two are done.
    m_openDeadline = std::chrono::steady_clock::now() + kMaxOpenTime;
    int opened;
    {
        ScopedLock lock(codecMutex());
        opened = avformat_open_input(&m_formatContext, url.c_str(), nullptr, &options);
    }
    // FFmpeg takes out the options it used and leaves the rest in the dictionary, so it must be
    // freed after success and failure alike.
    av_dict_free(&options);
    if (opened != 0) { // avformat_open_input frees the context on failure
        m_opening = false;
        checkOpenBounds();
        char reason[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(opened, reason, sizeof reason);
        throw std::runtime_error("FFMPEG: Could not open video " + url + ": " + reason);
    }
    try {
        int found;
        {
            // Probing may open codecs of its own, so it takes the same lock as Stream does.
            ScopedLock lock(codecMutex());
            found = avformat_find_stream_info(m_formatContext, nullptr);
        }
        m_opening = false;
        // Comes before the test of the result, because probing can succeed although a file named
        // by the source was refused.
        checkOpenBounds();
        if (found < 0)
            throw std::runtime_error("FFMPEG: Could not extract stream info from " + url);
        // A still image opens as a one-picture stream; as a video it would only end at once.
        const std::string format = m_formatContext->iformat ? m_formatContext->iformat->name : "";
        // FFmpeg names its single-image demuxers after the image type, such as png_pipe. The
        // length test keeps the subtraction from going below zero.
        if (format == "image2" || (format.size() > 5 && format.compare(format.size() - 5, 5, "_pipe") == 0 &&
                                   format != "yuv4mpegpipe"))
            throw std::runtime_error("FFMPEG: Could not open video " + url + ": an image (" +
                                     m_formatContext->iformat->long_name + "), not a video");

        // Indexed by FFmpeg's stream number, so decodeNext can look a packet's stream up directly.
        // Streams that are not used keep a null entry.
        m_streams.resize(m_formatContext->nb_streams);
        for (unsigned j = 0; j < m_formatContext->nb_streams; ++j) {
            AVStream* avStream = m_formatContext->streams[j];
            // Everything starts switched off. selectBitrate turns on only streams that belong to a
            // variant, so the refused ones stay off and cost no reading.
            avStream->discard = AVDISCARD_ALL;
            const AVDictionaryEntry* entry = av_dict_get(avStream->metadata, "variant_bitrate", nullptr, 0);
            const int b = entry ? std::atoi(entry->value) : 0;
            Variant& variant = m_variants[b];
            variant.bitrate = b;
            const AVMediaType type = avStream->codecpar->codec_type;
            std::shared_ptr<Stream> made;
            if (wantVideo && type == AVMEDIA_TYPE_VIDEO) {
                const int w = avStream->codecpar->width, h = avStream->codecpar->height;
                if (w <= maxWidth && h <= maxHeight) {
                    // Within a variant the order decides: the first video stream is colour and the
                    // second is alpha. Alpha is always decoded as grey, whatever greyVideo says.
                    if (!variant.video) {
                        made = std::make_shared<VideoStream>(m_formatContext, j, maxWidth, maxHeight, greyVideo);
                        made->m_kind = kKindColour;
                        variant.video = made;
                        auto* video = static_cast<VideoStream*>(made.get());
                        variant.pixelCount = video->m_outputWidth * video->m_outputHeight;
                    } else if (!variant.alpha) {
                        made = std::make_shared<VideoStream>(m_formatContext, j, maxWidth, maxHeight, true);
                        made->m_kind = kKindAlpha;
                        variant.alpha = made;
                    } else {
                        augmentationsLogger.getStream(LOG_WARNING, 0)
                            << "Unexpected video stream: idx " << j << ", id " << avStream->id << std::endl;
                    }
                } else {
                    augmentationsLogger.getStream(LOG_WARNING, 0)
                        << "Over-sized video stream: idx " << j << ", id " << avStream->id << std::endl;
                }
            } else if (wantAudio && type == AVMEDIA_TYPE_AUDIO) {
                if (!variant.audio) {
                    made = std::make_shared<AudioStream>(m_formatContext, j);
                    made->m_kind = kKindAudio;
                    variant.audio = made;
                } else {
                    augmentationsLogger.getStream(LOG_WARNING, 0)
                        << "Unexpected audio stream: idx " << j << ", id " << avStream->id << std::endl;
                }
            } else {
                augmentationsLogger.getStream(LOG_WARNING, 0)
                    << "Unexpected stream: idx " << j << ", id " << avStream->id << std::endl;
            }
            m_streams[j] = made;
        }
        // Variants made only for streams that were all refused carry nothing.
        for (auto it = m_variants.begin(); it != m_variants.end();) {
            if (!it->second.video && !it->second.alpha && !it->second.audio)
                it = m_variants.erase(it);
            else
                ++it;
        }
        // The map is sorted by bitrate, so playback starts with the lowest and switchUp climbs
        // from there. A source without a usable stream is not an error here.
        if (!m_variants.empty()) {
            const Variant& first = m_variants.begin()->second;
            m_videoStream = first.video.get();
            m_alphaStream = first.alpha.get();
            m_audioStream = first.audio.get();
            selectBitrate(first.bitrate);
            augmentationsLogger.getStream(LOG_INFO, 0) << "Starting with bitrate " << first.bitrate << std::endl;
        }
    } catch (...) {
        // ~Decoder does not run when the constructor throws, so the context and the streams are
        // released by hand.
        release();
        throw;
    }
}

Decoder::~Decoder() { release(); }

// The order matters. The plain pointers go first because they point into the shared streams. The
// streams go before the format context they refer to, and before the lock below is taken, since
// ~Stream takes the same mutex itself.
void Decoder::release() {
    m_videoStream = m_alphaStream = m_audioStream = nullptr;
    m_variants.clear();
    m_streams.clear();
    m_videoPackets.clear();
    m_alphaPackets.clear();
    m_audioPackets.clear();
    if (m_formatContext) {
        ScopedLock lock(codecMutex());
        avformat_close_input(&m_formatContext);
    }
}

// Switches off the variants above the wanted bitrate and leaves those at or below it on. With 500,
// 1000 and 2000, choosing 1000 while 500 plays drops only the packets of 2000, so 500 goes on
// until decodeNext changes over.
void Decoder::selectBitrate(int bitrate) {
    m_bitrate = bitrate;
    for (auto& [b, variant] : m_variants) {
        const AVDiscard level = b > bitrate ? AVDISCARD_ALL : AVDISCARD_DEFAULT;
        for (const auto& stream : {variant.video, variant.alpha, variant.audio})
            if (stream)
                stream->avStream()->discard = level;
    }
}

// Only asks for the switch. decodeNext makes it when the new stream delivers, and until then
// activeBitrate() reports the old one. A bitrate without a variant changes nothing and returns
// false.
bool Decoder::switchToBitrate(int bitrate) {
    if (!m_variants.count(bitrate))
        return false;
    selectBitrate(bitrate);
    return true;
}

int Decoder::activeBitrate() const {
    if (m_videoStream)
        return m_videoStream->getBitrate();
    return m_audioStream ? m_audioStream->getBitrate() : 0;
}

// 0 means there is nothing higher. With variants 500, 1000 and 2000 and 1000 active, upper_bound
// skips 1000 itself and gives 2000.
int Decoder::nextHigherBitrate() const {
    auto it = m_variants.upper_bound(activeBitrate());
    return it == m_variants.end() ? 0 : it->first;
}

// In the same example lower_bound finds 1000, and the entry before it is 500. 0 means there is
// nothing lower.
int Decoder::nextLowerBitrate() const {
    auto it = m_variants.lower_bound(activeBitrate());
    return it == m_variants.begin() ? 0 : std::prev(it)->first;
}

bool Decoder::switchUp() {
    const int b = nextHigherBitrate();
    return b != 0 && switchToBitrate(b);
}

bool Decoder::switchDown() {
    const int b = nextLowerBitrate();
    return b != 0 && switchToBitrate(b);
}

double Decoder::videoFrameRate() const {
    if (!m_videoStream)
        return 0.0;
    const AVRational rate = m_videoStream->avStream()->avg_frame_rate;
    // FFmpeg leaves the rate at zero when it does not know it; testing both parts also avoids a
    // division by zero.
    return rate.num == 0 || rate.den == 0 ? 0.0 : av_q2d(rate);
}

int64_t Decoder::videoFrameCount() const {
    if (!m_videoStream)
        return 0;
    const AVStream* stream = m_videoStream->avStream();
    if (stream->nb_frames > 0)
        return stream->nb_frames;
    // Containers without a frame count: estimate from the duration.
    const double fps = videoFrameRate();
    // Rounds up so that a partial last frame counts: 900900 ticks at 1/90000 are 10.01 seconds, at
    // 30 fps 300.3 frames, reported as 301. The duration of the container, in its own unit, is the
    // next choice, and 0 means unknown.
    if (fps > 0 && stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        return static_cast<int64_t>(std::ceil(static_cast<double>(stream->duration) * av_q2d(stream->time_base) * fps));
    if (fps > 0 && m_formatContext->duration != AV_NOPTS_VALUE && m_formatContext->duration > 0)
        return static_cast<int64_t>(std::ceil(static_cast<double>(m_formatContext->duration) / AV_TIME_BASE * fps));
    return 0;
}

// Gives the next packet to decode, which the caller must free, or null when more input has to be
// read first.
AVPacket* Decoder::takeQueuedPacket() {
    if (m_alphaStream && m_lastDecodedKind == kKindColour) {
        // The colour frame just returned waits for the alpha packet of the same dts.
        if (m_alphaPackets.empty()) {
            augmentationsLogger.getStream(LOG_SPAM, 0)
                << "Waiting for alpha packet at " << m_pendingVideoDts << std::endl;
            return nullptr;
        }
        // With a pending colour dts of 3000, an alpha packet at 3000 completes the pair, one at
        // 2000 is dropped as too old, and one at 4000 shows that the right one will not come.
        const int64_t dts = m_alphaPackets.topDts();
        if (dts == m_pendingVideoDts)
            return m_alphaPackets.pop();
        if (dts < m_pendingVideoDts) {
            augmentationsLogger.getStream(LOG_INFO, 0) << "Missed rgb packet at " << dts << std::endl;
            AVPacket* stale = m_alphaPackets.pop();
            av_packet_free(&stale);
            return nullptr;
        }
        // The alpha packet of this pair is lost: give the pair up and keep the later alpha packet for its own
        // colour frame, so that playback goes on instead of waiting for ever.
        augmentationsLogger.getStream(LOG_INFO, 0) << "Missed alpha packet at " << m_pendingVideoDts << std::endl;
        m_lastDecodedKind = 0;
    }
    const int64_t videoDts = m_videoPackets.topDts();
    const int64_t audioDts = m_audioPackets.topDts();
    if (m_videoPackets.empty() && m_audioPackets.empty())
        return nullptr;
    // The lower dts goes first, and on a tie audio does.
    if (videoDts < audioDts)
        return m_videoPackets.pop();
    return m_audioPackets.pop();
}

// Seeks to the last time delivered for each stream in use, so that reading can go on after an
// error; alpha shares the time of the colour video. Frames that come round a second time are
// dropped by the stale test in decodeNext.
void Decoder::retry() {
    augmentationsLogger.getStream(LOG_INFO, 0) << "Retrying decoding for " << m_url << std::endl;
    for (const auto& stream : m_streams) {
        if (!stream)
            continue;
        const double time = stream->m_kind == kKindAudio ? m_lastAudioTime : m_lastVideoTime;
        av_seek_frame(m_formatContext, stream->m_index, stream->secondsToTimestamp(time), 0);
    }
}

Frame* Decoder::drainCodecs() {
    // Frames the codecs still hold at the end of the input, colour before its alpha.
    for (;;) {
        Stream* stream = nullptr;
        if (m_videoStream && !m_drainedVideo && !(m_alphaStream && m_lastDecodedKind == kKindColour))
            stream = m_videoStream;
        else if (m_alphaStream && !m_drainedAlpha)
            stream = m_alphaStream;
        else if (m_audioStream && !m_drainedAudio)
            stream = m_audioStream;
        if (!stream)
            return nullptr;
        Frame* frame = stream->decode(nullptr);
        // No frame means this codec is empty. Its flag takes it out of the choice, and the loop
        // moves on to the next stream.
        if (!frame) {
            (stream == m_videoStream   ? m_drainedVideo
             : stream == m_alphaStream ? m_drainedAlpha
                                       : m_drainedAudio) = true;
            // No alpha is left for the waiting colour frame, so the wait ends and colour can be
            // chosen again.
            if (stream == m_alphaStream)
                m_lastDecodedKind = 0;
            continue;
        }
        m_lastDecodedKind = stream->m_kind;
        if (frame->m_kind == kKindColour && frame->m_time <= m_lastVideoTime) {
            delete frame;
            continue;
        }
        if (frame->m_kind == kKindColour)
            m_lastVideoTime = frame->m_time;
        else if (frame->m_kind == kKindAudio)
            m_lastAudioTime = frame->m_time;
        return frame;
    }
}

// Returns the next frame, owned by the caller, or null when the input has ended or the interrupt
// flag is set. Packets that give no frame to deliver are used up inside the loop. Each call may
// retry once after a read error, and a further failed read in the same call throws.
Frame* Decoder::decodeNext() {
    bool retried = false;
    for (;;) {
        AVPacket* packet = takeQueuedPacket();
        const bool fromQueue = packet != nullptr;
        if (!packet) {
            packet = av_packet_alloc();
            const int read = av_read_frame(m_formatContext, packet);
            if (read < 0) {
                av_packet_free(&packet);
                // A segment the policy refused ends the playback with that error, not as a short file.
                checkOpenBounds();
                // An interrupted read also fails, but the caller asked for it, so it ends quietly
                // instead of starting a retry.
                const bool interrupted = m_interrupt && m_interrupt->load(std::memory_order_relaxed);
                if (interrupted)
                    return nullptr;
                if (retried)
                    throw std::runtime_error("FFMPEG retried and failed.");
                if (read != AVERROR_EOF) {
                    retry();
                    retried = true;
                    continue;
                }
                // End of input: a colour frame still waiting for its alpha gives the pair up.
                if (m_alphaStream && m_lastDecodedKind == kKindColour && m_alphaPackets.empty())
                    m_lastDecodedKind = 0;
                packet = takeQueuedPacket();
                if (!packet) {
                    if (m_lastDecodedKind == kKindColour && m_alphaStream)
                        continue; // the queued alpha packet was stale; look again
                    return drainCodecs();
                }
            }
        }
        const int index = packet->stream_index;
        Stream* stream = index >= 0 && index < static_cast<int>(m_streams.size()) ? m_streams[index].get() : nullptr;
        // A packet without a pts, or from a stream without a start time, cannot be placed on the
        // common clock, so it is dropped, as are packets of streams not in use.
        if (!stream || !stream->hasStartTime() || packet->pts == AV_NOPTS_VALUE) {
            av_packet_free(&packet);
            continue;
        }
        const double t = stream->timeOf(packet->pts);
        const int vb = stream->getBitrate();
        const int kind = stream->m_kind;
        bool current, pairingDue, ahead;
        PacketQueue* queue;
        // pairingDue marks a packet that continues the alternation: colour after an alpha, or the
        // alpha with the dts of the last colour packet. ahead marks one at least two seconds past
        // the last time delivered for the other kind: with audio at 4.0, colour at 6.0 is ahead
        // and colour at 5.9 is not.
        if (kind == kKindColour) {
            current = stream == m_videoStream;
            pairingDue = m_lastDecodedKind == kKindAlpha;
            ahead = t >= m_lastAudioTime + 2.0;
            queue = &m_videoPackets;
        } else if (kind == kKindAlpha) {
            current = stream == m_alphaStream;
            pairingDue = packet->dts == m_pendingVideoDts;
            ahead = t >= m_lastAudioTime + 2.0;
            queue = &m_alphaPackets;
        } else {
            current = stream == m_audioStream;
            pairingDue = false;
            ahead = t >= m_lastVideoTime + 2.0;
            queue = &m_audioPackets;
        }
        bool pendingSwitch = false;
        if (!current) {
            // Belongs to a variant that is neither playing nor asked for.
            if (vb != m_bitrate) {
                av_packet_free(&packet);
                continue;
            }
            // Audio changes over on the first packet of the new stream, as there is no key frame
            // to wait for.
            if (kind == kKindAudio) {
                augmentationsLogger.getStream(LOG_INFO, 0)
                    << "Switched to audio stream " << index << " with bitrate " << vb << std::endl;
                m_audioStream = stream;
            } else {
                pendingSwitch = true;
            }
        }
        // A packet from the queue has had its turn chosen and must be decoded, or it would go
        // round for ever. In a source with alpha, other packets pass through the queues unless
        // they continue a pair.
        const bool decodeNow = pairingDue || fromQueue || (!ahead && !m_alphaStream);
        if (!decodeNow) {
            queue->push(packet);
            continue;
        }
        // Noted before decoding and even if no picture comes out, so the alpha packet of the same
        // dts follows into its own codec and the two codecs stay in step.
        if (kind == kKindColour)
            m_pendingVideoDts = packet->dts;
        m_lastDecodedKind = kind;
        Frame* frame = stream->decode(packet);
        // The codec keeps its own reference to the data if it still needs it.
        av_packet_free(&packet);
        if (!frame) {
            augmentationsLogger.getStream(LOG_SPAM, 0) << "decoding failed" << std::endl;
            continue;
        }
        if (pendingSwitch) {
            // Decoding the new stream from the middle would show pictures built on missing
            // references. Its frames are thrown away until a key frame, and the old stream stays
            // current until then.
            if (!frame->m_avFrame->key_frame) {
                delete frame;
                continue;
            }
            augmentationsLogger.getStream(LOG_INFO, 0)
                << "Switched to " << kindName(kind) << " stream " << index << " with bitrate " << vb << std::endl;
            (kind == kKindColour ? m_videoStream : m_alphaStream) = stream;
        }
        const double frameTime = frame->m_time;
        // Colour and audio must move forward, so an equal time is stale. Alpha may equal the last
        // video time because its colour frame has just set it: after colour at 2.0, alpha at 2.0
        // passes while a second colour frame at 2.0 is dropped.
        const bool stale = kind == kKindColour  ? frameTime <= m_lastVideoTime
                           : kind == kKindAlpha ? frameTime < m_lastVideoTime
                                                : frameTime <= m_lastAudioTime;
        if (stale) {
            delete frame;
            continue;
        }
        if (kind == kKindColour)
            m_lastVideoTime = frameTime;
        else if (kind == kKindAudio)
            m_lastAudioTime = frameTime;
        return frame;
    }
}

// Call this before the next decodeNext, which may overwrite the picture that the frame borrows.
// The kind picks the stream, because colour and alpha each have their own scaler and output
// format.
void Decoder::convertVideoFrame(VideoFrame& frame) {
    Stream* stream = frame.m_kind == kKindAlpha ? m_alphaStream : m_videoStream;
    if (stream)
        static_cast<VideoStream*>(stream)->convert(frame);
}

// The same order of calls holds here: convert first, then ask for the next frame.
void Decoder::convertAudioFrame(AudioFrame& frame) {
    if (m_audioStream)
        static_cast<AudioStream*>(m_audioStream)->convert(frame);
}

} // namespace orvanta::augmentations::ffmpeg
