#pragma once
// The kit's local SQLite database ("lumora.db"): one object over one connection. The class opens and closes the
// connection, registers the "bitwise_combine" aggregate, forwards transactions and answers whether the current
// database operation was cancelled; the schema, its upgrades and the table methods live in files of their own.
//
// Failures inside the table methods are exceptions (platform::Exception) named by the constants below; open, the
// version methods and the schema methods catch them, log them through QXContext and answer by their result.
// Open and upgrade run on the thread that opens the data manager; everything later runs on the database queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/QXSQLiteFW/qxsqliteconnection.h"

extern const char* const kLMDatabaseException;        // "DatabaseException"
extern const char* const kApplicationStateException;  // "kApplicationStateException"
extern const char* const kSqlExecStatementException;  // "kSqlExecStatementException"
extern const char* const kSqlStepException;           // "kSqlStepException"
extern const char* const kThreadCancelledException;   // "kThreadCancelledException"
extern const char* const kDatabaseOperationCancelled; // "Database operation cancelled"

// Why the last open left the database unusable.
enum class LMDatabaseOpenFailure {
    None,
    CannotOpen,        // the file could not be opened
    UnreadableVersion, // the version table exists but could not be read: the file is left as it was
    NewerVersion,      // written by a newer kit: the file is left as it was
    CreateFailed,      // creating the schema failed (rolled back)
    UpgradeFailed,     // an upgrade step failed: the steps before it stay committed, the next open resumes
};

class LMDatabase {
public:
    static constexpr std::uint32_t kSchemaVersion = 28;

    explicit LMDatabase(std::string filepath);
    ~LMDatabase();
    LMDatabase(const LMDatabase&) = delete;
    LMDatabase& operator=(const LMDatabase&) = delete;

    // Opens the connection, registers the SQL functions and brings the schema to the current version. Never
    // raises. Answers whether the database is usable; when it is not, the connection is closed again, so that
    // nothing is written to a file that was refused.
    bool open();
    void close();
    LMDatabaseOpenFailure openFailure() const { return m_openFailure; }

    // Write-ahead logging with normal synchronisation: a commit survives a crash of the process, and one lost in a
    // power failure leaves the previous consistent state.
    void setAsynchronous();
    void createCustomFunctions();

    bool beginTransactionName(std::shared_ptr<platform::Operation> operation, const std::string& name);
    bool commitTransaction();
    bool rollbackTransaction();
    bool endTransaction();
    bool isCancelled() const;

    const std::string& dbFilepath() const { return m_dbFilepath; }
    const std::shared_ptr<QXSQLiteConnection>& sqlConnection() const { return m_sqlConnection; }
    // Where the copy taken before an upgrade or a reset is kept until it succeeds.
    std::string backupFilepath() const { return m_dbFilepath + ".backup"; }
    // Where a file whose version is missing is copied before the schema is created over it; kept.
    std::string resetCopyFilepath() const { return m_dbFilepath + ".before-reset"; }

    // ---- Private: generic queries
    // The block's results for each row in row order; rows for which it answers nothing are left out.
    template <class T>
    std::vector<T> executeSelectWithParametersProcessingBlock(
        const std::string& sql, const QXSQLParameters& parameters,
        const std::function<std::optional<T>(const QXSQLRecord&)>& block);
    template <class T>
    std::vector<T> executeSelectProcessingBlock(const std::string& sql,
                                                const std::function<std::optional<T>(const QXSQLRecord&)>& block) {
        return executeSelectWithParametersProcessingBlock<T>(sql, std::nullopt, block);
    }
    template <class T>
    std::vector<T> executeSelectWithParameterProcessingBlock(
        const std::string& sql, const QXSQLFieldPointer& parameter,
        const std::function<std::optional<T>(const QXSQLRecord&)>& block) {
        return executeSelectWithParametersProcessingBlock<T>(sql, std::vector<QXSQLFieldPointer>{parameter}, block);
    }
    std::int32_t selectCountFromTableWhereWithParameters(const std::string& table,
                                                         const std::optional<std::string>& condition,
                                                         const QXSQLParameters& parameters);

    // ---- Version
    // True when the version table exists and was read; the version (0 for none) goes to *version.
    bool selectSchemaVersion(std::uint32_t* version);
    bool setVersionTo(std::uint32_t version);
    bool removeAllVersions();

    // ---- Schema
    bool ensureLatestSchemaVersion();
    bool createTables();
    bool upgradeSchemaVersion(std::uint32_t version);

    // Raises kThreadCancelledException when the current operation was cancelled.
    void raiseIfCancelled(const QXWhere& where) const;
    // Runs a writing statement; a failure raises exceptionName with the message.
    void executeOrRaise(const QXWhere& where, const std::string& sql, const QXSQLParameters& parameters,
                        const char* exceptionName, const std::string& message);
    // The records of a query; no record set raises kSqlStepException.
    std::shared_ptr<QXSQLRecordSet> selectOrRaise(const QXWhere& where, const std::string& sql,
                                                  const QXSQLParameters& parameters);

private:
    enum class VersionState { Missing, Read, Unreadable };
    VersionState readSchemaVersion(std::uint32_t* version);
    bool hasUserTables();
    bool copyToBackup(const std::string& target);
    void deleteBackup();
    bool createMissingSchemaObjects();
    void runUpgradeStep(std::uint32_t version);
    QXSQLiteConnection& connection() const;

    std::string m_dbFilepath;
    std::shared_ptr<QXSQLiteConnection> m_sqlConnection;
    LMDatabaseOpenFailure m_openFailure = LMDatabaseOpenFailure::None;
};

template <class T>
std::vector<T> LMDatabase::executeSelectWithParametersProcessingBlock(
    const std::string& sql, const QXSQLParameters& parameters,
    const std::function<std::optional<T>(const QXSQLRecord&)>& block) {
    auto records = selectOrRaise(QX_WHERE, sql, parameters);
    std::vector<T> results;
    results.reserve(records->count());
    for (const auto& record : *records) {
        auto result = block(*record);
        if (result)
            results.push_back(std::move(*result));
    }
    return results;
}
