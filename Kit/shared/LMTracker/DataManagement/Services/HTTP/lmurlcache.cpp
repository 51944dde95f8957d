/*
 * Keeps HTTP responses in memory and on disk for URLs that were explicitly allowed, and passes
 * other lookups and stores to the shared cache found at construction. A request's URL and a hash
 * of its Authorization header form a key; each key has one group, whose elements are variants of
 * that URL told apart by the request headers named in Vary. Lookups try memory first, then disk,
 * and a store updates the group and writes it out again. m_lock guards the memory map and the
 * allowed URLs, and the helpers that work on groups run with it held.
 */
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmurlcache.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "Kit/shared/QXUtilityFW/qxcrypto.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/files.h"

namespace fs = std::filesystem;

namespace {

// Blank text gives an empty string, because the first loop moves a up to b. The cast is needed
// since std::isspace is undefined for negative values, which a plain char can hold for bytes above
// 0x7F.
std::string trim(const std::string& text) {
    std::size_t a = 0, b = text.size();
    while (a < b && std::isspace(static_cast<unsigned char>(text[a])))
        ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1])))
        --b;
    return text.substr(a, b - a);
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Groups bigger than this on disk are not read back (a cache file is ours, but the disk is not).
constexpr std::uintmax_t kLargestGroupFile = 64u << 20;

} // namespace

// ---------------------------------------------------------------------------------------------------- elements

std::shared_ptr<LMURLCacheElement> LMURLCacheElement::cacheElementWithCachedResponseForRequest(
    std::shared_ptr<const platform::CachedURLResponse> response, const platform::URLRequest& request) {
    // Maps each header named in Vary to the value this request sent; nullopt records that the
    // request did not send it. Responses that are not HTTP or have no Vary leave the map empty and
    // are matched by URL alone.
    std::map<std::string, std::optional<std::string>> vary;
    auto http = response ? std::dynamic_pointer_cast<const platform::HTTPURLResponse>(response->response) : nullptr;
    if (http) {
        if (auto field = http->valueForHTTPHeaderField("Vary")) {
            std::size_t start = 0;
            // Walks the comma-separated names. After the last one, end is the field's size and
            // start becomes size + 1, which ends the loop. Empty names, as in "Accept,,Origin",
            // are skipped, and lower-casing makes "Accept" and "accept" one entry.
            while (start <= field->size()) {
                std::size_t end = field->find(',', start);
                if (end == std::string::npos)
                    end = field->size();
                std::string name = lower(trim(field->substr(start, end - start)));
                start = end + 1;
                if (name.empty())
                    continue;
                // "Vary: *" means that no later request can be known to match, so there is no
                // element and storeCachedResponseForRequest stops without storing.
                if (name == "*")
                    return nullptr;
                vary[name] = request.valueForHTTPHeaderField(name);
            }
        }
    }
    return std::make_shared<LMURLCacheElement>(std::move(response), request.URL().absoluteString(), std::move(vary),
                                               platform::Clock::currentTime());
}

LMURLCacheElement::LMURLCacheElement(std::shared_ptr<const platform::CachedURLResponse> response, std::string url,
                                     std::map<std::string, std::optional<std::string>> varyHeaders, double creationTime)
    : m_response(std::move(response)), m_url(std::move(url)), m_varyHeaders(std::move(varyHeaders)),
      m_creationTime(creationTime) {}

bool LMURLCacheElement::matchesRequest(const platform::URLRequest& request) const {
    if (request.URL().absoluteString() != m_url)
        return false;
    // Comparing optionals makes absence count: an element stored without Accept-Language does not
    // match a request that sends one, nor the other way round.
    for (const auto& [name, value] : m_varyHeaders)
        if (request.valueForHTTPHeaderField(name) != value)
            return false;
    return true;
}

// ---------------------------------------------------------------------------------------------------- groups

