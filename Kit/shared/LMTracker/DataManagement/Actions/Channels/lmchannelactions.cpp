/*
 * Syncs, downloads, reads, searches and counts channels by chaining HTTP and database operations.
 * The composite actions queue their first work when built or started, and their finish callbacks
 * look at what ended, keep its result and queue what follows, either an operation or a child
 * action that has this action as its delegate. Results travel as std::any, and a payload of an
 * unexpected type is treated as empty. Downloads of several channels are keyed by channel id, and
 * their results are read back as a map from id to value. The plain reads and the search hand their
 * operations to the data manager themselves and drop each one when it finishes.
 */
#include "Kit/shared/LMTracker/DataManagement/Actions/Channels/lmchannelactions.h"

#include <algorithm>

#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmdictionary.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"

namespace {

// Null when the action has no data manager or has one of another kind, so callers test it before
// use.
std::shared_ptr<LKDataManager> managerOf(const LKAction& action) {
    return std::dynamic_pointer_cast<LKDataManager>(action.dataManager());
}

// The entries of a list reply (the service hands over its "results" array).
std::vector<nlohmann::json> entriesOf(const std::any& result) {
    std::vector<nlohmann::json> entries;
    const auto* reply = std::any_cast<nlohmann::json>(&result);
    if (!reply || !reply->is_array())
        return entries;
    // Entries without a string id are dropped here, which lets idsOf and the sync read entry["id"]
    // without checking it again.
    for (const auto& entry : *reply)
        if (entry.is_object() && entry.contains("id") && entry["id"].is_string())
            entries.push_back(entry);
    return entries;
}

// Makes values comparable as text: a missing key or a JSON null gives an empty string, a string
// comes without quotes, and another value is written as JSON, so the number 7 becomes "7".
std::string textOf(const nlohmann::json& entry, const char* key) {
    auto found = entry.find(key);
    if (found == entry.end())
        return {};
    if (found->is_string())
        return found->get<std::string>();
    return found->is_null() ? std::string() : found->dump();
}

// Takes only entries that passed entriesOf, since it reads the id unchecked.
std::vector<std::string> idsOf(const std::vector<nlohmann::json>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries)
        ids.push_back(entry["id"].get<std::string>());
    return ids;
}

// Steps down from the shared base pointer to T and then up to the delegate interface. It relies on
// shared_from_this, so it must not be called from a constructor, where no shared_ptr owns the
// action yet.
template <class T>
std::shared_ptr<LKActionDelegate> delegateSelf(T& action) {
    return std::static_pointer_cast<LKActionDelegate>(std::static_pointer_cast<T>(action.shared_from_this()));
}

} // namespace

// Flattens the id-keyed result of a download. The channels come out in ascending id order, not in
// the order they were requested, and entries that hold no channel are skipped.
std::vector<LKChannelPointer> LMChannelsFromDownload(const std::any& result) {
    std::vector<LKChannelPointer> channels;
    if (const auto* map = std::any_cast<std::map<std::string, std::any>>(&result))
        for (const auto& [id, value] : *map)
            if (const auto* channel = std::any_cast<LKChannelPointer>(&value); channel && *channel)
                channels.push_back(*channel);
    return channels;
}

// ---------------------------------------------------------------------------------------------------------------
// The channel sync

std::shared_ptr<LMActionSyncChannels> LMActionSyncChannels::actionWithLocationDelegate(
    std::optional<LKLocation> location, std::weak_ptr<LKActionDelegate> delegate) {
    return std::make_shared<LMActionSyncChannels>(std::move(location), std::nullopt, std::move(delegate));
}

// With a known answer about the local user the lists are queued right away. The factory passes
// none, which leaves the question to start().
LMActionSyncChannels::LMActionSyncChannels(std::optional<LKLocation> location, std::optional<bool> hasLocalUser,
                                           std::weak_ptr<LKActionDelegate> delegate)
    : LMActionPlus(std::move(delegate)), m_location(std::move(location)) {
    adoptDefaultPriority();
    if (hasLocalUser)
        queueLists(*hasLocalUser);
}

void LMActionSyncChannels::start() {
    // Keeps the lists from being queued twice when the constructor has already done it. Without a
    // manager the sync runs as if there were no registered user.
    if (!m_listsQueued) {
        auto manager = managerOf(*this);
        queueLists(manager && manager->registeredUser());
    }
    LMActionPlus::start();
}

