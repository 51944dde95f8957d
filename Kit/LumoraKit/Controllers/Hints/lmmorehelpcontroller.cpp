/*
 * Shows the user guide in a web view below a bar of its own. Loading the view starts an action
 * that asks for the guide's address; the answer arrives through the action delegate methods and
 * becomes the request the web view loads. One spinner serves both waits, first for the address and
 * then for the page. The back button steps back through visited pages before it tells the delegate
 * that the user has finished.
 */
#include "Kit/LumoraKit/Controllers/Hints/lmmorehelpcontroller.h"

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmaccounthelpactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmmutableurlrequest.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmurlcache.h"
#include "platform/foundation/urlrequest.h"
#include "platform/ui/webview.h"

using namespace platform::ui;

// m_action is set just while an answer is awaited, since both outcomes reset it. The handlers are
// cleared in case the web view outlives its controller.
LMMoreHelpController::~LMMoreHelpController() {
    if (m_action)
        m_action->cancel();
    if (m_webView) {
        m_webView->shouldStartLoad = nullptr;
        m_webView->onLoadStarted = nullptr;
        m_webView->onLoaded = nullptr;
        m_webView->onLoadFailed = nullptr;
    }
}

void LMMoreHelpController::viewDidLoad() {
    const Rect bounds = view()->bounds();
    const float w = bounds.width();
    view()->setBackgroundColor(Color::black());
    // The bar: the page's own, as the page is shown without a navigation controller.
    auto bar = std::make_shared<View>(Rect(0, 0, w, kBarHeight));
    bar->setBackgroundColor(LKColor::themeColour());
    bar->setAutoresizingMask(FlexibleWidth);
    m_titleView = std::make_shared<LMTitleView>(Rect(0, (kBarHeight - 35) / 2, w, 35));
    m_titleView->setTitle(LMLocalizedString("User Guide"));
    bar->addSubview(m_titleView);
    // Starts 5 from the left edge, and the balancing view below ends 5 from the right: in a width
    // of 320 it runs from 295 to 315.
    m_backButton = LKButton::buttonWithFrameButtonType(Rect(5, (kBarHeight - 40) / 2, 40, 40), 11);
    // Weak, because the controller holds the button and the web view, which hold the handlers. The
    // cast back is sound as the pointer came from this very object.
    std::weak_ptr<ViewController> weak = weak_from_this();
    m_backButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto self = std::static_pointer_cast<LMMoreHelpController>(weak.lock()))
            self->backButtonPressed();
    });
    bar->addSubview(m_backButton);
    // Balances the back button so that the title stays centred.
    bar->addSubview(std::make_shared<View>(Rect(w - 5 - 20, (kBarHeight - 22) / 2, 20, 22)));
    view()->addSubview(bar);

    m_webView = std::make_shared<WebView>(Rect(0, kBarHeight, w, bounds.height() - kBarHeight));
    m_webView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_webView->setScalesPageToFit(true);
    m_webView->shouldStartLoad = [](const WebView::NavigationAction& action) {
        // The kit's cache may keep the guide's pages; without one (no data manager yet) they load as they are.
        auto cache = LMURLCache::sharedURLCache();
        // An address that can't be parsed skips the cache but isn't refused: the handler lets
        // every navigation go on.
        if (auto url = platform::URL::URLWithString(action.url); url && cache)
            cache->allowHandleRequest(platform::URLRequest(*url));
        return true;
    };
    m_webView->onLoadStarted = [weak](const std::string&) {
        if (auto self = std::static_pointer_cast<LMMoreHelpController>(weak.lock()))
            self->showSpinner(true);
    };
    m_webView->onLoaded = [weak] {
        if (auto self = std::static_pointer_cast<LMMoreHelpController>(weak.lock()))
            self->showSpinner(false);
    };
    m_webView->onLoadFailed = [weak](const std::string&, const std::string&) {
        if (auto self = std::static_pointer_cast<LMMoreHelpController>(weak.lock()))
            self->showSpinner(false);
    };
    view()->addSubview(m_webView);
    // Over the page's centre: the page is drawn above the views it is hosted in, so the spinner is its sibling.
    auto spinner = std::make_shared<ActivityIndicatorView>(ActivityIndicatorView::Style::Gray);
    // The tag is the sole link to the spinner: showSpinner and isSpinnerShowing look it up by this
    // number, as no member keeps it.
    spinner->setTag(kSpinnerTag);
    // Taken from the frame, not the bounds, because the centre is in the parent's coordinates; the
    // bounds would put it too high by the bar's height.
    spinner->setCenter({m_webView->frame().midX(), m_webView->frame().midY()});
    spinner->setAutoresizingMask(FlexibleLeftMargin | FlexibleRightMargin | FlexibleTopMargin | FlexibleBottomMargin);
    view()->addSubview(spinner);

    // The controller must be owned by a shared pointer before its view loads, or shared_from_this
    // throws.
    auto self = std::static_pointer_cast<LMMoreHelpController>(shared_from_this());
    auto action = LMActionGetHelpLocation::create(std::static_pointer_cast<LKActionDelegate>(self));
    auto manager = LKDataManager::sharedDataManager();
    if (!action || !manager) {
        // Goes through the ordinary failure path, which ignores its action argument, so a null one
        // does no harm.
        actionDidFailWithError(action, platform::Error{"LMMoreHelpController", 0, {}});
        return;
    }
    // Stored before the start because either outcome resets it.
    m_action = action;
    manager->startAction(action);
    showSpinner(true);
}

