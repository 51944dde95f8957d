/*
 * Exercises a SQLite connection wrapper, for the greater part against real files in a temporary
 * directory. The fixture opens one connection per test, and the cases push typed values, malformed
 * statements, cache pressure, transactions and cancellation through it, then read the database
 * back to see what was really stored. Several cases go round the wrapper with a raw sqlite3
 * handle, a file-size limit or a small mounted filesystem to provoke lock contention and failed
 * commits. Such process-wide settings are put back before the outcome of the tested call is
 * checked, so that a failed assertion does not leak them into later tests.
 */
#include "Kit/shared/QXSQLiteFW/qxsqliteconnection.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include "platform/testsupport/foundationtesting.h"

namespace {

// Gives each test its own directory and an open connection, so no table or lock carries over from
// one test to the next.
class QXSQLiteConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The parent folders are not made here, so a successful open also shows that the
        // connection creates them.
        m_connection = QXSQLiteConnection::connectionWithDatabasePath(m_dir / "nested/folders/lumora.db");
        ASSERT_TRUE(m_connection->open());
    }
    // The argument is pasted into the SQL, so a caller may append a condition, as in "big WHERE x
    // = -1". A failed query gives -1, which keeps it distinct from an empty table.
    int count(const std::string& table) {
        auto rows = m_connection->executeSelect("SELECT count(*) AS n FROM " + table + ";");
        return rows ? static_cast<int>(rows->recordAtIndex(0)->getInt64("n")) : -1;
    }

    // Declared before the connection, so it is destroyed after it: the database is closed before
    // its directory goes away.
    platform::testing::TemporaryDirectory m_dir;
    std::shared_ptr<QXSQLiteConnection> m_connection;
};

