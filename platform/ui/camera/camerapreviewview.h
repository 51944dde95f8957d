#pragma once

// The live camera picture: a view showing the latest frame of a capture session, scaled to fill its bounds with
// the picture's aspect kept (the overflow cropped). Frames arrive on the session's video queue; the view keeps the
// latest one and converts it on the main thread when it draws, so a slow main thread skips frames rather than
// queueing them. Lent to one screen at a time by the capture object.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/media/capturesession.h"
#include "platform/ui/view.h"

namespace platform::ui {

class CameraPreviewView : public View {
public:
    enum class VideoGravity { ResizeAspectFill, ResizeAspect, Resize };

    explicit CameraPreviewView(std::shared_ptr<media::CaptureSession> session, Rect frame = {});
    ~CameraPreviewView() override;

    const std::shared_ptr<media::CaptureSession>& session() const { return m_session; }
    VideoGravity videoGravity() const { return m_gravity; }
    void setVideoGravity(VideoGravity gravity) { m_gravity = gravity; }
    // The platform's video orientation numbers (1 portrait .. 4 landscape left); the picture is drawn turned so
    // that it stands upright in that orientation (3, landscape right, draws it as the camera gives it).
    int videoOrientation() const { return m_orientation; }
    void setVideoOrientation(int orientation) { m_orientation = orientation; }
    bool isMirroringSupported() const { return true; }
    bool automaticallyAdjustsVideoMirroring() const { return m_autoMirroring; }
    void setAutomaticallyAdjustsVideoMirroring(bool on) { m_autoMirroring = on; }
    bool isVideoMirrored() const { return m_mirrored; }
    void setVideoMirrored(bool on) { m_mirrored = on; }

    // Takes a frame (any thread; the session's sink calls it). The view redraws on the main thread.
    void enqueueSampleBuffer(const media::SampleBufferRef& sample);
    // Converts the latest frame into the picture shown, when a new one came (main thread; drawing does it too).
    // Returns whether the picture changed.
    bool updatePicture();
    // The picture last converted (640 x 480, RGB), or null before the first frame.
    std::shared_ptr<Image> currentPicture() const;
    // Where the picture goes in the bounds for the current gravity (may overflow the bounds).
    Rect pictureRect() const;

    void drawRect(GraphicsContext& context, const Rect& rect) override;

private:
    std::shared_ptr<media::CaptureSession> m_session;
    media::CaptureSession::SinkId m_sink = 0;
    VideoGravity m_gravity = VideoGravity::ResizeAspectFill;
    int m_orientation = 3;
    bool m_autoMirroring = true;
    bool m_mirrored = false;

    mutable std::mutex m_frameMutex; // guards m_pending
    media::SampleBufferRef m_pending;
    std::atomic<bool> m_redrawQueued{false};
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    std::shared_ptr<Image> m_pictures[2]; // converted pictures, reused in turn
    int m_shown = -1;
    const media::SampleBuffer* m_shownSample = nullptr;
};

} // namespace platform::ui
