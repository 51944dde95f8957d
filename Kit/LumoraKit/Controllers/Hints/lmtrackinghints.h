#pragma once

// The camera screen's hints, in the order they are shown: the user guide beside the help button, the content
// (menu) button, the viewfinder, and the torch when there is one.

#include <memory>
#include <vector>

#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"

struct LMTrackingHintControls {
    std::shared_ptr<platform::ui::View> view;          // the screen's view
    std::shared_ptr<platform::ui::View> helpButton;    // null when the screen has none
    std::shared_ptr<platform::ui::View> contentButton; // null when the screen has none
    std::shared_ptr<platform::ui::View> torchButton;   // null when the camera has no torch
};

// A definition whose control does not exist has no target (the manager shows no bubble for it).
std::vector<std::shared_ptr<LMHintBubbleDef>> LMTrackingHintDefinitions(const LMTrackingHintControls& controls);
