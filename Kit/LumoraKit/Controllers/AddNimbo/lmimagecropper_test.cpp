// The image cropper on a display of the test's own. Drags go through the window's touch stream (the toolkit's one
// stream of touches, as GTK's pointer events feed it): the limits table (minimum area, minimum side, minimum and
// maximum sizes with maxWidth -1 meaning the bounds, each corner and edge dragged outward and inward, an area one
// short refused without a callback), re-centring, and the modes 0, 2 and 13 with their buttons (PNGs in
// build/screens/create).

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmimagecropper.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/window.h"

namespace {

using namespace platform::ui;

// Gives the current run loop five passes of about a millisecond, so that work a touch leaves on
// the loop can run before the test looks at the results.
void turn() {
    for (int i = 0; i < 5; ++i)
        platform::RunLoop::current()->runOnce(0.001);
}

// %g prints whole numbers without a decimal point, so a rectangle compares with a short literal
// such as (55,55,210,290). It keeps six significant digits, and a difference smaller than that
// does not show.
std::string text(const Rect& r) {
    char out[96];
    std::snprintf(out, sizeof out, "(%g,%g,%g,%g)", r.x(), r.y(), r.width(), r.height());
    return out;
}

// Keeps every reported rectangle by kind, in order of arrival, so a test can check both how often
// a message came and what it carried last. make() installs a new one with each cropper, which
// starts the counts from zero.
class Recorder : public LMImageCropperDelegate {
public:
    std::vector<Rect> adjusted, cropped, finished;
    int cancels = 0;
    void imageCropperDidAdjustRect(LMImageCropper&, const Rect& r) override { adjusted.push_back(r); }
    void imageCropperDidCropToRect(LMImageCropper&, const Rect& r) override { cropped.push_back(r); }
    void imageCropperDidFinishWithCropRect(LMImageCropper&, const Rect& r) override { finished.push_back(r); }
    void imageCropperDidCancel(LMImageCropper&) override { ++cancels; }
};

// The cropper sits 60 points down the window, so window and cropper points differ.
constexpr float kTop = 60;
// The cropper's own centre is (160, 200), which is (160, 260) in window points.
const Rect kFrame{0, kTop, 320, 400};

// Holds the window, the current cropper and its recorder for one test. The recorder has to be a
// member: the cropper keeps its delegate only weakly, so without this strong pointer the messages
// would reach nobody.
class ImageCropper : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on
        // without a display.
        ASSERT_NE(platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error), nullptr) << error;
        useDrawnKitResources();
        m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
        m_window->setBackgroundColor(Color::rgba(0.2f, 0.45f, 0.3f));
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
    }
    void TearDown() override {
        if (m_cropper)
            m_cropper->removeFromSuperview();
        m_window->setVisible(false);
        m_window.reset();
        // The idiom belongs to the one shared Device, so it is put back to 0 here; otherwise the
        // sizes used by the pad test would carry over into later tests.
        Device::current().setUserInterfaceIdiom(0);
    }
    // Replaces the current cropper, which the limits table does once per row. The old one leaves
    // the window first, so that it cannot take touches meant for the new one, and the layout is
    // run at once so that frames can be checked straight away.
    std::shared_ptr<LMImageCropper> make(unsigned mode) {
        if (m_cropper)
            m_cropper->removeFromSuperview();
        m_recorder = std::make_shared<Recorder>();
        m_cropper = LMImageCropper::create(kFrame, mode);
        m_cropper->delegate = m_recorder;
        m_window->addSubview(m_cropper);
        m_window->layoutIfNeeded();
        return m_cropper;
    }
    // A drag in cropper points: down at the first point, a move to each further one, up at the last.
    void drag(const std::vector<Point>& points) {
        // The window's stream takes window points, so (60, 200) in the cropper is sent as (60,
        // 260).
        auto window = [](Point p) { return Point{p.x, p.y + kTop}; };
        // Times must keep rising from one drag to the next. Each drag starts a second after the
        // one before, the first at 101, and its events are 0.02 s apart: with three points the
        // moves come at +0.02 and +0.04 and the release at +0.06. That leaves room for fewer than
        // 50 points in a drag.
        m_time += 1;
        m_window->sendTouch(TouchPhase::Began, window(points.front()), m_time);
        for (std::size_t i = 1; i < points.size(); ++i)
            m_window->sendTouch(TouchPhase::Moved, window(points[i]), m_time + 0.02 * double(i));
        // The finger lifts where it last was, so the release adds no movement of its own.
        m_window->sendTouch(TouchPhase::Ended, window(points.back()), m_time + 0.02 * double(points.size()));
        turn();
    }
    void savePng(const std::string& name) {
        m_window->layoutIfNeeded();
        // 0.3 s is longer than the cropper's 0.25 s fade, so a fade begun just before is over when
        // the picture is taken.
        Toolkit::pump(0.3);
        EXPECT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("create") + "/" + name));
    }

    std::shared_ptr<Window> m_window;
    std::shared_ptr<LMImageCropper> m_cropper;
    std::shared_ptr<Recorder> m_recorder;
    double m_time = 100;
};

