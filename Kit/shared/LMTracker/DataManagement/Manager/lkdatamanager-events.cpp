// The data manager's usage and error events: recording them as they happen, counting duplicate errors, and the
// periodic send.
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"

// Stamps the event with the time, user and location at the moment of the call, so it should be
// built when the thing happens and not when it is sent.
std::shared_ptr<LMUsageEvent> LKDataManager::usageEventWithEventTypeEventData(std::int32_t type,
                                                                              std::optional<nlohmann::json> data) const {
    return LMUsageEvent::usageEventWithTimestampEventTypeEventDataUserLocation(
        platform::Clock::currentTime(), type, std::move(data), localUser(), LMLocationManager::sharedManager().location());
}

std::shared_ptr<LMErrorEvent> LKDataManager::errorEventWithEventTypeEventData(std::int32_t type,
                                                                              std::optional<nlohmann::json> data) const {
    return LMErrorEvent::errorEventWithTimestampEventTypeEventDataUserLocation(
        platform::Clock::currentTime(), type, std::move(data), localUser(), LMLocationManager::sharedManager().location());
}

// Records a usage event through an action. The upload wish travels as the action's user data, so
// it is at hand when the action reports back to this delegate.
void LKDataManager::postUsageEventWithTypeDataUploadImmediately(std::int32_t type, std::optional<nlohmann::json> data,
                                                                bool uploadImmediately) {
    auto action = LMPostUsageEventAction::actionWithLoggedEventDelegate(
        usageEventWithEventTypeEventData(type, std::move(data)),
        std::static_pointer_cast<LKActionDelegate>(shared_from_this()));
    action->setUserData(uploadImmediately);
    startAction(action);
}

void LKDataManager::postErrorEventStoreDuplicateErrorsUploadImmediately(const std::shared_ptr<LMErrorEvent>& event,
                                                                        bool storeDuplicateErrors,
                                                                        bool uploadImmediately) {
    if (m_closed || !event)
        return;
    // A repeat is counted, not stored; the next send writes the count into the stored row.
    if (!storeDuplicateErrors && !uploadImmediately && m_errorEventRepeatCounts->countRepeat(event->eventType))
        return;
    auto action = LMPostUsageEventAction::actionWithLoggedEventDelegate(
        event, std::static_pointer_cast<LKActionDelegate>(shared_from_this()));
    action->setUserData(uploadImmediately);
    startAction(action);
}

// Passes a report on to the main thread, with duplicates counted and no immediate upload.
void LKDataManager::errorReporterDidReportErrorWithTypeAndInfo(LMErrorReporter&, std::int32_t type,
                                                               const nlohmann::json& info) {
    // Reports come on any thread; the actions the manager starts report on main.
    std::weak_ptr<LKDataManager> weakSelf = shared_from_this();
    // The type and info are captured by value because the caller's reference may be gone when the
    // block runs. The weak pointer lets the manager go away in the meantime, and the report is
    // then dropped.
    platform::performOnMainThread(
        [weakSelf, type, info] {
            if (auto self = weakSelf.lock())
                self->postErrorEventStoreDuplicateErrorsUploadImmediately(
                    self->errorEventWithEventTypeEventData(type, info), false, false);
        },
        false);
}

void LKDataManager::saveSendUsageEventsTimestamp() {
    LMSettings::setLastSendUsageEventsTimestamp(platform::Clock::currentTime());
}

// Starts one send at a time. A call during a running send only sets the pending flag, and starting
// a new send clears it.
void LKDataManager::sendUsageEvents() {
    if (m_closed)
        return;
    if (m_actionSendUsageEvents) {
        m_pendingSendUsageEvents = true;
        return;
    }
    // Saved at the start and not on success, so after a failed send the timer waits the full
    // interval before it tries again.
    saveSendUsageEventsTimestamp();
    // The send action is given the repeat counts so that it can write them into the stored errors.
    auto action = LMSendUsageAction::actionWithDelegate(std::static_pointer_cast<LKActionDelegate>(shared_from_this()),
                                                        m_errorEventRepeatCounts);
    replaceHeldAction(m_actionSendUsageEvents, action);
    m_pendingSendUsageEvents = false;
    if (!startAction(action))
        m_actionSendUsageEvents.reset();
}

void LKDataManager::startEventsTimer() {
    if (!m_sendUsageEventsTimer)
        m_sendUsageEventsTimer = repeatingTimer(kSendUsageEventsCheck, &LKDataManager::sendUsageEventsTimerFired);
}

// Dropping the pointer after the invalidate lets startEventsTimer create a new timer, since it
// does nothing while one is held.
void LKDataManager::stopEventsTimer() {
    if (m_sendUsageEventsTimer)
        m_sendUsageEventsTimer->invalidate();
    m_sendUsageEventsTimer.reset();
}

// The timer ticks more than it sends: each tick compares the age of the last send with the
// interval. If no send was ever recorded, it sends at once.
void LKDataManager::sendUsageEventsTimerFired() {
    auto last = LMSettings::lastSendUsageEventsTimestamp();
    if (!last || platform::Clock::currentTime() - *last > kSendUsageEventsInterval)
        sendUsageEvents();
}
