/*
 * Prepares overlay pictures and video thumbnails and runs the work around them: uploads,
 * placeholders kept on the device, their later conversion, lists, edits, deletions and trigger
 * images. The create functions check their input, fill a new action with operations or child
 * actions, and in many cases return null when the input cannot be used. Results come back through
 * operationDidFinishWithResult and doActionDidFinishWithResult, which compare the finished step
 * with pointers kept in members and queue the next one. Adding an overlay goes from the service to
 * the database and, for local-only overlays, on to a data file. Converting a placeholder reads it,
 * uploads its data, finds the nimbos that show it, polls until the service is done and then edits
 * those nimbos, so the order of the steps matters.
 */
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"

#include <cairo.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libswscale/swscale.h>
}

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmdboperations.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"

using platform::ui::Image;
using platform::ui::ImageContext;

namespace {

// This bounds the longer side only; the other side follows in proportion.
constexpr int kOverlayImageMaxSide = 512;

// An opaque or clear copy of the image at the size (in pixels, scale 1).
std::shared_ptr<Image> redrawn(const Image& image, int width, int height, bool opaque) {
    ImageContext context({static_cast<float>(width), static_cast<float>(height)}, opaque, 1);
    context.context().drawImage(image, {0, 0, static_cast<float>(width), static_cast<float>(height)});
    return context.image();
}

// Pictures larger than 512 pixels on their longer side shrink to it; the orientation is drawn into the pixels.
std::shared_ptr<Image> overlayPicture(const std::shared_ptr<Image>& image) {
    const int width = image->pixelWidth(), height = image->pixelHeight();
    const int longer = std::max(width, height);
    // The factor never exceeds 1, so small pictures are not enlarged. A picture of 2048 by 1024
    // pixels gets 0.25 and becomes 512 by 256.
    const double factor = longer > kOverlayImageMaxSide ? double(kOverlayImageMaxSide) / longer : 1.0;
    const auto size = image->size();
    // The pixel counts describe the stored raster and size() the picture as shown, so a difference
    // in width means a quarter turn. For 4000 by 3000 pixels shown as portrait, size times scale
    // is 3000 wide, the sides are exchanged, and with a factor of 0.128 the result is 384 by 512.
    // A turned square is not noticed, but its sides need no exchange.
    const bool sideways = size.width * image->scale() != width;
    int outW = int(std::lround((sideways ? height : width) * factor));
    int outH = int(std::lround((sideways ? width : height) * factor));
    // Only an upright picture that already fits is returned as the same object. A small turned one
    // is still redrawn at its own size, so that its orientation ends up in the pixels.
    if (factor == 1.0 && image->orientation() == platform::ui::ImageOrientation::Up)
        return image;
    // A very thin picture can round to nothing: 2000 by 1 has a factor of 0.256 and a height of 0,
    // which is raised to 1.
    return redrawn(*image, std::max(outW, 1), std::max(outH, 1), false);
}

// These deleters let unique_ptr release FFmpeg objects on every early return. The library's
// functions want the address of a pointer and set it to null, so they get the address of the
// parameter, which is a copy.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
// Freeing a packet also drops the data it still refers to, so leaving the decoding loop early
// leaks nothing.
struct PacketCloser {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Quarter turns clockwise of the pixels (0 to 3) into a new image.
std::shared_ptr<Image> imageFromRGB(const std::vector<std::uint8_t>& rgb, int width, int height, int quarterTurns) {
    // An odd number of quarter turns exchanges width and height in the new image.
    const bool swap = quarterTurns % 2 != 0;
    const int outW = swap ? height : width, outH = swap ? width : height;
    auto image = Image::create(outW, outH, Image::Format::RGBX);
    if (!image)
        return nullptr;
    cairo_surface_t* surface = image->surface();
    // Cairo asks for a flush before its pixels are touched directly and for a dirty mark
    // afterwards. Without the two, drawing still pending or cached contents could disagree with
    // the buffer.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    // A row may be longer than four bytes per pixel times the width, so target rows are found by
    // the stride, while the source rows are packed without gaps.
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int ox = x, oy = y;
            // Each case says where the source pixel lands. With one clockwise turn of a 4 by 3
            // picture, the top left pixel (0, 0) goes to (2, 0), the top right of the 3 by 4
            // result, and the bottom right pixel (3, 2) goes to (0, 3), its bottom left.
            switch (quarterTurns) {
            case 1: ox = height - 1 - y; oy = x; break;
            case 2: ox = width - 1 - x; oy = height - 1 - y; break;
            case 3: ox = y; oy = width - 1 - x; break;
            default: break;
            }
            const std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
            // Cairo's 32-bit pixels are whole words in the machine's byte order, with red in bits
            // 16 to 23, green below it and blue lowest. Building the word first and copying it as
            // one keeps this right on either byte order.
            const std::uint32_t pixel = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
            std::memcpy(data + std::size_t(oy) * stride + std::size_t(ox) * 4, &pixel, 4);
        }
    cairo_surface_mark_dirty(surface);
    return image;
}

// One operation class serves several service calls here, and the code selects which one. The input
// has to have the form that this code expects.
std::shared_ptr<LMHTTPOpFetchHappenings> overlayHappenings(std::int32_t code, std::any input) {
    auto op = LMHTTPOpFetchHappenings::operationFetchHappeningsWithOpCode(code);
    op->setInput(std::move(input));
    return op;
}

} // namespace

