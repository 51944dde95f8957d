#pragma once
// Small text helpers of the share screens.

#include <string>

namespace lmshare {

// Whether the system version is at least version, compared number by number ("8.0" < "8.0.1" < "10.0").
bool systemVersionAtLeast(const std::string& version);
// format with its first "%@" replaced by object and every "%%" by "%".
std::string formatWithObject(const std::string& format, const std::string& object);
// text with every occurrence of token replaced by value.
std::string replaceAll(std::string text, const std::string& token, const std::string& value);
// The localised text for key, or fallback when the kit's strings table has no entry for it.
std::string localizedStringForKey(const std::string& key, const std::string& fallback);

} // namespace lmshare
