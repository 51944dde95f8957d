// The lists, forms and map on the view model, headless: the segmented control and slider, the grid layout and
// tiles, the table cells and recycling, the log-in and settings forms with their rules, the picker, and the map's
// pin sets. Tables of the numbers are written to build/screens/lists/ for people.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "Kit/LumoraKit/Controls/darkener.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmgridview.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/lmmapview.h"
#include "Kit/LumoraKit/Controls/lmsettingsview.h"
#include "Kit/LumoraKit/Controls/lmtableview.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/map/urltilesource.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/window.h"

using namespace platform::ui;
using platform::ManualClock;

namespace {

// The comma expression runs useDrawnKitResources() as this namespace-scope variable is
// initialised, and then yields true to have something to store. That puts the call ahead of the
// test bodies, which compare frames, text widths and pictures. The variable is not read anywhere,
// hence maybe_unused.
[[maybe_unused]] const bool kListsDrawnResources = (useDrawnKitResources(), true);

// All four doubles go to snprintf whatever the format asks for; the surplus ones are ignored. The
// format may therefore hold at most four conversions, and only floating ones such as %g or %.2f: a
// %d or %s would read a double as another type. Integer arguments, such as a line count, become
// doubles in the call. Text past 159 characters is cut, still with its terminator.
std::string listsFormat(const char* format, double a = 0, double b = 0, double c = 0, double d = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}
std::string listsRect(const Rect& r) { return listsFormat("(%g, %g, %g, %g)", r.x(), r.y(), r.width(), r.height()); }

// A table for people: printed and kept under build/screens/lists/<name>.txt.
class Table {
public:
    // Takes the base name without folder or extension. No file is opened here, so a table costs
    // nothing until it goes out of scope.
    explicit Table(std::string name) : m_name(std::move(name)) {}
    // Writing in the destructor means that a test left early by a failed ASSERT still keeps the
    // rows gathered so far. The file is opened afresh and replaces an earlier one of the same
    // name, so names must differ between tests. The text is printed through "%s" because it may
    // hold percent signs of its own.
    ~Table() {
        std::ofstream out(platform::ui::testing::screensFolder("lists") + "/" + m_name + ".txt");
        out << m_text;
        std::printf("%s", m_text.c_str());
    }
    // Adds one line of two cells to the text in memory: "tile" and "105 x 105" become "| tile |
    // 105 x 105 |". Rows come out in the order in which they were added.
    void row(const std::string& a, const std::string& b) { m_text += "| " + a + " | " + b + " |\n"; }

private:
    std::string m_name;
    std::string m_text;
};

// Base for tests whose views animate. It installs a manual clock as the platform's current one, so
// time moves when a test calls advance() and not while it runs. The current clock is shared by the
// whole process, so TearDown takes it out again, and a derived fixture that overrides SetUp or
// TearDown must call these versions.
class ListsClockTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Clock::setCurrent(m_clock); }
    void TearDown() override { platform::Clock::setCurrent(nullptr); }
    void advance(double seconds) { m_clock->advance(seconds); }
    // Made together with the fixture object, before SetUp hands it to the platform. GoogleTest
    // builds a new fixture for each test, so no time advanced in one test carries over to the
    // next.
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
};

// ----- segmented control and slider

TEST(SlantedSegmentedControl, SectionStyleAt320By36) {
    auto control = std::make_shared<LKSlantedSegmentedControl>(std::vector<std::string>{"Nearby", "Featured", "Mine"}, 0);
    EXPECT_EQ(control->recommendedHeight(), 36);
    control->setFrame({0, 0, 320, 36});
    control->layoutIfNeeded();
    Table table("segmented-320x36");
    table.row("left end piece", listsRect(control->leftSideView()->frame()));
    table.row("right end piece", listsRect(control->rightSideView()->frame()));
    // The end pieces are as wide as the slant runs over the full height: 36 * tan(30 degrees) = 36
    // * 0.57735 = 20.78. The right one therefore starts at 320 - 20.78 = 299.22.
    EXPECT_NEAR(control->leftSideView()->frame().width(), 20.78, 0.01);
    EXPECT_NEAR(control->rightSideView()->frame().x(), 320 - 20.78, 0.01);
    // Three segments with 2-point gaps fill the bar: (320 - 2 * 2) / 3 = 105.33. The first centre
    // is half of that, 52.67; the next ones follow at steps of 107.33, which gives 160 and 267.33.
    const float centres[] = {52.67f, 160, 267.33f};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& b = control->backgroundViews()[i];
        table.row("segment " + std::to_string(i), listsFormat("centre %.2f, width %.2f, m21 %.4f", b->center().x, b->bounds().width(), b->transform().c));
        EXPECT_NEAR(b->center().x, centres[i], 0.01);
        EXPECT_NEAR(b->bounds().width(), 105.33, 0.01);
        // The angle is 30 degrees in radians. The negative sign moves points below the centre to
        // the left: at the bottom edge, 18 points below it, the shift is 18 * 0.577 = 10.39
        // points.
        EXPECT_NEAR(b->transform().c, -std::tan(0.5235988), 1e-5);
        EXPECT_NEAR(control->labels()[i]->center().x, centres[i], 0.01);
    }
    // Taps, each from segment 1 selected: the shear moves the gaps left towards the bottom.
    struct Tap {
        Point p;
        int expected; // -1: nothing changes
    };
    // At mid height the first gap runs from 105.33 to 107.33, so x = 106.3 hits nothing. At y = 2,
    // 16 points above the centre, the gap is shifted right by 9.24 to 114.57..116.57 and catches
    // 115.5. At y = 34 it lies at 96.09..98.09: 106.3 now falls in segment 1 and 96 just inside
    // segment 0.
    const Tap taps[] = {{{5, 18}, 0},      {{315, 18}, 2},   {{160, 18}, 1},   {{106.3f, 18}, -1},
                        {{115.5f, 2}, -1}, {{106.3f, 34}, 1}, {{96, 34}, 0},   {{52, 18}, 0},
                        {{213.7f, 18}, -1}, {{267, 30}, 2}};
    for (const Tap& t : taps) {
        // A new control for each tap keeps the starting point the same: after a tap that changed
        // the selection, the next case would no longer begin at segment 1.
        LKSlantedSegmentedControl fresh({"Nearby", "Featured", "Mine"}, 0);
        fresh.setFrame({0, 0, 320, 36});
        fresh.layoutIfNeeded();
        // Selecting segment 1 comes before addTarget, so the action this sends is not counted and
        // actions reflects the tap alone.
        fresh.setSelectedSegmentIndex(1);
        int actions = 0;
        fresh.addTarget(ControlEventValueChanged, [&](Control&) { ++actions; });
        fresh.tapped(t.p);
        const int now = static_cast<int>(fresh.selectedSegmentIndex());
        const int expected = t.expected < 0 ? 1 : t.expected;
        table.row(listsFormat("tap (%.1f, %.1f)", t.p.x, t.p.y), t.expected < 0 ? "gap: nothing" : "segment " + std::to_string(now));
        EXPECT_EQ(now, expected) << t.p.x << "," << t.p.y;
        // The conditional binds looser than ||, so this reads (gap or segment 1) ? 0 : 1. A tap on
        // the segment that is already selected must stay as silent as one in a gap.
        EXPECT_EQ(actions, t.expected < 0 || t.expected == 1 ? 0 : 1) << t.p.x << "," << t.p.y;
    }
}

// Setting the index from code sends the action too, but a repeat of the current index does not:
// two calls with 1 leave the count at 1. The tap that follows brings it to 2 and moves the
// selected colours from segment 1 to segment 2.
TEST(SlantedSegmentedControl, SelectionSendsOneActionAndRecolours) {
    LKSlantedSegmentedControl control({"a", "b", "c"}, 0);
    control.setFrame({0, 0, 320, 36});
    control.layoutIfNeeded();
    int actions = 0;
    control.addTarget(ControlEventValueChanged, [&](Control&) { ++actions; });
    control.setSelectedSegmentIndex(1);
    control.setSelectedSegmentIndex(1);
    EXPECT_EQ(actions, 1);
    control.tapped({267, 18});
    EXPECT_EQ(actions, 2);
    EXPECT_EQ(control.backgroundViews()[2]->colors(), control.selectedSegmentColors);
    EXPECT_EQ(control.backgroundViews()[1]->colors(), control.segmentColors);
    // The right end piece continues the last segment, so it has to take the selected colours along
    // with segment 2; otherwise the slanted end would stand out from the segment beside it.
    EXPECT_EQ(control.rightSideView()->colors(), control.selectedSegmentColors);
    EXPECT_EQ(control.labels()[2]->textColor(), control.selectedTitleTextColor);
    EXPECT_EQ(control.titleForSegmentAtIndex(0), "a");
    control.setTitleForSegmentAtIndex("z", 0);
    EXPECT_EQ(control.labels()[0]->text(), "z");
    // Index 3 is one past the last of three segments. EXPECT_DEATH runs the call in a child
    // process and matches the text against what that process writes to stderr, so the abort does
    // not end the test run.
    EXPECT_DEATH(control.titleForSegmentAtIndex(3), "index < self.numberOfSegments");
}

// No frame is set and no layout is run here: height, font and label colours of style 1 must
// already be right once the constructor has returned.
TEST(SlantedSegmentedControl, FilterStyle) {
    LKSlantedSegmentedControl control({"All", "Near"}, 1);
    EXPECT_EQ(control.recommendedHeight(), 22);
    EXPECT_EQ(control.font(), LKFont::smallSegmentedControlFont());
    EXPECT_EQ(control.font().pointSize(), 12);
    EXPECT_EQ(control.labels()[1]->textColor(), LKColor::contrastTextColor());
    EXPECT_EQ(control.labels()[0]->textColor(), LKColor::textColour());
}

