/*
 * Runs groups of operations and sub-actions on behalf of a single action and turns their results
 * into one report. The sequence starts the item at the head of its list, removes it when it ends,
 * lets a hook see the result and then starts the next; it reports when the list is empty. The
 * concurrent action starts its items together, gathers results by key and reports when the last
 * has ended, or on the first error. The database action wraps a single read. Operations go through
 * the data manager, so that has to be set before start(), and cleanup() cancels whatever is still
 * held.
 */
#include "Kit/shared/LMTracker/DataManagement/Actions/lmactionplus.h"

#include <algorithm>

// ---------------------------------------------------------------------------------------------------------------
// The sequence runner

LMActionPlus::LMActionPlus(std::weak_ptr<LKActionDelegate> delegate) : LKAction(std::move(delegate)) {
    // While this constructor runs, virtual calls reach LMActionPlus at most and never a subclass,
    // so a default priority defined further down is not visible here.
    adoptDefaultPriority();
}

// The qualified call makes plain that only this class's cleanup runs; the subclass part is already
// destroyed at this point. It cancels items left over when the action is dropped before its end.
LMActionPlus::~LMActionPlus() { LMActionPlus::cleanup(); }

void LMActionPlus::addItem(const LMActionItem& item) { m_opsAndActions.push_back(item); }

// Items are matched by address, so one object added twice loses both places. The delay goes too,
// since a later object could be allocated at the same address and would otherwise inherit it.
void LMActionPlus::removeItem(const void* key) {
    m_opsAndActions.erase(std::remove_if(m_opsAndActions.begin(), m_opsAndActions.end(),
                                         [key](const LMActionItem& item) { return item.key() == key; }),
                          m_opsAndActions.end());
    m_delays.erase(key);
}

void LMActionPlus::addOp(const std::shared_ptr<LMOperation>& op) {
    if (!op)
        return;
    // Only an HTTP operation whose failure would end the sequence makes the network a requirement.
    // The flag is only ever raised: removing the operation later does not lower it.
    if (op->kind() == LMOperationKind::HTTP && !operationIsAllowedToFail(op))
        m_networkConnectivityRequired = true;
    addItem({op, nullptr});
}

void LMActionPlus::addOpWithDelay(const std::shared_ptr<LMOperation>& op, double seconds) {
    if (!op)
        return;
    // The delay counts from the end of the previous item, not from this call. It is read in
    // startNextOpOrAction() and not in start(), so the first item of a sequence starts at once
    // whatever its delay.
    m_delays[op.get()] = seconds;
    addOp(op);
}

void LMActionPlus::removeOp(const std::shared_ptr<LMOperation>& op) { removeItem(op.get()); }

// The sub-action must already have this sequence as its delegate. Nothing here sets it, unlike in
// LMConcurrentFetchAction::start(), and the sequence moves on only when the sub-action reports
// back.
void LMActionPlus::addAction(const std::shared_ptr<LKAction>& action) {
    if (!action)
        return;
    // The need is read at this moment, so a nested sequence should be filled before it is added;
    // items it gains later are not counted here.
    if (action->isNetworkConnectionRequired() && !actionIsAllowedToFail(action))
        m_networkConnectivityRequired = true;
    addItem({nullptr, action});
}

void LMActionPlus::addActionWithDelay(const std::shared_ptr<LKAction>& action, double seconds) {
    if (!action)
        return;
    m_delays[action.get()] = seconds;
    addAction(action);
}

void LMActionPlus::removeAction(const std::shared_ptr<LKAction>& action) { removeItem(action.get()); }

LMActionItem LMActionPlus::nextOpOrAction() const {
    // A running item stays at the front of the list until it ends, so without the m_current test
    // the same item would be returned again.
    if (m_current || m_opsAndActions.empty())
        return {};
    return m_opsAndActions.front();
}

void LMActionPlus::start() {
    // An empty sequence has nothing to wait for: it reports its output at once.
    if (m_opsAndActions.empty()) {
        reportResult();
        return;
    }
    startOpOrAction(m_opsAndActions.front());
}

