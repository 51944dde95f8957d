/*
 * Keeps a video picture in GL textures, one single-channel texture for each plane, and draws it as
 * a blended quad. initGL has to come first: it makes the textures and gets the program, and until
 * then upload and draw return without effect. After that, setCorners stores the positions, upload
 * splits a frame into planes for uploadPlane, and draw samples them all together. One plane index
 * ties everything up: it selects the texture, its recorded storage size, the sampler name and the
 * texture unit.
 */
#include "core/augmentations/media/videoplane.h"

#include "core/graphics/shadercache.h"
#include "vision/graphics/render/builtinshaders.h"
#include "vision/graphics/render/glwrappers.h"

#include <GLES2/gl2.h>

#include <stdexcept>
#include <string>

namespace orvanta::augmentations {


namespace {

// Y'UV in video range to RGB (BT.601), applied to (Y', U, V, 1); column-major.
const GLfloat kColourMatrix[16] = {
    1.1643835f,   1.1643835f,  1.1643835f,   0.0f, // Y'
    0.0f,         -0.344f,     1.772f,       0.0f, // U
    1.402f,       -0.714f,     0.0f,         0.0f, // V
    -0.77405936f, 0.45594063f, -0.95905936f, 1.0f, // constant
};
// Entry i belongs to corner i of m_positions. Row 0 of the uploaded picture has t = 0, so it lies
// along the edge from corner 0 to corner 1.
const GLfloat kTexCoords[8] = {0, 0, 1, 0, 1, 1, 0, 1};
// Drawn as a fan, this gives the triangles 0-1-2 and 0-2-3.
const GLushort kIndices[4] = {0, 1, 2, 3};

// The position in this list is both the plane index and the texture unit. Alpha comes last so that
// loops up to textureCount() leave it out for plain YUV.
const char* const kSamplers[4] = {"u_ydashedTexture", "u_uTexture", "u_vTexture", "u_alphaTexture"};

} // namespace

VideoPlane::VideoPlane(FrameFormat format) : m_format(format) {}

// Deletes no textures: releaseGL does that on the GL thread and has to run before destruction.
VideoPlane::~VideoPlane() = default;

void VideoPlane::initGL() {
    // Textures and program are guarded separately. If linking throws, the textures stay, hasGL()
    // remains false, and a later call tries only the program again.
    if (!m_texturesCreated) {
        m_textures = {};
        glGenTextures(textureCount(), m_textures.data());
        for (int i = 0; i < textureCount(); ++i) {
            glBindTexture(GL_TEXTURE_2D, m_textures[i]);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
        m_texturesCreated = true;
        // Zero sizes match no real plane, so the first upload allocates storage with glTexImage2D.
        m_storage = {};
    }
    graphics::render::checkGLError("Creating Video Textures");
    if (!m_program) {
        // Linked once for every video of its format (seconds in a software renderer); the uniforms set below
        // are the same for all of them.
        m_program = graphics::ShaderCache::acquireOrCompile(m_format == FrameFormat::YUVAlpha
                                                                ? graphics::render::yuvAlphaFragmentShaderSource()
                                                                : graphics::render::yuvFragmentShaderSource(),
                                                            graphics::render::mvpTexturedVertexShaderSource());
        m_mvpLocation = m_program->getUniformLocation("u_mvpMatrix");
        m_emissionLocation = m_program->getUniformLocation("u_emissionColor");
        m_positionLocation = m_program->getAttribLocation("a_position");
        m_texCoordLocation = m_program->getAttribLocation("a_texCoord");
        // The sampler units and the colour matrix never change: set once, they stay with the program.
        GLint previous = 0;
        // glUniform calls act on the current program, so this one is made current for a moment and
        // the caller's is put back afterwards.
        glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
        glUseProgram(m_program->getHandle());
        for (int i = 0; i < textureCount(); ++i)
            glUniform1i(m_program->getUniformLocation(kSamplers[i]), i);
        glUniformMatrix4fv(m_program->getUniformLocation("u_colorTransitionMat"), 1, GL_FALSE, kColourMatrix);
        glUseProgram(static_cast<GLuint>(previous));
    }
}

void VideoPlane::releaseGL() {
    if (m_texturesCreated) {
        glDeleteTextures(textureCount(), m_textures.data());
        m_textures = {};
        m_storage = {};
        m_texturesCreated = false; // a later initGL must not upload into deleted names
    }
    // Drops only this plane's reference; other videos of the format may still be using the
    // program.
    m_program.reset();
}

void VideoPlane::setCorners(const std::array<std::array<double, 3>, 4>& corners) {
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 3; ++c)
            m_positions[3 * i + c] = static_cast<float>(corners[i][c]);
}

void VideoPlane::upload(const ffmpeg::VideoFrame& frame, const ffmpeg::VideoFrame* alpha) {
    if (!m_texturesCreated || !frame.m_data)
        return;
    const int w = frame.m_width, h = frame.m_height;
    // Chroma planes of odd sizes are rounded up, as the decoder packs them.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const auto* data = static_cast<const uint8_t*>(frame.m_data);
    // Checked before GL reads the pointer. A 321x241 picture has 161x121 chroma planes and needs
    // 77361 + 2 * 19481 = 116323 bytes.
    if (frame.m_dataBytes < static_cast<size_t>(w) * h + 2u * cw * ch)
        throw std::runtime_error("Video frame smaller than its size");
    // Rows are tightly packed, one byte a pixel. With GL's default alignment of 4, a 321-pixel row
    // would be read as 324 bytes and the picture would shear.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // The alpha picture is checked before any plane is uploaded, so a mismatch leaves the previous
    // picture whole. Only its luma plane is used.
    if (m_format == FrameFormat::YUVAlpha && alpha) {
        if (alpha->m_width != w || alpha->m_height != h || !alpha->m_data ||
            alpha->m_dataBytes < static_cast<size_t>(w) * h)
            throw std::runtime_error("Alpha and RGB frames not equal in size");
        uploadPlane(3, w, h, static_cast<const uint8_t*>(alpha->m_data));
    }
    uploadPlane(0, w, h, data);
    uploadPlane(1, cw, ch, data + static_cast<size_t>(w) * h);
    uploadPlane(2, cw, ch, data + static_cast<size_t>(w) * h + static_cast<size_t>(cw) * ch);
    glActiveTexture(GL_TEXTURE0);
    static const std::string kUploadLocation = "subimaging Video Textures"; // made once: no allocation per frame
    graphics::render::checkGLError(kUploadLocation);
}

void VideoPlane::uploadPlane(int index, int width, int height, const uint8_t* data) {
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(index));
    glBindTexture(GL_TEXTURE_2D, m_textures[index]);
    // Going from 640x480 to 321x241 allocates anew; further frames of 321x241 only overwrite the
    // pixels.
    if (m_storage[index] != std::array<int, 2>{width, height}) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, width, height, 0, GL_ALPHA, GL_UNSIGNED_BYTE, data);
        m_storage[index] = {width, height};
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_ALPHA, GL_UNSIGNED_BYTE, data);
    }
}

