/*
 * Reads nimbos, views and search results, either from the phone's database or over HTTP, and
 * shapes them for the caller. A maker checks its input and queues the first operation; when that
 * finishes, operationDidFinishWithResult turns the untyped result into a list and may queue a
 * further page or a sub-action with this action as its delegate. A sub-action's answer comes back
 * through doActionDidFinishWithResult, which completes the list kept so far. Nimbos, channels and
 * views are held by pointer and completed in place, so a change reaches each list that holds the
 * same object.
 */
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "Kit/shared/LMTracker/DataManagement/Actions/Channels/lmchannelactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/Models/lmchannelcache.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"

namespace {

// The input is untyped, so the compiler can't check that it suits the code: the list requests
// below pass an LMDictionary, while the requests for one nimbo or one thumbnail pass the bare id
// string. The operation is only made here; the caller still has to queue it.
std::shared_ptr<LMHTTPOpFetchHappenings> happenings(std::int32_t code, std::any input) {
    auto op = LMHTTPOpFetchHappenings::operationFetchHappeningsWithOpCode(code);
    op->setInput(std::move(input));
    return op;
}

// The paged requests carry limit and skip as decimal text, 100 as "100", whereas the nearby
// request passes its limit as a double.
std::string unsignedText(std::uint32_t value) { return std::to_string(value); }

// Gives null, without throwing, when the result is empty or holds any other type, so callers can
// treat that as no nimbos. The pointer leads into the given result and must not outlive it.
const std::vector<LKNimboPointer>* nimbosIn(const std::any& result) {
    return std::any_cast<std::vector<LKNimboPointer>>(&result);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionGetHappenings> LMActionGetHappenings::create(const std::optional<LKLocation>& location,
                                                                     double distance, bool includeThumbnails,
                                                                     std::uint32_t limit,
                                                                     std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LMActionGetHappenings>(std::move(delegate));
    auto op = LMDBOpGetHappenings::operationGetHappeningsWithOpCode(kLMDBGetHappeningsNearLocation);
    // A missing location is passed on as it is; this maker refuses nothing.
    op->setInput(LMDBNearLocation{location, distance, includeThumbnails, limit});
    action->addOp(op);
    return action;
}

std::shared_ptr<LMActionGetHappenings> LMActionGetHappenings::create(const LKLocation& topLeft,
                                                                     const LKLocation& bottomRight,
                                                                     bool includeThumbnails, std::uint32_t limit,
                                                                     std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LMActionGetHappenings>(std::move(delegate));
    auto op = LMDBOpGetHappenings::operationGetHappeningsWithOpCode(kLMDBGetHappeningsInRect);
    // Both corners have the same type, so swapping them would still compile: top left comes first.
    op->setInput(LMDBInRect{topLeft, bottomRight, includeThumbnails, limit});
    action->addOp(op);
    return action;
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionGetUnsubscribedNearbyHappenings> LMActionGetUnsubscribedNearbyHappenings::create(
    const std::optional<LKLocation>& location, double latitudeDelta, double longitudeDelta, std::uint32_t limit,
    bool includeThumbnails, std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LMActionGetUnsubscribedNearbyHappenings>(std::move(delegate));
    // The maker returns an action even without a location. No operation is queued then, and this
    // flag lets start() report the error to the delegate instead of running an empty sequence.
    action->m_hasLocation = location.has_value();
    if (location)
        action->addOp(happenings(kLMFetchHappeningsGetUnsubscribedNearby,
                                 LMDictionary{{"location", *location},
                                              {"latitudeDelta", latitudeDelta},
                                              {"longitudeDelta", longitudeDelta},
                                              {"limit", static_cast<double>(limit)},
                                              {"includeThumbnails", includeThumbnails}}));
    return action;
}

void LMActionGetUnsubscribedNearbyHappenings::start() {
    if (!m_hasLocation) {
        // A caller without a place gets an error instead of a raised exception.
        QXLog(0, "No location supplied for LMActionGetUnsubscribedNearbyHappenings");
        reportError(LMActionError("Nearby unsubscribed needs location",
                                  "No location supplied for LMActionGetUnsubscribedNearbyHappenings"));
        return;
    }
    // Reached only with a location, so the operation queued by the maker is there to run.
    LMDataAction::start();
}

// Lays the manager's pending subscription changes over the nimbos just received. Each flag is
// replaced by the answer of batchSubscriptions() for the nimbo's channel, which is given the
// received flag as well. Without a manager, a batch or a channel id the received flag stays.
void LMActionGetUnsubscribedNearbyHappenings::operationDidFinishWithResult(const std::shared_ptr<LMOperation>&,
                                                                           const std::any& result) {
    std::vector<LKNimboPointer> nimbos;
    // Copies the pointers, not the nimbos, so the flags set below also show in the objects of the
    // operation's result. A result of another type leaves the list empty, and that empty list
    // becomes the output.
    if (const auto* found = nimbosIn(result))
        nimbos = *found;
    auto manager = this->manager();
    auto pending = manager ? manager->batchSubscriptions() : nullptr;
    for (auto& nimbo : nimbos)
        if (nimbo && nimbo->channelId && pending)
            nimbo->subscribed = pending->getChannelSubscriptionForIdSubscription(*nimbo->channelId, nimbo->subscribed);
    setOutput(nimbos);
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionGetNimbosByChannel> LMActionGetNimbosByChannel::create(const LKChannelPointer& channel,
                                                                               std::uint32_t limit, std::uint32_t skip,
                                                                               std::weak_ptr<LKActionDelegate> delegate) {
    // The id is dereferenced in both branches below and again when the result arrives, so a
    // channel without one is refused with null; callers must check for it.
    if (!channel || !LMHasText(channel->uuid))
        return nullptr;
    auto action = make<LMActionGetNimbosByChannel>(std::move(delegate));
    action->m_channel = channel;
    // The user's own channel is read from the database by id alone, so limit and skip have no
    // effect there: skip 0 and skip 100 queue the same read. Other channels are asked for page by
    // page over HTTP.
    if (channel->myChannel) {
        auto op = LMDBOpGetHappenings::operationGetHappeningsWithOpCode(kLMDBGetHappeningsInChannel);
        op->setInput(*channel->uuid);
        action->addOp(op);
    } else {
        action->addOp(happenings(kLMFetchHappeningsGetByChannel,
                                 LMDictionary{{"channelId", *channel->uuid},
                                              {"limit", unsignedText(limit)},
                                              {"skip", unsignedText(skip)}}));
    }
    return action;
}

void LMActionGetNimbosByChannel::operationDidFinishWithResult(const std::shared_ptr<LMOperation>&,
                                                              const std::any& result) {
    std::vector<LKNimboPointer> nimbos;
    if (const auto* found = nimbosIn(result))
        nimbos = *found;
    // The channel given to the maker decides these four fields, whatever the nimbos arrived with.
    // Its values are read now, not when the action was made, so a change to its subscribed flag in
    // the meantime is picked up.
    for (auto& nimbo : nimbos) {
        if (!nimbo)
            continue;
        nimbo->channel = m_channel;
        nimbo->channelId = m_channel->uuid;
        nimbo->subscribed = m_channel->subscribed;
        nimbo->owner = m_channel->owner;
    }
    setOutput(nimbos);
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionGetSuperNimbosByChannel> LMActionGetSuperNimbosByChannel::create(
    const LKChannelPointer& channel, std::uint32_t limit, std::uint32_t skip, std::weak_ptr<LKActionDelegate> delegate) {
    if (!channel || !LMHasText(channel->uuid))
        return nullptr;
    auto action = make<LMActionGetSuperNimbosByChannel>(std::move(delegate));
    // First of two steps. The page is asked for without docs and images because only the ids are
    // used from it; the nimbos themselves are then downloaded one by one by id.
    action->addOp(happenings(kLMFetchHappeningsGetSuperByChannel,
                             LMDictionary{{"channelId", *channel->uuid},
                                          {"limit", unsignedText(limit)},
                                          {"skip", unsignedText(skip)},
                                          {"includeDocs", std::string("false")},
                                          {"includeImages", std::string("false")}}));
    return action;
}

void LMActionGetSuperNimbosByChannel::operationDidFinishWithResult(const std::shared_ptr<LMOperation>&,
                                                                   const std::any& result) {
    // Entries that are null or have no id can't be downloaded and are dropped, so a page of 20
    // with one such entry leads to 19 downloads.
    std::vector<std::string> ids;
    if (const auto* page = nimbosIn(result))
        for (const auto& nimbo : *page)
            if (nimbo && nimbo->uuid)
                ids.push_back(*nimbo->uuid);
    if (ids.empty())
        return; // an empty page: nothing to download, no result
    addAction(LMActionDownloadNimbos::create(ids, asDelegate()));
}

// Second step: flattens the downloads, keyed by id, into a plain list. An entry that holds no
// nimbo is left out, so the list can be shorter than the page. It follows the order of the keyed
// results; nothing here restores the order of the page.
void LMActionGetSuperNimbosByChannel::doActionDidFinishWithResult(const std::shared_ptr<LKAction>&,
                                                                  const std::any& result) {
    std::vector<LKNimboPointer> nimbos;
    if (const auto* byId = std::any_cast<LMKeyedResults>(&result))
        for (const auto& [id, value] : *byId)
            if (const auto* nimbo = std::any_cast<LKNimboPointer>(&value); nimbo && *nimbo)
                nimbos.push_back(*nimbo);
    setOutput(nimbos);
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionGetAllNimbosByOverlayId> LMActionGetAllNimbosByOverlayId::create(
    const std::string& overlayId, std::weak_ptr<LKActionDelegate> delegate) {
    if (overlayId.empty())
        return nullptr;
    auto action = make<LMActionGetAllNimbosByOverlayId>(std::move(delegate));
    action->m_overlayId = overlayId;
    // Must come after the overlay id is stored, since the request reads it. Nothing is collected
    // yet, so the first page has skip "0".
    action->queuePage();
    return action;
}

// Asks for the next 100 nimbos, skipping as many as have been collected. After pages of 100 and 40
// the skip is "140". Null entries count too, which keeps the skip in step with what was received.
void LMActionGetAllNimbosByOverlayId::queuePage() {
    addOp(happenings(kLMFetchHappeningsGetByOverlay,
                     LMDictionary{{"overlayId", m_overlayId},
                                  {"limit", std::string("100")},
                                  {"skip", unsignedText(static_cast<std::uint32_t>(m_nimbos.size()))}}));
}

void LMActionGetAllNimbosByOverlayId::operationDidFinishWithResult(const std::shared_ptr<LMOperation>&,
                                                                   const std::any& result) {
    const auto* page = nimbosIn(result);
    // Only an empty page, or a result that is no nimbo list, ends the paging; a short page
    // doesn't. For 140 nimbos the skips are 0, 100 and 140, and the third, empty page sets the
    // output. Until then no output is set.
    if (!page || page->empty()) {
        setOutput(m_nimbos);
        return;
    }
    // Append before queueing: the next skip is the size of this list, so the other order would ask
    // for the same page again.
    m_nimbos.insert(m_nimbos.end(), page->begin(), page->end());
    queuePage();
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionGetNimbo> LMActionGetNimbo::create(const std::string& nimboId,
                                                           std::weak_ptr<LKActionDelegate> delegate) {
    // An empty id gives null before any operation is made, as in the next two makers, so callers
    // must check what they get.
    return nimboId.empty() ? nullptr : read<LMActionGetNimbo>(std::move(delegate), kLMDBGetHappeningsById, nimboId);
}

std::shared_ptr<LMActionGetNimboForLink> LMActionGetNimboForLink::create(const std::string& linkId,
                                                                         std::weak_ptr<LKActionDelegate> delegate) {
    return linkId.empty() ? nullptr : read<LMActionGetNimboForLink>(std::move(delegate), kLMDBGetHappeningsForLink, linkId);
}

std::shared_ptr<LMActionGetLinkIdsForNimbo> LMActionGetLinkIdsForNimbo::create(const std::string& nimboId,
                                                                               std::weak_ptr<LKActionDelegate> delegate) {
    return nimboId.empty() ? nullptr
                           : read<LMActionGetLinkIdsForNimbo>(std::move(delegate), kLMDBGetHappeningsLinkIds, nimboId);
}

std::shared_ptr<LMActionGetMyPrivateNimbos> LMActionGetMyPrivateNimbos::create(std::weak_ptr<LKActionDelegate> delegate) {
    // The op code alone selects the rows here and in the next maker, hence the empty input.
    return read<LMActionGetMyPrivateNimbos>(std::move(delegate), kLMDBGetHappeningsMyPrivate, std::any{});
}

std::shared_ptr<LMActionGetMyPublicNimbos> LMActionGetMyPublicNimbos::create(std::weak_ptr<LKActionDelegate> delegate) {
    return read<LMActionGetMyPublicNimbos>(std::move(delegate), kLMDBGetHappeningsMyPublic, std::any{});
}

// This class and the seven after it differ only in the op code handed to LMActionDatabase. The
// code alone decides what is read, so a wrong one would compile and quietly return other rows.
LKActionGetMyNimbos::LKActionGetMyNimbos(std::weak_ptr<LKActionDelegate> d) : LMActionDatabase(std::move(d), kLMDBGetHappeningsMine) {}
LMActionGetSuperNimbos::LMActionGetSuperNimbos(std::weak_ptr<LKActionDelegate> d) : LMActionDatabase(std::move(d), kLMDBGetHappeningsSuper) {}
LMActionGetSharedNimbos::LMActionGetSharedNimbos(std::weak_ptr<LKActionDelegate> d) : LMActionDatabase(std::move(d), kLMDBGetHappeningsShared) {}
LMActionGetMyAnywheres::LMActionGetMyAnywheres(std::weak_ptr<LKActionDelegate> d) : LMActionDatabase(std::move(d), kLMDBGetHappeningsMyAnywheres) {}
LMActionGetSuperAnywheres::LMActionGetSuperAnywheres(std::weak_ptr<LKActionDelegate> d) : LMActionDatabase(std::move(d), kLMDBGetHappeningsSuperAnywheres) {}
LKActionGetAllNimbos::LKActionGetAllNimbos(std::weak_ptr<LKActionDelegate> d) : LMActionDatabase(std::move(d), kLMDBGetHappeningsAll) {}
LMActionGetSharedAnywheres::LMActionGetSharedAnywheres(std::weak_ptr<LKActionDelegate> d) : LMActionDatabase(std::move(d), kLMDBGetHappeningsSharedAnywheres) {}
LMActionCountMyAnywheres::LMActionCountMyAnywheres(std::weak_ptr<LKActionDelegate> d) : LMActionDatabase(std::move(d), kLMDBGetHappeningsMyAnywheresCount) {}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionDownloadNimbos> LMActionDownloadNimbos::create(const std::vector<std::string>& nimboIds,
                                                                       std::weak_ptr<LKActionDelegate> delegate) {
    // Made directly rather than through make(), so no default priority is set here; the same goes
    // for the thumbnails below.
    auto action = std::make_shared<LMActionDownloadNimbos>(std::move(delegate));
    // Each id serves as both input and key, which lets the receiver match an answer to its request
    // through LMKeyedResults. Ids aren't checked for blanks or repeats. An empty list would give
    // an action without operations, so the callers in this file test for that first.
    for (const auto& id : nimboIds)
        action->addOpForKey(happenings(kLMFetchHappeningsGetNimbo, id), id);
    return action;
}

std::shared_ptr<LMActionFetchWorldThumbnails> LMActionFetchWorldThumbnails::create(
    const std::vector<std::string>& worldIds, std::weak_ptr<LKActionDelegate> delegate) {
    auto action = std::make_shared<LMActionFetchWorldThumbnails>(std::move(delegate));
    // The answers are read as raw bytes by LKActionGetLatestNimboViews, which passes the trigger
    // ids of its nimbos as the world ids.
    for (const auto& id : worldIds)
        action->addOpForKey(happenings(kLMFetchHappeningsGetWorldThumbnail, id), id);
    return action;
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LKActionGetLatestNimboViews> LKActionGetLatestNimboViews::create(std::uint32_t limit,
                                                                                 std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LKActionGetLatestNimboViews>(std::move(delegate));
    auto op = LMDBOpGetHappenings::operationGetHappeningsWithOpCode(kLMDBGetHappeningsLatestViewed);
    op->setInput(limit);
    action->addOp(op);
    return action;
}

// First of up to three steps: take the views from the database, download the nimbos they lack,
// then fetch thumbnails. The output is set after each step, so it holds the best list known so
// far.
void LKActionGetLatestNimboViews::operationDidFinishWithResult(const std::shared_ptr<LMOperation>&,
                                                               const std::any& result) {
    if (const auto* views = std::any_cast<std::vector<std::shared_ptr<LMNimboViewingInfo>>>(&result))
        m_views = *views;
    setOutput(m_views);
    std::vector<std::string> missing;
    for (const auto& view : m_views)
        if (view && !view->nimbo && view->nimboId)
            missing.push_back(*view->nimboId);
    // When no nimbo has to be downloaded the action ends here, without the thumbnail step, which
    // is reached only from a finished download.
    if (missing.empty())
        return;
    // Kept so that doActionDidFinishWithResult can tell this sub-action from the thumbnail one,
    // whose result has the same type.
    m_download = LMActionDownloadNimbos::create(missing, asDelegate());
    addAction(m_download);
}

void LKActionGetLatestNimboViews::doActionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                              const std::any& result) {
    const auto* byId = std::any_cast<LMKeyedResults>(&result);
    if (action == m_download) {
        // The thumbnail action isn't stored, so its answer fails the comparison above and takes
        // the lower branch.
        m_download.reset();
        std::vector<std::shared_ptr<LMNimboViewingInfo>> kept;
        std::set<std::string> triggers;
        for (auto& view : m_views) {
            if (!view)
                continue;
            // Only views still without a nimbo are filled; those the database completed are left
            // alone. A null nimbo in the answer is stored too, but the next check drops that view.
            if (!view->nimbo && view->nimboId && byId)
                if (auto found = byId->find(*view->nimboId); found != byId->end())
                    if (const auto* nimbo = std::any_cast<LKNimboPointer>(&found->second))
                        view->nimbo = *nimbo;
            if (!view->nimbo)
                continue; // the service no longer has it
            // Covers the views that had their nimbo from the start as well as the downloaded ones.
            // Being a set, it asks once per trigger: three nimbos on two triggers give two
            // requests.
            if (!view->nimbo->thumbnailData && view->nimbo->triggerId)
                triggers.insert(*view->nimbo->triggerId);
            kept.push_back(view);
        }
        // From here on the list holds no null view and no view without a nimbo. The thumbnail loop
        // below relies on that, as it dereferences each view unchecked.
        m_views = std::move(kept);
        setOutput(m_views);
        if (!triggers.empty())
            addAction(LMActionFetchWorldThumbnails::create({triggers.begin(), triggers.end()}, asDelegate()));
        return;
    }
    // The thumbnails, by trigger id.
    if (byId)
        for (auto& view : m_views)
            if (view->nimbo && !view->nimbo->thumbnailData && view->nimbo->triggerId)
                if (auto found = byId->find(*view->nimbo->triggerId); found != byId->end())
                    if (const auto* bytes = std::any_cast<std::vector<std::uint8_t>>(&found->second))
                        view->nimbo->thumbnailData = *bytes;
    // Set again now that the nimbos carry their bytes. A trigger without bytes in the answer
    // leaves its nimbo without a thumbnail, but the view stays in the list.
    setOutput(m_views);
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LKActionSearch> LKActionSearch::create(const std::string& searchString, const std::string& searchType,
                                                       std::uint32_t limit, std::uint32_t skip,
                                                       std::weak_ptr<LKActionDelegate> delegate) {
    if (searchString.empty() || searchType.empty())
        return nullptr;
    auto action = make<LKActionSearch>(std::move(delegate));
    auto op = std::make_shared<LMHTTPOpSearchLumora>();
    op->searchString = searchString;
    op->searchType = searchType;
    op->limit = limit;
    op->skip = skip;
    // Read when the action is made, not when it runs, so a search that waits in a queue keeps the
    // position from its creation.
    op->location = LMLocationManager::sharedManager().location();
    action->addOp(op);
    return action;
}

void LKActionSearch::operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) {
    if (const auto* found = std::any_cast<std::vector<LMSearchResult>>(&result))
        m_results = *found;
    // Collects the channel of each nimbo found, once each and in order of first appearance:
    // channels A, B, A give A, B. Entries that are channels themselves need no lookup. No output
    // is set here, because reportResult() hands over m_results.
    std::vector<std::string> channelIds;
    for (const auto& entry : m_results)
        if (const auto* nimbo = std::get_if<LKNimboPointer>(&entry); nimbo && *nimbo && (*nimbo)->channelId)
            if (std::find(channelIds.begin(), channelIds.end(), *(*nimbo)->channelId) == channelIds.end())
                channelIds.push_back(*(*nimbo)->channelId);
    if (!channelIds.empty())
        addAction(LMActionGetChannelsFromCache::actionWithChannelIdsStoreToDBDelegate(channelIds, false, asDelegate()));
}

// Attaches the looked-up channels to the nimbos in m_results. If the answer is no channel list, or
// a channel is absent from it, the nimbo keeps the channel it had and is still reported.
void LKActionSearch::doActionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any& result) {
    const auto* channels = std::any_cast<std::vector<LKChannelPointer>>(&result);
    if (!channels)
        return;
    for (auto& entry : m_results)
        if (auto* nimbo = std::get_if<LKNimboPointer>(&entry); nimbo && *nimbo && (*nimbo)->channelId)
            for (const auto& channel : *channels)
                if (channel && channel->uuid == (*nimbo)->channelId) {
                    (*nimbo)->channel = channel;
                    // The first match is enough; nimbos of one channel then share the same channel
                    // object.
                    break;
                }
}

// Final step: refreshes the followed state from the channel cache and reports. Doing it here
// rather than on arrival covers the channels attached by the sub-action and uses the cache's state
// at the time of reporting.
void LKActionSearch::reportResult() {
    auto manager = this->manager();
    auto cache = manager ? manager->channelCache() : nullptr;
    auto followed = [&](const LKChannelPointer& channel) {
        // Without a cache, a channel or its id, the flag that came with the result stays.
        if (cache && channel && channel->uuid)
            channel->subscribed = cache->isChannelSubscribed(*channel->uuid);
    };
    for (auto& entry : m_results) {
        // An entry is either a channel itself or a nimbo that may carry one; a nimbo whose channel
        // is null passes through the check in the lambda.
        if (auto* channel = std::get_if<LKChannelPointer>(&entry))
            followed(*channel);
        else if (auto* nimbo = std::get_if<LKNimboPointer>(&entry); nimbo && *nimbo)
            followed((*nimbo)->channel);
    }
    // The qualified name calls LKAction's version directly and hands it the search results as the
    // value to report.
    LKAction::reportResult(m_results);
}
