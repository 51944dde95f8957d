/*
 * Makes an OpenGL ES context without a window and tears it down again. create() tries Mesa's
 * surfaceless platform first and falls back to the default display with a small pixel buffer, and
 * if both fail it throws an error built from the two attempts. Displays are shared within the
 * process, so each successful initialiseDisplay() must be matched by one releaseDisplay(), from a
 * failed attempt or from the destructor. EGL errors are read straight after the failing call,
 * before clean-up can reset them.
 */
#include "platform/gl/glcontext.h"

#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <link.h>

namespace platform::gl {

namespace {

// EGL displays are shared by every context of the process that opens the same
// platform display: terminate one only when its last context goes.
std::mutex displayMutex;
// Successful initialiseDisplay() calls not yet given back, per display. An entry exists only while
// its count is above zero; displayMutex guards the map.
std::map<EGLDisplay, int> displayUsers;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces sanitizers by these macros, Clang through __has_feature. The latter sits in a
// nested #if because a preprocessor without it could not parse the call.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Sanitizer builds only: eglTerminate unloads Mesa's driver (and libglvnd
// unloads Mesa's EGL), and what the driver still holds then shows at exit as
// leaks and races with frames in no library, which no suppression of the
// driver's can match. Kept loaded until exit, its reports name it.
void keepDriverLoaded() {
    // Names are gathered first and opened after the walk, so dlopen is not entered from inside the
    // loader's own iteration.
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.find("_dri.so") != std::string::npos || name.find("libgallium") != std::string::npos ||
                name.find("libEGL_mesa") != std::string::npos)
                static_cast<std::vector<std::string>*>(data)->push_back(name);
            return 0;
        },
        &drivers);
    // RTLD_NOLOAD touches just libraries that are already loaded, and RTLD_NODELETE marks them to
    // stay. The handles are dropped on purpose, as nothing is to be closed.
    for (const std::string& name : drivers)
        dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

// Initialising a display again succeeds without giving it a second life, so EGL itself does not
// count users. The lock covers both the call and the count; otherwise another thread's last
// release could terminate the display between them.
bool initialiseDisplay(EGLDisplay display) {
    std::lock_guard<std::mutex> lock(displayMutex);
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display, &major, &minor))
        return false;
    if (kSanitized)
        keepDriverLoaded();
    ++displayUsers[display];
    return true;
}

// Gives back one use. The lock is held through eglTerminate, so another thread cannot initialise
// the display and then have it terminated under it.
void releaseDisplay(EGLDisplay display) {
    std::lock_guard<std::mutex> lock(displayMutex);
    auto it = displayUsers.find(display);
    if (it == displayUsers.end())
        return;
    if (--it->second == 0) {
        displayUsers.erase(it);
        eglTerminate(display);
    }
}

// Looks for a whole word in a space-separated list. A bare strstr would find EGL_KHR_image inside
// EGL_KHR_image_base; there the next character is '_', so the search moves on. A null list, which
// eglQueryString returns on error, counts as having no extensions.
bool hasExtension(const char* list, const char* name) {
    if (!list)
        return false;
    const size_t length = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += length) {
        const bool startOk = p == list || p[-1] == ' ';
        const bool endOk = p[length] == ' ' || p[length] == '\0';
        if (startOk && endOk)
            return true;
    }
    return false;
}

// The failing call with the EGL error it left, read once.
struct Failure {
    // Empty means that no failure was recorded; create() relies on this when it joins the messages
    // of two attempts.
    std::string message;
    EGLint error = EGL_SUCCESS;
};

// eglGetError also resets the error, so call this once, directly after the failing call and before
// any clean-up.
Failure failure(const char* call) {
    const EGLint error = eglGetError();
    return {std::string("Unable to create an OpenGL ES context: ") + call + " failed (" + eglErrorName(error) + ")",
            error};
}

} // namespace

std::string eglErrorName(EGLint error) {
    switch (error) {
    case EGL_SUCCESS:
        return "EGL_SUCCESS";
    case EGL_NOT_INITIALIZED:
        return "EGL_NOT_INITIALIZED";
    case EGL_BAD_ACCESS:
        return "EGL_BAD_ACCESS";
    case EGL_BAD_ALLOC:
        return "EGL_BAD_ALLOC";
    case EGL_BAD_ATTRIBUTE:
        return "EGL_BAD_ATTRIBUTE";
    case EGL_BAD_CONFIG:
        return "EGL_BAD_CONFIG";
    case EGL_BAD_CONTEXT:
        return "EGL_BAD_CONTEXT";
    case EGL_BAD_CURRENT_SURFACE:
        return "EGL_BAD_CURRENT_SURFACE";
    case EGL_BAD_DISPLAY:
        return "EGL_BAD_DISPLAY";
    case EGL_BAD_MATCH:
        return "EGL_BAD_MATCH";
    case EGL_BAD_NATIVE_PIXMAP:
        return "EGL_BAD_NATIVE_PIXMAP";
    case EGL_BAD_NATIVE_WINDOW:
        return "EGL_BAD_NATIVE_WINDOW";
    case EGL_BAD_PARAMETER:
        return "EGL_BAD_PARAMETER";
    case EGL_BAD_SURFACE:
        return "EGL_BAD_SURFACE";
    case EGL_CONTEXT_LOST:
        return "EGL_CONTEXT_LOST";
    default: {
        std::ostringstream text;
        text << "EGL error 0x" << std::hex << error;
        return text.str();
    }
    }
}

