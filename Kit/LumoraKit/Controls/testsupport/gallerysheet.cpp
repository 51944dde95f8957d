/*
 * Builds one tall view that shows the toolkit's controls in rows, each under a caption. A running
 * y moves down as each row is finished, and the root view is cut to that height at the end.
 * Controls are put in the states to be shown before or just after they join the view tree. The
 * views a caller may want to examine are also stored in the returned sheet, grouped by state for
 * the buttons; the others are reachable only through the tree.
 */
#include "Kit/LumoraKit/Controls/testsupport/gallerysheet.h"

#include <string>

#include "Kit/LumoraKit/Controls/graphicsutils.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"

using namespace platform::ui;

namespace {

// Adds the label to the parent, which then keeps it alive, so callers here can ignore the returned
// pointer.
std::shared_ptr<Label> caption(View& parent, Rect frame, const std::string& text, float size = 11,
                               TextAlignment alignment = TextAlignment::Left, Color color = Color::white(0.2f)) {
    auto label = std::make_shared<Label>(frame);
    label->setText(text);
    label->setFont(Font::systemFontOfSize(size));
    label->setTextColor(color);
    label->setTextAlignment(alignment);
    parent.addSubview(label);
    return label;
}

// A colourful backdrop so that see-through views show what they cover.
std::shared_ptr<GradientView> backdrop(Rect frame) {
    auto g = std::make_shared<GradientView>(frame);
    g->setColors({Color::rgba(0.95f, 0.75f, 0.2f), Color::rgba(0.2f, 0.6f, 0.9f), Color::rgba(0.4f, 0.8f, 0.4f)});
    // From corner to corner in unit coordinates, so the gradient runs diagonally whatever the
    // frame's size.
    g->startPoint = {0, 0};
    g->endPoint = {1, 1};
    return g;
}

} // namespace