// Null gives null. The size handed to trainingImageSize is in whole pixels, not points, and when
// that gives no target the caller gets the same image object back, not a copy. A reduced image is
// drawn opaque, unlike overlay pictures, which keep their transparency.
std::shared_ptr<Image> LMDownsizeTrainingImage(const std::shared_ptr<Image>& image) {
    if (!image)
        return nullptr;
    const auto size = image->size();
    const auto target = LKDataManager::trainingImageSize(std::floor(size.width * image->scale()),
                                                        std::floor(size.height * image->scale()));
    if (!target)
        return image;
    return redrawn(*image, target->first, target->second, true);
}

// Opens the file, seeks to half its duration, decodes a frame of the best video stream and turns
// it upright. An unreadable file, a missing video stream, an unknown codec or a failed conversion
// gives no value, which the caller treats as an unusable video.
std::optional<LMVideoThumbnail> LMVideoThumbnailAtHalfDuration(const std::string& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return std::nullopt;
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        return std::nullopt;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0)
        return std::nullopt;
    AVStream* stream = format->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return std::nullopt;
    std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0 ||
        avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return std::nullopt;

    // The track's rotation, in whole quarter turns clockwise.
    int rotation = 0;
    // The display matrix is optional side data of the stream; without it the rotation stays 0.
    if (const auto* matrix = reinterpret_cast<const int32_t*>(
            av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr))) {
        // The library gives the angle counterclockwise and the rotation here is clockwise, hence
        // the minus sign below. An angle of -90 becomes 90, and a slightly skewed -88 is rounded
        // to 90 as well.
        const double counterClockwise = av_display_rotation_get(matrix);
        // A matrix that cannot be interpreted gives NaN, which must not reach the rounding, so the
        // rotation stays 0.
        if (!std::isnan(counterClockwise))
            rotation = int(std::lround(-counterClockwise / 90.0)) * 90;
    }

    // The container's duration is in microseconds. When it is unknown it is not positive, and the
    // target becomes the start of the stream.
    const int64_t half = format->duration > 0 ? format->duration / 2 : 0;
    // Seeking and frame times use the stream's own units and may not begin at zero. For a video of
    // 10 s with a time base of 1/90000 and a start time of 9000, half is 5000000 microseconds, or
    // 450000 units, and the target is 459000.
    const int64_t target = av_rescale_q(half, AVRational{1, AV_TIME_BASE}, stream->time_base) +
                           (stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0);
    // Decoding can only begin at a key frame, so the seek goes to one at or before the target. Its
    // result is not checked: if it fails, reading continues from where the file stands.
    av_seek_frame(format.get(), index, target, AVSEEK_FLAG_BACKWARD);
    // The decoder may hold state from before the seek, which must not mix with the packets that
    // follow.
    avcodec_flush_buffers(decoder.get());

    std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    std::unique_ptr<AVFrame, FrameCloser> chosen;
    bool draining = false;
    // Frames before the half-way time are decoded and passed over.
    for (int guard = 0; guard < 100000 && !chosen; ++guard) {
        int got = avcodec_receive_frame(decoder.get(), frame.get());
        if (got == 0) {
            const int64_t pts = frame->best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE || pts >= target) {
                chosen.reset(av_frame_clone(frame.get()));
                break;
            }
            chosen.reset(av_frame_clone(frame.get())); // kept in case the file ends before the target
            continue;
        }
        if (got == AVERROR_EOF)
            break;
        if (draining)
            break;
        // At the end of the file an empty packet tells the decoder to hand out the frames it still
        // holds. The draining flag makes the next call without a frame end the loop.
        if (av_read_frame(format.get(), packet.get()) < 0) {
            avcodec_send_packet(decoder.get(), nullptr);
            draining = true;
            continue;
        }
        // Packets of other streams, such as sound, are read but not decoded.
        if (packet->stream_index == index)
            avcodec_send_packet(decoder.get(), packet.get());
        // The same packet object is reused for every read, so its data has to be released each
        // time, including for packets that were passed over.
        av_packet_unref(packet.get());
    }
    if (!chosen || chosen->width <= 0 || chosen->height <= 0)
        return std::nullopt;
    const int width = chosen->width, height = chosen->height;
    // Width and height are the same on both sides, so this only converts the decoder's pixel
    // format to packed RGB.
    SwsContext* scale = sws_getContext(width, height, AVPixelFormat(chosen->format), width, height, AV_PIX_FMT_RGB24,
                                       SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scale)
        return std::nullopt;
    // The cast comes first so that the product is computed in size_t and a large frame does not
    // overflow int.
    std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
    std::uint8_t* planes[1] = {rgb.data()};
    // Rows of exactly three bytes per pixel, without padding, are what imageFromRGB counts on when
    // it indexes the buffer.
    int strides[1] = {width * 3};
    sws_scale(scale, chosen->data, chosen->linesize, 0, height, planes, strides);
    sws_freeContext(scale);
    // The remainder of a negative number is negative in C++, so 4 is added before the second
    // remainder. A rotation of -90 gives -1, then 3, which is three clockwise turns.
    const int turns = ((rotation / 90) % 4 + 4) % 4;
    auto image = imageFromRGB(rgb, width, height, turns);
    if (!image)
        return std::nullopt;
    // The image is upright already, but the rotation is returned too, because the video file
    // itself is not changed and its upload has to state the turn.
    return LMVideoThumbnail{image, rotation};
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

