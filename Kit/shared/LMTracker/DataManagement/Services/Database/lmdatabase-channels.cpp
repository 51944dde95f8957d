// The channel table and the ranked channel lists.
#include <algorithm>

#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase-fields.h"
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"

using namespace lmdbfields;

namespace {

// The mapped values of a channel row, from name to updateTime, without the subscription flag.
std::vector<QXSQLFieldPointer> channelValues(const LKChannel& channel) {
    // Values bind by position, so the order must match name, revId, iconImageData, creatorUid,
    // creatorName, latitude, longitude in the INSERT and UPDATE statements below. A channel
    // without a location writes NULL to both coordinates, not to just one of them.
    return {text(channel.name),
            text(channel.revId),
            channel.thumbnailData ? QXSQLField::fieldWithData(*channel.thumbnailData) : null(),
            text(channel.ownerId),
            text(channel.owner),
            channel.location ? QXSQLField::fieldWithDouble(channel.location->latitude) : null(),
            channel.location ? QXSQLField::fieldWithDouble(channel.location->longitude) : null()};
}

// Split from channelValues so that insertChannel can put isSubscribed between the two halves,
// while the UPDATE leaves that column out altogether. isMyChannel and count are written as the
// same constants each time, so neither column says anything about the channel; selectMyChannels
// and removeMyChannels compare creatorUid with the local user instead.
std::vector<QXSQLFieldPointer> channelTail(const LKChannel& channel) {
    return {int32(0), // isMyChannel: whose channel it is follows from the local user row
            text(channel.desc),
            null(), // count
            QXSQLField::fieldWithDouble(channel.distanceToNearestHappening),
            int32(channel.privacy),
            QXSQLField::fieldWithFloat(channel.rating),
            int32(channel.defaultChannel ? 1 : 0),
            int32(channel.rankRecommended),
            QXSQLField::fieldWithDouble(channel.creationTime),
            QXSQLField::fieldWithDouble(channel.updateTime)};
}

} // namespace

// Binds 19 values in column order: the id, seven from channelValues, the subscription flag and ten
// from channelTail. A new column has to be added to the column list, the placeholders and the
// helper at the same position. With OR IGNORE, a row that clashes with a stored one on a unique
// key is skipped without an error and the stored row stays as it was; changes to a known channel
// go through updateChannelFromRevision.
void LMDatabase::insertChannel(const LKChannel& channel) {
    std::vector<QXSQLFieldPointer> values{text(channel.uuid)};
    for (auto& field : channelValues(channel))
        values.push_back(field);
    values.push_back(int32(0)); // isSubscribed: only the subscription methods change it
    for (auto& field : channelTail(channel))
        values.push_back(field);
    executeOrRaise(QX_WHERE,
                   "INSERT OR IGNORE INTO channels ( channelId,name,revId,iconImageData,creatorUid,creatorName,latitude,"
                   "longitude,isSubscribed,isMyChannel,description,count,distanceToNearestHappening,isPrivate,rating,"
                   "isDefaultChannel,rankRecommended,creationTime,updateTime) VALUES ( ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                   "?, ?, ?, ?, ?, ?, ?, ?, ?);",
                   values, kSqlExecStatementException, "Failed to insert CHANNEL " + channel.uuid.value_or("(none)"));
}

void LMDatabase::insertChannels(const std::vector<LKChannelPointer>& channels) {
    for (const auto& channel : channels) {
        // Checked before each row, so a cancelled run stops between channels. The loop opens no
        // transaction of its own, so whether the rows already written stay is up to the caller.
        raiseIfCancelled(QX_WHERE);
        insertChannel(*channel);
    }
}

// Writes the channel only if the stored row still has the revision the caller last saw. If the
// stored revId has changed in the meantime, the WHERE clause matches no row, which SQLite does not
// treat as an error, so the newer row survives. isSubscribed is not in the SET list, so an update
// from outside data cannot undo a subscription.
void LMDatabase::updateChannelFromRevision(const LKChannel& channel, const std::optional<std::string>& revision) {
    std::vector<QXSQLFieldPointer> values{text(channel.uuid)};
    for (auto& field : channelValues(channel))
        values.push_back(field);
    for (auto& field : channelTail(channel))
        values.push_back(field);
    // The first 18 values fill the SET list, including the new revId; these last two fill the
    // WHERE clause with the id and the old revId. Swapping the old and new revision would make the
    // update miss its row.
    values.push_back(text(channel.uuid));
    values.push_back(text(revision)); // none matches no row
    executeOrRaise(QX_WHERE,
                   "UPDATE channels SET channelId=?,name=?,revId=?,iconImageData=?,creatorUid=?,creatorName=?,latitude="
                   "?,longitude=?,isMyChannel=?,description=?,count=?,distanceToNearestHappening=?,isPrivate=?,rating=?,"
                   "isDefaultChannel=?,rankRecommended=?,creationTime=?,updateTime=? WHERE channelId=? AND revId=?;",
                   values, kSqlExecStatementException, "Failed to update CHANNEL " + channel.uuid.value_or("(none)"));
}

