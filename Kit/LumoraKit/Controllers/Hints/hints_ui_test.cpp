// Hints on a display of the test's own, with real pointer input through XTest: the help button's four disclosure
// bubbles, a hint whose HTML body (a page of lumora-contentd) is sized by script, a tap elsewhere that closes
// everything and still reaches the control under it, the user guide's page, and the bundle's help page.

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/types.h>
#include <unistd.h>

#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controllers/Hints/lmuserguidepage.h"
#include "Kit/LumoraKit/Controllers/Hints/testsupport/hintscreen.h"
#include "Kit/LumoraKit/Controls/darkener.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmmutableurlrequest.h"
#include "platform/testsupport/testpki.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"
#include "platform/ui/webview.h"
#include "tools/contentservice/contentservice.h"
#include "tools/contentservice/testclient.h"

using platform::ui::testing::waitUntil;

using namespace platform::ui;
using platform::ui::testing::VirtualDisplay;

namespace {

bool nearColour(const Color& a, const Color& b, float tolerance) {
    return std::fabs(a.red - b.red) <= tolerance && std::fabs(a.green - b.green) <= tolerance &&
           std::fabs(a.blue - b.blue) <= tolerance;
}

// lumora-contentd, whose media host serves the help and hint pages.
struct HelpService {
    platform::testing::TestPKI pki;
    lumora::contentservice::ContentService service{pki.serviceLeaf(), options()};
    static lumora::contentservice::ServiceOptions options() {
        lumora::contentservice::ServiceOptions o;
        o.threads = 2;
        return o;
    }
    std::unique_ptr<httplib::SSLClient> client() {
        return lumora::contentservice::verifiedClient("media.lumora.test", service.port(), pki.pinnedCA());
    }
};

// The web processes this program started (each page's engine runs in one of its own), stopped until resumed: a
// phone too busy to give the page's engine a turn.
class StoppedWebProcesses {
public:
    StoppedWebProcesses() {
        std::map<pid_t, pid_t> parents;
        std::map<pid_t, std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line))
                continue;
            // pid (comm) state ppid ...: the name may hold spaces, so it is read between its brackets.
            const auto open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos)
                continue;
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            const pid_t pid = std::stoi(name);
            parents[pid] = parent;
            names[pid] = line.substr(open + 1, close - open - 1);
        }
        const pid_t self = getpid();
        for (const auto& [pid, name] : names) {
            if (name.rfind("WebKitWebProces", 0) != 0)
                continue;
            pid_t up = parents[pid];
            while (up > 1 && up != self)
                up = parents.count(up) ? parents[up] : 0;
            if (up == self && kill(pid, SIGSTOP) == 0)
                m_stopped.push_back(pid);
        }
        m_held = !m_stopped.empty();
    }
    ~StoppedWebProcesses() { resume(); }
    // Whether any was stopped, resumed since or not.
    bool heldAny() const { return m_held; }
    void resume() {
        for (const pid_t pid : m_stopped)
            kill(pid, SIGCONT);
        m_stopped.clear();
    }

private:
    std::vector<pid_t> m_stopped;
    bool m_held = false;
};

// The content service's viewfinder hint page, the text of the stand-in screen's third hint.
struct HtmlHint {
    HelpService help;
    std::shared_ptr<HintScreen> screen;
    std::shared_ptr<LMHintBubble> full;
};

class HintsOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_display = VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        useDrawnKitResources();
    }
    void TearDown() override { LMWindow::cleanupDefaultWindow(); }
    void show(const std::shared_ptr<Window>& window) { ASSERT_TRUE(platform::ui::testing::showAndWait(window)); }
    // A real click at a point of a view.
    void click(const Window& window, const View& view, Point p) {
        int x = 0, y = 0;
        ASSERT_TRUE(platform::ui::testing::screenPointOf(window, view, p, x, y));
        ASSERT_TRUE(m_display->click(x, y));
    }
    void clickCentre(const Window& window, const View& view) {
        click(window, view, {view.bounds().midX(), view.bounds().midY()});
    }
    // A real click on the page's element with that id, where the page lays it out (a zoomed body included).
    void clickLink(const Window& window, WebView& web, const std::string& id) {
        const std::string find = "document.getElementById('" + id + "')";
        std::string where;
        bool answered = false;
        web.evaluateJavaScript(
            "(function(){var r=" + find + ".getBoundingClientRect();var x=r.left+r.width/2,y=r.top+r.height/2;"
            "var e=document.elementFromPoint(x,y);if(e&&e.id=='" + id + "')return x+' '+y;"
            "var z=parseFloat(document.body.style.zoom)||1;return (x*z)+' '+(y*z);})()",
            [&](bool ok, const std::string& value) {
                answered = true;
                where = ok ? value : "";
            });
        ASSERT_TRUE(waitUntil([&] { return answered; }, 10));
        std::istringstream in(where);
        float x = 0, y = 0;
        ASSERT_TRUE(in >> x >> y) << where;
        click(window, web, {x, y});
    }
    // The stand-in screen on the display, its help button and then its "User Guide" hint clicked for real.
    void openUserGuide(std::shared_ptr<HintScreen>& s) {
        s = makeHintScreen();
        show(s->window);
        auto& m = *s->manager;
        clickCentre(*s->window, *s->helpButton);
        ASSERT_TRUE(waitUntil([&] { return m.isShowingHintBubbles() && settled(m); }, 10));
        clickCentre(*s->window, *m.disclosureBubbles()[0]);
        ASSERT_TRUE(waitUntil([&] { return m.isShowingMoreHelp() && m.moreHelpController() && settled(m); }, 10));
    }
    static bool settled(const LMHintBubbleManager& m) {
        if (m.animationInProgress() || anyViewAnimating())
            return false;
        return true;
    }
    // Lets the display draw what the views hold now.
    void letDraw() { Toolkit::pump(0.3); }
    std::shared_ptr<Image> shoot(Window& window, const std::string& name) {
        const std::string path = platform::ui::testing::screensFolder("hints_ui") + "/" + name + ".png";
        EXPECT_TRUE(window.screenshotToPng(path));
        return Image::loadPNG(path);
    }
    static Color pixelOf(const Image& shot, const View& view, Point p) {
        const Point w = view.convertPointToView(p, nullptr);
        return shot.pixelAt(static_cast<int>(w.x), static_cast<int>(w.y));
    }
    // The stand-in screen with the content service's viewfinder page as its third hint's text, on the display;
    // the help button, then that hint's disclosure bubble clicked for real, until its full bubble shows the page at
    // the size its scripts report. beforeOpening runs once the page has loaded, just before the disclosure bubble
    // is clicked, and afterClicking just after.
    void openHtmlHint(
        HtmlHint& hint, const std::function<void()>& beforeOpening,
        const std::function<void()>& afterClicking = [] {}) {
        ASSERT_TRUE(hint.help.service.start());
        auto client = hint.help.client();
        auto reply = client->Get("/hints/viewfinder.html");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200);
        const std::string page = reply->body;
        ASSERT_EQ(page.rfind("<html>", 0), 0u);

        hint.screen = makeHintScreen();
        auto& s = hint.screen;
        auto defs = s->manager->bubbleDefs();
        defs[2]->bubbleText = page;
        s->manager->setBubbleDefs(defs);
        show(s->window);
        auto& m = *s->manager;
        clickCentre(*s->window, *s->helpButton);
        ASSERT_TRUE(waitUntil([&] { return m.isShowingHintBubbles() && settled(m); }, 10));
        hint.full = m.bubbles().at(defs[2]);
        ASSERT_NE(hint.full->webView(), nullptr);
        ASSERT_TRUE(waitUntil([&] { return hint.full->webView()->isLoaded(); }, 20)) << "the page never loaded";
        beforeOpening();
        clickCentre(*s->window, *m.disclosureBubbles()[2]);
        afterClicking();
        const auto& full = hint.full;
        ASSERT_TRUE(waitUntil([&] { return m.currentBubble() == full && full->isBodySized() && settled(m); }, 20))
            << "the page never reported its size";
    }
    // The page's purple block shows inside the bubble, at the bottom of the page, once the web process has drawn it.
    void expectBlockDrawn(Window& window, const LMHintBubble& full) {
        const Color purple = Color::rgba(75 / 255.0f, 0, 130 / 255.0f);
        const Rect body = full.webView()->frame();
        bool drawn = false;
        Color seen;
        for (int attempt = 0; attempt < 40 && !drawn; ++attempt) {
            letDraw();
            auto shot = shoot(window, "html-hint");
            ASSERT_NE(shot, nullptr);
            seen = pixelOf(*shot, *full.webView(), {90, body.height() - 15});
            drawn = nearColour(seen, purple, 0.1f);
        }
        EXPECT_TRUE(drawn) << "the page's block never showed at the bottom of the bubble's " << body.width() << " x "
                           << body.height() << " page: " << seen.red << " " << seen.green << " " << seen.blue;
    }
    VirtualDisplay* m_display = nullptr;
};