// Every kind of value the records bind, stored in a column without affinity and read back.
TEST_F(QXSQLiteConnectionTest, TypedBindsRoundTrip) {
    // With a declared type SQLite could convert on insert: in an INTEGER column the text "42"
    // would be stored as the integer 42 and the class check below would fail.
    ASSERT_TRUE(m_connection->executeStatement("CREATE TABLE v (id INTEGER PRIMARY KEY, value);"));
    QXBytes mebibyte(1 << 20);
    // Multiplication binds tighter than the shift, so each byte is bits 24 to 31 of the product.
    // For i = 1 the product is 0x9E3779B1 and the byte 0x9E; for i = 2 it is 0x3C. Neighbouring
    // bytes differ, so a shifted or cut blob would not compare equal.
    for (std::size_t i = 0; i < mebibyte.size(); ++i)
        mebibyte[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    // The explicit length keeps both NUL bytes; built from the literal alone the string would end
    // after "a".
    const std::string withNul("a\0b\0", 4);

    using Check = std::function<void(const QXSQLRecord&)>;
    // One value to store: the field to bind, the class name expected when it is read back, and a
    // check on the value itself.
    struct Case {
        const char* what;
        QXSQLFieldPointer field;
        const char* readAs;
        Check check;
    };
    // The expected class follows SQLite's storage class, not the field that was bound: integers of
    // whatever width come back as 64-bit, floats and dates as double. SQLite integers are signed,
    // so the unsigned 64-bit maximum comes back as -1. Widening 0.1f to double is exact, so
    // narrowing it again gives the same float.
    std::vector<Case> cases = {
        {"-2^63", QXSQLField::fieldWithInt64(INT64_MIN), "QXSQLFieldInt64",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getInt64("value"), INT64_MIN); }},
        {"2^63-1", QXSQLField::fieldWithInt64(INT64_MAX), "QXSQLFieldInt64",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getInt64("value"), INT64_MAX); }},
        {"2^31 as a 32-bit field", QXSQLField::fieldWithInt32(2147483648u), "QXSQLFieldInt64",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getInt64("value"), 2147483648LL); }},
        {"2^32-1 as a 32-bit field", QXSQLField::fieldWithInt32(UINT32_MAX), "QXSQLFieldInt64",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getInt32("value"), UINT32_MAX); }},
        {"2^31 as a 64-bit field", QXSQLField::fieldWithInt64(2147483648LL), "QXSQLFieldInt64",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getInt64("value"), 2147483648LL); }},
        {"8-bit 255", QXSQLField::fieldWithInt8(255), "QXSQLFieldInt64",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getInt8("value"), 255); }},
        {"16-bit 65535", QXSQLField::fieldWithInt16(65535), "QXSQLFieldInt64",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getInt16("value"), 65535); }},
        {"NULL", QXSQLField::fieldWithValue({}), "QXSQLField",
         [](const QXSQLRecord& r) {
             // A null must show both ways: as the flag, and as an absent string rather than an
             // empty one.
             EXPECT_TRUE(r.fieldIsNull("value"));
             EXPECT_FALSE(r.getString("value"));
         }},
        {"NULL text", QXSQLFieldString::fieldWithNameStringValue({}, std::nullopt), "QXSQLField",
         [](const QXSQLRecord& r) { EXPECT_TRUE(r.fieldIsNull("value")); }},
        {"1 MiB blob", QXSQLField::fieldWithData(mebibyte), "QXSQLFieldBlob",
         [&](const QXSQLRecord& r) { EXPECT_EQ(r.getBlob("value"), mebibyte); }},
        {"empty blob", QXSQLField::fieldWithData({}), "QXSQLFieldBlob",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getBlob("value"), QXBytes()); }},
        {"text with NUL", QXSQLField::fieldWithString(withNul), "QXSQLFieldString",
         [&](const QXSQLRecord& r) { EXPECT_EQ(r.getString("value"), withNul); }},
        {"UTF-8 text", QXSQLField::fieldWithString("h\xC3\xA9llo \xE2\x82\xAC"), "QXSQLFieldString",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getString("value"), "h\xC3\xA9llo \xE2\x82\xAC"); }},
        {"empty text", QXSQLField::fieldWithString(""), "QXSQLFieldString",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getString("value"), ""); }},
        {"double", QXSQLField::fieldWithDouble(3.141592653589793), "QXSQLFieldDouble",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getDouble("value"), 3.141592653589793); }},
        {"largest double", QXSQLField::fieldWithDouble(1.7976931348623157e308), "QXSQLFieldDouble",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getDouble("value"), 1.7976931348623157e308); }},
        {"float", QXSQLField::fieldWithFloat(0.1f), "QXSQLFieldDouble",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getFloat("value"), 0.1f); }},
        {"date", QXSQLField::fieldWithDate(1700000000.25), "QXSQLFieldDouble",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getDateTime("value"), 1700000000.25); }},
        {"value: boolean", QXSQLField::fieldWithValue(true), "QXSQLFieldInt64",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getInt8("value"), 1); }},
        {"value: unsigned 64-bit max", QXSQLField::fieldWithValue(ULLONG_MAX), "QXSQLFieldInt64",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getInt64("value"), -1); }},
        {"value: text", QXSQLField::fieldWithValue(std::string("42")), "QXSQLFieldString",
         [](const QXSQLRecord& r) { EXPECT_EQ(r.getInt32("value"), 42u); }},
    };
    for (const auto& c : cases) {
        // Adds the case's name to a failure message, since the assertions below are shared by the
        // whole table.
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_connection->executeStatementParameters("INSERT INTO v (value) VALUES (?);", c.field));
        // The id column is an alias for SQLite's rowid, so the last insert ID selects exactly the
        // row written one line above.
        auto rows = m_connection->executeSelectParameters("SELECT value FROM v WHERE id = ?;",
                                                          QXSQLField::fieldWithInt64(m_connection->lastInsertID()));
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->count(), 1u);
        // The getters convert, as the text "42" read as a number shows, so the value alone would
        // not reveal a changed storage class.
        EXPECT_STREQ(rows->recordAtIndex(0)->fieldNamed("value")->className(), c.readAs);
        c.check(*rows->recordAtIndex(0));
    }
}

