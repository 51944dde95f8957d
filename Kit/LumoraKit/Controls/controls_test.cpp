// The kit's toolkit on the view model, headless: style holders, buttons, small views, drawing utilities, the
// table of the toolkit's numbers and the timing table on the manual clock.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Kit/LumoraKit/Controls/darkener.h"
#include "Kit/LumoraKit/Controls/graphicsutils.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmmynimbostoolbar.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/locale.h"
#include "platform/foundation/locationprovider.h"
#include "platform/foundation/runloop.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/window.h"

using namespace platform::ui;
using platform::ManualClock;

namespace {

// Every test here sees the images the build draws as the kit's resources.
[[maybe_unused]] const bool kControlsDrawnResources = (useDrawnKitResources(), true);

// Formats up to four doubles. All of them are passed on each time, so the format may use only
// floating-point conversions such as %g or %.2f, and the ones it does not use are ignored. The
// text is cut at 127 characters. %g keeps six significant digits, which hides small float errors:
// 131.50001 prints as 131.5.
std::string controlsFormat(const char* format, double a, double b = 0, double c = 0, double d = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}
std::string controlsRect(const Rect& r) { return controlsFormat("(%g, %g, %g, %g)", r.x(), r.y(), r.width(), r.height()); }

// Runs a test on a clock that stands still until the test moves it, so animations can be looked at
// in the middle and deferred calls arrive at a chosen moment. googletest builds a new fixture for
// each test, so no clock is shared between tests.
class KitClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Clock::setCurrent(m_clock);
        // Remembered because the clock's first reading need not be zero; at() adds its seconds to
        // this value.
        m_start = m_clock->now();
    }
    // The current clock is process-wide, so the manual one must be taken out again or the tests
    // after this one would run on it.
    void TearDown() override { platform::Clock::setCurrent(nullptr); }
    // Moves the clock to t seconds after the test began.
    void at(double t) { m_clock->advanceTo(m_start + t); }
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    double m_start = 0;
};

// ----- style holders

TEST(KitStyle, PaletteAndSizes) {
    EXPECT_EQ(LKColor::themeColourWithAlpha(0.5f), Color::rgba(75 / 255.0f, 0, 130 / 255.0f, 0.5f));
    // Compared with the theme colour and not with numbers, so this line follows a change of the
    // theme while the line above pins the theme itself.
    EXPECT_EQ(LKColor::titleColor(), LKColor::themeColour());
    EXPECT_EQ(LKColor::gridCellDarkColour(), Color::rgba(26 / 255.0f, 26 / 255.0f, 26 / 255.0f, 0.6f));
    EXPECT_EQ(LKColor::tableCellLightColour(), Color::rgba(0.7f, 0.7f, 0.7f, 0.3f));
    EXPECT_EQ(LKColor::backgroundColour(), Color::clear());
    EXPECT_EQ(LKConfig2::toolbarHeight(), 44);
    EXPECT_EQ(LKConfig2::myNimbosToolbarHeight(), 30);
    EXPECT_EQ(LKConfig2::sectionSegmentedControlHeight(), 36);
}

// Feeds chosen family and face lists to the font setup and reads back the face behind each style.
// Without a light Helvetica the light style falls back to the regular face; with the rounded
// family installed all four styles switch to its faces.
TEST(KitStyle, FontFacesFollowTheInstalledFamilies) {
    struct Case {
        std::vector<std::string> families;
        std::vector<std::string> helvetica;
        std::string regular, light, bold, italic;
    };
    const Case cases[] = {
        {{"Nimbus Sans"}, {"Helvetica", "Helvetica-Bold"}, "Helvetica", "Helvetica", "Helvetica-Bold", "Helvetica-Oblique"},
        {{"Nimbus Sans"}, {"Helvetica", "Helvetica-Light"}, "Helvetica", "Helvetica-Light", "Helvetica-Bold", "Helvetica-Oblique"},
        {{"Gotham Rounded"}, {"Helvetica-Light"}, "GothamRounded-Book", "GothamRounded-Light", "GothamRounded-Bold",
         "GothamRounded-BookItalic"},
    };
    for (const Case& c : cases) {
        // Replaces the process-wide font choice that the static accessors read. The order of the
        // cases matters to the check after the loop, which looks at the state the rounded case
        // left behind.
        LKFont::initializeFrom(c.families, c.helvetica);
        EXPECT_EQ(LKFont::fontWithSize(13).fontName(), c.regular);
        EXPECT_EQ(LKFont::lightFontWithSize(13).fontName(), c.light);
        EXPECT_EQ(LKFont::likesLabelFont().fontName(), c.light);
        EXPECT_EQ(LKFont::boldFontWithSize(13).fontName(), c.bold);
        EXPECT_EQ(LKFont::byLabelFont().fontName(), c.italic);
        EXPECT_EQ(LKFont::byLabelFont().pointSize(), 13);
    }
    // The last case did list Helvetica-Light, so false shows that the list was not looked at, and
    // also that no true value was left over from the second case.
    EXPECT_FALSE(LKFont::lightHelveticaAvailable()); // never consulted once the rounded family is there
    // This machine: no rounded family; the URW fonts have no light Helvetica.
    LKFont::initializeFrom(Font::familyNames(), Font::fontNamesForFamilyName("Helvetica"));
    // By this point the choice has been made again from the fonts really installed. Without that,
    // later tests that measure text or build labels would still get the faces of the last made-up
    // case.
    EXPECT_FALSE(LKFont::roundedFamilyInstalled());
    EXPECT_EQ(LKFont::smallSegmentedControlFont().fontName(), "Helvetica");
}

// The shift depends on face and size: the Book face moves by 2 at 15.5 points and by 3 at 16. For
// the rounded faces the text-icon correction is 2 more than the plain one, even for the italic
// whose plain one is 0 (0 + 2 = 2). Helvetica needs neither.
TEST(KitStyle, VerticalCorrections) {
    struct Case {
        const char* face;
        float size;
        float y;
        float textIcon;
    };
    const Case cases[] = {{"GothamRounded-Book", 15.5f, 2, 4}, {"GothamRounded-Book", 16, 3, 5}, {"GothamRounded-Light", 12, 2, 4},
                          {"GothamRounded-Bold", 13, 3, 5},    {"GothamRounded-BookItalic", 13, 0, 2},
                          {"Helvetica", 16, 0, 0},             {"Helvetica-Bold", 13, 0, 0}};
    for (const Case& c : cases) {
        const Font font = Font::fontWithNameSize(c.face, c.size);
        EXPECT_EQ(LKFont::yCorrectionForFont(font), c.y) << c.face << " " << c.size;
        EXPECT_EQ(LKFont::textIconButtonYCorrectionForFont(font), c.textIcon) << c.face << " " << c.size;
    }
}

TEST(KitStyle, TabletSizesOnlyOnATablet) {
    struct Case {
        int idiom;
        bool answers;
        float disclosure, button, small;
    };
    // The second flag says whether the device answers the idiom question at all. Idiom 1 that is
    // answered gives the larger sizes 16, 60 and 50; the same idiom unanswered must fall back to
    // 11, 40 and 30, as on idiom 0.
    for (const Case& c : {Case{0, true, 11, 40, 30}, Case{1, true, 16, 60, 50}, Case{1, false, 11, 40, 30}}) {
        Device::current().setUserInterfaceIdiom(c.idiom, c.answers);
        EXPECT_EQ(LKFont::disclosureHintBubbleTitleFont().pointSize(), c.disclosure);
        EXPECT_EQ(LKButton::defaultButtonSize(), c.button);
        EXPECT_EQ(LKButton::smallButtonSize(), c.small);
    }
    // The device object is shared, so it goes back to idiom 0; otherwise later buttons and fonts
    // would come out in the larger sizes. The loop uses EXPECT and not ASSERT, so a failed check
    // still reaches this line.
    Device::current().setUserInterfaceIdiom(0, true);
}

