// The web view hosted in the view tree: bundled pages through the confined scheme, script into the page, a real
// click reaching the page element under it, refused schemes and failed loads reported once.

#include "platform/ui/testsupport/waituntil.h"
#include "platform/ui/webview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/window.h"

using platform::ui::testing::waitUntil;

namespace platform::ui {
namespace {

namespace fs = std::filesystem;

struct BundleFolder {
    BundleFolder() {
        char pattern[] = "/tmp/lumora-bundle-XXXXXX";
        root = mkdtemp(pattern);
        fs::create_directories(root / "pages" / "sub");
        write(root / "secret.txt", "outside");
        write(root / "pages" / "index.html",
              "<html><body style='margin:0;background:transparent'>"
              "<div id='target' style='position:absolute;left:0;top:0;width:100%;height:100%;background:#00ff00'"
              " onclick=\"document.title='clicked'\">Target</div>"
              "<script>document.title='ready';</script></body></html>");
        write(root / "pages" / "away.html", "<html><body><script>window.location='file:///etc/hostname';</script></body></html>");
        write(root / "pages" / "sub" / "a.js", "var a = 1;");
        fs::create_symlink(root / "secret.txt", root / "pages" / "link.txt");
    }
    ~BundleFolder() { fs::remove_all(root); }
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
    fs::path root;
};

TEST(WebViewBundle, PathsStayInsideTheFolder) {
    BundleFolder bundle;
    const std::string folder = (bundle.root / "pages").string();
    struct Case {
        const char* path;
        bool served;
    };
    const Case cases[] = {{"/index.html", true},     {"index.html", true},      {"/sub/a.js", true},
                          {"/sub/../index.html", true}, {"/../secret.txt", false}, {"/sub/../../secret.txt", false},
                          {"/link.txt", false},      {"/sub", false},           {"/missing.html", false},
                          {"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(!WebView::bundleFilePath(folder, c.path).empty(), c.served) << c.path;
    EXPECT_TRUE(WebView::bundleFilePath("", "/index.html").empty()) << "no folder, nothing served";
}

class WebViewOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_display = testing::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
    }
    std::string evaluate(WebView& view, const std::string& script) {
        bool done = false;
        std::string out;
        view.evaluateJavaScript(script, [&](bool ok, const std::string& value) {
            out = ok ? value : "error: " + value;
            done = true;
        });
        EXPECT_TRUE(waitUntil([&] { return done; }, 20)) << script;
        return out;
    }
    std::shared_ptr<const WebView::Snapshot> snapshotOf(WebView& view) {
        bool done = false;
        std::shared_ptr<const WebView::Snapshot> out;
        view.snapshot([&](std::shared_ptr<const WebView::Snapshot> shot) {
            out = std::move(shot);
            done = true;
        });
        EXPECT_TRUE(waitUntil([&] { return done; }, 20));
        return out;
    }
    testing::VirtualDisplay* m_display = nullptr;
};

TEST_F(WebViewOnDisplay, ABundledPageLoadsTakesScriptAndClicksAndRefusedPagesAreReportedOnce) {
    BundleFolder bundle;
    auto window = std::make_shared<Window>(Rect{0, 0, 320, 240});
    window->setBackgroundColor(Color::rgba(0, 0, 1));
    auto web = std::make_shared<WebView>(Rect{40, 30, 200, 150}, (bundle.root / "pages").string());
    int loads = 0;
    std::vector<std::string> failures;
    web->onLoaded = [&] { ++loads; };
    web->onFailure = [&](const std::string& url, const std::string&) { failures.push_back(url); };
    window->addSubview(web);
    window->makeKeyAndVisible();
    int x = 0, y = 0;
    ASSERT_TRUE(waitUntil([&] { return window->screenOrigin(x, y); }, 10));

    web->loadURL("lumora-bundle:///index.html");
    ASSERT_TRUE(waitUntil([&] { return web->isLoaded(); }, 30)) << "the bundled page";
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(evaluate(*web, "document.title"), "ready");
    EXPECT_EQ(evaluate(*web, "20 + 22"), "42");
    // The web process paints on its own time: the page shows once it has drawn its first frame.
    const std::string png = testing::screensFolder("web_view") + "/page.png";
    std::shared_ptr<Image> shot;
    EXPECT_TRUE(waitUntil(
        [&] {
            shot = window->screenshotToPng(png) ? Image::loadPNG(png) : nullptr;
            return shot && shot->pixelAt(140, 105) == Color::rgba(0, 1, 0);
        },
        20))
        << "the page where its view is";
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(shot->pixelAt(20, 20), Color::rgba(0, 0, 1));

    // A real click on the page reaches the element under it.
    ASSERT_TRUE(m_display->click(x + 140, y + 105));
    EXPECT_TRUE(waitUntil([&] { return evaluate(*web, "document.title") == "clicked"; }, 10));

    // file: is refused, once however often it is asked for; the page that was there stays.
    web->loadURL("file:///etc/hostname");
    web->loadURL("file:///etc/hostname");
    EXPECT_EQ(failures, std::vector<std::string>{"file:///etc/hostname"});
    // A page that sends itself to file: is stopped there and reported once.
    web->loadURL("lumora-bundle:///away.html");
    EXPECT_TRUE(waitUntil([&] { return failures.size() == 1 && loads == 2; }, 30) || failures.size() > 1);
    Toolkit::pump(0.5);
    EXPECT_EQ(std::count(failures.begin(), failures.end(), std::string("file:///etc/hostname")), 1);
    // Outside the bundle, or missing: a failed load, reported once.
    web->loadURL("lumora-bundle:///../secret.txt");
    EXPECT_TRUE(waitUntil([&] { return failures.size() >= 2; }, 30));
    Toolkit::pump(0.3);
    EXPECT_EQ(failures.size(), 2u);
    window->setVisible(false);
}

// A page drawn elsewhere is not seen in its window, yet pictured at its view's size with what the page draws (and
// its transparency).
TEST_F(WebViewOnDisplay, APageDrawnElsewhereIsPicturedAtItsViewSizeAndUnseen) {
    BundleFolder bundle;
    BundleFolder::write(bundle.root / "pages" / "half.html",
                        "<html><body style='margin:0;background:transparent'>"
                        "<div style='position:absolute;left:0;top:0;width:50%;height:100%;background:#ff8000'></div>"
                        "</body></html>");
    auto window = std::make_shared<Window>(Rect{0, 0, 320, 240});
    window->setBackgroundColor(Color::rgba(0, 0, 1));
    auto web = std::make_shared<WebView>(Rect{0, 0, 200, 150}, (bundle.root / "pages").string());
    web->setDrawnElsewhere(true);
    window->addSubview(web);
    ASSERT_TRUE(testing::showAndWait(window));
    web->loadURL("lumora-bundle:///half.html");
    ASSERT_TRUE(waitUntil([&] { return web->isLoaded(); }, 30));
    // The web process draws on its own time: ask again until the page's first frame is in the picture.
    std::shared_ptr<const WebView::Snapshot> shot;
    ASSERT_TRUE(waitUntil(
        [&] {
            shot = snapshotOf(*web);
            return shot && shot->width > 20 && shot->rgba[(75 * std::size_t(shot->width) + 20) * 4 + 3] == 255;
        },
        20));
    ASSERT_EQ(shot->width, 200);
    ASSERT_EQ(shot->height, 150);
    auto at = [&](int x, int y) { return &shot->rgba[(std::size_t(y) * 200 + std::size_t(x)) * 4]; };
    EXPECT_EQ(at(20, 75)[0], 255);
    EXPECT_NEAR(at(20, 75)[1], 128, 1);
    EXPECT_EQ(at(20, 75)[2], 0);
    EXPECT_EQ(at(20, 75)[3], 255);
    EXPECT_EQ(at(180, 75)[3], 0) << "the transparent half stays transparent";
    const std::string png = testing::screensFolder("web_view") + "/drawn_elsewhere.png";
    ASSERT_TRUE(window->screenshotToPng(png));
    auto seen = Image::loadPNG(png);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->pixelAt(20, 75), Color::rgba(0, 0, 1)) << "the window shows what is under the page";
    window->setVisible(false);
}

// Work on a page's layout waits until the page is laid out at its view's size: a page loaded while its view is in
// no window has no size yet, and gets its view's once the view is on screen. A view that never gets there has the
// work run after the last look, as things stand.
TEST_F(WebViewOnDisplay, LayoutWorkWaitsUntilThePageHasItsViewsSize) {
    BundleFolder bundle;
    const std::string viewport = "window.innerWidth + ' ' + window.innerHeight";
    auto web = std::make_shared<WebView>(Rect{0, 0, 180, 90}, (bundle.root / "pages").string());
    web->loadURL("lumora-bundle:///index.html");
    ASSERT_TRUE(waitUntil([&] { return web->isLoaded(); }, 30));
    ASSERT_EQ(evaluate(*web, viewport), "0 0") << "a page in no window";
    bool ran = false;
    web->whenLaidOutAtItsSize([&] { ran = true; });
    Toolkit::pump(0.5);
    EXPECT_FALSE(ran) << "run before the page had its view's size";

    auto window = std::make_shared<Window>(Rect{0, 0, 320, 240});
    window->addSubview(web);
    ASSERT_TRUE(testing::showAndWait(window));
    ASSERT_TRUE(waitUntil([&] { return ran; }, 10));
    EXPECT_EQ(evaluate(*web, viewport), "180 90");

    auto unseen = std::make_shared<WebView>(Rect{0, 0, 100, 50}, (bundle.root / "pages").string());
    unseen->loadURL("lumora-bundle:///index.html");
    ASSERT_TRUE(waitUntil([&] { return unseen->isLoaded(); }, 30));
    bool ranUnseen = false;
    unseen->whenLaidOutAtItsSize([&] { ranUnseen = true; });
    EXPECT_TRUE(waitUntil([&] { return ranUnseen; }, 20)) << "a view never on screen still has the work run";

    // Not run once the view is gone.
    bool ranGone = false;
    web->whenLaidOutAtItsSize([&] { ranGone = true; });
    web->removeFromSuperview();
    web.reset();
    Toolkit::pump(3.0);
    EXPECT_FALSE(ranGone);
    window->setVisible(false);
}

// A page wider than its view, loaded while the view is in no window, is zoomed to the view's width once the view
// is on screen, not against the page's viewport of no width (which would zoom it out to nothing).
TEST_F(WebViewOnDisplay, AWidePageLoadedOffScreenIsFittedOnceOnScreen) {
    BundleFolder bundle;
    BundleFolder::write(bundle.root / "pages" / "wide.html",
                        "<html><body style='margin:0'><div style='width:360px;height:20px'></div></body></html>");
    auto web = std::make_shared<WebView>(Rect{0, 0, 180, 90}, (bundle.root / "pages").string());
    web->setScalesPageToFit(true);
    web->loadURL("lumora-bundle:///wide.html");
    ASSERT_TRUE(waitUntil([&] { return web->isLoaded(); }, 30));
    auto window = std::make_shared<Window>(Rect{0, 0, 320, 240});
    window->addSubview(web);
    ASSERT_TRUE(testing::showAndWait(window));
    // At half size the view's 180 pixels show 360 of the page's.
    EXPECT_TRUE(waitUntil([&] { return evaluate(*web, "window.innerWidth") == "360"; }, 10))
        << "the page's viewport: " << evaluate(*web, "window.innerWidth");
    window->setVisible(false);
}

} // namespace
} // namespace platform::ui
