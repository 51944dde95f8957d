#pragma once

// MD5 digests (RFC 1321) of byte strings.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvanta::graphics::render {

using MD5Digest = std::array<uint8_t, 16>;

MD5Digest md5Digest(const void* data, size_t length);
inline MD5Digest md5Digest(std::string_view text) { return md5Digest(text.data(), text.size()); }

} // namespace orvanta::graphics::render