// A title longer than its segment is drawn in a smaller size of the control's font that fits the segment; short
// titles keep the font. A filter-style bar is narrow: the case that needs it most.
TEST(SlantedSegmentedControl, TitlesShrinkToFitTheirSegments) {
    struct Case {
        std::int32_t style;
        float width;
        std::vector<std::string> titles;
    };
    const Case cases[] = {
        {0, 320, {"Nearby", "Featured", "Mine"}},
        {0, 320, {"Nearby", "Everything the people you follow made", "Mine"}},
        {1, 200, {"All", "Recommended for you", "Near"}},
        {0, 320, {"Nearby", "Featured", "Mine", "Subscriptions", "Settings and privacy"}},
    };
    Table table("segmented-shrink");
    for (const Case& c : cases) {
        LKSlantedSegmentedControl control(c.titles, c.style);
        control.setFrame({0, 0, c.width, control.recommendedHeight()});
        control.layoutIfNeeded();
        for (std::size_t i = 0; i < c.titles.size(); ++i) {
            const auto& label = control.labels()[i];
            const float segment = label->bounds().width();
            // The natural width, the drawn width and the half-point check all measure with the
            // same arguments, one line and clipping. The results then differ through the font size
            // alone and can be compared with the segment's width.
            const float natural = control.font().sizeOfText(c.titles[i], 0, 1, LineBreakMode::Clip).width;
            const Font drawn = label->fittedFont();
            const float drawnWidth = drawn.sizeOfText(c.titles[i], 0, 1, LineBreakMode::Clip).width;
            table.row(std::string(c.style == 1 ? "filter " : "section ") + listsFormat("%.0f: \"", c.width) + c.titles[i] + "\"",
                      listsFormat("segment %.2f, natural %.1f, drawn at %.1f pt (%.1f wide)", segment, natural, drawn.pointSize(), drawnWidth) +
                          listsFormat(" of %.1f", control.font().pointSize()));
            EXPECT_TRUE(label->adjustsFontSizeToFitWidth());
            EXPECT_EQ(drawn.fontName(), control.font().fontName());
            // A title that fits must keep exactly the control's font, not merely one of about that
            // size. For the others the fitted size is pinned from both sides: it fits the segment,
            // and the next half point up does not.
            if (natural <= segment) {
                EXPECT_EQ(drawn, control.font()) << c.titles[i];
            } else {
                EXPECT_LT(drawn.pointSize(), control.font().pointSize()) << c.titles[i];
                EXPECT_LE(drawnWidth, segment) << c.titles[i];
                // No smaller than it takes: half a point more would not fit.
                const Font larger = Font::fontWithNameSize(drawn.fontName(), drawn.pointSize() + 0.5f);
                EXPECT_GT(larger.sizeOfText(c.titles[i], 0, 1, LineBreakMode::Clip).width, segment) << c.titles[i];
            }
        }
    }
    // A title replaced later is fitted as well.
    LKSlantedSegmentedControl control({"a", "b", "c"}, 0);
    control.setFrame({0, 0, 320, 36});
    control.layoutIfNeeded();
    // The title changes after layout, and no second layoutIfNeeded() follows. The fitted font has
    // to reflect the new text straight away.
    control.setTitleForSegmentAtIndex("A title far too long for a third of the bar", 1);
    EXPECT_LT(control.labels()[1]->fittedFont().pointSize(), control.font().pointSize());
}

// Delegate that turns down a single value and records what the slider finally settles on. The
// refusal compares with a tolerance of 1e-4 because the snapped value is a computed float, which
// need not equal the literal bit for bit.
struct SliderDelegate : LMDiscreteSliderDelegate {
    bool answersShouldChangeToValue() const override { return true; }
    bool sliderShouldChangeToValue(LMDiscreteSlider&, float v) override { return std::fabs(v - refused) > 1e-4f; }
    void sliderDidChangeToValue(LMDiscreteSlider&, float v) override { heard.push_back(v); }
    // The test values lie between 0 and 1, so the default of -1 matches none of them and refuses
    // nothing.
    float refused = -1;
    std::vector<float> heard;
};

TEST(DiscreteSlider, SnapsOnReleaseAndLetsTheDelegateRefuse) {
    struct Case {
        unsigned steps;
        float released;
        float refused;
        float expected;
    };
    // The released value goes to the nearest multiple of 1 / steps, a half going up: with 10 steps
    // 0.44 gives 0.4, and 0.45 gives 0.5. With 2 steps 0.3 is 0.6 of a step and gives 0.5, while
    // 0.2 is 0.4 of a step and gives 0. The case that refuses 0.5 falls back to the earlier 0.3.
    const Case cases[] = {{10, 0.44f, -1, 0.4f}, {10, 0.46f, -1, 0.5f}, {10, 0.45f, -1, 0.5f}, {10, 0.46f, 0.5f, 0.3f},
                          {2, 0.3f, -1, 0.5f},   {2, 0.2f, -1, 0},       {10, 1, -1, 1}};
    Table table("discrete-slider");
    for (const Case& c : cases) {
        LMDiscreteSlider slider({0, 0, 200, 30});
        auto d = std::make_shared<SliderDelegate>();
        slider.steps = c.steps;
        slider.setValue(0.3f);
        // The value to return to when the delegate refuses. It is set by hand next to the value,
        // so that the refused case has a known 0.3 to go back to.
        slider.previousValue = 0.3f;
        slider.delegate = d;
        d->refused = c.refused;
        slider.setValue(c.released);
        slider.sendActionsForControlEvents(ControlEventValueChanged); // the release
        table.row(listsFormat("%g steps, released at %.2f, refusing %g", c.steps, c.released, c.refused), listsFormat("%.2f", slider.value()));
        EXPECT_NEAR(slider.value(), c.expected, 1e-5) << c.released;
        EXPECT_NEAR(slider.previousValue, c.expected, 1e-5);
        // Guards the back() below, which must not be called on an empty vector. A refused move is
        // reported as well: the delegate then hears the value the slider went back to.
        ASSERT_FALSE(d->heard.empty());
        EXPECT_NEAR(d->heard.back(), c.expected, 1e-5);
    }
}

// ----- grid

struct Items : platform::ui::CollectionViewDataSource {
    // One entry per section, so an empty vector means no sections at all. The view knows nothing
    // of a change here until reloadData() is called.
    std::vector<int> counts;
    // Counts how often the view asks for a cell, not how many cells are created: a recycled cell
    // adds to it as well.
    int made = 0;
    int numberOfSectionsInCollectionView(CollectionView&) override { return static_cast<int>(counts.size()); }
    int collectionViewNumberOfItemsInSection(CollectionView&, int s) override { return counts[static_cast<std::size_t>(s)]; }
    std::shared_ptr<CollectionViewCell> collectionViewCellForItemAtIndexPath(CollectionView& view, const IndexPath& path) override {
        ++made;
        return view.dequeueReusableCellWithReuseIdentifierForIndexPath(LMGridViewCell::cellID(), path);
    }
};

// Builds a grid that is ready to be checked. The cell factory is registered before the data source
// is attached and loaded, because Items dequeues by the same cellID() while the view fills itself.
// A frame of another size can be passed; the default is 320 x 480.
std::shared_ptr<LMGridView> grid(std::shared_ptr<Items> items, Rect frame = {0, 0, 320, 480}) {
    auto view = std::make_shared<LMGridView>(frame);
    view->registerCellFactory([](Rect f) { return std::make_shared<LMGridViewCell>(f); }, LMGridViewCell::cellID());
    view->dataSource = items;
    view->reloadData();
    view->layoutIfNeeded();
    return view;
}

// Tile size follows from the width: three tiles and two 2-point gaps give (320 - 4) / 3 = 105.33,
// cut to a whole 105. Columns then step by 107: 0, 107 and 214. The same flow layout object is
// reused below for a fixed line height and for no items at all.
TEST(GridLayout, PhoneAt320) {
    auto items = std::make_shared<Items>();
    items->counts = {4, 3};
    auto view = grid(items);
    auto& layout = view->flowLayout();
    Table table("grid-320");
    table.row("items per line", std::to_string(layout.lineItemCount));
    table.row("tile", listsFormat("%g x %g", layout.calculatedItemSize().width, layout.calculatedItemSize().height));
    EXPECT_EQ(layout.lineItemCount, 3u);
    EXPECT_EQ(layout.calculatedItemSize(), (Size{105, 105}));
    const float columns[] = {0, 107, 214};
    for (int i = 0; i < 3; ++i) {
        const Rect f = layout.layoutAttributesForItemAtIndexPath({0, i})->frame;
        table.row("column " + std::to_string(i), listsRect(f));
        EXPECT_EQ(f.x(), columns[i]);
    }
    EXPECT_EQ(layout.layoutAttributesForItemAtIndexPath({0, 3})->frame.y(), 107);
    // 4 + 3 items: section 1's first item is flat index 4, column 1 of line 1.
    const Rect first1 = layout.layoutAttributesForItemAtIndexPath({1, 0})->frame;
    table.row("4+3 items: lines", std::to_string(layout.numberOfLines()));
    table.row("section 1 item 0", listsRect(first1));
    // Sections run on without a line break: 4 + 3 = 7 items need three lines of three. Breaking
    // after each section would need four.
    EXPECT_EQ(layout.numberOfLines(), 3u);
    EXPECT_EQ(first1, (Rect{107, 107, 105, 105}));
    // The height counts the gaps between the lines and none after the last: 3 * 105 + 2 * 2 = 319.
    EXPECT_EQ(layout.collectionViewContentSize(), (Size{320, 3 * 105 + 2 * 2}));
    EXPECT_EQ(layout.layoutAttributesForItemAtIndexPath({1, 0})->zIndex, -1);
    EXPECT_TRUE(layout.layoutAttributesForElementsInRect({0, 1000, 320, 50}).empty());
    // The second line starts at y = 107, so a rectangle that ends at 106 meets the three tiles of
    // the first line and no others. The rectangle at y = 1000 above lies wholly past the 319
    // points of content.
    EXPECT_EQ(layout.layoutAttributesForElementsInRect({0, 0, 320, 106}).size(), 3u);
    EXPECT_EQ(view->visibleCells().size(), 7u);

    // A line dimension set by hand replaces the height and leaves the width at 105. The second
    // line moves up to 80 + 2 = 82 once the view has been reloaded.
    layout.lineDimension = 80;
    view->reloadData();
    table.row("lineDimension 80", listsFormat("%g x %g", layout.calculatedItemSize().width, layout.calculatedItemSize().height));
    EXPECT_EQ(layout.calculatedItemSize(), (Size{105, 80}));
    EXPECT_EQ(layout.layoutAttributesForItemAtIndexPath({0, 3})->frame.y(), 82);

    items->counts = {};
    view->reloadData();
    table.row("empty", listsFormat("%g lines, content height %g", layout.numberOfLines(), layout.collectionViewContentSize().height));
    EXPECT_EQ(layout.numberOfLines(), 0u);
    // Counting one gap fewer than lines would give -2 for no lines; the content height has to be
    // 0.
    EXPECT_EQ(layout.collectionViewContentSize().height, 0);
    EXPECT_TRUE(view->visibleCells().empty());

    // The number of tiles per line is picked when a layout is constructed, so a new layout is made
    // after each change of idiom. The device object is shared by the whole process, which is why
    // the last call puts idiom 0 back for later tests.
    Device::current().setUserInterfaceIdiom(1);
    EXPECT_EQ(LMGridViewFlowLayout().lineItemCount, 5u);
    Device::current().setUserInterfaceIdiom(0, false);
    EXPECT_EQ(LMGridViewFlowLayout().lineItemCount, 3u);
    Device::current().setUserInterfaceIdiom(0);
}