// The user's own and subscribed channels are asked for only when there is a user. The super list
// goes last, because its empty page leads to the comparison, which needs the other lists to be in
// by then.
void LMActionSyncChannels::queueLists(bool hasLocalUser) {
    m_listsQueued = true;
    addOp(LMHTTPOpFetchChannels::operationFetchChannelsWithOpCode(kLMFetchChannelsListRecommended));
    if (hasLocalUser) {
        addOp(LMHTTPOpFetchChannels::operationFetchChannelsWithOpCode(kLMFetchChannelsListMine));
        addOp(LMHTTPOpFetchChannels::operationFetchChannelsWithOpCode(kLMFetchChannelsListSubscribed));
    }
    queueSuperPage();
}

// Asks for the page that follows the super channels received so far: after pages of 50 and 20
// entries, skip is 70. The location is sent only when there is one.
void LMActionSyncChannels::queueSuperPage() {
    auto op = LMHTTPOpFetchChannels::operationFetchChannelsWithOpCode(kLMFetchChannelsListSuper);
    LMDictionary input{{"limit", kLMSuperChannelPageSize}, {"skip", m_superCount}};
    if (m_location)
        input["location"] = *m_location;
    op->setInput(std::move(input));
    addOp(op);
}

void LMActionSyncChannels::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                        const std::any& result) {
    LMActionPlus::operationDidFinishWithResult(op, result);
    if (auto http = std::dynamic_pointer_cast<LMHTTPOpFetchChannels>(op)) {
        switch (http->opCode()) {
        case kLMFetchChannelsListMine: m_mine = entriesOf(result); break;
        // Leaves out subscriptions that are still pending. An entry counts as pending only if the
        // field is the boolean true; when it is missing or of another type, the entry stays.
        case kLMFetchChannelsListSubscribed:
            m_subscribed.clear();
            for (auto& entry : entriesOf(result))
                if (!(entry.contains("pending") && entry["pending"].is_boolean() && entry["pending"].get<bool>()))
                    m_subscribed.push_back(std::move(entry));
            break;
        case kLMFetchChannelsListRecommended: m_recommended = entriesOf(result); break;
        case kLMFetchChannelsListSuper: {
            auto page = entriesOf(result);
            // Only an empty page ends the paging, not a short one. Pages of 50, 20 and 0 entries
            // take three requests, and the third reply queues the read of the stored revisions.
            if (!page.empty()) {
                m_superCount += static_cast<std::uint32_t>(page.size());
                m_super.insert(m_super.end(), page.begin(), page.end());
                queueSuperPage();
            } else {
                addOp(LMDBOpGetChannels::operationGetChannelsWithOpCode(kLMDBGetChannelsRevIds));
            }
            break;
        }
        default:
            QXLog(0, http->opCode() <= kLMFetchChannelsGetShareLink ? "LMHTTPOpFetchChannels opCode not expected"
                                                                    : "LMHTTPOpFetchChannels opCode not implemented");
        }
        return;
    }
    auto read = std::dynamic_pointer_cast<LMDBOpGetChannels>(op);
    if (read && read->opCode() == kLMDBGetChannelsRevIds) {
        const auto* revs = std::any_cast<std::map<std::string, std::string>>(&result);
        // Kept beyond this step: downloadedChannels uses it to tell new channels from known ones,
        // and the removal uses it as the list of what is stored.
        m_channelIdsAndRevs = revs ? *revs : std::map<std::string, std::string>{};
        m_channelIdsToKeep.clear();
        std::vector<std::string> toDownload;
        std::set<std::string> marked;
        // A channel is fetched when it is not stored or its stored revision differs from the
        // listed one. It may stand in several lists, and marked makes sure it is requested once:
        // "a", stored at "1" and listed at "2" under both recommended and mine, gives one
        // download.
        for (const auto* list : {&m_recommended, &m_mine, &m_subscribed, &m_super})
            for (const auto& entry : *list) {
                const std::string id = entry["id"].get<std::string>();
                m_channelIdsToKeep.insert(id);
                auto stored = m_channelIdsAndRevs.find(id);
                if ((stored == m_channelIdsAndRevs.end() || stored->second != textOf(entry, "rev")) &&
                    marked.insert(id).second)
                    toDownload.push_back(id);
            }
        // With nothing to download the next step is still called, because the groups and the
        // removal of old channels don't depend on a changed revision.
        if (!toDownload.empty())
            addAction(LMActionDownloadChannels::actionWithChannelIdsIncludeThumbnailsIncludeOwnerDelegate(
                toDownload, false, true, delegateSelf(*this)));
        else
            downloadedChannels({});
    } else if (read && read->opCode() == kLMDBGetChannelsNimboChannelIds) {
        // These ids are kept in addition to the listed ones, so a stored channel named here
        // survives even if no list mentions it.
        if (const auto* ids = std::any_cast<std::vector<std::string>>(&result))
            m_channelIdsToKeep.insert(ids->begin(), ids->end());
        // Removes what is stored but not kept: with a, b and c stored and a and d kept, b and c
        // go. An empty keep set skips this step, since otherwise the whole store would be removed
        // after replies that held no entries.
        if (!m_channelIdsToKeep.empty()) {
            std::vector<std::string> removed;
            for (const auto& [id, revision] : m_channelIdsAndRevs)
                if (!m_channelIdsToKeep.count(id))
                    removed.push_back(id);
            auto remove = LMDBOpPutChannels::operationPutChannelsWithOpCode(kLMDBPutChannelsRemoveSeveral);
            remove->setInput(removed);
            addOp(remove);
        }
        // Queued after the inserts and updates, because the icon action begins by reading which
        // stored channels have no thumbnail.
        addAction(LMActionSyncChannelThumbnails::actionWithDelegate(delegateSelf(*this)));
    }
}

