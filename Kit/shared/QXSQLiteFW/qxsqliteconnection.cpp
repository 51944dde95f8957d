/*
 * Runs SQL on one SQLite file and turns result rows into records of typed fields. An execute call
 * gets a prepared statement, cached by its SQL text, binds the parameters, steps it and passes it
 * to afterRun, which readies it for reuse or discards it. Inner steps raise; the outer methods
 * catch, hand the exception to QXContext and return false or null. m_statementLock guards the
 * database handle and the cache, m_operationLock is held by one thread for its whole transaction,
 * and m_stateMutex guards the details of that transaction. A transaction takes m_operationLock
 * before m_statementLock.
 */
#include "Kit/shared/QXSQLiteFW/qxsqliteconnection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <typeinfo>

#include "platform/foundation/clock.h"

const char* const QXSQLiteConnectionException = "QXSQLiteConnection Exception";

namespace {

// A cancelled step; raised and handled as the connection's exception, then the transaction is abandoned.
bool isCancellation(const platform::Exception& e) {
    // Both parts must match, because the other failures of this connection are raised under the
    // same name with a different reason.
    return e.name() == QXSQLiteConnectionException && e.reason() == QXThreadCancelledException;
}

// sqlite3_errmsg describes the latest call on the handle, so read it before making another call
// there.
const char* errorMessage(sqlite3* database) { return database ? sqlite3_errmsg(database) : "no database"; }

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// QXSQLiteStatement

QXSQLiteStatement::QXSQLiteStatement(QXSQLiteConnection* connection, std::string sql)
    : m_connection(connection), m_sql(std::move(sql)) {}

// Does nothing more if the cache or a failed run has already finalized the handle.
QXSQLiteStatement::~QXSQLiteStatement() { finalizeStatement(); }

// prepare reports failure only by leaving the handle null, which is turned into a null result
// here, so a statement returned from here starts with a usable handle.
std::shared_ptr<QXSQLiteStatement> QXSQLiteStatement::statementWithConnectionSql(QXSQLiteConnection* connection,
                                                                                 std::string sql) {
    auto statement = std::make_shared<QXSQLiteStatement>(connection, std::move(sql));
    statement->prepare();
    return statement->m_statement ? statement : nullptr;
}

// The tail pointer is null, so only the first statement of the text is compiled: of "DELETE FROM
// a; DELETE FROM b" the second part would never run.
void QXSQLiteStatement::prepare() {
    sqlite3* database = m_connection ? m_connection->database() : nullptr;
    if (!database || sqlite3_prepare_v2(database, m_sql.c_str(), -1, &m_statement, nullptr) != SQLITE_OK) {
        if (m_statement)
            sqlite3_finalize(m_statement);
        m_statement = nullptr;
        QXLog(0, "Failed to prepare statement {%s} with message '%s'", m_sql.c_str(), errorMessage(database));
    }
}

// Rewinds the statement for another run but keeps its bound values; afterRun clears those as well.
void QXSQLiteStatement::reset() {
    if (m_statement)
        sqlite3_reset(m_statement);
}

void QXSQLiteStatement::finalizeStatement() {
    if (m_statement) {
        sqlite3_finalize(m_statement);
        // Cleared so that a second call does nothing: afterRun, the cache and the destructor can
        // each reach the same statement.
        m_statement = nullptr;
    }
}

std::string QXSQLiteStatement::description() const {
    return QXFormat("QXSQLiteStatement sql=%s, useCount=%i", m_sql.c_str(), static_cast<int>(m_useCount));
}

// ---------------------------------------------------------------------------------------------------------------
// QXSQLiteConnection: opening and closing

QXSQLiteConnection::QXSQLiteConnection(std::string databasePath) : m_databasePath(std::move(databasePath)) {
    // Nothing is opened yet; until open() succeeds, preparing a statement fails.
    m_statements.reserve(kStatementCacheCapacity);
}

// Only a transaction of the destroying thread is rolled back, since a mutex may be unlocked only
// by the thread that locked it.
QXSQLiteConnection::~QXSQLiteConnection() {
    if (ownsTransaction())
        abandonTransaction(); // its lock must not die held
    close();
}

// Checks or creates the file with plain system calls first, then lets SQLite open it by path.
// Returns true at once when already open; on failure the exception is handled here, m_database
// stays null and the result is false.
bool QXSQLiteConnection::open() {
    std::lock_guard<std::recursive_mutex> lock(m_statementLock);
    if (m_database)
        return true;
    sqlite3* database = nullptr;
    try {
        // The file is never reached through a symbolic link (which could put it outside its folder), is a
        // regular file, and is created readable by the user alone whatever the umask.
        int fd = ::open(m_databasePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // ENOENT also covers a missing folder, so the folders are made first. An error there is
        // ignored because the create call that follows then fails and reports its own reason.
        if (fd < 0 && errno == ENOENT) {
            auto parent = std::filesystem::path(m_databasePath).parent_path();
            std::error_code ignored;
            if (!parent.empty())
                std::filesystem::create_directories(parent, ignored);
            // O_EXCL makes this call create the file or fail. If another process created it in the
            // meantime, errno is EEXIST and the file is opened like an existing one.
            fd = ::open(m_databasePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            // The umask can take bits away from the mode given to open: with 0277 the file would
            // get 0400. fchmod sets the exact mode.
            if (fd >= 0)
                ::fchmod(fd, 0600);
            else if (errno != EEXIST)
                QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException,
                                           "Failed to create empty file for database with error: %s",
                                           std::strerror(errno));
            else
                fd = ::open(m_databasePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }
        // errno still belongs to the last open call here. ELOOP is what O_NOFOLLOW gives when the
        // final path component is a symbolic link.
        if (fd < 0)
            QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException, "Failed to open database file %s: %s",
                                       m_databasePath.c_str(),
                                       errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
        // fstat looks at the file behind the descriptor, not at the path again. O_NONBLOCK above
        // kept the open from waiting if the path names a pipe without a writer.
        struct stat status {};
        const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
        ::close(fd);
        // Raised only after the descriptor is closed, so the failure leaks nothing.
        if (!regular)
            QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException,
                                       "Failed to open database file %s: not a regular file", m_databasePath.c_str());
        // The value 2 means SQLite was built for multi-threaded use without a mutex per
        // connection. Then m_statementLock alone keeps threads apart on this handle, so each new
        // use of m_database must hold it. Otherwise SQLite's own full mutex is asked for as well.
        bool multiThread = sqlite3_threadsafe() == 2;
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | (multiThread ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX);
        QXLog(0, multiThread ? "sqlite3_open_v2 called with multi-threading enabled"
                             : "sqlite3_open_v2 called with single-threading enabled");
        QXLog(0, "Database startup, sqlite3 version %s [%i], %s, file %s", SQLITE_VERSION, SQLITE_VERSION_NUMBER,
              multiThread ? "multi-threading support" : "no multi-threading support", m_databasePath.c_str());
        // SQLite usually hands out a handle even when opening fails. It supplies the message here
        // and is closed in the catch block.
        if (sqlite3_open_v2(m_databasePath.c_str(), &database, flags, nullptr) != SQLITE_OK)
            QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException,
                                       "Failed to open database with message '%s'", errorMessage(database));
        // A writer in another connection is waited for rather than failing at once.
        sqlite3_busy_timeout(database, kBusyTimeoutMilliseconds);
        // Lets a cancelled transaction stop inside a long step, not only between steps.
        sqlite3_progress_handler(database, 1000, &QXSQLiteConnection::progressHandler, this);
        // Published last, after the timeout and the handler are set. The handler keeps the address
        // of this object, so the connection must not move while it is open.
        m_database = database;
        return true;
    } catch (const platform::Exception& e) {
        if (database)
            sqlite3_close(database);
        m_database = nullptr;
        QXContext::handleExceptionException(QX_WHERE, e);
        return false;
    }
}

void QXSQLiteConnection::close() {
    std::lock_guard<std::recursive_mutex> lock(m_statementLock);
    if (!m_database)
        return;
    try {
        // Must come first: sqlite3_close refuses with SQLITE_BUSY while a prepared statement is
        // still alive.
        clearCachedStatements();
        // On failure m_database stays set, so the connection still counts as open and close() can
        // be tried again.
        if (sqlite3_close(m_database) != SQLITE_OK)
            QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException,
                                       "Failed to close database with message '%s'", errorMessage(m_database));
        m_database = nullptr;
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Statement cache

std::shared_ptr<QXSQLiteStatement> QXSQLiteConnection::getStatementForSQL(const std::string& sql) {
    // The result may be the cached statement that other callers with the same text also get. Keep
    // m_statementLock from this call until afterRun, as the execute methods do, or two runs would
    // share one set of bindings.
    std::lock_guard<std::recursive_mutex> lock(m_statementLock);
    std::shared_ptr<QXSQLiteStatement> statement;
    try {
        if (m_useCache) {
            // The key is the exact text, so the same query with different spacing is prepared and
            // cached separately.
            auto it = m_statements.find(sql);
            if (it != m_statements.end()) {
                // Moves the entry to the front as the most recently used. splice relinks the list
                // node, so the iterator stored in m_statements stays valid.
                m_cacheOrder.splice(m_cacheOrder.begin(), m_cacheOrder, it->second);
                statement = *it->second;
                statement->incrementUseCount();
                return statement;
            }
        }
        statement = QXSQLiteStatement::statementWithConnectionSql(this, sql);
        if (!statement)
            QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException,
                                       "Failed to prepare statement {%s} with message '%s'", sql.c_str(),
                                       errorMessage(m_database));
        if (m_useCache)
            addStatementToCache(statement);
        statement->incrementUseCount();
        return statement;
    } catch (const platform::Exception& e) {
        // The statement may already be in the cache; callers get null and must not run it.
        if (statement)
            statement->finalizeStatement();
        QXContext::handleExceptionException(QX_WHERE, e);
        return nullptr;
    }
}

// m_cacheOrder owns the statements with the latest first, and m_statements maps SQL text to a
// position in that list. Both must change together.
void QXSQLiteConnection::addStatementToCache(const std::shared_ptr<QXSQLiteStatement>& statement) {
    std::lock_guard<std::recursive_mutex> lock(m_statementLock);
    auto it = m_statements.find(statement->sql());
    // Without this an older statement with the same text would stay in the list with no map entry
    // leading to it.
    if (it != m_statements.end())
        removeStatementFromCache(*it->second);
    m_cacheOrder.push_front(statement);
    m_statements[statement->sql()] = m_cacheOrder.begin();
    while (m_cacheOrder.size() > kStatementCacheCapacity) {
        // Copied, not referenced: the removal erases the list node, and this pointer keeps the
        // statement alive until it is done.
        auto oldest = m_cacheOrder.back();
        removeStatementFromCache(oldest);
    }
}

// Finalizes the statement even if it is not cached; anyone still holding it is left without a
// handle. The identity check below keeps a different statement cached under the same text.
void QXSQLiteConnection::removeStatementFromCache(const std::shared_ptr<QXSQLiteStatement>& statement) {
    std::lock_guard<std::recursive_mutex> lock(m_statementLock);
    statement->finalizeStatement();
    auto it = m_statements.find(statement->sql());
    if (it != m_statements.end() && *it->second == statement) {
        m_cacheOrder.erase(it->second);
        m_statements.erase(it);
    }
}

void QXSQLiteConnection::clearCachedStatements() {
    std::lock_guard<std::recursive_mutex> lock(m_statementLock);
    // Dropping the pointers alone would not do: a caller may still hold one, and its live handle
    // would make sqlite3_close fail.
    for (auto& statement : m_cacheOrder)
        statement->finalizeStatement();
    m_cacheOrder.clear();
    m_statements.clear();
}

std::size_t QXSQLiteConnection::cachedStatementCount() const {
    // The method is const but locking changes the mutex, hence the cast.
    std::lock_guard<std::recursive_mutex> lock(const_cast<std::recursive_mutex&>(m_statementLock));
    return m_cacheOrder.size();
}

// ---------------------------------------------------------------------------------------------------------------
// Binding and running

bool QXSQLiteConnection::bindParametersToStatement(const QXSQLParameters& parameters, QXSQLiteStatement& statement) {
    // Values are matched by position, and their number must equal the statement's count exactly.
    // No list and an empty list are both accepted for SQL without placeholders.
    try {
        sqlite3_stmt* handle = statement.statement();
        // SQLite returns the highest parameter index, not the number of question marks: "a=?1 OR
        // b=?1" counts as one.
        int count = handle ? sqlite3_bind_parameter_count(handle) : 0;
        if (!parameters) {
            // Unbound placeholders would run as NULL: refused.
            if (count >= 1)
                QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException, "Expecting %i parameters", count);
            return true;
        }
        if (static_cast<std::size_t>(count) != parameters->size())
            QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException,
                                       "Expecting %i parameters but only %i were provided", count,
                                       static_cast<int>(parameters->size()));
        for (std::size_t i = 0; i < parameters->size(); ++i) {
            const QXSQLField* field = (*parameters)[i].get();
            // SQLite numbers parameters from 1, so element 0 goes to slot 1.
            int slot = static_cast<int>(i) + 1;
            if (!field)
                QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException, "Parameter %i is nil", slot);
            // typeid gives the exact class of the object. A class derived from one of those below
            // would match no branch and be refused as unknown until it gets its own.
            const std::type_info& type = typeid(*field);
            int rc;
            // Tested before the class, so a typed field marked NULL binds NULL whatever its raw
            // value is, and the plain base field made for nil is accepted too.
            if (field->isNull()) {
                rc = sqlite3_bind_null(handle, slot);
            } else if (type == typeid(QXSQLFieldBlob)) {
                const auto& data = static_cast<const QXSQLFieldBlob*>(field)->rawValue();
                static const char empty = 0; // a null pointer would bind NULL instead of an empty blob
                // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the field may change or
                // go away before the step.
                rc = sqlite3_bind_blob64(handle, slot, data.empty() ? &empty : static_cast<const void*>(data.data()),
                                         data.size(), SQLITE_TRANSIENT);
            } else if (type == typeid(QXSQLFieldDateTime)) {
                // A date is stored as plain seconds, so reading it back gives a number field, not
                // a date field.
                rc = sqlite3_bind_double(handle, slot, static_cast<const QXSQLFieldDateTime*>(field)->rawValue());
            } else if (type == typeid(QXSQLFieldDouble)) {
                rc = sqlite3_bind_double(handle, slot, static_cast<const QXSQLFieldDouble*>(field)->rawValue());
            } else if (type == typeid(QXSQLFieldFloat)) {
                // Widened to double without rounding back: 0.1f is stored as about
                // 0.100000001490116.
                rc = sqlite3_bind_double(handle, slot, static_cast<const QXSQLFieldFloat*>(field)->rawValue());
            } else if (type == typeid(QXSQLFieldInt8)) {
                rc = sqlite3_bind_int64(handle, slot, static_cast<const QXSQLFieldInt8*>(field)->rawValue());
            } else if (type == typeid(QXSQLFieldInt16)) {
                // The raw value is unsigned, so a short of -2, held as 65534, is stored as 65534.
                rc = sqlite3_bind_int64(handle, slot, static_cast<const QXSQLFieldInt16*>(field)->rawValue());
            } else if (type == typeid(QXSQLFieldInt32)) {
                // 64-bit, so that unsigned values from 2^31 up keep their sign.
                rc = sqlite3_bind_int64(handle, slot, static_cast<const QXSQLFieldInt32*>(field)->rawValue());
            } else if (type == typeid(QXSQLFieldInt64)) {
                rc = sqlite3_bind_int64(handle, slot, static_cast<const QXSQLFieldInt64*>(field)->rawValue());
            } else if (type == typeid(QXSQLFieldString)) {
                // With its length, so that text holding a zero character is kept whole.
                const auto& text = static_cast<const QXSQLFieldString*>(field)->rawValue();
                // data() of a string is never null, so empty text is bound as empty text and not
                // as NULL.
                rc = sqlite3_bind_text64(handle, slot, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
                QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException, "Unknown QXSQLField class: %s",
                                           field->className());
            }
            if (rc != SQLITE_OK)
                QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException, "Failed to bind parameter %i: %s",
                                           slot, sqlite3_errstr(rc));
        }
        return true;
    } catch (const platform::Exception& e) {
        // Earlier slots may already be bound at this point. The caller reacts to false by raising,
        // and its catch block discards the statement.
        QXContext::handleExceptionException(QX_WHERE, e);
        return false;
    }
}

