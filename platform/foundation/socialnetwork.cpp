/*
 * Answers each social network request with the same "not configured" error, ignoring every
 * argument but the callback, which is queued on the main run loop.
 */
#include "platform/foundation/socialnetwork.h"

#include "platform/foundation/runloop.h"

namespace platform {

const char* const kSocialNetworkErrorDomain = "SocialNetworkErrorDomain";

// Needs no object, so the queued blocks below capture just their callback and can outlive the
// provider.
SocialNetworkError SocialNetworkSDK::notConfiguredError() {
    SocialNetworkError e;
    e.category = SocialNetworkError::kOther;
    e.error = Error{kSocialNetworkErrorDomain, 1};
    e.error.userInfo["description"] = "No social network account is set up on this computer";
    return e;
}

// The default answers on main later, as an SDK would, and always fails.
void SocialNetworkSDK::requestNewPublishPermissions(const std::vector<std::string>&, int, Completion completion) {
    // Not waiting matters on the main thread: a waiting perform there would run the callback in
    // place, before this call returns.
    performOnMainThread(
        [completion = std::move(completion)] {
            // Calling an empty std::function throws, so a caller may pass none.
            if (completion)
                completion(notConfiguredError());
        },
        false);
}

void SocialNetworkSDK::openActiveSessionWithReadPermissions(const std::vector<std::string>&, bool,
                                                            StateHandler handler) {
    performOnMainThread(
        [handler = std::move(handler)] {
            // The state reports the failed login along with the error.
            if (handler)
                handler(SocialNetworkSessionState::ClosedLoginFailed, notConfiguredError());
        },
        false);
}

void SocialNetworkSDK::startGraphRequest(const std::string&, const std::map<std::string, std::string>&,
                                         const std::string&, GraphCompletion completion) {
    performOnMainThread(
        [completion = std::move(completion)] {
            if (completion)
                completion({}, notConfiguredError());
        },
        false);
}

} // namespace platform
