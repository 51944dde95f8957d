/*
 * Builds the actions that change subscriptions, like, rate and read like details, each as a chain
 * of operations or child actions. The factories check their arguments first and return null for
 * unusable ones, so a caller must test the pointer before running it. Simple actions have their
 * whole chain queued at creation. The subscription change and the shared-channel action instead
 * extend their chain from a finish callback, because the next step depends on how the previous one
 * ended. The reads of several items are made of the single reads, one child for each id.
 */
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmsubscriptionactions.h"

#include "Kit/shared/LMTracker/DataManagement/Actions/Channels/lmchannelactions.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmdboperations.h"
#include "Kit/shared/LMTracker/Models/lmchannelcache.h"

namespace {

// Makes an operation of the given type for one operation code. With fresh set, the operation is
// told to refresh the cache and not settle for a stored reply.
template <class Op>
std::shared_ptr<Op> request(std::int32_t code, std::any input, bool fresh = false) {
    auto op = std::make_shared<Op>(code);
    op->setInput(std::move(input));
    op->setForceCacheRefresh(fresh);
    return op;
}

} // namespace

// Only the service request is queued here; the database write is added once that request has
// finished. Leaving reasons out skips the pairing check, while an empty list is still checked: one
// subscribed id with zero reasons gives null.
std::shared_ptr<LMActionChangeSubscriptions> LMActionChangeSubscriptions::create(
    const std::vector<std::string>& subscribedChannelIds, const std::vector<std::string>& unsubscribedChannelIds,
    const std::vector<LKChannelPointer>& channelsToAdd, const std::optional<std::vector<std::string>>& reasons,
    std::weak_ptr<LKActionDelegate> delegate) {
    // The client refuses a reason list that does not pair with the ids as a programming error; it is refused here,
    // before anything runs, instead of raising on a queue's thread.
    if (reasons && reasons->size() != subscribedChannelIds.size())
        return nullptr;
    auto action = make<LMActionChangeSubscriptions>(std::move(delegate));
    // The lists are kept in the action as well as in the request, because the database step is
    // later built from them and not from the service's reply.
    action->m_subscribed = subscribedChannelIds;
    action->m_unsubscribed = unsubscribedChannelIds;
    action->m_channelsToAdd = channelsToAdd;
    LMDictionary input{{"subscribed", subscribedChannelIds}, {"unsubscribed", unsubscribedChannelIds}};
    if (reasons)
        input["reason"] = *reasons;
    action->addOp(request<LMHTTPOpFetchChannels>(kLMFetchChannelsChangeSubscriptions, std::move(input)));
    return action;
}

// Called for both steps, told apart by the operation's kind. The HTTP step's result is dropped and
// the database write queued in its place; the write's result becomes the action's output.
void LMActionChangeSubscriptions::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                               const std::any& result) {
    if (op->kind() == LMOperationKind::HTTP) {
        auto store = LMDBOpPutChannels::operationPutChannelsWithOpCode(kLMDBPutChannelsInsertAndSubscribe);
        store->setInput(LMDBChannelsToSubscribe{m_channelsToAdd, m_subscribed, m_unsubscribed});
        addOp(store);
    } else {
        setOutput(result);
    }
}

// The like and the read of the details are queued in this order, so the read sees the state after
// the like. No result callback is involved, so the action reports no output.
std::shared_ptr<LMActionLikeNimbo> LMActionLikeNimbo::create(const std::string& nimboId,
                                                             std::weak_ptr<LKActionDelegate> delegate) {
    if (nimboId.empty())
        return nullptr;
    auto action = make<LMActionLikeNimbo>(std::move(delegate));
    action->addOp(request<LMHTTPOpFetchHappenings>(kLMFetchHappeningsLike, nimboId));
    // Forced fresh, since a reply cached before the like would still show the old count.
    action->addOp(request<LMHTTPOpFetchHappenings>(kLMFetchHappeningsGetLikes, nimboId, true));
    return action;
}

std::shared_ptr<LMActionLikeChannel> LMActionLikeChannel::create(const std::string& channelId,
                                                                 std::weak_ptr<LKActionDelegate> delegate) {
    if (channelId.empty())
        return nullptr;
    auto action = make<LMActionLikeChannel>(std::move(delegate));
    action->addOp(request<LMHTTPOpFetchChannels>(kLMFetchChannelsLike, channelId));
    // Fresh for the same reason as with a nimbo: the details cached earlier predate this like.
    action->addOp(request<LMHTTPOpFetchChannels>(kLMFetchChannelsGetLikes, channelId, true));
    return action;
}

// Not forced fresh, so a cached reply may serve. The like action's own forced read keeps that
// reply current after a like.
std::shared_ptr<LMActionGetLikesForNimbo> LMActionGetLikesForNimbo::create(const std::string& nimboId,
                                                                           std::weak_ptr<LKActionDelegate> delegate) {
    if (nimboId.empty())
        return nullptr;
    auto action = make<LMActionGetLikesForNimbo>(std::move(delegate));
    action->addOp(request<LMHTTPOpFetchHappenings>(kLMFetchHappeningsGetLikes, nimboId));
    return action;
}

