// The tracking view with the real engine, headless: GL views drawn at half the refresh rate on a display link of
// the manual clock, upright screenshots, the GL-view stack, native views between GL views, coordinates.

#include "Kit/shared/LMTracker/Views/lmtrackingview.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/testsupport/onelinknimbo.h"
#include "Kit/shared/LMTracker/Views/openglview.h"
#include "core/lumora/testsupport/contentkeys.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/worldmodel/contentrecords.h"
#include "tools/detect/pngwrite.h"
#include "tools/modelbuilder/trainer.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "platform/foundation/application.h"
#include "platform/foundation/clock.h"
#include "platform/ui/testsupport/virtualdisplay.h"

namespace {

using platform::ui::Image;
using platform::ui::Point;
using platform::ui::Rect;
using platform::ui::Size;
using platform::ui::View;

// Set during static initialisation, before any test can create a Tracker and open audio. The last
// argument 0 keeps a value already in the environment, and the comma expression only gives the
// constant something to hold.
const bool kTrackingViewSilentAudio = (setenv("ALSOFT_DRIVERS", "null", 0), true);

// Only the exact value "1" turns a missing GL context into a failure; unset or anything else lets
// the tests skip.
bool requireTrackingViewGL() {
    const char* required = std::getenv("LUMORA_REQUIRE_GL");
    return required && std::string(required) == "1";
}

// A camera frame whose top half is light and bottom half dark, so that an upside-down picture shows.
struct SplitFrame {
    std::vector<std::uint8_t> luma = std::vector<std::uint8_t>(640 * 480);
    // Half as many rows as luma, each 640 bytes of interleaved pairs. 128 is neutral chroma, so
    // the picture is pure grey.
    std::vector<std::uint8_t> chroma = std::vector<std::uint8_t>(640 * 240, 128);
    SplitFrame() {
        for (int y = 0; y < 480; ++y)
            std::fill_n(luma.begin() + y * 640, 640, y < 240 ? 220 : 30);
    }
    // Passes pointers into this object's vectors with a stride of 640 bytes, so keep the object
    // alive while the frame is in use.
    TrackerCameraFrame frame(double time) const {
        return {TrackerCameraFrame::kPixelFormat420v, 640, 480, luma.data(), 640, chroma.data(), 640, time};
    }
};

namespace lm = orvanta::lumora;
namespace vt = orvanta::vision::tracking;

// A stored picture (a one-unit-wide trigger) whose nimbo covers it with a magenta image overlay, and camera frames
// that see it at a slant.
struct RecognisedPicture {
    ::lumora::tools::GreyPicture picture = ::lumora::tools::makeTestPicture(320, 240, 7);
    ::lumora::tools::GreyPicture background = ::lumora::tools::makeTestPicture(640, 480, 99);
    // Members initialise in declaration order, so picture and background must stay declared above
    // this one, which is rendered from them.
    vt::testsupport::RenderedFrame rendered = vt::testsupport::renderFrame(picture, background, 1.1, 0.2, 0.5, 1);
    std::vector<std::uint8_t> chroma = std::vector<std::uint8_t>(640 * 240, 128);

