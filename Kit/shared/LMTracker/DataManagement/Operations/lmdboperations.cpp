/*
 * Runs reads and writes of the local database, picking the database call by operation code in the
 * classes that use one. An arMain hands a lambda to runRead or runWritesNamed, which calls it with
 * the database, stores its result as the output and turns an exception into a platform::Error.
 * Input arrives as a std::any and is unpacked by inputAs, so a wrong type takes the same error
 * path. Database, context and input must be set before arMain runs. Channel writes, user writes
 * and logout bring the channel cache in line once the commit has succeeded.
 */
#include "Kit/shared/LMTracker/DataManagement/Operations/lmdboperations.h"

#include <set>

#include "Kit/shared/LMTracker/Models/lmchannelcache.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"

// The two domain texts are not the class names, and the tests compare them letter by letter, so
// they must stay as spelled. The extern declarations in the header give these const pointers
// external linkage; without them they would be local to this file.
const char* const kLMDBGetHappeningsDomain = "LMBDOpGetHappenings";
const char* const kLMDBPutHappeningsDomain = "LMBDOpPutHappenings";
// Used as the name of a thrown exception, so it reaches the caller under "Exception"/"name" while
// the error's domain stays that of the operation.
const char* const kLMUnableToFindDefaultChannel = "Unable to find default channel";
// Used as the domain of an error that is returned rather than thrown, so it replaces the class's
// own domain.
const char* const kLMOverlayNotFound = "Overlay not found";

namespace {

const char* const kNimboNotFound = "Nimbo not found";

// The type must match exactly: a std::any holding an int does not pass for std::uint32_t, nor a
// const char* for std::string. An empty any fails the same way. The reference points into the any,
// so it holds only while that any lives and keeps its value.
template <class T>
const T& inputAs(const std::any& input) {
    // The pointer form of any_cast gives null on a mismatch instead of throwing std::bad_any_cast,
    // which lets the failure carry the name "Invalid input".
    if (const T* value = std::any_cast<T>(&input))
        return *value;
    throw platform::Exception("Invalid input", "the operation's input is not of the expected kind");
}

// The saved default channel is forgotten when it is among the removed ones.
void checkDefaultChannelDeleted(const std::vector<std::string>& removed) {
    auto current = LMSettings::defaultChannelId();
    if (!current)
        return;
    // With "c1" saved, removing {"c2"} leaves the setting alone, while {"c2", "c1"} clears it at
    // the second id.
    for (const auto& id : removed)
        if (id == *current) {
            LMSettings::setDefaultChannelId(std::nullopt);
            return;
        }
}

} // namespace

platform::Error LMDBCodedOperation::errorFor(const std::exception& exception) const {
    nlohmann::json described;
    // Only platform::Exception carries a name and a reason of its own. Other exceptions get a
    // fixed name and their what() text, so both keys are present either way.
    if (const auto* raised = dynamic_cast<const platform::Exception*>(&exception))
        described = {{"name", raised->name()}, {"reason", raised->reason()}};
    else
        described = {{"name", "std::exception"}, {"reason", exception.what()}};
    // Domain and code are virtual. By default they are the class name and the operation code, with
    // the unset code -1 reported as 0.
    return platform::Error{errorDomain(), errorCode(), {{"Exception", described}}};
}

