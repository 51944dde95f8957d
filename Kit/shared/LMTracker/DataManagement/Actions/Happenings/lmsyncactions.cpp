/*
 * Brings nimbos, triggers and overlays from the service, or from a local file, into the database
 * and the tracker. The sync around a place runs as a chain: read the known ids, fetch, write the
 * database, then update the tracker, with each result handler starting the next step. The actions
 * for a single item skip the database and go from HTTP to the tracker; a nimbo also starts one
 * overlay action for each overlay it links to. An op pointer is cleared once its answer arrives,
 * and the finish checks rely on that. Parents count their running sub-actions in a list and report
 * when it is empty and the tracker has answered.
 */
#include "Kit/shared/LMTracker/DataManagement/Actions/Happenings/lmsyncactions.h"

#include <algorithm>
#include <cmath>

#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmtrackercontentstores.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmdictionary.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/files.h"
#include "platform/foundation/url.h"

namespace {

// The tracker the data manager holds, read on the action's own thread.
std::shared_ptr<LMTrackerContentStores> trackerOf(const std::shared_ptr<LKActionHost>& host) {
    // Null when the host is gone or is not an LKDataManager, so callers have to test the result.
    auto manager = std::dynamic_pointer_cast<LKDataManager>(host);
    return manager ? manager->tracker() : nullptr;
}

// A list that is absent stays absent; otherwise every entry equal to the id goes, duplicates
// included.
void removeAll(std::optional<std::vector<std::string>>& list, const std::string& id) {
    if (list)
        list->erase(std::remove(list->begin(), list->end(), id), list->end());
}

// The deleted list of a kind followed by its inactive list.
std::vector<std::string> merged(const std::optional<std::vector<std::string>>& deleted,
                                const std::optional<std::vector<std::string>>& inactive) {
    // An absent list counts as empty, and repeated ids are kept. Deleted {a, b} with inactive {c}
    // gives {a, b, c}.
    std::vector<std::string> out;
    if (deleted)
        out = *deleted;
    if (inactive)
        out.insert(out.end(), inactive->begin(), inactive->end());
    return out;
}


// Hands an op to the host together with the member function that takes its result. The result is
// delivered to the run loop current at this call, so a chain stays on the thread it was started
// on. T has to be the action's real class, because the cast is unchecked, and the action must be
// owned by a shared_ptr.
template <class T, class M>
void perform(LKAction& action, const std::shared_ptr<LMOperation>& op, M selector, LMOperationRoute route) {
    auto host = action.dataManager();
    if (!host)
        return; // no host: dropped, as a closed manager drops it
    op->setQueuePriority(action.priority());
    host->performOperationTargetTargetThreadSelector(op, std::static_pointer_cast<T>(action.shared_from_this()),
                                                     platform::RunLoop::current(), selector, route);
}

// Starts a sub-action with the parent's priority and data manager.
void startSubAction(const LKAction& parent, const std::shared_ptr<LKAction>& child) {
    // Priority and data manager come before start, because start calls perform, which reads both
    // and drops the op when there is no host.
    child->setPriority(parent.priority());
    child->setDataManager(parent.dataManager());
    child->start();
}

// The list is emptied before the first cancel, and the loop walks its own copy. A callback that
// arrives during a cancel then finds nothing to erase, so it can neither disturb the loop nor make
// the parent finish.
void cancelAll(std::vector<std::shared_ptr<LKAction>>& actions) {
    auto running = std::move(actions);
    actions.clear();
    for (auto& action : running)
        if (action && !action->isFinished())
            action->cancel();
}

// True only when the action was still listed. A late report from a sub-action that cancelAll has
// already taken out gives false, and the callers then skip their finish check.
bool eraseAction(std::vector<std::shared_ptr<LKAction>>& actions, const std::shared_ptr<LKAction>& action) {
    auto found = std::find(actions.begin(), actions.end(), action);
    if (found == actions.end())
        return false;
    actions.erase(found);
    return true;
}

// Clears the pointer as well as cancelling, so a second call on the same op does nothing.
template <class Op>
void cancelOp(std::shared_ptr<Op>& op) {
    if (op)
        op->cancel();
    op.reset();
}

} // namespace


