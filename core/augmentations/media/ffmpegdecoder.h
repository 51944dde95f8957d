#pragma once

// The media decoder of the streamed augmentations: opens one source through FFmpeg, groups its streams into
// bitrate variants, reads and orders packets, decodes them and converts pictures to planar YUV 4:2:0 or grey and
// sound to signed 16-bit interleaved PCM on request.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVDictionary;
struct AVIOContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwrContext;
struct SwsContext;

namespace orvanta::augmentations::ffmpeg {

enum StreamKind { kKindUnset = 0, kKindColour = 1, kKindAlpha = 2, kKindAudio = 3 };

// Largest picture the decoder accepts; larger video streams are left unused.
constexpr int kMaxVideoWidth = 1920;
constexpr int kMaxVideoHeight = 1088;

class Frame {
public:
    virtual ~Frame() = default;

    AVFrame* m_avFrame = nullptr; // the stream's decode frame, or its output frame once converted; not owned
    int64_t m_pts = 0;
    double m_time = -1.0;
    bool m_timed = false;
    int m_kind = kKindUnset;
    void* m_data = nullptr; // converted pixels or samples, owned
    size_t m_dataBytes = 0; // size of m_data
};

class VideoFrame : public Frame {
public:
    ~VideoFrame() override;

    int m_width = 0;
    int m_height = 0;
    int m_bytesPerPixel = 0;
    int m_pixelFormat = -1;
};

class AudioFrame : public Frame {
public:
    ~AudioFrame() override;

    int m_size = 0;
    int m_sampleRate = 0;
    int m_channels = 0;
};

class Stream {
public:
    Stream(AVFormatContext* formatContext, int index);
    virtual ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Decodes one packet (null: drain what the codec still holds at the end of the input). Returns a new frame
    // or null when the packet gave none.
    virtual Frame* decode(AVPacket* packet) = 0;

    int getBitrate() const;
    int64_t secondsToTimestamp(double seconds) const;
    // Seconds from the stream's start for a timestamp in its time base.
    double timeOf(int64_t pts) const;
    bool hasStartTime() const;
    AVStream* avStream() const;

    int m_kind = kKindUnset;
    AVFormatContext* m_formatContext;
    AVCodecContext* m_codecContext = nullptr; // owned
    int m_index;
    AVFrame* m_decodeFrame = nullptr; // owned
    int m_width = 0;
    int m_height = 0;

protected:
    // Hands the packet to the codec and takes one frame into m_decodeFrame; false when none is ready.
    bool sendAndReceive(AVPacket* packet);
    // Fills the common fields of a frame made from m_decodeFrame.
    void describe(Frame& frame, int64_t packetPts) const;

private:
    bool m_draining = false;
};

class VideoStream : public Stream {
public:
    VideoStream(AVFormatContext* formatContext, int index, int maxWidth, int maxHeight, bool grey);
    ~VideoStream() override;

    Frame* decode(AVPacket* packet) override;
    // Converts into a new buffer owned by the frame, packed without row padding.
    void convert(VideoFrame& frame);

    SwsContext* m_scaler = nullptr;
    AVFrame* m_outputFrame = nullptr;
    int m_outputWidth = 0;
    int m_outputHeight = 0;
    int m_outputFormat = 0;
};

class AudioStream : public Stream {
public:
    AudioStream(AVFormatContext* formatContext, int index);
    ~AudioStream() override;

    Frame* decode(AVPacket* packet) override;
    // Converts to 16-bit interleaved samples; more than two channels are mixed down to stereo.
    void convert(AudioFrame& frame);

