#pragma once

// The camera background: frame buffers for copies of two-plane YCbCr camera frames (a full-resolution luma plane,
// then interleaved half-resolution Cb, Cr pairs), and the latest kept frame drawn over the whole GL view with an
// opacity that fades it to black. Camera frames are video-range BT.601, as the camera delivers them.
//
// Threads: copyFrameIntoBuffer may run on the capture thread (into a buffer the drawing thread is not using);
// everything that touches GL runs on the GL thread, and cleanUpGL must run there before destruction.

#include "core/augmentations/augmentation.h"
#include "vision/imageprocess/imagetypes.h"
#include "vision/visualtracking/types/visualtrackertypes.h"

#include <GLES2/gl2.h>

#include <array>
#include <cstdint>
#include <memory>

namespace orvanta::graphics::render {
class Program;
}

namespace orvanta::lumora {

class BackgroundDrawingManager {
public:
    virtual ~BackgroundDrawingManager() = default;
    virtual uint8_t* allocateFrameBuffer() = 0;
    virtual void freeFrameBuffer(uint8_t* buffer) = 0;
    // False (and nothing copied) for a frame of another size, rows shorter than the width or without its chroma
    // plane; a run of refused frames is logged once. Padded rows are taken, their padding not read.
    virtual bool copyFrameIntoBuffer(const vision::tracking::Frame& frame, uint8_t* buffer) = 0;
    virtual void drawLastFrame(const uint8_t* buffer, double alpha, int32_t upload) = 0;
    virtual unsigned frameBufferSize() const = 0;
    virtual void cleanUpGL() = 0;

    // A 24-bit RGB copy of a frame buffer.
    virtual imageprocessing::SharedImage<0, 0> frameBufferToRgbImage(const uint8_t* buffer) = 0;
    // The training view (fixed placement): the grey picture faded over the whole view, the colour picture (32-bit
    // RGBA, scale pixels per world unit) as a quad at the pose. The images are shared, not copied.
    virtual void setTrainingImages(const imageprocessing::SharedImage<0, 0>& grey,
                                   const imageprocessing::SharedImage<0, 0>& colour, const augmentations::SE3d& pose,
                                   float scale) = 0;
    virtual void clearTrainingImages() = 0;
    // Nothing unless both images hold pixels. The GL state it changes is put back.
    virtual void drawTrainingImage(const augmentations::Matrix4d& projection) = 0;
    virtual void releaseTrainingImageGL() = 0;
};

class YCCBackgroundDrawingManager : public BackgroundDrawingManager {
public:
    YCCBackgroundDrawingManager(uint32_t width, uint32_t height);
    ~YCCBackgroundDrawingManager() override;
    YCCBackgroundDrawingManager(const YCCBackgroundDrawingManager&) = delete;
    YCCBackgroundDrawingManager& operator=(const YCCBackgroundDrawingManager&) = delete;

    // 64-byte aligned blocks of frameBufferSize bytes; std::bad_alloc when none can be had.
    uint8_t* allocateFrameBuffer() override;
    void freeFrameBuffer(uint8_t* buffer) override;
    bool copyFrameIntoBuffer(const vision::tracking::Frame& frame, uint8_t* buffer) override;
    // Uploads the buffer when upload is 1, else redraws the last upload; nothing is drawn before the first upload.
    // The GL state it changes is put back.
    void drawLastFrame(const uint8_t* buffer, double alpha, int32_t upload) override;
    unsigned frameBufferSize() const override { return m_cbcrOffset + m_cbcrBufferSize; }
    void cleanUpGL() override;
    // std::logic_error for a frame size the converter cannot take (width not a multiple of 32, odd height).
    imageprocessing::SharedImage<0, 0> frameBufferToRgbImage(const uint8_t* buffer) override;
    void setTrainingImages(const imageprocessing::SharedImage<0, 0>& grey, const imageprocessing::SharedImage<0, 0>& colour,
                           const augmentations::SE3d& pose, float scale) override;
    void clearTrainingImages() override;
    void drawTrainingImage(const augmentations::Matrix4d& projection) override;
    void releaseTrainingImageGL() override;

    // Texture coordinates of the quad corners (-1, -1), (1, -1), (-1, 1), (1, 1); the default shows the whole
    // frame with its first row at the top.
    void setTextureCoordinates(const std::array<float, 8>& coordinates) { m_texCoords = coordinates; }

    // The YCbCr-to-RGB matrix handed to GL (column-major).
    static const std::array<float, 16>& colourMatrix();

    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    uint32_t cbcrOffset() const { return m_cbcrOffset; }
    uint32_t cbcrBufferSize() const { return m_cbcrBufferSize; }

private:
    uint32_t m_width;
    uint32_t m_height;
    std::array<float, 8> m_texCoords{0, 1, 1, 1, 0, 0, 1, 0};
    uint32_t m_yBufferSize;
    uint32_t m_cbcrBufferSize;
    uint32_t m_cbcrOffset;
    GLuint m_yTexture = 0;
    GLuint m_cbcrTexture = 0;
    bool m_texturesCreated = false;
    bool m_uploaded = false;
    bool m_refusalLogged = false; // capture thread
    std::unique_ptr<graphics::render::Program> m_program;

    bool m_trainingTexturesCreated = false;
    bool m_trainingTexturesUploaded = false;
    imageprocessing::SharedImage<0, 0> m_greyImage;
    imageprocessing::SharedImage<0, 0> m_colourImage;
    augmentations::SE3d m_trainingPose;
    float m_trainingScale = 1.0f;
    GLuint m_greyTexture = 0;
    GLuint m_colourTexture = 0;
    std::unique_ptr<graphics::render::Program> m_backgroundProgram;
    std::unique_ptr<graphics::render::Program> m_trainingProgram;
};

} // namespace orvanta::lumora
