/*
 * Parses URLs into their parts with libcurl's URL API, and builds, compares and percent-encodes
 * them. The public factories go through parse, which resolves against a base when there is one and
 * falls back to opaque for forms such as mailto: that libcurl refuses. Parsed schemes are stored
 * in lower case, which the port and origin comparisons rely on.
 */
#include "platform/foundation/url.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include <curl/curl.h>

namespace platform {

namespace {

struct URLHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using URLHandle = std::unique_ptr<CURLU, URLHandleDeleter>;

// A missing part and a failed read both give an empty string. The text is allocated by libcurl and
// has to go back through curl_free.
std::string part(CURLU* handle, CURLUPart which, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, flags) != CURLUE_OK || !text)
        return {};
    std::string value(text);
    curl_free(text);
    return value;
}

} // namespace

// Empty text is accepted only with a base, and then yields the base itself.
std::optional<URL> URL::parse(const std::string& text, const URL* base) {
    if (text.empty() && !base)
        return std::nullopt;
    URLHandle handle(curl_url());
    if (!handle)
        return std::nullopt;
    // Lets libcurl accept schemes it cannot transfer, such as an application's own.
    const unsigned int flags = CURLU_NON_SUPPORT_SCHEME;
    if (base && curl_url_set(handle.get(), CURLUPART_URL, base->m_absolute.c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    // With a base in place, setting the URL resolves a relative reference against it.
    if (!text.empty() && curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK)
        return base ? std::nullopt : opaque(text);
    URL url;
    url.m_absolute = part(handle.get(), CURLUPART_URL);
    url.m_scheme = part(handle.get(), CURLUPART_SCHEME);
    std::transform(url.m_scheme.begin(), url.m_scheme.end(), url.m_scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    url.m_host = part(handle.get(), CURLUPART_HOST);
    const std::string port = part(handle.get(), CURLUPART_PORT);
    // -1 marks a URL that names no port; effectivePort then supplies the scheme's default.
    url.m_port = port.empty() ? -1 : std::stoi(port);
    // The path is stored decoded, so /a%20b becomes "/a b". The query stays encoded, because
    // decoding would blur an escaped & with a separator.
    url.m_path = part(handle.get(), CURLUPART_PATH, CURLU_URLDECODE);
    url.m_query = part(handle.get(), CURLUPART_QUERY);
    if (url.m_absolute.empty() || url.m_scheme.empty())
        return std::nullopt;
    return url;
}

// "mailto:a@b?subject=x" gives scheme mailto, path a@b and query subject=x. Host and port are left
// unset.
std::optional<URL> URL::opaque(const std::string& text) {
    // "mailto:a@b?subject=x", "sms:+44...": a scheme, then anything but a path from "/", without spaces or controls.
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size() || text[colon + 1] == '/')
        return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f)
            return std::nullopt;
    URL url;
    url.m_absolute = text;
    url.m_scheme = text.substr(0, colon);
    std::transform(url.m_scheme.begin(), url.m_scheme.end(), url.m_scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string rest = text.substr(colon + 1);
    // The fragment is cut before looking for '?', so a question mark inside it does not start a
    // query. m_absolute keeps the full text.
    rest = rest.substr(0, rest.find('#'));
    const auto question = rest.find('?');
    url.m_path = rest.substr(0, question);
    if (question != std::string::npos)
        url.m_query = rest.substr(question + 1);
    return url;
}

std::optional<URL> URL::URLWithString(const std::string& text) { return parse(text, nullptr); }

std::optional<URL> URL::URLWithStringRelativeToURL(const std::string& text, const URL* base) {
    return parse(text, base);
}

URL URL::fileURLWithPath(const std::string& path) {
    std::string encoded = percentEncoded(path, "/");
    if (encoded.empty() || encoded[0] != '/')
        encoded = "/" + encoded;
    auto url = parse("file://" + encoded, nullptr);
    if (url)
        return *url;
    URL fallback;
    fallback.m_absolute = "file://" + encoded;
    fallback.m_scheme = "file";
    fallback.m_path = path;
    return fallback;
}

int URL::effectivePort() const {
    if (m_port >= 0)
        return m_port;
    if (m_scheme == "https")
        return 443;
    if (m_scheme == "http")
        return 80;
    return -1;
}

bool URL::isSameOriginAs(const URL& other) const {
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    return m_scheme == other.m_scheme && lower(m_host) == lower(other.m_host) &&
           effectivePort() == other.effectivePort();
}

// Works byte by byte, so with "/" kept, "a b/é" in UTF-8 becomes a%20b/%C3%A9.
std::string percentEncoded(const std::string& text, const char* alsoKept) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        // strchr also finds the terminating NUL, so without the test of c a zero byte would be
        // kept unencoded.
        if (unreserved || (c && std::strchr(alsoKept, c))) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace platform