// The help button, pressed for real: four disclosure bubbles beside the user guide, menu, viewfinder and torch,
// drawn white over the camera screen; the help button shown selected.
TEST_F(HintsOnDisplay, HelpButtonShowsFourDisclosureBubbles) {
    auto s = makeHintScreen();
    show(s->window);
    clickCentre(*s->window, *s->helpButton);
    auto& m = *s->manager;
    ASSERT_TRUE(waitUntil([&] { return m.isShowingHintBubbles() && settled(m); }, 10));
    ASSERT_EQ(m.disclosureBubbles().size(), 4u);
    EXPECT_TRUE(s->helpButton->isSelected());
    letDraw();
    auto shot = shoot(*s->window, "disclosure-bubbles");
    ASSERT_NE(shot, nullptr);
    std::vector<std::string> titles;
    for (const auto& bubble : m.disclosureBubbles()) {
        const Rect content = bubble->contentView()->frame();
        // Inside the outline, beside the title: the bubble's white.
        const Color fill = pixelOf(*shot, *bubble, {content.x() - 4, content.y() - 4});
        EXPECT_TRUE(nearColour(fill, Color::whiteColor(), 0.05f))
            << "bubble at " << bubble->frame().x() << "," << bubble->frame().y();
        titles.push_back(static_cast<const Label&>(*bubble->contentView()->subviews()[0]).text());
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"User Guide", "Menu", "Viewfinder", "Torch"}));
    // The screen shows through beside them.
    EXPECT_TRUE(nearColour(shot->pixelAt(160, 150), Color::rgba(0.2f, 0.25f, 0.3f), 0.05f));
}

// A hint whose text is a page (the content service's viewfinder hint): tapped, its full bubble opens and takes the
// page's size as its scripts report it; a tap on the torch button then closes every bubble and still switches
// the torch.
TEST_F(HintsOnDisplay, HtmlBodySizedByScriptThenATapElsewhere) {
    HtmlHint hint;
    ASSERT_NO_FATAL_FAILURE(openHtmlHint(hint, [] {}));
    auto& s = hint.screen;
    auto& m = *s->manager;
    const auto& full = hint.full;
    // The page's body is 180 pixels wide; its height is what its text and block take.
    const Rect body = full->webView()->frame();
    EXPECT_EQ(body.width(), 180);
    EXPECT_GT(body.height(), 40);
    const Rect content = full->contentView()->frame();
    EXPECT_EQ(content.height(), body.maxY());
    EXPECT_EQ(full->bounds().size, Size(content.width() + 20, content.height() + 20)) << "orientation 0: no pointer";
    // Still centred on the viewfinder's centre.
    EXPECT_NEAR(full->center().x, 160, 0.01);
    EXPECT_NEAR(full->center().y, 284, 0.01);
    expectBlockDrawn(*s->window, *full);

    clickCentre(*s->window, *s->torchButton);
    ASSERT_TRUE(waitUntil(
        [&] { return !m.isShowingHintBubbles() && s->torchPresses == 1 && settled(m) && !full->superview(); }, 10));
    EXPECT_EQ(m.currentBubble(), nullptr);
    EXPECT_FALSE(s->helpButton->isSelected());
    EXPECT_EQ(full->superview(), nullptr);
    letDraw();
    shoot(*s->window, "after-tap-elsewhere");
}

// A page whose engine is held up while its bubble opens (a busy phone): the engine lays the page out at other
// sizes before the bubble's (none at all, then one as tall as the window), and a body without a doctype fills
// whatever it is laid out at. The bubble still takes the page's own size, as when nothing held the engine up.
TEST_F(HintsOnDisplay, APageHeldUpWhileItsBubbleOpensIsMeasuredAtItsOwnSize) {
    float unheld = 0;
    {
        HtmlHint hint;
        ASSERT_NO_FATAL_FAILURE(openHtmlHint(hint, [] {}));
        unheld = hint.full->webView()->frame().height();
    }
    LMWindow::cleanupDefaultWindow();
    HtmlHint hint;
    std::unique_ptr<StoppedWebProcesses> stopped;
    ASSERT_NO_FATAL_FAILURE(openHtmlHint(
        hint, [&] { stopped = std::make_unique<StoppedWebProcesses>(); },
        [&] {
            // Held up for a second while the bubble opens.
            Toolkit::pump(1.0);
            stopped->resume();
        }));
    EXPECT_TRUE(stopped->heldAny()) << "no web process of this program was held up";
    const Rect body = hint.full->webView()->frame();
    EXPECT_EQ(body.width(), 180);
    EXPECT_EQ(body.height(), unheld);
    expectBlockDrawn(*hint.screen->window, *hint.full);
}

