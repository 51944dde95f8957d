/*
 * Joins a playback, which picks the frame for a given time, to a plane, which holds the textures
 * and draws them. onUpdate advances the playback, and onDraw uploads a frame when m_frameChanged
 * says there is a new one, then draws the last upload. Both do nothing before the augmentation is
 * started.
 */
#include "core/augmentations/augmentationvideoanimation.h"

#include "core/augmentations/mediaerrors.h"

#include <array>

namespace orvanta::augmentations {

// m_plane is built from m_frameFormat, so that member must stay declared first. The end callback
// captures this, tying the playback to this object's address.
AugmentationVideoAnimation::AugmentationVideoAnimation(const std::shared_ptr<AugmentationAudioFactory>& factory,
                                                       const std::string& url, const std::string& alphaUrl, bool loops)
    : m_frameFormat(alphaUrl.empty() ? FrameFormat::YUV : FrameFormat::YUVAlpha),
      m_playback(factory, url, alphaUrl, loops, [this] { fireCallToActions(CTATriggerOnEnd); }),
      m_plane(m_frameFormat) {}

AugmentationVideoAnimation::~AugmentationVideoAnimation() = default;

bool AugmentationVideoAnimation::isReady() {
    return asDataError(getId(), [&] { return m_playback.isReady(); });
}

void AugmentationVideoAnimation::onUpdate(double time) {
    if (!m_started)
        return;
    asDataError(getId(), [&] { m_playback.update(time); });
}

void AugmentationVideoAnimation::anchorPointsChanged(const std::vector<Vector3d>& points) {
    // The plane takes the four stored corners, while the hit test below works from the three
    // points passed in.
    if (m_anchorPoints.size() == 4) {
        std::array<std::array<double, 3>, 4> corners{};
        for (int i = 0; i < 4; ++i)
            corners[i] = {m_anchorPoints[i][0], m_anchorPoints[i][1], m_anchorPoints[i][2]};
        m_plane.setCorners(corners);
    }
    if (points.size() == 3)
        m_anchorQuad.set(points[0], points[1], points[2]);
}

void AugmentationVideoAnimation::onDraw(const SE3d& pose, const Matrix4d& projection, double opacity) {
    if (!m_started)
        return;
    if (m_playback.m_frameChanged && m_plane.hasGL()) {
        if (const ffmpeg::VideoFrame* frame = m_playback.shownFrame()) {
            m_plane.upload(*frame, m_playback.shownAlpha());
            // Cleared only after the upload, so a frame that arrives before the GL state exists
            // waits for a later draw.
            m_playback.m_frameChanged = false;
            m_hasPicture = true;
        }
    }
    if (!m_hasPicture)
        return;
    float mvp[16];
    modelViewProjection(pose, projection, mvp);
    m_plane.draw(mvp, static_cast<float>(opacity));
}

void AugmentationVideoAnimation::releaseGL() {
    m_plane.releaseGL();
    // New textures after the next initGL get the shown frame again.
    m_hasPicture = false;
    m_playback.m_frameChanged = true;
}

bool AugmentationVideoAnimation::intersect(const TouchEventBase& touch, double* distance) {
    return m_anchorQuad.intersect(touch.m_rayOrigin, touch.m_rayDirection, distance);
}

} // namespace orvanta::augmentations