TEST(GridLayout, ThousandItemsKeepOnlyTheVisibleTilesAlive) {
    // The live count covers the whole process, so cells that other tests may have left alive are
    // subtracted from the figures below.
    const int before = ReusableCell::liveCount();
    auto items = std::make_shared<Items>();
    items->counts = {1000};
    auto view = grid(items);
    const std::size_t visible = view->visibleCells().size();
    EXPECT_EQ(visible, 15u); // 5 lines of 3 meet a 480-point view
    int most = 0;
    // Steps of 37 points are well below the 107 from line to line, so no line of tiles is jumped
    // over and lines are caught while partly in view.
    for (float y = 0; y < view->contentSize().height; y += 37) {
        view->setContentOffset({0, y});
        most = std::max(most, ReusableCell::liveCount() - before);
    }
    // Between two lines the 480-point view can meet six lines instead of five: at offset 100 it
    // reaches from 100 to 580 and touches the lines from 0 to 535. That is the extra 3; on top
    // come the spare cells that the recycling pool may hold.
    EXPECT_LE(most, static_cast<int>(visible) + 3 + static_cast<int>(RecyclingView::kPoolSize));
    // One request per item is the norm for a single pass downwards, with room for 40 more. A view
    // that asked again for its visible tiles on each scroll step would go far past this bound.
    EXPECT_LT(items->made, 1000 + 40);
}

struct DeleteRecorder : LMGridViewCellDelegate {
    int presses = 0;
    void deleteButtonPressedInGridViewCell(LMGridViewCell&) override { ++presses; }
};

// Goes through three kinds of tile. The caption strip is 30 points high and sits at the bottom:
// 105 - 30 = 75. The delete button appears in edit mode and reports to the delegate, and the
// channel tile's dot depends on who owns the channel and whether it is followed.
TEST(GridCells, CaptionEditModeAndChannelDot) {
    LMGridViewCell cell({0, 0, 105, 105});
    EXPECT_EQ(cell.gridCellView()->frame(), (Rect{0, 75, 105, 30}));
    EXPECT_TRUE(cell.deleteButton()->isHidden());
    cell.setName("Lumora");
    const Rect label = cell.imageNameLabel()->frame();
    EXPECT_EQ(label.x(), 5);
    EXPECT_NEAR(label.y(), (30 - label.height()) / 2, 1e-4);
    auto recorder = std::make_shared<DeleteRecorder>();
    cell.delegate = recorder;
    cell.setEditMode(true);
    EXPECT_FALSE(cell.deleteButton()->isHidden());
    cell.deleteButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_EQ(recorder->presses, 1);

    auto tile = std::make_shared<LMChannelGridViewCell>(Rect{0, 0, 105, 105});
    tile->layoutIfNeeded();
    EXPECT_EQ(tile->channelImageView()->frame(), (Rect{6, 5, 82.5f, 81.0f / 1.5f + 1.5f}));
    // The dot sits in the top right corner of the 82.5-point picture: 82.5 - 15 = 67.5.
    EXPECT_EQ(tile->followingImageView()->frame(), (Rect{82.5f - 15, 0, 15, 15}));
    auto channel = std::make_shared<LKChannel>();
    channel->name = "Mine";
    channel->myChannel = true;
    tile->setChannel(channel);
    // The user's own channel shows no dot at all. For other channels the dot is visible, and its
    // picture tells followed from not followed.
    EXPECT_TRUE(tile->followingImageView()->isHidden());
    channel->myChannel = false;
    channel->subscribed = true;
    tile->setChannel(channel);
    EXPECT_FALSE(tile->followingImageView()->isHidden());
    EXPECT_EQ(tile->followingImageView()->image(), LMResourceManager::imageNamed("following_dot_selected"));
    channel->subscribed = false;
    // The tile keeps the channel it was given, so calling this is enough to pick up the changed
    // subscribed flag; the channel is not set a second time.
    tile->setFollowingImage();
    EXPECT_EQ(tile->followingImageView()->image(), LMResourceManager::imageNamed("following_dot"));
    EXPECT_EQ(tile->name(), "Mine");

    auto overlayTile = std::make_shared<LMAccessoryGridViewCell>(Rect{0, 0, 105, 105});
    auto overlay = std::make_shared<LKOverlay>();
    overlay->name = "Overlay";
    overlayTile->setOverlay(overlay);
    EXPECT_EQ(overlayTile->name(), "Overlay");
}

// The rectangle keeps its origin and width, and its height grows by whole lines. With a limit of 0
// lines the number comes from the text: if it were 170 points wide, trunc(170 / 50) + 1 would give
// 4 lines in a width of 50. No text gives height 0.
TEST(GridCells, FlexibleLabelGrowsWithItsText) {
    LKFlexibleLabel label({0, 0, 50, 20});
    label.setNumberOfLines(0);
    const Font f = label.font();
    const Size one = f.sizeOfText("abcdefghijklmnopqrstuvwxyz");
    const Rect r = label.resizeFrameWithFontToFitText({3, 4, 50, 20}, f, std::string("abcdefghijklmnopqrstuvwxyz"));
    EXPECT_EQ(r.x(), 3);
    EXPECT_EQ(r.width(), 50);
    EXPECT_NEAR(r.height(), one.height * (std::trunc(one.width / 50) + 1), 1e-3);
    EXPECT_EQ(label.resizeFrameWithFontToFitText({0, 0, 50, 20}, f, std::nullopt).height(), 0);
    label.setNumberOfLines(2);
    // With a fixed limit of 2 the height is two lines even for a single letter, so the limit sets
    // the height and not the length of the text.
    EXPECT_NEAR(label.resizeFrameWithFontToFitText({0, 0, 50, 20}, f, std::string("x")).height(), 2 * f.sizeOfText("x").height, 1e-3);
}

TEST(ChannelCountLabel, Texts) {
    struct Case {
        int count;
        bool complete;
        std::optional<std::string> distance;
        bool hide;
        const char* expected;
    };
    const std::string d347 = LMHelpers::stringForDistance(347);
    EXPECT_EQ(d347, "0.3km");
    // The wording depends on the count: one is "away", several are "to nearest". An incomplete
    // count gets a plus sign, except for 1, which stays "1 Nimbo" because a plus would not go with
    // the singular. Zero takes the plural. Hiding the distance and having none give the same short
    // form.
    const Case cases[] = {{1, true, d347, false, "1 Nimbo, 0.3km away"},
                          {1, true, d347, true, "1 Nimbo"},
                          {0, true, std::nullopt, false, "0 Nimbos"},
                          {5, true, d347, false, "5 Nimbos, 0.3km to nearest"},
                          {5, false, d347, false, "5+ Nimbos, 0.3km to nearest"},
                          {20, false, std::nullopt, false, "20+ Nimbos"},
                          {1, false, std::nullopt, false, "1 Nimbo"}};
    Table table("channel-count-label");
    for (const Case& c : cases) {
        LKChannelCountLabel label;
        label.hideDistance = c.hide;
        label.setCountTextIsCompleteDistance(c.count, c.complete, c.distance);
        table.row(listsFormat("count %g, complete %g, hide %g", c.count, c.complete, c.hide) + ", " + c.distance.value_or("no distance"), label.text());
        EXPECT_EQ(label.text(), c.expected);
    }
    // Without a known position of the user there is no distance text.
    LKChannelCountLabel label;
    label.setCountTextIsCompleteLocation(3, true, LKLocation{48, 11});
    EXPECT_EQ(label.text(), "3 Nimbos");
}

// ----- table cells, faders, indicator

TEST(TableCells, Layouts) {
    Table table("table-cells");
    // The small cell's numbers add up along the row: the picture ends at 90, the name starts 12
    // further on at 102 and is 179 wide, so it ends at 281, before the arrow at 285. The arrow is
    // centred in height: (60 - 25) / 2 = 17.5.
    auto small = LMTableViewCell::cell();
    small->setFrame({0, 0, 320, 60});
    small->layoutIfNeeded();
    table.row("LMTableViewCell card", listsRect(small->baseView()->frame()));
    table.row("LMTableViewCell picture", listsRect(small->iconImageView()->frame()));
    table.row("LMTableViewCell name", listsRect(small->nameLabel()->frame()));
    table.row("LMTableViewCell arrow", listsRect(small->arrowImageView()->frame()));
    EXPECT_EQ(small->baseView()->frame(), (Rect{0, 0, 320, 60}));
    EXPECT_EQ(small->iconImageView()->frame(), (Rect{0, 0, 90, 60}));
    EXPECT_EQ(small->nameLabel()->frame(), (Rect{102, 2, 320 - 90 - 25 - 26, 56}));
    EXPECT_EQ(small->arrowImageView()->frame(), (Rect{285, 17.5f, 25, 25}));

    auto large = LMTableViewCellLarge::cell();
    large->setFrame({0, 0, 320, 80});
    large->layoutIfNeeded();
    large->setNeedsLayout();
    large->layoutIfNeeded(); // the second pass keeps the picture's shape
    const float lh = large->likesLabel()->font().lineHeight();
    table.row("LMTableViewCellLarge card", listsRect(large->baseView()->frame()));
    table.row("LMTableViewCellLarge picture", listsRect(large->iconImageView()->frame()));
    table.row("LMTableViewCellLarge name", listsRect(large->nameLabel()->frame()));
    table.row("LMTableViewCellLarge likes", listsRect(large->likesLabel()->frame()));
    table.row("LMTableViewCellLarge count", listsRect(large->countLabel()->frame()));
    table.row("LMTableViewCellLarge by-line", listsRect(large->byLabel()->frame()));
    EXPECT_EQ(large->baseView()->frame(), (Rect{4, 2, 312, 76}));
    // The card is inset by 4 at the sides and 2 above and below, which leaves 312 x 76. The frames
    // inside it are relative to the card: the name starts at 120 + 12 = 132 and is 141 wide.
    EXPECT_EQ(large->iconImageView()->frame(), (Rect{0, 0, 120, 76}));
    EXPECT_EQ(large->nameLabel()->frame(), (Rect{132, 2, 312 - 120 - 51, 34}));
    EXPECT_EQ(large->likesLabel()->frame(), (Rect{132, 36, 120, lh}));
    // The count takes what the likes leave of the name's width: likes of 120 and a gap of 3 make
    // 123, so 141 - 123 = 18 points remain and both lines end at x = 273.
    EXPECT_EQ(large->countLabel()->frame(), (Rect{255, 36, 141 - 123, lh}));
    EXPECT_NEAR(large->byLabel()->frame().maxY(), 74, 1e-4);

    auto mine = LMMyTableViewCell::cell();
    EXPECT_EQ(mine->reuseIdentifier(), "LMMyTableViewCell");
    EXPECT_EQ(LMMyTableViewCell::heightForCell(), 60);
    EXPECT_EQ(LMTableViewCellLarge::heightForCell(), 80);
    EXPECT_EQ(LMTableViewCell::heightForCell(), 60);
    mine->setFrame({0, 0, 320, 60});
    mine->layoutIfNeeded();
    const float nh = mine->nameLabel()->font().lineHeight();
    table.row("LMMyTableViewCell name", listsRect(mine->nameLabel()->frame()));
    table.row("LMMyTableViewCell likes", listsRect(mine->likesLabel()->frame()));
    // The card is 60 - 4 = 56 high, with its middle at 28. The name ends 2.5 points above the
    // middle and the likes start 2.5 below it, so the pair keeps a 5-point gap whatever the height
    // of the font.
    EXPECT_NEAR(mine->nameLabel()->frame().y(), 28 - 2.5f - nh, 1e-4);
    EXPECT_NEAR(mine->likesLabel()->frame().y(), 30.5f, 1e-4);
    EXPECT_EQ(mine->byLabel()->superview(), nullptr);
}

