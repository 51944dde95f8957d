#pragma once
// Publishing, moving, sharing and deleting: nimbos published to the service (they reach the database and the
// tracker with the next sync), moved, shared and deleted; channels created, deleted, made public or private and
// shared by link; a screenshot uploaded. Local changes follow only what the service accepted.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Actions/lmactionservice.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmdataaction.h"
#include "platform/ui/graphics.h"

// Result: {"nimboId", "linkId", "name"}.
class LKActionAddNimbo : public LMDataAction {
public:
    // Null without an overlay, a name or a trigger. A channel id wins over a privacy.
    static std::shared_ptr<LKActionAddNimbo> create(const std::string& overlayId, const std::string& name,
                                                    const std::string& triggerId,
                                                    const std::optional<LKLocation>& location,
                                                    const std::optional<std::string>& channelId,
                                                    std::optional<std::int32_t> privacy,
                                                    const std::vector<LKPoint3D>& anchorPoints,
                                                    std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LKActionAddNimbo"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
    const std::string& anywhereName() const { return m_anywhereName; }

private:
    std::string m_anywhereName;
};

// Result: nothing when the service and the database both moved the nimbo. When only the service did, the action
// still succeeds (the service holds the move) and the result says so: {"movedOnService": true, "storedLocally":
// false, "error": the database's error}.
class LMActionMoveNimbo : public LMDataAction {
public:
    // target: a channel id, "public" or "private".
    static std::shared_ptr<LMActionMoveNimbo> create(const std::string& nimboId, const std::string& target,
                                                     std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionMoveNimbo"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
    void reportResult() override;
    // A failure of the database step alone still reports success.
    void reportError(const platform::Error& error) override;

private:
    std::string m_nimboId;
    std::string m_target;
    std::shared_ptr<LMOperation> m_move;
    std::shared_ptr<LMOperation> m_store;
    bool m_storeEnded = false;
    std::optional<platform::Error> m_storeError;
};

// Result: the nimbo's id. The tracker loses the nimbo, and its trigger's world model when no stored nimbo uses
// that trigger any more.
class LMActionDeleteNimbo : public LMDataAction {
public:
    static std::shared_ptr<LMActionDeleteNimbo> create(const std::shared_ptr<LKNimbo>& nimbo,
                                                       std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionDeleteNimbo"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
    const std::shared_ptr<LKNimbo>& nimbo() const { return m_nimbo; }

private:
    std::shared_ptr<LKNimbo> m_nimbo;
    std::shared_ptr<LMOperation> m_remove;
    std::shared_ptr<LMOperation> m_users;
};

// Result: the service's confirmation of the share (the id of the channel it went to).
class LMActionShareAnywhere : public LMDataAction {
public:
    // Data and a MIME type together replace the data of the nimbo's first link first.
    static std::shared_ptr<LMActionShareAnywhere> create(const std::shared_ptr<LKNimbo>& anywhere,
                                                         const std::optional<std::vector<std::uint8_t>>& data,
                                                         const std::optional<std::string>& mimeType,
                                                         std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionShareAnywhere"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;

private:
    std::shared_ptr<LKNimbo> m_anywhere;
    std::shared_ptr<LMOperation> m_edit;
    std::shared_ptr<LMOperation> m_share;
};

// Result: the new LKChannel, with its icon when the service has one.
class LMActionCreateChannel : public LMDataAction {
public:
    static std::shared_ptr<LMActionCreateChannel> create(const std::string& name, LKChannelPrivacy privacy,
                                                         const std::shared_ptr<platform::ui::Image>& icon,
                                                         const std::optional<std::string>& description,
                                                         std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionCreateChannel"; }
    int defaultPriority() const override { return 8; }
    bool operationIsAllowedToFail(const std::shared_ptr<LMOperation>& op) override { return op == m_thumbnail; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
    void reportResult() override;

private:
    std::shared_ptr<LMOperation> m_create;
    std::shared_ptr<LMOperation> m_thumbnail;
    std::shared_ptr<LMOperation> m_insert;
    std::shared_ptr<LKChannel> m_channel;
};

// The service's delete of a channel, then the channel and the view records of its stored nimbos go locally.
// Result: the removed channel's id.
class LMActionDeleteChannel : public LMActionService {
public:
    static std::shared_ptr<LMActionDeleteChannel> create(const std::string& channelId, const std::string& channelRevId,
                                                         std::weak_ptr<LKActionDelegate> delegate);
    using LMActionService::LMActionService;
    std::string className() const override { return "LMActionDeleteChannel"; }
    int defaultPriority() const override { return 8; }
};

// Result: the changed LKChannel. A channel that is not stored fails the action before any request.
class LMActionChangeChannelPrivacy : public LMDataAction {
public:
    static std::shared_ptr<LMActionChangeChannelPrivacy> create(LKChannelPrivacy privacy, const std::string& channelId,
                                                                std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionChangeChannelPrivacy"; }
    int defaultPriority() const override { return 8; }
    bool isNetworkConnectionRequired() const override { return true; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
    std::int32_t privacy() const { return m_privacy; }

private:
    std::int32_t m_privacy = 0;
    std::string m_channelId;
    std::shared_ptr<LMOperation> m_read;
    std::shared_ptr<LMOperation> m_change;
    std::shared_ptr<LKChannel> m_channel;
};

// Result: the share link; it is kept in the settings for the channel.
class LMActionGetChannelShareLink : public LMDataAction {
public:
    static std::shared_ptr<LMActionGetChannelShareLink> create(const std::string& channelId,
                                                               std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionGetChannelShareLink"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;

private:
    std::string m_channelId;
};

// Result: the screenshot's address on the service.
class LMActionAddScreenshot : public LMDataAction {
public:
    // Null for an image that cannot be encoded.
    static std::shared_ptr<LMActionAddScreenshot> create(const std::shared_ptr<platform::ui::Image>& image,
                                                         const std::vector<std::string>& triggerEventIDs,
                                                         const std::vector<std::string>& nimboIDs,
                                                         const std::optional<LKLocation>& location,
                                                         std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionAddScreenshot"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
};