// Returns SQLite's result code for the caller to judge and raises only for a cancellation. The
// retry count belongs to the caller and covers a whole run: with a limit of 3, a select that was
// busy twice before its first row has one retry left.
int QXSQLiteConnection::stepWithRetries(QXSQLiteStatement& statement, std::uint32_t& retries) {
    for (;;) {
        if (isCancelled())
            QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException, "%s", QXThreadCancelledException);
        int rc = sqlite3_step(statement.statement());
        // Each SQLITE_BUSY may already include the wait set by the busy timeout, so retries add to
        // that time. A limit of 0 turns them off.
        if (rc == SQLITE_BUSY && m_numberOfRetries != 0 && retries < m_numberOfRetries) {
            ++retries;
            usleep(20);
            continue;
        }
        // The progress handler stops a long step with SQLITE_INTERRUPT. It becomes a cancellation
        // only if the operation really is cancelled; otherwise the code is returned as an ordinary
        // error.
        if (rc == SQLITE_INTERRUPT && isCancelled())
            QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException, "%s", QXThreadCancelledException);
        return rc;
    }
}

// Ends a run and must follow each one, with m_statementLock still held. After a failure the
// statement may be half bound or stopped midway, so it is thrown away and the next call with that
// SQL prepares a new one.
void QXSQLiteConnection::afterRun(const std::shared_ptr<QXSQLiteStatement>& statement, bool failed) {
    if (failed) {
        if (m_useCache)
            removeStatementFromCache(statement);
        else
            statement->finalizeStatement();
        return;
    }
    // Reset and unbound, so that no value of this run reaches the next one.
    if (sqlite3_stmt* handle = statement->statement()) {
        sqlite3_reset(handle);
        // sqlite3_reset leaves the bindings in place, so they need this separate call.
        sqlite3_clear_bindings(handle);
    }
}

