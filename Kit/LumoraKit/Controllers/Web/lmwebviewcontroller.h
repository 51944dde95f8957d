#pragma once
// The kit's in-app browser: a toolbar (back, forward, a spinner while a page loads, "Done") over a real web view.
// Mail and message links open a composer, shared links go to the kit's link handler, web links load in place and
// every other link goes to the system's opener, which takes only the allowed schemes: the rest opens nothing. The
// delegate is asked about every navigation first. A page that fails, or does not answer within its request's
// time-out, shows why in place of the page; the toolbar stays usable.
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "Kit/LumoraKit/Controllers/Camera/lklinkservices.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/urlrequest.h"
#include "platform/ui/controls.h"

namespace platform::ui {
class WebView;
}

using LMWebViewControllerDelegate = LKLinkBrowserDelegate;

class LMWebViewController : public LKLinkBrowser, public LKComposeControllerDelegate {
public:
    // links: the composers, the link handler and the system's opener (the kit's own when null).
    explicit LMWebViewController(std::shared_ptr<LKLinkServices> links = nullptr);
    ~LMWebViewController() override;

    void loadView() override;
    void viewWillAppear(bool animated) override;
    bool prefersStatusBarHidden() const override { return true; }

    void loadRequest(const platform::URLRequest& request) override;
    std::optional<platform::URLRequest> originalRequest() const override { return m_originalRequest; }
    std::optional<platform::URLRequest> currentPageRequest() const override { return m_currentPageRequest; }

    // http and https load in the web view itself.
    static bool canOpenURLInWebview(const std::string& url);
    // Whether the URL was taken away from the web view: a composer shown, the link handler or the system's opener.
    bool openCustomURL(const std::string& url);
    // The decision on a navigation: false stops it.
    bool webViewShouldStartLoadWithRequestNavigationType(const platform::URLRequest& request, int navigationType);

    void composeControllerDidFinishWithResult(LKComposeController& controller, int result) override;

    // The toolbar's actions.
    void goBack();
    void goForward();
    void done();

    const std::shared_ptr<platform::ui::WebView>& webView() const { return m_webView; }
    const std::shared_ptr<platform::ui::View>& toolbar() const { return m_toolbar; }
    const std::shared_ptr<platform::ui::Button>& backButton() const { return m_backButton; }
    const std::shared_ptr<platform::ui::Button>& forwardButton() const { return m_forwardButton; }
    const std::shared_ptr<platform::ui::Button>& doneButton() const { return m_doneButton; }
    const std::shared_ptr<platform::ui::ActivityIndicatorView>& activityIndicator() const { return m_activityIndicator; }
    // Shown in place of a page that failed or did not answer.
    const std::shared_ptr<platform::ui::Label>& errorLabel() const { return m_errorLabel; }
    bool showsError() const;
    const std::shared_ptr<LKComposeController>& composeController() const { return m_composeController; }
    LKLinkServices& linkServices() const { return *m_links; }

    static constexpr const char* kPageFailedText = "This page could not be loaded.";
    static constexpr const char* kPageTimedOutText = "This page did not answer.";

private:
    void showControllerForMessageURL(const std::string& url);
    void updateButtons();
    void pageStarted();
    void pageCommitted(const std::string& url);
    void pageFinished();
    void pageFailed(const std::string& why);
    void showError(const std::string& text);

    std::shared_ptr<LKLinkServices> m_links;
    std::shared_ptr<platform::ui::WebView> m_webView;
    std::shared_ptr<platform::ui::ActivityIndicatorView> m_activityIndicator;
    std::optional<platform::URLRequest> m_currentPageRequest;
    std::optional<platform::URLRequest> m_originalRequest;
    std::shared_ptr<LKComposeController> m_composeController;
    std::shared_ptr<platform::ui::View> m_toolbar;
    std::shared_ptr<platform::ui::Button> m_backButton;
    std::shared_ptr<platform::ui::Button> m_forwardButton;
    std::shared_ptr<platform::ui::Button> m_doneButton;
    std::shared_ptr<platform::ui::Label> m_errorLabel;
    // The page being loaded gives up after its request's time-out.
    double m_timeoutInterval = 60.0;
    std::shared_ptr<platform::Timer> m_timeoutTimer;
    bool m_timedOut = false;
};
