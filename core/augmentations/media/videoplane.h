#pragma once

// The GL side of the video augmentation: the picture planes as GL textures, the program that turns Y'UV (and the
// alpha video's luma) into RGBA on the GPU, and the quad they are drawn on. Every call runs on the GL thread.

#include "core/augmentations/media/ffmpegdecoder.h"

#include <array>
#include <cstdint>
#include <memory>

namespace orvanta::graphics::render {
class Program;
}

namespace orvanta::augmentations {

enum class FrameFormat { YUV = 2, YUVAlpha = 3 };

class VideoPlane {
public:
    explicit VideoPlane(FrameFormat format);
    ~VideoPlane();
    VideoPlane(const VideoPlane&) = delete;
    VideoPlane& operator=(const VideoPlane&) = delete;

    int textureCount() const { return m_format == FrameFormat::YUVAlpha ? 4 : 3; }

    // Textures and program; throws what linking throws.
    void initGL();
    // Deletes them; a later initGL makes new ones.
    void releaseGL();
    bool hasGL() const { return m_texturesCreated && m_program; }

    // The quad's corners in the order the anchor points give them.
    void setCorners(const std::array<std::array<double, 3>, 4>& corners);
    // Uploads a converted picture and, for YUVAlpha, its alpha picture. Throws std::runtime_error "Alpha and RGB
    // frames not equal in size".
    void upload(const ffmpeg::VideoFrame& frame, const ffmpeg::VideoFrame* alpha);
    // Draws the quad with a column-major model-view-projection and the fade's opacity.
    void draw(const float mvp[16], float opacity);

private:
    // Replaces the texture's pixels; its storage is (re)allocated only when the plane's size changes.
    void uploadPlane(int index, int width, int height, const uint8_t* data);

    FrameFormat m_format;
    std::array<unsigned int, 4> m_textures{};
    bool m_texturesCreated = false;
    // Size of each texture's storage; 0 until the first upload.
    std::array<std::array<int, 2>, 4> m_storage{};
    std::array<float, 12> m_positions{};
    std::shared_ptr<graphics::render::Program> m_program; // shared with every video of its format
    // Looked up once when the program is linked: a draw makes no name look-ups.
    int m_mvpLocation = -1;
    int m_emissionLocation = -1;
    int m_positionLocation = -1;
    int m_texCoordLocation = -1;
};

} // namespace orvanta::augmentations
