#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Standard Base64 with padding, for bytes kept in the JSON files of the defaults and the keychain.
std::string base64Encode(const std::vector<std::uint8_t>& bytes);
// Nothing for text that is not padded standard Base64.
std::optional<std::vector<std::uint8_t>> base64Decode(const std::string& text);

} // namespace platform