TEST(KitStyle, AppFontNames) {
    // The first argument is bold and the second italic, which the two mixed cases below tell
    // apart. The face with neither is reached through the one-argument form.
    EXPECT_EQ(LMFont::appFontNameWithBoldItalic(true, true), "TrebuchetMS-BoldItalic");
    EXPECT_EQ(LMFont::appFontNameWithBoldItalic(true, false), "TrebuchetMS-Bold");
    EXPECT_EQ(LMFont::appFontNameWithBoldItalic(false, true), "TrebuchetMS-Italic");
    EXPECT_EQ(LMFont::appFontNameWithBold(false), "TrebuchetMS");
    EXPECT_EQ(LMFont::appFontWithSizeBold(14, true).pointSize(), 14);
}

// ----- buttons

class FixedImages : public LKButtonDelegate {
public:
    // Pictures by control state. A test changes the map between buttons to decide which states the
    // delegate has a picture for.
    std::map<unsigned, std::shared_ptr<Image>> images;
    // Ignores the type it is asked about and offers the same pictures to all, so when a button
    // shows its default picture instead, that was the button's decision and not the delegate's.
    std::shared_ptr<Image> lkButtonCustomImageForButtonState(std::int32_t, unsigned state) override {
        auto it = images.find(state);
        // Null means "no picture for this state" and sends the button to its fallback.
        return it == images.end() ? nullptr : it->second;
    }
};

TEST(KitButtons, TypedImagesAndTheirStates) {
    // Types 1 to 22 are the ones with a picture. Shared pointers are compared here, so the check
    // is for the same image object, which needs the resource manager to hand out one object per
    // name.
    for (int type = 1; type <= 22; ++type) {
        LKButton button({0, 0, 40, 40}, type);
        const std::string name = LKButton::imageNameForType(type);
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(button.imageForState(ControlStateNormal), LMResourceManager::imageNamed(name)) << type;
        EXPECT_EQ(button.imageForState(ControlStateHighlighted), LMResourceManager::imageNamed(name + "_highlighted")) << type;
    }
    // Types 12 and 22 share one default picture. They differ in whether they accept a custom one,
    // which the next test relies on.
    EXPECT_EQ(LKButton::imageNameForType(12), "icon_close");
    EXPECT_EQ(LKButton::imageNameForType(22), "icon_close");
    // The values just outside the range on both sides, and a negative one, must leave the button
    // without a picture and not read past the names.
    for (int type : {0, 23, -1}) {
        LKButton button({0, 0, 40, 40}, type);
        EXPECT_EQ(button.imageForState(ControlStateNormal), nullptr) << type;
    }
    LKButton like({0, 0, 40, 40}, 7);
    EXPECT_EQ(like.imageForState(ControlStateSelected), LMResourceManager::imageNamed("tracking_like_selected"));
    EXPECT_FLOAT_EQ(like.recommendedAspectRatio(), 1.0f);
}

TEST(KitButtons, CustomImagesOnlyForTheirTypes) {
    auto delegate = std::make_shared<FixedImages>();
    // Blank images serve as identities: the checks compare pointers, so what is in them does not
    // matter.
    auto normal = Image::create(4, 4, Image::Format::Premultiplied);
    auto highlighted = Image::create(4, 4, Image::Format::Premultiplied);
    // No entry for the selected state at first. That gap is what makes the highlighted state below
    // fall back to the normal picture although a highlighted one is on offer.
    delegate->images = {{ControlStateNormal, normal}, {ControlStateHighlighted, highlighted}};
    // Type 7 without a selected image: the highlighted state shows the normal picture.
    auto like = LKButton::buttonWithFrameButtonTypeDelegate({0, 0, 40, 40}, 7, delegate);
    EXPECT_EQ(like->imageForState(ControlStateNormal), normal);
    EXPECT_EQ(like->imageForState(ControlStateHighlighted), normal);
    // 22 takes the custom picture, 12 (the same default image) does not.
    auto close22 = LKButton::buttonWithFrameButtonTypeDelegate({0, 0, 40, 40}, 22, delegate);
    auto close12 = LKButton::buttonWithFrameButtonTypeDelegate({0, 0, 40, 40}, 12, delegate);
    EXPECT_EQ(close22->imageForState(ControlStateNormal), normal);
    EXPECT_EQ(close12->imageForState(ControlStateNormal), LMResourceManager::imageNamed("icon_close"));
    // With a selected image both states take their own.
    auto selected = Image::create(4, 4, Image::Format::Premultiplied);
    // Adding this one entry changes the rule for highlighting: the delegate's highlighted picture,
    // passed over above, is now used.
    delegate->images[ControlStateSelected] = selected;
    auto home = LKButton::buttonWithFrameButtonTypeDelegate({0, 0, 40, 40}, 1, delegate);
    EXPECT_EQ(home->imageForState(ControlStateHighlighted), highlighted);
    EXPECT_EQ(home->imageForState(ControlStateSelected), selected);
    // No normal picture from the delegate: the defaults.
    delegate->images.clear();
    auto torch = LKButton::buttonWithFrameButtonTypeDelegate({0, 0, 40, 40}, 3, delegate);
    EXPECT_EQ(torch->imageForState(ControlStateNormal), LMResourceManager::imageNamed("tracking_torch"));
}

