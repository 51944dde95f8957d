// Hint bubbles, the kit window and the hint manager without a display: the bubble geometry table, pop-in and
// pop-out on the manual clock, touches reported before delivery, and the manager's states on a stand-in camera
// screen with its four hint definitions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controllers/Hints/lmtrackinghints.h"
#include "Kit/LumoraKit/Controllers/Hints/lmuserguidepage.h"
#include "Kit/LumoraKit/Controllers/Hints/testsupport/hintscreen.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/clock.h"
#include "platform/ui/testsupport/virtualdisplay.h"

using namespace platform::ui;

namespace {

std::string text(Point p) {
    char out[48];
    std::snprintf(out, sizeof out, "(%.1f, %.1f)", p.x, p.y);
    return out;
}

float distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

class HintsOnManualClock : public ::testing::Test {
protected:
    void SetUp() override {
        useDrawnKitResources();
        platform::Clock::setCurrent(m_clock);
    }
    void TearDown() override {
        LMWindow::cleanupDefaultWindow();
        platform::Clock::setCurrent(nullptr);
    }
    void after(double seconds) { m_clock->advance(seconds); }
    void tap(LMWindow& window, Point p) {
        window.sendTouch(TouchPhase::Began, p);
        window.sendTouch(TouchPhase::Ended, p);
    }
    std::shared_ptr<platform::ManualClock> m_clock = std::make_shared<platform::ManualClock>();
};

// Every orientation, the thirteen of the table and some outside it, with empty content and with 100 x 60 of
// content: the bubble's size, and where its pointer's tip lands when it is shown at an anchor point.
TEST_F(HintsOnManualClock, BubbleGeometryTable) {
    struct Expect {
        int primary;   // 0 none, 1 left, 2 bottom, 3 right, 4 top
        int secondary; // 0 centre, else the end the tip is 20 points from
    };
    std::map<int, Expect> expected = {
        {0, {0, 0}},  {1, {4, 0}},  {2, {4, 3}},  {3, {4, 1}},  {4, {2, 0}},  {5, {2, 3}},  {6, {2, 1}},
        {7, {3, 0}},  {8, {3, 4}},  {9, {3, 2}},  {10, {1, 0}}, {11, {1, 4}}, {12, {1, 2}},
        // Outside the table: no pointer, centred on the point.
        {13, {0, 0}}, {14, {0, 0}}, {100, {0, 0}}, {-1, {0, 0}},
    };
    auto window = std::make_shared<LMWindow>(Rect(0, 0, 320, 568));
    const Point anchor{160, 284};
    std::ostringstream table;
    table << "orientation | content | size | primary/secondary | tip in window | tip to its side's end\n";
    int failures = 0;
    for (const Size content : {Size{0, 0}, Size{100, 60}}) {
        for (const auto& [orientation, want] : expected) {
            auto bubble = std::make_shared<LMHintBubble>(orientation, std::make_shared<View>(Rect({0, 0}, content)),
                                                         std::any(), std::weak_ptr<LMHintBubbleDelegate>());
            const float cw = std::max(content.width, 20.0f) + 20, ch = std::max(content.height, 20.0f) + 20;
            const Size size{cw + (want.primary == 1 || want.primary == 3 ? 15.0f : 0.0f),
                            ch + (want.primary == 2 || want.primary == 4 ? 15.0f : 0.0f)};
            const Rect b = bubble->bounds();
            bubble->showAtPointInView(anchor, window.get());
            after(0.3);
            const Point tip = bubble->convertPointToView(bubble->pointerTip(), nullptr);
            // The tip sits on the outline, which is inset 1 point for the border: at most 1 point off on each axis.
            const bool tipOk = std::fabs(tip.x - anchor.x) <= 1.01f && std::fabs(tip.y - anchor.y) <= 1.01f;
            const Rect r = b.insetBy(1, 1);
            const Point t = bubble->pointerTip();
            float fromEnd = -1;
            switch (want.secondary) {
            case 1: fromEnd = t.x - r.minX(); break;
            case 3: fromEnd = r.maxX() - t.x; break;
            case 4: fromEnd = t.y - r.minY(); break;
            case 2: fromEnd = r.maxY() - t.y; break;
            default: break;
            }
            const bool ok = b.size == size && bubble->primaryDirection() == want.primary &&
                            bubble->secondaryDirection() == want.secondary && tipOk &&
                            (want.secondary == 0 || std::fabs(fromEnd - 20) < 0.01f);
            failures += !ok;
            char row[200];
            std::snprintf(row, sizeof row, "%s %3d | %3.0fx%-3.0f | %3.0fx%-3.0f (want %3.0fx%-3.0f) | %d/%d | %s | %s\n",
                          ok ? "ok  " : "FAIL", orientation, content.width, content.height, b.width(), b.height(),
                          size.width, size.height, bubble->primaryDirection(), bubble->secondaryDirection(),
                          text(tip).c_str(), want.secondary ? std::to_string(fromEnd).c_str() : "-");
            table << row;
            EXPECT_TRUE(ok) << row;
            bubble->dismiss(false);
        }
    }
    std::ofstream(platform::ui::testing::screensFolder("hints_geometry") + "/geometry.txt") << table.str();
    std::printf("%s", table.str().c_str());
    EXPECT_EQ(failures, 0);
}

// A sheet of every orientation (and 13, outside the table) for people to look at: each bubble's pointer tip on a
// red cross. Drawn by the view tree (no display needed).
TEST_F(HintsOnManualClock, OrientationSheet) {
    auto window = std::make_shared<LMWindow>(Rect(0, 0, 800, 620));
    window->setVisible(true);
    window->setBackgroundColor(Color::rgba(0.2f, 0.25f, 0.3f));
    for (int orientation = 0; orientation <= 13; ++orientation) {
        const Point anchor{100.0f + 200 * (orientation % 4), 85.0f + 150 * (orientation / 4)};
        for (const Rect& r : {Rect(anchor.x - 6, anchor.y - 0.5f, 12, 1), Rect(anchor.x - 0.5f, anchor.y - 6, 1, 12)}) {
            auto cross = std::make_shared<View>(r);
            cross->setBackgroundColor(Color::redColor());
            window->addSubview(cross);
        }
        auto bubble = LMHintBubble::hintBubbleWithOrientationTitleTextWidthUserInfoDelegate(
            orientation, "orientation " + std::to_string(orientation), "a second line", 140);
        bubble->showAtPointInView(anchor, window.get());
    }
    after(0.3);
    // The crosses stay on top, so the tips show.
    for (const auto& v : std::vector<std::shared_ptr<View>>(window->subviews()))
        if (!dynamic_cast<LMHintBubble*>(v.get()))
            window->addSubview(v);
    EXPECT_TRUE(window->snapshotToPng(platform::ui::testing::screensFolder("hints_geometry") + "/orientations.png"));
}

// The pointer is a triangle 20 points wide at its base and 15 long, standing on the side it points from.
TEST_F(HintsOnManualClock, OutlinePointerTriangle) {
    const Rect r(1, 1, 118, 93);
    for (int orientation = 1; orientation <= 12; ++orientation) {
        SCOPED_TRACE(orientation);
        const auto p = LMHintBubble::outlinePoints(r, orientation);
        const int tip = std::map<int, int>{{1, 2}, {2, 6}, {3, 10}, {4, 14}}[LMHintBubble::primaryDirectionOf(orientation)];
        const Point before = p[(tip + 15) % 16], after = p[(tip + 1) % 16], apex = p[tip];
        EXPECT_NEAR(distance(before, after), 20, 1e-3);
        const Point mid{(before.x + after.x) / 2, (before.y + after.y) / 2};
        EXPECT_NEAR(distance(mid, apex), 15, 1e-3);
        // The apex stays on the rectangle's edge.
        EXPECT_TRUE(apex.x == r.minX() || apex.x == r.maxX() || apex.y == r.minY() || apex.y == r.maxY()) << text(apex);
    }
    // No pointer: the plain rectangle's points.
    const auto none = LMHintBubble::outlinePoints(r, 13);
    EXPECT_EQ(none[2].x, r.minX());
    EXPECT_EQ(none[14].y, r.minY());
}

class DismissRecorder : public LMHintBubbleDelegate {
public:
    int dismissed = 0;
    void hintBubbleDidDismiss(LMHintBubble&) override { ++dismissed; }
};

// Pop-in: from a tenth, to 1.1 at 0.1 s, to rest at 0.2 s. Pop-out over 0.2 s, then removed and the delegate told
// once. Shown again while it fades out, it stays.
TEST_F(HintsOnManualClock, PopInAndPopOut) {
    auto window = std::make_shared<LMWindow>(Rect(0, 0, 320, 568));
    auto recorder = std::make_shared<DismissRecorder>();
    auto bubble = LMHintBubble::hintBubbleWithOrientationTitleTextWidthUserInfoDelegate(1, "Menu", "Explore content", 200,
                                                                                         {}, recorder);
    const AffineTransform rest = bubble->transform();
    bubble->showAtPointInView({160, 100}, window.get());
    EXPECT_NEAR(bubble->presentationAlpha(), 0, 1e-3);
    EXPECT_NEAR(bubble->presentationTransform().a, 0.1, 1e-3);
    after(0.1);
    EXPECT_NEAR(bubble->presentationAlpha(), 1, 1e-3);
    EXPECT_NEAR(bubble->presentationTransform().a, 1.1, 1e-2);
    after(0.1);
    EXPECT_NEAR(bubble->presentationTransform().a, 1, 1e-3);
    EXPECT_EQ(bubble->presentationTransform(), rest);
    EXPECT_TRUE(bubble->isShowing());

    bubble->dismiss(true);
    after(0.1);
    EXPECT_EQ(bubble->superview(), window.get());
    after(0.11);
    EXPECT_EQ(bubble->superview(), nullptr);
    EXPECT_EQ(bubble->transform(), rest);
    EXPECT_EQ(recorder->dismissed, 1);

    bubble->showAtPointInView({160, 100}, window.get());
    after(0.3);
    bubble->dismiss(true);
    after(0.05);
    bubble->showAtPointInView({160, 100}, window.get());
    after(0.5);
    EXPECT_EQ(bubble->superview(), window.get());
    EXPECT_TRUE(bubble->isShowing());
    EXPECT_EQ(recorder->dismissed, 1);
}

// A full bubble's content: the title, then 5 points lower the text, both wrapped to the width less 20.
TEST_F(HintsOnManualClock, FullAndDisclosureContent) {
    auto full = LMHintBubble::hintBubbleWithOrientationTitleTextWidthUserInfoDelegate(
        0, "Menu", "Explore content, create your own Nimbos and manage your profile", 200);
    const auto& parts = full->contentView()->subviews();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1]->frame().y(), parts[0]->frame().height() + 5);
    EXPECT_LE(parts[1]->frame().width(), 180);
    EXPECT_GT(parts[1]->frame().height(), LKFont::hintBubbleTextFont().lineHeight() * 1.5f) << "the text wraps";
    EXPECT_EQ(full->webView(), nullptr);
    EXPECT_EQ(full->bounds().size, Size(full->contentView()->frame().width() + 20, parts[1]->frame().maxY() + 20));

    auto disclosure = LMHintDisclosureBubble::disclosureBubbleWithOrientationTitleWidthUserInfoDelegate(4, "Menu", 200);
    const Rect c = disclosure->contentView()->frame();
    const auto& items = disclosure->contentView()->subviews();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(c.height(), items[0]->frame().height() + 35);
    EXPECT_EQ(items[1]->frame(), Rect(c.width() - 30, c.height() - 30, 30, 30)) << "the arrow in the bottom-right corner";
    EXPECT_EQ(static_cast<const Label&>(*items[0]).font(), LKFont::disclosureHintBubbleTitleFont());
}

