#include "platform/foundation/urlopener.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cctype>
#include <thread>


extern char** environ;

namespace platform {

bool isOpenableURLScheme(const std::string& scheme) {
    static const std::array<const char*, 4> allowed = {"http", "https", "mailto", "sms"};
    for (const char* name : allowed)
        if (scheme == name)
            return true;
    return false;
}

bool URLOpener::canOpenURL(const std::string& url) {
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f)
            return false;
    // The scheme by RFC 3986: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return false;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
        scheme += static_cast<char>(std::tolower(c));
    }
    return isOpenableURLScheme(scheme) && colon + 1 < url.size();
}

bool URLOpener::openURL(const std::string& url) {
    if (!canOpenURL(url))
        return false;
    // The URL starts with its scheme, so it can never be read as an option of xdg-open.
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        return false;
    // xdg-open returns once the handler is started; reap it so it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

} // namespace platform
