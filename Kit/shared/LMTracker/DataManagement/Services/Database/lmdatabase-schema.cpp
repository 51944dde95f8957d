// The current schema, its creation and the upgrade path from every older version.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"

namespace {

// Brings an opened database file to schema kSchemaVersion, either by building the tables afresh or
// by running one upgrade step per version. ensureLatestSchemaVersion() drives this: it reads the
// stored version, copies a file it is about to change, calls createTables() or loops over
// upgradeSchemaVersion(), and ends with createMissingSchemaObjects(). Each of these three works in
// its own transaction, so a failure leaves the file at its last committed state. The kCreate
// statements describe the current schema for creation and repair, but some upgrade steps run them
// too, so editing one can change what an old step produces.
const char* const kCreateVersion = "CREATE TABLE version (ver INTEGER)";
// Older files get the columns from description onwards through steps 3, 5, 6, 14 and 23. A column
// added here needs an upgrade step too, because the repair pass compares the names of tables, not
// their columns.
const char* const kCreateChannels =
    "CREATE TABLE channels ( channelId TEXT PRIMARY KEY,name TEXT,revId TEXT,iconImageData BLOB,creatorUid TEXT,"
    "creatorName TEXT,latitude DOUBLE,longitude DOUBLE,isSubscribed INTEGER,toBeSubscribed INTEGER,isMyChannel "
    "INTEGER,description TEXT,count INTEGER,distanceToNearestHappening DOUBLE,isPrivate INTEGER,rating FLOAT DEFAULT "
    "0,isDefaultChannel INTEGER DEFAULT 0,rankRecommended INTEGER DEFAULT 0,creationTime DOUBLE DEFAULT 0,updateTime "
    "DOUBLE DEFAULT 0)";
// createTables() runs the whole array, while kSchemaObjects picks the entries by position. A new
// index must be listed there too, or a file that lacks it is not repaired.
const char* const kCreateChannelIndexes[] = {
    "CREATE INDEX channelNameIndex ON channels (name)",
    "CREATE INDEX channelCreatorUidIndex ON channels (creatorUid)",
    "CREATE INDEX channelSubscriptionChangeIndex ON channels (toBeSubscribed)",
    "CREATE INDEX channelSubscriptionComboIndex ON channels (isSubscribed,toBeSubscribed)",
};
// The key allows one rank per channel and kind, so a channel can stand in several rankings. No
// upgrade step creates this table; a file upgraded without it gets it from
// createMissingSchemaObjects().
const char* const kCreateChannelRanks = "CREATE TABLE channelRanks ( kind INTEGER NOT NULL,channelId TEXT NOT "
                                        "NULL,rank INTEGER NOT NULL,PRIMARY KEY (kind, channelId) )";
const char* const kCreateChannelRankIndex = "CREATE INDEX channelRankIndex ON channelRanks (rank)";
// Ranks follow their channel out of the database, so code that deletes channels need not touch
// channelRanks. Step 15 runs this same text.
const char* const kCreateChannelRanksTrigger = "CREATE TRIGGER delete_channelranks_trigger AFTER DELETE ON channels "
                                               "BEGIN DELETE FROM channelRanks WHERE channelId = OLD.channelId;END";
// ratingPrompt stands in the middle here, but step 27 appends it as the last column of an upgraded
// file. Column order therefore differs between files, and rows must be read and written by column
// name.
const char* const kCreateNimbos =
    "CREATE TABLE nimbos ( nimboId TEXT PRIMARY KEY,revisionId TEXT,worldId TEXT,worldRevId TEXT,channelId "
    "TEXT,latitude DOUBLE,longitude DOUBLE,thumbnailData BLOB,owner TEXT,name TEXT,superChannel INTEGER DEFAULT "
    "0,ratingPrompt INTEGER DEFAULT 0,firstCreatedTime DOUBLE DEFAULT 0,lastUpdatedTime DOUBLE DEFAULT 0,syncNumber "
    "INTEGER DEFAULT 0,superNimboTimeStamp DOUBLE DEFAULT 0)";
// The pair is the key: a nimbo can have several links, and the same link can point at several
// nimbos. Step 10 also runs this statement.
const char* const kCreateNimboLinks = "CREATE TABLE nimboLinks ( nimboId TEXT ,linkId TEXT ,PRIMARY KEY(nimboId, "
                                      "linkId))";
// Deleting the last link of a nimbo deletes the nimbo. The sweep covers the whole table, not just
// OLD.nimboId, so a nimbo stored before its link is lost if any link is deleted in between.
const char* const kCreateNimbosWithoutLinksTrigger =
    "CREATE TRIGGER delete_nimbos_without_links_trigger AFTER DELETE ON nimboLinks BEGIN DELETE FROM nimbos WHERE "
    "nimboId NOT IN (SELECT nimboId FROM nimboLinks);END";
// The opposite direction: a deleted nimbo takes its links along. Those deletions fire the trigger
// above, which finds this nimbo already gone.
const char* const kCreateNimboLinksTrigger = "CREATE TRIGGER delete_nimboslinks_trigger AFTER DELETE ON nimbos BEGIN "
                                             "DELETE FROM nimboLinks WHERE nimboId = OLD.nimboId;END";
const char* const kCreateUsers = "CREATE TABLE users ( uuid TEXT PRIMARY KEY,userName TEXT,displayName TEXT,revision "
                                 "TEXT,avatarImageDataBlob BLOB,latitude DOUBLE,longitude DOUBLE,isLocal INTEGER,email "
                                 "TEXT )";
// AUTOINCREMENT keeps SQLite from reusing the eventId of a deleted row. eventClass and repeatCount
// have no default here, whereas step 11 adds them with 0 and 1, so inserts should name both
// columns.
const char* const kCreateUsages =
    "CREATE TABLE usages ( eventType INTEGER,eventData TEXT,eventTime DOUBLE,userName TEXT,userId TEXT,eventId "
    "INTEGER PRIMARY KEY AUTOINCREMENT,latitude DOUBLE,longitude DOUBLE,eventClass INTEGER,repeatCount "
    "INTEGER,bundleVersion TEXT)";
const char* const kCreateOverlays =
    "CREATE TABLE overlays ( uid TEXT PRIMARY KEY,revisionId TEXT,name TEXT,imageData BLOB,type INTEGER,augDataURL "
    "TEXT,placeholder INTEGER,ignoreGravity INTEGER,fixToPlane INTEGER,initialRotation DOUBLE,status INTEGER,width "
    "INTEGER,height INTEGER,loops INTEGER)";
// Step 22 runs this text as well. If a column were added here and also by a later ALTER step, a
// file from before version 23 would get it twice and that later step would fail on the duplicate
// name.
const char* const kCreateNimboViews =
    "CREATE TABLE nimboViews( nimboId TEXT PRIMARY KEY,viewCount INTEGER,lastViewedTime DOUBLE)";

// The usage table with an event id, as the step from version 8 builds it.
const char* const kUsagesWithEventId =
    "(eventType INTEGER,eventData TEXT,eventTime DOUBLE,userName TEXT,userId TEXT,eventId INTEGER PRIMARY KEY "
    "AUTOINCREMENT )";

// One row of the list that createMissingSchemaObjects() compares with sqlite_master. The pointers
// refer to string literals, so entries need no ownership.
struct SchemaObject {
    // Must be spelled as in the type column of sqlite_master: table, index or trigger.
    // ifNotExists() treats anything other than the first two as a trigger.
    const char* type;
    // Compared with the stored name exactly, including case, so it must match the name inside sql.
    const char* name;
    // Must begin with CREATE, the type and single spaces, in capitals, because ifNotExists() cuts
    // that head off by length.
    const char* sql;
};

// Every object of the current schema, in creation order.
const SchemaObject kSchemaObjects[] = {
    {"table", "version", kCreateVersion},
    {"table", "channels", kCreateChannels},
    {"index", "channelNameIndex", kCreateChannelIndexes[0]},
    {"index", "channelCreatorUidIndex", kCreateChannelIndexes[1]},
    {"index", "channelSubscriptionChangeIndex", kCreateChannelIndexes[2]},
    {"index", "channelSubscriptionComboIndex", kCreateChannelIndexes[3]},
    {"table", "channelRanks", kCreateChannelRanks},
    {"index", "channelRankIndex", kCreateChannelRankIndex},
    {"trigger", "delete_channelranks_trigger", kCreateChannelRanksTrigger},
    {"table", "nimbos", kCreateNimbos},
    {"table", "nimboLinks", kCreateNimboLinks},
    {"trigger", "delete_nimbos_without_links_trigger", kCreateNimbosWithoutLinksTrigger},
    {"trigger", "delete_nimboslinks_trigger", kCreateNimboLinksTrigger},
    {"table", "users", kCreateUsers},
    {"table", "usages", kCreateUsages},
    {"table", "overlays", kCreateOverlays},
    {"table", "nimboViews", kCreateNimboViews},
};

// "CREATE TABLE x" -> "CREATE TABLE IF NOT EXISTS x" (likewise for indexes and triggers).
std::string ifNotExists(const SchemaObject& object) {
    // For the version table the head "CREATE TABLE " is 13 characters long, so the text from
    // position 13, "version (ver INTEGER)", is put behind "CREATE TABLE IF NOT EXISTS ".
    std::string sql = object.sql;
    std::string head = std::string("CREATE ") + (std::string(object.type) == "table"   ? "TABLE "
                                                 : std::string(object.type) == "index" ? "INDEX "
                                                                                       : "TRIGGER ");
    return head + "IF NOT EXISTS " + sql.substr(head.size());
}

// The statements of the steps that need no more than fixed SQL; empty for the steps with code of their own.
const std::vector<std::vector<const char*>>& simpleSteps() {
    // The index is the version a step starts from: entry 5 leads from version 5 to 6. Entry 0 is a
    // placeholder, and 7, 8 and 10 are handled in runUpgradeStep(). Each new schema version needs
    // an entry here, even an empty one, because the lookup is not bounds-checked. Step 16 spells
    // out the overlays table of its time instead of using kCreateOverlays, since steps 18, 20 and
    // 25 add status, width, height and loops and would fail on existing columns. Steps 12 and 21
    // clear orphans before their trigger takes over.
    static const std::vector<std::vector<const char*>> steps = {
        {},
        /* 1 */
        {"ALTER TABLE happenings ADD owner TEXT;", "ALTER TABLE happenings ADD name TEXT;",
         "DROP INDEX happeningLatitudeIndex;", "DROP INDEX happeningLongitudeIndex;",
         "CREATE INDEX happeningLatitudeIndex ON happenings (latitude)",
         "CREATE INDEX happeningLongitudeIndex ON happenings (longitude)"},
        /* 2 */
        {"DROP TABLE usages;", "CREATE TABLE usages ( eventType INTEGER,eventData TEXT,augLinkId TEXT,eventTime "
                               "DOUBLE,PRIMARY KEY (augLinkId, eventTime) )"},
        /* 3 */
        {"ALTER TABLE channels ADD description TEXT;", "ALTER TABLE channels ADD count INTEGER;",
         "ALTER TABLE channels ADD distanceToNearestHappening DOUBLE;", "ALTER TABLE channels ADD isPrivate INTEGER;"},
        /* 4 */
        {"ALTER TABLE happenings ADD superChannel INTEGER DEFAULT 0",
         "UPDATE happenings SET superChannel=1 WHERE owner NOT IN (SELECT userName FROM users)"},
        /* 5 */ {"ALTER TABLE channels ADD rating FLOAT DEFAULT 0"},
        /* 6 */ {"ALTER TABLE channels ADD isDefaultChannel INTEGER DEFAULT 0"},
        /* 7 */ {},
        /* 8 */ {},
        /* 9 */ {"ALTER TABLE usages ADD latitude DOUBLE", "ALTER TABLE usages ADD longitude DOUBLE"},
        /* 10 */ {},
        /* 11 */
        {"ALTER TABLE usages ADD eventClass INTEGER DEFAULT 0", "ALTER TABLE usages ADD repeatCount INTEGER DEFAULT 1"},
        /* 12 */
        {"DELETE FROM nimbos WHERE nimboId NOT IN (SELECT nimboId FROM nimboLinks);",
         kCreateNimbosWithoutLinksTrigger},
        /* 13 */ {"ALTER TABLE usages ADD bundleVersion TEXT"},
        /* 14 */ {"ALTER TABLE channels ADD rankRecommended INTEGER DEFAULT 0"},
        /* 15 */ {kCreateChannelRanksTrigger},
        /* 16 */
        {"DROP TABLE IF EXISTS overlays;",
         "CREATE TABLE overlays ( uid TEXT PRIMARY KEY,revisionId TEXT,name TEXT,imageData BLOB,type "
         "INTEGER,augDataURL TEXT,placeholder INTEGER,ignoreGravity INTEGER,fixToPlane INTEGER,initialRotation "
         "DOUBLE)"},
        /* 17 */
        {"ALTER TABLE nimbos ADD firstCreatedTime DOUBLE DEFAULT 0",
         "ALTER TABLE nimbos ADD lastUpdatedTime DOUBLE DEFAULT 0"},
        /* 18 */ {"ALTER TABLE overlays ADD status INTEGER DEFAULT 0"},
        /* 19 */ {"DELETE FROM overlays"},
        /* 20 */
        {"ALTER TABLE overlays ADD width INTEGER DEFAULT 0", "ALTER TABLE overlays ADD height INTEGER DEFAULT 0"},
        /* 21 */
        {"DELETE FROM nimboLinks WHERE nimboId NOT IN (SELECT nimboId FROM nimbos);", kCreateNimboLinksTrigger},
        /* 22 */ {kCreateNimboViews},
        /* 23 */
        {"ALTER TABLE channels ADD creationTime DOUBLE DEFAULT 0",
         "ALTER TABLE channels ADD updateTime DOUBLE DEFAULT 0"},
        /* 24 */ {"ALTER TABLE nimbos ADD syncNumber INTEGER DEFAULT 0"},
        /* 25 */ {"ALTER TABLE overlays ADD loops INTEGER DEFAULT 1"},
        /* 26 */ {"ALTER TABLE nimbos ADD superNimboTimeStamp DOUBLE DEFAULT 0"},
        /* 27 */ {"ALTER TABLE nimbos ADD ratingPrompt INTEGER DEFAULT 0"},
    };
    return steps;
}

// The check comes before the dereference because getString() yields no text for a NULL. A missing
// column and a NULL both come out as an empty value.
QXSQLFieldPointer textOrNull(const QXSQLRecord& record, const std::string& column) {
    if (!record.fieldExists(column) || record.fieldIsNull(column))
        return QXSQLField::fieldWithValue(QXSQLValue{});
    return QXSQLField::fieldWithString(*record.getString(column));
}

// Takes a callable instead of a finished field so that the typed getter runs only once the column
// is known to hold a value. Evaluated earlier, a NULL would already have been turned into a
// number.
template <class Make>
QXSQLFieldPointer nullOr(const QXSQLRecord& record, const std::string& column, Make make) {
    if (!record.fieldExists(column) || record.fieldIsNull(column))
        return QXSQLField::fieldWithValue(QXSQLValue{});
    return make();
}

// Passes on the row's own field, so text, numbers and blobs can go through one loop without a
// getter for each type. A NULL needs no special case here, only a missing column does.
QXSQLFieldPointer columnOrNull(const QXSQLRecord& record, const std::string& column) {
    if (!record.fieldExists(column))
        return QXSQLField::fieldWithValue(QXSQLValue{});
    return record.fieldNamed(column);
}

} // namespace

