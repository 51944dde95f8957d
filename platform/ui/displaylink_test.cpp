// The display link on a manual clock: calls at the refresh times of its frame interval, none while paused or after
// it was invalidated, and on the thread of the run loop it was added to.

#include "platform/ui/displaylink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "platform/foundation/clock.h"

namespace platform::ui {
namespace {

class DisplayLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_clock = std::make_shared<ManualClock>(1000.0);
        Clock::setCurrent(m_clock);
    }
    void TearDown() override { Clock::setCurrent(nullptr); }
    std::shared_ptr<ManualClock> m_clock;
};

TEST_F(DisplayLinkTest, CallsAtEveryFrameIntervalOfRefreshesOnTheManualClock) {
    std::vector<double> times;
    DisplayLink link([&](DisplayLink& l) { times.push_back(l.timestamp()); });
    link.setFrameInterval(2);
    link.addToRunLoop(RunLoop::main());
    m_clock->advance(0.5);
    ASSERT_EQ(times.size(), 15u) << "half rate: 30 calls a second at 60 refreshes";
    for (std::size_t i = 0; i < times.size(); ++i)
        EXPECT_NEAR(times[i], 1000.0 + (i + 1) * 2.0 / 60.0, 1e-6) << "call " << i;

    link.setPaused(true);
    m_clock->advance(0.5);
    EXPECT_EQ(times.size(), 15u) << "paused";
    link.setPaused(false);
    link.setFrameInterval(1);
    m_clock->advance(0.1);
    EXPECT_EQ(times.size(), 21u) << "full rate after the change";

    link.invalidate();
    m_clock->advance(1);
    EXPECT_EQ(times.size(), 21u);
    EXPECT_FALSE(link.isValid());
}

TEST_F(DisplayLinkTest, ASmallerIntervalThanOneIsOne) {
    int calls = 0;
    DisplayLink link([&](DisplayLink&) { ++calls; }, 30);
    link.setFrameInterval(0);
    EXPECT_EQ(link.frameInterval(), 1);
    EXPECT_NEAR(link.duration(), 1.0 / 30, 1e-12);
    link.addToRunLoop(RunLoop::main());
    m_clock->advance(1);
    EXPECT_EQ(calls, 30);
}

} // namespace
} // namespace platform::ui
