// Web overlays on the real engine, on a display of the test's own: a page bundled with its overlay is drawn on a
// picture seen at a slant, in the found pose (its corner markers measured in the drawn frame against the pose's
// corners), follows the picture as it moves, takes a real click at a point of the picture on the element there,
// and a page that fails, leaves the allowed schemes or runs away with its script is reported once while the
// frames go on.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "Kit/shared/LMTracker/Tracker/lmaugmentationwebview.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/testsupport/onelinknimbo.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/LMTracker/Views/openglview.h"
#include "core/lumora/testsupport/contentkeys.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/testsupport/ustarwriter.h"
#include "core/lumora/worldmodel/contentrecords.h"
#include "platform/foundation/clock.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"
#include "platform/ui/window.h"
#include "tools/modelbuilder/trainer.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"

namespace {

using platform::ui::Color;
using platform::ui::Image;
using platform::ui::Rect;
using platform::ui::Toolkit;
using platform::ui::testing::waitUntil;

namespace lm = orvanta::lumora;
namespace vt = orvanta::vision::tracking;

const bool kWebOverlaySilentAudio = (setenv("ALSOFT_DRIVERS", "null", 0), true);

bool requireWebOverlayGL() {
    const char* required = std::getenv("LUMORA_REQUIRE_GL");
    return required && std::string(required) == "1";
}

// The page: white with large black text, a distinct 40-pixel marker in each corner (top left red, top right green,
// bottom right blue, bottom left yellow), two halves that record the events they get.
const char* kPage = R"(<html><head><style>
  body { margin: 0; background: white; overflow: hidden; }
  .half { position: absolute; top: 0; height: 100%; width: 50%; }
  .m { position: absolute; width: 40px; height: 40px; }
  h1 { position: absolute; top: 110px; left: 0; width: 100%; text-align: center; font: bold 80px sans-serif; margin: 0; }
</style></head><body>
<div id="left" class="half" style="left:0"></div><div id="right" class="half" style="left:50%"></div>
<h1>LUMORA</h1>
<div class="m" style="left:0;top:0;background:#ff0000"></div>
<div class="m" style="right:0;top:0;background:#00ff00"></div>
<div class="m" style="right:0;bottom:0;background:#0000ff"></div>
<div class="m" style="left:0;bottom:0;background:#ffff00"></div>
<script>
  window.got = [];
  ['left', 'right'].forEach(function(id) {
    ['mousedown', 'mouseup', 'click'].forEach(function(type) {
      document.getElementById(id).addEventListener(type, function() { window.got.push(type + ':' + id); });
    });
  });
</script></body></html>)";

// Maps the unit square onto a quad (corners for (0,0), (1,0), (1,1), (0,1)): where a point of the page is drawn.
std::array<double, 2> onQuad(const LMAugmentationWebView::Corners& q, double u, double v) {
    const double dx1 = q[1][0] - q[2][0], dx2 = q[3][0] - q[2][0], dx3 = q[0][0] - q[1][0] + q[2][0] - q[3][0];
    const double dy1 = q[1][1] - q[2][1], dy2 = q[3][1] - q[2][1], dy3 = q[0][1] - q[1][1] + q[2][1] - q[3][1];
    const double den = dx1 * dy2 - dx2 * dy1;
    const double g = (dx3 * dy2 - dx2 * dy3) / den, h = (dx1 * dy3 - dx3 * dy1) / den;
    const double a = q[1][0] - q[0][0] + g * q[1][0], b = q[3][0] - q[0][0] + h * q[3][0], c = q[0][0];
    const double d = q[1][1] - q[0][1] + g * q[1][1], e = q[3][1] - q[0][1] + h * q[3][1], f = q[0][1];
    const double w = g * u + h * v + 1;
    return {(a * u + b * v + c) / w, (d * u + e * v + f) / w};
}

