#pragma once

// Web-page compose screens of social networks: a page in a web view under a navigation bar whose back arrow is the
// way out. A subclass names the page to open and, optionally, a text whose presence in a finished page's address
// means the share is done. LMFacebookComposeViewController opens the network's web share page for a link (over
// https: the user may sign in there).

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/window.h"

class LKButton;
class LMTitleView;
class LMSocialNetComposeViewController;

namespace platform::ui {
class ActivityIndicatorView;
class Button;
class WebView;
} // namespace platform::ui

class LMSocialNetComposeViewControllerDelegate {
public:
    virtual ~LMSocialNetComposeViewControllerDelegate() = default;
    virtual void socialNetComposeControllerDidFinishWithResult(LMSocialNetComposeViewController& /*controller*/,
                                                               bool /*result*/) {}
    virtual void socialNetComposeControllerDidHitBack(LMSocialNetComposeViewController& /*controller*/) {}
};

class LMSocialNetComposeViewController : public platform::ui::ViewController {
public:
    LMSocialNetComposeViewController();
    ~LMSocialNetComposeViewController() override;

    std::weak_ptr<LMSocialNetComposeViewControllerDelegate> delegate;
    const std::shared_ptr<platform::ui::WebView>& webView() const { return m_webView; }
    const std::shared_ptr<platform::ui::ActivityIndicatorView>& spinner() const { return m_spinner; }
    const std::shared_ptr<LMTitleView>& titleView() const { return m_titleView; }
    const std::shared_ptr<LKButton>& backButton() const { return m_backButton; }

    // The page to open, and the text in a finished page's address that means done; none in this class.
    virtual std::optional<std::string> startURL() const { return std::nullopt; }
    virtual std::optional<std::string> completionMatch() const { return std::nullopt; }

    // The back arrow.
    void cancelPressed();
    // The web view's load events: started, finished at url, failed at url.
    void webViewDidStartLoad();
    void webViewDidFinishLoad(const std::string& url);
    void webViewDidFailLoad(const std::string& url, const std::string& why);
    // Whether the web view is still loading a page.
    bool isLoading() const;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    // Lets go of the page: the web view loses its handlers, the web view and spinner are released.
    void viewDidUnload();
    bool prefersStatusBarHidden() const override { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; } // portrait
    bool shouldAutorotate() const { return false; }
    // 1: portrait.
    bool shouldAutorotateToInterfaceOrientation(int orientation) const { return orientation == 1; }


private:
    std::shared_ptr<platform::ui::WebView> m_webView;
    std::shared_ptr<platform::ui::ActivityIndicatorView> m_spinner;
    std::shared_ptr<LMTitleView> m_titleView;
    std::shared_ptr<LKButton> m_backButton;
};

class LMFacebookComposeViewController : public LMSocialNetComposeViewController {
public:
    // The link to share.
    std::string shareURL;

    void viewDidLoad() override;
    // The share page: the SDK's web host, "/sharer.php", "u" = the link percent-encoded.
    std::optional<std::string> startURL() const override;
};
