/*
 * Builds content-service requests in layers: a base request gets four headers computed at that
 * moment from process-wide state, then a POST builder adds method, content type and body. Form,
 * multipart and query fields all go through fieldTexts, so they treat arrays and non-text values
 * alike. The capability values and the user-agent suffix share one mutex; the installation id has
 * its own, since it may touch the disk. Compression works on a finished body, so gzip has to
 * follow the builder.
 */
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmmutableurlrequest.h"

#include <sys/random.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "Kit/shared/QXUtilityFW/qxcodecs.h"
#include "platform/foundation/application.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/locale.h"
#include "platform/foundation/url.h"

namespace {

// Guards the capability values (the kit's "LMHTTPCapabilitesLock").
std::mutex& capabilitiesLock() {
    // A function-local static is made on first use, even when that happens during another file's
    // static initialisation. The mutex is not recursive: code holding it must not call the getters
    // or setters below.
    static std::mutex lock;
    return lock;
}
std::uint32_t g_capabilityFlags = 0x77FFFDF3;
std::string g_trainingVersion = "5";
std::string g_modelLGFVersion = "4";
std::optional<std::string> g_audioTrainingVersion = std::string("1");
std::optional<std::string> g_userAgentSuffix;

// Held while installID reads or writes its file, so threads that only need the capability values
// do not wait for the disk.
std::mutex g_installIDLock;
std::optional<std::string> g_installID;

// Accepts exactly what newInstallID makes. The isupper test is needed because isxdigit also takes
// A to F. A file with a trailing newline has 33 characters and is refused.
bool isInstallID(const std::string& text) {
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::string newInstallID() {
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it has got. Errors other than EINTR raise, so an id is never made from a
    // partly filled buffer.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            throw platform::Exception("Random source unavailable", "getrandom failed");
    }
    static const char* const hex = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        // High half first, so 0x3F becomes "3f"; 16 bytes give the 32 digits isInstallID expects.
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    return id;
}

void appendText(std::vector<std::uint8_t>& body, const std::string& text) {
    body.insert(body.end(), text.begin(), text.end());
}

} // namespace

platform::URLRequest LMMutableURLRequest::requestWithURL(const platform::URL& url) {
    return requestWithURLCachePolicyTimeoutInterval(url, platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData,
                                                    60.0);
}

// The headers are fixed when the request is built; later changes to the suffix or capabilities
// reach only later requests. User agent and capabilities are read under separate locks, so a
// setter running on another thread can take effect between the two.
platform::URLRequest LMMutableURLRequest::requestWithURLCachePolicyTimeoutInterval(
    const platform::URL& url, platform::URLRequestCachePolicy policy, double timeout) {
    platform::URLRequest request(url, policy, timeout);
    request.setValueForHTTPHeaderField(userAgent(), "User-Agent");
    request.setValueForHTTPHeaderField(capabilitiesFieldValue(), "X-Lumora-Capabilities");
    request.setValueForHTTPHeaderField(acceptLanguageFieldValue(), "Accept-Language");
    request.setValueForHTTPHeaderField(installID(), "X-Lumora-InstallID");
    return request;
}

// Call it once, after the body is set: a second call would compress the compressed bytes again. On
// failure it raises before body or header is changed.
void LMMutableURLRequest::gzip(platform::URLRequest& request) {
    auto compressed = gzipDeflate(request.HTTPBody());
    if (!compressed)
        throw platform::Exception("LMHTTPService Error", "Could not compress the request body");
    request.setHTTPBody(std::move(*compressed));
    request.setValueForHTTPHeaderField("gzip", "Content-Encoding");
}

// Only the outermost array is spread: [1,"a",[2]] gives "1", "a" and "[2]". An empty array gives
// no texts, so its field vanishes from the request, while a JSON null is sent as the text "null".
std::vector<std::string> LMMutableURLRequest::fieldTexts(const nlohmann::json& value) {
    std::vector<std::string> texts;
    auto add = [&texts](const nlohmann::json& element) {
        if (element.is_string()) {
            texts.push_back(element.get<std::string>());
            return;
        }
        // A plain string has already returned with its bytes untouched; dump can raise only for
        // strings nested inside an object or inner array.
        try {
            texts.push_back(element.dump());
        } catch (const nlohmann::json::exception&) {
            // no JSON text (invalid UTF-8): left out
        }
    };
    if (value.is_array())
        for (const auto& element : value)
            add(element);
    else
        add(value);
    return texts;
}