void LMDatabase::updateChannelsFromRevisions(const std::vector<LKChannelPointer>& channels,
                                             const std::map<std::string, std::string>& revisions) {
    for (const auto& channel : channels) {
        raiseIfCancelled(QX_WHERE);
        // Stays empty when the channel has no uuid or the map does not know it. It is then bound
        // as NULL, and since revId=NULL is not true in SQL even for a NULL revId, that channel is
        // left unchanged. selectAllChannelRevIds returns a map of the shape expected here.
        std::optional<std::string> revision;
        if (channel->uuid)
            if (auto it = revisions.find(*channel->uuid); it != revisions.end())
                revision = it->second;
        updateChannelFromRevision(*channel, revision);
    }
}

void LMDatabase::removeChannel(const std::string& channelId) {
    executeOrRaise(QX_WHERE, "DELETE FROM channels WHERE channelId=?;", texts({channelId}), kSqlExecStatementException,
                   "Failed to remove from channels the CHANNEL with channelId " + channelId);
}

void LMDatabase::removeChannels(const std::vector<std::string>& channelIds) {
    for (const auto& id : channelIds) {
        raiseIfCancelled(QX_WHERE);
        removeChannel(id);
    }
}

// Ownership is decided by creatorUid against the uuid of the user row flagged isLocal. Without
// such a row the subquery yields NULL, the comparison is not true for any channel, and nothing is
// deleted.
void LMDatabase::removeMyChannels() {
    executeOrRaise(QX_WHERE, "DELETE FROM channels WHERE creatorUid = (SELECT uuid FROM users WHERE isLocal<>0);",
                   std::nullopt, kSqlExecStatementException, "Failed to remove my CHANNELs");
}

void LMDatabase::removeAllChannels() {
    executeOrRaise(QX_WHERE, "DELETE FROM channels;", std::nullopt, kSqlExecStatementException,
                   "Failed to remove all CHANNELs");
}

// Resets the flag on the whole table. It comes back only through the defaultChannel value of a
// channel that is inserted or updated afterwards.
void LMDatabase::clearDefaultChannels() {
    executeOrRaise(QX_WHERE, "UPDATE channels SET isDefaultChannel=0;", std::nullopt, kSqlExecStatementException,
                   "Failed to clear default channels");
}

// Changes only the channels named; a channel in neither list keeps its flag. The unsubscribed list
// is applied second, so an id that appears in both ends up unsubscribed.
void LMDatabase::setSubscribedChannelsUnsubscribedChannels(const std::vector<std::string>& subscribed,
                                                           const std::vector<std::string>& unsubscribed) {
    auto apply = [this](const std::vector<std::string>& ids, int flag, const char* failure) {
        if (ids.empty())
            return;
        // The flag's placeholder stands before the id list in the statement, so it is bound first.
        // Two ids give "IN ( ?, ? )" and three values in all.
        std::vector<QXSQLFieldPointer> values{int32(flag)};
        for (auto& field : texts(ids))
            values.push_back(field);
        executeOrRaise(QX_WHERE, "UPDATE channels SET isSubscribed=? WHERE channelId IN ( " + placeholders(ids.size()) +
                                     " );",
                       values, kSqlExecStatementException, failure);
    };
    apply(subscribed, 1, "Failed to set subscribed CHANNELS");
    apply(unsubscribed, 0, "Failed to set unsubscribed CHANNELS");
}

// Replaces the whole set of subscriptions: every flag is cleared first, then the named ones are
// set, and the reverse order would wipe what was just set. No list and an empty list both leave
// nothing subscribed. Ids without a row in channels have no effect, so the channels must be stored
// before this is called.
void LMDatabase::setSubscribedChannels(const std::optional<std::vector<std::string>>& channelIds) {
    executeOrRaise(QX_WHERE, "UPDATE channels SET isSubscribed=0;", std::nullopt, kSqlExecStatementException,
                   "Failed to initialize subscription of CHANNELs");
    setSubscribedChannelsUnsubscribedChannels(channelIds.value_or(std::vector<std::string>{}), {});
}