TEST(KitButtons, TextIconTypes) {
    struct Case {
        int type;
        const char* text;
        const char* selected;
        const char* background;
        float size;
    };
    // One row per type: normal title, selected title, background image name and font size. Types 5
    // and 6 are the two whose title changes when selected; the others repeat the same text.
    const Case cases[] = {
        {0, "More", "More", "button_background_more", 13},         {1, "Log Out", "Log Out", "button_background_logout", 16},
        {2, "Join", "Join", "button_background_more", 16},         {3, "Finish", "Finish", "button_background_more", 16},
        {4, "Select", "Select", "button_background_more", 13},     {5, "Follow", "Following", "button_background_follow", 13},
        {6, "Like", "Liked!", "button_background_like", 13},       {7, "Share", "Share", "button_background_share", 13},
        {8, "Private", "Private", "button_background_private", 13}, {9, "Public", "Public", "button_background_public", 13},
        {10, "Delete", "Delete", "button_background_mynimbos_more", 13},
        {11, "Move", "Move", "button_background_mynimbos_more", 13},
        {12, "Password", "Password", "button_background_logout", 16},
        {13, "More", "More", "button_background_logout", 13},
    };
    for (const Case& c : cases) {
        auto button = LKTextIconButton::buttonWithType(c.type);
        EXPECT_EQ(button->titleForState(ControlStateNormal), c.text) << c.type;
        button->setSelected(true);
        EXPECT_EQ(button->currentTitle(), c.selected) << c.type;
        // The button is now selected and highlighted together, which is a state of its own.
        // Without a title for that combination, a selected "Liked!" would jump back to "Like"
        // while the finger is down.
        button->setHighlighted(true);
        EXPECT_EQ(button->currentTitle(), c.selected) << c.type;
        EXPECT_EQ(button->backgroundImageForState(ControlStateNormal), LMResourceManager::imageNamed(c.background)) << c.type;
        EXPECT_EQ(button->titleLabel()->font().pointSize(), c.size) << c.type;
        // 30 high, as wide as the 124 x 30 background's proportions ask.
        EXPECT_EQ(button->frame().height(), 30) << c.type;
        // 30 high times 124 / 30 gives 124. The tolerance covers the float division in the
        // proportions.
        EXPECT_NEAR(button->frame().width(), 124, 1e-4) << c.type;
        // Its title, in every state, ends before the background's icon plate (its right 28 points) and is shown
        // whole.
        for (const bool selected : {false, true}) {
            // Both titles are laid out because their widths differ: "Following" needs more room
            // than "Follow" in the same button. The button stays highlighted from above
            // throughout.
            button->setSelected(selected);
            button->layoutIfNeeded();
            const Rect title = button->titleLabel()->frame();
            // With a width of 124 the title must end by 124 - 28 = 96. As it starts after the left
            // inset of 10, about 86 points remain for the text.
            EXPECT_LE(title.maxX(), button->frame().width() - 28) << c.type << " " << button->currentTitle();
            // sizeThatFits with a generous limit gives the width the text wants when nothing holds
            // it back. A frame narrower than that would shorten the title; half a point is allowed
            // for rounding.
            EXPECT_GE(title.width() + 0.5f, button->titleLabel()->sizeThatFits({1000, 1000}).width)
                << c.type << " " << button->currentTitle() << " is cut";
        }
        EXPECT_EQ(button->contentEdgeInsets(), (EdgeInsets{0, 10, 0, 0}));
        EXPECT_EQ(button->contentHorizontalAlignment(), ContentHorizontalAlignment::Left);
    }
    // A later type changes texts and images but not the font or the frame.
    auto button = LKTextIconButton::buttonWithType(4);
    // Font size and frame are settled when the button is made. Type 12 made directly has 16 points
    // in the table above, but this button began as type 4 and so keeps 13.
    button->setType(12);
    EXPECT_EQ(button->titleForState(ControlStateNormal), "Password");
    EXPECT_EQ(button->titleLabel()->font().pointSize(), 13);
}

TEST(KitButtons, TabButtonStates) {
    auto tab = std::make_shared<LKWTabButton>(Rect{0, 0, 64, 49});
    // Three different widths, so that the frame checked further down can come from the selected
    // picture alone.
    tab->normalBackgroundImage = Image::create(48, 48, Image::Format::Premultiplied);
    tab->selectedBackgroundImage = Image::create(24, 48, Image::Format::Premultiplied);
    tab->highlightedBackgroundImage = Image::create(96, 48, Image::Format::Premultiplied);
    tab->selectedTitleLabelColour = Color::black();
    // The pictures and the colour above are assigned as plain fields, so this call is needed to
    // apply them to the current state.
    tab->setPropertiesForState();
    EXPECT_EQ(tab->selectedGradientLayer()->superview(), nullptr);
    tab->setHighlighted(true);
    EXPECT_EQ(tab->backgroundImageView()->image(), tab->highlightedBackgroundImage);
    // Highlighted is still on, so the tab is now in both states, and the checks that follow show
    // that the selected picture wins over the highlighted one.
    tab->setSelected(true);
    // The selected gradient lies just above the unselected one.
    ASSERT_EQ(tab->selectedGradientLayer()->superview(), tab.get());
    EXPECT_EQ(tab->subviews()[0], tab->unselectedGradientLayer());
    EXPECT_EQ(tab->subviews()[1], tab->selectedGradientLayer());
    EXPECT_EQ(tab->backgroundImageView()->image(), tab->selectedBackgroundImage);
    EXPECT_EQ(tab->titleLabel()->textColor(), Color::black());
    tab->layoutIfNeeded();
    // The selected picture is 24 x 48. Scaled to the tab's height of 49 it is 24 / 48 * 49 = 24.5
    // wide, and centred in 64 it starts at (64 - 24.5) / 2 = 19.75.
    EXPECT_EQ(tab->backgroundImageView()->frame(), (Rect{19.75f, 0, 24.5f, 49}));
    const float line = Font::boldSystemFontOfSize(11).lineHeight();
    // The title is one line high and ends 7 points above the tab's bottom edge. The line height is
    // asked of the font because it depends on the installed face.
    EXPECT_FLOAT_EQ(tab->titleLabel()->frame().y(), 49 - line - 7);
    tab->setSelected(false);
    // The gradient leaves the view tree when the selection ends, even though the tab is still
    // highlighted.
    EXPECT_EQ(tab->selectedGradientLayer()->superview(), nullptr);
}

// A delegate that records what it hears and whether it heard it inside a touch handler.
class RecordingImageDelegate : public QXImageButtonDelegate {
public:
    std::vector<std::string> heard;
    // Set by the test around its simulated touches, so a callback can tell whether it runs while a
    // touch is being handled.
    bool insideTouch = false;
    // Once true it stays true, so one check at the end of the test covers all the touches before
    // it.
    bool heardInsideTouch = false;
    std::map<unsigned, std::shared_ptr<Image>> images;
    // Does not look at insideTouch: a press is allowed to arrive during the touch, while the two
    // tracking calls below are not.
    void imageButtonWasPressed(QXImageButton&) override { heard.push_back("pressed"); }
    std::shared_ptr<Image> imageButtonImageForState(QXImageButton&, unsigned state) override {
        auto it = images.find(state);
        return it == images.end() ? nullptr : it->second;
    }
    void imageButtonStartedTracking(QXImageButton&) override {
        heardInsideTouch |= insideTouch;
        heard.push_back("started");
    }
    void imageButtonFinishedTracking(QXImageButton&) override {
        heardInsideTouch |= insideTouch;
        heard.push_back("finished");
    }
};

TEST_F(KitClockTest, ImageButtonPressesTrackingAndPictures) {
    auto delegate = std::make_shared<RecordingImageDelegate>();
    auto normal = Image::create(2, 2, Image::Format::Premultiplied);
    auto highlighted = Image::create(2, 2, Image::Format::Premultiplied);
    delegate->images = {{ControlStateNormal, normal}, {ControlStateHighlighted, highlighted}};
    auto window = std::make_shared<Window>(Rect{0, 0, 200, 200});
    window->makeKeyAndVisible();
    auto button = QXImageButton::imageButtonWithFrameDelegate({50, 50, 50, 50}, delegate);
    button->setUseTouchUpOutside(true); // the owner's setting right after creation survives the first layout
    window->addSubview(button);
    // The first layout finishes the button's setup and fetches the normal picture. The checks
    // below need it to have run.
    window->layoutIfNeeded();
    EXPECT_TRUE(button->isSetup());
    EXPECT_TRUE(button->useTouchUpOutside());
    EXPECT_EQ(button->contents(), normal);

    struct Case {
        bool useTouchUpOutside;
        Point release;
        bool pressed;
    };
    // The button covers 50 to 100 on both axes, so (60, 60) is a release inside and (150, 150) one
    // outside. The outside release counts as a press only in the case where the owner asked for
    // it.
    for (const Case& c : {Case{false, {60, 60}, true}, Case{false, {150, 150}, false}, Case{true, {150, 150}, true}}) {
        button->setUseTouchUpOutside(c.useTouchUpOutside);
        delegate->heard.clear();
        delegate->insideTouch = true;
        // The touch begins in the middle of the button, and the highlighted picture must be there
        // as soon as this call returns, without the clock moving.
        window->sendTouch(TouchPhase::Began, {75, 75});
        EXPECT_EQ(button->contents(), highlighted);
        window->sendTouch(TouchPhase::Moved, c.release);
        window->sendTouch(TouchPhase::Ended, c.release);
        delegate->insideTouch = false;
        EXPECT_EQ(button->contents(), normal);
        // Only the press is heard inside the touch handling; tracking comes one turn later.
        EXPECT_EQ(delegate->heard, c.pressed ? std::vector<std::string>{"pressed"} : std::vector<std::string>{});
        // Moving the clock lets the deferred tracking calls run. Until then the list holds the
        // press at most, as checked just above.
        m_clock->advance(1);
        // Started and finished come as a pair whether or not the touch ended as a press, and the
        // press comes before both because it was not deferred.
        std::vector<std::string> expected = c.pressed ? std::vector<std::string>{"pressed", "started", "finished"}
                                                       : std::vector<std::string>{"started", "finished"};
        EXPECT_EQ(delegate->heard, expected);
    }
    EXPECT_FALSE(delegate->heardInsideTouch);

    // A state the delegate has no picture for keeps the previous one.
    delegate->images.erase(ControlStateHighlighted);
    button->setHighlightedAnimated(true, false);
    EXPECT_EQ(button->contents(), normal);
    // Hidden is alpha 0, animated over 0.2 s.
    button->setHiddenAnimated(true, true);
    EXPECT_TRUE(button->isHidden());
    // The button keeps its own hidden flag and leaves the view's flag false. A view that was
    // really hidden would not be drawn, and the fade could not be seen.
    EXPECT_FALSE(button->View::isHidden());
    m_clock->advance(0.1);
    // Half of the 0.2 s has passed, so the shown alpha is halfway from 1 to 0.
    EXPECT_NEAR(button->presentationAlpha(), 0.5f, 0.01f);
    // Called while the fade is still running. The button must report itself visible at once and
    // not wait for the animation to end.
    button->setHidden(false);
    EXPECT_FALSE(button->isHidden());
}