// The icon action ends here too, but only a finished download moves the sync on.
void LMActionSyncChannels::doActionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                       const std::any& result) {
    LMActionPlus::doActionDidFinishWithResult(action, result);
    if (std::dynamic_pointer_cast<LMActionDownloadChannels>(action))
        downloadedChannels(LMChannelsFromDownload(result));
}

// Splits the channels by whether their id was stored when the revisions were read; a channel
// without an id counts as new. Then it queues the writes, and after them the read that leads to
// the removal.
void LMActionSyncChannels::downloadedChannels(const std::vector<LKChannelPointer>& channels) {
    std::vector<LKChannelPointer> added, updated;
    for (const auto& channel : channels)
        (channel->uuid && m_channelIdsAndRevs.count(*channel->uuid) ? updated : added).push_back(channel);
    if (!added.empty()) {
        auto insert = LMDBOpPutChannels::operationPutChannelsWithOpCode(kLMDBPutChannelsInsert);
        insert->setInput(added);
        addOp(insert);
    }
    if (!updated.empty()) {
        auto update = LMDBOpPutChannels::operationPutChannelsWithOpCode(kLMDBPutChannelsUpdate);
        // The revisions read earlier go along with the update, next to the channels that carry the
        // new ones.
        update->setInput(LMDBChannelUpdate{updated, m_channelIdsAndRevs});
        addOp(update);
    }
    // Written even when no channel was downloaded, since a channel can join or leave a list
    // without a new revision. The user's own channels are not passed as a group.
    auto groups = LMDBOpPutChannels::operationPutChannelsWithOpCode(kLMDBPutChannelsSetGroups);
    groups->setInput(LMChannelGroups{{"recommended channels", idsOf(m_recommended)},
                                     {"subscribed channels", idsOf(m_subscribed)},
                                     {"super channels", idsOf(m_super)}});
    addOp(groups);
    // The reply to this read is handled in operationDidFinishWithResult, which then removes stale
    // channels and starts the icons.
    addOp(LMDBOpGetChannels::operationGetChannelsWithOpCode(kLMDBGetChannelsNimboChannelIds));
}

// ---------------------------------------------------------------------------------------------------------------
// Channel icons

std::shared_ptr<LMActionSyncChannelThumbnails> LMActionSyncChannelThumbnails::actionWithDelegate(
    std::weak_ptr<LKActionDelegate> delegate) {
    return std::make_shared<LMActionSyncChannelThumbnails>(std::move(delegate));
}

LMActionSyncChannelThumbnails::LMActionSyncChannelThumbnails(std::weak_ptr<LKActionDelegate> delegate)
    : LMActionPlus(std::move(delegate)) {
    adoptDefaultPriority();
    // The database picks the channels, so the action takes no ids and later work depends on this
    // one reply.
    addOp(LMDBOpGetChannels::operationGetChannelsWithOpCode(kLMDBGetChannelsWithoutThumbnails));
}