bool LMURLCacheGroup::addCacheElement(const std::shared_ptr<LMURLCacheElement>& element) {
    // A group holds one URL only. An empty group has none yet and takes the first element whatever
    // its URL.
    if (auto url = URL(); url && *url != element->URL())
        return false;
    std::size_t position = 0;
    // Elements are kept newest first, and position counts those at least as new as the new one.
    // With creation times 30, 20 and 10, an element of time 25 gets position 1 and the order
    // becomes 30, 25, 20, 10.
    for (auto it = m_elements.begin(); it != m_elements.end(); ++it) {
        if (element->creationTime() - (*it)->creationTime() <= 0)
            ++position;
        if ((*it)->isEqual(*element)) {
            // An equal element that is as new or newer stays, and the group is left unchanged.
            if (element->creationTime() <= (*it)->creationTime())
                return false;
            if (static_cast<std::size_t>(it - m_elements.begin()) < position)
                --position;
            // Erasing invalidates the iterator, so the loop has to end here. That loses nothing:
            // the elements behind the erased one are no newer than it was and would not raise
            // position.
            m_elements.erase(it);
            break;
        }
    }
    m_elements.insert(m_elements.begin() + static_cast<std::ptrdiff_t>(std::min(position, m_elements.size())),
                      element);
    return true;
}

// Because of the newest-first order, the first match is also the most recent response for this
// request.
std::shared_ptr<LMURLCacheElement> LMURLCacheGroup::cacheElementForRequest(const platform::URLRequest& request) const {
    for (const auto& element : m_elements)
        if (element->matchesRequest(request))
            return element;
    return nullptr;
}

// Since addCacheElement admits one URL only, the last element speaks for the whole group; nullopt
// means that the group is empty.
std::optional<std::string> LMURLCacheGroup::URL() const {
    if (m_elements.empty())
        return std::nullopt;
    return m_elements.back()->URL();
}

std::size_t LMURLCacheGroup::dataSize() const {
    std::size_t size = 0;
    for (const auto& element : m_elements)
        size += element->dataSize();
    return size;
}

// Writes the group as JSON text for unarchive to read. Elements are written in their order in
// memory, so newest first survives the round trip.
std::vector<std::uint8_t> LMURLCacheGroup::archive() const {
    nlohmann::json elements = nlohmann::json::array();
    for (const auto& element : m_elements) {
        const auto& cached = element->cachedResponse();
        nlohmann::json entry;
        entry["URL"] = element->URL();
        nlohmann::json vary = nlohmann::json::object();
        // A header the request did not send is written as null, which keeps it apart from one sent
        // with an empty value.
        for (const auto& [name, value] : element->varyHeaders())
            vary[name] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
        entry["varyHeaders"] = vary;
        entry["creationTime"] = element->creationTime();
        // Body bytes can be arbitrary, and JSON strings must be valid Unicode, hence base64.
        entry["data"] = platform::base64Encode(cached->data);
        const auto& response = cached->response;
        entry["response"] = {{"URL", response->URL().absoluteString()},
                             {"expectedContentLength", response->expectedContentLength()},
                             {"MIMEType", response->MIMEType()}};
        // The status code is written for HTTP responses only, and unarchive uses its presence to
        // decide which response class to build.
        if (auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(response)) {
            entry["response"]["statusCode"] = http->statusCode();
            entry["response"]["headers"] = http->allHeaderFields();
        }
        elements.push_back(entry);
    }
    std::string text = nlohmann::json{{"elements", elements}}.dump();
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Returns null for the whole group if one entry is unusable: broken JSON, a missing key or a wrong
// type raises a JSON exception, while a bad URL or bad base64 is checked by hand. The caller
// treats null as a cache miss.
std::shared_ptr<LMURLCacheGroup> LMURLCacheGroup::unarchive(const std::vector<std::uint8_t>& bytes) {
    try {
        auto archive = nlohmann::json::parse(bytes.begin(), bytes.end());
        auto group = std::make_shared<LMURLCacheGroup>();
        for (const auto& entry : archive.at("elements")) {
            const auto& r = entry.at("response");
            auto url = platform::URL::URLWithString(r.at("URL").get<std::string>());
            if (!url)
                return nullptr;
            auto cached = std::make_shared<platform::CachedURLResponse>();
            if (r.contains("statusCode"))
                cached->response = std::make_shared<platform::HTTPURLResponse>(
                    *url, r.at("statusCode").get<int>(), r.at("headers").get<platform::HTTPHeaderFields>());
            else
                cached->response = std::make_shared<platform::URLResponse>(
                    *url, r.at("expectedContentLength").get<std::int64_t>(), r.at("MIMEType").get<std::string>());
            auto data = platform::base64Decode(entry.at("data").get<std::string>());
            if (!data)
                return nullptr;
            cached->data = std::move(*data);
            std::map<std::string, std::optional<std::string>> vary;
            for (auto it = entry.at("varyHeaders").begin(); it != entry.at("varyHeaders").end(); ++it)
                vary[it.key()] = it->is_null() ? std::nullopt : std::optional<std::string>(it->get<std::string>());
            // Appended directly, without addCacheElement, because the archive already has the
            // right order; the original creation time is kept.
            group->m_elements.push_back(std::make_shared<LMURLCacheElement>(
                cached, entry.at("URL").get<std::string>(), std::move(vary), entry.at("creationTime").get<double>()));
        }
        return group;
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------------- the cache

LMURLCache::LMURLCache(std::size_t memoryCapacity, std::size_t diskCapacity, std::string diskPath)
    : platform::URLCache(memoryCapacity, diskCapacity, std::move(diskPath)), m_memoryCapacity(memoryCapacity),
      m_previousCache(platform::URLCache::sharedURLCache()) {}

// Null when the installed shared cache is of another class, so unsetSharedCache then changes
// nothing.
std::shared_ptr<LMURLCache> LMURLCache::sharedURLCache() {
    return std::dynamic_pointer_cast<LMURLCache>(platform::URLCache::sharedURLCache());
}

// Puts back the cache that was shared when this one was constructed, which may be null.
void LMURLCache::unsetSharedCache() {
    if (auto mine = sharedURLCache())
        platform::URLCache::setSharedURLCache(mine->m_previousCache);
}

// The match is on the exact URL string, query included. Nothing in this code takes an entry out
// again, not even removeAllCachedResponses.
void LMURLCache::allowHandleRequest(const platform::URLRequest& request) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_URLsToHandle.insert(request.URL().absoluteString());
}

bool LMURLCache::shouldHandleRequest(const platform::URLRequest& request) const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_URLsToHandle.count(request.URL().absoluteString()))
        return true;
    // A request is also handled when its main document was allowed, so the resources a page loads
    // need no entries of their own.
    const auto& main = request.mainDocumentURL();
    return main && m_URLsToHandle.count(main->absoluteString());
}

