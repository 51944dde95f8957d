#pragma once

// An OpenGL ES 2 context through EGL, made without a window: Mesa's
// surfaceless platform with a context that needs no config, or, where that is
// missing, the default display with a 1 x 1 pixel-buffer surface. Drawing goes
// into framebuffer objects either way.

#include <EGL/egl.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace platform::gl {

// The EGL error name ("EGL_BAD_MATCH") or its number in hexadecimal.
std::string eglErrorName(EGLint error);

// No context could be made; the message names the failing call and the EGL error.
class GLContextError : public std::runtime_error {
public:
    GLContextError(const std::string& message, EGLint eglError) : std::runtime_error(message), m_eglError(eglError) {}
    EGLint eglError() const { return m_eglError; }

private:
    EGLint m_eglError;
};

class GLContext {
public:
    // Creates the context and makes it current on the calling thread, with
    // pack and unpack alignment 1. clientVersion is the OpenGL ES version
    // asked for (the driver may give a later compatible one).
    static std::unique_ptr<GLContext> create(int clientVersion = 2);

    // Destroys the context; it must not be current on another thread.
    ~GLContext();
    GLContext(const GLContext&) = delete;
    GLContext& operator=(const GLContext&) = delete;

    bool isCurrent() const;
    // "surfaceless" or "pbuffer".
    const std::string& kind() const { return m_kind; }
    // GL_RENDERER of the context.
    std::string renderer() const;

    // Entry points of extensions (glvnd's GLES library may not export them).
    static void* procAddress(const char* name);

private:
    GLContext() = default;

    EGLDisplay m_display = EGL_NO_DISPLAY;
    EGLContext m_context = EGL_NO_CONTEXT;
    EGLSurface m_surface = EGL_NO_SURFACE;
    std::string m_kind;
};

} // namespace platform::gl