    // The ids tie the pieces together: the nimbo "n1" links trigger "w1" to overlay "o1", and the
    // image data is filed under the same overlay id and revision. The scale 1.0 / 320 makes the
    // 320-pixel-wide picture one unit wide and 240 / 320 = 0.75 high.
    void install(Tracker& tracker) const {
        const auto model = vt::testsupport::trainPictureModel(picture, true, 1.0 / 320);
        LKTrigger trigger;
        trigger.uuid = "w1";
        trigger.revisionId = "1";
        trigger.serialization = model;
        // The signature must be made over the very bytes stored as the serialization, with the
        // test key installed by this same call.
        trigger.serializationSignature = lm::testsupport::installTestContentKey().signBase64(model);
        tracker.addModel(trigger);
        LKOverlay overlay;
        overlay.uuid = "o1";
        overlay.revisionId = "1";
        overlay.augType = lm::AugmentationTypeImage;
        overlay.noPreload = true;
        tracker.addOverlay(overlay);
        // The vector starts zeroed and the loop sets only the first and third byte of each pixel,
        // so green stays 0.
        std::vector<std::uint8_t> magenta(64 * 48 * 3);
        for (std::size_t i = 0; i < magenta.size(); i += 3)
            magenta[i] = magenta[i + 2] = 255;
        tracker.insertDataForOverlayWithRevisionTarred(::lumora::tools::encodePng(64, 48, 3, magenta), "o1", "1", false);
        tracker.addNimbo(lmtest::oneLinkNimbo("n1", "w1", "o1"));
    }
    TrackerCameraFrame frame(double time) const {
        return {TrackerCameraFrame::kPixelFormat420v, 640, 480, rendered.image.pixels.data(), 640, chroma.data(), 640, time};
    }
    // The mean of the four corners. At a slant this is not exactly where the picture's middle
    // lands, but it lies inside the quadrilateral, which is all the checks need.
    Point centre() const {
        Point c;
        for (const auto& corner : rendered.corners)
            c.x += static_cast<float>(corner[0] / 4), c.y += static_cast<float>(corner[1] / 4);
        return c;
    }
};

// The camera frames have neutral chroma and so show as grey, which cannot have high red and low
// green together; only the overlay passes.
bool isMagenta(const platform::ui::Color& c) { return c.red > 0.8f && c.green < 0.3f && c.blue > 0.8f; }

// The mean of the channels, from 0 to 1; callers multiply by 255 to compare it with camera luma.
float brightness(const Image& image, int x, int y) {
    const auto c = image.pixelAt(x, y);
    return (c.red + c.green + c.blue) / 3;
}

// Gives each test a real Tracker on a temporary folder and a hand-driven clock. Tests make their
// view as a local, so it is gone before TearDown destroys the Tracker that the view points to
// without owning.
class TrackingViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_clock = std::make_shared<platform::ManualClock>(1000.0);
        // Installed before the Tracker and any display link exist, so that they start on manual
        // time.
        platform::Clock::setCurrent(m_clock);
        m_tracker = std::make_unique<Tracker>(m_disk.path(), false);
        if (!m_tracker->graphicsContext()) {
            // Both branches return from SetUp and keep the test body from running; TearDown still
            // runs.
            if (requireTrackingViewGL())
                FAIL() << "no GL context";
            GTEST_SKIP() << "no GL context";
        }
    }
    void TearDown() override {
        // The application state is process-wide. A test that stops early while in the background
        // would otherwise leave later tests there.
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
        m_tracker.reset();
        platform::Clock::setCurrent(nullptr);
    }
    // Lets the main thread handle what the graphics thread sent it.
    static void drainMain() {
        while (platform::RunLoop::main()->runOnce(0)) {
        }
    }

    // Declared first so that it is destroyed last, after the Tracker that uses its path.
    orvanta::lumora::testsupport::TempDirectory m_disk;
    std::shared_ptr<platform::ManualClock> m_clock;
    std::unique_ptr<Tracker> m_tracker;
};

