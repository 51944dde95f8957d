/*
 * Loads a bundled help page into a hidden web view, measures and zooms it by script, then reveals
 * it. Loading starts in the constructor and runs independently of showUserGuidePage, so either may
 * finish first, and m_pageState decides which of them calls show. Closing goes through kClosing
 * and then hide, which takes the window down and tells the delegate. The manager is that delegate:
 * it drops its page and passes the news on.
 */
#include "Kit/LumoraKit/Controllers/Hints/lmuserguidepage.h"

#include <cmath>
#include <cstdio>

#include "Kit/LumoraKit/Controls/darkener.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "platform/foundation/url.h"
#include "platform/ui/webview.h"

using namespace platform::ui;


LMUserGuidePage::LMUserGuidePage(Rect frame, int helpPage) : View(frame), m_helpPage(helpPage) {
    m_webView = std::make_shared<WebView>(Rect(), LMResourceManager::bundlePath());
    m_webView->setAutoresizingMask(FlexibleLeftMargin | FlexibleRightMargin | FlexibleTopMargin | FlexibleBottomMargin);
    m_webView->setBackgroundColor(Color::clear());
    m_webView->setScalesPageToFit(false);
    m_webView->setHidden(true);
    // The callbacks hold a bare this, so the destructor has to clear them: the web view is shared
    // and may outlive the page. Navigation type 0 is passed on as a followed link.
    m_webView->shouldStartLoad = [this](const WebView::NavigationAction& action) {
        return webViewShouldStartLoad(action.url, action.navigationType == 0);
    };
    m_webView->onLoaded = [this] { webViewDidFinishLoad(); };
    m_webView->onLoadFailed = [this](const std::string&, const std::string& why) { webViewDidFailLoad(why); };
    addSubview(m_webView);
    const std::string name = URLStringForHelpPage();
    // Bundle pages come through the bundle's own scheme, confined to its folder (never file:); a page without a
    // file fails to load like a missing one.
    m_webView->loadURL(std::string(WebView::kBundleScheme) + ":///" + (name.empty() ? std::string() : name + ".html"));
}

LMUserGuidePage::~LMUserGuidePage() {
    m_webView->shouldStartLoad = nullptr;
    m_webView->onLoaded = nullptr;
    m_webView->onLoadFailed = nullptr;
}

std::shared_ptr<LMUserGuidePage> LMUserGuidePage::userGuidePageWithSizeForHelpPage(Size size, int helpPage) {
    return std::make_shared<LMUserGuidePage>(Rect({0, 0}, size), helpPage);
}

std::string LMUserGuidePage::URLStringForHelpPage() const { return m_helpPage == 0 ? "view_2" : ""; }

void LMUserGuidePage::showUserGuidePage() {
    // Once on screen (or closed), a page is not put up again.
    if (m_window || m_closed)
        return;
    // Must be read before makeKeyAndVisible below, which makes the page's own window the key one.
    m_keyWindow = Window::keyWindow();
    m_window = std::make_shared<Window>(UIScreenLandscape::boundsPortrait(Screen::main()));
    setFrame(m_window->bounds());
    m_darkener = Darkener::darkenerWithFrame(bounds());
    m_darkener->setBackgroundColor(Color::darkGray());
    m_window->addSubview(m_darkener);
    m_darkener->setIsShowing(true);
    // The page must already be owned by a shared_ptr here. From now on page and window refer to
    // each other until hide takes them apart.
    m_window->addSubview(shared_from_this());
    m_window->makeKeyAndVisible();
    m_pageState = kOnScreen;
    // If loading ended earlier, webViewDidFinishLoad may have run while the state was still
    // kLoading and skipped show, so it is done here.
    if (!m_webView->isLoading())
        show(true);
}

void LMUserGuidePage::show(bool) {
    m_showing = true;
    setAlpha(1);
    setNeedsDisplay();
}

// Tears down only in state kClosing, and only once. In any other state it just clears m_showing,
// which is what an ordinary followed link does until the next page has loaded and show is called
// again.
void LMUserGuidePage::hide(bool) {
    m_showing = false;
    if (m_pageState != kClosing || m_closed)
        return;
    m_closed = true;
    // Removing the view and dropping the window may release the last outside references; this one
    // keeps the page alive until the delegate has returned.
    auto keep = shared_from_this();
    if (m_darkener)
        m_darkener->setIsShowing(false);
    removeFromSuperview();
    if (m_window) {
        m_window->setVisible(false);
        m_window.reset();
    }
    // m_keyWindow is a bare pointer and its window may have gone in the meantime, hence the
    // existence check before it is used.
    if (m_keyWindow && Window::exists(m_keyWindow))
        m_keyWindow->makeKeyWindow();
    m_keyWindow = nullptr;
    if (auto d = delegate.lock())
        d->userGuidePageDidDismiss(*this);
}

