#pragma once
// The actions that keep the local channel table in line with the content service and hand channel lists to the
// screens: the periodic channel sync (the four lists, super channels in pages of 50, only changed channels
// downloaded), channel downloads with owners and icons, reads by list code, channels by id from the database or
// the service.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kit/shared/LMTracker/DataManagement/Actions/lmactionplus.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmhttpoperations.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "Kit/shared/LMTracker/Models/lklocation.h"

constexpr std::uint32_t kLMSuperChannelPageSize = 50;

// The channel sync; its result is nothing.
class LMActionSyncChannels : public LMActionPlus {
public:
    // Whether there is a local user is read from the data manager the action is started on.
    static std::shared_ptr<LMActionSyncChannels> actionWithLocationDelegate(std::optional<LKLocation> location,
                                                                            std::weak_ptr<LKActionDelegate> delegate);
    // hasLocalUser: whether the data manager has a local user (guest or not); without one only the recommended
    // and super lists are asked for. Unknown: decided at the start from the data manager.
    LMActionSyncChannels(std::optional<LKLocation> location, std::optional<bool> hasLocalUser,
                         std::weak_ptr<LKActionDelegate> delegate);
    std::string className() const override { return "LMActionSyncChannels"; }
    void start() override;
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
    void doActionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void downloadedChannels(const std::vector<LKChannelPointer>& channels);

    const std::vector<nlohmann::json>& recommendedChannelsList() const { return m_recommended; }
    const std::vector<nlohmann::json>& myChannelsList() const { return m_mine; }
    const std::vector<nlohmann::json>& subscribedChannelsList() const { return m_subscribed; }
    const std::vector<nlohmann::json>& superChannelsList() const { return m_super; }
    std::uint32_t superChannelsDownloadedCount() const { return m_superCount; }
    const std::map<std::string, std::string>& channelIdsAndRevs() const { return m_channelIdsAndRevs; }

private:
    void queueLists(bool hasLocalUser);
    void queueSuperPage();
    std::optional<LKLocation> m_location;
    bool m_listsQueued = false;
    std::vector<nlohmann::json> m_recommended, m_mine, m_subscribed, m_super;
    std::uint32_t m_superCount = 0;
    std::map<std::string, std::string> m_channelIdsAndRevs;
    std::set<std::string> m_channelIdsToKeep;
};

