#include "vision/visualtracking/flanndatabase/flanndatabasematcher.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "vision/visualtracking/matching/detectionthresholds.h"
#include "vision/visualtracking/matching/framedetection.h"
#include "vision/visualtracking/matching/histframedetector.h"

namespace orvanta::vision::tracking {

FlannDatabaseMatcher::FlannDatabaseMatcher(unsigned maxNumLevels, float minimumSimilarity, float checksFactor)
    : TwoStageMatcher(std::make_shared<FlannSingleModelMatcher>(tracking::similarityThreshold(minimumSimilarity)),
                      maxNumLevels),
      m_threshold(tracking::similarityThreshold(minimumSimilarity)), m_checksFactor(checksFactor) {
    if (std::isnan(checksFactor) || checksFactor < 0.0f)
        throw std::invalid_argument("Invalid checks factor");
}

HistogramFeaturePointWithImageId FlannDatabaseMatcher::convert(const HistImageFeature& f, uint8_t imageLevel) const {
    HistogramFeaturePointWithImageId p;
    p.descriptor = f.feature;
    p.polarityKey = f.darkCorner ^ 1u;
    p.position[0] = f.position[0];
    p.position[1] = f.position[1];
    p.orientation = f.orientation;
    p.darkCorner = f.darkCorner;
    p.imageLevel = imageLevel;
    return p;
}

void FlannDatabaseMatcher::lookupDatabase(const HistogramFeaturePointWithImageId* begin,
                                          const HistogramFeaturePointWithImageId* end, unsigned startIndex) {
    // Above the average squared norm no stored descriptor can be near enough:
    // the first stage then finds nothing instead of failing.
    const uint16_t firstStage = static_cast<uint16_t>(std::min<uint32_t>(m_threshold, HIST_AVERAGE_NORM_SQUARED));
    m_flannDatabase->lookupMany(begin->darkCorner, begin, end, startIndex, m_workspace.results, firstStage,
                                m_checksFactor);
}

HistDatabaseFrameDetector::HistDatabaseFrameDetector(FlannDatabase& database, unsigned levels,
                                                     const DetectionOptions& options, float minimumSimilarity,
                                                     float checksFactor, Scheduler* scheduler)
    : m_options(options), m_levels(levels), m_matcher(levels, minimumSimilarity, checksFactor), m_core(scheduler),
      m_fast(options.fastThreshold, options.targetCornerCount) {
    m_matcher.setDatabase(database);
}

std::vector<DetectionResult> HistDatabaseFrameDetector::detect(const Frame& frame, const Camera& camera) {
    const unsigned firstLevel =
        extractFrameFeatures(frame, camera, m_options, m_pyramid, m_fast, m_extractor, m_levels, UINT_MAX, m_features);
    DetectionCollector collector;
    if (m_matcher.isDatabaseEmpty())
        return collector.results;
    ScaleOffset offset;
    makeScaleOffset(offset, {frame.width, frame.height}, m_options.scaleMode);
    const LevelFeatureProvider<HistogramFeature> provider(m_features, firstLevel,
                                                          ScaleOption{offset.scaleOffset, uint32_t(offset.scaleMode)});
    const FrameInfo info{frame, camera};
    DatabaseMatchesProcessor<HistogramFeature> processor(
        m_core, info, firstLevel, m_options, provider, m_pyramid, collector, [](const VisualTrackingModel& model) {
            const auto& record = static_cast<const IndexedHistModel&>(model);
            return detectionViewOf(record.modelData(), record.featureType());
        });
    m_matcher.match(provider, processor, AllModels(), m_options.minLevels);
    return collector.results;
}

} // namespace orvanta::vision::tracking
