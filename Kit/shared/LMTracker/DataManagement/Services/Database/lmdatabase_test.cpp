/*
 * Runs LMDatabase against real SQLite files in a temporary folder that is emptied before and after
 * each test. The tests open a database, often arrange rows through the raw connection from
 * sqlConnection(), and then check what the higher-level calls return. Failed calls are expected to
 * raise platform::Exception, except the schema version read, which answers false. Since close()
 * drops the connection, tests assert that open() succeeded before they use it.
 */
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

namespace {

class LMDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name together keep test processes running at the same time from
        // sharing a folder and deleting each other's databases.
        m_folder = std::filesystem::temp_directory_path() /
                   ("lmdatabase-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died before TearDown may have left a folder of this name, and its old rows
        // would upset the counts.
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }
    std::string path(const std::string& name) const { return (m_folder / name).string(); }

    std::filesystem::path m_folder;
    // Open reads the user defaults and the keychain: both stay inside the test.
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(LMDatabaseTest, CountsRowsWithAndWithoutACondition) {
    LMDatabase database(path("lumora.db"));
    ASSERT_TRUE(database.open());
    auto& connection = *database.sqlConnection();
    // c0, c2 and c4 are named even, c1 and c3 odd, which gives the totals of 5 and 2 below.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(connection.executeStatementParameters(
            "INSERT INTO channels (channelId, name) VALUES (?, ?)", QXSQLField::fieldWithString("c" + std::to_string(i)),
            QXSQLField::fieldWithString(i % 2 ? "odd" : "even")));
    EXPECT_EQ(database.selectCountFromTableWhereWithParameters("channels", std::nullopt, std::nullopt), 5);
    EXPECT_EQ(database.selectCountFromTableWhereWithParameters(
                  "channels", "name=?", std::vector<QXSQLFieldPointer>{QXSQLField::fieldWithString("odd")}),
              2);
    // A condition whose parameters are missing is a failure, not a count of zero.
    EXPECT_THROW(database.selectCountFromTableWhereWithParameters("channels", "name=?", std::nullopt),
                 platform::Exception);
}

TEST_F(LMDatabaseTest, RowBlockKeepsRowOrderAndDropsRowsItAnswersNothingFor) {
    LMDatabase database(path("lumora.db"));
    ASSERT_TRUE(database.open());
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(database.sqlConnection()->executeStatementParameters(
            "INSERT INTO channels (channelId, count) VALUES (?, ?)", QXSQLField::fieldWithString(std::to_string(i)),
            QXSQLField::fieldWithInt32(i)));
    // Returning nullopt leaves a row out, and the remaining results keep the query's order: counts
    // arrive as 5, 4, 3, 2, 1, 0 and the odd ones go, leaving 4, 2, 0.
    auto names = database.executeSelectProcessingBlock<std::string>(
        "SELECT * FROM channels ORDER BY count DESC", [](const QXSQLRecord& record) -> std::optional<std::string> {
            if (record.getInt32("count") % 2)
                return std::nullopt;
            return record.getString("channelId");
        });
    EXPECT_EQ(names, (std::vector<std::string>{"4", "2", "0"}));
    try {
        // The missing table makes the select itself fail. Catching by hand allows the exception's
        // name and reason to be checked, not just its type.
        database.executeSelectProcessingBlock<int>("SELECT * FROM noSuchTable",
                                                   [](const QXSQLRecord&) { return std::optional<int>(1); });
        ADD_FAILURE() << "a failed select must raise";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), kSqlStepException);
        EXPECT_EQ(e.reason(), "Failed to execute select");
    }
}

TEST_F(LMDatabaseTest, BitwiseCombineOrsEachGroup) {
    LMDatabase database(path("lumora.db"));
    ASSERT_TRUE(database.open());
    auto& connection = *database.sqlConnection();
    ASSERT_TRUE(connection.executeStatement("CREATE TABLE flags (k TEXT, v INTEGER)"));
    // Group a gives 1|2|4 = 7, which a sum would give too. Group b tells them apart: 8|8 stays 8,
    // while a sum would be 16.
    ASSERT_TRUE(connection.executeStatement("INSERT INTO flags VALUES ('a',1),('a',2),('a',4),('b',8),('b',8)"));
    auto rows = connection.executeSelect("SELECT k, bitwise_combine(v) AS f FROM flags GROUP BY k ORDER BY k");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->count(), 2u);
    EXPECT_EQ(rows->recordAtIndex(0)->getInt64("f"), 7);
    EXPECT_EQ(rows->recordAtIndex(1)->getInt64("f"), 8);
    // An aggregate without GROUP BY returns one row even when no input row matches, so record 0
    // exists here.
    auto none = connection.executeSelect("SELECT bitwise_combine(v) AS f FROM flags WHERE k='none'");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->recordAtIndex(0)->getInt64("f"), 0);
}

