/*
 * Carries out the recording and sending of usage events as a chain of queued operations, each
 * reporting back to a method that starts the next. A send writes the repeat counts, reads the
 * stored events and splits them by class, then runs upload and delete separately for the two
 * groups. The operation members double as the state: one that is set is still pending, and the
 * send reports its single outcome once none is left. The repeat counts are shared with error
 * recording, so a send works on a snapshot and later subtracts just that.
 */
#include "Kit/shared/LMTracker/DataManagement/Manager/lmusageactions.h"

bool LMErrorEventRepeatCounts::countRepeat(std::int32_t type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // emplace leaves an existing entry alone. The first error of a type stores 1 and answers
    // false, the second raises it to 2 and answers true.
    auto [entry, inserted] = m_counts.emplace(type, 1);
    if (!inserted)
        ++entry->second;
    return !inserted;
}

LMErrorRepeatCounts LMErrorEventRepeatCounts::snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
}

// Subtracts instead of clearing, because errors may be counted while the write is running. With 3
// in the snapshot and 5 by now, 2 remain for the next send.
void LMErrorEventRepeatCounts::subtract(const LMErrorRepeatCounts& written) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [type, count] : written) {
        auto entry = m_counts.find(type);
        if (entry == m_counts.end())
            continue;
        entry->second -= count;
        if (entry->second <= 0)
            m_counts.erase(entry);
    }
}

std::int32_t LMErrorEventRepeatCounts::countOf(std::int32_t type) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto entry = m_counts.find(type);
    return entry == m_counts.end() ? 0 : entry->second;
}

bool LMErrorEventRepeatCounts::empty() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts.empty();
}

std::shared_ptr<LMPostUsageEventAction> LMPostUsageEventAction::actionWithLoggedEventDelegate(
    LMLoggedEventPointer event, std::weak_ptr<LKActionDelegate> delegate) {
    auto action = std::make_shared<LMPostUsageEventAction>(std::move(delegate));
    action->setAutochainResults(true);
    action->addOp(LMPostUsageDbOp::postUsageDbOpWithLoggedEvent(std::move(event)));
    return action;
}

// ---------------------------------------------------------------------------------------------------------------
// Sending

std::shared_ptr<LMSendUsageAction> LMSendUsageAction::actionWithDelegate(
    std::weak_ptr<LKActionDelegate> delegate, std::shared_ptr<LMErrorEventRepeatCounts> counts) {
    auto action = std::make_shared<LMSendUsageAction>(std::move(delegate));
    // Without a shared table the action gets an empty one of its own.
    action->m_counts = counts ? std::move(counts) : std::make_shared<LMErrorEventRepeatCounts>();
    return action;
}

LMSendUsageAction::LMSendUsageAction(std::weak_ptr<LKActionDelegate> delegate) : LKAction(std::move(delegate)) {
    adoptDefaultPriority();
}

// The qualified call names the version that runs: in a destructor a virtual call would not reach a
// derived class anyway.
LMSendUsageAction::~LMSendUsageAction() { LMSendUsageAction::cleanup(); }

// Callers store the operation in its member before calling this, since reportWhenDone reads the
// members to see what is pending. shared_from_this needs an owning shared_ptr, so this cannot be
// used from the constructor.
template <class M>
void LMSendUsageAction::run(const std::shared_ptr<LMOperation>& op, M method) {
    op->setQueuePriority(priority());
    if (auto host = dataManager())
        host->performOperationTargetTargetThreadSelector(op, std::static_pointer_cast<LMSendUsageAction>(shared_from_this()),
                                                         platform::RunLoop::current(), method);
}

void LMSendUsageAction::start() {
    // A copy: errors recorded meanwhile change the counts on other threads.
    m_writtenCounts = m_counts ? m_counts->snapshot() : LMErrorRepeatCounts{};
    m_updateErrorCountsDbOp =
        LMUpdateErrorEventRepeatCountsDbOp::updateErrorEventRepeatCountsDbOpWithRepeatCountsDict(m_writtenCounts);
    run(m_updateErrorCountsDbOp, &LMSendUsageAction::updateErrorCountsFinished);
}

