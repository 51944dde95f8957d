/*
 * Converts between three forms of a share link: a web link with Base64 text in its path, an app
 * link with the same text as its query, and the inner URL that the text encodes. convertHttpURL
 * goes from web to app form, decodeURL from app form to the inner URL, and decodeSharedURL on to a
 * checked action with its ids. Failures come back as an empty result with a reason. The
 * process-wide coder and share host sit behind one lock.
 */
#include "Kit/LumoraKit/Controllers/Links/lmsharedurlcoder.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "Kit/LumoraKit/Controllers/Links/lmurltext.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/url.h"
#include "platform/foundation/utf8.h"

namespace {

// Guards both gSharedCoder and gShareHost, so a coder is not built from a host that is being
// changed.
std::mutex gCoderLock;
std::shared_ptr<LMSharedURLCoder> gSharedCoder;
std::string gShareHost = LMSharedURLCoder::kDefaultShareHost;

// The longest Base64 text an inner URL of the largest allowed size gives.
constexpr std::size_t kMaximumBase64Length = (LMSharedURLCoder::kMaximumInnerURLLength + 2) / 3 * 4;

std::string lowered(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char may hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

void say(std::string* error, std::string why) {
    // A null error means the caller does not want the reason.
    if (error)
        *error = std::move(why);
}

std::string shown(const std::string& text) { return lmurltext::printable(text, 80); }

} // namespace

std::shared_ptr<LMSharedURLCoder> LMSharedURLCoder::sharedSharedURLCoder() {
    std::lock_guard<std::mutex> lock(gCoderLock);
    if (!gSharedCoder)
        gSharedCoder = std::make_shared<LMSharedURLCoder>("lumora", gShareHost);
    return gSharedCoder;
}

std::string LMSharedURLCoder::shareHost() {
    std::lock_guard<std::mutex> lock(gCoderLock);
    return gShareHost;
}

void LMSharedURLCoder::setShareHost(const std::string& host) {
    std::lock_guard<std::mutex> lock(gCoderLock);
    gShareHost = host.empty() ? kDefaultShareHost : host;
    // The next sharedSharedURLCoder call builds a coder for the new host. Callers still holding
    // the earlier coder keep the earlier host.
    gSharedCoder.reset();
}

// The host is stored in lower case because convertHttpURL lowers a link's host before comparing
// the two.
LMSharedURLCoder::LMSharedURLCoder(std::string scheme, std::string host)
    : m_scheme(lowered(std::move(scheme))), m_host(lowered(std::move(host))) {}

std::shared_ptr<LMSharedURLCoder> LMSharedURLCoder::sharedURLCoderWithSchemeHost(std::string scheme, std::string host) {
    return std::make_shared<LMSharedURLCoder>(std::move(scheme), std::move(host));
}

// Strips the outer slashes, so "/a/b/" becomes "a/b" and "/" becomes empty. The other methods put
// their own slashes around m_path and rely on this.
void LMSharedURLCoder::setPath(std::string path) {
    while (!path.empty() && path.front() == '/')
        path.erase(path.begin());
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    m_path = std::move(path);
}

// With path "s", the inner text "abc" gives the link path "/s/YWJj"; with no path it gives
// "/YWJj".
std::string LMSharedURLCoder::encodeURL(const std::string& innerURL) const {
    const std::vector<std::uint8_t> bytes(innerURL.begin(), innerURL.end());
    return "https://" + m_host + "/" + (m_path.empty() ? "" : m_path + "/") + platform::base64Encode(bytes);
}

// The id is inserted as given, so it must hold no "&" or "=", which would split differently in
// splitQueryString. decodeSharedURL also requires it to pass LMIsSafeId.
std::string LMSharedURLCoder::encodeSharedURLForChannel(const std::string& channelId) const {
    return encodeURL(m_scheme + "://?channelid=" + channelId + "&action=subscribe");
}

std::optional<std::string> LMSharedURLCoder::convertHttpURL(const std::string& url, std::string* error) const {
    const auto parsed = platform::URL::URLWithString(url);
    if (!parsed) {
        say(error, "not a URL: \"" + shown(url) + "\"");
        return std::nullopt;
    }
    if (parsed->scheme() != "http" && parsed->scheme() != "https") {
        say(error, "not a web link: scheme \"" + shown(parsed->scheme()) + "\"");
        return std::nullopt;
    }
    if (lowered(parsed->host()) != m_host) {
        say(error, "not the share host: \"" + shown(parsed->host()) + "\"");
        return std::nullopt;
    }
    // A Base64 text may hold "/" and so span several path components: when everything after the coder's own path
    // is Base64, that is the text. Otherwise the last component is, and the components before it stay as the path.
    const std::string own = "/" + (m_path.empty() ? "" : m_path + "/");
    const std::string& path = parsed->path();
    if (path.compare(0, own.size(), own) == 0 && path.size() > own.size() &&
        path.size() - own.size() <= kMaximumBase64Length && platform::base64Decode(path.substr(own.size())))
        return m_scheme + ":/" + own + "?" + path.substr(own.size());
    // The last component is taken without checking that it is Base64; decodeURL finds that out
    // later. A path ending in "/" has no last component and is refused.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        say(error, "no Base64 text in the link's path: \"" + shown(path) + "\"");
        return std::nullopt;
    }
    return m_scheme + ":/" + path.substr(0, slash + 1) + "?" + path.substr(slash + 1);
}

