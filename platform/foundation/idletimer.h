#pragma once
// The application's idle timer: whether the screen may dim and sleep while nobody touches it. A Linux machine has
// no such switch for an application; the default provider only keeps the setting, a host may install one that
// inhibits its session's screen saver, and tests install recorders.

#include <memory>
#include <mutex>

namespace platform {

class IdleTimer {
public:
    virtual ~IdleTimer() = default;
    // The provider in use (a plain one until another is set); set null to go back to the plain one.
    static std::shared_ptr<IdleTimer> shared();
    static void setShared(std::shared_ptr<IdleTimer> provider);

    virtual bool isIdleTimerDisabled() const;
    virtual void setIdleTimerDisabled(bool disabled);

private:
    mutable std::mutex m_mutex;
    bool m_disabled = false;
};

} // namespace platform
