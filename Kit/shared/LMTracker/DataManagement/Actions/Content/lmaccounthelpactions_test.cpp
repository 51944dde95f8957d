// The e-mail change, splash, help location, view records and the failed-anywhere check against the local service.
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmaccounthelpactions.h"

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"

namespace {

using lmactionstest::DataActionsTest;

class LMAccountHelpActionsTest : public DataActionsTest {};

// The user's nimbos leave the database and the tracker with the triggers only they used; super nimbos, and the
// trigger a super nimbo shares with one of the user's, stay; every view record goes; afterwards there is no local
// user and no further logout can be made.
TEST_F(LMAccountHelpActionsTest, TheLogoutTakesTheUsersNimbosOutOfTheDatabaseAndTheTrackerAndKeepsSuperNimbos) {
    auto& o = m_outcomes;
    const std::string userId = content().userIdForName(m_userName);
    ASSERT_FALSE(userId.empty());
    const auto ids = content().addNimbosNear(userId, 48.2, 16.37, 3, 500);
    ASSERT_EQ(ids.size(), 3u);
    std::vector<std::shared_ptr<LKNimbo>> stored;
    for (const auto& id : ids) {
        auto nimbo = serviceNimbo(id);
        ASSERT_TRUE(nimbo && nimbo->triggerId) << id;
        stored.push_back(nimbo);
    }
    // The third is a super nimbo; the second shares its trigger.
    stored[2]->superChannel = true;
    stored[1]->triggerId = stored[2]->triggerId;
    // The first nimbo needs a trigger of its own. If it equalled the shared one, the two hasWorld
    // checks after the logout would ask for opposite answers about the same trigger.
    ASSERT_NE(stored[0]->triggerId, stored[2]->triggerId);
    // Written after the edits above, so the rows carry the changed superChannel and triggerId.
    m_dataManager->database()->replaceNimbos(stored);
    for (const auto& nimbo : stored) {
        LMNimbo shown;
        shown.nimboId = nimbo->uuid;
        shown.worldId = nimbo->triggerId;
        m_tracker->addNimbo(shown);
        // The tracker gets the trigger of each nimbo too, so that hasWorld has something to lose.
        // The last two passes add the same uuid, which leaves two different triggers for three
        // nimbos.
        LKTrigger trigger;
        trigger.uuid = nimbo->triggerId;
        m_tracker->addModel(trigger);
    }
    // One view is of a nimbo that will go and one of the super nimbo that will stay, so the empty
    // list after the logout shows that view records are removed even where the nimbo is kept.
    ASSERT_TRUE(run(LMActionRegisterNimboView::create(*stored[0]->uuid, 1000, o))) << errorText();
    ASSERT_TRUE(run(LMActionRegisterNimboView::create(*stored[2]->uuid, 1001, o))) << errorText();
    ASSERT_EQ(m_dataManager->database()->getLatestNimboViews(10).size(), 2u);

    auto logout = LKActionLogoutUser::create(*m_dataManager, o);
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->priority(), 8);
    EXPECT_TRUE(logout->isNetworkConnectionRequired());
    ASSERT_TRUE(run(logout)) << errorText();
    EXPECT_EQ(requestsTo("/user/logout"), 1u);

    EXPECT_FALSE(storedNimbo(*stored[0]->uuid));
    EXPECT_FALSE(storedNimbo(*stored[1]->uuid));
    EXPECT_TRUE(storedNimbo(*stored[2]->uuid));
    EXPECT_TRUE(m_dataManager->database()->getLatestNimboViews(10).empty());
    EXPECT_FALSE(m_tracker->getNimboWithId(*stored[0]->uuid));
    EXPECT_FALSE(m_tracker->getNimboWithId(*stored[1]->uuid));
    EXPECT_TRUE(m_tracker->getNimboWithId(*stored[2]->uuid));
    // The first trigger was used by the first nimbo alone and goes with it. The shared trigger
    // outlives the second nimbo because the super nimbo still uses it.
    EXPECT_FALSE(m_tracker->hasWorld(*stored[0]->triggerId));
    EXPECT_TRUE(m_tracker->hasWorld(*stored[2]->triggerId));

    EXPECT_FALSE(m_dataManager->localUser());
    EXPECT_EQ(m_dataManager->loginState(), kLKLoginStateNoUser);
    // With no local user create returns null, so a caller has to check the pointer before starting
    // the action.
    EXPECT_EQ(LKActionLogoutUser::create(*m_dataManager, o), nullptr);
}

// The one stored nimbo is a super nimbo, so the logout has nothing to remove and must send the
// tracker no delete call.
TEST_F(LMAccountHelpActionsTest, ALogoutWithOnlySuperNimbosStoredLeavesTheTrackerAlone) {
    const std::string userId = content().userIdForName(m_userName);
    const auto ids = content().addNimbosNear(userId, 48.2, 16.37, 1, 500);
    ASSERT_EQ(ids.size(), 1u);
    auto nimbo = serviceNimbo(ids[0]);
    ASSERT_TRUE(nimbo);
    nimbo->superChannel = true;
    m_dataManager->database()->replaceNimbos({nimbo});
    ASSERT_TRUE(run(LKActionLogoutUser::create(*m_dataManager, m_outcomes))) << errorText();
    EXPECT_TRUE(storedNimbo(ids[0]));
    // rfind with position 0 matches only at the start, so it works as a prefix test: a call
    // recorded as delete followed by anything gives 0 and fails, while one with the word further
    // along gives npos and passes.
    for (const auto& call : m_tracker->calls())
        EXPECT_EQ(call.rfind("delete", 0), std::string::npos) << call;
}