// Tells whether a nimbo was stamped recently enough to be kept although the service lists it as
// gone. A missing, zero, negative or non-finite stamp gives no protection, while a stamp ahead of
// the clock counts as age zero and does.
bool LMSuperNimboIsProtected(std::optional<double> timestamp, double now) {
    if (!timestamp || *timestamp <= 0 || !std::isfinite(*timestamp))
        return false; // never stamped
    // Whole seconds are compared and the limit itself still counts. With now 1000.9 and a stamp of
    // 900.0 the age is 100, and an age of the limit plus 0.9 is cut to the limit and stays
    // protected.
    double age = std::trunc(now - *timestamp);
    if (age < 0)
        age = 0; // stamped in the future
    return age <= static_cast<double>(kLMSuperNimboProtectionSeconds);
}

// ---------------------------------------------------------------------------------------------------------------
// The sync around a place

std::shared_ptr<LMActionSyncTriggersAndNimbos>
LMActionSyncTriggersAndNimbos::actionWithLocationAndDistanceWithAlreadyHadTriggersNimbosOverlaysLimitLocalJSONURLDelegate(
    std::optional<LKLocation> location, double distance, std::vector<std::shared_ptr<LKTrigger>> triggers,
    std::vector<std::shared_ptr<LKNimbo>> nimbos, std::map<std::string, std::string> overlays, std::uint32_t limit,
    std::optional<std::string> localJSONURL, std::weak_ptr<LKActionDelegate> delegate) {
    return std::make_shared<LMActionSyncTriggersAndNimbos>(std::move(location), distance, std::move(triggers),
                                                           std::move(nimbos), std::move(overlays), limit,
                                                           std::move(localJSONURL), std::move(delegate));
}

// The ops for all four steps are made here and used up one by one, so an action serves a single
// run. Whether supers are asked for is also settled now, as the opposite of server-side matching,
// and a later change of that option does not reach this action.
LMActionSyncTriggersAndNimbos::LMActionSyncTriggersAndNimbos(
    std::optional<LKLocation> location, double distance, std::vector<std::shared_ptr<LKTrigger>> triggers,
    std::vector<std::shared_ptr<LKNimbo>> nimbos, std::map<std::string, std::string> overlays, std::uint32_t limit,
    std::optional<std::string> localJSONURL, std::weak_ptr<LKActionDelegate> delegate)
    : LKAction(std::move(delegate)), m_location(std::move(location)), m_distance(distance), m_overlays(std::move(overlays)),
      m_limit(limit), m_localJSONURL(std::move(localJSONURL)),
      m_includeSupers(!LMGlobalOptions::sharedOptions().serverSideMatchingEnabled()),
      m_getIdsDbOp(LMDBOpGetHappenings::operationGetHappeningsWithOpCode(kLMDBGetHappeningsTriggerAndNimboIds)),
      m_httpOp(LMHTTPOpFetchHappenings::operationFetchHappeningsWithOpCode(kLMFetchHappeningsGetTriggersAndNimbos)),
      m_putDbOp(LMDBOpPutHappenings::operationPutHappeningsWithOpCode(kLMDBPutHappeningsReplaceBatch)),
      m_trackerOp(std::make_shared<LMTrackerOpPutNimbo>()) {
    adoptDefaultPriority();
    // Sets: one entry per id.
    std::set<std::string> seen;
    // Null entries and those without a uuid are dropped, which lets later code dereference the
    // uuid unchecked. For a repeated id the first entry wins: t1, t2, t1 leaves t1 and t2.
    for (auto& trigger : triggers)
        if (trigger && trigger->uuid && seen.insert(*trigger->uuid).second)
            m_triggers.push_back(std::move(trigger));
    // Cleared so that a nimbo is not taken for a duplicate because a trigger has the same id.
    seen.clear();
    for (auto& nimbo : nimbos)
        if (nimbo && nimbo->uuid && seen.insert(*nimbo->uuid).second)
            m_nimbos.push_back(std::move(nimbo));
}

