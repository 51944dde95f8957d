/*
 * Generates synthetic pictures and tones and encodes them with FFmpeg into a fixed set of media
 * files, some deliberately cut, gapped or oddly timed. writeAll() describes each encoded file as a
 * FileSpec; writeFile() turns that into encoders, streams and a muxer and feeds painted frames and
 * sine samples through them. Output goes to a hidden name, which Replacing renames once the file
 * is closed. Order matters in writeAll(): the cut files are made from files written before them,
 * and the HLS folder must exist before its segments. Failures travel as exceptions, with FFmpeg's
 * codes converted by check().
 */
#include "tools/mediafixtures/mediafixtures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

namespace lumora::mediafixtures {

namespace {

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Only negative results are failures in FFmpeg. Positive ones pass, which matters for
// avformat_write_header(), whose success codes include a value above zero.
void check(int result, const std::string& what) {
    if (result < 0)
        throw std::runtime_error(what + ": " + avError(result));
}

// Fills the half-open rectangle from (x0, y0) up to but not including (x1, y1), in samples of this
// plane. x1 must not be below x0, since the difference is converted to an unsigned length.
void fillPlane(uint8_t* plane, int stride, int x0, int y0, int x1, int y1, uint8_t value) {
    for (int y = y0; y < y1; ++y)
        std::memset(plane + static_cast<ptrdiff_t>(y) * stride + x0, value, static_cast<size_t>(x1 - x0));
}

// Writes the frame number into the top luma rows as a row of square blocks, highest bit at the
// left: index 5 ends in high, low, high. Chroma is untouched, and a frame too small for all the
// blocks gets no stamp, the same size test by which readStamp() answers -1.
void stamp(AVFrame* frame, int index) {
    const int w = frame->width, h = frame->height;
    if (w < kStampBits * kStampBlock || h < kStampBlock)
        return;
    for (int bit = 0; bit < kStampBits; ++bit) {
        const bool one = (index >> (kStampBits - 1 - bit)) & 1;
        fillPlane(frame->data[0], frame->linesize[0], bit * kStampBlock, 0, (bit + 1) * kStampBlock, kStampBlock,
                  one ? kLumaHigh : kLumaLow);
    }
}

enum class Picture { Colour, AlphaTv, AlphaPc, DemoColour, DemoAlpha };

// The demo's clip, frame `index` of 30 a second: a ball bouncing across an evening sky over green hills, in a red
// frame; its alpha rounds the corners off (video range). What a person takes for a video at a glance.
void paintDemo(AVFrame* frame, int index, bool alpha) {
    const int w = frame->width, h = frame->height;
    const double t = index / 30.0;
    // The horizontal position swings between 0.15 and 0.85 of the width and the vertical one
    // between 0.25 and 0.70 of the height. At 320x240 the ball starts at (48, 60) with a radius of
    // 28.8.
    const double ballX = w * (0.15 + 0.7 * (0.5 - 0.5 * std::cos(t * 2.1)));
    const double ballY = h * (0.25 + 0.45 * std::fabs(std::sin(t * 3.3)));
    const double radius = h * 0.12;
    const double corner = h * 0.12;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* luma = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0] + x;
            if (alpha) {
                // Distance outside the rounded rectangle, 0 inside.
                const double dx = std::max(0.0, std::max(corner - x, x - (w - 1 - corner)));
                const double dy = std::max(0.0, std::max(corner - y, y - (h - 1 - corner)));
                // Signed distance to the rounded edge, negative inside. At 320x240 the corner is
                // 28.8, so pixel (0, 120) has dx 28.8 and gets 0, half coverage, while (1, 120)
                // gets -1 and is opaque. At (0, 0) it is about 11.9, fully clear.
                const double outside = std::hypot(dx, dy) - corner;
                const double a = std::clamp(0.5 - outside, 0.0, 1.0);
                *luma = static_cast<uint8_t>(kLumaLow + std::lround(a * (kLumaHigh - kLumaLow)));
                continue;
            }
            double r, g, b;
            // The crest moves between 0.72 and 0.84 of the height. Rows count downwards, so a
            // larger y lies below it.
            const double hill = h * (0.78 + 0.06 * std::sin(x * 0.03 + t * 1.5));
            // The order of the tests is the stacking order: the border covers the ball, the ball
            // covers the hills, and the sky takes what is left.
            if (x < 6 || y < 6 || x >= w - 6 || y >= h - 6) {
                r = 240, g = 60, b = 40; // the frame, coloured like every pixel of the clip
            } else if (std::hypot(x - ballX, y - ballY) < radius) {
                r = 250, g = 200, b = 40; // the ball
            } else if (y > hill) {
                r = 40, g = 150 + 40 * std::sin(x * 0.1), b = 60;
            } else {
                const double u = double(y) / h;
                r = 60 + 180 * u, g = 90 + 60 * u, b = 200 - 80 * u; // sky, blue to orange
            }
            *luma = static_cast<uint8_t>(std::lround(16 + 0.257 * r + 0.504 * g + 0.098 * b));
            // Chroma has one sample for each 2x2 block, taken here from the block's top left
            // pixel. The border colour 240, 60, 40 becomes Y 112, U 93, V 208.
            if (x % 2 == 0 && y % 2 == 0) {
                frame->data[1][(y / 2) * frame->linesize[1] + x / 2] =
                    static_cast<uint8_t>(std::lround(128 - 0.148 * r - 0.291 * g + 0.439 * b));
                frame->data[2][(y / 2) * frame->linesize[2] + x / 2] =
                    static_cast<uint8_t>(std::lround(128 + 0.439 * r - 0.368 * g - 0.071 * b));
            }
        }
    }
    // 128 is neutral chroma, so the alpha picture is plain grey and its value sits in luma alone.
    if (alpha) {
        fillPlane(frame->data[1], frame->linesize[1], 0, 0, (w + 1) / 2, (h + 1) / 2, 128);
        fillPlane(frame->data[2], frame->linesize[2], 0, 0, (w + 1) / 2, (h + 1) / 2, 128);
    }
}