// One cell object shows a nimbo and then a channel, as happens when rows are recycled. Each setter
// therefore has to undo what the other left behind: setChannel() shows the count and by-line again
// and clears the nimbo, or the row would stand for two objects at once.
TEST(TableCells, ContentOfNimbosAndChannels) {
    auto large = LMTableViewCellLarge::cell();
    auto nimbo = std::make_shared<LKNimbo>();
    nimbo->name = "A nimbo";
    large->setNimbo(nimbo);
    EXPECT_EQ(large->nameLabel()->text(), "A nimbo");
    EXPECT_TRUE(large->countLabel()->isHidden());
    EXPECT_TRUE(large->byLabel()->isHidden());
    auto channel = std::make_shared<LKChannel>();
    channel->name = "A channel";
    channel->owner = "alice";
    channel->numberOfNimbos = 4;
    large->setChannel(channel);
    EXPECT_FALSE(large->countLabel()->isHidden());
    EXPECT_EQ(large->countLabel()->text(), "4 Nimbos");
    EXPECT_FALSE(large->byLabel()->isHidden());
    ASSERT_TRUE(large->byLabel()->channel());
    EXPECT_EQ(large->byLabel()->channel()->owner, "alice");
    EXPECT_EQ(large->channel(), channel);
    EXPECT_EQ(large->nimbo(), nullptr);

    auto mine = LMMyTableViewCell::cell();
    mine->setNimbo(nimbo);
    EXPECT_TRUE(mine->arrowImageView()->isHidden());
    mine->setChannel(channel);
    EXPECT_FALSE(mine->arrowImageView()->isHidden());

    auto plain = LMTableViewCell::cell();
    plain->setNoRoundedCorners(true);
    EXPECT_EQ(plain->baseView()->cornerRadius(), 0);
}

// The large cell follows the likes of the object it shows, and only of that one: a screen that fills in likes
// after a query sees the row change at once; a recycled cell no longer hears its previous object.
TEST(TableCells, LargeCellFollowsTheLikesOfItsObjectOnly) {
    // Returns a new details object on each call, so that a change of likes arrives through
    // setLikeDetails() and not as an edit inside an object that is already shared.
    auto likes = [](std::uint32_t n) {
        auto d = std::make_shared<LMLikeDetails>();
        d->numberOfLikes = n;
        return d;
    };
    auto nimbo = std::make_shared<LKNimbo>();
    nimbo->setLikeDetails(likes(3));
    auto channel = std::make_shared<LKChannel>();
    // Both cell classes run through the same steps, cast to the large cell that they share. The
    // nimbo and the channel outlive the loop body, so whatever one round leaves on them is what
    // the next one starts with.
    for (auto cell : {std::static_pointer_cast<LMTableViewCellLarge>(LMTableViewCellLarge::cell()),
                      std::static_pointer_cast<LMTableViewCellLarge>(LMMyTableViewCell::cell())}) {
        SCOPED_TRACE(cell->reuseIdentifier());
        cell->setNimbo(nimbo);
        const std::string three = cell->likesLabel()->text();
        EXPECT_NE(three.find('3'), std::string::npos) << three;
        nimbo->setLikeDetails(likes(41));
        EXPECT_NE(cell->likesLabel()->text().find("41"), std::string::npos) << cell->likesLabel()->text();
        nimbo->setLikeDetails(nullptr);
        // Keeps the text shown for an object without like details, whatever it may be. The channel
        // must produce the same text further down once its details are gone.
        const std::string none = cell->likesLabel()->text();

        // Another object: the first one's changes no longer reach the cell; the new one's do.
        channel->setLikeDetails(likes(7));
        // The channel already has its likes when it is set, so the cell has to read them at once
        // and not just wait for the next change.
        cell->setChannel(channel);
        const std::string seven = cell->likesLabel()->text();
        EXPECT_NE(seven.find('7'), std::string::npos) << seven;
        nimbo->setLikeDetails(likes(99));
        EXPECT_EQ(cell->likesLabel()->text(), seven);
        channel->setLikeDetails(likes(8));
        EXPECT_NE(cell->likesLabel()->text().find('8'), std::string::npos) << cell->likesLabel()->text();
        channel->setLikeDetails(nullptr);
        EXPECT_EQ(cell->likesLabel()->text(), none);
        // Returns the shared objects to their starting point: the cell lets go of the channel, and
        // the nimbo gets its 3 likes back, which the second round expects to read first.
        cell->setChannel(nullptr);
        nimbo->setLikeDetails(likes(3));
    }

    // A cell released while its object lives on: later changes reach no one and do not crash.
    {
        auto cell = LMTableViewCellLarge::cell();
        cell->setNimbo(nimbo);
    }
    nimbo->setLikeDetails(likes(5));
    EXPECT_EQ(nimbo->likeDetails()->numberOfLikes, 5u);

    // A copy of the object is a new object: the cell that shows the original does not hear the copy.
    auto cell = LMTableViewCellLarge::cell();
    cell->setNimbo(nimbo);
    const std::string five = cell->likesLabel()->text();
    auto copy = std::make_shared<LKNimbo>(*nimbo);
    // Replaces the details of the copy alone. If copying had also carried over the list of
    // listeners, the cell would now show 6 likes.
    copy->setLikeDetails(likes(6));
    EXPECT_EQ(cell->likesLabel()->text(), five);
}

// Passing no text brings the default back. By default the spinner, a 6-point gap and the label are
// centred as one block, which puts the middle of the block at 150 in a width of 300.
TEST(TableActivityIndicator, TextAndAlignment) {
    LMTableActivityIndicator indicator({0, 0, 300, 60});
    EXPECT_EQ(indicator.text(), "Loading...");
    indicator.setText(std::string("Nothing here"));
    EXPECT_EQ(indicator.text(), "Nothing here");
    indicator.setText(std::nullopt);
    EXPECT_EQ(indicator.text(), "Loading...");
    indicator.layoutIfNeeded();
    const Rect s = indicator.activityIndicator()->frame(), l = indicator.label()->frame();
    EXPECT_NEAR((s.minX() + l.maxX()) / 2, 150, 0.01); // centred block
    EXPECT_EQ(l.minX() - s.maxX(), 6);
    EXPECT_EQ(l.maxY(), s.maxY());
    indicator.stop();
    // After stop() the hidden spinner takes no room: alignment 2 puts the label's right edge at
    // the full 300, and alignment 0 puts its left edge at 0.
    indicator.setAlignment(2);
    indicator.layoutIfNeeded();
    EXPECT_TRUE(indicator.activityIndicator()->isHidden());
    EXPECT_EQ(indicator.label()->frame().maxX(), 300);
    indicator.setAlignment(0);
    indicator.layoutIfNeeded();
    EXPECT_EQ(indicator.label()->frame().minX(), 0);
}

// A list of rows; the count may change between questions, and a row may get no cell.
struct Rows : LMTableViewDataSource, LMTableViewDelegate {
    // The answers to successive questions about the row count; the last one repeats. {50, 3} says
    // 50 once and 3 from then on. It must hold at least one entry, since size() - 1 would wrap
    // round on an empty vector.
    std::vector<int> counts{20};
    // Number of count questions so far, across all reloads. It is not reset when a test assigns
    // new counts, but a list with a single entry gives that entry however high this has climbed.
    std::size_t asked = 0;
    float height = 44;
    bool nullCells = false;
    std::vector<platform::ui::IndexPath> selected;
    int tableViewNumberOfSectionsInTableView(LMTableView&, TableView&) override { return 1; }
    int tableViewNumberOfRowsInSection(LMTableView&, int) override {
        const int n = counts[std::min(asked, counts.size() - 1)];
        ++asked;
        return n;
    }
    std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(LMTableView& view, const platform::ui::IndexPath& path) override {
        // Looks at the answer the next count question would get, without using it up. After the
        // first question with {50, 3} this is 3, so rows 3 to 49 count as gone although the table
        // was told 50.
        const int now = counts[std::min(asked, counts.size() - 1)];
        if (nullCells && path.row >= now)
            return nullptr;
        // An empty pool gives a null pointer, which the cast passes on, and a new cell is made
        // instead. A recycled cell still shows its former row, so the nimbo below is set in both
        // cases.
        auto cell = std::dynamic_pointer_cast<LMTableViewCell>(view.contentTableView()->dequeueReusableCell(LMTableViewCell::cellID()));
        if (!cell)
            cell = LMTableViewCell::cell();
        auto nimbo = std::make_shared<LKNimbo>();
        nimbo->name = "Row " + std::to_string(path.row);
        cell->setNimbo(nimbo);
        return cell;
    }
    float tableViewHeightForRowAtIndexPath(LMTableView&, const platform::ui::IndexPath&) override { return height; }
    void tableViewDidSelectRowAtIndexPath(LMTableView&, const platform::ui::IndexPath& path) override { selected.push_back(path); }
};