// An empty name is replaced by a fixed one, so the service is always given a name for the
// placeholder.
std::shared_ptr<LMAddPlaceholderAugmentationHTTPOp> placeholder(const std::string& name, int type, int rotation) {
    auto op = std::make_shared<LMAddPlaceholderAugmentationHTTPOp>();
    op->name = name.empty() ? std::string("Phone placeholder video") : name;
    op->type = type;
    op->rotation = rotation;
    return op;
}

} // namespace

// The picture is reduced and encoded here, before anything is queued, so a null result means that
// it is missing or cannot be encoded, not that the service refused it.
std::shared_ptr<LKActionAddOverlay> LKActionAddOverlay::createWithImage(const std::shared_ptr<Image>& image,
                                                                        const std::string& name, bool localOnly,
                                                                        std::weak_ptr<LKActionDelegate> delegate) {
    if (!image)
        return nullptr;
    auto picture = overlayPicture(image);
    auto png = picture ? picture->pngRepresentation() : std::vector<std::uint8_t>{};
    if (png.empty())
        return nullptr;
    auto action = make<LKActionAddOverlay>(std::move(delegate));
    // This has to stay a copy made before the upload takes the bytes by move. For a local-only
    // overlay it is more than a thumbnail: these are the bytes written to the data file later.
    action->m_thumbnailData = png;
    action->m_localOnly = localOnly;
    if (localOnly) {
        // Nothing of the picture goes to the service in this case. The operation only registers a
        // placeholder, and the rest follows when its result arrives.
        action->addOp(placeholder(name, kLMAugTypeImage, 0));
        return action;
    }
    auto upload = std::make_shared<LMAddAccessoryHTTPOp>();
    upload->data = std::move(png);
    upload->mimeType = "image/png";
    upload->name = name;
    // No turn is left to report, because overlayPicture has drawn the orientation into the pixels.
    upload->rotation = 0;
    action->addOp(upload);
    return action;
}

std::shared_ptr<LKActionAddOverlay> LKActionAddOverlay::createWithVideoURL(
    const std::string& videoPath, const std::optional<std::array<double, 4>>& cropRect, const std::string& name,
    bool localOnly, std::weak_ptr<LKActionDelegate> delegate) {
    // The crop rectangle is only carried by the upload operation, so a placeholder has no place
    // for it and the combination is refused.
    if (localOnly && cropRect) {
        QXLog(0, "Cropping not currently supported when adding an Overlay in the background");
        return nullptr;
    }
    auto thumbnail = LMVideoThumbnailAtHalfDuration(videoPath);
    if (!thumbnail)
        return nullptr;
    auto action = make<LKActionAddOverlay>(std::move(delegate));
    action->m_thumbnailData = thumbnail->image->pngRepresentation();
    action->m_rotation = thumbnail->rotation;
    action->m_localOnly = localOnly;
    // For a local-only overlay the file is copied only after the service and the database have
    // answered, so it has to remain at this path until then.
    action->m_videoPath = videoPath;
    if (localOnly) {
        action->addOp(placeholder(name, kLMAugTypeVideo, thumbnail->rotation));
        return action;
    }
    auto upload = std::make_shared<LMAddAccessoryHTTPOp>();
    // A video is handed over by its path, not as bytes in memory as a picture is.
    upload->url = videoPath;
    upload->mimeType = "video/mp4";
    upload->name = name;
    upload->rotation = thumbnail->rotation;
    upload->cropRect = cropRect;
    action->addOp(upload);
    return action;
}

