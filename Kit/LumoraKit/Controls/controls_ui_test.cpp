// The toolkit on a display of the test's own (Xvfb), through GTK: the sheet photographed as a person sees it, and
// real pointer input through XTest on an image button and on a confirmation alert.

#include <gtest/gtest.h>

#include <cmath>

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/testsupport/gallerysheet.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"
#include "platform/ui/window.h"

using platform::ui::testing::waitUntil;

using namespace platform::ui;
using platform::ui::testing::VirtualDisplay;

namespace {

// The helpers work on the display that SetUp stores. A fatal failure in SetUp keeps GoogleTest
// from running the test body, so the tests can use m_display without checking it for null.
class KitOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // The fixture holds the display as a plain pointer and does not free it, so it must not be
        // treated as owned by one test.
        m_display = VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
    }
    // Shows the window and waits until it is on the screen and drawn.
    void show(const std::shared_ptr<Window>& window) { ASSERT_TRUE(platform::ui::testing::showAndWait(window)); }
    // A point of a view, in screen pixels.
    void screenPoint(const Window& window, const View& view, Point p, int& x, int& y) {
        ASSERT_TRUE(platform::ui::testing::screenPointOf(window, view, p, x, y));
    }
    VirtualDisplay* m_display = nullptr;
};

// Compares channel by channel and ignores alpha; the tolerance is inclusive. With 0.05, reds of
// 0.50 and 0.54 match, but a gap of 0.06 in a single channel is enough to fail.
bool near(const Color& a, const Color& b, float tolerance) {
    return std::fabs(a.red - b.red) <= tolerance && std::fabs(a.green - b.green) <= tolerance && std::fabs(a.blue - b.blue) <= tolerance;
}

TEST_F(KitOnDisplay, SheetScreenshot) {
    GallerySheet sheet = buildGallerySheet();
    // The window takes the sheet's own frame, so the picture covers the whole sheet and nothing
    // else.
    auto window = std::make_shared<Window>(sheet.view->frame());
    window->addSubview(sheet.view);
    show(window);
    const std::string folder = platform::ui::testing::screensFolder("ui_sheet");
    const std::string path = folder + "/sheet.png";
    ASSERT_TRUE(window->screenshotToPng(path));
    ASSERT_TRUE(sheet.view->snapshotToPng(folder + "/sheet-headless.png"));
    auto shot = Image::loadPNG(path);
    ASSERT_NE(shot, nullptr);
    // The pixel lookups below use window coordinates directly as pixel indices. That holds only
    // while one point is one pixel, which this width check establishes.
    EXPECT_EQ(shot->pixelWidth(), static_cast<int>(sheet.view->frame().width()));

    auto pixel = [&](const View& view, Point p) {
        const Point w = view.convertPointToView(p, nullptr);
        return shot->pixelAt(static_cast<int>(w.x), static_cast<int>(w.y));
    };
    // Plates of the typed buttons: dark when normal, the theme colour when highlighted, orange when selected
    // (type 7 has a selected picture), the normal plate when selected without one (type 1).
    EXPECT_TRUE(near(pixel(*sheet.buttons[1][0], {5, 20}), LKColor::themeColour(), 0.05f));
    // The first index is the state (0 normal, 1 highlighted, 2 selected) and the second is the
    // button type less one, so [2][6] is type 7 when selected.
    EXPECT_TRUE(near(pixel(*sheet.buttons[2][6], {5, 20}), Color::rgba(0.95f, 0.55f, 0.1f), 0.05f));
    // Both samples come from the same picture, so this holds whatever colour the normal plate has,
    // and the tolerance can be tighter than for the fixed colours.
    EXPECT_TRUE(near(pixel(*sheet.buttons[2][0], {5, 20}), pixel(*sheet.buttons[0][0], {5, 20}), 0.02f));
    // The HUDs' squares are dark; the tick and the cross are white strokes in them.
    const Color square = pixel(*sheet.tickHUD->darkSquare(), {20, 20});
    // The sum stays under 0.9 when the channels average less than 0.3: a grey of 0.25 gives 0.75
    // and passes, one of 0.35 gives 1.05 and fails.
    EXPECT_LT(square.red + square.green + square.blue, 0.9f);
    // The rounded view: its top-left corner shows the backdrop, its top-right corner its content.
    EXPECT_FALSE(near(pixel(*sheet.rounded, {2, 2}), LKColor::themeColour(), 0.1f));
    // Pairs with the check above: a view that drew nothing would pass the top-left test, so this
    // one proves that the content is there.
    EXPECT_TRUE(near(pixel(*sheet.rounded, {147, 2}), LKColor::themeColour(), 0.05f));
    // The same sheet drawn by the view tree alone matches the display's picture.
    auto headless = Image::loadPNG(folder + "/sheet-headless.png");
    int differing = 0;
    // Steps of 7 both ways look at about one pixel in 49, which is where the 49 in the limit below
    // comes from.
    for (int y = 0; y < shot->pixelHeight(); y += 7)
        for (int x = 0; x < shot->pixelWidth(); x += 7)
            differing += !near(shot->pixelAt(x, y), headless->pixelAt(x, y), 0.1f);
    // Integer division rounds the limit down. A 320 by 490 picture gives 156800 / 49 / 100 = 32,
    // so at most 31 of its 46 * 70 = 3220 samples may differ.
    EXPECT_LT(differing, shot->pixelWidth() * shot->pixelHeight() / 49 / 100) << "more than 1% of the samples differ";
}

