#pragma once

// Detection of every trained model in a frame through the model detector, for
// tests, benchmarks and the command-line tools.

#include <vector>

#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldetector.h"

namespace orvanta::vision::tracking::testsupport {

class AllModels : public DetectionPredicate {
public:
    bool operator()(const std::shared_ptr<ModelMetaData>&) const override { return true; }
};

// Every verified detection of the frame, in the order the detectors report
// them (at most one per model unless the options ask for several).
std::vector<DetectionResult> detectAll(VisualTrackingModelDetector& detector,
                                       const VisualTrackingModelDatabase& database, const Frame& frame,
                                       const Camera& camera, const DetectionOptions& options = DetectionOptions());

} // namespace orvanta::vision::tracking::testsupport
