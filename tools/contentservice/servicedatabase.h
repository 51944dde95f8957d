#pragma once

// The service's state in SQLite, through its C API: a connection and a
// statement with bind-by-position and typed column reads. One mutex guards the
// connection; callers hold it (lock()) across a statement's use.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace lumora::contentservice {

class ServiceDatabase;

class Statement {
public:
    Statement(ServiceDatabase& database, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text);
    Statement& bind(int index, const char* text) { return bind(index, std::string(text)); }
    Statement& bind(int index, int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bindBlob(int index, const std::vector<uint8_t>& bytes);
    Statement& bindNull(int index);

    // True while a row is available; throws std::runtime_error on an error.
    bool step();
    // Runs to the end.
    void run();
    void reset();

    bool isNull(int column) const;
    std::string text(int column) const;
    int64_t integer(int column) const;
    double real(int column) const;
    std::vector<uint8_t> blob(int column) const;

private:
    ServiceDatabase& m_database;
    sqlite3_stmt* m_statement = nullptr;
};

class ServiceDatabase {
public:
    // ":memory:" for a database that lives with the object.
    explicit ServiceDatabase(const std::string& path);
    ~ServiceDatabase();
    ServiceDatabase(const ServiceDatabase&) = delete;
    ServiceDatabase& operator=(const ServiceDatabase&) = delete;

    void exec(const std::string& sql);
    std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock<std::recursive_mutex>(m_mutex); }
    int64_t changes() const;
    std::string errorMessage() const;
    sqlite3* handle() { return m_db; }

private:
    sqlite3* m_db = nullptr;
    std::recursive_mutex m_mutex;
};

} // namespace lumora::contentservice
