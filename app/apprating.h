#pragma once
// The host application's rating policy: a view of a nimbo lasting at least 2 s of the media clock counts one
// significant event for the rating prompt, and a view of a nimbo flagged for the prompt counts three (the prompt's
// threshold). The nimbo is looked up through the shared data manager when its view starts. Main thread.

#include <any>
#include <memory>
#include <string>

#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "platform/foundation/notificationcenter.h"

class AppRating : public LKActionDelegate, public std::enable_shared_from_this<AppRating> {
public:
    static constexpr double kMinimumViewSeconds = 2.0;
    static constexpr int kSignificantEventsUntilPrompt = 3;
    // The store identifier handed to the rating prompt.
    static const char* const kAppStoreID;

    // Configures the rating prompt and observes the camera screen's tracking notifications.
    static std::shared_ptr<AppRating> create();
    ~AppRating() override;

    void onNimboStart(const platform::Notification& notification);
    void onTrackingEnd(const platform::Notification& notification);
    // NO exactly when the revision id has a third "-" part that contains "bad".
    static bool isNotBadNimbo(const std::string& revisionId);

    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

    bool impressiveNimbo() const { return m_impressiveNimbo; }
    double nimboStartTime() const { return m_nimboStartTime; }
    bool nimboStarted() const { return m_nimboStarted; }

    AppRating() = default; // use create

private:
    bool m_impressiveNimbo = false;
    double m_nimboStartTime = 0;
    bool m_nimboStarted = false;
    std::shared_ptr<LKAction> m_lookup; // the running nimbo lookup
};
