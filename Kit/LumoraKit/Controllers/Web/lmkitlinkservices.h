#pragma once
// The kit's link services for the camera screen and the browser: mail and message links through the message-link
// coder to the kit's composers, shared links to the shared URL handler, the kit's browser for web pages, and the
// platform's opener (its allowlist) for the rest.

#include <memory>
#include <string>

#include "Kit/LumoraKit/Controllers/Camera/lklinkservices.h"

class LMURLHandler;

class LMKitLinkServices : public LKLinkServices, public std::enable_shared_from_this<LMKitLinkServices> {
public:
    // handler: the shared URL handler when null.
    explicit LMKitLinkServices(std::shared_ptr<LMURLHandler> handler = nullptr);

    int messageURLType(const std::string& url) override;
    std::shared_ptr<LKComposeController> composeControllerForMessageURL(const std::string& url) override;
    bool canHandleOpenURL(const std::string& url) override;
    void handleOpenURL(const std::string& url) override;
    std::shared_ptr<LKLinkBrowser> makeLinkBrowser() override;
    bool canOpenURL(const std::string& url) override;
    void openURL(const std::string& url) override;

private:
    LMURLHandler& handler();
    std::shared_ptr<LMURLHandler> m_handler;
};