std::string LMURLCache::keyForRequest(const platform::URLRequest& request) const {
    std::string key = request.URL().absoluteString();
    // Responses fetched with different credentials land in different groups, so one user's
    // response is not served to another. Hashing keeps the header's text out of the key, and the
    // newline cannot occur in a URL, so the two parts stay distinct.
    if (auto authorization = request.valueForHTTPHeaderField("Authorization"))
        key += "\n" + sha256(*authorization);
    return key;
}

std::string LMURLCache::cacheDir() const {
    return platform::searchPathForDirectory(platform::SearchPathDirectory::Caches) + "/" + diskPath();
}

// Turns the key into a directory name of fixed length: 20 digest bytes give 40 hexadecimal digits,
// a byte 0xAF becoming "AF". The URL itself could be too long for a file name or contain slashes.
std::string LMURLCache::dirForKey(const std::string& key) const {
    QXBytes digest = sha1(QXBytes(key.begin(), key.end()));
    static const char* const hex = "0123456789ABCDEF";
    std::string name;
    for (auto b : digest) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    return cacheDir() + "/" + name;
}

std::string LMURLCache::pathForRequest(const platform::URLRequest& request) const {
    return dirForKey(keyForRequest(request)) + "/cachegroup";
}

std::shared_ptr<const platform::CachedURLResponse> LMURLCache::cachedResponseForRequest(
    const platform::URLRequest& request) {
    // The previous cache is called without holding m_lock, here and in the other methods that
    // forward to it. Without a previous cache the lookup is a miss.
    if (!shouldHandleRequest(request))
        return m_previousCache ? m_previousCache->cachedResponseForRequest(request) : nullptr;
    // A forced refresh goes to the server.
    if (auto control = request.valueForHTTPHeaderField("Cache-Control");
        control && lower(*control).find("max-age=0") != std::string::npos)
        return nullptr;
    // Held for the rest of the lookup, because even a read changes state: it updates access times
    // and may load a group from disk and push others out of memory.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto group = getCacheGroupForKey(keyForRequest(request));
    if (!group)
        return nullptr;
    auto element = group->cacheElementForRequest(request);
    return element ? element->cachedResponse() : nullptr;
}