TEST_F(TrackingViewTest, TwoGLViewsDrawAtHalfRateWithUprightScreenshots) {
    RecognisedPicture scene;
    scene.install(*m_tracker);
    auto view = std::make_shared<LMTrackingView>(Rect{0, 0, 640, 480}, LMTrackingView::Options{});
    view->setTracker(m_tracker.get());
    view->setNumGLViews(2);
    view->layoutIfNeeded();
    ASSERT_EQ(view->GLViews().size(), 2u);
    // The loop below expects a step every 30th of a second, so an interval of 2 means a refresh
    // every 60th.
    EXPECT_EQ(view->displayLink().frameInterval(), 2);
    m_tracker->startTracking();

    // Each 30th of a second a camera frame comes in, then the clock moves on: the steps run on the graphics
    // thread at the link's times.
    std::vector<double> stepTimes;
    const double start = platform::Clock::currentTime();
    for (int i = 0; i < 30; ++i) {
        // The frame goes in before the clock moves, so the step at the new time finds it waiting.
        m_tracker->useImageWithGyro(scene.frame(i / 30.0), nullptr);
        m_clock->advance(1.0 / 30);
        stepTimes.push_back(view->displayLink().timestamp());
    }
    // Showing and hiding are sent to the main thread, so isHidden() is only up to date once that
    // work has run.
    drainMain();
    ASSERT_EQ(stepTimes.size(), 30u);
    for (std::size_t i = 0; i < stepTimes.size(); ++i)
        EXPECT_NEAR(stepTimes[i] - start, (i + 1) / 30.0, 1e-6) << "step " << i;
    // Every colour check below needs the picture to be recognised first, so the test stops here if
    // it is not.
    ASSERT_EQ(m_tracker->getTrackedNimboIds(), std::vector<std::string>{"n1"});

    // The camera picture and the overlay are in GL view 0; GL view 1 has nothing to draw and stays hidden.
    auto glViews = view->GLViews();
    EXPECT_FALSE(glViews[0]->isHidden());
    EXPECT_TRUE(glViews[1]->isHidden());
    ASSERT_NE(glViews[0]->contents(), nullptr);
    EXPECT_EQ(glViews[0]->frameBufferWidth(), 640);
    EXPECT_EQ(glViews[0]->frameBufferHeight(), 480);

    // Upright: the overlay covers the picture where the camera saw it (rows from the top).
    const Point c = scene.centre();
    const std::string folder = platform::ui::testing::screensFolder("tracking_view");
    // Shared by the three ways of getting a picture: screenshot, getNextFrame() and the contents
    // left by a step.
    auto check = [&](const Image& image, const std::string& what) {
        EXPECT_TRUE(isMagenta(image.pixelAt(int(c.x), int(c.y)))) << what << " at the picture's centre";
        for (const auto& corner : scene.rendered.corners)
            for (const auto& [towards, inside] : {std::pair{0.85, true}, std::pair{1.15, false}}) {
                // Walks from the centre towards a corner: for a corner 100 pixels away it samples
                // at 85, which must be overlay, and at 115, which must not. Staying off the edge
                // itself avoids blended pixels.
                const int x = int(std::lround(c.x + (corner[0] - c.x) * towards));
                const int y = int(std::lround(c.y + (corner[1] - c.y) * towards));
                // A point beyond a corner can fall outside the image and is then left out.
                if (x >= 0 && y >= 0 && x < 640 && y < 480) {
                    EXPECT_EQ(isMagenta(image.pixelAt(x, y)), inside) << what << " at " << x << ", " << y;
                }
            }
        // The camera picture around it is the right way up: each background point looks like the camera's row,
        // not the mirrored one.
        int compared = 0, upright = 0;
        // A coarse grid over the left quarter: 13 rows by 7 columns, 91 candidates before the
        // filter below.
        for (int y = 0; y < 480; y += 37)
            for (int x = 0; x < 160; x += 23) {
                const int here = scene.rendered.image.pixels[std::size_t(y) * 640 + std::size_t(x)];
                const int mirrored = scene.rendered.image.pixels[std::size_t(479 - y) * 640 + std::size_t(x)];
                // Where a row and its mirror differ by less than 80 the point cannot tell upright
                // from flipped; overlay points say nothing about the camera picture.
                if (std::abs(here - mirrored) < 80 || isMagenta(image.pixelAt(x, y)))
                    continue;
                const int shown = int(std::lround(brightness(image, x, y) * 255));
                ++compared;
                // Counts the point if it is nearer its own row. With 200 here, 60 mirrored and 190
                // shown, the distances are 10 and 130. Comparing distances leaves room for small
                // changes of level in the conversion to RGB.
                upright += std::abs(shown - here) < std::abs(shown - mirrored);
            }
        // Without enough compared points the next check could pass as 0 == 0.
        EXPECT_GT(compared, 5);
        EXPECT_EQ(upright, compared) << what;
    };
    auto shot = view->takeScreenshot();
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(shot->size(), (Size{640, 480}));
    ASSERT_TRUE(shot->writePNG(folder + "/screenshot.png"));
    check(*shot, "screenshot");
    // Runs for the hidden GL view 1 as well: getNextFrame() must give the camera picture and the
    // overlay for either view number.
    for (std::size_t i = 0; i < glViews.size(); ++i) {
        auto frame = glViews[i]->getNextFrame();
        ASSERT_NE(frame, nullptr);
        ASSERT_TRUE(frame->writePNG(folder + "/glview-" + std::to_string(i) + ".png"));
        check(*frame, "GL view " + std::to_string(i));
    }
    ASSERT_TRUE(glViews[0]->contents()->writePNG(folder + "/glview-0-shown.png"));
    check(*glViews[0]->contents(), "shown");

    // A view that draws in every step stays shown while a step is under way, whatever the window draws meanwhile.
    {
        // Holding the GL view's own lock stops the step between its start and its drawing, the
        // moment in which a wrongly hidden view would be seen.
        std::unique_lock<std::mutex> drawing(glViews[0]->lock());
        std::thread step([&] { view->update(); });
        // The step's start reaches main; its drawing waits for the view.
        EXPECT_TRUE(platform::RunLoop::main()->runOnce(5));
        EXPECT_FALSE(glViews[0]->isHidden()) << "hidden while the step draws";
        // Must come before the join: the step waits for this lock, and the join waits for the
        // step.
        drawing.unlock();
        step.join();
        // Applies the step's end, which shows the views that drew and hides the others.
        drainMain();
        EXPECT_FALSE(glViews[0]->isHidden());
        EXPECT_TRUE(glViews[1]->isHidden());
    }

    // Paused: no steps.
    view->stopUpdating();
    const double before = view->displayLink().timestamp();
    // Half a second would hold 15 steps if the link were running.
    m_clock->advance(0.5);
    EXPECT_EQ(view->displayLink().timestamp(), before);
    view->close();
    EXPECT_FALSE(view->shouldRunLoop());
    EXPECT_EQ(view->runLoop(), nullptr);
    // Comes after close(), once the graphics thread has ended and no step can be using the
    // Tracker.
    m_tracker->stopTracking();
    view->setTracker(nullptr);
}