class TouchRecorder : public LMWindowDelegate {
public:
    std::vector<std::string>* log = nullptr;
    std::vector<std::size_t> sizes;
    LMWindow* unregisterFrom = nullptr;
    void windowHandleTouches(LMWindow& window, const std::vector<Touch>& touches) override {
        sizes.push_back(touches.size());
        log->push_back("reported " + text(touches.front().windowLocation));
        if (unregisterFrom)
            window.unregisterCallback(this);
    }
};

// Touches that begin are reported to every callback, in the order of registration, before the control under them
// gets them; the control still acts. Two fingers down in one event come as one report; moves and lifts are not
// reported. A callback may unregister itself while it is told.
TEST_F(HintsOnManualClock, KitWindowReportsBeganTouchesBeforeDelivering) {
    auto window = std::make_shared<LMWindow>(Rect(0, 0, 320, 568));
    window->setVisible(true);
    std::vector<std::string> log;
    auto button = std::make_shared<Button>(Rect(100, 100, 60, 40));
    button->addTarget(ControlEventTouchDown, [&](Control&) { log.push_back("button down"); });
    button->addTarget(ControlEventTouchUpInside, [&](Control&) { log.push_back("button up inside"); });
    window->addSubview(button);
    auto first = std::make_shared<TouchRecorder>(), second = std::make_shared<TouchRecorder>();
    first->log = second->log = &log;
    second->unregisterFrom = window.get();
    window->registerCallback(first);
    window->registerCallback(second);
    tap(*window, {120, 120});
    EXPECT_EQ(log, (std::vector<std::string>{"reported (120.0, 120.0)", "reported (120.0, 120.0)", "button down",
                                             "button up inside"}));
    EXPECT_EQ(window->callbacks().size(), 1u);

    log.clear();
    window->sendEvent({{TouchPhase::Began, {10, 10}, 0, 0}, {TouchPhase::Began, {300, 500}, 0, 1}});
    window->sendEvent({{TouchPhase::Moved, {12, 12}, 0, 0}});
    window->sendEvent({{TouchPhase::Ended, {12, 12}, 0, 0}, {TouchPhase::Ended, {300, 500}, 0, 1}});
    EXPECT_EQ(first->sizes, (std::vector<std::size_t>{1, 2}));
    window->unregisterCallback(first.get());
    EXPECT_TRUE(window->callbacks().empty());

    // The default window is made once until cleaned up.
    auto kit = LMWindow::defaultWindow();
    EXPECT_EQ(LMWindow::defaultWindow(), kit);
    EXPECT_EQ(kit->bounds(), Rect(0, 0, 320, 568));
    LMWindow::cleanupDefaultWindow();
    EXPECT_NE(LMWindow::defaultWindow(), kit);
}