// Pins down which calls are refused, and that a refused call leaves the table and the cached
// statements as they were.
TEST_F(QXSQLiteConnectionTest, StatementAndQueryRules) {
    ASSERT_TRUE(m_connection->executeStatement("CREATE TABLE t (a, b);"));
    // Rows from a statement are an error.
    EXPECT_FALSE(m_connection->executeStatement("SELECT 1;"));
    // Placeholders without parameters, a wrong count and a nil element are refused.
    EXPECT_FALSE(m_connection->executeStatement("INSERT INTO t VALUES (?, ?);"));
    // An empty list is a count mismatch too: two placeholders, no values.
    EXPECT_FALSE(m_connection->executeStatementWithParameters("INSERT INTO t VALUES (?, ?);",
                                                              std::vector<QXSQLFieldPointer>{}));
    EXPECT_FALSE(m_connection->executeStatementParameters("INSERT INTO t VALUES (?, ?);", QXSQLField::fieldWithInt32(1)));
    EXPECT_FALSE(m_connection->executeStatementParameters("INSERT INTO t VALUES (?, ?);", QXSQLField::fieldWithInt32(1),
                                                          QXSQLFieldPointer()));
    // SQLite itself would treat the unbound placeholder as NULL and return no rows; the wrapper
    // has to report failure instead.
    EXPECT_FALSE(m_connection->executeSelect("SELECT * FROM t WHERE a = ?;"));
    // Had one of the refused inserts run with missing values taken as NULL, there would be a row
    // here.
    EXPECT_EQ(count("t"), 0);

    // Bindings of one run never reach the next.
    ASSERT_TRUE(m_connection->executeStatementParameters("INSERT INTO t VALUES (?, ?);", QXSQLField::fieldWithInt32(1),
                                                         QXSQLField::fieldWithString("one")));
    // The same SQL text as the insert before it. If 1 and "one" were still bound to a reused
    // statement, this would succeed and the count would be 2.
    EXPECT_FALSE(m_connection->executeStatement("INSERT INTO t VALUES (?, ?);"));
    EXPECT_EQ(count("t"), 1);

    // No match is still a success: a result object with zero records, whereas a null result means
    // that the query failed.
    auto none = m_connection->executeSelect("SELECT * FROM t WHERE a = 99;");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->count(), 0u);
    // Two columns under one name collapse into a single field, and the later one wins: a = 1 is
    // replaced by b = "one".
    auto same = m_connection->executeSelect("SELECT a AS x, b AS x FROM t;");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->recordAtIndex(0)->fieldNames(), std::vector<std::string>{"x"});
    EXPECT_EQ(same->recordAtIndex(0)->getString("x"), "one");

    EXPECT_FALSE(m_connection->executeStatement("NOT SQL;"));
    bool exists = true;
    EXPECT_TRUE(m_connection->tableExistsExists("t", &exists));
    EXPECT_TRUE(exists);
    // The return value says whether the query ran, the out parameter whether the table is there.
    // It is still true from the call before, so false must have been written by this one.
    EXPECT_TRUE(m_connection->tableExistsExists("absent", &exists));
    EXPECT_FALSE(exists);
}

