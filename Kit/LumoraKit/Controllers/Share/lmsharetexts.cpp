/*
 * Compares dotted versions and fills text templates for the share screens. The functions keep no
 * state and can be called in any order.
 */
#include "Kit/LumoraKit/Controllers/Share/lmsharetexts.h"

#include <cstdlib>
#include <vector>

#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "platform/ui/window.h"

namespace lmshare {

namespace {

std::vector<long> versionNumbers(const std::string& version) {
    std::vector<long> numbers;
    std::size_t start = 0;
    while (start <= version.size()) {
        const std::size_t dot = version.find('.', start);
        const std::string part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // strtol gives 0 for a part that does not start with a number.
        numbers.push_back(std::strtol(part.c_str(), nullptr, 10));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    // Trailing zeros are dropped so that "8.0" equals "8": both become {8}, while "8.0.1" stays
    // {8, 0, 1}.
    while (!numbers.empty() && numbers.back() == 0)
        numbers.pop_back();
    return numbers;
}

} // namespace

bool systemVersionAtLeast(const std::string& version) {
    // Vectors compare number by number, so {10} is above {8}, where a text comparison would put
    // "10" first.
    return versionNumbers(platform::ui::Device::current().systemVersion()) >= versionNumbers(version);
}

std::string formatWithObject(const std::string& format, const std::string& object) {
    std::string out;
    bool used = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            // Handled before "%@", so "%%@" gives a literal "%@".
            if (format[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (format[i + 1] == '@' && !used) {
                out += object;
                used = true;
                ++i;
                continue;
            }
        }
        // Copies a lone "%" and any later "%@" unchanged. The inserted object is not scanned, so
        // percent signs in a link survive.
        out += format[i];
    }
    return out;
}

std::string replaceAll(std::string text, const std::string& token, const std::string& value) {
    if (token.empty())
        return text;
    // The search resumes after the inserted value, so a value containing the token cannot loop for
    // ever.
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
    return text;
}

std::string localizedStringForKey(const std::string& key, const std::string& fallback) {
    const std::string text = LMLocalizedString(key);
    // Getting the key itself back is taken to mean there is no entry.
    return text == key ? fallback : text;
}

} // namespace lmshare
