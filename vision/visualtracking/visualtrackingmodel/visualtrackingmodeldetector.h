#pragma once

// The one object through which a camera frame is searched for trained models:
// one frame-batching detector per kind of model store (HIP database, plain HIP
// list, OSID list, HOG list, histogram-feature database, in that order),
// driven through frame dispatch; detect returns the first detection of a frame.

#include <memory>
#include <vector>

#include "vision/visualtracking/types/camera.h"
#include "vision/visualtracking/types/detectionoptions.h"
#include "vision/visualtracking/types/visualtrackertypes.h"
#include "vision/visualtracking/visualtrackingmodel/framedispatch.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldatabase.h"

namespace orvanta::vision::tracking {

struct VisualTrackingModelDetectorSettings {
    int framesPerBatch = 1;
    int maxPyramidLevels = 2;
    float osidMatchThreshold = 0.85f;
    float hogMatchThreshold = 0.85f;
    float flannMatcherParameter = 1.0f;
    // Threads that share the HIP database lookups of a frame and its
    // candidates' second stages (the detection thread among them);
    // detections are those of one thread.
    unsigned workerThreads = 1;
};

class VisualTrackingModelDetectorInterface {
public:
    virtual ~VisualTrackingModelDetectorInterface() = default;
    virtual DetectionResult detect(const Frame& frame, unsigned firstPyramidLevel, const Camera& camera,
                                   const VisualTrackingModelDatabaseInterface& database,
                                   const DetectionPredicate& predicate, const DetectionOptions& options) = 0;
    virtual void detectFrames(DetectionResultsCallback& results, FrameProvider& frames,
                              const VisualTrackingModelDatabaseInterface& database, const DetectionPredicate& predicate,
                              const DetectionOptions& options) = 0;
    virtual void detectFramesWithModelList(DetectionResultsCallback& results, FrameProvider& frames,
                                           const VisualTrackingModelDatabaseInterface& database,
                                           const std::vector<ModelLookupPtr>& modelList,
                                           const DetectionPredicate& predicate, const DetectionOptions& options) = 0;
};

class FrameBatchingDetector;

// Yields its one frame once.
class SingleFrameProvider : public FrameProvider {
public:
    explicit SingleFrameProvider(std::shared_ptr<FrameInfo> frame) : m_frame(std::move(frame)) {}
    std::shared_ptr<FrameInfo> next() override { return std::move(m_frame); }

private:
    std::shared_ptr<FrameInfo> m_frame;
};

class VisualTrackingModelDetector : public VisualTrackingModelDetectorInterface {
public:
    // The scheduler (may be null) runs the detection core's GPU work.
    explicit VisualTrackingModelDetector(Scheduler* scheduler,
                                         const VisualTrackingModelDetectorSettings& settings = {});
    ~VisualTrackingModelDetector() override;
    VisualTrackingModelDetector(const VisualTrackingModelDetector&) = delete;
    VisualTrackingModelDetector& operator=(const VisualTrackingModelDetector&) = delete;

    // The first detection in the frame searched from firstPyramidLevel on
    // (whatever level the options hold); no model when nothing was found.
    DetectionResult detect(const Frame& frame, unsigned firstPyramidLevel, const Camera& camera,
                           const VisualTrackingModelDatabaseInterface& database, const DetectionPredicate& predicate,
                           const DetectionOptions& options) override;
    // The database must be a VisualTrackingModelDatabase (std::bad_cast otherwise).
    void detectFrames(DetectionResultsCallback& results, FrameProvider& frames,
                      const VisualTrackingModelDatabaseInterface& database, const DetectionPredicate& predicate,
                      const DetectionOptions& options) override;
    // Searches only the listed models, one by one; the database is not used.
    void detectFramesWithModelList(DetectionResultsCallback& results, FrameProvider& frames,
                                   const VisualTrackingModelDatabaseInterface& database,
                                   const std::vector<ModelLookupPtr>& modelList, const DetectionPredicate& predicate,
                                   const DetectionOptions& options) override;

    // Frees the detectors' GL objects on the GL thread (waiting); callable from
    // any thread, and done when the detector goes.
    void releaseGPUResources();

private:
    std::vector<std::unique_ptr<FrameBatchingDetector>> m_detectors;
    FrameDispatch m_frameDispatch;
};

} // namespace orvanta::vision::tracking