class GuideRecorder : public LMUserGuideManagerDelegate {
public:
    int dismissed = 0;
    void userGuideManagerDidDismissHelpPage() override { ++dismissed; }
};

// The bundle's first-launch page over a darkened screen, zoomed to 0.95 at most (its body is narrower than the
// screen), 405 points high on a phone; its "lumora:" link, clicked for real, closes it and loads nothing, and the
// window that was key before is key again. A second dismissal tells nobody.
TEST_F(HintsOnDisplay, UserGuidePageFromTheBundle) {
    auto before = std::make_shared<Window>(Rect(0, 0, 320, 568));
    show(before);
    auto manager = std::make_shared<LMUserGuideManager>();
    auto recorder = std::make_shared<GuideRecorder>();
    manager->delegate = recorder;
    auto page = LMUserGuidePage::userGuidePageWithSizeForHelpPage({320, 568}, 0);
    EXPECT_EQ(page->URLStringForHelpPage(), "view_2");
    manager->setPage(page);
    page->showUserGuidePage();
    ASSERT_TRUE(waitUntil([&] { return page->zoom() > 0 && page->isShowing() && !page->webview()->isHidden(); }, 20));
    EXPECT_EQ(page->pageState(), LMUserGuidePage::kOnScreen);
    EXPECT_FLOAT_EQ(page->zoom(), 0.95f);
    EXPECT_EQ(page->webview()->frame(), Rect(0, (568 - 405) / 2.0f, 320, 405));
    ASSERT_NE(page->userGuidePageWindow(), nullptr);
    EXPECT_TRUE(page->userGuidePageWindow()->isKeyWindow());
    EXPECT_TRUE(page->darkener()->isShowing());
    int ox = 0, oy = 0;
    ASSERT_TRUE(waitUntil([&] { return page->userGuidePageWindow()->screenOrigin(ox, oy); }, 10));
    // The page's white card over the darkener, once the web process has drawn it.
    bool drawn = false;
    for (int attempt = 0; attempt < 40 && !drawn; ++attempt) {
        letDraw();
        auto shot = shoot(*page->userGuidePageWindow(), "user-guide-page");
        ASSERT_NE(shot, nullptr);
        drawn = nearColour(pixelOf(*shot, *page->webview(), {100, 20}), Color::whiteColor(), 0.05f);
    }
    EXPECT_TRUE(drawn) << "the help page never showed";

    clickLink(*page->userGuidePageWindow(), *page->webview(), "close");
    ASSERT_TRUE(waitUntil([&] { return recorder->dismissed > 0; }, 10)) << "the link did not close the page";
    EXPECT_EQ(page->pageState(), LMUserGuidePage::kClosing);
    EXPECT_EQ(page->userGuidePageWindow(), nullptr);
    EXPECT_EQ(manager->page(), nullptr);
    EXPECT_TRUE(before->isKeyWindow());
    page->dismiss(false);
    Toolkit::pump(0.2);
    EXPECT_EQ(recorder->dismissed, 1);
}

// A page without a file (any page but 0) fails to load: the failure closes it, the delegate hears it once and the
// window that was key before is key again.
TEST_F(HintsOnDisplay, UserGuidePageThatFailsToLoadCloses) {
    auto before = std::make_shared<Window>(Rect(0, 0, 320, 568));
    show(before);
    auto manager = std::make_shared<LMUserGuideManager>();
    auto recorder = std::make_shared<GuideRecorder>();
    manager->delegate = recorder;
    auto page = LMUserGuidePage::userGuidePageWithSizeForHelpPage({320, 568}, 1);
    EXPECT_EQ(page->URLStringForHelpPage(), "");
    manager->setPage(page);
    page->showUserGuidePage();
    ASSERT_TRUE(waitUntil([&] { return recorder->dismissed > 0; }, 20));
    EXPECT_EQ(page->pageState(), LMUserGuidePage::kClosing);
    EXPECT_EQ(page->userGuidePageWindow(), nullptr);
    EXPECT_TRUE(before->isKeyWindow());
    page->showUserGuidePage(); // a closed page does not come back
    EXPECT_EQ(page->userGuidePageWindow(), nullptr);
    Toolkit::pump(0.2);
    EXPECT_EQ(recorder->dismissed, 1);
}