TEST_F(KitClockTest, ImageButtonCrossFadesOverItsDuration) {
    auto delegate = std::make_shared<RecordingImageDelegate>();
    // Pure red and pure blue, so that each colour channel of the mixed pixel gives the share of
    // one picture.
    delegate->images = {{ControlStateNormal, LMImage::imageWithColorSizeInColor(Color::rgba(1, 0, 0), {10, 10}, true)},
                        {ControlStateHighlighted, LMImage::imageWithColorSizeInColor(Color::rgba(0, 0, 1), {10, 10}, true)}};
    auto button = QXImageButton::imageButtonWithFrameDelegate({0, 0, 10, 10}, delegate);
    // Puts the red picture in place before the highlight, so that there is something to fade from.
    button->layoutIfNeeded();
    button->setHighlightedAnimated(true, true);
    struct Step {
        double at;
        float red, blue;
    };
    // The fade takes 0.15 s: all red at 0, half and half at 0.075, all blue at 0.15. The times
    // count from the start of the test, which is also the start of the fade because nothing has
    // moved the clock before it.
    for (const Step& s : {Step{0, 1, 0}, Step{0.075, 0.5f, 0.5f}, Step{0.15, 0, 1}}) {
        at(s.at);
        const Color c = button->snapshot()->pixelAt(5, 5);
        EXPECT_NEAR(c.red, s.red, 0.02f) << s.at;
        EXPECT_NEAR(c.blue, s.blue, 0.02f) << s.at;
    }
}

TEST(KitButtons, TextButtonColours) {
    LKTextButton button({0, 0, 100, 30});
    button.setText("Go");
    EXPECT_EQ(button.text(), "Go");
    EXPECT_EQ(button.backgroundColor(), LKColor::themeColour());
    EXPECT_EQ(button.titleColorForState(ControlStateNormal), LKColor::textColour());
    button.setHighlighted(true);
    EXPECT_EQ(button.titleLabel()->textColor(), LKColor::highlightedTextColor());
    EXPECT_EQ(button.cornerRadius(), LKConfig2::buttonCornerRadius());
}

// ----- the table of the toolkit's numbers

struct NumberRow {
    std::string part;
    std::string what;
    // Result and expectation are both kept as text, so numbers, rectangles and yes/no answers fit
    // one table and are compared exactly as they are printed.
    std::string got;
    std::string expected;
};

// Reports but does not fail: it marks each row ok or FAIL, writes the table to the screens folder
// and repeats it on the console. The caller makes the assertions.
void writeTable(const std::string& file, const std::string& title, const std::vector<NumberRow>& rows) {
    std::ostringstream out;
    out << title << "\n";
    for (const auto& r : rows)
        out << (r.got == r.expected ? "ok   " : "FAIL ") << r.part << " | " << r.what << " | " << r.got << " | expected " << r.expected
            << "\n";
    std::ofstream(platform::ui::testing::screensFolder("ui_sheet") + "/" + file) << out.str();
    // Printed through "%s" because the rows are data; a percent sign in one of them must not be
    // taken for a conversion.
    std::printf("%s", out.str().c_str());
}