// The writes must throw to cancel the transaction. A platform::Error that they merely return would
// be committed and stored like any other result.
void LMDBCodedOperation::runWritesNamed(const std::string& name, const std::function<std::any(LMDatabase&)>& writes,
                                        const std::function<void()>& followUp) {
    auto database = this->database();
    // Handled before the try block because the catch below calls rollbackTransaction on this
    // pointer.
    if (!database) {
        setOutput(errorFor(platform::Exception("No database", "the operation was given no database")));
        return;
    }
    try {
        // The operation passes itself as the transaction's owner. shared_from_this needs the
        // object to be held by a shared_ptr already, which is why the factories use make_shared.
        if (!database->beginTransactionName(std::static_pointer_cast<platform::Operation>(shared_from_this()), name))
            throw platform::Exception("kSqlTransactionException", "Failed to begin transaction " + name);
        // The result is held back until the commit and the follow-up are through, so a success
        // value is not published for writes that failed to commit.
        std::any result = writes(*database);
        if (!database->commitTransaction())
            throw platform::Exception("kSqlTransactionException", "Failed to commit transaction " + name);
        // Runs after the commit, so a follow-up that reads the database sees the new rows and one
        // that changes settings or the cache does not act for a failed write.
        if (followUp)
            followUp();
        setOutput(std::move(result));
    } catch (const std::exception& e) {
        database->rollbackTransaction();
        setOutput(errorFor(e));
        QXContext::handleExceptionException(QX_WHERE, e);
    }
}

// The lambda can report a problem in two ways. Throwing gives an error with the class's domain,
// logged if logFailure is set; returning a platform::Error passes it through unchanged and
// unlogged.
void LMDBCodedOperation::runRead(const std::function<std::any(LMDatabase&)>& read, bool logFailure) {
    auto database = this->database();
    try {
        if (!database)
            throw platform::Exception("No database", "the operation was given no database");
        setOutput(read(*database));
    } catch (const std::exception& e) {
        setOutput(errorFor(e));
        if (logFailure)
            QXContext::handleExceptionException(QX_WHERE, e);
    }
}

// Reads the followed ids back from the database instead of working them out from the input, so the
// cache matches what was stored. A context without a cache skips the read.
void LMDBCodedOperation::refreshChannelCache(LMDatabase& database) {
    if (auto cache = context().channelCache)
        cache->setSubscribedChannels(database.selectSubscribedChannelIds());
}

// ---------------------------------------------------------------------------------------------------------------

void LMDBOpGetChannels::arMain() {
    const auto pending = context().pendingSubscriptions;
    const auto localUser = context().localUser;
    // Replaces the stored follow flag with the pending answer and works out ownership against the
    // context's user. The vector is taken by value but holds pointers, so the flags are set on the
    // channel objects themselves. A channel without a uuid keeps its stored flag and still gets
    // its ownership set.
    auto adjust = [&](std::vector<LKChannelPointer> channels) {
        for (auto& channel : channels) {
            if (!channel)
                continue;
            if (pending && channel->uuid)
                channel->subscribed = pending->getChannelSubscriptionForIdSubscription(*channel->uuid,
                                                                                      channel->subscribed);
            channel->myChannel = channel->isOwnedByUser(localUser.get());
        }
        return channels;
    };
    runRead(
        [&](LMDatabase& db) -> std::any {
            switch (opCode()) {
            case kLMDBGetChannelsAll: return adjust(db.selectAllChannels());
            case kLMDBGetChannelsRevIds: return db.selectAllChannelRevIds();
            case kLMDBGetChannelsSubscribed: {
                // Built in two passes: stored channels whose effective flag is on, then pending
                // follows not yet in the list. Say c1 is stored as followed, c2 is stored as not
                // followed but has a pending follow, and c3 is only pending: the first pass takes
                // c1 and c2, the second adds c3.
                std::vector<LKChannelPointer> followed;
                std::set<std::string> seen;
                for (auto& channel : db.selectAllChannels()) {
                    if (!channel || !channel->uuid)
                        continue;
                    bool on = pending ? pending->getChannelSubscriptionForIdSubscription(*channel->uuid,
                                                                                        channel->subscribed)
                                      : channel->subscribed;
                    // insert().second is false for an id already seen, so a channel that is both
                    // stored and pending is listed once, as its stored object.
                    if (on && seen.insert(*channel->uuid).second)
                        followed.push_back(channel);
                }
                if (pending)
                    for (auto& channel : pending->getDisplayableSubscribedChannels())
                        if (channel && channel->uuid && seen.insert(*channel->uuid).second)
                            followed.push_back(channel);
                // The passes above only chose the channels; their subscribed fields may still hold
                // the stored value until adjust sets them.
                return adjust(std::move(followed));
            }
            case kLMDBGetChannelsRecommended: return adjust(db.selectRecommendedChannels());
            case kLMDBGetChannelsSuper: return adjust(db.selectSuperChannels());
            case kLMDBGetChannelsRecent: return adjust(db.selectRecentChannels());
            case kLMDBGetChannelsNearby: return adjust(db.selectNearbyChannels());
            case kLMDBGetChannelsMine: return adjust(db.selectMyChannels());
            case kLMDBGetChannelsUpdateSearch:
                return adjust(db.updateSearchChannels(inputAs<std::vector<LKChannelPointer>>(input())));
            case kLMDBGetChannelsCount: return db.countAllChannels();
            case kLMDBGetChannelsNimboChannelIds: return db.selectNimboChannelIds();
            case kLMDBGetChannelsByIds: {
                // No result becomes an empty list here, not an error, unlike the lookup of nimbos
                // by ids.
                auto found = db.selectChannelWithChannelIds(inputAs<std::vector<std::string>>(input()));
                return adjust(found.value_or(std::vector<LKChannelPointer>{}));
            }
            case kLMDBGetChannelsWithoutThumbnails: return db.selectChannelsWithoutThumbnails();
            // An unknown code, including the default -1, gives an empty output and no error.
            default: return std::any{};
            }
        },
        false);
}

