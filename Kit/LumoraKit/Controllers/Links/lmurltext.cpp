/*
 * Takes link text apart by plain scanning rather than with a full URL parser: scheme, query,
 * separated pieces and percent escapes. The functions share no state and leave their input
 * unchanged, so they can be called in any order.
 */
#include "Kit/LumoraKit/Controllers/Links/lmurltext.h"

#include <cctype>

#include "platform/foundation/utf8.h"

namespace lmurltext {

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        // What follows the last separator counts as a piece too, so empty text gives one empty
        // piece and "a," gives "a" and an empty one.
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string printable(const std::string& text, std::size_t limit) {
    std::string out;
    for (char c : text.substr(0, limit))
        out.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
    return text.size() > limit ? out + "..." : out;
}

std::optional<std::string> percentDecoded(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must be there: "%4" stops here (0 + 2 >= 2), while "%41" goes on to 4 * 16 +
        // 1 = 65, "A".
        if (i + 2 >= text.size())
            return std::nullopt;
        const auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        const int high = hex(text[i + 1]), low = hex(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Checked on the whole result, because one character can be spread over several escapes, as in
    // "%C3%A9".
    if (!platform::isValidUtf8(out))
        return std::nullopt;
    return out;
}

std::string schemeOf(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return {};
    std::string scheme = url.substr(0, colon);
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const auto c = static_cast<unsigned char>(scheme[i]);
        const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok)
            return {};
        scheme[i] = static_cast<char>(std::tolower(c));
    }
    return scheme;
}

std::optional<std::string> queryOf(const std::string& url) {
    const auto fragment = url.find('#');
    const auto mark = url.find('?');
    // A "?" behind the "#" belongs to the fragment and starts no query.
    if (mark == std::string::npos || (fragment != std::string::npos && fragment < mark))
        return std::nullopt;
    // For "a?b#c" the length is 3 - 1 - 1 = 1, so "b"; a bare "a?" gives an empty query, not
    // nothing.
    return url.substr(mark + 1, fragment == std::string::npos ? std::string::npos : fragment - mark - 1);
}

} // namespace lmurltext
