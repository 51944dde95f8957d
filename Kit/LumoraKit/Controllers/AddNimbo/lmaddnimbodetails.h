#pragma once
// The record of the nimbo being made, handed by reference from the overlay library through capture and placement
// to the details step, and what those steps use of the rest of the kit: where actions run, the tracker, the user,
// the overlay that replaced a local one. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/Models/lklocation.h"
#include "Kit/shared/LMTracker/Models/lkoverlay.h"
#include "Kit/shared/LMTracker/Models/lmnimbo.h"
#include "platform/ui/graphics.h"

class LKAction;
class LKDataManager;
class LKUser;
class LMPlacementTracker;

class LMAddNimboDetails {
public:
    // Set by the overlay library; the placement step reads and writes it as its accessory.
    std::shared_ptr<LKOverlay> overlay;
    // Typed on the details step.
    std::string name;
    // Set at finish: none without a channel.
    std::optional<std::string> channelId;
    // Cleared at each capture; set once the trigger picture is uploaded.
    std::optional<std::string> triggerId;
    // Where the picture was captured, when the user allowed it.
    std::optional<LKLocation> location;
    // The overlay's anchor points in the trained picture's server units, set by the placement step.
    std::vector<LKPoint3D> anchorpoints;
    // The training picture the capture step got from the tracker.
    std::shared_ptr<platform::ui::Image> trainingImage;
    // 0 private, 1 public.
    std::int32_t privacy = 0;
};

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
