/*
 * Puts a web view with a spinner under the compose bar, loads the address a subclass supplies, and
 * turns the page's load events into spinner changes and delegate calls. The handlers are wired
 * through weak references before the load begins, so its start event can already reach the
 * controller. A finished page whose address holds the completion text reports success, the back
 * arrow reports back, and a failed load is only logged, which leaves the user on the screen.
 * Unloading, which the destructor also runs, unhooks the handlers again.
 */
#include "Kit/LumoraKit/Controllers/Social/lmsocialnetcomposeviewcontroller.h"

#include "Kit/LumoraKit/Controllers/Social/lmcomposebar.h"

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmmutableurlrequest.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/foundation/socialnetwork.h"
#include "platform/ui/webview.h"

using namespace platform::ui;

LMSocialNetComposeViewController::LMSocialNetComposeViewController() = default;

LMSocialNetComposeViewController::~LMSocialNetComposeViewController() { viewDidUnload(); }

void LMSocialNetComposeViewController::viewDidLoad() {
    auto& root = view();
    // The controller owns the web view, which stores these handlers, so a strong capture would
    // keep both alive in a cycle. The controller must already be held by a shared_ptr here.
    std::weak_ptr<LMSocialNetComposeViewController> weak =
        std::static_pointer_cast<LMSocialNetComposeViewController>(shared_from_this());
    auto bar = LMComposeBar::dress(*this, {20, 22}, [weak] {
        if (auto me = weak.lock())
            me->cancelPressed();
    });
    m_titleView = bar.titleView;
    m_backButton = bar.backButton;

    m_webView = std::make_shared<WebView>(root->bounds());
    m_webView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_webView->setScalesPageToFit(true);
    m_webView->onLoadStarted = [weak](const std::string&) {
        if (auto me = weak.lock())
            me->webViewDidStartLoad();
    };
    m_webView->onLoaded = [weak] {
        auto me = weak.lock();
        if (me && me->m_webView)
            me->webViewDidFinishLoad(me->m_webView->currentURL());
    };
    m_webView->onLoadFailed = [weak](const std::string& url, const std::string& why) {
        if (auto me = weak.lock())
            me->webViewDidFailLoad(url, why);
    };
    root->addSubview(m_webView);

    m_spinner = std::make_shared<ActivityIndicatorView>(ActivityIndicatorView::Style::Gray);
    m_spinner->sizeToFit();
    m_spinner->setHidesWhenStopped(true);
    m_spinner->setCenter({m_webView->bounds().width() / 2, m_webView->bounds().height() / 2});
    m_spinner->setAutoresizingMask(FlexibleLeftMargin | FlexibleRightMargin | FlexibleTopMargin | FlexibleBottomMargin);
    m_webView->addSubview(m_spinner);

    if (auto url = startURL())
        m_webView->loadURL(*url);
}

void LMSocialNetComposeViewController::viewWillAppear(bool) { LMComposeBar::applyBarStyle(*this); }

bool LMSocialNetComposeViewController::isLoading() const { return m_webView && m_webView->isLoading(); }

void LMSocialNetComposeViewController::webViewDidStartLoad() {
    if (m_spinner)
        m_spinner->startAnimating();
}

void LMSocialNetComposeViewController::webViewDidFinishLoad(const std::string& url) {
    // Another load may be under way when this one ends; the spinner then keeps turning.
    if (m_spinner && !isLoading())
        m_spinner->stopAnimating();
    // The text may stand anywhere in the address, and each finished page that holds it reports
    // again. An empty text would match every address, so "none" has to be nullopt.
    const auto match = completionMatch();
    if (match && url.find(*match) != std::string::npos)
        if (auto d = delegate.lock())
            d->socialNetComposeControllerDidFinishWithResult(*this, true);
}

void LMSocialNetComposeViewController::webViewDidFailLoad(const std::string& url, const std::string& why) {
    if (m_spinner && !isLoading())
        m_spinner->stopAnimating();
    QXLog(0, "failed to load content %s (%s)", url.c_str(), why.c_str());
}

void LMSocialNetComposeViewController::cancelPressed() {
    if (auto d = delegate.lock())
        d->socialNetComposeControllerDidHitBack(*this);
}

void LMSocialNetComposeViewController::viewDidUnload() {
    if (m_webView) {
        // The root view may still hold the web view as a subview after the reset below, so its
        // handlers are cleared first.
        m_webView->onLoadStarted = nullptr;
        m_webView->onLoaded = nullptr;
        m_webView->onLoadFailed = nullptr;
    }
    m_webView.reset();
    m_spinner.reset();
}

void LMFacebookComposeViewController::viewDidLoad() {
    LMSocialNetComposeViewController::viewDidLoad();
    titleView()->setTitle("Facebook");
}

std::optional<std::string> LMFacebookComposeViewController::startURL() const {
    // Over https whatever the SDK's host says: the user may sign in on this page.
    std::string host = platform::SharedProvider<platform::SocialNetworkSDK>::get()->webShareHost();
    if (host.rfind("http://", 0) == 0)
        host = "https://" + host.substr(7);
    else if (host.rfind("https://", 0) != 0)
        host = "https://" + host;
    while (!host.empty() && host.back() == '/')
        host.pop_back();
    // Encoding keeps the link's own "?" and "&" inside the "u" value.
    return host + "/sharer.php?u=" + LMMutableURLRequest::urlComponentEncode(shareURL);
}
