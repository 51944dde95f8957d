#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Whether the bytes are well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool isValidUtf8(const std::string& text);
bool isValidUtf8(const void* bytes, std::size_t size);

} // namespace platform