TEST(KitNumbers, DistancesRectanglesPathsAndLayouts) {
    std::vector<NumberRow> rows;
    // Distances and their rounding.
    const std::pair<double, const char*> distances[] = {{9.9, "<10m"},     {10, "10m"},       {47, "50m"},        {95, "0.1km"},
                                                        {347, "0.3km"},    {950, "1km"},      {12345, "10km"},    {100000, "100km"},
                                                        {100001, ">100km"}};
    // The expected texts follow rounding to one significant figure: 47 becomes 50, 347 becomes 300
    // and so 0.3km, 95 becomes 100 and so 0.1km, and 12345 becomes 10000. Both ends are pinned: 10
    // is already a number while 9.9 is "<10m", and 100000 still shows its value while 100001 is
    // ">100km".
    for (const auto& [d, text] : distances)
        rows.push_back({"distance", controlsFormat("%g m", d), LMHelpers::stringForDistance(d), text});
    // Places count from the first digit that is not zero, so the rounding also works below 1:
    // 0.0347 keeps its 3 and becomes 0.03.
    rows.push_back({"rounding", "0.0347 to 1 figure", controlsFormat("%g", LMHelpers::roundToSigFig(0.0347, 1)), "0.03"});
    rows.push_back({"rounding", "1234 to 2 figures", controlsFormat("%g", LMHelpers::roundToSigFig(1234, 2)), "1200"});
    // The distance text through the location manager: none without the user's location.
    auto& locations = LMLocationManager::sharedManager();
    // The manager is shared by the whole process, so a position left by an earlier test has to go
    // before the row that expects none.
    locations.resetForTesting();
    rows.push_back({"distance", "no user location", LMHelpers::stringForHappeningDistance(LKLocation{0, 0}).value_or("none"), "none"});
    // Updating is started first so that the manager is listening when the position is delivered on
    // the next line.
    locations.startUpdatingLocation();
    platform::LocationProvider::shared().deliverLocation({51.5, 0, 10, 0});
    // A degree of latitude is about 111 km, so 0.003 degrees is about 333 m, which rounds to 300 m
    // and shows as 0.3km.
    rows.push_back({"distance", "0.003 degrees north", LMHelpers::stringForHappeningDistance(LKLocation{51.503, 0}).value_or("none"),
                    "0.3km"});
    // The user's position is known at this point, so "none" here comes from the missing nimbo
    // position.
    rows.push_back({"distance", "no nimbo location", LMHelpers::stringForHappeningDistance(std::nullopt).value_or("none"), "none"});
    locations.resetForTesting();
    // Search results.
    auto result = LMMapSearchResult::searchResultWithJSONDictionary(nlohmann::json::parse(R"({"formatted_address": "Fiji",
        "geometry": {"location": {"lat": -17, "lng": 179},
                     "viewport": {"southwest": {"lat": -20, "lng": 170}, "northeast": {"lat": -15, "lng": -170}}}})"));
    // The viewport crosses the 180th meridian. East minus west is -170 - 170 = -340, and a full
    // turn of 360 has to be added to get the real width of 20 degrees. The height is -15 - (-20) =
    // 5.
    rows.push_back({"search result", "viewport 170 to -170", controlsFormat("%g x %g", result->region.latitudeDelta, result->region.longitudeDelta), "5 x 20"});
    // The centre is the entry's own location and not the middle of the viewport, which would be
    // -17.5, 180.
    rows.push_back({"search result", "name and centre", result->name + controlsFormat(" %g,%g", result->region.centerLatitude, result->region.centerLongitude),
                    "Fiji -17,179"});
    rows.push_back({"search result", "null entry", LMMapSearchResult::searchResultWithJSONDictionary(nullptr) ? "result" : "none", "none"});
    // Screen rectangles, on a landscape screen too.
    Screen::main().setBounds({0, 0, 568, 320}, {0, 0, 568, 300});
    // The screen is 568 x 320 here, and the portrait form swaps the sides whichever way the screen
    // is turned. The reverse direction is checked after the screen has been turned back.
    rows.push_back({"screen", "boundsPortrait in landscape", controlsRect(UIScreenLandscape::boundsPortrait(Screen::main())), "(0, 0, 320, 568)"});
    rows.push_back({"screen", "applicationFrameLandscape", controlsRect(UIScreenLandscape::applicationFrameLandscape(Screen::main())), "(0, 0, 568, 300)"});
    // Back to portrait for the next row and also for the rest of the test: the main screen is
    // shared, and the talk bubble's place further down is worked out without a view being passed
    // in.
    Screen::main().setBounds({0, 0, 320, 568}, {0, 20, 320, 548});
    rows.push_back({"screen", "boundsLandscape in portrait", controlsRect(UIScreenLandscape::boundsLandscape(Screen::main())), "(0, 0, 568, 320)"});
    // Rectangles and points.
    rows.push_back({"rects", "centred 1:1 in (0,0,200,100)", controlsRect(GraphicsUtils::rectCenteredInRectAspectRatio({0, 0, 200, 100}, 1)), "(50, 0, 100, 100)"});
    // The ratio is width over height. At 4:1 the width of 200 is the limit, giving a height of 50
    // and y = (100 - 50) / 2 = 25; at 1:1 above the height is the limit, giving a side of 100 and
    // x = 50.
    rows.push_back({"rects", "centred 4:1 in (0,0,200,100)", controlsRect(GraphicsUtils::rectCenteredInRectAspectRatio({0, 0, 200, 100}, 4)), "(0, 25, 200, 50)"});
    // No width gives the zero rectangle. Plain centring would have left y at 50.
    rows.push_back({"rects", "centred in width 0", controlsRect(GraphicsUtils::rectCenteredInRectAspectRatio({0, 0, 0, 100}, 1)), "(0, 0, 0, 0)"});
    // The point is taken as the centre of the result and not as its corner: 10 - 20 / 2 = 0 on
    // both axes.
    rows.push_back({"rects", "rectWithOrigin (10,10) 20x20", controlsRect(GraphicsUtils::rectWithOriginSize({10, 10}, {20, 20})), "(0, 0, 20, 20)"});
    rows.push_back({"rects", "centre of (10,20,30,40)", controlsFormat("%g,%g", GraphicsUtils::centerPointForRect({10, 20, 30, 40}).x,
                                                            GraphicsUtils::centerPointForRect({10, 20, 30, 40}).y), "25,40"});
    rows.push_back({"rects", "distance (0,0)-(3,4)", controlsFormat("%g", GraphicsUtils::distanceBetweenPointPoint2({0, 0}, {3, 4})), "5"});
    rows.push_back({"rects", "midpoint (0,0)-(4,2)", controlsFormat("%g,%g", GraphicsUtils::midpointBetweenPoint2({0, 0}, {4, 2}).x,
                                                         GraphicsUtils::midpointBetweenPoint2({0, 0}, {4, 2}).y), "2,1"});
    // Paths.
    rows.push_back({"paths", "polygon with 1 side", GraphicsUtils::getPolygonPathNumberOfSides({0, 0, 100, 100}, 1).isEmpty() ? "empty" : "not empty", "empty"});
    // The first corner is at the middle of the top edge, so four sides make a diamond and not an
    // upright square.
    const auto square = GraphicsUtils::getPolygonPathNumberOfSides({0, 0, 100, 100}, 4);
    // Rounded to thousandths first, because corners found with sines and cosines carry tiny errors
    // that %g would print in full.
    rows.push_back({"paths", "4 sides: first corner", controlsFormat("%g,%g", std::round(square.elements()[0].point.x * 1000) / 1000,
                                                           std::round(square.elements()[0].point.y * 1000) / 1000), "50,0"});
    // Two equal points give a line without a direction, where dividing by its length would fail.
    // The result must still be a circle: radius 5 about (20, 20) fills 15 to 25 on both axes.
    const auto dot = GraphicsUtils::roundedRectAroundLineWithPointPoint2Radius({20, 20}, {20, 20}, 5);
    const Rect dotBox = dot.boundingBox();
    rows.push_back({"paths", "capsule of equal points", controlsFormat("%.2f, %.2f, %.2f, %.2f", dotBox.x(), dotBox.y(), dotBox.width(), dotBox.height()),
                    "15.00, 15.00, 10.00, 10.00"});
    // The second probe, (26, 20), lies 6 from the centre and so just outside the radius of 5.
    rows.push_back({"paths", "capsule of equal points holds its centre", dot.containsPoint({20, 20}) && !dot.containsPoint({26, 20}) ? "yes" : "no", "yes"});
    // The ends bulge past the points by the radius, so the width is 100 + 2 * 10 = 120 and the
    // height 2 * 10 = 20.
    const auto capsule = GraphicsUtils::roundedRectAroundLineWithPointPoint2Radius({0, 0}, {100, 0}, 10);
    const Rect capsuleBox = capsule.boundingBox();
    rows.push_back({"paths", "capsule (0,0)-(100,0) r 10", controlsFormat("%.2f, %.2f, %.2f, %.2f", capsuleBox.x(), capsuleBox.y(), capsuleBox.width(), capsuleBox.height()),
                    "-10.00, -10.00, 120.00, 20.00"});
    const auto rounded = GraphicsUtils::getRoundedRectangleRadius({0, 0, 100, 50}, 10);
    // The corner's arc is centred on (10, 10). The point (1, 1) is about 12.7 away from it, more
    // than the radius of 10, so it must be cut off, while (5, 25) lies along the straight part of
    // the left side.
    rows.push_back({"paths", "rounded controlsRect corner cut", !rounded.containsPoint({1, 1}) && rounded.containsPoint({5, 25}) ? "yes" : "no", "yes"});
    const auto x = GraphicsUtils::getXPath({0, 0, 100, 100});
    const auto plus = GraphicsUtils::getPlusPath({0, 0, 100, 100});
    // The X and the plus are probed at opposite places, so swapping the two shapes would fail both
    // rows.
    rows.push_back({"paths", "X holds its diagonals, not its edges' middles",
                    x.containsPoint({20, 20}) && x.containsPoint({80, 20}) && !x.containsPoint({50, 10}) ? "yes" : "no", "yes"});
    rows.push_back({"paths", "plus holds its edges' middles, not its diagonals",
                    plus.containsPoint({50, 15}) && plus.containsPoint({15, 50}) && !plus.containsPoint({20, 20}) ? "yes" : "no", "yes"});
    const Rect xBox = x.boundingBox();
    // The arms end in arcs of radius t = 10 about (+-25, +-25): 35 points out from the centre each way.
    rows.push_back({"paths", "X extent (arm ends at w + t)", controlsFormat("%.1f, %.1f", xBox.width(), xBox.height()), "70.0, 70.0"});
    // Layouts.
    LMBlockFeaturedView block({0, 0, 300, 200});
    // Frames are set during layout, so it has to run before they are read.
    block.layoutIfNeeded();
    rows.push_back({"layout", "block panel label", controlsRect(block.registerLabel()->frame()), "(10, 50, 280, 50)"});
    // The button is 40 high and keeps the 124 x 30 proportions: 40 * 124 / 30 = 165.333 wide,
    // centred on 150. The expectation goes through the same format, so both sides are rounded
    // alike.
    rows.push_back({"layout", "block panel button", controlsRect(block.registerButton()->frame()), controlsFormat("(%g, 110, %g, 40)", 150 - 40 * 124 / 30.0 / 2, 40 * 124 / 30.0)});
    LMMyNimbosToolbar toolbar({0, 0, 320, 30});
    toolbar.setItemsAnimated({1}, false);
    toolbar.layoutIfNeeded();
    // Item 1 shows the add button alone, yet all three buttons get their places, 40 points apart
    // from the right: 285, 245, 205.
    rows.push_back({"layout", "toolbar add / edit / map x", controlsFormat("%g / %g / %g", toolbar.addButton()->frame().x(), toolbar.editModeButton()->frame().x(),
                                                               toolbar.mapModeButton()->frame().x()), "285 / 245 / 205"});
    rows.push_back({"layout", "toolbar title", controlsRect(toolbar.titleLabel()->frame()), "(5, 5, 205, 20)"});
    LMTitleView title({0, 0, 200, 44});
    title.setTitle("Hi");
    title.layoutIfNeeded();
    rows.push_back({"layout", "title view ticker", controlsRect(title.tickerTapeLabel()->frame()), "(0, 5, 200, 28)"});
    rows.push_back({"layout", "title label (text fits)", controlsRect(title.titleLabel()->frame()), "(0, 0, 200, 28)"});
    Darkener darkener({0, 0, 200, 300});
    darkener.layoutIfNeeded();
    // The 37-point spinner is centred: (200 - 37) / 2 = 81.5 and (300 - 37) / 2 = 131.5. The
    // caption starts 10 below it, at 131.5 + 37 + 10 = 178.5, and stops 10 above the bottom: 290 -
    // 178.5 = 111.5.
    rows.push_back({"layout", "darkener spinner / caption", controlsRect(darkener.spinner()->frame()) + " / " + controlsRect(darkener.caption()->frame()),
                    "(81.5, 131.5, 37, 37) / (10, 178.5, 180, 111.5)"});
    // No layout call is made here: the three frames have to be right as soon as the view is
    // constructed.
    LMHUDView hud({0, 0, 320, 568}, "Saving");
    // The square is centred on the screen: (320 - 222) / 2 = 49 and (568 - 222) / 2 = 173. The
    // other two frames are counted from the square's corner: the text takes the middle half, 111
    // high from 55.5, and the result the last third, 74 high from 148.
    rows.push_back({"layout", "HUD square / text / result", controlsRect(hud.darkSquare()->frame()) + " / " + controlsRect(hud.textView()->frame()) + " / " +
                                                               controlsRect(hud.completionTextView()->frame()),
                    "(49, 173, 222, 222) / (0, 55.5, 222, 111) / (0, 148, 222, 74)"});
    auto crumb = std::make_shared<LMBreadCrumbView>(nullptr);
    crumb->setFrame({0, 0, 300, 40});
    crumb->layoutIfNeeded();
    // Measured from the current font because the picture's y depends on its line height, so the
    // row holds for whichever face is installed.
    const float line = LKFont::fontWithSize(16).lineHeight();
    rows.push_back({"layout", "bread crumb picture", controlsRect(crumb->breadCrumb()->frame()), controlsRect({100, 7 + line - 7, 100, 20})});
    // The 240-point picture is centred in the portrait width set above: (320 - 240) / 2 = 40.
    rows.push_back({"layout", "talk bubble at the bottom (240 x 120 picture)", controlsRect(LMTalkBubble::showTalkBubbleFrame()), "(40, 383, 240, 120)"});

    // Written before the assertions, so the complete table is there to read when a row fails.
    writeTable("numbers.txt", "The toolkit's numbers: part | case | got | expected", rows);
    for (const auto& r : rows)
        EXPECT_EQ(r.got, r.expected) << r.part << ": " << r.what;
}

