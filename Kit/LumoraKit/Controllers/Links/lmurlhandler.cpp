/*
 * Opens shared links: it preloads the nimbos a link names, or asks the user and then subscribes to
 * the channel. handleOpenURL checks the link and either opens it or keeps it in m_pendingShareURL
 * until a nimbo sync finds the user logged in. A confirmed subscription runs as an action, waits
 * for a channel sync that began after the change, fetches the channel list and posts a
 * notification once the channel is in it. One link is followed at a time: a new one clears the
 * state of the last, and callbacks from a replaced alert or action are recognised by identity and
 * ignored.
 */
#include "Kit/LumoraKit/Controllers/Links/lmurlhandler.h"

#include <mutex>

#include "Kit/LumoraKit/Controllers/Links/lmsharedurlcoder.h"
#include "Kit/LumoraKit/Controllers/Links/lmurltext.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Channels/lmchannelactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmsubscriptionactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/notificationcenter.h"

const char* const kLMURLHandlerConfirmedSubscribeSharedChannel = "LMURLHANDLER_CONFIRMED_SUBSCRIBE_SHARED_CHANNEL";

namespace {

const char* const kNimboSyncSucceeded = "LMActionSyncTriggersAndNimbos_SUCCESS";
const char* const kChannelSyncSucceeded = "LMActionSyncChannels_SUCCESS";

// A guest counts as logged in; in any other state a link waits.
bool isLoggedIn(const LKDataManager& manager) {
    const int state = manager.loginState();
    return state == kLKLoginStateRegistered || state == kLKLoginStateGuest;
}

std::string printable(const std::string& text) { return lmurltext::printable(text, 120); }

} // namespace

std::shared_ptr<LMURLHandler> LMURLHandler::sharedURLHandler() {
    static std::once_flag once;
    static std::shared_ptr<LMURLHandler> handler;
    std::call_once(once, [] { handler = create(); });
    return handler;
}

// Observing starts here and not in the constructor, because weak_from_this is empty until a
// shared_ptr owns the handler.
std::shared_ptr<LMURLHandler> LMURLHandler::create(std::weak_ptr<LKDataManager> dataManager) {
    std::shared_ptr<LMURLHandler> handler(new LMURLHandler(std::move(dataManager)));
    handler->observeSyncs();
    return handler;
}

// m_ownDataManager reads m_dataManager, so the class must declare m_dataManager first.
LMURLHandler::LMURLHandler(std::weak_ptr<LKDataManager> dataManager)
    : m_dataManager(std::move(dataManager)), m_ownDataManager(!m_dataManager.expired()) {}

LMURLHandler::~LMURLHandler() {
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    if (m_shareAction && !m_shareAction->isFinished())
        m_shareAction->cancel();
}

void LMURLHandler::observeSyncs() {
    std::weak_ptr<LMURLHandler> weakSelf = weak_from_this();
    auto& center = platform::NotificationCenter::defaultCenter();
    // The callback holds only a weak reference, so the registration does not keep the handler
    // alive; the lock keeps it alive while the callback runs.
    center.addObserver(this, kNimboSyncSucceeded, nullptr, [weakSelf](const platform::Notification&) {
        if (auto self = weakSelf.lock())
            self->nimboSyncSucceeded();
    });
    center.addObserver(this, kChannelSyncSucceeded, nullptr, [weakSelf](const platform::Notification&) {
        if (auto self = weakSelf.lock())
            self->channelSyncSucceeded();
    });
}

// A handler created with its own manager gets null once that manager is gone; it does not fall
// back to the shared one.
std::shared_ptr<LKDataManager> LMURLHandler::dataManager() const {
    return m_ownDataManager ? m_dataManager.lock() : LKDataManager::sharedDataManager();
}

// Decodes the link in full but changes nothing. Login, network and preload limits are not looked
// at, so a link accepted here can still be refused on opening.
bool LMURLHandler::canHandleOpenURL(const std::string& url) {
    auto coder = LMSharedURLCoder::sharedSharedURLCoder();
    const auto normalised = coder->normalisedEncodedShareURL(url);
    return normalised && coder->decodeSharedURL(*normalised).kind != kLMSharedURLKindNone;
}

