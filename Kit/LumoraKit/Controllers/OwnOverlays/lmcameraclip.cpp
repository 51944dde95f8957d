/*
 * Answers a media chooser's camera request with a file: an MP4 clip or a PNG photo taken from the
 * frames of an LMAVCapture. record() admits one request at a time and hands the work to a worker
 * thread, which polls the capture for its latest frame and, for a clip, encodes through
 * ClipWriter. The path, or nullopt on failure, goes back through the main run loop, where the
 * capture is stopped if this recording started it and the next request is let in. The destructor
 * raises m_stop and joins the worker, so the worker may use the recorder directly.
 */
#include "Kit/LumoraKit/Controllers/OwnOverlays/lmcameraclip.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include "Kit/LumoraKit/Controllers/Capture/lmavcapture.h"
#include "platform/foundation/runloop.h"
#include "platform/media/capturesession.h"
#include "platform/ui/graphics.h"

namespace {

constexpr double kFirstFrameWait = 3.0; // seconds a camera may take to give its first frame

// A private, new file in folder with the suffix; none when it cannot be made.
std::optional<std::string> newFile(const std::string& folder, const char* suffix) {
    // The error is not checked here: if the folder cannot be made, mkstemps fails and the function
    // answers nullopt.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::string pattern = folder + "/camera-XXXXXX" + suffix;
    // mkstemps fills in the six X's inside pattern itself and needs the suffix length to find
    // them, 4 for ".mp4". It also creates the file, which reserves the name; the descriptor is
    // closed because the writers open the file again by path.
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(std::strlen(suffix)));
    if (fd < 0)
        return std::nullopt;
    ::close(fd);
    return pattern;
}

// The latest accepted frame once the camera gives one, waiting at most kFirstFrameWait.
platform::media::SampleBufferRef firstFrame(LMAVCapture& capture, const std::atomic<bool>& stop) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kFirstFrameWait);
    // Polls every 10 ms. A raised m_stop ends the wait early with null, so the destructor does not
    // have to sit out the full three seconds.
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
        auto sample = capture.lastVideoSampleBuffer();
        if (sample && platform::media::isAcceptedVideoSample(*sample))
            return sample;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

// Writes 640 x 480 NV12 frames as an MP4, one frame per call of next() until it answers null.
class ClipWriter {
public:
    // Also runs after an open() that failed halfway: the FFmpeg free calls accept null pointers.
    // The output file is closed separately because avformat_free_context leaves pb open.
    ~ClipWriter() {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_encoder);
        if (m_format) {
            if (m_format->pb)
                avio_closep(&m_format->pb);
            avformat_free_context(m_format);
        }
    }
    // Must succeed before add() or finish() is called, since both use the encoder, frame and
    // packet made here.
    bool open(const std::string& path, int width, int height, int fps) {
        if (avformat_alloc_output_context2(&m_format, nullptr, "mp4", path.c_str()) < 0 || !m_format)
            return false;
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
        if (!codec)
            return false;
        m_stream = avformat_new_stream(m_format, nullptr);
        m_encoder = avcodec_alloc_context3(codec);
        if (!m_stream || !m_encoder)
            return false;
        m_encoder->width = width;
        m_encoder->height = height;
        m_encoder->pix_fmt = AV_PIX_FMT_YUV420P;
        m_encoder->time_base = AVRational{1, fps};
        m_encoder->framerate = AVRational{fps, 1};
        // Asks for a constant quantiser of 4 instead of a target bit rate; FF_QP2LAMBDA converts
        // it to the lambda units that global_quality uses. add() repeats the value on each frame.
        m_encoder->flags |= AV_CODEC_FLAG_QSCALE;
        m_encoder->global_quality = FF_QP2LAMBDA * 4;
        // MP4 keeps the codec configuration in the file header, so the flag must be set before
        // avcodec_open2. The stream parameters are copied after opening, when the encoder has
        // produced that configuration.
        if (m_format->oformat->flags & AVFMT_GLOBALHEADER)
            m_encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(m_encoder, codec, nullptr) < 0 ||
            avcodec_parameters_from_context(m_stream->codecpar, m_encoder) < 0)
            return false;
        m_stream->time_base = m_encoder->time_base;
        if (avio_open(&m_format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(m_format, nullptr) < 0)
            return false;
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (!m_frame || !m_packet)
            return false;
        m_frame->format = AV_PIX_FMT_YUV420P;
        m_frame->width = width;
        m_frame->height = height;
        return av_frame_get_buffer(m_frame, 0) >= 0;
    }
    // Turns one NV12 sample into planar YUV 4:2:0 and encodes it. The size copied is the one given
    // to open(), so the sample must be at least that large.
    bool add(const platform::media::SampleBuffer& sample) {
        // The encoder may still hold a reference to the previous picture; this gives the frame a
        // buffer of its own before it is overwritten.
        if (av_frame_make_writable(m_frame) < 0)
            return false;
        const int w = m_frame->width, h = m_frame->height;
        // Rows are copied one by one because the sample and the frame may pad their rows
        // differently.
        for (int y = 0; y < h; ++y)
            std::memcpy(m_frame->data[0] + std::size_t(y) * m_frame->linesize[0],
                        sample.luma() + std::size_t(y) * sample.lumaBytesPerRow(), std::size_t(w));
        for (int y = 0; y < h / 2; ++y) {
            const std::uint8_t* pairs = sample.chroma() + std::size_t(y) * sample.chromaBytesPerRow();
            std::uint8_t* u = m_frame->data[1] + std::size_t(y) * m_frame->linesize[1];
            std::uint8_t* v = m_frame->data[2] + std::size_t(y) * m_frame->linesize[2];
            // NV12 stores U and V alternately, at half the resolution both ways. A 640-pixel row
            // has 320 pairs: bytes 6 and 7 go to u[3] and v[3].
            for (int x = 0; x < w / 2; ++x) {
                u[x] = pairs[2 * x];
                v[x] = pairs[2 * x + 1];
            }
        }
        // Timestamps count frames in units of 1/fps, so at 30 fps frame 30 falls at one second,
        // whatever time the sample was captured.
        m_frame->pts = m_count++;
        m_frame->quality = m_encoder->global_quality;
        return avcodec_send_frame(m_encoder, m_frame) >= 0 && drain();
    }
    // The null frame tells the encoder to give up what it still holds, so no add() may follow. The
    // trailer writes the index without which an MP4 cannot be played.
    bool finish() {
        if (avcodec_send_frame(m_encoder, nullptr) < 0 || !drain())
            return false;
        return av_write_trailer(m_format) >= 0;
    }
    int count() const { return static_cast<int>(m_count); }

