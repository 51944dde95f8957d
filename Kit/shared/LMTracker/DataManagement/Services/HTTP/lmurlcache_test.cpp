// The URL cache: only allowed URLs, answers chosen by their Vary headers, newer answers replacing older ones, large
// groups on disk only, memory and disk held to their capacities, answers kept apart per credential.
#include <gtest/gtest.h>

#include <filesystem>

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmurlcache.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

// The cache that was installed before: records what reached it.
class RecordingCache : public platform::URLCache {
public:
    RecordingCache() : platform::URLCache(0, 0, "") {}
    // Reads give back null here, so a hit in a test can only have come from the cache under test.
    // The counters show which calls were handed on.
    std::shared_ptr<const platform::CachedURLResponse> cachedResponseForRequest(const platform::URLRequest&) override {
        ++reads;
        return nullptr;
    }
    void storeCachedResponseForRequest(std::shared_ptr<const platform::CachedURLResponse>,
                                       const platform::URLRequest&) override {
        ++stores;
    }
    void removeCachedResponseForRequest(const platform::URLRequest&) override { ++removes; }
    int reads = 0, stores = 0, removes = 0;
};

// The parsed URL is dereferenced at once, so callers must pass a well-formed one.
platform::URLRequest request(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    platform::URLRequest r(*platform::URL::URLWithString(url));
    for (const auto& [name, value] : headers)
        r.setValueForHTTPHeaderField(value, name);
    return r;
}

// Without `vary` the response carries no Vary header at all, rather than an empty one. `fill` is
// repeated through the body, so a test can tell from the first byte which of several answers to
// one URL came back.
std::shared_ptr<platform::CachedURLResponse> answer(const std::string& url, std::size_t size,
                                                    std::optional<std::string> vary = std::nullopt, std::uint8_t fill = 1) {
    platform::HTTPHeaderFields headers;
    if (vary)
        headers.emplace_back("Vary", *vary);
    auto cached = std::make_shared<platform::CachedURLResponse>();
    cached->response = std::make_shared<platform::HTTPURLResponse>(*platform::URL::URLWithString(url), 200, headers);
    cached->data.assign(size, fill);
    return cached;
}

class URLCacheTest : public ::testing::Test {
protected:
    // The recorder becomes the shared cache before the cache under test is made and installed, so
    // it is the "previous" cache that gets the refused requests and that TearDown expects to find
    // again.
    void SetUp() override {
        m_previous = std::make_shared<RecordingCache>();
        platform::URLCache::setSharedURLCache(m_previous);
        // 4 MiB of memory and 20 MiB of disk. A group may take half the memory, 4194304 >> 1 =
        // 2097152 bytes, and the large group test goes one byte past that.
        m_cache = std::make_shared<LMURLCache>(4194304, 20971520, "webcache");
        platform::URLCache::setSharedURLCache(m_cache);
    }
    void TearDown() override {
        LMURLCache::unsetSharedCache();
        EXPECT_EQ(platform::URLCache::sharedURLCache(), m_previous);
        platform::URLCache::setSharedURLCache(nullptr);
    }
    // Members are destroyed in reverse order, so the caches and the clock go before the test's
    // folder does.
    lmtest::TestRoot m_root{"urlcache"};
    platform::testing::ManualClockScope m_clock;
    std::shared_ptr<RecordingCache> m_previous;
    std::shared_ptr<LMURLCache> m_cache;
};

