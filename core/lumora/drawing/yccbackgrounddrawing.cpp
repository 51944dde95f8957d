/*
 * Copies camera frames into tightly packed memory and draws them, or a pair of training pictures,
 * with OpenGL ES 2. A buffer from allocateFrameBuffer is filled by copyFrameIntoBuffer, then goes
 * to drawLastFrame, which uploads it as two textures for a shader to convert with colourMatrix, or
 * to frameBufferToRgbImage for a conversion in memory. setTrainingImages stores pictures that the
 * next drawTrainingImage uploads. GL objects are created on first use and flags record which
 * exist, so cleanUpGL can release them and a later draw can build them again. Both draw methods
 * hold a SavedState while they change GL state.
 */
#include "core/lumora/drawing/yccbackgrounddrawing.h"

#include "vision/graphics/render/builtinshaders.h"
#include "vision/imageprocess/arm/conversion.h"
#include "vision/graphics/render/glwrappers.h"
#include "vision/visualtracking/common/logger.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <new>
#include <stdexcept>

namespace orvanta::lumora {

using vision::LOG_WARNING;
using vision::lumoraLogger;

namespace {

// Video-range BT.601: Y' from 16 to 235, Cb and Cr from 16 to 240 around 128.
std::array<float, 16> makeColourMatrix() {
    // Stretches the 219 luma steps to the full range. With black taken off, Y' = 235 gives 235/255
    // * 1.1644 - 0.0731 = 1.0 and Y' = 16 gives 0.
    const double y = 255.0 / 219.0;
    const double crR = 1.402 * 255.0 / 224.0;
    const double cbG = 0.344136 * 255.0 / 224.0;
    const double crG = 0.714136 * 255.0 / 224.0;
    const double cbB = 1.772 * 255.0 / 224.0;
    const double black = y * 16.0 / 255.0;
    // Four columns of four: the factors of Y', Cb and Cr for red, green and blue, then the
    // constant offsets. The offsets take off black and half of each chroma factor, since chroma
    // samples reach the shader as 0 to 1 with their zero point in the middle. For red that is
    // -0.0731 - 0.5 * 1.5960 = -0.8711.
    return {static_cast<float>(y), static_cast<float>(y), static_cast<float>(y), 0.0f,
            0.0f, static_cast<float>(-cbG), static_cast<float>(cbB), 0.0f,
            static_cast<float>(crR), static_cast<float>(-crG), 0.0f, 0.0f,
            static_cast<float>(-black - 0.5 * crR), static_cast<float>(-black + 0.5 * (cbG + crG)),
            static_cast<float>(-black - 0.5 * cbB), 1.0f};
}

// Bottom left, bottom right, top left, top right in clip coordinates. Texture coordinates used
// with this array must follow the same corner order.
const GLfloat quadCorners[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
const GLushort quadIndices[4] = {0, 1, 2, 3};

// Leaves the new texture bound to whichever unit is active. Linear filtering without mipmaps and
// clamped edges are needed because ES 2 treats a texture whose sides are not powers of two, such
// as 640x480, as incomplete otherwise, and it would sample as black.
void makeTexture(GLuint& name) {
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// What drawing the background changes, put back afterwards so that the frame's other drawing is unaffected.
class SavedState {
public:
    // Reading a texture binding means selecting its unit first, so unit 1 is left active here;
    // code that follows must select the unit it wants. Depth mask and depth function are not
    // captured, so a drawing that changes them has to restore them itself.
    SavedState() {
        m_blend = glIsEnabled(GL_BLEND);
        m_depthTest = glIsEnabled(GL_DEPTH_TEST);
        glGetIntegerv(GL_CURRENT_PROGRAM, &m_program);
        glGetIntegerv(GL_ACTIVE_TEXTURE, &m_activeTexture);
        glActiveTexture(GL_TEXTURE0);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &m_texture0);
        glActiveTexture(GL_TEXTURE1);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &m_texture1);
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &m_arrayBuffer);
        glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &m_elementBuffer);
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &m_unpackAlignment);
    }
    ~SavedState() {
        (m_blend ? glEnable : glDisable)(GL_BLEND);
        (m_depthTest ? glEnable : glDisable)(GL_DEPTH_TEST);
        // A program deleted while it was current is gone once another was used; then none is bound.
        const GLuint program = static_cast<GLuint>(m_program);
        glUseProgram(program != 0 && glIsProgram(program) ? program : 0);
        // glBindTexture acts on the active unit, so both bindings go back before the caller's own
        // active unit is selected again.
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(m_texture1));
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(m_texture0));
        glActiveTexture(static_cast<GLenum>(m_activeTexture));
        glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(m_arrayBuffer));
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLuint>(m_elementBuffer));
        glPixelStorei(GL_UNPACK_ALIGNMENT, m_unpackAlignment);
    }

