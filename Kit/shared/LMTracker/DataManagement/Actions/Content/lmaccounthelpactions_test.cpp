// The e-mail change, splash, help location, view records and the failed-anywhere check against the local service.
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmaccounthelpactions.h"

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"

namespace {

using lmactionstest::DataActionsTest;

class LMAccountHelpActionsTest : public DataActionsTest {};

TEST_F(LMAccountHelpActionsTest, TheEmailChangeReachesTheServiceTheLocalUserAndTheDatabase) {
    auto& o = m_outcomes;
    EXPECT_EQ(LKActionChangeUserEmail::create(*m_dataManager, "not an address", o), nullptr);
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
    const auto value = me.result();
    const auto* served = std::any_cast<std::shared_ptr<LKUser>>(&value);
    ASSERT_TRUE(served && *served);
    EXPECT_EQ((*served)->email(), "new@example.test");
}

TEST_F(LMAccountHelpActionsTest, TheHelpLocationMustBeHttpsAndFallsBackToTheOneKept) {
    auto& o = m_outcomes;
    LMSettings::setHelpLocation(nullptr);
    ASSERT_TRUE(run(LMActionGetHelpLocation::create(o))) << errorText();
    const std::string first = *resultAs<std::string>();
    EXPECT_EQ(first.rfind("https://media.lumora.test", 0), 0u) << first;
    EXPECT_EQ(LMSettings::helpLocation(), first);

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
        LMSettings::setHelpLocation(c.keep ? nlohmann::json(first) : nlohmann::json());
        c.control();
        const bool ok = run(LMActionGetHelpLocation::create(o));
        std::cout << "  " << c.label << ": " << (ok ? "reported " + *resultAs<std::string>() : "failed " + errorText())
                  << "\n";
        EXPECT_EQ(ok, c.succeeds);
        if (ok) {
            EXPECT_EQ(*resultAs<std::string>(), first);
        }
        content().clearControls();
    }
}

TEST_F(LMAccountHelpActionsTest, ViewsSplashAndFailedAnywheres) {
    auto& o = m_outcomes;
    ASSERT_TRUE(run(LMActionRegisterNimboView::create("nimbo-00001", 1000, o))) << errorText();
    ASSERT_TRUE(run(LMActionRegisterNimboView::create("nimbo-00001", 2000, o))) << errorText();
    auto info = m_dataManager->database()->getViewingInfoForNimbo("nimbo-00001");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->viewCount, 2u);
    EXPECT_EQ(info->lastViewedTime, 2000);
    EXPECT_EQ(LMActionRegisterNimboView::create("", 1, o), nullptr);

    ASSERT_TRUE(run(LMActionGetSplashInfo::create(o))) << errorText();
    ASSERT_TRUE(resultAs<nlohmann::json>());
    EXPECT_FALSE(run(LMActionGetSplashData::create("splash-missing", "320x480", o)));
    EXPECT_EQ(m_outcomes->error->code, 404);

    auto failed = LMActionGetFailedAnywheres::actionWithDelegate(o);
    EXPECT_EQ(failed->priority(), -4);
    ASSERT_TRUE(run(failed)) << errorText();
    const auto* none = resultAs<std::vector<LKNimboPointer>>();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(requestsTo("/nimbo/getFailed"), 1u);
}

} // namespace
