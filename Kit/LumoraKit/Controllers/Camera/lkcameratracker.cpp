/*
 * Yields a camera tracker when the given stores are, by runtime type, the bridge Tracker, and null
 * otherwise; two calls go past the bridge to its core tracker, whose type is included here.
 */
#include "Kit/LumoraKit/Controllers/Camera/lkcameratracker.h"

#include "core/lumora/coretracker/tracker.h"

std::shared_ptr<LKBridgeCameraTracker>
LKBridgeCameraTracker::fromContentStores(const std::shared_ptr<LMTrackerContentStores>& stores) {
    auto tracker = std::dynamic_pointer_cast<Tracker>(stores);
    return tracker ? std::make_shared<LKBridgeCameraTracker>(std::move(tracker)) : nullptr;
}

void LKBridgeCameraTracker::cleanUpAugmentationsIfNoActiveModel() {
    m_tracker->coreTracker().cleanUpAugmentationsIfNoActiveModel();
}

void LKBridgeCameraTracker::stopDetachedNimbo() { m_tracker->coreTracker().stopDetachedNimbo(); }
