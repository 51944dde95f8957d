/*
 * Holds the values that describe a load: a request, its response and the process's shared response
 * cache. Header lookup goes through one case-blind search, which serves requests, responses and
 * the parsing of the announced length and MIME type. An HTTP response derives those two from its
 * header fields once, at construction. The shared cache is a single pointer behind a mutex, made
 * on first use and replaceable at run time.
 */
#include "platform/foundation/urlrequest.h"

#include <strings.h>

namespace platform {

std::optional<std::string> headerFieldValue(const HTTPHeaderFields& fields, const std::string& field) {
    for (const auto& [name, value] : fields) {
        if (strcasecmp(name.c_str(), field.c_str()) == 0)
            return value;
    }
    return std::nullopt;
}

URLRequest::URLRequest(platform::URL url, URLRequestCachePolicy cachePolicy, double timeoutInterval)
    : m_url(std::move(url)), m_cachePolicy(cachePolicy), m_timeoutInterval(timeoutInterval) {}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(const std::string& field) const {
    return headerFieldValue(m_headers, field);
}

// Setting and adding both search before they append, so a request holds at most one entry per name
// ignoring case, and stopping at the first match is enough. A replaced field keeps its position
// and the spelling of its name.
void URLRequest::setValueForHTTPHeaderField(std::optional<std::string> value, const std::string& field) {
    for (auto it = m_headers.begin(); it != m_headers.end(); ++it) {
        if (strcasecmp(it->first.c_str(), field.c_str()) != 0)
            continue;
        if (value)
            it->second = std::move(*value);
        else
            m_headers.erase(it);
        // Leaving at once matters: erase has invalidated the iterator, so the loop must not
        // advance it.
        return;
    }
    if (value)
        m_headers.emplace_back(field, std::move(*value));
}

void URLRequest::addValueForHTTPHeaderField(const std::string& value, const std::string& field) {
    for (auto& [name, existing] : m_headers) {
        if (strcasecmp(name.c_str(), field.c_str()) == 0) {
            existing += "," + value;
            return;
        }
    }
    m_headers.emplace_back(field, value);
}

std::string URLRequest::description() const { return m_method + " " + m_url.absoluteString(); }

URLResponse::URLResponse(platform::URL url, std::int64_t expectedContentLength, std::string MIMEType)
    : m_url(std::move(url)), m_expectedContentLength(expectedContentLength), m_mimeType(std::move(MIMEType)) {}

namespace {

// The announced body length: Content-Length when it is a plain number and the body is not chunked.
std::int64_t announcedLength(const HTTPHeaderFields& fields) {
    if (headerFieldValue(fields, "Transfer-Encoding"))
        return -1;
    auto value = headerFieldValue(fields, "Content-Length");
    // Eighteen digits stay below the 64-bit limit of about 9.22e18, so the sum below cannot
    // overflow.
    if (!value || value->empty() || value->size() > 18)
        return -1;
    std::int64_t length = 0;
    for (char c : *value) {
        // A sign, a space or a joined list such as "12, 12" makes the length unknown.
        if (c < '0' || c > '9')
            return -1;
        length = length * 10 + (c - '0');
    }
    return length;
}

std::string mimeTypeOf(const HTTPHeaderFields& fields) {
    auto value = headerFieldValue(fields, "Content-Type").value_or("");
    // Without a ";" find gives npos and the whole value stays. "text/html ; charset=utf-8" becomes
    // "text/html " here and "text/html" after the loop.
    value = value.substr(0, value.find(';'));
    while (!value.empty() && value.back() == ' ')
        value.pop_back();
    return value;
}

} // namespace

// The base is initialised before m_headers, so both helpers read headerFields before it is moved
// from.
HTTPURLResponse::HTTPURLResponse(platform::URL url, int statusCode, HTTPHeaderFields headerFields)
    : URLResponse(std::move(url), announcedLength(headerFields), mimeTypeOf(headerFields)), m_statusCode(statusCode),
      m_headers(std::move(headerFields)) {}

std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(const std::string& field) const {
    return headerFieldValue(m_headers, field);
}

URLCache::URLCache(std::size_t memoryCapacity, std::size_t diskCapacity, std::string diskPath)
    : m_memoryCapacity(memoryCapacity), m_diskCapacity(diskCapacity), m_diskPath(std::move(diskPath)) {}

std::shared_ptr<const CachedURLResponse> URLCache::cachedResponseForRequest(const URLRequest&) { return nullptr; }
void URLCache::storeCachedResponseForRequest(std::shared_ptr<const CachedURLResponse>, const URLRequest&) {}
void URLCache::removeCachedResponseForRequest(const URLRequest&) {}
void URLCache::removeAllCachedResponses() {}

namespace {
// Guards the pointer below, not calls on the cache it points to.
std::mutex g_cacheMutex;
std::shared_ptr<URLCache> g_sharedCache;
} // namespace

std::shared_ptr<URLCache> URLCache::sharedURLCache() {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    if (!g_sharedCache)
        g_sharedCache = std::make_shared<URLCache>(0, 0, std::string());
    return g_sharedCache;
}

// Callers already holding the former cache keep it alive. After a null, the next sharedURLCache()
// makes a fresh base cache.
void URLCache::setSharedURLCache(std::shared_ptr<URLCache> cache) {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    g_sharedCache = std::move(cache);
}

} // namespace platform

namespace platform {

// Worked out on each call, so it follows later time-out changes: 30 s gives 300 s. An own deadline
// of zero or less counts as unset, and such a time-out counts as 60 s, giving 600 s.
double URLRequest::loadDeadlineInterval() const {
    if (m_loadDeadlineInterval > 0)
        return m_loadDeadlineInterval;
    return kURLLoadDeadlineFactor * (m_timeoutInterval > 0 ? m_timeoutInterval : 60.0);
}

} // namespace platform