// Keeps the button's messages in order so that a test can compare the whole sequence, and supplies
// the two pictures. WatchedImageButton sets insideTouch; the tracking callbacks read it to tell
// whether they were called from within a touch handler.
class RecordingImageDelegate : public QXImageButtonDelegate {
public:
    std::vector<std::string> heard;
    bool insideTouch = false;
    bool heardInsideTouch = false;
    // Loaded once and handed out again on each request, so the test can compare the button's
    // contents with these very objects.
    std::shared_ptr<Image> normal = LMResourceManager::imageNamed("tracking_like");
    std::shared_ptr<Image> highlighted = LMResourceManager::imageNamed("tracking_like_highlighted");
    // Leaves heardInsideTouch alone: the one-turn delay is required of the tracking messages, not
    // of the press.
    void imageButtonWasPressed(QXImageButton&) override { heard.push_back("pressed"); }
    std::shared_ptr<Image> imageButtonImageForState(QXImageButton&, unsigned state) override {
        // The state is a set of bits, so the highlighted picture is chosen even when other bits
        // are set too.
        return state & ControlStateHighlighted ? highlighted : normal;
    }
    void imageButtonStartedTracking(QXImageButton&) override {
        // Once true, the flag stays true, so a single check after all the cases covers every one
        // of them.
        heardInsideTouch |= insideTouch;
        heard.push_back("started");
    }
    void imageButtonFinishedTracking(QXImageButton&) override {
        heardInsideTouch |= insideTouch;
        heard.push_back("finished");
    }
};

// Marks the delegate while the button handles a touch.
class WatchedImageButton : public QXImageButton {
public:
    // The delegate is also kept under its concrete type, since the touch handlers need its
    // insideTouch field.
    WatchedImageButton(Rect frame, std::shared_ptr<RecordingImageDelegate> delegate) : QXImageButton(frame, delegate), m_delegate(delegate) {}
    void touchesBegan(const Touch& t) override {
        // The flag is up exactly while the base class handles the touch. A message sent directly
        // from there sees true; one put off to a later turn sees false.
        m_delegate->insideTouch = true;
        QXImageButton::touchesBegan(t);
        m_delegate->insideTouch = false;
    }
    void touchesEnded(const Touch& t) override {
        m_delegate->insideTouch = true;
        QXImageButton::touchesEnded(t);
        m_delegate->insideTouch = false;
    }

private:
    std::shared_ptr<RecordingImageDelegate> m_delegate;
};