// Called for each finished operation. The service's answer leads to the database row, and the row
// of a local-only overlay leads to the data file; a later copy or write matches neither branch and
// just sets the output again.
void LKActionAddOverlay::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) {
    if (op->kind() == LMOperationKind::HTTP) {
        const auto* overlay = LMResultAs<std::shared_ptr<LKOverlay>>(result);
        // The id is needed for the database row and for the data path, so an answer without one
        // counts as a failure even though the request itself succeeded.
        if (!overlay || !*overlay || !LMHasText((*overlay)->uuid)) {
            reportError(LMActionError("Error creating new Overlay", "the service confirmed no overlay"));
            return;
        }
        m_accessory = *overlay;
        // The thumbnail made on the device replaces the one in the answer, but an empty one does
        // not wipe it.
        if (!m_thumbnailData.empty())
            m_accessory->thumbnailData = m_thumbnailData;
        // The action keeps whole degrees and the overlay holds radians: 90 becomes about 1.571.
        // createWithDataPath converts back the other way.
        m_accessory->initialRotation = static_cast<float>(m_rotation * M_PI / 180.0);
        if (m_localOnly)
            m_accessory->localOnly = true;
        // The operation is kept in a member because the branch below recognises its result by the
        // pointer.
        m_store = std::make_shared<LMAddOverlayDBOp>();
        m_store->setInput(m_accessory);
        addOp(m_store);
    } else if (op == m_store && m_localOnly) {
        // The row exists: the picture or video goes where the placeholder's data is looked for.
        auto manager = this->manager();
        const bool video = m_accessory->type() == kLMAugTypeVideo;
        // If the manager is gone there is no path either, and both cases end in the same error.
        auto path = manager ? manager->placeheldAugDataPathForAugIdAndAugType(*m_accessory->uuid,
                                                                              video ? kLMAugTypeVideo : kLMAugTypeImage)
                            : std::nullopt;
        if (!path) {
            reportError(LMActionError("Unable to store data for Overlay", *m_accessory->uuid));
            return;
        }
        if (video && m_videoPath) {
            auto copy = std::make_shared<LMTrackerOpCopyFile>();
            copy->setInput(LMTrackerCopyFileInput{*m_videoPath, *path});
            addOp(copy);
        } else {
            // For a picture, the thumbnail data is the complete reduced PNG made in
            // createWithImage, so it can serve as the placeholder's data.
            auto write = std::make_shared<LMTrackerOpWriteData>();
            write->setInput(LMTrackerWriteDataInput{m_thumbnailData, *path});
            addOp(write);
        }
    }
    setOutput(m_accessory);
}

// Only a local-only overlay is put into the manager's cache, and only while the manager exists.
// The reported result is the overlay in either case.
void LKActionAddOverlay::reportResult() {
    if (m_localOnly && m_accessory)
        if (auto manager = this->manager())
            manager->cacheAccessory(m_accessory);
    LKAction::reportResult(m_accessory);
}

std::shared_ptr<LMActionGetLocalOverlayIds> LMActionGetLocalOverlayIds::create(std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LMActionGetLocalOverlayIds>(std::move(delegate));
    action->addOp(std::make_shared<LMGetLocalOverlayIdsDBOp>());
    return action;
}