// Calls aren't counted: a single false stops the spinner however many times it was turned on.
void LMMoreHelpController::showSpinner(bool on) {
    auto spinner = std::dynamic_pointer_cast<ActivityIndicatorView>(view()->viewWithTag(kSpinnerTag));
    if (!spinner)
        return;
    if (on)
        spinner->startAnimating();
    else
        spinner->stopAnimating();
}

bool LMMoreHelpController::isSpinnerShowing() const {
    // Checked first so that a mere question about the spinner doesn't call for a view that isn't
    // loaded yet.
    if (!isViewLoaded())
        return false;
    auto spinner = std::dynamic_pointer_cast<ActivityIndicatorView>(
        const_cast<LMMoreHelpController*>(this)->view()->viewWithTag(kSpinnerTag));
    return spinner && spinner->isAnimating();
}

// After two links followed from the first page, two presses go back and the third finishes.
void LMMoreHelpController::backButtonPressed() {
    if (m_webView && m_webView->canGoBack()) {
        m_webView->goBack();
        return;
    }
    // The delegate may let the last reference go.
    auto keep = shared_from_this();
    if (auto d = delegate.lock())
        d->moreHelpControllerDidFinish(*this);
}

void LMMoreHelpController::actionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any& result) {
    m_action.reset();
    // The pointer form gives null unless the result is exactly a std::string, and that ends like
    // an unparsable address: spinner off, page left empty.
    const auto* address = std::any_cast<std::string>(&result);
    auto url = address ? platform::URL::URLWithString(*address) : std::nullopt;
    if (!url || !m_webView) {
        showSpinner(false);
        return;
    }
    platform::URLRequest request(*url);
    // Set on this first request alone; pages reached through links don't pass through here.
    request.setValueForHTTPHeaderField(LMMutableURLRequest::acceptLanguageFieldValue(), "Accept-Language");
    // The spinner is left running, as the web view's loaded and failed handlers stop it.
    m_webView->loadRequest(request);
}

// The error isn't shown; the bar stays in place, so the back button can still close the page.
void LMMoreHelpController::actionDidFailWithError(const std::shared_ptr<LKAction>&, const platform::Error&) {
    m_action.reset();
    showSpinner(false);
}