void LMActionPlus::startOpOrAction(const LMActionItem& item) {
    // A delayed start can fire after the action has finished, and must then do nothing.
    if (isFinished())
        return;
    if (item.op)
        startOp(item.op);
    else if (item.action)
        startAction(item.action);
}

void LMActionPlus::startOp(const std::shared_ptr<LMOperation>& op) {
    // The slot is filled before the operation is handed over, so nextOpOrAction() already returns
    // nothing if the result arrives quickly. The priority is read now, so a change made while the
    // item waited still counts.
    m_current = {op, nullptr};
    op->setQueuePriority(priority());
    // Operations are watched only until one has been seen executing. The operation keeps the
    // observer, so the closure holds weak pointers; strong ones would form a cycle. The lock
    // covers the registration because the callback may come on a queue thread, and
    // stopObservingCurrentOp() must not read m_observerId before it is stored.
    if (!m_hasStarted) {
        std::weak_ptr<LKAction> weakSelf = shared_from_this();
        std::lock_guard<std::mutex> lock(m_observeLock);
        m_observedOp = op;
        m_observingCurrentOp = true;
        std::weak_ptr<LMOperation> weakOp = op;
        m_observerId = op->addObserverForKeyPath("isExecuting", [weakSelf, weakOp](const std::string&) {
            auto op = weakOp.lock();
            if (!op || !op->isExecuting())
                return;
            if (auto self = std::static_pointer_cast<LMActionPlus>(weakSelf.lock())) {
                self->m_hasStarted = true;
                self->stopObservingCurrentOp();
            }
        });
    }
    auto host = dataManager();
    if (!host)
        return; // no host: the operation is dropped, as a closed manager drops it
    // The cast picks the one-argument overload. The action must be owned by a shared_ptr, or
    // shared_from_this() throws.
    host->performOperationTargetTargetThreadSelector(op, std::static_pointer_cast<LMActionPlus>(shared_from_this()),
                                                     platform::RunLoop::current(),
                                                     static_cast<void (LMActionPlus::*)(std::any)>(
                                                         &LMActionPlus::operationDidFinishWithResult));
}

void LMActionPlus::startAction(const std::shared_ptr<LKAction>& action) {
    m_current = {nullptr, action};
    // Priority and data manager are passed on before start(), because starting may hand over
    // operations at once and needs both.
    action->setPriority(priority());
    action->setDataManager(dataManager());
    action->start();
}

void LMActionPlus::stopObservingCurrentOp() {
    std::shared_ptr<LMOperation> observed;
    platform::KeyValueObservable::ObserverId id = 0;
    {
        // Both the observer and the completion come here, and the flag lets only the first go on.
        // The observer is removed after the lock is released, so no foreign code runs while it is
        // held.
        std::lock_guard<std::mutex> lock(m_observeLock);
        if (!m_observingCurrentOp)
            return;
        m_observingCurrentOp = false;
        observed = std::move(m_observedOp);
        id = m_observerId;
    }
    if (observed)
        observed->removeObserver(id);
}

void LMActionPlus::cleanupCurrentOpOrAction() {
    if (m_current)
        removeItem(m_current.key());
    m_current = {};
}

void LMActionPlus::operationDidFinishWithResult(std::any output) {
    stopObservingCurrentOp();
    // A copy is kept because the cleanup empties m_current, and the hook still needs the
    // operation. The cleanup comes first so that the hook sees the next item as waiting and may
    // add more.
    auto op = m_current.op;
    cleanupCurrentOpOrAction();
    if (LMIsError(output)) {
        if (op && operationIsAllowedToFail(op)) {
            // A tolerated failure goes on as an empty result. With A and B queued and chaining on,
            // a failed A gives B an empty input and B still runs.
            output.reset();
        } else {
            reportError(*LMErrorFrom(output));
            return;
        }
    }
    operationDidFinishWithResult(op, output);
    startNextOpOrAction();
}

