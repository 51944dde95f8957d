#pragma once
// Shared links: a web address on the share host whose path ends in the Base64 text of an inner URL ("lumora://?
// channelid=ID&action=subscribe", or any URL whose query has "action=forceprecache" and one or more "nimboid"), and
// the same link in the kit's own scheme ("lumora:/PREFIX?BASE64"). The coder builds and takes these apart; every
// refusal says why.
//
// Links are generated as https and both http and https decode. The Base64 text is strict standard Base64 and may
// hold "/": when everything after the coder's own path is Base64, that is the text, so a link whose text spans
// several path components still decodes; otherwise the last component is. Inner URLs are at most
// kMaximumInnerURLLength bytes of UTF-8; ids follow the service's id rule.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum LMSharedURLKind : int {
    kLMSharedURLKindNone = 0,
    kLMSharedURLKindSubscribe = 1,
    kLMSharedURLKindForcePrecache = 2,
};

// A decoded shared link: the kind with its value (the channel id, or the nimbo ids in their order); for kind none,
// why the link was refused.
struct LMSharedURL {
    LMSharedURLKind kind = kLMSharedURLKindNone;
    std::string channelId;
    std::vector<std::string> nimboIds;
    std::string error;
};

// A split query: each key with its values in their order. One value stands for a plain string, two or more for the
// array the repeated key became.
using LMQueryDictionary = std::map<std::string, std::vector<std::string>>;

class LMSharedURLCoder {
public:
    static constexpr std::size_t kMaximumInnerURLLength = 2048;
    // The share host when none is configured.
    static constexpr const char* kDefaultShareHost = "share.lumora.test";

    // The process-wide coder: the scheme "lumora" and the configured share host.
    static std::shared_ptr<LMSharedURLCoder> sharedSharedURLCoder();
    // The share host of the process-wide coder; setting it replaces that coder.
    static std::string shareHost();
    static void setShareHost(const std::string& host);

    LMSharedURLCoder(std::string scheme, std::string host);
    static std::shared_ptr<LMSharedURLCoder> sharedURLCoderWithSchemeHost(std::string scheme, std::string host);

    const std::string& scheme() const { return m_scheme; }
    const std::string& host() const { return m_host; }
    // A path prefix under the host (no leading or trailing "/"); empty by default.
    const std::string& path() const { return m_path; }
    void setPath(std::string path);

    // The web form (https) of an inner URL.
    std::string encodeURL(const std::string& innerURL) const;
    // The web form of a channel's inner URL.
    std::string encodeSharedURLForChannel(const std::string& channelId) const;
    // The scheme form of a web-form link on the coder's host (http or https); nothing otherwise.
    std::optional<std::string> convertHttpURL(const std::string& url, std::string* error = nullptr) const;
    // The inner URL of a scheme-form link; nothing when the scheme differs or its query is not the strict Base64 of
    // a short enough UTF-8 text.
    std::optional<std::string> decodeURL(const std::string& url, std::string* error = nullptr) const;
    // The scheme form of a web-form link, else the link itself when decodeURL takes it, else nothing.
    std::optional<std::string> normalisedEncodedShareURL(const std::string& url, std::string* error = nullptr) const;
    // Pieces split at "&" then "=": pieces that are not exactly one key and one value are skipped, nothing is
    // percent-decoded.
    static LMQueryDictionary splitQueryString(const std::string& query);
    // A scheme-form link taken apart.
    LMSharedURL decodeSharedURL(const std::string& url) const;

private:
    std::string m_scheme;
    std::string m_host;
    std::string m_path;
};