TEST_F(ImageCropper, StartsWithItsDefaultsAndKeepsTheRectangleCentred) {
    auto cropper = make(LMImageCropper::kDefaultMode);
    // The phone inset of 55 is taken from each side: 320 - 110 = 210 and 400 - 110 = 290. The
    // area, 60,900, is below the default minimum of 65,536, which shows that the limits govern
    // drags and not the starting rectangle.
    EXPECT_EQ(text(cropper->cropRect()), "(55,55,210,290)");
    EXPECT_EQ(cropper->minWidth(), 0);
    EXPECT_EQ(cropper->minHeight(), 0);
    EXPECT_EQ(cropper->minArea(), 65536);
    EXPECT_EQ(cropper->minSingleDimension(), 128);
    EXPECT_EQ(cropper->maxWidth(), 320) << "-1 answers the bounds' width";
    EXPECT_EQ(cropper->maxHeight(), 400);
    // Any origin ends up centred; the frame picture and the four shades follow.
    cropper->setCropRect({3, 250, 200, 180});
    // The origin (3, 250) is dropped: (320 - 200) / 2 = 60 and (400 - 180) / 2 = 110. The size is
    // kept although its area of 36,000 is under the minimum, so setCropRect does not apply the
    // drag limits.
    EXPECT_EQ(text(cropper->cropRect()), "(60,110,200,180)");
    // The frame picture reaches 8 points beyond the rectangle on every side: 60 - 8 = 52, 110 - 8
    // = 102, 200 + 16 = 216 and 180 + 16 = 196.
    EXPECT_EQ(text(cropper->imageView()->frame()), "(52,102,216,196)");
    const auto& shades = cropper->backgroundViews();
    ASSERT_EQ(shades.size(), 4u);
    // The shades above and below take the full width, while the left and right ones are only as
    // tall as the rectangle. They therefore meet without overlapping, and no part is darkened
    // twice.
    EXPECT_EQ(text(shades[0]->frame()), "(0,0,320,110)");
    EXPECT_EQ(text(shades[1]->frame()), "(0,110,60,180)");
    EXPECT_EQ(text(shades[2]->frame()), "(0,290,320,110)");
    EXPECT_EQ(text(shades[3]->frame()), "(260,110,60,180)");
    // Bounds that change re-centre the stored size when it is read.
    cropper->setBounds({0, 0, 300, 300});
    EXPECT_EQ(text(cropper->cropRect()), "(50,60,200,180)");
    EXPECT_EQ(cropper->maxWidth(), 300);
}