void LMActionPlus::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) {
    cleanupCurrentOpOrAction();
    doActionDidFinishWithResult(action, result);
    startNextOpOrAction();
}

void LMActionPlus::actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) {
    if (actionIsAllowedToFail(action)) {
        // A tolerated failure takes the same path as success, with an empty result, so the hooks
        // run and the sequence goes on.
        actionDidFinishWithResult(action, {});
        return;
    }
    cleanupCurrentOpOrAction();
    reportError(error);
}

void LMActionPlus::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) {
    operationOrActionDidFinishWithResult({op, nullptr}, result);
}

void LMActionPlus::doActionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) {
    operationOrActionDidFinishWithResult({nullptr, action}, result);
}

// With chaining on, a result becomes the next operation's input, or the output if nothing is left.
// If A yields 5 and B yields 9, B gets 5 as input and the output is 9. A following sub-action
// receives nothing. A hook that adds an item before calling this makes that item the receiver.
void LMActionPlus::operationOrActionDidFinishWithResult(const LMActionItem&, const std::any& result) {
    if (!m_autochainResults)
        return;
    LMActionItem next = nextOpOrAction();
    if (next.op)
        next.op->setInput(result);
    else if (!next)
        m_output = result;
}

void LMActionPlus::startNextOpOrAction() {
    // The hook that ran just before may have reported or cancelled, and then no further item may
    // start.
    if (isFinished())
        return;
    LMActionItem next = nextOpOrAction();
    if (!next) {
        // No next item means either an empty list or an item already started by a hook; only the
        // first is the end of the sequence.
        if (!m_current)
            reportResult();
        return;
    }
    auto delay = m_delays.find(next.key());
    if (delay != m_delays.end()) {
        // During the wait m_current is empty and the item stays in the list. The weak pointer
        // means a pending delay does not keep the action alive.
        std::weak_ptr<LKAction> weakSelf = shared_from_this();
        platform::RunLoop::current()->performAfterDelay(
            delay->second,
            [weakSelf, next] {
                if (auto self = std::static_pointer_cast<LMActionPlus>(weakSelf.lock()))
                    self->startOpOrAction(next);
            },
            this);
        return;
    }
    startOpOrAction(next);
}

void LMActionPlus::cleanup() {
    // The list is moved out first, so a callback triggered by cancel() finds it empty and cannot
    // disturb the loop.
    auto items = std::move(m_opsAndActions);
    m_opsAndActions.clear();
    for (auto& item : items) {
        if (item.op)
            item.op->cancel();
        else if (item.action && !item.action->isFinished())
            item.action->cancel();
    }
    stopObservingCurrentOp();
    m_current = {};
}

// ---------------------------------------------------------------------------------------------------------------
// All at once

LMConcurrentFetchAction::LMConcurrentFetchAction(std::weak_ptr<LKActionDelegate> delegate)
    : LKAction(std::move(delegate)) {
    adoptDefaultPriority();
}

LMConcurrentFetchAction::~LMConcurrentFetchAction() { LMConcurrentFetchAction::cleanup(); }

void LMConcurrentFetchAction::addOpForKey(const std::shared_ptr<LMOperation>& op, const std::string& key) {
    if (!op)
        return;
    // The key travels in the operation's user data, replacing anything stored there, and is read
    // back on completion.
    op->setUserData(key);
    m_opsAndActions.push_back({op, nullptr});
}

void LMConcurrentFetchAction::addActionForKey(const std::shared_ptr<LKAction>& action, const std::string& key) {
    if (!action)
        return;
    action->setUserData(key);
    m_opsAndActions.push_back({nullptr, action});
}