// Privacy and revision change in one statement, so a later updateChannelFromRevision has to name
// this new revId to match the row.
void LMDatabase::setPrivacyRevIdOnChannel(LKChannelPrivacy privacy, const std::string& revId,
                                          const std::string& channelId) {
    executeOrRaise(QX_WHERE, "UPDATE channels SET isPrivate=?, revId=? WHERE channelId=?;",
                   std::vector<QXSQLFieldPointer>{int32(privacy), QXSQLField::fieldWithString(revId),
                                                  QXSQLField::fieldWithString(channelId)},
                   kSqlExecStatementException, "Failed to update privacy of CHANNEL with channelId " + channelId);
}

// Replaces the ranked list of one kind: the old rows of that kind are deleted, then the ids are
// written in list order, starting at rank 0. An absent or empty list therefore just empties the
// kind. Other kinds are untouched because the DELETE is limited to this one.
void LMDatabase::setRankOfKindForChannels(LMChannelRankKind kind,
                                          const std::optional<std::vector<std::string>>& channelIds) {
    executeOrRaise(QX_WHERE, "DELETE FROM channelRanks WHERE kind=?;", std::vector<QXSQLFieldPointer>{int32(kind)},
                   kSqlExecStatementException,
                   "Failed to initialize " + std::to_string(kind) + "-th kind of rank for CHANNELs");
    // A list that names a channel twice keeps its first place: one rank row per channel and kind.
    std::set<std::string> seen;
    // Grows only when a row is written, so a skipped repeat leaves no gap: the list a, b, a, c is
    // stored as a=0, b=1, c=2.
    std::int32_t rank = 0;
    for (const auto& id : channelIds.value_or(std::vector<std::string>{})) {
        raiseIfCancelled(QX_WHERE);
        if (!seen.insert(id).second)
            continue;
        executeOrRaise(QX_WHERE, "INSERT INTO channelRanks ( kind,channelId,rank ) VALUES ( ?, ?, ? );",
                       std::vector<QXSQLFieldPointer>{int32(kind), QXSQLField::fieldWithString(id), int32(rank++)},
                       kSqlExecStatementException,
                       "Failed to set " + std::to_string(kind) + "-th kind of rank for CHANNEL with channelId " + id);
    }
}

// Writes channelRanks, not the rankRecommended column of channels, which comes from the channel
// object itself.
void LMDatabase::setRecommendedChannels(const std::optional<std::vector<std::string>>& ids) {
    setRankOfKindForChannels(kLMChannelRankRecommended, ids);
}
void LMDatabase::setSuperChannels(const std::optional<std::vector<std::string>>& ids) {
    setRankOfKindForChannels(kLMChannelRankSuper, ids);
}
void LMDatabase::setRecentChannels(const std::optional<std::vector<std::string>>& ids) {
    setRankOfKindForChannels(kLMChannelRankRecent, ids);
}
void LMDatabase::setNearbyChannels(const std::optional<std::vector<std::string>>& ids) {
    setRankOfKindForChannels(kLMChannelRankNearby, ids);
}

// Applies all five groups, whether or not the map holds them. A missing key is passed on as no
// list, which the setters treat as an empty one, so a map with only "recent channels" also clears
// the subscriptions and the other three rankings. Callers must pass the complete set.
void LMDatabase::setAllChannelGroups(const LMChannelGroups& groups) {
    auto group = [&](const char* key) -> std::optional<std::vector<std::string>> {
        auto it = groups.find(key);
        if (it == groups.end())
            return std::nullopt;
        return it->second;
    };
    setSubscribedChannels(group("subscribed channels"));
    setRecommendedChannels(group("recommended channels"));
    setSuperChannels(group("super channels"));
    setRecentChannels(group("recent channels"));
    setNearbyChannels(group("nearby channels"));
}

namespace {
// Wraps the channel in the optional that the select helpers' row callbacks return, so the channel
// queries below can share one callback.
std::optional<LKChannelPointer> channelRow(const QXSQLRecord& record) { return LKChannel::channelWithRecord(record); }
} // namespace

LKChannelPointer LMDatabase::selectChannelWithId(const std::string& channelId) {
    auto channels = executeSelectWithParameterProcessingBlock<LKChannelPointer>(
        "SELECT * FROM channels WHERE channelId=?;", QXSQLField::fieldWithString(channelId), channelRow);
    return channels.empty() ? nullptr : channels.back();
}

std::vector<LKChannelPointer> LMDatabase::selectAllChannels() {
    return executeSelectProcessingBlock<LKChannelPointer>("SELECT * FROM channels", channelRow);
}

// No ids gives nullopt, while ids that match nothing give an empty list. The result does not
// follow the order of the ids, and an id given twice still yields its row once, so callers must
// match channels by uuid and not by position.
std::optional<std::vector<LKChannelPointer>> LMDatabase::selectChannelWithChannelIds(
    const std::vector<std::string>& ids) {
    if (ids.empty())
        return std::nullopt;
    return executeSelectWithParametersProcessingBlock<LKChannelPointer>(
        "SELECT * FROM channels WHERE channelId IN ( " + placeholders(ids.size()) + " );", texts(ids), channelRow);
}

