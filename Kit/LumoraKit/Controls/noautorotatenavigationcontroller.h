#pragma once
// The navigation controller every modal flow of the kit is shown in: portrait only, never autorotating, with the
// status bar shown in its light style.

#include <memory>

#include "platform/ui/navigationcontroller.h"

class NoAutorotateNavigationController : public platform::ui::NavigationController {
public:
    using platform::ui::NavigationController::NavigationController;
    bool shouldAutorotate() const { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; }
    bool prefersStatusBarHidden() const override { return false; }
    // 1: light content.
    int preferredStatusBarStyle() const { return 1; }
};
