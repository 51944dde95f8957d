#pragma once

// The social network's SDK as the kit uses it: the active log-in session and its permissions, asking for the
// publishing permission, opening a session with the log-in interface, graph requests, and what an error says
// (its category, whether the user should hear of it, its message for the user). The plain default has no
// application id configured, no session and no log-in interface, so the kit shares through the network's web share
// page instead; a host that has a real SDK installs its own (platform::SharedProvider<SocialNetworkSDK>), and tests a
// scripted fake. Completions and state handlers run on the main thread.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace platform {

extern const char* const kSocialNetworkErrorDomain; // "SocialNetworkErrorDomain"

// An error of the SDK with the SDK's own sorting of it.
struct SocialNetworkError {
    // 0 other, 1 retry, 2 re-open the session, 3 permissions, 4 server, 5 throttling, 6 the user cancelled.
    enum Category {
        kOther = 0,
        kRetry = 1,
        kReopenSession = 2,
        kPermissions = 3,
        kServer = 4,
        kThrottling = 5,
        kUserCancelled = 6
    };
    int category = kOther;
    bool shouldNotifyUser = false;
    std::string userMessage;
    Error error;
};

// States of a session that the open call's handler reports.
enum class SocialNetworkSessionState {
    Created = 0,
    Opening = 1,
    Open = 2,
    OpenTokenExtended = 3,
    ClosedLoginFailed = 4,
    Closed = 5
};

class SocialNetworkSDK {
public:
    virtual ~SocialNetworkSDK() = default;

    using Completion = std::function<void(const std::optional<SocialNetworkError>& error)>;
    using StateHandler =
        std::function<void(SocialNetworkSessionState state, const std::optional<SocialNetworkError>& error)>;
    using GraphCompletion =
        std::function<void(const std::string& result, const std::optional<SocialNetworkError>& error)>;

    // The application id the SDK is configured with; empty when none is.
    virtual std::string defaultAppID() const { return {}; }
    // The active session, when there is one.
    virtual bool hasActiveSession() const { return false; }
    virtual bool isActiveSessionOpen() const { return false; }
    virtual std::vector<std::string> activeSessionPermissions() const { return {}; }
    // Asks the user for more publishing permissions for the active session; audience 20 is friends.
    virtual void requestNewPublishPermissions(const std::vector<std::string>& permissions, int audience,
                                              Completion completion);
    // Opens the active session; the handler may run more than once as the session's state changes.
    virtual void openActiveSessionWithReadPermissions(const std::vector<std::string>& permissions, bool allowLoginUI,
                                                      StateHandler handler);
    virtual void startGraphRequest(const std::string& path, const std::map<std::string, std::string>& parameters,
                                   const std::string& httpMethod, GraphCompletion completion);
    virtual void closeActiveSessionAndClearTokenInformation() {}
    virtual void renewSystemCredentials() {}

    // The web host of the network's share page, "https://" included.
    virtual std::string webShareHost() const { return "https://www.facebook.com"; }

protected:
    // The error of the plain default: nothing is configured here.
    static SocialNetworkError notConfiguredError();
};

} // namespace platform
