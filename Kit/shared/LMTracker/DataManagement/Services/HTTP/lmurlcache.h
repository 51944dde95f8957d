#pragma once
// The process's URL cache: it keeps only the answers to requests whose URL was allowed in (discovery, like details,
// the pages of augmentations and help) and hands every other request to the cache installed before it. Answers are
// grouped per URL, in memory up to a capacity and on disk in the caches folder up to another, and one is given back
// only to a request that agrees with it on every header its "Vary" names. An answer to a request with an
// Authorization header is kept apart per credential (a digest of the header is part of its key), so one user is
// never served another's answer.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/urlrequest.h"

class LMURLCacheElement {
public:
    // Nothing when the response varies on "*".
    static std::shared_ptr<LMURLCacheElement> cacheElementWithCachedResponseForRequest(
        std::shared_ptr<const platform::CachedURLResponse> response, const platform::URLRequest& request);
    LMURLCacheElement(std::shared_ptr<const platform::CachedURLResponse> response, std::string url,
                      std::map<std::string, std::optional<std::string>> varyHeaders, double creationTime);

    bool matchesRequest(const platform::URLRequest& request) const;
    bool isEqual(const LMURLCacheElement& other) const {
        return m_url == other.m_url && m_varyHeaders == other.m_varyHeaders;
    }
    const std::shared_ptr<const platform::CachedURLResponse>& cachedResponse() const { return m_response; }
    const std::string& URL() const { return m_url; }
    const std::map<std::string, std::optional<std::string>>& varyHeaders() const { return m_varyHeaders; }
    double creationTime() const { return m_creationTime; }
    std::size_t dataSize() const { return m_response ? m_response->data.size() : 0; }

private:
    std::shared_ptr<const platform::CachedURLResponse> m_response;
    std::string m_url;
    std::map<std::string, std::optional<std::string>> m_varyHeaders;
    double m_creationTime;
};

class LMURLCacheGroup {
public:
    // Refuses an element of another URL, and one no newer than an equal element already there.
    bool addCacheElement(const std::shared_ptr<LMURLCacheElement>& element);
    std::shared_ptr<LMURLCacheElement> cacheElementForRequest(const platform::URLRequest& request) const;
    std::optional<std::string> URL() const;
    std::size_t dataSize() const;
    const std::vector<std::shared_ptr<LMURLCacheElement>>& elements() const { return m_elements; }
    double accessTime() const { return m_accessTime; }
    void setAccessTime(double time) { m_accessTime = time; }

    std::vector<std::uint8_t> archive() const;
    // Nothing for bytes that are not an archive of a group.
    static std::shared_ptr<LMURLCacheGroup> unarchive(const std::vector<std::uint8_t>& bytes);

private:
    std::vector<std::shared_ptr<LMURLCacheElement>> m_elements; // newest first
    double m_accessTime = 0;
};

class LMURLCache : public platform::URLCache {
public:
    LMURLCache(std::size_t memoryCapacity, std::size_t diskCapacity, std::string diskPath);

    static std::shared_ptr<LMURLCache> sharedURLCache();
    // Puts back the cache this one replaced, when this kind is the shared one.
    static void unsetSharedCache();

    void allowHandleRequest(const platform::URLRequest& request);

    std::shared_ptr<const platform::CachedURLResponse> cachedResponseForRequest(
        const platform::URLRequest& request) override;
    void storeCachedResponseForRequest(std::shared_ptr<const platform::CachedURLResponse> cachedResponse,
                                       const platform::URLRequest& request) override;
    void removeCachedResponseForRequest(const platform::URLRequest& request) override;
    void removeAllCachedResponses() override;
    std::size_t memoryCapacity() const override;
    void setMemoryCapacity(std::size_t bytes);
    std::size_t currentMemoryUsage() const override;
    std::size_t currentDiskUsage() const override;

    const std::shared_ptr<platform::URLCache>& previousCache() const { return m_previousCache; }
    // The folder of the cache under the caches folder.
    std::string cacheDir() const;
    // The file of a request's group on disk.
    std::string pathForRequest(const platform::URLRequest& request) const;

private:
    bool shouldHandleRequest(const platform::URLRequest& request) const;
    std::string keyForRequest(const platform::URLRequest& request) const;
    std::string dirForKey(const std::string& key) const;
    std::size_t memoryCacheItemSizeLimit() const { return m_memoryCapacity >> 1; }
    std::shared_ptr<LMURLCacheGroup> getCacheGroupForKey(const std::string& key);
    void storeCacheGroupInMemory(const std::string& key, const std::shared_ptr<LMURLCacheGroup>& group);
    void cleanupMemoryCache();
    void serializeCacheGroupToDisk(const std::string& key, const LMURLCacheGroup& group);
    void trimDisk();

    mutable std::recursive_mutex m_lock;
    std::size_t m_memoryCapacity;
    std::map<std::string, std::shared_ptr<LMURLCacheGroup>> m_cache;
    std::set<std::string> m_URLsToHandle;
    std::shared_ptr<platform::URLCache> m_previousCache;
};
