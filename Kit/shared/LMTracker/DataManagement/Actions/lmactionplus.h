/*
 * Declares building blocks that subclasses fill with work. The sequence and the concurrent action
 * are each both an action and a delegate of actions, so they can be nested in one another and
 * receive their children's reports. Both describe a step with the same small item type and
 * identify it by address. Instances have to be held by shared_ptr, since starting takes a shared
 * pointer to the action itself. Items are added first, then the data manager is set and start() is
 * called; a sequence also accepts items from its hooks while it runs.
 */
#pragma once
// The framework's composite actions: a sequence of operations and sub-actions run one at a time, keyed items run
// all at once, and one database read.

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmdboperations.h"

// One step: an operation or an action.
struct LMActionItem {
    // One of the two pointers is meant to be set. If both were, the operation would win, both in
    // key() and when the item is started.
    std::shared_ptr<LMOperation> op;
    std::shared_ptr<LKAction> action;
    // The object's address serves as identity and is meaningful only while the object lives. An
    // empty item has a null key.
    const void* key() const { return op ? static_cast<const void*>(op.get()) : action.get(); }
    explicit operator bool() const { return op || action; }
};

// Subclasses add items and override the hooks, and in the hooks they can add further items based
// on what came back. Items run in the order they were added.
class LMActionPlus : public LKAction, public LKActionDelegate {
public:
    explicit LMActionPlus(std::weak_ptr<LKActionDelegate> delegate = {});
    ~LMActionPlus() override;
    std::string className() const override { return "LMActionPlus"; }

    // Null is ignored in the add methods. Adding does not start anything: a new item waits until
    // start() or until the current item ends.
    void addOp(const std::shared_ptr<LMOperation>& op);
    void addOpWithDelay(const std::shared_ptr<LMOperation>& op, double seconds);
    void removeOp(const std::shared_ptr<LMOperation>& op);
    void addAction(const std::shared_ptr<LKAction>& action);
    void addActionWithDelay(const std::shared_ptr<LKAction>& action, double seconds);
    void removeAction(const std::shared_ptr<LKAction>& action);

    void start() override;
    void cleanup() override;
    // Reflects the items added so far, so the answer can change from false to true while the
    // action is being filled or run.
    bool isNetworkConnectionRequired() const override { return m_networkConnectivityRequired; }

    // Hooks.
    virtual bool operationIsAllowedToFail(const std::shared_ptr<LMOperation>&) { return false; }
    // Like the operation hook above, this is asked when an item is added, to settle the network
    // need, and again when it fails. Both answers should agree.
    virtual bool actionIsAllowedToFail(const std::shared_ptr<LKAction>&) { return false; }
    // Called after the finished item has left the list and before the next one starts. An override
    // that does not call the base version gives up automatic chaining for that result.
    virtual void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result);
    // The hook for sub-action results. Overriding actionDidFinishWithResult() instead would bypass
    // the step that frees the slot and starts the next item.
    virtual void doActionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result);
    // Reports output.
    virtual void reportResult() { LKAction::reportResult(m_output); }
    using LKAction::reportResult;

    // Sub-actions report here.
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

    // The target of the current operation.
    void operationDidFinishWithResult(std::any output);
    void operationOrActionDidFinishWithResult(const LMActionItem& item, const std::any& result);

    // Becomes true when an operation of this sequence is first seen executing. Running sub-actions
    // do not set it.
    bool hasStarted() const { return m_hasStarted.load(); }
    bool autochainResults() const { return m_autochainResults; }
    // Off by default; the output is then whatever setOutput() stored, or empty.
    void setAutochainResults(bool chain) { m_autochainResults = chain; }
    const std::any& output() const { return m_output; }
    void setOutput(std::any output) { m_output = std::move(output); }
    std::shared_ptr<LMOperation> currentOp() const { return m_current.op; }
    std::shared_ptr<LKAction> currentAction() const { return m_current.action; }
    // Nothing while an item runs, else the first waiting item.
    LMActionItem nextOpOrAction() const;

protected:
    void startOpOrAction(const LMActionItem& item);
    void startOp(const std::shared_ptr<LMOperation>& op);
    void startAction(const std::shared_ptr<LKAction>& action);
    void startNextOpOrAction();
    void cleanupCurrentOpOrAction();
    void stopObservingCurrentOp();

private:
    void addItem(const LMActionItem& item);
    void removeItem(const void* key);

    std::vector<LMActionItem> m_opsAndActions;
    // A copy of the front list entry while it runs, and empty between items and during a delay.
    LMActionItem m_current;
    // Seconds to wait, by item key; an entry is erased together with its item.
    std::map<const void*, double> m_delays;
    std::any m_output;
    bool m_networkConnectivityRequired = false;
    bool m_autochainResults = false;
    // Atomic because the observer sets it on the queue thread while others may read it.
    std::atomic<bool> m_hasStarted{false};
    std::mutex m_observeLock; // taken on the action's thread and on the queue thread that runs the first operation
    // This flag and the two fields after it are guarded by m_observeLock.
    bool m_observingCurrentOp = false;
    std::shared_ptr<LMOperation> m_observedOp;
    platform::KeyValueObservable::ObserverId m_observerId = 0;
};

class LMConcurrentFetchAction : public LKAction, public LKActionDelegate {
public:
    explicit LMConcurrentFetchAction(std::weak_ptr<LKActionDelegate> delegate = {});
    ~LMConcurrentFetchAction() override;
    std::string className() const override { return "LMConcurrentFetchAction"; }

    // Keys need not be unique for the action to finish, but a later result replaces an earlier one
    // under the same key.
    void addOpForKey(const std::shared_ptr<LMOperation>& op, const std::string& key);
    void addActionForKey(const std::shared_ptr<LKAction>& action, const std::string& key);
    void start() override;
    void cleanup() override;

    void operationDidFinishWithResult(std::shared_ptr<LMOperation> op, std::any output);
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;
    void opOrActionFinishedWithResult(const void* item, const std::string& key, const std::any& result);

    const std::map<std::string, std::any>& output() const { return m_output; }

private:
    // The items that have not ended yet; the action is complete when this becomes empty.
    std::vector<LMActionItem> m_opsAndActions;
    // Fills up as items end, so before the report it holds only part of the results.
    std::map<std::string, std::any> m_output;
};

// One database read of nimbos, reported as it comes.
class LMActionDatabase : public LKAction {
public:
    LMActionDatabase(std::weak_ptr<LKActionDelegate> delegate, std::int32_t opCode);
    ~LMActionDatabase() override;
    std::string className() const override { return "LMActionDatabase"; }
    void start() override;
    void cleanup() override;
    void dbOperationFinishedWithResult(std::any output);
    const std::shared_ptr<LMDBOpGetHappenings>& dbOp() const { return m_dbOp; }

private:
    // Null after the read has ended or been cleaned up.
    std::shared_ptr<LMDBOpGetHappenings> m_dbOp;
};
