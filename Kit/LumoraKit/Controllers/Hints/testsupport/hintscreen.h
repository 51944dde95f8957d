#pragma once

// A stand-in for the camera screen's controls in the kit's window: the view, the help button (top right), the
// content button (bottom centre) and the torch button (top left) where the camera screen puts them, each counting
// its presses, with a hint manager holding the screen's four hint definitions.

#include <memory>

#include "Kit/LumoraKit/Controllers/Hints/lmtrackinghints.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"

struct HintScreen {
    std::shared_ptr<LMWindow> window;
    std::shared_ptr<platform::ui::ViewController> controller;
    std::shared_ptr<LKButton> helpButton, contentButton, torchButton;
    std::shared_ptr<LMHintBubbleManager> manager;
    int contentPresses = 0;
    int torchPresses = 0;

    // The window's point at the centre of a view's bounds.
    static platform::ui::Point centreOf(const platform::ui::View& view);
};

// Built in LMWindow::defaultWindow(); the screen's view fills it.
std::shared_ptr<HintScreen> makeHintScreen(bool withTorch = true);
