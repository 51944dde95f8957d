// The usage table: usage and error events waiting to be sent, with the caps on stored rows and the repeat counts
// of duplicate errors.
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase-fields.h"
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"

using namespace lmdbfields;

// Stores usage and error events in one table until they are removed, keeping a separate cap for
// each of the two classes. insertLoggedEvent() makes room first and then adds the row, while
// getAllLoggedEvents() turns rows back into objects of the matching class. Those objects carry the
// eventId that removeLoggedEvents() needs; inserting does not write it back to the event passed
// in. updateRepeatCountsForErrorEvents() records repeats on an existing error row instead of
// adding new ones.
void LMDatabase::insertLoggedEvent(const LMLoggedEventPointer& event) {
    if (!event)
        QXContext::raiseNameFormat(QX_WHERE, kLMDatabaseException,
                                   "Logged event must be a subclass of LMLoggedEvent USAGEEVENT %s", "(null)");
    // Trimming comes before the insert, so the table ends at the cap and not one above it. Errors
    // and usage events do not push each other out.
    if (event->eventClass() == kLMEventClassError)
        limitErrorEventTotal();
    else
        limitUsageEventTotal();
    // A copy, so the nimboId added below does not show up in the caller's event. Data that is
    // absent or not a JSON object is stored as {}.
    nlohmann::json data = event->eventData && event->eventData->is_object() ? *event->eventData
                                                                            : nlohmann::json::object();
    // Resolves the link while the nimbo is still known locally. A nimboId already present wins,
    // and an unknown link leaves the data as it is.
    if (!data.contains("nimboId") && data.contains("linkId") && data["linkId"].is_string())
        if (auto nimbo = getNimboForLink(data["linkId"].get<std::string>()); nimbo && nimbo->uuid)
            data["nimboId"] = *nimbo->uuid;
    // The order must match the column list of the INSERT. A missing location gives NULL for both
    // coordinates, which setLoggedEventFromRecord() reads back as no location.
    std::vector<QXSQLFieldPointer> values{
        int64(event->eventType),
        QXSQLField::fieldWithString(data.dump()),
        QXSQLField::fieldWithDouble(event->timestamp),
        text(event->userName),
        text(event->userId),
        event->location ? QXSQLField::fieldWithDouble(event->location->latitude) : null(),
        event->location ? QXSQLField::fieldWithDouble(event->location->longitude) : null(),
        int64(event->eventClass()),
        int64(event->repeatCount),
        text(event->bundleVersion),
    };
    executeOrRaise(QX_WHERE,
                   "INSERT INTO usages (eventType,eventData,eventTime,userName,userId,latitude,longitude,eventClass,"
                   "repeatCount,bundleVersion) VALUES ( ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
                   values, kSqlExecStatementException, "Failed to insert USAGEEVENT " + data.dump());
}

namespace {

// Keeps room for one more row of the class: the oldest rows above (limit - 1) go.
void limitEventsOfClass(LMDatabase& database, const QXWhere& where, std::int32_t eventClass, std::int32_t limit) {
    // Only rows of the given class are counted, which is why insertLoggedEvent() must store the
    // same class it trimmed for.
    auto records = database.selectOrRaise(where, "SELECT COUNT(*) AS numEvents FROM usages WHERE eventClass = ?;",
                                          std::vector<QXSQLFieldPointer>{int64(eventClass)});
    if (records->count() != 1 || !records->recordAtIndex(0)->fieldExists("numEvents"))
        QXContext::raiseNameFormat(where, kLMDatabaseException, "Can't count number of rows in usages table");
    const std::int64_t count = records->recordAtIndex(0)->getInt64("numEvents");
    // With a limit of 100, up to 99 rows may stay, since the coming insert makes it 100.
    if (count <= limit - 1)
        return;
    // For a limit of 100 and 103 rows, 103 - 99 = 4 rows are deleted. Ordering by eventTime and
    // then eventId makes the choice definite when several events share a time.
    database.executeOrRaise(where,
                            "DELETE FROM usages WHERE eventId IN (SELECT eventId FROM usages WHERE eventClass = ? "
                            "ORDER BY eventTime, eventId LIMIT ?);",
                            std::vector<QXSQLFieldPointer>{int64(eventClass), int64(count - (limit - 1))},
                            kLMDatabaseException, "Couldn't delete oldest rows");
}

} // namespace

void LMDatabase::limitErrorEventTotal() { limitEventsOfClass(*this, QX_WHERE, kLMEventClassError, kMaxErrorEvents); }

void LMDatabase::limitUsageEventTotal() {
    // Usage rows would otherwise grow without bound while uploads fail.
    limitEventsOfClass(*this, QX_WHERE, kLMEventClassUsage, kMaxUsageEvents);
}