void LMSendUsageAction::updateErrorCountsFinished(std::any output) {
    m_updateErrorCountsDbOp.reset();
    if (const auto* error = LMErrorFrom(output)) {
        reportError(*error); // the counts stay for the next send
        return;
    }
    // Only after the write succeeded, and with the same snapshot that was written; otherwise
    // repeats would be lost or written twice.
    if (m_counts)
        m_counts->subtract(m_writtenCounts);
    m_getDbOp = LMSendUsageGetFromDbOp::sendUsagesGetFromDbOp();
    run(m_getDbOp, &LMSendUsageAction::getFromDbFinished);
}

void LMSendUsageAction::getFromDbFinished(std::any output) {
    m_getDbOp.reset();
    if (const auto* error = LMErrorFrom(output)) {
        reportError(*error);
        return;
    }
    m_usageEvents.clear();
    m_errorEvents.clear();
    // The pointer form of any_cast gives null for another type instead of throwing, so such an
    // output counts as no events.
    if (const auto* events = std::any_cast<LMLoggedEvents>(&output))
        for (const auto& event : *events)
            (event->eventClass() == kLMEventClassError ? m_errorEvents : m_usageEvents).push_back(event);
    // A group without events counts as sent from the start. When both are empty no upload is made
    // and the call at the end reports success at once.
    m_usagesSent = m_usageEvents.empty();
    m_errorsSent = m_errorEvents.empty();
    if (!m_usageEvents.empty())
        m_usageHttpOp = LMSendUsageHTTPOp::sendUsageHttpOpWithEvents(m_usageEvents);
    if (!m_errorEvents.empty())
        m_errorHttpOp = LMSendErrorHTTPOp::sendErrorHttpOpWithEvents(m_errorEvents);
    // Both are held before either starts, so a quick first outcome does not report before the second is queued.
    if (m_usageHttpOp)
        run(m_usageHttpOp, &LMSendUsageAction::usageUploadFinished);
    if (m_errorHttpOp)
        run(m_errorHttpOp, &LMSendUsageAction::errorUploadFinished);
    reportWhenDone();
}

void LMSendUsageAction::usageUploadFinished(std::any output) {
    m_usageHttpOp.reset();
    // Rows are deleted only after their upload succeeded. After a failure the flag stays false and
    // the rows remain stored.
    if (!LMIsError(output)) {
        m_deleteUsageDbOp = LMSendUsageDeleteFromDbOp::sendUsagesDeleteFromDbOpWithLoggedEvents(m_usageEvents);
        run(m_deleteUsageDbOp, &LMSendUsageAction::deleteUsageFinished);
    }
    reportWhenDone();
}

void LMSendUsageAction::errorUploadFinished(std::any output) {
    m_errorHttpOp.reset();
    if (!LMIsError(output)) {
        // The delete is set before reportWhenDone runs, or the group would look finished too
        // early.
        m_deleteErrorDbOp = LMSendUsageDeleteFromDbOp::sendUsagesDeleteFromDbOpWithLoggedEvents(m_errorEvents);
        run(m_deleteErrorDbOp, &LMSendUsageAction::deleteErrorFinished);
    }
    reportWhenDone();
}

void LMSendUsageAction::deleteUsageFinished(std::any output) {
    m_deleteUsageDbOp.reset();
    // A failed delete also counts as not sent, since its rows may still be stored.
    m_usagesSent = !LMIsError(output);
    reportWhenDone();
}

void LMSendUsageAction::deleteErrorFinished(std::any output) {
    m_deleteErrorDbOp.reset();
    m_errorsSent = !LMIsError(output);
    reportWhenDone();
}

void LMSendUsageAction::reportWhenDone() {
    // Waits for both groups. If the usage upload fails while the error rows are still being
    // deleted, nothing is reported until that delete ends, and then the outcome is an error.
    if (isFinished() || m_usageHttpOp || m_errorHttpOp || m_deleteUsageDbOp || m_deleteErrorDbOp)
        return;
    if (m_usagesSent && m_errorsSent)
        reportResult(std::any());
    else
        reportError(platform::Error{"LMSendUsageAction", 0, {{"Error", "Error"}}});
}

void LMSendUsageAction::cleanup() {
    // Each member is emptied after its cancel, so a second call, such as the one from the
    // destructor, finds nothing left to cancel.
    for (auto* op : {&m_updateErrorCountsDbOp, &m_getDbOp, &m_usageHttpOp, &m_errorHttpOp, &m_deleteUsageDbOp,
                     &m_deleteErrorDbOp}) {
        if (*op)
            (*op)->cancel();
        op->reset();
    }
}