// Paints frame `index` of the given kind into a planar 4:2:0 frame (chroma planes rounded up).
void paint(AVFrame* frame, int index, Picture kind) {
    // The demo pictures return before stamp() is reached, so they carry no frame number.
    if (kind == Picture::DemoColour || kind == Picture::DemoAlpha)
        return paintDemo(frame, index, kind == Picture::DemoAlpha);
    const int w = frame->width, h = frame->height;
    // Rounding up covers the last column and row of odd sizes: 321x241 has chroma planes of
    // 161x121. The left half is then 160 luma and 80 chroma samples wide, so both planes change
    // colour at the same place.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const int half = w / 2, chalf = half / 2;
    if (kind == Picture::Colour) {
        fillPlane(frame->data[0], frame->linesize[0], 0, 0, half, h, kColourLeft.y);
        fillPlane(frame->data[0], frame->linesize[0], half, 0, w, h, kColourRight.y);
        fillPlane(frame->data[1], frame->linesize[1], 0, 0, chalf, ch, kColourLeft.u);
        fillPlane(frame->data[1], frame->linesize[1], chalf, 0, cw, ch, kColourRight.u);
        fillPlane(frame->data[2], frame->linesize[2], 0, 0, chalf, ch, kColourLeft.v);
        fillPlane(frame->data[2], frame->linesize[2], chalf, 0, cw, ch, kColourRight.v);
    } else {
        const uint8_t opaque = kind == Picture::AlphaTv ? kLumaHigh : 255;
        const uint8_t clear = kind == Picture::AlphaTv ? kLumaLow : 0;
        fillPlane(frame->data[0], frame->linesize[0], 0, 0, half, h, opaque);
        fillPlane(frame->data[0], frame->linesize[0], half, 0, w, h, clear);
        fillPlane(frame->data[1], frame->linesize[1], 0, 0, cw, ch, 128);
        fillPlane(frame->data[2], frame->linesize[2], 0, 0, cw, ch, 128);
    }
    // Must come last, because the fills above cover the area of the blocks. The blocks use the
    // same two levels for both alpha ranges.
    stamp(frame, index);
}

