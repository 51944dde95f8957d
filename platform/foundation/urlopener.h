#pragma once
// The system's opener of links the kit does not show itself: web pages, mail and messages go to the desktop's
// handler (xdg-open). Only those schemes: anything else could start any program of the desktop without the user
// knowing, so it is neither reported as openable nor opened. Replaceable (SharedProvider<URLOpener>); tests install
// one that records instead of starting a program.

#include <string>

namespace platform {

class URLOpener {
public:
    virtual ~URLOpener() = default;
    // Whether the URL's scheme is one the desktop may be asked to open: http, https, mailto or sms.
    static bool isAllowedScheme(const std::string& url);
    bool canOpenURL(const std::string& url) { return isAllowedScheme(url); }
    // Hands an allowed URL to the desktop; false for any other, or when it could not be handed on.
    bool openURL(const std::string& url);

protected:
    // Starts the desktop's handler for the URL (xdg-open, as an argument, never through a shell).
    virtual bool launch(const std::string& url);
};

} // namespace platform
