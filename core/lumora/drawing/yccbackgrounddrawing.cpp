#include "core/lumora/drawing/yccbackgrounddrawing.h"

#include "vision/graphics/render/builtinshaders.h"
#include "vision/graphics/render/glwrappers.h"
#include "vision/visualtracking/common/logger.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace orvanta::lumora {

using vision::LOG_WARNING;
using vision::lumoraLogger;

namespace {

// Video-range BT.601: Y' from 16 to 235, Cb and Cr from 16 to 240 around 128.
std::array<float, 16> makeColourMatrix() {
    const double y = 255.0 / 219.0;
    const double crR = 1.402 * 255.0 / 224.0;
    const double cbG = 0.344136 * 255.0 / 224.0;
    const double crG = 0.714136 * 255.0 / 224.0;
    const double cbB = 1.772 * 255.0 / 224.0;
    const double black = y * 16.0 / 255.0;
    return {static_cast<float>(y), static_cast<float>(y), static_cast<float>(y), 0.0f,
            0.0f, static_cast<float>(-cbG), static_cast<float>(cbB), 0.0f,
            static_cast<float>(crR), static_cast<float>(-crG), 0.0f, 0.0f,
            static_cast<float>(-black - 0.5 * crR), static_cast<float>(-black + 0.5 * (cbG + crG)),
            static_cast<float>(-black - 0.5 * cbB), 1.0f};
}

const GLfloat quadCorners[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
const GLushort quadIndices[4] = {0, 1, 2, 3};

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

const std::array<float, 16>& YCCBackgroundDrawingManager::colourMatrix() {
    static const std::array<float, 16> matrix = makeColourMatrix();
    return matrix;
}

YCCBackgroundDrawingManager::YCCBackgroundDrawingManager(uint32_t width, uint32_t height)
    : m_width(width), m_height(height), m_yBufferSize(width * height), m_cbcrBufferSize(width * height / 2),
      m_cbcrOffset(width * height) {}

YCCBackgroundDrawingManager::~YCCBackgroundDrawingManager() {
    if (m_program || m_texturesCreated)
        lumoraLogger.getStream(LOG_WARNING, 0) << "Failed to call cleanUpGL before destroying BackgroundDrawingManager"
                                               << std::endl;
    // The GL objects cannot be released here (no context): the program's GL name is given up, its wrapper freed.
    if (m_program)
        (void)m_program->release();
}

uint8_t* YCCBackgroundDrawingManager::allocateFrameBuffer() {
    void* block = nullptr;
    if (posix_memalign(&block, 64, frameBufferSize() == 0 ? 1 : frameBufferSize()) != 0)
        throw std::bad_alloc();
    return static_cast<uint8_t*>(block);
}

void YCCBackgroundDrawingManager::freeFrameBuffer(uint8_t* buffer) { std::free(buffer); }

bool YCCBackgroundDrawingManager::copyFrameIntoBuffer(const vision::tracking::Frame& frame, uint8_t* buffer) {
    // Rows must be packed as the buffer is, and the chroma plane is taken as given, never guessed from the luma.
    if (frame.width != m_width || frame.height != m_height || frame.stride != m_width || !frame.monoBytes ||
        !frame.chromaBytes || static_cast<uint64_t>(frame.stride) * frame.height != m_yBufferSize) {
        lumoraLogger.getStream(LOG_WARNING, 0)
            << "Camera frame of " << frame.width << "x" << frame.height << " (stride " << frame.stride
            << (frame.chromaBytes ? "" : ", no chroma plane") << ") does not fit the " << m_width << "x" << m_height
            << " background; dropped" << std::endl;
        return false;
    }
    std::memcpy(buffer, frame.monoBytes, m_yBufferSize);
    std::memcpy(buffer + m_cbcrOffset, frame.chromaBytes, m_cbcrBufferSize);
    return true;
}

void YCCBackgroundDrawingManager::drawLastFrame(const uint8_t* buffer, double alpha, int32_t upload) {
    const SavedState saved;
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    if (upload == 1 && buffer) {
        if (!m_texturesCreated) {
            makeTexture(m_yTexture);
            makeTexture(m_cbcrTexture);
            m_texturesCreated = true;
        }
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, m_yTexture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, m_width, m_height, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, buffer);
        glBindTexture(GL_TEXTURE_2D, m_cbcrTexture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE_ALPHA, m_width / 2, m_height / 2, 0, GL_LUMINANCE_ALPHA,
                     GL_UNSIGNED_BYTE, buffer + m_cbcrOffset);
        m_uploaded = true;
    }
    if (!m_uploaded)
        return; // nothing to show yet
    if (!m_program) {
        std::unique_ptr<graphics::render::Shader> vertex(graphics::render::screenQuadVertexShader());
        std::unique_ptr<graphics::render::Shader> fragment(graphics::render::yccAlphaFragmentShader());
        m_program = std::make_unique<graphics::render::Program>(*vertex, *fragment);
    }
    const GLuint program = m_program->getHandle();
    glUseProgram(program);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glUniformMatrix4fv(m_program->getUniformLocation("u_colorMat"), 1, GL_FALSE, colourMatrix().data());
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, m_yTexture);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, m_cbcrTexture);
    glUniform1i(m_program->getUniformLocation("u_texY"), 0);
    glUniform1i(m_program->getUniformLocation("u_texCC"), 1);
    glUniform1f(m_program->getUniformLocation("u_alpha"), static_cast<float>(alpha));
    const GLint texCoord = m_program->getAttribLocation("a_texCoord");
    const GLint position = m_program->getAttribLocation("a_position");
    glEnableVertexAttribArray(static_cast<GLuint>(texCoord));
    glVertexAttribPointer(static_cast<GLuint>(texCoord), 2, GL_FLOAT, GL_FALSE, 0, m_texCoords.data());
    glEnableVertexAttribArray(static_cast<GLuint>(position));
    glVertexAttribPointer(static_cast<GLuint>(position), 2, GL_FLOAT, GL_FALSE, 0, quadCorners);
    glDrawElements(GL_TRIANGLE_STRIP, 4, GL_UNSIGNED_SHORT, quadIndices);
    glDisableVertexAttribArray(static_cast<GLuint>(texCoord));
    glDisableVertexAttribArray(static_cast<GLuint>(position));
    graphics::render::checkGLError("Error in drawLastFrame");
}

void YCCBackgroundDrawingManager::cleanUpGL() {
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
