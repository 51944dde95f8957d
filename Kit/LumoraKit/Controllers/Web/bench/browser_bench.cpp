// The browser's first paint of a local page, after warm-up (the web process running, the connection's TLS session
// known): from loadRequest to the web process's first picture that shows the page, on a display of its own with
// the page from the content service on the loopback. Real time (the work is in other processes).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "Kit/LumoraKit/Controllers/Web/lmwebviewcontroller.h"
#include "platform/testsupport/testpki.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/webview.h"
#include "platform/ui/window.h"
#include "tools/contentservice/contentservice.h"

using namespace platform::ui;

namespace {

// Whether a picture of the first page shows its first band (#1f6fd0) in the middle of it.
bool showsFirstBand(const std::shared_ptr<const WebView::Snapshot>& shot) {
    if (!shot || shot->width < 10 || shot->height < 50)
        return false;
    const std::uint8_t* p = &shot->rgba[(std::size_t(40) * std::size_t(shot->width) + std::size_t(shot->width / 2)) * 4];
    return std::abs(p[0] - 0x1f) < 10 && std::abs(p[1] - 0x6f) < 10 && std::abs(p[2] - 0xd0) < 10 && p[3] == 255;
}

// Loads the page and waits until a picture of the web view shows it; false when it never did.
bool loadUntilPainted(LMWebViewController& browser, const std::string& url) {
    browser.loadRequest(platform::URLRequest(*platform::URL::URLWithString(url)));
    bool painted = false, waiting = false;
    return Toolkit::pumpUntil(
        [&] {
            if (!painted && !waiting && browser.webView()->isLoaded() && browser.webView()->currentURL() == url) {
                waiting = true;
                browser.webView()->snapshot([&](std::shared_ptr<const WebView::Snapshot> shot) {
                    painted = showsFirstBand(shot);
                    waiting = false;
                });
            }
            return painted;
        },
        30);
}

void BM_LocalPageFirstPaint(benchmark::State& state) {
    std::string error;
    if (!testing::VirtualDisplay::sharedWithToolkit(&error)) {
        state.SkipWithError(("no display: " + error).c_str());
        return;
    }
    platform::testing::TestPKI pki;
    const auto leaf = platform::testing::TestPKI::makeLeaf(&pki.pinnedCA(), {"media.localhost"});
    lumora::contentservice::ServiceOptions options;
    options.domain = "localhost";
    lumora::contentservice::ContentService service(leaf, options);
    if (!service.start() || !WebView::allowCertificateForHost(leaf.pem(), "media.localhost")) {
        state.SkipWithError("the content service did not start");
        return;
    }
    const std::string base = "https://media.localhost:" + std::to_string(service.port()) + "/browser/first.html";
    auto window = std::make_shared<Window>(Rect{0, 0, 320, 568});
    auto browser = std::make_shared<LMWebViewController>();
    window->addSubview(browser->view());
    testing::showAndWait(window);
    // Warm-up: the web process starts and the first connection is made.
    if (!loadUntilPainted(*browser, base + "?warm")) {
        state.SkipWithError("the page never showed");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        // A new address each time: nothing comes from a cache of the page itself.
        const std::string url = base + "?n=" + std::to_string(n++);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = loadUntilPainted(*browser, url);
        const auto end = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("the page never showed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    window->setVisible(false);
    service.stop();
}
BENCHMARK(BM_LocalPageFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
