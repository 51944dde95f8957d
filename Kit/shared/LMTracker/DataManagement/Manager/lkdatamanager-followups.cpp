// What the data manager does after other actions succeed (their success notifications, on main): syncing again
// after a sign-in or a change of subscriptions, the follow-ups of a channel sync, and the watch over nimbos the
// user created until the service confirms or rejects them.
#include <algorithm>

#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmdictionary.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/notificationcenter.h"

// Posted when the service lists a nimbo the user created among the failed ones; the nimbo is under
// "nimbo".
const char* const kLKCreatedNimboFailedNotification = "LKCreatedNimboFailedNotification";
// Posted when a created nimbo turns up among the downloaded ones, with the nimbo under "nimbo".
const char* const kLKCreatedNimboAvailableNotification = "LKCreatedNimboAvailableNotification";

namespace {

constexpr double kFailedAnywheresInterval = 30;

// Reads a text value from a result that may be either an LMDictionary or a JSON object. Another
// type, a missing key or a JSON value that is not text gives nothing.
std::optional<std::string> textIn(const std::any& dictionary, const std::string& key) {
    if (const auto* values = lmdict::fromAny(dictionary))
        return lmdict::string(values, key);
    if (const auto* json = std::any_cast<nlohmann::json>(&dictionary))
        if (json->is_object() && json->contains(key) && (*json)[key].is_string())
            return (*json)[key].get<std::string>();
    return std::nullopt;
}

template <class T>
std::vector<std::shared_ptr<T>> listIn(const std::any& result) {
    // The cast needs exactly this vector type; any other content counts as an empty list and does
    // not throw.
    if (const auto* list = std::any_cast<std::vector<std::shared_ptr<T>>>(&result))
        return *list;
    return {};
}

} // namespace

void LKDataManager::signedOn() {
    sendUsageEvents();
    syncNimbos();
    syncChannels();
}

// The watch over created nimbos belongs to the signed-in user, so it is forgotten without a
// notification.
void LKDataManager::signedOut() { m_createdNimboDictionary.clear(); }

void LKDataManager::channelSubscriptionsUpdated() {
    syncNimbos();
    syncChannels();
}

// Sends the subscription changes collected so far, unless such a change is already running, and
// then checks the default channel in either case.
void LKDataManager::didSyncAllChannels() {
    if ((!m_subscribeChannels.empty() || !m_unsubscribeChannels.empty()) && !m_changeSubscriptionAction) {
        auto make = currentMakers().changeSubscriptions;
        if (auto action = make ? make(*this, m_subscribeChannels, m_unsubscribeChannels) : nullptr) {
            action->setDelegate(std::static_pointer_cast<LKActionDelegate>(shared_from_this()));
            // Held before the start so that another sync does not send the same changes twice, and
            // released if the start is refused.
            m_changeSubscriptionAction = action;
            if (!startAction(action))
                m_changeSubscriptionAction.reset();
        }
    }
    checkDefaultChannel();
}

void LKDataManager::checkDefaultChannel() {
    if (!LMSettings::defaultChannelId())
        return;
    auto make = currentMakers().getMyChannels;
    if (auto action = make ? make(*this) : nullptr) {
        action->setDelegate(std::static_pointer_cast<LKActionDelegate>(shared_from_this()));
        startAction(action);
    }
}

// Clears the default channel if it is no longer among the user's channels. The setting is read
// again because it may have changed while the request ran. An empty list clears it too.
void LKDataManager::gotMyChannels(const std::any& result) {
    auto current = LMSettings::defaultChannelId();
    if (!current)
        return;
    for (const auto& channel : listIn<LKChannel>(result))
        if (channel && channel->uuid == *current)
            return;
    LMSettings::setDefaultChannelId(std::nullopt);
}

void LKDataManager::channelAdded(const std::any& result) {
    if (const auto* channel = std::any_cast<std::shared_ptr<LKChannel>>(&result); channel && *channel && (*channel)->uuid)
        LMSettings::setDefaultChannelId((*channel)->uuid);
}

