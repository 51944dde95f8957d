// The usage table: events stored and read back, the caps on error and usage rows, repeat counts, and removal.
#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"

namespace {

// Gives each test a newly opened database under its own test root. Tests insert events through
// LMDatabase and check them by reading everything back or by counting rows per class.
class LMDatabaseUsagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_database = std::make_unique<LMDatabase>((m_root.path() / "lumora.db").string());
        ASSERT_TRUE(m_database->open());
    }
    // Builds an event with no user and no location, so tests that care only about class, type,
    // time and data stay short. The flag picks the class: true for an error, false for a usage
    // event.
    LMLoggedEventPointer event(bool error, std::int32_t type, double time,
                               std::optional<nlohmann::json> data = std::nullopt) {
        if (error)
            return LMErrorEvent::errorEventWithTimestampEventTypeEventDataUserLocation(time, type, std::move(data),
                                                                                       nullptr, std::nullopt);
        return LMUsageEvent::usageEventWithTimestampEventTypeEventDataUserLocation(time, type, std::move(data), nullptr,
                                                                                   std::nullopt);
    }
    // Counts in the table itself rather than through getAllLoggedEvents, so the caps are checked
    // against stored rows.
    std::int32_t rowsOfClass(std::int32_t eventClass) {
        return m_database->selectCountFromTableWhereWithParameters(
            "usages", "eventClass = ?", std::vector<QXSQLFieldPointer>{QXSQLField::fieldWithInt64(eventClass)});
    }

    // Declared before m_database because members are destroyed in reverse order: the database goes
    // first, while the folder holding its file still exists.
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::unique_ptr<LMDatabase> m_database;
};

// The events are inserted with times 200.25, 100 and 300 but are expected back as 100, 200.25,
// 300, so reading orders by time and not by insertion.
TEST_F(LMDatabaseUsagesTest, EventsReadBackWithTheirClassDataPlaceAndUser) {
    auto user = LKUser::userWithUuidUserName("0123456789abcdef0123456789abcdef", "ann");
    auto withAll = LMUsageEvent::usageEventWithTimestampEventTypeEventDataUserLocation(
        200.25, 1005, nlohmann::json{{"nimboId", "n1"}, {"state", 2}}, user, LKLocation{51.5, -0.12});
    m_database->insertLoggedEvent(withAll);
    m_database->insertLoggedEvent(event(true, 10019, 100, nlohmann::json{{"description", "audio"}}));
    m_database->insertLoggedEvent(event(false, 1008, 300)); // no data: read back as an empty object
    // A row of an unknown class is left out.
    m_database->sqlConnection()->executeStatementWithParameters(
        "INSERT INTO usages (eventType,eventData,eventTime,eventClass,repeatCount) VALUES (1,'{}',150,2,1);", std::nullopt);

    // Four rows are stored, but the one at time 150 has class 2, which is neither error nor usage,
    // so three events come back.
    auto events = m_database->getAllLoggedEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]->eventClass(), kLMEventClassError);
    EXPECT_EQ(events[0]->eventType, 10019);
    EXPECT_EQ(events[1]->eventClass(), kLMEventClassUsage);
    EXPECT_EQ(events[1]->eventData, (nlohmann::json{{"nimboId", "n1"}, {"state", 2}}));
    EXPECT_EQ(events[1]->userName, "ann");
    EXPECT_EQ(events[1]->userId, "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(events[1]->location);
    EXPECT_DOUBLE_EQ(events[1]->location->longitude, -0.12);
    EXPECT_DOUBLE_EQ(events[1]->timestamp, 200.25);
    EXPECT_EQ(events[2]->eventData, nlohmann::json::object());
    EXPECT_FALSE(events[2]->location);
    EXPECT_EQ(events[2]->proxyForJson()["eventData"], nlohmann::json::object());
    EXPECT_GT(events[0]->eventId, 0u);

    // Removal takes events that were read back, since those carry the ids of their stored rows.
    // Taking out the first and last leaves only the event at 200.25.
    m_database->removeLoggedEvents({events[0], events[2]});
    auto left = m_database->getAllLoggedEvents();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->eventId, events[1]->eventId);
    m_database->removeLoggedEvents({}); // nothing
    m_database->removeAllLoggedEvents();
    EXPECT_EQ(m_database->selectCountFromTableWhereWithParameters("usages", std::nullopt, std::nullopt), 0);
    EXPECT_THROW(m_database->insertLoggedEvent(nullptr), platform::Exception);
}

// Covers three outcomes: a known link adds the nimbo's uuid to the data, an unknown link leaves
// the data as it was, and a nimboId already given is kept even though the link would lead to
// nimbo-7.
TEST_F(LMDatabaseUsagesTest, ALinkIdGainsItsNimboIdWhenTheLinkIsKnown) {
    auto nimbo = std::make_shared<LKNimbo>();
    nimbo->uuid = "nimbo-7";
    nimbo->revisionId = "rev-1";
    nimbo->triggerId = "trigger-7";
    nimbo->linkIds = {"link-7"};
    // The nimbo has to be stored before the events, because the link can be resolved only once the
    // database knows which nimbo owns it.
    m_database->replaceNimbo(*nimbo);
    const nlohmann::json known{{"linkId", "link-7"}};
    auto stored = event(false, 1007, 1, known);
    m_database->insertLoggedEvent(stored);
    m_database->insertLoggedEvent(event(false, 1007, 2, nlohmann::json{{"linkId", "link-unknown"}}));
    m_database->insertLoggedEvent(event(false, 1007, 3, nlohmann::json{{"linkId", "link-7"}, {"nimboId", "given"}}));
    auto events = m_database->getAllLoggedEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]->eventData, (nlohmann::json{{"linkId", "link-7"}, {"nimboId", "nimbo-7"}}));
    EXPECT_EQ(events[1]->eventData, (nlohmann::json{{"linkId", "link-unknown"}}));
    EXPECT_EQ(events[2]->eventData, (nlohmann::json{{"linkId", "link-7"}, {"nimboId", "given"}}));
    EXPECT_EQ(stored->eventData, known); // the event itself is not changed
}

