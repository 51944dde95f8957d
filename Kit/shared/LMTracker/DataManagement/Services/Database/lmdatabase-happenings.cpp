// The nimbo, nimbo-link and nimbo-view tables.
#include <sys/time.h>

#include <algorithm>
#include <cmath>

#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase-fields.h"
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"

using namespace lmdbfields;

namespace {

// For the queries of selectNimbosWhereWithParametersIncludeLinks, which can carry the link ids in
// the row itself. nimboFromRecord is the variant that looks them up separately.
std::optional<LKNimboPointer> nimboRow(const QXSQLRecord& record) { return LKNimbo::nimboWithRecord(record); }

} // namespace

// Uses the injected clock if one is set, otherwise the system's wall clock as seconds since the
// Unix epoch with a fraction: 100 seconds and 250000 microseconds give 100.25. Wall time can be
// set back, so two readings are not guaranteed to increase.
double LMDatabase::now() const {
    if (m_clock)
        return m_clock();
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

// nimbos.owner is compared with this user name, whereas channels are matched by the user's uuid.
// Without a local user the result is nullopt, which text() binds as NULL; both owner=NULL and
// owner<>NULL fail for each row, so queries for "my" and for "shared" nimbos then find nothing.
std::optional<std::string> LMDatabase::localUserName() {
    auto names = executeSelectProcessingBlock<std::string>(
        "SELECT userName FROM users WHERE isLocal<>0",
        [](const QXSQLRecord& record) { return record.getString("userName"); });
    if (names.empty())
        return std::nullopt;
    return names.back();
}

// The condition is pasted into the statement as text, so it must be fixed SQL with a ? for each
// value in parameters. With links, the join yields one row per link and the grouping folds them
// back into one row per nimbo, its link ids joined by commas in the links column. A nimbo that has
// no link rows drops out of that form; the plain form returns it.
std::vector<LKNimboPointer> LMDatabase::selectNimbosWhereWithParametersIncludeLinks(
    const std::optional<std::string>& condition, const QXSQLParameters& parameters, bool includeLinks) {
    std::string sql = includeLinks ? "SELECT nimbos.*, group_concat(nimboLinks.linkId) AS links FROM nimbos NATURAL "
                                     "JOIN nimboLinks"
                                   : "SELECT * FROM nimbos";
    // WHERE has to come before GROUP BY, and it filters the joined rows before they are grouped. A
    // condition on linkId itself would therefore also shorten the list of links that comes back.
    if (condition)
        sql += " WHERE " + *condition;
    if (includeLinks)
        sql += " GROUP BY nimbos.nimboId";
    return executeSelectWithParametersProcessingBlock<LKNimboPointer>(sql, parameters, nimboRow);
}

// Runs a second query for the link ids, for statements that do not select them. That costs one
// extra query per row, so it suits short results better than a whole table.
LKNimboPointer LMDatabase::nimboFromRecord(const QXSQLRecord& record) {
    auto nimbo = LKNimbo::nimboWithRecord(record);
    if (nimbo->uuid)
        nimbo->linkIds = getLinkIdsForNimbo(*nimbo->uuid);
    return nimbo;
}

LKNimboPointer LMDatabase::getNimboWithId(const std::string& nimboId) {
    auto nimbos = selectNimbosWhereWithParameters("nimboId=?", texts({nimboId}));
    return nimbos.empty() ? nullptr : nimbos.back();
}

// The subquery first finds the nimbo and then selects it by its id. Testing linkId=? directly in a
// query joined with nimboLinks would return the nimbo with that one link only.
LKNimboPointer LMDatabase::getNimboForLink(const std::string& linkId) {
    auto nimbos =
        selectNimbosWhereWithParameters("nimboId in (SELECT nimboId from nimboLinks WHERE linkId=?)", texts({linkId}));
    return nimbos.empty() ? nullptr : nimbos.back();
}

std::vector<std::string> LMDatabase::getLinkIdsForNimbo(const std::string& nimboId) {
    return executeSelectWithParameterProcessingBlock<std::string>(
        "SELECT * FROM nimboLinks WHERE nimboId=?;", QXSQLField::fieldWithString(nimboId),
        [](const QXSQLRecord& record) { return record.getString("linkId"); });
}

// Works in two steps: a latitude/longitude box fetches the candidates, then the real distance
// sorts them and cuts the box down to a circle. A missing location gives nullopt, no hits give an
// empty list, and a limit of 0 means no limit.
std::optional<std::vector<LKNimboPointer>> LMDatabase::getHappeningsForLocationAndDistanceIncludeThumbnailsLimit(
    const std::optional<LKLocation>& location, double metres, bool includeThumbnails, std::uint32_t limit) {
    if (!location)
        return std::nullopt;
    double latitudeSpan = LKLocation::latDegreesFromMetresAboutLocation(metres, *location);
    double longitudeSpan = LKLocation::lonDegreesFromMetresAboutLocation(metres, *location);
    double west = location->longitude - longitudeSpan, east = location->longitude + longitudeSpan;
    // A span this wide covers every longitude, and wrapping its edges would turn it into a narrow
    // strip. At longitude 10 with a span of 200, the edges -190 and 210 would wrap to 170 and -150
    // and leave out the location itself.
    if (longitudeSpan >= 180) {
        west = -180;
        east = 180;
    } else {
        // A box that reaches past the 180th meridian continues on the other side.
        if (west < -180)
            west += 360;
        // At longitude 179 with a span of 2 the east edge is 181 and becomes -179, while west
        // stays at 177. West is then greater than east, which is how the box query recognises a
        // box that crosses the meridian.
        if (east > 180)
            east -= 360;
    }
    // The first corner carries the smaller latitude, because the box query uses it as the lower
    // bound. Latitudes are clamped at the poles and do not wrap. The limit is held back by passing
    // 0: the box query orders by nimboId, so limiting there could drop the nearest nimbos. Both
    // corners are given, so the result is not nullopt and can be dereferenced below.
    auto nimbos = getHappeningsForLocationTopLeftAndLocationBottomRightIncludeThumbnailsLimit(
        LKLocation{std::max(-90.0, location->latitude - latitudeSpan), west},
        LKLocation{std::min(90.0, location->latitude + latitudeSpan), east}, includeThumbnails, 0);
    std::vector<std::pair<double, LKNimboPointer>> byDistance;
    for (auto& nimbo : *nimbos)
        byDistance.emplace_back(nimbo->distanceFromLocation(*location), nimbo);
    // A stable sort keeps nimbos at equal distance in the nimboId order of the query, so a limited
    // result does not vary between calls.
    std::stable_sort(byDistance.begin(), byDistance.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<LKNimboPointer> result;
    for (auto& [distance, nimbo] : byDistance) {
        // The list is sorted, so the first nimbo beyond the radius ends the search. Such nimbos
        // are expected, since the corners of the box lie outside the circle.
        if (distance > metres || (limit != 0 && result.size() >= limit))
            break;
        result.push_back(nimbo);
    }
    return result;
}

std::optional<std::vector<LKNimboPointer>>
LMDatabase::getHappeningsForLocationTopLeftAndLocationBottomRightIncludeThumbnailsLimit(
    const std::optional<LKLocation>& topLeft, const std::optional<LKLocation>& bottomRight, bool includeThumbnails,
    std::uint32_t limit) {
    // Despite the names, topLeft must hold the lower latitude and the western longitude, and
    // bottomRight the higher latitude and the eastern one. With the latitudes the other way round
    // the range is empty.
    if (!topLeft || !bottomRight)
        return std::nullopt;
    // The corners are bound as values, never written into the statement.
    bool crossesMeridian = topLeft->longitude > bottomRight->longitude;
    // Only the listed columns are read, so the nimbos returned are partly filled. The thumbnail is
    // added on request, which spares loading image data that is not wanted.
    std::string sql = "SELECT nimboId,revisionId,worldId,worldRevId,superChannel,happening.channelId,channel.name AS "
                      "channelName,happening.latitude,happening.longitude,owner,happening.name";
    if (includeThumbnails)
        sql += ",thumbnailData";
    // The outer join keeps nimbos whose channel is not stored; their channelName is NULL.
    sql += " FROM nimbos happening LEFT OUTER JOIN channels channel ON happening.channelId=channel.channelId "
           " WHERE happening.latitude >= ?  AND happening.latitude <= ? ";
    // Across the meridian a longitude needs to pass only one of the two tests: for a box from 177
    // to -179, 178 passes the first and -179.5 the second. With AND no longitude could pass both.
    // Both forms take west and then east, so the values below fit either.
    sql += crossesMeridian ? " AND (happening.longitude >= ? OR happening.longitude <= ?) "
                           : " AND happening.longitude >= ?  AND happening.longitude <= ? ";
    sql += " AND happening.latitude IS NOT NULL AND happening.longitude IS NOT NULL  ORDER BY nimboId";
    std::vector<QXSQLFieldPointer> values{
        QXSQLField::fieldWithDouble(topLeft->latitude), QXSQLField::fieldWithDouble(bottomRight->latitude),
        QXSQLField::fieldWithDouble(topLeft->longitude), QXSQLField::fieldWithDouble(bottomRight->longitude)};
    if (limit != 0) {
        sql += " LIMIT ?;";
        values.push_back(QXSQLField::fieldWithInt64(limit));
    } else {
        sql += ";";
    }
    // The statement selects no link ids, hence nimboFromRecord, which fetches them for each row.
    return executeSelectWithParametersProcessingBlock<LKNimboPointer>(
        sql, values, [this](const QXSQLRecord& record) -> std::optional<LKNimboPointer> { return nimboFromRecord(record); });
}

// The ids are compared with worldId, the column in which replaceNimbo stores a nimbo's triggerId.
// An empty list gives an empty result here, not nullopt as in selectChannelWithChannelIds.
std::vector<LKNimboPointer> LMDatabase::getNimbosWithWorldIds(const std::vector<std::string>& triggerIds) {
    if (triggerIds.empty())
        return {};
    return selectNimbosWhereWithParameters("worldId IN (" + placeholders(triggerIds.size()) + ")", texts(triggerIds));
}

std::vector<LKNimboPointer> LMDatabase::getMyNimbos() {
    return selectNimbosWhereWithParameters("owner=?", std::vector<QXSQLFieldPointer>{text(localUserName())});
}
// Asks for the form without links, so super nimbos that have no link rows are included as well.
std::vector<LKNimboPointer> LMDatabase::getSuperNimbos() {
    return selectNimbosWhereWithParametersIncludeLinks("superChannel<>0", std::nullopt, false);
}
std::vector<LKNimboPointer> LMDatabase::getNonSuperNimbos() {
    return selectNimbosWhereWithParameters("superChannel=0", std::nullopt);
}
// A nimbo whose owner is NULL is found neither here nor by getMyNimbos, because both comparisons
// with NULL fail.
std::vector<LKNimboPointer> LMDatabase::getSharedNimbos() {
    return selectNimbosWhereWithParameters("superChannel=0 AND owner<>?",
                                           std::vector<QXSQLFieldPointer>{text(localUserName())});
}
// An anywhere is a nimbo without coordinates: replaceNimbo leaves out both columns when there is
// no location.
std::vector<LKNimboPointer> LMDatabase::getMyAnywheres() {
    return selectNimbosWhereWithParameters("owner=? AND latitude IS NULL AND longitude IS NULL",
                                           std::vector<QXSQLFieldPointer>{text(localUserName())});
}
std::vector<LKNimboPointer> LMDatabase::getSuperAnywheres() {
    return selectNimbosWhereWithParameters("superChannel<>0 AND latitude IS NULL AND longitude IS NULL", std::nullopt);
}
std::vector<LKNimboPointer> LMDatabase::getSharedAnyhweres() {
    return selectNimbosWhereWithParameters("superChannel=0 AND owner<>? AND latitude IS NULL AND longitude IS NULL",
                                           std::vector<QXSQLFieldPointer>{text(localUserName())});
}
std::vector<LKNimboPointer> LMDatabase::getAllNimbos() { return selectNimbosWhereWithParameters(std::nullopt, std::nullopt); }
std::vector<LKNimboPointer> LMDatabase::getNimbosInChannel(const std::string& channelId) {
    return selectNimbosWhereWithParameters("channelId=?", texts({channelId}));
}

// Repeats the condition of getMyAnywheres, so the two have to be changed together.
std::int32_t LMDatabase::getMyAnywheresCount() {
    return selectCountFromTableWhereWithParameters("nimbos", "owner=? AND latitude IS NULL AND longitude IS NULL",
                                                   std::vector<QXSQLFieldPointer>{text(localUserName())});
}

// nullopt means the local user has no default channel of this privacy; an empty list means the
// channel exists but no nimbos were found in it.
std::optional<std::vector<LKNimboPointer>> LMDatabase::getMyNimbosFromDefaultChannelWithPrivacy(
    LKChannelPrivacy privacy) {
    auto channelId = selectIdForDefaultChannelWithPrivacy(privacy);
    if (!channelId)
        return std::nullopt;
    return getNimbosInChannel(*channelId);
}

// worldId is handed out under the key triggerId. An id that is NULL leaves its key out of the
// object, so readers must check for both; timestamp is set on each entry.
std::vector<nlohmann::json> LMDatabase::getTriggerIdsAndNimboIds() {
    return executeSelectProcessingBlock<nlohmann::json>(
        "SELECT nimboId, worldId, superNimboTimeStamp FROM nimbos", [](const QXSQLRecord& record) {
            nlohmann::json entry = nlohmann::json::object();
            if (auto id = record.getString("nimboId"))
                entry["nimboId"] = *id;
            if (auto trigger = record.getString("worldId"))
                entry["triggerId"] = *trigger;
            entry["timestamp"] = record.getDouble("superNimboTimeStamp");
            return std::optional<nlohmann::json>(entry);
        });
}

std::shared_ptr<LMNimboViewingInfo> LMDatabase::getViewingInfoForNimbo(const std::string& nimboId) {
    auto infos = executeSelectWithParameterProcessingBlock<std::shared_ptr<LMNimboViewingInfo>>(
        "SELECT * FROM nimboViews WHERE nimboId = ?", QXSQLField::fieldWithString(nimboId),
        [](const QXSQLRecord& record) { return std::optional(LMNimboViewingInfo::infoWithRecord(record)); });
    return infos.empty() ? nullptr : infos.back();
}

// A count of 0 returns all views, newest first. Each nimbo is then fetched with its own query, and
// it stays null when the view has outlived its nimbo, so callers must check it.
std::vector<std::shared_ptr<LMNimboViewingInfo>> LMDatabase::getLatestNimboViews(std::uint32_t count) {
    std::string sql = "SELECT * FROM nimboViews ORDER BY lastViewedTime DESC";
    QXSQLParameters parameters;
    if (count != 0) {
        sql += " LIMIT ?";
        parameters = std::vector<QXSQLFieldPointer>{QXSQLField::fieldWithInt64(count)};
    }
    auto infos = executeSelectWithParametersProcessingBlock<std::shared_ptr<LMNimboViewingInfo>>(
        sql, parameters,
        [](const QXSQLRecord& record) { return std::optional(LMNimboViewingInfo::infoWithRecord(record)); });
    for (auto& info : infos)
        if (info->nimboId)
            info->nimbo = getNimboWithId(*info->nimboId);
    return infos;
}

// Stores the whole nimbo in a fixed order of steps: read the creation time, take its links from
// other nimbos, replace the row, then bring its own links up to date. REPLACE deletes the old row
// and inserts a new one, so a column not listed falls back to its default. superNimboTimeStamp is
// one of those, so a stamp has to be set after this call, not before it.
void LMDatabase::replaceNimbo(const LKNimbo& nimbo) {
    std::string id = nimbo.uuid.value_or("");
    // Read before any link goes: removing links can take the stored row with them.
    std::optional<double> firstCreated;
    auto records = selectOrRaise(QX_WHERE, "SELECT firstCreatedTime FROM nimbos WHERE nimboId=?;",
                                             texts({id}));
    for (const auto& record : *records)
        firstCreated = record->getDouble("firstCreatedTime");
    // Links move from whichever nimbo holds them now; a nimbo left without links goes (trigger).
    for (const auto& linkId : nimbo.linkIds)
        executeOrRaise(QX_WHERE, "DELETE FROM nimboLinks WHERE linkId=? AND nimboId<>?;", texts({linkId, id}),
                       kSqlExecStatementException, "Failed to remove link with ID " + linkId);

    std::string columns = "REPLACE INTO nimbos ( nimboId,revisionId,worldId,worldRevId,superChannel,ratingPrompt";
    std::string values = " ) VALUES ( ?, ?, ?, ?, ?, ?";
    std::vector<QXSQLFieldPointer> fields{text(nimbo.uuid),          text(nimbo.revisionId),
                                          text(nimbo.triggerId),     text(nimbo.worldRevId),
                                          int32(nimbo.superChannel), int32(nimbo.ratingPrompt)};
    // Extends the column list, the placeholders and the values together, so the three cannot get
    // out of step.
    auto add = [&](const char* column, QXSQLFieldPointer field) {
        columns += std::string(",") + column;
        values += ", ?";
        fields.push_back(std::move(field));
    };
    // Optional fields are named only when present. Since the row is built anew, a field missing
    // here is not kept from the stored row: replacing a named nimbo with one that has no name
    // loses the name.
    if (nimbo.name)
        add("name", text(nimbo.name));
    if (nimbo.owner)
        add("owner", text(nimbo.owner));
    if (nimbo.channelId)
        add("channelId", text(nimbo.channelId));
    if (nimbo.location) {
        add("latitude", QXSQLField::fieldWithDouble(nimbo.location->latitude));
        add("longitude", QXSQLField::fieldWithDouble(nimbo.location->longitude));
    }
    if (nimbo.thumbnailData)
        add("thumbnailData", QXSQLField::fieldWithData(*nimbo.thumbnailData));
    // Read once, so a new nimbo gets identical creation and update times. One created at 100 and
    // replaced at 250 ends with firstCreatedTime 100 and lastUpdatedTime 250.
    double time = now();
    add("firstCreatedTime", QXSQLField::fieldWithDouble(firstCreated.value_or(time)));
    add("lastUpdatedTime", QXSQLField::fieldWithDouble(time));
    add("syncNumber", int32(nimbo.syncNumber));
    executeOrRaise(QX_WHERE, columns + values + " );", fields, kSqlExecStatementException, "Failed to replace NIMBO " + id);

    // An empty list does not mean "remove all links": the link rows already stored for this id are
    // left as they are.
    if (nimbo.linkIds.empty())
        return;
    // New links first, then the stale ones: the row never stands without a link, so the trigger leaves it alone.
    for (const auto& linkId : nimbo.linkIds)
        executeOrRaise(QX_WHERE, "INSERT OR IGNORE INTO nimboLinks ( nimboId,linkId) VALUES (?,?);", texts({id, linkId}),
                       kSqlExecStatementException, "Failed to insert links for nimboId " + id);
    // The id comes first, then the links to keep, as in the statement. With a and b stored and b
    // and c wanted, the insert above adds c and ignores b, and this delete removes a.
    std::vector<QXSQLFieldPointer> keep{QXSQLField::fieldWithString(id)};
    for (auto& field : texts(nimbo.linkIds))
        keep.push_back(field);
    executeOrRaise(QX_WHERE,
                   "DELETE FROM nimboLinks WHERE nimboId=? AND linkId NOT IN (" + placeholders(nimbo.linkIds.size()) + ");",
                   keep, kSqlExecStatementException, "Failed to remove from nimboLinks for nimboId " + id);
}

void LMDatabase::replaceNimbos(const std::vector<LKNimboPointer>& nimbos) {
    for (const auto& nimbo : nimbos) {
        // The check stands between nimbos and not between the statements of one replaceNimbo,
        // whose row and links belong together.
        raiseIfCancelled(QX_WHERE);
        replaceNimbo(*nimbo);
    }
}

void LMDatabase::removeNimbo(const std::string& nimboId) {
    executeOrRaise(QX_WHERE, "DELETE FROM nimbos WHERE nimboId=?;", texts({nimboId}), kSqlExecStatementException,
                   "Failed to remove from nimbos the NIMBO with nimboId " + nimboId);
}

void LMDatabase::removeNimbos(const std::vector<std::string>& nimboIds) {
    for (const auto& id : nimboIds) {
        raiseIfCancelled(QX_WHERE);
        removeNimbo(id);
    }
}

// Taking away a nimbo's last link removes the nimbo too, through the trigger that replaceNimbo
// works around.
void LMDatabase::removeLink(const std::string& linkId) {
    executeOrRaise(QX_WHERE, "DELETE FROM nimboLinks WHERE linkId=?;", texts({linkId}), kSqlExecStatementException,
                   "Failed to remove link with ID " + linkId);
}

void LMDatabase::removeAllNimbos() {
    executeOrRaise(QX_WHERE, "DELETE FROM nimbos;", std::nullopt, kSqlExecStatementException,
                   "Failed to remove all nimbos");
}

// Without a local user the owner is bound as NULL, so no row matches and nothing is deleted.
void LMDatabase::removeMyNimbos() {
    executeOrRaise(QX_WHERE, "DELETE FROM nimbos WHERE owner=?;", std::vector<QXSQLFieldPointer>{text(localUserName())},
                   kSqlExecStatementException, "Failed to remove my nimbos");
}

// There is no test on the owner, so the local user's own nimbos go as well unless they are in a
// super channel.
void LMDatabase::removeNonSuperNimbos() {
    executeOrRaise(QX_WHERE, "DELETE FROM nimbos WHERE superChannel=0;", std::nullopt, kSqlExecStatementException,
                   "Failed to remove non-super nimbos");
}

// Changes the channel alone; lastUpdatedTime keeps its value. An unknown nimboId matches no row
// and raises no error.
void LMDatabase::moveNimboToChannel(const std::string& nimboId, const std::string& channelId) {
    executeOrRaise(QX_WHERE, "UPDATE nimbos SET channelId=? WHERE nimboId=?", texts({channelId, nimboId}),
                   kSqlExecStatementException, "Failed to move Nimbo " + nimboId + " to channel " + channelId);
}

// Reads the old count and writes the row anew with one more: no row gives 1, a count of 4 gives 5.
// The read and the write are separate statements, so calls for the same nimbo must not interleave.
// The time is stored as given, even if it is earlier than the last one.
void LMDatabase::registerViewForNimboAtTime(const std::string& nimboId, double time) {
    auto info = getViewingInfoForNimbo(nimboId);
    std::uint32_t count = (info ? info->viewCount : 0) + 1;
    executeOrRaise(QX_WHERE, "REPLACE INTO nimboViews ( nimboId,viewCount,lastViewedTime ) VALUES ( ?, ?, ?)",
                   std::vector<QXSQLFieldPointer>{QXSQLField::fieldWithString(nimboId), QXSQLField::fieldWithInt32(count),
                                                  QXSQLField::fieldWithDate(time)},
                   kSqlExecStatementException, "Failed to register a view of the NIMBO with nimboId " + nimboId);
}

// The count goes together with the time, so the next registered view starts again at 1.
void LMDatabase::removeLatestNimboView(const std::string& nimboId) {
    executeOrRaise(QX_WHERE, "DELETE FROM nimboViews WHERE nimboId=?;", texts({nimboId}), kSqlExecStatementException,
                   "Failed to remove from nimboViews the NIMBO with nimboId " + nimboId);
}

void LMDatabase::removeLatestNimboViews(const std::vector<std::string>& nimboIds) {
    for (const auto& id : nimboIds) {
        raiseIfCancelled(QX_WHERE);
        removeLatestNimboView(id);
    }
}

void LMDatabase::removeAllNimboView() {
    executeOrRaise(QX_WHERE, "DELETE FROM nimboViews;", std::nullopt, kSqlExecStatementException,
                   "Failed to remove everything from nimboViews");
}

// The clock is read anew for each id, so the stamps within one list can differ slightly.
// getTriggerIdsAndNimboIds returns them as timestamp.
void LMDatabase::timeStampSuperNimbos(const std::vector<std::string>& nimboIds) {
    for (const auto& id : nimboIds)
        executeOrRaise(QX_WHERE, "UPDATE nimbos SET superNimboTimeStamp=? WHERE nimboId=?",
                       std::vector<QXSQLFieldPointer>{QXSQLField::fieldWithDate(now()), QXSQLField::fieldWithString(id)},
                       kSqlExecStatementException, "Failed to timestamp supernimbo with id " + id);
}