void LMActionSyncChannelThumbnails::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                                 const std::any& result) {
    LMActionPlus::operationDidFinishWithResult(op, result);
    auto read = std::dynamic_pointer_cast<LMDBOpGetChannels>(op);
    if (!read || read->opCode() != kLMDBGetChannelsWithoutThumbnails)
        return;
    const auto* channels = std::any_cast<std::vector<LKChannelPointer>>(&result);
    // The channel objects are kept because the icons arrive later and are written into these same
    // objects. When none has an id, nothing more is queued.
    m_channels = channels ? *channels : std::vector<LKChannelPointer>{};
    std::vector<std::string> ids;
    for (const auto& channel : m_channels)
        if (channel && channel->uuid)
            ids.push_back(*channel->uuid);
    if (!ids.empty())
        addAction(LMActionDownloadChannelThumbnails::actionWithChannelIdsDelegate(ids, delegateSelf(*this)));
}

void LMActionSyncChannelThumbnails::doActionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                                const std::any& result) {
    LMActionPlus::doActionDidFinishWithResult(action, result);
    if (!std::dynamic_pointer_cast<LMActionDownloadChannelThumbnails>(action))
        return;
    const auto* icons = std::any_cast<std::map<std::string, std::any>>(&result);
    std::map<std::string, std::string> fromRevisions;
    std::vector<LKChannelPointer> channels;
    for (const auto& channel : m_channels) {
        if (!channel || !channel->uuid)
            continue;
        // Cleared first, so a channel whose icon is missing or empty goes to the update without
        // data instead of with an old value.
        channel->thumbnailData.reset();
        if (icons)
            if (auto found = icons->find(*channel->uuid); found != icons->end())
                if (const auto* data = std::any_cast<std::vector<std::uint8_t>>(&found->second); data && !data->empty())
                    channel->thumbnailData = *data;
        // Only the icon changes, so the channel's own revision is given as the one being updated,
        // or an empty string when it has none.
        fromRevisions[*channel->uuid] = channel->revId.value_or("");
        channels.push_back(channel);
    }
    auto update = LMDBOpPutChannels::operationPutChannelsWithOpCode(kLMDBPutChannelsUpdate);
    update->setInput(LMDBChannelUpdate{channels, fromRevisions});
    addOp(update);
}

std::shared_ptr<LMActionDownloadChannelThumbnails> LMActionDownloadChannelThumbnails::actionWithChannelIdsDelegate(
    const std::vector<std::string>& channelIds, std::weak_ptr<LKActionDelegate> delegate) {
    return std::make_shared<LMActionDownloadChannelThumbnails>(channelIds, std::move(delegate));
}