// fps must be positive: it is the divisor of the encoder's time base and of Track::nextTime().
// With frames at 0 the track is set up but no picture is made.
struct VideoSpec {
    int width = 0, height = 0, fps = 30, frames = 0;
    AVCodecID codec = AV_CODEC_ID_H264;
    AVPixelFormat pixelFormat = AV_PIX_FMT_YUV420P;
    Picture picture = Picture::Colour;
};

struct AudioSpec {
    AVCodecID codec = AV_CODEC_ID_AAC;
    int sampleRate = 48000;
    int channels = 2;
    double seconds = 1.0;
    double frequency = 440.0;
};

// Streams are numbered in the order videos, then audios. In a file with colour, alpha and sound
// these are 0, 1 and 2, and dropPacket receives that number.
struct FileSpec {
    std::string path;
    const char* format = nullptr; // muxer name; null guesses from the path
    std::vector<VideoSpec> videos;
    std::vector<AudioSpec> audios;
    int64_t ptsOffsetFrames = 0;                  // added to every video timestamp (in frames); may be negative
    std::function<bool(int, int64_t)> dropPacket; // (stream, packet number) → leave the packet out
    // Leaves the rate unset on both the encoder and the stream. Timestamps still count in units of
    // 1/fps.
    bool omitFrameRate = false;
};

// Closes the output file before freeing the context, as avformat_free_context() does not do it. pb
// is still null when setup failed before the file was opened.
struct FormatContextCloser {
    void operator()(AVFormatContext* c) const {
        if (!c)
            return;
        if (c->pb)
            avio_closep(&c->pb);
        avformat_free_context(c);
    }
};

// Owns its encoder and frame and releases them in the destructor, so it is held by unique_ptr and
// must not be copied. The stream belongs to the format context.
struct Track {
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    int64_t produced = 0; // frames (video) or samples (audio) made so far
    int64_t total = 0;    // frames or samples to make
    int64_t packets = 0;  // packets seen from the encoder
    bool video = false;
    VideoSpec videoSpec;
    AudioSpec audioSpec;
    // For video one unit is one frame. Audio tracks leave it at 0.
    int64_t ptsOffset = 0; // in the encoder's time base
    bool flushed = false;

    ~Track() {
        av_frame_free(&frame);
        avcodec_free_context(&encoder);
    }
    // Start of the next frame in seconds, which makes tracks with different units comparable: 15
    // frames at 30 fps and 24000 samples at 48000 Hz both give 0.5.
    double nextTime() const {
        return video ? static_cast<double>(produced) / videoSpec.fps
                     : static_cast<double>(produced) / audioSpec.sampleRate;
    }
};

