#include "platform/foundation/application.h"

#include <sys/utsname.h>

#include "platform/foundation/notificationcenter.h"

namespace platform {

const char* const kApplicationDidBecomeActiveNotification = "ApplicationDidBecomeActiveNotification";
const char* const kApplicationWillEnterForegroundNotification = "ApplicationWillEnterForegroundNotification";
const char* const kApplicationDidEnterBackgroundNotification = "ApplicationDidEnterBackgroundNotification";

Application& Application::sharedApplication() {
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
    if (previous == ApplicationState::Background)
        center.postNotificationName(kApplicationWillEnterForegroundNotification);
    if (state == ApplicationState::Active)
        center.postNotificationName(kApplicationDidBecomeActiveNotification);
}

Application::BackgroundTaskIdentifier Application::beginBackgroundTaskWithExpirationHandler(std::function<void()>) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nextTask++;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier) {}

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

Bundle::Bundle()
    : m_info({{"CFBundleName", "Lumora"}, {"CFBundleShortVersionString", "1.0"}, {"CFBundleVersion", "1"}}) {}

nlohmann::json Bundle::infoDictionary() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_info;
}

nlohmann::json Bundle::objectForInfoDictionaryKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_info.find(key);
    return it == m_info.end() ? nlohmann::json() : *it;
}

void Bundle::setInfoDictionary(nlohmann::json info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info = info.is_object() ? std::move(info) : nlohmann::json::object();
}

} // namespace platform