// The call names its class because virtual dispatch no longer reaches derived classes in a
// destructor. Ops and sub-actions still running are cancelled here.
LMActionSyncTriggersAndNimbos::~LMActionSyncTriggersAndNimbos() { LMActionSyncTriggersAndNimbos::cleanup(); }

// Begins with the ids in the database, since the stamps read there decide later what the service
// may remove. The op is gone once it has answered, so a start after that does nothing.
void LMActionSyncTriggersAndNimbos::start() {
    if (!m_getIdsDbOp)
        return;
    perform<LMActionSyncTriggersAndNimbos>(*this, m_getIdsDbOp,
                                           &LMActionSyncTriggersAndNimbos::getIdsDbOperationFinishedWithResult,
                                           LMOperationRoute::Database);
}

void LMActionSyncTriggersAndNimbos::getIdsDbOperationFinishedWithResult(std::any result) {
    // Cleared first in each handler, so that cleanup does not cancel an op that has already
    // answered.
    m_getIdsDbOp.reset();
    if (const auto* error = LMErrorFrom(result)) {
        reportError(*error);
        return;
    }
    m_records.clear();
    if (const auto* rows = std::any_cast<std::vector<nlohmann::json>>(&result))
        for (const auto& row : *rows) {
            // Rows without a text nimboId are skipped, and a missing trigger or a stamp of zero or
            // less is left unset. A row with nimboId n1 and timestamp 0 becomes a record for n1
            // without trigger or stamp, which gets no protection later.
            if (!row.is_object() || !row.contains("nimboId") || !row["nimboId"].is_string())
                continue;
            NimboRecord record{row["nimboId"].get<std::string>(), std::nullopt, std::nullopt};
            if (row.contains("triggerId") && row["triggerId"].is_string())
                record.triggerId = row["triggerId"].get<std::string>();
            if (row.contains("timestamp") && row["timestamp"].is_number() && row["timestamp"].get<double>() > 0)
                record.timestamp = row["timestamp"].get<double>();
            m_records.push_back(std::move(record));
        }
    startHTTPOpIfReady();
}

void LMActionSyncTriggersAndNimbos::startHTTPOpIfReady() {
    if (isFinished())
        return;
    // A local file replaces the request altogether. The HTTP op is dropped unused, and the file's
    // outcome enters the chain at the same handler.
    if (m_localJSONURL) {
        m_httpOp.reset();
        fetchLocalTriggersAndNimbos();
        return;
    }
    if (!m_httpOp)
        return;
    // What the client already holds goes along with the request. Full nimbo documents are asked
    // for only when they are not to be fetched one by one afterwards.
    LMDictionary input{{"distance", m_distance},
                       {"alreadyHadTriggers", m_triggers},
                       {"alreadyHadNimbos", m_nimbos},
                       {"alreadyHadOverlays", m_overlays},
                       {"limit", m_limit},
                       {"getNimboDocs", !m_seperateNimboGets},
                       {"includeSupers", m_includeSupers}};
    // Without a known location the key is left out instead of being sent with a made-up place.
    if (m_location)
        input["location"] = *m_location;
    m_httpOp->setInput(std::move(input));
    perform<LMActionSyncTriggersAndNimbos>(*this, m_httpOp,
                                           &LMActionSyncTriggersAndNimbos::httpOperationFinishedWithResult,
                                           LMOperationRoute::HTTP);
}