void LMDBOpPutChannels::arMain() {
    runWritesNamed(
        "Put channels",
        [&](LMDatabase& db) -> std::any {
            switch (opCode()) {
            case kLMDBPutChannelsRemove: {
                // The output is the bare channel id, not the removal struct that came in, so
                // callers must unpack a std::string.
                const auto& removal = inputAs<LMDBChannelRemoval>(input());
                db.removeChannel(removal.channelId);
                if (!removal.nimbos.empty())
                    db.removeLatestNimboViews(removal.nimbos);
                checkDefaultChannelDeleted({removal.channelId});
                return removal.channelId;
            }
            case kLMDBPutChannelsRemoveSeveral: {
                const auto& ids = inputAs<std::vector<std::string>>(input());
                db.removeChannels(ids);
                checkDefaultChannelDeleted(ids);
                return input();
            }
            case kLMDBPutChannelsSetGroups:
                db.setAllChannelGroups(inputAs<LMChannelGroups>(input()));
                return input();
            case kLMDBPutChannelsInsert:
                db.insertChannels(inputAs<std::vector<LKChannelPointer>>(input()));
                return input();
            case kLMDBPutChannelsUpdate: {
                const auto& update = inputAs<LMDBChannelUpdate>(input());
                db.updateChannelsFromRevisions(update.channels, update.fromRevisions);
                return input();
            }
            case kLMDBPutChannelsInsertAndSubscribe: {
                const auto& change = inputAs<LMDBChannelsToSubscribe>(input());
                // Inserting comes first so that the subscribed and unsubscribed ids can name
                // channels that arrive in the same input.
                db.insertChannels(change.channelsToAdd);
                db.setSubscribedChannelsUnsubscribedChannels(change.subscribed, change.unsubscribed);
                return input();
            }
            case kLMDBPutChannelsInsertOne: {
                const auto& channel = inputAs<LKChannelPointer>(input());
                // inputAs checks only the type. A null pointer of the right type passes it and has
                // to be stopped before the dereference.
                if (!channel)
                    throw platform::Exception("Invalid input", "no channel to insert");
                db.insertChannel(*channel);
                return input();
            }
            case kLMDBPutChannelsSetPrivacy: {
                const auto& privacy = inputAs<LMDBChannelPrivacy>(input());
                db.setPrivacyRevIdOnChannel(static_cast<LKChannelPrivacy>(privacy.privacy), privacy.revId,
                                            privacy.channelId);
                return input();
            }
            default: return std::any{};
            }
        },
        [&] {
            // Runs for whichever code was handled, so removals and subscription changes both reach
            // the cache.
            if (auto db = database())
                refreshChannelCache(*db);
        });
}

