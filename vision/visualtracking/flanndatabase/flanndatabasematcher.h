#pragma once

// The histogram instance of the two-stage database matcher: frame features
// with OSID or HOG descriptors against a FlannDatabase.

#include <memory>
#include <vector>

#include "vision/visualtracking/flanndatabase/flanndatabase.h"
#include "vision/visualtracking/matching/histmatchers.h"
#include "vision/visualtracking/matching/twostagematcher.h"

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
    void lookupDatabase(const LookupRun<HistogramFeaturePointWithImageId>* runs, size_t count,
                        std::vector<HIPMatchResult>& results, unsigned worker, unsigned pictureLimit) override;

private:
    uint16_t m_threshold;
    float m_checksFactor;
    FlannDatabase* m_flannDatabase = nullptr;
    SharedFeatureCount m_sharedCount;
};

} // namespace orvanta::vision::tracking
