#pragma once

// A still picture drawn as a texture on the anchor quad of a link. The picture is decoded where the tag is made
// (a loader thread, or from memory) and uploaded on the graphics thread by initGL. The tag keeps its pixels until
// it is destroyed, so its GL state can be released and made again any number of times.

#include "core/augmentations/augmentation.h"
#include "vision/imageprocess/imagetypes.h"

#include <memory>
#include <string>

namespace orvanta::graphics::render {
class Program;
}

namespace orvanta::augmentations {

class AugmentationTag : public Augmentation {
public:
    // Reads the image file (type from its first bytes); the loader's std::runtime_error "Error : " and the path
    // leaves the constructor.
    explicit AugmentationTag(const std::string& path);
    // Takes over the image's pixels; the source is left empty. An empty image draws a plain quad of colour.
    explicit AugmentationTag(imageprocessing::SharedImage<0, 0>&& image);
    ~AugmentationTag() override;

    // The image loader's warnings, on the augmentations channel.
    static void logImageLoaderMessage(void* context, const char* text);
    // Uploads any supported pixel format as packed RGB or RGBA rows; leaves the texture bound.
    static unsigned createTextureFromImage(const imageprocessing::SharedImage<0, 0>& image);
    static unsigned uploadTexture(const uint8_t* pixels, int width, int height, int internalFormat, int format);

    // New pixels (graphics thread): a texture already made takes them at once (in place when the size is kept),
    // otherwise the next initGL uploads them. For a picture that changes while shown (a page's latest frame).
    void setImage(imageprocessing::SharedImage<0, 0>&& image);

    bool hasTexture() const { return m_hasTexture; }
    unsigned texture() const { return m_texture; }

protected:
    // Three points set the quad; any other count keeps it.
    void anchorPointsChanged(const std::vector<Vector3d>& points) override;
    void initGL() override;
    void onDraw(const SE3d& pose, const Matrix4d& projection, double opacity) override;
    void releaseGL() override;
    bool intersect(const TouchEventBase& touch, double* distance) override;

private:
    struct QuadVertex {
        float position[3];
        float unused[3]; // keeps the stride at 32 bytes
        float texCoord[2];
    };

    void releaseAndRemake(bool remake);

    QuadVertex m_vertices[4];
    std::shared_ptr<graphics::render::Program> m_program; // shared with every tag of its kind
    imageprocessing::SharedImage<0, 0> m_image;
    unsigned m_texture = 0;
    bool m_hasTexture = false;
    bool m_hasQuad = false;
    AnchorQuad m_anchorQuad;
    double m_emissionColor[4] = {1.0, 1.0, 1.0, 1.0};
};

} // namespace orvanta::augmentations