TEST_F(TrackingViewTest, FixedPlacementModesAndTheBackgroundDrawNothing) {
    auto view = std::make_shared<LMTrackingView>(Rect{0, 0, 320, 240}, LMTrackingView::Options{});
    view->setTracker(m_tracker.get());
    view->layoutIfNeeded();
    SplitFrame camera;
    m_tracker->startTracking();
    // A camera picture is available, so a hidden GL view below is due to the mode and not to a
    // lack of anything to draw.
    m_tracker->useImageWithGyro(camera.frame(0), nullptr);
    m_tracker->setTrackerMode(2);
    // Long enough for several steps, each of which must leave the view hidden.
    m_clock->advance(0.1);
    drainMain();
    EXPECT_TRUE(view->GLViews()[0]->isHidden()) << "training mode draws nothing";
    m_tracker->setTrackerMode(0);
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
    EXPECT_EQ(view->takeScreenshot(), nullptr);
    EXPECT_FALSE(view->GLViews()[0]->drawWithViewNumber(0));
    // The same view gives a picture again once active, which shows that the null came from the
    // application state.
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    auto shot = view->takeScreenshot();
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(shot->size(), (Size{320, 240})) << "the view's size";
    view->close();
    m_tracker->stopTracking();
    view->setTracker(nullptr);
}

