#pragma once

// One SQLite database file: opening, a cache of prepared statements, typed parameters, statements and queries
// with a bounded retry on a busy database, transactions under a lock with cancellation by their operation, and a
// count of transactions and their time.
//
// Lock order: operationLock (held for a whole transaction), then the statement lock (held for one call).

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Kit/shared/QXSQLiteFW/qxsqlfield.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/error.h"
#include "platform/foundation/operationqueue.h"

struct sqlite3;
struct sqlite3_stmt;

extern const char* const QXSQLiteConnectionException; // "QXSQLiteConnection Exception"

class QXSQLiteConnection;

// One prepared statement of a connection.
class QXSQLiteStatement {
public:
    QXSQLiteStatement(QXSQLiteConnection* connection, std::string sql);
    ~QXSQLiteStatement();
    QXSQLiteStatement(const QXSQLiteStatement&) = delete;
    QXSQLiteStatement& operator=(const QXSQLiteStatement&) = delete;
    // Null when the SQL does not prepare.
    static std::shared_ptr<QXSQLiteStatement> statementWithConnectionSql(QXSQLiteConnection* connection,
                                                                         std::string sql);

    void prepare();
    void reset();
    void finalizeStatement();
    void incrementUseCount() { ++m_useCount; }

    QXSQLiteConnection* connection() const { return m_connection; }
    sqlite3_stmt* statement() const { return m_statement; }
    const std::string& sql() const { return m_sql; }
    std::uint32_t useCount() const { return m_useCount; }
    std::string description() const;

private:
    QXSQLiteConnection* m_connection; // the owner, not kept alive
    sqlite3_stmt* m_statement = nullptr;
    std::string m_sql;
    std::uint32_t m_useCount = 0;
};

using QXSQLParameters = std::optional<std::vector<QXSQLFieldPointer>>;

class QXSQLiteConnection {
public:
    // How many prepared statements the cache keeps; the least recently used goes first.
    static constexpr std::size_t kStatementCacheCapacity = 128;
    // How long a statement waits for another connection's lock before it counts as busy.
    static constexpr int kBusyTimeoutMilliseconds = 5000;

    explicit QXSQLiteConnection(std::string databasePath);
    ~QXSQLiteConnection();
    QXSQLiteConnection(const QXSQLiteConnection&) = delete;
    QXSQLiteConnection& operator=(const QXSQLiteConnection&) = delete;
    static std::shared_ptr<QXSQLiteConnection> connectionWithDatabasePath(std::string databasePath) {
        return std::make_shared<QXSQLiteConnection>(std::move(databasePath));
    }

    // Creates the folders and the file when missing and opens it.
    bool open();
    // Finalises the cached statements and closes; a failed close leaves the connection open.
    void close();

    // A statement that returns no rows; true when it ran to completion. Nil parameters are refused when the SQL has
    // placeholders.
    bool executeStatement(const std::string& sql) { return executeStatementWithParameters(sql, std::nullopt); }
    bool executeStatementWithParameters(const std::string& sql, const QXSQLParameters& parameters);
    template <class... F>
    bool executeStatementParameters(const std::string& sql, F... fields) {
        return executeStatementWithParameters(sql, std::vector<QXSQLFieldPointer>{fields...});
    }
    // Every row of a query, or null on failure.
    std::shared_ptr<QXSQLRecordSet> executeSelect(const std::string& sql) {
        return executeSelectWithParameters(sql, std::nullopt);
    }
    std::shared_ptr<QXSQLRecordSet> executeSelectWithParameters(const std::string& sql,
                                                                const QXSQLParameters& parameters);
    template <class... F>
    std::shared_ptr<QXSQLRecordSet> executeSelectParameters(const std::string& sql, F... fields) {
        return executeSelectWithParameters(sql, std::vector<QXSQLFieldPointer>{fields...});
    }

    std::int64_t lastInsertID();

    // Transactions: the start waits for operationLock and holds it until the transaction ends on the same thread.
    // A failed BEGIN releases the lock and answers false; a failed COMMIT or END rolls back and answers false.
    bool startTransactionName(std::shared_ptr<platform::Operation> operation, const std::string& name);
    bool startDeferredTransactionName(std::shared_ptr<platform::Operation> operation, const std::string& name);
    bool commitTransaction();
    bool endTransaction();
    bool rollbackTransaction();

