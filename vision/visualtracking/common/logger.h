#pragma once

// Named log channels of the engine and the product core. A log statement is
//
//   visualTrackingLogger.getStream(LOG_WARNING, 0) << "text " << value << std::endl;
//
// Each flush of the statement's stream becomes one message: one line on the
// channel's output stream (when the level reaches the output level) and one
// call of every event callback registered at that level or lower. A statement
// that nobody would receive gets a stream that discards everything, shared
// by the statements of one thread.

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::vision {

// Levels are passed as plain int; any value may be passed.
enum LogLevel {
    LOG_DEBUG = 0,
    LOG_SPAM = 1,
    LOG_INFO = 2,
    LOG_WARNING = 3,
    LOG_ERROR = 4,
    LOG_NONE = 5,
};

class LoggerEventCallback {
public:
    virtual ~LoggerEventCallback() = default;
    virtual void onLogEvent(int code, int level, const std::string& loggerName, const std::string& message) = 0;
};

// The stream of one log statement; copies share it.
class LoggerStream {
public:
    explicit LoggerStream(boost::shared_ptr<std::ostream> stream) : m_stream(std::move(stream)) {}

    // The rest of the statement inserts into the returned stream directly.
    template <class T> std::ostream& operator<<(const T& value) const { return *m_stream << value; }
    std::ostream& operator<<(std::ostream& (*manipulator)(std::ostream&)) const { return *m_stream << manipulator; }

private:
    boost::shared_ptr<std::ostream> m_stream;
};

class Logger {
public:
    Logger(const std::string& name, int baseCode);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    int getBaseCode() const { return m_baseCode; }

    // A null stream turns the channel's text output off. The stream is not
    // owned and must stay valid while the channel holds it.
    void setOutputStream(std::ostream* stream);
    void setOutputLevel(int level);
    // The callback is not owned; it must stay valid until removed. The same
    // callback may be added several times and is then called once per entry.
    void addEventCallback(LoggerEventCallback* callback, int minimumLevel);
    // Removes every entry of the callback.
    void removeEventCallback(LoggerEventCallback* callback);

    LoggerStream getStream(int level, int code) const;
    void log(const std::string& message, int level, int code) const;

    // The lowest level anybody receives (LOG_NONE when nobody listens).
    int getEffectiveLevel() const { return m_effectiveLevel.load(std::memory_order_relaxed); }

private:
    struct CallbackEntry {
        LoggerEventCallback* callback;
        int minimumLevel;
    };

    void restoreEffectiveLevel();
    bool isRegistered(const LoggerEventCallback* callback) const;

    std::string m_name;
    int m_baseCode;
    std::vector<CallbackEntry> m_callbacks;
    std::ostream* m_outputStream;
    int m_outputLevel;
    std::atomic<int> m_effectiveLevel;
    // Counts changes of m_callbacks, so that a dispatch notices a removal made
    // from within one of its callbacks.
    unsigned m_callbacksVersion = 0;
};

extern Logger visualTrackingLogger; // "VisualTracking", 10000
extern Logger graphicsLogger;       // "Graphics", 20000
extern Logger augmentationsLogger;  // "Augmentations", 30000
extern Logger lumoraLogger;         // "Lumora", 40000
extern Logger lumoraGraphicsLogger; // "LumoraGraphics", 50000

} // namespace orvanta::vision
