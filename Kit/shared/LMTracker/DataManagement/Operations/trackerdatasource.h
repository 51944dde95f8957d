#pragma once
// What the engine asks of the data layer (the data manager answers). The tracker bridge sends the two requests on
// the main thread without waiting; hasLocalDataForOverlay is asked on the thread that adds the overlay.

#include <memory>
#include <string>

#include "Kit/shared/LMTracker/Models/lkoverlay.h"

class LMMatchRequest;

class TrackerDataSource {
public:
    virtual ~TrackerDataSource() = default;
    // Make the data of a known overlay available, at the engine's data priority (3 now, 2 normal, 1 preload).
    virtual void getDataForOverlayPriority(const std::shared_ptr<LKOverlay>& overlay, int priority) = 0;
    // Fetch an overlay the engine knows only by its id.
    virtual void getDataForIdPriority(const std::string& overlayId, int priority) = 0;
    virtual bool hasLocalDataForOverlay(const LKOverlay& overlay) = 0;
    // Match a camera frame on the matching server (the engine asks at most once a second while nothing is
    // tracked). A source that does not match drops it.
    virtual void sendMatchRequest(const std::shared_ptr<LMMatchRequest>& /*request*/) {}
};