GallerySheet buildGallerySheet() {
    // Comes before any control is made, because controls and the code below look up images by name
    // while they are being built.
    useDrawnKitResources();
    GallerySheet sheet;
    const float width = 1060;
    // The height of 1180 is only provisional and is replaced once the rows are laid out.
    auto root = std::make_shared<View>(Rect{0, 0, width, 1180});
    root->setBackgroundColor(Color::white(0.93f));
    sheet.view = root;
    caption(*root, {16, 8, 600, 24}, "Lumora toolkit sheet", 18, TextAlignment::Left, LKColor::themeColour());

    // Typed image buttons 1-22 in three states.
    float y = 40;
    caption(*root, {16, y, 400, 16}, "LKButton types 1-22: normal, highlighted, selected", 12);
    y += 20;
    const char* states[] = {"normal", "highlighted", "selected"};
    for (int type = 1; type <= 22; ++type)
        caption(*root, {90 + (type - 1) * 44.0f, y, 40, 14}, std::to_string(type), 10, TextAlignment::Center);
    y += 16;
    // The first index is the state, the second the type less one, since types start at 1:
    // buttons[1][4] is the highlighted button of type 5.
    sheet.buttons.resize(3);
    for (int s = 0; s < 3; ++s) {
        caption(*root, {16, y + s * 46.0f + 12, 72, 16}, states[s], 11);
        for (int type = 1; type <= 22; ++type) {
            // Columns are 44 apart with buttons 40 wide. Type 22 starts at 90 + 21 * 44 = 1014 and
            // ends at 1054, just inside the width of 1060.
            auto button = std::make_shared<LKButton>(Rect{90 + (type - 1) * 44.0f, y + s * 46.0f, 40, 40}, type);
            if (s == 1)
                button->setHighlighted(true);
            if (s == 2)
                button->setSelected(true);
            root->addSubview(button);
            sheet.buttons[s].push_back(button);
        }
    }
    // Three rows of 46 and a gap of 12 bring y from 76 to 226.
    y += 3 * 46 + 12;

    // Text-and-icon buttons 0-12 in three states.
    caption(*root, {16, y, 600, 16}, "LKTextIconButton types 0-12: normal, highlighted, selected", 12);
    y += 20;
    // Types start at 0 here, so the second index is the type itself: textIconButtons[2][4] is the
    // selected button of type 4.
    sheet.textIconButtons.resize(3);
    for (int s = 0; s < 3; ++s) {
        caption(*root, {16, y + s * 36.0f + 8, 72, 16}, states[s], 11);
        for (int type = 0; type <= 12; ++type) {
            auto button = std::make_shared<LKTextIconButton>(type);
            // The button is made from its type alone and brings its own size, which is kept; only
            // the position is changed below.
            Rect f = button->frame();
            // Seven types fit across, so types 7 to 12 go in a second block 118 lower. Type 9
            // lands in column 2 at x = 358, and its highlighted version is another 36 down.
            const int column = type % 7;
            const float blockY = type < 7 ? 0 : 3 * 36 + 10;
            button->setFrame({90 + column * 134.0f, y + blockY + s * 36.0f, f.width(), f.height()});
            if (s == 1)
                button->setHighlighted(true);
            if (s == 2)
                button->setSelected(true);
            root->addSubview(button);
            sheet.textIconButtons[s].push_back(button);
        }
    }
    // Two blocks of three 36 high rows, the gap of 10 between them and 14 below: 240 in all,
    // matching the block offset used above.
    y += 2 * (3 * 36) + 10 + 14;

    // Tab buttons, a text button and the toolbar.
    caption(*root, {16, y, 300, 16}, "LKWTabButton: normal, highlighted, selected", 12);
    caption(*root, {330, y, 300, 16}, "LKTextButton", 12);
    caption(*root, {520, y, 520, 16}, "LMMyNimbosToolbar (map, edit, add) and LMTitleView (a longer title scrolls)", 12);
    y += 20;
    for (int s = 0; s < 3; ++s) {
        auto tab = std::make_shared<LKWTabButton>(Rect{16 + s * 70.0f, y, 64, 49});
        // Images and title colour are assigned before the state is set, so they are there when the
        // button picks its look.
        tab->normalBackgroundImage = LMResourceManager::imageNamed("tab_explore");
        tab->highlightedBackgroundImage = LMResourceManager::imageNamed("tab_explore_highlighted");
        tab->selectedBackgroundImage = LMResourceManager::imageNamed("tab_explore_selected");
        tab->normalTitleLabelColour = Color::white(0.3f);
        tab->titleLabel()->setText("Explore");
        if (s == 1)
            tab->setHighlighted(true);
        // The else belongs to this test alone, so the normal and the highlighted tab both get the
        // explicit refresh, and the selected one relies on setSelected.
        if (s == 2)
            tab->setSelected(true);
        else
            tab->setPropertiesForState();
        root->addSubview(tab);
        sheet.tabButtons.push_back(tab);
    }
    auto textButton = std::make_shared<LKTextButton>(Rect{330, y + 8, 150, 34});
    textButton->setText("Text button");
    root->addSubview(textButton);

    auto bar = std::make_shared<View>(Rect{520, y, 320, 30});
    bar->setBackgroundColor(LKColor::themeColour());
    sheet.toolbar = std::make_shared<LMMyNimbosToolbar>(bar->bounds());
    sheet.toolbar->setTitle("Nimbos");
    // The order follows the caption: map, edit, add. Passing false asks for no animation, so the
    // items need not settle before the sheet is drawn.
    sheet.toolbar->setItemsAnimated({0, 2, 1}, false);
    bar->addSubview(sheet.toolbar);
    root->addSubview(bar);
    auto navigation = std::make_shared<View>(Rect{520, y + 36, 320, 44});
    navigation->setBackgroundColor(LKColor::themeColour());
    sheet.title = std::make_shared<LMTitleView>(Rect{40, 0, 240, 44});
    // Deliberately longer than the 240 wide view, to bring out the scrolling the caption speaks
    // of.
    sheet.title->setTitle("Channels near the old harbour and the market square");
    navigation->addSubview(sheet.title);
    root->addSubview(navigation);
    y += 92;

    // Feedback views over a backdrop.
    caption(*root, {16, y, 1000, 16},
            "Darkener, LMHUDView with tick and cross, LMTalkBubble, LMRoundedView (r, 0, r, 0), LMBlockFeaturedView", 12);
    y += 20;
    // The stage is 1028 wide, and the frames of the views placed on it are relative to its corner,
    // not to the root's. The rightmost one ends at 860 + 160 = 1020.
    auto stage = backdrop({16, y, width - 32, 250});
    root->addSubview(stage);
    sheet.darkener = std::make_shared<Darkener>(Rect{0, 0, 200, 250});
    // Resizing is turned off so that the darkener keeps its 200 wide area and leaves the rest of
    // the stage to the other views.
    sheet.darkener->setAutoresizingMask(AutoresizingNone);
    sheet.darkener->caption()->setText("Posting your share...");
    sheet.darkener->setIsShowing(true);
    stage->addSubview(sheet.darkener);
    sheet.tickHUD = std::make_shared<LMHUDView>(Rect{205, 5, 240, 240}, "Saving");
    // Finished right after creation, so the sheet shows the result state; the next view does the
    // same for failure.
    sheet.tickHUD->completedWithText("Saved");
    stage->addSubview(sheet.tickHUD);
    sheet.crossHUD = std::make_shared<LMHUDView>(Rect{450, 5, 240, 240}, "Saving");
    sheet.crossHUD->failedWithText("Could not save");
    stage->addSubview(sheet.crossHUD);
    // The empty values mean that the bubble carries no attached object and has no delegate to
    // report to.
    sheet.bubble = std::make_shared<LMTalkBubble>("A shared channel was followed", 0, Rect{700, 10, 240, 120}, std::any(),
                                                  std::weak_ptr<LMTalkBubbleDelegate>());
    stage->addSubview(sheet.bubble);
    sheet.rounded = std::make_shared<LMRoundedView>(Rect{700, 140, 150, 100});
    auto content = std::make_shared<View>(Rect{0, 0, 150, 100});
    content->setBackgroundColor(LKColor::themeColour());
    caption(*content, {0, 0, 150, 100}, "r, 0, r, 0", 16, TextAlignment::Center, Color::whiteColor());
    sheet.rounded->setContentView(content);
    // Left corners only, the same pattern the table cells use for their pictures.
    sheet.rounded->setCornerRadius({30, 0, 30, 0});
    stage->addSubview(sheet.rounded);
    auto blocked = std::make_shared<LMBlockFeaturedView>(Rect{860, 140, 160, 100});
    stage->addSubview(blocked);
    y += 262;

    // Smaller pieces: background rule, bread crumb, by and likes labels, scanning circle, paths.
    caption(*root, {16, y, 1000, 16},
            "LMBackgroundView, LMBreadCrumbView, LMChannelByLabel, LMLikesLabel, scanning circle, polygon, X, plus, capsule", 12);
    y += 20;
    auto background = std::make_shared<LMBackgroundView>(Rect{16, y, 160, 90});
    background->setOffset(44);
    root->addSubview(background);
    // The constructor takes just the image, so the frame is set separately.
    auto crumb = std::make_shared<LMBreadCrumbView>(LMResourceManager::imageNamed("breadcrumb_step_2"));
    crumb->setFrame({190, y, 200, 50});
    crumb->setColors({Color::whiteColor(), LKColor::tableViewBackgroundColor()});
    crumb->setTitle("Choose a picture");
    root->addSubview(crumb);
    auto by = std::make_shared<LMChannelByLabel>(Rect{190, y + 56, 200, 18});
    by->setChannel(LMChannelByInfo{false, "harbourmaster"});
    root->addSubview(by);
    auto likes = std::make_shared<LMLikesLabel>(Rect{190, y + 74, 200, 16});
    likes->setLikeDetails(LMLikeDetailsInfo{12});
    root->addSubview(likes);
    auto circleHost = std::make_shared<View>(Rect{410, y, 90, 90});
    circleHost->setBackgroundColor(Color::white(0.2f));
    auto circle = std::make_shared<LMScanningCircleLayer>(30);
    // A 60 square with a margin of 15 on each side, centred in the 90 square host.
    circle->setFrame({15, 15, 60, 60});
    circleHost->addSubview(circle);
    root->addSubview(circleHost);
    // The outlines are built in a 90 square starting at 0, 0, which is each shape view's own
    // coordinate space. The capsule's line keeps at least 15 from the edges, so its radius of 12
    // still fits inside.
    const std::pair<Path, const char*> paths[] = {
        {GraphicsUtils::getPolygonPathNumberOfSides({0, 0, 90, 90}, 6), "hexagon"},
        {GraphicsUtils::getXPath({0, 0, 90, 90}), "X"},
        {GraphicsUtils::getPlusPath({0, 0, 90, 90}), "plus"},
        {GraphicsUtils::roundedRectAroundLineWithPointPoint2Radius({15, 70}, {75, 20}, 12), "capsule"},
    };
    float x = 520;
    for (const auto& [path, name] : paths) {
        auto shape = std::make_shared<ShapeView>(Rect{x, y, 90, 90});
        shape->setBackgroundColor(Color::whiteColor());
        shape->path = path;
        shape->fillColor = LKColor::themeColour();
        root->addSubview(shape);
        caption(*root, {x, y + 92, 90, 14}, name, 10, TextAlignment::Center);
        // Shapes are 90 wide with a gap of 20: they start at 520, 630, 740 and 850.
        x += 110;
    }
    y += 120;
    // Cuts the root to the height actually used. With the steps above y ends at 1020, so the sheet
    // is 1060 by 1020.
    root->setFrame({0, 0, width, y});
    return sheet;
}