// The marker colours, corner by corner.
bool isMarker(const Color& c, int corner) {
    const bool r = c.red > 0.7f, g = c.green > 0.7f, b = c.blue > 0.7f;
    const bool r0 = c.red < 0.3f, g0 = c.green < 0.3f, b0 = c.blue < 0.3f;
    switch (corner) {
    case 0:
        return r && g0 && b0;
    case 1:
        return r0 && g && b0;
    case 2:
        return r0 && g0 && b;
    default:
        return r && g && b0;
    }
}

// Each page corner as the drawn frame shows it: the marker's pixel farthest from the page's middle. How far it lies
// from where the pose puts that corner, the worst of the four; -1 when a marker is missing.
double worstCornerError(const Image& frame, const LMAugmentationWebView::Corners& placed, std::string* detail) {
    double cx = 0, cy = 0;
    for (const auto& p : placed)
        cx += p[0] / 4, cy += p[1] / 4;
    double worst = 0;
    for (int k = 0; k < 4; ++k) {
        double best = -1, bx = 0, by = 0;
        for (int y = 0; y < frame.pixelHeight(); ++y)
            for (int x = 0; x < frame.pixelWidth(); ++x)
                if (isMarker(frame.pixelAt(x, y), k)) {
                    // The pixel's outer corner towards the page corner.
                    const double px = x + (placed[k][0] > cx ? 1 : 0), py = y + (placed[k][1] > cy ? 1 : 0);
                    const double d = std::hypot(px - cx, py - cy);
                    if (d > best)
                        best = d, bx = px, by = py;
                }
        if (best < 0)
            return -1;
        const double error = std::hypot(bx - placed[k][0], by - placed[k][1]);
        if (detail)
            *detail += " corner " + std::to_string(k) + ": " + std::to_string(error);
        worst = std::max(worst, error);
    }
    return worst;
}

// The camera screen's part: the web overlay's view kept in the tracking view; the error events.
struct OverlayDelegate : TrackerDelegate {
    LMTrackingView* trackingView = nullptr;
    std::shared_ptr<LMAugmentationWebView> web;
    std::mutex mutex;
    std::vector<std::string> errors;

    void showViewForAugmentationWithPosePerspectiveGlView(const std::shared_ptr<platform::ui::View>& view,
                                                          const std::string&, const std::array<float, 16>& pose,
                                                          const std::array<float, 16>& perspective,
                                                          unsigned glView) override {
        web = std::dynamic_pointer_cast<LMAugmentationWebView>(view);
        trackingView->showNativeAugmentationViewWithPosePerspectiveGlViewToShadow(view, pose, perspective, glView);
    }
    void removeViewForAugmentation(const std::shared_ptr<platform::ui::View>& view, const std::string&) override {
        trackingView->removeNativeAugmentationView(view);
    }
    void didReceiveAugmentationEventForAugmentationTypeWithInfo(int code, const std::string&, int,
                                                                const nlohmann::json& info) override {
        if (code != 20)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(info.value("errorString", std::string()));
    }
    std::vector<std::string> errorList() {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }
};

class WebOverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_display = platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        m_clock = std::make_shared<platform::ManualClock>(1000.0);
        platform::Clock::setCurrent(m_clock);
        // A fresh store and delegate for each scene.
        m_disk = std::make_unique<lm::testsupport::TempDirectory>();
        m_delegate.errors.clear();
        m_time = 0;
        m_tracker = std::make_unique<Tracker>(m_disk->path(), false);
        if (!m_tracker->graphicsContext()) {
            if (requireWebOverlayGL())
                FAIL() << "no GL context";
            GTEST_SKIP() << "no GL context";
        }
        m_window = std::make_shared<platform::ui::Window>(Rect{0, 0, 640, 480});
        m_view = std::make_shared<LMTrackingView>(Rect{0, 0, 640, 480}, LMTrackingView::Options{});
        m_window->addSubview(m_view);
        m_delegate.trackingView = m_view.get();
        m_tracker->setDelegate(&m_delegate);
        m_view->setTracker(m_tracker.get());
        // The engine puts a web page in a GL view of its own above the camera picture's.
        m_view->setNumGLViews(2);
        m_view->layoutIfNeeded();
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
    }
    void TearDown() override {
        if (m_view) {
            m_view->close();
            m_view->setTracker(nullptr);
        }
        if (m_tracker) {
            m_tracker->stopTracking();
            m_tracker->setDelegate(nullptr);
        }
        m_tracker.reset();
        m_delegate.web.reset();
        if (m_window)
            m_window->setVisible(false);
        // What the graphics thread left for the main thread (views released there).
        Toolkit::pump(0.2);
        m_view.reset();
        m_window.reset();
        platform::Clock::setCurrent(nullptr);
    }

    // The trained picture, and a web overlay covering it whose folder holds the page (and whatever else is given).
    void install(const std::string& url, const std::vector<lm::testsupport::TarMember>& files) {
        const auto model = vt::testsupport::trainPictureModel(m_picture, true, 1.0 / 320);
        LKTrigger trigger;
        trigger.uuid = "w1";
        trigger.revisionId = "1";
        trigger.serialization = model;
        trigger.serializationSignature = lm::testsupport::installTestContentKey().signBase64(model);
        m_tracker->addModel(trigger);
        LKOverlay overlay;
        overlay.uuid = "o1";
        overlay.revisionId = "1";
        overlay.augType = lm::AugmentationTypeWeb;
        overlay.augDataURL = url;
        overlay.noPreload = true;
        m_tracker->addOverlay(overlay);
        m_tracker->insertDataForOverlayWithRevisionTarred(lm::testsupport::makeTar(files), "o1", "1", true);
        m_tracker->addNimbo(lmtest::oneLinkNimbo("n1", "w1", "o1"));
        m_tracker->startTracking();
    }

    // One camera frame, one step of the display link, and a frame's time for the main thread (the page's web
    // process works in real time, so the platform clock keeps pace with it; a sanitizer build's main thread needs
    // that much more real time for a frame's work, or the page's time limits would pass before it has answered).
    void step(const vt::testsupport::RenderedFrame& frame) {
        const TrackerCameraFrame camera{TrackerCameraFrame::kPixelFormat420v, 640, 480, frame.image.pixels.data(),
                                        640, m_chroma.data(), 640, m_time};
        m_tracker->useImageWithGyro(camera, nullptr);
        m_time += 1.0 / 30;
        m_clock->advance(1.0 / 30);
        Toolkit::pump(platform::testing::kSanitizerSlowdown / 30);
    }
    // Steps until the page's picture is drawn (or a real-time limit).
    bool stepUntilThePageIsDrawn(const vt::testsupport::RenderedFrame& frame) {
        for (int i = 0; i < 600; ++i) {
            step(frame);
            std::uint64_t number = 0;
            if (m_delegate.web && m_delegate.web->latestSnapshot(&number) && number > 0) {
                step(frame); // drawn with it
                return true;
            }
        }
        return false;
    }
    vt::testsupport::RenderedFrame render(double scale, double rotation, double tilt) const {
        return vt::testsupport::renderFrame(m_picture, m_background, scale, rotation, tilt, 1);
    }
    std::string pageScript(const std::string& script) {
        bool done = false;
        std::string out;
        m_delegate.web->evaluateJavaScript(script, [&](bool ok, const std::string& value) {
            out = ok ? value : "error: " + value;
            done = true;
        });
        EXPECT_TRUE(waitUntil([&] { return done; }, 10)) << script;
        return out;
    }

    platform::ui::testing::VirtualDisplay* m_display = nullptr;
    std::unique_ptr<lm::testsupport::TempDirectory> m_disk;
    std::shared_ptr<platform::ManualClock> m_clock;
    std::unique_ptr<Tracker> m_tracker;
    std::shared_ptr<platform::ui::Window> m_window;
    std::shared_ptr<LMTrackingView> m_view;
    OverlayDelegate m_delegate;
    ::lumora::tools::GreyPicture m_picture = ::lumora::tools::makeTestPicture(320, 240, 7);
    ::lumora::tools::GreyPicture m_background = ::lumora::tools::makeTestPicture(640, 480, 99);
    std::vector<std::uint8_t> m_chroma = std::vector<std::uint8_t>(640 * 240, 128);
    double m_time = 0;
};