// ----- labels and small views

TEST(KitSmallViews, LikesAndByLabels) {
    LMLikesLabel likes;
    // Missing details and a count of 0 must look the same, and 1 takes the singular. The same
    // label goes through all four cases, so each text has to replace the one before.
    const std::pair<std::optional<LMLikeDetailsInfo>, const char*> cases[] = {
        {std::nullopt, ""}, {LMLikeDetailsInfo{0}, ""}, {LMLikeDetailsInfo{1}, "1 like"}, {LMLikeDetailsInfo{12}, "12 likes"}};
    for (const auto& [details, text] : cases) {
        likes.setLikeDetails(details);
        EXPECT_EQ(likes.text(), text);
    }
    auto by = std::make_shared<LMChannelByLabel>(Rect{0, 0, 200, 20});
    by->setChannel(std::nullopt);
    EXPECT_TRUE(by->byLabel()->isHidden());
    EXPECT_TRUE(by->ownerLabel()->isHidden());
    by->setChannel(LMChannelByInfo{true, "someone"});
    // The flag marks the channel as the user's own, and then the name that comes with it is not
    // shown.
    EXPECT_EQ(by->ownerLabel()->text(), "(by) Me");
    by->setChannel(LMChannelByInfo{false, "someone"});
    EXPECT_EQ(by->ownerLabel()->text(), "someone");
    by->layoutIfNeeded();
    // The owner's name starts where the "by" text ends, plus the spacing. The two lines below
    // check that both labels stand on the bottom edge.
    EXPECT_FLOAT_EQ(by->ownerLabel()->frame().x(), by->byLabel()->frame().width() + by->byOwnerSpacing());
    EXPECT_FLOAT_EQ(by->ownerLabel()->frame().maxY(), 20);
    EXPECT_FLOAT_EQ(by->byLabel()->frame().maxY(), 20);
}

TEST(KitSmallViews, BlockFeatureAlertTitles) {
    auto privacy = LMBlockFeatureAlertView::alertViewWithTypeAndDelegate(0, {});
    auto share = LMBlockFeatureAlertView::alertViewWithTypeAndDelegate(1, {});
    EXPECT_EQ(privacy->title(), "Change Privacy");
    EXPECT_EQ(share->title(), "Share");
    EXPECT_EQ(share->message(), "Join to unlock this feature");
    // "Cancel" comes first, so joining is button index 1 when the delegate is told.
    EXPECT_EQ(share->buttonTitles(), (std::vector<std::string>{"Cancel", "Join"}));
}

