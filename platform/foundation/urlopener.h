#pragma once
// Opening a URL outside the kit: the desktop's handler for the address (a web browser, the mail program). Only the
// schemes a desktop hands on safely are opened; anything else is refused, so a page or an overlay can never start a
// program of its own choosing. The opener is a replaceable provider: a host may install its own, tests a recorder.

#include <string>

namespace platform {

class URLOpener {
public:
    virtual ~URLOpener() = default;
    // True for an absolute URL of an allowed scheme: http, https, mailto, sms.
    virtual bool canOpenURL(const std::string& url);
    // Hands the URL to the desktop (xdg-open, without a shell). False when it is not allowed or could not be
    // handed on; the handler's own failure later is the desktop's to report.
    virtual bool openURL(const std::string& url);
};

// The schemes any opener may hand on.
bool isOpenableURLScheme(const std::string& scheme);

} // namespace platform
