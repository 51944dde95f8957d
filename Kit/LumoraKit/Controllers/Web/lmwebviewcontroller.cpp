/*
 * Shows web pages under a toolbar and hands links that are not pages to the link services.
 * loadRequest records the request and starts the load, and the web view's callbacks drive the
 * rest: shouldStartLoad decides on a navigation, pageStarted arms the time-out, pageCommitted
 * records the page reached, and pageFinished or pageFailed disarms the timer and stops the
 * spinner. The recorded request is what viewWillAppear loads again. After a failure the error
 * label stands in for the web view until another page starts.
 */
#include "Kit/LumoraKit/Controllers/Web/lmwebviewcontroller.h"

#include "Kit/LumoraKit/Controllers/Web/lmkitlinkservices.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/foundation/url.h"
#include "platform/ui/webview.h"
#include "platform/ui/window.h"

using namespace platform::ui;

namespace {

constexpr float kToolbarHeight = 44;
// The standard spacing between the toolbar and the page.
constexpr float kToolbarSpacing = 8;
constexpr float kBarIconWidth = 40;

} // namespace

// Without services from the caller the browser makes its own, which fall back to the shared URL
// handler.
LMWebViewController::LMWebViewController(std::shared_ptr<LKLinkServices> links)
    : m_links(links ? std::move(links) : std::make_shared<LMKitLinkServices>()) {}

LMWebViewController::~LMWebViewController() {
    if (m_timeoutTimer)
        m_timeoutTimer->invalidate();
    // The composer may still be held elsewhere, so it is told to stop reporting to a browser that
    // is going away.
    if (m_composeController)
        m_composeController->composeDelegate.reset();
    if (m_webView) {
        // These handlers capture a bare this. They are cleared before stopLoading so that a
        // callback set off by the stop cannot reach a controller that is being destroyed.
        m_webView->shouldStartLoad = nullptr;
        m_webView->onLoadStarted = nullptr;
        m_webView->onLoadCommitted = nullptr;
        m_webView->onLoaded = nullptr;
        m_webView->onLoadFailed = nullptr;
        m_webView->stopLoading();
    }
}

void LMWebViewController::loadView() {
    const Rect screen = Screen::main().bounds();
    const float width = screen.width(), height = screen.height();
    auto root = std::make_shared<View>(Rect{0, 0, width, height});
    root->setBackgroundColor(Color::black());
    setView(root);

    // The toolbar: back, forward, the spinner, space, "Done"; black, not translucent, in the theme's tint.
    m_toolbar = std::make_shared<View>(Rect{0, 0, width, kToolbarHeight});
    m_toolbar->setBackgroundColor(Color::black());
    m_toolbar->setAutoresizingMask(FlexibleWidth | FlexibleBottomMargin);
    auto barIcon = [&](const std::string& image, float x, void (LMWebViewController::*action)()) {
        auto button = std::make_shared<Button>(Rect{x, 0, kBarIconWidth, kToolbarHeight});
        button->setImage(LMResourceManager::imageNamed(image), ControlStateNormal);
        button->setTitleColor(LKColor::textColour(), ControlStateNormal);
        // The controller owns the button through its view, so a strong pointer here would make a
        // cycle that keeps both alive.
        std::weak_ptr<ViewController> weak = weak_from_this();
        button->addTarget(ControlEventTouchUpInside, [weak, action](Control&) {
            if (auto self = std::static_pointer_cast<LMWebViewController>(weak.lock()))
                ((*self).*action)();
        });
        m_toolbar->addSubview(button);
        return button;
    };
    m_backButton = barIcon("back_icon", 6, &LMWebViewController::goBack);
    m_forwardButton = barIcon("forward_icon", 6 + kBarIconWidth, &LMWebViewController::goForward);
    m_activityIndicator = std::make_shared<ActivityIndicatorView>(ActivityIndicatorView::Style::White);
    m_activityIndicator->setHidesWhenStopped(true);
    // x is 6 + 2 * 40 + 10 = 96, ten points past the forward button; y is (44 - 20) / 2 = 12,
    // which centres the spinner in the bar.
    m_activityIndicator->setFrame({6 + 2 * kBarIconWidth + 10, (kToolbarHeight - 20) / 2, 20, 20});
    m_toolbar->addSubview(m_activityIndicator);
    // Starting at width - 72 and 66 wide, the button ends 6 points short of the right edge, the
    // same margin as on the left. The flexible left margin keeps it there when the bar changes
    // width.
    m_doneButton = std::make_shared<Button>(Rect{width - 72, 0, 66, kToolbarHeight});
    m_doneButton->setAutoresizingMask(FlexibleLeftMargin);
    m_doneButton->setTitle(LMLocalizedString("Done"), ControlStateNormal);
    m_doneButton->setTitleColor(LKColor::themeColour(), ControlStateNormal);
    m_doneButton->setTitleColor(Color::white(0.6f), ControlStateHighlighted);
    m_doneButton->titleLabel()->setFont(Font::boldSystemFontOfSize(17));
    {
        std::weak_ptr<ViewController> weak = weak_from_this();
        m_doneButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
            if (auto self = std::static_pointer_cast<LMWebViewController>(weak.lock()))
                self->done();
        });
    }
    m_toolbar->addSubview(m_doneButton);
    root->addSubview(m_toolbar);

    // The page under it, scaled to fit; bundled pages come from the kit's resources only.
    const float top = kToolbarHeight + kToolbarSpacing;
    m_webView = std::make_shared<WebView>(Rect{0, top, width, height - top}, LMResourceManager::bundlePath());
    m_webView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_webView->setBackgroundColor(Color::whiteColor());
    m_webView->setScalesPageToFit(true);
    // The web view lives no longer than this controller, which clears these in its destructor.
    m_webView->shouldStartLoad = [this](const WebView::NavigationAction& action) {
        const auto url = platform::URL::URLWithString(action.url);
        if (!url)
            return false; // nothing this browser can read
        const bool go = webViewShouldStartLoadWithRequestNavigationType(platform::URLRequest(*url, platform::URLRequestCachePolicy::UseProtocolCachePolicy,
                                                                                              m_timeoutInterval),
                                                                         action.navigationType);
        // Reached with go true only if neither the delegate refused the link nor the link services
        // took it, so a mail link that asks for a new window is not loaded here as well.
        if (go && action.newWindow && canOpenURLInWebview(action.url)) {
            // No second window: the page opens here, once the decision on the window is given.
            std::weak_ptr<ViewController> weak = weak_from_this();
            const std::string target = action.url;
            platform::performOnMainThread(
                [weak, target] {
                    if (auto self = std::static_pointer_cast<LMWebViewController>(weak.lock()); self && self->m_webView)
                        self->m_webView->loadURL(target);
                },
                false);
        }
        return go;
    };
    m_webView->onLoadStarted = [this](const std::string&) { pageStarted(); };
    m_webView->onLoadCommitted = [this](const std::string& url) { pageCommitted(url); };
    m_webView->onLoaded = [this] { pageFinished(); };
    m_webView->onLoadFailed = [this](const std::string&, const std::string& why) { pageFailed(why); };
    root->addSubview(m_webView);

    // In place of the page, where it would be.
    m_errorLabel = std::make_shared<Label>(Rect{0, top, width, height - top});
    m_errorLabel->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_errorLabel->setBackgroundColor(Color::whiteColor());
    m_errorLabel->setNumberOfLines(0);
    m_errorLabel->setTextAlignment(TextAlignment::Center);
    m_errorLabel->setTextColor(Color::darkGray());
    m_errorLabel->setFont(Font::systemFontOfSize(15));
    m_errorLabel->setHidden(true);
    // Added after the web view and with the same frame, so it lies over the page when shown.
    root->addSubview(m_errorLabel);
    updateButtons();
}

