/*
 * Shared machinery for drawing one textured quad into an offscreen framebuffer and reading it
 * back. A request is prepared on the caller's thread, then runRequest schedules the task and waits
 * while doWork runs the subclass's draw on the GL thread. That draw combines the helpers below:
 * limits, textures, program, upload, framebuffer, quad and read-back. GL objects are kept between
 * requests and rebuilt when sizes change. They are released through the scheduler, or merely
 * forgotten when their context is gone.
 */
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
    // A separate task is needed because the owner's own doWork performs a draw.
    void doWork() override { m_owner.releaseGL(); }

private:
    GPUWarpTask& m_owner;
};

} // namespace

GPUWarpTask::~GPUWarpTask() {
    // Removed first, since the hook captures this and must not fire on an object being destroyed.
    if (m_scheduler && m_releaseHook)
        m_scheduler->removeReleaseHook(m_releaseHook);
    // GL objects belong to the GL thread: free them there. When the GL thread
    // is gone, its context took them with it and nothing is run.
    try {
        releaseOnGLThread();
    } catch (...) {
        // A destructor must not throw; the objects die with the context.
    }
    // Whatever is left was not freed on the GL thread; drop it without GL calls.
    forgetGL();
}

// Covers partly built state too, so objects from a request that failed midway are still released.
bool GPUWarpTask::holdsGL() const {
    return m_program || m_framebuffer || m_colourRenderbuffer || m_depthRenderbuffer ||
           std::any_of(m_textures.begin(), m_textures.end(), [](GLuint t) { return t != 0; });
}

void GPUWarpTask::releaseOnGLThread() {
    if (!holdsGL() || !m_scheduler)
        return;
    ReleaseTask release(*this);
    // Waits for completion, because the release task lives on this stack frame and refers to the
    // owner.
    m_scheduler->schedule(&release, true);
}

// Needs the context to be current. Afterwards the task is as good as new: the next request finds
// no names and builds everything again. A second call returns at once.
void GPUWarpTask::releaseGL() {
    if (!holdsGL())
        return;
    if (m_program) {
        // A program still in use is only flagged for deletion and lives on.
        GLint current = 0;
        glGetIntegerv(GL_CURRENT_PROGRAM, &current);
        if (GLuint(current) == m_program->getHandle())
            glUseProgram(0);
    }
    if (!m_textures.empty()) {
        glDeleteTextures(GLsizei(m_textures.size()), m_textures.data());
        // The entries are zeroed but the vector keeps its size; ensureTextures takes a zero entry
        // as a reason to generate new names.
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
    // Must follow the glUseProgram(0) above, as the wrapper deletes the GL program when it is
    // destroyed.
    m_program.reset();
    m_reallocate = true;
}

// Resets the same state as releaseGL without touching GL, for when no context is current. Calling
// GL with the old names could hit objects of another context.
void GPUWarpTask::forgetGL() {
    std::fill(m_textures.begin(), m_textures.end(), 0);
    m_colourRenderbuffer = m_depthRenderbuffer = m_framebuffer = 0;
    m_framebufferWidth = m_framebufferHeight = 0;
    // The GL name is gone with its context; the wrapper is freed without deleting it.
    if (m_program)
        (void)m_program->release();
    m_program.reset();
    m_reallocate = true;
}

void GPUWarpTask::onRelease(GLRelease why) {
    // In the other cases the context still exists, so the objects can be deleted properly.
    if (why == GLRelease::SchedulerGoneNoContext)
        forgetGL();
    else
        releaseGL();
    // While the thread is only stopping, the scheduler stays valid and the hook remains
    // registered, so the destructor can still remove it.
    if (why != GLRelease::ThreadStopping) {
        // The scheduler drops the hook itself.
        m_scheduler = nullptr;
        m_releaseHook = 0;
    }
}

// Called with the first request rather than at construction, so a task that was never used leaves
// nothing with the scheduler.
void GPUWarpTask::registerReleaseHook() {
    if (m_hookRegistered || !m_scheduler)
        return;
    m_hookRegistered = true;
    m_releaseHook = m_scheduler->addReleaseHook([this](GLRelease why) { onRelease(why); });
}

bool GPUWarpTask::runRequest() {
    // Cleared before scheduling, so results of an earlier request cannot leak into this one if
    // doWork does not run.
    m_ran = m_succeeded = false;
    if (!m_scheduler)
        return false;
    registerReleaseHook();
    try {
        // The wait matters beyond the result: the task holds raw pointers to the caller's input
        // and output.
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
    // Exceptions from draw, such as a program that fails to build, end here and turn into a failed
    // request instead of unwinding into the GL thread's loop.
    try {
        ok = draw();
    } catch (const std::exception& e) {
        visualTrackingLogger.getStream(LOG_WARNING, 0) << "GPU task failed: " << e.what() << std::endl;
        ok = false;
    }
    // Leave no error queued for the next user of the context.
    while (glGetError() != GL_NO_ERROR)
        m_failed = true;
    // An error that no step noticed still fails the request, even if draw returned true.
    m_succeeded = ok && !m_failed;
}

// Returns true when the step went well, the reverse of checkGLError. The failure flag is sticky,
// so a caller may ignore the result and doWork still reports the failure.
bool GPUWarpTask::check(const std::string& step) {
    if (checkGLError(step)) {
        m_failed = true;
        return false;
    }
    return true;
}

// Places the image corners as camera rays at z = 1: pixel position 0 becomes -cx / fx and W
// becomes (W - cx) / fx. Depends on the final texture size, so it must follow growTextureSize.
void GPUWarpTask::setQuad(unsigned width, unsigned height, const Camera& camera) {
    const double W = width, H = height, S = m_textureSize;
    const float x0 = float(-camera.cx / camera.fx), x1 = float((W - camera.cx) / camera.fx);
    const float y0 = float(-camera.cy / camera.fy), y1 = float((H - camera.cy) / camera.fy);
    const float positions[12] = {x0, y0, 1, x1, y0, 1, x1, y1, 1, x0, y1, 1};
    // The image fills only part of the square texture: 640 x 480 in 1024 gives 0.625 and 0.46875.
    const float s = float(W / S), t = float(H / S);
    const float texCoords[8] = {0, 0, s, 0, s, t, 0, t};
    std::memcpy(m_positions, positions, sizeof positions);
    std::memcpy(m_texCoords, texCoords, sizeof texCoords);
}

// Doubles until n fits and never shrinks, so alternating frame sizes do not cause reallocation. A
// starting size of zero would loop forever.
void GPUWarpTask::growTextureSize(unsigned n) {
    unsigned size = m_textureSize;
    while (size < n)
        size *= 2;
    if (size != m_textureSize) {
        m_textureSize = size;
        m_reallocate = true;
    }
}

// Compares the texture side and the output size with the driver's maxima. Needs a current context,
// which is why it runs in draw and not when the request is prepared.
bool GPUWarpTask::fitsDriverLimits() const {
    GLint maximumTexture = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maximumTexture);
    GLint maximumViewport[2] = {};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, maximumViewport);
    return m_textureSize <= unsigned(maximumTexture) && m_output.width <= unsigned(maximumViewport[0]) &&
           m_output.height <= unsigned(maximumViewport[1]);
}