LMActionDownloadChannelThumbnails::LMActionDownloadChannelThumbnails(const std::vector<std::string>& channelIds,
                                                                     std::weak_ptr<LKActionDelegate> delegate)
    : LMConcurrentFetchAction(std::move(delegate)) {
    adoptDefaultPriority();
    for (const auto& id : channelIds) {
        auto op = LMHTTPOpFetchChannels::operationFetchChannelsWithOpCode(kLMFetchChannelsGetThumbnail);
        op->setInput(id);
        // The id is the key under which the caller later looks up the icon.
        addOpForKey(op, id);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Channel downloads

std::shared_ptr<LMActionDownloadChannel> LMActionDownloadChannel::actionWithChannelIdIncludeThumbnailIncludeOwnerDelegate(
    const std::string& channelId, bool includeThumbnail, bool includeOwner, std::weak_ptr<LKActionDelegate> delegate) {
    return std::make_shared<LMActionDownloadChannel>(channelId, includeThumbnail, includeOwner, std::move(delegate));
}

// The channel is requested before its icon, because the icon's bytes are stored in the channel
// object and are ignored when there is none.
LMActionDownloadChannel::LMActionDownloadChannel(const std::string& channelId, bool includeThumbnail,
                                                 bool includeOwner, std::weak_ptr<LKActionDelegate> delegate)
    : LMActionPlus(std::move(delegate)), m_includeOwner(includeOwner) {
    adoptDefaultPriority();
    auto get = LMHTTPOpFetchChannels::operationFetchChannelsWithOpCode(kLMFetchChannelsGet);
    get->setInput(channelId);
    addOp(get);
    if (includeThumbnail) {
        auto icon = LMHTTPOpFetchChannels::operationFetchChannelsWithOpCode(kLMFetchChannelsGetThumbnail);
        icon->setInput(channelId);
        addOp(icon);
    }
}

void LMActionDownloadChannel::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                           const std::any& result) {
    LMActionPlus::operationDidFinishWithResult(op, result);
    if (auto http = std::dynamic_pointer_cast<LMHTTPOpFetchChannels>(op)) {
        if (http->opCode() == kLMFetchChannelsGet) {
            const auto* channel = std::any_cast<LKChannelPointer>(&result);
            m_channel = channel ? *channel : nullptr;
            // The output is set before the owner and the icon are known. It holds the pointer, so
            // values filled in later appear in the same channel.
            setOutput(m_channel);
            if (!m_channel || !m_includeOwner)
                return;
            // For the user's own channel the name comes from the registered user and needs no
            // request. For another one the owner is fetched by id, and with no owner id the field
            // stays as it came.
            if (m_channel->myChannel) {
                auto manager = managerOf(*this);
                auto user = manager ? manager->registeredUser() : nullptr;
                if (user)
                    m_channel->owner = user->userName();
            } else if (m_channel->ownerId) {
                auto owner = LMUsersHTTPOp::operationWithOpCode(kLMUsersOpGetOwner);
                owner->setInput(*m_channel->ownerId);
                addOp(owner);
            }
        } else if (http->opCode() == kLMFetchChannelsGetThumbnail && m_channel) {
            const auto* data = std::any_cast<std::vector<std::uint8_t>>(&result);
            if (data && !data->empty())
                m_channel->thumbnailData = *data;
        }
    } else if (std::dynamic_pointer_cast<LMUsersHTTPOp>(op) && m_channel) {
        if (const auto* name = std::any_cast<std::string>(&result))
            m_channel->owner = *name;
    }
}

std::shared_ptr<LMActionDownloadChannels> LMActionDownloadChannels::actionWithChannelIdsDelegate(
    const std::vector<std::string>& channelIds, std::weak_ptr<LKActionDelegate> delegate) {
    // The short form leaves the icons out and includes the owners.
    return actionWithChannelIdsIncludeThumbnailsIncludeOwnerDelegate(channelIds, false, true, std::move(delegate));
}

std::shared_ptr<LMActionDownloadChannels> LMActionDownloadChannels::actionWithChannelIdsIncludeThumbnailsIncludeOwnerDelegate(
    const std::vector<std::string>& channelIds, bool includeThumbnails, bool includeOwner,
    std::weak_ptr<LKActionDelegate> delegate) {
    return std::make_shared<LMActionDownloadChannels>(channelIds, includeThumbnails, includeOwner, std::move(delegate));
}

LMActionDownloadChannels::LMActionDownloadChannels(const std::vector<std::string>& channelIds, bool includeThumbnails,
                                                   bool includeOwner, std::weak_ptr<LKActionDelegate> delegate)
    : LMConcurrentFetchAction(std::move(delegate)) {
    adoptDefaultPriority();
    // Each channel becomes a child action of its own, built with an empty delegate and registered
    // under its id. The sync and the other callers read the result through LMChannelsFromDownload.
    for (const auto& id : channelIds)
        addActionForKey(LMActionDownloadChannel::actionWithChannelIdIncludeThumbnailIncludeOwnerDelegate(
                            id, includeThumbnails, includeOwner, {}),
                        id);
}

// ---------------------------------------------------------------------------------------------------------------
// Reads

std::shared_ptr<LMActionGetChannels> LMActionGetChannels::actionWithActionCodeDelegate(
    std::int32_t actionCode, std::weak_ptr<LKActionDelegate> delegate) {
    // The action code is the position in this table, so the order here must match the action
    // codes: code 0 reads the whole list and code 1 the subscribed channels. A new code needs its
    // entry at the same position.
    static const std::int32_t databaseCodes[] = {kLMDBGetChannelsAll,         kLMDBGetChannelsSubscribed,
                                                 kLMDBGetChannelsSuper,       kLMDBGetChannelsRecommended,
                                                 kLMDBGetChannelsRecent,      kLMDBGetChannelsNearby,
                                                 kLMDBGetChannelsMine,        kLMDBGetChannelsCount};
    // Checked before the table is indexed; a code outside the range is logged and gives null, so
    // callers must test the result.
    if (actionCode < 0 || actionCode > kLMActionGetChannelsCount) {
        QXLog(0, "LMActionGetChannels: no list for action code %d", actionCode);
        return nullptr;
    }
    return std::make_shared<LMActionGetChannels>(actionCode, databaseCodes[actionCode], std::move(delegate));
}

LMActionGetChannels::LMActionGetChannels(std::int32_t actionCode, std::int32_t databaseCode,
                                         std::weak_ptr<LKActionDelegate> delegate)
    : LKAction(std::move(delegate)), m_actionCode(actionCode),
      m_dbOp(LMDBOpGetChannels::operationGetChannelsWithOpCode(databaseCode)) {
    adoptDefaultPriority();
}

// Cancels a read that is still pending. The class is named in the call because a destructor never
// reaches an override in a subclass.
LMActionGetChannels::~LMActionGetChannels() { LMActionGetChannels::cleanup(); }

// The code is part of the name, so observers of one list are not called for another: the action
// with code 1 posts under a name ending in "_1".
std::string LMActionGetChannels::successNotificationName() const {
    return LKAction::successNotificationName() + "_" + std::to_string(m_actionCode);
}

std::string LMActionGetChannels::failureNotificationName() const {
    return LKAction::failureNotificationName() + "_" + std::to_string(m_actionCode);
}

// The operation is gone once it has finished or been cleaned up, so a second start does nothing
// after that. The reply is asked for on the run loop that is current here.
void LMActionGetChannels::start() {
    auto host = dataManager();
    if (!host || !m_dbOp)
        return;
    m_dbOp->setQueuePriority(priority());
    host->performOperationTargetTargetThreadSelector(m_dbOp, std::static_pointer_cast<LMActionGetChannels>(shared_from_this()),
                                                     platform::RunLoop::current(),
                                                     &LMActionGetChannels::dbOperationFinishedWithResult,
                                                     LMOperationRoute::Database);
}

void LMActionGetChannels::dbOperationFinishedWithResult(std::any result) {
    // Dropped before reporting, so a cleanup that the report sets off finds nothing left to
    // cancel.
    m_dbOp.reset();
    if (const auto* error = LMErrorFrom(result))
        reportError(*error);
    else
        reportResult(result);
}

void LMActionGetChannels::cleanup() {
    if (m_dbOp)
        m_dbOp->cancel();
    m_dbOp.reset();
}

std::shared_ptr<LMActionGetChannelsFromCache> LMActionGetChannelsFromCache::actionWithChannelIdsStoreToDBDelegate(
    const std::vector<std::string>& channelIds, bool storeToDB, std::weak_ptr<LKActionDelegate> delegate) {
    return std::make_shared<LMActionGetChannelsFromCache>(channelIds, storeToDB, std::move(delegate));
}

// The ids are kept as well as handed to the read, since the reply has to be compared with them to
// find what the database lacks.
LMActionGetChannelsFromCache::LMActionGetChannelsFromCache(const std::vector<std::string>& channelIds, bool storeToDB,
                                                           std::weak_ptr<LKActionDelegate> delegate)
    : LMActionPlus(std::move(delegate)), m_channelIds(channelIds), m_storeToDB(storeToDB) {
    adoptDefaultPriority();
    auto read = LMDBOpGetChannels::operationGetChannelsWithOpCode(kLMDBGetChannelsByIds);
    read->setInput(channelIds);
    addOp(read);
}

void LMActionGetChannelsFromCache::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                                const std::any& result) {
    LMActionPlus::operationDidFinishWithResult(op, result);
    auto read = std::dynamic_pointer_cast<LMDBOpGetChannels>(op);
    if (!read || read->opCode() != kLMDBGetChannelsByIds)
        return;
    if (const auto* found = std::any_cast<std::vector<LKChannelPointer>>(&result))
        for (const auto& channel : *found)
            if (channel)
                m_finalResult.push_back(channel);
    // Collects the ids the database did not return, each once: asked for a, b, b and c with only a
    // found, it downloads b and c. A channel without an id matches none of them.
    std::vector<std::string> missing;
    for (const auto& id : m_channelIds)
        if (std::none_of(m_finalResult.begin(), m_finalResult.end(),
                         [&](const LKChannelPointer& channel) { return channel->uuid == id; }) &&
            std::find(missing.begin(), missing.end(), id) == missing.end())
            missing.push_back(id);
    if (!missing.empty())
        addAction(LMActionDownloadChannels::actionWithChannelIdsIncludeThumbnailsIncludeOwnerDelegate(
            missing, false, true, delegateSelf(*this)));
}