void LMDBOpGetHappenings::arMain() {
    const auto pending = context().pendingSubscriptions;
    // Used by the two searches by place. A search without a result gives an empty output, which
    // callers can tell from a found but empty list. The pending answer is looked up by the nimbo's
    // channel, so a nimbo without a channel id keeps its stored flag.
    auto adjust = [&](std::optional<std::vector<LKNimboPointer>> nimbos) -> std::any {
        if (!nimbos)
            return std::any{};
        for (auto& nimbo : *nimbos)
            if (nimbo && pending && nimbo->channelId)
                nimbo->subscribed = pending->getChannelSubscriptionForIdSubscription(*nimbo->channelId,
                                                                                    nimbo->subscribed);
        return *nimbos;
    };
    // A null pointer put into a std::any would still count as a value. Turning it into an empty
    // any lets callers test has_value() for "not found".
    auto nimboOrNothing = [](LKNimboPointer nimbo) -> std::any {
        return nimbo ? std::any(std::move(nimbo)) : std::any{};
    };
    runRead(
        [&](LMDatabase& db) -> std::any {
            switch (opCode()) {
            case kLMDBGetHappeningsNearLocation: {
                const auto& near = inputAs<LMDBNearLocation>(input());
                return adjust(db.getHappeningsForLocationAndDistanceIncludeThumbnailsLimit(
                    near.location, near.distance, near.includeThumbnails, near.limit));
            }
            case kLMDBGetHappeningsInRect: {
                const auto& rect = inputAs<LMDBInRect>(input());
                return adjust(db.getHappeningsForLocationTopLeftAndLocationBottomRightIncludeThumbnailsLimit(
                    rect.locationTopLeft, rect.locationBottomRight, rect.includeThumbnails, rect.limit));
            }
            case kLMDBGetHappeningsByWorldIds:
                return db.getNimbosWithWorldIds(inputAs<std::vector<std::string>>(input()));
            case kLMDBGetHappeningsTriggerAndNimboIds: return db.getTriggerIdsAndNimboIds();
            case kLMDBGetHappeningsMine: return db.getMyNimbos();
            case kLMDBGetHappeningsSuper: return db.getSuperNimbos();
            case kLMDBGetHappeningsNonSuper: return db.getNonSuperNimbos();
            case kLMDBGetHappeningsShared: return db.getSharedNimbos();
            case kLMDBGetHappeningsMyAnywheres: return db.getMyAnywheres();
            case kLMDBGetHappeningsSuperAnywheres: return db.getSuperAnywheres();
            case kLMDBGetHappeningsAll: return db.getAllNimbos();
            case kLMDBGetHappeningsSharedAnywheres: return db.getSharedAnyhweres();
            case kLMDBGetHappeningsMyAnywheresCount: return db.getMyAnywheresCount();
            case kLMDBGetHappeningsForLink: return nimboOrNothing(db.getNimboForLink(inputAs<std::string>(input())));
            case kLMDBGetHappeningsLinkIds: {
                const auto& id = inputAs<std::string>(input());
                auto links = db.getLinkIdsForNimbo(id);
                // An empty list of links is reported as the nimbo not being found, with the id
                // asked for in the error.
                if (links.empty())
                    return platform::Error{kNimboNotFound, 0, {{"nimboId", id}}};
                return links;
            }
            case kLMDBGetHappeningsById: return nimboOrNothing(db.getNimboWithId(inputAs<std::string>(input())));
            case kLMDBGetHappeningsByIds: {
                std::vector<LKNimboPointer> nimbos;
                // All or nothing: for {"A", "B", "C"} with B not stored, the output is the error
                // naming B, A is dropped and C is not read. An empty id list gives an empty
                // vector.
                for (const auto& id : inputAs<std::vector<std::string>>(input())) {
                    auto nimbo = db.getNimboWithId(id);
                    if (!nimbo)
                        return platform::Error{kNimboNotFound, 0, {{"nimboId", id}}};
                    nimbos.push_back(std::move(nimbo));
                }
                return nimbos;
            }
            // The limit must be stored as std::uint32_t; a plain int literal put into the any is
            // refused as invalid input.
            case kLMDBGetHappeningsLatestViewed: return db.getLatestNimboViews(inputAs<std::uint32_t>(input()));
            case kLMDBGetHappeningsMyPrivate:
                return db.getMyNimbosFromDefaultChannelWithPrivacy(kLKChannelPrivate)
                    .value_or(std::vector<LKNimboPointer>{});
            case kLMDBGetHappeningsMyPublic:
                return db.getMyNimbosFromDefaultChannelWithPrivacy(kLKChannelPublic)
                    .value_or(std::vector<LKNimboPointer>{});
            case kLMDBGetHappeningsInChannel: return db.getNimbosInChannel(inputAs<std::string>(input()));
            default: return std::any{};
            }
        },
        true);
}

