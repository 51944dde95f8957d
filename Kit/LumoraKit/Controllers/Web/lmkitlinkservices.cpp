/*
 * Forwards each link request to the part of the kit or platform that can answer it, and keeps no
 * state but the URL handler. Message links are decoded afresh on each call, so asking for the type
 * and then for the composer parses the link twice. A browser made here holds this object in turn
 * and sends the links met in its pages back to it.
 */
#include "Kit/LumoraKit/Controllers/Web/lmkitlinkservices.h"

#include "Kit/LumoraKit/Controllers/Links/lmmessageurlcoder.h"
#include "Kit/LumoraKit/Controllers/Links/lmurlhandler.h"
#include "Kit/LumoraKit/Controllers/Web/lmmfcomposecontroller.h"
#include "Kit/LumoraKit/Controllers/Web/lmwebviewcontroller.h"
#include "platform/foundation/application.h"

LMKitLinkServices::LMKitLinkServices(std::shared_ptr<LMURLHandler> handler) : m_handler(std::move(handler)) {}

LMURLHandler& LMKitLinkServices::handler() {
    // Looked up on first use and then kept; a handler given to the constructor is used instead of
    // the shared one.
    if (!m_handler)
        m_handler = LMURLHandler::sharedURLHandler();
    return *m_handler;
}

int LMKitLinkServices::messageURLType(const std::string& url) { return LMMessageURLCoder(url).type(); }

std::shared_ptr<LKComposeController> LMKitLinkServices::composeControllerForMessageURL(const std::string& url) {
    return LMMFComposeController::controllerForMessageURL(LMMessageURLCoder(url));
}

bool LMKitLinkServices::canHandleOpenURL(const std::string& url) { return LMURLHandler::canHandleOpenURL(url); }

void LMKitLinkServices::handleOpenURL(const std::string& url) { handler().handleOpenURL(url); }

std::shared_ptr<LKLinkBrowser> LMKitLinkServices::makeLinkBrowser() {
    // The browser shares this object and so its handler; shared_from_this needs a shared_ptr to
    // own the object already.
    return std::make_shared<LMWebViewController>(shared_from_this());
}

bool LMKitLinkServices::canOpenURL(const std::string& url) { return platform::Application::sharedApplication().canOpenURL(url); }

void LMKitLinkServices::openURL(const std::string& url) { platform::Application::sharedApplication().openURL(url); }
