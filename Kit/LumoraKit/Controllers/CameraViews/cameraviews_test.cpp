// The camera screen's small views: the scanning motion on the manual clock, the download triangle's colours and
// shape, the pop-up's layout and messages, and a picture of each on a display of the test's own.

#include <gtest/gtest.h>

#include <cmath>

#include "Kit/LumoraKit/Controllers/CameraViews/lmgriddetailspopup.h"
#include "Kit/LumoraKit/Controllers/CameraViews/lmnimbodownloadstatus.h"
#include "Kit/LumoraKit/Controllers/CameraViews/lmscanninganimationview.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "platform/foundation/clock.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/window.h"

using namespace platform::ui;

namespace {

// Installs a manual clock as the current one before each test and clears it afterwards, so
// animations move only when a test calls advance. GoogleTest builds a new fixture object for each
// test, so no time carries over from one test to the next.
class ManualTime : public ::testing::Test {
protected:
    void SetUp() override {
        useDrawnKitResources();
        platform::Clock::setCurrent(m_clock);
    }
    void TearDown() override { platform::Clock::setCurrent(nullptr); }
    std::shared_ptr<platform::ManualClock> m_clock = std::make_shared<platform::ManualClock>();
};

// Compares red, green and blue only. Alpha is ignored, so a test that cares about it has to check
// it separately. A tolerance of 0 asks for exact equality.
bool near(const Color& a, const Color& b, float tolerance) {
    return std::fabs(a.red - b.red) <= tolerance && std::fabs(a.green - b.green) <= tolerance &&
           std::fabs(a.blue - b.blue) <= tolerance;
}

// Length of p taken as an offset from the origin. The circles rest at the origin of the scanning
// view, so this tells how far out a circle is.
float distance(Point p) { return std::hypot(p.x, p.y); }

using Scanning = ManualTime;

// Checks the curve, the seven stored animations and their attachment to the circles. Index 10 of
// the curve is sin(pi / 6) = 0.5, and index 60 is compared with a tolerance because sin(pi) does
// not come out as exactly 0 in floating point.
TEST_F(Scanning, SevenAnimationsOfSineKeyframes) {
    const auto c = LMScanningAnimationView::calculateCoefficients();
    ASSERT_EQ(c.size(), 61u);
    EXPECT_FLOAT_EQ(c[0], 0);
    EXPECT_FLOAT_EQ(c[30], 1);
    EXPECT_NEAR(c[60], 0, 1e-6);
    EXPECT_NEAR(c[10], 0.5, 1e-6);

    // The point becomes the view's origin and the expansion its width, with a fixed height of 1.
    // The circle radius, 20 here, has no part in the frame.
    LMScanningAnimationView view({150, 270}, 100, 20);
    EXPECT_EQ(view.frame(), Rect(150, 270, 100, 1));
    EXPECT_FLOAT_EQ(view.expansionRadius(), 100);
    ASSERT_EQ(view.animations().size(), 7u);
    ASSERT_EQ(view.subviews().size(), 7u);
    // s is the square root of 3. With e = 100, a corner such as (0, 2e/s) is 115.47 from the
    // centre, and (e, e/s) = (100, 57.74) has the same length, so all six outer directions are
    // equally long.
    const float s = 1.7320508f, e = 100;
    const Point directions[7] = {{0, 0}, {0, -2 * e / s}, {e, -e / s}, {e, e / s}, {0, 2 * e / s}, {-e, e / s}, {-e, -e / s}};
    for (int i = 0; i < 7; ++i) {
        const KeyframeAnimation& a = view.animations()[static_cast<std::size_t>(i)];
        SCOPED_TRACE(i);
        ASSERT_EQ(a.values.size(), 61u);
        ASSERT_EQ(a.keyTimes.size(), 61u);
        EXPECT_DOUBLE_EQ(a.duration, 1.75);
        EXPECT_TRUE(std::isinf(a.repeatCount));
        for (int j = 0; j <= 60; ++j) {
            EXPECT_NEAR(a.keyTimes[static_cast<std::size_t>(j)], j / 60.0, 1e-12);
            EXPECT_NEAR(a.values[static_cast<std::size_t>(j)].x, directions[i].x * c[static_cast<std::size_t>(j)], 1e-4);
            EXPECT_NEAR(a.values[static_cast<std::size_t>(j)].y, directions[i].y * c[static_cast<std::size_t>(j)], 1e-4);
        }
        // Each circle carries its own animation under the motion key.
        const KeyframeAnimation* attached = view.subviews()[static_cast<std::size_t>(i)]->animationForKey("circle_motion");
        ASSERT_NE(attached, nullptr);
        EXPECT_EQ(attached->values.back().x, a.values.back().x);
        // Keyframe 30 has the coefficient 1, so its value is the whole direction. The centre
        // circle is left out because its direction is zero.
        if (i > 0) {
            EXPECT_NEAR(distance(a.values[30]), 2 * e / s, 1e-3) << "outer circles lie on the hexagon";
        }
    }
}

// Samples the positions shown on screen as the manual clock moves. With an expansion of 120 the
// farthest distance is 240 / 1.732, about 138.56.
TEST_F(Scanning, CirclesBreatheOutAndBackEveryCycle) {
    LMScanningAnimationView view({0, 0}, 120, 10);
    const float full = 2 * 120 / 1.7320508f;
    auto circle = [&](int i) { return view.subviews()[static_cast<std::size_t>(i)]->presentationCenter(); };
    // Cycle starts, middles and ends over three cycles: centre at both ends, full expansion half-way; the centre
    // circle never moves.
    struct Moment {
        double at;
        float expected;
    };
    const Moment moments[] = {{0, 0}, {0.875, full}, {1.75, 0}, {1.75 + 0.875, full}, {3.5, 0}, {5.25 + 0.875, full}};
    double now = 0;
    for (const Moment& m : moments) {
        // advance takes a step and not an absolute time, so the step is the difference from the
        // moment before: going from 0.875 to 1.75 advances by 0.875.
        m_clock->advance(m.at - now);
        now = m.at;
        SCOPED_TRACE(m.at);
        EXPECT_NEAR(distance(circle(0)), 0, 1e-4);
        for (int i = 1; i < 7; ++i)
            EXPECT_NEAR(distance(circle(i)), m.expected, 0.01f);
    }
    // A quarter of the way: sin(pi/4) of the way out.
    m_clock->advance(1.75 * 0.25 + (7.0 - now));
    // The clock now reads 7.4375: four whole cycles make 7.0, and a quarter of 1.75 adds 0.4375.
    // The expected distance is 138.56 x 0.7071, about 97.98.
    EXPECT_NEAR(distance(circle(3)), full * std::sin(M_PI / 4), 0.05);
    // The model position stays at the origin.
    EXPECT_EQ(view.subviews()[3]->center(), Point(0, 0));
}

// Shows that a reset starts the motion again from the present time and not from the time the view
// was made.
TEST_F(Scanning, ResetRestartsEveryCircleTogether) {
    LMScanningAnimationView view({0, 0}, 120, 10);
    m_clock->advance(0.6);
    // At 0.6 s the circle is about 122 out, so the reset really has something to undo. Without
    // this check the zero distances below could pass on circles that had never moved.
    ASSERT_GT(distance(view.subviews()[2]->presentationCenter()), 10);
    view.resetAnimation();
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(distance(view.subviews()[static_cast<std::size_t>(i)]->presentationCenter()), 0, 1e-4);
    // Half a cycle after the reset, though the clock reads 1.475. Had the old start time been
    // kept, the circles would be only about 66 out and on their way back.
    m_clock->advance(0.875);
    for (int i = 1; i < 7; ++i)
        EXPECT_NEAR(distance(view.subviews()[static_cast<std::size_t>(i)]->presentationCenter()), 2 * 120 / 1.7320508f, 0.01f);
}

// Checks the colour table directly and then through a real drawing. Statuses 5 and -1 stand for
// values outside the table, which get the same grey as 0.
TEST(DownloadStatus, ColourByStatus) {
    struct Case {
        int status;
        Color colour;
    };
    const Case cases[] = {{0, Color::rgba(0.5f, 0.5f, 0.5f)}, {1, Color::rgba(0.8f, 0, 0.8f)}, {2, Color::rgba(0, 0.8f, 0.8f)},
                          {3, Color::rgba(0, 0.8f, 0.4f)},   {5, Color::rgba(0.5f, 0.5f, 0.5f)}, {-1, Color::rgba(0.5f, 0.5f, 0.5f)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_TRUE(near(LMNimboDownloadStatus::fillColorForStatus(c.status), c.colour, 1e-6f));
        // Drawn over white at alpha 0.8: inside the corner triangle the colour shows, outside it the white.
        auto backdrop = std::make_shared<View>(Rect(0, 0, 100, 100));
        backdrop->setBackgroundColor(Color::whiteColor());
        auto mark = std::make_shared<LMNimboDownloadStatus>(Rect(0, 0, 100, 100));
        // Set before the snapshot, because the setter stores the value without asking for a
        // redraw.
        mark->setDownloadStatus(c.status);
        EXPECT_FLOAT_EQ(mark->alpha(), 0.8f);
        backdrop->addSubview(mark);
        auto shot = backdrop->snapshot();
        // Blending at alpha 0.8 over white gives colour x 0.8 + 1 x 0.2. For status 1 the red is
        // 0.8 x 0.8 + 0.2 = 0.84 and the green is 0.2.
        const Color expected{c.colour.red * 0.8f + 0.2f, c.colour.green * 0.8f + 0.2f, c.colour.blue * 0.8f + 0.2f, 1};
        // In a box 100 wide the corners are (0, 0), (25, 0) and about (0, 43.3). At x = 3 the
        // slanted side is at y of about 38, so (3, 35) is just inside, while (30, 3) and (3, 50)
        // lie past the ends of the two straight sides.
        EXPECT_TRUE(near(shot->pixelAt(3, 3), expected, 0.02f));
        EXPECT_TRUE(near(shot->pixelAt(3, 35), expected, 0.02f));
        EXPECT_TRUE(near(shot->pixelAt(30, 3), Color::whiteColor(), 0.02f)) << "the top side is a quarter of the width";
        EXPECT_TRUE(near(shot->pixelAt(3, 50), Color::whiteColor(), 0.02f)) << "the left side is width / 2.31";
        EXPECT_TRUE(near(shot->pixelAt(50, 50), Color::whiteColor(), 0.02f));
    }
    // The path: a right triangle whose vertical side is about root 3 times its horizontal one.
    const Rect box = LMNimboDownloadStatus::trianglePath({0, 0, 40, 40}).boundingBox();
    // A width of 40 gives 40 x 0.25 = 10 across and 40 / 2.31, about 17.32, down: a ratio of about
    // 1.73.
    EXPECT_FLOAT_EQ(box.width(), 10);
    EXPECT_NEAR(box.height(), 40 / 2.31f, 1e-3);
}

// Counts the two callbacks separately, so a test can tell which of them a touch set off.
class RecordingPopUpDelegate : public GridDetailsPopUpDelegate {
public:
    int finished = 0;
    int more = 0;
    void gridDetailsPopUpViewDidFinish(LMGridDetailsPopUp&) override { ++finished; }
    void gridDetailsPopUpViewMorePressed(LMGridDetailsPopUp&) override { ++more; }
};
// Leaves the More callback to the empty body in the base class, which is how a delegate opts out
// of it.
class FinishOnlyDelegate : public GridDetailsPopUpDelegate {
public:
    int finished = 0;
    void gridDetailsPopUpViewDidFinish(LMGridDetailsPopUp&) override { ++finished; }
};

// A picture twice as wide as it is high, blue on the left and orange on the right. Orange is
// painted over the whole area first, so the blue fill has to come second.
std::shared_ptr<Image> stripes() {
    ImageContext context({200, 100}, true, 1);
    context.context().setFillColor(Color::rgba(0.9f, 0.6f, 0.1f));
    context.context().fillRect({0, 0, 200, 100});
    context.context().setFillColor(Color::rgba(0.1f, 0.3f, 0.8f));
    context.context().fillRect({0, 0, 100, 100});
    return context.image();
}

// The owner has to be set for the by-line to carry a name; the pop-up turns a missing owner into
// an empty string.
std::shared_ptr<LKChannel> ownedChannel() {
    auto channel = LKChannel::channelWithNameAndId(std::string("Harbour"), std::string("c1"));
    channel->owner = "alice";
    return channel;
}

using PopUp = ManualTime;

// Runs the same layout checks with and without a picture, since no frame may depend on the picture
// being there.
TEST_F(PopUp, LayoutWithAndWithoutPicture) {
    for (bool withImage : {true, false}) {
        SCOPED_TRACE(withImage);
        LMGridDetailsPopUp popUp({0, 0, 300, 400});
        popUp.setChannel(ownedChannel());
        if (withImage)
            popUp.setImage(stripes());
        popUp.layoutIfNeeded();
        // Layout moves the button but keeps its size, so the size read here is the one the other
        // frames were worked out from.
        const Size more = popUp.moreButton()->frame().size;
        ASSERT_GT(more.width, 0);
        ASSERT_GT(more.height, 0);
        // A margin of 5 on each side of 300 x 400 puts the picture's right edge at 295 and its
        // bottom at 395, the numbers the checks below build on.
        EXPECT_EQ(popUp.imageView()->frame(), Rect(5, 5, 290, 390));
        EXPECT_EQ(popUp.darkener()->frame(), Rect(5, 395 - more.height - 20, 290, more.height + 20));
        EXPECT_EQ(popUp.moreButton()->frame(), Rect(295 - more.width - 10, 395 - more.height - 10, more.width, more.height));
        const Rect by = popUp.byLabel()->frame();
        EXPECT_FLOAT_EQ(by.x(), 15);
        EXPECT_FLOAT_EQ(by.maxY(), 385);
        // The label starts at 15 and may be 270 - more.width wide, so it ends at 285 - more.width
        // at the latest. That is exactly the button's left edge, so the two may touch but not
        // overlap.
        EXPECT_LE(by.width(), 290 - more.width - 20);
        ASSERT_TRUE(popUp.byLabel()->channel().has_value());
        EXPECT_EQ(popUp.byLabel()->channel()->owner, "alice");
        EXPECT_EQ(popUp.activityIndicator()->center(), Point(150, 200));
        EXPECT_EQ(popUp.image() != nullptr, withImage);
        // Back to front: picture, darkener, then button and by-line above the darkener.
        const auto& order = popUp.subviews();
        auto index = [&](const View* v) {
            for (std::size_t i = 0; i < order.size(); ++i)
                if (order[i].get() == v)
                    return i;
            return order.size();
        };
        EXPECT_LT(index(popUp.imageView().get()), index(popUp.darkener().get()));
        EXPECT_LT(index(popUp.darkener().get()), index(popUp.moreButton().get()));
        EXPECT_LT(index(popUp.darkener().get()), index(popUp.byLabel().get()));
        // near leaves alpha out, so the 0.7 is compared on its own.
        EXPECT_TRUE(near(popUp.backgroundColor(), Color::black(), 0) && std::fabs(popUp.backgroundColor().alpha - 0.7f) < 1e-6f);
        EXPECT_FLOAT_EQ(popUp.darkener()->alpha(), 0.7f);
        EXPECT_EQ(popUp.imageView()->contentMode(), ContentMode::ScaleAspectFit);
    }
}

// Sends touches through a window, so that hit testing, the recognizer, the button and the delegate
// are exercised together.
TEST_F(PopUp, TapAndMoreReachTheDelegate) {
    auto window = std::make_shared<Window>(Rect(0, 0, 320, 568));
    window->makeKeyAndVisible();
    auto popUp = std::make_shared<LMGridDetailsPopUp>(Rect(10, 80, 300, 400));
    popUp->setImage(stripes());
    window->addSubview(popUp);
    // Gives the child views their frames before any touch is sent; touches are matched against
    // those frames.
    window->layoutIfNeeded();
    auto recording = std::make_shared<RecordingPopUpDelegate>();
    // The pop-up keeps only a weak reference, so the local variable is what keeps the delegate
    // alive.
    popUp->delegate = recording;
    // A tap on the picture.
    window->sendTouch(TouchPhase::Began, {100, 200});
    // The finger lifts one unit from where it landed, and that must still count as a tap. The
    // point is (90, 120) inside the pop-up, on the picture and well above the dark strip.
    window->sendTouch(TouchPhase::Ended, {101, 200});
    EXPECT_EQ(recording->finished, 1);
    m_clock->advance(1);
    // A press of "More".
    const Point more = popUp->moreButton()->convertPointToView({5, 5}, nullptr);
    // The point is 5 in from the button's top-left corner, converted to the window's coordinates,
    // which sendTouch takes.
    window->sendTouch(TouchPhase::Began, more);
    window->sendTouch(TouchPhase::Ended, more);
    EXPECT_EQ(recording->more, 1);
    // The button lies over the picture's area, so this shows that a press on it is not also taken
    // as a tap on the picture.
    EXPECT_EQ(recording->finished, 1);
    // A delegate without the More answer: the press is ignored; taps still reach it.
    auto finishOnly = std::make_shared<FinishOnlyDelegate>();
    popUp->delegate = finishOnly;
    m_clock->advance(1);
    window->sendTouch(TouchPhase::Began, more);
    window->sendTouch(TouchPhase::Ended, more);
    // The press ends in the empty base method: it is not turned into a finish, and the replaced
    // delegate hears nothing more.
    EXPECT_EQ(finishOnly->finished, 0);
    EXPECT_EQ(recording->more, 1);
}

// Shows the window on the display, photographs it into the test's folder and hides it again; null on failure.
std::shared_ptr<Image> photograph(const std::shared_ptr<Window>& window, const std::string& name) {
    if (!platform::ui::testing::showAndWait(window))
        return nullptr;
    const std::string path = platform::ui::testing::screensFolder("camera_views") + "/" + name;
    const bool written = window->screenshotToPng(path);
    // Hidden whether or not the file was written, so a failed picture leaves no window on the
    // display. The image returned is read back from the PNG, so the pixel checks cover what was
    // saved.
    window->setVisible(false);
    return written ? Image::loadPNG(path) : nullptr;
}

// Each view on a display of the test's own, photographed.
TEST(CameraViewsOnDisplay, Pictures) {
    std::string error;
    // The display has to exist before the first window is shown. On failure the message collected
    // in error is printed and the test stops.
    ASSERT_NE(platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error), nullptr) << error;
    useDrawnKitResources();

    {
        auto window = std::make_shared<Window>(Rect(0, 0, 320, 568));
        window->setBackgroundColor(Color::rgba(0.1f, 0.2f, 0.3f));
        // r is about 23.67 and the expansion about 131.6. A side circle reaches 131.6 + 23.67 =
        // 155.27 from the centre, which leaves a little under 5 of the half width of 160.
        const float r = 568.0f / 24, expansion = 320.0f / 2 - 1.2f * r;
        auto scanning = std::make_shared<LMScanningAnimationView>(Point{160 - r, 284 - r}, expansion, r);
        window->addSubview(scanning);
        auto shot = photograph(window, "scanning.png");
        ASSERT_NE(shot, nullptr);
        // The centre circle sits on the screen's centre, lighter than the backdrop.
        const Color centre = shot->pixelAt(160, 284);
        // No manual clock is installed here, so the outer circles may be anywhere on their way.
        // Only the centre circle, which stays put, and a far corner are checked.
        EXPECT_GT(centre.red, 0.4f);
        EXPECT_TRUE(near(shot->pixelAt(5, 5), Color::rgba(0.1f, 0.2f, 0.3f), 0.02f));
    }
    {
        auto window = std::make_shared<Window>(Rect(0, 0, 240, 60));
        window->setBackgroundColor(Color::whiteColor());
        // Four marks of 60 side by side fill the window's width of 240, one for each status from 0
        // to 3.
        for (int status = 0; status < 4; ++status) {
            auto mark = std::make_shared<LMNimboDownloadStatus>(Rect(float(status) * 60, 0, 60, 60));
            mark->setDownloadStatus(status);
            window->addSubview(mark);
        }
        auto shot = photograph(window, "download-status.png");
        ASSERT_NE(shot, nullptr);
        for (int status = 0; status < 4; ++status) {
            const Color c = LMNimboDownloadStatus::fillColorForStatus(status);
            // Each triangle is 15 across and about 26 down, so the point (2, 3) within a mark is
            // well inside it.
            EXPECT_TRUE(near(shot->pixelAt(status * 60 + 2, 3), Color{c.red * 0.8f + 0.2f, c.green * 0.8f + 0.2f, c.blue * 0.8f + 0.2f, 1}, 0.03f))
                << status;
        }
    }
    {
        auto window = std::make_shared<Window>(Rect(0, 0, 320, 420));
        window->setBackgroundColor(Color::whiteColor());
        auto popUp = std::make_shared<LMGridDetailsPopUp>(Rect(10, 10, 300, 400));
        popUp->setChannel(ownedChannel());
        // The picture area in the window starts at (15, 15) and is 290 x 390. The 2:1 picture is
        // fitted to 290 x 145, so it spans y from 137.5 to 282.5 and changes colour at x = 160.
        popUp->setImage(stripes());
        window->addSubview(popUp);
        auto shot = photograph(window, "grid-popup.png");
        ASSERT_NE(shot, nullptr);
        // The picture is fitted whole: its blue half on the left, orange on the right, centred vertically.
        EXPECT_TRUE(near(shot->pixelAt(60, 210), Color::rgba(0.1f, 0.3f, 0.8f), 0.05f));
        EXPECT_TRUE(near(shot->pixelAt(250, 210), Color::rgba(0.9f, 0.6f, 0.1f), 0.05f));
    }
}

} // namespace