// The app link's path plays no part here: only the scheme and the query are looked at.
std::optional<std::string> LMSharedURLCoder::decodeURL(const std::string& url, std::string* error) const {
    const std::string scheme = lmurltext::schemeOf(url);
    if (scheme != m_scheme) {
        say(error, "not a \"" + m_scheme + "\" link: \"" + shown(url) + "\"");
        return std::nullopt;
    }
    const auto query = lmurltext::queryOf(url);
    if (!query || query->empty()) {
        say(error, "no Base64 text in the link");
        return std::nullopt;
    }
    // Checked before decoding, so the size of the decoded data is bounded in advance.
    if (query->size() > kMaximumBase64Length) {
        say(error, "inner URL longer than " + std::to_string(kMaximumInnerURLLength) + " bytes");
        return std::nullopt;
    }
    const auto bytes = platform::base64Decode(*query);
    if (!bytes) {
        say(error, "bad Base64: \"" + shown(*query) + "\"");
        return std::nullopt;
    }
    // Still needed after the check on the text, because Base64 length is rounded up to whole
    // groups. Were the limit 4 bytes, 8 characters would be let through, and those can hold 6
    // bytes.
    if (bytes->size() > kMaximumInnerURLLength) {
        say(error, "inner URL longer than " + std::to_string(kMaximumInnerURLLength) + " bytes");
        return std::nullopt;
    }
    std::string inner(bytes->begin(), bytes->end());
    // A zero byte is valid UTF-8, so it needs a test of its own; it would end the text early
    // wherever it is read as a C string.
    if (!platform::isValidUtf8(inner) || inner.find('\0') != std::string::npos) {
        say(error, "inner URL is not UTF-8 text");
        return std::nullopt;
    }
    return inner;
}

std::optional<std::string> LMSharedURLCoder::normalisedEncodedShareURL(const std::string& url, std::string* error) const {
    // Kept apart from the caller's error, since a link in app form fails the web conversion
    // without being wrong. Only web links report this reason; other links report the one from
    // decodeURL.
    std::string webError;
    if (auto converted = convertHttpURL(url, &webError))
        return converted;
    const std::string scheme = lmurltext::schemeOf(url);
    if (scheme == "http" || scheme == "https") {
        say(error, webError);
        return std::nullopt;
    }
    // Decoded only as a check: the link itself is returned unchanged. A converted web link is
    // returned above without this check.
    if (decodeURL(url, error))
        return url;
    return std::nullopt;
}

// Pieces without exactly one "=" are dropped, and repeated keys gather their values in order:
// "a=1&a=2&b" gives only "a", with "1" and "2". Values are not percent-decoded.
LMQueryDictionary LMSharedURLCoder::splitQueryString(const std::string& query) {
    LMQueryDictionary dictionary;
    for (const auto& piece : lmurltext::split(query, '&')) {
        const auto pair = lmurltext::split(piece, '=');
        if (pair.size() != 2)
            continue;
        dictionary[pair[0]].push_back(pair[1]);
    }
    return dictionary;
}

LMSharedURL LMSharedURLCoder::decodeSharedURL(const std::string& url) const {
    LMSharedURL shared;
    const auto inner = decodeURL(url, &shared.error);
    if (!inner)
        return shared;
    const auto query = lmurltext::queryOf(*inner);
    // An inner URL without a query gives no fields and so ends in the message about the missing
    // action. The pointers that single returns point into this dictionary, which must outlive
    // them.
    const auto fields = splitQueryString(query.value_or(""));
    // One value of a field that must be given exactly once, or why not.
    const auto single = [&](const char* key) -> const std::string* {
        const auto it = fields.find(key);
        if (it == fields.end()) {
            shared.error = std::string("no \"") + key + "\" in the link";
            return nullptr;
        }
        // A repeated field is refused rather than settled by taking the first or last value.
        if (it->second.size() != 1) {
            shared.error = std::string("\"") + key + "\" given " + std::to_string(it->second.size()) + " times";
            return nullptr;
        }
        return &it->second.front();
    };
    const std::string* action = single("action");
    if (!action)
        return shared;
    if (*action == "subscribe") {
        const std::string* channel = single("channelid");
        if (!channel)
            return shared;
        // The id is checked before it is copied, so a refused link returns neither kind nor id,
        // only the error.
        if (!LMIsSafeId(*channel)) {
            shared.error = "channel id breaks the id rule: \"" + shown(*channel) + "\"";
            return shared;
        }
        shared.kind = kLMSharedURLKindSubscribe;
        shared.channelId = *channel;
        shared.error.clear();
        return shared;
    }
    if (*action == "forceprecache") {
        // This field may be repeated, unlike the channel id: "nimboid=a&nimboid=b" asks for two.
        const auto it = fields.find("nimboid");
        if (it == fields.end()) {
            shared.error = "no \"nimboid\" in the link";
            return shared;
        }
        // One bad id refuses the whole link; nimboIds is filled only after every id has passed.
        for (const auto& id : it->second)
            if (!LMIsSafeId(id)) {
                shared.error = "nimbo id breaks the id rule: \"" + shown(id) + "\"";
                return shared;
            }
        shared.kind = kLMSharedURLKindForcePrecache;
        shared.nimboIds = it->second;
        shared.error.clear();
        return shared;
    }
    shared.error = "unknown action \"" + shown(*action) + "\"";
    return shared;
}
