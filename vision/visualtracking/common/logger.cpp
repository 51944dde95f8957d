#include "vision/visualtracking/common/logger.h"

#include "vision/visualtracking/common/thread.h"

#include <boost/make_shared.hpp>

#include <optional>
#include <sstream>
#include <streambuf>

namespace orvanta::vision {

namespace {

// Discards everything. It sits in the fail state from construction on, so
// every insertion is refused at once without formatting; the state is never
// written afterwards (a refused insertion into a stream that is only failed,
// not bad, leaves the state alone), which lets any number of threads use one
// instance at once.
class NullLogger : public std::ostream {
public:
    NullLogger() : std::ostream(nullptr) {
        rdbuf(&m_discard);
        clear(std::ios_base::failbit);
    }

private:
    struct DiscardBuffer : std::streambuf {
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    };
    DiscardBuffer m_discard;
};

// The module statics, created together on first use (the first channel's
// construction) and so destroyed after every channel.
struct LoggerStatics {
    Mutex loggerMutex;
    NullLogger defaultNullLogger;
};

LoggerStatics& statics() {
    static LoggerStatics instance;
    return instance;
}

// Whether this thread holds loggerMutex: a callback that logs, or the output
// stream's own insertion, re-enters the logger on the same thread.
thread_local bool t_holdsLoggerMutex = false;

// Takes loggerMutex unless this thread already holds it.
class LoggerLock {
public:
    LoggerLock() : m_reentered(t_holdsLoggerMutex) {
        if (!m_reentered) {
            m_lock.emplace(statics().loggerMutex);
            t_holdsLoggerMutex = true;
        }
    }
    ~LoggerLock() {
        if (!m_reentered)
            t_holdsLoggerMutex = false;
    }
    LoggerLock(const LoggerLock&) = delete;
    LoggerLock& operator=(const LoggerLock&) = delete;

    bool reentered() const { return m_reentered; }

private:
    bool m_reentered;
    std::optional<ScopedLock> m_lock;
};

const char* levelPrefix(int level) {
    switch (level) {
    case LOG_DEBUG:
        return "DEBUG: ";
    case LOG_SPAM:
        return "SPAM: ";
    case LOG_INFO:
        return "INFO: ";
    case LOG_WARNING:
        return "WARNING: ";
    case LOG_ERROR:
        return "ERROR: ";
    default:
        return "";
    }
}

} // namespace

// The stream of one enabled statement: every flush passes the text gathered
// since the previous one on as one message.
class LoggerStreamImpl : public std::ostream {
public:
    class StreamBuf : public std::stringbuf {
    public:
        StreamBuf(const Logger* logger, int level, int code)
            : std::stringbuf(std::ios_base::in | std::ios_base::out), m_logger(logger), m_level(level), m_code(code) {}

    protected:
        int sync() override {
            std::string text = str();
            if (text.empty())
                return 0;
            if (text.back() == '\n')
                text.pop_back();
            // Emptied first, so that a message logged again from within the
            // dispatch of this one does not see the same text.
            str(std::string());
            m_logger->log(text, m_level, m_code);
            return 0;
        }

    private:
        const Logger* m_logger;
        int m_level;
        int m_code;
    };

    LoggerStreamImpl(const Logger* logger, int level, int code) : std::ostream(nullptr), m_buffer(logger, level, code) {
        rdbuf(&m_buffer);
    }

    // Text that no flush has passed on yet becomes one last message.
    ~LoggerStreamImpl() override {
        try {
            m_buffer.pubsync();
        } catch (...) {
            // A destructor cannot report a failing callback or stream.
        }
    }

private:
    StreamBuf m_buffer;
};

Logger::Logger(const std::string& name, int baseCode)
    : m_name(name), m_baseCode(baseCode), m_outputStream(&statics().defaultNullLogger), m_outputLevel(LOG_WARNING),
      m_effectiveLevel(LOG_NONE) {}

Logger::~Logger() = default;

void Logger::setOutputStream(std::ostream* stream) {
    LoggerLock lock;
    m_outputStream = stream ? stream : &statics().defaultNullLogger;
    restoreEffectiveLevel();
}

void Logger::setOutputLevel(int level) {
    LoggerLock lock;
    m_outputLevel = level;
    restoreEffectiveLevel();
}

void Logger::addEventCallback(LoggerEventCallback* callback, int minimumLevel) {
    LoggerLock lock;
    m_callbacks.push_back({callback, minimumLevel});
    ++m_callbacksVersion;
    restoreEffectiveLevel();
}

void Logger::removeEventCallback(LoggerEventCallback* callback) {
    LoggerLock lock;
    std::erase_if(m_callbacks, [callback](const CallbackEntry& entry) { return entry.callback == callback; });
    ++m_callbacksVersion;
    restoreEffectiveLevel();
}

void Logger::restoreEffectiveLevel() {
    int level = m_outputStream == &statics().defaultNullLogger ? static_cast<int>(LOG_NONE) : m_outputLevel;
    for (const CallbackEntry& entry : m_callbacks)
        if (entry.minimumLevel <= level)
            level = entry.minimumLevel;
    m_effectiveLevel.store(level, std::memory_order_relaxed);
}

bool Logger::isRegistered(const LoggerEventCallback* callback) const {
    for (const CallbackEntry& entry : m_callbacks)
        if (entry.callback == callback)
            return true;
    return false;
}

LoggerStream Logger::getStream(int level, int code) const {
    if (level < m_effectiveLevel.load(std::memory_order_relaxed)) {
        // One a thread: even a discarding stream writes its state on every
        // insertion, and detection threads log at once.
        thread_local const LoggerStream nullStream{boost::make_shared<NullLogger>()};
        return nullStream;
    }
    return LoggerStream(boost::make_shared<LoggerStreamImpl>(this, level, code));
}

void Logger::log(const std::string& message, int level, int code) const {
    LoggerLock lock;
    if (level >= m_outputLevel && !message.empty())
        *m_outputStream << levelPrefix(level) << message << std::endl;

    // A record made from within a callback (or the output stream) is written
    // but not dispatched again: callbacks never run inside one another.
    if (lock.reentered() || m_callbacks.empty())
        return;

    // The entries present now; one removed by a callback meanwhile is skipped,
    // as its object may be gone.
    const std::vector<CallbackEntry> entries = m_callbacks;
    const unsigned version = m_callbacksVersion;
    for (const CallbackEntry& entry : entries) {
        if (entry.minimumLevel > level)
            continue;
        if (m_callbacksVersion != version && !isRegistered(entry.callback))
            continue;
        entry.callback->onLogEvent(code, level, m_name, message);
    }
}

Logger visualTrackingLogger("VisualTracking", 10000);
Logger graphicsLogger("Graphics", 20000);
Logger augmentationsLogger("Augmentations", 30000);
Logger lumoraLogger("Lumora", 40000);
Logger lumoraGraphicsLogger("LumoraGraphics", 50000);

} // namespace orvanta::vision