void LMActionGetChannelsFromCache::doActionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                               const std::any& result) {
    LMActionPlus::doActionDidFinishWithResult(action, result);
    if (!std::dynamic_pointer_cast<LMActionDownloadChannels>(action))
        return;
    auto downloaded = LMChannelsFromDownload(result);
    // These channels were not found in the database, so they are inserted and not updated. When
    // storing is switched off they only join the result.
    if (m_storeToDB && !downloaded.empty()) {
        auto insert = LMDBOpPutChannels::operationPutChannelsWithOpCode(kLMDBPutChannelsInsert);
        insert->setInput(downloaded);
        addOp(insert);
    }
    // Downloaded channels follow the stored ones, so the final order can differ from the order of
    // the requested ids.
    m_finalResult.insert(m_finalResult.end(), downloaded.begin(), downloaded.end());
}

// The subscribed flag is filled in at the last moment, so stored and downloaded channels alike get
// the cache's current answer. With no cache, or for a channel without an id, the flag stays as it
// was.
void LMActionGetChannelsFromCache::reportResult() {
    auto manager = managerOf(*this);
    for (const auto& channel : m_finalResult)
        if (manager && manager->channelCache() && channel->uuid)
            channel->subscribed = manager->channelCache()->isChannelSubscribed(*channel->uuid);
    LKAction::reportResult(m_finalResult);
}