TEST(KitSmallViews, RoundedViewMasksOnlyItsRoundedCorners) {
    auto rounded = std::make_shared<LMRoundedView>(Rect{0, 0, 100, 60});
    auto content = std::make_shared<View>(Rect{0, 0, 100, 60});
    content->setBackgroundColor(Color::black());
    rounded->setContentView(content);
    // The first and third radii belong to the two corners on the left, as the pixels below show.
    // The pixel at (1, 1) is about 26 from the arc's centre (20, 20), more than the radius of 20,
    // and so is cut.
    rounded->setCornerRadius({20, 0, 20, 0});
    auto image = rounded->snapshot();
    EXPECT_LT(image->pixelAt(1, 1).alpha, 0.1f);   // top-left: rounded
    EXPECT_LT(image->pixelAt(1, 58).alpha, 0.1f);  // bottom-left: rounded
    EXPECT_GT(image->pixelAt(98, 1).alpha, 0.9f);  // top-right: square
    EXPECT_GT(image->pixelAt(98, 58).alpha, 0.9f); // bottom-right: square
    EXPECT_GT(image->pixelAt(50, 30).alpha, 0.9f);
}

TEST(KitSmallViews, BackgroundRuleAtItsOffset) {
    auto background = std::make_shared<LMBackgroundView>(Rect{0, 0, 50, 100});
    background->setOffset(44);
    auto image = background->snapshot();
    // The rule is drawn at the offset in the theme colour (75, 0, 130); four points higher the
    // background must still be plain white.
    const Color rule = image->pixelAt(25, 44);
    EXPECT_NEAR(rule.red, 75 / 255.0f, 0.02f);
    EXPECT_NEAR(rule.blue, 130 / 255.0f, 0.02f);
    EXPECT_EQ(image->pixelAt(25, 40), Color::whiteColor());
}

class RecordingToolbarDelegate : public LMMyNimbosToolbarDelegate {
public:
    std::vector<std::string> heard;
    void mapButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar&) override { heard.push_back("map"); }
    void addButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar&) override { heard.push_back("add"); }
    // Records the mode at the moment of the call, which shows that the toolbar has already
    // switched when it tells its delegate.
    void editButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar& t) override { heard.push_back(t.inEditMode() ? "edit on" : "edit off"); }
};

TEST(KitToolbar, ItemsEditModeAndPresses) {
    auto toolbar = std::make_shared<LMMyNimbosToolbar>(Rect{0, 0, 320, 30});
    auto delegate = std::make_shared<RecordingToolbarDelegate>();
    toolbar->delegate = delegate;
    struct Case {
        std::vector<int> items;
        bool map, edit, add;
    };
    // Item 0 stands for map, 1 for add and 2 for edit. The value 7 brings up the edit button just
    // as 2 does, and an empty list hides all three.
    for (const Case& c : {Case{{0, 1}, true, false, true}, Case{{2}, false, true, false}, Case{{7, 0}, true, true, false}, Case{{}, false, false, false}}) {
        // Switched on again for each case, so that an edit mode that is off afterwards was ended
        // by the new items and not by the case before.
        toolbar->setInEditMode(true);
        toolbar->setItemsAnimated(c.items, true);
        EXPECT_EQ(!toolbar->mapModeButton()->isHidden(), c.map);
        EXPECT_EQ(!toolbar->editModeButton()->isHidden(), c.edit);
        EXPECT_EQ(!toolbar->addButton()->isHidden(), c.add);
        EXPECT_EQ(toolbar->inEditMode(), c.edit); // edit mode goes with a hidden edit button
    }
    toolbar->setItemsAnimated({0, 1, 2}, false);
    // Starts from a known mode, because each press of the edit button flips it. While editing, the
    // map button is disabled; the second press enables it again, which the presses below need.
    toolbar->setInEditMode(false);
    toolbar->editButtonPressed();
    EXPECT_FALSE(toolbar->mapModeButton()->isEnabled());
    toolbar->editButtonPressed();
    EXPECT_TRUE(toolbar->mapModeButton()->isEnabled());
    toolbar->mapModeButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
    toolbar->addButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_EQ(delegate->heard, (std::vector<std::string>{"edit on", "edit off", "map", "add"}));
    EXPECT_FALSE(toolbar->mapButtonSelected()); // the screen sets the map toggle, not the toolbar
}

// ----- drawing utilities

TEST(KitImageUtilities, ResizingOrientationAndPlainImages) {
    auto upright = Image::create(4, 2, Image::Format::Premultiplied);
    // An image that is already upright comes back as the same object, without a copy.
    EXPECT_EQ(UIImageResizing::removeOrientation(upright), upright);
    auto sideways = upright->withOrientation(ImageOrientation::Right, 1);
    auto turned = UIImageResizing::removeOrientation(sideways);
    ASSERT_NE(turned, sideways);
    EXPECT_EQ(turned->orientation(), ImageOrientation::Up);
    // A quarter turn swaps the sides, so 4 x 2 becomes 2 x 4 once the rotation is in the pixels
    // and no longer in the orientation mark.
    EXPECT_EQ(turned->size(), (Size{2, 4}));

    auto grey = LMImage::imageWithColorSizeInColor(Color::rgba(1, 0, 0), {3, 2}, false);
    EXPECT_EQ(grey->format(), Image::Format::Gray);
    EXPECT_EQ(grey->bytesPerPixel(), 1);
    const Color g = grey->pixelAt(1, 1);
    // Pure red turns into its usual luma weight, 0.299, and all channels of a grey pixel read the
    // same.
    EXPECT_NEAR(g.red, 0.299f, 0.01f);
    EXPECT_EQ(g.red, g.green);
    auto colour = LMImage::imageWithColorSizeInColor(Color::rgba(1, 0, 0), {3, 2}, true);
    EXPECT_EQ(colour->format(), Image::Format::RGBX);
    EXPECT_EQ(colour->pixelAt(2, 1), Color::rgba(1, 0, 0));
    auto clear = LMImage::clearImageWithSize({5, 5});
    EXPECT_EQ(clear->pixelAt(2, 2).alpha, 0);

    // The size is in points and the last argument is pixels per point: 6 x 4 at scale 2 makes 12 x
    // 8 pixels, while size() still says 6 x 4.
    auto scaled = UIImageResizing::scaleToSizeOpaqueScale(*colour, {6, 4}, false, 2);
    EXPECT_EQ(scaled->pixelWidth(), 12);
    EXPECT_EQ(scaled->size(), (Size{6, 4}));
    EXPECT_EQ(scaled->pixelAt(6, 4), Color::rgba(1, 0, 0));

    auto view = std::make_shared<View>(Rect{0, 0, 10, 10});
    view->setBackgroundColor(Color::rgba(0, 0, 1));
    auto picture = UIImageResizing::getImageFromView(*view);
    EXPECT_EQ(picture->pixelAt(5, 5), Color::rgba(0, 0, 1));
}

TEST(KitImageUtilities, FontSizeSearch) {
    const float fits = GraphicsUtils::maxFontSizeForFontNamedSizeSampleText("Helvetica", {100, 40}, "Lumora");
    EXPECT_LT(fits, 60);
    // The search moves in half points, so its answer is a multiple of 0.5. Staying below 60 above
    // shows that the box, and not the upper limit, ended it.
    EXPECT_EQ(std::fmod(fits, 0.5f), 0);
    const Size at = Font::fontWithNameSize("Helvetica", fits).sizeOfText("Lumora");
    EXPECT_LE(at.width, 100);
    EXPECT_LE(at.height, 40);
    // Half a point more must overflow in one direction. Together with the two checks above this
    // proves the result is the largest size that fits.
    const Size above = Font::fontWithNameSize("Helvetica", fits + 0.5f).sizeOfText("Lumora");
    EXPECT_TRUE(above.width > 100 || above.height > 40);
    EXPECT_EQ(GraphicsUtils::maxFontSizeForFontNamedSizeSampleText("Helvetica", {100, 40}, ""), 60);
    // Nothing fits a zero size: the search stops at the smallest size instead of running for ever.
    EXPECT_EQ(GraphicsUtils::maxFontSizeForFontNamedSizeSampleText("Helvetica", {0, 0}, "Lumora"), 0.5f);
}

