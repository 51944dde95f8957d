#pragma once
// The application's audio session: the category that says how its sound mixes with others' (ambient, playback,
// record) and whether it is active. Linux mixes every client's sound itself, so the default provider only keeps
// the category and the active flag; tests install recorders or providers that fail.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace platform {

extern const char* const kAudioSessionCategoryAmbient;  // "AVAudioSessionCategoryAmbient"
extern const char* const kAudioSessionCategoryPlayback; // "AVAudioSessionCategoryPlayback"
extern const char* const kAudioSessionCategoryRecord;   // "AVAudioSessionCategoryRecord"

class AudioSession {
public:
    virtual ~AudioSession() = default;
    // The provider in use (a plain one until another is set); set null to go back to the plain one.
    static std::shared_ptr<AudioSession> shared();
    static void setShared(std::shared_ptr<AudioSession> provider);

    // Ambient until set.
    virtual std::string category() const;
    // The error when the category could not be set (it stays as it was).
    virtual std::optional<Error> setCategory(const std::string& category);
    virtual bool isActive() const;
    virtual std::optional<Error> setActive(bool active);

private:
    mutable std::mutex m_mutex;
    std::string m_category = kAudioSessionCategoryAmbient;
    bool m_active = false;
};

} // namespace platform
