#pragma once
// Usage and error events: what users do with nimbos and what goes wrong, as recorded on the phone and later sent
// to the content service in batches. Also the shared error reporter through which code outside the data layer
// reports errors, and a small rotating index of diagnostic files.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Kit/shared/LMTracker/Models/lklocation.h"

class LKUser;

// Event types recorded by the kit.
enum LMEventType : std::int32_t {
    kLMEventAugmentationStarted = 2,
    kLMEventWebViewLeftPage = 1004,
    kLMEventPictureFound = 1005,
    kLMEventPictureLost = 1006,
    kLMEventNimboStarted = 1007,
    kLMEventApplicationForeground = 1008,
    kLMEventNimboStateChanged = 1009,
    kLMEventDetachStarted = 1010,
    kLMEventDetachFinished = 1011,
    kLMEventAttachStarted = 1012,
    kLMEventAttachFinished = 1013,
    kLMErrorAudioSamplesFailed = 10019,
};

enum LMEventClass : std::int32_t { kLMEventClassUsage = 0, kLMEventClassError = 1 };

class LMLoggedEvent {
public:
    virtual ~LMLoggedEvent() = default;
    virtual std::int32_t eventClass() const = 0;

    // The user's name and id come from the user (none without one); the repeat count is 1; the bundle version is
    // the application's "CFBundleVersion".
    void initWithTimestampEventTypeEventDataUserLocation(double timestamp, std::int32_t type,
                                                         std::optional<nlohmann::json> data,
                                                         const std::shared_ptr<LKUser>& user,
                                                         std::optional<LKLocation> location);

    // The upload form: texts, except the event data.
    nlohmann::json proxyForJson() const;

    std::uint64_t eventId = 0;  // the row id once stored
    double timestamp = 0;       // seconds since 1970
    std::int32_t eventType = 0;
    std::int32_t repeatCount = 1;
    std::optional<nlohmann::json> eventData; // a JSON object
    std::optional<std::string> userName;
    std::optional<std::string> userId;
    std::optional<LKLocation> location;
    std::optional<std::string> bundleVersion;
};

class LMUsageEvent : public LMLoggedEvent {
public:
    std::int32_t eventClass() const override { return kLMEventClassUsage; }
    static std::shared_ptr<LMUsageEvent> usageEventWithTimestampEventTypeEventDataUserLocation(
        double timestamp, std::int32_t type, std::optional<nlohmann::json> data, const std::shared_ptr<LKUser>& user,
        std::optional<LKLocation> location);
};

class LMErrorEvent : public LMLoggedEvent {
public:
    std::int32_t eventClass() const override { return kLMEventClassError; }
    static std::shared_ptr<LMErrorEvent> errorEventWithTimestampEventTypeEventDataUserLocation(
        double timestamp, std::int32_t type, std::optional<nlohmann::json> data, const std::shared_ptr<LKUser>& user,
        std::optional<LKLocation> location);
};

using LMLoggedEventPointer = std::shared_ptr<LMLoggedEvent>;

class LMErrorReporter;

class LMErrorReporterDelegate {
public:
    virtual ~LMErrorReporterDelegate() = default;
    virtual void errorReporterDidReportErrorWithTypeAndInfo(LMErrorReporter& reporter, std::int32_t type,
                                                            const nlohmann::json& info) = 0;
};

// Reports go to the delegate at once, on the reporting thread; without a delegate they are dropped.
class LMErrorReporter {
public:
    static std::shared_ptr<LMErrorReporter> sharedErrorReporter();  // made on first use ("errorReporterLock")
    static void cleanupSharedErrorReporter();                         // the next call makes a new one

    std::shared_ptr<LMErrorReporterDelegate> delegate() const;
    void setDelegate(std::weak_ptr<LMErrorReporterDelegate> delegate);
    void reportErrorWithTypeAndInfo(std::int32_t type, const nlohmann::json& info);
    void reportErrorWithTypeAndDescription(std::int32_t type, const std::string& description);

private:
    mutable std::mutex m_mutex;
    std::weak_ptr<LMErrorReporterDelegate> m_delegate;
};

// A rotating index 1..maxFiles kept as decimal text in a file of the documents folder.
class DiagFile {
public:
    void setFilename(std::string name) { m_fileName = std::move(name); }
    void setMaxFiles(std::int32_t count) { m_maxFiles = count; }
    // The stored index when it is positive, -1 for anything else; 0 when there is no file (the index becomes 1).
    std::int32_t readLastIndex();
    void saveIndex();
    // The index after the stored one, wrapping to 1 after the maximum; saved.
    std::int32_t next();
    std::int32_t currentFileIndex() const { return m_currentFileIndex; }

private:
    std::string path() const;
    std::string m_fileName = "lastFile.txt";
    std::int32_t m_maxFiles = 50;
    std::int32_t m_currentFileIndex = 0;
};
