// The audio mode's widgets: the speech bubble's sides (label frames, pictures), its placement by the device's
// orientation, its timing and delegate on the manual clock; the image button's types, pictures, labels and toggling.
// Pictures of both in build/screens/tv.

#include <gtest/gtest.h>

#include <cmath>

#include "Kit/LumoraKit/Controllers/TV/lmbutton.h"
#include "Kit/LumoraKit/Controllers/TV/talkbubble.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/foundation/clock.h"
#include "platform/ui/graphics.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/window.h"

using namespace platform::ui;

namespace {

std::string rectText(const Rect& r) {
    char text[96];
    std::snprintf(text, sizeof text, "(%g, %g, %g, %g)", r.x(), r.y(), r.width(), r.height());
    return text;
}

class TVWidgets : public ::testing::Test {
protected:
    void SetUp() override {
        useDrawnKitResources();
        platform::Clock::setCurrent(m_clock);
        m_start = m_clock->now();
        Device::current().setUserInterfaceIdiom(0);
        TalkBubble::setDeviceOrientation(0);
    }
    void TearDown() override {
        platform::Clock::setCurrent(nullptr);
        Device::current().setUserInterfaceIdiom(0);
        TalkBubble::setDeviceOrientation(0);
    }
    void at(double t) { m_clock->advanceTo(m_start + t); }
    std::shared_ptr<platform::ManualClock> m_clock = std::make_shared<platform::ManualClock>();
    double m_start = 0;
};

class RecordingDelegate : public TalkBubbleDelegate {
public:
    std::vector<std::string> heard;
    void talkBubbleWasPressed(LMTalkBubble& bubble) override {
        heard.push_back("pressed " + static_cast<TalkBubble&>(bubble).description());
    }
    void talkBubbleDidHide(LMTalkBubble& bubble) override {
        heard.push_back("hidden " + static_cast<TalkBubble&>(bubble).description());
    }
};

std::string bubbleState(const TalkBubble& bubble) {
    if (!bubble.superview())
        return "gone";
    const float a = bubble.presentationAlpha();
    char scale[16];
    const AffineTransform t = bubble.presentationTransform();
    std::snprintf(scale, sizeof scale, "%.2f", std::hypot(t.a, t.b));
    return std::string(a >= 0.999f ? "shown" : a <= 0.001f ? "invisible" : "changing") + " x" + scale;
}

// Each side: its picture and the label's frame in a 240 x 150 bubble (inset 15, or 22 left and right on the east
// and west sides, then moved off the tail); beyond 7 no picture and an empty label.
TEST_F(TVWidgets, BubbleSidesGiveThePictureAndTheLabelFrame) {
    struct Case {
        int orientation;
        const char* image;
        int leftCap, topCap;
        Rect label;
    };
    const Case cases[] = {
        {0, "talkbubble_north_flipped.png", 42, 47, {15, 20, 210, 120}},
        {1, "talkbubble_north.png", 45, 42, {15, 20, 210, 120}},
        {2, "talkbubble_south_flipped.png", 42, 30, {15, 5, 210, 120}},
        {3, "talkbubble_south.png", 45, 30, {15, 5, 210, 120}},
        {4, "talkbubble_east.png", 17, 34, {15, 15, 196, 120}},
        {5, "talkbubble_east_flipped.png", 17, 30, {15, 15, 196, 120}},
        {6, "talkbubble_west.png", 31, 34, {29, 15, 196, 120}},
        {7, "talkbubble_west_flipped.png", 31, 30, {29, 15, 196, 120}},
        {8, nullptr, 0, 0, {0, 0, 0, 0}},
        {-1, nullptr, 0, 0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        TalkBubble bubble(c.orientation, "Now watching:\nEvening News", 5, {0, 0, 240, 150}, {}, {});
        const auto* style = TalkBubble::styleForOrientation(c.orientation);
        if (c.image) {
            ASSERT_NE(style, nullptr);
            EXPECT_STREQ(style->image, c.image);
            EXPECT_EQ(style->leftCap, c.leftCap);
            EXPECT_EQ(style->topCap, c.topCap);
            EXPECT_NE(LMResourceManager::imageNamed(c.image), nullptr) << "the build draws " << c.image;
        } else {
            EXPECT_EQ(style, nullptr);
        }
        EXPECT_EQ(rectText(bubble.label()->frame()), rectText(c.label));
    }
    // The label's look, whatever the side; changing the side lays the label out again.
    TalkBubble bubble(3, "Hello", 5, {0, 0, 240, 150}, {}, {});
    EXPECT_EQ(bubble.label()->numberOfLines(), 5);
    EXPECT_EQ(bubble.label()->font().pointSize(), 18);
    EXPECT_EQ(bubble.label()->font().fontName(), LMFont::appFontWithSizeBold(18, false).fontName());
    EXPECT_EQ(bubble.label()->textAlignment(), TextAlignment::Center);
    EXPECT_EQ(bubble.description(), "TalkBubble Hello");
    EXPECT_EQ(bubble.autoHideInterval, 5);
    EXPECT_FALSE(bubble.clipsToBounds());
    bubble.setOrientation(6);
    EXPECT_EQ(rectText(bubble.label()->frame()), "(29, 15, 196, 120)");
    TalkBubble plain({0, 0, 100, 100});
    EXPECT_EQ(plain.orientation(), 0);
    EXPECT_EQ(plain.autoHideInterval, 5);
}

// showTalkBubble: the device's orientation picks the side, frame and turn (H = 548, the application frame's
// height); lying flat (5, 6) or unknown (0) falls back to the status bar's portrait.
TEST_F(TVWidgets, ShowTalkBubblePlacesTheBubbleByTheDevicesOrientation) {
    struct Case {
        int device;
        int orientation;
        Rect frame;
        float angle;
    };
    const float pi = static_cast<float>(M_PI);
    const Case cases[] = {
        {1, 3, {20, 398, 240, 150}, 0},        {2, 1, {20, 398, 240, 150}, pi},
        {3, 2, {-45, 333, 240, 150}, pi / 2},  {4, 1, {-45, 333, 240, 150}, -pi / 2},
        {0, 3, {20, 398, 240, 150}, 0},        {5, 3, {20, 398, 240, 150}, 0},
        {6, 3, {20, 398, 240, 150}, 0},
    };
    auto window = std::make_shared<Window>();
    window->makeKeyAndVisible();
    for (const Case& c : cases) {
        SCOPED_TRACE("device orientation " + std::to_string(c.device));
        TalkBubble::setDeviceOrientation(c.device);
        m_start = m_clock->now();
        auto bubble = TalkBubble::showTalkBubble("Now watching:\nEvening News");
        EXPECT_EQ(bubble->orientation(), c.orientation);
        EXPECT_EQ(bubble->superview(), window.get());
        EXPECT_EQ(bubble->autoHideInterval, 8);
        // The bubble keeps its 240 x 150 bounds; the frame it was given is the one before the turn.
        EXPECT_EQ(rectText(bubble->bounds()), "(0, 0, 240, 150)");
        const Point centre = bubble->center();
        EXPECT_EQ(rectText({centre.x - 120, centre.y - 75, 240, 150}), rectText(c.frame));
        at(0.2);
        EXPECT_EQ(bubbleState(*bubble), "shown x1.00");
        // Once grown in, the turn alone (a turn by pi and by -pi is the same turn).
        const AffineTransform t = bubble->transform();
        EXPECT_NEAR(t.a, std::cos(c.angle), 1e-5);
        EXPECT_NEAR(t.b, std::sin(c.angle), 1e-5);
        at(8.41);
        EXPECT_EQ(bubbleState(*bubble), "gone");
    }
}

// The kit bubble's timing, kept: grown in 0.1 + 0.1 s; hidden after its interval with only "hidden" heard; a tap
// gives "pressed" then "hidden", once each; interval 0 stays until tapped.
TEST_F(TVWidgets, BubbleTimingAndDelegate) {
    auto window = std::make_shared<Window>();
    window->makeKeyAndVisible();
    const Rect frame{40, 300, 240, 150};
    {
        m_start = m_clock->now();
        auto delegate = std::make_shared<RecordingDelegate>();
        auto bubble = TalkBubble::showTalkBubbleOrientationRotationAutoHideIntervalViewFrameUserInfoDelegate(
            "Timer", 3, AffineTransform(), 5, *window, frame, std::string("info"), delegate);
        EXPECT_EQ(bubbleState(*bubble), "invisible x0.10");
        at(0.1);
        EXPECT_EQ(bubbleState(*bubble), "shown x1.10");
        at(0.2);
        EXPECT_EQ(bubbleState(*bubble), "shown x1.00");
        at(5.19);
        EXPECT_EQ(bubbleState(*bubble), "shown x1.00");
        at(5.41);
        EXPECT_EQ(bubbleState(*bubble), "gone");
        EXPECT_EQ(delegate->heard, (std::vector<std::string>{"hidden TalkBubble Timer"}));
        EXPECT_EQ(std::any_cast<std::string>(bubble->userInfo), "info");
    }
    {
        m_start = m_clock->now();
        auto delegate = std::make_shared<RecordingDelegate>();
        auto bubble = TalkBubble::showTalkBubbleOrientationRotationAutoHideIntervalViewFrameUserInfoDelegate(
            "Tap", 3, AffineTransform(), 5, *window, frame, {}, delegate);
        at(1);
        window->sendTouch(TouchPhase::Began, {160, 375});
        window->sendTouch(TouchPhase::Ended, {161, 375});
        at(1.21);
        EXPECT_EQ(bubbleState(*bubble), "gone");
        at(20);
        EXPECT_EQ(delegate->heard, (std::vector<std::string>{"pressed TalkBubble Tap", "hidden TalkBubble Tap"}));
    }
    {
        m_start = m_clock->now();
        auto delegate = std::make_shared<RecordingDelegate>();
        auto bubble = TalkBubble::showTalkBubbleOrientationRotationAutoHideIntervalViewFrameUserInfoDelegate(
            "Stays", 3, AffineTransform(), 0, *window, frame, {}, delegate);
        at(1000);
        EXPECT_EQ(bubbleState(*bubble), "shown x1.00");
        EXPECT_EQ(bubble->autoHideTimer(), nullptr);
        bubble->onTap();
        at(1000.21);
        EXPECT_EQ(bubbleState(*bubble), "gone");
        EXPECT_EQ(delegate->heard, (std::vector<std::string>{"pressed TalkBubble Stays", "hidden TalkBubble Stays"}));
    }
    // A bubble shown without animation is there at once and its timer is running.
    {
        m_start = m_clock->now();
        auto bubble = TalkBubble::talkBubbleWithOrientationTextAutoHideIntervalFrameUserInfoDelegate(1, "Now", 5, frame, {}, {});
        window->addSubview(bubble);
        bubble->show(false);
        EXPECT_EQ(bubbleState(*bubble), "shown x1.00");
        EXPECT_NE(bubble->autoHideTimer(), nullptr);
        bubble->resetAutoHideTimer();
        at(4.9);
        EXPECT_EQ(bubbleState(*bubble), "shown x1.00");
        at(5.3);
        EXPECT_EQ(bubbleState(*bubble), "gone");
    }
}

bool near(const Color& a, const Color& b, float tolerance) {
    return std::fabs(a.red - b.red) <= tolerance && std::fabs(a.green - b.green) <= tolerance &&
           std::fabs(a.blue - b.blue) <= tolerance;
}

// Every side drawn into an opaque picture: the body is white, the tail's side differs from the opposite side; the
// sheet is kept for people.
TEST_F(TVWidgets, BubblePicturesForEverySide) {
    const Size size{240, 150};
    auto sheetContext = std::make_unique<ImageContext>(Size{4 * 250, 2 * 160}, true, 1);
    for (int orientation = 0; orientation < 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        auto image = TalkBubble::imageForTalkBubbleWithOrientationTextSize(orientation, "Now watching:\nEvening News", size);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->pixelWidth(), 240);
        EXPECT_EQ(image->pixelHeight(), 150);
        // The body's middle (clear of the text's lines) is the balloon's white.
        EXPECT_TRUE(near(image->pixelAt(120, orientation < 2 ? 45 : orientation < 4 ? 20 : 30), Color::white(0.98f), 0.06f));
        // Beside the tail, the same place on the other side is background.
        const bool north = orientation < 2, south = orientation == 2 || orientation == 3;
        const bool east = orientation == 4 || orientation == 5;
        if (north || south) {
            const int y = north ? 4 : 146;
            const int tailX = (orientation % 2 == 0) ? 82 + 140 : 17; // flipped tails sit at the right
            int whiteOnTailSide = 0;
            for (int x = tailX - 12; x <= tailX + 12; ++x)
                whiteOnTailSide += near(image->pixelAt(std::clamp(x, 0, 239), y), Color::white(0.98f), 0.2f);
            EXPECT_GT(whiteOnTailSide, 0) << "the tail reaches the edge";
        } else {
            const int x = east ? 236 : 3;
            int white = 0;
            for (int y = 0; y < 150; ++y)
                white += near(image->pixelAt(x, y), Color::white(0.98f), 0.2f);
            EXPECT_GT(white, 0) << "the tail reaches the side";
        }
        sheetContext->context().drawImage(*image, {float(orientation % 4) * 250, float(orientation / 4) * 160, 240, 150});
    }
    ASSERT_TRUE(sheetContext->image()->writePNG(platform::ui::testing::screensFolder("tv") + "/talkbubbles.png"));
}

// The button's table: pictures and labels per type; the toggling type's on pair; other types none.
TEST_F(TVWidgets, ButtonTypesLoadTheirPicturesAndLabels) {
    struct Case {
        int type;
        const char *image, *pressed, *on, *pressedOn, *label;
    };
    const Case cases[] = {
        {0, "add.png", "add_selected.png", nullptr, nullptr, nullptr},
        {1, "cancel.png", "cancel_selected.png", nullptr, nullptr, "Cancel"},
        {2, "map.png", "map_sel.png", nullptr, nullptr, nullptr},
        {3, "newhappen.png", "newhappen_sel.png", nullptr, nullptr, "New Nimbo"},
        {4, "channel.png", "channel_sel.png", nullptr, nullptr, "Channels menu"},
        {5, "info.png", "info_sel.png", nullptr, nullptr, "Help menu"},
        {6, "facebooktwitter.png", "facebooktwitter_sel.png", nullptr, nullptr, "Share Nimbo"},
        {7, "trash.png", "trash_sel.png", nullptr, nullptr, "Delete Nimbo"},
        {8, "rating.png", "rating_sel.png", nullptr, nullptr, nullptr},
        {9, "direction.png", "direction_sel.png", nullptr, nullptr, "Directions"},
        {10, "minus.png", "minus_sel.png", nullptr, nullptr, nullptr},
        {11, "cursor.png", "cursor_selected.png", "rotate.png", "rotate_selected.png", nullptr},
        {12, "happening.png", "happening_sel.png", nullptr, nullptr, nullptr},
        {13, "screenshot.png", "screenshot_selected.png", nullptr, nullptr, nullptr},
        {14, nullptr, nullptr, nullptr, nullptr, nullptr},
        {-1, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    auto named = [](const char* name) { return name ? LMResourceManager::imageNamed(name) : nullptr; };
    auto sheet = std::make_shared<View>(Rect{0, 0, 14 * 44.0f, 3 * 44.0f});
    sheet->setBackgroundColor(Color::white(0.9f));
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        auto button = LMButton::buttonWithFrameButtonType({0, 0, 40, 40}, c.type);
        EXPECT_EQ(button->buttonType(), c.type);
        if (c.image) {
            ASSERT_NE(named(c.image), nullptr) << "the build draws " << c.image;
            ASSERT_NE(named(c.pressed), nullptr) << "the build draws " << c.pressed;
        }
        EXPECT_EQ(button->image(), named(c.image));
        EXPECT_EQ(button->selectedImage(), named(c.pressed));
        EXPECT_EQ(button->onImage(), named(c.on));
        EXPECT_EQ(button->selectedOnImage(), named(c.pressedOn));
        EXPECT_EQ(button->toggles(), c.on != nullptr);
        EXPECT_EQ(button->imageView()->image(), named(c.image));
        EXPECT_EQ(button->accessibilityLabel, c.label ? c.label : "");
        EXPECT_EQ(button->isAccessibilityElement, c.label != nullptr);
        EXPECT_EQ(button->accessibilityTraits, c.label ? "button" : "");
        EXPECT_TRUE(button->exclusiveTouch());
        if (c.type >= 0 && c.type <= 13) {
            for (int row = 0; row < 3; ++row) {
                auto shown = LMButton::buttonWithFrameButtonType({c.type * 44.0f + 2, row * 44.0f + 2, 40, 40}, c.type);
                if (row == 1)
                    shown->setHighlighted(true);
                if (row == 2)
                    shown->setOn(true);
                sheet->addSubview(shown);
            }
        }
    }
    // The plain button is type 2.
    LMButton plain({0, 0, 40, 40});
    EXPECT_EQ(plain.buttonType(), 2);
    ASSERT_TRUE(sheet->snapshotToPng(platform::ui::testing::screensFolder("tv") + "/lmbuttons.png"));
}

// Toggling: a tap flips the cursor to rotate and back, the pressed picture while the finger is down; a cancelled
// touch flips nothing; a type without on-pictures never flips and going to one clears on.
TEST_F(TVWidgets, ButtonTogglesOnTapsOnly) {
    auto window = std::make_shared<Window>();
    window->makeKeyAndVisible();
    auto button = LMButton::buttonWithFrameButtonType({100, 100, 40, 40}, LMButton::kToggleType);
    window->addSubview(button);
    int taps = 0;
    button->addTarget(ControlEventTouchUpInside, [&](Control&) { ++taps; });
    auto shown = [&] { return button->imageView()->image(); };
    auto named = [](const char* name) { return LMResourceManager::imageNamed(name); };

    EXPECT_EQ(shown(), named("cursor.png"));
    window->sendTouch(TouchPhase::Began, {120, 120});
    EXPECT_TRUE(button->isSelected());
    EXPECT_TRUE(button->isHighlighted());
    EXPECT_EQ(shown(), named("cursor_selected.png"));
    window->sendTouch(TouchPhase::Ended, {120, 120});
    EXPECT_FALSE(button->isSelected());
    EXPECT_FALSE(button->isHighlighted());
    EXPECT_TRUE(button->isOn());
    EXPECT_EQ(shown(), named("rotate.png"));
    EXPECT_EQ(taps, 1);

    window->sendTouch(TouchPhase::Began, {120, 120});
    EXPECT_EQ(shown(), named("rotate_selected.png"));
    window->sendTouch(TouchPhase::Ended, {120, 120});
    EXPECT_FALSE(button->isOn());
    EXPECT_EQ(shown(), named("cursor.png"));

    // A cancelled touch clears the pressed look and leaves on alone.
    window->sendTouch(TouchPhase::Began, {120, 120});
    window->sendTouch(TouchPhase::Cancelled, {120, 120});
    EXPECT_FALSE(button->isOn());
    EXPECT_FALSE(button->isHighlighted());
    EXPECT_EQ(shown(), named("cursor.png"));

    // On, then type 4: on is cleared and the channel picture shows; taps no longer flip.
    button->setOn(true);
    EXPECT_EQ(shown(), named("rotate.png"));
    button->setButtonType(4);
    EXPECT_FALSE(button->isOn());
    EXPECT_EQ(button->onImage(), nullptr);
    EXPECT_EQ(shown(), named("channel.png"));
    window->sendTouch(TouchPhase::Began, {120, 120});
    window->sendTouch(TouchPhase::Ended, {120, 120});
    EXPECT_FALSE(button->isOn());

    // A replaced picture shows at once; an on-picture set by hand makes any button toggle.
    auto custom = named("add.png");
    button->setImage(custom);
    EXPECT_EQ(shown(), custom);
    button->setOnImage(named("rotate.png"));
    EXPECT_TRUE(button->toggles());
    window->sendTouch(TouchPhase::Began, {120, 120});
    window->sendTouch(TouchPhase::Ended, {120, 120});
    EXPECT_TRUE(button->isOn());
    EXPECT_EQ(shown(), named("rotate.png"));
}

// Sizes: 40 on a phone, 60 on a tablet (which loads the double-size pictures), 40 when the idiom cannot be asked.
TEST_F(TVWidgets, ButtonSizeAndTabletPictures) {
    EXPECT_EQ(LMButton::defaultButtonSize(), 40);
    Device::current().setUserInterfaceIdiom(1);
    EXPECT_EQ(LMButton::defaultButtonSize(), 60);
    auto tablet = LMButton::buttonWithFrameButtonType({0, 0, 60, 60}, 0);
    ASSERT_NE(tablet->image(), nullptr);
    EXPECT_EQ(tablet->image(), LMResourceManager::imageNamed("add@2x.png"));
    EXPECT_EQ(tablet->image()->pixelWidth(), 80);
    Device::current().setUserInterfaceIdiom(1, false);
    EXPECT_EQ(LMButton::defaultButtonSize(), 40);
}

} // namespace