bool GPUWarpTask::ensureTextures(size_t count) {
    if (m_textures.size() == count && std::all_of(m_textures.begin(), m_textures.end(), [](GLuint t) { return t; }))
        return true;
    // Zero names are silently ignored by glDeleteTextures, so a partly filled or already released
    // list is fine here.
    if (!m_textures.empty())
        glDeleteTextures(GLsizei(m_textures.size()), m_textures.data());
    m_textures.assign(count, 0);
    glGenTextures(GLsizei(count), m_textures.data());
    // Fresh names have no storage yet, so the caller must allocate before uploading.
    m_reallocate = true;
    return check("generating texture id");
}

// The result says whether a program was built just now, not whether one exists. On true the caller
// has to fetch its own uniform locations.
bool GPUWarpTask::ensureProgram(graphics::render::Shader* (*fragmentShader)()) {
    if (m_program)
        return false;
    // The shader functions hand over ownership. The shaders are needed only while the program is
    // built and are freed on return.
    std::unique_ptr<graphics::render::Shader> vertex(graphics::render::mvpTexturedVertexShader());
    std::unique_ptr<graphics::render::Shader> fragment(fragmentShader());
    m_program = std::make_unique<graphics::render::Program>(*vertex, *fragment);
    m_mvpLocation = m_program->getUniformLocation("u_mvpMatrix");
    m_positionLocation = m_program->getAttribLocation("a_position");
    m_texCoordLocation = m_program->getAttribLocation("a_texCoord");
    return true;
}

bool GPUWarpTask::allocateTexture(GLuint texture, GLenum format, unsigned size, const char* step) {
    glBindTexture(GL_TEXTURE_2D, texture);
    // A null pointer reserves storage without defined contents. OpenGL ES 2 requires the internal
    // format to equal the pixel format, hence the same value twice.
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), GLsizei(size), GLsizei(size), 0, format, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Clamping acts at the texture's own border, which matters when the image fills it completely.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return check(step);
}

