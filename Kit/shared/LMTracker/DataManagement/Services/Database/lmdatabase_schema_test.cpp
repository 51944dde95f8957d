// Creation of the current schema, the upgrade from every older version, refused files and crashes mid-upgrade.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "Kit/shared/LMTracker/testsupport/schemahistory.h"

namespace {

// Opens in binary mode so that tests can compare whole files byte for byte. A file that can't be
// opened gives an empty string, not an error, so callers that need real content must check for
// that themselves.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The schema every version upgrades to, beside this source (the test may be started from any folder).
std::string goldenSchema() { return readFile(LUMORA_TEST_SOURCE_DIR "/testdata/golden-schema.txt"); }

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Gives each test a folder of its own for database files. Tests build an old or damaged file
// there, open it through LMDatabase, and inspect the result through separate connections once it
// is closed.
class LMDatabaseSchemaTest : public ::testing::Test {
protected:
    void SetUp() override {
        // tmpfs where there is one: the crash tests run hundreds of upgrades with full synchronisation.
        std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        // The process id and the test name together keep test processes that run side by side out
        // of each other's files.
        m_folder = base / ("lmschema-" + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids get reused, so a folder left by a killed run could carry the same name; it
        // is cleared before use.
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
    }
    // Runs after a failed ASSERT too. Databases local to the test body are destroyed by then, so
    // their files are closed before the folder goes.
    void TearDown() override { std::filesystem::remove_all(m_folder); }
    std::string path(const std::string& name) const { return (m_folder / name).string(); }

    // A failed ASSERT here returns from this helper only: the failure is recorded, but the calling
    // test goes on.
    void writeAtVersion(const std::string& file, std::uint32_t version, int rows) {
        std::string error;
        ASSERT_TRUE(lmtest::writeDatabaseAtVersion(file, version, rows, &error)) << error;
    }

    // Changes a file through a plain SQLite connection, because opening it with LMDatabase would
    // already upgrade or repair it. The connection is closed before returning, so it holds no lock
    // when the test opens the file.
    static void execute(const std::string& file, const std::string& sql) {
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &handle), SQLITE_OK);
        char* message = nullptr;
        // EXPECT rather than ASSERT, so that after a failed statement the message is still freed
        // and the handle closed.
        EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(handle);
    }