void LMConcurrentFetchAction::start() {
    if (m_opsAndActions.empty()) {
        reportResult(m_output);
        return;
    }
    auto self = std::static_pointer_cast<LMConcurrentFetchAction>(shared_from_this());
    auto items = m_opsAndActions; // an item may end, and leave the list, while later ones start
    // Items not yet started are still in m_opsAndActions, so one that ends at once cannot empty
    // the list and cause an early report.
    for (const auto& item : items) {
        if (isFinished())
            return;
        if (item.op) {
            item.op->setQueuePriority(priority());
            if (auto host = dataManager())
                host->performOperationTargetTargetThreadSelector(item.op, self, platform::RunLoop::current(),
                                                                 &LMConcurrentFetchAction::operationDidFinishWithResult);
        } else {
            item.action->setPriority(priority());
            item.action->setDataManager(dataManager());
            item.action->setDelegate(std::static_pointer_cast<LKActionDelegate>(self));
            item.action->start();
        }
    }
}

void LMConcurrentFetchAction::operationDidFinishWithResult(std::shared_ptr<LMOperation> op, std::any output) {
    // Results that arrive after an error has ended the action are dropped here.
    if (isFinished() || !op)
        return;
    if (const auto* error = LMErrorFrom(output)) {
        reportError(*error);
        return;
    }
    const auto* key = std::any_cast<std::string>(&op->userData());
    opOrActionFinishedWithResult(op.get(), key ? *key : std::string(), output);
}

void LMConcurrentFetchAction::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                        const std::any& result) {
    if (isFinished() || !action)
        return;
    const auto* key = std::any_cast<std::string>(&action->userData());
    opOrActionFinishedWithResult(action.get(), key ? *key : std::string(), result);
}

void LMConcurrentFetchAction::actionDidFailWithError(const std::shared_ptr<LKAction>&, const platform::Error& error) {
    if (!isFinished())
        reportError(error);
}

void LMConcurrentFetchAction::opOrActionFinishedWithResult(const void* item, const std::string& key,
                                                           const std::any& result) {
    // An empty result leaves no entry but still counts as done. If a yields 3 and b yields
    // nothing, the report is a map with only a. Two items under one key leave the value of
    // whichever ended last, and removal goes by address so that each is still counted.
    if (result.has_value())
        m_output[key] = result;
    m_opsAndActions.erase(std::remove_if(m_opsAndActions.begin(), m_opsAndActions.end(),
                                         [item](const LMActionItem& i) { return i.key() == item; }),
                          m_opsAndActions.end());
    if (m_opsAndActions.empty())
        reportResult(m_output);
}

void LMConcurrentFetchAction::cleanup() {
    auto items = std::move(m_opsAndActions);
    m_opsAndActions.clear();
    for (auto& item : items) {
        if (item.op)
            item.op->cancel();
        else if (item.action && !item.action->isFinished())
            item.action->cancel();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// One database read

LMActionDatabase::LMActionDatabase(std::weak_ptr<LKActionDelegate> delegate, std::int32_t opCode)
    : LKAction(std::move(delegate)), m_dbOp(LMDBOpGetHappenings::operationGetHappeningsWithOpCode(opCode)) {
    adoptDefaultPriority();
}

LMActionDatabase::~LMActionDatabase() { LMActionDatabase::cleanup(); }

void LMActionDatabase::start() {
    auto host = dataManager();
    // The operation is null once it has ended or been cleaned up, so a second start() does
    // nothing.
    if (!host || !m_dbOp)
        return;
    host->performOperationTargetTargetThreadSelector(m_dbOp, std::static_pointer_cast<LMActionDatabase>(shared_from_this()),
                                                     platform::RunLoop::current(),
                                                     &LMActionDatabase::dbOperationFinishedWithResult,
                                                     LMOperationRoute::Database);
}

void LMActionDatabase::dbOperationFinishedWithResult(std::any output) {
    // Released before reporting, so a cleanup set off by the report does not cancel an operation
    // that has already ended.
    m_dbOp.reset();
    if (const auto* error = LMErrorFrom(output))
        reportError(*error);
    else
        reportResult(output);
}

void LMActionDatabase::cleanup() {
    if (m_dbOp)
        m_dbOp->cancel();
    m_dbOp.reset();
}