TEST_F(URLCacheTest, OnlyAllowedURLsAndTheirPagesResourcesAreKeptHere) {
    const std::string page = "https://media.lumora.test/page", other = "https://media.lumora.test/other";
    // This URL was never allowed, so the store, the read and the removal must each reach the
    // recorder once.
    m_cache->storeCachedResponseForRequest(answer(other, 10), request(other));
    EXPECT_FALSE(m_cache->cachedResponseForRequest(request(other)));
    m_cache->removeCachedResponseForRequest(request(other));
    EXPECT_EQ(m_previous->stores, 1);
    EXPECT_EQ(m_previous->reads, 1);
    EXPECT_EQ(m_previous->removes, 1);

    m_cache->allowHandleRequest(request(page));
    m_cache->storeCachedResponseForRequest(answer(page, 10), request(page));
    EXPECT_TRUE(m_cache->cachedResponseForRequest(request(page)));
    auto resource = request("https://media.lumora.test/image.png");
    // The image's own URL was never allowed. It gets in through its main document, which is the
    // allowed page.
    resource.setMainDocumentURL(*platform::URL::URLWithString(page));
    m_cache->storeCachedResponseForRequest(answer(resource.URL().absoluteString(), 5), resource);
    EXPECT_TRUE(m_cache->cachedResponseForRequest(resource));
    // Still the one store from the refused URL: neither the page nor its image was passed on.
    EXPECT_EQ(m_previous->stores, 1);
    // A request that must ask the server is neither stored nor answered; a forced refresh is not answered.
    auto reload = request(page);
    reload.setCachePolicy(platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    const auto before = m_cache->currentDiskUsage();
    m_cache->storeCachedResponseForRequest(answer(page, 99), reload);
    EXPECT_EQ(m_cache->currentDiskUsage(), before);
    // The same page without this header was a hit above, so it is max-age=0 that turns the stored
    // answer down.
    EXPECT_FALSE(m_cache->cachedResponseForRequest(request(page, {{"Cache-Control", "max-age=0"}})));
}

TEST_F(URLCacheTest, VaryHeadersChooseTheAnswer) {
    const std::string url = "https://phone.lumora.test/discovery";
    m_cache->allowHandleRequest(request(url));
    m_cache->storeCachedResponseForRequest(answer(url, 3, "*"), request(url));
    EXPECT_FALSE(m_cache->cachedResponseForRequest(request(url))) << "an answer varying on * is never kept";
    // The spaces around the name in Vary must not count, and the lower-case header in the next
    // read must still match: header names are compared without regard to case, their values are
    // not shown to be.
    m_cache->storeCachedResponseForRequest(answer(url, 3, " Accept-Language ", 7), request(url, {{"Accept-Language", "fr"}}));
    EXPECT_TRUE(m_cache->cachedResponseForRequest(request(url, {{"accept-language", "fr"}})));
    EXPECT_FALSE(m_cache->cachedResponseForRequest(request(url, {{"Accept-Language", "de"}})));
    // A missing header is a value of its own: it does not match the stored "fr".
    EXPECT_FALSE(m_cache->cachedResponseForRequest(request(url)));
    // This answer records Accept-Language as absent, so it does not equal the "fr" one. The clock
    // has not moved since, and an equal element of the same time would have been refused.
    m_cache->storeCachedResponseForRequest(answer(url, 3, "Accept-Language", 8), request(url));
    auto none = m_cache->cachedResponseForRequest(request(url));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->data[0], 8);
}

TEST_F(URLCacheTest, ANewerAnswerReplacesTheOldOneAndOneOfTheSameTimeDoesNot) {
    // The clock moves only when told to, so the first two stores have the same creation time, and
    // a group refuses an element no newer than its equal.
    const std::string url = "https://phone.lumora.test/nimbo/getRating?id=n";
    m_cache->allowHandleRequest(request(url));
    m_cache->storeCachedResponseForRequest(answer(url, 3, std::nullopt, 1), request(url));
    m_cache->storeCachedResponseForRequest(answer(url, 3, std::nullopt, 2), request(url));
    EXPECT_EQ(m_cache->cachedResponseForRequest(request(url))->data[0], 1) << "same creation time: the first stays";
    // Without this step the third answer would be refused just as the second was.
    m_clock.clock().advance(1);
    m_cache->storeCachedResponseForRequest(answer(url, 3, std::nullopt, 3), request(url));
    EXPECT_EQ(m_cache->cachedResponseForRequest(request(url))->data[0], 3);
}