    std::filesystem::path m_folder;
    // Open reads the user defaults and the keychain: both stay inside the test.
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(LMDatabaseSchemaTest, FreshFileGetsTheGoldenSchema) {
    LMDatabase database(path("lumora.db"));
    ASSERT_TRUE(database.open());
    database.close();
    std::string golden = goldenSchema();
    // Checked before the comparison, so that a missing golden file is reported as such and not as
    // a schema difference.
    ASSERT_FALSE(golden.empty()) << "testdata/golden-schema.txt missing";
    EXPECT_EQ(lmtest::schemaListing(path("lumora.db")), golden);
    // Reopening a current file writes nothing.
    std::string before = readFile(path("lumora.db"));
    LMDatabase again(path("lumora.db"));
    ASSERT_TRUE(again.open());
    again.close();
    // Comparing bytes is stricter than comparing schemas: it would also notice rows or pages
    // rewritten with no visible change.
    EXPECT_EQ(readFile(path("lumora.db")), before);
    EXPECT_FALSE(exists(database.backupFilepath()));
}

TEST_F(LMDatabaseSchemaTest, TriggersKeepNimbosLinksAndRanksInStep) {
    LMDatabase database(path("lumora.db"));
    ASSERT_TRUE(database.open());
    auto& c = *database.sqlConnection();
    ASSERT_TRUE(c.executeStatement("INSERT INTO channels (channelId) VALUES ('c1'),('c2')"));
    // Two rank rows for c1 and one for c2, so deleting channel c1 has to take two rows and leave
    // exactly one.
    ASSERT_TRUE(c.executeStatement("INSERT INTO channelRanks VALUES (0,'c1',0),(1,'c1',0),(0,'c2',1)"));
    ASSERT_TRUE(c.executeStatement("INSERT INTO nimbos (nimboId) VALUES ('n1'),('n2')"));
    ASSERT_TRUE(c.executeStatement("INSERT INTO nimboLinks VALUES ('n1','a'),('n1','b'),('n2','c')"));
    ASSERT_TRUE(c.executeStatement("DELETE FROM channels WHERE channelId='c1'"));
    EXPECT_EQ(database.selectCountFromTableWhereWithParameters("channelRanks", std::nullopt, std::nullopt), 1);
    ASSERT_TRUE(c.executeStatement("DELETE FROM nimboLinks WHERE linkId='a'"));
    // n1 still has link b, so losing link a must not remove it.
    EXPECT_EQ(database.selectCountFromTableWhereWithParameters("nimbos", "nimboId='n1'", std::nullopt), 1);
    ASSERT_TRUE(c.executeStatement("DELETE FROM nimboLinks WHERE linkId='b'"));
    EXPECT_EQ(database.selectCountFromTableWhereWithParameters("nimbos", "nimboId='n1'", std::nullopt), 0);
    // The opposite direction: deleting the nimbo has to delete its links. Link c of n2 was the
    // only one left, hence the count of 0.
    ASSERT_TRUE(c.executeStatement("DELETE FROM nimbos WHERE nimboId='n2'"));
    EXPECT_EQ(database.selectCountFromTableWhereWithParameters("nimboLinks", std::nullopt, std::nullopt), 0);
}

// Every older version: the file is generated from the schema history with rows in every table, upgraded by open,
// and each current table compared (count and hash) with what the old rows must have become.
TEST_F(LMDatabaseSchemaTest, UpgradeFromEveryOlderVersionKeepsEveryRow) {
    const int kRows = 12;
    auto current = lmtest::tablesAtVersion(lmtest::kCurrentVersion);
    // Differences are collected rather than asserted, so one run reports every version and table
    // that went wrong.
    std::vector<std::string> failures;
    for (std::uint32_t version = lmtest::kOldestVersion; version < lmtest::kCurrentVersion; ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        std::string file = path("v" + std::to_string(version) + ".db");
        writeAtVersion(file, version, kRows);
        // Must be worked out before open, while the file still holds the old rows that the
        // expectation is derived from.
        auto expected = lmtest::expectedAfterUpgrade(file, version);
        LMDatabase database(file);
        bool opened = database.open();
        database.close();
        // The remaining checks need an upgraded file, so a failed open is noted once and the loop
        // moves on to the next version.
        if (!opened) {
            failures.push_back("v" + std::to_string(version) + ": open failed");
            continue;
        }
        EXPECT_FALSE(exists(database.backupFilepath()));
        std::string listing = lmtest::schemaListing(file);
        // The newline ends the number, so a listing with a longer number such as 280 would not
        // match.
        EXPECT_NE(listing.find("version=28\n"), std::string::npos) << listing;
        for (const auto& table : expected) {
            auto actual = lmtest::digestTable(file, table.table, table.columns);
            if (!(actual == table.digest))
                failures.push_back("v" + std::to_string(version) + " " + table.table + ": count " +
                                   std::to_string(actual.count) + " expected " + std::to_string(table.digest.count) +
                                   (actual.hash == table.digest.hash ? "" : ", hash differs"));
        }
        // The same tables and columns as a created file (the order of added columns may differ).
        for (const auto& [table, columns] : current) {
            // Takes its argument by value and sorts the copy. Columns added by ALTER TABLE go to
            // the end of a table, so an upgraded table can hold the right columns in another
            // order.
            auto sorted = [](std::vector<std::string> v) {
                std::sort(v.begin(), v.end());
                return v;
            };
            std::vector<std::string> actualColumns;
            sqlite3* handle = nullptr;
            sqlite3_open(file.c_str(), &handle);
            sqlite3_stmt* statement = nullptr;
            // A table that does not exist gives no rows here, so its column list stays empty and
            // the comparison below fails under the table's name.
            sqlite3_prepare_v2(handle, ("SELECT name FROM pragma_table_info('" + table + "')").c_str(), -1,
                               &statement, nullptr);
            while (sqlite3_step(statement) == SQLITE_ROW)
                actualColumns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            sqlite3_finalize(statement);
            sqlite3_close(handle);
            EXPECT_EQ(sorted(actualColumns), sorted(columns)) << table;
        }
        // The event rebuild of the upgrade from 8 keeps each event's link in its data, and the upgrade from 7
        // marks every event with the local user.
        if (version >= 3 && version <= 8) {
            // Event ids follow the old row order; the generator gave row i the link "link-i".
            EXPECT_EQ(lmtest::digestTable(
                          file, "usages WHERE eventData = json_object('augLinkId', 'link-' || (eventId - 1))", {"1"})
                          .count,
                      kRows);
        }
        if (version <= 7) {
            // The second digest selects two SQL string constants for each row of the same table.
            // Equal digests therefore mean that every row holds exactly user-0 and name-0.
            EXPECT_EQ(lmtest::digestTable(file, "usages", {"userId", "userName"}),
                      lmtest::digestTable(file, "usages", {"'user-0'", "'name-0'"}));
        }
    }
    for (const auto& failure : failures)
        ADD_FAILURE() << failure;
}

TEST_F(LMDatabaseSchemaTest, NewerVersionIsRefusedAndLeftUntouched) {
    std::string file = path("newer.db");
    writeAtVersion(file, 27, 5);
    // The generated file has the layout of version 27; only the number is raised beyond 28, the
    // version an upgrade ends at.
    execute(file, "UPDATE version SET ver=40");
    std::string before = readFile(file);
    LMDatabase database(file);
    EXPECT_FALSE(database.open());
    EXPECT_EQ(database.openFailure(), LMDatabaseOpenFailure::NewerVersion);
    EXPECT_FALSE(database.sqlConnection());
    // Without a connection a count must throw; a returned 0 would look like an empty table.
    EXPECT_THROW(database.selectCountFromTableWhereWithParameters("nimbos", std::nullopt, std::nullopt),
                 platform::Exception);
    EXPECT_EQ(readFile(file), before);
    EXPECT_FALSE(exists(database.backupFilepath()));
    // A leftover -wal file would show that the refused file had still been opened for write-ahead
    // logging.
    EXPECT_FALSE(exists(file + "-wal"));
}

TEST_F(LMDatabaseSchemaTest, UnreadableVersionFailsAndChangesNothing) {
    std::string file = path("two-versions.db");
    writeAtVersion(file, 12, 5);
    // Two version rows leave it open which one counts, so open has to fail. A file with no version
    // row is treated differently: it is reset, with a copy kept.
    execute(file, "INSERT INTO version VALUES (13)");
    std::string before = readFile(file);
    LMDatabase database(file);
    EXPECT_FALSE(database.open());
    EXPECT_EQ(database.openFailure(), LMDatabaseOpenFailure::UnreadableVersion);
    EXPECT_EQ(readFile(file), before);
}

TEST_F(LMDatabaseSchemaTest, LockedFileFailsStaysByteIdenticalAndOpensOnceReleased) {
    std::string file = path("locked.db");
    writeAtVersion(file, 9, 5);
    std::string before = readFile(file);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
    // In rollback journal mode an exclusive transaction keeps other connections from reading as
    // well. Open can't even read the version, which is why the failure expected below is
    // UnreadableVersion.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    {
        LMDatabase database(file);
        EXPECT_FALSE(database.open());
        EXPECT_EQ(database.openFailure(), LMDatabaseOpenFailure::UnreadableVersion);
    }
    ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    // Has to come before the second open, which upgrades the file from version 9 and so changes
    // its bytes.
    EXPECT_EQ(readFile(file), before);
    LMDatabase database(file);
    EXPECT_TRUE(database.open());
}

