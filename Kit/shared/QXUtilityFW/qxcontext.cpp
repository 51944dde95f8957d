/*
 * Formats text and carries source positions through exceptions and errors as entries of their JSON
 * user information. QXContext's raise functions throw a platform::Exception holding file, line and
 * method; the code that catches it passes it to the handler, which composes one line from the best
 * position it can find, counts it, remembers it and prints it if logging is on. An error can be
 * nested in an exception and an exception in an error, and the category functions near the end
 * wrap and unwrap them. The logging flag, counter and last line are shared by the whole process,
 * the first two as atomics and the line behind a mutex.
 */
#include "Kit/shared/QXUtilityFW/qxcontext.h"

#include <atomic>
#include <cstdio>
#include <mutex>

// The first three keys hold a position and are used alike in exceptions and errors. The last two
// mark nesting: an error inside an exception, and an exception inside an error.
const char* const kQXFileKey = "kFile";
const char* const kQXLineKey = "kLine";
const char* const kQXMethodKey = "kMethod";
const char* const kQXErrorKey = "kError";
const char* const kQXExceptionKey = "kException";

const char* const QXNetworkException = "Network Exception";
const char* const QXValidationException = "Validation Exception";
const char* const QXSQLException = "SQL Exception";
const char* const QXThreadCancelledException = "Thread Cancelled Exception";
const char* const QXSubclassesMustOverride = "Subclasses must override";

// Runs the formatter twice, once to measure and once to write, so the text can have any length
// that fits an int. A null format gives an empty string.
std::string QXFormatV(const char* format, va_list arguments) {
    if (!format)
        return {};
    va_list copy;
    // The measuring pass uses up the argument list it is given, so it works on a copy and leaves
    // the original for the second pass.
    va_copy(copy, arguments);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative length is a formatting error and zero is empty text; both give an empty string.
    if (length <= 0)
        return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    // The extra 1 makes room for the terminator, which lands on the string's own closing null. For
    // "%i" with 42 the length is 2 and the writer is told 3; told 2, it would drop the last digit.
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    return text;
}

std::string QXFormat(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = QXFormatV(format, arguments);
    va_end(arguments);
    return text;
}

void QXLog(int enabled, const char* format, ...) {
    if (!enabled)
        return;
    va_list arguments;
    va_start(arguments, format);
    std::string message = QXFormatV(format, arguments);
    va_end(arguments);
    // The message goes in as an argument, not as the format, so percent signs in it are printed as
    // they are.
    std::fprintf(stderr, "%s\n", message.c_str());
}

