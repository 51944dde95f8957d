#pragma once
// Acts on shared links that the system, a web view or an augmentation opened: a channel to follow (after the user
// said yes) or nimbos to preload at once. A link opened before the user is logged in waits for the next nimbo sync
// that succeeds while logged in; a new link replaces whatever the last one started.
//
// Main thread only. Outside links are not trusted: following a channel is asked first, a preload takes at most
// kMaximumPrecacheIds ids and runs at most once per kMinimumPrecacheInterval seconds, and every refusal is logged
// with its reason (lastError).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"

class LKDataManager;

// Posted with the handler as object and {"channel": LKChannelPointer} once a shared channel is among the followed.
extern const char* const kLMURLHandlerConfirmedSubscribeSharedChannel; // "LMURLHANDLER_CONFIRMED_SUBSCRIBE_SHARED_CHANNEL"

class LMURLHandler : public LKActionDelegate,
                     public LMAlertViewDelegate,
                     public std::enable_shared_from_this<LMURLHandler> {
public:
    static constexpr std::size_t kMaximumPrecacheIds = 20;
    static constexpr double kMinimumPrecacheInterval = 10;

    // The process-wide handler, made once; it observes the syncs from then on.
    static std::shared_ptr<LMURLHandler> sharedURLHandler();
    // A handler of its own (tests): it acts on the given data manager instead of the shared one.
    static std::shared_ptr<LMURLHandler> create(std::weak_ptr<LKDataManager> dataManager = {});
    ~LMURLHandler() override;

    // Whether the link is a shared link the shared coder can take apart.
    static bool canHandleOpenURL(const std::string& url);
    // YES for a shared link: acted on now when logged in, else kept pending. NO leaves everything as it was.
    bool handleOpenURL(const std::string& url);
    // Acts on a link in the kit's scheme now.
    void openLumoraURL(const std::string& url);

    const std::shared_ptr<LKAction>& shareAction() const { return m_shareAction; }
    const std::optional<std::string>& pendingShareURL() const { return m_pendingShareURL; }
    const std::optional<std::string>& sharedChannelId() const { return m_sharedChannelId; }
    int channelsSyncCount() const { return m_channelsSyncCount; }
    // The question before following a shared channel, while it waits for an answer.
    const std::shared_ptr<LMAlertView>& subscribeConfirmation() const { return m_confirmation; }
    // Why the last link was refused or dropped; empty when it was taken.
    const std::string& lastError() const { return m_lastError; }

    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;
    void alertViewClickedButtonAtIndex(LMAlertView& alert, int index) override;

private:
    explicit LMURLHandler(std::weak_ptr<LKDataManager> dataManager);
    void observeSyncs();
    std::shared_ptr<LKDataManager> dataManager() const;
    void nimboSyncSucceeded();
    void channelSyncSucceeded();
    void startSubscription(const std::string& channelId);
    void startAction(const std::shared_ptr<LKAction>& action);
    void dropShareAction();
    void endSharing();
    void refuse(const std::string& url, const std::string& why);

    std::weak_ptr<LKDataManager> m_dataManager;
    bool m_ownDataManager = false;
    std::shared_ptr<LKAction> m_shareAction;
    std::optional<std::string> m_pendingShareURL;
    std::optional<std::string> m_sharedChannelId;
    int m_channelsSyncCount = 0;
    std::shared_ptr<LMAlertView> m_confirmation;
    std::string m_confirmationChannelId;
    std::optional<double> m_lastPrecache;
    std::string m_lastError;
};