// Writes out what the encoder has ready. It is called after each frame sent, and again after the
// flush. EAGAIN means the encoder wants more input, EOF that a flushed encoder is empty; both end
// the loop normally.
void drainPackets(AVFormatContext* out, Track& track, int index, const FileSpec& spec) {
    AVPacket* packet = av_packet_alloc();
    for (;;) {
        const int r = avcodec_receive_packet(track.encoder, packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            break;
        check(r, "encoding");
        // Counted before the drop test and from zero, so number 10 is the eleventh packet and a
        // dropped packet still uses up its number. Later packets keep their own times, which
        // leaves a gap.
        const int64_t number = track.packets++;
        if (spec.dropPacket && spec.dropPacket(index, number)) {
            av_packet_unref(packet);
            continue;
        }
        // The offset is in the encoder's time base, so it has to be added before the rescaling
        // below. pts and dts move together to keep their order.
        if (packet->pts != AV_NOPTS_VALUE)
            packet->pts += track.ptsOffset;
        if (packet->dts != AV_NOPTS_VALUE)
            packet->dts += track.ptsOffset;
        // The muxer may have replaced the stream's time base while writing the header, so the
        // packet is converted to whatever it is now.
        av_packet_rescale_ts(packet, track.encoder->time_base, track.stream->time_base);
        packet->stream_index = index;
        const int w = av_interleaved_write_frame(out, packet);
        av_packet_unref(packet);
        check(w, "writing a packet");
    }
    av_packet_free(&packet);
}

// Builds the whole file: all encoders and streams first, then the header, the frames, the flush
// and the trailer. A missing encoder or rejected setting therefore throws before the output file
// is opened. On return or exception the tracks are freed before the format context, which closes
// the file.
void writeFile(const FileSpec& spec) {
    AVFormatContext* raw = nullptr;
    check(avformat_alloc_output_context2(&raw, nullptr, spec.format, spec.path.c_str()), "output context");
    std::unique_ptr<AVFormatContext, FormatContextCloser> out(raw);
    std::vector<std::unique_ptr<Track>> tracks;

    for (const VideoSpec& v : spec.videos) {
        auto track = std::make_unique<Track>();
        track->video = true;
        track->videoSpec = v;
        const AVCodec* codec = avcodec_find_encoder(v.codec);
        if (!codec)
            throw std::runtime_error("no encoder for " + std::string(avcodec_get_name(v.codec)));
        track->encoder = avcodec_alloc_context3(codec);
        AVCodecContext* c = track->encoder;
        c->width = v.width;
        c->height = v.height;
        c->pix_fmt = v.pixelFormat;
        // One tick is one frame, so a frame's pts is simply its number.
        c->time_base = AVRational{1, v.fps};
        if (!spec.omitFrameRate)
            c->framerate = AVRational{v.fps, 1};
        c->gop_size = v.fps;
        // Without B-frames packets leave in display order, which lets dropPacket pick a picture by
        // its packet number.
        c->max_b_frames = 0;
        c->thread_count = 1;
        // This pixel format means full range luma, and the encoder is told the same so that the
        // two do not disagree.
        if (v.pixelFormat == AV_PIX_FMT_YUVJ420P)
            c->color_range = AVCOL_RANGE_JPEG;
        if (v.codec == AV_CODEC_ID_H264) {
            // These are private options of the x264 encoder, and their results are not checked, so
            // a lack of them does not stop the run here. The fixed low quantiser keeps the flat
            // areas and stamps close to their painted levels.
            av_opt_set(c->priv_data, "preset", "ultrafast", 0);
            av_opt_set(c->priv_data, "tune", "zerolatency", 0);
            av_opt_set(c->priv_data, "qp", "12", 0);
        }
        // Formats such as MP4 and Matroska store the codec headers once, outside the packets. The
        // flag only works when set before avcodec_open2(), and the parameters are copied after it
        // because opening fills those headers in.
        if (out->oformat->flags & AVFMT_GLOBALHEADER)
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(c, codec, nullptr), "opening the video encoder");
        track->stream = avformat_new_stream(out.get(), nullptr);
        check(avcodec_parameters_from_context(track->stream->codecpar, c), "stream parameters");
        track->stream->time_base = c->time_base;
        if (!spec.omitFrameRate)
            track->stream->avg_frame_rate = AVRational{v.fps, 1};
        track->frame = av_frame_alloc();
        track->frame->format = c->pix_fmt;
        track->frame->width = v.width;
        track->frame->height = v.height;
        check(av_frame_get_buffer(track->frame, 0), "frame buffer");
        track->total = v.frames;
        track->ptsOffset = spec.ptsOffsetFrames;
        tracks.push_back(std::move(track));
    }
    for (const AudioSpec& a : spec.audios) {
        auto track = std::make_unique<Track>();
        track->audioSpec = a;
        const AVCodec* codec = avcodec_find_encoder(a.codec);
        if (!codec)
            throw std::runtime_error("no encoder for " + std::string(avcodec_get_name(a.codec)));
        track->encoder = avcodec_alloc_context3(codec);
        AVCodecContext* c = track->encoder;
        // Planar float has one plane for each channel, the layout the sample loop below writes.
        // Changing the format means changing that loop.
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->sample_rate = a.sampleRate;
        av_channel_layout_default(&c->ch_layout, a.channels);
        c->bit_rate = 64000 * a.channels;
        c->time_base = AVRational{1, a.sampleRate};
        if (out->oformat->flags & AVFMT_GLOBALHEADER)
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(c, codec, nullptr), "opening the audio encoder");
        track->stream = avformat_new_stream(out.get(), nullptr);
        check(avcodec_parameters_from_context(track->stream->codecpar, c), "stream parameters");
        track->stream->time_base = c->time_base;
        track->frame = av_frame_alloc();
        track->frame->format = c->sample_fmt;
        // The encoder dictates the block size when frame_size is set; zero means it accepts other
        // sizes, and then 1024 is used.
        track->frame->nb_samples = c->frame_size > 0 ? c->frame_size : 1024;
        track->frame->sample_rate = a.sampleRate;
        check(av_channel_layout_copy(&track->frame->ch_layout, &c->ch_layout), "channel layout");
        check(av_frame_get_buffer(track->frame, 0), "frame buffer");
        track->total = static_cast<int64_t>(std::llround(a.seconds * a.sampleRate));
        tracks.push_back(std::move(track));
    }

    check(avio_open(&out->pb, spec.path.c_str(), AVIO_FLAG_WRITE), "opening " + spec.path);
    AVDictionary* options = nullptr;
    // Muxers may otherwise shift the timestamps so that none is negative, which would undo the
    // offset.
    if (spec.ptsOffsetFrames < 0)
        out->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    check(avformat_write_header(out.get(), &options), "writing the header");
    av_dict_free(&options);

    // Frames go to the encoders in time order across tracks, so the muxer interleaves them closely.
    for (;;) {
        Track* next = nullptr;
        int nextIndex = -1;
        for (size_t i = 0; i < tracks.size(); ++i) {
            Track& t = *tracks[i];
            if (t.produced >= t.total)
                continue;
            // The strict comparison gives a tie to the earlier track. With 30 fps video and 48000
            // Hz sound in blocks of 1024, video starts at 0, sound follows at 0 and 0.021 s, then
            // video at 0.033 s.
            if (!next || t.nextTime() < next->nextTime()) {
                next = &t;
                nextIndex = static_cast<int>(i);
            }
        }
        if (!next)
            break;
        // The encoder may still hold a reference to the previous picture or samples. This gives
        // the frame its own buffer in that case, so refilling it cannot change data already sent.
        check(av_frame_make_writable(next->frame), "frame writable");
        if (next->video) {
            paint(next->frame, static_cast<int>(next->produced), next->videoSpec.picture);
            next->frame->pts = next->produced;
            next->produced += 1;
        } else {
            const AudioSpec& a = next->audioSpec;
            // Only the last block can be short: 3 s at 48000 Hz is 144000 samples, or 140 blocks
            // of 1024 and one of 640. Shrinking nb_samples is therefore never felt by a later
            // block.
            const int n = static_cast<int>(std::min<int64_t>(next->frame->nb_samples, next->total - next->produced));
            next->frame->nb_samples = n;
            for (int ch = 0; ch < a.channels; ++ch) {
                auto* samples = reinterpret_cast<float*>(next->frame->data[ch]);
                // The phase comes from the sample's number in the whole tone, not in the block, so
                // the wave runs on without clicks. All channels get the same wave at half of full
                // scale.
                for (int i = 0; i < n; ++i)
                    samples[i] =
                        static_cast<float>(0.5 * std::sin(2.0 * M_PI * a.frequency *
                                                          static_cast<double>(next->produced + i) / a.sampleRate));
            }
            next->frame->pts = next->produced;
            next->produced += n;
        }
        check(avcodec_send_frame(next->encoder, next->frame), "sending a frame");
        drainPackets(out.get(), *next, nextIndex, spec);
    }
    for (size_t i = 0; i < tracks.size(); ++i) {
        // A null frame tells the encoder that no more input follows, so it hands over what it
        // still holds. This must happen before the trailer, after which no packet can be added.
        check(avcodec_send_frame(tracks[i]->encoder, nullptr), "flushing");
        drainPackets(out.get(), *tracks[i], static_cast<int>(i), spec);
    }
    check(av_write_trailer(out.get()), "writing the trailer");
}

