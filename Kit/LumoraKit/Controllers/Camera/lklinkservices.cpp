/*
 * Sorts a link by the text before its first colon, compared in lower case. openCustomURL asks its
 * takers in a fixed order (composer, link handler, system opener) and stops at the first that
 * fits, so a link goes to one of them at most.
 */
#include "Kit/LumoraKit/Controllers/Camera/lklinkservices.h"

#include <algorithm>
#include <cctype>

#include "platform/foundation/urlopener.h"

std::string lkURLScheme(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos)
        return {};
    std::string scheme = url.substr(0, colon);
    // "MAILTO:x" thus gives "mailto". Taking unsigned char keeps bytes above 127 valid for
    // std::tolower.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme;
}

int LKLinkServices::messageURLType(const std::string& url) {
    const std::string scheme = lkURLScheme(url);
    if (scheme == "mailto")
        return 1;
    if (scheme == "sms")
        return 2;
    return 0;
}

bool LKLinkServices::openCustomURL(const std::string& url, const std::function<void(const std::string&)>& showComposer) {
    const int messageType = messageURLType(url);
    if (messageType == 1 || messageType == 2) {
        if (showComposer)
            showComposer(url);
        return true;
    }
    // Asked before the web test below, so a shared link that starts with https can reach the
    // handler instead of the browser.
    if (canHandleOpenURL(url)) {
        handleOpenURL(url);
        return true;
    }
    const std::string scheme = lkURLScheme(url);
    if (scheme == "http" || scheme == "https")
        return false;
    // Whatever the system could open, only the allowlist's schemes leave the kit: anything else could start any
    // program without the user knowing.
    if (platform::isOpenableURLScheme(scheme) && canOpenURL(url)) {
        openURL(url);
        return true;
    }
    return false;
}
