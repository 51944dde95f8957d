/*
 * Keeps the application's state and a bundle's resource lookup, each object guarding its own
 * fields with a mutex. A state change is stored first and announced through the notification
 * center afterwards. A text lookup runs from the user's languages to a list of candidate files,
 * then through a cache of parsed tables, and ends at the first file that has the key. File access
 * happens outside the lock, so slow disks don't hold up other callers.
 */
#include "platform/foundation/application.h"

#include <algorithm>
#include <filesystem>

#include <sys/utsname.h>

#include "platform/foundation/files.h"
#include "platform/foundation/locale.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/foundation/stringstable.h"
#include "platform/foundation/urlopener.h"

namespace platform {

const char* const kApplicationDidBecomeActiveNotification = "ApplicationDidBecomeActiveNotification";
const char* const kApplicationWillEnterForegroundNotification = "ApplicationWillEnterForegroundNotification";
const char* const kApplicationDidEnterBackgroundNotification = "ApplicationDidEnterBackgroundNotification";

Application& Application::sharedApplication() {
    // Allocated once and not deleted, so it stays usable while other static objects are being
    // destroyed at exit.
    static auto* application = new Application;
    return *application;
}

ApplicationState Application::applicationState() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

void Application::setApplicationState(ApplicationState state) {
    ApplicationState previous;
    {
        // The lock covers only the swap. It is released before posting because observers run on
        // this thread, and one that calls applicationState would otherwise deadlock on the mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        previous = m_state;
        m_state = state;
    }
    if (previous == state)
        return;
    auto& center = NotificationCenter::defaultCenter();
    if (state == ApplicationState::Background) {
        center.postNotificationName(kApplicationDidEnterBackgroundNotification);
        return;
    }
    // The two checks are separate, so Background to Inactive posts only will-enter-foreground, and
    // a later Inactive to Active posts only did-become-active. Active to Inactive posts nothing.
    if (previous == ApplicationState::Background)
        center.postNotificationName(kApplicationWillEnterForegroundNotification);
    if (state == ApplicationState::Active)
        center.postNotificationName(kApplicationDidBecomeActiveNotification);
}

Application::BackgroundTaskIdentifier Application::beginBackgroundTaskWithExpirationHandler(std::function<void()>) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counting starts at 1, so the first identifiers handed out are 1, 2, 3 and don't collide with
    // kInvalidBackgroundTask, which is 0.
    return m_nextTask++;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier) {}

bool Application::canOpenURL(const std::string& url) const {
    return SharedProvider<URLOpener>::get()->canOpenURL(url);
}

bool Application::openURL(const std::string& url) {
    return SharedProvider<URLOpener>::get()->openURL(url);
}

std::string Device::machine() {
    utsname name;
    if (uname(&name) != 0)
        return "unknown";
    return name.machine;
}

Bundle& Bundle::mainBundle() {
    static auto* bundle = new Bundle;
    return *bundle;
}

namespace {

std::string runningProgramFolder() {
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    // When the link can't be read, the working directory stands in. The error_code overload keeps
    // a failure there from throwing, which leaves an empty path.
    return error ? std::filesystem::current_path(error).string() : program.parent_path().string();
}

} // namespace

Bundle::Bundle()
    : m_info({{"CFBundleName", "Lumora"}, {"CFBundleShortVersionString", "1.0"}, {"CFBundleVersion", "1"}}),
      m_path(runningProgramFolder()) {}

Bundle::Bundle(std::string path) : m_info(nlohmann::json::object()), m_path(std::move(path)) {}

std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) {
    std::error_code error;
    if (path.empty() || !std::filesystem::is_directory(path, error))
        return nullptr;
    // The constructor is private, so make_shared could not reach it.
    return std::shared_ptr<Bundle>(new Bundle(path));
}

std::string Bundle::bundlePath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_path;
}

std::string Bundle::resourcePath() const { return bundlePath(); }

