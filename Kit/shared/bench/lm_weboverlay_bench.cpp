// A web overlay's cost: on the GL thread, each frame draws the page's latest picture (480 x 360) on its quad in the
// pose; when the page has changed (at most ten times a second) the picture replaces the texture first. On the main
// thread, the web process draws the page and hands over its picture (a real WebKit view on a display of the
// benchmark's own).

#include <benchmark/benchmark.h>

#include <GLES2/gl2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Kit/shared/LMTracker/Tracker/lmaugmentationwebview.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/Views/openglview.h"
#include "Kit/shared/bench/benchtrackerview.h"
#include "core/augmentations/augmentationtag.h"
#include "platform/gl/glthread.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/window.h"

namespace {

namespace aug = orvanta::augmentations;

constexpr int kWidth = 480, kHeight = 360;

struct PageQuad : aug::AugmentationTag {
    using AugmentationTag::AugmentationTag;
    void prepare() { ensureGLInitialised(); }
    void drawPage(const aug::SE3d& pose, const aug::Matrix4d& projection) { onDraw(pose, projection, 1.0); }
};

orvanta::imageprocessing::SharedImage<0, 0> pagePicture(std::uint8_t shade) {
    orvanta::imageprocessing::SharedImage<0, 0> image(kWidth, kHeight, 32);
    for (unsigned y = 0; y < kHeight; ++y)
        for (unsigned x = 0; x < kWidth * 4; ++x)
            image.data()[y * unsigned(image.stride()) + x] = static_cast<std::uint8_t>(shade + x + y);
    return image;
}

struct GLSetup : BenchTrackerView {
    GLSetup() {
        // A picture seen at a slant, a metre away, through the engine's camera.
        pose = aug::SE3d(orvanta::numerics::SO3<double>::exp({0.3, 0.4, 0.2}), {-0.5, -0.4, 2.0});
        const double f = 600, cx = 319.5, cy = 239.5, n = 0.1, fa = 100;
        projection = aug::Matrix4d();
        projection(0, 0) = 2 * f / 640, projection(0, 2) = 1 - 2 * cx / 640;
        projection(1, 1) = 2 * f / 480, projection(1, 2) = 2 * cy / 480 - 1;
        projection(2, 2) = (fa + n) / (n - fa), projection(2, 3) = 2 * fa * n / (n - fa);
        projection(3, 2) = -1;
    }
    template <class Work> void onGL(Work&& work) { tracker->graphicsContext()->run(std::forward<Work>(work), true); }
    aug::SE3d pose;
    aug::Matrix4d projection;
};

// The page's quad on the GL thread, drawn each iteration (GL work finished); newPictures: the texture takes a new
// picture first, as after the page changed.
void runQuad(benchmark::State& state, bool newPictures) {
    GLSetup setup;
    if (!setup.tracker->graphicsContext()) {
        state.SkipWithError("no GL context");
        return;
    }
    setup.view->setFrameBuffer();
    std::unique_ptr<PageQuad> quad;
    setup.onGL([&] {
        quad = std::make_unique<PageQuad>(pagePicture(0));
        quad->setAnchorPoints({{0, 0, 0}, {1, 0, 0}, {0, 0.75, 0}});
        quad->prepare();
    });
    auto a = pagePicture(1), b = pagePicture(2);
    std::uint64_t n = 0;
    for (auto _ : state)
        setup.onGL([&] {
            if (newPictures) {
                auto copy = (n++ % 2) ? a : b; // shares the pixels
                quad->setImage(std::move(copy));
            }
            quad->drawPage(setup.pose, setup.projection);
            glFinish();
        });
    setup.onGL([&] {
        quad->releaseGLIfInitialised();
        quad.reset();
    });
}

void BM_WebOverlayFrame(benchmark::State& state) { runQuad(state, false); }
BENCHMARK(BM_WebOverlayFrame)->Unit(benchmark::kMillisecond);

void BM_WebOverlayFrameWithNewPicture(benchmark::State& state) { runQuad(state, true); }
BENCHMARK(BM_WebOverlayFrameWithNewPicture)->Unit(benchmark::kMillisecond);

// On the main thread: asking the web process for the page's picture until it arrives (what a changed page costs
// the main thread and the web process, at most ten times a second).
void BM_WebPagePicture(benchmark::State& state) {
    std::string error;
    auto* display = platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error);
    if (!display) {
        state.SkipWithError(error.c_str());
        return;
    }
    char pattern[] = "/tmp/lumora-bench-page-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    std::ofstream(dir + "/page.html") << "<html><body style='margin:0;background:white'><h1>LUMORA</h1>"
                                         "<div style='width:40px;height:40px;background:red'></div></body></html>";
    auto window = std::make_shared<platform::ui::Window>(platform::ui::Rect{0, 0, 640, 480});
    auto web = std::make_shared<LMAugmentationWebView>(platform::ui::Rect{0, 0, kWidth, kHeight}, dir);
    window->addSubview(web);
    platform::ui::testing::showAndWait(window);
    web->loadRequest("lumora-bundle:///page.html");
    if (!platform::ui::Toolkit::pumpUntil([&] { return web->loaded(); }, 30)) {
        state.SkipWithError("the page did not load");
        return;
    }
    auto once = [&] {
        bool done = false;
        std::shared_ptr<const platform::ui::WebView::Snapshot> shot;
        web->snapshot([&](std::shared_ptr<const platform::ui::WebView::Snapshot> s) {
            shot = std::move(s);
            done = true;
        });
        platform::ui::Toolkit::pumpUntil([&] { return done; }, 10);
        return shot;
    };
    platform::ui::Toolkit::pumpUntil([&] { auto s = once(); return s && s->width == kWidth; }, 10);
    for (auto _ : state)
        benchmark::DoNotOptimize(once());
    window->setVisible(false);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WebPagePicture)->Unit(benchmark::kMillisecond);

} // namespace