void LMActionSyncTriggersAndNimbos::fetchLocalTriggersAndNimbos() {
    // The file may be large: it is read and parsed on a thread of its own, and the outcome comes back here.
    std::string path = *m_localJSONURL;
    // Both a file URL and a plain path are accepted; text that is not a file URL is used as the
    // path unchanged.
    if (auto url = platform::URL::URLWithString(path); url && url->isFileURL())
        path = url->path();
    auto thread = platform::RunLoop::current();
    // Weak, so that a slow read does not keep a dropped action alive.
    std::weak_ptr<LKAction> weakSelf = shared_from_this();
    // The ids are copied into sets here because the background thread must not read the action's
    // members while its own thread may change them.
    std::set<std::string> heldTriggers, heldNimbos, heldOverlays;
    for (const auto& trigger : m_triggers)
        heldTriggers.insert(*trigger->uuid);
    for (const auto& nimbo : m_nimbos)
        heldNimbos.insert(*nimbo->uuid);
    for (const auto& [id, revision] : m_overlays)
        heldOverlays.insert(id);
    platform::performInBackground([path, thread, weakSelf, heldTriggers, heldNimbos, heldOverlays] {
        std::any outcome;
        platform::Error error{platform::kPOSIXErrorDomain, 0, {{"description", "cannot read " + path}}};
        auto bytes = platform::readFile(path, &error);
        if (!bytes) {
            outcome = error;
        } else {
            // Parsing may throw on bad content. Everything derived from std::exception is turned
            // into an error outcome here, so it reaches the handler like a failed request and does
            // not escape on the background thread.
            try {
                auto reply = LMHTTPService::triggersAndNimbosFromResponseString(std::string(bytes->begin(), bytes->end()));
                if (!reply)
                    throw platform::Exception("Invalid offline data", "the file holds no sync reply");
                // Does for the file what the service does with the lists of held items: entries
                // already held go, as do null ones and those without a uuid. With t1 held, a file
                // listing t1 and t2 leaves t2. Only ids are compared, not revisions.
                auto keep = [](auto& items, const std::set<std::string>& held) {
                    items.erase(std::remove_if(items.begin(), items.end(),
                                               [&](const auto& item) {
                                                   return !item || !item->uuid || held.count(*item->uuid);
                                               }),
                                items.end());
                };
                keep(reply->triggers, heldTriggers);
                keep(reply->nimbos, heldNimbos);
                keep(reply->overlays, heldOverlays);
                outcome = reply;
            } catch (const std::exception& e) {
                outcome = platform::Error{"Invalid offline data", 0, {{"description", e.what()}}};
            }
        }
        // The outcome goes back to the thread that began the read. The action may have been
        // released, cancelled or finished meanwhile, so all three are tested there before the
        // chain goes on.
        thread->perform(
            [weakSelf, outcome] {
                auto self = std::static_pointer_cast<LMActionSyncTriggersAndNimbos>(weakSelf.lock());
                if (self && !self->isCancelled() && !self->isFinished())
                    self->httpOperationFinishedWithResult(outcome);
            },
            false);
    });
}

// Takes the reply from the service or from the local file and strikes protected items from its
// removal lists before anything is stored. Both the database and the tracker step work from the
// lists as changed here.
void LMActionSyncTriggersAndNimbos::httpOperationFinishedWithResult(std::any result) {
    m_httpOp.reset();
    if (const auto* error = LMErrorFrom(result)) {
        reportError(*error);
        return;
    }
    const auto* parsed = std::any_cast<std::shared_ptr<LMTriggersAndNimbos>>(&result);
    // A copy, so that the edits below do not change an object others may share. A result of
    // another type or a null reply counts as an empty reply, and the remaining steps still run.
    auto reply = std::make_shared<LMTriggersAndNimbos>(parsed && *parsed ? **parsed : LMTriggersAndNimbos{});

    // A day of protection for recently matched nimbos: their trigger and overlays stay even when listed as gone.
    const double now = platform::Clock::currentTime();
    auto tracker = trackerOf(dataManager());
    // Say n1 with trigger t1 was stamped a minute ago and the service lists n1 as deleted and t1
    // as inactive. Both ids are struck out, so neither store is told to remove them. The overlays
    // of n1 are known only through the tracker, so without one their entries stay listed.
    for (const auto& record : m_records) {
        if (!LMSuperNimboIsProtected(record.timestamp, now))
            continue;
        removeAll(reply->deletedNimbos, record.nimboId);
        removeAll(reply->inactiveNimbos, record.nimboId);
        if (record.triggerId) {
            removeAll(reply->deletedTriggers, *record.triggerId);
            removeAll(reply->inactiveTriggers, *record.triggerId);
        }
        if (tracker)
            for (const auto& overlayId : tracker->getOverlayIdsForNimboId(record.nimboId)) {
                removeAll(reply->deletedOverlays, overlayId);
                removeAll(reply->inactiveOverlays, overlayId);
            }
    }
    // Kept in a member because the tracker step needs the changed lists after the database has
    // answered.
    m_reply = reply;

    // The database gets deleted and inactive nimbos as separate lists, while the tracker later
    // gets them as one. Lists absent from the reply become empty.
    LMDBNimboBatch batch;
    batch.nimbos = reply->nimbos;
    batch.deletedNimbos = reply->deletedNimbos.value_or(std::vector<std::string>{});
    batch.inactiveNimbos = reply->inactiveNimbos.value_or(std::vector<std::string>{});
    if (!m_putDbOp)
        return;
    m_putDbOp->setInput(std::move(batch));
    perform<LMActionSyncTriggersAndNimbos>(*this, m_putDbOp,
                                           &LMActionSyncTriggersAndNimbos::putDbOperationFinishedWithResult,
                                           LMOperationRoute::Database);
}

