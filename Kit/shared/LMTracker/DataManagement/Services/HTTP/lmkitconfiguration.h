#pragma once
// The kit's configuration of its content service: the domain and the client credentials, read from a JSON file
// that only the user may read ({"domain", "clientId", "clientPassword"}), so no credential is built into the kit.
#include <optional>
#include <string>

#include "platform/foundation/error.h"

struct LMKitConfiguration {
    std::string domain;
    std::string clientId;
    std::string clientPassword;

    // Nothing, with the reason in error, for a file that is missing, readable by others than its owner, not JSON,
    // or without all three texts.
    static std::optional<LMKitConfiguration> readFromFile(const std::string& path, platform::Error* error = nullptr);
};
