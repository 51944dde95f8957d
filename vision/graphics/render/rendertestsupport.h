#pragma once

// Test helpers for GL drawing: an offscreen RGBA target to draw into and read
// back, small textures, a quad drawn from client memory, and a capture of log
// records. Used by the tests of the GL layers and the headless runs.

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "vision/visualtracking/common/logger.h"

namespace orvanta::graphics::render::testing {

// A framebuffer with an RGBA8 colour and a 16-bit depth renderbuffer.
class OffscreenTarget {
public:
    OffscreenTarget(int width, int height) : m_width(width), m_height(height) {
        glGenFramebuffers(1, &m_framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
        glGenRenderbuffers(2, m_renderbuffers);
        glBindRenderbuffer(GL_RENDERBUFFER, m_renderbuffers[0]);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, width, height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_renderbuffers[0]);
        glBindRenderbuffer(GL_RENDERBUFFER, m_renderbuffers[1]);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, width, height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_renderbuffers[1]);
        glViewport(0, 0, width, height);
        clear();
    }
    ~OffscreenTarget() {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteRenderbuffers(2, m_renderbuffers);
        glDeleteFramebuffers(1, &m_framebuffer);
    }
    OffscreenTarget(const OffscreenTarget&) = delete;
    OffscreenTarget& operator=(const OffscreenTarget&) = delete;

    // Draws go here again after other frame buffers were bound.
    void bind() const {
        glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
        glViewport(0, 0, m_width, m_height);
    }
    bool complete() const { return glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE; }
    void clear() {
        glClearColor(0, 0, 0, 0);
        glClearDepthf(1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
    // Row 0 is the bottom row of the viewport.
    std::vector<uint8_t> read() const {
        std::vector<uint8_t> pixels(size_t(m_width) * m_height * 4);
        glReadPixels(0, 0, m_width, m_height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        return pixels;
    }
    std::array<int, 4> pixel(int x, int y) const {
        uint8_t p[4] = {};
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        return {p[0], p[1], p[2], p[3]};
    }

private:
    int m_width, m_height;
    GLuint m_framebuffer = 0;
    GLuint m_renderbuffers[2] = {};
};

// A texture from packed bytes, nearest filtering, clamped.
inline GLuint makeTexture(GLenum format, int width, int height, const uint8_t* data) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), width, height, 0, format, GL_UNSIGNED_BYTE, data);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return texture;
}

// Draws the quad (-1, -1) .. (1, 1) with texture coordinates 0 .. 1 from
// client memory; positions get z = 0 when the attribute takes three.
inline void drawQuad(GLuint program, bool threeComponentPositions) {
    static const GLfloat positions2[] = {-1, -1, 1, -1, 1, 1, -1, 1};
    static const GLfloat positions3[] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
    static const GLfloat texCoords[] = {0, 0, 1, 0, 1, 1, 0, 1};
    static const GLushort indices[] = {0, 1, 2, 3};
    glUseProgram(program);
    const GLint position = glGetAttribLocation(program, "a_position");
    const GLint texCoord = glGetAttribLocation(program, "a_texCoord");
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    if (position >= 0) {
        glEnableVertexAttribArray(GLuint(position));
        glVertexAttribPointer(GLuint(position), threeComponentPositions ? 3 : 2, GL_FLOAT, GL_FALSE, 0,
                              threeComponentPositions ? positions3 : positions2);
    }
    if (texCoord >= 0) {
        glEnableVertexAttribArray(GLuint(texCoord));
        glVertexAttribPointer(GLuint(texCoord), 2, GL_FLOAT, GL_FALSE, 0, texCoords);
    }
    glDrawElements(GL_TRIANGLE_FAN, 4, GL_UNSIGNED_SHORT, indices);
    if (position >= 0)
        glDisableVertexAttribArray(GLuint(position));
    if (texCoord >= 0)
        glDisableVertexAttribArray(GLuint(texCoord));
}

inline const float* identityMatrix() {
    static const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    return m;
}

// Records every message of a channel from construction to destruction.
class LogCapture : public vision::LoggerEventCallback {
public:
    struct Record {
        int code;
        int level;
        std::string message;
    };
    explicit LogCapture(vision::Logger& logger, int level = vision::LOG_DEBUG) : m_logger(logger) {
        m_logger.addEventCallback(this, level);
    }
    ~LogCapture() override { m_logger.removeEventCallback(this); }
    void onLogEvent(int code, int level, const std::string&, const std::string& message) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back({code, level, message});
    }
    std::vector<Record> records() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    // The number of messages containing the text.
    int count(const std::string& text) const {
        int n = 0;
        for (const Record& r : records())
            n += r.message.find(text) != std::string::npos;
        return n;
    }

private:
    vision::Logger& m_logger;
    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
};

} // namespace orvanta::graphics::render::testing
