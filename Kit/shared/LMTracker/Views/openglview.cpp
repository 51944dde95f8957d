/*
 * Draws a tracker's output into an offscreen framebuffer on the tracker's GL thread and hands the
 * pixels to the view system as an image. A draw first makes sure a framebuffer of the laid-out
 * size exists and is bound, then clears it, lets the tracker draw, reads the pixels back and posts
 * them to the main thread as the view's contents. Attaching a tracker, drawing and layout hold one
 * lock over the framebuffer state, while the last presented image has a mutex of its own. The
 * private helpers don't take the first lock, so their callers must hold it.
 */
#include "Kit/shared/LMTracker/Views/openglview.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <cmath>
#include <limits>

#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "platform/foundation/application.h"
#include "platform/foundation/runloop.h"
#include "platform/gl/glthread.h"
#include "vision/visualtracking/common/logger.h"

using platform::ui::Image;
using platform::ui::Rect;

OpenGLView::OpenGLView(Rect frame) : View(frame) {
    setBackgroundColor(platform::ui::Color::clear());
    m_wantedWidth = static_cast<int>(std::lround(frame.width()));
    m_wantedHeight = static_cast<int>(std::lround(frame.height()));
}

// Detaching frees the GL objects through the tracker's context, so a tracker that is still
// attached must be alive here.
OpenGLView::~OpenGLView() { setTracker(nullptr); }

Tracker* OpenGLView::tracker() const { return m_tracker.load(); }

// Callers pass lambdas that capture locals by reference and read the results straight afterwards,
// so the work has to be finished on return. Without a tracker or graphics context the work is
// silently dropped, and such results keep their initial values.
template <class Work> void OpenGLView::onGL(Work&& work) {
    Tracker* tracker = m_tracker.load();
    platform::gl::GLThread* gl = tracker ? tracker->graphicsContext() : nullptr;
    if (!gl)
        return;
    gl->run(std::forward<Work>(work), true);
}

void OpenGLView::setTracker(Tracker* tracker) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The old buffers must go before the pointer changes: onGL uses the stored tracker, and the GL
    // names belong to that tracker's context.
    if (m_tracker.load())
        deleteFrameBuffer();
    m_tracker.store(tracker);
    if (tracker)
        setFrameBuffer();
}

bool OpenGLView::canDraw() const {
    Tracker* tracker = m_tracker.load();
    if (!tracker || !tracker->graphicsContext())
        return false;
    // No GL work while the application is in the background.
    return platform::Application::sharedApplication().applicationState() != platform::ApplicationState::Background;
}

void OpenGLView::createFrameBuffer() {
    onGL([this] {
        // An existing framebuffer is kept whatever the wanted size, so a resize only takes effect
        // after deleteFrameBuffer.
        if (m_defaultFrameBuffer)
            return;
        // A view laid out with zero width or height still gets a buffer of at least 1 x 1.
        const int width = std::max(1, m_wantedWidth), height = std::max(1, m_wantedHeight);
        glGenFramebuffers(1, &m_defaultFrameBuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, m_defaultFrameBuffer);
        glGenRenderbuffers(1, &m_colorRenderBuffer);
        glBindRenderbuffer(GL_RENDERBUFFER, m_colorRenderBuffer);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, width, height);
        // The size actually allocated is read back and used for the depth buffer, the viewport and
        // the pixel reads, so that they all agree.
        GLint w = 0, h = 0;
        glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &w);
        glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &h);
        m_frameBufferWidth = w;
        m_frameBufferHeight = h;
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_colorRenderBuffer);
        glGenRenderbuffers(1, &m_depthRenderbuffer);
        glBindRenderbuffer(GL_RENDERBUFFER, m_depthRenderbuffer);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, w, h);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_depthRenderbuffer);
        const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        if (status != GL_FRAMEBUFFER_COMPLETE)
            orvanta::vision::visualTrackingLogger.getStream(orvanta::vision::LOG_DEBUG, 0)
                << "Failed to make complete framebuffer object " << std::hex << status << std::dec << std::endl;
        m_stale = false;
    });
}

void OpenGLView::deleteFrameBuffer() {
    onGL([this] {
        if (m_defaultFrameBuffer) {
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glDeleteFramebuffers(1, &m_defaultFrameBuffer);
            // Zeroed names make a second delete harmless and let createFrameBuffer build again.
            m_defaultFrameBuffer = 0;
        }
        if (m_colorRenderBuffer) {
            glDeleteRenderbuffers(1, &m_colorRenderBuffer);
            m_colorRenderBuffer = 0;
        }
        if (m_depthRenderbuffer) {
            glDeleteRenderbuffers(1, &m_depthRenderbuffer);
            m_depthRenderbuffer = 0;
        }
    });
}

