#pragma once
// Small text helpers of the link coders.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace lmurltext {

// Splits at every occurrence of the separator, empty pieces kept ("a,,b" gives three pieces).
std::vector<std::string> split(const std::string& text, char separator);
// Text from outside as a log line may show it: unprintable bytes as "?", cut after limit bytes.
std::string printable(const std::string& text, std::size_t limit);
// "%XX" escapes replaced; nothing when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecoded(const std::string& text);
// The scheme of a URL text, lower-cased: the letters before the first ":"; empty when there is none.
std::string schemeOf(const std::string& url);
// The query of a URL text: after the first "?", up to a "#"; nothing when there is no "?".
std::optional<std::string> queryOf(const std::string& url);

} // namespace lmurltext
