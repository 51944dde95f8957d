/*
 * Owns a fixed set of frame-batching detectors and sends each search through one frame dispatch.
 * The constructor builds the detectors from the settings and registers them. Every search then
 * ends in processAllFrames, and the entry points differ only in the frames, callback, options and
 * database they pass. A single-frame search wraps its frame and goes through detectFrames, while a
 * model-list search first fills a database of its own.
 */
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldetector.h"

#include <stdexcept>
#include <typeinfo>

#include "vision/visualtracking/visualtrackingmodel/framebatchingdetector.h"

namespace orvanta::vision::tracking {

namespace {

// Keeps the first detection and wants no more.
class SingleResultCallback : public DetectionResultsCallback {
public:
    bool detectionFound(const DetectionResult& result, const PointFeatureMatch*, const PointFeatureMatch*) override {
        // A null model marks the slot as still empty, so a further call after the false below
        // cannot replace the first result.
        if (!m_result.model)
            m_result = result;
        return false;
    }
    void doneFrame(unsigned) override {}
    const DetectionResult& result() const { return m_result; }

private:
    DetectionResult m_result;
};

} // namespace

VisualTrackingModelDetector::VisualTrackingModelDetector(Scheduler* scheduler,
                                                         const VisualTrackingModelDetectorSettings& settings) {
    const unsigned batch = unsigned(settings.framesPerBatch);
    m_detectors.push_back(std::make_unique<FrameBatchingDetectorHIP>(scheduler, batch, settings.maxPyramidLevels,
                                                                     settings.workerThreads));
    m_detectors.push_back(
        std::make_unique<FrameBatchingDetectorNonDatabaseHIP>(scheduler, batch, settings.maxPyramidLevels));
    m_detectors.push_back(std::make_unique<FrameBatchingDetectorOSID>(scheduler, batch, settings.maxPyramidLevels,
                                                                      settings.osidMatchThreshold));
    m_detectors.push_back(std::make_unique<FrameBatchingDetectorHOG>(scheduler, batch, settings.maxPyramidLevels,
                                                                     settings.hogMatchThreshold));
    m_detectors.push_back(std::make_unique<FrameBatchingDetectorHOGFlann>(
        scheduler, batch, settings.maxPyramidLevels, settings.hogMatchThreshold, settings.flannMatcherParameter));
    // The dispatch gets bare pointers while m_detectors keeps ownership. m_detectors is declared
    // before m_frameDispatch, so the detectors are destroyed after it.
    for (const auto& detector : m_detectors)
        m_frameDispatch.addDetector(detector.get());
}

// Defined here because the header only forward-declares FrameBatchingDetector, and unique_ptr
// needs the complete type to delete it.
VisualTrackingModelDetector::~VisualTrackingModelDetector() = default;

void VisualTrackingModelDetector::releaseGPUResources() {
    for (const auto& detector : m_detectors)
        detector->releaseGPUResources();
}

DetectionResult VisualTrackingModelDetector::detect(const Frame& frame, unsigned firstPyramidLevel,
                                                    const Camera& camera,
                                                    const VisualTrackingModelDatabaseInterface& database,
                                                    const DetectionPredicate& predicate,
                                                    const DetectionOptions& options) {
    DetectionOptions copy = options;
    copy.firstPyramidLevel = int32_t(firstPyramidLevel);
    // The provider moves its pointer out on the first call, so the second returns null and the
    // stream ends after one frame.
    SingleFrameProvider provider(std::make_shared<FrameInfo>(FrameInfo{frame, camera}));
    SingleResultCallback callback;
    detectFrames(callback, provider, database, predicate, copy);
    return callback.result();
}

void VisualTrackingModelDetector::detectFrames(DetectionResultsCallback& results, FrameProvider& frames,
                                               const VisualTrackingModelDatabaseInterface& database,
                                               const DetectionPredicate& predicate, const DetectionOptions& options) {
    // The dispatch needs the concrete database. Casting a reference throws on a mismatch, before
    // any frame is read.
    const auto& concrete = dynamic_cast<const VisualTrackingModelDatabase&>(database);
    m_frameDispatch.processAllFrames(frames, results, concrete, predicate, options);
}

void VisualTrackingModelDetector::detectFramesWithModelList(DetectionResultsCallback& results, FrameProvider& frames,
                                                            const VisualTrackingModelDatabaseInterface&,
                                                            const std::vector<ModelLookupPtr>& modelList,
                                                            const DetectionPredicate& predicate,
                                                            const DetectionOptions& options) {
    // Built anew for each call and kept on the stack, so it lives until processAllFrames returns.
    VisualTrackingModelDatabase temporary(VisualTrackingModelDatabaseSettings{16, 2, 40, 0, 524288});
    for (const ModelLookupPtr& lookup : modelList) {
        std::shared_ptr<const VisualTrackingModel> model = lookup ? lookup->getModel() : nullptr;
        // A null handle and one whose model has been removed both end here. With a list of one
        // valid and one removed handle, the call throws before any frame is searched.
        if (!model)
            throw std::runtime_error("modelList contains an ID that is not in the database");
        // The true flag puts the model in the plain list, which is matched model by model, rather
        // than in the index.
        temporary.add(model, true);
    }
    // Reached for an empty list too, so the frames are still read and reported done without
    // detections.
    m_frameDispatch.processAllFrames(frames, results, temporary, predicate, options);
}

} // namespace orvanta::vision::tracking