// Each output is written under a hidden name beside it (keeping its extension, which picks the muxer) and moved
// over the final name only once complete: a failed run (a full disk) leaves the earlier file and no partial one.
class Replacing {
public:
    // Only works out the name: out/hls/low.ts becomes out/hls/.partial-low.ts. Staying in the same
    // folder lets commit() finish with a plain rename.
    explicit Replacing(const std::string& path) : m_path(path) {
        const std::filesystem::path p(path);
        m_partial = (p.parent_path() / (".partial-" + p.filename().string())).string();
    }
    // Runs after a failure too, so errors are swallowed rather than thrown; the partial file may
    // not even exist.
    ~Replacing() {
        if (!m_done)
            std::filesystem::remove(m_partial, m_ignored);
    }
    const std::string& partial() const { return m_partial; }
    // The writer must have closed the file before this call. If the rename fails, m_done stays
    // false and the destructor removes the partial file.
    void commit() {
        std::error_code error;
        std::filesystem::rename(m_partial, m_path, error);
        if (error)
            throw std::runtime_error("cannot write " + m_path + ": " + error.message());
        m_done = true;
    }

private:
    std::string m_path, m_partial;
    bool m_done = false;
    std::error_code m_ignored;
};

void writeText(const std::string& to, const std::string& text) {
    Replacing file(to);
    // Binary mode keeps the newlines as given on every platform. The stream is closed before it is
    // tested, because an error such as a full disk may only show when the buffer is written out.
    std::ofstream out(file.partial(), std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + to + ": " + std::strerror(errno));
    file.commit();
}

