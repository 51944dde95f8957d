/*
 * Binds the two-stage matcher to a FlannDatabase for histogram features. Each frame feature is
 * converted to a point tagged with its image level and a polarity key, and runs of such points are
 * then looked up in the database. The matches are appended to one shared result vector.
 * setDatabase must have been called before a lookup, since the lookup goes through that pointer.
 */
#include "vision/visualtracking/flanndatabase/flanndatabasematcher.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "vision/visualtracking/matching/detectionthresholds.h"

namespace orvanta::vision::tracking {

FlannDatabaseMatcher::FlannDatabaseMatcher(unsigned maxNumLevels, float minimumSimilarity, float checksFactor)
    : TwoStageMatcher(std::make_shared<FlannSingleModelMatcher>(tracking::similarityThreshold(minimumSimilarity)),
                      maxNumLevels),
      m_threshold(tracking::similarityThreshold(minimumSimilarity)), m_checksFactor(checksFactor) {
    // NaN compares false with everything, so the sign test alone would let it through.
    if (std::isnan(checksFactor) || checksFactor < 0.0f)
        throw std::invalid_argument("Invalid checks factor");
}

HistogramFeaturePointWithImageId FlannDatabaseMatcher::convert(const HistImageFeature& f, uint8_t imageLevel) const {
    HistogramFeaturePointWithImageId p;
    p.descriptor = f.feature;
    // Flips the lowest bit: darkCorner 1 gives key 0, and 0 gives key 1.
    p.polarityKey = f.darkCorner ^ 1u;
    p.position[0] = f.position[0];
    p.position[1] = f.position[1];
    p.orientation = f.orientation;
    p.darkCorner = f.darkCorner;
    p.imageLevel = imageLevel;
    return p;
}

void FlannDatabaseMatcher::lookupDatabase(const LookupRun<HistogramFeaturePointWithImageId>* runs, size_t count,
                                          std::vector<HIPMatchResult>& results, unsigned, unsigned pictureLimit) {
    // Above the average squared norm no stored descriptor can be near enough:
    // the first stage then finds nothing instead of failing.
    const uint16_t firstStage = static_cast<uint16_t>(std::min<uint32_t>(m_threshold, HIST_AVERAGE_NORM_SQUARED));
    for (const LookupRun<HistogramFeaturePointWithImageId>* run = runs; run != runs + count; ++run) {
        const size_t first = results.size();
        // The first point's polarity stands for the whole run, so a run must be non-empty and of
        // one polarity.
        m_flannDatabase->lookupMany(run->begin->darkCorner, run->begin, run->end, run->startIndex, results, firstStage,
                                    m_checksFactor);
        if (pictureLimit > 0)
            dropSharedFeatures(results, first, run->startIndex, static_cast<unsigned>(run->end - run->begin),
                               pictureLimit, m_sharedCount);
    }
}

} // namespace orvanta::vision::tracking
