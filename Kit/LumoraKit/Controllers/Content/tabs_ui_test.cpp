// The organizer on a display of the test's own (Xvfb) with real pointer input through XTest: clicks on the tab
// buttons switch the page (the cross-fade runs on the real clock), the action tabs reach the delegate, and the
// bar is photographed.

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Content/lmcontentscreens.h"
#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/testsupport/organizerpages.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/ui/navigationcontroller.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

using namespace platform::ui;
using platform::ui::testing::VirtualDisplay;

namespace {

// The delegate supplies the bar with its button count, its buttons, their height and a background,
// and records presses on action tabs. It overrides no selection hook, so whether a page may be
// selected is left to the inherited answer.
class OnDisplayOrganizerDelegate : public LMContentTabBarViewControllerDelegate {
public:
    std::vector<std::size_t> actionTabs;
    std::size_t numberOfButtonsForTabBarController(QXTabBarViewController&) override { return 5; }
    std::shared_ptr<Control> tabBarControllerTabButtonForIndex(QXTabBarViewController&, std::size_t index) override {
        // The order is the tab order, and index is used unchecked, so the list must have as many
        // names as numberOfButtonsForTabBarController returns. Index 3 gives icon_search,
        // icon_search_selected and icon_search_highlighted.
        static const char* const names[] = {"explore", "create", "viewfinder", "search", "profile"};
        auto button = std::make_shared<LKWTabButton>();
        const std::string name = std::string("icon_") + names[index];
        button->normalBackgroundImage = LMResourceManager::imageNamed(name);
        button->selectedBackgroundImage = LMResourceManager::imageNamed(name + "_selected");
        button->highlightedBackgroundImage = LMResourceManager::imageNamed(name + "_highlighted");
        return button;
    }
    void tabBarControllerDidSelectIndex(QXTabBarViewController&, std::size_t index) override { actionTabs.push_back(index); }
    std::optional<float> tabBarHeightForTabBarController(QXTabBarViewController&) override { return 43.0f; }
    std::shared_ptr<View> backgroundViewForTabBarController(QXTabBarViewController&) override {
        auto background = std::make_shared<LMBackgroundView>();
        background->setOffset(44);
        return background;
    }
};

TEST(OrganizerOnDisplay, ClicksOnTheBarSwitchPagesAndReportActionTabs) {
    std::string error;
    VirtualDisplay* display = VirtualDisplay::sharedWithToolkit(&error);
    ASSERT_NE(display, nullptr) << error;
    useDrawnKitResources();

    const auto roots = tabstest::organizerTabRoots();
    auto tabs = LMOrganizerTabBarViewController::create(roots);
    auto delegate = std::make_shared<OnDisplayOrganizerDelegate>();
    // The delegate has to be set before the bar is first laid out, because layout without one
    // raises an exception.
    tabs->setDelegate(delegate);

    auto window = std::make_shared<Window>(Rect{0, 0, 320, 568});
    window->setBackgroundColor(Color::whiteColor());
    auto host = std::make_shared<ViewController>();
    window->setRootViewController(host);
    window->addSubview(host->view());
    host->presentViewController(tabs, false);
    tabs->selectIndexAnimated(0, false);
    ASSERT_TRUE(platform::ui::testing::showAndWait(window));
    // Layout comes before the buttons are read, since the click points below are worked out from
    // the buttons' places in the window.
    tabs->view()->layoutIfNeeded();
    const auto& buttons = tabs->tabBarView()->buttons();
    ASSERT_EQ(buttons.size(), 5u);

    // The point is the middle of a button: 320 / 5 = 64 wide gives 32, and 43 high gives 21. A
    // failed ASSERT leaves only the lambda, so the test goes on to its next wait with the failure
    // recorded.
    auto click = [&](std::size_t index) {
        int x = 0, y = 0;
        ASSERT_TRUE(platform::ui::testing::screenPointOf(*window, *buttons[index], {32, 21}, x, y));
        ASSERT_TRUE(display->click(x, y));
    };
    click(3);
    // Tabs 1 and 2 are action tabs without a page, so tab 3 shows roots[1] and tab 4 shows
    // roots[2]. The wait is needed because the cross-fade runs on the real clock.
    ASSERT_TRUE(waitUntil([&] { return tabs->visibleViewController() == roots[1]; }, 10));
    EXPECT_EQ(tabs->selectedIndex(), 3u);
    EXPECT_EQ(roots[0]->view()->superview(), nullptr);
    click(1);
    // An action tab changes no page to wait for, so the delegate's record is the signal that the
    // click arrived. The selection must still be 3 afterwards.
    ASSERT_TRUE(waitUntil([&] { return !delegate->actionTabs.empty(); }, 10));
    EXPECT_EQ(delegate->actionTabs, std::vector<std::size_t>{1});
    EXPECT_EQ(tabs->selectedIndex(), 3u);
    click(4);
    ASSERT_TRUE(waitUntil([&] { return tabs->visibleViewController() == roots[2]; }, 10));
    // The event loop runs on past the 0.1 s cross-fade, so the button states and the picture are
    // taken once the switch has settled.
    Toolkit::pump(0.3);
    EXPECT_TRUE(buttons[4]->isSelected());
    EXPECT_FALSE(buttons[3]->isSelected());
    const std::string folder = platform::ui::testing::screensFolder("organizer_tabs");
    ASSERT_TRUE(window->screenshotToPng(folder + "/profile-tab.png"));
    auto shot = Image::loadPNG(folder + "/profile-tab.png");
    ASSERT_NE(shot, nullptr);
    // The height equals the window's 568 points, so the check holds only at one pixel per point.
    EXPECT_EQ(shot->pixelHeight(), 568);
    host->dismissViewController(false);
}

} // namespace