void Bundle::setResourcePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_path = path;
}

std::optional<std::string> Bundle::pathForResourceOfType(const std::string& name, const std::string& extension) const {
    if (name.empty())
        return std::nullopt;
    const std::string file = resourcePath() + "/" + name + (extension.empty() ? "" : "." + extension);
    std::error_code error;
    // A folder with the same name doesn't count, and a failed check is treated as absent.
    if (!std::filesystem::is_regular_file(file, error))
        return std::nullopt;
    return file;
}

nlohmann::json Bundle::infoDictionary() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_info;
}

nlohmann::json Bundle::objectForInfoDictionaryKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_info.find(key);
    // A missing key gives a JSON null, so callers test the type before using the value.
    return it == m_info.end() ? nlohmann::json() : *it;
}

std::vector<std::string> Bundle::preferredLocalizations() const {
    std::vector<std::string> names;
    auto add = [&names](const std::string& name) {
        // Each name becomes part of a folder name, so separators and dot names are refused to keep
        // lookups inside the resource folder. A repeated name keeps its first, better place.
        if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
            std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    };
    for (const auto& language : Locale::preferredLanguages()) {
        add(language);
        if (auto dash = language.find('-'); dash != std::string::npos) {
            std::string underscored = language;
            // Only the first dash changes: "zh-Hant-TW" adds itself, then "zh_Hant-TW", then "zh".
            underscored[dash] = '_';
            add(underscored);
            add(language.substr(0, dash));
        }
    }
    auto region = objectForInfoDictionaryKey("CFBundleDevelopmentRegion");
    add(region.is_string() ? region.get<std::string>() : "en");
    add("Base");
    return names;
}

std::map<std::string, std::string> Bundle::tableAtPath(const std::string& path) const {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        return {};
    const auto modified = std::filesystem::last_write_time(path, error);
    if (error)
        return {};
    // Time and size are taken before the content is read. If the file changes in between, the
    // cached stamp is the old one, so the next call sees a difference and reads again.
    const auto stamp = static_cast<std::int64_t>(modified.time_since_epoch().count());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (auto found = m_tables.find(path);
            found != m_tables.end() && found->second.modified == stamp && found->second.size == size)
            return found->second.entries;
    }
    // The entry is stored even when the file is too large, unreadable or malformed. Its empty
    // table then spares repeated parsing until the time or size changes.
    CachedTable table{stamp, size, {}};
    if (size <= kMaxStringsTableBytes)
        if (auto bytes = readFile(path))
            if (auto entries = parseStringsTable(*bytes))
                table.entries = std::move(*entries);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Two threads may both parse the same file, and the later store wins. The result is copied out
    // before the lock is released, so it doesn't depend on the cache entry.
    return (m_tables[path] = std::move(table)).entries;
}

std::string Bundle::localizedStringForKeyValueTable(const std::string& key, const std::string& value,
                                                    const std::string& table) const {
    const std::string name = table.empty() ? "Localizable" : table;
    if (name.find('/') == std::string::npos && name != "." && name != "..") {
        const std::filesystem::path resources = resourcePath();
        std::vector<std::filesystem::path> files;
        for (const auto& localization : preferredLocalizations())
            files.push_back(resources / (localization + ".lproj") / (name + ".strings"));
        files.push_back(resources / (name + ".strings"));
        // The search goes on per key, not per table: a key missing from "de-AT.lproj" can still
        // come from "de.lproj", so a partial translation is filled in from later files. An entry
        // with empty text counts as found.
        for (const auto& file : files) {
            const auto entries = tableAtPath(file.string());
            if (auto found = entries.find(key); found != entries.end())
                return found->second;
        }
    }
    return value.empty() ? key : value;
}

void Bundle::setInfoDictionary(nlohmann::json info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Anything but an object becomes an empty one, so later key lookups find nothing.
    m_info = info.is_object() ? std::move(info) : nlohmann::json::object();
}

} // namespace platform