namespace {

// A missing entry, one of another type and user information that is not an object all give an
// empty string, so callers can read positions without checking first.
std::string stringEntry(const nlohmann::json& info, const char* key) {
    if (!info.is_object())
        return {};
    auto it = info.find(key);
    return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Tells a stored empty string from a missing one, which stringEntry cannot do.
bool hasStringEntry(const nlohmann::json& info, const char* key) {
    if (!info.is_object())
        return false;
    auto it = info.find(key);
    return it != info.end() && it->is_string();
}

int intEntry(const nlohmann::json& info, const char* key) {
    if (!info.is_object())
        return 0;
    auto it = info.find(key);
    return it != info.end() && it->is_number() ? it->get<int>() : 0;
}

// Each inner pair starts with a string, so the JSON library builds an object from the list, not an
// array.
nlohmann::json positionInfo(const QXWhere& where) {
    return {{kQXFileKey, where.file()}, {kQXLineKey, where.line()}, {kQXMethodKey, where.method()}};
}

// "a/b/c.cpp" gives "c.cpp"; a path without a slash comes back whole.
std::string lastPathComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::atomic<bool> gLogsHandledExceptions{false};
std::atomic<std::uint64_t> gHandledExceptionCount{0};
std::mutex gLastLineMutex;
std::string gLastLine;

// Counts and stores the line whether or not logging is on, so both can be queried while nothing is
// printed.
void noteHandled(const std::string& line) {
    ++gHandledExceptionCount;
    {
        // The inner block releases the mutex before the write to standard error, so readers of the
        // last line do not wait for output.
        std::lock_guard<std::mutex> lock(gLastLineMutex);
        gLastLine = line;
    }
    QXLog(gLogsHandledExceptions.load() ? 1 : 0, "%s", line.c_str());
}

} // namespace

nlohmann::json QXErrorToJSON(const platform::Error& error) {
    return {{"domain", error.domain}, {"code", error.code}, {"userInfo", error.userInfo}};
}

// Entries that are missing or of the wrong type leave the default of a new error in place, so a
// damaged object still yields a usable result instead of an exception.
platform::Error QXErrorFromJSON(const nlohmann::json& json) {
    platform::Error error;
    if (!json.is_object())
        return error;
    error.domain = stringEntry(json, "domain");
    if (auto it = json.find("code"); it != json.end() && it->is_number())
        error.code = it->get<long>();
    if (auto it = json.find("userInfo"); it != json.end() && it->is_object())
        error.userInfo = *it;
    return error;
}

// ---------------------------------------------------------------------------------------------------------------
// Positions

QXWhere::QXWhere(const char* method, const char* file, int line)
    : m_method(method ? method : ""), m_file(file ? file : ""), m_line(line) {}

QXWhere QXWhere::whereFromError(const platform::Error& error) {
    const auto& info = error.userInfo;
    QXWhere where;
    where.m_method = stringEntry(info, kQXMethodKey);
    where.m_file = stringEntry(info, kQXFileKey);
    where.m_line = intEntry(info, kQXLineKey);
    return where;
}

QXWhere QXWhere::whereFromException(const platform::Exception& exception) {
    const auto& info = exception.userInfo();
    if (info.is_object() && info.contains(kQXErrorKey))
        return whereFromError(QXErrorFromJSON(info[kQXErrorKey]));
    QXWhere where;
    where.m_method = stringEntry(info, kQXMethodKey);
    where.m_file = stringEntry(info, kQXFileKey);
    where.m_line = intEntry(info, kQXLineKey);
    return where;
}

std::string QXWhere::description() const {
    return m_method + ", " + m_file + ", (" + std::to_string(m_line) + ")";
}

QXWhereNoFile::QXWhereNoFile(const char* method, int line) : m_method(method), m_line(line) {}

std::string QXWhereNoFile::description() const { return m_method + " (" + std::to_string(m_line) + ")"; }

// ---------------------------------------------------------------------------------------------------------------
// QXContext

void QXContext::raiseNameFormat(const QXWhere& where, const std::string& name, const char* format, ...) {
    std::string reason;
    // A null format means no reason text. Callers such as raiseNotImplementedException use this to
    // raise with just a name.
    if (format) {
        va_list arguments;
        va_start(arguments, format);
        reason = QXFormatV(format, arguments);
        va_end(arguments);
    }
    throw platform::Exception(name, reason, positionInfo(where));
}

void QXContext::raiseError(const QXWhere& where, const platform::Error* error) {
    // raiseNameFormat does not return, so the error is known to be present below.
    if (!error)
        raiseNameFormat(where, "", nullptr);
    const auto& info = error->userInfo;
    std::string file = hasStringEntry(info, kQXFileKey) ? stringEntry(info, kQXFileKey) : where.file();
    int line = intEntry(info, kQXLineKey);
    if (line == 0)
        line = where.line();
    std::string method = hasStringEntry(info, kQXMethodKey) ? stringEntry(info, kQXMethodKey) : where.method();
    // The whole error goes under "kError" beside the chosen position, so QXExceptionError::error
    // can rebuild it where the exception is caught.
    nlohmann::json userInfo = {
        {kQXFileKey, file}, {kQXLineKey, line}, {kQXMethodKey, method}, {kQXErrorKey, QXErrorToJSON(*error)}};
    throw platform::Exception(error->domain, error->localizedDescription(), std::move(userInfo));
}

void QXContext::raiseNotImplementedException(const QXWhere& where) {
    raiseNameFormat(where, "Not Implemented", nullptr);
}

// Looks for a position in the nested error first, then in the exception's own entries, and last
// takes the position of the handler's caller. The first two may be mixed, gap by gap; the last is
// used as a whole.
void QXContext::handleExceptionException(const QXWhere& where, const platform::Exception& exception) {
    const auto& info = exception.userInfo();
    if (info.is_object() && !info.empty()) {
        bool hasError = info.contains(kQXErrorKey);
        platform::Error error;
        std::string method, file;
        int line = 0;
        if (hasError) {
            error = QXErrorFromJSON(info[kQXErrorKey]);
            method = stringEntry(error.userInfo, kQXMethodKey);
            file = stringEntry(error.userInfo, kQXFileKey);
            line = intEntry(error.userInfo, kQXLineKey);
            if (method.empty())
                method = stringEntry(info, kQXMethodKey);
        } else {
            method = stringEntry(info, kQXMethodKey);
        }
        if (file.empty())
            file = stringEntry(info, kQXFileKey);
        if (line == 0)
            line = intEntry(info, kQXLineKey);
        // Method and file must both be known, or the position is dropped for the caller's. The
        // line is not required and may print as [0].
        if (!method.empty() && !file.empty()) {
            std::string text = method + " [" + lastPathComponent(file) + "] [" + std::to_string(line) + "] " +
                               exception.name() + " " + exception.reason();
            if (hasError)
                text += " " + QXErrorToJSON(error).dump();
            noteHandled(text);
            return;
        }
    }
    // Reached when the exception carries no usable position. The line then names the place that
    // handled the exception, not the place that raised it.
    noteHandled(where.method() + " [" + lastPathComponent(where.file()) + "] [" + std::to_string(where.line()) +
                "] " + exception.name() + " " + exception.reason());
}

void QXContext::handleExceptionException(const QXWhere& where, const std::exception& exception) {
    // Overloads are picked by the static type, so a platform exception caught as std::exception
    // arrives here. The cast sends it to the other overload, which can use its stored position.
    if (auto* platformException = dynamic_cast<const platform::Exception*>(&exception)) {
        handleExceptionException(where, *platformException);
        return;
    }
    noteHandled(where.method() + " [" + lastPathComponent(where.file()) + "] [" + std::to_string(where.line()) +
                "] std::exception " + exception.what());
}

void QXContext::setLogsHandledExceptions(bool enabled) { gLogsHandledExceptions = enabled; }
bool QXContext::logsHandledExceptions() { return gLogsHandledExceptions.load(); }
std::uint64_t QXContext::handledExceptionCount() { return gHandledExceptionCount.load(); }
std::string QXContext::lastHandledExceptionLine() {
    // The copy to return is made under the lock; a reference would let the caller read the string
    // while another thread replaces it.
    std::lock_guard<std::mutex> lock(gLastLineMutex);
    return gLastLine;
}

// ---------------------------------------------------------------------------------------------------------------
// Categories

platform::Error QXExceptionError::errorCode(const platform::Exception& exception, const QXWhere& where, long code) {
    return QXErrorWhere::errorDomainCodeException(where, "NSException", code, exception);
}

// This prefers the position of a nested error, while the three readers below look just at the
// exception's own entries, so the two can differ for one exception.
QXWhere QXExceptionError::where(const platform::Exception& exception) { return QXWhere::whereFromException(exception); }
std::string QXExceptionError::method(const platform::Exception& e) { return stringEntry(e.userInfo(), kQXMethodKey); }
std::string QXExceptionError::file(const platform::Exception& e) { return stringEntry(e.userInfo(), kQXFileKey); }
int QXExceptionError::line(const platform::Exception& e) { return intEntry(e.userInfo(), kQXLineKey); }

bool QXExceptionError::error(const platform::Exception& exception, platform::Error* out) {
    const auto& info = exception.userInfo();
    if (!info.is_object() || !info.contains(kQXErrorKey))
        return false;
    // The out pointer may be null when the caller just wants to know whether an error is present.
    // It is left untouched when the result is false.
    if (out)
        *out = QXErrorFromJSON(info[kQXErrorKey]);
    return true;
}

void QXExceptionError::raiseThreadCancelledException(const std::string& className) {
    // The class name becomes the exception's name, so a handler has to recognise this case by the
    // reason. No position is passed in.
    throw platform::Exception(className, "Thread Cancelled");
}

void QXExceptionError::raiseHTTPException(const std::string& className) {
    throw platform::Exception(className, "HTTP Error");
}

platform::Error QXErrorWhere::errorDomainCodeLocalizedDescription(const QXWhere& where, const std::string& domain,
                                                                  long code, const std::string& description) {
    platform::Error error;
    error.domain = domain;
    error.code = code;
    // The position has to be set first, since this assignment replaces the whole user information
    // and would wipe out the description.
    error.userInfo = positionInfo(where);
    error.userInfo["description"] = description;
    return error;
}

platform::Error QXErrorWhere::errorDomainCodeLocalizedDescriptionFormat(const QXWhere& where,
                                                                        const std::string& domain, long code,
                                                                        const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The text is formatted here because variable arguments cannot be forwarded as they are; the
    // fixed-argument version then builds the error.
    std::string description = QXFormatV(format, arguments);
    va_end(arguments);
    return errorDomainCodeLocalizedDescription(where, domain, code, description);
}

platform::Error QXErrorWhere::errorDomainCodeException(const QXWhere& where, const std::string& domain, long code,
                                                       const platform::Exception& exception) {
    platform::Error error;
    error.domain = domain;
    error.code = code;
    error.userInfo = positionInfo(where);
    // The exception's own user information is kept whole, so the place of the raise survives
    // inside while the outer entries name the place where the error was made.
    error.userInfo[kQXExceptionKey] = {
        {"name", exception.name()}, {"reason", exception.reason()}, {"userInfo", exception.userInfo()}};
    return error;
}

// All four readers use the same entries of the error, so where() agrees with method(), file() and
// line() here, unlike the exception readers above.
QXWhere QXErrorWhere::where(const platform::Error& error) { return QXWhere::whereFromError(error); }
std::string QXErrorWhere::method(const platform::Error& e) { return stringEntry(e.userInfo, kQXMethodKey); }
std::string QXErrorWhere::file(const platform::Error& e) { return stringEntry(e.userInfo, kQXFileKey); }
int QXErrorWhere::line(const platform::Error& e) { return intEntry(e.userInfo, kQXLineKey); }

bool QXErrorWhere::exception(const platform::Error& error, platform::Exception* out) {
    if (!error.userInfo.is_object() || !error.userInfo.contains(kQXExceptionKey))
        return false;
    const auto& wrapped = error.userInfo[kQXExceptionKey];
    // Rebuilds the exception from the three parts stored by errorDomainCodeException. A missing
    // name or reason becomes empty text, and missing user information an empty object.
    if (out)
        *out = platform::Exception(stringEntry(wrapped, "name"), stringEntry(wrapped, "reason"),
                                   wrapped.value("userInfo", nlohmann::json::object()));
    return true;
}