    // Whether a table of that name exists; false (and *exists false) when the query fails.
    bool tableExistsExists(const std::string& table, bool* exists);
    // The current transaction's operation is cancelled.
    bool isCancelled() const;

    void beginCallTimer();
    void endCallTimer(const std::string& kind);

    std::shared_ptr<QXSQLiteStatement> getStatementForSQL(const std::string& sql);
    void addStatementToCache(const std::shared_ptr<QXSQLiteStatement>& statement);
    void removeStatementFromCache(const std::shared_ptr<QXSQLiteStatement>& statement);
    void clearCachedStatements();
    std::size_t cachedStatementCount() const;
    bool bindParametersToStatement(const QXSQLParameters& parameters, QXSQLiteStatement& statement);
    // Sets `statement` to the cached or new statement for `sql` and binds the parameters to it; raises
    // when either fails (`statement` is already set when only the binding failed).
    void prepareStatementWithParameters(const std::string& sql, const QXSQLParameters& parameters,
                                        std::shared_ptr<QXSQLiteStatement>& statement);

    static platform::Error sqlErrorCodeLocalizedDescription(const QXWhere& where, long code,
                                                            const std::string& description);
    static platform::Error sqlErrorCodeLocalizedDescriptionFormat(const QXWhere& where, long code,
                                                                  const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    [[noreturn]] static void raiseSqlExceptionCodeLocalizedDescription(const QXWhere& where, long code,
                                                                       const std::string& description);
    [[noreturn]] static void raiseSqlExceptionCodeLocalizedDescriptionFormat(const QXWhere& where, long code,
                                                                             const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static std::string sqliteLibVersion();

    std::shared_ptr<platform::Operation> operation() const;
    std::optional<std::string> operationName() const;
    std::uint32_t numberOfRetries() const { return m_numberOfRetries; }
    void setNumberOfRetries(std::uint32_t retries) { m_numberOfRetries = retries; }
    bool useCache() const { return m_useCache; }
    void setUseCache(bool useCache) { m_useCache = useCache; }
    const std::string& databasePath() const { return m_databasePath; }
    sqlite3* database() const { return m_database; }
    std::int32_t callCount() const { return m_callCount; }
    double totalCallTime() const { return m_totalCallTime; }
    bool verbose() const { return m_verbose; }
    void setVerbose(bool verbose) { m_verbose = verbose; }
    std::string description() const { return "QXSQLiteConnection databasePath=" + m_databasePath; }

private:
    bool startTransaction(std::shared_ptr<platform::Operation> operation, const std::string& name, const char* sql);
    bool finishTransaction(const char* sql, const char* kind, bool rollBackOnFailure);
    bool ownsTransaction() const;
    void abandonTransaction(); // after a cancelled step: roll back and let others in
    int stepWithRetries(QXSQLiteStatement& statement, std::uint32_t& retries);
    void afterRun(const std::shared_ptr<QXSQLiteStatement>& statement, bool failed);
    static int progressHandler(void* connection);

    std::shared_ptr<platform::Operation> m_operation; // guarded by m_stateMutex
    std::optional<std::string> m_operationName;      // guarded by m_stateMutex
    std::atomic<const platform::Operation*> m_cancelSource{nullptr};
    mutable std::mutex m_stateMutex;
    std::mutex m_operationLock;
    bool m_transactionOpen = false; // guarded by m_stateMutex
    std::atomic<bool> m_inTransactionControl{false}; // BEGIN, COMMIT, END and ROLLBACK are never interrupted
    std::thread::id m_transactionThread;

    std::uint32_t m_numberOfRetries = 10;
    bool m_useCache = true;
    std::recursive_mutex m_statementLock; // one call at a time on the handle and the cache
    std::list<std::shared_ptr<QXSQLiteStatement>> m_cacheOrder; // most recently used first
    std::unordered_map<std::string, std::list<std::shared_ptr<QXSQLiteStatement>>::iterator> m_statements;
    std::string m_databasePath;
    sqlite3* m_database = nullptr;
    std::int32_t m_callCount = 0;
    double m_callTime = 0;
    double m_totalCallTime = 0;
    bool m_verbose = false;
};