void LMDBOpPutHappenings::arMain() {
    // Success leaves the output empty for these codes, so an output with a value means an error.
    runWritesNamed("Put Nimbos", [&](LMDatabase& db) -> std::any {
        switch (opCode()) {
        case kLMDBPutHappeningsReplace: {
            const auto& nimbo = inputAs<LKNimboPointer>(input());
            if (!nimbo)
                throw platform::Exception("Invalid input", "no nimbo to store");
            db.replaceNimbo(*nimbo);
            break;
        }
        case kLMDBPutHappeningsRemove: {
            const auto& id = inputAs<std::string>(input());
            db.removeNimbo(id);
            db.removeLatestNimboView(id);
            break;
        }
        case kLMDBPutHappeningsRemoveAllViews: db.removeAllNimboView(); break;
        case kLMDBPutHappeningsMove: {
            const auto& move = inputAs<LMDBNimboMove>(input());
            // The words "public" and "private" stand for the default channel of that privacy and
            // are looked up; other non-empty text is used as the channel id as it stands. An empty
            // text, or no default channel of that kind, leaves target unset and the throw below
            // cancels the move.
            std::optional<std::string> target;
            if (move.to == "public" || move.to == "private")
                target = db.selectIdForDefaultChannelWithPrivacy(LKChannel::privacyFromString(move.to));
            else if (!move.to.empty())
                target = move.to;
            if (!target)
                throw platform::Exception(kLMUnableToFindDefaultChannel, "");
            db.moveNimboToChannel(move.id, *target);
            break;
        }
        case kLMDBPutHappeningsReplaceBatch: {
            const auto& batch = inputAs<LMDBNimboBatch>(input());
            // Replacing runs before removing, so an id that appears both in nimbos and in
            // deletedNimbos ends up removed. View records are dropped here for the deleted ids,
            // not for the inactive ones.
            db.replaceNimbos(batch.nimbos);
            db.removeNimbos(batch.deletedNimbos);
            db.removeNimbos(batch.inactiveNimbos);
            db.removeLatestNimboViews(batch.deletedNimbos);
            break;
        }
        case kLMDBPutHappeningsTimestampSuper:
            db.timeStampSuperNimbos(inputAs<std::vector<std::string>>(input()));
            break;
        default: break;
        }
        return std::any{};
    });
}

