// The tab controller and the organizer on the manual clock, without a display: the organizer's five buttons and
// its action tabs, the appearance messages (only while visible, only to the page shown), the two transitions'
// timing and geometry, the outgoing stack popped to its root, and the base's refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/Content/lmcontentscreens.h"
#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubble.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/error.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;

namespace {

// A page that records the appearance messages it hears.
class RecordingPage : public ViewController {
public:
    explicit RecordingPage(std::string name, std::vector<std::string>* log) : m_name(std::move(name)), m_log(log) {}
    void viewWillAppear(bool) override { m_log->push_back(m_name + " will appear"); }
    void viewDidAppear(bool) override { m_log->push_back(m_name + " did appear"); }
    void viewWillDisappear(bool) override { m_log->push_back(m_name + " will disappear"); }
    void viewDidDisappear(bool) override { m_log->push_back(m_name + " did disappear"); }

private:
    std::string m_name;
    std::vector<std::string>* m_log;
};

// The organizer's delegate as the root is: five LKWTabButtons, 43 points, action tabs recorded.
class OrganizerDelegate : public LMContentTabBarViewControllerDelegate {
public:
    std::size_t buttons = 5;
    std::optional<float> height = 43.0f;
    bool allowSelection = true;
    std::vector<std::size_t> actionTabs;
    std::vector<std::pair<std::size_t, ViewController*>> selected; // index, outgoing
    std::size_t numberOfButtonsForTabBarController(QXTabBarViewController&) override { return buttons; }
    std::shared_ptr<Control> tabBarControllerTabButtonForIndex(QXTabBarViewController&, std::size_t) override {
        return std::make_shared<LKWTabButton>();
    }
    void tabBarControllerDidSelectIndex(QXTabBarViewController&, std::size_t index) override { actionTabs.push_back(index); }
    std::optional<float> tabBarHeightForTabBarController(QXTabBarViewController&) override { return height; }
    bool tabBarControllerShouldSelectViewControllerAtIndex(QXTabBarViewController&, const std::shared_ptr<ViewController>&,
                                                          std::size_t) override {
        return allowSelection;
    }
    void tabBarControllerDidSelectViewControllerAtIndexWithOutgoingViewController(
        QXTabBarViewController&, const std::shared_ptr<ViewController>&, std::size_t index,
        const std::shared_ptr<ViewController>& outgoing) override {
        selected.emplace_back(index, outgoing.get());
    }
};

class TabsOnManualClock : public ::testing::Test {
protected:
    void SetUp() override {
        useDrawnKitResources();
        platform::Clock::setCurrent(m_clock);
        for (const char* name : {"explore", "search", "profile"}) {
            m_pages.push_back(std::make_shared<RecordingPage>(name, &m_log));
            m_roots.push_back(std::make_shared<NavigationController>(m_pages.back()));
        }
    }
    void TearDown() override { platform::Clock::setCurrent(nullptr); }

    // The organizer over the three stacks, presented (so visible) from a host when present is set.
    std::shared_ptr<LMOrganizerTabBarViewController> organizer(bool present) {
        auto tabs = LMOrganizerTabBarViewController::create({m_roots.begin(), m_roots.end()});
        tabs->setDelegate(m_delegate);
        if (present) {
            m_window->setRootViewController(m_host);
            m_window->addSubview(m_host->view());
            m_host->presentViewController(tabs, false);
        }
        tabs->view()->layoutIfNeeded();
        tabs->selectIndexAnimated(0, false);
        m_log.clear();
        return tabs;
    }
    void press(LMContentTabBarView& bar, std::size_t index) { bar.buttonPressed(*bar.buttons().at(index)); }

    std::shared_ptr<platform::ManualClock> m_clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<Window> m_window = std::make_shared<Window>();
    std::shared_ptr<ViewController> m_host = std::make_shared<ViewController>();
    std::shared_ptr<OrganizerDelegate> m_delegate = std::make_shared<OrganizerDelegate>();
    std::vector<std::string> m_log;
    std::vector<std::shared_ptr<RecordingPage>> m_pages;
    std::vector<std::shared_ptr<ViewController>> m_roots;
};

TEST_F(TabsOnManualClock, OrganizerBarHasFiveButtonsSixtyFourPointsWide) {
    auto tabs = organizer(true);
    auto bar = std::dynamic_pointer_cast<LMContentTabBarView>(tabs->tabBarView());
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->frame(), (Rect{0, 568 - 43, 320, 43}));
    EXPECT_EQ(tabs->contentView()->frame(), (Rect{0, 0, 320, 568 - 43}));
    ASSERT_EQ(bar->buttons().size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bar->buttons()[i]->frame(), (Rect{64.0f * i, 1, 64, 43}));
        EXPECT_EQ(bar->buttons()[i]->isSelected(), i == 0);
    }
    EXPECT_EQ(bar->lineView()->frame(), (Rect{0, 0, 320, 1}));
    EXPECT_EQ(tabs->selectedIndex(), 0u);
    EXPECT_EQ(tabs->visibleViewController(), m_roots[0]);
}

