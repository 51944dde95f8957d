#pragma once

// Single-frame detection against the HIP database: the frame's pyramid,
// FAST-9 corners and HIP features per level, the two-stage database match,
// and the detection core for every candidate (first-stage check, second-stage
// match against the single model, full detection). It is the glue that a
// frame-batching detector provides, for one grey frame at a time.

#include <memory>
#include <vector>

#include "vision/visualtracking/features/imagepyramid.h"
#include "vision/visualtracking/matching/hipmatchers.h"
#include "vision/visualtracking/matching/modeldetectioncore.h"
#include "vision/visualtracking/features/fast9.h"

namespace orvanta::vision::tracking {

class HIPFrameDetector {
public:
    // levels: pyramid levels matched (at most the database's); the first level
    // used is options.firstPyramidLevel. With a scheduler, verification
    // rectifies SE3 detections on its GL thread.
    HIPFrameDetector(HIPDatabase& database, unsigned levels, const DetectionOptions& options = DetectionOptions(),
                     Scheduler* scheduler = nullptr);

    // Frees the GL objects of the GPU rectification; call where the GL context is current.
    void releaseGPUResources() { m_core.releaseGPUResources(); }

    // Every verified detection of the frame (0 or more; one per model unless
    // the options ask for several).
    std::vector<DetectionResult> detect(const Frame& frame, const Camera& camera);

    // The features of the last frame, per level.
    const std::vector<std::vector<HIPImageFeature>>& levelFeatures() const { return m_features; }

private:
    HIPDatabase& m_database;
    DetectionOptions m_options;
    unsigned m_levels;
    HIPDatabaseMatcher m_matcher;
    ModelDetectionCore m_core;
    ImagePyramid m_pyramid;
    Fast9FeatureDetector m_fast;
    HIPFeatureExtractor m_extractor;
    std::vector<std::vector<HIPImageFeature>> m_features;
};

} // namespace orvanta::vision::tracking