// Scrolls through 1,000 rows and watches how many cells are alive at the same time. The count
// taken beforehand is subtracted, as it covers the whole process.
TEST(TableView, ThousandRowsKeepNoMoreThanTheVisibleCellsPlusTwo) {
    const int before = ReusableCell::liveCount();
    auto rows = std::make_shared<Rows>();
    rows->counts = {1000};
    auto table = std::make_shared<LMTableView>(Rect{0, 0, 320, 568});
    table->datasource = rows;
    table->delegate = rows;
    table->reloadData();
    table->layoutIfNeeded();
    auto& inner = *table->contentTableView();
    EXPECT_EQ(inner.contentSize().height, 44000);
    int most = 0;
    std::size_t mostVisible = 0;
    // 23 and 44 have no common factor, so the view's top edge falls at ever different places
    // within a row. The last offset is 1888 * 23 = 43424; the view then ends at 43992, inside row
    // 999, which starts at 43956.
    for (float y = 0; y <= 44000 - 568; y += 23) {
        inner.setContentOffset({0, y});
        mostVisible = std::max(mostVisible, inner.visibleCells().size());
        most = std::max(most, ReusableCell::liveCount() - before);
    }
    Table t("table-recycling");
    t.row("1,000 rows of 44 in 568 points: most visible cells", std::to_string(mostVisible));
    t.row("most cells alive while scrolling", std::to_string(most));
    // 568 / 44 is 12.9, but a view that begins inside a row meets 14: at offset 23 it reaches to
    // 591, and row 13 starts at 572.
    EXPECT_EQ(mostVisible, 14u);
    EXPECT_LE(most, static_cast<int>(mostVisible) + 2);
    const auto paths = inner.indexPathsForVisibleItems();
    EXPECT_EQ(paths.back().row, 999);
}

TEST(TableView, CountsThatChangeAndRowsOutOfRangeDoNotCrash) {
    auto rows = std::make_shared<Rows>();
    // The count read at reload is 50; every later answer says 3, and rows past it get no cell.
    rows->counts = {50, 3};
    rows->nullCells = true;
    auto table = std::make_shared<LMTableView>(Rect{0, 0, 320, 300});
    table->datasource = rows;
    table->delegate = rows;
    table->reloadData();
    table->layoutIfNeeded();
    auto& inner = *table->contentTableView();
    // The table must go on working with the count it read at reload. Asking again in the middle of
    // a layout would mix the old 50 with the new 3.
    EXPECT_EQ(inner.numberOfRowsInSection(0), 50);
    // Seven rows fall within the 300 points, but the data source has cells for the first three
    // alone. The rest stay empty without failing the layout.
    EXPECT_EQ(inner.visibleCells().size(), 3u);
    inner.setContentOffset({0, 1000});
    EXPECT_TRUE(inner.visibleCells().empty());
    // A row past the end, an unknown section and a negative row all have to give a null cell or an
    // empty rectangle, without any index reaching past the stored rows.
    EXPECT_EQ(inner.cellForRowAtIndexPath({0, 5000}), nullptr);
    EXPECT_TRUE(inner.rectForRowAtIndexPath({0, 5000}).isEmpty());
    EXPECT_TRUE(inner.rectForRowAtIndexPath({7, 0}).isEmpty());
    EXPECT_TRUE(inner.rectForRowAtIndexPath({0, -1}).isEmpty());
    // Negative counts and heights read as nothing.
    rows->counts = {-5};
    table->reloadData();
    EXPECT_EQ(inner.numberOfRowsInSection(0), 0);
    rows->counts = {10};
    rows->height = -3;
    table->reloadData();
    // Ten rows of height -3 must add up to 0 and not to -30; a negative content height would upset
    // the scrolling range.
    EXPECT_EQ(inner.contentSize().height, 0);
    EXPECT_TRUE(inner.visibleCells().empty());
}

TEST(TableView, HeightsSelectionAndFaders) {
    auto table = std::make_shared<LMTableView>(Rect{0, 0, 320, 200});
    auto rows = std::make_shared<Rows>();
    rows->counts = {3};
    table->datasource = rows;
    table->reloadData();
    // With a data source but no delegate to ask for heights, rows fall back to 40 points. Once the
    // delegate is attached and the table reloaded they take its 44.
    EXPECT_EQ(table->contentTableView()->rectForRowAtIndexPath({0, 1}).height(), 40); // no delegate
    table->didSelectRowAtIndexPath({0, 1});                                           // no delegate: nothing
    table->delegate = rows;
    table->reloadData();
    table->layoutIfNeeded();
    table->didSelectRowAtIndexPath({0, 1});
    ASSERT_EQ(rows->selected.size(), 1u);
    // All rows fit: k = 200 / 44 = 4 > 3 rows, so the bottom fader stays as it was; row 0 hides the top one.
    EXPECT_TRUE(table->bottomFader()->isHidden());
    EXPECT_TRUE(table->topFader()->isHidden());
    // A list of 20: the bottom fader shows while more lies below and hides at the end.
    rows->counts = {20};
    table->reloadData();
    table->layoutIfNeeded();
    EXPECT_FALSE(table->bottomFader()->isHidden());
    auto& inner = *table->contentTableView();
    // 20 rows of 44 make 880 points, so 880 - 200 = 680 is the furthest offset, where the last row
    // touches the bottom of the view.
    inner.setContentOffset({0, 20 * 44 - 200});
    EXPECT_TRUE(table->bottomFader()->isHidden());
    inner.setContentOffset({0, 0});
    EXPECT_TRUE(table->topFader()->isHidden());
}

// ----- the log-in form

struct LoginRecorder : LMLoginViewDelegate {
    // Each delegate call is kept as one line of text, so a test can compare method and arguments
    // together. The e-mail address stands in brackets to make an empty one visible: "register
    // alice pw []".
    std::vector<std::string> calls;
    void loginUserWithUsernameAndPassword(const std::string& u, const std::string& p) override { calls.push_back("login " + u + " " + p); }
    void registerUserWithUsernamePasswordAndEmail(const std::string& u, const std::string& p, const std::string& e) override {
        calls.push_back("register " + u + " " + p + " [" + e + "]");
    }
};

// A log-in form of 320 x 568 in its starting mode, laid out and wired to a recorder, on the manual
// clock. The clock is installed before the form is built, so whatever the form times runs on it.
class LoginForm : public ListsClockTest {
protected:
    void SetUp() override {
        ListsClockTest::SetUp();
        m_form = std::make_shared<LMLoginView>();
        m_form->setFrame({0, 0, 320, 568});
        m_form->delegate = m_recorder;
        m_form->layoutIfNeeded();
    }
    // The focused field is shared by the whole process. It is released while the form and the
    // manual clock are still in place; otherwise the focus would pass into the next test along
    // with a field of this one.
    void TearDown() override {
        if (TextField::firstResponder())
            TextField::firstResponder()->resignFirstResponder();
        ListsClockTest::TearDown();
    }
    // Types into a field as the keyboard does: one character at a time.
    void type(LMTextField& field, const std::string& text) {
        // Focus comes first, as it would with a real keyboard. An empty text then moves the focus
        // and types nothing. The loop sends single bytes, so it suits ASCII text; composed
        // characters are tested through insertText() directly.
        field.becomeFirstResponder();
        for (char c : text)
            field.insertText(std::string(1, c));
    }
    // The message now on show, or an empty string when the form has no HUD. The table below uses
    // the empty string to mean that the input was accepted.
    std::string hud() const { return m_form->loadingView() ? m_form->loadingView()->completionTextView()->text() : ""; }
    std::shared_ptr<LMLoginView> m_form;
    // Created with the fixture, so it exists when SetUp attaches it to the form.
    std::shared_ptr<LoginRecorder> m_recorder = std::make_shared<LoginRecorder>();
};

TEST_F(LoginForm, ValidationTable) {
    struct Row {
        const char* name;
        bool join;
        const char *u, *p, *c, *e;
        const char* hud;
        const char* call;
        bool passwordsEmptied;
    };
    // The rows fix the order of the checks. With the name "al" and two different passwords the
    // mismatch is reported, not the short name, so the passwords are compared first. An empty
    // e-mail address is accepted when joining; one without a full domain is not. Three characters
    // are just enough for a name.
    const Row rows[] = {
        {"empty", true, "", "", "", "", "Please enter your user name and password", nullptr, false},
        {"mismatch", true, "alice", "secret1", "secret2", "", "The passwords that you have entered do not match - please try again.", nullptr, true},
        {"mismatch before length", true, "al", "secret1", "secret2", "", "The passwords that you have entered do not match - please try again.", nullptr, true},
        {"2 characters", false, "al", "pw", "", "", "The user name entered should at least be 3 characters long", nullptr, false},
        {"bad e-mail", true, "alice", "pw", "pw", "alice@example", "Please enter a valid email address", nullptr, false},
        {"join, no e-mail", true, "alice", "pw", "pw", "", "", "register alice pw []", false},
        {"join", true, "alice", "pw", "pw", "a@b.de", "", "register alice pw [a@b.de]", false},
        {"log in, 3 characters", false, "ali", "pw", "", "", "", "login ali pw", false},
    };
    Table table("login-form");
    for (const Row& r : rows) {
        // Each row gets a form of its own, since a HUD, a typed name or a changed mode would
        // otherwise carry over. GoogleTest has already called SetUp once; the form it made is
        // simply replaced here.
        SetUp();
        // A new form starts in join mode. Log-in rows turn the switch off and then call
        // stateChanged() themselves, in place of the event that a user's tap would send.
        if (!r.join) {
            m_form->registerSwitch()->setOn(false);
            m_form->stateChanged();
        }
        type(*m_form->usernameTextField(), r.u);
        type(*m_form->passwordTextField(), r.p);
        type(*m_form->confirmPasswordTextField(), r.c);
        type(*m_form->emailTextField(), r.e);
        m_form->buttonPressed();
        const std::string call = m_recorder->calls.empty() ? "" : m_recorder->calls.back();
        table.row(r.name, "HUD \"" + hud() + "\"; delegate \"" + call + "\"");
        EXPECT_EQ(hud(), r.hud) << r.name;
        // A null entry stands for no delegate call and is compared as an empty string, because
        // building a std::string from a null pointer is not allowed.
        EXPECT_EQ(call, r.call ? r.call : "") << r.name;
        // A mismatch empties both password fields, as neither can be known to be the right one.
        // After any other outcome the password stays, so the user does not have to type it again.
        if (r.passwordsEmptied) {
            EXPECT_EQ(m_form->passwordTextField()->text(), "") << r.name;
            EXPECT_EQ(m_form->confirmPasswordTextField()->text(), "") << r.name;
        } else {
            EXPECT_EQ(m_form->passwordTextField()->text(), r.p) << r.name;
        }
        TearDown();
        // The next SetUp attaches this new recorder to the new form. With the old one, a row that
        // expects no call would still find the last call of an earlier row.
        m_recorder = std::make_shared<LoginRecorder>();
    }
    // Balances the TearDown of the last row, so the one GoogleTest runs after the test again finds
    // a form and an installed clock.
    SetUp();
}