// ---------------------------------------------------------------------------------------------------------------
// The user's own channels, search, counts

std::shared_ptr<LMActionDownloadMyChannels> LMActionDownloadMyChannels::actionWithDelegate(
    std::weak_ptr<LKActionDelegate> delegate) {
    return std::make_shared<LMActionDownloadMyChannels>(std::move(delegate));
}

LMActionDownloadMyChannels::LMActionDownloadMyChannels(std::weak_ptr<LKActionDelegate> delegate)
    : LMActionPlus(std::move(delegate)) {
    adoptDefaultPriority();
    addOp(LMHTTPOpFetchChannels::operationFetchChannelsWithOpCode(kLMFetchChannelsListMine));
}

// The list serves only as a source of ids; the channels themselves are downloaded one by one
// afterwards. An empty list queues no download.
void LMActionDownloadMyChannels::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                              const std::any& result) {
    LMActionPlus::operationDidFinishWithResult(op, result);
    const auto ids = idsOf(entriesOf(result));
    if (!ids.empty())
        addAction(LMActionDownloadChannels::actionWithChannelIdsIncludeThumbnailsIncludeOwnerDelegate(
            ids, false, true, delegateSelf(*this)));
}

void LMActionDownloadMyChannels::doActionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                             const std::any& result) {
    LMActionPlus::doActionDidFinishWithResult(action, result);
    // Replaces the id-keyed map of the child action with a plain vector of channels as this
    // action's output.
    if (std::dynamic_pointer_cast<LMActionDownloadChannels>(action))
        setOutput(LMChannelsFromDownload(result));
}

std::shared_ptr<LMActionGetSearchResultChannels> LMActionGetSearchResultChannels::actionWithSearchParamsDelegate(
    const LMDictionary& params, std::weak_ptr<LKActionDelegate> delegate) {
    return std::make_shared<LMActionGetSearchResultChannels>(params, std::move(delegate));
}

// Both operations are created up front, but only the search gets its input here. The database step
// has to wait for the channels that the search finds.
LMActionGetSearchResultChannels::LMActionGetSearchResultChannels(const LMDictionary& params,
                                                                 std::weak_ptr<LKActionDelegate> delegate)
    : LKAction(std::move(delegate)),
      m_httpOp(LMHTTPOpFetchChannels::operationFetchChannelsWithOpCode(kLMFetchChannelsSearch)),
      m_dbOp(LMDBOpGetChannels::operationGetChannelsWithOpCode(kLMDBGetChannelsUpdateSearch)) {
    adoptDefaultPriority();
    m_httpOp->setInput(params);
}

LMActionGetSearchResultChannels::~LMActionGetSearchResultChannels() { LMActionGetSearchResultChannels::cleanup(); }