void QXSQLiteConnection::prepareStatementWithParameters(const std::string& sql, const QXSQLParameters& parameters,
                                                        std::shared_ptr<QXSQLiteStatement>& statement) {
    // Handed out through the reference before binding starts, so that if binding raises, the
    // caller's catch block can still see the statement and discard it.
    statement = getStatementForSQL(sql);
    if (!statement)
        QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException,
                                   "Failed to create statement with SQL {%s} with message '%s'", sql.c_str(),
                                   errorMessage(m_database));
    if (!bindParametersToStatement(parameters, *statement))
        QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException, "Failed to bind %s with message '%s'",
                                   statement->description().c_str(), errorMessage(m_database));
}

// Succeeds only on SQLITE_DONE. A statement that yields a row counts as failed, so SQL that
// returns rows belongs in executeSelectWithParameters.
bool QXSQLiteConnection::executeStatementWithParameters(const std::string& sql, const QXSQLParameters& parameters) {
    bool cancelled = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_statementLock);
        std::shared_ptr<QXSQLiteStatement> statement;
        try {
            prepareStatementWithParameters(sql, parameters, statement);
            std::uint32_t retries = 0;
            // One step runs a statement without result rows to its end.
            int rc = stepWithRetries(*statement, retries);
            if (rc != SQLITE_DONE)
                QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException,
                                           "Unable to execute: sqlite3_step error: %i, %s", rc,
                                           errorMessage(m_database));
            afterRun(statement, false);
            return true;
        } catch (const platform::Exception& e) {
            if (statement)
                afterRun(statement, true);
            cancelled = isCancellation(e);
            QXContext::handleExceptionException(QX_WHERE, e);
        }
    }
    // Runs after the block has released m_statementLock; finishTransaction takes that lock itself.
    // It does nothing if this thread has no transaction open. Otherwise the transaction is over,
    // and a later commit by the caller returns false.
    if (cancelled)
        abandonTransaction();
    return false;
}

