#pragma once

// GL tests run their GL code on a test GL thread. Where no context can be
// made, the tests skip with the EGL error, unless LUMORA_REQUIRE_GL=1 is set
// (as the test script does): then they fail, so a run cannot pass by skipping.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/gl/glthread.h"

namespace platform::gl::testing {

bool glRequired();

// The test binary's shared GL thread, made on first use; null when no context
// can be made, with the reason in error.
GLThread* sharedTestGLThread(std::string* error);

// Skips or fails the current test when there is no GL; call through the macro
// so that the test body returns.
void reportMissingGL(const std::string& error);

class GLTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Runs the function on the GL thread and waits for it; GoogleTest
    // assertions inside it count for the current test.
    void onGL(const std::function<void()>& work);

    GLThread* gl() const { return m_gl; }

private:
    GLThread* m_gl = nullptr;
};

} // namespace platform::gl::testing
