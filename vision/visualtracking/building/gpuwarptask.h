#pragma once

// What the GPU image tasks share: a program drawing one textured quad into an
// offscreen framebuffer sized to the output, textures of power-of-two storage
// that grow with the input, and the read-back. Every GL call runs on the GL
// thread inside doWork (or releaseGL); a request that fails on the way (GL
// error, incomplete framebuffer, an input too large for the driver, a task the
// scheduler did not run) is reported to the caller as false.

#include <GLES2/gl2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gl/glthread.h"
#include "vision/graphics/render/glwrappers.h"
#include "vision/visualtracking/types/visualtrackertypes.h"

namespace orvanta::vision::tracking {

class GPUWarpTask : public Task {
public:
    explicit GPUWarpTask(Scheduler* scheduler) : m_scheduler(scheduler) {}
    ~GPUWarpTask() override;
    GPUWarpTask(const GPUWarpTask&) = delete;
    GPUWarpTask& operator=(const GPUWarpTask&) = delete;

    // Deletes the textures, renderbuffers, framebuffer and program, each when
    // present; must run with the GL context current.
    void releaseGL();
    // Frees the GL objects on the GL thread through the scheduler, waiting;
    // callable from any thread. Nothing to do without GL objects or scheduler.
    void releaseOnGLThread();
    // Whether the task holds GL objects (for tests and diagnostics).
    bool holdsGL() const;

    Scheduler* scheduler() const { return m_scheduler; }

    // What the last request used: the texture storage size and the
    // framebuffer's output size (for tests and diagnostics).
    unsigned textureSize() const { return m_textureSize; }
    unsigned framebufferWidth() const { return m_framebufferWidth; }
    unsigned framebufferHeight() const { return m_framebufferHeight; }

    // 16 floats, column-major, as the shader reads u_mvpMatrix.
    const float* mvpMatrix() const { return m_mvp; }

protected:
    struct InputView {
        unsigned width = 0;
        unsigned height = 0;
        int32_t stride = 0;
        const uint8_t* data = nullptr;
    };
    struct OutputView {
        unsigned width = 0;
        unsigned height = 0;
        int32_t stride = 0;
        uint8_t* data = nullptr;
    };

    // Schedules this task, waiting; true when doWork ran and succeeded.
    bool runRequest();
    // Called by doWork: the derived task's GL work.
    virtual bool draw() = 0;
    void doWork() final;

    // Both the frame's and the quad's texture coordinates span 0 .. W/S
    // across and 0 .. H/S down; positions are the image corners on the plane
    // z = 1 of the camera.
    void setQuad(unsigned width, unsigned height, const Camera& camera);
    // Grows the storage size by doubling until it covers n; sets the
    // reallocation flag when it grew.
    void growTextureSize(unsigned n);

    // Whether the texture storage and the output fit the driver's limits.
    bool fitsDriverLimits() const;
    // Texture names, generated (and the textures to be allocated) when missing.
    bool ensureTextures(size_t count);
    // The program from the built-in vertex shader and the given fragment
    // shader, with the locations of u_mvpMatrix, a_position and a_texCoord;
    // true when it was built by this call.
    bool ensureProgram(graphics::render::Shader* (*fragmentShader)());
    // A texture of S x S (format GL_LUMINANCE, GL_LUMINANCE_ALPHA or GL_RGBA),
    // linear filters, clamped to its edge.
    bool allocateTexture(GLuint texture, GLenum format, unsigned size, const char* step);
    // Uploads width x height pixels of bpp bytes from rows of the given stride
    // into the lower left of the bound texture, repacked, with the last column
    // and row repeated into the storage beyond them, so that filtering at the
    // image's edge never reads undefined texels.
    bool uploadPlane(GLenum format, unsigned bpp, const InputView& plane, unsigned storage, const char* step);
    // Framebuffer with an RGBA8 colour and a 16-bit depth renderbuffer of the
    // output size, reused while the size stays; false when incomplete.
    bool prepareFramebuffer();
    // Clear to (0, 0, 0, 0) and depth 1, draw the quad as a fan with u_mvpMatrix.
    bool drawQuad(const char* step);
    // The framebuffer into the output view, row 0 first.
    bool readBack(const char* step);
    // Logs and records a pending GL error.
    bool check(const std::string& step);

    Scheduler* m_scheduler;
    float m_positions[12] = {};
    float m_texCoords[8] = {};
    float m_mvp[16] = {};
    std::unique_ptr<graphics::render::Program> m_program;
    GLint m_mvpLocation = -1, m_positionLocation = -1, m_texCoordLocation = -1;
    unsigned m_textureSize = 2;
    bool m_reallocate = true;
    GLuint m_framebuffer = 0;
    GLuint m_colourRenderbuffer = 0;
    GLuint m_depthRenderbuffer = 0;
    unsigned m_framebufferWidth = 0;
    unsigned m_framebufferHeight = 0;
    std::vector<GLuint> m_textures; // owned names, 0 until first use
    OutputView m_output;
    std::vector<uint8_t> m_scratch;

private:
    // With a scheduler that keeps release hooks (a GL scheduler), the objects
    // are freed on the GL thread when it stops or the scheduler goes; in the
    // latter case the task lets go of the scheduler and runs no more work.
    void registerReleaseHook();
    void onRelease(GLRelease why);
    // Forgets the GL names without GL calls: the context took them.
    void forgetGL();

    bool m_hookRegistered = false;
    uint64_t m_releaseHook = 0;
    bool m_ran = false;
    bool m_succeeded = false;
    bool m_failed = false;
};

} // namespace orvanta::vision::tracking
