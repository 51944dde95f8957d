#pragma once
// Recording and sending usage and error events. Recording stores one event; sending reads every stored event,
// uploads the usage events and the error events with one call each, at the same time, and deletes exactly the
// rows that went up. Duplicate errors are counted in memory and the counts written into the stored rows first.
#include <cstdint>
#include <memory>
#include <mutex>

#include "Kit/shared/LMTracker/DataManagement/Actions/lmactionplus.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmusageoperations.h"

// The in-memory repeat counts of error events not stored again. Error recording and the send action touch them
// from different threads, so every access is under the lock.
class LMErrorEventRepeatCounts {
public:
    // True when the type is counted already (the repeat is counted, not stored); otherwise it is counted as 1.
    bool countRepeat(std::int32_t type);
    LMErrorRepeatCounts snapshot() const;
    // Takes away what a send has written; types that reach 0 are forgotten, so their next error is stored again.
    void subtract(const LMErrorRepeatCounts& written);
    std::int32_t countOf(std::int32_t type) const;
    bool empty() const;

private:
    mutable std::mutex m_mutex;
    LMErrorRepeatCounts m_counts;
};

class LMPostUsageEventAction : public LMActionPlus {
public:
    static std::shared_ptr<LMPostUsageEventAction> actionWithLoggedEventDelegate(LMLoggedEventPointer event,
                                                                                std::weak_ptr<LKActionDelegate> delegate);
    using LMActionPlus::LMActionPlus;
    std::string className() const override { return "LMPostUsageEventAction"; }
};

class LMSendUsageAction : public LKAction {
public:
    // The counts are written into the stored rows first; what was written is then taken off them.
    static std::shared_ptr<LMSendUsageAction> actionWithDelegate(std::weak_ptr<LKActionDelegate> delegate,
                                                                 std::shared_ptr<LMErrorEventRepeatCounts> counts);
    explicit LMSendUsageAction(std::weak_ptr<LKActionDelegate> delegate);
    ~LMSendUsageAction() override;
    std::string className() const override { return "LMSendUsageAction"; }
    int defaultPriority() const override { return -8; }

    void start() override;
    void cleanup() override;

    void updateErrorCountsFinished(std::any output);
    void getFromDbFinished(std::any output);
    void usageUploadFinished(std::any output);
    void errorUploadFinished(std::any output);
    void deleteUsageFinished(std::any output);
    void deleteErrorFinished(std::any output);

    const LMLoggedEvents& usageEvents() const { return m_usageEvents; }
    const LMLoggedEvents& errorEvents() const { return m_errorEvents; }
    bool usagesSent() const { return m_usagesSent; }
    bool errorsSent() const { return m_errorsSent; }

private:
    template <class M>
    void run(const std::shared_ptr<LMOperation>& op, M method);
    void reportWhenDone();

    std::shared_ptr<LMErrorEventRepeatCounts> m_counts;
    LMErrorRepeatCounts m_writtenCounts;
    std::shared_ptr<LMOperation> m_updateErrorCountsDbOp, m_getDbOp, m_usageHttpOp, m_errorHttpOp, m_deleteUsageDbOp,
        m_deleteErrorDbOp;
    LMLoggedEvents m_usageEvents, m_errorEvents;
    bool m_usagesSent = false;
    bool m_errorsSent = false;
};
