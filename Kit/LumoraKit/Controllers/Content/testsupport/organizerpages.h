#pragma once
// The organizer's three tab roots as the root makes them (explore, search, profile placeholders, each in its own
// navigation stack), for the tab tests and the benchmark.

#include <memory>
#include <vector>

#include "Kit/LumoraKit/Controllers/Content/lmcontentscreens.h"
#include "platform/ui/navigationcontroller.h"

namespace tabstest {

inline std::vector<std::shared_ptr<platform::ui::ViewController>> organizerTabRoots() {
    auto explore = std::make_shared<LMNimbosViewController>();
    explore->setTitle("explore");
    auto search = std::make_shared<LMFindViewController>();
    search->setTitle("search");
    auto profile = std::make_shared<LMMeViewController>();
    profile->setTitle("profile");
    std::vector<std::shared_ptr<platform::ui::ViewController>> roots;
    for (std::shared_ptr<platform::ui::ViewController> page :
         std::vector<std::shared_ptr<platform::ui::ViewController>>{explore, search, profile})
        roots.push_back(std::make_shared<platform::ui::NavigationController>(page));
    return roots;
}

} // namespace tabstest