// Uploads data that is already on the device as a new overlay, taking name, rotation and, if there
// is one, the thumbnail from an existing overlay. The conversion of placeholders uses it, and null
// tells it that the kept data cannot be used.
std::shared_ptr<LKActionAddOverlay> LKActionAddOverlay::createWithDataPath(const std::string& path,
                                                                           const std::shared_ptr<LKOverlay>& overlayToCopy,
                                                                           std::weak_ptr<LKActionDelegate> delegate) {
    if (!overlayToCopy)
        return nullptr;
    const std::int32_t type = overlayToCopy->type();
    if (type != kLMAugTypeImage && type != kLMAugTypeVideo)
        return nullptr;
    auto upload = std::make_shared<LMAddAccessoryHTTPOp>();
    std::vector<std::uint8_t> thumbnail = overlayToCopy->thumbnailData.value_or(std::vector<std::uint8_t>{});
    if (type == kLMAugTypeImage) {
        std::ifstream file(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // A file that is missing or cannot be read yields no bytes, and one that does not decode
        // yields no image. Both end in an empty PNG and a null action.
        auto image = bytes.empty() ? nullptr : Image::imageWithData(bytes);
        auto picture = image ? overlayPicture(image) : nullptr;
        auto png = picture ? picture->pngRepresentation() : std::vector<std::uint8_t>{};
        if (png.empty())
            return nullptr;
        // The existing thumbnail is preferred and the picture only fills in for it. This has to
        // come before the PNG is moved into the upload.
        if (thumbnail.empty())
            thumbnail = png;
        upload->data = std::move(png);
        upload->mimeType = "image/png";
    } else {
        upload->url = path;
        upload->mimeType = "video/mp4";
    }
    auto action = make<LKActionAddOverlay>(std::move(delegate));
    action->m_thumbnailData = std::move(thumbnail);
    // Radians are turned into whole quarter turns and then into degrees: 1.5708 divided by half of
    // pi rounds to 1 and gives 90. The rounding absorbs the inaccuracy of the stored float.
    action->m_rotation = int(std::lround(overlayToCopy->initialRotation / M_PI_2)) * 90;
    if (type == kLMAugTypeVideo)
        action->m_videoPath = path;
    upload->name = overlayToCopy->name.value_or("");
    upload->rotation = action->m_rotation;
    action->addOp(upload);
    return action;
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

// The placeholder's id travels with the error, so a receiver converting several can tell which one
// failed.
platform::Error overlayError(const std::string& domain, const std::string& overlayId) {
    auto error = LMActionError(domain);
    error.userInfo["overlayId"] = overlayId;
    return error;
}

} // namespace

std::shared_ptr<LKActionConvertLocalNimbos> LKActionConvertLocalNimbos::create(const std::string& overlayId,
                                                                               std::weak_ptr<LKActionDelegate> delegate) {
    // A placeholder's id names its data folder: only ids by the id rule.
    if (!LMIsSafeId(overlayId))
        return nullptr;
    auto action = make<LKActionConvertLocalNimbos>(std::move(delegate), overlayId);
    // Only the read is queued at first. Every later step depends on the result before it and is
    // queued when that arrives.
    action->m_read = std::make_shared<LMGetOverlaysDBOp>();
    action->m_read->setInput(std::vector<std::string>{overlayId});
    action->addOp(action->m_read);
    return action;
}

void LKActionConvertLocalNimbos::queueUpload(const std::shared_ptr<LKOverlay>& placeholder) {
    auto manager = this->manager();
    auto path = manager ? manager->placeheldAugDataPathForAugId(m_overlayId) : std::nullopt;
    std::error_code ec;
    // The variant with an error code is used so that a file system error counts as a missing file
    // and does not throw.
    if (!path || !std::filesystem::is_regular_file(*path, ec)) {
        reportError(overlayError("Unable to upload data for Overlay", m_overlayId));
        return;
    }
    const std::int32_t type = placeholder->type();
    // createWithDataPath would also refuse other types with null. Checking here first gives them
    // an error of their own, apart from a picture that does not decode.
    if (type != kLMAugTypeImage && type != kLMAugTypeVideo) {
        reportError(overlayError("Unable to upload data for Overlay - unsupported type", m_overlayId));
        return;
    }
    // The pointer is kept because the overlay lists polled later arrive through the same callback,
    // and only the pointer tells the upload's result from theirs.
    m_upload = LKActionAddOverlay::createWithDataPath(*path, placeholder, asDelegate());
    if (!m_upload) {
        // The kept picture does not decode.
        reportError(overlayError("Unable to upload data for Overlay", m_overlayId));
        return;
    }
    m_uploadQueued = true;
    addAction(m_upload);
}

// Moves the conversion on by comparing the finished operation with the three reads it has queued.
// Results of the nimbo edits match none of them and are ignored.
void LKActionConvertLocalNimbos::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                              const std::any& result) {
    if (op == m_read) {
        const auto* overlays = LMResultAs<std::vector<std::shared_ptr<LKOverlay>>>(result);
        if (!overlays || overlays->empty() || !overlays->back()) {
            reportError(overlayError(kLMOverlayNotFound, m_overlayId));
            return;
        }
        queueUpload(overlays->back());
    } else if (op == m_links) {
        const auto* users = LMResultAs<std::vector<std::shared_ptr<LMNimbo>>>(result);
        // Returning here queues nothing more, so the output stays the uploaded overlay that
        // doActionDidFinishWithResult set.
        if (!users || users->empty())
            return; // nothing shows the placeholder: the upload is all there was to do
        m_trackerNimbos = *users;
        // The tracker knows which links show the placeholder, but the edits need the stored
        // nimbos, so these are read by id next. Entries without an id cannot be looked up and are
        // left out.
        std::vector<std::string> ids;
        for (const auto& nimbo : m_trackerNimbos)
            if (nimbo && LMHasText(nimbo->nimboId))
                ids.push_back(*nimbo->nimboId);
        m_stored = LMDBOpGetHappenings::operationGetHappeningsWithOpCode(kLMDBGetHappeningsByIds);
        m_stored->setInput(ids);
        addOp(m_stored);
    } else if (op == m_stored) {
        const auto* stored = LMResultAs<std::vector<LKNimboPointer>>(result);
        keepCandidates(stored ? *stored : std::vector<LKNimboPointer>{});
        // Polling starts only if some nimbo is to be edited. Otherwise the action does not wait
        // for the service to process the upload.
        if (!m_dbNimbos.empty())
            addAction(LKActionGetMyOverlays::create(asDelegate()));
    }
    // The nimbo edits need nothing further.
}

