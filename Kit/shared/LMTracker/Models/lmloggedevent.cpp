/*
 * Builds usage and error events and their form for sending, passes reported errors to a delegate,
 * and keeps a rotating file number on disk. Both event kinds are filled by one shared initializer,
 * and proxyForJson() later turns the fields into text. The shared reporter is created on first use
 * and holds its delegate weakly. DiagFile reads the last number from its file, steps it and saves
 * it before handing it out.
 */
#include "Kit/shared/LMTracker/Models/lmloggedevent.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "platform/foundation/application.h"
#include "platform/foundation/files.h"

namespace {

// Guards only the shared pointer below; each reporter protects its delegate with a mutex of its
// own.
std::mutex gErrorReporterLock; // "errorReporterLock"
std::shared_ptr<LMErrorReporter> gSharedErrorReporter;

std::string coordinate(double degrees) {
    char text[64];
    // Always six decimals, so 12.5 becomes "12.500000"; snprintf cuts off whatever would not fit
    // the buffer.
    std::snprintf(text, sizeof text, "%.6f", degrees);
    return text;
}

} // namespace

void LMLoggedEvent::initWithTimestampEventTypeEventDataUserLocation(double time, std::int32_t type,
                                                                    std::optional<nlohmann::json> data,
                                                                    const std::shared_ptr<LKUser>& user,
                                                                    std::optional<LKLocation> where) {
    timestamp = time;
    eventType = type;
    eventData = std::move(data);
    // Name and id are copied, so later changes to the user do not alter the event. Without a user
    // both fields are left untouched.
    if (user) {
        userName = user->userName();
        userId = user->uuid();
    }
    location = where;
    repeatCount = 1;
    auto version = platform::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleVersion");
    // A missing or non-text version leaves the field alone, and proxyForJson() then omits the key
    // if it is unset.
    if (version.is_string())
        bundleVersion = version.get<std::string>();
}

nlohmann::json LMLoggedEvent::proxyForJson() const {
    // Whole seconds, the fraction dropped (toward zero).
    const double seconds = std::trunc(timestamp);
    // Numbers go out as strings: a timestamp of 1700000000.9 becomes "1700000000".
    nlohmann::json form = {
        {"timestamp", std::to_string(static_cast<std::int64_t>(seconds))},
        {"eventType", std::to_string(eventType)},
        // The full 64-bit row id: a 32-bit form would wrap after 2^31 rows.
        {"eventId", std::to_string(eventId)},
    };
    if (eventData)
        form["eventData"] = *eventData;
    if (location) {
        form["latitude"] = coordinate(location->latitude);
        form["longitude"] = coordinate(location->longitude);
    }
    // A missing key stands for a single occurrence; a count of 3 is sent as "3".
    if (repeatCount != 1)
        form["repeatCount"] = std::to_string(repeatCount);
    if (userId)
        form["userId"] = *userId;
    if (userName)
        form["userName"] = *userName;
    if (bundleVersion)
        form["version"] = *bundleVersion;
    return form;
}

std::shared_ptr<LMUsageEvent> LMUsageEvent::usageEventWithTimestampEventTypeEventDataUserLocation(
    double timestamp, std::int32_t type, std::optional<nlohmann::json> data, const std::shared_ptr<LKUser>& user,
    std::optional<LKLocation> location) {
    auto event = std::make_shared<LMUsageEvent>();
    event->initWithTimestampEventTypeEventDataUserLocation(timestamp, type, std::move(data), user, location);
    return event;
}

std::shared_ptr<LMErrorEvent> LMErrorEvent::errorEventWithTimestampEventTypeEventDataUserLocation(
    double timestamp, std::int32_t type, std::optional<nlohmann::json> data, const std::shared_ptr<LKUser>& user,
    std::optional<LKLocation> location) {
    auto event = std::make_shared<LMErrorEvent>();
    event->initWithTimestampEventTypeEventDataUserLocation(timestamp, type, std::move(data), user, location);
    return event;
}

