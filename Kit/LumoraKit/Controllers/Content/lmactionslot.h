#pragma once
// A screen's request slots: each holds the one running request of its kind, or nothing.

#include <memory>

#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"

// Cancels and empties the slot.
inline void cancelActionSlot(std::shared_ptr<LKAction>& slot) {
    if (slot)
        slot->cancel();
    slot.reset();
}

// Cancels what the slot held, puts the action in it and starts it on the manager. A null action only empties the
// slot; a missing manager starts nothing and the slot keeps the request as pending.
inline void startActionInSlot(std::shared_ptr<LKAction>& slot, std::shared_ptr<LKAction> action,
                              const std::shared_ptr<LKDataManager>& manager) {
    cancelActionSlot(slot);
    slot = std::move(action);
    if (slot && manager)
        manager->startAction(slot);
}