std::shared_ptr<LMActionGetLikesForChannel> LMActionGetLikesForChannel::create(const std::string& channelId,
                                                                               std::weak_ptr<LKActionDelegate> delegate) {
    if (channelId.empty())
        return nullptr;
    auto action = make<LMActionGetLikesForChannel>(std::move(delegate));
    action->addOp(request<LMHTTPOpFetchChannels>(kLMFetchChannelsGetLikes, channelId));
    return action;
}

// One empty id makes the whole result null, because the single read for it cannot be created; the
// children already added go with the abandoned action.
std::shared_ptr<LMActionGetLikesForNimbos> LMActionGetLikesForNimbos::create(const std::vector<std::string>& nimboIds,
                                                                             std::weak_ptr<LKActionDelegate> delegate) {
    auto action = std::make_shared<LMActionGetLikesForNimbos>(std::move(delegate));
    action->setPriority(action->defaultPriority());
    for (const auto& id : nimboIds) {
        // The child gets no delegate of its own. Its result is collected by this action under the
        // id.
        auto read = LMActionGetLikesForNimbo::create(id, {});
        if (!read)
            return nullptr;
        action->addActionForKey(read, id);
    }
    return action;
}

// Works as the nimbo version does, with a channel read for each id, and likewise gives null if one
// id is empty.
std::shared_ptr<LMActionGetLikesForChannels> LMActionGetLikesForChannels::create(
    const std::vector<std::string>& channelIds, std::weak_ptr<LKActionDelegate> delegate) {
    auto action = std::make_shared<LMActionGetLikesForChannels>(std::move(delegate));
    action->setPriority(action->defaultPriority());
    for (const auto& id : channelIds) {
        auto read = LMActionGetLikesForChannel::create(id, {});
        if (!read)
            return nullptr;
        action->addActionForKey(read, id);
    }
    return action;
}

std::shared_ptr<LMActionRateChannel> LMActionRateChannel::create(const LKChannelPointer& channel, float rating,
                                                                 std::weak_ptr<LKActionDelegate> delegate) {
    if (!channel || !LMHasText(channel->uuid))
        return nullptr;
    auto action = make<LMActionRateChannel>(std::move(delegate));
    // The rating is stored as a double, and std::any_cast needs the exact type, so code reading it
    // must ask for double and not float.
    action->addOp(request<LMHTTPOpFetchChannels>(kLMFetchChannelsRate,
                                                 LMDictionary{{"channel", channel}, {"rating", static_cast<double>(rating)}}));
    return action;
}

std::shared_ptr<LMActionSubscribeSharedChannel> LMActionSubscribeSharedChannel::create(
    const std::string& channelId, std::weak_ptr<LKActionDelegate> delegate) {
    if (channelId.empty())
        return nullptr;
    auto action = make<LMActionSubscribeSharedChannel>(std::move(delegate));
    action->m_channelId = channelId;
    action->setOutput(LMDictionary{});
    // The lookup reports to the action, which exists only now.
    action->m_lookup = LMActionGetChannelsFromCache::actionWithChannelIdsStoreToDBDelegate({channelId}, true,
                                                                                           action->asDelegate());
    action->addAction(action->m_lookup);
    return action;
}

// Runs once for the lookup and, if the channel was not followed yet, again for the subscription
// change.
void LMActionSubscribeSharedChannel::doActionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                                 const std::any& result) {
    if (action != m_lookup) {
        setOutput(m_output); // the change is done
        return;
    }
    // Once cleared, the next child to finish no longer matches and is taken as the change.
    m_lookup.reset();
    // The pointer form of any_cast gives null for another type instead of throwing, so an
    // unexpected result ends in the same error as an empty one.
    const auto* found = std::any_cast<std::vector<LKChannelPointer>>(&result);
    if (!found || found->empty() || !found->back()) {
        reportError(LMActionError("Channel not found", m_channelId));
        return;
    }
    auto channel = found->back();
    m_output["channel"] = channel;
    auto manager = this->manager();
    // Either source is enough: the flag on the channel found, or the manager's channel cache.
    // Without a manager or cache the flag alone decides.
    const bool followed =
        channel->subscribed || (manager && manager->channelCache() && manager->channelCache()->isChannelSubscribed(m_channelId));
    if (followed) {
        m_output["alreadySubscribed"] = true;
        setOutput(m_output);
        return;
    }
    channel->subscribed = true;
    setOutput(m_output);
    // No channels to add, since the lookup was asked to store this one. No reasons either, so the
    // pairing check cannot make this null.
    addAction(LMActionChangeSubscriptions::create({m_channelId}, {}, {}, asDelegate()));
}
