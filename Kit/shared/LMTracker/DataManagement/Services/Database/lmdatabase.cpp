/*
 * Runs the lifetime of one SQLite connection and provides the checked statement calls that the
 * table methods build on. Opening connects, registers the SQL aggregate, brings the schema up to
 * date and then moves old secrets, in that order; a failure at any step closes the connection
 * again. Every later statement goes through connection(), which raises while nothing is open. The
 * execute and select helpers turn failed results into named exceptions, whereas open and the
 * version methods catch platform exceptions, log them and answer with a result.
 */
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"

#include <sqlite3.h>

#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "platform/foundation/error.h"

// A const at namespace scope is private to its source file by default. The extern declarations in
// the header give these one definition shared by all files that include it.
const char* const kLMDatabaseException = "DatabaseException";
const char* const kApplicationStateException = "kApplicationStateException";
const char* const kSqlExecStatementException = "kSqlExecStatementException";
const char* const kSqlStepException = "kSqlStepException";
const char* const kThreadCancelledException = "kThreadCancelledException";
const char* const kDatabaseOperationCancelled = "Database operation cancelled";

namespace {

// SQLite calls this once per row of a group. It hands out the state zeroed on the first call, so
// the OR starts from 0: rows 1, 4 and 4 give 5. A NULL argument reads as 0 and changes nothing.
// The state is null only when memory runs out, and the row is then skipped.
void bitwiseCombineStep(sqlite3_context* context, int, sqlite3_value** arguments) {
    auto* state = static_cast<std::int32_t*>(sqlite3_aggregate_context(context, sizeof(std::int32_t)));
    if (state)
        *state |= sqlite3_value_int(arguments[0]);
}

void bitwiseCombineFinal(sqlite3_context* context) {
    // Zero bytes: no row was stepped, and no state was allocated.
    auto* state = static_cast<std::int32_t*>(sqlite3_aggregate_context(context, 0));
    sqlite3_result_int(context, state ? *state : 0);
}

} // namespace

LMDatabase::LMDatabase(std::string filepath) : m_dbFilepath(std::move(filepath)) {}

LMDatabase::~LMDatabase() { close(); }

// The reference is valid only until close resets the pointer, so callers should use it at once and
// not keep it.
QXSQLiteConnection& LMDatabase::connection() const {
    if (!m_sqlConnection)
        QXContext::raiseNameFormat(QX_WHERE, kLMDatabaseException, "Database not initialized; cannot proceed");
    return *m_sqlConnection;
}

// Failures inside the try block are raised on purpose, even those found here, so that they share
// one path: log, make sure a reason is set, close, answer false.
bool LMDatabase::open() {
    m_openFailure = LMDatabaseOpenFailure::None;
    try {
        m_sqlConnection = QXSQLiteConnection::connectionWithDatabasePath(m_dbFilepath);
        if (!m_sqlConnection->open()) {
            m_openFailure = LMDatabaseOpenFailure::CannotOpen;
            QXContext::raiseNameFormat(QX_WHERE, kLMDatabaseException, "Database not initialized; cannot proceed");
        }
        // SQL functions belong to a connection and not to the file, so each open registers them
        // anew. Doing it before the schema work lets upgrade statements use them too.
        createCustomFunctions();
        // Open runs on the main thread: one busy wait of the connection's timeout is enough before giving up on a
        // file that another process holds locked.
        std::uint32_t retries = m_sqlConnection->numberOfRetries();
        m_sqlConnection->setNumberOfRetries(0);
        bool ready = ensureLatestSchemaVersion();
        // The schema work can reset the connection, so the pointer is checked again before the
        // normal retry count is restored for later statements.
        if (m_sqlConnection)
            m_sqlConnection->setNumberOfRetries(retries);
        if (!ready) {
            // A more specific reason set during the schema work is kept; the general one only
            // fills the gap.
            if (m_openFailure == LMDatabaseOpenFailure::None)
                m_openFailure = LMDatabaseOpenFailure::UpgradeFailed;
            QXContext::raiseNameFormat(QX_WHERE, kLMDatabaseException, "Database schema not usable: %s",
                                       m_dbFilepath.c_str());
        }
        // Passwords and tokens that older versions kept in the user defaults move into the keychain.
        LMSettings::moveLegacySecretsToKeychainForUuids(executeSelectProcessingBlock<std::string>(
            "SELECT uuid FROM users", [](const QXSQLRecord& record) { return record.getString("uuid"); }));
        return true;
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
    } catch (const std::exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
    }
    // Covers exceptions that arrive without a reason, such as a failed function registration or a
    // failed read of the users table.
    if (m_openFailure == LMDatabaseOpenFailure::None)
        m_openFailure = LMDatabaseOpenFailure::CannotOpen;
    close();
    return false;
}