void LMWebViewController::viewWillAppear(bool animated) {
    LKLinkBrowser::viewWillAppear(animated);
    // Makes sure that loadView has run, since the lines below use m_webView.
    view();
    updateButtons();
    // Coming back to the browser shows the page afresh; a page still on its way (the first showing) is left to come.
    if (m_currentPageRequest &&
        !(m_webView->isLoading() && m_webView->currentURL() == m_currentPageRequest->URL().absoluteString()))
        m_webView->loadRequest(*m_currentPageRequest);
}

// Can be called before the browser is on screen, because view() builds the web view first. The
// request and time-out are stored before the load starts, since the callbacks read them. Dropping
// the original request lets the next navigation decision record a new one.
void LMWebViewController::loadRequest(const platform::URLRequest& request) {
    view();
    m_originalRequest.reset();
    m_currentPageRequest = request;
    // A time-out of zero or less becomes 60 seconds: 0 gives 60, while 15 stays 15.
    m_timeoutInterval = request.timeoutInterval() > 0 ? request.timeoutInterval() : 60.0;
    m_webView->loadRequest(request);
    m_activityIndicator->startAnimating();
}

// Looks at the scheme alone. It decides whether a link meant for a new window is opened in this
// one; a "file" link, for example, is not.
bool LMWebViewController::canOpenURLInWebview(const std::string& url) {
    const std::string scheme = lkURLScheme(url);
    return scheme == "http" || scheme == "https";
}

// True means the link services took the link and the web view must not load it. Message links come
// back through the callback, because this controller has to present the composer.
bool LMWebViewController::openCustomURL(const std::string& url) {
    return m_links->openCustomURL(url, [this](const std::string& message) { showControllerForMessageURL(message); });
}

bool LMWebViewController::webViewShouldStartLoadWithRequestNavigationType(const platform::URLRequest& request,
                                                                        int navigationType) {
    // Only the first navigation after loadRequest is kept; later ones leave it as it is.
    if (!m_originalRequest)
        m_originalRequest = request;
    // The delegate is asked before the link services, so a link it refuses has no side effect such
    // as opening a composer. With no delegate the link goes straight on.
    if (auto delegate = this->delegate.lock();
        delegate && !delegate->webViewControllerShouldLoadRequestNavigationType(*this, request, navigationType))
        return false;
    if (openCustomURL(request.URL().absoluteString()))
        return false;
    return true;
}

