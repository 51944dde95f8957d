/*
 * Plays one video file at a time from a repeating timer and turns each newly shown decoder frame
 * into an RGBA image for a view to draw. A tick updates the playback, converts the picture, and
 * reports the end once the last frame has had its full time. An end or a failure is first stored
 * as a flag and handed to the end handler only from a tick, so that handler may replace the item.
 * The view redraws through a callback from the player and shows its latest image.
 */
#include "Kit/LumoraKit/Controllers/Root/lmsplashplayer.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include "core/augmentations/media/mediaplayback.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

using orvanta::augmentations::VideoPlayback;
using orvanta::augmentations::ffmpeg::VideoFrame;

namespace {

// Needed because the conversion can leave the byte range: luma 255 without chroma gives (298 * 239
// + 128) >> 8 = 278, stored as 255.
std::uint8_t clampByte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// A decoded picture (planar 4:2:0 or grey, rows packed) as an opaque image; null for any other layout.
std::shared_ptr<platform::ui::Image> imageOfFrame(const VideoFrame& frame) {
    const int w = frame.m_width, h = frame.m_height;
    if (w <= 0 || h <= 0 || !frame.m_data)
        return nullptr;
    const auto* data = static_cast<const std::uint8_t*>(frame.m_data);
    const bool grey = frame.m_pixelFormat == AV_PIX_FMT_GRAY8;
    const std::size_t lumaBytes = static_cast<std::size_t>(w) * h;
    // Chroma planes round up for odd sizes: a 5x3 frame has 3x2 chroma planes and needs 15 + 2 * 6
    // = 27 bytes.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const std::size_t needed = grey ? lumaBytes : lumaBytes + 2 * static_cast<std::size_t>(cw) * ch;
    if ((!grey && frame.m_pixelFormat != AV_PIX_FMT_YUV420P) || frame.m_dataBytes < needed)
        return nullptr;
    std::vector<std::uint8_t> rgba(lumaBytes * 4);
    const std::uint8_t* u = data + lumaBytes;
    const std::uint8_t* v = u + static_cast<std::size_t>(cw) * ch;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Video-range BT.601.
            const int c = 298 * (data[static_cast<std::size_t>(y) * w + x] - 16);
            int d = 0, e = 0;
            // Grey frames have no chroma planes to read; zero offsets make red, green and blue
            // equal.
            if (!grey) {
                d = u[(y / 2) * cw + x / 2] - 128;
                e = v[(y / 2) * cw + x / 2] - 128;
            }
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = clampByte((c + 409 * e + 128) >> 8);
            p[1] = clampByte((c - 100 * d - 208 * e + 128) >> 8);
            p[2] = clampByte((c + 516 * d + 128) >> 8);
            // With full alpha, premultiplied and straight colours are the same, so no scaling is
            // needed.
            p[3] = 255;
        }
    return platform::ui::Image::fromPremultipliedRGBA(rgba.data(), w, h, w * 4, false);
}

} // namespace

// A failure here is only flagged, since no end handler can be set yet; the first tick after play()
// reports it.
LMSplashPlayer::LMSplashPlayer(const std::string& path) : m_path(path) { open(); }

LMSplashPlayerView::~LMSplashPlayerView() {
    // The handler holds a raw pointer to this view, and the shared player may outlive it.
    if (m_player)
        m_player->setFrameChangedHandler(nullptr);
}

LMSplashPlayer::~LMSplashPlayer() {
    if (m_timer)
        m_timer->invalidate();
}

void LMSplashPlayer::open() {
    m_ended = false;
    // Forgets the old item's frame, so an address reused by the new playback is not taken for a
    // picture already shown. The old image stays up until the new item delivers one.
    m_shownFrame = nullptr;
    try {
        // The end is only noted here: the item may be replaced by whoever hears of it, which must not happen
        // inside the playback's own update.
        m_playback = std::make_unique<VideoPlayback>(nullptr, m_path, "", false, [this] { m_ended = true; });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "LMSplashPlayer: cannot play %s: %s\n", m_path.c_str(), e.what());
        m_playback.reset();
        m_ended = true; // an item that cannot play has ended: the splash goes on without it
    }
}