TEST_F(WebOverlayTest, ThePageStandsOnThePictureFollowsItAndTakesAClickAtItsPlace) {
    // The overlay's data is the page (stored under the overlay's id).
    install("lumora-bundle:///o1", {{"page.html", kPage}});
    const auto tilted = render(1.1, 0.2, 0.5);
    ASSERT_TRUE(stepUntilThePageIsDrawn(tilted)) << "the page never came";
    ASSERT_EQ(m_tracker->getTrackedNimboIds(), std::vector<std::string>{"n1"});
    const std::string folder = platform::ui::testing::screensFolder("web_overlay");

    // The page's first snapshot can come before its text is painted (a busy machine); the text lies in the heading's
    // band: dark pixels of its letters in the middle of the page, white around them.
    auto placed = m_delegate.web->placedCorners();
    auto headingPixels = [&](const auto& image, int& dark, int& light) {
        dark = light = 0;
        for (double u = 0.2; u <= 0.8; u += 0.01) {
            const auto p = onQuad(placed, u, 0.42);
            const Color c = image.pixelAt(int(p[0]), int(p[1]));
            dark += c.red < 0.3f && c.green < 0.3f && c.blue < 0.3f;
            light += c.red > 0.9f && c.green > 0.9f && c.blue > 0.9f;
        }
    };
    int dark = 0, light = 0;
    auto shot = m_view->takeScreenshot();
    ASSERT_NE(shot, nullptr);
    headingPixels(*shot, dark, light);
    for (int i = 0; i < 300 && dark <= 5; ++i) {
        step(tilted);
        shot = m_view->takeScreenshot();
        ASSERT_NE(shot, nullptr);
        placed = m_delegate.web->placedCorners();
        headingPixels(*shot, dark, light);
    }

    // In place: the page's corners where the pose puts them; the pose where the picture is.
    ASSERT_TRUE(shot->writePNG(folder + "/tilted.png"));
    ASSERT_TRUE(m_window->screenshotToPng(folder + "/window.png"));
    std::string detail;
    const double error = worstCornerError(*shot, placed, &detail);
    EXPECT_GE(error, 0) << "every corner marker is drawn";
    EXPECT_LE(error, 3.0) << detail;
    double poseError = 0;
    for (int k = 0; k < 4; ++k)
        poseError = std::max(poseError, std::hypot(placed[k][0] - tilted.corners[k][0], placed[k][1] - tilted.corners[k][1]));
    std::cout << "page corners against the pose (px):" << detail << "; pose against the rendered picture: " << poseError
              << " px" << std::endl;
    // The text stands on the picture.
    EXPECT_GT(dark, 5) << "the heading's letters";
    EXPECT_GT(light, 5) << "the page around them";

    // A real click at a point of the picture reaches the element of the page there.
    int wx = 0, wy = 0;
    ASSERT_TRUE(m_window->screenOrigin(wx, wy));
    const auto right = onQuad(placed, 0.75, 0.8);
    ASSERT_TRUE(m_display->click(wx + int(std::lround(right[0])), wy + int(std::lround(right[1]))));
    EXPECT_TRUE(waitUntil([&] { return pageScript("window.got.join(',')") == "mousedown:right,mouseup:right"; }, 10))
        << pageScript("window.got.join(',')");
    const auto left = onQuad(placed, 0.2, 0.8);
    ASSERT_TRUE(m_display->click(wx + int(std::lround(left[0])), wy + int(std::lround(left[1]))));
    EXPECT_TRUE(waitUntil(
        [&] {
            return pageScript("window.got.join(',')") == "mousedown:right,mouseup:right,mousedown:left,mouseup:left";
        },
        10))
        << pageScript("window.got.join(',')");

    // The picture moves and turns over 30 frames: the page follows it, every frame.
    double worst = 0;
    int measured = 0;
    for (int i = 0; i < 30; ++i) {
        const auto moved = render(1.1 - 0.005 * i, 0.2 + 0.01 * i, 0.5 - 0.01 * i);
        step(moved);
        auto frame = m_view->takeScreenshot();
        ASSERT_NE(frame, nullptr);
        if (i % 10 == 9) {
            ASSERT_TRUE(frame->writePNG(folder + "/follow-" + std::to_string(i) + ".png"));
        }
        std::string d;
        const double e = worstCornerError(*frame, m_delegate.web->placedCorners(), &d);
        EXPECT_GE(e, 0) << "frame " << i;
        EXPECT_LE(e, 3.0) << "frame " << i << d;
        worst = std::max(worst, e);
        measured += e >= 0;
        // The placement itself moved with the picture.
        double drift = 0;
        const auto now = m_delegate.web->placedCorners();
        for (int k = 0; k < 4; ++k)
            drift = std::max(drift, std::hypot(now[k][0] - moved.corners[k][0], now[k][1] - moved.corners[k][1]));
        EXPECT_LE(drift, 6.0) << "frame " << i << ": the pose against the rendered picture";
    }
    EXPECT_EQ(measured, 30);
    std::cout << "30 frames: worst page corner against the pose " << worst << " px" << std::endl;
    EXPECT_TRUE(m_delegate.errorList().empty());
}