// Pairs each stored nimbo with the tracker's entry that has the same last link id, and keeps it
// only if that entry has a single link and this link shows the placeholder. A nimbo with link L1
// on the placeholder is kept; one with a second link is left out, as is one without links or
// without a tracker entry.
void LKActionConvertLocalNimbos::keepCandidates(const std::vector<std::shared_ptr<LKNimbo>>& stored) {
    m_dbNimbos.clear();
    for (const auto& nimbo : stored) {
        if (!nimbo || nimbo->linkIds.empty())
            continue;
        const std::string& lastLink = nimbo->linkIds.back();
        std::shared_ptr<LMNimbo> shown;
        // The search does not stop at the first match, so if several entries end in the same link
        // the last one counts.
        for (const auto& candidate : m_trackerNimbos)
            if (candidate && !candidate->links.empty() && candidate->links.back().linkId == lastLink)
                shown = candidate;
        if (shown && shown->links.size() == 1 && shown->links.front().overlayId == m_overlayId)
            m_dbNimbos.push_back(nimbo);
    }
}

// Two kinds of child actions report here: the upload, recognised by its pointer, and the overlay
// lists asked for while polling, which are everything else.
void LKActionConvertLocalNimbos::doActionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                             const std::any& result) {
    if (action == m_upload) {
        const auto* overlay = LMResultAs<std::shared_ptr<LKOverlay>>(result);
        if (!overlay || !*overlay || !LMHasText((*overlay)->uuid)) {
            reportError(overlayError("Error creating new Overlay", m_overlayId));
            return;
        }
        m_uploaded = *overlay;
        setOutput(m_uploaded);
        m_links = std::make_shared<LMTrackerOpGetLinksWithAugDataId>();
        // The links are looked up by the placeholder's id, not by that of the new overlay, because
        // the nimbos still show the placeholder at this point.
        m_links->setInput(m_overlayId);
        addOp(m_links);
        return;
    }
    const auto* overlays = LMResultAs<std::vector<std::shared_ptr<LKOverlay>>>(result);
    checkList(overlays ? *overlays : std::vector<std::shared_ptr<LKOverlay>>{});
}

// Handles one poll. There are four ways on: the upload is missing from the list, which is an
// error; it is complete, and the nimbos are edited; the checks are used up; or another list is
// asked for after a pause.
void LKActionConvertLocalNimbos::checkList(const std::vector<std::shared_ptr<LKOverlay>>& overlays) {
    // The count is raised before the comparison below, so the answer being handled is included and
    // the last allowed check can still succeed.
    ++m_polls;
    std::shared_ptr<LKOverlay> found;
    for (const auto& overlay : overlays)
        if (overlay && overlay->uuid == m_uploaded->uuid)
            found = overlay;
    if (!found) {
        reportError(overlayError("Error creating new Overlay", m_overlayId));
        return;
    }
    if (found->status == kLKTriggerStatusComplete) {
        // The list's version replaces the one from the upload as the output, since it carries the
        // completed status.
        setOutput(found);
        for (const auto& nimbo : m_dbNimbos) {
            // Each kept nimbo gets its own edit that points it at the new overlay. This waits for
            // completion, so no nimbo is switched to an overlay that is still being processed.
            auto edit = std::make_shared<LMHTTPOpEditNimbo>();
            edit->nimbo = nimbo;
            edit->augId = found->uuid;
            addOp(edit);
        }
        return;
    }
    // Bounded: an upload the service never finishes would otherwise be asked about every 5 s for ever. The
    // placeholder and its nimbos stay, so the next conversion run starts again.
    if (m_polls >= kMaxPolls) {
        auto error = overlayError("Overlay not processed in time", m_overlayId);
        error.userInfo["description"] = "The service had not finished the uploaded overlay after " +
                                        std::to_string(m_polls) + " checks";
        error.userInfo["uploadedOverlayId"] = *m_uploaded->uuid;
        reportError(error);
        return;
    }
    // Every poll needs a new action. Its list comes back through doActionDidFinishWithResult and
    // so into this method again.
    addActionWithDelay(LKActionGetMyOverlays::create(asDelegate()), kPollInterval);
}