// Keeps the leading part of a finished file, rounded down: 1001 bytes at 0.5 leave 500. The
// fraction should lie between 0 and 1, as a larger one would pad with zeros.
void truncateCopy(const std::string& from, const std::string& to, double fraction) {
    std::ifstream in(from, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * fraction));
    writeText(to, std::string(bytes.begin(), bytes.end()));
}

VideoSpec video(int w, int h, int fps, int frames, Picture picture, AVCodecID codec = AV_CODEC_ID_H264,
                AVPixelFormat format = AV_PIX_FMT_YUV420P) {
    VideoSpec v;
    v.width = w;
    v.height = h;
    v.fps = fps;
    v.frames = frames;
    v.picture = picture;
    v.codec = codec;
    v.pixelFormat = format;
    return v;
}

AudioSpec tone(AVCodecID codec, int rate, int channels, double seconds, double frequency) {
    AudioSpec a;
    a.codec = codec;
    a.sampleRate = rate;
    a.channels = channels;
    a.seconds = seconds;
    a.frequency = frequency;
    return a;
}

} // namespace

// Expects the layout stamp() paints. The rows are addressed through the stride, which may exceed
// the width because of padding.
int readStamp(const uint8_t* luma, int stride, int width, int height) {
    if (width < kStampBits * kStampBlock || height < kStampBlock)
        return -1;
    return readStampWith([&](int x, int y) { return luma[static_cast<ptrdiff_t>(y) * stride + x]; });
}

// Drives the last loop of writeAll(), where the extension of the name picks codec and container.
// The matching entries in fixtures() are written by hand and need the same change.
const std::vector<ToneFixture>& toneFixtures() {
    static const std::vector<ToneFixture> tones = {
        {"tone-stereo.mp3", 440.0, 3.0, 44100, 2},
        {"tone-mono.m4a", 1000.0, 3.0, 48000, 1},
        {"tone-51.m4a", 660.0, 3.0, 48000, 6},
    };
    return tones;
}