// The tracker is updated only after the database write succeeded. If the write fails, the sync
// ends here with the tracker untouched.
void LMActionSyncTriggersAndNimbos::putDbOperationFinishedWithResult(std::any result) {
    m_putDbOp.reset();
    if (const auto* error = LMErrorFrom(result)) {
        reportError(*error);
        return;
    }
    const LMTriggersAndNimbos& reply = *m_reply;
    LMTrackerPutNimboInput input;
    input.deletedTriggers = merged(reply.deletedTriggers, reply.inactiveTriggers);
    input.deletedNimbos = merged(reply.deletedNimbos, reply.inactiveNimbos);
    input.deletedOverlays = merged(reply.deletedOverlays, reply.inactiveOverlays);
    // With separate gets, the tracker op below carries removals only, and each listed nimbo or
    // trigger is fetched and put into the tracker by its own sub-action. Otherwise the documents
    // that came with the reply go in directly.
    if (m_seperateNimboGets) {
        auto self = std::static_pointer_cast<LKActionDelegate>(
            std::static_pointer_cast<LMActionSyncTriggersAndNimbos>(shared_from_this()));
        std::vector<std::shared_ptr<LKAction>> started;
        for (const auto& nimbo : reply.nimbos)
            if (nimbo && nimbo->uuid)
                started.push_back(LMActionSyncNimbo::actionWithIdDelegate(*nimbo->uuid, self));
        for (const auto& trigger : reply.triggers)
            if (trigger && trigger->uuid)
                started.push_back(LMActionSyncTrigger::actionWithIdDelegate(*trigger->uuid, self));
        // The whole list is stored before the first start, and the loop runs over the local copy.
        // A sub-action that ends inside its start erases itself from the member, which would break
        // a loop over that list.
        m_getNimboActions = started;
        for (const auto& action : started)
            startSubAction(*this, action);
    } else {
        input.nimbos = reply.nimbos;
        input.overlays = reply.overlays;
        input.triggers = reply.triggerDocs;
    }
    // Starting the sub-actions can lead back into this action, so it is checked again before the
    // last step.
    if (!m_trackerOp || isFinished())
        return;
    m_trackerOp->setInput(std::move(input));
    perform<LMActionSyncTriggersAndNimbos>(*this, m_trackerOp,
                                           &LMActionSyncTriggersAndNimbos::trackerOperationFinishedWithResult,
                                           LMOperationRoute::Tracker);
}

void LMActionSyncTriggersAndNimbos::trackerOperationFinishedWithResult(std::any result) {
    m_trackerOp.reset();
    // The sub-actions are stopped before the error is reported, so they do not go on fetching for
    // a sync that has failed.
    if (const auto* error = LMErrorFrom(result)) {
        cancelAll(m_getNimboActions);
        reportError(*error);
        return;
    }
    m_trackerOpResult = std::move(result);
    finishIfDone();
}