TEST_F(LoginForm, UserNameFilterCoversTypingPasteAndComposedText) {
    auto& name = *m_form->usernameTextField();
    name.becomeFirstResponder();
    struct Edit {
        const char* name;
        std::string text;
        const char* hud;
        std::string after;
    };
    // These two strings have to outlive the table below, which keeps bare pointers into them from
    // c_str().
    const std::string illegal = "You have entered an illegal character - allowed characters are letters, numbers and .-_";
    const std::string limit = "You have now reached the limit allowed for your username";
    // The edits build on one another in a single field, so their order matters. An insertion is
    // taken or refused as a whole: "bc def" is not reduced to its legal letters. One letter and 29
    // more reach the limit of 30, which is still accepted; the next character is refused with the
    // other message.
    const Edit edits[] = {
        {"typed a.b_c-1", "a", "", "a"},
        {"space", " ", illegal.c_str(), "a"},
        {"at sign", "@", illegal.c_str(), "a"},
        {"plus", "+", illegal.c_str(), "a"},
        {"pasted \" @+\"", " @+", illegal.c_str(), "a"},
        {"pasted \"bc def\"", "bc def", illegal.c_str(), "a"},
        {"composed \xc3\xbc", "\xc3\xbc", illegal.c_str(), "a"},
        {"pasted 29 more (30)", std::string(29, 'x'), "", "a" + std::string(29, 'x')},
        {"a 31st character", "y", limit.c_str(), "a" + std::string(29, 'x')},
    };
    Table table("username-filter");
    for (const Edit& e : edits) {
        // The HUD of an earlier edit may still be up. A message counts for this edit if the form
        // now holds a different HUD object, so an accepted edit reads as an empty string even
        // while the old message is showing.
        const auto before = m_form->loadingView();
        name.insertText(e.text);
        const std::string shown = m_form->loadingView() != before && m_form->loadingView() ? hud() : "";
        table.row(e.name, "HUD \"" + shown + "\"; field \"" + name.text() + "\"");
        EXPECT_EQ(name.text(), e.after) << e.name;
        EXPECT_EQ(shown, e.hud) << e.name;
    }
    EXPECT_TRUE(m_form->hasEditedUsernameField());
    // Deleting is an edit too, and always allowed.
    EXPECT_TRUE(name.deleteBackward());
    // One below the limit of 30 after the deletion. A full field has to stay editable, or the user
    // could not correct the name.
    EXPECT_EQ(name.characterCount(), 29u);
    // Other fields take anything.
    EXPECT_TRUE(m_form->passwordTextField()->insertText(" @+"));
}

// Follows the form through its two modes, 1 for joining and 0 for logging in. Return in the
// password field moves on to the confirmation when joining, but submits when logging in, where no
// further field follows.
TEST_F(LoginForm, ModesReSignInAndReturnKey) {
    EXPECT_EQ(m_form->state(), 1);
    EXPECT_EQ(m_form->submitFormButton()->currentTitle(), "Join");
    EXPECT_EQ(m_form->forgotPassword()->alpha(), 0);
    m_form->passwordTextField()->becomeFirstResponder();
    m_form->passwordTextField()->returnKey();
    EXPECT_EQ(TextField::firstResponder(), m_form->confirmPasswordTextField().get());

    auto form = std::make_shared<LMLoginView>();
    // Called before the form has a frame. The mode, the switch and the name must change at once,
    // and the first layout then has to come out in log-in mode without any animation.
    form->setReSignInUsername(std::string("bob"));
    EXPECT_EQ(form->state(), 0);
    EXPECT_FALSE(form->registerSwitch()->isOn());
    EXPECT_EQ(form->usernameTextField()->text(), "bob");
    form->setFrame({0, 0, 320, 568});
    form->layoutIfNeeded();
    EXPECT_EQ(form->forgotPassword()->alpha(), 1);
    EXPECT_EQ(form->submitFormButton()->currentTitle(), "Log In");
    EXPECT_EQ(form->controlView()->frame().y(), form->passwordTextField()->frame().maxY() + 60);
    form->registerSwitch()->setOn(true);
    form->stateChanged();
    // The name given for signing in again does not belong in a new account, so it disappears on
    // the change to join mode. The form remembers it: switching back further down brings "bob"
    // back.
    EXPECT_EQ(form->usernameTextField()->text(), "");
    // Lets the animated change of mode run to its end. The button title and the place of the
    // controls are checked after that, while the name above is expected to change immediately.
    advance(0.3);
    EXPECT_EQ(form->submitFormButton()->currentTitle(), "Join");
    // The controls hang below the last visible field: 30 points under the e-mail field when
    // joining, against 60 under the password field when logging in.
    EXPECT_EQ(form->controlView()->frame().y(), form->emailTextField()->frame().maxY() + 30);
    form->registerSwitch()->setOn(false);
    form->stateChanged();
    EXPECT_EQ(form->usernameTextField()->text(), "bob");
    advance(0.3);
    // In log-in mode return in the password field submits.
    auto recorder = std::make_shared<LoginRecorder>();
    form->delegate = recorder;
    form->passwordTextField()->setText("pw");
    form->passwordTextField()->becomeFirstResponder();
    form->passwordTextField()->returnKey();
    ASSERT_EQ(recorder->calls.size(), 1u);
    EXPECT_EQ(recorder->calls[0], "login bob pw");
}

TEST_F(LoginForm, KeyboardKeepsTheFocusedFieldInView) {
    // The form below a 200-point header, as on the log-in screen.
    auto window = std::make_shared<Window>();
    m_form->setFrame({0, 200, 320, 368});
    window->addSubview(m_form);
    m_form->layoutIfNeeded();
    m_form->registerKeyboardNotification();
    auto& scroll = *m_form->formScrollView();
    struct Step {
        const char* name;
        std::shared_ptr<LMTextField> field;
        float offset;
    };
    // Read before a keyboard has come up, because the scroll view's frame shrinks with it and the
    // expected offsets are worked out from the full content.
    const float content = scroll.contentSize().height;
    // The top of the keyboard in the form's own coordinates: 568 - 216 gives 352 in the window,
    // and the form starts 200 points down, which leaves 152 points in view.
    const float keyboardMinY = 568 - 216 - 200;
    // The steps run in order, with the keyboard staying up between them. The first field needs no
    // scrolling. For the password the two keyboard terms cancel out, so the offset is the bottom
    // of the user name field, which brings the password to the top. The e-mail field scrolls to
    // the end of the content.
    const Step steps[] = {
        {"user name", m_form->usernameTextField(), 0},
        {"password, join mode", m_form->passwordTextField(), m_form->usernameTextField()->frame().maxY() + keyboardMinY - keyboardMinY},
        {"e-mail", m_form->emailTextField(), content - keyboardMinY},
    };
    Table table("login-keyboard");
    for (const Step& s : steps) {
        s.field->becomeFirstResponder();
        advance(0.5);
        table.row(s.name, listsFormat("keyboard top %g, scroll height %g, offset %g", m_form->keyboardMinY(), scroll.frame().height(), scroll.contentOffset().y));
        EXPECT_EQ(m_form->keyboardMinY(), keyboardMinY);
        EXPECT_EQ(scroll.frame().height(), keyboardMinY);
        // No offset may go past the end of the content, so the expected value is capped at content
        // height less the visible 152 points.
        EXPECT_NEAR(scroll.contentOffset().y, std::min(s.offset, content - keyboardMinY), 0.01) << s.name;
    }
    m_form->emailTextField()->resignFirstResponder();
    // -1 stands for no keyboard. The scroll view must get the form's whole area back, or the lower
    // part would stay cut off after typing.
    EXPECT_EQ(m_form->keyboardMinY(), -1);
    EXPECT_EQ(scroll.frame(), m_form->bounds());
    m_form->unregisterKeyboardNotification();
    m_form->removeFromSuperview();
}

// ----- settings and picker

struct SettingsRecorder : LMSettingsViewDelegate {
    // Keeps the calls in order as short texts. The e-mail entry carries the new address, so one
    // comparison covers both the event and its value.
    std::vector<std::string> calls;
    void settingsViewDidChangeEmail(LMSettingsView&, const std::string& e) override { calls.push_back("email " + e); }
    void settingsViewDidPressChangePassword(LMSettingsView&) override { calls.push_back("password"); }
    void settingsViewDidPressLogout(LMSettingsView&) override { calls.push_back("logout"); }
};

// A refused address shows the HUD, leaves the focus in the field and does not reach the delegate.
// After the correction the same Return key sends the new address once, and the two button presses
// bring the calls to three.
TEST_F(ListsClockTest, SettingsViewChecksTheAddress) {
    auto view = std::make_shared<LMSettingsView>();
    view->setFrame({0, 0, 320, 400});
    view->layoutIfNeeded();
    auto recorder = std::make_shared<SettingsRecorder>();
    view->delegate = recorder;
    view->setEmail("old@example.com");
    EXPECT_EQ(view->emailTextField()->text(), "old@example.com");
    EXPECT_EQ(view->emailView()->frame(), (Rect{5, 5, 310, 55}));
    auto& field = *view->emailTextField();
    field.setText("");
    field.becomeFirstResponder();
    field.returnKey();
    ASSERT_TRUE(view->failureHUD());
    EXPECT_EQ(view->failureHUD()->completionTextView()->text(), "Email address is invalid, please try again.");
    EXPECT_TRUE(recorder->calls.empty());
    EXPECT_EQ(TextField::firstResponder(), &field);
    field.setText("new@example.com");
    field.returnKey();
    ASSERT_EQ(recorder->calls.size(), 1u);
    EXPECT_EQ(recorder->calls[0], "email new@example.com");
    view->editPasswordButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
    view->logoutButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_EQ(recorder->calls.size(), 3u);
    // Not listening: a keyboard elsewhere leaves the form's frame as it is.
    view->registerKeyboardNotification();
    view->unregisterKeyboardNotification();
    const Rect before = view->formScrollView()->frame();
    LMTextField other;
    other.becomeFirstResponder();
    EXPECT_EQ(view->formScrollView()->frame(), before);
    // This field lives on the stack, while the first responder is a plain pointer shared by the
    // process. It gives up the focus before it is destroyed, so the pointer does not outlast it.
    other.resignFirstResponder();
}

struct PickerRows : LMTableViewDataSource, LMTableViewDelegate {
    // Changed in the middle of the picker test to make a chosen row vanish at the next reload.
    int count = 10;
    int tableViewNumberOfSectionsInTableView(LMTableView&, TableView&) override { return 1; }
    int tableViewNumberOfRowsInSection(LMTableView&, int) override { return count; }
    std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(LMTableView& view, const platform::ui::IndexPath&) override {
        auto cell = std::dynamic_pointer_cast<LMTableViewCell>(view.contentTableView()->dequeueReusableCell(LMTableViewCell::cellID()));
        return cell ? cell : LMTableViewCell::cell();
    }
    float tableViewHeightForRowAtIndexPath(LMTableView&, const platform::ui::IndexPath&) override { return 44; }
};