// ----- darkener

class RecordingDarkenerDelegate : public DarkenerDelegate {
public:
    // One entry per finished animation: true after showing, false after hiding.
    std::vector<bool> heard;
    void darkenerDidFinishAnimation(Darkener&, bool showing) override { heard.push_back(showing); }
};

TEST_F(KitClockTest, DarkenerShowsAndHides) {
    auto darkener = Darkener::darkenerWithFrame({0, 0, 200, 300});
    auto delegate = std::make_shared<RecordingDarkenerDelegate>();
    darkener->delegate = delegate;
    EXPECT_EQ(darkener->alpha(), 0);
    EXPECT_FALSE(darkener->spinner()->isAnimating());
    // The spinner starts with this call, but the delegate hears nothing until the fade is over. At
    // 0.25 of its 0.5 s the shown alpha is half.
    darkener->setIsShowingAnimated(true, true);
    EXPECT_TRUE(darkener->spinner()->isAnimating());
    EXPECT_TRUE(delegate->heard.empty());
    at(0.25);
    EXPECT_NEAR(darkener->presentationAlpha(), 0.5f, 0.02f);
    at(0.5);
    EXPECT_EQ(delegate->heard, std::vector<bool>{true});
    darkener->setIsShowingAnimated(false, false); // heard before the call returns
    EXPECT_EQ(delegate->heard, (std::vector<bool>{true, false}));
    EXPECT_TRUE(darkener->spinner()->isHidden());
}

// ----- alerts (one path, every button)

class RecordingAlertDelegate : public LMAlertViewDelegate {
public:
    // Clicks and dismissals are kept apart, so a choice that reported just one of the two would be
    // noticed.
    std::vector<int> clicked, dismissed;
    void alertViewClickedButtonAtIndex(LMAlertView&, int index) override { clicked.push_back(index); }
    void alertViewDidDismissWithButtonIndex(LMAlertView&, int index) override { dismissed.push_back(index); }
};

TEST_F(KitClockTest, ConfirmationAlertGivesTheChosenIndex) {
    // There has to be a key window before the alert, because the test checks that this one becomes
    // key again afterwards.
    auto main = std::make_shared<Window>();
    main->makeKeyAndVisible();
    auto delegate = std::make_shared<RecordingAlertDelegate>();
    // Both buttons are tried, the second one first, so the recorded order 1, 0 cannot come from a
    // fixed index or a simple count.
    for (int choice : {1, 0}) {
        auto alert = LMAlertView::confirmationAlertViewWithMessageDelegate("Delete this nimbo?", delegate);
        EXPECT_EQ(alert->title(), "Confirm");
        alert->show();
        ASSERT_TRUE(alert->isVisible());
        auto window = alert->alertWindow();
        EXPECT_TRUE(window->isKeyWindow());
        EXPECT_EQ(window->windowLevel(), Window::kLevelAlert);
        auto controller = alert->controller()->alert();
        // ASSERT and not EXPECT, since the lines below index into this list.
        ASSERT_EQ(controller->actionButtons().size(), 2u);
        EXPECT_EQ(controller->actionButtons()[0]->currentTitle(), "No");
        EXPECT_EQ(controller->actionButtons()[1]->currentTitle(), "Yes");
        // Converting to a null view gives window coordinates, which is what sendTouch on the
        // alert's window takes. The touch goes to the button's middle.
        const Rect f = controller->actionButtons()[choice]->convertRectToView(controller->actionButtons()[choice]->bounds(), nullptr);
        const Point p{f.midX(), f.midY()};
        window->sendTouch(TouchPhase::Began, p);
        window->sendTouch(TouchPhase::Ended, p);
        EXPECT_FALSE(alert->isVisible());
        EXPECT_TRUE(main->isKeyWindow());
        // Lets any work the dismissal has put off run before the next alert is shown and before
        // the recorded indexes are compared.
        m_clock->advance(1);
    }
    EXPECT_EQ(delegate->clicked, (std::vector<int>{1, 0}));
    EXPECT_EQ(delegate->dismissed, (std::vector<int>{1, 0}));
    // The plain alerts: one "OK".
    EXPECT_EQ(LMAlertView::networkErrorAlertView()->buttonTitles(), std::vector<std::string>{"OK"});
    EXPECT_EQ(LMAlertView::alertViewWithError("timeout")->title(), "Oops!");
    EXPECT_EQ(LMAlertView::warningAlertViewWithMessage("m")->title(), "Warning");
}

// The texts the controls show come from the kit's resource bundle: its translation for the user's language where
// it has one, the English text where it has none or its table is not well formed.
TEST(KitTexts, ControlsShowTheResourceBundlesTranslationsOrTheEnglishText) {
    platform::testing::TemporaryDirectory application;
    const std::filesystem::path lproj = std::filesystem::path(application.path()) / "LumoraKit Resources.bundle";
    std::filesystem::create_directories(lproj / "de.lproj");
    std::filesystem::create_directories(lproj / "fr.lproj");
    std::ofstream(lproj / "de.lproj/Localizable.strings") << "/* buttons */\n\"Follow\" = \"Folgen\";\n"
                                                          << "\"Following\" = \"Gefolgt\";\n\"Warning\" = \"Warnung\";\n";
    // The missing semicolon makes the whole table malformed, so the French case below has to show
    // English although the file does hold a word for "Follow".
    std::ofstream(lproj / "fr.lproj/Localizable.strings") << "\"Follow\" = \"Suivre\"\n"; // no ';'
    // Kept so that the drawn images can be put back; the bundle's path is shared by the whole
    // process.
    const std::string drawn = platform::Bundle::mainBundle().resourcePath();
    platform::Bundle::mainBundle().setResourcePath(application.path());

    struct Case {
        const char* language;
        const char* follow;
        const char* following;
        const char* warning;
    };
    const Case cases[] = {
        {"de", "Folgen", "Gefolgt", "Warnung"},
        {"fr", "Follow", "Following", "Warning"},
        {"es", "Follow", "Following", "Warning"},
    };
    // Three ways a lookup can go: a good table, a broken one, and for "es" no folder at all. The
    // keys are the English texts themselves, so a failed lookup can show its key.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        platform::Locale::setPreferredLanguagesForTesting(std::vector<std::string>{c.language});
        // Made anew after the language is set, so that its titles are looked up in that language.
        auto button = LKTextIconButton::buttonWithType(5);
        EXPECT_EQ(button->titleForState(ControlStateNormal), c.follow);
        EXPECT_EQ(button->titleForState(ControlStateSelected), c.following);
        EXPECT_EQ(LMAlertView::warningAlertViewWithMessage("m")->title(), c.warning);
    }
    // Language and path go back before the last check and the tests that follow. The loop uses
    // EXPECT, so a wrong text does not skip these lines.
    platform::Locale::setPreferredLanguagesForTesting(std::nullopt);
    platform::Bundle::mainBundle().setResourcePath(drawn);
    EXPECT_EQ(LMLocalizedString("Follow"), "Follow"); // the drawn bundle has images only
}

} // namespace
