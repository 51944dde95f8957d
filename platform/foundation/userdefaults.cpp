/*
 * Holds a JSON object in memory and mirrors it to one file. The constructor loads the file,
 * setters change memory and raise a dirty flag, and synchronize() or the destructor writes the
 * whole object back when that flag is up. The typed getters convert a copy taken through
 * objectForKey(), and the typed setters go through setObjectForKey(), so locking stays in a few
 * places. The mutex is not recursive: code holding it must not call those methods.
 */
#include "platform/foundation/userdefaults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/foundation/base64.h"
#include "platform/foundation/files.h"

namespace platform {

namespace {

constexpr mode_t kPrivateFile = 0600;

// Reads a leading decimal integer: "42" gives 42, while "no" and "" leave end at the start and
// give nothing. errno is cleared first because strtoll sets it on overflow but does not reset it
// on success, so an old error would reject a good number.
std::optional<std::int64_t> integerFromText(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno != 0)
        return std::nullopt;
    return value;
}

} // namespace

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
    static std::mutex mutex;
    static std::shared_ptr<UserDefaults> shared;
    const std::string folder = searchPathForDirectory(SearchPathDirectory::ApplicationSupport);
    const std::string path = folder + "/defaults.json";
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared || shared->path() != path) {
        // Callers may still hold the old instance, so its destructor need not run here; writing
        // now puts its changes on disk before the replacement takes over.
        if (shared)
            shared->synchronize();
        std::error_code ignored;
        // An error is not reported here; if the folder is still missing, it shows when
        // synchronize() cannot write.
        std::filesystem::create_directories(folder, ignored);
        shared = std::make_shared<UserDefaults>(path);
    }
    return shared;
}

UserDefaults::UserDefaults(std::string path) : m_path(std::move(path)) {
    removeLeftoverTemporaryFiles(m_path);
    auto bytes = readFile(m_path);
    if (!bytes)
        return; // a fresh install
    // The final false turns exceptions off: a syntax error yields a discarded value, which fails
    // is_object() just as a valid array or number does.
    auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (parsed.is_object()) {
        m_values = std::move(parsed);
        return;
    }
    // Keep what was there for inspection rather than overwrite it on the next write.
    std::rename(m_path.c_str(), (m_path + ".unreadable").c_str());
}

// Passes no Error, so a failed write goes unreported here; a caller that must know calls
// synchronize() itself first.
UserDefaults::~UserDefaults() { synchronize(); }

// Returns a copy made under the lock, so the result stays valid while other threads change the
// store.
nlohmann::json UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_values.find(key);
    return it == m_values.end() ? nlohmann::json() : *it;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    const auto value = objectForKey(key);
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number())
        return value.dump();
    return std::nullopt;
}

bool UserDefaults::boolForKey(const std::string& key) const {
    const auto value = objectForKey(key);
    if (value.is_boolean())
        return value.get<bool>();
    // Compared as a double so that a fraction such as 0.5 counts as true instead of being cut to
    // 0.
    if (value.is_number())
        return value.get<double>() != 0;
    if (value.is_string()) {
        const auto text = value.get<std::string>();
        if (text == "YES" || text == "yes" || text == "true" || text == "TRUE")
            return true;
        auto number = integerFromText(text);
        return number && *number != 0;
    }
    return false;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
    const auto value = objectForKey(key);
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Casting a double outside the int64 range is undefined, so the bounds lie just inside
        // about 9.22e18. 2.9 is cut to 2; 1e300 gives 0, as does NaN, which fails both
        // comparisons.
        return d > -9.2e18 && d < 9.2e18 ? static_cast<std::int64_t>(d) : 0;
    }
    if (value.is_string())
        return integerFromText(value.get<std::string>()).value_or(0);
    return 0;
}

std::optional<std::vector<std::uint8_t>> UserDefaults::dataForKey(const std::string& key) const {
    const auto value = objectForKey(key);
    // The size test keeps an ordinary stored object that has "$data" among other members from
    // being taken for bytes.
    if (value.is_object() && value.size() == 1 && value.contains("$data") && value["$data"].is_string())
        return base64Decode(value["$data"].get<std::string>());
    return std::nullopt;
}

std::optional<double> UserDefaults::dateForKey(const std::string& key) const {
    const auto value = objectForKey(key);
    if (value.is_object() && value.size() == 1 && value.contains("$date") && value["$date"].is_number())
        return value["$date"].get<double>();
    return std::nullopt;
}

void UserDefaults::setObjectForKey(const nlohmann::json& value, const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (value.is_null())
        m_values.erase(key);
    else
        m_values[key] = value;
    // Raised even when the new value equals the old one, or the removed key was absent, so the
    // next synchronize() writes anyway.
    m_dirty = true;
}

void UserDefaults::setBoolForKey(bool value, const std::string& key) { setObjectForKey(value, key); }

void UserDefaults::setIntegerForKey(std::int64_t value, const std::string& key) { setObjectForKey(value, key); }

void UserDefaults::setDataForKey(const std::vector<std::uint8_t>& value, const std::string& key) {
    setObjectForKey({{"$data", base64Encode(value)}}, key);
}

void UserDefaults::setDateForKey(double date, const std::string& key) { setObjectForKey({{"$date", date}}, key); }

void UserDefaults::removeObjectForKey(const std::string& key) { setObjectForKey(nullptr, key); }

bool UserDefaults::synchronize(Error* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_dirty)
        return true;
    return writeLocked(error);
}

// The caller must hold m_mutex. It stays held through the write, so no setter can slip in a change
// between dump() and the clearing of m_dirty. After a failure the flag stays up, and the next
// synchronize() tries again.
bool UserDefaults::writeLocked(Error* error) {
    // Invalid UTF-8 in a stored string is replaced rather than failing the whole file.
    const std::string text = m_values.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!writeFileAtomically(m_path, std::vector<std::uint8_t>(text.begin(), text.end()), kPrivateFile, error))
        return false;
    m_dirty = false;
    return true;
}

} // namespace platform