private:
    // Filled by glIsEnabled; the other fields are GLint because glGetIntegerv writes that type,
    // and the destructor casts the object names back to GLuint.
    GLboolean m_blend;
    GLboolean m_depthTest;
    GLint m_program = 0;
    GLint m_activeTexture = GL_TEXTURE0;
    GLint m_texture0 = 0;
    GLint m_texture1 = 0;
    GLint m_arrayBuffer = 0;
    GLint m_elementBuffer = 0;
    GLint m_unpackAlignment = 4;
};

} // namespace

// The matrix is built on the first call and shared afterwards; initialisation of a local static is
// thread-safe in C++.
const std::array<float, 16>& YCCBackgroundDrawingManager::colourMatrix() {
    static const std::array<float, 16> matrix = makeColourMatrix();
    return matrix;
}

// Chroma holds two bytes for each block of 2x2 pixels, half the luma size, and starts right after
// the luma. A 640x480 frame has 307200 luma bytes, chroma at offset 307200 and 153600 chroma
// bytes, 460800 in total. The products are 32-bit, so the dimensions must keep the total within
// that range. No GL context is needed yet.
YCCBackgroundDrawingManager::YCCBackgroundDrawingManager(uint32_t width, uint32_t height)
    : m_width(width), m_height(height), m_yBufferSize(width * height), m_cbcrBufferSize(width * height / 2),
      m_cbcrOffset(width * height) {}

// Silent after cleanUpGL, which resets the five members tested here. The release below is called
// on the Program itself, not on the unique_ptr, so the unique_ptrs still own the wrappers and free
// them as the members are destroyed.
YCCBackgroundDrawingManager::~YCCBackgroundDrawingManager() {
    if (m_program || m_texturesCreated || m_trainingTexturesCreated || m_backgroundProgram || m_trainingProgram)
        lumoraLogger.getStream(LOG_WARNING, 0) << "Failed to call cleanUpGL before destroying BackgroundDrawingManager"
                                               << std::endl;
    // The GL objects cannot be released here (no context): each program's GL name is given up, its wrapper freed.
    for (auto* program : {&m_program, &m_backgroundProgram, &m_trainingProgram})
        if (*program)
            (void)(*program)->release();
}

// The caller owns the block and returns it through freeFrameBuffer; its contents are
// uninitialised. A frame size of zero asks for one byte, because posix_memalign may give back null
// for a size of zero.
uint8_t* YCCBackgroundDrawingManager::allocateFrameBuffer() {
    void* block = nullptr;
    if (posix_memalign(&block, 64, frameBufferSize() == 0 ? 1 : frameBufferSize()) != 0)
        throw std::bad_alloc();
    return static_cast<uint8_t*>(block);
}

// Memory from posix_memalign must go back through free, not delete[]. A null buffer is accepted
// and does nothing.
void YCCBackgroundDrawingManager::freeFrameBuffer(uint8_t* buffer) { std::free(buffer); }

