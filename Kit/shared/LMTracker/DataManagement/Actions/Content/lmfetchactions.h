#pragma once
// Fetching nimbos: near a place or in a rectangle from the database, nearby in channels the user does not follow,
// of a channel, super nimbos of a channel, every nimbo on an overlay, single reads, downloads of several nimbos or
// trigger thumbnails, the recently viewed ones, and the fixed database lists. None of them changes the tracker.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmdataaction.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmdboperations.h"

using LMKeyedResults = std::map<std::string, std::any>;

// Result: std::vector<LKNimboPointer> from the database.
class LMActionGetHappenings : public LMDataAction {
public:
    static std::shared_ptr<LMActionGetHappenings> create(const std::optional<LKLocation>& location, double distance,
                                                         bool includeThumbnails, std::uint32_t limit,
                                                         std::weak_ptr<LKActionDelegate> delegate);
    static std::shared_ptr<LMActionGetHappenings> create(const LKLocation& topLeft, const LKLocation& bottomRight,
                                                         bool includeThumbnails, std::uint32_t limit,
                                                         std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionGetHappenings"; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override {
        setOutput(result);
    }
};

// Result: std::vector<LKNimboPointer> from the service, each followed or not as the pending subscriptions say.
class LMActionGetUnsubscribedNearbyHappenings : public LMDataAction {
public:
    // Without a location the action fails when started ("Nearby unsubscribed needs location").
    static std::shared_ptr<LMActionGetUnsubscribedNearbyHappenings> create(const std::optional<LKLocation>& location,
                                                                           double latitudeDelta, double longitudeDelta,
                                                                           std::uint32_t limit, bool includeThumbnails,
                                                                           std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionGetUnsubscribedNearbyHappenings"; }
    bool isNetworkConnectionRequired() const override { return true; }
    void start() override;
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override;

private:
    bool m_hasLocation = false;
};

// Result: std::vector<LKNimboPointer>, each stamped with the channel's data.
class LMActionGetNimbosByChannel : public LMDataAction {
public:
    static std::shared_ptr<LMActionGetNimbosByChannel> create(const LKChannelPointer& channel, std::uint32_t limit,
                                                              std::uint32_t skip, std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionGetNimbosByChannel"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override;

private:
    LKChannelPointer m_channel;
};

// Result: the downloaded nimbos of one page (in no particular order), or nothing for an empty page.
class LMActionGetSuperNimbosByChannel : public LMDataAction {
public:
    static std::shared_ptr<LMActionGetSuperNimbosByChannel> create(const LKChannelPointer& channel, std::uint32_t limit,
                                                                   std::uint32_t skip,
                                                                   std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionGetSuperNimbosByChannel"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override;
    void doActionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any& result) override;
};

// Result: every nimbo that uses the overlay, paged 100 at a time until an empty page.
class LMActionGetAllNimbosByOverlayId : public LMDataAction {
public:
    static std::shared_ptr<LMActionGetAllNimbosByOverlayId> create(const std::string& overlayId,
                                                                   std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionGetAllNimbosByOverlayId"; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override;
    const std::vector<LKNimboPointer>& nimbos() const { return m_nimbos; }

private:
    void queuePage();
    std::string m_overlayId;
    std::vector<LKNimboPointer> m_nimbos;
};

// One database read of nimbos with a fixed op code and input; its result is the action's.
class LMActionDatabaseRead : public LMDataAction {
public:
    using LMDataAction::LMDataAction;
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override {
        setOutput(result);
    }

protected:
    template <class A>
    static std::shared_ptr<A> read(std::weak_ptr<LKActionDelegate> delegate, std::int32_t code, std::any input) {
        auto action = make<A>(std::move(delegate));
        auto op = LMDBOpGetHappenings::operationGetHappeningsWithOpCode(code);
        op->setInput(std::move(input));
        action->addOp(op);
        return action;
    }
};

// Result: the LKNimbo, or nothing.
class LMActionGetNimbo : public LMActionDatabaseRead {
public:
    static std::shared_ptr<LMActionGetNimbo> create(const std::string& nimboId, std::weak_ptr<LKActionDelegate> delegate);
    using LMActionDatabaseRead::LMActionDatabaseRead;
    std::string className() const override { return "LMActionGetNimbo"; }
};

// Result: the nimbo that holds the link, or nothing.
class LMActionGetNimboForLink : public LMActionDatabaseRead {
public:
    static std::shared_ptr<LMActionGetNimboForLink> create(const std::string& linkId,
                                                           std::weak_ptr<LKActionDelegate> delegate);
    using LMActionDatabaseRead::LMActionDatabaseRead;
    std::string className() const override { return "LMActionGetNimboForLink"; }
    int defaultPriority() const override { return 8; }
};

// Result: std::vector<std::string> of link ids.
class LMActionGetLinkIdsForNimbo : public LMActionDatabaseRead {
public:
    static std::shared_ptr<LMActionGetLinkIdsForNimbo> create(const std::string& nimboId,
                                                              std::weak_ptr<LKActionDelegate> delegate);
    using LMActionDatabaseRead::LMActionDatabaseRead;
    std::string className() const override { return "LMActionGetLinkIdsForNimbo"; }
};

class LMActionGetMyPrivateNimbos : public LMActionDatabaseRead {
public:
    static std::shared_ptr<LMActionGetMyPrivateNimbos> create(std::weak_ptr<LKActionDelegate> delegate);
    using LMActionDatabaseRead::LMActionDatabaseRead;
    std::string className() const override { return "LMActionGetMyPrivateNimbos"; }
};

class LMActionGetMyPublicNimbos : public LMActionDatabaseRead {
public:
    static std::shared_ptr<LMActionGetMyPublicNimbos> create(std::weak_ptr<LKActionDelegate> delegate);
    using LMActionDatabaseRead::LMActionDatabaseRead;
    std::string className() const override { return "LMActionGetMyPublicNimbos"; }
};

// The fixed lists of the database, each one read.
#define LM_DATABASE_LIST_ACTION(Name)                                                                                 \
    class Name : public LMActionDatabase {                                                                            \
    public:                                                                                                           \
        explicit Name(std::weak_ptr<LKActionDelegate> delegate);                                                      \
        static std::shared_ptr<Name> actionWithDelegate(std::weak_ptr<LKActionDelegate> delegate) {                   \
            return std::make_shared<Name>(std::move(delegate));                                                       \
        }                                                                                                             \
        std::string className() const override { return #Name; }                                                      \
    };
LM_DATABASE_LIST_ACTION(LKActionGetMyNimbos)
LM_DATABASE_LIST_ACTION(LMActionGetSuperNimbos)
LM_DATABASE_LIST_ACTION(LMActionGetSharedNimbos)
LM_DATABASE_LIST_ACTION(LMActionGetMyAnywheres)
LM_DATABASE_LIST_ACTION(LMActionGetSuperAnywheres)
LM_DATABASE_LIST_ACTION(LKActionGetAllNimbos)
LM_DATABASE_LIST_ACTION(LMActionGetSharedAnywheres)
LM_DATABASE_LIST_ACTION(LMActionCountMyAnywheres)
#undef LM_DATABASE_LIST_ACTION

// Result: LMKeyedResults nimbo id to LKNimboPointer; nimbos the service no longer has are left out.
class LMActionDownloadNimbos : public LMConcurrentFetchAction {
public:
    static std::shared_ptr<LMActionDownloadNimbos> create(const std::vector<std::string>& nimboIds,
                                                          std::weak_ptr<LKActionDelegate> delegate);
    using LMConcurrentFetchAction::LMConcurrentFetchAction;
    std::string className() const override { return "LMActionDownloadNimbos"; }
};

// Result: LMKeyedResults trigger id to its thumbnail's bytes (std::vector<uint8_t>).
class LMActionFetchWorldThumbnails : public LMConcurrentFetchAction {
public:
    static std::shared_ptr<LMActionFetchWorldThumbnails> create(const std::vector<std::string>& worldIds,
                                                                std::weak_ptr<LKActionDelegate> delegate);
    using LMConcurrentFetchAction::LMConcurrentFetchAction;
    std::string className() const override { return "LMActionFetchWorldThumbnails"; }
};

// Result: std::vector<std::shared_ptr<LMNimboViewingInfo>>, newest first, each with its nimbo; records whose nimbo
// neither the database nor the service has are dropped.
class LKActionGetLatestNimboViews : public LMDataAction {
public:
    static std::shared_ptr<LKActionGetLatestNimboViews> create(std::uint32_t limit,
                                                               std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LKActionGetLatestNimboViews"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override;
    void doActionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;

private:
    std::vector<std::shared_ptr<LMNimboViewingInfo>> m_views;
    std::shared_ptr<LKAction> m_download;
};

// The service's search of channels and nimbos. Result: std::vector<LMSearchResult> in the service's order; each
// nimbo carries its channel, and every channel whether the user follows it.
class LKActionSearch : public LMDataAction {
public:
    static std::shared_ptr<LKActionSearch> create(const std::string& searchString, const std::string& searchType,
                                                  std::uint32_t limit, std::uint32_t skip,
                                                  std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LKActionSearch"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override;
    void doActionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any& result) override;
    void reportResult() override;

private:
    std::vector<LMSearchResult> m_results;
};
