/*
 * Turns one grey frame into detection results: features are extracted per pyramid level, matched
 * against the whole database, and the candidates go through the detection core, which fills a
 * collector local to the call. The pyramid, features and matcher are members reused from frame to
 * frame, so one detector must not run two detect calls at once.
 */
#include "vision/visualtracking/matching/hipframedetector.h"

#include "vision/visualtracking/matching/detectionthresholds.h"
#include "vision/visualtracking/matching/framedetection.h"

namespace orvanta::vision::tracking {

HIPFrameDetector::HIPFrameDetector(HIPDatabase& database, unsigned levels, const DetectionOptions& options,
                                   Scheduler* scheduler)
    : m_database(database), m_options(options), m_levels(levels), m_matcher(levels), m_core(scheduler),
      m_fast(options.fastThreshold, options.targetCornerCount) {
    // The matcher keeps the database's address, so the database must outlive the detector.
    m_matcher.setDatabase(database);
}

std::vector<DetectionResult> HIPFrameDetector::detect(const Frame& frame, const Camera& camera) {
    // Levels too wide for HIP sampling are skipped: detection starts further down.
    const unsigned firstLevel = extractFrameFeatures(frame, camera, m_options, m_pyramid, m_fast, m_extractor, m_levels,
                                                     unsigned(kHIPMaxRowStride), m_features);
    DetectionCollector collector;
    // Checked after extraction, so levelFeatures() shows this frame's features even when there is
    // nothing to match.
    if (m_database.numModels() == 0)
        return collector.results;
    ScaleOffset offset;
    makeScaleOffset(offset, {frame.width, frame.height}, m_options.scaleMode);
    const LevelFeatureProvider<HIPFeatureWithIndex> provider(
        m_features, firstLevel, ScaleOption{offset.scaleOffset, uint32_t(offset.scaleMode)});
    const FrameInfo info{frame, camera};
    DatabaseMatchesProcessor<HIPFeatureWithIndex> processor(
        m_core, info, firstLevel, m_options, provider, m_pyramid, collector, [](const VisualTrackingModel& model) {
            return detectionViewOf(static_cast<const WorldModelHIP&>(model).modelData());
        });
    m_matcher.match(provider, processor, AllModels(), m_options.minLevels);
    return collector.results;
}

} // namespace orvanta::vision::tracking