void LMActionGetSearchResultChannels::start() {
    auto host = dataManager();
    if (!host || !m_httpOp)
        return;
    m_httpOp->setQueuePriority(priority());
    host->performOperationTargetTargetThreadSelector(
        m_httpOp, std::static_pointer_cast<LMActionGetSearchResultChannels>(shared_from_this()),
        platform::RunLoop::current(), &LMActionGetSearchResultChannels::httpOperationFinishedWithResult,
        LMOperationRoute::HTTP);
}

// Moves from the service to the database. An error ends the action here, and the database step is
// then never started.
void LMActionGetSearchResultChannels::httpOperationFinishedWithResult(std::any result) {
    m_httpOp.reset();
    if (const auto* error = LMErrorFrom(result)) {
        reportError(*error);
        return;
    }
    auto host = dataManager();
    // A cleanup in the meantime has dropped the database operation, and the chain then stops here.
    if (!host || !m_dbOp)
        return;
    const auto* found = std::any_cast<std::vector<LKChannelPointer>>(&result);
    // A reply of another type is passed on as an empty vector, so the database step still runs and
    // the action still reports an end.
    m_dbOp->setInput(found ? *found : std::vector<LKChannelPointer>{});
    m_dbOp->setQueuePriority(priority());
    host->performOperationTargetTargetThreadSelector(
        m_dbOp, std::static_pointer_cast<LMActionGetSearchResultChannels>(shared_from_this()),
        platform::RunLoop::current(), &LMActionGetSearchResultChannels::dbOperationFinishedWithResult,
        LMOperationRoute::Database);
}

// What observers receive is the database's result and not the service's reply.
void LMActionGetSearchResultChannels::dbOperationFinishedWithResult(std::any result) {
    m_dbOp.reset();
    if (const auto* error = LMErrorFrom(result))
        reportError(*error);
    else
        reportResult(result);
}

// Covers both stages: while the search is running, the database operation already exists and is
// dropped too, which keeps a late search reply from starting it.
void LMActionGetSearchResultChannels::cleanup() {
    if (m_httpOp)
        m_httpOp->cancel();
    if (m_dbOp)
        m_dbOp->cancel();
    m_httpOp.reset();
    m_dbOp.reset();
}

std::shared_ptr<LMActionGetNimboCountForChannel> LMActionGetNimboCountForChannel::actionWithChannelIdDelegate(
    const std::string& channelId, std::weak_ptr<LKActionDelegate> delegate) {
    return std::make_shared<LMActionGetNimboCountForChannel>(channelId, std::move(delegate));
}

LMActionGetNimboCountForChannel::LMActionGetNimboCountForChannel(const std::string& channelId,
                                                                 std::weak_ptr<LKActionDelegate> delegate)
    : LMActionPlus(std::move(delegate)) {
    adoptDefaultPriority();
    auto list = LMHTTPOpFetchHappenings::operationFetchHappeningsWithOpCode(kLMFetchHappeningsListInChannel);
    list->setInput(channelId);
    addOp(list);
}

// The count is the length of the returned list: three entries give 3, and a reply that is not a
// JSON array gives 0.
void LMActionGetNimboCountForChannel::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                                   const std::any& result) {
    LMActionPlus::operationDidFinishWithResult(op, result);
    const auto* list = std::any_cast<nlohmann::json>(&result);
    setOutput(static_cast<std::uint32_t>(list && list->is_array() ? list->size() : 0));
}

std::shared_ptr<LMActionGetNimboCountForChannels> LMActionGetNimboCountForChannels::actionWithChannelIdsDelegate(
    const std::vector<std::string>& channelIds, std::weak_ptr<LKActionDelegate> delegate) {
    return std::make_shared<LMActionGetNimboCountForChannels>(channelIds, std::move(delegate));
}

LMActionGetNimboCountForChannels::LMActionGetNimboCountForChannels(const std::vector<std::string>& channelIds,
                                                                   std::weak_ptr<LKActionDelegate> delegate)
    : LMConcurrentFetchAction(std::move(delegate)) {
    adoptDefaultPriority();
    // One counting action per channel, registered under the channel's id so that each count can be
    // matched to its channel.
    for (const auto& id : channelIds)
        addActionForKey(LMActionGetNimboCountForChannel::actionWithChannelIdDelegate(id, {}), id);
}
