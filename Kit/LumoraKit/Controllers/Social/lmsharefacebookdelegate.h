#pragma once

// Posts a share text with its link to the user's feed through the social network's SDK (the road taken when the
// SDK has an application id): logs in and asks for the publishing permission as needed, sorts the SDK's errors,
// and retries once where an error allows it; the retried attempt gives up on any error. The end goes to the share
// utility as a result code: 0 posted, 1 failed (after an alert of the SDK's message), 2 cancelled, 4 failed
// without a message of its own (the utility shows its generic alert).

#include <memory>
#include <optional>
#include <string>

#include "Kit/LumoraKit/Controllers/Social/lmsharecomposeviewcontroller.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "platform/foundation/socialnetwork.h"

// What hears the end of a share: the share utility's finish with a result code.
class LMShareResultReceiver {
public:
    virtual ~LMShareResultReceiver() = default;
    virtual void finish(int result) = 0;
};

class LMShareFacebookDelegate : public LMShareComposeDelegate,
                                public LMAlertViewDelegate,
                                public std::enable_shared_from_this<LMShareFacebookDelegate> {
public:
    // Retained: the utility lives as long as the composer that owns this delegate.
    std::shared_ptr<LMShareResultReceiver> delegate;
    std::string link;

    // The composer's Share and back arrow.
    void continueWithText(const std::string& text) override;
    void cancel() override;

    // One posting attempt; retry: whether an error may still lead to another attempt.
    void continueWithTextAndRetry(const std::string& text, bool retry);
    void handleErrorWithRetryAndText(const platform::SocialNetworkError& error, bool retry, const std::string& text);
    // A new attempt, without retry, after seconds on the main run loop.
    void retryWithTextAfter(const std::string& text, int seconds);
    void failWithError(const platform::SocialNetworkError& error);
    // The Retry alert: 0 Cancel, 1 Retry.
    void alertViewClickedButtonAtIndex(LMAlertView& alertView, int buttonIndex) override;

    // The alert on screen (the Retry alert or the failure alert), and the text kept for Retry.
    const std::shared_ptr<LMAlertView>& alertView() const { return m_alert; }
    const std::optional<std::string>& keptText() const { return m_keptText; }

    static constexpr int kFriendsAudience = 20;
    static constexpr const char* kPublishPermission = "publish_actions";

private:
    void post(const std::string& text, bool retry);
    std::shared_ptr<LMAlertView> m_alert;
    std::optional<std::string> m_keptText;
};