    SwrContext* m_resampler = nullptr;
};

struct Variant {
    std::shared_ptr<Stream> video;
    std::shared_ptr<Stream> alpha;
    std::shared_ptr<Stream> audio;
    int bitrate = 0;
    int pixelCount = 0;
};

// Which sources a decoder may open. Local paths use the "file" protocol only and, when localRoot is set, must lie
// inside it; addresses must be HTTPS (plain HTTP only when allowPlainHttp). proxyForUrl, when set, gives the
// proxy for one address; it travels with that open only. Every file a source names (the playlists and segments of
// a local playlist) is held to the same rules as the source itself.
struct SourcePolicy {
    std::string localRoot;
    bool allowPlainHttp = false;
    std::function<std::string(const std::string& url)> proxyForUrl;
};
void setSourcePolicy(SourcePolicy policy);
SourcePolicy sourcePolicy();

class Decoder {
public:
    // interrupt, when given, is read by FFmpeg while it waits for input: once true, opening and reading stop.
    Decoder(const std::string& url, bool wantVideo, bool wantAudio, bool greyVideo, int maxWidth, int maxHeight,
            const std::atomic<bool>* interrupt = nullptr);
    virtual ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // The next frame (owned by the caller), or null at the end of the input.
    Frame* decodeNext();
    void convertVideoFrame(VideoFrame& frame);
    void convertAudioFrame(AudioFrame& frame);

    void selectBitrate(int bitrate);
    bool switchToBitrate(int bitrate);
    int nextHigherBitrate() const;
    int nextLowerBitrate() const;
    bool switchUp();
    bool switchDown();
    int activeBitrate() const;

    // Average frame rate of the current colour stream (0 when unknown) and its frame count (0 when unknown).
    double videoFrameRate() const;
    int64_t videoFrameCount() const;

    // While a source opens it may name at most this many files (itself, playlists, segments, keys), and it must be
    // open within this time: a playlist that names itself, or a source that never answers, ends with an error.
    static constexpr int kMaxFilesWhileOpening = 64;
    static constexpr std::chrono::seconds kMaxOpenTime{10};

    // Queue limits: beyond either, the oldest queued packet is dropped.
    static constexpr size_t kMaxQueuedPackets = 256;
    static constexpr size_t kMaxQueuedBytes = 8u << 20;

    struct PacketQueue {
        std::vector<AVPacket*> heap; // min-heap on dts
        size_t bytes = 0;
        bool empty() const { return heap.empty(); }
        int64_t topDts() const;
        void push(AVPacket* packet);
        AVPacket* pop();
        void clear();
    };

    std::map<int, Variant> m_variants;
    std::vector<std::shared_ptr<Stream>> m_streams;
    int m_bitrate = 0;
    Stream* m_videoStream = nullptr;
    Stream* m_alphaStream = nullptr;
    Stream* m_audioStream = nullptr;
    double m_lastVideoTime = -0.04;
    double m_lastAudioTime = -0.04;
    int m_lastDecodedKind = 0;
    int64_t m_pendingVideoDts;
    AVFormatContext* m_formatContext = nullptr;
    std::string m_url;
    PacketQueue m_videoPackets;
    PacketQueue m_alphaPackets;
    PacketQueue m_audioPackets;

private:
    AVPacket* takeQueuedPacket();
    void retry();
    Frame* drainCodecs();
    void release();
    static int interruptCallback(void* opaque);
    static int openNamedFile(AVFormatContext* context, AVIOContext** io, const char* url, int flags,
                             AVDictionary** options);
    // Throws when the open broke one of the policy's bounds, naming the bound.
    void checkOpenBounds() const;

    const std::atomic<bool>* m_interrupt;
    std::string m_localRoot;
    bool m_localSource = false;
    int (*m_defaultOpen)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) = nullptr;
    bool m_opening = false;
    int m_filesOpened = 0;
    std::chrono::steady_clock::time_point m_openDeadline;
    bool m_openTimedOut = false;
    bool m_tooManyFiles = false;
    std::string m_refusedUrl; // a file the source named that the policy refused
    bool m_drainedVideo = false;
    bool m_drainedAlpha = false;
    bool m_drainedAudio = false;
};

} // namespace orvanta::augmentations::ffmpeg
