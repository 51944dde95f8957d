// The account actions and the data manager against the local content service: a guest registered after opening
// and the first sync 5 s later, and a table of register, log in, log out, change password and user name, and the
// guest merges into an account, with no secret in the user defaults or the log.
#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/testsupport/lmhttpservicetesting.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "Kit/shared/LMTracker/testsupport/trackerkinds.h"
#include "platform/foundation/application.h"
#include "platform/foundation/files.h"

namespace {

using platform::testing::pumpUntil;

// Keeps the latest report of whichever action was given this delegate. A success clears the error,
// so an empty error means the last report was a success. A failure leaves the earlier result in
// place, so read the result only after checking the error.
class Outcomes : public LKActionDelegate {
public:
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any& result) override {
        last = result;
        error.reset();
    }
    void actionDidFailWithError(const std::shared_ptr<LKAction>&, const platform::Error& e) override { error = e; }
    std::any last;
    std::optional<platform::Error> error;
};

// Each test gets a freshly opened data manager and its own outcome recorder. SetUp fills
// process-wide settings before the manager exists, and TearDown undoes them after it is gone, so a
// new static setting needs a line in both.
class LKAccountActionsTest : public lmhttptest::ClientTest,
                             public ::testing::WithParamInterface<lmtest::TrackerKind> {
protected:
    // The base SetUp runs first because the service configuration below reads its key material and
    // content service. Configuration and makers are static state and go in before create(), so
    // that the manager is opened with them.
    void SetUp() override {
        ClientTest::SetUp();
        // Opening happens in the background. The first test switches to Active itself once its
        // manual clock is in place, so the 5 s wait is measured from a known moment.
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
        // No sync before an account exists.
        LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(false);
        LKDataManager::setServiceConfiguration({kDomain, pki().pinnedCA().der(), content().options().clientId,
                                                content().options().clientPassword, std::nullopt});
        LKDataManagerMakers makers;
        // The init capture reads the tracker kind once, here, so each tracker made later has the
        // kind this test was started with.
        makers.tracker = [kind = lmtest::currentTrackerKind()](const std::string& diskPath, bool clear) {
            return lmtest::makeTestTracker(kind, diskPath, clear);
        };
        // Replaces the real sync with a counter and an action that holds no operations. The lambda
        // captures the fixture, so the maker must not outlive it; TearDown replaces the makers for
        // that reason.
        makers.syncTriggersAndNimbos = [this](LKDataManager&) {
            ++m_syncs;
            auto action = std::make_shared<LMActionPlus>();
            return std::static_pointer_cast<LKAction>(action);
        };
        LKDataManager::setMakers(makers);
        m_dataManager = LKDataManager::create();
        m_dataManager->openWithAppLoader(nullptr);
        // Opening completes on the run loop, so it is turned until loading is done. The fatal
        // assertion keeps a test body from running against a half-opened manager.
        ASSERT_TRUE(pumpUntil([&] { return m_dataManager->fullyLoaded(); }));
    }
    void TearDown() override {
        // The pointer is still null when SetUp stopped before creating the manager. Otherwise it
        // is closed and released while its makers and configuration are still set, and the base
        // class is torn down last.
        if (m_dataManager)
            m_dataManager->close();
        m_dataManager.reset();
        LKDataManager::setMakers({});
        LKDataManager::setServiceConfiguration({});
        LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(true);
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
        ClientTest::TearDown();
    }
    // Starts the action and turns main until it has reported; true on success.
    bool runAction(const std::shared_ptr<LKAction>& action) {
        // A maker that refused gives null; that counts as a failure and nothing is started.
        if (!action)
            return false;
        EXPECT_NE(m_dataManager->startAction(action), nullptr);
        // A time-out here records a test failure but does not stop the test. The return value
        // comes from the shared recorder, so the action must have been created with m_outcomes as
        // its delegate for the answer to mean anything.
        EXPECT_TRUE(pumpUntil([&] { return action->isFinished(); })) << action->className();
        return !m_outcomes->error.has_value();
    }

    // Account names are taken on the service for the whole run: each test (and each repetition) has its own.
    static std::string accountName(const std::string& base) {
        // The counter is shared by all tests and both tracker kinds in the process. If it stands
        // at 2, the four names of the table test become ann-account-3, ann-renamed-4, taken-name-5
        // and cat-account-6.
        static int made = 0;
        return base + "-" + std::to_string(++made);
    }

    std::shared_ptr<LKDataManager> m_dataManager;
    // Actions take the delegate as a weak pointer, so the fixture has to hold the owning reference
    // for as long as reports are expected.
    std::shared_ptr<Outcomes> m_outcomes = std::make_shared<Outcomes>();
    // How often the data manager has asked for a sync action.
    int m_syncs = 0;
};