// One bubble over the middle of each of the five tabs, in tab order, also before the organizer is shown.
TEST_F(TabsOnManualClock, TabBubblesPointAtTheMiddleOfEachTab) {
    auto tabs = LMOrganizerTabBarViewController::create({m_roots.begin(), m_roots.end()});
    tabs->setDelegate(m_delegate);
    const auto defs = tabs->bubbleDefs();
    ASSERT_EQ(defs.size(), 5u);
    const char* const titles[] = {"Explore", "Create", "View", "Search", "Profile"};
    const int orientations[] = {6, 6, 4, 5, 5};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(defs[i]->bubbleTitle, titles[i]);
        EXPECT_FLOAT_EQ(defs[i]->targetPoint.x, 32.0f + 64.0f * i);
        EXPECT_FLOAT_EQ(defs[i]->targetPoint.y, 0.0f);
        EXPECT_EQ(defs[i]->targetView, tabs->tabBarView());
        EXPECT_EQ(defs[i]->bubbleOrientation, orientations[i]);
        EXPECT_EQ(defs[i]->disclosureBubbleOrientation, 4);
        EXPECT_FLOAT_EQ(defs[i]->bubbleWidth, 200.0f);
        EXPECT_FLOAT_EQ(defs[i]->disclosureWidth, 135.0f);
    }
    EXPECT_NE(tabs->bubbleDefs()[0], defs[0]) << "a new array each time";
    EXPECT_TRUE(static_cast<LMContentTabBarViewController&>(*tabs).LMContentTabBarViewController::bubbleDefs().empty());
}

// Create (1) and view (2) go to the delegate and change nothing; search (3) and profile (4) show pages 1 and 2.
TEST_F(TabsOnManualClock, ActionTabsAreReportedAndRefused) {
    auto tabs = organizer(true);
    auto& bar = static_cast<LMContentTabBarView&>(*tabs->tabBarView());
    struct Case {
        std::size_t press;
        std::size_t selected;
        std::vector<std::size_t> actions;
        std::size_t page;
    };
    const Case cases[] = {{1, 0, {1}, 0}, {2, 0, {1, 2}, 0}, {3, 3, {1, 2}, 1}, {4, 4, {1, 2}, 2}, {0, 0, {1, 2}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.press);
        press(bar, c.press);
        EXPECT_EQ(tabs->selectedIndex(), c.selected);
        EXPECT_EQ(m_delegate->actionTabs, c.actions);
        EXPECT_EQ(tabs->visibleViewController(), m_roots[c.page]);
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(bar.buttons()[i]->isSelected(), i == c.selected) << i;
    }
}

// While visible the pages hear will before the switch and did after it, the outgoing page first; a switch while
// the organizer is not visible sends none, yet the page and the delegate's message change.
TEST_F(TabsOnManualClock, AppearanceMessagesOnlyWhileVisible) {
    auto visibleTabs = organizer(true);
    EXPECT_TRUE(visibleTabs->isVisible());
    visibleTabs->selectIndexAnimated(3, true);
    EXPECT_EQ(m_log, (std::vector<std::string>{"explore will disappear", "search will appear"}));
    m_clock->advance(0.1);
    EXPECT_EQ(m_log, (std::vector<std::string>{"explore will disappear", "search will appear",
                                               "explore did disappear", "search did appear"}));
    EXPECT_EQ(visibleTabs->visibleViewController(), m_roots[1]);
    ASSERT_FALSE(m_delegate->selected.empty());
    EXPECT_EQ(m_delegate->selected.back(), std::make_pair(std::size_t{3}, static_cast<ViewController*>(m_roots[0].get())));

    // The organizer's own messages go to the page shown only.
    m_log.clear();
    m_host->dismissViewController(false);
    EXPECT_EQ(m_log, (std::vector<std::string>{"search will disappear", "search did disappear"}));
    EXPECT_FALSE(visibleTabs->isVisible());

    m_log.clear();
    m_delegate->selected.clear();
    visibleTabs->selectIndexAnimated(4, true);
    m_clock->advance(0.1);
    EXPECT_TRUE(m_log.empty());
    EXPECT_EQ(visibleTabs->visibleViewController(), m_roots[2]);
    ASSERT_EQ(m_delegate->selected.size(), 1u);
    EXPECT_EQ(m_delegate->selected[0].first, 4u);
}