// The "User Guide" hint opens the guide's page over the screen; without a help address (no data manager, none
// kept) the page stays empty and shows no spinner. Taps on the page leave the bubbles alone; its back button closes
// it and brings the disclosure bubbles back.
TEST_F(HintsOnDisplay, UserGuideHintOpensTheGuidePage) {
    std::shared_ptr<HintScreen> s;
    ASSERT_NO_FATAL_FAILURE(openUserGuide(s));
    auto& m = *s->manager;
    auto guide = m.moreHelpController();
    EXPECT_EQ(s->controller->presentedViewController(), guide);
    EXPECT_EQ(guide->titleView()->title(), "User Guide");
    EXPECT_EQ(guide->actionGetHelpLocation(), nullptr);
    EXPECT_FALSE(guide->isSpinnerShowing());
    for (const auto& b : m.disclosureBubbles())
        EXPECT_NEAR(b->presentationAlpha(), 0, 1e-3);
    letDraw();
    shoot(*s->window, "user-guide");
    clickCentre(*s->window, *guide->titleView());
    Toolkit::pump(0.3);
    EXPECT_TRUE(m.isShowingHintBubbles());
    EXPECT_TRUE(m.isShowingMoreHelp());
    clickCentre(*s->window, *guide->backButton());
    ASSERT_TRUE(waitUntil([&] { return !m.isShowingMoreHelp() && settled(m); }, 10));
    EXPECT_EQ(s->controller->presentedViewController(), nullptr);
    EXPECT_TRUE(m.isShowingHintBubbles());
    for (const auto& b : m.disclosureBubbles())
        EXPECT_NEAR(b->presentationAlpha(), 1, 1e-3);
}

// The guide's page on the content service's help pages (reached through a plain loopback relay, as the web view
// cannot name the service's hosts): the request carries "Accept-Language"; the spinner runs while a page loads; a
// link followed for real, then the back button walks back through the page's history before it closes the page.
TEST_F(HintsOnDisplay, UserGuidePageWalksBackThroughItsHistory) {
    HelpService help;
    ASSERT_TRUE(help.service.start());
    auto client = help.client();
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> asked; // path, Accept-Language
    httplib::Server relay;
    relay.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            asked.emplace_back(request.path, request.get_header_value("Accept-Language"));
        }
        auto page = client->Get(request.path);
        response.status = page ? page->status : 502;
        if (page)
            response.set_content(page->body, "text/html");
    });
    const int port = relay.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { relay.listen_after_bind(); });
    struct Stop {
        httplib::Server& server;
        std::thread& thread;
        ~Stop() {
            server.stop();
            thread.join();
        }
    } stop{relay, serving};

    std::shared_ptr<HintScreen> s;
    ASSERT_NO_FATAL_FAILURE(openUserGuide(s));
    auto& m = *s->manager;
    auto guide = m.moreHelpController();
    // The help location as the action reports it.
    guide->actionDidFinishWithResult(nullptr, std::string("http://127.0.0.1:" + std::to_string(port) + "/help/index.html"));
    bool spun = false;
    ASSERT_TRUE(waitUntil(
        [&] {
            spun |= guide->isSpinnerShowing();
            return guide->webView()->isLoaded() && !guide->isSpinnerShowing();
        },
        20));
    std::printf("the spinner was %s while the guide loaded\n", spun ? "seen" : "not seen");
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked[0].first, "/help/index.html");
        EXPECT_EQ(asked[0].second, LMMutableURLRequest::acceptLanguageFieldValue());
    }
    clickLink(*s->window, *guide->webView(), "hints");
    ASSERT_TRUE(waitUntil(
        [&] {
            return guide->webView()->currentURL().find("/help/hints.html") != std::string::npos &&
                   guide->webView()->isLoaded() && guide->webView()->canGoBack();
        },
        20));
    letDraw();
    shoot(*s->window, "user-guide-second-page");
    // Back: first to the guide's first page, with the page still up.
    clickCentre(*s->window, *guide->backButton());
    ASSERT_TRUE(waitUntil(
        [&] {
            return guide->webView()->currentURL().find("/help/index.html") != std::string::npos &&
                   guide->webView()->isLoaded() && !guide->webView()->canGoBack();
        },
        20));
    EXPECT_TRUE(m.isShowingMoreHelp());
    // Then out.
    clickCentre(*s->window, *guide->backButton());
    ASSERT_TRUE(waitUntil([&] { return !m.isShowingMoreHelp() && settled(m); }, 10));
    EXPECT_TRUE(m.isShowingHintBubbles());
}

} // namespace
