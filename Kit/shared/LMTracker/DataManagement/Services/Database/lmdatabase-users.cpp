// The user table (the local account and other users) and the user's overlays.
#include <algorithm>

#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase-fields.h"
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"

using namespace lmdbfields;

namespace {

// displayName, userName, revision, avatar, latitude, longitude, isLocal, email
std::vector<QXSQLFieldPointer> userValues(const LKUser& user) {
    // The order here must match the column lists of both statements that bind these values. The
    // uuid is left out because insertUser binds it first and updateUser binds it last, for its
    // WHERE clause. Without a location, latitude and longitude are both stored as NULL, which
    // setUserToRecord checks before it sets a place.
    return {QXSQLField::fieldWithString(user.displayName()),
            QXSQLField::fieldWithString(user.userName()),
            QXSQLField::fieldWithString(user.revision()),
            user.avatarPic() ? QXSQLField::fieldWithData(*user.avatarPic()) : null(),
            user.location() ? QXSQLField::fieldWithDouble(user.location()->latitude) : null(),
            user.location() ? QXSQLField::fieldWithDouble(user.location()->longitude) : null(),
            int32(user.localType()),
            QXSQLField::fieldWithString(user.email())};
}

// Gives overlayWithRecord the optional result type that the select templates expect, so both
// overlay selects can share it.
std::optional<std::shared_ptr<LKOverlay>> overlayRow(const QXSQLRecord& record) {
    return LKOverlay::overlayWithRecord(record);
}

} // namespace

// Copies only the columns the record has, so a query that selects fewer columns leaves the user's
// other fields as they were. A text column that is present but NULL becomes an empty string.
void LMDatabase::setUserToRecord(LKUser& user, const QXSQLRecord& record) {
    auto has = [&](const char* column) { return record.fieldExists(column); };
    if (has("uuid"))
        user.setUuid(record.getString("uuid").value_or(""));
    if (has("userName"))
        user.setUserName(record.getString("userName").value_or(""));
    if (has("displayName"))
        user.setDisplayName(record.getString("displayName").value_or(""));
    if (has("revision"))
        user.setRevision(record.getString("revision").value_or(""));
    if (has("avatarImageDataBlob"))
        user.setAvatarPic(record.getBlob("avatarImageDataBlob"));
    // A place needs both coordinates. If either is absent or NULL, the user keeps the location it
    // had before the call.
    if (has("latitude") && has("longitude") && !record.fieldIsNull("latitude") && !record.fieldIsNull("longitude"))
        user.setLocation(LKLocation{record.getDouble("latitude"), record.getDouble("longitude")});
    if (has("isLocal"))
        user.setLocalType(static_cast<LKUserLocalType>(record.getInt64("isLocal")));
    if (has("email"))
        user.setEmail(record.getString("email").value_or(""));
}

// Storing a local account while one exists first wipes the old one together with its nimbos,
// channels, subscriptions and overlays, so that getLocalUser does not find two. No transaction
// starts here: the deletes and the insert succeed or fail together only inside one the caller has
// begun.
void LMDatabase::insertUser(const LKUser& user) {
    if (user.localType() != kLKUserNotSet && localUserExists())
        removeLocalUser();
    // The uuid is the first column of the INSERT, so it must go ahead of the values from
    // userValues.
    std::vector<QXSQLFieldPointer> values{QXSQLField::fieldWithString(user.uuid())};
    for (auto& field : userValues(user))
        values.push_back(field);
    executeOrRaise(QX_WHERE,
                   "INSERT INTO users ( uuid,displayName,userName,revision,avatarImageDataBlob,latitude,longitude,"
                   "isLocal,email ) VALUES ( ?,?,?,?,?,?,?,?,? );",
                   values, kSqlExecStatementException, "Failed to replace user " + user.description());
}

