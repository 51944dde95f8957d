#pragma once

// The utility library's lowest layer: a switchable log function, source positions, exceptions that carry the
// position of their raise, and the handler that logs a caught exception.

#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform/foundation/error.h"

// Writes the formatted line and a newline to standard error when enabled is not 0; formats nothing otherwise.
void QXLog(int enabled, const char* format, ...) __attribute__((format(printf, 2, 3)));

// User-information keys of positioned exceptions and errors.
extern const char* const kQXFileKey;      // "kFile"
extern const char* const kQXLineKey;      // "kLine"
extern const char* const kQXMethodKey;    // "kMethod"
extern const char* const kQXErrorKey;     // "kError"
extern const char* const kQXExceptionKey; // "kException"

// Exception names of the library.
extern const char* const QXNetworkException;          // "Network Exception"
extern const char* const QXValidationException;       // "Validation Exception"
extern const char* const QXSQLException;              // "SQL Exception"
extern const char* const QXThreadCancelledException;  // "Thread Cancelled Exception"
extern const char* const QXSubclassesMustOverride;    // "Subclasses must override"

// A source position: the compiler's name of a function, its file and a line.
class QXWhere {
public:
    QXWhere() = default;
    // Null C strings are kept as empty strings.
    QXWhere(const char* method, const char* file, int line);
    static QXWhere whereWithMethodFileLine(const char* method, const char* file, int line) {
        return QXWhere(method, file, line);
    }
    // The position of the error under "kError" when the exception carries one, else the exception's own.
    static QXWhere whereFromException(const platform::Exception& exception);
    static QXWhere whereFromError(const platform::Error& error);

    const std::string& method() const { return m_method; }
    const std::string& file() const { return m_file; }
    int line() const { return m_line; }
    void setMethod(std::string method) { m_method = std::move(method); }
    void setFile(std::string file) { m_file = std::move(file); }
    void setLine(int line) { m_line = line; }
    // "method, file, (line)"
    std::string description() const;

private:
    std::string m_method;
    std::string m_file;
    int m_line = 0;
};

// A position without its file.
class QXWhereNoFile {
public:
    QXWhereNoFile(const char* method, int line);
    static QXWhereNoFile whereWithMethodLine(const char* method, int line) { return QXWhereNoFile(method, line); }
    const std::string& method() const { return m_method; }
    int line() const { return m_line; }
    void setMethod(std::string method) { m_method = std::move(method); }
    void setLine(int line) { m_line = line; }
    // "method (line)"
    std::string description() const;

private:
    std::string m_method;
    int m_line = 0;
};

// The position of the code where it stands.
#define QX_WHERE QXWhere::whereWithMethodFileLine(__PRETTY_FUNCTION__, __FILE__, __LINE__)

// Raising and handling exceptions with positions.
class QXContext {
public:
    // Raises a platform::Exception named name whose reason is the formatted text (empty for a null format) and
    // whose user information holds exactly "kFile", "kLine" and "kMethod" of where.
    [[noreturn]] static void raiseNameFormat(const QXWhere& where, const std::string& name, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // Raises an exception named by the error's domain with its description as reason, the error under "kError"
    // and the error's own position where it has one (where fills the gaps). Without an error: no name, no reason.
    [[noreturn]] static void raiseError(const QXWhere& where, const platform::Error* error);
    [[noreturn]] static void raiseNotImplementedException(const QXWhere& where);
    // Logs a caught exception with the best position known. Never raises.
    static void handleExceptionException(const QXWhere& where, const platform::Exception& exception);
    // The same for an exception of another kind (its what() as the reason).
    static void handleExceptionException(const QXWhere& where, const std::exception& exception);

    // Handled exceptions are counted always, and written to standard error only while this is on (off at start).
    static void setLogsHandledExceptions(bool enabled);
    static bool logsHandledExceptions();
    static std::uint64_t handledExceptionCount();
    // The line composed for the last handled exception (for diagnostics and tests).
    static std::string lastHandledExceptionLine();
};

// The exception category: positions and errors read back from an exception.
struct QXExceptionError {
    // An error of domain "NSException" with the code and the exception under "kException".
    static platform::Error errorCode(const platform::Exception& exception, const QXWhere& where, long code);
    static QXWhere where(const platform::Exception& exception);
    static std::string method(const platform::Exception& exception); // empty when missing
    static std::string file(const platform::Exception& exception);
    static int line(const platform::Exception& exception); // 0 when missing
    static bool error(const platform::Exception& exception, platform::Error* out); // false when missing
    // Raise an exception named after the class with the reason "Thread Cancelled" or "HTTP Error".
    [[noreturn]] static void raiseThreadCancelledException(const std::string& className);
    [[noreturn]] static void raiseHTTPException(const std::string& className);
};

// The error category: positioned errors.
struct QXErrorWhere {
    static platform::Error errorDomainCodeLocalizedDescription(const QXWhere& where, const std::string& domain,
                                                               long code, const std::string& description);
    static platform::Error errorDomainCodeLocalizedDescriptionFormat(const QXWhere& where, const std::string& domain,
                                                                     long code, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    static platform::Error errorDomainCodeException(const QXWhere& where, const std::string& domain, long code,
                                                    const platform::Exception& exception);
    static QXWhere where(const platform::Error& error);
    static std::string method(const platform::Error& error);
    static std::string file(const platform::Error& error);
    static int line(const platform::Error& error);
    // The wrapped exception's name, reason and user information; false when the error carries none.
    static bool exception(const platform::Error& error, platform::Exception* out);
};

// An error as user information and back.
nlohmann::json QXErrorToJSON(const platform::Error& error);
platform::Error QXErrorFromJSON(const nlohmann::json& json);

// printf into a std::string.
std::string QXFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string QXFormatV(const char* format, va_list arguments);