TEST_F(TrackingViewTest, TheGLViewStackGrowsAndShrinksAndNativeViewsGoBetween) {
    auto view = std::make_shared<LMTrackingView>(Rect{0, 0, 320, 240}, LMTrackingView::Options{});
    // Paused so that no step changes what is shown while the stack is examined.
    view->stopUpdating();
    view->setTracker(m_tracker.get());
    view->layoutIfNeeded();
    auto first = view->GLViews();
    ASSERT_EQ(first.size(), 1u);
    view->setNumGLViews(1);
    EXPECT_EQ(view->GLViews(), first) << "the same count changes nothing";
    view->setNumGLViews(3);
    auto three = view->GLViews();
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0], first[0]);
    EXPECT_EQ(view->subviews().back(), three[2]) << "new views on top";

    auto native = std::make_shared<View>(Rect{0, 0, 48, 24});
    // With identity pose and perspective only the container's placement counts. The last argument,
    // 1, asks for a place directly below GL view 1.
    view->showNativeAugmentationViewWithPosePerspectiveGlViewToShadow(native, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
                                                                      {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 1);
    ASSERT_EQ(view->nativeAugViews().size(), 1u);
    auto container = view->nativeAugViews()[0];
    const auto& children = view->subviews();
    // Position in the list of subviews, which runs from back to front, so a larger index is nearer
    // the viewer.
    auto at = [&](const View* v) { return std::find_if(children.begin(), children.end(), [&](auto& c) { return c.get() == v; }) - children.begin(); };
    EXPECT_GT(at(container.get()), at(three[0].get())) << "above GL view 0";
    EXPECT_LT(at(container.get()), at(three[1].get())) << "below GL view 1";
    // The container spans -1 to 1 around the middle: 320 / 2 - 1 = 159 and 240 / 2 - 1 = 119. Its
    // transform, not its frame, enlarges it to the view.
    EXPECT_EQ(container->frame(), (Rect{159, 119, 2, 2})) << "2 x 2 points at the centre";

    view->setNumGLViews(1);
    EXPECT_EQ(view->GLViews().size(), 1u);
    // The local copy of the stack keeps the removed views alive, so they can still be asked for
    // their superview.
    EXPECT_EQ(three[1]->superview(), nullptr);
    EXPECT_EQ(three[2]->superview(), nullptr);
    view->removeNativeAugmentationView(native);
    EXPECT_TRUE(view->nativeAugViews().empty());
    EXPECT_EQ(container->superview(), nullptr);
    view->close();
    view->setTracker(nullptr);
}

TEST(TrackingViewCoordinates, NativeViewsArePlacedThroughPosePerspectiveAndTheContainer) {
    const LMTrackingView::Transform3D identity = platform::ui::HostedWidgetView::identity3D();
    // The container maps the square from -1 to 1 onto the view, y up.
    auto apply = [](const LMTrackingView::Transform3D& m, float x, float y) {
        // Column-major with z = 0, so the z column is left out; 12 and 13 hold the translation,
        // and 3, 7 and 15 give the w to divide by.
        const float w = m[3] * x + m[7] * y + m[15];
        return Point{(m[0] * x + m[4] * y + m[12]) / w, (m[1] * x + m[5] * y + m[13]) / w};
    };
    // Works out as x' = 160 + 160x and y' = 120 - 120y, so (0.5, 0.5) lands at (240, 60) and (-1,
    // -1) at the bottom left, (0, 240).
    const auto plain = LMTrackingView::nativeViewToTrackingView({320, 240}, identity, identity, identity);
    EXPECT_EQ(apply(plain, 0, 0), (Point{160, 120}));
    EXPECT_EQ(apply(plain, 0.5f, 0.5f), (Point{240, 60}));
    EXPECT_EQ(apply(plain, -1, -1), (Point{0, 240}));
    // A pose moved right by 0.5 and a perspective that halves everything (w = 2).
    auto pose = identity;
    pose[12] = 0.5f;
    auto perspective = identity;
    perspective[15] = 2;
    // The pose applies before the divide: (0, 0) becomes 0.5 / 2 = 0.25, giving 160 + 40 = 200,
    // and (1, 0) becomes 1.5 / 2 = 0.75, giving 160 + 120 = 280.
    const auto placed = LMTrackingView::nativeViewToTrackingView({320, 240}, pose, perspective, identity);
    EXPECT_EQ(apply(placed, 0, 0), (Point{200, 120}));
    EXPECT_EQ(apply(placed, 1, 0), (Point{280, 120}));

    // A hosted widget shown as a native view carries the whole chain, in the tracking view's points.
    auto view = std::make_shared<LMTrackingView>(Rect{0, 0, 320, 240}, LMTrackingView::Options{});
    // Placing native views is main-thread work that needs neither the graphics loop nor a Tracker,
    // so the loop is ended at once.
    view->close();
    auto hosted = std::make_shared<platform::ui::HostedWidgetView>(nullptr, Rect{-0.5f, -0.25f, 1, 0.5f});
    view->showNativeAugmentationViewWithPosePerspectiveGlViewToShadow(hosted, identity, identity, 0);
    // Takes points from the widget's own corner, so the frame's origin is part of the chain: (0,
    // 0) is (-0.5, -0.25) in the plane, giving 160 - 80 = 80 and 120 + 30 = 150.
    const auto& m = hosted->transform3D();
    EXPECT_EQ(apply(m, 0, 0), (Point{80, 150})) << "the widget's corner: (-0.5, -0.25) in the picture's plane";
    EXPECT_EQ(apply(m, 1, 0.5f), (Point{240, 90}));
}