// The tracker's answer and the sub-actions may end in either order, and each of them calls this.
// With two sub-actions and the tracker answering first, the result is stored, the list shrinks
// from two to one to none, and the last call reports. The isFinished test prevents a second
// report.
void LMActionSyncTriggersAndNimbos::finishIfDone() {
    if (m_trackerOpResult && !m_trackerOp && m_getNimboActions.empty() && !isFinished())
        reportResult(*m_trackerOpResult);
}

// The sub-action's result is not needed, as it has put its item into the tracker itself; only its
// leaving the list counts.
void LMActionSyncTriggersAndNimbos::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                              const std::any&) {
    if (eraseAction(m_getNimboActions, action))
        finishIfDone();
}

void LMActionSyncTriggersAndNimbos::actionDidFailWithError(const std::shared_ptr<LKAction>& action,
                                                           const platform::Error& error) {
    // One item that could not be had does not fail the sync.
    QXLog(0, "A separate get of the nimbo sync failed: %s", error.localizedDescription().c_str());
    if (eraseAction(m_getNimboActions, action))
        finishIfDone();
}

// May run more than once, for instance before the destructor, since every op pointer is null and
// the list empty after the first pass.
void LMActionSyncTriggersAndNimbos::cleanup() {
    cancelOp(m_getIdsDbOp);
    cancelOp(m_httpOp);
    cancelOp(m_putDbOp);
    cancelOp(m_trackerOp);
    cancelAll(m_getNimboActions);
}

// ---------------------------------------------------------------------------------------------------------------
// One nimbo

std::shared_ptr<LMActionSyncNimbo> LMActionSyncNimbo::actionWithIdDelegate(const std::string& nimboId,
                                                                           std::weak_ptr<LKActionDelegate> delegate) {
    return std::make_shared<LMActionSyncNimbo>(nimboId, std::move(delegate));
}

// No database op is made here: a nimbo fetched singly goes to the tracker alone.
LMActionSyncNimbo::LMActionSyncNimbo(const std::string& nimboId, std::weak_ptr<LKActionDelegate> delegate)
    : LKAction(std::move(delegate)), m_nimboIdToFetch(nimboId),
      m_httpOp(LMHTTPOpFetchHappenings::operationFetchHappeningsWithOpCode(kLMFetchHappeningsGetNimbo)),
      m_trackerOp(std::make_shared<LMTrackerOpPutNimbo>()) {
    adoptDefaultPriority();
}

LMActionSyncNimbo::~LMActionSyncNimbo() { LMActionSyncNimbo::cleanup(); }

void LMActionSyncNimbo::start() {
    if (!m_httpOp)
        return;
    m_httpOp->setInput(m_nimboIdToFetch);
    perform<LMActionSyncNimbo>(*this, m_httpOp, &LMActionSyncNimbo::httpOperationFinishedWithResult,
                               LMOperationRoute::HTTP);
}

void LMActionSyncNimbo::httpOperationFinishedWithResult(std::any result) {
    m_httpOp.reset();
    if (const auto* error = LMErrorFrom(result)) {
        reportError(*error);
        return;
    }
    const auto* nimbo = std::any_cast<std::shared_ptr<LKNimbo>>(&result);
    // A missing nimbo ends the action as a success with an empty result, not as an error. The
    // tracker op is dropped because there is nothing to put.
    if (!nimbo || !*nimbo) {
        m_trackerOp.reset();
        reportResult(std::any{}); // gone on the service
        return;
    }
    LMTrackerPutNimboInput input;
    input.nimbos = {*nimbo};
    m_trackerOp->setInput(input);
    perform<LMActionSyncNimbo>(*this, m_trackerOp, &LMActionSyncNimbo::trackerOperationFinishedWithResult,
                               LMOperationRoute::Tracker);

    // A set, because several links may point to the same overlay. Links to o1, o2 and o1 start two
    // fetches, and links without an overlay id start none.
    std::set<std::string> overlayIds;
    for (const auto& link : (*nimbo)->links())
        if (link.augId)
            overlayIds.insert(*link.augId);
    auto self = std::static_pointer_cast<LKActionDelegate>(std::static_pointer_cast<LMActionSyncNimbo>(shared_from_this()));
    // All overlay actions are listed before one is started, so an early finish cannot find the
    // list empty while others are still to come.
    for (const auto& id : overlayIds)
        m_getOverlayActions.push_back(LMActionSyncOverlay::actionWithIdDelegate(id, self));
    // The loop needs its own copy, as a finishing overlay action erases itself from the member
    // list.
    auto started = m_getOverlayActions;
    for (const auto& action : started)
        startSubAction(*this, action);
}

