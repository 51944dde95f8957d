/*
 * Carries out a channel change in three steps: an HTTP request, a database read of the nimbos in
 * that channel, and a database write that uses the ids found. Each completion method drops its own
 * operation and starts the next step, and the first error ends the chain. The write comes last, so
 * a failed request or read leaves the stored channels untouched by this action. The operations are
 * created in the constructor and used once, so an instance serves for one run.
 */
#include "Kit/shared/LMTracker/DataManagement/Actions/lmactionservice.h"

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmdictionary.h"

LMActionService::LMActionService(std::weak_ptr<LKActionDelegate> delegate, LMDictionary dbInput,
                                 LMDictionary httpInput, std::int32_t httpOpCode, std::int32_t dbOpCode)
    : LKAction(std::move(delegate)),
      m_httpOp(LMHTTPOpFetchChannels::operationFetchChannelsWithOpCode(httpOpCode)),
      m_getNimboDBbOp(LMDBOpGetHappenings::operationGetHappeningsWithOpCode(kLMDBGetHappeningsInChannel)),
      m_dbOp(LMDBOpPutChannels::operationPutChannelsWithOpCode(dbOpCode)), m_dbInput(std::move(dbInput)),
      m_httpInput(std::move(httpInput)) {
    adoptDefaultPriority();
    m_httpOp->setInput(m_httpInput);
    // Reads the member because the parameter has been moved from. Without a channelId the read is
    // left with no input.
    if (auto channelId = lmdict::string(&m_dbInput, "channelId"))
        m_getNimboDBbOp->setInput(*channelId);
}

LMActionService::~LMActionService() { LMActionService::cleanup(); }

void LMActionService::start() {
    auto host = dataManager();
    if (!host || !m_httpOp)
        return;
    // Only the HTTP operation is given the action's priority; the database steps keep their own.
    m_httpOp->setQueuePriority(priority());
    host->performOperationTargetTargetThreadSelector(m_httpOp, std::static_pointer_cast<LMActionService>(shared_from_this()),
                                                     platform::RunLoop::current(),
                                                     &LMActionService::httpOperationFinishedWithResult,
                                                     LMOperationRoute::HTTP);
}

void LMActionService::httpOperationFinishedWithResult(std::any output) {
    m_httpOp.reset();
    // Returning here is what keeps the local data unchanged when the request fails.
    if (const auto* error = LMErrorFrom(output))
        return reportError(*error);
    auto host = dataManager();
    if (!host || !m_getNimboDBbOp)
        return;
    host->performOperationTargetTargetThreadSelector(m_getNimboDBbOp,
                                                     std::static_pointer_cast<LMActionService>(shared_from_this()),
                                                     platform::RunLoop::current(),
                                                     &LMActionService::getNimbosDBOpFinishedWithResult,
                                                     LMOperationRoute::Database);
}

void LMActionService::getNimbosDBOpFinishedWithResult(std::any output) {
    m_getNimboDBbOp.reset();
    if (const auto* error = LMErrorFrom(output))
        return reportError(*error);
    std::vector<std::string> ids;
    // The pointer form of any_cast gives null for another type, so an unexpected result counts as
    // no nimbos. Null nimbos and those without a uuid are skipped, as there is no id to write.
    if (const auto* nimbos = std::any_cast<std::vector<LKNimboPointer>>(&output))
        for (const auto& nimbo : *nimbos)
            if (nimbo && nimbo->uuid)
                ids.push_back(*nimbo->uuid);
    // The ids found are only a default. With a channelId of c1 as input and n1 and n2 read, the
    // entries are nimbos n1, n2 and channelId c1; if the input has its own nimbos entry, that list
    // replaces the one read.
    LMDictionary entries{{"nimbos", ids}};
    for (const auto& [key, value] : m_dbInput)
        entries[key] = value; // the caller's entry wins
    auto host = dataManager();
    if (!host || !m_dbOp)
        return;
    // The input is built while m_dbOp is still held, because its op code decides the form.
    m_dbOp->setInput(dbOpInputFromDictionary(entries));
    host->performOperationTargetTargetThreadSelector(m_dbOp, std::static_pointer_cast<LMActionService>(shared_from_this()),
                                                     platform::RunLoop::current(),
                                                     &LMActionService::dbOperationFinishedWithResult,
                                                     LMOperationRoute::Database);
}

void LMActionService::dbOperationFinishedWithResult(std::any output) {
    m_dbOp.reset();
    if (const auto* error = LMErrorFrom(output))
        reportError(*error);
    else
        reportResult(output);
}

std::any LMActionService::dbOpInputFromDictionary(const LMDictionary& entries) const {
    // A removal takes a typed struct, and a missing entry becomes an empty string or list instead
    // of an error. Other op codes take the dictionary as it is.
    if (m_dbOp && m_dbOp->opCode() == kLMDBPutChannelsRemove) {
        LMDBChannelRemoval removal;
        removal.channelId = lmdict::string(&entries, "channelId").value_or("");
        removal.nimbos = lmdict::strings(&entries, "nimbos").value_or(std::vector<std::string>{});
        return removal;
    }
    return entries;
}

// At most one operation is under way, but those not yet started are cancelled as well. Resetting
// the pointers makes a second call, such as the destructor's, do nothing.
void LMActionService::cleanup() {
    if (m_httpOp)
        m_httpOp->cancel();
    if (m_getNimboDBbOp)
        m_getNimboDBbOp->cancel();
    if (m_dbOp)
        m_dbOp->cancel();
    m_httpOp.reset();
    m_getNimboDBbOp.reset();
    m_dbOp.reset();
}
