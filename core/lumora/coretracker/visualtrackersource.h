#pragma once

// What the core tracker needs of the visual tracker: frames and sensor input in, tracked models with their poses
// out. The engine's tracker is one source; tests script the results through another.

#include "vision/visualtracking/types/visualtrackertypes.h"
#include "vision/visualtracking/types/worldimagecorrespondence.h"

#include <vector>

namespace orvanta::lumora {

class VisualTrackerSource {
public:
    virtual ~VisualTrackerSource() = default;
    virtual void setImage(const vision::tracking::Frame& frame, double time) = 0;
    virtual void setGyro(const double* rotationRate, double time) = 0;
    virtual void setAcceleration(const double* acceleration, double time) = 0;
    virtual void processFrame(double time) = 0;
    virtual std::vector<vision::tracking::TrackingResult> getTrackingResults() const = 0;
    // The matches that carried the model's pose in the last processed frame (none by default).
    virtual std::vector<vision::tracking::WorldImageCorrespondence>
    getInliers(const vision::tracking::TrackableModel* /*model*/) const {
        return {};
    }
    virtual void reset() = 0;
    // Where detection requests go (server-side matching, the host's own detector); a source without detection
    // ignores them.
    virtual void setServerDetectionRequestHandler(vision::tracking::ServerDetectionRequestHandler*) {}
    virtual void setNativeDetectionRequestHandler(vision::tracking::NativeDetectionRequestHandler*) {}
};

} // namespace orvanta::lumora