platform::URLRequest LMMutableURLRequest::postRequestWithURLQueryParams(const platform::URL& url,
                                                                        const std::optional<LMHTTPFields>& fields) {
    platform::URLRequest request = requestWithURL(url);
    request.setHTTPMethod("POST");
    request.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
    // Absent fields leave the body unset, whereas present but empty fields set an empty body.
    if (!fields)
        return request;
    std::string body;
    for (const auto& [key, value] : *fields)
        for (const auto& text : fieldTexts(value)) {
            // Testing the body rather than an index avoids a stray separator when the first field
            // yields no text. Fields a=[1,2] and b="x y" give "a=1&a=2&b=x+y".
            if (!body.empty())
                body += '&';
            body += urlFormEncode(key) + "=" + urlFormEncode(text);
        }
    request.setHTTPBody(std::vector<std::uint8_t>(body.begin(), body.end()));
    return request;
}

platform::URLRequest LMMutableURLRequest::postRequestWithURLQueryParamsFiles(
    const platform::URL& url, const std::optional<LMHTTPFields>& fields,
    const std::optional<std::vector<LMHTTPFilePart>>& files) {
    // An empty list of files is not the same as none: it still produces a multipart body, with the
    // fields and the closing line.
    if (!files)
        return postRequestWithURLQueryParams(url, fields);
    platform::URLRequest request = requestWithURL(url);
    request.setHTTPMethod("POST");
    request.setValueForHTTPHeaderField(std::string("multipart/form-data; boundary=") + kBoundary, "Content-Type");
    std::vector<std::uint8_t> body;
    const std::string boundaryLine = std::string("--") + kBoundary + "\r\n";
    if (fields)
        for (const auto& [key, value] : *fields)
            for (const auto& text : fieldTexts(value)) {
                appendText(body, boundaryLine);
                // The empty line ends the part's headers. The final CR LF belongs to the boundary
                // that follows, not to the value.
                appendText(body, "Content-Disposition: form-data; name=\"" + key + "\"\r\n\r\n" + text + "\r\n");
            }
    for (const auto& part : *files) {
        appendText(body, boundaryLine);
        appendText(body, "Content-Disposition: form-data; name=\"" + part.name + "\" filename=\"" + part.filename +
                             "\"\r\n");
        appendText(body, "Content-Type: " + part.mimeType + "\r\n\r\n");
        // A path wins over data held in memory. A part with neither is still sent, with empty
        // content.
        if (part.path)
            appendDataFromFileToData(*part.path, body);
        else if (part.data)
            body.insert(body.end(), part.data->begin(), part.data->end());
        appendText(body, "\r\n");
    }
    appendText(body, std::string("--") + kBoundary + "--\r\n");
    request.setHTTPBody(std::move(body));
    return request;
}

platform::URLRequest LMMutableURLRequest::postMatchRequestWithURLQueryParamsFile(const platform::URL& url,
                                                                                 const LMHTTPFields& fields,
                                                                                 const LMHTTPFilePart* file) {
    platform::URL target = url;
    // The body is taken up by the file's raw bytes, so the fields travel in the query. Without
    // fields the URL is used as given and not parsed again.
    if (!fields.empty()) {
        auto withQuery = platform::URL::URLWithString(appendQueryParametersToURLString(fields, url.absoluteString()));
        if (!withQuery)
            throw platform::Exception("Unknown URL requested", "The match URL does not parse with its fields");
        target = *withQuery;
    }
    platform::URLRequest request = requestWithURL(target);
    request.setHTTPMethod("POST");
    std::vector<std::uint8_t> body;
    if (file) {
        if (file->path)
            appendDataFromFileToData(*file->path, body);
        else if (file->data)
            body = *file->data;
    }
    // The pointer is tested before it is followed, so a null file ends up with the general type
    // and an empty body.
    request.setValueForHTTPHeaderField(file && !file->mimeType.empty() ? file->mimeType : "application/octet-stream",
                                       "Content-Type");
    request.setHTTPBody(std::move(body));
    return request;
}

std::string LMMutableURLRequest::urlEncode(const std::string& text) {
    return platform::percentEncoded(text);
}