// Follows one connection through statement reuse, eviction, closing and reopening.
TEST_F(QXSQLiteConnectionTest, OpenCloseAndCache) {
    EXPECT_TRUE(std::filesystem::exists(m_dir / "nested/folders/lumora.db"));
    ASSERT_TRUE(m_connection->executeStatement("CREATE TABLE t (a);"));
    auto statement = m_connection->getStatementForSQL("SELECT a FROM t;");
    ASSERT_TRUE(statement);
    // Equal text yields the same object, and each of the two lookups adds one to its use count.
    EXPECT_EQ(m_connection->getStatementForSQL("SELECT a FROM t;"), statement);
    EXPECT_EQ(statement->useCount(), 2u);

    // The cache keeps the 128 most recently used statements.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(m_connection->executeSelect("SELECT " + std::to_string(i) + ";"));
    // The loop ran 200 different texts, more than the cache holds, so the statement fetched before
    // it was the least recently used and had to go.
    EXPECT_EQ(m_connection->cachedStatementCount(), QXSQLiteConnection::kStatementCacheCapacity);
    // The test's own shared pointer keeps the wrapper object alive, but the SQLite handle inside
    // it is gone, so holders must check it before use.
    EXPECT_FALSE(statement->statement()); // evicted, so finalised
    // This text differs from the "SELECT 199;" of the loop, so it has to be prepared anew while
    // the cache is full.
    EXPECT_EQ(m_connection->executeSelect("SELECT 199 AS n;")->recordAtIndex(0)->getInt64("n"), 199);

    m_connection->close();
    EXPECT_FALSE(m_connection->database());
    EXPECT_EQ(m_connection->cachedStatementCount(), 0u);
    // Closing twice is allowed and leaves the connection closed.
    m_connection->close();
    EXPECT_FALSE(m_connection->executeSelect("SELECT 1;"));
    // Starts as true so that the failed call has to overwrite it.
    bool exists = true;
    EXPECT_FALSE(m_connection->tableExistsExists("t", &exists)); // a failed query says no
    EXPECT_FALSE(exists);

    ASSERT_TRUE(m_connection->open());
    EXPECT_EQ(count("t"), 0); // the existing file was kept
    // The path names an existing directory, which cannot be opened as a database.
    auto unopenable = QXSQLiteConnection::connectionWithDatabasePath(m_dir / "nested");
    EXPECT_FALSE(unopenable->open());
}

