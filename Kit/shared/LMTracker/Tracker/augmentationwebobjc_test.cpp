// The web augmentation without a display: the page view's size from the anchor quad, where a point of the quad
// falls on the page, the corners as drawn, the touch scripts, and a view asked for by an augmentation that went
// first.

#include "Kit/shared/LMTracker/Tracker/augmentationwebobjc.h"

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/Tracker/lmaugmentationwebview.h"

namespace {

namespace aug = orvanta::augmentations;
using aug::Vector3d;

// Corners run from p0 along the width to p1, then down to p2 and back to p3, the order that the
// functions under test expect.
std::vector<Vector3d> quad(double w, double h) { return {{0, 0, 0}, {w, 0, 0}, {w, h, 0}, {0, h, 0}}; }

TEST(AugmentationWebObjC, ThePageViewTakesTheQuadsAspectWithTheLongerSide480) {
    struct Case {
        double w, h;
        float width, height;
    };
    // The cases take both branches: wide quads fix the width at 480, tall ones the height. The
    // square has a ratio of exactly 1 and goes through the tall branch with the same result.
    for (const Case& c : {Case{2, 1, 480, 240}, Case{1, 2, 240, 480}, Case{1, 1, 480, 480}, Case{1, 0.75, 480, 360}}) {
        const auto [width, height] = AugmentationWebObjC::viewSizeForAnchorPoints(quad(c.w, c.h));
        EXPECT_FLOAT_EQ(width, c.width) << c.w << " x " << c.h;
        EXPECT_FLOAT_EQ(height, c.height) << c.w << " x " << c.h;
    }
}

TEST(AugmentationWebObjC, APointOfTheQuadFallsOnThePageAcrossAndDown) {
    const auto corners = quad(2, 1);
    EXPECT_EQ(AugmentationWebObjC::pagePoint(corners, {0, 0, 0}), (std::array<double, 2>{0, 0}));
    // 1.5 along an edge of length 2 is 0.75 of the page's width, and 0.25 along an edge of length
    // 1 stays 0.25.
    EXPECT_EQ(AugmentationWebObjC::pagePoint(corners, {1.5, 0.25, 0}), (std::array<double, 2>{0.75, 0.25}));
    EXPECT_EQ(AugmentationWebObjC::pagePoint(corners, {2, 1, 0}), (std::array<double, 2>{1, 1}));
}

TEST(AugmentationWebObjC, TheCornersAreProjectedIntoTheFrameBufferTopRowFirst) {
    // The identity projection: clip space is the quad's own, so (-1, 1) is the top left pixel corner.
    aug::Matrix4d projection;
    // Only the diagonal is set, so the test counts on a new matrix being zero elsewhere.
    for (int i = 0; i < 4; ++i)
        projection(i, i) = 1;
    const std::vector<Vector3d> corners = {{-1, 1, 0}, {1, 1, 0}, {1, -1, 0}, {-1, -1, 0}};
    const auto drawn = AugmentationWebObjC::projectedCorners(corners, aug::SE3d(), projection, 640, 480);
    // For (-1, 1) the sums are (-1 + 1) / 2 * 640 = 0 and (1 - (1 + 1) / 2) * 480 = 0.
    EXPECT_EQ(drawn[0], (std::array<double, 2>{0, 0}));
    EXPECT_EQ(drawn[1], (std::array<double, 2>{640, 0}));
    EXPECT_EQ(drawn[2], (std::array<double, 2>{640, 480}));
    EXPECT_EQ(drawn[3], (std::array<double, 2>{0, 480}));
}

TEST(AugmentationWebObjC, TouchScriptsSendTheNamedEvents) {
    // An empty touch name is what onTouch passes for a tap. The position is written as a fraction
    // of the window's size, so the script does not depend on the view's size in points.
    const std::string tap = LMAugmentationWebView::touchScript("", "click", false, 0, 0.25, 0.5);
    EXPECT_NE(tap.find("initMouseEvent('click'"), std::string::npos);
    EXPECT_EQ(tap.find("TouchEvent"), std::string::npos) << "a tap sends the mouse event alone";
    EXPECT_NE(tap.find("window.innerWidth * 0.250000"), std::string::npos);
    const std::string end = LMAugmentationWebView::touchScript("touchend", "mouseup", true, 7, 0.5, 0.5);
    EXPECT_NE(end.find("new TouchEvent('touchend'"), std::string::npos);
    EXPECT_NE(end.find("var ended = true"), std::string::npos) << "no touches left";
    EXPECT_NE(end.find("identifier: 7"), std::string::npos);
    EXPECT_NE(end.find("initMouseEvent('mouseup'"), std::string::npos);
}

struct RecordingNative : aug::AugmentationNativeCallback {
    // Held weakly so that the augmentation's own reference is the one keeping the callback alive;
    // a shared pointer here would make the last expectation fail.
    std::weak_ptr<WebViewCreatedCallback> callback;
    float width = 0, height = 0;
    int shows = 0;
    void createWebView(float, float, float w, float h, const std::shared_ptr<WebViewCreatedCallback>& c) override {
        callback = c;
        width = w, height = h;
    }
    void showView(void*, aug::Augmentation&, const aug::SE3d&, const aug::Matrix4d&) override { ++shows; }
    void removeView(void*, aug::Augmentation&) override {}
    void requestURL(const std::string&, aug::Augmentation&) override {}
};

TEST(AugmentationWebObjC, AViewArrivingAfterItsAugmentationWentIsNeverDelivered) {
    RecordingNative native;
    auto web = std::make_unique<AugmentationWebObjC>("https://a.test/page", "/tmp", &native);
    // The three points are p0, p1 and p3. They span a quad of 2 by 1, from which the size of 480
    // by 240 below follows.
    web->setAnchorPoints({{0, 0, 0}, {2, 0, 0}, {0, 1, 0}});
    // This leads to initGL, which asks the recording native for a view. None is ever delivered, so
    // the request stays pending.
    web->ensureGLInitialised();
    EXPECT_FLOAT_EQ(native.width, 480);
    EXPECT_FLOAT_EQ(native.height, 240);
    ASSERT_NE(native.callback.lock(), nullptr) << "alive while the view is on its way";
    EXPECT_FALSE(web->isReady()) << "no view yet";
    // Destroying the augmentation drops the pending callback and with it the last strong
    // reference, so the weak pointer expires.
    web.reset();
    EXPECT_EQ(native.callback.lock(), nullptr) << "the main thread finds nobody to hand the view to";
}

} // namespace
