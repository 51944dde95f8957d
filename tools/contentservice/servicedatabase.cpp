/*
 * Wraps one SQLite connection and its prepared statements, turning failed opens, prepares and
 * steps into std::runtime_error. A statement is prepared on construction, bound, stepped while its
 * columns are read, then reset for reuse or finalized on destruction. It keeps a reference to its
 * database for error texts, so the database must outlive it.
 */
#include "tools/contentservice/servicedatabase.h"

#include <sqlite3.h>
#include <stdexcept>

namespace lumora::contentservice {

ServiceDatabase::ServiceDatabase(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails; its message must be copied before
        // the close frees it.
        const std::string message = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        throw std::runtime_error("cannot open the service database " + path + ": " + message);
    }
    sqlite3_busy_timeout(m_db, 2000);
}

// With close_v2, a connection that still has unfinalized statements lingers until the last is
// finalized.
ServiceDatabase::~ServiceDatabase() { sqlite3_close_v2(m_db); }

void ServiceDatabase::exec(const std::string& sql) {
    // The mutex is recursive, so a caller already holding lock() can call this.
    auto guard = lock();
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("SQL error: " + message);
    }
}

int64_t ServiceDatabase::changes() const { return sqlite3_changes(m_db); }

std::string ServiceDatabase::errorMessage() const { return sqlite3_errmsg(m_db); }

Statement::Statement(ServiceDatabase& database, const std::string& sql) : m_database(database) {
    // On failure SQLite leaves m_statement null, so nothing leaks although the destructor won't
    // run after the throw.
    if (sqlite3_prepare_v2(database.handle(), sql.c_str(), -1, &m_statement, nullptr) != SQLITE_OK)
        throw std::runtime_error("SQL error: " + database.errorMessage() + " in " + sql);
}

Statement::~Statement() { sqlite3_finalize(m_statement); }

Statement& Statement::bind(int index, const std::string& text) {
    // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string
    // may be passed.
    sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind(int index, int64_t value) {
    sqlite3_bind_int64(m_statement, index, value);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    sqlite3_bind_double(m_statement, index, value);
    return *this;
}

Statement& Statement::bindBlob(int index, const std::vector<uint8_t>& bytes) {
    // A null pointer would bind NULL, so an empty vector passes "" with size 0 and is stored as a
    // zero-length blob.
    sqlite3_bind_blob(m_statement, index, bytes.empty() ? "" : static_cast<const void*>(bytes.data()),
                      static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bindNull(int index) {
    sqlite3_bind_null(m_statement, index);
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw std::runtime_error("SQL error: " + m_database.errorMessage());
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(m_statement);
    // sqlite3_reset alone keeps the old values; after this, parameters not bound again are NULL.
    sqlite3_clear_bindings(m_statement);
}

bool Statement::isNull(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
    const auto* p = sqlite3_column_text(m_statement, column);
    // NULL also reads as an empty string; isNull tells them apart.
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(m_statement, column))
             : std::string();
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(m_statement, column); }

double Statement::real(int column) const { return sqlite3_column_double(m_statement, column); }

std::vector<uint8_t> Statement::blob(int column) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(m_statement, column));
    const int n = sqlite3_column_bytes(m_statement, column);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

} // namespace lumora::contentservice
