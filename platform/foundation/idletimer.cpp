#include "platform/foundation/idletimer.h"

namespace platform {

namespace {
std::mutex g_providerMutex;
std::shared_ptr<IdleTimer> g_provider;
} // namespace

std::shared_ptr<IdleTimer> IdleTimer::shared() {
    std::lock_guard<std::mutex> lock(g_providerMutex);
    if (!g_provider)
        g_provider = std::make_shared<IdleTimer>();
    return g_provider;
}

void IdleTimer::setShared(std::shared_ptr<IdleTimer> provider) {
    std::lock_guard<std::mutex> lock(g_providerMutex);
    g_provider = std::move(provider);
}

bool IdleTimer::isIdleTimerDisabled() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_disabled;
}

void IdleTimer::setIdleTimerDisabled(bool disabled) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_disabled = disabled;
}

} // namespace platform