void OpenGLView::setFrameBuffer() {
    if (m_stale)
        deleteFrameBuffer();
    createFrameBuffer();
    onGL([this] {
        glBindFramebuffer(GL_FRAMEBUFFER, m_defaultFrameBuffer);
        glViewport(0, 0, m_frameBufferWidth, m_frameBufferHeight);
    });
}

// Must run on the GL thread with the view's framebuffer bound. At four bytes a pixel, a 640 x 480
// buffer gives 1,228,800 bytes.
void OpenGLView::readBack(std::vector<std::uint8_t>& rgba) const {
    rgba.resize(static_cast<std::size_t>(m_frameBufferWidth) * static_cast<std::size_t>(m_frameBufferHeight) * 4);
    glReadPixels(0, 0, m_frameBufferWidth, m_frameBufferHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
}

bool OpenGLView::presentFrameBuffer() {
    if (!canDraw())
        return false;
    std::shared_ptr<Image> frame;
    onGL([&] {
        readBack(m_pixels);
        frame = Image::fromPremultipliedRGBA(m_pixels.data(), m_frameBufferWidth, m_frameBufferHeight,
                                             m_frameBufferWidth * 4, true);
    });
    if (!frame)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_presentedMutex);
        m_presented = frame;
    }
    // Views are the main thread's: the frame becomes the contents there, in the order frames were drawn.
    std::weak_ptr<View> weak = weak_from_this();
    // The weak pointer keeps a queued frame from prolonging the view's life; if the view is gone
    // by then, the frame is dropped.
    platform::RunLoop::main()->perform(
        [weak, frame] {
            if (auto self = weak.lock())
                self->setContents(frame);
        },
        false);
    return true;
}

std::shared_ptr<Image> OpenGLView::presentedFrame() const {
    std::lock_guard<std::mutex> lock(m_presentedMutex);
    return m_presented;
}

// Clears to transparent, so that whatever the tracker leaves undrawn doesn't cover the views
// beneath. It acts on the bound framebuffer, hence setFrameBuffer comes first.
void OpenGLView::clearForDrawing(Tracker& tracker) {
    glClearColor(0, 0, 0, 0);
    glClearDepthf(1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    tracker.setScreenBufferSize(m_frameBufferWidth, m_frameBufferHeight);
}

bool OpenGLView::drawWithViewNumber(unsigned n) {
    if (!canDraw())
        return false;
    Tracker* tracker = m_tracker.load();
    bool drew = false;
    // Held until the frame is presented, so the tracker can't be swapped between drawing and
    // reading back. Work on the GL thread must not call a method that takes this lock, since this
    // thread holds it while waiting.
    std::lock_guard<std::mutex> lock(m_lock);
    setFrameBuffer();
    onGL([&] {
        clearForDrawing(*tracker);
        drew = tracker->drawWithViewNumber(n);
    });
    // When the tracker drew nothing, the previously presented frame stays in place.
    if (drew)
        presentFrameBuffer();
    return drew;
}

// Renders on demand and returns the image to the caller only: neither the presented frame nor the
// view's contents change. Null when drawing isn't possible.
std::shared_ptr<Image> OpenGLView::getNextFrame() {
    if (!canDraw())
        return nullptr;
    Tracker* tracker = m_tracker.load();
    std::shared_ptr<Image> frame;
    std::lock_guard<std::mutex> lock(m_lock);
    setFrameBuffer();
    onGL([&] {
        clearForDrawing(*tracker);
        // View number -1: the camera picture and the augmentations of every GL view.
        tracker->drawWithViewNumber(std::numeric_limits<unsigned>::max());
        std::vector<std::uint8_t> rgba;
        readBack(rgba);
        frame = Image::fromPremultipliedRGBA(rgba.data(), m_frameBufferWidth, m_frameBufferHeight,
                                             m_frameBufferWidth * 4, true);
    });
    return frame;
}

// Only records the size, rounded to whole pixels (319.6 becomes 320), and does no GL work; the
// next setFrameBuffer sees the stale mark and rebuilds the buffers.
void OpenGLView::layoutSubviews() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_wantedWidth = static_cast<int>(std::lround(bounds().width()));
    m_wantedHeight = static_cast<int>(std::lround(bounds().height()));
    m_stale = true;
}
