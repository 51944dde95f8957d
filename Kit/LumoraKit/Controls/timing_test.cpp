// The timing of the HUD, the talk bubble and the ticker tape on the manual clock, as one table.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmmynimbostoolbar.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "platform/foundation/clock.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/window.h"

using namespace platform::ui;
using platform::ManualClock;

namespace {

// Rectangles are compared as text, so the format matters: %g drops trailing zeros, and a width of
// 240.0 reads as 240.
std::string timingRect(const Rect& r) {
    char text[96];
    std::snprintf(text, sizeof text, "(%g, %g, %g, %g)", r.x(), r.y(), r.width(), r.height());
    return text;
}

// One line of the table. The time is in seconds since the start of its scenario, not since the
// clock began.
struct Row {
    std::string scenario;
    double time;
    std::string got;
    std::string expected;
};

// Puts a hand-driven clock under the controls, so that minutes of animation pass at once and at
// exact moments. Tests move the time with at() and record observations with row(), which both
// checks them and keeps them for the table.
class KitTiming : public ::testing::Test {
protected:
    // The clock is installed before the test body creates any view, so their timers and animations
    // start on it.
    void SetUp() override {
        platform::Clock::setCurrent(m_clock);
        m_start = m_clock->now();
    }
    // Runs after failed expectations too, so the table shows the failing rows among the good ones.
    // The manual clock is taken out first, so that it does not carry over into the next test.
    void TearDown() override {
        platform::Clock::setCurrent(nullptr);
        std::ostringstream out;
        out << "Timing on the manual clock: scenario | seconds | got | expected\n";
        for (const Row& r : m_rows) {
            char time[32];
            std::snprintf(time, sizeof time, "%6.2f", r.time);
            out << (r.got == r.expected ? "ok   " : "FAIL ") << r.scenario << " | " << time << " | " << r.got << " | expected " << r.expected << "\n";
        }
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::ofstream(platform::ui::testing::screensFolder("ui_timing") + "/" + name + ".txt") << out.str();
        std::printf("%s", out.str().c_str());
    }
    // Counts from m_start, which a test may set again to begin a new scenario at zero on the same
    // clock. Give times in ascending order within a scenario.
    void at(double t) { m_clock->advanceTo(m_start + t); }
    double now() const { return m_clock->now() - m_start; }
    void row(const std::string& scenario, const std::string& got, const std::string& expected) {
        m_rows.push_back({scenario, now(), got, expected});
        // EXPECT rather than ASSERT, so one wrong moment does not cut off the rest of the
        // timeline.
        EXPECT_EQ(got, expected) << scenario << " at " << now();
    }
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    double m_start = 0;
    std::vector<Row> m_rows;
};

// The state of a HUD as a person sees it.
std::string hudState(const LMHUDView& hud) {
    // Checked before the alpha, since a HUD outside any view cannot be seen whatever its alpha is.
    if (!hud.superview())
        return "gone";
    const float a = hud.presentationAlpha();
    // The 0.001 margin absorbs rounding in the animated value. A HUD at full alpha whose fade has
    // begun reads "shown fading", so it does not pass a check for plain "shown".
    if (a >= 0.999f)
        return std::string("shown") + (hud.isFading() ? " fading" : "");
    return a <= 0.001f ? "invisible" : (hud.isFading() ? "fading" : "growing");
}

TEST_F(KitTiming, HUD) {
    auto host = std::make_shared<View>(Rect{0, 0, 320, 568});
    struct Scenario {
        const char* name;
        double resultAt;  // < 0: none
        bool failed;
        double ownerDismissAt; // < 0: never
        std::vector<std::pair<double, const char*>> checks;
    };
    // An early result is held back: given at 1 s, the HUD is still shown at 2.39 s and fading at
    // 2.65 s. A result at 3 s or a dismissal at 30 s takes effect at once, with fading seen 0.25 s
    // later and the HUD gone after 0.5 s. With neither, it stays whole at 59.9 s and is fading at
    // 60.25 s.
    const Scenario scenarios[] = {
        {"result at 1 s", 1, false, -1,
         {{0.2, "growing"}, {0.4, "shown"}, {1.0, "shown"}, {2.39, "shown"}, {2.65, "fading"}, {2.9, "gone"}}},
        {"failure at 3 s", 3, true, -1, {{2.4, "shown"}, {2.99, "shown"}, {3.25, "fading"}, {3.5, "gone"}}},
        {"no result, owner dismisses at 30 s", -1, false, 30, {{2.4, "shown"}, {29.9, "shown"}, {30.25, "fading"}, {30.5, "gone"}}},
        {"no result, nobody dismisses", -1, false, -1, {{2.4, "shown"}, {59.9, "shown"}, {60.25, "fading"}, {60.5, "gone"}}},
    };
    for (const Scenario& s : scenarios) {
        // Each scenario starts from zero on the clock the last one left behind; the last check of
        // each expects its HUD to be gone, so they do not overlap in the shared host.
        m_start = m_clock->now();
        auto hud = std::make_shared<LMHUDView>(host->bounds(), "Saving");
        hud->showInView(*host);
        // The text is cut, not rounded: 1.700000 becomes 1.70.
        row(std::string(s.name) + ": scale at show", std::to_string(hud->presentationTransform().a).substr(0, 4), "1.70");
        bool resultGiven = false, dismissed = false;
        for (const auto& [t, expected] : s.checks) {
            // The event happens at its own time, not at that of the check which triggers it. For
            // the failure, the check at 3.25 s first stops the clock at 3 s, gives the result, and
            // only then moves on. The flag keeps it to one result per HUD.
            if (s.resultAt >= 0 && !resultGiven && t >= s.resultAt) {
                at(s.resultAt);
                if (s.failed)
                    hud->failedWithText("Could not save");
                else
                    hud->completedWithText("Saved");
                resultGiven = true;
                row(std::string(s.name) + ": symbol", hud->textView()->text(), s.failed ? "\u2718" : "\u2714");
            }
            // Same pattern as the result: the check at 30.25 s stops at 30 s to dismiss first.
            if (s.ownerDismissAt >= 0 && !dismissed && t >= s.ownerDismissAt) {
                at(s.ownerDismissAt);
                hud->dismiss();
                dismissed = true;
            }
            at(t);
            row(s.name, hudState(*hud), expected);
        }
    }
}

// Alpha and scale are reported separately, because the bubble is already fully opaque while it
// still overshoots: "shown x1.10" at 0.1 s.
std::string bubbleState(const LMTalkBubble& bubble) {
    if (!bubble.superview())
        return "gone";
    const float a = bubble.presentationAlpha();
    char scale[16];
    std::snprintf(scale, sizeof scale, "%.2f", bubble.presentationTransform().a);
    return std::string(a >= 0.999f ? "shown" : a <= 0.001f ? "invisible" : "changing") + " x" + scale;
}

// Keeps the calls in order, so a test sees both a wrong sequence and a call that comes twice.
class RecordingBubbleDelegate : public LMTalkBubbleDelegate {
public:
    std::vector<std::string> heard;
    void talkBubbleWasPressed(LMTalkBubble&) override { heard.push_back("pressed"); }
    void talkBubbleDidHide(LMTalkBubble&) override { heard.push_back("hidden"); }
};

// An empty list reads "nothing", which keeps a silent delegate visible in the table.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v)
        s += (s.empty() ? "" : ", ") + x;
    return s.empty() ? "nothing" : s;
}

