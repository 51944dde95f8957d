/*
 * Checks the GL thread against a real context: job order, nested calls, exceptions, and what still
 * runs once a stop has begun. Each test makes its own thread and returns early when no context can
 * be made. Results are plain locals written on the GL thread; the tests read them only after a
 * waiting run or a join, which orders the accesses.
 */
#include "platform/gl/glthread.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

#include "platform/gl/testsupport/gltestsupport.h"

namespace platform::gl {
namespace {

// A GL thread of the test's own, since these tests stop it.
std::unique_ptr<GLThread> makeThread() {
    try {
        return std::make_unique<GLThread>();
    } catch (const GLContextError& e) {
        // The skip or failure macro returns only from the function that holds it, so the null
        // result tells the test body to return as well.
        testing::reportMissingGL(e.what());
        return nullptr;
    }
}

TEST(GLThread, RunsJobsInOrderOnOneThreadWithTheContextCurrent) {
    auto gl = makeThread();
    if (!gl)
        return;
    EXPECT_FALSE(gl->isGLThread());
    EXPECT_TRUE(gl->contextKind() == "surfaceless" || gl->contextKind() == "pbuffer");
    std::vector<int> order;
    std::thread::id first, second;
    gl->run(
        [&] {
            first = std::this_thread::get_id();
            order.push_back(1);
        },
        false);
    gl->run([&] { order.push_back(2); }, false);
    bool current = false, inside = false;
    // Only the last job waits. The queue is first in, first out, so its return proves that the two
    // posted jobs before it have run too.
    ASSERT_TRUE(gl->run(
        [&] {
            second = std::this_thread::get_id();
            current = eglGetCurrentContext() != EGL_NO_CONTEXT;
            inside = gl->isGLThread();
            order.push_back(3);
        },
        true));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(first, second);
    EXPECT_NE(first, std::this_thread::get_id());
    EXPECT_TRUE(current);
    EXPECT_TRUE(inside);
}

TEST(GLThread, AJobPostedFromTheGLThreadRunsAtOnce) {
    auto gl = makeThread();
    if (!gl)
        return;
    int value = 0;
    ASSERT_TRUE(gl->run(
        [&] {
            // Waiting for the GL thread from the GL thread must not deadlock.
            gl->run([&] { value = 1; }, true);
            EXPECT_EQ(value, 1);
            value = 2;
        },
        true));
    EXPECT_EQ(value, 2);
}

TEST(GLThread, AWaitingCallerGetsTheJobsException) {
    auto gl = makeThread();
    if (!gl)
        return;
    EXPECT_THROW(gl->run([] { throw std::runtime_error("broken"); }, true), std::runtime_error);
    // An exception of a posted job is dropped and the thread goes on.
    gl->run([] { throw std::runtime_error("dropped"); }, false);
    // This job is queued behind the throwing one, so getting 7 shows that the loop survived the
    // dropped exception.
    int value = 0;
    EXPECT_TRUE(gl->run([&] { value = 7; }, true));
    EXPECT_EQ(value, 7);
}

TEST(GLThread, StoppingRunsAcceptedJobsAndHooksThenRefusesWork) {
    auto gl = makeThread();
    if (!gl)
        return;
    std::vector<std::string> events;
    bool hookHadContext = false;
    gl->addReleaseHook([&] {
        hookHadContext = eglGetCurrentContext() != EGL_NO_CONTEXT;
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glDeleteTextures(1, &texture);
        events.push_back("hook");
    });
    const uint64_t removed = gl->addReleaseHook([&] { events.push_back("removed hook"); });
    gl->removeReleaseHook(removed);
    std::promise<void> release;
    auto gate = release.get_future().share();
    // The first job holds the thread so that the second is still queued when
    // the stop comes.
    gl->run([gate] { gate.wait(); }, false);
    gl->run([&] { events.push_back("queued job"); }, false);
    std::thread stopper([&] { gl->stop(); });
    // isRunning turns false as soon as the stop is requested, while the first job still blocks on
    // the gate. Opening the gate only then makes sure that the second job runs after the stop
    // began.
    while (gl->isRunning())
        std::this_thread::yield();
    release.set_value();
    stopper.join();
    EXPECT_EQ(events, (std::vector<std::string>{"queued job", "hook"}));
    EXPECT_TRUE(hookHadContext);
    EXPECT_FALSE(gl->isRunning());
    bool ran = false;
    EXPECT_FALSE(gl->run([&] { ran = true; }, true));
    EXPECT_FALSE(gl->run([&] { ran = true; }, false));
    EXPECT_FALSE(ran);
    // A second stop finds the thread already joined and returns.
    gl->stop();
}

TEST(GLThread, ManyWaitingCallersAllReturnWhenItStops) {
    auto gl = makeThread();
    if (!gl)
        return;
    std::atomic<int> ran{0}, refused{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                if (gl->run([&] { ++ran; }, true))
                    continue;
                // A refusal is final, so a caller gives up after its first one. Each caller thus
                // ends with 50 jobs run or one refusal, and a caller left waiting would hang the
                // join below.
                ++refused;
                return;
            }
        });
    gl->stop();
    for (auto& t : callers)
        t.join();
    EXPECT_GT(ran + refused, 0);
    EXPECT_LE(ran.load(), 8 * 50);
}

TEST(GLThread, AJobCanStopItsOwnThread) {
    auto gl = makeThread();
    if (!gl)
        return;
    // On the GL thread stop only sets the flag, so this job still completes and run returns true.
    ASSERT_TRUE(gl->run([&] { gl->stop(); }, true));
    gl.reset(); // joins
    SUCCEED();
}

} // namespace
} // namespace platform::gl