void LMSplashPlayer::play() {
    m_playing = true;
    if (m_playback)
        m_playback->play();
    if (!m_timer) {
        // The timer holds the player weakly, so it does not keep it alive, while the lock keeps it
        // alive through a tick whose handler releases it. The player must already be owned by a
        // shared_ptr here.
        std::weak_ptr<LMSplashPlayer> weakSelf = shared_from_this();
        m_timer = platform::Timer::scheduledTimerWithTimeInterval(kTickInterval, true, [weakSelf](platform::Timer&) {
            if (auto self = weakSelf.lock())
                self->tick();
        });
    }
}

void LMSplashPlayer::pause() {
    m_playing = false;
    if (m_playback)
        m_playback->pause();
    if (m_timer) {
        m_timer->invalidate();
        m_timer.reset();
    }
}

void LMSplashPlayer::replaceCurrentItem(const std::string& path) {
    m_path = path;
    m_playback.reset();
    open();
    if (m_playing && m_playback)
        m_playback->play();
}

bool LMSplashPlayer::isReady() {
    // A failed item counts as ready, so that waiting for readiness does not hang on it.
    if (!m_playback)
        return true;
    try {
        return m_playback->isReady();
    } catch (const std::exception&) {
        return true;
    }
}

void LMSplashPlayer::tick() {
    if (!m_playing)
        return;
    const double now = platform::Clock::currentTime();
    if (m_playback && !m_ended) {
        try {
            m_playback->update(now);
            updateImage();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "LMSplashPlayer: %s stopped: %s\n", m_path.c_str(), e.what());
            // Without a playback the wait below is skipped, and the failure is reported in this
            // same tick.
            m_playback.reset();
            m_ended = true;
        }
    }
    if (!m_ended)
        return;
    // The decoder ends an item when its last frame comes up; the item has played to its end once that frame has
    // been shown for its own duration.
    if (m_playback && m_playback->m_startTime >= 0) {
        if (const VideoFrame* last = m_playback->shownFrame()) {
            // At 10 frames a second a last frame at 1.9 s ends at 2.0 s, so a tick at 1.95 s
            // returns and a later one finishes the item.
            const double end = last->m_time + 1.0 / std::max(1, m_playback->m_framesPerSecond);
            if (m_playback->position(now) < end - 1e-9)
                return;
        }
    }
    finishItem();
}

void LMSplashPlayer::finishItem() {
    // Cleared before the handler runs, because a replacement that fails to open sets the flag
    // again and that end must survive.
    m_ended = false;
    const bool broken = !m_playback || !m_playback->hasFinished();
    // A copy, since the handler may change m_path through replaceCurrentItem().
    const std::string finished = m_path;
    if (m_onPlayedToEnd)
        m_onPlayedToEnd();
    // A broken item replaced by itself would report its end on every tick.
    if (broken && !m_playback && m_path == finished)
        pause();
}

void LMSplashPlayer::updateImage() {
    const VideoFrame* frame = m_playback ? m_playback->shownFrame() : nullptr;
    // Ticks can outnumber video frames, so a frame already converted is skipped.
    if (!frame || frame == m_shownFrame)
        return;
    if (auto image = imageOfFrame(*frame)) {
        m_image = std::move(image);
        // Recorded only after a successful conversion; a frame in an unsupported layout leaves the
        // previous picture in place.
        m_shownFrame = frame;
        if (m_onFrame)
            m_onFrame();
    }
}

// ---- LMSplashPlayerView

LMSplashPlayerView::LMSplashPlayerView(platform::ui::Rect frame, std::shared_ptr<LMSplashPlayer> player)
    : View(frame), m_player(std::move(player)) {
    setBackgroundColor(platform::ui::Color::black());
    setClipsToBounds(true);
    if (m_player)
        m_player->setFrameChangedHandler([this] { setNeedsDisplay(); });
}

void LMSplashPlayerView::drawRect(platform::ui::GraphicsContext& context, const platform::ui::Rect& rect) {
    View::drawRect(context, rect);
    auto image = m_player ? m_player->currentImage() : nullptr;
    if (!image)
        return;
    context.save();
    // Aspect fill can make the picture larger than the view, so the overflow is cut off here.
    context.clipToRect(bounds());
    context.drawImage(*image, platform::ui::ImageView::contentRect(platform::ui::ContentMode::ScaleAspectFill,
                                                                   image->size(), bounds()));
    context.restore();
}