TEST_F(KitTiming, TalkBubble) {
    auto window = std::make_shared<Window>();
    // The notice further down is shown without naming a view, and the tap is sent through the
    // window, so a visible key window is there from the start.
    window->makeKeyAndVisible();
    const Rect frame{40, 300, 240, 120};

    // Grows in over 0.1 + 0.1 s, hides after 5 s; only the hiding is heard.
    {
        m_start = m_clock->now();
        // Held here so that the record can still be read once the bubble has gone.
        auto delegate = std::make_shared<RecordingBubbleDelegate>();
        auto bubble = LMTalkBubble::showTalkBubbleAutoHideIntervalViewFrameUserInfoDelegate("Hello", 5, *window, frame, {}, delegate);
        row("interval 5", bubbleState(*bubble), "invisible x0.10");
        at(0.1);
        row("interval 5", bubbleState(*bubble), "shown x1.10");
        at(0.2);
        row("interval 5", bubbleState(*bubble), "shown x1.00");
        // The 5 seconds count from the end of the growth at 0.2 s, so hiding begins at 5.2 s and
        // ends at 5.4 s. The checks at 5.19 s and 5.41 s sit just outside that span.
        at(5.19);
        row("interval 5", bubbleState(*bubble), "shown x1.00");
        at(5.3);
        // Halfway through the 0.2 s of shrinking from 1.00 to 0.10, the scale is (1.00 + 0.10) / 2
        // = 0.55.
        row("interval 5", bubbleState(*bubble), "changing x0.55");
        at(5.41);
        row("interval 5", bubbleState(*bubble), "gone");
        row("interval 5: delegate", joined(delegate->heard), "hidden");
    }
    // The notice of showTalkBubble hides after 8 s.
    {
        m_start = m_clock->now();
        auto bubble = LMTalkBubble::showTalkBubble("There was a problem with that share link");
        const Rect b = bubble->bounds();
        // Rebuilt from centre and bounds, which the scale transform leaves alone, because the
        // bubble has only just begun to grow. The centre is at (160, 443).
        row("showTalkBubble: frame", timingRect({bubble->center().x - b.width() / 2, bubble->center().y - b.height() / 2, b.width(), b.height()}),
            "(40, 383, 240, 120)");
        // The same sum with 8 s: 0.2 to grow, 8 to wait and 0.2 to shrink put the end at 8.4 s.
        at(8.19);
        row("showTalkBubble", bubbleState(*bubble), "shown x1.00");
        at(8.41);
        row("showTalkBubble", bubbleState(*bubble), "gone");
    }
    // A tap: pressed, then hidden; the timer does not hide it a second time.
    {
        m_start = m_clock->now();
        auto delegate = std::make_shared<RecordingBubbleDelegate>();
        auto bubble = LMTalkBubble::showTalkBubbleAutoHideIntervalViewFrameUserInfoDelegate("Tap me", 5, *window, frame, {}, delegate);
        at(1);
        // The touch lands in the middle of the bubble's frame and ends one point to the right, so
        // a finger that slips slightly still counts as a tap.
        window->sendTouch(TouchPhase::Began, {160, 360});
        window->sendTouch(TouchPhase::Ended, {161, 360});
        // No time has passed since the tap, so the shrinking has not moved yet.
        row("tap at 1 s", bubbleState(*bubble), "shown x1.00");
        at(1.2);
        row("tap at 1 s", bubbleState(*bubble), "gone");
        // Goes well past 5.2 s, when the timer would have fired; a second hiding would show up as
        // another "hidden" below.
        at(10);
        row("tap at 1 s: delegate", joined(delegate->heard), "pressed, hidden");
    }
    // Interval 0 never hides by itself; a tap still does.
    {
        m_start = m_clock->now();
        auto delegate = std::make_shared<RecordingBubbleDelegate>();
        auto bubble = LMTalkBubble::showTalkBubbleAutoHideIntervalViewFrameUserInfoDelegate("Stays", 0, *window, frame, {}, delegate);
        at(1000);
        row("interval 0", bubbleState(*bubble), "shown x1.00");
        // The bubble being shown after 1000 s could also mean a very long timer, so the absence of
        // one is checked as well.
        row("interval 0: timer", bubble->autoHideTimer() ? "pending" : "none", "none");
        bubble->onTap();
        at(1000.2);
        row("interval 0", bubbleState(*bubble), "gone");
        row("interval 0: delegate", joined(delegate->heard), "pressed, hidden");
    }
}