std::map<std::string, std::string> LMDatabase::selectAllChannelRevIds() {
    std::map<std::string, std::string> revisions;
    auto records = selectOrRaise(QX_WHERE, "SELECT channelId,revId FROM channels;", std::nullopt);
    for (const auto& record : *records) {
        auto id = record->getString("channelId");
        auto revision = record->getString("revId");
        // A row lacking either value is left out of the map, so updateChannelsFromRevisions finds
        // no revision for that channel and leaves it alone.
        if (id && revision)
            revisions[*id] = *revision;
    }
    return revisions;
}

std::uint32_t LMDatabase::countAllChannels() {
    return static_cast<std::uint32_t>(selectCountFromTableWhereWithParameters("channels", std::nullopt, std::nullopt));
}

// Finds the rows that channelValues wrote for a channel without thumbnail data, since it stores
// NULL in that case.
std::vector<LKChannelPointer> LMDatabase::selectChannelsWithoutThumbnails() {
    return executeSelectProcessingBlock<LKChannelPointer>("SELECT * FROM channels WHERE iconImageData IS NULL",
                                                          channelRow);
}

std::set<std::string> LMDatabase::selectSubscribedChannelIds() {
    std::set<std::string> ids;
    auto records = selectOrRaise(QX_WHERE, "SELECT channelId FROM channels WHERE isSubscribed<>0", std::nullopt);
    for (const auto& record : *records)
        if (auto id = record->getString("channelId"))
            ids.insert(*id);
    return ids;
}

std::vector<LKChannelPointer> LMDatabase::selectSubscribedChannels() {
    return executeSelectProcessingBlock<LKChannelPointer>(
        "SELECT * FROM channels WHERE isSubscribed<>0 ORDER BY name;", channelRow);
}

// Ownership is worked out when the query runs, so a change of the local user row takes effect
// without rewriting any channel.
std::vector<LKChannelPointer> LMDatabase::selectMyChannels() {
    return executeSelectProcessingBlock<LKChannelPointer>(
        "SELECT * FROM channels WHERE creatorUid = (SELECT uuid FROM users WHERE isLocal<>0) ORDER BY name;",
        channelRow);
}

// The inner join passes over ranks whose channel is not stored. Such a rank row stays in
// channelRanks, though, so the channel appears at its place once it has been inserted.
std::vector<LKChannelPointer> LMDatabase::selectChannelsOfKind(LMChannelRankKind kind) {
    return executeSelectWithParameterProcessingBlock<LKChannelPointer>(
        "SELECT channels.* FROM channels INNER JOIN channelRanks ON channels.channelId = channelRanks.channelId WHERE "
        "channelRanks.kind=? ORDER BY channelRanks.rank;",
        int32(kind), channelRow);
}

// Reads the ids from nimbos and not from channels, so the list can name channels that have no row
// of their own.
std::vector<std::string> LMDatabase::selectNimboChannelIds() {
    return executeSelectProcessingBlock<std::string>(
        "SELECT DISTINCT channelId FROM nimbos",
        [](const QXSQLRecord& record) { return record.getString("channelId"); });
}

// Looks only at channels the local user created. If several match, the last row read wins, and
// with no ORDER BY that choice is left to SQLite; nullopt means there is none.
std::optional<std::string> LMDatabase::selectIdForDefaultChannelWithPrivacy(LKChannelPrivacy privacy) {
    auto ids = executeSelectWithParameterProcessingBlock<std::string>(
        "SELECT channelId FROM channels WHERE isDefaultChannel<>0 AND isPrivate=? AND creatorUid = (SELECT uuid FROM "
        "users WHERE isLocal<>0)",
        int32(privacy), [](const QXSQLRecord& record) { return record.getString("channelId"); });
    if (ids.empty())
        return std::nullopt;
    return ids.back();
}

// Swaps each channel for its stored copy where there is one, so local state such as the
// subscription comes along; nothing is written to the database. The result has the same length and
// order as the input, and a null entry or a channel without a uuid is passed through as it is.
std::vector<LKChannelPointer> LMDatabase::updateSearchChannels(const std::vector<LKChannelPointer>& channels) {
    std::vector<LKChannelPointer> result;
    for (const auto& channel : channels) {
        LKChannelPointer stored = channel && channel->uuid ? selectChannelWithId(*channel->uuid) : nullptr;
        result.push_back(stored ? stored : channel);
    }
    return result;
}