// A tracker failure ends the whole action and stops the overlay fetches. On success the result
// waits in a member until the last overlay is done.
void LMActionSyncNimbo::trackerOperationFinishedWithResult(std::any result) {
    m_trackerOp.reset();
    if (const auto* error = LMErrorFrom(result)) {
        cancelAll(m_getOverlayActions);
        reportError(*error);
        return;
    }
    m_trackerOpResult = std::move(result);
    finishIfDone();
}

void LMActionSyncNimbo::finishIfDone() {
    if (m_trackerOpResult && !m_trackerOp && m_getOverlayActions.empty() && !isFinished())
        reportResult(*m_trackerOpResult);
}

void LMActionSyncNimbo::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any&) {
    if (eraseAction(m_getOverlayActions, action))
        finishIfDone();
}

// An overlay that fails counts as done, so the nimbo still succeeds without it.
void LMActionSyncNimbo::actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error&) {
    if (eraseAction(m_getOverlayActions, action))
        finishIfDone();
}

void LMActionSyncNimbo::cleanup() {
    cancelOp(m_httpOp);
    cancelOp(m_trackerOp);
    cancelAll(m_getOverlayActions);
}

// ---------------------------------------------------------------------------------------------------------------
// One trigger

std::shared_ptr<LMActionSyncTrigger> LMActionSyncTrigger::actionWithIdDelegate(const std::string& triggerId,
                                                                               std::weak_ptr<LKActionDelegate> delegate) {
    return std::make_shared<LMActionSyncTrigger>(triggerId, std::move(delegate));
}

LMActionSyncTrigger::LMActionSyncTrigger(const std::string& triggerId, std::weak_ptr<LKActionDelegate> delegate)
    : LKAction(std::move(delegate)), m_triggerIdToFetch(triggerId),
      m_httpOp(LMHTTPOpFetchHappenings::operationFetchHappeningsWithOpCode(kLMFetchHappeningsGetTrigger)),
      m_trackerOp(std::make_shared<LMTrackerOpPutNimbo>()) {
    adoptDefaultPriority();
}

LMActionSyncTrigger::~LMActionSyncTrigger() { LMActionSyncTrigger::cleanup(); }

void LMActionSyncTrigger::start() {
    if (!m_httpOp)
        return;
    m_httpOp->setInput(m_triggerIdToFetch);
    perform<LMActionSyncTrigger>(*this, m_httpOp, &LMActionSyncTrigger::httpOperationFinishedWithResult,
                                 LMOperationRoute::HTTP);
}

void LMActionSyncTrigger::httpOperationFinishedWithResult(std::any result) {
    m_httpOp.reset();
    if (const auto* error = LMErrorFrom(result)) {
        reportError(*error);
        return;
    }
    const auto* trigger = std::any_cast<std::shared_ptr<LKTrigger>>(&result);
    // As with a nimbo, a trigger the service does not return is a success with an empty result,
    // which lets a parent sync count it as done.
    if (!trigger || !*trigger) {
        m_trackerOp.reset();
        reportResult(std::any{});
        return;
    }
    LMTrackerPutNimboInput input;
    input.triggers = {*trigger};
    m_trackerOp->setInput(input);
    perform<LMActionSyncTrigger>(*this, m_trackerOp, &LMActionSyncTrigger::trackerOperationFinishedWithResult,
                                 LMOperationRoute::Tracker);
}