TEST_F(KitTiming, TickerTape) {
    auto label = std::make_shared<Label>();
    label->setFont(Font::systemFontOfSize(20));
    label->setText("Channels near the old harbour");
    // Measured with ample room to get the text's natural width. The ticker is then made 40 points
    // narrower, so the overflow is 40 whatever the font's metrics are.
    const float textWidth = label->sizeThatFits({1000, 100}).width;
    auto ticker = std::make_shared<LMTickerTapeLabel>(label);
    ticker->setFrame({0, 0, textWidth - 40, 28}); // 40 points too narrow
    ticker->layoutIfNeeded();
    row("40 points over: timer", ticker->timer() ? "running" : "none", "running");
    // Rounds to the nearest 5 points: -18.3 / 5 = -3.66 becomes -4, and so -20.
    auto position = [&] {
        const float x = label->frame().x();
        // Positions within one step (50/30 points) of the ideal are the same to a person.
        return std::to_string(static_cast<int>(std::lround(x / 5.0) * 5));
    };
    // After two seconds' rest the label moves left at 50 points a second, so 40 points take 0.8 s:
    // halfway at 2.4 s, at the end by 2.9 s. It rests there for three seconds, is halfway back at
    // 6.25 s, rests at 0 and sets off again, reaching -20 at 9.07 s.
    const std::pair<double, const char*> checks[] = {
        {1.0, "0"},    {1.95, "0"},   {2.4, "-20"},  {2.9, "-40"},  {4.0, "-40"}, {5.8, "-40"},
        {6.25, "-20"}, {6.7, "0"},    {8.0, "0"},    {9.07, "-20"},
    };
    for (const auto& [t, expected] : checks) {
        at(t);
        row("40 points over: label x", position(), expected);
    }
    // A new layout starts again from the beginning.
    ticker->setNeedsLayout();
    // The label was at about -20 at the last check, so a 0 here can only come from the restart.
    // Direction -1 means that the next move is to the left.
    ticker->layoutIfNeeded();
    row("relayout: label x, direction", position() + ", " + std::to_string(ticker->direction()), "0, -1");

    // A text that fits fills the ticker and runs no timer.
    auto fits = std::make_shared<Label>();
    fits->setText("Hi");
    auto still = std::make_shared<LMTickerTapeLabel>(fits);
    still->setFrame({0, 0, 200, 28});
    // The label is given the ticker's full 200 by 28 and not just the size of its text, as the
    // last row checks.
    still->layoutIfNeeded();
    row("fits: timer", still->timer() ? "running" : "none", "none");
    row("fits: label frame", timingRect(fits->frame()), "(0, 0, 200, 28)");
}

