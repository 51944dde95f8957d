#pragma once

// Matching camera features with 128-byte histogram descriptors (OSID, HOG)
// against one histogram model: every image feature against every model
// feature of the same polarity, by the 16-bit dot product of the two
// histograms.

#include <cstdint>
#include <vector>

#include "vision/visualtracking/common/histogramfeature.h"
#include "vision/visualtracking/matching/detectionscore.h"
#include "vision/visualtracking/matching/histworldmodel.h"
#include "vision/visualtracking/matching/pyramidlevelmatcher.h"

namespace orvanta::vision::tracking {

using HistImageFeature = PointFeature<HistogramFeature>;

// What the detection core reads of a histogram model.
inline DetectionModelView detectionViewOf(const HistModelData& data, int featureType) {
    return DetectionModelView{&data.commonData, &data.bins, featureType};
}

class FlannSingleModelMatcher : public PyramidLevelMatcher<IndexedHistModel, HistogramFeature> {
public:
    // Pairs whose similarity does not exceed threshold are not matches.
    explicit FlannSingleModelMatcher(uint16_t threshold) : m_threshold(threshold) {}

    void matchLevel(ContiguousRange<const HistImageFeature> features, const IndexedHistModel& model,
                    std::vector<PointFeatureMatch>& out, unsigned level, const ScaleOption& option) override;

    uint16_t threshold() const { return m_threshold; }

private:
    uint16_t m_threshold;
};

// The descriptor extractors of the histogram detectors: the pixels the
// descriptor needs on every side, and the descriptor at scale 1.
class OSIDFeatureExtractor : public PointFeatureExtractor<HistogramFeature> {
public:
    void extract(HistogramFeature& out, const int point[2], float orientation,
                 const imageprocessing::ViewF<8>& image) const override;
    unsigned borderSize() const override { return 11; }
};

class HOGFeatureExtractor : public PointFeatureExtractor<HistogramFeature> {
public:
    void extract(HistogramFeature& out, const int point[2], float orientation,
                 const imageprocessing::ViewF<8>& image) const override;
    unsigned borderSize() const override { return 13; }
};

// A record of a model that lives outside any database: its block pointers
// are the model's own descriptor arrays, so the model must outlive it.
std::shared_ptr<IndexedHistModel> makeStandaloneRecord(const HistWorldModel& model);

// Extractor of a histogram feature type; std::invalid_argument for others.
const PointFeatureExtractor<HistogramFeature>& histogramExtractorFor(int featureType);

// The first-stage similarity threshold of a minimum similarity in [0, 1]:
// the similarity times 65535, truncated. Throws std::invalid_argument "Invalid
// minimum similarity" for NaN or a negative value; above 1 counts as 1.
uint16_t similarityThreshold(float minimumSimilarity);

// Matches frames against histogram world models of a plain list, one model
// at a time: the model's descriptors as a standalone record, matched like a
// database candidate's.
class HistWorldModelMatcher : public PointFeatureModelMatcher<HistWorldModel, HistogramFeature> {
public:
    // Pairs whose similarity does not exceed the threshold of minimumSimilarity are not matches.
    explicit HistWorldModelMatcher(float minimumSimilarity) : m_matcher(similarityThreshold(minimumSimilarity)) {}

    void setModel(const HistWorldModel* model) override;
    void match(const PointFeatureProvider<HistogramFeature>& provider, MatchesCallback& callback,
               const unsigned& minLevels) override {
        if (m_record)
            m_matcher.match(provider, callback, minLevels);
    }

private:
    FlannSingleModelMatcher m_matcher;
    std::shared_ptr<IndexedHistModel> m_record;
};

} // namespace orvanta::vision::tracking
