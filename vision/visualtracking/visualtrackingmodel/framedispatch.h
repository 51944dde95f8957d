#pragma once

// Shares one frame stream among several detectors while reading it once: the
// frames some detector has not yet seen stay in a window, the detector
// furthest behind takes the next turn, frame numbers in results become stream
// numbers, and the caller hears when every detector is done with a frame.

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "vision/visualtracking/types/detectionoptions.h"
#include "vision/visualtracking/types/visualtrackertypes.h"

namespace orvanta::vision::tracking {

class FrameBatchingDetector;
class VisualTrackingModelDatabase;

class FrameDispatchWorker : public FrameProvider, public DetectionResultsCallback {
public:
    void processAllFrames(FrameProvider& source, DetectionResultsCallback& results,
                          const std::vector<FrameBatchingDetector*>& detectors, const DetectionPredicate& predicate,
                          const DetectionOptions& options);

    // Towards the detector whose turn it is.
    std::shared_ptr<FrameInfo> next() override;
    bool detectionFound(const DetectionResult& result, const PointFeatureMatch* inliersBegin,
                        const PointFeatureMatch* inliersEnd) override;
    void doneFrame(unsigned frameIndex) override;

private:
    bool fetch();
    void finish();

    std::vector<std::pair<FrameBatchingDetector*, unsigned>> m_detectors;
    FrameProvider* m_source = nullptr;
    DetectionResultsCallback* m_results = nullptr;
    std::deque<std::shared_ptr<FrameInfo>> m_activeFrames;
    bool m_sourceExhausted = false;
    unsigned m_idOfFirstActiveFrame = 0;
    unsigned m_currentDetector = 0;
    unsigned m_framesHandedOut = 0;
};

class FrameDispatch {
public:
    FrameDispatch() : m_worker(std::make_unique<FrameDispatchWorker>()) {}

    // Not owned.
    void addDetector(FrameBatchingDetector* detector) { m_detectors.push_back(detector); }

    // Binds every detector to the database, then runs the stream through them.
    void processAllFrames(FrameProvider& source, DetectionResultsCallback& results,
                          const VisualTrackingModelDatabase& database, const DetectionPredicate& predicate,
                          const DetectionOptions& options);

private:
    std::vector<FrameBatchingDetector*> m_detectors;
    std::unique_ptr<FrameDispatchWorker> m_worker;
};

} // namespace orvanta::vision::tracking