// The navigation bar's title view keeps a title wider than itself whole by scrolling it: the sheet's still picture
// shows its start, and at later times the rest comes into view, clipped to the bar, never squeezed.
TEST_F(KitTiming, TitleViewScrollsALongTitle) {
    auto bar = std::make_shared<View>(Rect{0, 0, 320, 44});
    auto title = std::make_shared<LMTitleView>(Rect{40, 0, 240, 44});
    title->setTitle("Channels near the old harbour and the market square");
    bar->addSubview(title);
    bar->layoutIfNeeded();
    const auto& ticker = title->tickerTapeLabel();
    const auto& label = title->titleLabel();
    // Both widths come from the layout just done, so this cannot be worked out any earlier.
    const float overflow = label->frame().width() - ticker->bounds().width();
    row("long title: ticker frame, clips", timingRect(ticker->frame()) + (ticker->clipsToBounds() ? ", clips" : ", spills"), "(0, 5, 240, 28), clips");
    row("long title: label as wide as its text", label->frame().width() >= label->sizeThatFits({1000, 100}).width ? "yes" : "no", "yes");
    // Guards the check at 3 s below, which expects -50: a title with less overflow would stop
    // short of it and fail for a reason unrelated to timing.
    row("long title: wider than the view by 50 points or more", overflow >= 50 ? "yes" : "no", "yes");
    row("long title: timer", ticker->timer() ? "running" : "none", "running");
    auto position = [&] { return std::to_string(static_cast<int>(std::lround(label->frame().x() / 5.0) * 5)); };
    // Two seconds' pause at the start, then 50 points a second to the left.
    const std::pair<double, const char*> start[] = {{1.0, "0"}, {1.95, "0"}, {2.4, "-20"}, {3.0, "-50"}};
    for (const auto& [t, expected] : start) {
        at(t);
        // A layout pass of the bar between ticks (as a window's frame does) keeps the scrolled offset.
        bar->layoutIfNeeded();
        row("long title: label x", position(), expected);
    }
    // Past the end of the leg the title's end lines up with the view's right edge during the three seconds' pause.
    at(2 + overflow / 50 + 1);
    bar->layoutIfNeeded();
    // The label lies in the ticker's coordinates, so lining up with the right edge means the
    // ticker's width of 240.
    row("long title, end of the leg: label's right edge", std::to_string(std::lround(label->frame().maxX())), "240");
    // A new title starts again from the beginning.
    title->setTitle("Another channel with a title too long for the bar");
    bar->layoutIfNeeded();
    // The old title was scrolled to its end a moment ago, so position 0 and direction -1 show that
    // both were reset.
    row("new title: label x, direction", position() + ", " + std::to_string(ticker->direction()), "0, -1");
}

} // namespace