// The buffer must hold at least frameBufferSize bytes. Its rows end up without padding, which is
// what the offsets in drawLastFrame and frameBufferToRgbImage rely on.
bool YCCBackgroundDrawingManager::copyFrameIntoBuffer(const vision::tracking::Frame& frame, uint8_t* buffer) {
    // Cameras pad their rows, so any stride of at least a row is taken and only the pixels are copied. The chroma
    // plane is taken as given, never guessed from the luma.
    if (frame.width != m_width || frame.height != m_height || frame.stride < m_width || !frame.monoBytes ||
        !frame.chromaBytes) {
        // Once per run of refused frames: a camera of the wrong size would otherwise log every frame.
        if (!m_refusalLogged)
            lumoraLogger.getStream(LOG_WARNING, 0)
                << "Camera frame of " << frame.width << "x" << frame.height << " (stride " << frame.stride
                << (frame.chromaBytes ? "" : ", no chroma plane") << ") does not fit the " << m_width << "x"
                << m_height << " background; dropped" << std::endl;
        m_refusalLogged = true;
        return false;
    }
    // An accepted frame arms the warning again: two refused frames, a good one and another refused
    // one give two log lines.
    m_refusalLogged = false;
    // Without padding each plane is one contiguous block, so two copies are enough.
    if (frame.stride == m_width) {
        std::memcpy(buffer, frame.monoBytes, m_yBufferSize);
        std::memcpy(buffer + m_cbcrOffset, frame.chromaBytes, m_cbcrBufferSize);
        return true;
    }
    // With width 640 and stride 704, row 2 is read at byte 1408 and written at byte 1280. The
    // size_t casts keep the offsets from being computed in 32 bits.
    for (uint32_t y = 0; y < m_height; ++y)
        std::memcpy(buffer + size_t(y) * m_width, frame.monoBytes + size_t(y) * frame.stride, m_width);
    // A chroma row has width / 2 pairs of two bytes, so it is as long as a luma row and uses the
    // same stride; there are just half as many rows.
    for (uint32_t y = 0; y < m_height / 2; ++y)
        std::memcpy(buffer + m_cbcrOffset + size_t(y) * m_width, frame.chromaBytes + size_t(y) * frame.stride,
                    m_width);
    return true;
}

// Works in two steps, an optional upload and then the draw, so a paused view can be redrawn with
// upload 0 and another alpha. The buffer is not read unless upload is 1. The early return restores
// the GL state too, through the destructor of saved.
void YCCBackgroundDrawingManager::drawLastFrame(const uint8_t* buffer, double alpha, int32_t upload) {
    const SavedState saved;
    // With a buffer object bound, GL would take the vertex and index pointers below as offsets
    // into it instead of addresses in client memory.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    if (upload == 1 && buffer) {
        if (!m_texturesCreated) {
            makeTexture(m_yTexture);
            makeTexture(m_cbcrTexture);
            m_texturesCreated = true;
        }
        // The default alignment of 4 would have GL expect padding after rows whose length is not a
        // multiple of 4: a 638-byte row would be read as 640 and the picture would shear.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, m_yTexture);
        // GL copies the pixels before glTexImage2D returns, so the buffer can be filled again once
        // this method is done.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, m_width, m_height, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, buffer);
        glBindTexture(GL_TEXTURE_2D, m_cbcrTexture);
        // Luminance-alpha takes two bytes per texel: the shader sees Cb in the red, green and blue
        // components and Cr in alpha.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE_ALPHA, m_width / 2, m_height / 2, 0, GL_LUMINANCE_ALPHA,
                     GL_UNSIGNED_BYTE, buffer + m_cbcrOffset);
        m_uploaded = true;
    }
    if (!m_uploaded)
        return; // nothing to show yet
    // Built on the first draw that has a picture and kept until cleanUpGL; the two shader wrappers
    // last just for this block.
    if (!m_program) {
        std::unique_ptr<graphics::render::Shader> vertex(graphics::render::screenQuadVertexShader());
        std::unique_ptr<graphics::render::Shader> fragment(graphics::render::yccAlphaFragmentShader());
        m_program = std::make_unique<graphics::render::Program>(*vertex, *fragment);
    }
    const GLuint program = m_program->getHandle();
    glUseProgram(program);
    // The quad replaces what the view held rather than mixing with it, so alpha takes effect in
    // the shader alone. Disabling the depth test also stops depth writes, so the background cannot
    // hide what is drawn later.
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glUniformMatrix4fv(m_program->getUniformLocation("u_colorMat"), 1, GL_FALSE, colourMatrix().data());
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, m_yTexture);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, m_cbcrTexture);
    // Samplers take texture unit numbers, not texture names; these match the units bound just
    // above.
    glUniform1i(m_program->getUniformLocation("u_texY"), 0);
    glUniform1i(m_program->getUniformLocation("u_texCC"), 1);
    glUniform1f(m_program->getUniformLocation("u_alpha"), static_cast<float>(alpha));
    const GLint texCoord = m_program->getAttribLocation("a_texCoord");
    const GLint position = m_program->getAttribLocation("a_position");
    glEnableVertexAttribArray(static_cast<GLuint>(texCoord));
    glVertexAttribPointer(static_cast<GLuint>(texCoord), 2, GL_FLOAT, GL_FALSE, 0, m_texCoords.data());
    glEnableVertexAttribArray(static_cast<GLuint>(position));
    glVertexAttribPointer(static_cast<GLuint>(position), 2, GL_FLOAT, GL_FALSE, 0, quadCorners);
    // The strip of four corners makes two triangles covering the view. Client arrays are read
    // during this call, so they need not outlive it.
    glDrawElements(GL_TRIANGLE_STRIP, 4, GL_UNSIGNED_SHORT, quadIndices);
    // SavedState does not cover the attribute arrays; left enabled, they would have later draws
    // read through these pointers.
    glDisableVertexAttribArray(static_cast<GLuint>(texCoord));
    glDisableVertexAttribArray(static_cast<GLuint>(position));
    graphics::render::checkGLError("Error in drawLastFrame");
}