void LMDBOpPutUser::arMain() {
    runWritesNamed(
        "Insert/Update User",
        [&](LMDatabase& db) -> std::any {
            const auto& user = inputAs<std::shared_ptr<LKUser>>(input());
            if (!user)
                throw platform::Exception("Invalid input", "no user to store");
            // The check and the write share one transaction, and the uuid alone decides between
            // them: a stored user with a changed name is updated, not inserted a second time.
            if (db.userExistsForUuid(user->uuid()))
                db.updateUser(*user);
            else
                db.insertUser(*user);
            return input();
        },
        [&] {
            if (auto db = database())
                refreshChannelCache(*db);
        });
}

void LMDBOpLogoutUser::arMain() {
    runWritesNamed(
        "Logout",
        [&](LMDatabase& db) -> std::any {
            db.removeLocalUser();
            return std::any{};
        },
        [&] {
            // Neither the setting nor the cache is covered by a database rollback. Clearing them
            // after the commit means a logout that fails to commit leaves both as they were.
            LMSettings::setDefaultChannelId(std::nullopt);
            if (auto cache = context().channelCache)
                cache->setSubscribedChannels(std::nullopt);
        });
}

void LMDBOpRegisterNimboView::arMain() {
    // Takes its arguments from the public fields nimboId and time, not from input(), so both must
    // be set before the operation runs.
    runWritesNamed("Register Nimbo View", [&](LMDatabase& db) -> std::any {
        db.registerViewForNimboAtTime(nimboId, time);
        return std::any{};
    });
}

void LMGetOverlaysDBOp::arMain() {
    // A failing read becomes the class's error like the other reads, and is logged.
    runRead(
        [&](LMDatabase& db) -> std::any {
            std::vector<std::shared_ptr<LKOverlay>> overlays;
            for (const auto& id : inputAs<std::vector<std::string>>(input())) {
                auto overlay = db.selectOverlayWithId(id);
                // Returned, not thrown: the caller gets this domain with code 0 instead of the
                // class's error, and nothing is logged.
                if (!overlay)
                    return platform::Error{kLMOverlayNotFound, 0, {{"overlayId", id}}};
                overlays.push_back(std::move(overlay));
            }
            return overlays;
        },
        true);
}

void LMUpdateMyOverlaysDBOp::arMain() {
    runWritesNamed("Update My Overlays", [&](LMDatabase& db) -> std::any {
        std::optional<std::vector<std::shared_ptr<LKOverlay>>> overlays;
        // Three inputs must stay apart: no input passes nullopt on, an empty list passes a list
        // without entries, and a value of another type throws. Calling inputAs without this test
        // would turn the first case into an error.
        if (input().has_value()) {
            overlays = inputAs<std::vector<std::shared_ptr<LKOverlay>>>(input());
            // The whole list is checked before the merge starts, so a null entry at the end stops
            // it before the good entries ahead of it are written.
            for (const auto& overlay : *overlays)
                if (!overlay)
                    throw platform::Exception("Invalid input", "an empty overlay in the list");
        }
        return db.updateMyOverlays(overlays);
    });
}

void LMDeleteOverlayDBOp::arMain() {
    runWritesNamed("Delete Overlay", [&](LMDatabase& db) -> std::any {
        const auto& id = inputAs<std::string>(input());
        db.removeOverlay(id);
        // The string is copied into the result, so the output does not depend on the input staying
        // alive.
        return id;
    });
}

void LMAddOverlayDBOp::arMain() {
    runWritesNamed("Add Overlay", [&](LMDatabase& db) -> std::any {
        const auto& overlay = inputAs<std::shared_ptr<LKOverlay>>(input());
        if (!overlay)
            throw platform::Exception("Invalid input", "no overlay to add");
        db.replaceOverlay(*overlay);
        // The output shares the overlay object with the input; it is not read back from the
        // database.
        return overlay;
    });
}

void LMGetLocalOverlayIdsDBOp::arMain() {
    runRead([](LMDatabase& db) -> std::any { return db.getLocalOverlayIds(); }, true);
}