TEST_F(LMDatabaseSchemaTest, FailedStepStopsThereAndTheNextOpenResumes) {
    std::string file = path("stuck.db");
    writeAtVersion(file, 5, 6);
    // The upgrade from 10 drops this index: without it that step fails.
    execute(file, "DROP INDEX happeningLatitudeIndex");
    // Taken after the index is dropped but before the upgrade. An index holds no rows of its own,
    // so the expectation is also valid for the resumed upgrade.
    auto expected = lmtest::expectedAfterUpgrade(file, 5);
    LMDatabase database(file);
    EXPECT_FALSE(database.open());
    EXPECT_EQ(database.openFailure(), LMDatabaseOpenFailure::UpgradeFailed);
    // The steps from 5 up to 10 stay committed although the step from 10 failed: the version reads
    // 10, neither 5 nor 28.
    EXPECT_NE(lmtest::schemaListing(file).find("version=10\n"), std::string::npos);
    EXPECT_EQ(lmtest::digestTable(file, "happenings", {"happeningId", "name"}).count, 6);
    // The backup stays as long as the upgrade is unfinished; the end of the test checks that
    // success removes it.
    EXPECT_TRUE(exists(database.backupFilepath()));
    execute(file, "CREATE INDEX happeningLatitudeIndex ON happenings (latitude)");
    // The same object is opened again, so a failed open must leave it in a state from which it can
    // retry.
    ASSERT_TRUE(database.open());
    database.close();
    EXPECT_NE(lmtest::schemaListing(file).find("version=28\n"), std::string::npos);
    for (const auto& table : expected)
        EXPECT_EQ(lmtest::digestTable(file, table.table, table.columns), table.digest) << table.table;
    EXPECT_FALSE(exists(database.backupFilepath()));
}

