// The toolkit on a display of the test's own: GLib's main loop turns the main run loop, windows draw the view tree
// (an animation to its end) and pointer input becomes touches; and the display's server process is ended, killed where
// it ignores the request.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <unistd.h>

#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/window.h"

namespace platform::ui {
namespace {

class UiToolkit : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_display = testing::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
    }
    testing::VirtualDisplay* m_display = nullptr;
};

// A child that ends when asked is reaped at once; one that ignores the request is killed once the grace is over, and
// reaped: the caller never waits on it for good.
TEST(EndProcess, AChildThatIgnoresTheRequestToEndIsKilledAfterTheGrace) {
    for (const bool ignores : {false, true}) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (ignores)
                signal(SIGTERM, SIG_IGN);
            const char byte = 1;
            (void)!write(ready[1], &byte, 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        // The child has its signal setting before it is asked.
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        EXPECT_EQ(testing::endProcess(child, std::chrono::milliseconds(300)), !ignores) << ignores;
        errno = 0;
        EXPECT_NE(kill(child, 0), 0) << ignores;
        EXPECT_EQ(errno, ESRCH) << "reaped; ignores " << ignores;
    }
}

TEST_F(UiToolkit, MainRunLoopTurnsInsideGLib) {
    int handled = 0;
    std::atomic<bool> offMain{false};
    std::thread sender([&] {
        for (int i = 0; i < 1000; ++i)
            performOnMainThread(
                [&] {
                    offMain = offMain || !RunLoop::isMainThread();
                    ++handled;
                },
                false);
    });
    bool fired = false;
    auto timer = Timer::scheduledTimerWithTimeInterval(0.05, false, [&](Timer&) { fired = true; });
    EXPECT_TRUE(Toolkit::pumpUntil([&] { return handled == 1000 && fired; }, 10));
    sender.join();
    EXPECT_EQ(handled, 1000);
    EXPECT_FALSE(offMain);
    EXPECT_TRUE(fired);
}

TEST_F(UiToolkit, WindowsDrawTheirViewsAndTurnClicksIntoTouches) {
    auto window = std::make_shared<Window>(Rect{0, 0, 200, 100});
    window->setBackgroundColor(Color::rgba(0, 0, 1));
    auto target = std::make_shared<Control>(Rect{100, 0, 100, 100});
    target->setBackgroundColor(Color::rgba(1, 0, 0));
    int ups = 0;
    target->addTarget(ControlEventTouchUpInside, [&](Control&) { ++ups; });
    window->addSubview(target);
    window->makeKeyAndVisible();
    int x = 0, y = 0;
    ASSERT_TRUE(Toolkit::pumpUntil([&] { return window->screenOrigin(x, y); }, 10));
    Toolkit::pump(0.2);
    const std::string path = testing::screensFolder("ui_toolkit") + "/window.png";
    ASSERT_TRUE(window->screenshotToPng(path));
    auto shot = Image::loadPNG(path);
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(shot->pixelAt(50, 50), Color::rgba(0, 0, 1));
    EXPECT_EQ(shot->pixelAt(150, 50), Color::rgba(1, 0, 0));
    ASSERT_TRUE(m_display->click(x + 150, y + 50));
    EXPECT_TRUE(Toolkit::pumpUntil([&] { return ups == 1; }, 5));
    ASSERT_TRUE(m_display->click(x + 50, y + 50));
    Toolkit::pump(0.2);
    EXPECT_EQ(ups, 1);
}

// A frame drawn part-way through an animation is not what the window keeps showing once the animation is over:
// on a slow frame clock the last frame inside it can come well before its end.
TEST_F(UiToolkit, AWindowDrawsTheEndOfAnAnimationAfterItsLastFrameInside) {
    auto clock = std::make_shared<ManualClock>();
    Clock::setCurrent(clock);
    struct Restore {
        ~Restore() { Clock::setCurrent(nullptr); }
    } restore;
    auto window = std::make_shared<Window>(Rect{0, 0, 200, 100});
    window->setBackgroundColor(Color::rgba(0, 0, 1));
    auto mover = std::make_shared<View>(Rect{0, 0, 50, 100});
    mover->setBackgroundColor(Color::rgba(1, 0, 0));
    window->addSubview(mover);
    window->makeKeyAndVisible();
    int x = 0, y = 0;
    ASSERT_TRUE(Toolkit::pumpUntil([&] { return window->screenOrigin(x, y); }, 10));
    Toolkit::pump(0.2);

    View::animate(
        1.0, 0, AnimationCurve::Linear,
        [&] {
            mover->setFrame({150, 0, 50, 100});
        },
        nullptr);
    clock->advance(0.5);
    Toolkit::pump(0.2); // frames drawn with the square half-way, at 75
    clock->advance(1.0);
    Toolkit::pump(0.2); // the animation is over before the next frame
    const std::string path = testing::screensFolder("ui_toolkit") + "/animation-end.png";
    ASSERT_TRUE(window->screenshotToPng(path));
    auto shot = Image::loadPNG(path);
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(shot->pixelAt(100, 50), Color::rgba(0, 0, 1)) << "the half-way frame is still shown";
    EXPECT_EQ(shot->pixelAt(175, 50), Color::rgba(1, 0, 0));
}

} // namespace
} // namespace platform::ui
