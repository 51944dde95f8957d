#pragma once

// Single-frame detection of histogram models (OSID or HOG) matched model by
// model, without a database: each model's features against the frame's, then
// the detection core. OSID models are always detected this way.

#include <memory>
#include <vector>

#include "vision/visualtracking/features/imagepyramid.h"
#include "vision/visualtracking/matching/histmatchers.h"
#include "vision/visualtracking/matching/modeldetectioncore.h"
#include "vision/visualtracking/features/fast9.h"

namespace orvanta::vision::tracking {

// Extractor of a histogram feature type; std::invalid_argument for others.
const PointFeatureExtractor<HistogramFeature>& histogramExtractorFor(int featureType);

// The first-stage similarity threshold of a minimum similarity in [0, 1]:
// the similarity times 65535, truncated. Throws std::invalid_argument "Invalid
// minimum similarity" for NaN or a negative value; above 1 counts as 1.
uint16_t similarityThreshold(float minimumSimilarity);

class HistModelFrameDetector {
public:
    // With a scheduler, verification rectifies SE3 detections on its GL thread.
    HistModelFrameDetector(int featureType, unsigned levels, const DetectionOptions& options = DetectionOptions(),
                           float minimumSimilarity = 0.85f, Scheduler* scheduler = nullptr);

    // Frees the GL objects of the GPU rectification; call where the GL context is current.
    void releaseGPUResources() { m_core.releaseGPUResources(); }

    // The model must have this detector's feature type.
    void addModel(const std::shared_ptr<const HistWorldModel>& model);

    std::vector<DetectionResult> detect(const Frame& frame, const Camera& camera);

    const std::vector<std::vector<HistImageFeature>>& levelFeatures() const { return m_features; }

private:
    struct Entry {
        std::shared_ptr<const HistWorldModel> model;
        std::shared_ptr<IndexedHistModel> record;
    };

    int m_featureType;
    DetectionOptions m_options;
    unsigned m_levels;
    FlannSingleModelMatcher m_matcher;
    ModelDetectionCore m_core;
    ImagePyramid m_pyramid;
    Fast9FeatureDetector m_fast;
    std::vector<Entry> m_models;
    std::vector<std::vector<HistImageFeature>> m_features;
};

} // namespace orvanta::vision::tracking