void LMURLCache::storeCachedResponseForRequest(std::shared_ptr<const platform::CachedURLResponse> cachedResponse,
                                               const platform::URLRequest& request) {
    if (!shouldHandleRequest(request)) {
        if (m_previousCache)
            m_previousCache->storeCachedResponseForRequest(std::move(cachedResponse), request);
        return;
    }
    // Nothing is kept when there is no response, when the request's policy ignores the local cache
    // or when the response forbids storage. An older entry for the same request stays as it was.
    if (!cachedResponse || !cachedResponse->response ||
        request.cachePolicy() == platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData ||
        cachedResponse->storagePolicy == platform::URLCacheStoragePolicy::NotAllowed)
        return;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const std::string key = keyForRequest(request);
    // Starting from the existing group, from memory or disk, keeps the other variants; a new group
    // here would overwrite them when the file is written.
    auto group = getCacheGroupForKey(key);
    if (!group)
        group = std::make_shared<LMURLCacheGroup>();
    auto element = LMURLCacheElement::cacheElementWithCachedResponseForRequest(cachedResponse, request);
    if (!element)
        return;
    group->addCacheElement(element);
    // The two stores are independent: a group over the memory item limit is dropped from memory
    // but still written to disk.
    storeCacheGroupInMemory(key, group);
    serializeCacheGroupToDisk(key, *group);
}

// Forwarded to the previous cache whether or not this cache handles the URL. The whole group for
// this URL and Authorization goes, with all its Vary variants; groups under other credentials
// stay.
void LMURLCache::removeCachedResponseForRequest(const platform::URLRequest& request) {
    if (m_previousCache)
        m_previousCache->removeCachedResponseForRequest(request);
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const std::string key = keyForRequest(request);
    m_cache.erase(key);
    std::error_code ignored;
    // Only the file is removed; trimDisk skips the directory left behind. A file that never
    // existed is not an error.
    fs::remove(dirForKey(key) + "/cachegroup", ignored);
}

// Empties both tiers and the previous cache. The allowed URLs stay, so later responses for them
// are stored again.
void LMURLCache::removeAllCachedResponses() {
    if (m_previousCache)
        m_previousCache->removeAllCachedResponses();
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_cache.clear();
    std::error_code ignored;
    fs::remove_all(cacheDir(), ignored);
}

std::size_t LMURLCache::memoryCapacity() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_memoryCapacity;
}

void LMURLCache::setMemoryCapacity(std::size_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_memoryCapacity = bytes;
    // currentMemoryUsage takes m_lock again while it is held here, which works only because the
    // mutex is recursive.
    if (currentMemoryUsage() > m_memoryCapacity)
        cleanupMemoryCache();
}

std::size_t LMURLCache::currentMemoryUsage() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::size_t usage = 0;
    for (const auto& [key, group] : m_cache)
        usage += group->dataSize();
    return usage;
}

std::size_t LMURLCache::currentDiskUsage() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::size_t usage = 0;
    std::error_code error;
    // If the cache directory does not exist yet, the iterator reports an error, the loop does not
    // run and the usage is 0.
    for (fs::recursive_directory_iterator it(cacheDir(), error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file(error))
            usage += static_cast<std::size_t>(it->file_size(error));
    return usage;
}

// Memory comes first, then the file. A missing, oversized, unreadable or undecodable file gives
// null, which callers treat as no group. Callers hold m_lock.
std::shared_ptr<LMURLCacheGroup> LMURLCache::getCacheGroupForKey(const std::string& key) {
    if (auto it = m_cache.find(key); it != m_cache.end()) {
        it->second->setAccessTime(platform::Clock::currentTime());
        return it->second;
    }
    const std::string path = dirForKey(key) + "/cachegroup";
    std::error_code error;
    // The size is asked for before reading, so a file over 64 MiB (67108864 bytes) is never
    // loaded. A missing file ends here too, through error.
    const auto size = fs::file_size(path, error);
    if (error || size > kLargestGroupFile)
        return nullptr;
    auto bytes = platform::readFile(path);
    if (!bytes)
        return nullptr;
    auto group = LMURLCacheGroup::unarchive(*bytes);
    if (!group)
        return nullptr;
    fs::last_write_time(path, fs::file_time_type::clock::now(), error); // recently used on disk too
    // The group may be too big for memory or be evicted at once; the caller still gets it, because
    // the local shared pointer keeps it alive.
    storeCacheGroupInMemory(key, group);
    return group;
}

