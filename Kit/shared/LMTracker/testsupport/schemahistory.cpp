/*
 * Builds SQLite files laid out as at a given schema version, fills them with repeatable rows, and
 * works out what an upgrade must leave in them. The version ranges in history() and objects()
 * drive this: writeDatabaseAtVersion creates what existed at a version, and expectedAfterUpgrade
 * pairs the surviving tables and columns with digests of the old rows. Those digests are read from
 * the old file, so expectedAfterUpgrade has to run before that file is upgraded. schemaListing and
 * contentHash describe a whole file, so that two files can be compared.
 */
#include "Kit/shared/LMTracker/testsupport/schemahistory.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace lmtest {
namespace {

// An end that no schema version may reach: the range checks test version < until, so versions have
// to stay below it.
constexpr std::uint32_t kNever = 1000;

// A column is never dropped within one Table entry; a table that loses columns gets a new entry
// with its own range.
struct Column {
    const char* name;
    const char* declaration;
    // The default of 1 means "as long as the table": in nimbos, which starts at 11, a column
    // without a number is there from 11 on.
    std::uint32_t since = 1;
};

// Exists in versions since <= v < until. A name may occur in several entries if their ranges do
// not overlap: usages has 1 to 2, 3 to 8 and 9 onwards, so version 3 picks the second shape and
// just one CREATE TABLE runs.
struct Table {
    const char* name;
    std::uint32_t since;
    std::uint32_t until; // first version without it
    std::vector<Column> columns;
    // Starts with a comma when present, because it is appended straight after the last column.
    const char* constraints = ""; // table constraints after the columns
};

// An index or trigger with the same half-open range as a table. Its range has to lie within that
// of the table it is created on, or the CREATE fails; the happenings indexes therefore end at 11
// with their table.
struct Object {
    const char* sql;
    std::uint32_t since;
    std::uint32_t until;
};

// The tables as each version had them: a column added by the upgrade from version N exists from N + 1 on.
const std::vector<Table>& history() {
    // Order matters here: tables are created in list order and columns in the order given, which
    // is also the order of the values in a digest. The list is static, so the Column pointers from
    // columnsAt stay valid for the whole run.
    static const std::vector<Table> tables = {
        {"version", 1, kNever, {{"ver", "INTEGER"}}},
        {"channels",
         1,
         kNever,
         {{"channelId", "TEXT PRIMARY KEY"},
          {"name", "TEXT"},
          {"revId", "TEXT"},
          {"iconImageData", "BLOB"},
          {"creatorUid", "TEXT"},
          {"creatorName", "TEXT"},
          {"latitude", "DOUBLE"},
          {"longitude", "DOUBLE"},
          {"isSubscribed", "INTEGER"},
          {"toBeSubscribed", "INTEGER"},
          {"isMyChannel", "INTEGER"},
          {"description", "TEXT", 4},
          {"count", "INTEGER", 4},
          {"distanceToNearestHappening", "DOUBLE", 4},
          {"isPrivate", "INTEGER", 4},
          {"rating", "FLOAT DEFAULT 0", 6},
          {"isDefaultChannel", "INTEGER DEFAULT 0", 7},
          {"rankRecommended", "INTEGER DEFAULT 0", 15},
          {"creationTime", "DOUBLE DEFAULT 0", 24},
          {"updateTime", "DOUBLE DEFAULT 0", 24}}},
        {"users",
         1,
         kNever,
         {{"uuid", "TEXT PRIMARY KEY"},
          {"userName", "TEXT"},
          {"displayName", "TEXT"},
          {"revision", "TEXT"},
          {"avatarImageDataBlob", "BLOB"},
          {"latitude", "DOUBLE"},
          {"longitude", "DOUBLE"},
          {"isLocal", "INTEGER"},
          {"email", "TEXT"}}},
        {"usages", 1, 3, {{"eventType", "INTEGER"}, {"eventData", "TEXT"}, {"eventTime", "DOUBLE"}}},
        {"usages",
         3,
         9,
         {{"eventType", "INTEGER"},
          {"eventData", "TEXT"},
          {"augLinkId", "TEXT"},
          {"eventTime", "DOUBLE"},
          {"userName", "TEXT", 8},
          {"userId", "TEXT", 8}},
         ",PRIMARY KEY (augLinkId, eventTime)"},
        {"usages",
         9,
         kNever,
         {{"eventType", "INTEGER"},
          {"eventData", "TEXT"},
          {"eventTime", "DOUBLE"},
          {"userName", "TEXT"},
          {"userId", "TEXT"},
          {"eventId", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"latitude", "DOUBLE", 10},
          {"longitude", "DOUBLE", 10},
          {"eventClass", "INTEGER DEFAULT 0", 12},
          {"repeatCount", "INTEGER DEFAULT 1", 12},
          {"bundleVersion", "TEXT", 14}}},
        {"happenings",
         1,
         11,
         {{"happeningId", "TEXT PRIMARY KEY"},
          {"revisionId", "TEXT"},
          {"worldId", "TEXT"},
          {"worldRevId", "TEXT"},
          {"channelId", "TEXT"},
          {"latitude", "DOUBLE"},
          {"longitude", "DOUBLE"},
          {"thumbnailData", "BLOB"},
          {"owner", "TEXT", 2},
          {"name", "TEXT", 2},
          {"superChannel", "INTEGER DEFAULT 0", 5}}},
        {"nimbos",
         11,
         kNever,
         {{"nimboId", "TEXT PRIMARY KEY"},
          {"revisionId", "TEXT"},
          {"worldId", "TEXT"},
          {"worldRevId", "TEXT"},
          {"channelId", "TEXT"},
          {"latitude", "DOUBLE"},
          {"longitude", "DOUBLE"},
          {"thumbnailData", "BLOB"},
          {"owner", "TEXT"},
          {"name", "TEXT"},
          {"superChannel", "INTEGER DEFAULT 0"},
          {"firstCreatedTime", "DOUBLE DEFAULT 0", 18},
          {"lastUpdatedTime", "DOUBLE DEFAULT 0", 18},
          {"syncNumber", "INTEGER DEFAULT 0", 25},
          {"superNimboTimeStamp", "DOUBLE DEFAULT 0", 27},
          {"ratingPrompt", "INTEGER DEFAULT 0", 28}}},
        {"nimboLinks", 11, kNever, {{"nimboId", "TEXT"}, {"linkId", "TEXT"}}, ",PRIMARY KEY(nimboId, linkId)"},
        {"overlays",
         17,
         kNever,
         {{"uid", "TEXT PRIMARY KEY"},
          {"revisionId", "TEXT"},
          {"name", "TEXT"},
          {"imageData", "BLOB"},
          {"type", "INTEGER"},
          {"augDataURL", "TEXT"},
          {"placeholder", "INTEGER"},
          {"ignoreGravity", "INTEGER"},
          {"fixToPlane", "INTEGER"},
          {"initialRotation", "DOUBLE"},
          {"status", "INTEGER DEFAULT 0", 19},
          {"width", "INTEGER DEFAULT 0", 21},
          {"height", "INTEGER DEFAULT 0", 21},
          {"loops", "INTEGER DEFAULT 1", 26}}},
        {"nimboViews",
         23,
         kNever,
         {{"nimboId", "TEXT PRIMARY KEY"}, {"viewCount", "INTEGER"}, {"lastViewedTime", "DOUBLE"}}},
        {"channelRanks",
         28,
         kNever,
         {{"kind", "INTEGER NOT NULL"}, {"channelId", "TEXT NOT NULL"}, {"rank", "INTEGER NOT NULL"}},
         ",PRIMARY KEY (kind, channelId)"},
    };
    return tables;
}

const std::vector<Object>& objects() {
    static const std::vector<Object> list = {
        {"CREATE INDEX channelNameIndex ON channels (name)", 1, kNever},
        {"CREATE INDEX channelCreatorUidIndex ON channels (creatorUid)", 1, kNever},
        {"CREATE INDEX channelSubscriptionChangeIndex ON channels (toBeSubscribed)", 1, kNever},
        {"CREATE INDEX channelSubscriptionComboIndex ON channels (isSubscribed,toBeSubscribed)", 1, kNever},
        {"CREATE INDEX happeningLatitudeIndex ON happenings (latitude)", 1, 11},
        {"CREATE INDEX happeningLongitudeIndex ON happenings (longitude)", 1, 11},
        {"CREATE INDEX channelRankIndex ON channelRanks (rank)", 28, kNever},
        {"CREATE TRIGGER delete_nimbos_without_links_trigger AFTER DELETE ON nimboLinks BEGIN DELETE FROM nimbos "
         "WHERE nimboId NOT IN (SELECT nimboId FROM nimboLinks);END",
         13, kNever},
        {"CREATE TRIGGER delete_nimboslinks_trigger AFTER DELETE ON nimbos BEGIN DELETE FROM nimboLinks WHERE nimboId "
         "= OLD.nimboId;END",
         22, kNever},
        {"CREATE TRIGGER delete_channelranks_trigger AFTER DELETE ON channels BEGIN DELETE FROM channelRanks WHERE "
         "channelId = OLD.channelId;END",
         16, kNever},
    };
    return list;
}

// Returns pointers into table.columns, so the table must outlive the result. For channels at
// version 5 it gives the eleven original columns and the four from version 4, but not rating,
// which starts at 6.
std::vector<const Column*> columnsAt(const Table& table, std::uint32_t version) {
    std::vector<const Column*> columns;
    for (const auto& column : table.columns)
        if (column.since <= version)
            columns.push_back(&column);
    return columns;
}

// Owns one connection; a null handle means that opening failed. It must not be copied, since both
// copies would close the same handle.
struct Database {
    sqlite3* handle = nullptr;
    explicit Database(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
        if (sqlite3_open_v2(path.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
            // SQLite usually hands back a handle even when opening fails, and it has to be closed
            // too. Clearing it afterwards keeps the destructor from closing it again; closing null
            // does nothing.
            sqlite3_close(handle);
            handle = nullptr;
        }
    }
    ~Database() { sqlite3_close(handle); }
};

// Two lowercase digits for each byte, high half first: the bytes 0x07 0xc3 give "07c3".
std::string hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The digest is 32 bytes, so the result has 64 characters.
std::string sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    return hex(digest, size);
}

// A value with its storage class, so that 1, 1.0, '1' and NULL all differ.
std::string canonicalValue(sqlite3_stmt* statement, int column) {
    // Large enough for both number formats: a 64-bit integer takes at most 20 characters and %.17g
    // at most 24, plus the prefix letter.
    char buffer[64];
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        std::snprintf(buffer, sizeof buffer, "i%lld", static_cast<long long>(sqlite3_column_int64(statement, column)));
        return buffer;
    case SQLITE_FLOAT:
        // Seventeen significant digits tell any two different doubles apart, so a value that
        // changed slightly in an upgrade changes the digest.
        std::snprintf(buffer, sizeof buffer, "r%.17g", sqlite3_column_double(statement, column));
        return buffer;
    case SQLITE_TEXT: {
        std::string text(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        // The length in bytes comes first, so a separator inside the text cannot be taken for the
        // end of the value: "a|b" becomes "t3:a|b".
        return "t" + std::to_string(text.size()) + ":" + text;
    }
    case SQLITE_BLOB: {
        auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
        // An empty blob gives just "b" and so differs from NULL, which gives "n".
        return "b" + hex(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }
    default: return "n";
    }
}

// Runs SQL that returns nothing of interest. error may be null here, but fillTable and the open
// check in writeDatabaseAtVersion write through it without asking, so callers of
// writeDatabaseAtVersion have to pass a string.
bool execute(sqlite3* handle, const std::string& sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    if (error)
        *error = sql + ": " + (message ? message : "?");
    // SQLite allocated the message, so its own free function has to release it; null is accepted.
    sqlite3_free(message);
    return false;
}

// Deterministic values; text carries quotes and SQL so that nothing is ever pasted into a statement unbound.
void bindValue(sqlite3_stmt* statement, int slot, const Table& table, const Column& column, int row) {
    std::string name = column.name;
    std::string declaration = column.declaration;
    std::string tableName = table.name;
    // Looks at the column's own declaration only; a composite key in the table constraints is not
    // seen, which is why augLinkId is named separately below.
    bool key = declaration.find("PRIMARY KEY") != std::string::npos;
    // Has to return before the key branch: that would bind text, which an INTEGER PRIMARY KEY
    // column refuses. Ids run from 1.
    if (name == "eventId") {
        sqlite3_bind_int64(statement, slot, row + 1);
        return;
    }
    // Row 0 is the one local user. Its userName is "name-0", the name that the even rows get as
    // owner.
    if (name == "isLocal") {
        sqlite3_bind_int64(statement, slot, row == 0 ? 1 : 0);
        return;
    }
    std::string text;
    // Keys are built from the row number and so are unique within a table. A happening gets the
    // same "nimbo-4" as a nimbo would, so its key already fits the nimbos table after an upgrade.
    // Other tables use their own name, as in "overlays-4".
    if (key || name == "augLinkId" || name == "nimboId" || name == "channelId")
        text = (tableName == "happenings" || tableName == "nimbos" || tableName == "nimboViews" ||
                        tableName == "nimboLinks"
                    ? "nimbo-"
                : tableName == "users" ? "user-"
                                       : std::string(tableName) + "-") +
               std::to_string(row);
    if (name == "augLinkId")
        text = "link-" + std::to_string(row);
    // Points at a channel that exists: row 4 gets "channels-1". As row % 3 is never above row, the
    // channel is there for any row count, provided that all tables get the same number of rows.
    if (name == "channelId" && tableName != "channels")
        text = "channels-" + std::to_string(row % 3);
    if (name == "userName")
        text = "name-" + std::to_string(row);
    // Even rows belong to the local user; row 3 gets stranger's "3", with both kinds of quote in
    // the value.
    if (name == "owner")
        text = row % 2 == 0 ? "name-0" : "stranger's \"" + std::to_string(row) + "\"";
    if (!text.empty()) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once. The string is gone when this
        // function returns, before the statement is stepped.
        sqlite3_bind_text(statement, slot, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return;
    }
    // Now and then a NULL in an ordinary column.
    if ((row + slot) % 7 == 3) {
        sqlite3_bind_null(statement, slot);
        return;
    }
    // rfind with position 0 is a test for the beginning, so declarations with a default, such as
    // "FLOAT DEFAULT 0", still find their type.
    if (declaration.rfind("TEXT", 0) == 0) {
        text = name + " " + std::to_string(row) + " O'Neil \"q\" '); DROP TABLE channels; -- \xc3\xa4";
        sqlite3_bind_text(statement, slot, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    } else if (declaration.rfind("BLOB", 0) == 0) {
        // Row 7 gives three bytes of value 7, a zero byte and the column name. The zero byte shows
        // up any copying that stops at the end of a C string.
        std::string bytes(static_cast<std::size_t>(row % 5 + 1), static_cast<char>(row));
        bytes += std::string(1, '\0') + name;
        sqlite3_bind_blob(statement, slot, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    } else if (declaration.rfind("DOUBLE", 0) == 0 || declaration.rfind("FLOAT", 0) == 0) {
        // Steps of an eighth are exact in binary, so no rounding enters the digest: row 2 in slot
        // 6 gives 0.25 + 9 - 40 = -30.75.
        sqlite3_bind_double(statement, slot, row * 0.125 + slot * 1.5 - 40.0);
    } else {
        // Row 2 in slot 5 gives 11; neighbouring columns get different numbers, so swapped columns
        // are noticed.
        sqlite3_bind_int64(statement, slot, row * 3 + slot);
    }
}

// Prepares one INSERT and reuses it for each row. The statement is finalized on every way out
// after a successful prepare, because a connection with an open statement cannot be closed by
// sqlite3_close.
bool fillTable(sqlite3* handle, const Table& table, std::uint32_t version, int rows, std::string* error) {
    auto columns = columnsAt(table, version);
    std::string names, marks;
    for (const Column* column : columns) {
        names += (names.empty() ? "" : ",") + std::string(column->name);
        marks += marks.empty() ? "?" : ",?";
    }
    std::string sql = "INSERT INTO " + std::string(table.name) + " (" + names + ") VALUES (" + marks + ")";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        *error = sql + ": " + sqlite3_errmsg(handle);
        return false;
    }
    for (int row = 0; row < rows; ++row) {
        int slot = 1;
        // Slots count from 1 and follow the order in which the names were joined above.
        for (const Column* column : columns)
            bindValue(statement, slot++, table, *column, row);
        if (sqlite3_step(statement) != SQLITE_DONE) {
            *error = sql + ": " + sqlite3_errmsg(handle);
            sqlite3_finalize(statement);
            return false;
        }
        // A reset keeps the old bindings, which does no harm because bindValue binds each slot
        // anew, NULL included.
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    return true;
}

} // namespace

// Columns come in creation order, tables sorted by name. The version ranges let at most one entry
// per name through, so two shapes of usages are never merged.
std::map<std::string, std::vector<std::string>> tablesAtVersion(std::uint32_t version) {
    std::map<std::string, std::vector<std::string>> tables;
    for (const auto& table : history()) {
        if (table.since > version || version >= table.until)
            continue;
        auto& names = tables[table.name];
        for (const Column* column : columnsAt(table, version))
            names.push_back(column->name);
    }
    return tables;
}

// Everything runs in one transaction. An early return closes the connection without a COMMIT, and
// SQLite then rolls the work back, so a failed call leaves no half-built schema.
bool writeDatabaseAtVersion(const std::string& path, std::uint32_t version, int rowsPerTable, std::string* error) {
    // Any file left at this path has to go first, or CREATE TABLE would meet tables that already
    // exist. A missing file is no error.
    std::remove(path.c_str());
    Database database(path);
    if (!database.handle) {
        *error = "cannot create " + path;
        return false;
    }
    sqlite3* handle = database.handle;
    if (!execute(handle, "BEGIN", error))
        return false;
    for (const auto& table : history()) {
        if (table.since > version || version >= table.until)
            continue;
        std::string sql = "CREATE TABLE " + std::string(table.name) + " (";
        bool first = true;
        for (const Column* column : columnsAt(table, version)) {
            sql += (first ? "" : ",") + std::string(column->name) + " " + column->declaration;
            first = false;
        }
        // For usages at version 3 this ends in "eventTime DOUBLE,PRIMARY KEY (augLinkId,
        // eventTime))".
        sql += std::string(table.constraints) + ")";
        if (!execute(handle, sql, error))
            return false;
        if (std::string(table.name) == "version") {
            if (!execute(handle, "INSERT INTO version (ver) VALUES (" + std::to_string(version) + ")", error))
                return false;
        } else if (std::string(table.name) == "nimboLinks") {
            // Every nimbo has its own id as a link; every other one has a second link.
            for (int row = 0; row < rowsPerTable; ++row) {
                std::string id = "nimbo-" + std::to_string(row);
                // Names no columns, so it relies on nimboId and linkId being the whole table in
                // this order. Pasting the id is possible because it holds only letters, digits and
                // hyphens. Three rows make five links: nimbo-0 and nimbo-2 have two each, nimbo-1
                // has one.
                std::string sql = "INSERT INTO nimboLinks VALUES ('" + id + "','" + id + "')";
                if (row % 2 == 0)
                    sql += ",('" + id + "','" + id + "-b')";
                if (!execute(handle, sql, error))
                    return false;
            }
        } else if (std::string(table.name) != "channelRanks") {
            // channelRanks is left empty: its columns are NOT NULL, and bindValue would give the
            // first one a NULL in row 2.
            if (!fillTable(handle, table, version, rowsPerTable, error))
                return false;
        }
    }
    // Comes after all tables, since each index or trigger needs its table to be there.
    for (const auto& object : objects())
        if (object.since <= version && version < object.until && !execute(handle, object.sql, error))
            return false;
    return execute(handle, "COMMIT", error);
}

// Hashes the values of the chosen columns, not their names, so a renamed column gives the same
// digest if the columns are listed in the same order. The names are pasted into the SQL and must
// need no quoting. A column may be listed twice.
TableDigest digestTable(const std::string& path, const std::string& table, const std::vector<std::string>& columns) {
    Database database(path, SQLITE_OPEN_READWRITE);
    TableDigest digest;
    // Stays -1 if the file cannot be opened or the query cannot be prepared, for instance because
    // a column is missing. This differs from 0, the count of an empty table.
    digest.count = -1;
    if (!database.handle)
        return digest;
    std::string list;
    for (const auto& column : columns)
        list += (list.empty() ? "" : ",") + column;
    // With no columns asked for, the query still returns one line per row, so the digest then
    // depends on the row count alone.
    if (list.empty())
        list = "1";
    std::string sql = "SELECT " + list + " FROM " + table;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database.handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        return digest;
    std::vector<std::string> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int column = 0; column < static_cast<int>(columns.size()); ++column)
            row += canonicalValue(statement, column) + "|";
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    // Sorting removes the influence of storage order, while equal rows are kept and still count.
    std::sort(rows.begin(), rows.end());
    std::string all;
    for (const auto& row : rows)
        all += row + "\n";
    digest.count = static_cast<std::int64_t>(rows.size());
    digest.hash = sha256(all);
    return digest;
}

// Describes each table with the columns that have to survive. Columns that the upgrade adds are
// left out, so their new values are not compared.
std::vector<ExpectedTable> expectedAfterUpgrade(const std::string& oldPath, std::uint32_t version) {
    std::vector<ExpectedTable> expected;
    // Names no columns, so comparing such a table comes down to its having no rows.
    auto empty = [](const std::string& table) {
        return ExpectedTable{table, {}, TableDigest{0, sha256("")}};
    };
    auto current = tablesAtVersion(kCurrentVersion);
    for (const auto& [table, columns] : tablesAtVersion(version)) {
        if (table == "version")
            continue;
        if (table == "happenings") {
            // The upgrade from 10 turns each happening into a nimbo with one link of its own id.
            std::vector<std::string> oldColumns = columns, newColumns = columns;
            // Only the name changes, not the position, so digesting the old columns gives the
            // value expected of the renamed ones.
            std::replace(newColumns.begin(), newColumns.end(), std::string("happeningId"), std::string("nimboId"));
            expected.push_back({"nimbos", newColumns, digestTable(oldPath, "happenings", oldColumns)});
            // Selecting happeningId twice yields the pair expected in nimboLinks: the first row
            // reads "t7:nimbo-0|t7:nimbo-0|".
            expected.push_back(
                {"nimboLinks", {"nimboId", "linkId"}, digestTable(oldPath, "happenings", {"happeningId", "happeningId"})});
        } else if (table == "usages" && version <= 2) {
            // The upgrade from 2 replaces the usage table with an empty one of another shape.
            expected.push_back(empty("usages"));
        } else if (table == "usages" && version <= 8) {
            // The upgrade from 8 rebuilds the events: type, time, and the user columns that existed, are kept.
            std::vector<std::string> kept = {"eventType", "eventTime"};
            // Up to version 7 the old table has no user columns, and asking for them would make
            // digestTable return a count of -1.
            if (version == 8) {
                kept.push_back("userName");
                kept.push_back("userId");
            }
            expected.push_back({"usages", kept, digestTable(oldPath, "usages", kept)});
        } else if (table == "overlays" && version <= 19) {
            // The upgrade from 19 empties the overlay table (a cache that the next sync fills).
            expected.push_back(empty("overlays"));
        } else {
            // The columns found both in the old version and in the current one, in the old order.
            std::vector<std::string> kept;
            for (const auto& column : columns)
                if (std::find(current[table].begin(), current[table].end(), column) != current[table].end())
                    kept.push_back(column);
            expected.push_back({table, kept, digestTable(oldPath, table, kept)});
        }
    }
    // A file from before the current version is expected to end up with a channelRanks table
    // without rows.
    if (version < kCurrentVersion)
        expected.push_back(empty("channelRanks"));
    return expected;
}

// One line per table, index or trigger, sorted by type and name so that creation order does not
// matter, then the version. The stored CREATE text is included, so two tables with the same
// columns but differently written SQL give different listings. Returns an empty string if the file
// cannot be opened.
std::string schemaListing(const std::string& path) {
    Database database(path, SQLITE_OPEN_READWRITE);
    if (!database.handle)
        return "";
    std::string listing;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(database.handle,
                       "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY "
                       "type, name",
                       -1, &statement, nullptr);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        for (int column = 0; column < 4; ++column) {
            auto* text = sqlite3_column_text(statement, column);
            // A null pointer cannot be made into a std::string, so a NULL column is written as
            // nothing between the bars.
            listing += std::string(text ? reinterpret_cast<const char*>(text) : "") + (column < 3 ? "|" : "\n");
        }
    }
    sqlite3_finalize(statement);
    statement = nullptr;
    // group_concat joins all rows of the table, so a second version row would show, as in
    // "version=27,28". Without a row it yields NULL and the line is left out.
    sqlite3_prepare_v2(database.handle, "SELECT group_concat(ver) FROM version", -1, &statement, nullptr);
    if (statement && sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
        listing += "version=" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + "\n";
    sqlite3_finalize(statement);
    return listing;
}

// Combines the schema listing with a digest of each table, version included. Row order has no
// influence, but column order has, because the columns are read in table order. Missing files give
// an empty string.
std::string contentHash(const std::string& path) {
    std::string all = schemaListing(path);
    Database database(path, SQLITE_OPEN_READWRITE);
    if (!database.handle)
        return "";
    std::vector<std::string> tables;
    sqlite3_stmt* statement = nullptr;
    // Unlike schemaListing, this keeps SQLite's own tables, so the AUTOINCREMENT counter behind
    // eventId counts as content.
    sqlite3_prepare_v2(database.handle, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1,
                       &statement, nullptr);
    while (statement && sqlite3_step(statement) == SQLITE_ROW)
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    for (const auto& table : tables) {
        std::vector<std::string> columns;
        std::string sql = "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid";
        sqlite3_prepare_v2(database.handle, sql.c_str(), -1, &statement, nullptr);
        while (statement && sqlite3_step(statement) == SQLITE_ROW)
            columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        // Opens a second connection while this one is still open; both only read, so they do not
        // block each other.
        auto digest = digestTable(path, table, columns);
        all += table + ":" + std::to_string(digest.count) + ":" + digest.hash + "\n";
    }
    return sha256(all);
}

} // namespace lmtest