// The camera screen's four hints, in order, and three when the camera has no torch.
TEST_F(HintsOnManualClock, TheCameraScreensFourHintDefinitions) {
    auto s = makeHintScreen();
    const auto& defs = s->manager->bubbleDefs();
    ASSERT_EQ(defs.size(), 4u);
    struct Row {
        bool moreHelp;
        std::string title, text;
        float width, disclosureWidth;
        std::shared_ptr<View> target;
        Point point;
        int orientation;
    } rows[] = {
        {true, "User Guide", "", 0, 285 - 160 - 5, s->helpButton, {0, 15}, 8},
        {false, "Menu", "Explore content, create your own Nimbos and manage your profile", 200, 200, s->contentButton, {20, 0}, 4},
        {false, "Viewfinder", "Frame tagged images, objects or locations", 200, 200, s->controller->view(), {160, 284}, 0},
        {false, "Torch", "Torch off/on", 200, 200, s->torchButton, {15, 30}, 3},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(rows[i].title);
        const auto& d = *defs[i];
        EXPECT_EQ(dynamic_cast<const LMMoreHelpBubbleDef*>(&d) != nullptr, rows[i].moreHelp);
        EXPECT_EQ(d.bubbleTitle, rows[i].title);
        EXPECT_EQ(d.bubbleText, rows[i].text);
        EXPECT_EQ(d.bubbleWidth, rows[i].width);
        EXPECT_EQ(d.disclosureWidth, rows[i].disclosureWidth);
        EXPECT_EQ(d.targetView, rows[i].target);
        EXPECT_EQ(d.targetPoint, rows[i].point);
        EXPECT_EQ(d.bubbleOrientation, rows[i].orientation);
        EXPECT_EQ(d.disclosureBubbleOrientation, rows[i].orientation);
    }
    LMWindow::cleanupDefaultWindow();
    auto noTorch = makeHintScreen(false);
    EXPECT_EQ(noTorch->manager->bubbleDefs().size(), 3u);
}

