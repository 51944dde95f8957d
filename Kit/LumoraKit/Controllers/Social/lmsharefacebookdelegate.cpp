/*
 * Posts the text and link to the user's Facebook feed, first opening a session or asking for the
 * publish permission where needed. Errors from each step meet in handleErrorWithRetryAndText,
 * which tries again, asks the user or gives up. The retry flag travels with the text through the
 * callbacks and is false after retryWithTextAfter, which keeps failures from repeating without
 * end. The outcome goes to the delegate's finish: 0 posted, 1 failed with an alert shown, 2
 * cancelled, 4 failed without one.
 */
#include "Kit/LumoraKit/Controllers/Social/lmsharefacebookdelegate.h"

#include <algorithm>

#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/sharedprovider.h"

using platform::SocialNetworkError;
using platform::SocialNetworkSDK;
using platform::SocialNetworkSessionState;

namespace {
std::shared_ptr<SocialNetworkSDK> sdk() { return platform::SharedProvider<SocialNetworkSDK>::get(); }
} // namespace

void LMShareFacebookDelegate::continueWithText(const std::string& text) { continueWithTextAndRetry(text, true); }

void LMShareFacebookDelegate::cancel() {
    if (delegate)
        delegate->finish(2);
}

void LMShareFacebookDelegate::continueWithTextAndRetry(const std::string& text, bool retry) {
    // Callbacks capture this strong reference, so the object lives until the network has answered;
    // it must therefore be owned by a shared_ptr.
    auto self = shared_from_this();
    auto network = sdk();
    if (network->hasActiveSession() && network->isActiveSessionOpen()) {
        const auto permissions = network->activeSessionPermissions();
        // An open session is not enough: it may lack the publish permission, which is then
        // requested before posting.
        if (std::find(permissions.begin(), permissions.end(), kPublishPermission) != permissions.end()) {
            post(text, retry);
            return;
        }
        network->requestNewPublishPermissions({kPublishPermission}, kFriendsAudience,
                                              [self, text, retry](const std::optional<SocialNetworkError>& error) {
                                                  if (!error)
                                                      self->post(text, retry);
                                                  else
                                                      self->handleErrorWithRetryAndText(*error, retry, text);
                                              });
        return;
    }
    // The handler may run several times as the session changes; only its first error or first open session count.
    auto acted = std::make_shared<bool>(false);
    // The flag is on the heap because the handler outlives this call and its runs must share one
    // value.
    network->openActiveSessionWithReadPermissions(
        {}, true,
        [self, text, retry, acted](SocialNetworkSessionState state, const std::optional<SocialNetworkError>& error) {
            if (*acted)
                return;
            if (error) {
                *acted = true;
                self->handleErrorWithRetryAndText(*error, retry, text);
            } else if (state == SocialNetworkSessionState::Open ||
                       state == SocialNetworkSessionState::OpenTokenExtended) {
                *acted = true;
                // Continuing after a log-in uses up the retry: if the post then fails, the error
                // goes straight to failWithError.
                self->retryWithTextAfter(text, 1);
            }
        });
}

void LMShareFacebookDelegate::post(const std::string& text, bool retry) {
    auto self = shared_from_this();
    sdk()->startGraphRequest("/me/feed", {{"message", text}, {"link", link}}, "POST",
                             [self, text, retry](const std::string&, const std::optional<SocialNetworkError>& error) {
                                 if (!error) {
                                     if (self->delegate)
                                         self->delegate->finish(0);
                                 } else {
                                     self->handleErrorWithRetryAndText(*error, retry, text);
                                 }
                             });
}

void LMShareFacebookDelegate::handleErrorWithRetryAndText(const SocialNetworkError& error, bool retry,
                                                          const std::string& text) {
    QXLog(1, "FB error: (%d) %s", error.category, error.userMessage.c_str());
    // Tested before the category, so on a second attempt even kUserCancelled ends in failWithError
    // and not in cancel.
    if (!retry) {
        failWithError(error);
        return;
    }
    switch (error.category) {
    case SocialNetworkError::kRetry:
        if (error.shouldNotifyUser) {
            // The alert reports only a button index, so the text has to wait here for
            // alertViewClickedButtonAtIndex.
            m_keptText = text;
            m_alert = std::make_shared<LMAlertView>(LMLocalizedString("Failed to share"), error.userMessage,
                                                    weak_from_this(), LMLocalizedString("Cancel"),
                                                    std::vector<std::string>{LMLocalizedString("Retry")});
            m_alert->show();
        } else {
            retryWithTextAfter(text, 0);
        }
        break;
    case SocialNetworkError::kReopenSession:
    case SocialNetworkError::kPermissions: {
        auto network = sdk();
        // With the session closed, the next attempt takes the log-in branch of
        // continueWithTextAndRetry instead of reusing the rejected token.
        if (network->hasActiveSession())
            network->closeActiveSessionAndClearTokenInformation();
        network->renewSystemCredentials();
        retryWithTextAfter(text, 1);
        break;
    }
    case SocialNetworkError::kServer:
    case SocialNetworkError::kThrottling:
        retryWithTextAfter(text, 1);
        break;
    case SocialNetworkError::kUserCancelled:
        cancel();
        break;
    default:
        failWithError(error);
        break;
    }
}

// Every repeat passes through here and carries false, so its next error is final.
void LMShareFacebookDelegate::retryWithTextAfter(const std::string& text, int seconds) {
    auto self = shared_from_this();
    platform::dispatchAfter(seconds, [self, text] {
        QXLog(1, "Retrying FB action");
        self->continueWithTextAndRetry(text, false);
    });
}

void LMShareFacebookDelegate::failWithError(const SocialNetworkError& error) {
    if (error.shouldNotifyUser) {
        // No alert delegate is given: otherwise a tap on "OK" would arrive in
        // alertViewClickedButtonAtIndex as index 0 and count as a cancel after finish(1) was
        // already sent.
        m_alert = std::make_shared<LMAlertView>(LMLocalizedString("Failed to share"), error.userMessage,
                                                std::weak_ptr<LMAlertViewDelegate>(), LMLocalizedString("OK"),
                                                std::vector<std::string>{});
        m_alert->show();
        if (delegate)
            delegate->finish(1);
    } else if (delegate) {
        delegate->finish(4);
    }
}

// Answers only the "Retry" alert: index 0 is "Cancel" and finishes with 2, any other index tries
// again at once. The kept text is copied out before the member is cleared, so nothing stays behind
// for a later alert.
void LMShareFacebookDelegate::alertViewClickedButtonAtIndex(LMAlertView&, int buttonIndex) {
    const std::string text = m_keptText.value_or(std::string());
    m_keptText.reset();
    m_alert.reset();
    if (buttonIndex == 0)
        cancel();
    else
        retryWithTextAfter(text, 0);
}