// ---------------------------------------------------------------------------------------------------------------
// The error reporter

std::shared_ptr<LMErrorReporter> LMErrorReporter::sharedErrorReporter() {
    std::lock_guard<std::mutex> lock(gErrorReporterLock);
    // Also true after cleanupSharedErrorReporter(), so the next request builds a fresh reporter
    // without a delegate.
    if (!gSharedErrorReporter)
        gSharedErrorReporter = std::make_shared<LMErrorReporter>();
    return gSharedErrorReporter;
}

void LMErrorReporter::cleanupSharedErrorReporter() {
    // Declared outside the locked block so that, if this is the last reference, the reporter is
    // destroyed after the lock is released. Callers still holding the reporter keep it alive.
    std::shared_ptr<LMErrorReporter> released;
    {
        std::lock_guard<std::mutex> lock(gErrorReporterLock);
        released = std::move(gSharedErrorReporter);
        gSharedErrorReporter.reset();
    }
}

std::shared_ptr<LMErrorReporterDelegate> LMErrorReporter::delegate() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The strong pointer returned keeps the delegate alive while the caller uses it; it is null
    // once the delegate is gone.
    return m_delegate.lock();
}

void LMErrorReporter::setDelegate(std::weak_ptr<LMErrorReporterDelegate> delegate) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delegate = std::move(delegate);
}

void LMErrorReporter::reportErrorWithTypeAndInfo(std::int32_t type, const nlohmann::json& info) {
    // delegate() has released the mutex before the call goes out, so the delegate may call
    // setDelegate() from inside it. Without a delegate the error is dropped.
    if (auto target = delegate())
        target->errorReporterDidReportErrorWithTypeAndInfo(*this, type, info);
}

void LMErrorReporter::reportErrorWithTypeAndDescription(std::int32_t type, const std::string& description) {
    reportErrorWithTypeAndInfo(type, {{"description", description}});
}

// ---------------------------------------------------------------------------------------------------------------
// The diagnostic file index

std::string DiagFile::path() const {
    // The application's own folder stands for the phone's documents folder.
    return platform::searchPathForDirectory(platform::SearchPathDirectory::ApplicationSupport) + "/" + m_fileName;
}

// Returns the stored index when it is positive, 0 when the file cannot be opened and -1 when the
// content is no usable index. A stored 7 sets the member to 7 and returns 7; the text "abc" gives
// -1 for both.
std::int32_t DiagFile::readLastIndex() {
    std::ifstream in(path());
    if (!in) {
        m_currentFileIndex = 1;
        return 0;
    }
    long long value = 0;
    // Reading into a wider type lets a number too large for 32 bits be recognized and rejected
    // instead of wrapping.
    if (!(in >> value) || value > INT32_MAX)
        value = -1;
    m_currentFileIndex = static_cast<std::int32_t>(value < INT32_MIN ? -1 : value);
    return value > 0 ? static_cast<std::int32_t>(value) : -1;
}

void DiagFile::saveIndex() {
    // Truncating matters when the number gets shorter: going from 10 to 1 must not leave the old
    // second digit behind.
    std::ofstream out(path(), std::ios::trunc);
    out << m_currentFileIndex;
}

std::int32_t DiagFile::next() {
    std::int32_t last = readLastIndex();
    // With a maximum of 5, a last index of 4 gives 5, and 5 wraps to 1. A missing file reads as 0
    // and gives 1; an unusable one reads as -1 and gives 0, which the check below raises to 1.
    m_currentFileIndex = last < m_maxFiles ? last + 1 : 1;
    // A stored value that is no index starts again at 1.
    if (m_currentFileIndex < 1)
        m_currentFileIndex = 1;
    // Saved before it is returned, so the next call, even from another object on the same path,
    // continues from this number.
    saveIndex();
    return m_currentFileIndex;
}