// Runs in memory without GL. A width of 640 passes the check, while 1080 leaves a remainder of 24
// and throws.
imageprocessing::SharedImage<0, 0> YCCBackgroundDrawingManager::frameBufferToRgbImage(const uint8_t* buffer) {
    if (m_width % 32 != 0 || m_height % 2 != 0 || m_width == 0 || m_height == 0)
        throw std::logic_error("Cannot convert a " + std::to_string(m_width) + "x" + std::to_string(m_height) +
                               " camera frame to RGB: the width must be a multiple of 32 and the height even");
    imageprocessing::SharedImage<0, 0> image(m_width, m_height, 24);
    imageprocessing::convertYccIphoneFormatToRgb(image.data(), static_cast<int>(image.stride()), buffer,
                                                 buffer + m_cbcrOffset, static_cast<int>(m_width),
                                                 static_cast<int>(m_height), static_cast<int>(m_width));
    return image;
}

// Makes no GL call: the flag has the next drawTrainingImage upload both pictures, into the
// existing textures if there are any. As the pixels are shared, they should stay unchanged until
// then. Nothing here locks, so it must not overlap a draw.
void YCCBackgroundDrawingManager::setTrainingImages(const imageprocessing::SharedImage<0, 0>& grey,
                                                    const imageprocessing::SharedImage<0, 0>& colour,
                                                    const augmentations::SE3d& pose, float scale) {
    m_greyImage = grey;
    m_colourImage = colour;
    m_trainingPose = pose;
    m_trainingScale = scale;
    m_trainingTexturesUploaded = false;
}

// Lets go of the pictures but keeps textures and programs, which wait for releaseTrainingImageGL
// or cleanUpGL.
void YCCBackgroundDrawingManager::clearTrainingImages() {
    m_greyImage = imageprocessing::SharedImage<0, 0>();
    m_colourImage = imageprocessing::SharedImage<0, 0>();
    m_trainingTexturesUploaded = false;
}