// There are no sub-actions to wait for, so the tracker's answer ends the action at once, either
// way.
void LMActionSyncTrigger::trackerOperationFinishedWithResult(std::any result) {
    m_trackerOp.reset();
    if (const auto* error = LMErrorFrom(result))
        reportError(*error);
    else
        reportResult(result);
}

void LMActionSyncTrigger::cleanup() {
    cancelOp(m_httpOp);
    cancelOp(m_trackerOp);
}

// ---------------------------------------------------------------------------------------------------------------
// One overlay

std::shared_ptr<LMActionSyncOverlay> LMActionSyncOverlay::actionWithIdDelegate(const std::string& overlayId,
                                                                               std::weak_ptr<LKActionDelegate> delegate) {
    return std::make_shared<LMActionSyncOverlay>(overlayId, std::move(delegate));
}

// Overlays have a tracker op and an input type of their own, unlike nimbos and triggers, which
// share one.
LMActionSyncOverlay::LMActionSyncOverlay(const std::string& overlayId, std::weak_ptr<LKActionDelegate> delegate)
    : LKAction(std::move(delegate)), m_overlayIdToFetch(overlayId),
      m_httpOp(LMHTTPOpFetchHappenings::operationFetchHappeningsWithOpCode(kLMFetchHappeningsGetOverlay)),
      m_trackerOp(std::make_shared<LMTrackerOpPutOverlay>()) {
    adoptDefaultPriority();
}

LMActionSyncOverlay::~LMActionSyncOverlay() { LMActionSyncOverlay::cleanup(); }

void LMActionSyncOverlay::start() {
    if (!m_httpOp)
        return;
    m_httpOp->setInput(m_overlayIdToFetch);
    perform<LMActionSyncOverlay>(*this, m_httpOp, &LMActionSyncOverlay::httpOperationFinishedWithResult,
                                 LMOperationRoute::HTTP);
}

void LMActionSyncOverlay::httpOperationFinishedWithResult(std::any result) {
    m_httpOp.reset();
    if (const auto* error = LMErrorFrom(result)) {
        reportError(*error);
        return;
    }
    const auto* overlay = std::any_cast<std::shared_ptr<LKOverlay>>(&result);
    // No overlay in the answer is reported as success with an empty result, and the tracker is
    // left as it was.
    if (!overlay || !*overlay) {
        m_trackerOp.reset();
        reportResult(std::any{});
        return;
    }
    LMTrackerPutOverlayInput input;
    input.overlays = {*overlay};
    m_trackerOp->setInput(input);
    perform<LMActionSyncOverlay>(*this, m_trackerOp, &LMActionSyncOverlay::trackerOperationFinishedWithResult,
                                 LMOperationRoute::Tracker);
}

void LMActionSyncOverlay::trackerOperationFinishedWithResult(std::any result) {
    m_trackerOp.reset();
    if (const auto* error = LMErrorFrom(result))
        reportError(*error);
    else
        reportResult(result);
}

void LMActionSyncOverlay::cleanup() {
    cancelOp(m_httpOp);
    cancelOp(m_trackerOp);
}

// ---------------------------------------------------------------------------------------------------------------
// Time stamps

std::shared_ptr<LMActionTimestampSuperNimbo> LMActionTimestampSuperNimbo::actionWithNimboIdsDelegate(
    const std::vector<std::string>& nimboIds, std::weak_ptr<LKActionDelegate> delegate) {
    return std::make_shared<LMActionTimestampSuperNimbo>(nimboIds, std::move(delegate));
}

// Needs a single database op, so instead of a chain of handlers it gives the op to the base class
// through addOp. The ids are set as input beforehand, so the op is complete when it is handed
// over.
LMActionTimestampSuperNimbo::LMActionTimestampSuperNimbo(const std::vector<std::string>& nimboIds,
                                                         std::weak_ptr<LKActionDelegate> delegate)
    : LMActionPlus(std::move(delegate)) {
    adoptDefaultPriority();
    auto op = LMDBOpPutHappenings::operationPutHappeningsWithOpCode(kLMDBPutHappeningsTimestampSuper);
    op->setInput(nimboIds);
    addOp(op);
}