// May be called repeatedly: the destructor calls it again after an explicit close. The reset is
// what makes connection() raise afterwards instead of using a closed handle.
void LMDatabase::close() {
    if (!m_sqlConnection)
        return;
    m_sqlConnection->close();
    m_sqlConnection.reset();
}

// Does nothing while no database is open, unlike the statement helpers, which would raise.
void LMDatabase::setAsynchronous() {
    if (!m_sqlConnection)
        return;
    m_sqlConnection->executeStatement("PRAGMA synchronous = NORMAL;");
}

void LMDatabase::createCustomFunctions() {
    sqlite3* handle = connection().database();
    // A null plain function together with step and final callbacks is how SQLite is told that this
    // is an aggregate; it takes one argument.
    int rc = sqlite3_create_function(handle, "bitwise_combine", 1, SQLITE_ANY, nullptr, nullptr, &bitwiseCombineStep,
                                     &bitwiseCombineFinal);
    if (rc != SQLITE_OK)
        QXContext::raiseNameFormat(QX_WHERE, kLMDatabaseException, "Failed to register bitwise_combine: %s",
                                   sqlite3_errstr(rc));
}

bool LMDatabase::beginTransactionName(std::shared_ptr<platform::Operation> operation, const std::string& name) {
    return connection().startTransactionName(std::move(operation), name);
}

bool LMDatabase::commitTransaction() { return connection().commitTransaction(); }
bool LMDatabase::rollbackTransaction() { return connection().rollbackTransaction(); }
bool LMDatabase::endTransaction() { return connection().endTransaction(); }

// Without a connection there is no operation to cancel, so the answer is false and nothing is
// raised.
bool LMDatabase::isCancelled() const { return m_sqlConnection && m_sqlConnection->isCancelled(); }

void LMDatabase::raiseIfCancelled(const QXWhere& where) const {
    if (isCancelled())
        QXContext::raiseNameFormat(where, kThreadCancelledException, "%s", kDatabaseOperationCancelled);
}

// The caller picks the exception name, so one helper serves different kinds of failure.
void LMDatabase::executeOrRaise(const QXWhere& where, const std::string& sql, const QXSQLParameters& parameters,
                                const char* exceptionName, const std::string& message) {
    // The message can contain user data such as names, so it is passed as an argument to "%s";
    // used as the format itself, a percent sign in it would be read as a placeholder.
    if (!connection().executeStatementWithParameters(sql, parameters))
        QXContext::raiseNameFormat(where, exceptionName, "%s", message.c_str());
}

std::shared_ptr<QXSQLRecordSet> LMDatabase::selectOrRaise(const QXWhere& where, const std::string& sql,
                                                          const QXSQLParameters& parameters) {
    auto records = connection().executeSelectWithParameters(sql, parameters);
    // Only a missing record set is a failure. A query that matches no row returns an empty set,
    // which callers handle as a normal result.
    if (!records)
        QXContext::raiseNameFormat(where, kSqlStepException, "Failed to execute select");
    return records;
}