TEST_F(LMDatabaseUsagesTest, ErrorRowsStayAtOneHundredAndUsageRowsAtTenThousand) {
    // Cases chosen before running: 99 stored errors plus one leave 100 and drop nothing; 100 plus one drop the
    // oldest; usage events never drop errors; 10,000 usage rows plus one drop the oldest usage row.
    m_database->beginTransactionName(nullptr, "fill");
    // Fills types 500 to 598 at times 1000 to 1098, one below the cap. A single transaction spares
    // SQLite a commit for each insert.
    for (int i = 0; i < 99; ++i)
        m_database->insertLoggedEvent(event(true, 500 + i, 1000 + i));
    m_database->commitTransaction();
    // This is the hundredth error, so the cap is reached but not passed, and type 500 must still
    // be at the front.
    m_database->insertLoggedEvent(event(true, 9999, 5000));
    EXPECT_EQ(rowsOfClass(kLMEventClassError), 100);
    auto events = m_database->getAllLoggedEvents();
    EXPECT_EQ(events.front()->eventType, 500);
    m_database->insertLoggedEvent(event(true, 9998, 5001));
    EXPECT_EQ(rowsOfClass(kLMEventClassError), 100);
    events = m_database->getAllLoggedEvents();
    EXPECT_EQ(events.front()->eventType, 501); // the oldest went
    EXPECT_EQ(events.back()->eventType, 9998);
    // 150 inserts are more than the cap itself, so the count has to hold at 100 on every further
    // insert, not just on the first one over.
    for (int i = 0; i < 150; ++i)
        m_database->insertLoggedEvent(event(true, 7000 + i, 6000 + i));
    EXPECT_EQ(rowsOfClass(kLMEventClassError), 100);

    m_database->beginTransactionName(nullptr, "fill");
    // The data carries the index so that the oldest usage row, i = 0, can be recognised later.
    // Times start at 10000, after the last error at 6149, so usage events sort behind the errors.
    for (int i = 0; i < 10000; ++i)
        m_database->insertLoggedEvent(event(false, 1005, 10000 + i, nlohmann::json{{"i", i}}));
    m_database->commitTransaction();
    EXPECT_EQ(rowsOfClass(kLMEventClassUsage), 10000);
    EXPECT_EQ(rowsOfClass(kLMEventClassError), 100);
    // Time 30000 is later than the last filled row at 19999, so this event must come last and the
    // row with i = 0 must make way for it.
    m_database->insertLoggedEvent(event(false, 1006, 30000));
    EXPECT_EQ(rowsOfClass(kLMEventClassUsage), 10000);
    EXPECT_EQ(rowsOfClass(kLMEventClassError), 100);
    events = m_database->getAllLoggedEvents();
    ASSERT_EQ(events.size(), 10100u);
    bool firstUsageKept = false;
    // The event of type 1006 has no "i" in its data. Indexing a missing key on a non-const json
    // object yields null, which does not equal 0, so that event is not mistaken for the first row.
    for (const auto& e : events)
        if (e->eventClass() == kLMEventClassUsage && e->eventData && (*e->eventData)["i"] == 0)
            firstUsageKept = true;
    EXPECT_FALSE(firstUsageKept);
    EXPECT_EQ(events.back()->eventType, 1006);
}

// Sorted by time, the rows read back as type 42 at 5, the errors of type 10019 at 10 and 20, then
// the usage event at 30. The indexes below follow that order, not the order of insertion.
TEST_F(LMDatabaseUsagesTest, RepeatCountsReplaceTheNewestErrorOfEachType) {
    m_database->insertLoggedEvent(event(true, 10019, 10));
    m_database->insertLoggedEvent(event(true, 10019, 20));
    m_database->insertLoggedEvent(event(false, 10019, 30)); // a usage event of the same number is not an error
    m_database->insertLoggedEvent(event(true, 42, 5));
    // The map goes from event type to new count. No error of type 777 is stored, so that entry
    // changes nothing and adds no row, which the size of 4 confirms.
    m_database->updateRepeatCountsForErrorEvents({{10019, 4}, {777, 9}});
    auto events = m_database->getAllLoggedEvents();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]->eventType, 42);
    EXPECT_EQ(events[0]->repeatCount, 1);
    EXPECT_EQ(events[1]->repeatCount, 1);  // the older 10019 is left alone
    EXPECT_EQ(events[2]->repeatCount, 4);  // the newest 10019 error
    EXPECT_EQ(events[3]->repeatCount, 1);  // the usage event
    // The count is 4 before this call, so adding would give 6 and keeping the larger would leave
    // 4; only replacing gives 2.
    m_database->updateRepeatCountsForErrorEvents({{10019, 2}});
    EXPECT_EQ(m_database->getAllLoggedEvents()[2]->repeatCount, 2); // replaced, not added
}

} // namespace