// Help button -> four disclosure bubbles; a tap on one -> its full bubble while the others fade out; a tap on the
// full bubble -> back; a tap elsewhere -> everything closes and the control under the tap still acts.
TEST_F(HintsOnManualClock, HelpButtonDisclosureFullBubbleAndTapElsewhere) {
    auto s = makeHintScreen();
    auto& m = *s->manager;
    tap(*s->window, HintScreen::centreOf(*s->helpButton));
    ASSERT_TRUE(m.isShowingHintBubbles());
    ASSERT_EQ(m.disclosureBubbles().size(), 4u);
    EXPECT_TRUE(s->helpButton->isSelected());
    EXPECT_FALSE(s->helpButton->isUserInteractionEnabled());
    EXPECT_EQ(m.bubbles().size(), 3u) << "a full bubble for every hint but the user guide";
    EXPECT_EQ(s->window->callbacks().size(), 1u);
    after(0.3);
    // The help button takes no touches now: a press changes nothing.
    tap(*s->window, HintScreen::centreOf(*s->helpButton));
    // ...but the tap was outside every bubble: it closed them.
    EXPECT_FALSE(m.isShowingHintBubbles());
    EXPECT_FALSE(s->helpButton->isSelected());
    EXPECT_TRUE(s->helpButton->isUserInteractionEnabled());
    EXPECT_TRUE(s->window->callbacks().empty());
    after(0.3);

    m.showHintBubbles();
    after(0.3);
    const auto menuBubble = m.disclosureBubbles()[1];
    const auto menuFull = m.bubbles().at(m.bubbleDefs()[1]);
    tap(*s->window, HintScreen::centreOf(*menuBubble));
    ASSERT_EQ(m.currentBubble(), menuFull);
    EXPECT_TRUE(m.animationInProgress());
    EXPECT_EQ(s->contentPresses, 0);
    // Taps while the fade runs are ignored.
    tap(*s->window, {160, 400});
    EXPECT_EQ(m.currentBubble(), menuFull);
    after(0.25);
    EXPECT_FALSE(m.animationInProgress());
    for (const auto& b : m.disclosureBubbles())
        EXPECT_NEAR(b->presentationAlpha(), 0, 1e-3);
    // The full bubble points at the content button's top centre from above.
    EXPECT_LE(distance(menuFull->convertPointToView(menuFull->pointerTip(), nullptr),
                       s->contentButton->convertPointToView({20, 0}, nullptr)),
              1.5f);

    tap(*s->window, HintScreen::centreOf(*menuFull));
    EXPECT_EQ(m.currentBubble(), nullptr);
    after(0.25);
    for (const auto& b : m.disclosureBubbles())
        EXPECT_NEAR(b->presentationAlpha(), 1, 1e-3);
    EXPECT_EQ(menuFull->superview(), nullptr);

    // Open it again (the same bubble), then tap the torch button: all close, and the torch still switches.
    tap(*s->window, HintScreen::centreOf(*menuBubble));
    EXPECT_EQ(m.currentBubble(), menuFull);
    after(0.25);
    tap(*s->window, HintScreen::centreOf(*s->torchButton));
    EXPECT_FALSE(m.isShowingHintBubbles());
    EXPECT_EQ(m.currentBubble(), nullptr);
    EXPECT_EQ(s->torchPresses, 1);
    EXPECT_FALSE(s->helpButton->isSelected());
    after(0.25);
    for (const auto& v : s->window->subviews())
        EXPECT_EQ(dynamic_cast<LMHintBubble*>(v.get()), nullptr) << "a bubble left on screen";
}