// A text view whose delegate is the form: every change goes through; the content widens only when the text with
// the new part would run past the view's width, so the view then scrolls sideways (directional lock on).
TEST(SettingsView, TextViewDelegateWidensTheContentForLongText) {
    auto view = std::make_shared<LMSettingsView>();
    TextView textView({0, 0, 120, 30});
    textView.setContentSize({120, 30});
    std::weak_ptr<LMSettingsView> form = view;
    // The callback holds the form weakly and so does not keep it alive. With the form gone,
    // changes are let through rather than blocked.
    textView.shouldChange = [form](TextView& tv, std::size_t location, std::size_t length, const std::string& text) {
        auto f = form.lock();
        return !f || f->textViewShouldChangeTextInRangeReplacementText(tv, location, length, text);
    };
    EXPECT_FALSE(textView.directionalLockEnabled);
    ASSERT_TRUE(textView.insertText("short"));
    EXPECT_EQ(textView.text(), "short");
    // The lock is off on a new text view and is switched on by the first change, even though this
    // text still fits the width.
    EXPECT_TRUE(textView.directionalLockEnabled);
    EXPECT_EQ(textView.contentSize(), (Size{120, 30})) << "fits: the content stays";

    const std::string longer = " and then a good deal more than fits";
    const Size expected = textView.font.sizeOfText("short" + longer);
    // The rest of the test makes sense only if the text really overflows the 120 points, so it
    // stops here if a font should ever make it fit.
    ASSERT_GT(expected.width, 120);
    ASSERT_TRUE(textView.insertText(longer));
    EXPECT_EQ(textView.text(), "short" + longer);
    EXPECT_EQ(textView.contentSize(), expected);
    textView.setContentOffset({textView.maximumContentOffset().x, 0});
    EXPECT_GT(textView.contentOffset().x, 0) << "the widened content scrolls";

    // A replacement in the middle is allowed too; the width is measured with the new part appended, as the
    // form does.
    ASSERT_TRUE(textView.replaceCharacters(0, 5, "tiny"));
    EXPECT_EQ(textView.text(), "tiny" + longer);
    EXPECT_EQ(textView.contentSize(), textView.font.sizeOfText("short" + longer + "tiny"));
}

TEST_F(ListsClockTest, PickerChoosesTheRowUnderTheMiddleLine) {
    auto rows = std::make_shared<PickerRows>();
    auto picker = std::make_shared<LMPickerView>(Rect{0, 0, 320, 200}, rows, rows);
    picker->reloadData();
    picker->layoutIfNeeded();
    auto& table = *picker->contentTableView();
    Table t("picker");
    t.row("content inset (44-point rows, 200-point view)", listsFormat("top %g, bottom %g", table.contentInset().top, table.contentInset().bottom));
    // Half of what a row leaves free: (200 - 44) / 2 = 78. This space above and below lets the
    // first and the last row reach the middle line too.
    EXPECT_EQ(table.contentInset().top, 78);
    EXPECT_EQ(table.contentInset().bottom, 78);
    // Nothing chosen: row 0 is highlighted and a tap on it is ignored.
    auto highlight = [&](int row) { return std::static_pointer_cast<LMTableViewCell>(table.cellForRowAtIndexPath({0, row}))->baseView()->backgroundColor(); };
    EXPECT_FALSE(picker->selectedIndexPath());
    EXPECT_EQ(highlight(0), LKColor::themeColourWithAlpha(0.5f));
    EXPECT_EQ(highlight(1), Color::whiteColor());
    picker->didSelectRowAtIndexPath({0, 0});
    EXPECT_FALSE(picker->selectedIndexPath());
    // A tap on row 2 chooses it and centres it.
    picker->didSelectRowAtIndexPath({0, 2});
    ASSERT_TRUE(picker->selectedIndexPath());
    advance(0.5);
    t.row("tap on row 2: offset", listsFormat("%g (row middle %g - half the view 100)", table.contentOffset().y, 2 * 44 + 22.0));
    // The middle of row 2 lies at 2 * 44 + 22 = 110, and the view's middle at 100, so the table
    // scrolls by 10. Before the clock is advanced the scroll may still be on its way.
    EXPECT_EQ(table.contentOffset().y, 2 * 44 + 22 - 100);
    EXPECT_EQ(picker->selectedIndexPath()->row, 2);
    EXPECT_EQ(highlight(2), LKColor::themeColourWithAlpha(0.5f));
    // The middle line on a border chooses neither row; inside a row it chooses that row.
    struct Line {
        float offset;
        int chosen;
    };
    // The order counts, because a border keeps the row chosen before it. The middle line at 176
    // lies between rows 3 and 4 and leaves row 2; at 177 it picks row 4. At 220, the border to row
    // 5, row 4 stays. The offset of -51 is valid because the inset allows down to -78.
    const Line lines[] = {{44 * 4 - 100, 2}, {44 * 4 - 100 + 1, 4}, {44 * 5 - 100, 4}, {44 * 5 - 100 - 1, 4}, {44 * 1 - 100 + 5, 1}, {44 - 100, 1}};
    for (const Line& l : lines) {
        table.setContentOffset({0, l.offset});
        t.row(listsFormat("middle line at %g", l.offset + 100), "row " + std::to_string(picker->selectedIndexPath()->row));
        EXPECT_EQ(picker->selectedIndexPath()->row, l.chosen) << l.offset;
    }
    // A row that goes away with a reload is no longer chosen.
    picker->didSelectRowAtIndexPath({0, 8});
    rows->count = 5;
    picker->reloadData();
    EXPECT_FALSE(picker->selectedIndexPath());
}

// ----- map

std::shared_ptr<LKNimbo> nimboAt(const std::string& id, double lat, double lon, bool subscribed = false) {
    // The id serves as the name as well, so a test can look for it in a callout title. The
    // location is latitude first, then longitude, in degrees.
    auto n = std::make_shared<LKNimbo>();
    n->uuid = id;
    n->name = id;
    n->location = LKLocation{lat, lon};
    n->subscribed = subscribed;
    return n;
}

struct MapRecorder : LMMapViewDelegate {
    // Allows the button in the callout; the tests below look for it on the pin and press it.
    bool shouldAllowAccesoryControlForMapView(LMMapView&) override { return true; }
    void loadHappeningsForMapViewAndCancelActions(LMMapView&, bool cancel) override { cancels.push_back(cancel); }
    void didTapCalloutAccessoryControlWithAnnotationView(AnnotationView&) override { ++taps; }
    std::vector<bool> cancels;
    int taps = 0;
};

// A 320 x 400 map around 48.137, 11.575 with spans of 0.02 degrees, so the visible region reaches
// about 0.01 degrees to each side. Tests place nimbos inside or outside of it on purpose.
class MapTest : public ListsClockTest {
protected:
    void SetUp() override {
        ListsClockTest::SetUp();
        // The map takes the user's name from this replaceable function. With "me" in place, nimbos
        // whose owner is "me" count as the user's own.
        LMMapView::localUserName() = [] { return std::optional<std::string>("me"); };
        m_map = std::make_shared<LMMapView>(Rect{0, 0, 320, 400});
        m_map->delegate = m_recorder;
        m_map->setRegionAnimated({48.137, 11.575, 0.02, 0.02}, false);
        // Setting the region may already ask the delegate to load. Those requests are dropped, so
        // a test sees its own alone.
        m_recorder->cancels.clear();
    }
    // Despite its name it gives the reuse identifier of the pin's view, which tells the kinds of
    // pin apart: "Transient", "subscribed" or "owner". "none" means that the nimbo has no pin, and
    // "no view" that there is a pin without a view at present.
    std::string pinImageName(const std::shared_ptr<LKNimbo>& n) {
        auto a = m_map->annotationFor(*n);
        if (!a)
            return "none";
        auto v = m_map->mapView()->viewForAnnotation(*a);
        return v ? v->reuseIdentifier() : "no view";
    }
    std::shared_ptr<LMMapView> m_map;
    std::shared_ptr<MapRecorder> m_recorder = std::make_shared<MapRecorder>();
};

TEST_F(MapTest, ThreeHundredAndTenDistantNimbosKeepTheThreeHundredNearest) {
    std::vector<std::shared_ptr<LKNimbo>> nimbos;
    // All outside the visible region, each farther east than the last; one in the middle has no place (distance 0).
    auto placeless = std::make_shared<LKNimbo>();
    placeless->uuid = "placeless";
    // With the placeless one slipped in before i = 150 there are 310. It counts as nearest of all,
    // so it takes one of the 300 places, and the 299 nimbos n0 to n298 fill the rest. The
    // insertion in the middle shows that the choice goes by distance and not by position in the
    // array.
    for (int i = 0; i < 309; ++i) {
        if (i == 150)
            nimbos.push_back(placeless);
        nimbos.push_back(nimboAt("n" + std::to_string(i), 48.137, 11.7 + 0.01 * i));
    }
    m_map->loadTransientHappeningsAnnotations(nimbos);
    const auto& kept = m_map->transientHappeningsSet();
    Table t("map-limit");
    t.row("310 distant nimbos: kept", std::to_string(kept.size()));
    t.row("pins on the map", std::to_string(m_map->mapView()->annotations().size()));
    EXPECT_EQ(kept.size(), 300u);
    EXPECT_EQ(m_map->mapView()->annotations().size(), 300u);
    auto has = [&](const std::string& id) {
        return std::any_of(kept.begin(), kept.end(), [&](const auto& n) { return *n->uuid == id; });
    };
    EXPECT_TRUE(has("placeless"));
    EXPECT_TRUE(has("n0"));
    EXPECT_TRUE(has("n298"));
    for (int i = 299; i < 309; ++i)
        EXPECT_FALSE(has("n" + std::to_string(i))) << i;
}