// True means the link was taken, not that it worked: later refusals end up in m_lastError.
bool LMURLHandler::handleOpenURL(const std::string& url) {
    auto coder = LMSharedURLCoder::sharedSharedURLCoder();
    std::string why;
    auto normalised = coder->normalisedEncodedShareURL(url, &why);
    if (normalised) {
        const auto shared = coder->decodeSharedURL(*normalised);
        why = shared.error;
        if (shared.kind == kLMSharedURLKindNone)
            normalised.reset();
    }
    if (!normalised) {
        // Not a shared link: the caller decides what else to do with it; nothing here changes.
        QXLog(1, "Not a shared link (%s): %s", why.c_str(), printable(url).c_str());
        return false;
    }
    // A new link replaces whatever the last one started, a question still open included.
    dropShareAction();
    endSharing();
    m_pendingShareURL.reset();
    // From here on a click in the old alert no longer matches and is ignored.
    m_confirmation.reset();
    m_lastError.clear();
    auto manager = dataManager();
    if (manager && isLoggedIn(*manager))
        openLumoraURL(*normalised);
    else
        m_pendingShareURL = *normalised;
    return true;
}

// A missing manager counts as status 0 and is refused with the network error, so the code below
// can use manager without a check.
void LMURLHandler::openLumoraURL(const std::string& url) {
    auto manager = dataManager();
    const int network = manager ? manager->combinedNetworkStatus() : 0;
    if (network != 1 && network != 2) {
        LMAlertView::networkErrorAlertView()->show();
        refuse(url, "no network");
        return;
    }
    const auto shared = LMSharedURLCoder::sharedSharedURLCoder()->decodeSharedURL(url);
    switch (shared.kind) {
    case kLMSharedURLKindNone:
        refuse(url, shared.error);
        return;
    case kLMSharedURLKindForcePrecache: {
        // The count is checked before the time, so a link with too many ids does not start the
        // waiting interval.
        if (shared.nimboIds.size() > kMaximumPrecacheIds) {
            refuse(url, std::to_string(shared.nimboIds.size()) + " nimbo ids to preload, at most " +
                            std::to_string(kMaximumPrecacheIds) + " are taken");
            return;
        }
        const double now = platform::Clock::currentTime();
        // A refused preload leaves m_lastPrecache alone, so repeated tries do not extend the wait.
        // The "10 s" in the message is fixed text and must change together with
        // kMinimumPrecacheInterval.
        if (m_lastPrecache && now - *m_lastPrecache < kMinimumPrecacheInterval) {
            refuse(url, "a preload ran less than 10 s ago");
            return;
        }
        m_lastPrecache = now;
        for (const auto& id : shared.nimboIds)
            manager->forcePreloadNimboWithId(id);
        return;
    }
    case kLMSharedURLKindSubscribe:
        // Any page or augmentation can open a link: the user says whether to follow.
        m_confirmationChannelId = shared.channelId;
        m_confirmation = LMAlertView::confirmationAlertViewWithMessageDelegate(
            LMLocalizedString("Follow the channel shared with you?"), weak_from_this());
        m_confirmation->show();
        return;
    }
}

void LMURLHandler::alertViewClickedButtonAtIndex(LMAlertView& alert, int index) {
    if (&alert != m_confirmation.get())
        return; // the question of a link since replaced
    // This may release the alert, so alert is not used after it.
    m_confirmation.reset();
    if (index != 1) {
        m_lastError = "the user did not follow the shared channel";
        return;
    }
    startSubscription(m_confirmationChannelId);
}

void LMURLHandler::startSubscription(const std::string& channelId) {
    dropShareAction();
    m_sharedChannelId = channelId;
    m_channelsSyncCount = 0;
    startAction(LMActionSubscribeSharedChannel::create(channelId, weak_from_this()));
}

