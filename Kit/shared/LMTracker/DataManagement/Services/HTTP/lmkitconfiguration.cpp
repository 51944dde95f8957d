/*
 * Loads the service configuration in two stages. File kind, permission bits and size are checked
 * from one stat call before the contents are read; then the JSON must be an object holding three
 * non-empty texts, and the domain must look like a host name. A failed check goes through refuse,
 * which fills the error and returns nothing, so a caller gets a complete configuration or none.
 */
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmkitconfiguration.h"

#include <sys/stat.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"

namespace {

// Counted in bytes: a file of exactly 65536 is still accepted, one of 65537 is refused before it
// is read.
constexpr off_t kLargestConfiguration = 64 * 1024;

std::optional<LMKitConfiguration> refuse(platform::Error* error, const std::string& reason) {
    platform::fail(error, platform::Error{"LMKitConfiguration", 0, {{"description", reason}}});
    return std::nullopt;
}

bool isDomain(const std::string& text) {
    if (text.empty() || text.size() > 253 || text.front() == '.' || text.back() == '.')
        return false;
    // The cast matters because isalnum is undefined for negative char values. A colon or slash
    // fails here, so "host:443" and "host/x" are both refused.
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
            return false;
    return true;
}

} // namespace

std::optional<LMKitConfiguration> LMKitConfiguration::readFromFile(const std::string& path, platform::Error* error) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return refuse(error, "cannot read " + path + ": no such file");
    if (!S_ISREG(st.st_mode))
        return refuse(error, "cannot read " + path + ": not a regular file");
    // A single group or other bit is enough to refuse: 0640 leaves 0040 under the mask. The
    // owner's bits are not looked at.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return refuse(error, path + " holds client credentials and may be readable by its owner only (mode 0600)");
    if (st.st_size > kLargestConfiguration)
        return refuse(error, path + " is too large for a configuration");
    auto bytes = platform::readFile(path);
    if (!bytes)
        return refuse(error, "cannot read " + path);
    // With exceptions switched off, malformed text gives a discarded value, which is not an
    // object, so the next check covers it too.
    nlohmann::json json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!json.is_object())
        return refuse(error, path + " is not a JSON object");
    LMKitConfiguration configuration;
    for (auto [key, field] : {std::pair{"domain", &configuration.domain}, std::pair{"clientId", &configuration.clientId},
                              std::pair{"clientPassword", &configuration.clientPassword}}) {
        auto it = json.find(key);
        if (it == json.end() || !it->is_string() || it->get<std::string>().empty())
            return refuse(error, path + " has no text \"" + key + "\"");
        *field = it->get<std::string>();
    }
    if (!isDomain(configuration.domain))
        return refuse(error, path + " names a domain that is not a host name");
    return configuration;
}
