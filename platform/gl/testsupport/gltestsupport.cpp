/*
 * Gives GL tests one lazily made GL thread and a single policy for machines without a context:
 * skip, or fail when the environment demands GL.
 */
#include "platform/gl/testsupport/gltestsupport.h"

#include <cstdlib>
#include <memory>
#include <mutex>

namespace platform::gl::testing {

bool glRequired() {
    const char* value = std::getenv("LUMORA_REQUIRE_GL");
    // Only the exact value 1 counts; an unset variable means not required.
    return value && std::string(value) == "1";
}

GLThread* sharedTestGLThread(std::string* error) {
    static std::once_flag once;
    static std::unique_ptr<GLThread> thread;
    static std::string failure;
    // A failed start is remembered as well: later callers get null and the same message, with no
    // second attempt.
    std::call_once(once, [] {
        try {
            thread = std::make_unique<GLThread>("TestGLThread");
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    if (!thread && error)
        *error = failure;
    return thread.get();
}

void reportMissingGL(const std::string& error) {
    if (glRequired())
        FAIL() << "No OpenGL ES context although LUMORA_REQUIRE_GL=1: " << error;
    GTEST_SKIP() << "No OpenGL ES context: " << error;
}

void GLTest::SetUp() {
    std::string error;
    m_gl = sharedTestGLThread(&error);
    // A skip or fatal failure in SetUp keeps GoogleTest from running the test body.
    if (!m_gl)
        reportMissingGL(error);
}

void GLTest::onGL(const std::function<void()>& work) {
    ASSERT_NE(m_gl, nullptr);
    ASSERT_TRUE(m_gl->run(work, true)) << "the test GL thread has stopped";
}

} // namespace platform::gl::testing