TEST_P(LKAccountActionsTest, AGuestIsRegisteredAfterOpeningAndTheFirstSyncRunsFiveSecondsLater) {
    EXPECT_EQ(m_dataManager->loginState(), kLKLoginStateNoUser);
    auto guest = LMActionRegisterGuest::create(*m_dataManager, m_outcomes, std::nullopt);
    ASSERT_TRUE(runAction(guest)) << m_outcomes->error->domain;
    EXPECT_EQ(m_dataManager->loginState(), kLKLoginStateGuest);
    ASSERT_NE(m_dataManager->localUser(), nullptr);
    EXPECT_FALSE(m_dataManager->localUser()->userName().empty());
    EXPECT_TRUE(m_dataManager->database()->userExistsForUuid(m_dataManager->localUser()->uuid()));
    EXPECT_TRUE(LMCredentialStorage::accessToken().has_value());
    // The pointer form of any_cast gives null for a wrong type instead of throwing, so the next
    // line checks both the type and the user pointer inside it.
    const auto* reported = std::any_cast<std::shared_ptr<LKUser>>(&m_outcomes->last);
    ASSERT_TRUE(reported && *reported);
    EXPECT_TRUE((*reported)->uuid().empty()); // the reduced copy: no id, no password
    // A local user now exists, so the maker refuses a second guest.
    EXPECT_EQ(LMActionRegisterGuest::create(*m_dataManager, m_outcomes, std::nullopt), nullptr);

    EXPECT_EQ(m_syncs, 0);
    {
        // The connections' own timers run on the real clock, so the manual one is only used while nothing loads.
        platform::testing::ManualClockScope clock;
        // Becoming active starts the wait. The loop is turned before the clock moves, so that the
        // timer is set at the manual clock's starting time and not after the jump.
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
        for (int i = 0; i < 20; ++i)
            platform::RunLoop::current()->runOnce(0.001);
        // Stops just short of the 5 s limit. The loop turns that follow give a timer that is too
        // early the chance to fire and be counted; the later step of 0.1 completes 4.9 + 0.1 =
        // 5.0.
        clock.clock().advance(4.9);
        for (int i = 0; i < 20; ++i)
            platform::RunLoop::current()->runOnce(0.001);
        EXPECT_EQ(m_syncs, 0);
        clock.clock().advance(0.1);
        ASSERT_TRUE(pumpUntil([&] { return m_syncs == 1; }));
    }

    // A guest can be upgraded to a registered account.
    const std::string upgraded = accountName("upgraded-guest");
    auto upgrade = LMActionUpgradeUser::create(*m_dataManager, m_outcomes, upgraded, "up-secret-1", std::nullopt);
    ASSERT_TRUE(runAction(upgrade)) << m_outcomes->error->domain;
    EXPECT_EQ(m_dataManager->loginState(), kLKLoginStateRegistered);
    EXPECT_EQ(m_dataManager->localUser()->userName(), upgraded);
    // The user is registered by now, and only a guest can be upgraded, so the maker returns null
    // whatever the name and password.
    EXPECT_EQ(LMActionUpgradeUser::create(*m_dataManager, m_outcomes, "x", "y", std::nullopt), nullptr);

    // In the background low-priority requests wait until syncing resumes.
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
    // Checked straight after the state change with no loop turn between, so the queue has to be
    // suspended within that call.
    EXPECT_TRUE(m_dataManager->httpLowOpQueue().isSuspended());
}