private:
    bool drain() {
        for (;;) {
            const int got = avcodec_receive_packet(m_encoder, m_packet);
            // EAGAIN means the encoder wants another frame, EOF that it has been flushed; both end
            // the loop as success.
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                return true;
            if (got < 0)
                return false;
            // Writing the header may change the stream's time base. If a 10 fps clip gets 1/10240,
            // timestamp 3 becomes 3072.
            av_packet_rescale_ts(m_packet, m_encoder->time_base, m_stream->time_base);
            m_packet->stream_index = m_stream->index;
            if (av_interleaved_write_frame(m_format, m_packet) < 0)
                return false;
        }
    }

    AVFormatContext* m_format = nullptr;
    AVStream* m_stream = nullptr;
    AVCodecContext* m_encoder = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    std::int64_t m_count = 0;
};

} // namespace

std::shared_ptr<LMCameraClipRecorder> LMCameraClipRecorder::create(std::shared_ptr<LMAVCapture> capture,
                                                                   std::string folder, double seconds) {
    return std::make_shared<LMCameraClipRecorder>(std::move(capture), std::move(folder), seconds);
}

LMCameraClipRecorder::LMCameraClipRecorder(std::shared_ptr<LMAVCapture> capture, std::string folder, double seconds)
    : m_capture(std::move(capture)), m_folder(std::move(folder)), m_seconds(seconds) {}

LMCameraClipRecorder::~LMCameraClipRecorder() {
    m_stop = true;
    if (m_worker.joinable())
        m_worker.join();
}

// The chooser holds only a weak reference, so it does not keep the recorder alive; once the
// recorder is gone, requests are answered with nullopt. The recorder must already be owned by a
// shared_ptr.
void LMCameraClipRecorder::installOn(platform::ui::MediaChooser& chooser) {
    std::weak_ptr<LMCameraClipRecorder> weakSelf = weak_from_this();
    chooser.setCameraRecorder([weakSelf](const platform::ui::MediaChoiceRequest& request,
                                         std::function<void(std::optional<std::string>)> done) {
        if (auto self = weakSelf.lock())
            self->record(request, std::move(done));
        else
            platform::RunLoop::main()->perform([done] { done(std::nullopt); }, false);
    });
}