// Copies the columns present in the record and leaves the other members at their current values,
// so it also works for a SELECT of fewer columns. The class is not set here, because the object's
// type already fixes it.
void LMDatabase::setLoggedEventFromRecord(LMLoggedEvent& event, const QXSQLRecord& record) {
    auto has = [&](const char* column) { return record.fieldExists(column); };
    if (has("eventId"))
        event.eventId = static_cast<std::uint64_t>(record.getInt64("eventId"));
    if (has("eventType"))
        event.eventType = static_cast<std::int32_t>(record.getInt64("eventType"));
    if (has("eventData")) {
        // The last argument turns parse exceptions off. NULL or malformed text then gives a value
        // that is not an object and becomes {}, so one bad row does not stop the whole read.
        auto parsed = nlohmann::json::parse(record.getString("eventData").value_or(""), nullptr, false);
        event.eventData = parsed.is_object() ? parsed : nlohmann::json::object();
    }
    if (has("eventTime"))
        event.timestamp = record.getDouble("eventTime");
    if (has("userName"))
        event.userName = record.getString("userName");
    if (has("userId"))
        event.userId = record.getString("userId");
    if (has("repeatCount"))
        event.repeatCount = static_cast<std::int32_t>(record.getInt64("repeatCount"));
    // Both coordinates are needed; half a position would otherwise be completed with 0.
    if (has("latitude") && has("longitude") && !record.fieldIsNull("latitude") && !record.fieldIsNull("longitude"))
        event.location = LKLocation{record.getDouble("latitude"), record.getDouble("longitude")};
    if (has("bundleVersion"))
        event.bundleVersion = record.getString("bundleVersion");
}

// Delivers events oldest first, with eventId deciding between equal times. Nothing is deleted
// here, so events stay stored until removeLoggedEvents() gets them.
std::vector<LMLoggedEventPointer> LMDatabase::getAllLoggedEvents() {
    return executeSelectProcessingBlock<LMLoggedEventPointer>(
        "SELECT * FROM usages ORDER BY eventTime, eventId;", [](const QXSQLRecord& record) -> std::optional<LMLoggedEventPointer> {
            LMLoggedEventPointer event;
            if (record.fieldExists("eventClass") && !record.fieldIsNull("eventClass")) {
                const std::int64_t eventClass = record.getInt64("eventClass");
                if (eventClass == kLMEventClassError)
                    event = std::make_shared<LMErrorEvent>();
                else if (eventClass == kLMEventClassUsage)
                    event = std::make_shared<LMUsageEvent>();
            }
            // A NULL or unknown class has no type to build, so the row is logged and yields no
            // event.
            if (!event) {
                QXLog(0, "Unknown event class in database");
                return std::nullopt;
            }
            setLoggedEventFromRecord(*event, record);
            return event;
        });
}

// Deletes by eventId, so the events must have been read from the table. Null pointers are skipped.
void LMDatabase::removeLoggedEvents(const std::vector<LMLoggedEventPointer>& events) {
    std::vector<QXSQLFieldPointer> ids;
    for (const auto& event : events)
        if (event)
            ids.push_back(int64(static_cast<std::int64_t>(event->eventId)));
    if (ids.empty())
        return;
    // SQLite binds at most 32,766 values a statement; larger batches go in slices.
    constexpr std::size_t kSlice = 10000;
    // 25,000 ids give three statements with 10,000, 10,000 and 5,000 values. If a later one
    // raises, the earlier slices are already deleted unless the caller holds a transaction.
    for (std::size_t start = 0; start < ids.size(); start += kSlice) {
        const std::size_t end = std::min(ids.size(), start + kSlice);
        std::string condition = "eventId IN ( ?";
        // The first placeholder is already in the text, so the loop starts one further on and the
        // total equals end - start.
        for (std::size_t i = start + 1; i < end; ++i)
            condition += ", ?";
        condition += " )";
        executeOrRaise(QX_WHERE, "DELETE FROM usages WHERE " + condition + ";",
                       std::vector<QXSQLFieldPointer>(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                                      ids.begin() + static_cast<std::ptrdiff_t>(end)),
                       kSqlExecStatementException, "Failed to remove USAGEEVENTs from usages");
    }
}

// SQLite keeps the AUTOINCREMENT counter, so ids of events read before this call will not match
// rows added later.
void LMDatabase::removeAllLoggedEvents() {
    executeOrRaise(QX_WHERE, "DELETE FROM usages;", std::nullopt, kSqlExecStatementException,
                   "Failed to remove all USAGEEVENTs from usages");
}

// The map goes from event type to repeat count. The count replaces the stored one and is not added
// to it, so callers must pass totals.
void LMDatabase::updateRepeatCountsForErrorEvents(const std::map<std::int32_t, std::int32_t>& counts) {
    for (const auto& [type, count] : counts) {
        // Checked before each type, so a cancellation can leave the earlier types updated.
        raiseIfCancelled(QX_WHERE);
        // Picks the newest error of the type; on equal times the higher eventId wins. Older rows
        // of that type keep their counts.
        auto records = connection().executeSelectWithParameters(
            "SELECT eventId FROM usages WHERE eventClass=? and eventType=? ORDER BY eventTime DESC, eventId DESC LIMIT 1;",
            std::vector<QXSQLFieldPointer>{int64(kLMEventClassError), int64(type)});
        if (!records)
            QXContext::raiseNameFormat(QX_WHERE, kSqlStepException,
                                       "Failed to select a the newest event for event type %i", type);
        // No stored error of this type, perhaps because it was already removed, is not a failure;
        // the count is dropped.
        if (records->count() != 1 || !records->recordAtIndex(0)->fieldExists("eventId"))
            continue;
        executeOrRaise(QX_WHERE, "UPDATE usages SET repeatCount=? WHERE eventId=?;",
                       std::vector<QXSQLFieldPointer>{int64(count), int64(records->recordAtIndex(0)->getInt64("eventId"))},
                       kSqlExecStatementException, "Failed to update usage repeat counts from usages");
    }
}
