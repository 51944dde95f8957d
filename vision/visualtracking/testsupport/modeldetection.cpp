/*
 * Runs the detector on one frame with a predicate that accepts whatever model it is asked about,
 * and gathers the reported detections through a callback, in the order they arrive.
 */
#include "vision/visualtracking/testsupport/modeldetection.h"

namespace orvanta::vision::tracking::testsupport {

namespace {

class Collector : public DetectionResultsCallback {
public:
    bool detectionFound(const DetectionResult& result, const PointFeatureMatch*, const PointFeatureMatch*) override {
        results.push_back(result);
        return true;
    }
    std::vector<DetectionResult> results;
};

} // namespace

std::vector<DetectionResult> detectAll(VisualTrackingModelDetector& detector,
                                       const VisualTrackingModelDatabase& database, const Frame& frame,
                                       const Camera& camera, const DetectionOptions& options) {
    SingleFrameProvider provider(std::make_shared<FrameInfo>(FrameInfo{frame, camera}));
    Collector collector;
    detector.detectFrames(collector, provider, database, AllModels(), options);
    // results is a member of a local object, so a plain return would copy the vector; moving it is
    // fine because collector ends here.
    return std::move(collector.results);
}

} // namespace orvanta::vision::tracking::testsupport