void LMWebViewController::showControllerForMessageURL(const std::string& url) {
    // One composer at a time: a second message link is ignored until the first composer has
    // reported its end.
    if (m_composeController)
        return;
    auto composer = m_links->composeControllerForMessageURL(url);
    if (!composer)
        return;
    // Keeps the composer alive while it is presented, and serves as the mark that the check above
    // tests.
    m_composeController = composer;
    composer->composeDelegate = std::static_pointer_cast<LMWebViewController>(shared_from_this());
    presentViewController(composer->composeViewController(), true);
}

// The result is ignored, as the composer is closed whether the message was sent, saved, cancelled
// or failed. The parameter may refer to the object that m_composeController owns, so it is used
// before that pointer is let go. Clearing the pointer allows the next message link to open a
// composer.
void LMWebViewController::composeControllerDidFinishWithResult(LKComposeController& controller, int) {
    dismissViewController(true);
    controller.composeDelegate.reset();
    m_composeController.reset();
}

void LMWebViewController::goBack() {
    if (m_webView && m_webView->canGoBack())
        m_webView->goBack();
}

void LMWebViewController::goForward() {
    if (m_webView && m_webView->canGoForward())
        m_webView->goForward();
}

// The browser does not close itself; that is left to the delegate, and without one the button does
// nothing.
void LMWebViewController::done() {
    if (auto delegate = this->delegate.lock())
        delegate->webViewControllerDidFinish(*this);
}

// False before the view is loaded, since loadView makes the label.
bool LMWebViewController::showsError() const { return m_errorLabel && !m_errorLabel->isHidden(); }

void LMWebViewController::updateButtons() {
    // loadView makes both buttons before the web view, so once there is a web view the buttons can
    // be used without a check.
    if (!m_webView)
        return;
    const bool back = m_webView->canGoBack(), forward = m_webView->canGoForward();
    m_backButton->setEnabled(back);
    m_backButton->setAlpha(back ? 1.0f : 0.35f);
    m_forwardButton->setEnabled(forward);
    m_forwardButton->setAlpha(forward ? 1.0f : 0.35f);
}

// Decides what viewWillAppear loads again. If the program asked for page A and A commits, the
// stored request stays; if a link then leads to B, a plain request for B with the same time-out
// replaces it.
void LMWebViewController::pageCommitted(const std::string& url) {
    // The page request: the main frame's (a frame inside the page is not the page). The request loaded by the
    // program stays as it was asked for, with its header fields.
    if (!m_currentPageRequest || m_currentPageRequest->URL().absoluteString() != url)
        if (auto parsed = platform::URL::URLWithString(url))
            m_currentPageRequest = platform::URLRequest(*parsed, platform::URLRequestCachePolicy::UseProtocolCachePolicy,
                                                        m_timeoutInterval);
}

void LMWebViewController::pageStarted() {
    m_errorLabel->setHidden(true);
    m_webView->setHidden(false);
    m_activityIndicator->startAnimating();
    updateButtons();
    // A page that never answers gives up after the request's time-out, as a failure the user sees.
    m_timedOut = false;
    // Each start replaces the timer, so the wait is counted from the latest start and an earlier
    // timer cannot cut a newer page short.
    if (m_timeoutTimer)
        m_timeoutTimer->invalidate();
    std::weak_ptr<ViewController> weak = weak_from_this();
    m_timeoutTimer = platform::Timer::scheduledTimerWithTimeInterval(m_timeoutInterval, false, [weak](platform::Timer&) {
        auto self = std::static_pointer_cast<LMWebViewController>(weak.lock());
        // Nothing to do if the browser has gone or the page is no longer loading.
        if (!self || !self->m_webView || !self->m_webView->isLoading())
            return;
        // Set before the stop, so that if stopping is itself reported as a failure, pageFailed
        // shows the time-out text and not the reason for the stop. The direct call below shows the
        // message even if no failure is reported.
        self->m_timedOut = true;
        self->m_webView->stopLoading();
        self->pageFailed(LMLocalizedString(kPageTimedOutText));
    });
}

void LMWebViewController::pageFinished() {
    if (m_timeoutTimer)
        m_timeoutTimer->invalidate();
    m_activityIndicator->stopAnimating();
    updateButtons();
}

void LMWebViewController::pageFailed(const std::string& why) {
    if (m_timeoutTimer)
        m_timeoutTimer->invalidate();
    m_activityIndicator->stopAnimating();
    updateButtons();
    // After a time-out the reason passed in is left out; otherwise it follows the general text
    // after a blank line.
    if (m_timedOut)
        showError(LMLocalizedString(kPageTimedOutText));
    else
        showError(LMLocalizedString(kPageFailedText) + "\n\n" + why);
}

// The message stays until pageStarted hides the label and shows the web view again.
void LMWebViewController::showError(const std::string& text) {
    m_errorLabel->setText(text);
    m_errorLabel->setHidden(false);
    // The half-loaded page stays out of sight behind the message.
    m_webView->setHidden(true);
}
