#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/url.h"

namespace platform {

// The most a download may bring, by what it is: checked against the announced length before reading and against
// the bytes as they come.
constexpr std::int64_t kDownloadCapJSON = 32ll << 20;
constexpr std::int64_t kDownloadCapImage = 8ll << 20;
constexpr std::int64_t kDownloadCapMedia = 256ll << 20;

enum class URLRequestCachePolicy {
    UseProtocolCachePolicy = 0,       // a stored response may answer
    ReloadIgnoringLocalCacheData = 1, // always ask the server
};

// A load's overall deadline, in multiples of its idle time-out, unless the request sets its own.
constexpr double kURLLoadDeadlineFactor = 10.0;

// Header fields in the order set, looked up ignoring case.
using HTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

// A request to load: URL, method, headers, body, cache policy, time-out. A value: copies are independent.
class URLRequest {
public:
    explicit URLRequest(platform::URL url, URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy,
                        double timeoutInterval = 60.0);

    const platform::URL& URL() const { return m_url; }
    void setURL(platform::URL url) { m_url = std::move(url); }
    const std::string& HTTPMethod() const { return m_method; }
    void setHTTPMethod(std::string method) { m_method = std::move(method); }
    const std::vector<std::uint8_t>& HTTPBody() const { return m_body; }
    void setHTTPBody(std::vector<std::uint8_t> body) { m_body = std::move(body); }
    URLRequestCachePolicy cachePolicy() const { return m_cachePolicy; }
    void setCachePolicy(URLRequestCachePolicy policy) { m_cachePolicy = policy; }
    // Seconds without any progress after which the load fails.
    double timeoutInterval() const { return m_timeoutInterval; }
    void setTimeoutInterval(double seconds) { m_timeoutInterval = seconds; }
    // Seconds after which the load fails however steadily it progresses, so that a server sending a byte within
    // every time-out cannot hold it for ever; kURLLoadDeadlineFactor times the time-out unless set.
    double loadDeadlineInterval() const;
    void setLoadDeadlineInterval(double seconds) { m_loadDeadlineInterval = seconds; }
    const std::optional<platform::URL>& mainDocumentURL() const { return m_mainDocumentURL; }
    void setMainDocumentURL(std::optional<platform::URL> url) { m_mainDocumentURL = std::move(url); }
    // The download cap of this request (kDownloadCapJSON unless set).
    std::int64_t maximumContentLength() const { return m_maximumContentLength; }
    void setMaximumContentLength(std::int64_t bytes) { m_maximumContentLength = bytes; }

    const HTTPHeaderFields& allHTTPHeaderFields() const { return m_headers; }
    std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
    // Replaces the field's value (nullopt removes the field).
    void setValueForHTTPHeaderField(std::optional<std::string> value, const std::string& field);
    // Appends to the field's value, separated by ",", or sets it when absent.
    void addValueForHTTPHeaderField(const std::string& value, const std::string& field);

    // Method and URL, for logs; never the headers or the body.
    std::string description() const;

private:
    platform::URL m_url;
    std::string m_method = "GET";
    std::vector<std::uint8_t> m_body;
    URLRequestCachePolicy m_cachePolicy;
    double m_timeoutInterval;
    double m_loadDeadlineInterval = 0;
    std::optional<platform::URL> m_mainDocumentURL;
    std::int64_t m_maximumContentLength = kDownloadCapJSON;
    HTTPHeaderFields m_headers;
};

// What answered a load: the final URL and the announced length (-1 when unknown).
class URLResponse {
public:
    URLResponse(platform::URL url, std::int64_t expectedContentLength, std::string MIMEType);
    virtual ~URLResponse() = default;
    const platform::URL& URL() const { return m_url; }
    std::int64_t expectedContentLength() const { return m_expectedContentLength; }
    const std::string& MIMEType() const { return m_mimeType; }

private:
    platform::URL m_url;
    std::int64_t m_expectedContentLength;
    std::string m_mimeType;
};

// An HTTP answer: status and header fields (in arrival order, repeated fields joined with ", ").
class HTTPURLResponse : public URLResponse {
public:
    HTTPURLResponse(platform::URL url, int statusCode, HTTPHeaderFields headerFields);
    int statusCode() const { return m_statusCode; }
    const HTTPHeaderFields& allHeaderFields() const { return m_headers; }
    // The first field whose name equals field ignoring case.
    std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;

private:
    int m_statusCode;
    HTTPHeaderFields m_headers;
};

// First field named field, ignoring case.
std::optional<std::string> headerFieldValue(const HTTPHeaderFields& fields, const std::string& field);

enum class URLCacheStoragePolicy { Allowed = 0, AllowedInMemoryOnly = 1, NotAllowed = 2 };

// A response with its whole body, as stored in a URL cache.
struct CachedURLResponse {
    std::shared_ptr<const URLResponse> response;
    std::vector<std::uint8_t> data;
    URLCacheStoragePolicy storagePolicy = URLCacheStoragePolicy::Allowed;
};

// The process's URL cache. Connections ask the shared cache before loading a GET whose policy lets a stored
// response answer, and offer it every complete 200 answer to a GET that fits its capacity. This base stores
// nothing; an installed subclass does the storing (and may hand on to the cache it replaced).
class URLCache {
public:
    URLCache(std::size_t memoryCapacity, std::size_t diskCapacity, std::string diskPath);
    virtual ~URLCache() = default;

    virtual std::shared_ptr<const CachedURLResponse> cachedResponseForRequest(const URLRequest& request);
    virtual void storeCachedResponseForRequest(std::shared_ptr<const CachedURLResponse> cachedResponse,
                                               const URLRequest& request);
    virtual void removeCachedResponseForRequest(const URLRequest& request);
    virtual void removeAllCachedResponses();
    virtual std::size_t memoryCapacity() const { return m_memoryCapacity; }
    virtual std::size_t diskCapacity() const { return m_diskCapacity; }
    virtual std::size_t currentMemoryUsage() const { return 0; }
    virtual std::size_t currentDiskUsage() const { return 0; }
    const std::string& diskPath() const { return m_diskPath; }

    static std::shared_ptr<URLCache> sharedURLCache();
    static void setSharedURLCache(std::shared_ptr<URLCache> cache);

private:
    std::size_t m_memoryCapacity;
    std::size_t m_diskCapacity;
    std::string m_diskPath;
};

} // namespace platform
