#pragma once
// What the create flow's placement and details steps use of the rest of the kit: where actions run, the tracker,
// the user, the overlay that replaced a local one. Main thread only.

#include <functional>
#include <memory>

#include "Kit/shared/LMTracker/Models/lkoverlay.h"

class LKAction;
class LKDataManager;
class LKUser;
class LMPlacementTracker;

// What the creation steps use of the kit. Every member left empty falls back to the shared data manager's.
struct LMAddNimboServices {
    std::shared_ptr<LKDataManager> dataManager;
    // The tracker the steps place the overlay with; the data manager's bridge Tracker when unset.
    std::shared_ptr<LMPlacementTracker> tracker;
    // Starts an action and answers it started (or null when it could not be).
    std::function<std::shared_ptr<LKAction>(const std::shared_ptr<LKAction>&)> startAction;
    // The local user (a guest too), none when there is none.
    std::function<std::shared_ptr<LKUser>()> registeredUser;
    // The uploaded overlay that replaced a local one, else the overlay itself.
    std::function<std::shared_ptr<LKOverlay>(const std::shared_ptr<LKOverlay>&)> replacementForOverlay;

    // The fallbacks filled in.
    LMAddNimboServices resolved() const;
};