TEST_F(URLCacheTest, LargeGroupsLiveOnDiskOnlyAndMemoryIsTrimmedToNinetyPercent) {
    const std::string big = "https://media.lumora.test/big";
    m_cache->allowHandleRequest(request(big));
    // One byte over the 2097152 allowed to a group in memory, so memory use must stay at 0 and the
    // read below has to bring the whole body back from disk.
    m_cache->storeCachedResponseForRequest(answer(big, 2097153), request(big));
    EXPECT_EQ(m_cache->currentMemoryUsage(), 0u);
    EXPECT_TRUE(std::filesystem::exists(m_cache->pathForRequest(request(big))));
    auto back = m_cache->cachedResponseForRequest(request(big));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data.size(), 2097153u);

    // Three groups of 1.5 MB: the third passes 4 MiB, the oldest used goes, 3 MB stay (under 0.9 x 4 MiB).
    for (int i = 0; i < 3; ++i) {
        const std::string url = "https://media.lumora.test/m" + std::to_string(i);
        m_cache->allowHandleRequest(request(url));
        m_cache->storeCachedResponseForRequest(answer(url, 1500000), request(url));
        // Moving the clock gives each use a time of its own, so which group is the oldest is never
        // a tie.
        m_clock.clock().advance(1);
        if (i == 1) // m0 used again: m1 is now the least recently used
            m_cache->cachedResponseForRequest(request("https://media.lumora.test/m0"));
    }
    // At the third store the bodies add up to 4500000, over 4194304. Trimming aims at 0.9 x
    // 4194304 = 3774873, and dropping m1 alone gives 3000000. The exact figure holds because only
    // body bytes are counted.
    EXPECT_EQ(m_cache->currentMemoryUsage(), 3000000u);
    EXPECT_LE(m_cache->currentMemoryUsage(), static_cast<std::size_t>(4194304 * 0.9));
    // m1 left memory but is still on disk.
    EXPECT_TRUE(m_cache->cachedResponseForRequest(request("https://media.lumora.test/m1")));

    m_cache->removeAllCachedResponses();
    EXPECT_EQ(m_cache->currentMemoryUsage(), 0u);
    EXPECT_FALSE(std::filesystem::exists(m_cache->cacheDir()));
}

TEST_F(URLCacheTest, AnswersToAuthenticatedRequestsAreKeptPerCredential) {
    const std::string url = "https://phone.lumora.test/channels/getRating?id=c";
    m_cache->allowHandleRequest(request(url));
    // The answer has no Vary header, so only the credential digest in the key can keep alice, bob
    // and the request without credentials apart.
    m_cache->storeCachedResponseForRequest(answer(url, 3, std::nullopt, 1), request(url, {{"Authorization", "Bearer alice"}}));
    EXPECT_TRUE(m_cache->cachedResponseForRequest(request(url, {{"Authorization", "Bearer alice"}})));
    EXPECT_FALSE(m_cache->cachedResponseForRequest(request(url, {{"Authorization", "Bearer bob"}})));
    EXPECT_FALSE(m_cache->cachedResponseForRequest(request(url)));
    // Nothing of the credential is written in clear.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_cache->cacheDir())) {
        // Folders have no contents to read. The iterator throws if the cache folder is missing, so
        // the store above must have created it.
        if (entry.is_regular_file()) {
            EXPECT_EQ(lmtest::TestRoot::read(entry.path().string()).find("alice"), std::string::npos);
        }
    }
}

TEST_F(URLCacheTest, TheDiskStoreIsHeldToItsCapacityLeastRecentlyUsedFirst) {
    // Half of 1 MiB is 524288, less than each 700000 byte body, so these groups live on disk only.
    // Four bodies make 2800000 and fit in 3145728; the fifth makes 3500000 and forces a trim.
    auto small = std::make_shared<LMURLCache>(1 << 20, 3u << 20, "smallcache");
    std::vector<std::string> urls;
    for (int i = 0; i < 5; ++i) {
        urls.push_back("https://media.lumora.test/d" + std::to_string(i));
        small->allowHandleRequest(request(urls.back()));
        small->storeCachedResponseForRequest(answer(urls.back(), 700000), request(urls.back()));
        // Sets the files 10 to 6 seconds into the past in order of i, so d0 is the oldest however
        // fast the loop runs. The call throws when the file is gone, so each group must survive
        // its own store.
        std::filesystem::last_write_time(small->pathForRequest(request(urls.back())),
                                         std::filesystem::file_time_type::clock::now() +
                                             std::chrono::seconds(i - 10));
    }
    EXPECT_LE(small->currentDiskUsage(), 3u << 20);
    EXPECT_FALSE(std::filesystem::exists(small->pathForRequest(request(urls[0]))));
    EXPECT_TRUE(std::filesystem::exists(small->pathForRequest(request(urls[4]))));
}

} // namespace
