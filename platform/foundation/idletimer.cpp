/*
 * Keeps the idle-timer setting as a flag under a mutex and leaves the choice of provider to
 * SharedProvider; the flag belongs to each object and does not move to a newly installed one.
 */
#include "platform/foundation/idletimer.h"

#include "platform/foundation/sharedprovider.h"

namespace platform {

std::shared_ptr<IdleTimer> IdleTimer::shared() { return SharedProvider<IdleTimer>::get(); }

void IdleTimer::setShared(std::shared_ptr<IdleTimer> provider) { SharedProvider<IdleTimer>::set(std::move(provider)); }

bool IdleTimer::isIdleTimerDisabled() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_disabled;
}

void IdleTimer::setIdleTimerDisabled(bool disabled) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_disabled = disabled;
}

} // namespace platform
