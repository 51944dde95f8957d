#include "platform/ui/camera/camerapreviewview.h"

#include <algorithm>

#include "platform/foundation/runloop.h"
#include "platform/ui/camera/nv12picture.h"
#include "platform/ui/graphics.h"

namespace platform::ui {

CameraPreviewView::CameraPreviewView(std::shared_ptr<media::CaptureSession> session, Rect frame)
    : View(frame), m_session(std::move(session)) {
    setClipsToBounds(true);
    setBackgroundColor(Color::black());
    if (!m_session)
        return;
    // The sink holds only the view's frame slot and a liveness flag: the view may go on main while a frame is
    // on its way.
    std::weak_ptr<bool> alive = m_alive;
    m_sink = m_session->addVideoSink([this, alive](const media::SampleBufferRef& sample) {
        if (alive.expired())
            return;
        enqueueSampleBuffer(sample);
    });
}

CameraPreviewView::~CameraPreviewView() {
    if (m_session)
        m_session->removeVideoSink(m_sink); // waits for a delivery in progress
    m_alive.reset();
}

void CameraPreviewView::enqueueSampleBuffer(const media::SampleBufferRef& sample) {
    if (!sample || !media::isAcceptedVideoSample(*sample))
        return;
    {
        std::lock_guard<std::mutex> lock(m_frameMutex);
        m_pending = sample;
    }
    // One redraw request at a time: frames that come meanwhile replace the pending one.
    if (m_redrawQueued.exchange(true))
        return;
    std::weak_ptr<bool> alive = m_alive;
    RunLoop::main()->perform(
        [this, alive] {
            if (alive.expired())
                return;
            m_redrawQueued.store(false);
            if (updatePicture())
                setNeedsDisplay();
        },
        false);
}

bool CameraPreviewView::updatePicture() {
    media::SampleBufferRef sample;
    {
        std::lock_guard<std::mutex> lock(m_frameMutex);
        sample = std::move(m_pending);
        m_pending = nullptr;
    }
    if (!sample)
        return false;
    // The picture not on screen is written; the shown one stays whole until the swap.
    const int next = m_shown == 0 ? 1 : 0;
    auto& picture = m_pictures[next];
    if (!picture || picture.use_count() > 1)
        picture = Image::create(sample->width(), sample->height(), Image::Format::RGBX);
    if (!picture)
        return false;
    auto image = sample->imageBuffer();
    image->lockBaseAddress();
    convertNv12ToPicturePixels(picture->mutablePixels(), sample->luma(), sample->chroma(), sample->width(),
                               sample->height(), sample->lumaBytesPerRow());
    image->unlockBaseAddress();
    picture->pixelsChanged();
    m_shown = next;
    return true;
}

std::shared_ptr<Image> CameraPreviewView::currentPicture() const { return m_shown < 0 ? nullptr : m_pictures[m_shown]; }

Rect CameraPreviewView::pictureRect() const {
    const Rect b = bounds();
    float w = media::kCaptureWidth, h = media::kCaptureHeight;
    if (m_orientation == 1 || m_orientation == 2)
        std::swap(w, h);
    if (m_gravity == VideoGravity::Resize || w <= 0 || h <= 0)
        return b;
    const float sx = b.size.width / w, sy = b.size.height / h;
    const float s = m_gravity == VideoGravity::ResizeAspectFill ? std::max(sx, sy) : std::min(sx, sy);
    const float dw = w * s, dh = h * s;
    return Rect(b.origin.x + (b.size.width - dw) / 2, b.origin.y + (b.size.height - dh) / 2, dw, dh);
}

void CameraPreviewView::drawRect(GraphicsContext& context, const Rect& rect) {
    View::drawRect(context, rect);
    updatePicture();
    auto picture = currentPicture();
    if (!picture)
        return;
    const Rect target = pictureRect();
    // Portrait orientations stand the landscape camera picture up; landscape left turns it half round; the
    // mirrored flag flips it.
    ImageOrientation orientation = ImageOrientation::Up;
    switch (m_orientation) {
    case 1: orientation = m_mirrored ? ImageOrientation::RightMirrored : ImageOrientation::Right; break;
    case 2: orientation = m_mirrored ? ImageOrientation::LeftMirrored : ImageOrientation::Left; break;
    case 4: orientation = m_mirrored ? ImageOrientation::DownMirrored : ImageOrientation::Down; break;
    default: orientation = m_mirrored ? ImageOrientation::UpMirrored : ImageOrientation::Up; break;
    }
    if (orientation == ImageOrientation::Up)
        context.drawImage(*picture, target);
    else
        context.drawImage(*picture->withOrientation(orientation, 1), target);
}

} // namespace platform::ui