TEST_F(KitOnDisplay, ImageButtonReleasedInsideAndOutside) {
    auto window = std::make_shared<Window>(Rect{0, 0, 320, 568});
    window->setBackgroundColor(Color::whiteColor());
    auto delegate = std::make_shared<RecordingImageDelegate>();
    auto button = std::make_shared<WatchedImageButton>(Rect{120, 200, 80, 80}, delegate);
    window->addSubview(button);
    show(window);
    int insideX, insideY, outsideX, outsideY;
    screenPoint(*window, *button, {40, 40}, insideX, insideY);
    // The button is 80 high, so y = 240 lies 160 below its bottom edge. In the window that is
    // (160, 440), still inside its 568 points.
    screenPoint(*window, *button, {40, 240}, outsideX, outsideY);

    struct Case {
        bool useTouchUpOutside;
        bool releaseInside;
        std::vector<std::string> heard;
    };
    // A press is expected when the release is inside or touch-up-outside is on, so only the second
    // case lacks it. Started and finished frame every case.
    const Case cases[] = {
        {false, true, {"started", "pressed", "finished"}},
        {false, false, {"started", "finished"}},
        {true, true, {"started", "pressed", "finished"}},
        {true, false, {"started", "pressed", "finished"}},
    };
    for (const Case& c : cases) {
        button->setUseTouchUpOutside(c.useTouchUpOutside);
        // Must come before the press, or the messages of the previous case would count towards
        // this one.
        delegate->heard.clear();
        ASSERT_TRUE(m_display->moveTo(insideX, insideY));
        ASSERT_TRUE(m_display->press());
        ASSERT_TRUE(waitUntil([&] { return button->isHighlighted(); }, 5));
        Toolkit::pump(0.1);
        EXPECT_EQ(button->contents(), delegate->highlighted);
        if (!c.releaseInside) {
            ASSERT_TRUE(m_display->moveTo(outsideX, outsideY));
            // Lets the toolkit handle the move before the button is released.
            Toolkit::pump(0.1);
        }
        ASSERT_TRUE(m_display->release());
        ASSERT_TRUE(waitUntil([&] { return delegate->heard.size() == c.heard.size(); }, 5))
            << "touch-up-outside " << c.useTouchUpOutside << ", inside " << c.releaseInside;
        // The wait ends as soon as the expected number has arrived. These extra turns let a
        // surplus message show up in the full comparison below.
        Toolkit::pump(0.1);
        EXPECT_EQ(delegate->heard, c.heard) << "touch-up-outside " << c.useTouchUpOutside << ", inside " << c.releaseInside;
        EXPECT_FALSE(button->isHighlighted());
        EXPECT_EQ(button->contents(), delegate->normal);
    }
    EXPECT_FALSE(delegate->heardInsideTouch) << "tracking messages must come one turn later";
    window->setVisible(false);
}

class RecordingAlertDelegate : public LMAlertViewDelegate {
public:
    // A list rather than the last index, so a repeated call would be noticed.
    std::vector<int> clicked;
    void alertViewClickedButtonAtIndex(LMAlertView&, int index) override { clicked.push_back(index); }
};

TEST_F(KitOnDisplay, YesOnAConfirmationAlertIsIndexOne) {
    auto main = std::make_shared<Window>(Rect{0, 0, 320, 568});
    main->setBackgroundColor(LKColor::tableViewBackgroundColor());
    // Shown before the alert so that the end of the test can check that it is the key window
    // again.
    show(main);
    auto delegate = std::make_shared<RecordingAlertDelegate>();
    auto alert = LMAlertView::confirmationAlertViewWithMessageDelegate("Delete this nimbo?", delegate);
    alert->show();
    auto window = alert->alertWindow();
    ASSERT_NE(window, nullptr);
    int x, y;
    // Used only to learn when the window has a place on the screen; x and y are not read
    // afterwards.
    ASSERT_TRUE(waitUntil([&] { return window->screenOrigin(x, y); }, 10));
    Toolkit::pump(0.3);
    ASSERT_TRUE(window->screenshotToPng(platform::ui::testing::screensFolder("ui_alert") + "/confirmation.png"));
    const auto& buttons = alert->controller()->alert()->actionButtons();
    // Fatal on purpose, because buttons[1] is read next.
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[1]->currentTitle(), "Yes");
    int yesX, yesY;
    screenPoint(*window, *buttons[1], {buttons[1]->bounds().midX(), buttons[1]->bounds().midY()}, yesX, yesY);
    ASSERT_TRUE(m_display->click(yesX, yesY));
    ASSERT_TRUE(waitUntil([&] { return !delegate->clicked.empty(); }, 5));
    EXPECT_EQ(delegate->clicked, std::vector<int>{1});
    // Checked without further pumping: by the time the click has been heard, the alert must
    // already be gone and the main window key again.
    EXPECT_FALSE(alert->isVisible());
    EXPECT_TRUE(main->isKeyWindow());
    main->setVisible(false);
}

} // namespace
