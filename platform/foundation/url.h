#pragma once

#include <optional>
#include <string>

namespace platform {

// An absolute URL, parsed and resolved by curl's URL parser. Made only from text that parses; relative references
// are resolved against a base by the standard rules. A URL without a hierarchy ("mailto:a@b?subject=x",
// "sms:+4412") is kept as written: its scheme, its path (still encoded) and its query, no host.
class URL {
public:
    // Nullopt for text that is not an absolute URL.
    static std::optional<URL> URLWithString(const std::string& text);
    // text resolved against base (text alone when base is null); nullopt when the result does not parse.
    static std::optional<URL> URLWithStringRelativeToURL(const std::string& text, const URL* base);
    // A file URL for an absolute path.
    static URL fileURLWithPath(const std::string& path);

    const std::string& absoluteString() const { return m_absolute; }
    // Lower-case scheme: "https", "file", ...
    const std::string& scheme() const { return m_scheme; }
    const std::string& host() const { return m_host; }
    // The port written in the URL, or -1.
    int port() const { return m_port; }
    // The port a connection uses: the written one, else the scheme's (443 for https, 80 for http), else -1.
    int effectivePort() const;
    // Percent-decoded path ("/" at least for http and https).
    const std::string& path() const { return m_path; }
    // The query without "?", still encoded; empty when there is none.
    const std::string& query() const { return m_query; }
    bool isFileURL() const { return m_scheme == "file"; }
    // Same scheme, host and port.
    bool isSameOriginAs(const URL& other) const;

    bool operator==(const URL& other) const { return m_absolute == other.m_absolute; }
    bool operator!=(const URL& other) const { return !(*this == other); }

private:
    URL() = default;
    static std::optional<URL> parse(const std::string& text, const URL* base);
    static std::optional<URL> opaque(const std::string& text);

    std::string m_absolute;
    std::string m_scheme;
    std::string m_host;
    int m_port = -1;
    std::string m_path;
    std::string m_query;
};

// text with every byte that is not one of RFC 3986's unreserved characters (letters, digits, "-", ".", "_", "~")
// or in alsoKept written as %XX.
std::string percentEncoded(const std::string& text, const char* alsoKept = "");

} // namespace platform