// Draws in two passes with separate programs, the faded grey picture first and the colour quad
// over it. The pictures are uploaded once per setTrainingImages, or again after their textures
// were released.
void YCCBackgroundDrawingManager::drawTrainingImage(const augmentations::Matrix4d& projection) {
    if (!m_greyImage.data() || !m_colourImage.data() || m_greyImage.width() == 0 || m_colourImage.width() == 0)
        return;
    // The textures take tightly packed rows of the expected pixel size; anything else would be read out of shape.
    if ((m_greyImage.format() & 0xff) != 8 || (m_colourImage.format() & 0xff) != 32 ||
        !(m_trainingScale > 0.0f)) {
        // Also reached for a scale of zero, below zero or NaN. The negated comparison is what
        // catches NaN, which a test for <= 0 would let through to the divisions below.
        lumoraLogger.getStream(LOG_WARNING, 0) << "Training images of unexpected formats; not drawn" << std::endl;
        return;
    }
    const SavedState saved;
    // SavedState leaves these two out, so they are read here and put back at the end. They stay
    // unchanged until both programs exist, so no earlier exit has to restore them.
    GLboolean depthMask = GL_TRUE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
    GLint depthFunc = GL_LESS;
    glGetIntegerv(GL_DEPTH_FUNC, &depthFunc);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    if (!m_trainingTexturesCreated) {
        makeTexture(m_greyTexture);
        makeTexture(m_colourTexture);
        m_trainingTexturesCreated = true;
    }
    if (!m_trainingTexturesUploaded) {
        const auto upload = [](GLuint texture, const imageprocessing::SharedImage<0, 0>& image, GLenum format,
                               unsigned bytesPerPixel) {
            glBindTexture(GL_TEXTURE_2D, texture);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            const unsigned width = image.width(), height = image.height();
            if (static_cast<unsigned>(image.stride()) == width * bytesPerPixel) {
                glTexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0, format, GL_UNSIGNED_BYTE, image.data());
                return;
            }
            // ES 2 has no unpack row length, so padded rows are first packed. A 100-pixel RGBA
            // picture with stride 448 is copied as 400-byte rows.
            std::vector<uint8_t> packed(size_t(width) * height * bytesPerPixel);
            for (unsigned y = 0; y < height; ++y)
                std::memcpy(&packed[size_t(y) * width * bytesPerPixel], image.data() + size_t(y) * static_cast<size_t>(image.stride()),
                            size_t(width) * bytesPerPixel);
            glTexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0, format, GL_UNSIGNED_BYTE, packed.data());
        };
        // Both pictures pass through unit 0, whose binding SavedState restores; each pass below
        // binds its own texture again.
        glActiveTexture(GL_TEXTURE0);
        upload(m_greyTexture, m_greyImage, GL_LUMINANCE, 1);
        upload(m_colourTexture, m_colourImage, GL_RGBA, 4);
        m_trainingTexturesUploaded = true;
    }
    if (!m_backgroundProgram) {
        std::unique_ptr<graphics::render::Shader> vertex(graphics::render::screenQuadVertexShader());
        std::unique_ptr<graphics::render::Shader> fragment(graphics::render::textureBlendFragmentShader());
        m_backgroundProgram = std::make_unique<graphics::render::Program>(*vertex, *fragment);
    }
    if (!m_trainingProgram) {
        std::unique_ptr<graphics::render::Shader> vertex(graphics::render::mvpTexturedVertexShader());
        std::unique_ptr<graphics::render::Shader> fragment(graphics::render::opaqueTextureFragmentShader());
        m_trainingProgram = std::make_unique<graphics::render::Program>(*vertex, *fragment);
    }
    glActiveTexture(GL_TEXTURE0);

    // The grey picture at 40 % over white, behind everything.
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    graphics::render::Program& background = *m_backgroundProgram;
    glUseProgram(background.getHandle());
    glUniform4f(background.getUniformLocation("u_emissionColor"), 1, 1, 1, 1);
    glUniform4f(background.getUniformLocation("u_backgroundColor"), 1, 1, 1, 1);
    glUniform1f(background.getUniformLocation("u_blendValue"), 0.4f);
    glBindTexture(GL_TEXTURE_2D, m_greyTexture);
    glUniform1i(background.getUniformLocation("u_texture"), 0);
    GLint position = background.getAttribLocation("a_position");
    GLint texCoord = background.getAttribLocation("a_texCoord");
    glEnableVertexAttribArray(static_cast<GLuint>(position));
    glVertexAttribPointer(static_cast<GLuint>(position), 2, GL_FLOAT, GL_FALSE, 0, quadCorners);
    glEnableVertexAttribArray(static_cast<GLuint>(texCoord));
    // These are the camera background's coordinates, so setTextureCoordinates changes the grey
    // picture in the same way.
    glVertexAttribPointer(static_cast<GLuint>(texCoord), 2, GL_FLOAT, GL_FALSE, 0, m_texCoords.data());
    glDrawElements(GL_TRIANGLE_STRIP, 4, GL_UNSIGNED_SHORT, quadIndices);
    glDisableVertexAttribArray(static_cast<GLuint>(position));
    glDisableVertexAttribArray(static_cast<GLuint>(texCoord));

    // The colour picture where it was trained.
    glEnable(GL_DEPTH_TEST);
    // Each fragment of the quad passes, whatever depth is stored, and the depth mask is still off,
    // so the quad covers the grey picture without leaving depth values behind.
    glDepthFunc(GL_ALWAYS);
    graphics::render::Program& training = *m_trainingProgram;
    glUseProgram(training.getHandle());
    float mvp[16];
    augmentations::modelViewProjection(m_trainingPose, projection, mvp); // column order, as GL reads it
    glUniformMatrix4fv(training.getUniformLocation("u_mvpMatrix"), 1, GL_FALSE, mvp);
    glBindTexture(GL_TEXTURE_2D, m_colourTexture);
    glUniform1i(training.getUniformLocation("u_texture"), 0);
    graphics::render::checkGLError("Bound colour texture");
    // Pixels become world units: 640 pixels at a scale of 320 make the quad 2 units wide, from x =
    // -1 to 1, centred on the origin of the pose in the plane z = 0.
    const float w = static_cast<float>(m_colourImage.width()) / m_trainingScale;
    const float h = static_cast<float>(m_colourImage.height()) / m_trainingScale;
    const GLfloat corners[12] = {-w / 2, h / 2, 0, w / 2, h / 2, 0, -w / 2, -h / 2, 0, w / 2, -h / 2, 0};
    // The corners here run top left, top right, bottom left, bottom right. Coordinate 0 is the
    // first row uploaded, so the picture's first row lies at y = -h/2 and its rows advance towards
    // positive y.
    const GLfloat texCoords[8] = {0, 1, 1, 1, 0, 0, 1, 0};
    position = training.getAttribLocation("a_position");
    texCoord = training.getAttribLocation("a_texCoord");
    glEnableVertexAttribArray(static_cast<GLuint>(position));
    glVertexAttribPointer(static_cast<GLuint>(position), 3, GL_FLOAT, GL_FALSE, 0, corners);
    glEnableVertexAttribArray(static_cast<GLuint>(texCoord));
    glVertexAttribPointer(static_cast<GLuint>(texCoord), 2, GL_FLOAT, GL_FALSE, 0, texCoords);
    glDrawElements(GL_TRIANGLE_STRIP, 4, GL_UNSIGNED_SHORT, quadIndices);
    glDisableVertexAttribArray(static_cast<GLuint>(position));
    glDisableVertexAttribArray(static_cast<GLuint>(texCoord));
    glDepthMask(depthMask);
    glDepthFunc(static_cast<GLenum>(depthFunc));
    graphics::render::checkGLError("Done drawing training image");
}

// The texture flag stands for the two programs as well, since drawTrainingImage creates the
// textures before them. A second call does nothing. The pictures are kept, so the next
// drawTrainingImage can create and fill the textures again.
void YCCBackgroundDrawingManager::releaseTrainingImageGL() {
    if (!m_trainingTexturesCreated)
        return;
    glDeleteTextures(1, &m_greyTexture);
    glDeleteTextures(1, &m_colourTexture);
    m_greyTexture = m_colourTexture = 0;
    m_trainingTexturesCreated = false;
    m_trainingTexturesUploaded = false;
    m_backgroundProgram.reset();
    m_trainingProgram.reset();
}

// Needs the GL context current. Clearing m_uploaded makes drawLastFrame show nothing until a new
// upload, instead of binding texture names that were deleted. Frame buffers are not touched; their
// holder still has to free them.
void YCCBackgroundDrawingManager::cleanUpGL() {
    releaseTrainingImageGL();
    m_program.reset();
    if (m_texturesCreated) {
        glDeleteTextures(1, &m_yTexture);
        glDeleteTextures(1, &m_cbcrTexture);
        m_yTexture = m_cbcrTexture = 0;
        m_texturesCreated = false;
    }
    m_uploaded = false;
}

} // namespace orvanta::lumora