// Copies the plane into scratch with its last column and row repeated once. Linear filtering at
// the image's edge reaches half a texel beyond it, and without the copy it would blend in whatever
// an earlier, larger frame left there.
bool GPUWarpTask::uploadPlane(GLenum format, unsigned bpp, const InputView& plane, unsigned storage, const char* step) {
    // A 640 x 480 plane in a 1024 texture uploads 641 x 481 texels; a plane as wide as the texture
    // gets no extra column and relies on clamping.
    const unsigned w = std::min(plane.width + 1, storage), h = std::min(plane.height + 1, storage);
    const size_t row = size_t(w) * bpp;
    m_scratch.resize(row * h);
    for (unsigned y = 0; y < h; ++y) {
        // Row h - 1 may lie one past the image and then reads the last row again. The 64-bit
        // product also keeps a large or negative stride from overflowing.
        const uint8_t* source = plane.data + int64_t(std::min(y, plane.height - 1)) * plane.stride;
        uint8_t* target = m_scratch.data() + y * row;
        std::memcpy(target, source, size_t(plane.width) * bpp);
        if (w > plane.width)
            std::memcpy(target + size_t(plane.width) * bpp, source + size_t(plane.width - 1) * bpp, bpp);
    }
    // Writes to the texture currently bound, so the caller must bind the right one first.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(w), GLsizei(h), format, GL_UNSIGNED_BYTE, m_scratch.data());
    return check(step);
}

// Leaves a complete framebuffer of the output size bound. The existing one is reused when the size
// matches; otherwise only the renderbuffers are replaced. The steps continue after an error, so
// each failure gets its own log line.
bool GPUWarpTask::prepareFramebuffer() {
    const unsigned width = m_output.width, height = m_output.height;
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
    // One renderbuffer of the output size on the attachment; steps are
    // logged as "<verb> renderbuffer<name>" (the bind step without a space).
    auto attach = [&](GLuint& renderbuffer, GLenum format, GLenum attachment, const std::string& name) {
        glGenRenderbuffers(1, &renderbuffer);
        ok &= check("generating renderbuffer" + name);
        glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
        ok &= check("bindingrenderbuffer" + name);
        glRenderbufferStorage(GL_RENDERBUFFER, format, GLsizei(width), GLsizei(height));
        ok &= check("storage renderbuffer" + name);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, attachment, GL_RENDERBUFFER, renderbuffer);
        ok &= check("attach renderbuffer" + name);
    };
    // The 8-bit format comes from an extension. The colour formats of core OpenGL ES 2 hold at
    // most six bits per channel, too few to return pixel values unchanged.
    attach(m_colourRenderbuffer, GL_RGBA8_OES, GL_COLOR_ATTACHMENT0, "color");
    attach(m_depthRenderbuffer, GL_DEPTH_COMPONENT16, GL_DEPTH_ATTACHMENT, "depth");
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

bool GPUWarpTask::drawQuad(const char* step) {
    static const GLushort indices[] = {0, 1, 2, 3};
    glViewport(0, 0, GLsizei(m_output.width), GLsizei(m_output.height));
    // Pixels the quad does not cover keep this value, which is how callers recognise them.
    glClearColor(0, 0, 0, 0);
    glClearDepthf(1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glUniformMatrix4fv(m_mvpLocation, 1, GL_FALSE, m_mvp);
    // With buffers bound, GL would take the pointers below as offsets into them and not as client
    // memory.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glVertexAttribPointer(GLuint(m_positionLocation), 3, GL_FLOAT, GL_FALSE, 0, m_positions);
    glEnableVertexAttribArray(GLuint(m_positionLocation));
    glVertexAttribPointer(GLuint(m_texCoordLocation), 2, GL_FLOAT, GL_FALSE, 0, m_texCoords);
    glEnableVertexAttribArray(GLuint(m_texCoordLocation));
    // The fan makes the triangles 0-1-2 and 0-2-3, which is why setQuad lists the corners in order
    // around the rectangle.
    glDrawElements(GL_TRIANGLE_FAN, 4, GL_UNSIGNED_SHORT, indices);
    // Attribute arrays are context state; left enabled, they would point at this task's memory
    // when others draw.
    glDisableVertexAttribArray(GLuint(m_positionLocation));
    glDisableVertexAttribArray(GLuint(m_texCoordLocation));
    return check(step);
}

bool GPUWarpTask::readBack(const char* step) {
    // Straight into the output when its rows are packed, else through scratch.
    const size_t row = size_t(m_output.width) * 4;
    // Only an exact positive match counts as packed. A padded or negative stride takes the copy
    // below, which leaves any padding bytes untouched.
    const bool packed = m_output.stride == int32_t(row);
    if (!packed)
        m_scratch.resize(row * m_output.height);
    uint8_t* target = packed ? m_output.data : m_scratch.data();
    // GL returns the row at y = -1 first, so output row 0 is whatever the matrix placed there, and
    // no flip is needed.
    glReadPixels(0, 0, GLsizei(m_output.width), GLsizei(m_output.height), GL_RGBA, GL_UNSIGNED_BYTE, target);
    if (!packed)
        for (unsigned y = 0; y < m_output.height; ++y)
            std::memcpy(m_output.data + int64_t(y) * m_output.stride, m_scratch.data() + y * row, row);
    // Unbound so that the next user of the context does not draw into this task's framebuffer.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return check(step);
}

} // namespace orvanta::vision::tracking