// The members are filled in once an attempt has fully succeeded, except m_surface, which the
// fallback's fail() destroys on error. When this throws, m_context is therefore still
// EGL_NO_CONTEXT and the destructor has nothing to release.
std::unique_ptr<GLContext> GLContext::create(int clientVersion) {
    std::unique_ptr<GLContext> result(new GLContext());
    GLContext& c = *result;
    const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, clientVersion, EGL_NONE};

    // First choice: no window system, no config, no surface.
    const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    // Stays empty when the surfaceless platform is not offered, so the fallback's error then
    // stands alone.
    Failure first;
    if (hasExtension(clientExtensions, "EGL_MESA_platform_surfaceless")) {
        EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display != EGL_NO_DISPLAY && initialiseDisplay(display)) {
            const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
            // The first extension allows a context without an EGLConfig, the second allows making
            // it current without a surface; the calls below use both.
            if (hasExtension(extensions, "EGL_KHR_no_config_context") &&
                hasExtension(extensions, "EGL_KHR_surfaceless_context") && eglBindAPI(EGL_OPENGL_ES_API)) {
                EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, contextAttributes);
                if (context != EGL_NO_CONTEXT) {
                    if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
                        c.m_display = display;
                        c.m_context = context;
                        c.m_kind = "surfaceless";
                    } else {
                        first = failure("eglMakeCurrent");
                        eglDestroyContext(display, context);
                    }
                } else {
                    first = failure("eglCreateContext");
                }
            } else {
                first = {"Unable to create an OpenGL ES context: the surfaceless display lacks configless contexts",
                         EGL_BAD_MATCH};
            }
            // The display was counted but no context took it over, so the use is given back. The
            // error is already saved in first.
            if (c.m_context == EGL_NO_CONTEXT)
                releaseDisplay(display);
        } else {
            first = failure(display == EGL_NO_DISPLAY ? "eglGetPlatformDisplay" : "eglInitialize");
        }
    }

    // Fallback: the default display and a pixel-buffer surface.
    if (c.m_context == EGL_NO_CONTEXT) {
        EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
        // Both attempts are named when both fail.
        auto error = [&](const Failure& f) {
            // With two failures the messages are joined by "; " but the code is the first
            // attempt's, so eglError() matches the start of the text.
            return GLContextError(first.message.empty() ? f.message : first.message + "; " + f.message,
                                  first.message.empty() ? f.error : first.error);
        };
        if (display == EGL_NO_DISPLAY)
            throw error(failure("eglGetDisplay"));
        if (!initialiseDisplay(display))
            throw error(failure("eglInitialize"));
        // Once the display is initialised, errors must go through here to give it back, surface
        // first, since destroying that needs a live display. The argument is evaluated before the
        // body runs, so its EGL error is read before clean-up.
        auto fail = [&](const Failure& f) {
            if (c.m_surface != EGL_NO_SURFACE)
                eglDestroySurface(display, c.m_surface);
            releaseDisplay(display);
            return error(f);
        };
        if (!eglBindAPI(EGL_OPENGL_ES_API))
            throw fail(failure("eglBindAPI"));
        const EGLint configAttributes[] = {EGL_SURFACE_TYPE,
                                           EGL_PBUFFER_BIT,
                                           EGL_RENDERABLE_TYPE,
                                           EGL_OPENGL_ES2_BIT,
                                           EGL_RED_SIZE,
                                           8,
                                           EGL_GREEN_SIZE,
                                           8,
                                           EGL_BLUE_SIZE,
                                           8,
                                           EGL_ALPHA_SIZE,
                                           8,
                                           EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        // eglChooseConfig succeeds even when nothing matches and then sets count to 0, so both are
        // tested.
        if (!eglChooseConfig(display, configAttributes, &config, 1, &count) || count < 1)
            throw fail(failure("eglChooseConfig"));
        const EGLint surfaceAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        c.m_surface = eglCreatePbufferSurface(display, config, surfaceAttributes);
        if (c.m_surface == EGL_NO_SURFACE)
            throw fail(failure("eglCreatePbufferSurface"));
        EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
        if (context == EGL_NO_CONTEXT)
            throw fail(failure("eglCreateContext"));
        if (!eglMakeCurrent(display, c.m_surface, c.m_surface, context)) {
            const Failure f = failure("eglMakeCurrent"); // before another call resets the error
            eglDestroyContext(display, context);
            throw fail(f);
        }
        c.m_display = display;
        c.m_context = context;
        c.m_kind = "pbuffer";
    }

    // Rows of every upload and read-back are tightly packed.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    return result;
}

GLContext::~GLContext() {
    if (m_context == EGL_NO_CONTEXT)
        return;
    // Only this context's own thread state is released: another context may
    // be current on the calling thread.
    const bool current = eglGetCurrentContext() == m_context;
    if (current)
        eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    // A context that is still current is not really destroyed until it is released, hence the
    // unbinding above. The display goes last, because the calls before it need it initialised.
    eglDestroyContext(m_display, m_context);
    if (m_surface != EGL_NO_SURFACE)
        eglDestroySurface(m_display, m_surface);
    releaseDisplay(m_display);
    // Resets the thread's EGL state, which would also unbind another context, so it is skipped
    // unless this one was current.
    if (current)
        eglReleaseThread();
}

// Without the first test an object holding no context would match a thread that has none, as both
// are EGL_NO_CONTEXT.
bool GLContext::isCurrent() const { return m_context != EGL_NO_CONTEXT && eglGetCurrentContext() == m_context; }

// GL answers for whichever context is current, so this one must be current on the calling thread.
// With none current the string is null and the result is empty.
std::string GLContext::renderer() const {
    const GLubyte* text = glGetString(GL_RENDERER);
    return text ? reinterpret_cast<const char*>(text) : std::string();
}

// A non-null result does not prove support, since EGL may return a stub for an extension the
// driver lacks; check the extension string too.
void* GLContext::procAddress(const char* name) { return reinterpret_cast<void*>(eglGetProcAddress(name)); }

} // namespace platform::gl