// Puts a newly created nimbo under watch. Two paths can end it: the failed list polled by the
// timer, or a download seen by checkDownloadedNimbos, which the sync started here can bring about.
void LKDataManager::nimboAdded(const std::any& result) {
    auto nimboId = textIn(result, "nimboId");
    if (!nimboId)
        return;
    // The name is kept because gotFailedAnywheres puts it back on a failed nimbo; a missing name
    // becomes an empty one.
    m_createdNimboDictionary[*nimboId] = textIn(result, "name").value_or("");
    startFailedAnywheresTimer();
    syncTracker();
}

void LKDataManager::startFailedAnywheresTimer() {
    if (!m_failedAnywheresTimer)
        m_failedAnywheresTimer = repeatingTimer(kFailedAnywheresInterval, &LKDataManager::checkFailedAnywheresOnTimer);
}

void LKDataManager::stopFailedAnywheresTimer() {
    if (m_failedAnywheresTimer)
        m_failedAnywheresTimer->invalidate();
    m_failedAnywheresTimer.reset();
}

void LKDataManager::checkFailedAnywheresOnTimer() {
    // While the last request is still out, the timer is pushed back and no second request is
    // started.
    if (m_actionGetFailedAnywheres) {
        pushBack(m_failedAnywheresTimer);
        return;
    }
    auto make = currentMakers().getFailedAnywheres;
    auto action = make ? make(*this) : nullptr;
    if (!action)
        return;
    action->setDelegate(std::static_pointer_cast<LKActionDelegate>(shared_from_this()));
    replaceHeldAction(m_actionGetFailedAnywheres, action);
    if (!startAction(action))
        m_actionGetFailedAnywheres.reset();
}

// Compares the service's failed nimbos with those under watch and reports each match once. Entries
// without a uuid, or that the user did not create here, are passed over.
void LKDataManager::gotFailedAnywheres(const std::any& result) {
    if (m_createdNimboDictionary.empty())
        return;
    for (const auto& nimbo : listIn<LKNimbo>(result)) {
        if (!nimbo || !nimbo->uuid)
            continue;
        auto created = m_createdNimboDictionary.find(*nimbo->uuid);
        if (created == m_createdNimboDictionary.end())
            continue;
        // The name must be taken before the erase, which makes the iterator invalid.
        nimbo->name = created->second;
        m_createdNimboDictionary.erase(created);
        platform::NotificationCenter::defaultCenter().postNotificationName(
            kLKCreatedNimboFailedNotification, std::static_pointer_cast<void>(shared_from_this()), {{"nimbo", nimbo}});
        // With nothing left to watch, the polling stops and the rest of the list is of no
        // interest.
        if (m_createdNimboDictionary.empty()) {
            stopFailedAnywheresTimer();
            return;
        }
    }
}

// The good outcome of the watch: each downloaded nimbo that was being waited for is announced as
// available.
void LKDataManager::checkDownloadedNimbos(const std::vector<std::shared_ptr<LKNimbo>>& nimbos) {
    if (m_createdNimboDictionary.empty())
        return;
    for (const auto& nimbo : nimbos) {
        if (m_createdNimboDictionary.empty())
            break;
        // The erase is both test and removal: it returns 0 for a nimbo that was not watched, and a
        // second copy in the same list is not announced again.
        if (!nimbo || !nimbo->uuid || !m_createdNimboDictionary.erase(*nimbo->uuid))
            continue;
        platform::NotificationCenter::defaultCenter().postNotificationName(
            kLKCreatedNimboAvailableNotification, std::static_pointer_cast<void>(shared_from_this()),
            {{"nimbo", nimbo}});
    }
    if (m_createdNimboDictionary.empty()) {
        stopFailedAnywheresTimer();
        // A poll still under way has nothing left to answer, so the held action is replaced with
        // none.
        replaceHeldAction(m_actionGetFailedAnywheres, nullptr);
    }
}