// Takes one nimbo from transient and not followed, to followed, to persisted, and checks its pin
// at each stage. The nimbo called mine is both followed and owned by "me", and the owner's pin has
// to win over the followed one.
TEST_F(MapTest, SubscriptionChangeSwapsThePinAndTheOwnersPinWins) {
    auto a = nimboAt("a", 48.137, 11.575);
    auto mine = nimboAt("mine", 48.138, 11.576, true);
    mine->owner = "me";
    auto followed = nimboAt("f", 48.136, 11.574, true);
    m_map->gotTransientHappenings({a});
    m_map->gotDBHappenings({mine, followed});
    EXPECT_EQ(pinImageName(a), "Transient");
    EXPECT_EQ(pinImageName(mine), "owner");
    EXPECT_EQ(pinImageName(followed), "subscribed");
    const auto oldPin = m_map->annotationFor(*a);
    // The same nimbo again, unchanged: the old pin stays.
    auto same = nimboAt("a", 48.137, 11.575);
    m_map->gotTransientHappenings({same});
    // Compares the annotation objects themselves. A new pin for an unchanged nimbo would make it
    // flicker and would close an open callout.
    EXPECT_EQ(m_map->annotationFor(*a), oldPin);
    // Now followed: a new pin with the followed picture replaces it.
    auto changed = nimboAt("a", 48.137, 11.575, true);
    m_map->gotTransientHappenings({changed});
    // Both objects carry the id "a", but they differ in being followed. Looking up the old one
    // must find nothing now, while the changed one finds the new pin.
    EXPECT_EQ(m_map->annotationFor(*a), nullptr);
    EXPECT_EQ(pinImageName(changed), "subscribed");
    const auto view = m_map->mapView()->viewForAnnotation(*m_map->annotationFor(*changed));
    EXPECT_EQ(view->image(), LMResourceManager::imageNamed("pindrop_following"));
    // Moves the picture up by half its height, so that its lower edge, not its middle, marks the
    // place.
    EXPECT_EQ(view->centerOffset.y, -view->image()->size().height / 2);
    EXPECT_TRUE(view->rightCalloutAccessoryView);
    // It arrives from the database: transient to persisted.
    m_map->gotDBHappenings({mine, followed, changed});
    // The nimbo moves from one set to the other. Staying in both would give two entries for a
    // single place.
    EXPECT_TRUE(m_map->transientHappeningsSet().empty());
    EXPECT_EQ(m_map->persistedHappeningsSet().size(), 3u);
    // A persisted nimbo missing from the next array loses its pin only inside the visible region.
    auto far = nimboAt("far", 10, 10, true);
    m_map->gotDBHappenings({mine, followed, changed, far});
    // Both followed and far are missing from this array. The first lies within the visible region
    // and loses its pin; the other, at 10, 10, keeps it, since its absence from an answer about
    // this region says nothing about it.
    m_map->gotDBHappenings({mine, changed});
    EXPECT_EQ(m_map->annotationFor(*followed), nullptr);
    EXPECT_NE(m_map->annotationFor(*far), nullptr);
}

TEST_F(MapTest, InitialRegionAndRegionChanges) {
    auto map = std::make_shared<LMMapView>();
    auto recorder = std::make_shared<MapRecorder>();
    map->delegate = recorder;
    map->setLocation(LKLocation{48.137, 11.575});
    ASSERT_TRUE(map->needToSetupInitialRegion());
    // A degree of latitude is about 111,319.49 metres, so 500 metres are about 0.0045 degrees. The
    // map has no size yet, and the region is held back until the first layout; the check after
    // that allows 10 metres, as fitting to the view may shift it a little.
    EXPECT_NEAR(map->region().latitudeDelta * 111319.49, 500, 1);
    map->setFrame({0, 0, 320, 320});
    map->layoutIfNeeded();
    EXPECT_FALSE(map->needToSetupInitialRegion());
    const CoordinateRegion r = map->region();
    Table t("map-region");
    t.row("500 m region at first layout", listsFormat("centre %.4f, %.4f; spans %.5f x %.5f", r.centerLatitude, r.centerLongitude, r.latitudeDelta, r.longitudeDelta));
    EXPECT_NEAR(r.centerLatitude, 48.137, 1e-6);
    EXPECT_NEAR(r.latitudeDelta * 111319.49, 500, 10);
    recorder->cancels.clear();
    map->setRegionAnimated({48.2, 11.6, 0.05, 0.05}, true);
    advance(1);
    map->mapView()->panBy({30, 10});
    map->mapView()->panEnded();
    t.row("animated change, then a drag: cancel", listsFormat("%g, %g", recorder->cancels.at(0), recorder->cancels.at(1)));
    // A region set from code asks for loading without cancelling what is under way; a drag by the
    // user cancels. The order of the two entries is the order of the changes above.
    EXPECT_EQ(recorder->cancels, (std::vector<bool>{false, true}));
    // The region reaches half its span to each side of the centre, here from -1 to 1, and the
    // edges belong to it. The next check lies just 0.0001 outside.
    EXPECT_TRUE(LMMapView::coordinateRegionContainsLocationCoordinate({0, 0, 2, 2}, {1, -1}));
    EXPECT_FALSE(LMMapView::coordinateRegionContainsLocationCoordinate({0, 0, 2, 2}, {1.0001, 0}));
}

TEST_F(MapTest, ShowAllAndCallout) {
    // With no pins there is nothing to enclose, and the result is the null rectangle, not one of
    // zero size at some place.
    EXPECT_TRUE(m_map->mapRectContainingAllHappeningAnnotations().isNull());
    auto a = nimboAt("a", 48.137, 11.575), b = nimboAt("b", 48.2, 11.7);
    m_map->setHappenings({a, b});
    const MapRect all = m_map->mapRectContainingAllHappeningAnnotations();
    EXPECT_GT(all.width, 0);
    // Read after setHappenings(), which has to move the map: b at 48.2, 11.7 lies outside the
    // region that SetUp chose.
    const CoordinateRegion r = m_map->region();
    EXPECT_TRUE(LMMapView::coordinateRegionContainsLocationCoordinate(r, *a->location));
    EXPECT_TRUE(LMMapView::coordinateRegionContainsLocationCoordinate(r, *b->location));
    auto annotation = m_map->annotationFor(*a);
    m_map->mapView()->selectAnnotation(annotation);
    ASSERT_TRUE(m_map->mapView()->calloutView());
    EXPECT_EQ(m_map->mapView()->calloutView()->titleLabel()->text(), "a");
    auto view = m_map->mapView()->viewForAnnotation(*annotation);
    view->rightCalloutAccessoryView->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_EQ(m_recorder->taps, 1);
}

// Answers every tile at once with one colour, counting the requests.
struct SolidTiles : TileSource {
    explicit SolidTiles(Color colour) : colour(colour) {}
    // Calls the completion before it returns, so the tile is there without waiting for a network
    // or a thread. The coordinates do not matter, as all tiles look alike.
    void requestTile(int, int, int, Completion completion) override {
        ++requests;
        ImageContext tile({256, 256}, true, 1, Image::Format::RGBX);
        tile.context().setFillColor(colour);
        tile.context().fillRect({0, 0, 256, 256});
        completion(tile.image());
    }
    Color colour;
    int requests = 0;
};

// The colour at the middle of a map drawn offscreen; drawn twice, as the first pass only asks for the tiles.
std::string middleOf(View& map) {
    std::shared_ptr<Image> picture;
    for (int pass = 0; pass < 2; ++pass) {
        // A new picture for each pass, so nothing of the first one shows through; the one from the
        // second pass is what gets sampled below.
        ImageContext context({map.bounds().width(), map.bounds().height()}, true, 1, Image::Format::RGBX);
        map.renderInContext(context.context());
        picture = context.image();
    }
    const Color c = picture->pixelAt(picture->pixelWidth() / 2, picture->pixelHeight() / 2);
    // Turns components from 0..1 into 0..255 and rounds them, so that colours can be compared as
    // text: pure red reads "255 0 0".
    return listsFormat("%.0f %.0f %.0f", c.red * 255, c.green * 255, c.blue * 255);
}

TEST(MapTiles, MapsMadeAfterTheDefaultSourceIsSetDrawFromIt) {
    // Clears the process-wide default however the test ends, so that later maps do not draw from a
    // source made here.
    struct ResetDefault {
        ~ResetDefault() { MapView::setDefaultTileSource(nullptr); }
    } reset;
    const Rect frame{0, 0, 200, 160};
    // Taken before a default source is set, which makes it the colour to expect from a map without
    // tiles.
    const std::string land = middleOf(*std::make_shared<MapView>(frame)); // the map's own colour, no tiles
    auto before = std::make_shared<LMMapView>(frame);
    auto red = std::make_shared<SolidTiles>(Color::rgba(1, 0, 0));
    MapView::setDefaultTileSource(red);
    EXPECT_EQ(MapView::defaultTileSource(), red);
    auto after = std::make_shared<LMMapView>(frame);
    auto own = std::make_shared<LMMapView>(frame);
    auto blue = std::make_shared<SolidTiles>(Color::rgba(0, 0, 1));
    own->mapView()->setTileSource(blue);
    struct Case {
        const char* name;
        std::shared_ptr<LMMapView> map;
        std::shared_ptr<TileSource> source;
        std::string middle;
    };
    const Case cases[] = {
        {"made before the default was set", before, nullptr, land},
        {"made after it", after, red, "255 0 0"},
        {"made after it, then given its own", own, blue, "0 0 255"},
    };
    Table t("map-default-tiles");
    for (const Case& c : cases) {
        // A map takes the default when it is made. The first one therefore still has no source
        // although a default was set afterwards, and the third has its own in place of the
        // default.
        EXPECT_EQ(c.map->mapView()->tileSource(), c.source) << c.name;
        const std::string middle = middleOf(*c.map);
        t.row(c.name, middle);
        EXPECT_EQ(middle, c.middle) << c.name;
    }
    EXPECT_GT(red->requests, 0);
    // As many tiles in the cache as requests means that no tile was asked for twice in the two
    // passes. The map with its own source adds nothing to the red count, since it was given the
    // blue one before it was first drawn.
    EXPECT_EQ(after->mapView()->cachedTileCount(), static_cast<std::size_t>(red->requests));
    // Unset: the next map has none again.
    MapView::setDefaultTileSource(nullptr);
    EXPECT_EQ(std::make_shared<LMMapView>(frame)->mapView()->tileSource(), nullptr);
}

TEST(MapTiles, BadTilesGiveNoPicture) {
    std::string why;
    auto good = Image::create(256, 256, Image::Format::RGBX);
    // The counter-check: a proper 256 x 256 tile has to decode, otherwise the refusals below would
    // prove nothing.
    EXPECT_TRUE(URLTileSource::decodeTile(good->pngRepresentation(), why));
    auto huge = Image::create(1024, 1024, Image::Format::RGBX);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    auto truncated = good->pngRepresentation();
    // Half of the bytes keep the PNG's beginning but lose its end, so the data looks right at
    // first and fails later in decoding. The 1024 x 1024 picture, by contrast, is a complete PNG
    // that is refused for its size.
    truncated.resize(truncated.size() / 2);
    const Case cases[] = {{"empty", {}}, {"text", {'<', 'h', 't', 'm', 'l', '>', 0, 0, 0}}, {"truncated PNG", truncated},
                          {"1024 x 1024 PNG", huge->pngRepresentation()}};
    Table t("map-bad-tiles");
    for (const Case& c : cases) {
        // Emptied before each case, so the reason found afterwards belongs to this case and is not
        // left over from the one before.
        why.clear();
        EXPECT_FALSE(URLTileSource::decodeTile(c.bytes, why)) << c.name;
        t.row(c.name, why);
        EXPECT_FALSE(why.empty());
    }
}

} // namespace