// Reads all rows into memory. No match gives an empty set, while null means failure; an error
// midway also drops the rows read so far.
std::shared_ptr<QXSQLRecordSet> QXSQLiteConnection::executeSelectWithParameters(const std::string& sql,
                                                                                const QXSQLParameters& parameters) {
    bool cancelled = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_statementLock);
        std::shared_ptr<QXSQLiteStatement> statement;
        try {
            prepareStatementWithParameters(sql, parameters, statement);
            auto recordSet = QXSQLRecordSet::recordSet();
            // Declared outside the loop, so the retry limit applies to the whole query and not to
            // each row.
            std::uint32_t retries = 0;
            sqlite3_stmt* handle = statement->statement();
            for (;;) {
                int rc = stepWithRetries(*statement, retries);
                if (rc == SQLITE_DONE)
                    break;
                if (rc != SQLITE_ROW)
                    QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException,
                                               "Unable to execute: sqlite3_step error: %i, %s", rc,
                                               errorMessage(m_database));
                // Fields are stored by column name, so of two columns both named "id" only the
                // later one survives; give them different names with AS.
                auto record = QXSQLRecord::record();
                int columns = sqlite3_column_count(handle);
                for (int column = 0; column < columns; ++column) {
                    const char* columnName = sqlite3_column_name(handle, column);
                    std::optional<std::string> name;
                    if (columnName)
                        name = columnName;
                    QXSQLFieldPointer field;
                    // This is the type of the value in this row, not the declared column type, so
                    // one column can give different field classes from row to row. Integers come
                    // back as 64-bit fields whatever class was bound.
                    switch (sqlite3_column_type(handle, column)) {
                    case SQLITE_INTEGER:
                        field = QXSQLFieldInt64::fieldWithNameInt64value(name, sqlite3_column_int64(handle, column));
                        break;
                    case SQLITE_FLOAT:
                        field = QXSQLFieldDouble::fieldWithNameDoubleValue(name, sqlite3_column_double(handle, column));
                        break;
                    case SQLITE_TEXT: {
                        // The text must be fetched before its length: this call may convert the
                        // value to UTF-8, and sqlite3_column_bytes then counts the converted
                        // bytes.
                        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, column));
                        if (text) {
                            auto length = static_cast<std::size_t>(sqlite3_column_bytes(handle, column));
                            // Copied with its length, which keeps zero characters. The copy is
                            // needed because SQLite's pointer does not outlive the next step.
                            field = QXSQLFieldString::fieldWithNameStringValue(name, std::string(text, length));
                            break;
                        }
                        // Text without a pointer is treated as NULL.
                        [[fallthrough]];
                    }
                    case SQLITE_NULL:
                        field = QXSQLField::fieldWithName(name);
                        field->setIsNull(true);
                        break;
                    case SQLITE_BLOB: {
                        auto length = static_cast<std::size_t>(sqlite3_column_bytes(handle, column));
                        auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(handle, column));
                        // SQLite returns a null pointer for a blob of length 0, so that case
                        // becomes an empty blob and not a NULL field.
                        field = QXSQLFieldBlob::fieldWithNameDataValue(
                            name, bytes ? QXBytes(bytes, bytes + length) : QXBytes());
                        break;
                    }
                    default: break;
                    }
                    // Still empty if the column type matched no case above.
                    if (!field)
                        QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException,
                                                   "Unable to get field for column %i", column);
                    record->addField(field);
                }
                recordSet->addRecord(std::move(record));
            }
            afterRun(statement, false);
            return recordSet;
        } catch (const platform::Exception& e) {
            if (statement)
                afterRun(statement, true);
            cancelled = isCancellation(e);
            QXContext::handleExceptionException(QX_WHERE, e);
        }
    }
    if (cancelled)
        abandonTransaction();
    return nullptr;
}

