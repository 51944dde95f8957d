#pragma once

// The histogram instance of the two-stage database matcher: frame features
// with OSID or HOG descriptors against a FlannDatabase, and the single-frame
// detector that drives it for HOG models.

#include <memory>
#include <vector>

#include "vision/visualtracking/features/imagepyramid.h"
#include "vision/visualtracking/flanndatabase/flanndatabase.h"
#include "vision/visualtracking/matching/histmatchers.h"
#include "vision/visualtracking/matching/modeldetectioncore.h"
#include "vision/visualtracking/matching/twostagematcher.h"
#include "vision/visualtracking/features/fast9.h"

namespace orvanta::vision::tracking {

class FlannDatabaseMatcher : public TwoStageMatcher<HistogramFeature, HistogramFeaturePointWithImageId,
                                                    IndexedHistModel, IndexedHistModel, FlannSingleModelMatcher> {
public:
    // minimumSimilarity in [0, 1] (NaN or negative: std::invalid_argument;
    // above 1 counts as 1); checksFactor scales the search effort of every
    // lookup (NaN or negative: std::invalid_argument).
    FlannDatabaseMatcher(unsigned maxNumLevels, float minimumSimilarity, float checksFactor);

    void setDatabase(FlannDatabase& database) {
        m_database = &database;
        m_flannDatabase = &database;
    }
    uint16_t similarityThreshold() const { return m_threshold; }

protected:
    HistogramFeaturePointWithImageId convert(const HistImageFeature& feature, uint8_t imageLevel) const override;
    uint32_t keyOf(const HistogramFeaturePointWithImageId& point) const override { return point.polarityKey; }
    void lookupDatabase(const HistogramFeaturePointWithImageId* begin, const HistogramFeaturePointWithImageId* end,
                        unsigned startIndex) override;

private:
    uint16_t m_threshold;
    float m_checksFactor;
    FlannDatabase* m_flannDatabase = nullptr;
};

class HistDatabaseFrameDetector {
public:
    // With a scheduler, verification rectifies SE3 detections on its GL thread.
    HistDatabaseFrameDetector(FlannDatabase& database, unsigned levels,
                              const DetectionOptions& options = DetectionOptions(), float minimumSimilarity = 0.85f,
                              float checksFactor = 1.0f, Scheduler* scheduler = nullptr);

    // Frees the GL objects of the GPU rectification; call where the GL context is current.
    void releaseGPUResources() { m_core.releaseGPUResources(); }

    std::vector<DetectionResult> detect(const Frame& frame, const Camera& camera);

    const std::vector<std::vector<HistImageFeature>>& levelFeatures() const { return m_features; }

private:
    DetectionOptions m_options;
    unsigned m_levels;
    FlannDatabaseMatcher m_matcher;
    ModelDetectionCore m_core;
    ImagePyramid m_pyramid;
    Fast9FeatureDetector m_fast;
    HOGFeatureExtractor m_extractor;
    std::vector<std::vector<HistImageFeature>> m_features;
};

} // namespace orvanta::vision::tracking