// Fills in missing channel icons.
class LMActionSyncChannelThumbnails : public LMActionPlus {
public:
    static std::shared_ptr<LMActionSyncChannelThumbnails> actionWithDelegate(std::weak_ptr<LKActionDelegate> delegate);
    explicit LMActionSyncChannelThumbnails(std::weak_ptr<LKActionDelegate> delegate);
    std::string className() const override { return "LMActionSyncChannelThumbnails"; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
    void doActionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    const std::vector<LKChannelPointer>& channels() const { return m_channels; }

private:
    std::vector<LKChannelPointer> m_channels;
};

// One icon request per id, all at once; the result maps each id with data to its bytes (std::vector<uint8_t>).
class LMActionDownloadChannelThumbnails : public LMConcurrentFetchAction {
public:
    static std::shared_ptr<LMActionDownloadChannelThumbnails> actionWithChannelIdsDelegate(
        const std::vector<std::string>& channelIds, std::weak_ptr<LKActionDelegate> delegate);
    LMActionDownloadChannelThumbnails(const std::vector<std::string>& channelIds,
                                      std::weak_ptr<LKActionDelegate> delegate);
    std::string className() const override { return "LMActionDownloadChannelThumbnails"; }
};

// One channel with, when asked, its owner's name and its icon; the result is the LKChannel.
class LMActionDownloadChannel : public LMActionPlus {
public:
    static std::shared_ptr<LMActionDownloadChannel> actionWithChannelIdIncludeThumbnailIncludeOwnerDelegate(
        const std::string& channelId, bool includeThumbnail, bool includeOwner,
        std::weak_ptr<LKActionDelegate> delegate);
    LMActionDownloadChannel(const std::string& channelId, bool includeThumbnail, bool includeOwner,
                            std::weak_ptr<LKActionDelegate> delegate);
    std::string className() const override { return "LMActionDownloadChannel"; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
    bool includeOwner() const { return m_includeOwner; }

private:
    bool m_includeOwner;
    LKChannelPointer m_channel;
};

// One LMActionDownloadChannel per id, all at once; the result maps each id to its LKChannel (a
// std::map<std::string, std::any> of LKChannelPointer).
class LMActionDownloadChannels : public LMConcurrentFetchAction {
public:
    static std::shared_ptr<LMActionDownloadChannels> actionWithChannelIdsDelegate(
        const std::vector<std::string>& channelIds, std::weak_ptr<LKActionDelegate> delegate);
    static std::shared_ptr<LMActionDownloadChannels> actionWithChannelIdsIncludeThumbnailsIncludeOwnerDelegate(
        const std::vector<std::string>& channelIds, bool includeThumbnails, bool includeOwner,
        std::weak_ptr<LKActionDelegate> delegate);
    LMActionDownloadChannels(const std::vector<std::string>& channelIds, bool includeThumbnails, bool includeOwner,
                             std::weak_ptr<LKActionDelegate> delegate);
    std::string className() const override { return "LMActionDownloadChannels"; }
};

// The channels a map of id to result holds, in id order.
std::vector<LKChannelPointer> LMChannelsFromDownload(const std::any& result);

enum LMActionGetChannelsCode : std::int32_t {
    kLMActionGetChannelsAll = 0,
    kLMActionGetChannelsSubscribed = 1,
    kLMActionGetChannelsSuper = 2,
    kLMActionGetChannelsRecommended = 3,
    kLMActionGetChannelsRecent = 4,
    kLMActionGetChannelsNearby = 5,
    kLMActionGetChannelsMine = 6,
    kLMActionGetChannelsCount = 7,
};

// A stored channel list by code; its notifications carry the code ("LMActionGetChannels_SUCCESS_1").
class LMActionGetChannels : public LKAction {
public:
    // Null for a code outside 0 to 7.
    static std::shared_ptr<LMActionGetChannels> actionWithActionCodeDelegate(std::int32_t actionCode,
                                                                             std::weak_ptr<LKActionDelegate> delegate);
    LMActionGetChannels(std::int32_t actionCode, std::int32_t databaseCode, std::weak_ptr<LKActionDelegate> delegate);
    ~LMActionGetChannels() override;
    std::string className() const override { return "LMActionGetChannels"; }
    std::string successNotificationName() const override;
    std::string failureNotificationName() const override;
    void start() override;
    void cleanup() override;
    void dbOperationFinishedWithResult(std::any result);
    std::int32_t actionCode() const { return m_actionCode; }

private:
    std::int32_t m_actionCode;
    std::shared_ptr<LMDBOpGetChannels> m_dbOp;
};

// Channels by id: the stored ones first, then the rest downloaded (and stored when asked).
class LMActionGetChannelsFromCache : public LMActionPlus {
public:
    static std::shared_ptr<LMActionGetChannelsFromCache> actionWithChannelIdsStoreToDBDelegate(
        const std::vector<std::string>& channelIds, bool storeToDB, std::weak_ptr<LKActionDelegate> delegate);
    LMActionGetChannelsFromCache(const std::vector<std::string>& channelIds, bool storeToDB,
                                 std::weak_ptr<LKActionDelegate> delegate);
    std::string className() const override { return "LMActionGetChannelsFromCache"; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
    void doActionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void reportResult() override;
    using LMActionPlus::reportResult;
    const std::vector<std::string>& channelIds() const { return m_channelIds; }
    bool storeToDB() const { return m_storeToDB; }
    const std::vector<LKChannelPointer>& finalResult() const { return m_finalResult; }

private:
    std::vector<std::string> m_channelIds;
    bool m_storeToDB;
    std::vector<LKChannelPointer> m_finalResult;
};

// The user's own channels: the list, then each channel downloaded; nothing when the user owns none.
class LMActionDownloadMyChannels : public LMActionPlus {
public:
    static std::shared_ptr<LMActionDownloadMyChannels> actionWithDelegate(std::weak_ptr<LKActionDelegate> delegate);
    explicit LMActionDownloadMyChannels(std::weak_ptr<LKActionDelegate> delegate);
    std::string className() const override { return "LMActionDownloadMyChannels"; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
    void doActionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
};

// A channel search (command 17); the result is the found channels, each stored one replaced by its stored copy.
class LMActionGetSearchResultChannels : public LKAction {
public:
    // params: "searchString" and, optionally, "location" (LKLocation).
    static std::shared_ptr<LMActionGetSearchResultChannels> actionWithSearchParamsDelegate(
        const LMDictionary& params, std::weak_ptr<LKActionDelegate> delegate);
    LMActionGetSearchResultChannels(const LMDictionary& params, std::weak_ptr<LKActionDelegate> delegate);
    ~LMActionGetSearchResultChannels() override;
    std::string className() const override { return "LMActionGetSearchResultChannels"; }
    int defaultPriority() const override { return 8; }
    bool isNetworkConnectionRequired() const override { return true; }
    void start() override;
    void cleanup() override;
    void httpOperationFinishedWithResult(std::any result);
    void dbOperationFinishedWithResult(std::any result);

private:
    std::shared_ptr<LMHTTPOpFetchChannels> m_httpOp;
    std::shared_ptr<LMDBOpGetChannels> m_dbOp;
};

// The number of nimbos in a channel (command 43).
class LMActionGetNimboCountForChannel : public LMActionPlus {
public:
    static std::shared_ptr<LMActionGetNimboCountForChannel> actionWithChannelIdDelegate(
        const std::string& channelId, std::weak_ptr<LKActionDelegate> delegate);
    LMActionGetNimboCountForChannel(const std::string& channelId, std::weak_ptr<LKActionDelegate> delegate);
    std::string className() const override { return "LMActionGetNimboCountForChannel"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
};

// One count per id, all at once; the result maps each id to its count (std::uint32_t).
class LMActionGetNimboCountForChannels : public LMConcurrentFetchAction {
public:
    static std::shared_ptr<LMActionGetNimboCountForChannels> actionWithChannelIdsDelegate(
        const std::vector<std::string>& channelIds, std::weak_ptr<LKActionDelegate> delegate);
    LMActionGetNimboCountForChannels(const std::vector<std::string>& channelIds,
                                     std::weak_ptr<LKActionDelegate> delegate);
    std::string className() const override { return "LMActionGetNimboCountForChannels"; }
    int defaultPriority() const override { return 8; }
};