// Gives the row id of the last successful insert on this connection by any thread, or 0 without a
// database. The lock covers this call alone, so an insert by another thread in between changes the
// answer.
std::int64_t QXSQLiteConnection::lastInsertID() {
    std::lock_guard<std::recursive_mutex> lock(m_statementLock);
    return m_database ? sqlite3_last_insert_rowid(m_database) : 0;
}

bool QXSQLiteConnection::tableExistsExists(const std::string& table, bool* exists) {
    // Set first, so the caller's variable is defined even when the query fails. The return value
    // says whether the query worked, and *exists holds the answer.
    if (exists)
        *exists = false;
    // Names are compared exactly: asking for "items" does not find a table created as "Items".
    // Views are not counted.
    auto records = executeSelectParameters("SELECT name FROM sqlite_master WHERE type='table' AND name=?;",
                                           QXSQLField::fieldWithValue(table));
    if (!records)
        return false;
    if (exists)
        *exists = records->count() > 0;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Transactions

bool QXSQLiteConnection::isCancelled() const {
    // This mutex is not recursive, so never call this with m_stateMutex held. Without an operation
    // nothing counts as cancelled.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_operation && m_operation->isCancelled();
}

// SQLite calls this during a step with the connection as its context; a nonzero result ends the
// step with SQLITE_INTERRUPT.
int QXSQLiteConnection::progressHandler(void* connection) {
    auto* self = static_cast<QXSQLiteConnection*>(connection);
    // Without this, the rollback of a cancelled operation could be interrupted by the same
    // cancellation.
    if (self->m_inTransactionControl.load())
        return 0;
    return self->isCancelled() ? 1 : 0;
}

// Returns a shared pointer, so the operation stays alive for the caller even if the transaction
// ends meanwhile.
std::shared_ptr<platform::Operation> QXSQLiteConnection::operation() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_operation;
}