std::shared_ptr<LMActionConvertLocalNimbosForOverlay> LMActionConvertLocalNimbosForOverlay::create(
    const std::string& overlayId, std::weak_ptr<LKActionDelegate> delegate) {
    // The conversion is created without a delegate because its parent does not exist yet. This way
    // a refused id returns null before the parent is made, and the delegate is set afterwards.
    auto convert = LKActionConvertLocalNimbos::create(overlayId, {});
    if (!convert)
        return nullptr;
    auto action = make<LMActionConvertLocalNimbosForOverlay>(std::move(delegate));
    convert->setDelegate(action->asDelegate());
    action->addAction(convert);
    // Removing the placeholder's row is queued behind the conversion, which has to find that row
    // in its first step.
    auto remove = std::make_shared<LMDeleteOverlayDBOp>();
    remove->setInput(overlayId);
    action->addOp(remove);
    return action;
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionDownloadMyOverlays> LMActionDownloadMyOverlays::create(std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LMActionDownloadMyOverlays>(std::move(delegate));
    action->queuePage();
    return action;
}

void LMActionDownloadMyOverlays::queuePage() {
    auto page = std::make_shared<LMGetMyOverlaysHTTPOp>();
    page->maxResults = 20;
    // The number of overlays gathered so far is the offset of the next page, so a page has to be
    // added to the list before the next one is queued.
    page->skip = static_cast<std::uint32_t>(m_overlays.size());
    addOp(page);
}

void LMActionDownloadMyOverlays::operationDidFinishWithResult(const std::shared_ptr<LMOperation>&,
                                                              const std::any& result) {
    const auto* page = LMResultAs<std::vector<std::shared_ptr<LKOverlay>>>(result);
    if (page)
        m_overlays.insert(m_overlays.end(), page->begin(), page->end());
    setOutput(m_overlays);
    // A full page means there may be more, so this number has to match maxResults above. With 45
    // overlays the skips are 0, 20 and 40 and the last page has 5; with exactly 40, a third and
    // empty page ends the paging.
    if (page && page->size() >= 20)
        queuePage();
}

std::shared_ptr<LKActionGetMyOverlays> LKActionGetMyOverlays::create(std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LKActionGetMyOverlays>(std::move(delegate));
    // The download comes first and the database update second, because the update takes the
    // downloaded list as its input and supplies the final result.
    action->addAction(LMActionDownloadMyOverlays::create(action->asDelegate()));
    action->addOp(std::make_shared<LMUpdateMyOverlaysDBOp>());
    return action;
}

// Hands the downloaded list to the database operation waiting next in the queue. Another step
// queued between the two would receive the list in its place.
void LKActionGetMyOverlays::doActionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any& result) {
    // Without a download the stored list is read back unchanged.
    if (auto next = nextOpOrAction(); next.op)
        next.op->setInput(result);
}

std::shared_ptr<LMGetAccessoriesAction> LMGetAccessoriesAction::create(const std::optional<std::string>& searchString,
                                                                       int augType, std::uint32_t maxResults,
                                                                       std::uint32_t skip,
                                                                       std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LMGetAccessoriesAction>(std::move(delegate));
    auto op = std::make_shared<LMGetAccessoriesHTTPOp>();
    op->searchString = searchString;
    op->augType = augType;
    op->maxResults = maxResults;
    op->skip = skip;
    action->addOp(op);
    return action;
}

std::shared_ptr<LMActionGetAugmentationCounts> LMActionGetAugmentationCounts::actionWithDelegate(
    std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LMActionGetAugmentationCounts>(std::move(delegate));
    action->addOp(std::make_shared<LMGetAugmentationCountsHTTPOp>());
    return action;
}

std::shared_ptr<LMEditAugmentationAction> LMEditAugmentationAction::create(const LMAugmentationLink& link,
                                                                           const std::vector<std::uint8_t>& data,
                                                                           const std::string& mimeType,
                                                                           std::weak_ptr<LKActionDelegate> delegate) {
    // An edit needs the augmentation's id, some data and its type; without one of them nothing is
    // queued and the caller gets null.
    if (!LMHasText(link.augId) || data.empty() || mimeType.empty())
        return nullptr;
    auto action = make<LMEditAugmentationAction>(std::move(delegate));
    action->m_augId = link.augId;
    action->addOp(overlayHappenings(kLMFetchHappeningsEditAugmentation,
                             LMDictionary{{"link", link}, {"data", data}, {"mimeType", mimeType}}));
    return action;
}

