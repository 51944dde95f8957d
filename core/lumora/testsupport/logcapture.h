/*
 * Registers itself with a logger when built and takes itself off again when destroyed. In between,
 * the events the logger delivers at the chosen level are appended to a vector, which the query
 * methods scan from the start.
 */
#pragma once

// Records what a log channel reports while it lives.

#include <string>
#include <vector>

#include "vision/visualtracking/common/logger.h"

namespace orvanta::lumora::testsupport {

class LogCapture : public vision::LoggerEventCallback {
public:
    struct Record {
        int code;
        int level;
        std::string message;
    };

    explicit LogCapture(vision::Logger& logger = vision::lumoraLogger, int level = vision::LOG_DEBUG)
        : m_logger(logger) {
        // The logger is handed the address of this object, so the destructor must withdraw it
        // before the records go.
        m_logger.addEventCallback(this, level);
    }
    ~LogCapture() override { m_logger.removeEventCallback(this); }

    void onLogEvent(int code, int level, const std::string&, const std::string& message) override {
        m_records.push_back({code, level, message});
    }

    const std::vector<Record>& records() const { return m_records; }
    bool hasCode(int code) const {
        for (const Record& r : m_records)
            if (r.code == code)
                return true;
        return false;
    }
    bool contains(const std::string& text) const {
        for (const Record& r : m_records)
            if (r.message.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Drops the records but stays registered, so later events are still captured.
    void clear() { m_records.clear(); }

private:
    vision::Logger& m_logger;
    std::vector<Record> m_records;
};

} // namespace orvanta::lumora::testsupport