std::optional<std::string> QXSQLiteConnection::operationName() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_operationName;
}

bool QXSQLiteConnection::ownsTransaction() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // The thread id remains after a transaction has ended, so the flag must be checked with it.
    return m_transactionOpen && m_transactionThread == std::this_thread::get_id();
}

// On success returns with m_operationLock held, so the same thread must later commit, end or roll
// back. Other threads that start a transaction wait at that lock; plain statements do not take it.
bool QXSQLiteConnection::startTransaction(std::shared_ptr<platform::Operation> operation, const std::string& name,
                                          const char* sql) {
    if (ownsTransaction()) {
        // A second start on the same thread would wait for itself for ever.
        try {
            // Raised and caught on the spot, so the refusal takes the same way through QXContext
            // as other failures.
            QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException, "A transaction is already open: %s",
                                       sql);
        } catch (const platform::Exception& e) {
            QXContext::handleExceptionException(QX_WHERE, e);
        }
        return false;
    }
    m_operationLock.lock();
    {
        // Written only once m_operationLock is held, so the details of another thread's running
        // transaction are not overwritten.
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_operation = std::move(operation);
        m_operationName = name;
        m_transactionOpen = true;
        m_transactionThread = std::this_thread::get_id();
    }
    beginCallTimer();
    int rc;
    {
        std::lock_guard<std::recursive_mutex> lock(m_statementLock);
        m_inTransactionControl = true;
        // Without a database the misuse code stands for the failure, which leads into the shared
        // error path below.
        rc = m_database ? sqlite3_exec(m_database, sql, nullptr, nullptr, nullptr) : SQLITE_MISUSE;
        m_inTransactionControl = false;
    }
    if (rc == SQLITE_OK)
        return true;
    try {
        QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException, "%s failed: %i, %s", sql, rc,
                                   errorMessage(m_database));
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
    }
    {
        // Cleared before the unlock; the other way round could wipe the details of the next
        // thread's transaction.
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_operation.reset();
        m_operationName.reset();
        m_transactionOpen = false;
    }
    m_operationLock.unlock();
    return false;
}

