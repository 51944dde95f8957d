#include "platform/foundation/urlopener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {

bool URLOpener::isAllowedScheme(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos)
        return false;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "sms";
}

bool URLOpener::openURL(const std::string& url) {
    if (!isAllowedScheme(url) || url.find('\0') != std::string::npos)
        return false;
    return launch(url);
}

bool URLOpener::launch(const std::string& url) {
    // xdg-open may wait for the handler (a browser) to end: it is reaped on a thread of its own so that no zombie
    // stays and the caller does not wait.
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (error != 0) {
        std::fprintf(stderr, "URLOpener: cannot start xdg-open: %s\n", std::strerror(error));
        return false;
    }
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

} // namespace platform
