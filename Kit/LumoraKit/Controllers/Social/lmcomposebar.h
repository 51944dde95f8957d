#pragma once

// The navigation-bar dress the compose screens share: a 35-point title view, a 40 x 40 back arrow on the left, an
// empty button on the right that balances the title, and a dark, opaque bar in the theme colour.

#include <functional>
#include <memory>

#include "platform/ui/window.h"

class LKButton;
class LMTitleView;

struct LMComposeBar {
    std::shared_ptr<LMTitleView> titleView;
    std::shared_ptr<LKButton> backButton;
    std::shared_ptr<platform::ui::View> balanceView;

    // Sets controller's navigation item; back runs on the arrow's touch-up inside.
    static LMComposeBar dress(platform::ui::ViewController& controller, platform::ui::Size balanceSize,
                              std::function<void()> back);
    // The bar's look while controller is on top (its navigation controller's bar, when it has one).
    static void applyBarStyle(platform::ui::ViewController& controller);

    static constexpr float kTitleViewHeight = 35;
};