// Table and condition become part of the SQL text, so callers should pass fixed strings and bind
// values through the parameters. For "users" and "uuid=?" the statement is "SELECT count(*) as
// count FROM users WHERE uuid=?".
std::int32_t LMDatabase::selectCountFromTableWhereWithParameters(const std::string& table,
                                                                 const std::optional<std::string>& condition,
                                                                 const QXSQLParameters& parameters) {
    std::string sql = "SELECT count(*) as count FROM " + table;
    if (condition)
        sql += " WHERE " + *condition;
    auto records = connection().executeSelectWithParameters(sql, parameters);
    // count(*) yields exactly one row even for an empty table, so any other number of rows means
    // the query itself failed.
    if (!records || records->count() != 1 || !records->recordAtIndex(0)->fieldExists("count"))
        QXContext::raiseNameFormat(QX_WHERE, kSqlStepException, "Selecting count failed");
    return static_cast<std::int32_t>(records->recordAtIndex(0)->getInt64("count"));
}

// ---- Version

LMDatabase::VersionState LMDatabase::readSchemaVersion(std::uint32_t* version) {
    *version = 0;
    try {
        // Looks the table up in SQLite's own catalogue first, so that a file without a version
        // table is reported as Missing and not as a failed select.
        auto tables = connection().executeSelectParameters("SELECT name FROM sqlite_master WHERE type =? AND name=?",
                                                           QXSQLField::fieldWithString("table"),
                                                           QXSQLField::fieldWithString("version"));
        if (!tables)
            QXContext::raiseNameFormat(QX_WHERE, kSqlExecStatementException, "Failed to read the schema");
        if (tables->count() != 1)
            return VersionState::Missing;
        auto rows = connection().executeSelect("SELECT ver FROM version;");
        if (!rows)
            QXContext::raiseNameFormat(QX_WHERE, kSqlExecStatementException, "Failed to select all VERSION");
        if (rows->count() >= 2)
            QXContext::raiseNameFormat(QX_WHERE, kSqlExecStatementException,
                                       "VERSION table does not contain 0 or 1 rows");
        // Runs at most once. An existing but empty table leaves the version at 0 and still counts
        // as Read.
        for (const auto& row : *rows) {
            raiseIfCancelled(QX_WHERE);
            std::int64_t value = row->getInt64("ver");
            // Checked before the cast, because a stored -1 would otherwise wrap to 4294967295 and
            // look like a very new schema.
            if (value < 0 || value > UINT32_MAX)
                QXContext::raiseNameFormat(QX_WHERE, kSqlExecStatementException, "VERSION out of range");
            *version = static_cast<std::uint32_t>(value);
        }
        return VersionState::Read;
    } catch (const platform::Exception& e) {
        *version = 0;
        // Cancellation ends here as well. Unreadable is kept apart from Missing so that a caller
        // can tell a failed read from a file that has no version table.
        QXContext::handleExceptionException(QX_WHERE, e);
        return VersionState::Unreadable;
    }
}

// Folds Missing and Unreadable into false; *version is 0 in both cases.
bool LMDatabase::selectSchemaVersion(std::uint32_t* version) {
    return readSchemaVersion(version) == VersionState::Read;
}

// Adds a row and does not replace the old one. Since readSchemaVersion rejects two or more rows,
// removeAllVersions has to run before a new version is set.
bool LMDatabase::setVersionTo(std::uint32_t version) {
    try {
        executeOrRaise(QX_WHERE, "INSERT INTO version (ver) VALUES (?);",
                       std::vector<QXSQLFieldPointer>{QXSQLField::fieldWithInt32(version)}, kSqlExecStatementException,
                       "Failed to insert VERSION with schemaVersion " + std::to_string(version));
        return true;
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
        return false;
    }
}

bool LMDatabase::removeAllVersions() {
    try {
        executeOrRaise(QX_WHERE, "DELETE FROM version;", std::nullopt, kSqlExecStatementException,
                       "Failed to delete all VERSION rows");
        return true;
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
        return false;
    }
}