bool QXSQLiteConnection::startTransactionName(std::shared_ptr<platform::Operation> operation,
                                              const std::string& name) {
    // EXCLUSIVE takes the write lock now, so waiting for other connections happens here and not at
    // a later statement.
    return startTransaction(std::move(operation), name, "BEGIN EXCLUSIVE TRANSACTION;");
}

bool QXSQLiteConnection::startDeferredTransactionName(std::shared_ptr<platform::Operation> operation,
                                                      const std::string& name) {
    // DEFERRED takes no database lock until the first read or write, so a busy database may show
    // up only at a later statement.
    return startTransaction(std::move(operation), name, "BEGIN DEFERRED TRANSACTION;");
}

// Ends the calling thread's transaction with the given SQL. The details are cleared and
// m_operationLock is released whether or not the SQL succeeds, so after false there is nothing
// left to retry.
bool QXSQLiteConnection::finishTransaction(const char* sql, const char* kind, bool rollBackOnFailure) {
    if (!ownsTransaction())
        return false; // none open here: never started, or already rolled back after a cancellation
    bool ok;
    {
        std::lock_guard<std::recursive_mutex> lock(m_statementLock);
        m_inTransactionControl = true;
        int rc = m_database ? sqlite3_exec(m_database, sql, nullptr, nullptr, nullptr) : SQLITE_MISUSE;
        // A rollback that finds SQLite already rolled back (after an I/O error) has done its work.
        ok = rc == SQLITE_OK || (!rollBackOnFailure && m_database && sqlite3_get_autocommit(m_database));
        if (!ok) {
            // Reported before the rollback below, which would replace SQLite's error message.
            try {
                QXContext::raiseNameFormat(QX_WHERE, QXSQLiteConnectionException, "%s failed: %i, %s", sql, rc,
                                           errorMessage(m_database));
            } catch (const platform::Exception& e) {
                QXContext::handleExceptionException(QX_WHERE, e);
            }
            // A failed commit leaves the database as it was before the transaction.
            if (rollBackOnFailure && m_database && !sqlite3_get_autocommit(m_database))
                sqlite3_exec(m_database, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr);
        }
        // Lowered only now, so the rollback above is also shielded from cancellation.
        m_inTransactionControl = false;
    }
    // The timer fields have no lock of their own here and are updated while m_operationLock is
    // still held.
    endCallTimer(kind);
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_operation.reset();
        m_operationName.reset();
        m_transactionOpen = false;
    }
    m_operationLock.unlock();
    return ok;
}