// Runs one long session as a table. The rows are not independent: each starts from the account,
// password and name the rows before it left behind, so moving or removing a row changes what the
// later ones must expect.
TEST_P(LKAccountActionsTest, RegisterLogInLogOutAndChangePasswordAgainstTheService) {
    // By index: 0 is the first account's original password, 1 the one it is changed to, 2 is never
    // valid, and 3 belongs to the account made by the second merge. They are distinctive so that a
    // hit in the log or defaults cannot be ordinary text.
    const std::string secrets[] = {"first-Secret-7", "second-Secret-8", "wrong-Secret-9", "third-Secret-6"};
    struct Step {
        std::string label;
        // A function and not a ready action, because the makers check the login state when called;
        // built up front, later rows would be judged against the state before the first step.
        std::function<std::shared_ptr<LKAction>()> make;
        bool succeeds;
        // Expected after the step whether it succeeds or fails; a failing row therefore repeats
        // the state of the row before it.
        int loginState;
        std::string userName = ""; // the local user's name afterwards, when one is named
    };
    auto& dm = m_dataManager;
    const std::string ann = accountName("ann-account"), annRenamed = accountName("ann-renamed"),
                      taken = accountName("taken-name"), cat = accountName("cat-account");
    // Added directly at the service, so the name is in use there without any local sign-in. The
    // rename and the register-and-merge rows that must fail both collide with it.
    content().addUser(taken, "taken pw");
    // A channel the signed-in user makes at the service, and the names of the channels the user owns there.
    auto makeChannel = [&](const std::string& name) {
        auto op = LMHTTPOpFetchChannels::operationFetchChannelsWithOpCode(kLMFetchChannelsCreate);
        op->setInput(LMDictionary{{"name", name}, {"privacy", std::string("public")}});
        auto action = std::make_shared<LMActionPlus>(m_outcomes);
        action->addOp(op);
        return std::static_pointer_cast<LKAction>(action);
    };
    // Lives outside the lambda so that a failed ownership check can print the names that were
    // found.
    std::vector<std::string> ownedNames;
    auto listOwned = [&] {
        auto action = std::make_shared<LMActionPlus>(m_outcomes);
        // The listing is read back from the recorder, so the operation's JSON reply has to come
        // out as the action's own result.
        action->setAutochainResults(true);
        action->addOp(LMHTTPOpFetchChannels::operationFetchChannelsWithOpCode(kLMFetchChannelsListMine));
        EXPECT_TRUE(runAction(action));
        ownedNames.clear();
        // Accepts a bare array or an object holding one under "results"; without that key the list
        // is empty. A result that is not JSON also leaves the list empty, and ownership then reads
        // as false.
        if (const auto* reply = std::any_cast<nlohmann::json>(&m_outcomes->last))
            for (const auto& channel : reply->is_array() ? *reply : reply->value("results", nlohmann::json::array()))
                ownedNames.push_back(channel.value("name", ""));
        return ownedNames;
    };
    auto owns = [&](const std::string& name) {
        auto names = listOwned();
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    // The first account goes from secrets[0] to secrets[1], so the old password must fail
    // afterwards and the new one work. After the rename, signing in uses the new name, as the
    // first merge does. Each failed merge must leave the guest signed in, because the next row
    // merges that same guest.
    std::vector<Step> steps = {
        {"register", [&] { return LKActionRegisterUser::create(*dm, m_outcomes, ann, secrets[0], "ann@example.test"); },
         true, kLKLoginStateRegistered},
        {"log out", [&] { return LKActionLogoutUser::create(m_outcomes); }, true, kLKLoginStateNoUser},
        {"log in, wrong password", [&] { return LKActionLoginUser::create(*dm, m_outcomes, ann, secrets[2], std::nullopt); },
         false, kLKLoginStateNoUser},
        {"log in", [&] { return LKActionLoginUser::create(*dm, m_outcomes, ann, secrets[0], std::nullopt); },
         true, kLKLoginStateRegistered},
        {"change password", [&] { return LKActionChangeUserPassword::create(m_outcomes, secrets[0], secrets[1]); }, true,
         kLKLoginStateRegistered},
        {"change password, wrong old one", [&] { return LKActionChangeUserPassword::create(m_outcomes, secrets[2], secrets[0]); },
         false, kLKLoginStateRegistered},
        {"log out again", [&] { return LKActionLogoutUser::create(m_outcomes); }, true, kLKLoginStateNoUser},
        {"log in, old password", [&] { return LKActionLoginUser::create(*dm, m_outcomes, ann, secrets[0], std::nullopt); },
         false, kLKLoginStateNoUser},
        {"log in, new password", [&] { return LKActionLoginUser::create(*dm, m_outcomes, ann, secrets[1], std::nullopt); },
         true, kLKLoginStateRegistered, ann},
        {"change user name", [&] { return LMChangeUserNameAction::create(m_outcomes, annRenamed); }, true,
         kLKLoginStateRegistered, annRenamed},
        {"change user name, taken", [&] { return LMChangeUserNameAction::create(m_outcomes, taken); }, false,
         kLKLoginStateRegistered, annRenamed},
        {"log out, renamed", [&] { return LKActionLogoutUser::create(m_outcomes); }, true, kLKLoginStateNoUser},
        {"register a guest", [&] { return LMActionRegisterGuest::create(*dm, m_outcomes, std::nullopt); }, true,
         kLKLoginStateGuest},
        {"guest makes a channel", [&] { return makeChannel("Guest channel one"); }, true, kLKLoginStateGuest},
        {"log in and merge, wrong password",
         [&] { return LMActionLoginAndMerge::create(*dm, m_outcomes, annRenamed, secrets[2], std::nullopt); }, false,
         kLKLoginStateGuest},
        {"log in and merge, new name",
         [&] { return LMActionLoginAndMerge::create(*dm, m_outcomes, annRenamed, secrets[1], std::nullopt); }, true,
         kLKLoginStateRegistered, annRenamed},
        {"log out, merged", [&] { return LKActionLogoutUser::create(m_outcomes); }, true, kLKLoginStateNoUser},
        {"register another guest", [&] { return LMActionRegisterGuest::create(*dm, m_outcomes, std::nullopt); }, true,
         kLKLoginStateGuest},
        {"guest makes another channel", [&] { return makeChannel("Guest channel two"); }, true, kLKLoginStateGuest},
        {"register and merge, name taken",
         [&] { return LMActionRegisterAndMerge::create(*dm, m_outcomes, taken, secrets[3], std::nullopt); },
         false, kLKLoginStateGuest},
        {"register and merge",
         [&] { return LMActionRegisterAndMerge::create(*dm, m_outcomes, cat, secrets[3], "cat@example.test"); },
         true, kLKLoginStateRegistered, cat},
    };
    // What each merge must have moved: the guest's channel now belongs to the signed-in account.
    const std::map<std::string, std::string> movedChannel = {{"log in and merge, new name", "Guest channel one"},
                                                             {"register and merge", "Guest channel two"}};
    ::testing::internal::CaptureStderr();
    std::vector<std::string> results;
    for (const auto& step : steps) {
        m_outcomes->error.reset();
        auto action = step.make();
        // Fatal, since the later rows depend on the state this step should have produced.
        ASSERT_NE(action, nullptr) << step.label;
        bool ok = runAction(action);
        // The error is empty after a success, so it is tested before the domain is read; the
        // placeholder is then not used.
        const std::string failure = m_outcomes->error ? m_outcomes->error->domain : std::string("(no error kept)");
        results.push_back(step.label + (ok ? ": ok" : ": failed " + failure));
        EXPECT_EQ(ok, step.succeeds) << results.back();
        EXPECT_EQ(m_dataManager->loginState(), step.loginState) << step.label;
        // A token must exist exactly when someone is signed in. A failed log-in may not leave one
        // behind, and a failed merge may not lose the guest's.
        EXPECT_EQ(LMCredentialStorage::accessToken().has_value(), step.loginState != kLKLoginStateNoUser)
            << step.label;
        if (!step.userName.empty()) {
            ASSERT_NE(m_dataManager->localUser(), nullptr) << step.label;
            EXPECT_EQ(m_dataManager->localUser()->userName(), step.userName) << step.label;
            // The name is checked in the database as well as in memory. In the row with the taken
            // name, both must still hold the earlier rename.
            auto stored = m_dataManager->database()->getLocalUser();
            ASSERT_NE(stored, nullptr) << step.label;
            EXPECT_EQ(stored->userName(), step.userName) << step.label;
        }
        // Matched by label text, so a key in movedChannel that differs from its row's label skips
        // the check without any failure. The listing runs as the account just merged into, which
        // is what proves the move.
        if (auto moved = movedChannel.find(step.label); moved != movedChannel.end()) {
            EXPECT_TRUE(owns(moved->second)) << step.label << ": " << ::testing::PrintToString(ownedNames);
        }
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    for (const auto& r : results)
        std::cout << "  " << r << "\n";

    // Preconditions: no second registration while signed in, no log-in as someone else.
    EXPECT_EQ(LKActionRegisterUser::create(*dm, m_outcomes, "bob-account", "pw", std::nullopt), nullptr);
    // The last row leaves its account signed in, which is why both makers refuse another name
    // here.
    EXPECT_EQ(LKActionLoginUser::create(*dm, m_outcomes, "bob-account", "pw", std::nullopt), nullptr);

    // No password or token in the user defaults or the log.
    std::string defaults = lmtest::TestRoot::read(m_root->defaultsFile());
    // Searching an empty text would find no secret and pass without having tested anything.
    ASSERT_FALSE(defaults.empty());
    // The fallback is not empty because find() matches an empty string at position 0, which would
    // look like a leak. Only the token of the session still open is searched for, not those of
    // earlier sessions.
    auto token = LMCredentialStorage::accessToken().value_or("no token");
    for (const std::string& secret : {secrets[0], secrets[1], secrets[2], secrets[3], token}) {
        EXPECT_EQ(defaults.find(secret), std::string::npos) << "a secret in the user defaults";
        EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the log";
    }
    // The merges need a local user whose content moves.
    ASSERT_TRUE(runAction(LKActionLogoutUser::create(m_outcomes)));
    // The account and password are right; the maker returns null only because nobody is signed in
    // after the logout.
    EXPECT_EQ(LMActionLoginAndMerge::create(*dm, m_outcomes, cat, secrets[3], std::nullopt), nullptr);
    EXPECT_EQ(LMActionRegisterAndMerge::create(*dm, m_outcomes, "dan-account", "pw", std::nullopt), nullptr);
}

// Runs every parameterised test above once per tracker kind, each time with a new fixture.
INSTANTIATE_TEST_SUITE_P(Trackers, LKAccountActionsTest,
                         ::testing::Values(lmtest::TrackerKind::Recording, lmtest::TrackerKind::Real),
                         lmtest::trackerKindName);

// The dot before the domain decides two rows: phone.evillumora.test ends with "lumora.test" but
// not with ".lumora.test", and the bare host lumora.test has no dot in front. The others fail for
// a missing "api" entry and for a value that is not a URL.
TEST(LKServiceURLRuleTest, ServiceURLsMustNameBothServersUnderTheDomain) {
    struct Case {
        LMServiceURLs urls;
        bool acceptable;
    } cases[] = {
        {{{"phone", "https://phone.lumora.test"}, {"api", "https://media.lumora.test"}}, true},
        {{{"phone", "https://phone.lumora.test"}, {"oauth", "https://oauth.lumora.test"}}, false},
        {{{"phone", "https://phone.evillumora.test"}, {"api", "https://media.lumora.test"}}, false},
        {{{"phone", "not a url"}, {"api", "https://media.lumora.test"}}, false},
        {{{"phone", "https://lumora.test"}, {"api", "https://media.lumora.test"}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LKServiceURLsAreAcceptable(c.urls, "lumora.test"), c.acceptable) << c.urls.begin()->second;
}

} // namespace