void LMURLHandler::startAction(const std::shared_ptr<LKAction>& action) {
    auto manager = dataManager();
    // Stored before the start, so an action that reports back from inside startAction is already
    // recognised.
    m_shareAction = action;
    if (!action || !manager || !manager->startAction(action)) {
        m_shareAction.reset();
        m_lastError = "the data manager did not take the action";
        endSharing();
    }
}

void LMURLHandler::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) {
    if (!action || action != m_shareAction)
        return;
    // Cleared before the result is handled, because the next step may start another action.
    m_shareAction.reset();
    auto manager = dataManager();
    if (action->className() == "LMActionSubscribeSharedChannel") {
        const auto* output = std::any_cast<LMDictionary>(&result);
        const auto already = output ? output->find("alreadySubscribed") : LMDictionary::const_iterator{};
        // The type is tested through a pointer first, as a direct any_cast would throw on another
        // type. An existing subscription ends here without a notification.
        if (output && already != output->end() && std::any_cast<bool>(&already->second) &&
            std::any_cast<bool>(already->second)) {
            endSharing();
            return;
        }
        if (!manager) {
            endSharing();
            return;
        }
        // A channel sync that is running may have read the list before the change: wait for the one after it.
        const bool running = manager->channelSyncInProgress();
        if (manager->isSyncing()) {
            // Set before the sync is asked for, so a success arriving during the call is counted.
            m_channelsSyncCount = running ? 2 : 1;
            manager->syncChannels();
        } else {
            // No sync timers (the kit not in front): one sync started here is the one waited for.
            m_channelsSyncCount = 1;
            if (!running)
                manager->getChannels();
        }
        return;
    }
    if (const auto* channels = std::any_cast<std::vector<LKChannelPointer>>(&result)) {
        for (const auto& channel : *channels) {
            if (channel && channel->uuid && channel->uuid == m_sharedChannelId) {
                platform::UserInfo info{{"channel", std::any(channel)}};
                platform::NotificationCenter::defaultCenter().postNotificationName(
                    kLMURLHandlerConfirmedSubscribeSharedChannel, std::static_pointer_cast<void>(shared_from_this()),
                    std::move(info));
                if (manager)
                    manager->syncTracker();
                // One notification per share, even if the list holds the channel twice.
                break;
            }
        }
    }
    endSharing();
}

void LMURLHandler::actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) {
    if (!action || action != m_shareAction)
        return;
    m_shareAction.reset();
    m_lastError = action->className() + " failed: " + error.domain + " " + std::to_string(error.code);
    QXLog(1, "Shared channel %s: %s", m_sharedChannelId.value_or("").c_str(), m_lastError.c_str());
    // Comes after the log line, which still needs m_sharedChannelId.
    endSharing();
}

void LMURLHandler::nimboSyncSucceeded() {
    auto manager = dataManager();
    if (!m_pendingShareURL || !manager || !isLoggedIn(*manager))
        return;
    // Taken out before it is opened, so the next sync does not open it again.
    const std::string url = *std::exchange(m_pendingShareURL, std::nullopt);
    openLumoraURL(url);
}

void LMURLHandler::channelSyncSucceeded() {
    // At 0 nothing is waiting, and the test stops before the decrement. With 2, the first success
    // leaves 1 and returns; the second reaches 0 and fetches the list.
    if (m_channelsSyncCount <= 0 || --m_channelsSyncCount > 0)
        return;
    startAction(LMActionGetChannels::actionWithActionCodeDelegate(kLMActionGetChannelsSubscribed, weak_from_this()));
}

void LMURLHandler::dropShareAction() {
    // The member is emptied before the cancel, so a callback caused by it finds no match and is
    // ignored.
    if (auto action = std::exchange(m_shareAction, nullptr); action && !action->isFinished())
        action->cancel();
}

void LMURLHandler::endSharing() {
    m_sharedChannelId.reset();
    m_channelsSyncCount = 0;
}

void LMURLHandler::refuse(const std::string& url, const std::string& why) {
    m_lastError = why;
    QXLog(1, "Shared link dropped (%s): %s", why.c_str(), printable(url).c_str());
}
