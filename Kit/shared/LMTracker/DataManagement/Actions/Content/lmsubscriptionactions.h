#pragma once
// Following channels, liking nimbos and channels, reading like details and rating channels. The database follows
// a subscription change only after the service accepted it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmdataaction.h"

// Result: the database step's result, the change as stored (LMDBChannelsToSubscribe).
class LMActionChangeSubscriptions : public LMDataAction {
public:
    // Null when reasons are given and their number differs from the number of subscribed ids.
    static std::shared_ptr<LMActionChangeSubscriptions> create(const std::vector<std::string>& subscribedChannelIds,
                                                               const std::vector<std::string>& unsubscribedChannelIds,
                                                               const std::vector<LKChannelPointer>& channelsToAdd,
                                                               const std::optional<std::vector<std::string>>& reasons,
                                                               std::weak_ptr<LKActionDelegate> delegate);
    static std::shared_ptr<LMActionChangeSubscriptions> create(const std::vector<std::string>& subscribedChannelIds,
                                                               const std::vector<std::string>& unsubscribedChannelIds,
                                                               const std::vector<LKChannelPointer>& channelsToAdd,
                                                               std::weak_ptr<LKActionDelegate> delegate) {
        return create(subscribedChannelIds, unsubscribedChannelIds, channelsToAdd, std::nullopt, std::move(delegate));
    }
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionChangeSubscriptions"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
    const std::vector<LKChannelPointer>& channelsToAdd() const { return m_channelsToAdd; }

private:
    std::vector<std::string> m_subscribed, m_unsubscribed;
    std::vector<LKChannelPointer> m_channelsToAdd;
};

// Result: the like request and then a fresh read of the like details (left in the URL cache); nothing reported.
class LMActionLikeNimbo : public LMDataAction {
public:
    static std::shared_ptr<LMActionLikeNimbo> create(const std::string& nimboId, std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionLikeNimbo"; }
    int defaultPriority() const override { return 8; }
};

class LMActionLikeChannel : public LMDataAction {
public:
    static std::shared_ptr<LMActionLikeChannel> create(const std::string& channelId,
                                                       std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionLikeChannel"; }
    int defaultPriority() const override { return 8; }
};

// Result: the LMLikeDetails (std::shared_ptr).
class LMActionGetLikesForNimbo : public LMDataAction {
public:
    static std::shared_ptr<LMActionGetLikesForNimbo> create(const std::string& nimboId,
                                                            std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionGetLikesForNimbo"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override {
        setOutput(result);
    }
};

class LMActionGetLikesForChannel : public LMDataAction {
public:
    static std::shared_ptr<LMActionGetLikesForChannel> create(const std::string& channelId,
                                                              std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionGetLikesForChannel"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override {
        setOutput(result);
    }
};

// Result: std::map<std::string, std::any> id to LMLikeDetails; the first failure fails the whole.
class LMActionGetLikesForNimbos : public LMConcurrentFetchAction {
public:
    static std::shared_ptr<LMActionGetLikesForNimbos> create(const std::vector<std::string>& nimboIds,
                                                             std::weak_ptr<LKActionDelegate> delegate);
    using LMConcurrentFetchAction::LMConcurrentFetchAction;
    std::string className() const override { return "LMActionGetLikesForNimbos"; }
    int defaultPriority() const override { return 8; }
};

class LMActionGetLikesForChannels : public LMConcurrentFetchAction {
public:
    static std::shared_ptr<LMActionGetLikesForChannels> create(const std::vector<std::string>& channelIds,
                                                               std::weak_ptr<LKActionDelegate> delegate);
    using LMConcurrentFetchAction::LMConcurrentFetchAction;
    std::string className() const override { return "LMActionGetLikesForChannels"; }
    int defaultPriority() const override { return 8; }
};

// Result: the service's reply (empty).
class LMActionRateChannel : public LMDataAction {
public:
    // Null without a channel id; a rating outside 0 to 5 is the service's to refuse.
    static std::shared_ptr<LMActionRateChannel> create(const LKChannelPointer& channel, float rating,
                                                       std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionRateChannel"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override {
        setOutput(result);
    }
};

// Following a channel shared by link. Result: LMDictionary {"channel": LKChannelPointer, "alreadySubscribed": true
// only when the user already followed it}. A channel neither stored nor on the service fails the action.
class LMActionSubscribeSharedChannel : public LMDataAction {
public:
    static std::shared_ptr<LMActionSubscribeSharedChannel> create(const std::string& channelId,
                                                                  std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionSubscribeSharedChannel"; }
    int defaultPriority() const override { return 8; }
    void doActionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;

private:
    std::string m_channelId;
    std::shared_ptr<LKAction> m_lookup;
    LMDictionary m_output;
};