TEST_F(LMDatabaseTest, VersionTableStatesReadAsTheyShould) {
    struct Case {
        const char* name;
        const char* change; // applied to an opened current database
        bool read;
        std::uint32_t version;
    };
    // A freshly opened database holds one version row, 28. An empty table reads successfully as 0,
    // while a missing table, a second row or a negative number makes the read fail.
    const Case cases[] = {
        {"current", "", true, 28},
        {"no version table", "DROP TABLE version", false, 0},
        {"empty version table", "DELETE FROM version", true, 0},
        {"one row", "UPDATE version SET ver=17", true, 17},
        {"two rows", "INSERT INTO version VALUES (4)", false, 0},
        {"negative", "UPDATE version SET ver=-2", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case alters the version table, so the file is deleted to make open() build a new
        // one.
        std::filesystem::remove(path("v.db"));
        LMDatabase database(path("v.db"));
        ASSERT_TRUE(database.open());
        ASSERT_EQ(sqlite3_exec(database.sqlConnection()->database(), c.change, nullptr, nullptr, nullptr), 0);
        // 99 is no case's expected value, so the check also proves that a failed read sets the
        // output to 0 instead of leaving it untouched.
        std::uint32_t version = 99;
        EXPECT_EQ(database.selectSchemaVersion(&version), c.read);
        EXPECT_EQ(version, c.version);
    }
}

// A view that cannot be stored is reported like every other failed write, never dropped in silence.
TEST_F(LMDatabaseTest, AViewThatCannotBeWrittenRaises) {
    LMDatabase database(path("lumora.db"));
    ASSERT_TRUE(database.open());
    database.registerViewForNimboAtTime("n1", 10);
    ASSERT_EQ(database.getLatestNimboViews(10).size(), 1u);
    // query_only makes SQLite refuse writes on this connection while reads still work, which
    // forces a write failure and leaves n1 readable for the final count.
    ASSERT_TRUE(database.sqlConnection()->executeStatement("PRAGMA query_only = ON;"));
    EXPECT_THROW(database.registerViewForNimboAtTime("n2", 20), platform::Exception);
    ASSERT_TRUE(database.sqlConnection()->executeStatement("PRAGMA query_only = OFF;"));
    EXPECT_EQ(database.getLatestNimboViews(10).size(), 1u);
}

TEST_F(LMDatabaseTest, CloseTwiceAndBeforeOpenDoNothing) {
    LMDatabase database(path("lumora.db"));
    database.close();
    ASSERT_TRUE(database.open());
    database.close();
    database.close();
    EXPECT_FALSE(database.sqlConnection());
    EXPECT_FALSE(database.isCancelled());
    // A closed database raises on use rather than crashing.
    EXPECT_THROW(database.selectCountFromTableWhereWithParameters("channels", std::nullopt, std::nullopt),
                 platform::Exception);
}

TEST_F(LMDatabaseTest, CancelledOperationStopsTheTransaction) {
    LMDatabase database(path("lumora.db"));
    ASSERT_TRUE(database.open());
    auto operation = std::make_shared<platform::Operation>();
    // The operation is tied to this transaction, so cancelling it shows through isCancelled()
    // while the transaction is open.
    ASSERT_TRUE(database.beginTransactionName(operation, "test"));
    EXPECT_FALSE(database.isCancelled());
    operation->cancel();
    EXPECT_TRUE(database.isCancelled());
    try {
        database.raiseIfCancelled(QX_WHERE);
        ADD_FAILURE() << "cancelled without an exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), kThreadCancelledException);
        EXPECT_EQ(e.reason(), kDatabaseOperationCancelled);
    }
    // Rolling back lets go of the operation: it stays cancelled itself, yet isCancelled() turns
    // false, so later work is not stopped by it.
    database.rollbackTransaction();
    EXPECT_FALSE(database.isCancelled());
}

} // namespace