TEST(TrackingViewCoordinates, ConvertBetweenViewPointsAndCameraPixels) {
    LMTrackingView view(Rect{0, 0, 568, 320}, LMTrackingView::Options{});
    view.close();
    // The 4:3 camera image fills the view's width, 568 * 3 / 4 = 426 high, which is 106 more than
    // the view. Half of that, 53 points, is cropped at the top and at the bottom.
    const Size camera = view.cameraSizeOnScreen();
    EXPECT_FLOAT_EQ(camera.width, 568);
    EXPECT_NEAR(camera.height, 426, 1e-3);
    // One pixel is 568 / 640 = 0.8875 points, so the centre is (160 + 53) / 0.8875 = 240.
    EXPECT_NEAR(view.convertViewPointToPixel({284, 160}).y, 240, 1e-3) << "the view's vertical centre";
    EXPECT_NEAR(view.convertPixelToViewPoint({0, 0}).y, -53, 1e-3) << "the crop margin";
    const Point p = view.convertViewPointToPixel(view.convertPixelToViewPoint({100, 50}));
    EXPECT_NEAR(p.x, 100, 1e-3);
    EXPECT_NEAR(p.y, 50, 1e-3);
    // A translation is only scaled; the 53-point margin must not enter, or y would come out as
    // 373.
    const Point t = view.convertPixelTranslationToViewTranslation({640, 480});
    EXPECT_NEAR(t.x, 568, 1e-3);
    EXPECT_NEAR(t.y, 426, 1e-3);
    const Rect r = view.convertViewRectToPixelRect(view.convertPixelRectToViewRect({10, 20, 30, 40}));
    EXPECT_NEAR(r.x(), 10, 1e-3);
    EXPECT_NEAR(r.height(), 40, 1e-3);
    EXPECT_NEAR(view.pixelToModelTransform()[0], 568.0f / 640, 1e-6);
    EXPECT_NEAR(view.modelToPixelTransform()[5], 480.0f / 426, 1e-3);
    struct Case {
        int orientation;
        float angle;
    };
    // Orientation 5 stands for a value without a rotation of its own and gives the identity. Sine
    // is checked along with cosine because cosine alone cannot tell a quarter turn from its
    // opposite.
    for (const Case& c : {Case{1, float(M_PI / 2)}, Case{2, float(-M_PI / 2)}, Case{3, 0}, Case{4, float(M_PI)}, Case{5, 0}}) {
        const auto m = LMTrackingView::transformForInterfaceOrientation(c.orientation);
        EXPECT_NEAR(m.a, std::cos(c.angle), 1e-6) << c.orientation;
        EXPECT_NEAR(m.b, std::sin(c.angle), 1e-6) << c.orientation;
    }
}

} // namespace
