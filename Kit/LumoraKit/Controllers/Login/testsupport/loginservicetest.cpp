/*
 * Brings up an LKDataManager against the local content service for one test and takes it down
 * again, putting the process-wide settings back afterwards. SetUp sets the service configuration
 * and the makers before it creates the manager, then waits until that is fully loaded. The sign-in
 * helpers run account actions through this manager and check the login state they reach. The
 * request helpers filter the service's log, so clearLog() decides where their counting begins.
 */
#include "Kit/LumoraKit/Controllers/Login/testsupport/loginservicetest.h"

#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "platform/foundation/application.h"
#include "platform/foundation/sharedprovider.h"

namespace logintest {

using platform::testing::pumpUntil;

// One counter serves every base name, so uma followed by bob gives uma-1 and bob-2, and no name
// repeats within the process.
std::string accountName(const std::string& base) {
    static int made = 0;
    return base + "-" + std::to_string(++made);
}

void LoginServiceTest::SetUp() {
    ClientTest::SetUp();
    // No sync before an account exists.
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
    LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(false);
    LKDataManager::setServiceConfiguration({kDomain, pki().pinnedCA().der(), content().options().clientId,
                                            content().options().clientPassword, std::nullopt});
    LKDataManagerMakers makers;
    makers.tracker = [](const std::string&, bool) { return std::make_shared<lmtest::RecordingTracker>(); };
    makers.syncTriggersAndNimbos = [](LKDataManager&) {
        return std::static_pointer_cast<LKAction>(std::make_shared<LMActionPlus>());
    };
    LKDataManager::setMakers(makers);
    m_dm = LKDataManager::create();
    m_dm->openWithAppLoader(nullptr);
    ASSERT_TRUE(pumpUntil([&] { return m_dm->fullyLoaded(); }));
    platform::SharedProvider<platform::SocialNetworkSDK>::set(m_sdk);
}

// Runs even when a SetUp stopped at a failed check, so m_dm may still be null here. The manager is
// closed and released before the makers and the configuration are emptied.
void LoginServiceTest::TearDown() {
    platform::SharedProvider<platform::SocialNetworkSDK>::set(nullptr);
    if (m_dm)
        m_dm->close();
    m_dm.reset();
    LKDataManager::setMakers({});
    LKDataManager::setServiceConfiguration({});
    LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(true);
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    ClientTest::TearDown();
}

// A failed check leaves only this function, so the callers test the login state themselves
// afterwards. m_setup keeps its error once set: after one failed action, later calls in the same
// test stop at the last check too.
void LoginServiceTest::runSetupAction(const std::shared_ptr<LKAction>& action) {
    ASSERT_NE(action, nullptr);
    ASSERT_NE(m_dm->startAction(action), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return action->isFinished(); })) << action->className();
    ASSERT_FALSE(m_setup->error) << action->className() << " " << m_setup->error->domain;
}

void LoginServiceTest::signInRegistered(const std::string& name, const std::string& password) {
    content().addUser(name, password);
    runSetupAction(LKActionLoginUser::create(*m_dm, m_setup, name, password, std::nullopt));
    ASSERT_EQ(m_dm->loginState(), kLKLoginStateRegistered);
}

void LoginServiceTest::signedOutRegistered(const std::string& name, const std::string& password) {
    signInRegistered(name, password);
    m_dm->signOutLocalUser();
    ASSERT_EQ(m_dm->loginState(), kLKLoginStateSignedOut);
}

void LoginServiceTest::signInGuest() {
    runSetupAction(LMActionRegisterGuest::create(*m_dm, m_setup, std::nullopt));
    ASSERT_EQ(m_dm->loginState(), kLKLoginStateGuest);
}

void LoginServiceTest::resetAccount() {
    // Logging out comes before the clearing, so that requests and SDK calls it may cause are not
    // counted by the test.
    if (m_dm->localUser())
        runSetupAction(LKActionLogoutUser::create(*m_dm, m_setup));
    ASSERT_EQ(m_dm->loginState(), kLKLoginStateNoUser);
    m_sdk->calls.clear();
    clearLog();
}

std::vector<std::string> LoginServiceTest::accountRequests() const {
    std::vector<std::string> out;
    // Searching backwards from position 0 makes this a prefix test: /user/me counts, /users does
    // not.
    for (const auto& r : log())
        if (r.path == "/token" || r.path == "/guests" || r.path.rfind("/user/", 0) == 0)
            out.push_back(r.method + " " + r.path + " " + std::to_string(r.status));
    return out;
}

std::vector<lumora::contentservice::LoggedRequest> LoginServiceTest::requestsTo(const std::string& path) const {
    std::vector<lumora::contentservice::LoggedRequest> out;
    for (const auto& r : log())
        if (r.path == path)
            out.push_back(r);
    return out;
}

void LoginServiceTest::pumpFor(double seconds) {
    const double until = platform::steadySeconds() + seconds;
    pumpUntil([&] { return platform::steadySeconds() > until; });
}

} // namespace logintest