// The database file is reached only as itself: a symbolic link in its place (dangling or not) is refused without
// creating or touching anything, another kind of file is refused, and a new file is the user's alone whatever the
// umask.
TEST_F(QXSQLiteConnectionTest, PathIsOpenedWithoutFollowingALinkAndCreatedPrivate) {
    const std::filesystem::path outside = m_dir / "outside";
    std::filesystem::create_directories(outside);
    // A file name and the action that puts something other than a regular file at that path.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const std::vector<Case> refused = {
        {"dangling link", [&](const auto& p) { std::filesystem::create_symlink(outside / "created-elsewhere.db", p); }},
        {"link to a database",
         [&](const auto& p) {
             // The link needs a valid database behind it; otherwise the open could fail because of
             // the content and prove nothing about the link.
             std::filesystem::copy_file(m_dir / "nested/folders/lumora.db", outside / "real.db");
             std::filesystem::create_symlink(outside / "real.db", p);
         }},
        {"directory", [](const auto& p) { std::filesystem::create_directory(p); }},
        {"fifo", [](const auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const auto& c : refused) {
        const auto path = m_dir / (std::string(c.name) + ".db");
        c.make(path);
        auto connection = QXSQLiteConnection::connectionWithDatabasePath(path);
        // A plain one-way open of the fifo would wait for a peer, so this also shows that the
        // refusal comes without blocking.
        EXPECT_FALSE(connection->open()) << c.name;
    }
    // Opening the dangling link with creation allowed would have made its target here.
    EXPECT_FALSE(std::filesystem::exists(outside / "created-elsewhere.db"));

    // With no umask bits set, nothing but the mode asked for by the connection can make the file
    // private.
    const mode_t previous = umask(0);
    auto fresh = QXSQLiteConnection::connectionWithDatabasePath(m_dir / "fresh.db");
    const bool opened = fresh->open();
    // Restored before the assertion, because a failed ASSERT leaves the test and the umask belongs
    // to the whole process.
    umask(previous);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(fresh->executeStatement("CREATE TABLE t (a);"));
    struct stat status {};
    ASSERT_EQ(stat((m_dir / "fresh.db").c_str(), &status), 0);
    // Masking drops the file-type bits: a regular file with mode 0100600 leaves 0600.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(QXSQLiteConnectionTest, TransactionsCountAndRollBack) {
    ASSERT_TRUE(m_connection->executeStatement("CREATE TABLE t (a);"));
    // Taken as a baseline, so the later check measures only the transactions started from here on.
    int calls = m_connection->callCount();
    ASSERT_TRUE(m_connection->startTransactionName(nullptr, "insert"));
    EXPECT_EQ(m_connection->operationName(), "insert");
    ASSERT_TRUE(m_connection->executeStatement("INSERT INTO t VALUES (1);"));
    ASSERT_TRUE(m_connection->rollbackTransaction());
    EXPECT_EQ(count("t"), 0);
    ASSERT_TRUE(m_connection->startDeferredTransactionName(nullptr, "insert"));
    ASSERT_TRUE(m_connection->executeStatement("INSERT INTO t VALUES (1);"));
    ASSERT_TRUE(m_connection->commitTransaction());
    EXPECT_EQ(count("t"), 1);
    // Two transactions, the rolled-back one included; the statements inside them and the counts
    // outside add nothing.
    EXPECT_EQ(m_connection->callCount(), calls + 2);
    // The name lasts only as long as the transaction.
    EXPECT_FALSE(m_connection->operationName());
    // A cancellation after the last statement leaves the commit to the owner.
    auto late = std::make_shared<platform::Operation>();
    ASSERT_TRUE(m_connection->startTransactionName(late, "late"));
    ASSERT_TRUE(m_connection->executeStatement("INSERT INTO t VALUES (3);"));
    late->cancel();
    EXPECT_TRUE(m_connection->isCancelled());
    ASSERT_TRUE(m_connection->commitTransaction());
    // Runs although the operation was cancelled: once the commit has ended the transaction, that
    // operation no longer governs the connection.
    ASSERT_TRUE(m_connection->executeStatement("DELETE FROM t WHERE a = 3;"));
    EXPECT_EQ(count("t"), 1);
    // Ending a transaction that is not open does nothing; a second start on the same thread is refused.
    EXPECT_FALSE(m_connection->commitTransaction());
    ASSERT_TRUE(m_connection->startTransactionName(nullptr, "outer"));
    // The same thread already holds the transaction, so waiting for a turn would never end; the
    // call has to fail and leave the outer one in place.
    EXPECT_FALSE(m_connection->startTransactionName(nullptr, "inner"));
    EXPECT_EQ(m_connection->operationName(), "outer");
    ASSERT_TRUE(m_connection->executeStatement("INSERT INTO t VALUES (2);"));
    // Released with a transaction open: rolled back, not left locked.
    m_connection.reset();
    m_connection = QXSQLiteConnection::connectionWithDatabasePath(m_dir / "nested/folders/lumora.db");
    ASSERT_TRUE(m_connection->open());
    EXPECT_EQ(count("t"), 1);
}

TEST_F(QXSQLiteConnectionTest, BusyDatabaseIsReportedAndReleasesTheLock) {
    ASSERT_TRUE(m_connection->executeStatement("CREATE TABLE t (a);"));
    // A second, raw connection to the same file plays the competing process.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((m_dir / "nested/folders/lumora.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(m_connection->database(), 0); // no waiting in this test
    // The wrapper has a retry count of its own besides SQLite's busy timeout; both must be zero
    // for the failure to come at once.
    m_connection->setNumberOfRetries(0);
    EXPECT_FALSE(m_connection->executeStatement("INSERT INTO t VALUES (1);"));
    // A BEGIN that cannot get the lock is reported, and the operation lock is free again.
    EXPECT_FALSE(m_connection->startTransactionName(nullptr, "blocked"));
    EXPECT_FALSE(m_connection->startTransactionName(nullptr, "blocked again"));
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Succeeds only if neither failed start kept the operation lock, since a second start on the
    // same thread would be refused.
    ASSERT_TRUE(m_connection->startTransactionName(nullptr, "free"));
    ASSERT_TRUE(m_connection->executeStatement("INSERT INTO t VALUES (1);"));
    ASSERT_TRUE(m_connection->commitTransaction());
    EXPECT_EQ(count("t"), 1);
}

// State shared between the test and the SQL function. The operation is not owned, so the test's
// shared pointer must outlive the query.
struct CancelAt {
    platform::Operation* operation;
    int cancelAt;
    int calls = 0;
};

// An SQL function that returns its argument unchanged and counts its calls, which lets a test act
// at an exact row in the middle of a select.
void tick(sqlite3_context* context, int, sqlite3_value** values) {
    auto* state = static_cast<CancelAt*>(sqlite3_user_data(context));
    // Equality makes the cancellation happen once, at the chosen call.
    if (++state->calls == state->cancelAt)
        state->operation->cancel();
    sqlite3_result_value(context, values[0]);
}

// The operation is cancelled while the select produces row 1,000 of 10^6: the next step is not taken, the
// transaction is rolled back, and both the operation lock and the database lock are free.
TEST_F(QXSQLiteConnectionTest, CancelledSelectStopsWithinOneStepAndLeavesNoLock) {
    ASSERT_TRUE(m_connection->executeStatement("CREATE TABLE big (x INTEGER);"));
    // The LIMIT ends a recursion that has no other end; it yields the rows 1 to 1,000,000.
    ASSERT_TRUE(m_connection->executeStatement(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1000000) INSERT INTO big SELECT x FROM c;"));
    auto operation = std::make_shared<platform::Operation>();
    // SQLite keeps the bare address of this local, so it must stay in scope while queries that use
    // the function run.
    CancelAt state{operation.get(), 1000};
    ASSERT_EQ(sqlite3_create_function(m_connection->database(), "tick", 1, SQLITE_UTF8, &state, tick, nullptr, nullptr),
              SQLITE_OK);

    ASSERT_TRUE(m_connection->startTransactionName(operation, "read"));
    // A write before the select makes the transaction take the write lock and gives the rollback
    // something to undo.
    ASSERT_TRUE(m_connection->executeStatement("INSERT INTO big VALUES (-1);"));
    EXPECT_FALSE(m_connection->executeSelect("SELECT tick(x) FROM big;"));
    EXPECT_GE(state.calls, 1000);
    // Row 1,000 triggers the cancellation; the bound leaves room for one further step and no more.
    EXPECT_LE(state.calls, 1001);
    std::cout << "rows produced before the cancelled select stopped: " << state.calls << "\n";
    EXPECT_FALSE(m_connection->operation());
    EXPECT_FALSE(m_connection->rollbackTransaction()); // already rolled back

    // No database lock: another connection writes at once.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((m_dir / "nested/folders/lumora.db").c_str(), &other), SQLITE_OK);
    // This handle has no busy timeout, so a lock left behind would show at once as SQLITE_BUSY.
    EXPECT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; INSERT INTO big VALUES (0); COMMIT;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    // No operation lock: another thread starts a transaction.
    auto started = std::async(std::launch::async, [&] {
        bool ok = m_connection->startTransactionName(nullptr, "next");
        return ok && m_connection->commitTransaction();
    });
    ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(started.get());
    EXPECT_EQ(count("big WHERE x = -1"), 0); // the cancelled transaction's insert is gone
    // The million generated rows plus the 0 written by the other connection.
    EXPECT_EQ(count("big"), 1000001);
}

// A commit whose pages cannot be written fails, is reported, and the database keeps its old content. The database
// grows by 64 pages inside the transaction; only the commit writes them. Two ways to run out of room: a file-size
// limit (writes beyond it fail with EFBIG, which SQLite reports as an I/O error), and a small tmpfs filled up
// (ENOSPC, which SQLite reports as a full database); the second needs the right to mount and is skipped without it.
void commitOnFullDisk(QXSQLiteConnection& connection, const std::function<bool()>& makeFull,
                      const std::function<void()>& undo) {
    auto count = [&] {
        auto rows = connection.executeSelect("SELECT count(*) AS n FROM t;");
        return rows ? static_cast<int>(rows->recordAtIndex(0)->getInt64("n")) : -1;
    };
    ASSERT_TRUE(connection.executeStatement("CREATE TABLE t (a);"));
    // Committed before the transaction starts, so this row is the old content that must survive.
    ASSERT_TRUE(connection.executeStatementParameters("INSERT INTO t VALUES (?);", QXSQLField::fieldWithString("kept")));
    ASSERT_TRUE(connection.startTransactionName(nullptr, "grow"));
    // 64 blobs of 4,096 bytes are 262,144 bytes, far more than either way of limiting space leaves
    // free.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(connection.executeStatementParameters("INSERT INTO t VALUES (?);",
                                                          QXSQLField::fieldWithData(QXBytes(4096, 1))));
    // Space is taken away only after the inserts, so that the commit is the call that meets the
    // limit.
    ASSERT_TRUE(makeFull());
    bool committed = connection.commitTransaction();
    // Undone before the checks, which may end the function early and need a database that can be
    // written again.
    undo();

    EXPECT_FALSE(committed);
    // Read straight after the commit, before another statement could replace the last recorded
    // line.
    std::string line = QXContext::lastHandledExceptionLine();
    EXPECT_NE(line.find("COMMIT TRANSACTION; failed"), std::string::npos) << line;
    std::cout << "commit that found no room: " << line << "\n";
    EXPECT_EQ(count(), 1);
    // A sound database answers with the single row "ok"; damage left by a half-written commit
    // would be listed instead.
    auto check = connection.executeSelect("PRAGMA integrity_check;");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->recordAtIndex(0)->getString("integrity_check"), "ok");
    // And the connection goes on working.
    ASSERT_TRUE(connection.startTransactionName(nullptr, "small"));
    ASSERT_TRUE(connection.executeStatement("INSERT INTO t VALUES ('after');"));
    ASSERT_TRUE(connection.commitTransaction());
    EXPECT_EQ(count(), 2);
}