// Works in a fixed order: read the stored name, rewrite the row, then carry a changed name over to
// nimbos and channels. As with insertUser, only the caller's transaction keeps these statements
// together.
void LMDatabase::updateUser(const LKUser& user) {
    auto uuid = QXSQLField::fieldWithString(user.uuid());
    // The old name has to be read before the UPDATE overwrites it. The block answers "" for a NULL
    // name instead of nothing, so the row is not left out and names.size() equals the number of
    // matching rows.
    auto names = executeSelectWithParameterProcessingBlock<std::string>(
        "SELECT userName FROM users WHERE uuid=?", uuid,
        [](const QXSQLRecord& record) { return std::optional(record.getString("userName").value_or("")); });
    // Neither an unknown uuid nor a duplicated one is updated. Without this check an unknown uuid
    // would pass unnoticed, since an UPDATE that matches no row still succeeds.
    if (names.size() != 1)
        QXContext::raiseNameFormat(QX_WHERE, kApplicationStateException,
                                   "Wrong number of users with uuid %s during update", user.uuid().c_str());
    auto values = userValues(user);
    // Goes last, to fill the placeholder of the WHERE clause.
    values.push_back(uuid);
    executeOrRaise(QX_WHERE,
                   "UPDATE users SET displayName=?,userName=?,revision=?,avatarImageDataBlob=?,latitude=?,longitude=?,"
                   "isLocal=?,email=? WHERE uuid=?;",
                   values, kSqlExecStatementException, "Failed to update user " + user.description());
    // The old name finds the user's nimbos and the leading part of default channel names. For a
    // change from "Ann" to "Beth", length is 3, so substr(name, 4) of "Ann's channel" gives "'s
    // channel" and the result is "Beth's channel".
    const std::string& oldName = names[0];
    const std::string& newName = user.userName();
    if (oldName == newName)
        return;
    // Nimbos refer to their owner by name and not by uuid, so without this step they would stay
    // with a name that no longer belongs to the user.
    executeOrRaise(QX_WHERE, "UPDATE nimbos SET owner=? WHERE owner=?",
                   std::vector<QXSQLFieldPointer>{QXSQLField::fieldWithString(newName),
                                                  QXSQLField::fieldWithString(oldName)},
                   kSqlExecStatementException, "Failed to update Nimbos for user " + user.description());
    // Channels hold the creator's uuid, so they are found by it and only the copied name needs
    // refreshing.
    executeOrRaise(QX_WHERE, "UPDATE channels SET creatorName=? WHERE creatorUid=?",
                   std::vector<QXSQLFieldPointer>{QXSQLField::fieldWithString(newName), uuid},
                   kSqlExecStatementException, "Failed to update Channels for user " + user.description());
    // A default channel is named after its owner: only that leading name changes, never the same letters
    // further on (an old name "an" must not turn "Ann's channel" into anything else).
    if (!oldName.empty())
        executeOrRaise(QX_WHERE,
                       "UPDATE channels SET name=? || substr(name, length(?) + 1) WHERE creatorUid=? AND "
                       "isDefaultChannel<>0 AND substr(name, 1, length(?))=?",
                       std::vector<QXSQLFieldPointer>{QXSQLField::fieldWithString(newName),
                                                      QXSQLField::fieldWithString(oldName), uuid,
                                                      QXSQLField::fieldWithString(oldName),
                                                      QXSQLField::fieldWithString(oldName)},
                       kSqlExecStatementException, "Failed to update default Channel name for user " + user.description());
}

bool LMDatabase::userExistsForUuid(const std::string& uuid) {
    return selectCountFromTableWhereWithParameters(
               "users", "uuid=?", std::vector<QXSQLFieldPointer>{QXSQLField::fieldWithString(uuid)}) > 0;
}

// Answers null when there is no local account, and raises when there are several instead of
// picking one.
std::shared_ptr<LKUser> LMDatabase::getLocalUser() {
    auto records = selectOrRaise(QX_WHERE, "SELECT * from users WHERE isLocal>0;", std::nullopt);
    if (records->count() > 1)
        QXContext::raiseNameFormat(QX_WHERE, kApplicationStateException, "Found %i local users",
                                   static_cast<int>(records->count()));
    if (records->count() == 0)
        return nullptr;
    auto user = LKUser::user();
    setUserToRecord(*user, *records->recordAtIndex(0));
    return user;
}

// Only counts, so unlike getLocalUser it does not raise on several local rows. insertUser can
// therefore still clear such a state through removeLocalUser, which deletes every row with
// isLocal>0.
bool LMDatabase::localUserExists() {
    return selectCountFromTableWhereWithParameters("users", "isLocal>0", std::nullopt) > 0;
}

// The user row goes last because localUserName, which nimbo queries compare owners with, has
// nothing to answer once that row is gone.
void LMDatabase::removeLocalUser() {
    removeNonSuperNimbos();
    removeMyChannels();
    setSubscribedChannels(std::nullopt);
    removeMyOverlays();
    executeOrRaise(QX_WHERE, "DELETE FROM users WHERE isLocal>0;", std::nullopt, kSqlExecStatementException,
                   "Failed to remove from local user");
}