// The cross-fade runs 0.1 s: halfway both pages are partly shown; after it the outgoing view is gone. The swipe
// runs 0.33 s, the incoming page coming from the side of the higher index.
TEST_F(TabsOnManualClock, CrossFadeAndSwipeTiming) {
    auto tabs = organizer(true);
    const auto& explore = m_roots[0]->view();
    const auto& search = m_roots[1]->view();
    tabs->selectIndexAnimated(3, true);
    m_clock->advance(0.05);
    EXPECT_GT(search->presentationAlpha(), 0.2f);
    EXPECT_LT(search->presentationAlpha(), 0.8f);
    EXPECT_LT(explore->presentationAlpha(), 0.8f);
    EXPECT_EQ(explore->superview(), tabs->contentView().get());
    m_clock->advance(0.051);
    EXPECT_EQ(explore->superview(), nullptr);
    EXPECT_FLOAT_EQ(search->alpha(), 1.0f);
    EXPECT_EQ(search->frame(), tabs->contentView()->bounds());

    tabs->setTransitionType(kQXTabTransitionSwipe);
    const float width = tabs->contentView()->bounds().width();
    // Back to explore: a lower index, so explore comes in from the left and search leaves to the right.
    tabs->selectIndexAnimated(0, true);
    EXPECT_FLOAT_EQ(explore->presentationCenter().x, -width / 2);
    m_clock->advance(0.165);
    EXPECT_NEAR(explore->presentationCenter().x, 0.0f, 0.2f * width);
    EXPECT_EQ(tabs->visibleViewController(), m_roots[1]);
    m_clock->advance(0.166);
    EXPECT_EQ(tabs->visibleViewController(), m_roots[0]);
    EXPECT_EQ(explore->frame(), tabs->contentView()->bounds());
    EXPECT_EQ(search->superview(), nullptr);
    EXPECT_FLOAT_EQ(search->frame().x(), width);
    // Forwards: the incoming page starts one width to the right.
    tabs->selectIndexAnimated(4, true);
    EXPECT_FLOAT_EQ(m_roots[2]->view()->presentationCenter().x, width * 1.5f);
    m_clock->advance(0.331);
    EXPECT_EQ(m_roots[2]->view()->frame(), tabs->contentView()->bounds());
    // Any other type switches at once.
    tabs->setTransitionType(7);
    tabs->selectIndexAnimated(0, true);
    EXPECT_EQ(tabs->visibleViewController(), m_roots[0]);
    EXPECT_EQ(m_roots[2]->view()->superview(), nullptr);
}

// Leaving a tab whose stack shows a pushed screen pops it to its root without animation; coming back shows the root.
TEST_F(TabsOnManualClock, OutgoingStackIsPoppedToItsRoot) {
    auto tabs = organizer(true);
    auto explore = std::static_pointer_cast<NavigationController>(m_roots[0]);
    explore->pushViewController(std::make_shared<RecordingPage>("detail", &m_log), false);
    explore->pushViewController(std::make_shared<RecordingPage>("deeper", &m_log), false);
    ASSERT_EQ(explore->viewControllers().size(), 3u);
    tabs->selectIndexAnimated(4, false);
    EXPECT_EQ(explore->viewControllers().size(), 1u);
    EXPECT_EQ(explore->topViewController(), m_pages[0]);
    tabs->selectIndexAnimated(0, false);
    EXPECT_EQ(tabs->visibleViewController(), m_roots[0]);
}

// The base's rules: an empty array gives no controller, the same index changes nothing, a delegate that refuses
// keeps the selection, 50 points without a delegate height, and a bar laid out without a delegate raises.
TEST_F(TabsOnManualClock, BaseRefusals) {
    EXPECT_EQ(QXTabBarViewController::tabBarControllerWithViewControllers({}), nullptr);
    EXPECT_EQ(LMOrganizerTabBarViewController::create({}), nullptr);

    auto base = QXTabBarViewController::tabBarControllerWithViewControllers({m_roots.begin(), m_roots.end()});
    m_delegate->height.reset();
    base->setDelegate(m_delegate);
    EXPECT_FLOAT_EQ(base->tabBarHeight(), 50.0f);
    base->view();
    EXPECT_EQ(base->tabBarView()->frame(), (Rect{0, 568 - 50, 320, 50}));
    EXPECT_EQ(base->selectedIndex(), 0u);
    EXPECT_EQ(base->visibleViewController(), m_roots[0]);
    m_delegate->selected.clear();
    base->selectIndexAnimated(0, false);
    EXPECT_TRUE(m_delegate->selected.empty());
    m_delegate->allowSelection = false;
    base->selectIndexAnimated(1, false);
    EXPECT_EQ(base->selectedIndex(), 0u);
    EXPECT_TRUE(m_delegate->selected.empty());
    m_delegate->allowSelection = true;
    base->selectIndexAnimated(1, false);
    EXPECT_EQ(base->visibleViewController(), m_roots[1]);

    auto orphan = std::make_shared<QXTabBarView>(Rect{0, 0, 320, 50});
    try {
        orphan->layoutSubviews();
        ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "QXTabBarView");
        EXPECT_EQ(e.reason(), "delegate is nil, cannot compose tab bar view");
    }
    auto contentOrphan = std::make_shared<LMContentTabBarView>(Rect{0, 0, 320, 43});
    try {
        contentOrphan->layoutSubviews();
        ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "LMContentTabBarView");
    }
}

} // namespace