void LMURLCache::storeCacheGroupInMemory(const std::string& key, const std::shared_ptr<LMURLCacheGroup>& group) {
    // Erasing matters when the group has grown past the limit, since its key may still be in the
    // map from an earlier, smaller state.
    if (group->dataSize() > memoryCacheItemSizeLimit()) {
        m_cache.erase(key);
        return;
    }
    // The access time is set before the clean-up, which starts with the least recently used group,
    // so this one is among the last to go.
    group->setAccessTime(platform::Clock::currentTime());
    m_cache[key] = group;
    if (currentMemoryUsage() > m_memoryCapacity)
        cleanupMemoryCache();
}

// Drops the least recently used groups until usage is at most 90 percent of the capacity, so that
// not every small addition sets off another clean-up. With a capacity of 1000 and groups of 500,
// 400 and 300 from oldest to newest, usage is 1200 and the target 900: dropping the first leaves
// 700 and the loop stops. The files on disk are not touched.
void LMURLCache::cleanupMemoryCache() {
    std::vector<std::pair<double, std::string>> byAccess;
    for (const auto& [key, group] : m_cache)
        byAccess.emplace_back(group->accessTime(), key);
    std::sort(byAccess.begin(), byAccess.end());
    const std::size_t target = static_cast<std::size_t>(static_cast<double>(m_memoryCapacity) * 0.9);
    std::size_t usage = currentMemoryUsage();
    // Keys were copied into byAccess, so erasing from m_cache does not disturb this loop.
    for (const auto& [time, key] : byAccess) {
        if (usage <= target)
            break;
        auto it = m_cache.find(key);
        usage -= it->second->dataSize();
        m_cache.erase(it);
    }
}

// Failing to create the directory is not reported; the group then lives in memory only. The file
// is replaced atomically, so a reader does not find a half-written archive, and mode 0600 leaves
// it readable by its owner alone.
void LMURLCache::serializeCacheGroupToDisk(const std::string& key, const LMURLCacheGroup& group) {
    const std::string dir = dirForKey(key);
    std::error_code error;
    fs::create_directories(dir, error);
    if (error)
        return;
    platform::writeFileAtomically(dir + "/cachegroup", group.archive(), 0600);
    trimDisk();
}

// Runs after each write. Only files are removed, so a group trimmed here can still be served from
// memory.
void LMURLCache::trimDisk() {
    // The disk store is held to its capacity too: least recently used groups go first.
    struct Entry {
        // The last write time stands for last use, because getCacheGroupForKey renews it whenever
        // it loads a group from disk.
        fs::file_time_type time;
        std::string path;
        std::uintmax_t size;
    };
    std::vector<Entry> entries;
    std::uintmax_t total = 0;
    std::error_code error;
    for (fs::directory_iterator it(cacheDir(), error), end; !error && it != end; it.increment(error)) {
        std::error_code e;
        const std::string file = it->path().string() + "/cachegroup";
        const auto size = fs::file_size(file, e);
        // A directory without a group file, such as one left by removeCachedResponseForRequest, is
        // not counted.
        if (e)
            continue;
        entries.push_back({fs::last_write_time(file, e), file, size});
        total += size;
    }
    if (total <= diskCapacity())
        return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    // With a capacity of 100 and files of 40, 50 and 30 from oldest to newest, the total is 120;
    // removing the first brings it to 80 and the loop stops. A single group larger than the
    // capacity is removed as well, even if it was just written.
    for (const auto& entry : entries) {
        if (total <= diskCapacity())
            break;
        std::error_code e;
        // Removes the group's whole directory, not just the file, so no empty directories pile up.
        fs::remove_all(fs::path(entry.path).parent_path(), e);
        total -= entry.size;
    }
}