// The data kept on the device for this augmentation is dropped only when the edit's result
// arrives, so until then the old data remains available. Without a manager the deletion is skipped
// and the result is still passed on.
void LMEditAugmentationAction::operationDidFinishWithResult(const std::shared_ptr<LMOperation>&,
                                                            const std::any& result) {
    if (auto manager = this->manager(); manager && m_augId)
        manager->deletePlaceheldAugDataForAugId(*m_augId);
    setOutput(result);
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionDeleteOverlay> LMActionDeleteOverlay::create(const std::shared_ptr<LKOverlay>& overlay,
                                                                     std::weak_ptr<LKActionDelegate> delegate) {
    if (!overlay || !LMHasText(overlay->uuid))
        return nullptr;
    auto action = make<LMActionDeleteOverlay>(std::move(delegate));
    // The deletion names the overlay by id and revision; an overlay without a known revision sends
    // an empty one.
    action->addOp(overlayHappenings(kLMFetchHappeningsDeleteOverlay,
                             LMDictionary{{"_id", *overlay->uuid}, {"_rev", overlay->revisionId.value_or("")}}));
    auto untrack = std::make_shared<LMTrackerOpPutOverlay>();
    // The list of overlays to put is empty and only the list of ids to take out is filled. It is
    // queued after the service's deletion.
    untrack->setInput(LMTrackerPutOverlayInput{{}, {*overlay->uuid}});
    action->addOp(untrack);
    return action;
}

// Queues one deletion for each nimbo and then the overlay's own, so the nimbos that use the
// overlay go before it does. With three nimbos that makes four child actions.
std::shared_ptr<LMActionDeleteOverlayAndAssociatedNimbos> LMActionDeleteOverlayAndAssociatedNimbos::create(
    const std::shared_ptr<LKOverlay>& overlay, const std::vector<std::shared_ptr<LKNimbo>>& associatedNimbos,
    std::weak_ptr<LKActionDelegate> delegate) {
    if (!overlay || !LMHasText(overlay->uuid))
        return nullptr;
    auto action = make<LMActionDeleteOverlayAndAssociatedNimbos>(std::move(delegate));
    for (const auto& nimbo : associatedNimbos) {
        auto remove = LMActionDeleteNimbo::create(nimbo, action->asDelegate());
        // One nimbo that cannot be deleted gives up the whole action. Nothing has been started
        // yet, so the nimbos before it stay as they are.
        if (!remove)
            return nullptr;
        action->addAction(remove);
    }
    action->addAction(LMActionDeleteOverlay::create(overlay, action->asDelegate()));
    return action;
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LKActionAddTriggerImage> LKActionAddTriggerImage::create(
    const std::shared_ptr<Image>& image, const std::optional<std::string>& name,
    const std::optional<LKLocation>& location, bool watermark, const std::optional<std::vector<std::uint8_t>>& mask,
    std::weak_ptr<LKActionDelegate> delegate) {
    auto training = LMDownsizeTrainingImage(image);
    std::vector<std::uint8_t> png = training ? training->pngRepresentation() : std::vector<std::uint8_t>{};
    // The limit applies to the encoded PNG after the reduction, so a large original may still
    // pass. An image that is null or cannot be encoded ends here too, with no bytes.
    if (png.empty() || png.size() > kLMTriggerImageMaxBytes) {
        QXLog(0, "The image you are trying to upload is too big.");
        return nullptr;
    }
    auto action = make<LKActionAddTriggerImage>(std::move(delegate));
    // The action's own copy has to be made before the bytes are moved into the input.
    action->m_png = png;
    LMDictionary input{{"data", std::move(png)}, {"watermark", watermark}};
    // Name, location and mask are entered only if given, so an absent value means a missing key,
    // not an empty entry.
    if (name)
        input["name"] = *name;
    if (location)
        input["location"] = *location;
    if (mask)
        input["mask"] = *mask;
    action->addOp(overlayHappenings(kLMFetchHappeningsAddWorld, std::move(input)));
    return action;
}

std::shared_ptr<LKActionGetMyTriggers> LKActionGetMyTriggers::create(std::uint32_t maxResults, std::uint32_t skip,
                                                                     std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LKActionGetMyTriggers>(std::move(delegate));
    auto op = std::make_shared<LMHTTPOpGetMyTriggers>();
    op->maxResults = maxResults;
    op->skip = skip;
    action->addOp(op);
    return action;
}

std::shared_ptr<LKActionGetTriggerImage> LKActionGetTriggerImage::create(const std::string& worldId, bool watermark,
                                                                         std::weak_ptr<LKActionDelegate> delegate) {
    if (worldId.empty())
        return nullptr;
    auto action = make<LKActionGetTriggerImage>(std::move(delegate));
    action->addOp(overlayHappenings(kLMFetchHappeningsGetTrainingImage,
                                    LMDictionary{{"worldId", worldId}, {"watermark", watermark}}));
    return action;
}

// Decodes the downloaded bytes, so the caller gets an image and not raw data. If the bytes do not
// decode, the error carries the decoder's reason; if the result was not bytes at all, that text
// stays empty.
void LKActionGetTriggerImage::operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) {
    const auto* bytes = LMResultAs<std::vector<std::uint8_t>>(result);
    std::string why;
    auto image = bytes ? Image::imageWithData(*bytes, &why) : nullptr;
    if (!image) {
        reportError(LMActionError("Bad training image", why));
        return;
    }
    setOutput(image);
}