// Descriptions only: writeAll() does not read this list, so a fixture added or altered there has
// to be updated here as well.
const std::vector<FixtureInfo>& fixtures() {
    static const std::vector<FixtureInfo> list = {
        {"rgb.mp4", "640x480 colour, 30 fps, 6 s, stamped, with a 440 Hz AAC stereo tone"},
        {"alpha.mp4", "640x480 grey alpha in video range (16/235), 30 fps, 6 s, stamped"},
        {"alpha-pc.mp4", "640x480 grey alpha in full range (0/255), 30 fps, 6 s, stamped"},
        {"combined.mp4", "colour, alpha and sound in one file: 320x240, 30 fps, 2 s"},
        {"dropped-alpha.mp4", "as combined.mp4 with alpha packet 10 left out"},
        {"negative-pts.mp4", "320x240 colour, 15 fps, 1 s, timestamps starting five frames below zero"},
        {"odd-size.mkv", "321x241 ffv1 colour, 15 fps, 1 s"},
        {"oversized.mkv", "4096x2160 ffv1, two frames"},
        {"no-rate.mkv", "320x240 colour with a single frame: no frame rate can be measured"},
        {"cut.mkv", "rgb.mp4's first second remuxed to Matroska and cut in the middle"},
        {"cut.mp4", "rgb.mp4 cut at 60 % (its index comes last, so it cannot be opened)"},
        {"demo-video.mp4", "the demo's clip: 320x240, 30 fps, 3 s, a ball bouncing over hills in a red frame"},
        {"demo-alpha.mp4", "its alpha: opaque with rounded corners, video range"},
        {"hls/master.m3u8", "two HLS variants (320x240 at 200000, 640x480 at 800000), 30 fps, 8 s, stamped"},
        {"tone-stereo.mp3", "440 Hz, stereo MP3, 3 s"},
        {"tone-mono.m4a", "1000 Hz, mono AAC, 3 s"},
        {"tone-51.m4a", "660 Hz, 5.1 AAC, 3 s"},
    };
    return list;
}