TEST_F(LMDatabaseSchemaTest, ResetOfAFileWithoutVersionKeepsACopy) {
    std::string file = path("noversion.db");
    writeAtVersion(file, 20, 4);
    execute(file, "DELETE FROM version");
    // Compared by content rather than by bytes, so the copy may be laid out differently as long as
    // it holds the same data.
    std::string before = lmtest::contentHash(file);
    LMDatabase database(file);
    ASSERT_TRUE(database.open());
    database.close();
    // After a reset the tables are created from scratch, so the listing has to equal the golden
    // text in full, column order included.
    EXPECT_EQ(lmtest::schemaListing(file), goldenSchema());
    ASSERT_TRUE(exists(database.resetCopyFilepath()));
    EXPECT_EQ(lmtest::contentHash(database.resetCopyFilepath()), before);
}

TEST_F(LMDatabaseSchemaTest, MissingSchemaObjectsOfACurrentFileAreCreated) {
    LMDatabase database(path("lumora.db"));
    ASSERT_TRUE(database.open());
    ASSERT_TRUE(database.sqlConnection()->executeStatement("INSERT INTO channels (channelId) VALUES ('kept')"));
    ASSERT_TRUE(database.sqlConnection()->executeStatement("DROP TABLE channelRanks"));
    // One table and one trigger are dropped, so the repair is tested on both kinds of object while
    // the version row still says current.
    ASSERT_TRUE(database.sqlConnection()->executeStatement("DROP TRIGGER delete_nimboslinks_trigger"));
    database.close();
    ASSERT_TRUE(database.open());
    database.close();
    EXPECT_EQ(lmtest::schemaListing(path("lumora.db")), goldenSchema());
    // The row shows that only the missing objects were added; a reset would also give the golden
    // schema but lose the channel.
    EXPECT_EQ(lmtest::digestTable(path("lumora.db"), "channels", {"channelId"}).count, 1);
}

// ---- Crashes: the process is killed at each statement and at each commit of a full upgrade; every reopen must
// resume and end with the content of an uninterrupted upgrade.

std::atomic<int> g_killAtStatement{0};
// Counting starts at 1, so the initial 0 matches no commit and nothing is killed until a child
// process sets an index.
std::atomic<int> g_killAtCommit{0};
std::atomic<int> g_statements{0};
std::atomic<int> g_commits{0};

// SQLite calls this as a statement starts to run, so the statement that is hit has not taken
// effect. SIGKILL can't be caught: no destructor, rollback or close runs, as in a real crash.
int traceStatement(unsigned, void*, void*, void*) {
    if (++g_statements == g_killAtStatement.load())
        ::raise(SIGKILL);
    return 0;
}

// Entry i is the number of statements started by the time of commit i + 1, which marks where each
// transaction ends.
std::vector<int> g_statementsAtCommit; // filled by the counting run

// Runs just before a commit takes effect, so a kill here loses the whole transaction. Returning 0
// lets the commit go ahead; any other value would turn it into a rollback.
int commitHook(void*) {
    g_statementsAtCommit.push_back(g_statements.load());
    if (++g_commits == g_killAtCommit.load())
        ::raise(SIGKILL);
    return 0;
}

// Has the signature of an SQLite extension entry point. Registered as an automatic extension, it
// runs for each new connection in the process, and so reaches the one that LMDatabase opens
// internally.
int installHooks(sqlite3* handle, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &traceStatement, nullptr);
    sqlite3_commit_hook(handle, &commitHook, nullptr);
    return SQLITE_OK;
}

