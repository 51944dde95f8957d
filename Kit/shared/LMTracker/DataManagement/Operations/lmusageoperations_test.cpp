// The usage operations on a real database: storing, reading, counts and deletion in their transactions, a failure
// as the operation's error with the table left as it was, and the two uploads' form field.
#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Operations/lmusageoperations.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"

namespace {

// Runs the usage operations against a database file made afresh for each test, so their effect can
// be read back from the table. The fixture opens the database and a helper gives it to an
// operation, runs it at once and returns the output. The first test is one sequence in which each
// step relies on the rows the previous one left. The second needs no rows and looks only at upload
// forms and factories.
class LMUsageOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_database = std::make_shared<LMDatabase>((m_root.path() / "lumora.db").string());
        ASSERT_TRUE(m_database->open());
    }
    std::any run(const std::shared_ptr<LMOperation>& op) {
        op->setDatabase(m_database);
        op->arMain();
        return op->output();
    }
    static LMLoggedEventPointer error(std::int32_t type, double time) {
        return LMErrorEvent::errorEventWithTimestampEventTypeEventDataUserLocation(time, type, std::nullopt, nullptr,
                                                                                   std::nullopt);
    }

    // Declared before the database, so it is destroyed after it. The running test's name keeps the
    // roots of different tests apart.
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::shared_ptr<LMDatabase> m_database;
};

TEST_F(LMUsageOperationsTest, EventsAreStoredCountedReadAndDeletedAndAFailureLeavesTheTableAlone) {
    // Three errors of one type that differ only in time, so that the newest can be told from the
    // others.
    for (double t : {1.0, 2.0, 3.0})
        EXPECT_FALSE(run(LMPostUsageDbOp::postUsageDbOpWithLoggedEvent(error(10019, t))).has_value());
    EXPECT_FALSE(run(LMUpdateErrorEventRepeatCountsDbOp::updateErrorEventRepeatCountsDbOpWithRepeatCountsDict(
                         {{10019, 5}}))
                     .has_value());
    auto read = run(LMSendUsageGetFromDbOp::sendUsagesGetFromDbOp());
    const auto* events = std::any_cast<LMLoggedEvents>(&read);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 3u);
    // Events are read oldest first, so index 2 is the one from time 3.0, the newest of its type
    // and the one that takes the count.
    EXPECT_EQ((*events)[2]->repeatCount, 5);
    EXPECT_FALSE(run(LMSendUsageDeleteFromDbOp::sendUsagesDeleteFromDbOpWithLoggedEvents({(*events)[0], (*events)[2]}))
                     .has_value());
    // Deleting the first and third events leaves the one from time 2.0.
    EXPECT_EQ(m_database->getAllLoggedEvents().size(), 1u);

    // Nothing to store: the operation's error, and the table as it was.
    auto failed = run(LMPostUsageDbOp::postUsageDbOpWithLoggedEvent(nullptr));
    const auto* e = LMErrorFrom(failed);
    ASSERT_TRUE(e);
    // The error's domain is the class name of the operation that failed.
    EXPECT_EQ(e->domain, "LMPostUsageDbOp");
    EXPECT_EQ(e->code, 0);
    EXPECT_EQ(e->userInfo["Exception"]["name"], "DatabaseException");
    EXPECT_EQ(m_database->getAllLoggedEvents().size(), 1u);
}

TEST_F(LMUsageOperationsTest, TheUploadsSendTheFormsOfTheirEventsInOrder) {
    auto first = error(1, 10);
    auto second = error(2, 20);
    // Set as a number here, but expected as the string "7" in the upload form.
    second->eventId = 7;
    auto forms = LMUploadFormOfEvents({first, second});
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(forms[0], first->proxyForJson());
    EXPECT_EQ(forms[1]["eventId"], "7");
    EXPECT_EQ(LMUploadFormOfEvents({}), nlohmann::json::array());
    EXPECT_EQ(LMSendUsageHTTPOp::sendUsageHttpOpWithEvents({first})->usageEvents.size(), 1u);
    EXPECT_EQ(LMSendErrorHTTPOp::sendErrorHttpOpWithEvents({first, second})->errorEvents.size(), 2u);
}

} // namespace
