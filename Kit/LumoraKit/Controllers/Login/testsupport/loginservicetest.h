#pragma once
// The account flows' tests: the real data manager over the local content service (one per process), with a
// recording tracker, a fake social-network SDK, and helpers that put the local account into a starting state and
// read the account requests the service answered.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/testsupport/lmhttpservicetesting.h"
#include "platform/testsupport/socialnetworkfake.h"

namespace logintest {

class SetupOutcome : public LKActionDelegate {
public:
    void actionDidFailWithError(const std::shared_ptr<LKAction>&, const platform::Error& e) override { error = e; }
    std::optional<platform::Error> error;
};

// Account names are taken on the service for the whole run: each one made here is new.
std::string accountName(const std::string& base);

class LoginServiceTest : public lmhttptest::ClientTest {
protected:
    void SetUp() override;
    void TearDown() override;

    void runSetupAction(const std::shared_ptr<LKAction>& action);
    // A registered account on the service, signed in here.
    void signInRegistered(const std::string& name, const std::string& password);
    // The same, then signed out as when the service refuses the account's tokens (the signed-out notice is posted).
    void signedOutRegistered(const std::string& name, const std::string& password);
    void signInGuest();
    // No local user; the log and the SDK's calls cleared.
    void resetAccount();
    // The account requests the service answered: "METHOD path status".
    std::vector<std::string> accountRequests() const;
    std::vector<lumora::contentservice::LoggedRequest> requestsTo(const std::string& path) const;
    // Turns the main loop for seconds of real time: only to give what must not happen a chance to.
    static void pumpFor(double seconds);

    std::shared_ptr<LKDataManager> m_dm;
    std::shared_ptr<SetupOutcome> m_setup = std::make_shared<SetupOutcome>();
    std::shared_ptr<platform::testing::FakeSocialNetworkSDK> m_sdk =
        std::make_shared<platform::testing::FakeSocialNetworkSDK>();
};

} // namespace logintest
