/*
 * Keeps one process-wide rating prompt provider and gives it plain behaviour: the configuration is
 * stored, significant events are counted, and launches and returns to the foreground do nothing.
 * The shared slot and each provider's own state have separate mutexes, so these calls may come
 * from different threads.
 */
#include "platform/foundation/ratingprompt.h"

namespace platform {

namespace {
std::mutex gSharedMutex;
std::shared_ptr<RatingPrompt> gShared;
} // namespace

std::shared_ptr<RatingPrompt> RatingPrompt::shared() {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    if (!gShared)
        gShared = std::make_shared<RatingPrompt>();
    return gShared;
}

void RatingPrompt::setShared(std::shared_ptr<RatingPrompt> provider) {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    // Code that already took the old provider from shared() keeps using it.
    gShared = std::move(provider);
}

void RatingPrompt::configure(const RatingPromptConfiguration& configuration) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_configuration = configuration;
}

RatingPromptConfiguration RatingPrompt::configuration() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_configuration;
}

void RatingPrompt::appLaunched(bool) {}
void RatingPrompt::appEnteredForeground(bool) {}

void RatingPrompt::userDidSignificantEvent(bool) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_significantEvents;
}

int RatingPrompt::significantEventCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_significantEvents;
}

} // namespace platform
