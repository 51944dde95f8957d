/*
 * Finds histogram models in one camera frame. The frame's features are extracted once, then the
 * models are matched against them in the order they were added. For each model the matcher passes
 * its matches to a fresh second-stage object, and all of these share one result collector. The
 * pyramid, the feature lists and the matcher's current model are members that a detect call
 * overwrites, so calls on one detector must not overlap.
 */
#include "vision/visualtracking/matching/histframedetector.h"

#include <cmath>
#include <climits>
#include <stdexcept>

#include "vision/visualtracking/matching/detectionthresholds.h"
#include "vision/visualtracking/matching/framedetection.h"

namespace orvanta::vision::tracking {

const PointFeatureExtractor<HistogramFeature>& histogramExtractorFor(int featureType) {
    static const OSIDFeatureExtractor osid;
    static const HOGFeatureExtractor hog;
    if (featureType == kFeatureTypeOSID)
        return osid;
    if (featureType == kFeatureTypeHOG)
        return hog;
    throw std::invalid_argument("Not a histogram feature type");
}

uint16_t similarityThreshold(float minimumSimilarity) {
    // NaN needs its own test because it compares false with 0.
    if (std::isnan(minimumSimilarity) || minimumSimilarity < 0.0f)
        throw std::invalid_argument("Invalid minimum similarity");
    const float clamped = std::min(minimumSimilarity, 1.0f);
    // The default 0.85 gives 55704.75, stored as 55704.
    return static_cast<uint16_t>(static_cast<int>(clamped * 65535.0f));
}

HistModelFrameDetector::HistModelFrameDetector(int featureType, unsigned levels, const DetectionOptions& options,
                                               float minimumSimilarity, Scheduler* scheduler)
    : m_featureType(featureType), m_options(options), m_levels(levels),
      m_matcher(similarityThreshold(minimumSimilarity)), m_core(scheduler),
      m_fast(options.fastThreshold, options.targetCornerCount) {
    // Called only for its exception, so that an unsupported feature type fails at construction and
    // not in the first detect call.
    histogramExtractorFor(featureType);
    if (levels == 0)
        throw std::runtime_error("at least one pyramid level must be used");
}

void HistModelFrameDetector::addModel(const std::shared_ptr<const HistWorldModel>& model) {
    if (!model || model->featureType() != m_featureType)
        throw std::invalid_argument("Model has another feature type");
    // The record borrows the model's descriptor arrays, so the entry keeps the shared pointer
    // beside it to hold them alive.
    m_models.push_back(Entry{model, makeStandaloneRecord(*model)});
}

std::vector<DetectionResult> HistModelFrameDetector::detect(const Frame& frame, const Camera& camera) {
    const unsigned firstLevel =
        extractFrameFeatures(frame, camera, m_options, m_pyramid, m_fast, histogramExtractorFor(m_featureType),
                             m_levels, UINT_MAX, m_features);
    DetectionCollector collector;
    if (m_options.minLevels == 0 || m_options.minLevels > m_levels)
        throw std::runtime_error("minLevels should not be greater than m_maxNumLevels or 0");
    ScaleOffset offset;
    makeScaleOffset(offset, {frame.width, frame.height}, m_options.scaleMode);
    const LevelFeatureProvider<HistogramFeature> provider(m_features, firstLevel,
                                                          ScaleOption{offset.scaleOffset, uint32_t(offset.scaleMode)});
    const FrameInfo info{frame, camera};
    for (const Entry& entry : m_models) {
        const auto model = std::const_pointer_cast<HistWorldModel>(entry.model);
        SecondStageDetection second(m_core, model, detectionViewOf(entry.model->modelData(), m_featureType), info,
                                    firstLevel, collector, m_options, m_pyramid);
        m_matcher.setModel(*entry.record);
        const unsigned minLevels = m_options.minLevels;
        m_matcher.match(provider, second, minLevels);
        // A stop ends the whole loop: models added later are not matched in this frame, which
        // makes the order of addModel calls matter.
        if (second.stop)
            break;
    }
    return collector.results;
}

} // namespace orvanta::vision::tracking
