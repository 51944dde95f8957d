/*
 * Turns the camera screen's current control frames into the ordered list of hint bubbles. Frames
 * are read once, at the call, so the controls must be laid out first, and a list built before a
 * layout change keeps the old widths and target points.
 */
#include "Kit/LumoraKit/Controllers/Hints/lmtrackinghints.h"

#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"

using namespace platform::ui;

std::vector<std::shared_ptr<LMHintBubbleDef>> LMTrackingHintDefinitions(const LMTrackingHintControls& c) {
    // A missing control gives an empty rectangle here, so the arithmetic below needs no null
    // checks of its own. Only sizes and the help button's left edge are used; target points are in
    // the target's own coordinates. With a view 320 wide and the help button at x 271, the first
    // width is 271 - 160 - 5 = 106.
    const float w = c.view ? c.view->bounds().width() : 0;
    const Rect help = c.helpButton ? c.helpButton->frame() : Rect();
    const Rect content = c.contentButton ? c.contentButton->frame() : Rect();
    std::vector<std::shared_ptr<LMHintBubbleDef>> defs;
    // From the screen's middle to just left of the help button, pointing right at it.
    defs.push_back(LMMoreHelpBubbleDef::moreHelpBubbleDefWithDisclosureWidthTargetViewTargetPointOrientation(
        help.minX() - w / 2 - 5, c.helpButton, {0, help.height() / 2}, 8));
    defs.push_back(LMHintBubbleDef::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
        200, 200, LMLocalizedString("Menu"), LMLocalizedString("Explore content, create your own Nimbos and manage your profile"),
        c.contentButton, {content.width() / 2, 0}, 4));
    const Rect b = c.view ? c.view->bounds() : Rect();
    defs.push_back(LMHintBubbleDef::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
        200, 200, LMLocalizedString("Viewfinder"), LMLocalizedString("Frame tagged images, objects or locations"), c.view,
        {b.midX(), b.midY()}, 0));
    // Unlike the other controls, a missing torch adds no entry, so the list holds three
    // definitions or four.
    if (c.torchButton) {
        const Rect torch = c.torchButton->frame();
        defs.push_back(LMHintBubbleDef::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
            200, 200, LMLocalizedString("Torch"), LMLocalizedString("Torch off/on"), c.torchButton,
            {torch.width() / 2, torch.height()}, 3));
    }
    return defs;
}
