#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;

private:
    Bundle();
    explicit Bundle(std::string path);
    mutable std::mutex m_mutex;
    nlohmann::json m_info;
    std::string m_path;
};

} // namespace platform