void VideoPlane::draw(const float mvp[16], float opacity) {
    if (!hasGL())
        return;
    glEnable(GL_BLEND);
    // Alpha uses GL_ONE as its source factor so that an opaque target stays opaque: 0.5 over 1
    // gives 0.5 + 1 * 0.5 = 1, where GL_SRC_ALPHA would give 0.75.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(m_program->getHandle());
    glUniformMatrix4fv(m_mvpLocation, 1, GL_FALSE, mvp);
    glUniform4f(m_emissionLocation, 1.0f, 1.0f, 1.0f, opacity);
    // The vertex and index arrays are in client memory. With a buffer bound, GL would take their
    // pointers as offsets into it.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    const GLint texCoord = m_texCoordLocation;
    // The location is -1 when the linked program has no such active attribute; the cast would turn
    // that into a huge index.
    if (texCoord >= 0) {
        glEnableVertexAttribArray(static_cast<GLuint>(texCoord));
        glVertexAttribPointer(static_cast<GLuint>(texCoord), 2, GL_FLOAT, GL_FALSE, 0, kTexCoords);
    }
    for (int i = 0; i < textureCount(); ++i) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
        glBindTexture(GL_TEXTURE_2D, m_textures[i]);
    }
    glActiveTexture(GL_TEXTURE0);
    const GLint position = m_positionLocation;
    if (position >= 0) {
        glEnableVertexAttribArray(static_cast<GLuint>(position));
        glVertexAttribPointer(static_cast<GLuint>(position), 3, GL_FLOAT, GL_FALSE, 0, m_positions.data());
    }
    glDrawElements(GL_TRIANGLE_FAN, 4, GL_UNSIGNED_SHORT, kIndices);
    if (position >= 0)
        glDisableVertexAttribArray(static_cast<GLuint>(position));
    if (texCoord >= 0)
        glDisableVertexAttribArray(static_cast<GLuint>(texCoord));
    glDisable(GL_BLEND);
}

} // namespace orvanta::augmentations