// Checks how a finger's movement becomes a size. Away from the centre adds the whole movement to
// that dimension and towards it subtracts it; the result is raised to the minimum, then cut to the
// maximum, and last refused if the area or a side is too small. In the row where the maximum wins,
// 240 - 1 = 239 is raised to 300 and then cut to 250.
TEST_F(ImageCropper, DragLimitsTable) {
    struct Row {
        const char* what;
        float minWidth, minHeight, maxWidth, maxHeight, minArea, minSide;
        std::vector<Point> drag; // cropper points; the centre is (160, 200)
        // Width by height as %g prints them, since the origin follows from the size.
        const char* size;        // the rectangle's size afterwards
        int adjusts;             // imageCropper:didAdjustRect: heard
    };
    // Chosen before running. Every row starts from 240 x 300 (area 72,000) centred in 320 x 400.
    const float d = -1; // maxWidth / maxHeight as the defaults
    // Some rows traced: 240 + 100 = 340 is cut to the bounds' 320, which counts as an accepted
    // change. Inward by 10 and 10 gives 230 x 290 = 66,700, above 65,536; inward by 30 and 20
    // gives 210 x 280 = 58,800, and the whole move is refused, not just one dimension. With a
    // minimum of 69,600, 240 x 290 passes exactly and 69,601 refuses it; a float holds both
    // numbers exactly.
    const Row rows[] = {
        {"top-left corner outward", 0, 0, d, d, 65536, 128, {{60, 60}, {40, 30}}, "260x330", 1},
        {"top-right corner outward", 0, 0, d, d, 65536, 128, {{260, 60}, {280, 40}}, "260x320", 1},
        {"bottom-left corner outward", 0, 0, d, d, 65536, 128, {{60, 340}, {50, 370}}, "250x330", 1},
        {"bottom-right corner inward", 0, 0, d, d, 65536, 128, {{280, 350}, {270, 340}}, "230x290", 1},
        {"bottom-right corner inward below the area", 0, 0, d, d, 65536, 128, {{280, 350}, {250, 330}}, "240x300",
         0},
        {"the same with no minimum area", 0, 0, d, d, 0, 128, {{280, 350}, {250, 330}}, "210x280", 1},
        {"left edge, started left of centre, moved right narrows", 0, 0, d, d, 65536, 128, {{60, 200}, {70, 200}},
         "230x300", 1},
        {"right edge, started right of centre, moved right widens", 0, 0, d, d, 65536, 128, {{260, 200}, {280, 200}},
         "260x300", 1},
        {"top edge moved up", 0, 0, d, d, 65536, 128, {{160, 50}, {160, 30}}, "240x320", 1},
        {"bottom edge moved up shrinks", 0, 0, d, d, 65536, 128, {{160, 350}, {160, 345}}, "240x295", 1},
        {"maxWidth -1: no wider than the bounds", 0, 0, d, d, 65536, 128, {{300, 200}, {400, 200}}, "320x300", 1},
        {"maxHeight -1: no taller than the bounds", 0, 0, d, d, 65536, 128, {{160, 390}, {160, 520}}, "240x400", 1},
        {"maxWidth 250", 0, 0, 250, d, 65536, 128, {{260, 200}, {300, 200}}, "250x300", 1},
        {"minWidth raises a narrow drag", 230, 0, d, d, 0, 128, {{60, 200}, {100, 200}}, "230x300", 1},
        {"the maximum wins over the minimum", 300, 0, 250, d, 0, 128, {{60, 200}, {61, 200}}, "250x300", 1},
        {"area exactly the minimum is accepted", 0, 0, d, d, 240 * 290, 128, {{160, 350}, {160, 340}}, "240x290", 1},
        {"area one short of the minimum is refused", 0, 0, d, d, 240 * 290 + 1, 128, {{160, 350}, {160, 340}},
         "240x300", 0},
        {"side exactly 128 is accepted", 0, 0, d, d, 0, 128, {{60, 200}, {172, 200}}, "128x300", 1},
        {"side 127 is refused", 0, 0, d, d, 0, 128, {{60, 200}, {173, 200}}, "240x300", 0},
        {"moves measure from the touch-down point", 0, 0, d, d, 65536, 128, {{60, 200}, {50, 200}, {40, 200}},
         "260x300", 2},
        {"a refused move keeps the last accepted size", 0, 0, d, d, 240 * 290, 128,
         {{160, 350}, {160, 345}, {160, 330}}, "240x295", 1},
        {"a second finger is not followed", 0, 0, d, d, 65536, 128, {{60, 200}, {40, 200}}, "260x300", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Mode 0 leaves no button to take the touch. The drag of the second row begins at (260,
        // 60), which lies inside the place of a crop button, (250,0,70,70).
        auto cropper = make(0);
        cropper->setMinWidth(row.minWidth);
        cropper->setMinHeight(row.minHeight);
        cropper->setMaxWidth(row.maxWidth);
        cropper->setMaxHeight(row.maxHeight);
        cropper->setMinArea(row.minArea);
        cropper->setMinSingleDimension(row.minSide);
        cropper->setCropRect({0, 0, 240, 300});
        // This text must equal the row's name exactly. If the two differ, the row runs as a plain
        // one-finger drag, which ends at the same 260x300 and no longer tests the second finger.
        if (std::string(row.what) == "a second finger is not followed") {
            // Finger 1 comes down and moves far while finger 0 drags.
            m_time += 1;
            m_window->sendTouch(TouchPhase::Began, {60, 200 + kTop}, m_time, 0);
            // Following finger 1, which moves 60 right and 90 up from the upper right, would give
            // 300x390. Its release also comes while finger 0 is still down, and must not be
            // reported as the end of the drag.
            m_window->sendTouch(TouchPhase::Began, {250, 100 + kTop}, m_time + 0.01, 1);
            m_window->sendTouch(TouchPhase::Moved, {310, 10 + kTop}, m_time + 0.02, 1);
            m_window->sendTouch(TouchPhase::Moved, {40, 200 + kTop}, m_time + 0.03, 0);
            m_window->sendTouch(TouchPhase::Ended, {310, 10 + kTop}, m_time + 0.04, 1);
            m_window->sendTouch(TouchPhase::Ended, {40, 200 + kTop}, m_time + 0.05, 0);
            turn();
        } else {
            drag(row.drag);
        }
        const Rect r = cropper->cropRect();
        char size[32];
        std::snprintf(size, sizeof size, "%gx%g", r.width(), r.height());
        EXPECT_EQ(std::string(size), row.size);
        // The equality can be exact because the sizes are whole numbers, and their halves have an
        // exact float value.
        EXPECT_EQ(r.x(), (320 - r.width()) / 2) << "centred";
        EXPECT_EQ(r.y(), (400 - r.height()) / 2) << "centred";
        EXPECT_EQ(int(m_recorder->adjusted.size()), row.adjusts);
        // back() on an empty vector is undefined, and the rows whose move is refused leave this
        // one empty.
        if (!m_recorder->adjusted.empty()) {
            EXPECT_EQ(m_recorder->adjusted.back(), r);
        }
        // The end of every drag reports the rectangle, changed or not.
        ASSERT_EQ(m_recorder->cropped.size(), 1u);
        EXPECT_EQ(m_recorder->cropped.back(), r);
    }
}

// The finger goes 20 to the left, the width grows from 240 to 260, and because the rectangle stays
// centred the left edge moves only from 40 to 30.
TEST_F(ImageCropper, AnEdgeMovesByHalfTheFingersMovement) {
    auto cropper = make(0);
    cropper->setCropRect({0, 0, 240, 300});
    const float leftBefore = cropper->cropRect().x();
    drag({{60, 200}, {40, 200}});
    EXPECT_EQ(cropper->cropRect().x(), leftBefore - 10);
    // The point is kept in the cropper's own coordinates, not as the (60, 260) sent to the window,
    // and it can still be read after the drag.
    EXPECT_EQ(cropper->touchDownPoint(), (Point{60, 200}));
    // This is the rectangle from before the drag, with (320 - 240) / 2 = 40 and (400 - 300) / 2 =
    // 50. Accepted moves leave it alone, since every move is measured from it.
    EXPECT_EQ(text(cropper->touchDownCropRect()), "(40,50,240,300)");
    savePng("cropper_after_drag.png");
}

TEST_F(ImageCropper, ModeZeroHasNoButtonsOrLabels) {
    auto cropper = make(0);
    EXPECT_EQ(cropper->cropButton(), nullptr);
    EXPECT_EQ(cropper->closeButton(), nullptr);
    EXPECT_EQ(cropper->headerTitleLabel(), nullptr);
    EXPECT_EQ(cropper->headerSubtitleLabel(), nullptr);
    EXPECT_EQ(cropper->subviews().size(), 5u) << "four shades and the frame picture";
    // With nothing to fade, both the animated and the immediate way must pass over the absent
    // buttons and labels and add no view.
    cropper->showButtonsAnimated(false, true);
    cropper->showButtonsAnimated(true, false);
    EXPECT_EQ(cropper->subviews().size(), 5u);
    savePng("cropper_mode0.png");
}

TEST_F(ImageCropper, ModeTwoHasAGlowingCropButtonThatPulses) {
    auto cropper = make(2);
    ASSERT_NE(cropper->cropButton(), nullptr);
    EXPECT_EQ(cropper->closeButton(), nullptr);
    EXPECT_EQ(cropper->headerTitleLabel(), nullptr);
    const auto& button = cropper->cropButton();
    EXPECT_TRUE(button->glow());
    // The button sits in the top right corner: 320 - 70 = 250.
    EXPECT_EQ(text(button->frame()), "(250,0,70,70)");
    EXPECT_EQ(button->contentEdgeInsets(), (EdgeInsets{5, 20, 20, 5}));
    // The insets run top, left, bottom, right, so the picture starts at (20, 5) and is 70 - 20 - 5
    // = 45 wide and 70 - 5 - 20 = 45 tall. The odd rectangle passed in shows that the argument has
    // no effect.
    EXPECT_EQ(text(button->imageRectForContentRect({1, 2, 3, 4})), "(20,5,45,45)");
    EXPECT_EQ(button->accessibilityLabel, "Take Picture");
    const auto* pulse = button->contentsView()->contentsAnimation();
    ASSERT_NE(pulse, nullptr);
    // These compare pointers, not pixels, so they rely on imageNamed answering the same object
    // each time it is given the same name.
    EXPECT_EQ(pulse->from, LMResourceManager::imageNamed("camera_min_glow.png"));
    EXPECT_EQ(pulse->to, LMResourceManager::imageNamed("camera_max_glow.png"));
    EXPECT_EQ(pulse->duration, 1.0);
    EXPECT_TRUE(pulse->autoreverses);
    EXPECT_EQ(pulse->repeatCount, 1e9);
    // Pressed: the pressed glow picture, the pulse replaced by the 0.15 s change.
    button->setHighlighted(true);
    EXPECT_EQ(button->contentsView()->contents(), LMResourceManager::imageNamed("camera_pressed_glow.png"));
    ASSERT_NE(button->contentsView()->contentsAnimation(), nullptr);
    EXPECT_EQ(button->contentsView()->contentsAnimation()->duration, 0.15);
    button->setHighlighted(false);
    EXPECT_EQ(button->contentsView()->contentsAnimation()->duration, 1.0) << "pulsing again";
    savePng("cropper_mode2.png");
}

// Mode 13 is 8 + 4 + 1: header labels, close button, and a crop button whose two low bits are 1
// and not 2, hence one without a glow.
TEST_F(ImageCropper, ModeThirteenHasBothButtonsAndLabelsThatHideDuringADrag) {
    auto cropper = make(LMImageCropper::kDefaultMode);
    ASSERT_NE(cropper->cropButton(), nullptr);
    ASSERT_NE(cropper->closeButton(), nullptr);
    ASSERT_NE(cropper->headerTitleLabel(), nullptr);
    ASSERT_NE(cropper->headerSubtitleLabel(), nullptr);
    EXPECT_FALSE(cropper->cropButton()->glow());
    // Setting the glow off fades to the normal picture in 0.15 s; no pulse.
    const auto* change = cropper->cropButton()->contentsView()->contentsAnimation();
    // Either no animation or the short single fade is right here; a pulse would show as 1.0 s and
    // 1e9 repeats.
    if (change) {
        EXPECT_EQ(change->duration, 0.15);
        EXPECT_EQ(change->repeatCount, 1);
    }
    EXPECT_EQ(cropper->cropButton()->contentsView()->contents(), LMResourceManager::imageNamed("camera_normal.png"));
    EXPECT_EQ(text(cropper->closeButton()->frame()), "(5,5,45,45)");
    EXPECT_TRUE(cropper->closeButton()->useTouchUpOutside());
    EXPECT_EQ(cropper->closeButton()->accessibilityLabel, "Cancel");
    const Rect title = cropper->headerTitleLabel()->frame();
    EXPECT_EQ(title.x(), 70);
    EXPECT_EQ(title.y(), 10);
    // The title fills the gap between the two sides: it starts at 70 and ends at 250, where the
    // crop button begins.
    EXPECT_EQ(title.width(), 180);
    EXPECT_EQ(cropper->headerSubtitleLabel()->frame().y(), title.y() + title.height());
    EXPECT_EQ(cropper->headerTitleLabel()->font().pointSize(), 18);
    EXPECT_EQ(cropper->headerSubtitleLabel()->font().pointSize(), 14);
    cropper->headerTitleLabel()->setText("Crop your picture");
    cropper->headerSubtitleLabel()->setText("drag to resize");
    for (const auto* v : {static_cast<View*>(cropper->cropButton().get()), static_cast<View*>(cropper->closeButton().get()),
                          static_cast<View*>(cropper->headerTitleLabel().get())})
        EXPECT_FLOAT_EQ(v->alpha(), 0.8f);
    savePng("cropper_mode13.png");

    // A drag hides them (animated) and its end shows them again.
    m_time += 1;
    // The touch at (160, 350) is clear of both buttons, so the cropper itself receives it. The
    // alpha is read without running the loop: it already has its final value while the fade is
    // still to be drawn.
    m_window->sendTouch(TouchPhase::Began, {160, 350 + kTop}, m_time);
    EXPECT_FLOAT_EQ(cropper->cropButton()->alpha(), 0);
    EXPECT_FLOAT_EQ(cropper->headerSubtitleLabel()->alpha(), 0);
    m_window->sendTouch(TouchPhase::Ended, {160, 350 + kTop}, m_time + 0.1);
    EXPECT_FLOAT_EQ(cropper->closeButton()->alpha(), 0.8f);

    // The crop button reports the stored rectangle; the close button cancels, also when let go outside it.
    cropper->cropButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
    ASSERT_EQ(m_recorder->finished.size(), 1u);
    EXPECT_EQ(m_recorder->finished[0], cropper->cropRect());
    m_time += 1;
    // The finger goes down inside the close button's (5,5,45,45) and comes up far outside it. The
    // press counts only because the button also accepts a release outside.
    m_window->sendTouch(TouchPhase::Began, {20, 20 + kTop}, m_time);
    m_window->sendTouch(TouchPhase::Ended, {200, 200 + kTop}, m_time + 0.1);
    turn();
    EXPECT_EQ(m_recorder->cancels, 1);
}

TEST_F(ImageCropper, TheCloseButtonDrawsItsPressedAndNormalPicturesOnce) {
    auto cropper = make(LMImageCropper::kDefaultMode);
    auto& close = *cropper->closeButton();
    auto normal = close.imageButtonImageForState(close, ControlStateNormal);
    auto pressed = close.imageButtonImageForState(close, ControlStateHighlighted);
    ASSERT_NE(normal, nullptr);
    ASSERT_NE(pressed, nullptr);
    EXPECT_NE(normal, pressed);
    // The same pointer has to come back, which a picture drawn again would not give.
    EXPECT_EQ(close.imageButtonImageForState(close, ControlStateNormal), normal) << "kept, not drawn again";
    EXPECT_EQ(normal->size(), (Size{45, 45}));
    // The cross is lighter when pressed (white against 225 grey); outside the disc stays clear.
    const Color normalCross = normal->pixelAt(22, 22), pressedCross = pressed->pixelAt(22, 22);
    EXPECT_GT(pressedCross.red, normalCross.red);
    EXPECT_LT(normal->pixelAt(1, 1).alpha, 0.1f);
}

TEST_F(ImageCropper, APadInsetsByItsOwnMarginAndButtonSizes) {
    // The idiom must be set before make(), because the cropper takes its margin and button sizes
    // from it when it is built.
    Device::current().setUserInterfaceIdiom(1);
    auto cropper = make(LMImageCropper::kDefaultMode);
    // With the pad inset of 75, 320 - 150 = 170 and 400 - 150 = 250.
    EXPECT_EQ(text(cropper->cropRect()), "(75,75,170,250)");
    EXPECT_EQ(text(cropper->cropButton()->frame()), "(230,0,90,90)");
    EXPECT_EQ(text(cropper->closeButton()->frame()), "(5,5,65,65)");
    EXPECT_EQ(cropper->headerTitleLabel()->frame().y(), 20);
    // A device that cannot tell its idiom is taken for a phone.
    Device::current().setUserInterfaceIdiom(1, false);
    EXPECT_EQ(text(make(0)->cropRect()), "(55,55,210,290)");
}

} // namespace
