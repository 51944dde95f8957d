/*
 * Builds the bridge Tracker for a data manager and gets it back out of one. The maker installed by
 * makersWithTracker calls makeTrackerForDataManager, which retries until the Tracker can be
 * created or the deadline passes. trackerOfDataManager then casts the manager's engine, giving
 * null for an engine of another type.
 */
#include "Kit/shared/LMTracker/Tracker/trackermaker.h"

#include <chrono>
#include <thread>

#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "platform/foundation/error.h"

std::shared_ptr<LMTrackerContentStores> makeTrackerForDataManager(const std::string& diskPath, bool clear,
                                                                  double waitSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
    for (;;) {
        try {
            auto tracker = std::make_shared<Tracker>(diskPath, clear);
            // Frames the phone cannot place go to the matching server only when the service offers matching.
            tracker->setServerSideMatching(LMGlobalOptions::sharedOptions().serverSideMatchingEnabled());
            return tracker;
        } catch (const platform::Exception& e) {
            // Only this error is worth waiting out; others are rethrown at once. The deadline is
            // checked after an attempt, so even a wait of 0 tries once.
            if (e.name() != "TrackerCreationFailure" || std::chrono::steady_clock::now() >= deadline)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

LKDataManagerMakers makersWithTracker(LKDataManagerMakers makers) {
    makers.tracker = [](const std::string& diskPath, bool clear) { return makeTrackerForDataManager(diskPath, clear); };
    return makers;
}

std::shared_ptr<Tracker> trackerOfDataManager(const LKDataManager& manager) {
    return std::dynamic_pointer_cast<Tracker>(manager.tracker());
}