void LMCameraClipRecorder::installShared(const std::string& folder) {
    // This static is what keeps the shared recorder alive. Another folder replaces it, and letting
    // go of the old one may wait for its worker to stop.
    static std::shared_ptr<LMCameraClipRecorder> shared;
    if (shared && shared->m_folder == folder)
        return;
    shared = create(nullptr, folder);
    shared->installOn(*platform::ui::MediaChooser::shared());
}

void LMCameraClipRecorder::record(const platform::ui::MediaChoiceRequest& request,
                                  std::function<void(std::optional<std::string>)> done) {
    auto capture = m_capture ? m_capture : LMAVCapture::sharedAVCapture();
    // The exchange tests and claims the recorder in one step. It is skipped when there is no
    // capture, and a refused request leaves the flag to the recording that owns it.
    if (!capture || m_recording.exchange(true)) {
        platform::RunLoop::main()->perform([done] { done(std::nullopt); }, false);
        return;
    }
    // The previous worker has already posted its result, since that block clears m_recording, so
    // this wait is short. Assigning to a thread that is still joinable would end the program.
    if (m_worker.joinable())
        m_worker.join();
    m_capture = capture;
    // Only the latest recording is kept: the picker's receiver copies what it keeps.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder, ec))
        if (entry.path().filename().string().rfind("camera-", 0) == 0)
            std::filesystem::remove(entry.path(), ec);
    // True only if this recording started the capture; one that was already running is left
    // running afterwards.
    const bool startedCapture = !capture->isRunning() && capture->start();
    const bool video = request.cameraCaptureMode == platform::ui::ImagePickerCameraCaptureModeVideo;
    std::weak_ptr<LMCameraClipRecorder> weakSelf = weak_from_this();
    m_worker = std::thread([this, weakSelf, video, startedCapture, done = std::move(done)] {
        std::optional<std::string> path = video ? recordClip(startedCapture) : takePhoto();
        // The block may run after the recorder is destroyed, so it uses the weak reference, and
        // done is called either way. The flag is cleared before done, which lets the receiver ask
        // for another recording at once.
        platform::RunLoop::main()->perform(
            [weakSelf, startedCapture, path, done] {
                if (auto self = weakSelf.lock()) {
                    if (startedCapture)
                        self->m_capture->stop();
                    self->m_recording = false;
                }
                done(path);
            },
            false);
    });
}

std::optional<std::string> LMCameraClipRecorder::recordClip(bool) {
    auto first = firstFrame(*m_capture, m_stop);
    if (!first)
        return std::nullopt;
    auto path = newFile(m_folder, ".mp4");
    if (!path)
        return std::nullopt;
    bool ok = true;
    {
        // The inner scope closes the file before it is removed or its path is handed out.
        ClipWriter writer;
        ok = writer.open(*path, first->width(), first->height(), kFramesPerSecond);
        const int frames = std::max(1, static_cast<int>(m_seconds * kFramesPerSecond));
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; ok && i < frames && !m_stop.load(); ++i) {
            // Each frame is due at a time counted from the start, so encoding delays do not add
            // up: at 10 fps frame 5 is due at 0.5 s, however long the earlier ones took.
            std::this_thread::sleep_until(start + std::chrono::duration<double>(double(i) / kFramesPerSecond));
            auto sample = m_capture->lastVideoSampleBuffer();
            // Without an acceptable sample the first frame is repeated, which keeps the clip's
            // frame count and timing.
            if (!sample || !platform::media::isAcceptedVideoSample(*sample))
                sample = first;
            sample->imageBuffer()->lockBaseAddress();
            ok = writer.add(*sample);
            sample->imageBuffer()->unlockBaseAddress();
        }
        // A clip cut short by m_stop counts as failed, so its file is removed below.
        ok = ok && !m_stop.load() && writer.finish();
    }
    if (!ok) {
        ::unlink(path->c_str());
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> LMCameraClipRecorder::takePhoto() {
    // The frame itself is not used; waiting for it makes sure the camera has delivered before the
    // image is asked for.
    if (!firstFrame(*m_capture, m_stop))
        return std::nullopt;
    auto image = m_capture->lastSampleBufferImage(true);
    const auto png = image ? image->pngRepresentation() : std::vector<std::uint8_t>{};
    auto path = png.empty() ? std::nullopt : newFile(m_folder, ".png");
    if (!path)
        return std::nullopt;
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // Closing before the check brings out write errors that appear only when the buffer is
    // flushed.
    out.close();
    if (!out) {
        ::unlink(path->c_str());
        return std::nullopt;
    }
    return path;
}
