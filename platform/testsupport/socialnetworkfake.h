/*
 * Request methods append a Call to the public list at once and take their scripted answer at that
 * same moment; a block queued on the main run loop later updates the session fields and runs the
 * caller's handler. A test therefore fills the answer queues before the code under test makes its
 * call, then turns the main loop to see the effect. Nothing here is locked, so calls and reads
 * belong on the main thread. The blocks for permissions and for opening hold a bare pointer to the
 * fake, which must outlive them.
 */
#pragma once

// A scripted social-network SDK for tests: it records every call with the clock's time, and answers each kind of
// call from its own queue of scripted answers (an empty queue: success), on the main run loop after the call, as
// the SDK does. A successful open makes the session open; a successful permission request grants the permissions.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/socialnetwork.h"

namespace platform::testing {

class FakeSocialNetworkSDK : public SocialNetworkSDK {
public:
    // One struct serves all kinds of call, so fields a call does not carry keep their defaults: a
    // graph request leaves permissions empty and audience 0.
    struct Call {
        std::string name; // "requestNewPublishPermissions", "openActiveSession", "graphRequest", "closeAndClear",
                          // "renewSystemCredentials"
        double time = 0;
        std::vector<std::string> permissions;
        int audience = 0;
        bool allowLoginUI = false;
        std::string path;
        std::string method;
        std::map<std::string, std::string> parameters;
    };
    using StateCall = std::pair<SocialNetworkSessionState, std::optional<SocialNetworkError>>;

    // The SDK's configuration and session.
    std::string appID = "lumora-test-app";
    // Kept apart from sessionOpen so that a session can exist without being open, as after a
    // scripted open that ends in another state.
    bool sessionExists = false;
    bool sessionOpen = false;
    std::vector<std::string> permissions;
    std::string shareHost = "https://social.lumora.test";

    // Scripted answers, first in first out.
    std::deque<std::optional<SocialNetworkError>> permissionAnswers;
    std::deque<std::optional<SocialNetworkError>> graphAnswers;
    // Each open runs its handler once per entry; none scripted: one call with the session open.
    std::deque<std::vector<StateCall>> openAnswers;

    std::vector<Call> calls;

    // Returns copies in call order, so the result stays valid when later calls make the list grow.
    std::vector<Call> callsNamed(const std::string& name) const {
        std::vector<Call> out;
        for (const auto& c : calls)
            if (c.name == name)
                out.push_back(c);
        return out;
    }

    // Builds an answer for the queues. The inner Error's number is 100 plus the category, so
    // category 2 gives 102.
    static SocialNetworkError error(int category, bool notify = false, std::string message = {}) {
        SocialNetworkError e;
        e.category = category;
        e.shouldNotifyUser = notify;
        e.userMessage = std::move(message);
        e.error = Error{kSocialNetworkErrorDomain, 100 + category};
        return e;
    }

    std::string defaultAppID() const override { return appID; }
    bool hasActiveSession() const override { return sessionExists; }
    bool isActiveSessionOpen() const override { return sessionExists && sessionOpen; }
    std::vector<std::string> activeSessionPermissions() const override { return permissions; }
    std::string webShareHost() const override { return shareHost; }

    void requestNewPublishPermissions(const std::vector<std::string>& wanted, int audience,
                                      Completion completion) override {
        Call c = record("requestNewPublishPermissions");
        c.permissions = wanted;
        c.audience = audience;
        // record() returned a copy, so the filled-in copy must replace the stored entry; without
        // this the list would hold only the name and the time.
        calls.back() = c;
        // Taken now and not in the block, so answers pair with requests in call order and later
        // changes to the queue do not affect this one.
        auto answer = next(permissionAnswers);
        RunLoop::main()->perform(
            [this, wanted, answer, completion = std::move(completion)] {
                // No error means success. The grant comes before the completion, which can then
                // already read the new permissions.
                if (!answer)
                    permissions.insert(permissions.end(), wanted.begin(), wanted.end());
                completion(answer);
            },
            false);
    }

    void openActiveSessionWithReadPermissions(const std::vector<std::string>& read, bool allowLoginUI,
                                              StateHandler handler) override {
        Call c = record("openActiveSession");
        c.permissions = read;
        c.allowLoginUI = allowLoginUI;
        calls.back() = c;
        std::vector<StateCall> script{{SocialNetworkSessionState::Open, std::nullopt}};
        // A scripted entry replaces the default whole: two pairs run the handler twice, and an
        // empty entry never runs it and leaves the session fields alone.
        if (!openAnswers.empty()) {
            script = openAnswers.front();
            openAnswers.pop_front();
        }
        RunLoop::main()->perform(
            [this, script, handler = std::move(handler)] {
                for (const auto& [state, error] : script) {
                    // The fields change before the handler runs, so it sees the state it is told.
                    // Only the state decides whether the session is open; the error is just passed
                    // on.
                    sessionExists = true;
                    sessionOpen = state == SocialNetworkSessionState::Open ||
                                  state == SocialNetworkSessionState::OpenTokenExtended;
                    handler(state, error);
                }
            },
            false);
    }

    void startGraphRequest(const std::string& path, const std::map<std::string, std::string>& parameters,
                           const std::string& httpMethod, GraphCompletion completion) override {
        Call c = record("graphRequest");
        c.path = path;
        c.method = httpMethod;
        c.parameters = parameters;
        calls.back() = c;
        auto answer = next(graphAnswers);
        // The block does not capture the fake, as a graph request leaves the session alone.
        // Success hands over a fixed JSON body, failure an empty one with the error.
        RunLoop::main()->perform(
            [answer, completion = std::move(completion)] {
                completion(answer ? std::string() : std::string("{\"id\":\"post-1\"}"), answer);
            },
            false);
    }

    // Takes effect at once, without the run loop. An open still queued from before runs afterwards
    // and can bring the session back.
    void closeActiveSessionAndClearTokenInformation() override {
        record("closeAndClear");
        sessionExists = sessionOpen = false;
        permissions.clear();
    }
    void renewSystemCredentials() override { record("renewSystemCredentials"); }

private:
    Call record(const std::string& name) {
        Call c;
        c.name = name;
        c.time = Clock::currentTime();
        calls.push_back(c);
        return c;
    }
    // An empty queue and a queued nullopt both mean success, so queueing nullopt and then an error
    // lets the first call succeed and the second fail.
    static std::optional<SocialNetworkError> next(std::deque<std::optional<SocialNetworkError>>& queue) {
        if (queue.empty())
            return std::nullopt;
        auto answer = queue.front();
        queue.pop_front();
        return answer;
    }
};

} // namespace platform::testing
