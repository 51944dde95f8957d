#pragma once
// The prompt that asks the user to rate the application: configured once, told of launches, returns to the
// foreground and significant events, and free to ask when its own rules say so. Linux has no store to rate in:
// the plain provider keeps the configuration and counts, and never asks; tests install recorders.

#include <memory>
#include <mutex>
#include <string>

namespace platform {

struct RatingPromptConfiguration {
    std::string appID;
    int daysUntilPrompt = -1;              // -1: no day count
    int usesUntilPrompt = -1;              // -1: no use count
    int significantEventsUntilPrompt = -1; // -1: no event count
    double timeBeforeReminding = 1;        // days
    bool opensStoreApplication = false;
};

class RatingPrompt {
public:
    virtual ~RatingPrompt() = default;
    // The provider in use (a plain one until another is set); set null to go back to the plain one.
    static std::shared_ptr<RatingPrompt> shared();
    static void setShared(std::shared_ptr<RatingPrompt> provider);

    virtual void configure(const RatingPromptConfiguration& configuration);
    virtual RatingPromptConfiguration configuration() const;
    virtual void appLaunched(bool canPromptForRating);
    virtual void appEnteredForeground(bool canPromptForRating);
    virtual void userDidSignificantEvent(bool canPromptForRating);
    virtual int significantEventCount() const;

private:
    mutable std::mutex m_mutex;
    RatingPromptConfiguration m_configuration;
    int m_significantEvents = 0;
};

} // namespace platform