std::string LMMutableURLRequest::urlFormEncode(const std::string& text) {
    std::string encoded = urlEncode(text);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // Near the end compare looks at the characters that remain, so it cannot run past the
        // text. On a match, i += 2 and the loop's own step together skip all three characters:
        // "a%20b" becomes "a+b".
        if (encoded.compare(i, 3, "%20") == 0) {
            out += '+';
            i += 2;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

std::string LMMutableURLRequest::urlComponentEncode(const std::string& text) {
    // "%" is escaped as well: left as it is, the service would read it as the start of an escape.
    return platform::percentEncoded(text, "!*'();");
}

// The value comes before the key in the parameters, though the key is written first. Adding a=1
// and then b=2 to "/match" gives "/match?a=1" and then "/match?a=1&b=2".
std::string LMMutableURLRequest::appendQueryParameterValueForKeyToURLString(const std::string& value,
                                                                            const std::string& key,
                                                                            const std::string& url) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + urlComponentEncode(key) + "=" +
           urlComponentEncode(value);
}

std::string LMMutableURLRequest::appendQueryParametersToURLString(const LMHTTPFields& fields, const std::string& url) {
    std::string result = url;
    // Each addition works on the URL grown so far, which is how only the first parameter gets "?"
    // when the URL had none. An array repeats its key once per element.
    for (const auto& [key, value] : fields)
        for (const auto& text : fieldTexts(value))
            result = appendQueryParameterValueForKeyToURLString(text, key, result);
    return result;
}

void LMMutableURLRequest::appendDataFromFileToData(const std::string& path, std::vector<std::uint8_t>& data) {
    std::string file = path;
    if (file.rfind("file://", 0) == 0)
        file.erase(0, 7);
    auto bytes = platform::readFile(file);
    if (!bytes)
        throw platform::Exception("Failed to read from file", "Cannot read " + file);
    data.insert(data.end(), bytes->begin(), bytes->end());
}

std::vector<std::string> LMMutableURLRequest::preferredLanguages() { return platform::Locale::preferredLanguages(); }

// Each language weighs 0.9 times the one before, and the first carries no q because its weight is
// 1. Preferences de, fr, en, es give "de, fr;q=0.90, en;q=0.81": the list ends after a plain "en",
// though "en-US" does not end it. At most ten are sent, the tenth with q=0.39.
std::string LMMutableURLRequest::acceptLanguageFieldValue() {
    std::string value;
    double weight = 1.0;
    int count = 0;
    for (const auto& language : preferredLanguages()) {
        if (count == 10)
            break;
        if (count)
            value += ", ";
        value += language;
        if (weight < 1.0) {
            char q[16];
            std::snprintf(q, sizeof q, ";q=%.2f", weight);
            value += q;
        }
        ++count;
        if (language == "en")
            break;
        weight *= 0.9;
    }
    return value;
}

// The kernel's machine field names the hardware architecture, such as "x86_64", rather than a
// product model.
std::string LMMutableURLRequest::modelName() {
    struct utsname names;
    if (::uname(&names) != 0)
        return "unknown";
    return names.machine;
}

// Gives, for example, "App-beta/1.2 (Linux; x86_64; U; CPU Linux 6_1_0) LumoraKit/3.5.3" for
// bundle name App, suffix beta and system version 6.1.0. Bundle entries that are missing or not
// text count as empty, which is also what triggers the fallback to CFBundleVersion.
std::string LMMutableURLRequest::userAgent() {
    auto& bundle = platform::Bundle::mainBundle();
    auto text = [&bundle](const char* key) -> std::string {
        auto value = bundle.objectForInfoDictionaryKey(key);
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    std::string name = urlComponentEncode(text("CFBundleName"));
    // The suffix is added without encoding, unlike the bundle name, so callers must set one that
    // can stand in a header.
    if (auto suffix = userAgentSuffix(); suffix && !suffix->empty())
        name += "-" + *suffix;
    std::string version = text("CFBundleShortVersionString");
    if (version.empty())
        version = text("CFBundleVersion");
    std::string systemVersion = platform::Device::systemVersion();
    for (char& c : systemVersion)
        if (c == '.')
            c = '_';
    return name + "/" + version + " (Linux; " + modelName() + "; U; CPU Linux " + systemVersion + ") LumoraKit/" +
           kKitVersion;
}

std::string LMMutableURLRequest::installID() {
    // Held to the end, so two threads making their first requests together cannot each create an
    // id. The order is memory, then file, then a new id.
    std::lock_guard<std::mutex> lock(g_installIDLock);
    if (g_installID)
        return *g_installID;
    const std::string folder = platform::searchPathForDirectory(platform::SearchPathDirectory::ApplicationSupport);
    const std::string path = folder + "/lumoraInstallID";
    if (auto bytes = platform::readFile(path)) {
        std::string text(bytes->begin(), bytes->end());
        if (isInstallID(text)) {
            g_installID = text;
            return text;
        }
    }
    // Missing or not an id of ours (it goes into a header as it stands): a new one.
    std::string id = newInstallID();
    std::error_code ignored;
    // This overload reports failure through the error code instead of raising, so a folder that
    // cannot be made does not by itself stop the request.
    std::filesystem::create_directories(folder, ignored);
    platform::writeFileAtomically(path, std::vector<std::uint8_t>(id.begin(), id.end()), 0600);
    g_installID = id;
    return id;
}

void LMMutableURLRequest::resetInstallIDForTesting() {
    std::lock_guard<std::mutex> lock(g_installIDLock);
    g_installID.reset();
}

// This getter and those below return copies made under the lock, so a caller's value stays valid
// when another thread sets a new one.
std::optional<std::string> LMMutableURLRequest::userAgentSuffix() {
    std::lock_guard<std::mutex> lock(capabilitiesLock());
    return g_userAgentSuffix;
}
void LMMutableURLRequest::setUserAgentSuffix(std::optional<std::string> suffix) {
    std::lock_guard<std::mutex> lock(capabilitiesLock());
    g_userAgentSuffix = std::move(suffix);
}
std::uint32_t LMMutableURLRequest::capabilityFlags() {
    std::lock_guard<std::mutex> lock(capabilitiesLock());
    return g_capabilityFlags;
}
void LMMutableURLRequest::setCapabilityFlags(std::uint32_t flags) {
    std::lock_guard<std::mutex> lock(capabilitiesLock());
    g_capabilityFlags = flags;
}
std::string LMMutableURLRequest::trainingVersion() {
    std::lock_guard<std::mutex> lock(capabilitiesLock());
    return g_trainingVersion;
}
void LMMutableURLRequest::setTrainingVersion(std::string version) {
    std::lock_guard<std::mutex> lock(capabilitiesLock());
    g_trainingVersion = std::move(version);
}
std::string LMMutableURLRequest::modelLGFVersion() {
    std::lock_guard<std::mutex> lock(capabilitiesLock());
    return g_modelLGFVersion;
}
void LMMutableURLRequest::setModelLGFVersion(std::string version) {
    std::lock_guard<std::mutex> lock(capabilitiesLock());
    g_modelLGFVersion = std::move(version);
}
std::optional<std::string> LMMutableURLRequest::audioTrainingVersion() {
    std::lock_guard<std::mutex> lock(capabilitiesLock());
    return g_audioTrainingVersion;
}
void LMMutableURLRequest::setAudioTrainingVersion(std::optional<std::string> version) {
    std::lock_guard<std::mutex> lock(capabilitiesLock());
    g_audioTrainingVersion = std::move(version);
}

// Reads the globals directly, since the getters would lock the same mutex again, and holds the
// lock throughout so that one header never mixes values from before and after a setter. The
// initial values give "77FFFDF3;5;4;1"; without an audio version the last separator goes too,
// leaving "77FFFDF3;5;4".
std::string LMMutableURLRequest::capabilitiesFieldValue() {
    std::lock_guard<std::mutex> lock(capabilitiesLock());
    char flags[16];
    // No padding is added, and 32 bits need at most eight digits, so the buffer has room.
    std::snprintf(flags, sizeof flags, "%X", g_capabilityFlags);
    std::string value = std::string(flags) + ";" + g_trainingVersion + ";" + g_modelLGFVersion;
    if (g_audioTrainingVersion)
        value += ";" + *g_audioTrainingVersion;
    return value;
}

std::string LMBase64EncodedString(const std::vector<std::uint8_t>& data) {
    return platform::base64Encode(data);
}

std::optional<std::vector<std::uint8_t>> LMDataWithBase64EncodedString(const std::string& text) {
    // The lenient decoder sees only text the strict one has refused, so well-formed input is
    // decoded by the strict rules.
    if (auto strict = platform::base64Decode(text))
        return strict;
    return dataWithBase64EncodedString(text);
}