class VetoingDelegate : public LMHintBubbleManagerDelegate {
public:
    bool allow = false;
    std::vector<std::string> heard;
    bool hintBubbleManagerShouldShowBubbles(LMHintBubbleManager&) override {
        heard.push_back("should");
        return allow;
    }
    void hintBubbleManagerDidShowBubbles(LMHintBubbleManager&) override { heard.push_back("did show"); }
    void hintBubbleManagerDidHideBubbles(LMHintBubbleManager&) override { heard.push_back("did hide"); }
};

TEST_F(HintsOnManualClock, ManagerEdgeCases) {
    auto s = makeHintScreen();
    auto& m = *s->manager;
    auto delegate = std::make_shared<VetoingDelegate>();
    m.delegate = delegate;

    // A veto keeps everything hidden and the window unregistered.
    m.showHintBubbles();
    EXPECT_FALSE(m.isShowingHintBubbles());
    EXPECT_TRUE(s->window->callbacks().empty());
    EXPECT_FALSE(s->helpButton->isSelected());

    // Two fingers down together, one on a disclosure bubble and one outside: that bubble's hint opens.
    delegate->allow = true;
    m.showHintBubbles();
    after(0.3);
    const Point torchHint = HintScreen::centreOf(*m.disclosureBubbles()[3]);
    s->window->sendEvent({{TouchPhase::Began, {160, 150}, 0, 0}, {TouchPhase::Began, torchHint, 0, 1}});
    s->window->sendEvent({{TouchPhase::Ended, {160, 150}, 0, 0}, {TouchPhase::Ended, torchHint, 0, 1}});
    EXPECT_EQ(m.currentBubble(), m.bubbles().at(m.bubbleDefs()[3]));
    after(0.25);
    const auto firstFull = m.currentBubble();
    m.hideHintBubbles();
    EXPECT_EQ(delegate->heard, (std::vector<std::string>{"should", "should", "did show", "did hide"}));
    after(0.25);
    // The full bubbles are made once and kept for the manager's life.
    m.showHintBubbles();
    EXPECT_EQ(m.bubbles().at(m.bubbleDefs()[3]), firstFull);
    m.hideHintBubbles();
    m.hideHintBubbles(); // nothing shown: nothing happens
    EXPECT_EQ(delegate->heard.size(), 7u);
    after(0.25);

    // A manager without hints leaves its button alone and does not listen to the window.
    auto empty = std::make_shared<LMHintBubbleManager>();
    auto button = std::make_shared<Button>(Rect(0, 0, 30, 30));
    empty->setHelpButton(button);
    empty->showHintBubbles();
    EXPECT_FALSE(button->isSelected());
    EXPECT_TRUE(button->isUserInteractionEnabled());
    EXPECT_TRUE(s->window->callbacks().empty());

    // A hint whose control does not exist shows no bubble; the others show.
    LMWindow::cleanupDefaultWindow();
    auto noTorch = makeHintScreen(false);
    auto defs = noTorch->manager->bubbleDefs();
    defs[1]->targetView = nullptr; // no content button
    noTorch->manager->setBubbleDefs(defs);
    noTorch->manager->showHintBubbles();
    EXPECT_EQ(noTorch->manager->disclosureBubbles().size(), 2u);
    noTorch->manager->hideHintBubbles();
    after(0.25);
}

TEST(UserGuideManager, ShowsNothingAndAnswersFromTheFirstLaunchFlag) {
    lmtest::TestRoot root("userguide");
    auto manager = std::make_shared<LMUserGuideManager>();
    EXPECT_TRUE(manager->showHelpPageWithSizeForHelpPage({320, 568}, 0));
    EXPECT_EQ(manager->page(), nullptr);
    manager->hideHelpPage(); // no page: nothing happens
    LMSettings::setIsNotFirstLaunch(false);
    EXPECT_FALSE(LMUserGuideManager::hasViewedHelpPage(0));
    LMSettings::setIsNotFirstLaunch(true);
    EXPECT_TRUE(LMUserGuideManager::hasViewedHelpPage(0));
    EXPECT_TRUE(LMUserGuideManager::hasViewedHelpPage(3));
}

} // namespace