// The state must be set before hide, which otherwise leaves the window up. Repeated calls return
// at once.
void LMUserGuidePage::dismiss(bool animated) {
    if (m_pageState == kClosing)
        return;
    m_pageState = kClosing;
    hide(animated);
}

bool LMUserGuidePage::webViewShouldStartLoad(const std::string& url, bool linkClicked) {
    const auto parsed = platform::URL::URLWithString(url);
    const bool appScheme = parsed && parsed->scheme() == "lumora";
    if (appScheme)
        m_pageState = kClosing;
    // Runs after the state change above, so a followed "lumora" link closes the page here, while
    // any other link only marks it as not showing.
    if (linkClicked)
        hide(false);
    if (appScheme)
        return false;
    // Idiom 1 gets the whole bounds; other devices get a strip of full width and fixed height,
    // centred. In bounds of 320 by 568 the strip's top is at 284 - 202.5 = 81.5.
    const Rect b = bounds();
    const Size size = Device::current().userInterfaceIdiom() == 1 ? b.size : Size{b.width(), kPhonePageHeight};
    m_webView->setFrame(Rect(b.midX() - size.width / 2, b.midY() - size.height / 2, size.width, size.height));
    return true;
}

void LMUserGuidePage::webViewDidFinishLoad() {
    // Both script answers may come after the page has gone, so the callbacks hold it weakly and
    // check again each time.
    std::weak_ptr<View> weak = weak_from_this();
    m_webView->evaluateJavaScript("document.body.offsetWidth", [weak](bool ok, const std::string& value) {
        auto self = std::static_pointer_cast<LMUserGuidePage>(weak.lock());
        if (!self)
            return;
        const float body = ok ? std::strtof(value.c_str(), nullptr) : 0;
        // A body of no width (or a page that gave no answer) zooms to the cap.
        float zoom = body > 0 && std::isfinite(body) ? self->bounds().width() / body : kZoomCap;
        // A body 640 wide on a screen of 320 gets 0.5; a body of 320 would get 1 and is held to
        // 0.95.
        zoom = std::min(zoom, kZoomCap);
        self->m_zoom = zoom;
        char script[64];
        std::snprintf(script, sizeof script, "document.body.style.zoom=%f;", zoom);
        // Scrolling off: the page is sized to fit.
        self->m_webView->evaluateJavaScript(std::string(script) + "document.documentElement.style.overflow='hidden';",
                                            [weak](bool, const std::string&) {
                                                auto page = std::static_pointer_cast<LMUserGuidePage>(weak.lock());
                                                if (!page)
                                                    return;
                                                // Revealed only after the zoom script has answered,
                                                // so the page is not seen at its unscaled size.
                                                page->m_webView->setHidden(false);
                                                if (page->m_pageState == kOnScreen)
                                                    page->show(true);
                                            });
    });
}

// Closes the page even if it was never put on screen; m_closed then keeps showUserGuidePage from
// opening it later.
void LMUserGuidePage::webViewDidFailLoad(const std::string& why) {
    std::fprintf(stderr, "Help page loading failed: %s\n", why.c_str());
    dismiss(false);
}

// The manager must itself be owned by a shared_ptr, or the page gets an empty delegate and its
// closing goes unheard.
void LMUserGuideManager::setPage(std::shared_ptr<LMUserGuidePage> page) {
    m_page = std::move(page);
    if (m_page)
        m_page->delegate = weak_from_this();
}

bool LMUserGuideManager::showHelpPageWithSizeForHelpPage(Size, int) { return true; }

void LMUserGuideManager::hideHelpPage() {
    if (!m_page)
        return;
    // Moved out first because dismiss calls back into userGuidePageDidDismiss, which resets
    // m_page.
    auto page = std::move(m_page);
    page->dismiss(false);
}

bool LMUserGuideManager::hasViewedHelpPage(int helpPage) { return helpPage == 0 ? LMSettings::isNotFirstLaunch() : true; }

void LMUserGuideManager::userGuidePageDidDismiss(LMUserGuidePage&) {
    // The page survives this reset because hide still holds a reference to it.
    m_page.reset();
    if (auto d = delegate.lock())
        d->userGuideManagerDidDismissHelpPage();
}
