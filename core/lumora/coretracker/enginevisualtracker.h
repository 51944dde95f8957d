#pragma once

// The engine's visual tracker as the core tracker's source of track states: recognition in a model database and
// tracking of what it finds, with the core's detection manager deciding what may be detected.

#include "core/lumora/coretracker/visualtrackersource.h"

#include <memory>

namespace orvanta::vision::tracking {
class VisualTracker;
class VisualTrackingModelDatabaseInterface;
struct VisualTrackerOptions;
} // namespace orvanta::vision::tracking

namespace orvanta::lumora {

class LumoraDetectionManager;

class EngineVisualTracker : public VisualTrackerSource {
public:
    // The database, the detection manager and the scheduler must outlive this source.
    EngineVisualTracker(const vision::tracking::Camera& camera,
                        vision::tracking::VisualTrackingModelDatabaseInterface* database,
                        LumoraDetectionManager& detectionManager, vision::tracking::Scheduler* scheduler,
                        const vision::tracking::VisualTrackerOptions& options);
    ~EngineVisualTracker() override;

    void setImage(const vision::tracking::Frame& frame, double time) override;
    void setGyro(const double* rotationRate, double time) override;
    void setAcceleration(const double* acceleration, double time) override;
    void processFrame(double time) override;
    std::vector<vision::tracking::TrackingResult> getTrackingResults() const override;
    std::vector<vision::tracking::WorldImageCorrespondence>
    getInliers(const vision::tracking::TrackableModel* model) const override;
    void reset() override;
    void setServerDetectionRequestHandler(vision::tracking::ServerDetectionRequestHandler* handler) override;
    void setNativeDetectionRequestHandler(vision::tracking::NativeDetectionRequestHandler* handler) override;

private:
    std::unique_ptr<vision::tracking::VisualTracker> m_tracker;
};

} // namespace orvanta::lumora
