#include "platform/foundation/audiosession.h"

namespace platform {

const char* const kAudioSessionCategoryAmbient = "AVAudioSessionCategoryAmbient";
const char* const kAudioSessionCategoryPlayback = "AVAudioSessionCategoryPlayback";
const char* const kAudioSessionCategoryRecord = "AVAudioSessionCategoryRecord";

namespace {
std::mutex g_providerMutex;
std::shared_ptr<AudioSession> g_provider;
} // namespace

std::shared_ptr<AudioSession> AudioSession::shared() {
    std::lock_guard<std::mutex> lock(g_providerMutex);
    if (!g_provider)
        g_provider = std::make_shared<AudioSession>();
    return g_provider;
}

void AudioSession::setShared(std::shared_ptr<AudioSession> provider) {
    std::lock_guard<std::mutex> lock(g_providerMutex);
    g_provider = std::move(provider);
}

std::string AudioSession::category() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_category;
}

std::optional<Error> AudioSession::setCategory(const std::string& category) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_category = category;
    return std::nullopt;
}

bool AudioSession::isActive() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active;
}

std::optional<Error> AudioSession::setActive(bool active) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active = active;
    return std::nullopt;
}

} // namespace platform
