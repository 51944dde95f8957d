#pragma once

// A video on the anchor quad of a link, plain or with its alpha from a second grey video (or a second picture
// stream of one source), with its sound. Frames are decoded on their own thread, taken over and chosen by the
// playback clock on the graphics thread, and drawn as Y'UV (and alpha) textures converted on the GPU. At its end
// the video loops or stays on its last frame and fires the OnEnd calls to action.

#include "core/augmentations/augmentation.h"
#include "core/augmentations/media/mediaplayback.h"
#include "core/augmentations/media/videoplane.h"

#include <memory>
#include <string>

namespace orvanta::augmentations {

class AugmentationVideoAnimation : public Augmentation {
public:
    // An empty alphaUrl plays a plain video; alphaUrl equal to url takes the alpha pictures from the same source.
    // Opens the sources and starts decoding; throws what the loader throws and std::runtime_error "Stream has no
    // video content".
    AugmentationVideoAnimation(const std::shared_ptr<AugmentationAudioFactory>& factory, const std::string& url,
                               const std::string& alphaUrl, bool loops);
    ~AugmentationVideoAnimation() override;

    // Throws augmentation_data_error "Decode error." when the decode thread failed.
    bool isReady() override;
    bool hasFinished() override { return m_playback.hasFinished(); }

    FrameFormat frameFormat() const { return m_frameFormat; }
    const VideoPlayback& playback() const { return m_playback; }
    // Playback position at frame time now, in the media's seconds.
    double position(double now) const { return m_playback.position(now); }

protected:
    void anchorPointsChanged(const std::vector<Vector3d>& points) override;
    void onPlay() override { m_playback.play(); }
    void onRewind() override { m_playback.rewind(); }
    void onPause() override { m_playback.pause(); }
    // Throws augmentation_data_error "Decode error." or "Video file has 0 frames".
    void onUpdate(double time) override;
    void initGL() override { m_plane.initGL(); }
    // Throws std::runtime_error "Alpha and RGB frames not equal in size".
    void onDraw(const SE3d& pose, const Matrix4d& projection, double opacity) override;
    void releaseGL() override;
    bool intersect(const TouchEventBase& touch, double* distance) override;

private:
    FrameFormat m_frameFormat;
    VideoPlayback m_playback;
    VideoPlane m_plane;
    AnchorQuad m_anchorQuad;
    // The textures hold a picture; nothing is drawn before the first upload.
    bool m_hasPicture = false;
};

} // namespace orvanta::augmentations
