/*
 * Records the session's category and active flag under one mutex, with no effect on sound output.
 * The two values are independent, and both setters report success for whatever they are given.
 */
#include "platform/foundation/audiosession.h"

#include "platform/foundation/sharedprovider.h"

namespace platform {

const char* const kAudioSessionCategoryAmbient = "AVAudioSessionCategoryAmbient";
const char* const kAudioSessionCategoryPlayback = "AVAudioSessionCategoryPlayback";
const char* const kAudioSessionCategoryRecord = "AVAudioSessionCategoryRecord";

std::shared_ptr<AudioSession> AudioSession::shared() { return SharedProvider<AudioSession>::get(); }

void AudioSession::setShared(std::shared_ptr<AudioSession> provider) { SharedProvider<AudioSession>::set(std::move(provider)); }

std::string AudioSession::category() const {
    // The string is copied while the lock is held, so a setCategory on another thread can't change
    // it during the copy.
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
