#pragma once
// What the camera screen needs of the shared-link handler, the in-app link browser and the mail and message
// composers when an augmentation opens a link. The screen reaches them only through this interface, so that the
// kit can plug in its own and tests a recording fake. The defaults handle nothing: no shared links, no browser, no
// composer ("cannot send"), nothing opened by the system.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/urlrequest.h"
#include "platform/ui/window.h"

class LKLinkBrowser;
class LKComposeController;

// The URL's scheme in lower case; empty when it has none.
std::string lkURLScheme(const std::string& url);

class LKLinkBrowserDelegate {
public:
    virtual ~LKLinkBrowserDelegate() = default;
    virtual void webViewControllerDidFinish(LKLinkBrowser& /*browser*/) {}
    // navigationType 0: the user clicked a link. Answers whether the browser loads it.
    virtual bool webViewControllerShouldLoadRequestNavigationType(LKLinkBrowser& /*browser*/,
                                                                  const platform::URLRequest& /*request*/,
                                                                  int /*navigationType*/) {
        return true;
    }
};

// The in-app link browser.
class LKLinkBrowser : public platform::ui::ViewController {
public:
    std::weak_ptr<LKLinkBrowserDelegate> delegate;
    // 2: cross-dissolve.
    int modalTransitionStyle = 0;
    virtual void loadRequest(const platform::URLRequest& request) = 0;
    // The first request loaded, and the request of the page shown now.
    virtual std::optional<platform::URLRequest> originalRequest() const = 0;
    virtual std::optional<platform::URLRequest> currentPageRequest() const = 0;
};

class LKComposeControllerDelegate {
public:
    virtual ~LKComposeControllerDelegate() = default;
    virtual void composeControllerDidFinishWithResult(LKComposeController& /*controller*/, int /*result*/) {}
};

// A mail or message composer filled from a "mailto" or "sms" link: the platform's composer to present, reporting
// its end to composeDelegate.
class LKComposeController {
public:
    virtual ~LKComposeController() = default;
    std::weak_ptr<LKComposeControllerDelegate> composeDelegate;
    virtual std::shared_ptr<platform::ui::ViewController> composeViewController() = 0;
};

class LKLinkServices {
public:
    virtual ~LKLinkServices() = default;
    // 1 for a mail link, 2 for a message link, 0 for anything else.
    virtual int messageURLType(const std::string& url);
    // A composer for a mail or message link, or null when none can send.
    virtual std::shared_ptr<LKComposeController> composeControllerForMessageURL(const std::string& /*url*/) {
        return nullptr;
    }
    // Shared links and the kit's own scheme.
    virtual bool canHandleOpenURL(const std::string& /*url*/) { return false; }
    virtual void handleOpenURL(const std::string& /*url*/) {}
    // A new link browser, or null when there is none.
    virtual std::shared_ptr<LKLinkBrowser> makeLinkBrowser() { return nullptr; }
    // The system's opener.
    virtual bool canOpenURL(const std::string& /*url*/) { return false; }
    virtual void openURL(const std::string& /*url*/) {}

    // Where a link that is not a page to show goes: mail and message links to showComposer, the kit's own and
    // shared links to the link handler, and any other scheme but http and https to the system's opener when the
    // allowlist (http, https, mailto, sms) lets it and the system can open it. Whether it was taken; false leaves
    // a web link to the browser and opens nothing for any other.
    bool openCustomURL(const std::string& url, const std::function<void(const std::string&)>& showComposer);
};
