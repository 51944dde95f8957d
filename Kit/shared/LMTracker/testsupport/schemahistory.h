#pragma once
// The local database's schema at every version from 1 to 28, described column by column with the version each
// appeared in, independently of the upgrade code; files at any version filled with deterministic rows; and a
// per-table count and content hash to check that an upgrade kept every row.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lmtest {

constexpr std::uint32_t kOldestVersion = 1;
constexpr std::uint32_t kCurrentVersion = 28;

struct TableDigest {
    std::int64_t count = 0;
    std::string hash; // hex SHA-256 over the selected columns of every row, in a canonical order
    bool operator==(const TableDigest&) const = default;
};

// The tables of the schema at the version, with their columns (names, in creation order).
std::map<std::string, std::vector<std::string>> tablesAtVersion(std::uint32_t version);

// Writes a new database file at the version: its tables, indexes and triggers, the version row and rowsPerTable
// rows in every table (one local user; every nimbo or happening with links). Returns false when a statement
// failed (message in *error).
bool writeDatabaseAtVersion(const std::string& path, std::uint32_t version, int rowsPerTable, std::string* error);

// Count and hash of the named columns of a table (every row). A missing table digests as count -1.
TableDigest digestTable(const std::string& path, const std::string& table, const std::vector<std::string>& columns);

// What an upgrade from the version must leave in each current table: the digest of the columns that existed at
// that version and are carried over unchanged (renamed where the table was renamed), computed on the old file.
// Tables whose rows an upgrade step replaces or empties by design are described in the comments of the .cpp.
struct ExpectedTable {
    std::string table;                // table in the current schema
    std::vector<std::string> columns; // columns compared, by their current name
    TableDigest digest;               // digest of the old file's rows under those columns
};
std::vector<ExpectedTable> expectedAfterUpgrade(const std::string& oldPath, std::uint32_t version);

// One hash over the whole file: the schema listing and every row of every table.
std::string contentHash(const std::string& path);

// "type|name|tbl_name|sql" of every schema object, sorted, one a line; then "version=N".
std::string schemaListing(const std::string& path);

} // namespace lmtest