// Files are finished one by one, so after a failure those already moved into place remain. The log
// level set first applies to FFmpeg in the whole process.
void writeAll(const std::string& directory) {
    av_log_set_level(AV_LOG_ERROR);
    std::error_code madeError;
    std::filesystem::create_directories(directory, madeError);
    if (madeError || !std::filesystem::is_directory(directory))
        throw std::runtime_error("cannot write into " + directory + ": " +
                                 (madeError ? madeError.message() : std::string("not a folder")));
    auto path = [&](const char* name) { return (std::filesystem::path(directory) / name).string(); };
    const int frames = static_cast<int>(kVideoFps * kVideoSeconds);
    // Takes the spec by value because its path is overwritten with the hidden name, which leaves
    // the caller's spec free for reuse. writeFile() has closed the file by the time commit() runs,
    // and errors are reported under the final name.
    auto write = [&](FileSpec spec, const char* name) {
        Replacing file(path(name));
        spec.path = file.partial();
        try {
            writeFile(spec);
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot write " + path(name) + ": " + e.what());
        }
        file.commit();
    };

    FileSpec rgb;
    rgb.videos = {video(kVideoWidth, kVideoHeight, kVideoFps, frames, Picture::Colour)};
    rgb.audios = {tone(AV_CODEC_ID_AAC, 48000, 2, kVideoSeconds, kVideoToneFrequency)};
    write(rgb, "rgb.mp4");
    FileSpec alpha;
    alpha.videos = {video(kVideoWidth, kVideoHeight, kVideoFps, frames, Picture::AlphaTv)};
    write(alpha, "alpha.mp4");
    FileSpec alphaPc;
    alphaPc.videos = {
        video(kVideoWidth, kVideoHeight, kVideoFps, frames, Picture::AlphaPc, AV_CODEC_ID_H264, AV_PIX_FMT_YUVJ420P)};
    write(alphaPc, "alpha-pc.mp4");

    FileSpec combined;
    combined.videos = {video(320, 240, 30, 60, Picture::Colour), video(320, 240, 30, 60, Picture::AlphaTv)};
    combined.audios = {tone(AV_CODEC_ID_AAC, 48000, 2, 2.0, kVideoToneFrequency)};
    write(combined, "combined.mp4");
    FileSpec dropped = combined;
    // Stream 1 is the alpha video, as it comes second in the list. At 30 fps the missing picture
    // is the one at 0.333 s.
    dropped.dropPacket = [](int stream, int64_t number) { return stream == 1 && number == 10; };
    write(dropped, "dropped-alpha.mp4");

    FileSpec negative;
    negative.format = "mp4";
    negative.videos = {video(320, 240, 15, 15, Picture::Colour)};
    // At 15 fps the first frame is at -0.333 s and the sixth at zero.
    negative.ptsOffsetFrames = -5;
    write(negative, "negative-pts.mp4");
    FileSpec odd;
    odd.format = "matroska";
    // FFV1 accepts odd dimensions in 4:2:0, where x264 asks for even ones.
    odd.videos = {video(321, 241, 15, 15, Picture::Colour, AV_CODEC_ID_FFV1)};
    write(odd, "odd-size.mkv");
    FileSpec oversized;
    oversized.format = "matroska";
    oversized.videos = {video(4096, 2160, 15, 2, Picture::Colour, AV_CODEC_ID_FFV1)};
    write(oversized, "oversized.mkv");
    FileSpec noRate;
    noRate.format = "matroska";
    noRate.videos = {video(320, 240, 15, 1, Picture::Colour)};
    noRate.omitFrameRate = true;
    write(noRate, "no-rate.mkv");

    FileSpec cutSource;
    cutSource.format = "matroska";
    cutSource.videos = {video(320, 240, 30, 30, Picture::Colour)};
    cutSource.audios = {tone(AV_CODEC_ID_AAC, 48000, 2, 1.0, kVideoToneFrequency)};
    write(cutSource, "cut-source.mkv");
    // Matroska stores its data in clusters as it goes, so the first half keeps a header and
    // readable packets. The source is deleted only after the copy is in place.
    truncateCopy(path("cut-source.mkv"), path("cut.mkv"), 0.5);
    std::filesystem::remove(path("cut-source.mkv"));
    // Needs rgb.mp4 finished above. The MP4 index is written by the trailer, so the missing last
    // 40 % takes it away.
    truncateCopy(path("rgb.mp4"), path("cut.mp4"), 0.6);

    // The demo's clip: a short generated video with motion, and its alpha.
    FileSpec demo;
    demo.videos = {video(320, 240, 30, 90, Picture::DemoColour)};
    write(demo, "demo-video.mp4");
    FileSpec demoAlpha;
    demoAlpha.videos = {video(320, 240, 30, 90, Picture::DemoAlpha)};
    write(demoAlpha, "demo-alpha.mp4");

    // Two HLS variants of one stamped clip, each a single MPEG-TS segment, under a master playlist.
    const std::filesystem::path hls = std::filesystem::path(directory) / "hls";
    // Has to come before the segments, since neither Replacing nor writeFile() creates folders.
    std::filesystem::create_directories(hls);
    struct HlsVariant {
        const char* name;
        int width, height, bandwidth;
    };
    const HlsVariant variants[] = {{"low", 320, 240, 200000}, {"high", 640, 480, 800000}};
    std::string master = "#EXTM3U\n#EXT-X-VERSION:3\n";
    for (const HlsVariant& v : variants) {
        FileSpec segment;
        segment.format = "mpegts";
        // Longer than one 4 s speed measurement of the decode thread, so that it can step up within one pass.
        segment.videos = {video(v.width, v.height, 30, 240, Picture::Colour)};
        write(segment, (std::string("hls/") + v.name + ".ts").c_str());
        writeText((hls / (std::string(v.name) + ".m3u8")).string(),
                  "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:8\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:8.0,\n" +
                      std::string(v.name) + ".ts\n#EXT-X-ENDLIST\n");
        // The bandwidth is the figure from the table, not one measured from the segment.
        master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(v.bandwidth) +
                  ",RESOLUTION=" + std::to_string(v.width) + "x" + std::to_string(v.height) + "\n" + v.name + ".m3u8\n";
    }
    // Written after both variants, so the master playlist is only put in place once the files it
    // names are.
    writeText((hls / "master.m3u8").string(), master);

    for (const ToneFixture& t : toneFixtures()) {
        FileSpec spec;
        const bool mp3 = std::string(t.name).ends_with(".mp3");
        spec.format = mp3 ? "mp3" : "mp4";
        spec.audios = {tone(mp3 ? AV_CODEC_ID_MP3 : AV_CODEC_ID_AAC, t.sampleRate, t.channels, t.seconds, t.frequency)};
        write(spec, t.name);
    }
}

} // namespace lumora::mediafixtures
