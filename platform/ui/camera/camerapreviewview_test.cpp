/*
 * Checks the preview view's frame handling, geometry and drawing with two-coloured frames, whose
 * halves show where the picture landed and which way it was turned. The first test has no session
 * and hands frames in directly, converting them by calling updatePicture() itself. The second lets
 * a scripted source feed a real session and relies on the run loop for the conversion.
 */
#include "platform/ui/camera/camerapreviewview.h"

#include <gtest/gtest.h>

#include "platform/media/testsupport/capturetesting.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/graphics.h"

namespace platform::ui {
namespace {

using media::testing::Rgb;

// Components are scaled from 0..1 to 0..255; about two steps of difference are allowed, since the
// frame colours pass through a YCbCr conversion.
void expectColour(const Color& c, Rgb want, const char* where) {
    EXPECT_NEAR(c.red * 255, want.r, 2.01) << where;
    EXPECT_NEAR(c.green * 255, want.g, 2.01) << where;
    EXPECT_NEAR(c.blue * 255, want.b, 2.01) << where;
}

TEST(CameraPreviewView, ShowsTheLatestFrameAspectFilled) {
    const Rgb left{220, 40, 40}, right{40, 60, 220};
    CameraPreviewView view(nullptr, Rect(0, 0, 320, 568));
    EXPECT_EQ(view.currentPicture(), nullptr);
    EXPECT_FALSE(view.updatePicture());
    view.enqueueSampleBuffer(media::testing::halvesSample({1, 1, 1}, {2, 2, 2}));
    view.enqueueSampleBuffer(media::testing::halvesSample(left, right)); // replaces the one not yet shown
    ASSERT_TRUE(view.updatePicture());
    // The first call took the pending frame, so there is nothing left to convert.
    EXPECT_FALSE(view.updatePicture());
    auto picture = view.currentPicture();
    ASSERT_NE(picture, nullptr);
    expectColour(picture->pixelAt(100, 100), left, "picture left");
    expectColour(picture->pixelAt(600, 400), right, "picture right");

    // 640 x 480 filling 320 x 568: scaled by 568 / 480, the sides cropped evenly.
    const Rect r = view.pictureRect();
    // The scales are 320 / 640 = 0.5 and 568 / 480 = 1.183; filling takes the larger, giving a
    // width of 757.33 that starts at x = -218.67.
    EXPECT_NEAR(r.size.height, 568, 1e-3);
    EXPECT_NEAR(r.size.width, 640 * 568 / 480.0, 1e-3);
    EXPECT_NEAR(r.origin.x, (320 - 640 * 568 / 480.0) / 2, 1e-3);
    auto shot = view.snapshot();
    ASSERT_NE(shot, nullptr);
    // View x = 10 falls on picture x = (10 + 218.67) / 1.183, about 193, in the left half; x = 310
    // falls on about 447, in the right.
    expectColour(shot->pixelAt(10, 284), left, "view left");
    expectColour(shot->pixelAt(310, 284), right, "view right");

    // Portrait: the picture stands up (480 x 640) and fills the same bounds.
    view.setVideoOrientation(1);
    const Rect p = view.pictureRect();
    EXPECT_NEAR(p.size.height, 640 * (568 / 640.0), 1e-3);
    EXPECT_NEAR(p.size.width, 480 * (568 / 640.0), 1e-3);
    shot = view.snapshot();
    // Turned a quarter clockwise, the picture's left half is at the top.
    expectColour(shot->pixelAt(160, 20), left, "portrait top");
    expectColour(shot->pixelAt(160, 548), right, "portrait bottom");
}

TEST(CameraPreviewView, TakesFramesFromItsSessionAndRedrawsOnMain) {
    auto source = std::make_shared<media::testing::ScriptedSource>();
    auto session = media::CaptureSession::create();
    session->addInput(media::CaptureDeviceInput::deviceInputWithDevice(media::testing::scriptedDevice(source)));
    auto view = std::make_shared<CameraPreviewView>(session, Rect(0, 0, 640, 480));
    ASSERT_TRUE(session->startRunning());
    source->pushFrame({30, 200, 30}, {30, 200, 30});
    // Conversion is queued on the main run loop, so the picture appears only while that loop is
    // pumped.
    ASSERT_TRUE(testing::pumpUntil([&] { return view->currentPicture() != nullptr; }));
    expectColour(view->currentPicture()->pixelAt(320, 240), {30, 200, 30}, "centre");
    session->stopRunning();
    // This is the only owner, so the view is destroyed here; the later frame and run must not
    // reach it.
    view.reset(); // leaves the session's sinks
    source->pushFrame({1, 2, 3}, {1, 2, 3});
    ASSERT_TRUE(session->startRunning());
    session->stopRunning();
}

} // namespace
} // namespace platform::ui