TEST_F(LMAccountHelpActionsTest, TheEmailChangeReachesTheServiceTheLocalUserAndTheDatabase) {
    auto& o = m_outcomes;
    // A malformed address is turned down by create itself, which returns null, so there is no
    // action to run.
    EXPECT_EQ(LKActionChangeUserEmail::create(*m_dataManager, "not an address", o), nullptr);
    // Copied before the change, since the local user's revision is read again afterwards and must
    // differ.
    const std::string before = m_dataManager->localUser()->revision();
    ASSERT_TRUE(run(LKActionChangeUserEmail::create(*m_dataManager, "new@example.test", o))) << errorText();
    const auto* user = resultAs<std::shared_ptr<LKUser>>();
    ASSERT_TRUE(user && *user);
    EXPECT_EQ((*user)->email(), "new@example.test");
    EXPECT_EQ(m_dataManager->localUser()->email(), "new@example.test");
    EXPECT_NE(m_dataManager->localUser()->revision(), before);
    EXPECT_EQ(lastRequestTo("/user/edit").field("email"), "new@example.test");
    // The service's own record says the same.
    auto me = ClientTest::run([&](auto tuple) { return m_service->getCurrentUserWithDelegateTuple(tuple); });
    // The result is held in a local because any_cast returns a pointer into it, which has to stay
    // valid while served is used.
    const auto value = me.result();
    const auto* served = std::any_cast<std::shared_ptr<LKUser>>(&value);
    ASSERT_TRUE(served && *served);
    EXPECT_EQ((*served)->email(), "new@example.test");
}

TEST_F(LMAccountHelpActionsTest, TheHelpLocationMustBeHttpsAndFallsBackToTheOneKept) {
    auto& o = m_outcomes;
    // With nothing kept, the first run has no fallback and its location has to come from the
    // service.
    LMSettings::setHelpLocation(nullptr);
    ASSERT_TRUE(run(LMActionGetHelpLocation::create(o))) << errorText();
    // Copied out of the outcome, because the runs in the loop below put their own results there.
    const std::string first = *resultAs<std::string>();
    EXPECT_EQ(first.rfind("https://media.lumora.test", 0), 0u) << first;
    EXPECT_EQ(LMSettings::helpLocation(), first);

    // In each case the service gives no usable https location, so the outcome depends on keep
    // alone: the first two report the kept value, and the third has nothing to report and fails.
    struct Case {
        std::string label;
        std::function<void()> control;
        bool keep;         // a location is kept beforehand
        bool succeeds;
    } cases[] = {
        {"redirected to http, one kept", [] { content().redirect("/phone/help", 302, "http://media.lumora.test/help"); }, true, true},
        {"503, one kept", [] { content().answer503("/phone/help", -1); }, true, true},
        {"503, none kept", [] { content().answer503("/phone/help", -1); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Written anew for each case. json() is null and clears the setting, so the third case
        // does not inherit the location the first two kept.
        LMSettings::setHelpLocation(c.keep ? nlohmann::json(first) : nlohmann::json());
        c.control();
        const bool ok = run(LMActionGetHelpLocation::create(o));
        std::cout << "  " << c.label << ": " << (ok ? "reported " + *resultAs<std::string>() : "failed " + errorText())
                  << "\n";
        EXPECT_EQ(ok, c.succeeds);
        if (ok) {
            EXPECT_EQ(*resultAs<std::string>(), first);
        }
        // Lifts the redirect or the 503, so that one case's control does not act on the next.
        content().clearControls();
    }
}

TEST_F(LMAccountHelpActionsTest, ViewsSplashAndFailedAnywheres) {
    auto& o = m_outcomes;
    ASSERT_TRUE(run(LMActionRegisterNimboView::create("nimbo-00001", 1000, o))) << errorText();
    // Two views of one nimbo are reported together: a count of 2, with the later time, 2000, as
    // the last viewed.
    ASSERT_TRUE(run(LMActionRegisterNimboView::create("nimbo-00001", 2000, o))) << errorText();
    auto info = m_dataManager->database()->getViewingInfoForNimbo("nimbo-00001");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->viewCount, 2u);
    EXPECT_EQ(info->lastViewedTime, 2000);
    EXPECT_EQ(LMActionRegisterNimboView::create("", 1, o), nullptr);

    ASSERT_TRUE(run(LMActionGetSplashInfo::create(o))) << errorText();
    ASSERT_TRUE(resultAs<nlohmann::json>());
    // A splash the service does not have makes the action fail, and the HTTP status arrives as the
    // error's code.
    EXPECT_FALSE(run(LMActionGetSplashData::create("splash-missing", "320x480", o)));
    EXPECT_EQ(m_outcomes->error->code, 404);

    auto failed = LMActionGetFailedAnywheres::actionWithDelegate(o);
    EXPECT_EQ(failed->priority(), -4);
    ASSERT_TRUE(run(failed)) << errorText();
    // An empty answer counts as success. The action hands over a vector without elements, so the
    // type of the result is checked apart from its emptiness.
    const auto* none = resultAs<std::vector<LKNimboPointer>>();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(requestsTo("/nimbo/getFailed"), 1u);
}

} // namespace