TEST_F(QXSQLiteConnectionTest, CommitFailingOnAFileSizeLimitIsReportedAndChangesNothing) {
    std::string path = m_dir / "nested/folders/lumora.db";
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    // Declared outside the two lambdas so that the second can restore what the first replaced.
    void (*previousHandler)(int) = SIG_DFL;
    commitOnFullDisk(
        *m_connection,
        [&] {
            // The default action of SIGXFSZ ends the process; ignored, the write returns EFBIG and
            // SQLite can handle it.
            previousHandler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = previous;
            // Only the soft limit is lowered, so it can be raised again without privileges. For a
            // file of 8,192 bytes the limit becomes 16,384, while the 64 blobs need over 262,144.
            limit.rlim_cur = std::filesystem::file_size(path) + 8192; // the journal fits, the grown database not
            return setrlimit(RLIMIT_FSIZE, &limit) == 0;
        },
        [&] {
            // The limit goes first: with the old handler back while the limit still held, a write
            // could kill the process.
            setrlimit(RLIMIT_FSIZE, &previous);
            std::signal(SIGXFSZ, previousHandler);
        });
}

TEST(QXSQLiteFullFilesystem, CommitFailingOnAFullTmpfsIsReportedAndChangesNothing) {
    platform::testing::TemporaryDirectory dir;
    // One mebibyte has to hold the database, its journal and the filler, so it fills up quickly.
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0)
        GTEST_SKIP() << "no right to mount a tmpfs here: " << std::strerror(errno);
    {
        auto connection = QXSQLiteConnection::connectionWithDatabasePath(dir / "lumora.db");
        ASSERT_TRUE(connection->open());
        std::string filler = dir / "filler";
        commitOnFullDisk(
            *connection,
            [&] {
                // Fill the filesystem, then free a little: room for the journal, none for the grown database.
                int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0)
                    return false;
                std::vector<char> block(4096, 'f');
                // Goes on until a write fails; a short write still counts as progress, and the
                // next one meets the full filesystem.
                while (::write(fd, block.data(), block.size()) > 0) {
                }
                // errno is read before lseek and ftruncate, either of which could overwrite it.
                bool full = errno == ENOSPC;
                off_t size = ::lseek(fd, 0, SEEK_END);
                // Gives back 32,768 bytes, eight blocks of 4,096, against the 64 blobs the commit
                // has to place.
                bool freed = ::ftruncate(fd, size > 32768 ? size - 32768 : 0) == 0;
                ::close(fd);
                return full && freed;
            },
            [&] { ::unlink(filler.c_str()); });
        // Closed before the unmount, so no database file is still open on the filesystem.
        connection->close();
    }
    EXPECT_EQ(::umount2(dir.path().c_str(), MNT_DETACH), 0);
}

} // namespace

