#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

enum class ApplicationState { Active = 0, Inactive = 1, Background = 2 };

extern const char* const kApplicationDidBecomeActiveNotification;
extern const char* const kApplicationWillEnterForegroundNotification;
extern const char* const kApplicationDidEnterBackgroundNotification;

// The application's state as the kit sees it. There is no system to report it here: the host or a test sets it,
// and the matching notifications are posted on the calling thread.
class Application {
public:
    static Application& sharedApplication();

    ApplicationState applicationState() const;
    // Background to active posts will-enter-foreground, then did-become-active; active to background posts
    // did-enter-background. Setting the current state posts nothing.
    void setApplicationState(ApplicationState state);

    // Background tasks need no extra time here: the handler is never called.
    using BackgroundTaskIdentifier = std::uint64_t;
    static constexpr BackgroundTaskIdentifier kInvalidBackgroundTask = 0;
    BackgroundTaskIdentifier beginBackgroundTaskWithExpirationHandler(std::function<void()> handler);
    void endBackgroundTask(BackgroundTaskIdentifier identifier);

    // URLs the kit does not open itself, through the installed URLOpener (SharedProvider<URLOpener>).
    bool canOpenURL(const std::string& url) const;
    bool openURL(const std::string& url);

private:
    mutable std::mutex m_mutex;
    ApplicationState m_state = ApplicationState::Active;
    BackgroundTaskIdentifier m_nextTask = 1;
};

class Device {
public:
    // The platform version the kit's version checks compare against.
    static std::string systemVersion() { return "8.0"; }
    // The machine's hardware name (uname).
    static std::string machine();
};

// A folder of resources. The main bundle is the application's own: its information keys ("CFBundleName",
// "CFBundleShortVersionString", "CFBundleVersion", ...), which the host sets at start (until then they name the
// kit), and its resource folder, the running program's folder unless the host names another.
class Bundle {
public:
    static Bundle& mainBundle();
    // The bundle of a folder; null when there is no such folder.
    static std::shared_ptr<Bundle> bundleWithPath(const std::string& path);

    nlohmann::json infoDictionary() const;
    nlohmann::json objectForInfoDictionaryKey(const std::string& key) const;
    void setInfoDictionary(nlohmann::json info);

    std::string bundlePath() const;
    // Where the bundle's resources are: the bundle's own folder.
    std::string resourcePath() const;
    void setResourcePath(const std::string& path);
    // The file name.extension (or name when extension is empty) among the resources, when it is there.
    std::optional<std::string> pathForResourceOfType(const std::string& name, const std::string& extension) const;

    // The localisations to look in, best first: each of the user's languages ("de-AT" also as "de_AT" and "de"),
    // then the development one ("CFBundleDevelopmentRegion", "en" when unset) and "Base".
    std::vector<std::string> preferredLocalizations() const;
    // The text for key in the strings table "<table>.strings" ("Localizable" when table is empty), looked for in
    // "<localisation>.lproj" of the resources for each preferred localisation in turn, then in the resource folder
    // itself. A key in none of them gives value, or the key itself when value is empty. A table that cannot be
    // read or is not well formed (see stringstable.h) counts as holding no keys.
    std::string localizedStringForKeyValueTable(const std::string& key, const std::string& value,
                                                const std::string& table = {}) const;

    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;

private:
    Bundle();
    explicit Bundle(std::string path);
    struct CachedTable {
        std::int64_t modified = 0;
        std::uintmax_t size = 0;
        std::map<std::string, std::string> entries;
    };
    // The entries of the table file at path (empty when it cannot be read or parsed), re-read when it changed.
    std::map<std::string, std::string> tableAtPath(const std::string& path) const;

    mutable std::mutex m_mutex;
    nlohmann::json m_info;
    std::string m_path;
    mutable std::map<std::string, CachedTable> m_tables; // by file path
};

} // namespace platform
