#include "vision/visualtracking/building/gpuwarptask.h"

#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "vision/graphics/render/builtinshaders.h"
#include "vision/visualtracking/common/logger.h"

namespace orvanta::vision::tracking {

using graphics::render::checkGLError;

namespace {

// Runs releaseGL of a task through its scheduler.
class ReleaseTask : public Task {
public:
    explicit ReleaseTask(GPUWarpTask& owner) : m_owner(owner) {}
    void doWork() override { m_owner.releaseGL(); }

private:
    GPUWarpTask& m_owner;
};

} // namespace

GPUWarpTask::~GPUWarpTask() {
    // GL objects belong to the GL thread: free them there. When the GL thread
    // is gone, its context took them with it and nothing is run.
    const bool holdsGL = m_program || m_framebuffer ||
                         std::any_of(m_textures.begin(), m_textures.end(), [](GLuint t) { return t != 0; });
    if (holdsGL && m_scheduler) {
        ReleaseTask release(*this);
        try {
            m_scheduler->schedule(&release, true);
        } catch (...) {
            // A destructor must not throw; the objects die with the context.
        }
    }
    // Whatever is left was not freed on the GL thread; drop it without GL calls.
    if (m_program)
        (void)m_program.release();
}

void GPUWarpTask::releaseGL() {
    if (!m_textures.empty()) {
        glDeleteTextures(GLsizei(m_textures.size()), m_textures.data());
        std::fill(m_textures.begin(), m_textures.end(), 0);
    }
    if (m_colourRenderbuffer)
        glDeleteRenderbuffers(1, &m_colourRenderbuffer);
    if (m_depthRenderbuffer)
        glDeleteRenderbuffers(1, &m_depthRenderbuffer);
    if (m_framebuffer)
        glDeleteFramebuffers(1, &m_framebuffer);
    m_colourRenderbuffer = m_depthRenderbuffer = m_framebuffer = 0;
    m_framebufferWidth = m_framebufferHeight = 0;
    m_program.reset();
    m_reallocate = true;
}

bool GPUWarpTask::runRequest() {
    m_ran = m_succeeded = false;
    if (!m_scheduler)
        return false;
    try {
        m_scheduler->schedule(this, true);
    } catch (const std::exception& e) {
        visualTrackingLogger.getStream(LOG_WARNING, 0) << "GPU task failed: " << e.what() << std::endl;
        return false;
    }
    return m_ran && m_succeeded;
}

void GPUWarpTask::doWork() {
    m_ran = true;
    m_failed = false;
    bool ok = false;
    try {
        ok = draw();
    } catch (const std::exception& e) {
        visualTrackingLogger.getStream(LOG_WARNING, 0) << "GPU task failed: " << e.what() << std::endl;
        ok = false;
    }
    // Leave no error queued for the next user of the context.
    while (glGetError() != GL_NO_ERROR)
        m_failed = true;
    m_succeeded = ok && !m_failed;
}

bool GPUWarpTask::check(const std::string& step) {
    if (checkGLError(step)) {
        m_failed = true;
        return false;
    }
    return true;
}

void GPUWarpTask::setQuad(unsigned width, unsigned height, const Camera& camera) {
    const double W = width, H = height, S = m_textureSize;
    const float x0 = float(-camera.cx / camera.fx), x1 = float((W - camera.cx) / camera.fx);
    const float y0 = float(-camera.cy / camera.fy), y1 = float((H - camera.cy) / camera.fy);
    const float positions[12] = {x0, y0, 1, x1, y0, 1, x1, y1, 1, x0, y1, 1};
    const float s = float(W / S), t = float(H / S);
    const float texCoords[8] = {0, 0, s, 0, s, t, 0, t};
    std::memcpy(m_positions, positions, sizeof positions);
    std::memcpy(m_texCoords, texCoords, sizeof texCoords);
}

void GPUWarpTask::growTextureSize(unsigned n) {
    unsigned size = m_textureSize;
    while (size < n)
        size *= 2;
    if (size != m_textureSize) {
        m_textureSize = size;
        m_reallocate = true;
    }
}

bool GPUWarpTask::ensureProgram(graphics::render::Shader* (*fragmentShader)()) {
    if (m_program)
        return true;
    std::unique_ptr<graphics::render::Shader> vertex(graphics::render::mvpTexturedVertexShader());
    std::unique_ptr<graphics::render::Shader> fragment(fragmentShader());
    m_program = std::make_unique<graphics::render::Program>(*vertex, *fragment);
    return true;
}

bool GPUWarpTask::allocateTexture(GLuint texture, GLenum format, unsigned size, const char* step) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), GLsizei(size), GLsizei(size), 0, format, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return check(step);
}

