/*
 * Gives a controller its navigation item and styles the bar around it in two separate steps. dress
 * builds the three views once and returns them, so the caller can keep those it needs;
 * applyBarStyle changes the navigation controller's bar, which other screens may share, and so
 * belongs in each appearance.
 */
#include "Kit/LumoraKit/Controllers/Social/lmcomposebar.h"

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;

namespace {
constexpr std::int32_t kBackArrowButtonType = 11;
constexpr float kBackButtonSide = 40;
} // namespace

LMComposeBar LMComposeBar::dress(ViewController& controller, Size balanceSize, std::function<void()> back) {
    LMComposeBar bar;
    bar.titleView = std::make_shared<LMTitleView>(Rect{0, 0, controller.view()->bounds().width(), kTitleViewHeight});
    // The title is read once here, so the controller's title must be set before dress is called.
    bar.titleView->setTitle(controller.title());
    bar.backButton =
        LKButton::buttonWithFrameButtonType({0, 0, kBackButtonSide, kBackButtonSide}, kBackArrowButtonType);
    // An empty back function is allowed: the arrow then does nothing.
    bar.backButton->addTarget(ControlEventTouchUpInside, [back = std::move(back)](Control&) {
        if (back)
            back();
    });
    bar.balanceView = std::make_shared<Button>(Rect{0, 0, balanceSize.width, balanceSize.height});
    auto& item = controller.navigationItem();
    item.titleView = bar.titleView;
    item.leftBarButtonView = bar.backButton;
    item.rightBarButtonView = bar.balanceView;
    return bar;
}

void LMComposeBar::applyBarStyle(ViewController& controller) {
    auto* navigation = controller.navigationController();
    if (!navigation)
        return;
    auto& bar = navigation->navigationBar();
    bar->setBarStyle(1);
    bar->setBarTintColor(LKColor::themeColour());
    bar->setTranslucent(false);
    navigation->updateNavigationBar();
}