// REPLACE deletes a row that conflicts on a unique key and inserts a new one, so the whole overlay
// is written each time and nothing of the old row is merged in. The localOnly flag is stored in
// the column named placeholder.
void LMDatabase::replaceOverlay(const LKOverlay& overlay) {
    executeOrRaise(
        QX_WHERE,
        "REPLACE INTO overlays ( uid,revisionId,name,imageData,type,augDataURL,placeholder,ignoreGravity,fixToPlane,"
        "initialRotation,width,height,loops) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
        std::vector<QXSQLFieldPointer>{text(overlay.uuid), text(overlay.revisionId), text(overlay.name),
                                       overlay.thumbnailData ? QXSQLField::fieldWithData(*overlay.thumbnailData) : null(),
                                       int32(overlay.type()), text(overlay.augDataURL), int32(overlay.localOnly),
                                       int32(overlay.ignoreGravity), int32(overlay.fixToPlane),
                                       QXSQLField::fieldWithDouble(overlay.initialRotation),
                                       QXSQLField::fieldWithInt64(overlay.width),
                                       QXSQLField::fieldWithInt64(overlay.height), int32(overlay.loops)},
        kSqlExecStatementException, "Failed to insert Overlay " + overlay.uuid.value_or("(none)"));
}

std::shared_ptr<LKOverlay> LMDatabase::selectOverlayWithId(const std::string& overlayId) {
    auto overlays = executeSelectWithParameterProcessingBlock<std::shared_ptr<LKOverlay>>(
        "SELECT * FROM overlays WHERE uid=?", QXSQLField::fieldWithString(overlayId), overlayRow);
    // Null means that no row has this id; if several match, the last one read is returned.
    return overlays.empty() ? nullptr : overlays.back();
}

// The table has no owner condition in any query here: whatever it holds counts as the local
// user's, which is also why removeMyOverlays can delete without a WHERE clause.
std::vector<std::shared_ptr<LKOverlay>> LMDatabase::selectMyOverlays() {
    return executeSelectProcessingBlock<std::shared_ptr<LKOverlay>>("SELECT * FROM overlays", overlayRow);
}

// The placeholder column holds localOnly, so these are the overlays that updateMyOverlays keeps
// even when the given list lacks them. Rows with a NULL uid are left out.
std::vector<std::string> LMDatabase::getLocalOverlayIds() {
    return executeSelectProcessingBlock<std::string>(
        "SELECT uid FROM overlays WHERE placeholder<>0",
        [](const QXSQLRecord& record) { return record.getString("uid"); });
}

void LMDatabase::removeOverlay(const std::string& overlayId) {
    executeOrRaise(QX_WHERE, "DELETE FROM overlays WHERE uid=?",
                   std::vector<QXSQLFieldPointer>{QXSQLField::fieldWithString(overlayId)}, kSqlExecStatementException,
                   "Failed to remove Overlay " + overlayId);
}

void LMDatabase::removeMyOverlays() {
    executeOrRaise(QX_WHERE, "DELETE FROM overlays", std::nullopt, kSqlExecStatementException,
                   "Failed to remove my Overlays");
}

// An absent list changes nothing and returns the stored overlays, while an empty list removes
// stored overlays that are not localOnly. Example: with A, B and a localOnly C stored, a list of a
// complete A and a new D writes A and D, removes B and returns A, D, C.
std::vector<std::shared_ptr<LKOverlay>> LMDatabase::updateMyOverlays(
    const std::optional<std::vector<std::shared_ptr<LKOverlay>>>& overlays) {
    if (!overlays)
        return selectMyOverlays();
    auto stored = selectMyOverlays();
    std::vector<std::shared_ptr<LKOverlay>> result;
    // Takes the list by non-const reference because the iterator it returns is later passed to
    // erase.
    auto findIn = [](std::vector<std::shared_ptr<LKOverlay>>& list, const LKOverlay& overlay) {
        return std::find_if(list.begin(), list.end(), [&](const auto& other) { return other->isEqual(overlay); });
    };
    for (const auto& overlay : *overlays) {
        auto it = findIn(stored, *overlay);
        // An overlay not stored yet is written whatever its status.
        if (it == stored.end()) {
            replaceOverlay(*overlay);
            result.push_back(overlay);
        } else if (overlay->status == kLKTriggerStatusComplete) {
            // Only a complete overlay overwrites its stored row. One with another status is
            // skipped here, so the stored version stays in the list and is returned by the second
            // loop.
            replaceOverlay(*overlay);
            result.push_back(overlay);
            // Taking the entry out keeps the second loop from adding the same overlay to the
            // result again. The iterator is invalid afterwards, so this must stay the last use of
            // it.
            stored.erase(it);
        }
    }
    for (const auto& kept : stored) {
        // Complete overlays have already left the stored list, so a match here is normally one
        // whose incoming status was not complete.
        bool listed = std::any_of(overlays->begin(), overlays->end(),
                                  [&](const auto& overlay) { return overlay->isEqual(*kept); });
        if (kept->localOnly || listed)
            result.push_back(kept);
        else if (kept->uuid)
            removeOverlay(*kept->uuid);
    }
    return result;
}