// Pages that go wrong: each is reported once (an augmentation error event), the camera picture keeps being drawn at
// every step, and the graphics thread never waits for the page.
TEST_F(WebOverlayTest, APageThatFailsLeavesOrRunsAwayIsReportedOnceAndTheFramesGoOn) {
    struct Case {
        const char* name;
        std::string url;
        std::string page;
        const char* reported; // the start of the one report
    };
    const Case cases[] = {
        {"missing", "lumora-bundle:///elsewhere.html", "<html><body>never asked for</body></html>", "Not in the bundle"},
        {"redirect to ftp:", "lumora-bundle:///o1",
         "<html><body style='background:white'>away<script>window.location = 'ftp://127.0.0.1/page';</script></body></html>",
         "navigation refused"},
        {"script runs away", "lumora-bundle:///o1",
         "<html><body style='background:white'>busy<script>setTimeout(function() { for (;;) {} }, 50);</script></body></html>",
         "The page does not answer"},
    };
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            TearDown();
            SetUp();
        }
        install(c.url, {{"page.html", c.page}});
        const auto tilted = render(1.1, 0.2, 0.5);
        // Frames until the page is reported (at most 20 s of them: loading, then the time a page may take to
        // answer), then one more second of them: a step every frame, and no second report.
        double lastStep = m_view->displayLink().timestamp();
        int steps = 0, frames = 0, after = -1;
        while (frames < 600 && after < 30) {
            step(tilted);
            ++frames;
            const double now = m_view->displayLink().timestamp();
            steps += now > lastStep;
            lastStep = now;
            if (after >= 0 || !m_delegate.errorList().empty())
                ++after;
        }
        EXPECT_EQ(steps, frames) << "a step every frame";
        EXPECT_EQ(after, 30) << "reported within " << frames << " frames";
        const auto errors = m_delegate.errorList();
        ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? std::string() : errors[0] + " ...");
        EXPECT_EQ(errors[0].rfind(c.reported, 0), 0u) << errors[0];
        // The camera picture is still drawn: the background matches the camera's rows away from the picture.
        auto shot = m_view->takeScreenshot();
        ASSERT_NE(shot, nullptr);
        ASSERT_TRUE(shot->writePNG(platform::ui::testing::screensFolder("web_overlay") + "/bad-" +
                                   std::to_string(&c - cases) + ".png"));
        int same = 0, compared = 0;
        for (int y = 10; y < 470; y += 41)
            for (int x = 5; x < 120; x += 29) {
                const int camera = tilted.image.pixels[std::size_t(y) * 640 + std::size_t(x)];
                const Color shown = shot->pixelAt(x, y);
                ++compared;
                same += std::abs(int(std::lround(shown.green * 255)) - camera) < 40;
            }
        EXPECT_GE(same, compared * 9 / 10) << "the camera picture around the overlay";
    }
}

} // namespace
