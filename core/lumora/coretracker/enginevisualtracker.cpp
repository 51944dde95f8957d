/*
 * Adapts the engine's visual tracker to the interface from which the core tracker takes its track
 * states. One engine tracker is created with the object and owned by it; images, sensor readings
 * and requests for results go straight to it with their arguments unchanged. The detection manager
 * is connected in the constructor, so it is in place before the first frame. No state is kept here
 * besides the engine tracker.
 */
#include "core/lumora/coretracker/enginevisualtracker.h"

#include "core/lumora/worldmodel/detectionmanager.h"
#include "vision/visualtracking/tracker/visualtracker.h"

namespace orvanta::lumora {

// Constructor and destructor are defined in this file because the header only declares
// VisualTracker, and unique_ptr needs the complete type to delete it.
EngineVisualTracker::EngineVisualTracker(const vision::tracking::Camera& camera,
                                         vision::tracking::VisualTrackingModelDatabaseInterface* database,
                                         LumoraDetectionManager& detectionManager,
                                         vision::tracking::Scheduler* scheduler,
                                         const vision::tracking::VisualTrackerOptions& options)
    : m_tracker(std::make_unique<vision::tracking::VisualTracker>(camera, database, &detectionManager, scheduler,
                                                                  options)) {
    // The manager is connected twice: given to the tracker above, and registered here for
    // callbacks about tracking instances.
    m_tracker->addTrackingInstanceCallback(&detectionManager);
}

// Stops and joins the detection thread before the detection manager can go.
EngineVisualTracker::~EngineVisualTracker() = default;

void EngineVisualTracker::setImage(const vision::tracking::Frame& frame, double time) { m_tracker->setImage(frame, time); }
void EngineVisualTracker::setGyro(const double* rotationRate, double time) { m_tracker->setGyro(rotationRate, time); }
void EngineVisualTracker::setAcceleration(const double* acceleration, double time) {
    m_tracker->setAcceleration(acceleration, time);
}
void EngineVisualTracker::processFrame(double time) { m_tracker->processFrame(time); }
std::vector<vision::tracking::TrackingResult> EngineVisualTracker::getTrackingResults() const {
    return m_tracker->getTrackingResults();
}
std::vector<vision::tracking::WorldImageCorrespondence>
EngineVisualTracker::getInliers(const vision::tracking::TrackableModel* model) const {
    return m_tracker->getInliers(model);
}
void EngineVisualTracker::reset() { m_tracker->reset(); }
// The handler is passed on as a raw pointer; this class neither stores nor deletes it.
void EngineVisualTracker::setServerDetectionRequestHandler(vision::tracking::ServerDetectionRequestHandler* handler) {
    m_tracker->setServerDetectionRequestHandler(handler);
}
void EngineVisualTracker::setNativeDetectionRequestHandler(vision::tracking::NativeDetectionRequestHandler* handler) {
    m_tracker->setNativeDetectionRequestHandler(handler);
}

} // namespace orvanta::lumora