bool GPUWarpTask::uploadPlane(GLenum format, unsigned bpp, unsigned width, unsigned height, int32_t stride,
                              const uint8_t* data, unsigned storage, const char* step) {
    const unsigned w = std::min(width + 1, storage), h = std::min(height + 1, storage);
    const size_t row = size_t(w) * bpp;
    m_scratch.resize(row * h);
    for (unsigned y = 0; y < h; ++y) {
        const uint8_t* source = data + int64_t(std::min(y, height - 1)) * stride;
        uint8_t* target = m_scratch.data() + y * row;
        std::memcpy(target, source, size_t(width) * bpp);
        if (w > width)
            std::memcpy(target + size_t(width) * bpp, source + size_t(width - 1) * bpp, bpp);
    }
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(w), GLsizei(h), format, GL_UNSIGNED_BYTE, m_scratch.data());
    return check(step);
}

bool GPUWarpTask::prepareFramebuffer(unsigned width, unsigned height) {
    if (m_framebuffer && m_framebufferWidth == width && m_framebufferHeight == height) {
        glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
        return check("binding framebuffer");
    }
    bool ok = true;
    if (m_framebuffer) {
        glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
        glDeleteRenderbuffers(1, &m_colourRenderbuffer);
        glDeleteRenderbuffers(1, &m_depthRenderbuffer);
        m_colourRenderbuffer = m_depthRenderbuffer = 0;
        ok &= check("deleting incorrectBufferSizes");
    } else {
        glGenFramebuffers(1, &m_framebuffer);
        ok &= check("generating framebuffer");
        glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
        ok &= check("binding framebuffer");
    }
    glGenRenderbuffers(1, &m_colourRenderbuffer);
    ok &= check("generating renderbuffercolor");
    glBindRenderbuffer(GL_RENDERBUFFER, m_colourRenderbuffer);
    ok &= check("bindingrenderbuffercolor");
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, GLsizei(width), GLsizei(height));
    ok &= check("storage renderbuffercolor");
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_colourRenderbuffer);
    ok &= check("attach renderbuffercolor");
    glGenRenderbuffers(1, &m_depthRenderbuffer);
    ok &= check("generating renderbufferdepth");
    glBindRenderbuffer(GL_RENDERBUFFER, m_depthRenderbuffer);
    ok &= check("bindingrenderbufferdepth");
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, GLsizei(width), GLsizei(height));
    ok &= check("storage renderbufferdepth");
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_depthRenderbuffer);
    ok &= check("attach renderbufferdepth");
    ok &= check("Randomerrorcode!");
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        visualTrackingLogger.getStream(LOG_ERROR, 10010) << status << std::endl;
        ok = false;
    }
    // A failed size is not remembered, so the next request builds it again.
    m_framebufferWidth = ok ? width : 0;
    m_framebufferHeight = ok ? height : 0;
    return ok;
}

bool GPUWarpTask::drawQuad(GLint positionLocation, GLint texCoordLocation, const char* step) {
    static const GLushort indices[] = {0, 1, 2, 3};
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glVertexAttribPointer(GLuint(positionLocation), 3, GL_FLOAT, GL_FALSE, 0, m_positions);
    glEnableVertexAttribArray(GLuint(positionLocation));
    glVertexAttribPointer(GLuint(texCoordLocation), 2, GL_FLOAT, GL_FALSE, 0, m_texCoords);
    glEnableVertexAttribArray(GLuint(texCoordLocation));
    glDrawElements(GL_TRIANGLE_FAN, 4, GL_UNSIGNED_SHORT, indices);
    glDisableVertexAttribArray(GLuint(positionLocation));
    glDisableVertexAttribArray(GLuint(texCoordLocation));
    return check(step);
}

bool GPUWarpTask::readBack(const OutputView& output, const char* step) {
    const size_t row = size_t(output.width) * 4;
    if (output.stride == int32_t(row)) {
        glReadPixels(0, 0, GLsizei(output.width), GLsizei(output.height), GL_RGBA, GL_UNSIGNED_BYTE, output.data);
    } else {
        m_scratch.resize(row * output.height);
        glReadPixels(0, 0, GLsizei(output.width), GLsizei(output.height), GL_RGBA, GL_UNSIGNED_BYTE, m_scratch.data());
        for (unsigned y = 0; y < output.height; ++y)
            std::memcpy(output.data + int64_t(y) * output.stride, m_scratch.data() + y * row, row);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return check(step);
}

} // namespace orvanta::vision::tracking
