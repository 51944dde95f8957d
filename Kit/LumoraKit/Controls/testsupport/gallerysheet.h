#pragma once

// The toolkit's sheet: every typed button in its normal, highlighted and selected states, the text-and-icon
// buttons, the tab button, the darkener, HUDs with tick and cross, the talk bubble, a rounded view with mixed
// corners, the ticker title and the toolbar, on one view, with the images the build draws as the kit's resources. Shared by the screenshot test and
// lumora-ui-gallery.

#include <memory>
#include <vector>

#include "Kit/LumoraKit/Controls/darkener.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"

struct GallerySheet {
    std::shared_ptr<platform::ui::View> view;
    // buttons[state][type - 1], states normal, highlighted, selected.
    std::vector<std::vector<std::shared_ptr<LKButton>>> buttons;
    std::vector<std::vector<std::shared_ptr<LKTextIconButton>>> textIconButtons;
    std::vector<std::shared_ptr<LKWTabButton>> tabButtons;
    std::shared_ptr<Darkener> darkener;
    std::shared_ptr<LMHUDView> tickHUD;
    std::shared_ptr<LMHUDView> crossHUD;
    std::shared_ptr<LMTalkBubble> bubble;
    std::shared_ptr<LMRoundedView> rounded;
    std::shared_ptr<LMTitleView> title;
    std::shared_ptr<LMMyNimbosToolbar> toolbar;
};

GallerySheet buildGallerySheet();