// Tells a brand-new file from one with content. ensureLatestSchemaVersion() asks this before a
// reset, so that an empty file is not copied. A failed query raises instead of passing for an
// empty file.
bool LMDatabase::hasUserTables() {
    auto records = connection().executeSelect("SELECT count(*) AS count FROM sqlite_master WHERE type='table';");
    if (!records || records->count() != 1)
        QXContext::raiseNameFormat(QX_WHERE, kSqlStepException, "Selecting count failed");
    return records->recordAtIndex(0)->getInt64("count") > 0;
}

// Uses SQLite's online backup rather than a file copy, so committed pages that are still in a
// write-ahead log are included. An existing target is replaced only after the new copy is complete
// and flushed. Returns false on any failure, and the caller then leaves the schema alone.
bool LMDatabase::copyToBackup(const std::string& target) {
    // Written under a temporary name and renamed, so that a copy interrupted half-way never stands as the backup.
    std::string temporary = target + ".partial";
    std::error_code ignored;
    // A leftover from an interrupted run must not be opened as the destination.
    std::filesystem::remove(temporary, ignored);
    sqlite3* destination = nullptr;
    bool copied = false;
    if (sqlite3_open_v2(temporary.c_str(), &destination, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
        SQLITE_OK) {
        if (sqlite3_backup* backup = sqlite3_backup_init(destination, "main", connection().database(), "main")) {
            // -1 copies all remaining pages in one call. Anything but SQLITE_DONE, such as a busy
            // source, counts as failure.
            int rc = sqlite3_backup_step(backup, -1);
            copied = rc == SQLITE_DONE && sqlite3_backup_finish(backup) == SQLITE_OK;
            // A backup must be finished exactly once. After SQLITE_DONE the expression above has
            // already done it, so this covers the other results.
            if (rc != SQLITE_DONE)
                sqlite3_backup_finish(backup);
        }
    }
    // Stands outside the open check because SQLite usually hands out a handle even when opening
    // fails, and that handle must be closed too. Closing comes before the flush below so that the
    // connection has finished with the file.
    if (destination && sqlite3_close(destination) != SQLITE_OK)
        copied = false;
    if (copied) {
        // Flushes the contents to disk before the rename. Otherwise a power loss could leave the
        // final name on a file whose data never arrived. A second descriptor will do, since fsync
        // works on the file.
        FILE* file = std::fopen(temporary.c_str(), "rb");
        copied = file && ::fsync(fileno(file)) == 0;
        if (file)
            std::fclose(file);
    }
    // The temporary name differs only by a suffix, so both lie in the same directory and the
    // rename replaces the target in one move.
    if (copied)
        copied = std::rename(temporary.c_str(), target.c_str()) == 0;
    if (!copied) {
        std::filesystem::remove(temporary, ignored);
        QXLog(1, "LMDatabase: could not copy %s before changing its schema", m_dbFilepath.c_str());
    }
    return copied;
}

// With the error_code overload a missing or undeletable file does not throw, so a leftover copy
// cannot make a successful open fail.
void LMDatabase::deleteBackup() {
    std::error_code ignored;
    std::filesystem::remove(backupFilepath(), ignored);
}

// Returns true once the file has the current version and all listed objects. The refusals below
// record their reason in m_openFailure. Unreadable and newer files are turned away before anything
// is written.
bool LMDatabase::ensureLatestSchemaVersion() {
    try {
        std::uint32_t version = 0;
        VersionState state = readSchemaVersion(&version);
        if (state == VersionState::Unreadable) {
            // Resetting would throw away every row of a file that may only be locked or damaged for a moment.
            m_openFailure = LMDatabaseOpenFailure::UnreadableVersion;
            return false;
        }
        if (version > kSchemaVersion) {
            m_openFailure = LMDatabaseOpenFailure::NewerVersion;
            QXLog(1, "LMDatabase: %s has schema version %u, newer than %u; left untouched", m_dbFilepath.c_str(),
                  version, kSchemaVersion);
            return false;
        }
        // A file without a version, or with version 0, has no upgrade path and is rebuilt. This
        // includes a new, empty file.
        bool reset = state == VersionState::Missing || version == 0;
        // A rebuild needs a copy only if there are tables to lose, an upgrade whenever there is a
        // step to run. A file already at kSchemaVersion is not copied.
        bool keepBackup = reset ? hasUserTables() : version < kSchemaVersion;
        // The two cases use different paths because the upgrade copy is deleted at the end and the
        // reset copy is kept. The copy precedes every change, including the journal mode.
        if (keepBackup && !copyToBackup(reset ? resetCopyFilepath() : backupFilepath())) {
            m_openFailure = reset ? LMDatabaseOpenFailure::CreateFailed : LMDatabaseOpenFailure::UpgradeFailed;
            return false;
        }
        auto mode = connection().executeSelect("PRAGMA journal_mode=WAL;");
        if (!mode || mode->count() != 1 || mode->recordAtIndex(0)->getString("journal_mode") != "wal")
            QXLog(1, "LMDatabase: write-ahead logging not available for %s", m_dbFilepath.c_str());
        if (reset) {
            if (!createTables()) {
                m_openFailure = LMDatabaseOpenFailure::CreateFailed;
                return false;
            }
        } else if (version < kSchemaVersion) {
            // With write-ahead logging, NORMAL does not sync at each commit. FULL does, so a step
            // reported as committed also survives a power loss. Both ways out of the loop set it
            // back to NORMAL.
            connection().executeStatement("PRAGMA synchronous = FULL;");
            // A file at version 12 runs step 12, then 13, and so on, each committing its own
            // version number. If step 14 fails, the file stays at 14 and the next open starts
            // there.
            for (std::uint32_t from = version; from < kSchemaVersion; ++from) {
                if (!upgradeSchemaVersion(from)) {
                    // Later steps rest on this one: stop here; the committed steps stay and the next open resumes.
                    connection().executeStatement("PRAGMA synchronous = NORMAL;");
                    m_openFailure = LMDatabaseOpenFailure::UpgradeFailed;
                    return false;
                }
            }
            connection().executeStatement("PRAGMA synchronous = NORMAL;");
        }
        // Also runs for files already at the current version, so an object that has gone missing
        // is restored on the next open. After createTables() it finds nothing to do.
        if (!createMissingSchemaObjects()) {
            m_openFailure = LMDatabaseOpenFailure::UpgradeFailed;
            return false;
        }
        // An upgrade's copy is needed until the upgrade is through (also one left by a process killed after its
        // last step); the copy of a reset file holds rows the new schema no longer has, and stays.
        deleteBackup();
        return true;
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
        return false;
    }
}

// Drops and recreates each table of the current schema in one transaction, so the old content
// disappears only if the whole new schema is committed. Tables with other names are left in the
// file. Rows worth keeping must have been copied beforehand.
bool LMDatabase::createTables() {
    // Outside the try block, because without a begun transaction there is nothing to roll back.
    if (!beginTransactionName(nullptr, "Create Tables"))
        return false;
    try {
        auto run = [this](const std::string& sql) {
            executeOrRaise(QX_WHERE, sql, std::nullopt, kSqlExecStatementException, "Failed to execute " + sql);
        };
        run("DROP TABLE IF EXISTS version;");
        run(kCreateVersion);
        // The version table has just been recreated, so there are no old rows to remove first,
        // unlike in upgradeSchemaVersion(). The number becomes visible only together with the
        // tables created below.
        if (!setVersionTo(kSchemaVersion))
            QXContext::raiseNameFormat(QX_WHERE, kApplicationStateException,
                                       "Failed in adding current schema version row %i", kSchemaVersion);
        // Dropping a table removes its own indexes, but index names are unique in the whole
        // database. These drops also free a name held by an index on another table.
        run("DROP INDEX IF EXISTS channelNameIndex;");
        run("DROP INDEX IF EXISTS channelCreatorUidIndex;");
        run("DROP INDEX IF EXISTS channelSubscriptionChangeIndex;");
        run("DROP INDEX IF EXISTS channelSubscriptionComboIndex;");
        run("DROP TABLE IF EXISTS channels;");
        run(kCreateChannels);
        for (const char* sql : kCreateChannelIndexes)
            run(sql);
        run("DROP INDEX IF EXISTS channelRankIndex;");
        run("DROP TABLE IF EXISTS channelRanks;");
        run(kCreateChannelRanks);
        run(kCreateChannelRankIndex);
        run("DROP TRIGGER IF EXISTS delete_channelranks_trigger");
        run(kCreateChannelRanksTrigger);
        run("DROP TABLE IF EXISTS nimbos;");
        run(kCreateNimbos);
        run("DROP TABLE IF EXISTS nimboLinks");
        run(kCreateNimboLinks);
        // Both triggers come after both tables, because CREATE TRIGGER needs the table it is
        // attached to.
        run("DROP TRIGGER IF EXISTS delete_nimbos_without_links_trigger");
        run(kCreateNimbosWithoutLinksTrigger);
        run("DROP TRIGGER IF EXISTS delete_nimboslinks_trigger");
        run(kCreateNimboLinksTrigger);
        run("DROP TABLE IF EXISTS users;");
        run(kCreateUsers);
        run("DROP TABLE IF EXISTS usages;");
        run(kCreateUsages);
        run("DROP TABLE IF EXISTS overlays;");
        run(kCreateOverlays);
        run("DROP TABLE IF EXISTS nimboViews;");
        run(kCreateNimboViews);
        if (!commitTransaction())
            QXContext::raiseNameFormat(QX_WHERE, kSqlExecStatementException, "Failed to commit the new schema");
        QXLog(0, "Created schema version %i", kSchemaVersion);
        return true;
    } catch (const platform::Exception& e) {
        rollbackTransaction();
        QXContext::handleExceptionException(QX_WHERE, e);
        return false;
    }
}

// Compares type and name with sqlite_master and creates what is absent. Contents and columns of
// existing tables are not examined, so a changed definition reaches old files only through an
// upgrade step.
bool LMDatabase::createMissingSchemaObjects() {
    auto present = connection().executeSelect("SELECT type, name FROM sqlite_master;");
    if (!present)
        return false;
    // Filled in the order of kSchemaObjects, which puts a table ahead of its indexes and triggers.
    // If a table is missing, these are missing too and follow it.
    std::vector<const SchemaObject*> missing;
    for (const auto& object : kSchemaObjects) {
        bool found = false;
        for (const auto& row : *present)
            found = found || (row->getString("type") == object.type && row->getString("name") == object.name);
        if (!found)
            missing.push_back(&object);
    }
    // The usual open ends here without starting a write transaction.
    if (missing.empty())
        return true;
    if (!beginTransactionName(nullptr, "Schema Repair"))
        return false;
    try {
        for (const SchemaObject* object : missing) {
            // IF NOT EXISTS keeps the repair from failing over an object that was created after
            // the query above.
            std::string sql = ifNotExists(*object);
            executeOrRaise(QX_WHERE, sql, std::nullopt, kSqlExecStatementException, "Failed to execute " + sql);
        }
        if (!commitTransaction())
            QXContext::raiseNameFormat(QX_WHERE, kSqlExecStatementException, "Failed to commit the schema repair");
        return true;
    } catch (const platform::Exception& e) {
        rollbackTransaction();
        QXContext::handleExceptionException(QX_WHERE, e);
        return false;
    }
}

// Runs the step from version to version + 1. SQLite rolls back table definitions like rows, so a
// failed step leaves neither half-changed tables nor its temporary table behind. Exceptions of the
// platform type end here as false, which lets the caller restore its synchronous setting.
bool LMDatabase::upgradeSchemaVersion(std::uint32_t version) {
    if (!beginTransactionName(nullptr, "Schema Upgrade"))
        return false;
    try {
        runUpgradeStep(version);
        // The version moves with the step's changes or not at all.
        if (!removeAllVersions() || !setVersionTo(version + 1))
            QXContext::raiseNameFormat(QX_WHERE, kSqlExecStatementException,
                                       "Failed to write schema version %u after upgrade", version + 1);
        if (!commitTransaction())
            QXContext::raiseNameFormat(QX_WHERE, kSqlExecStatementException, "Failed to commit upgrade from %u",
                                       version);
        QXLog(0, "Upgraded schema from %u to %u", version, version + 1);
        return true;
    } catch (const platform::Exception& e) {
        rollbackTransaction();
        QXContext::handleExceptionException(QX_WHERE, e);
        return false;
    }
}

void LMDatabase::runUpgradeStep(std::uint32_t version) {
    // Keeps the unchecked lookup below within the steps. Version 0 is refused because such files
    // are rebuilt, not upgraded.
    if (version < 1 || version >= kSchemaVersion)
        QXContext::raiseNameFormat(QX_WHERE, kLMDatabaseException,
                                   "Cannot upgrade schema version %i, no upgrade path defined", version);
    auto run = [this](const std::string& sql, const QXSQLParameters& parameters = std::nullopt) {
        executeOrRaise(QX_WHERE, sql, parameters, kSqlExecStatementException, "Failed to execute " + sql);
    };
    for (const char* sql : simpleSteps()[version])
        run(sql);
    if (version == 7) {
        run("ALTER TABLE usages ADD userName TEXT");
        run("ALTER TABLE usages ADD userId TEXT");
        // Existing events carry no user, so they are credited to the first local user found.
        // Without one, both new columns stay NULL. The UPDATE has no WHERE and thus covers every
        // stored event.
        auto users = selectOrRaise(QX_WHERE, "SELECT uuid, userName from users WHERE isLocal>0;", std::nullopt);
        if (users->count() > 0) {
            const auto& user = *users->recordAtIndex(0);
            if (user.fieldExists("uuid") && user.fieldExists("userName"))
                run("UPDATE usages SET userId=?, userName=?;",
                    std::vector<QXSQLFieldPointer>{textOrNull(user, "uuid"), textOrNull(user, "userName")});
        }
    } else if (version == 8) {
        // SQLite cannot add a primary key column with ALTER TABLE, so the table is rebuilt by way
        // of a temporary one.
        run(std::string("CREATE TEMPORARY TABLE usages_temp ") + kUsagesWithEventId);
        auto rows = selectOrRaise(QX_WHERE, "SELECT * FROM usages;", std::nullopt);
        for (const auto& row : *rows) {
            // augLinkId loses its column and moves into the JSON text: a row with augLinkId a1
            // gets {"augLinkId":"a1"}, a row without one gets {}.
            nlohmann::json data = nlohmann::json::object();
            if (row->fieldExists("augLinkId") && !row->fieldIsNull("augLinkId"))
                data["augLinkId"] = *row->getString("augLinkId");
            // eventId is left out so that SQLite numbers the rows itself.
            run("INSERT INTO usages_temp (eventType, eventData, eventTime, userName, userId) VALUES (?,?,?,?,?);",
                std::vector<QXSQLFieldPointer>{
                    // A missing type or time stays NULL rather than becoming 0.
                    nullOr(*row, "eventType",
                           [&] { return QXSQLField::fieldWithInt64(static_cast<std::int32_t>(row->getInt64("eventType"))); }),
                    QXSQLField::fieldWithString(data.dump()),
                    nullOr(*row, "eventTime", [&] { return QXSQLField::fieldWithDouble(row->getDouble("eventTime")); }),
                    textOrNull(*row, "userName"), textOrNull(*row, "userId")});
        }
        run("DROP TABLE usages;");
        run(std::string("CREATE TABLE usages ") + kUsagesWithEventId);
        // SELECT * is possible because both tables are built from kUsagesWithEventId and so have
        // the same columns in the same order. The new ids are carried over unchanged.
        run("INSERT INTO usages SELECT * FROM usages_temp;");
        run("DROP TABLE usages_temp;");
    } else if (version == 10) {
        // Spells out the nimbos table as this step needs it. Using kCreateNimbos would make steps
        // 17, 24, 26 and 27 fail when they add their columns.
        run("CREATE TABLE nimbos ( nimboId TEXT PRIMARY KEY,revisionId TEXT,worldId TEXT,worldRevId TEXT,channelId "
            "TEXT,latitude DOUBLE,longitude DOUBLE,thumbnailData BLOB,owner TEXT,name TEXT,superChannel INTEGER "
            "DEFAULT 0)");
        run(kCreateNimboLinks);
        auto rows = selectOrRaise(QX_WHERE, "SELECT * FROM happenings;", std::nullopt);
        for (const auto& row : *rows) {
            auto id = textOrNull(*row, "happeningId");
            // The id comes first and the ten columns of the loop follow, matching the eleven
            // placeholders. The order here and in the INSERT must be changed together.
            std::vector<QXSQLFieldPointer> values{id};
            for (const char* column : {"revisionId", "worldId", "worldRevId", "channelId", "latitude", "longitude",
                                       "thumbnailData", "owner", "name", "superChannel"})
                values.push_back(columnOrNull(*row, column));
            run("INSERT INTO nimbos (nimboId, revisionId, worldId, worldRevId, channelId, latitude, longitude, "
                "thumbnailData, owner, name, superChannel) VALUES (?,?,?,?,?,?,?,?,?,?,?);",
                values);
            // Each former happening becomes a nimbo linked under its own id. Without this row,
            // step 12 would delete the nimbo as one without links.
            run("INSERT INTO nimboLinks (nimboId, linkId) VALUES (?,?);", std::vector<QXSQLFieldPointer>{id, id});
        }
        // Done last, after all rows have been copied. There is no IF EXISTS, so a missing index
        // fails the step and rolls the copying back.
        run("DROP INDEX happeningLatitudeIndex;");
        run("DROP INDEX happeningLongitudeIndex;");
        run("DROP TABLE happenings;");
    }
}