bool QXSQLiteConnection::commitTransaction() { return finishTransaction("COMMIT TRANSACTION;", "commits", true); }
// SQLite treats END as another word for COMMIT, so the two differ only in the SQL text and the
// timer label.
bool QXSQLiteConnection::endTransaction() { return finishTransaction("END TRANSACTION;", "ends", true); }
bool QXSQLiteConnection::rollbackTransaction() {
    // Passes false: a failed rollback is not followed by another, and finding no transaction open
    // in SQLite counts as success.
    return finishTransaction("ROLLBACK TRANSACTION;", "rolls back", false);
}

// Same as a rollback with the result dropped, for cancelled runs and the destructor, where no
// caller could use it.
void QXSQLiteConnection::abandonTransaction() { finishTransaction("ROLLBACK TRANSACTION;", "rolls back", false); }

void QXSQLiteConnection::beginCallTimer() { m_callTime = platform::Clock::currentTime(); }

// The kind of ending is not used, so commits and rollbacks add to the same totals. The time runs
// from before BEGIN until after the closing SQL; a clock difference of 0.25 adds 250.
void QXSQLiteConnection::endCallTimer(const std::string&) {
    ++m_callCount;
    m_totalCallTime += (platform::Clock::currentTime() - m_callTime) * 1000.0;
}

// ---------------------------------------------------------------------------------------------------------------

platform::Error QXSQLiteConnection::sqlErrorCodeLocalizedDescription(const QXWhere& where, long code,
                                                                     const std::string& description) {
    return QXErrorWhere::errorDomainCodeLocalizedDescription(where, "QXSQLiteConnection", code, description);
}

void QXSQLiteConnection::raiseSqlExceptionCodeLocalizedDescription(const QXWhere& where, long code,
                                                                   const std::string& description) {
    platform::Error error = sqlErrorCodeLocalizedDescription(where, code, description);
    QXContext::raiseError(where, &error);
}

platform::Error QXSQLiteConnection::sqlErrorCodeLocalizedDescriptionFormat(const QXWhere& where, long code,
                                                                           const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The variable arguments can be read only in the function that received them, so the text is
    // built here and passed on as a finished string.
    std::string description = QXFormatV(format, arguments);
    va_end(arguments);
    return sqlErrorCodeLocalizedDescription(where, code, description);
}

void QXSQLiteConnection::raiseSqlExceptionCodeLocalizedDescriptionFormat(const QXWhere& where, long code,
                                                                         const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string description = QXFormatV(format, arguments);
    // Must come before the raise below, which leaves this function by an exception.
    va_end(arguments);
    raiseSqlExceptionCodeLocalizedDescription(where, code, description);
}

// Version of the SQLite library in use at run time, which can differ from the header's
// SQLITE_VERSION that open() logs.
std::string QXSQLiteConnection::sqliteLibVersion() { return sqlite3_libversion(); }
