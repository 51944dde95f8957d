/*
 * Checks context creation, sharing, failure and error naming against the real EGL driver, then the
 * helpers that decide what a missing driver means for a test run. Contexts are made on short-lived
 * threads, so no current context leaks from one test into the next. Results and error texts are
 * carried out of the thread and judged after it has been joined. Where no context can be made,
 * reportMissingGL() decides whether that is a failure, depending on LUMORA_REQUIRE_GL.
 */
#include "platform/gl/glcontext.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/gl/testsupport/gltestsupport.h"

namespace platform::gl {
namespace {

// Runs on a thread of its own, so the context is made and destroyed there.
template <class F> void onFreshThread(F f) { std::thread(f).join(); }

TEST(GLContext, RendersIntoAFramebufferWithoutAWindow) {
    std::string error;
    bool made = false;
    unsigned char pixel[4] = {};
    std::string kind;
    onFreshThread([&] {
        std::unique_ptr<GLContext> context;
        // An exception leaving a thread's function ends the process, so it is caught here and its
        // text handed to the main thread.
        try {
            context = GLContext::create();
        } catch (const GLContextError& e) {
            error = e.what();
            return;
        }
        made = true;
        kind = context->kind();
        EXPECT_TRUE(context->isCurrent());
        EXPECT_FALSE(context->renderer().empty());
        GLint alignment = 0;
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        EXPECT_EQ(alignment, 1);
        glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
        EXPECT_EQ(alignment, 1);
        EXPECT_NE(GLContext::procAddress("glGenVertexArraysOES"), nullptr);

        GLuint framebuffer = 0, colour = 0;
        glGenFramebuffers(1, &framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glGenRenderbuffers(1, &colour);
        glBindRenderbuffer(GL_RENDERBUFFER, colour);
        // 3 x 2 is larger than the 1 x 1 pixel buffer of the fallback, so the far corner read
        // below can only come from this framebuffer.
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, 3, 2);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
        glViewport(0, 0, 3, 2);
        glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glReadPixels(2, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        glDeleteRenderbuffers(1, &colour);
        glDeleteFramebuffers(1, &framebuffer);
        // Read after the deletions but while the context is still current, so it covers the GL
        // calls above.
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        context.reset();
        // The destructor must also unbind the context it destroys from this thread.
        EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    });
    if (!made) {
        testing::reportMissingGL(error);
        return;
    }
    EXPECT_TRUE(kind == "surfaceless" || kind == "pbuffer") << kind;
    EXPECT_EQ(pixel[0], 255);
    EXPECT_EQ(pixel[1], 0);
    EXPECT_EQ(pixel[3], 255);
}

TEST(GLContext, TwoContextsLiveSideBySide) {
    // Displays are shared; the first context going must not end the second.
    std::string error;
    std::unique_ptr<GLContext> first;
    onFreshThread([&] {
        try {
            first = GLContext::create();
            // Unbound on the thread that made it, because the destructor requires that the context
            // is not current on another thread, and the next thread destroys it.
            eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        } catch (const GLContextError& e) {
            error = e.what();
        }
    });
    if (!first) {
        testing::reportMissingGL(error);
        return;
    }
    onFreshThread([&] {
        auto second = GLContext::create();
        // The second context already exists and is current. The first must give back its use of
        // the display without terminating it, and must leave this thread's binding alone; the GL
        // calls below would show either mistake.
        first.reset();
        EXPECT_TRUE(second->isCurrent());
        GLuint texture = 0;
        glGenTextures(1, &texture);
        EXPECT_NE(texture, 0u);
        glDeleteTextures(1, &texture);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
}

TEST(GLContext, AFailureNamesTheEGLError) {
    // No driver offers OpenGL ES 99; the request fails the way a missing
    // driver does, with a message naming the call and the EGL error.
    onFreshThread([] {
        try {
            GLContext::create(99);
            ADD_FAILURE() << "a context of version 99 was made";
        } catch (const GLContextError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("Unable to create an OpenGL ES context"), std::string::npos) << message;
            EXPECT_NE(message.find("EGL_"), std::string::npos) << message;
            EXPECT_NE(e.eglError(), EGL_SUCCESS);
        }
        // After a failed create() neither attempt may leave a context bound to the thread.
        EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    });
}

TEST(GLContext, ErrorNames) {
    EXPECT_EQ(eglErrorName(EGL_BAD_MATCH), "EGL_BAD_MATCH");
    EXPECT_EQ(eglErrorName(EGL_NOT_INITIALIZED), "EGL_NOT_INITIALIZED");
    // A number that is no known EGL error takes the default branch and is printed in hexadecimal.
    EXPECT_EQ(eglErrorName(0x1234), "EGL error 0x1234");
}

} // namespace
} // namespace platform::gl

namespace platform::gl {
namespace {

// Restores LUMORA_REQUIRE_GL as it was.
class RequiredGL {
public:
    // Sets the variable for the object's lifetime; null removes it, which is different from
    // setting it to "".
    explicit RequiredGL(const char* value) {
        const char* old = std::getenv("LUMORA_REQUIRE_GL");
        m_had = old != nullptr;
        // Copied into a string, because the pointer from getenv may not survive the setenv or
        // unsetenv below.
        if (old)
            m_old = old;
        if (value)
            setenv("LUMORA_REQUIRE_GL", value, 1);
        else
            unsetenv("LUMORA_REQUIRE_GL");
    }
    ~RequiredGL() {
        if (m_had)
            setenv("LUMORA_REQUIRE_GL", m_old.c_str(), 1);
        else
            unsetenv("LUMORA_REQUIRE_GL");
    }

private:
    // Tells a variable that was unset from one that was set but empty; m_old is empty in both
    // cases.
    bool m_had = false;
    std::string m_old;
};

TEST(GLTestSupport, AMissingContextFailsWhenGLIsRequired) {
    RequiredGL required("1");
    EXPECT_TRUE(testing::glRequired());
    // Passes when the call raises one fatal failure containing this text; the expected failure is
    // intercepted and does not fail the test itself.
    EXPECT_FATAL_FAILURE(testing::reportMissingGL("eglInitialize failed (EGL_NOT_INITIALIZED)"),
                         "LUMORA_REQUIRE_GL=1: eglInitialize failed (EGL_NOT_INITIALIZED)");
}

TEST(GLTestSupport, OnlyTheValueOneRequiresGL) {
    for (const char* value : {"0", "", "yes"}) {
        // Destroyed at the end of each pass, so each value starts from the original environment.
        RequiredGL required(value);
        EXPECT_FALSE(testing::glRequired()) << value;
    }
    RequiredGL unset(nullptr);
    EXPECT_FALSE(testing::glRequired());
}

} // namespace
} // namespace platform::gl