namespace {

// Transactions from several threads on one connection take turns; statements outside them share the cache.
TEST_F(QXSQLiteConnectionTest, TransactionsFromSeveralThreadsTakeTurns) {
    ASSERT_TRUE(m_connection->executeStatement("CREATE TABLE t (thread INTEGER, n INTEGER);"));
    // 4 threads with 25 transactions of 10 rows each make 1,000 rows and 100 counted transactions.
    constexpr int kThreads = 4, kTransactions = 25, kRows = 10;
    std::vector<std::thread> threads;
    // Atomic because the threads add to it concurrently; it is compared only after they are
    // joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTransactions; ++i) {
                if (!m_connection->startTransactionName(nullptr, "writer")) {
                    ++failures;
                    // Without a transaction of its own the thread must not insert, or its rows
                    // would land in another thread's transaction or outside one.
                    continue;
                }
                for (int r = 0; r < kRows; ++r)
                    if (!m_connection->executeStatementParameters("INSERT INTO t VALUES (?, ?);",
                                                                  QXSQLField::fieldWithInt32(t),
                                                                  QXSQLField::fieldWithInt32(r)))
                        ++failures;
                if (!m_connection->commitTransaction())
                    ++failures;
                // Runs after this thread's commit, so it may overlap a transaction that another
                // thread has open.
                if (!m_connection->executeSelect("SELECT count(*) FROM t;"))
                    ++failures;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count("t"), kThreads * kTransactions * kRows);
    // The fixture's connection is new, so the total needs no baseline; the selects between the
    // transactions are not counted.
    EXPECT_EQ(m_connection->callCount(), kThreads * kTransactions);
}

} // namespace

namespace {

// Checks the static helpers, which need no open connection: the error's domain is the class name,
// and the source position travels inside the error.
TEST(QXSQLiteConnectionErrors, SqlErrorsCarryTheClassAndPosition) {
    auto error = QXSQLiteConnection::sqlErrorCodeLocalizedDescriptionFormat(QXWhere("m", "/f.cpp", 3), 19,
                                                                            "constraint %s", "failed");
    EXPECT_EQ(error.domain, "QXSQLiteConnection");
    EXPECT_EQ(error.code, 19);
    EXPECT_EQ(error.localizedDescription(), "constraint failed");
    EXPECT_EQ(QXErrorWhere::line(error), 3);
    try {
        QXSQLiteConnection::raiseSqlExceptionCodeLocalizedDescription(QXWhere("m", "/f.cpp", 3), 5, "busy");
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "QXSQLiteConnection");
        EXPECT_EQ(e.reason(), "busy");
        EXPECT_TRUE(QXExceptionError::error(e, nullptr));
    }
    // A search for "3." limited to position 0 is a prefix test on the library version.
    EXPECT_EQ(QXSQLiteConnection::sqliteLibVersion().rfind("3.", 0), 0u);
}

} // namespace