TEST_F(LMDatabaseSchemaTest, KilledAtEveryStatementAndCommitTheReopenResumesToTheSameContent) {
    std::string source = path("v1.db");
    writeAtVersion(source, 1, 6);
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&installHooks));

    std::string reference = path("reference.db");
    std::filesystem::copy_file(source, reference);
    g_statements = 0;
    g_commits = 0;
    g_statementsAtCommit.clear();
    {
        LMDatabase database(reference);
        ASSERT_TRUE(database.open());
    }
    // Copied at once, because connections opened later in this process keep adding to the
    // counters.
    const int statements = g_statements.load();
    const int commits = g_commits.load();
    const std::string expected = lmtest::contentHash(reference);
    // Going from version 1 to 28 takes 27 steps. Fewer commits would mean that steps share a
    // transaction and can't be resumed one by one.
    ASSERT_GE(commits, 27);

    struct Kill {
        bool atCommit;
        int index;
    };
    // At every commit, and at the middle statement of every transaction; LUMORA_DB_CRASH_ALL=1 kills at every
    // statement instead (about four times the runs).
    const std::vector<int> boundaries = g_statementsAtCommit;
    std::vector<Kill> kills;
    if (std::getenv("LUMORA_DB_CRASH_ALL")) {
        for (int i = 1; i <= statements; ++i)
            kills.push_back({false, i});
    } else {
        int previous = 0;
        for (int boundary : boundaries) {
            // With commits after statements 10 and 20 this gives 6 and 16. The added 1 keeps the
            // index behind the previous commit even for a transaction of one statement: 10 and 11
            // give 11.
            kills.push_back({false, (previous + boundary) / 2 + 1});
            previous = boundary;
        }
    }
    for (int i = 1; i <= commits; ++i)
        kills.push_back({true, i});
    // Each run is a worker process of its own (four at a time, each on its own file): the worker forks the child
    // that gets killed, then reopens the file itself and answers by its exit status.
    enum Outcome { kResumed = 0, kNotKilled = 1, kReopenFailed = 2, kContentDiffers = 3, kBackupLeft = 4 };
    // Indexed by the Outcome value, so the order of the texts must follow the enum.
    const char* const outcomeTexts[] = {"resumed", "the child was not killed", "reopen failed",
                                        "content differs after resuming", "backup left after success"};
    auto runOne = [&](const Kill& kill, const std::string& work) -> int {
        // File names are reused from batch to batch. An old -wal or -journal beside a new copy
        // could be replayed into it, and an old backup would be mistaken for one of this run.
        for (const char* suffix : {"", "-wal", "-shm", "-journal", ".backup"})
            std::filesystem::remove(work + suffix);
        std::filesystem::copy_file(source, work);
        pid_t child = ::fork();
        if (child == 0) {
            // The fork copies the parent's counters, so they start again from zero for the index
            // to match the counting run.
            g_statements = 0;
            g_commits = 0;
            (kill.atCommit ? g_killAtCommit : g_killAtStatement) = kill.index;
            LMDatabase database(work);
            database.open();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // Reaching the exit call means that the chosen index was not hit, so the run has tested
        // nothing and counts as a failure.
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
            return kNotKilled;
        // The kill index was set in the child's memory only. In this process it is still 0, so the
        // reopen runs through undisturbed.
        LMDatabase database(work);
        if (!database.open())
            return kReopenFailed;
        database.close();
        if (lmtest::contentHash(work) != expected)
            return kContentDiffers;
        if (exists(work + ".backup"))
            return kBackupLeft;
        return kResumed;
    };
    std::vector<std::string> failures;
    const std::size_t kWorkers = 4;
    // A batch is waited for in full before the next one starts, which lets the next batch use the
    // same four file names.
    for (std::size_t first = 0; first < kills.size(); first += kWorkers) {
        std::vector<std::pair<pid_t, std::size_t>> workers;
        for (std::size_t i = first; i < std::min(kills.size(), first + kWorkers); ++i) {
            pid_t worker = ::fork();
            ASSERT_GE(worker, 0);
            // The worker leaves through _exit so that it does not return into the test framework,
            // whose teardown would delete the folder the other workers are using.
            if (worker == 0)
                ::_exit(runOne(kills[i], path("work" + std::to_string(i - first) + ".db")));
            workers.emplace_back(worker, i);
        }
        for (auto [worker, index] : workers) {
            int status = 0;
            ::waitpid(worker, &status, 0);
            int outcome = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (outcome != kResumed)
                failures.push_back(std::string(kills[index].atCommit ? "commit " : "statement ") +
                                   std::to_string(kills[index].index) + ": " +
                                   (outcome >= 1 && outcome <= 4 ? outcomeTexts[outcome] : "worker crashed"));
        }
    }
    std::printf("crash runs: %zu (%d statements, %d commits), failures %zu\n", kills.size(), statements, commits,
                failures.size());
    for (const auto& failure : failures)
        ADD_FAILURE() << failure;
    // The registration holds for the whole process; without this, connections in later tests would
    // be traced as well.
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&installHooks));
}

} // namespace
