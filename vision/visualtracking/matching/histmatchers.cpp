/*
 * Compares the image features of a pyramid level with a model's features of the same polarity and
 * appends the pairs above the similarity threshold as matches. The model side is an
 * IndexedHistModel whose block pointers lead into the model's own descriptors, dark features first
 * and light ones after them. HistWorldModelMatcher builds such a record in setModel, and its match
 * does nothing until a model is set.
 */
#include "vision/visualtracking/matching/histmatchers.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "vision/visualtracking/features/featurepointkernels.h"
#include "vision/visualtracking/matching/featurearraymatchers.h"
#include "vision/visualtracking/matching/hipmatchkernels.h"
#include "vision/visualtracking/matching/hogdescriptor.h"
#include "vision/visualtracking/matching/osiddescriptor.h"

namespace orvanta::vision::tracking {

void FlannSingleModelMatcher::matchLevel(ContiguousRange<const HistImageFeature> features,
                                         const IndexedHistModel& model, std::vector<PointFeatureMatch>& out,
                                         unsigned level, const ScaleOption& option) {
    const HistModelData& data = model.modelData();
    const float window = viewpointBinWindow(option, data.commonData);
    const std::vector<ViewpointBin>& bins = data.commonData.viewpointBins;
    for (const HistImageFeature& f : features) {
        const int polarity = f.darkCorner ? 1 : 0;
        const uint32_t count = model.featureCount(polarity);
        if (count == 0)
            continue;
        // Points are stored dark first, so light descriptor j belongs to point featureCount(1) +
        // j. With 30 dark features, light descriptor 4 is point 34.
        const uint32_t first = polarity == 1 ? 0 : model.featureCount(1);
        const HistogramFeature* descriptors = model.blockFeatures(polarity);
        if (!descriptors)
            continue;
        DetectionMatchCallback append(out, f.position, f.orientation, data.points.data(), 0, level);
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t k = first + j;
            const unsigned bin = data.points[k].viewpointBin;
            // The difference is signed: only bins whose scale lies more than the window above the
            // level are dropped. With a window of 1, scale 3.5 is dropped at level 2 but kept at
            // level 3. Mode 0 turns the test off, and a bin index outside the table passes.
            if (option.mode != 0 && bin < bins.size() && bins[bin].scale - static_cast<float>(level) > window)
                continue;
            const int s = histogramDotProduct(descriptors[j].data, f.feature.data);
            if (s <= m_threshold)
                continue;
            append.match(k, histogramMatchError(s, m_threshold));
        }
    }
}

void OSIDFeatureExtractor::extract(HistogramFeature& out, const int point[2], float orientation,
                                   const imageprocessing::ViewF<8>& image) const {
    // The descriptor samples on every side of this pixel, so the point must lie at least
    // borderSize() pixels inside the image.
    const uint8_t* pixel = image.data() + static_cast<long>(point[1]) * image.stride() + point[0];
    computeOSIDFeature(pixel, image.stride(), orientation, 1.0f, out.data);
}

void HOGFeatureExtractor::extract(HistogramFeature& out, const int point[2], float orientation,
                                  const imageprocessing::ViewF<8>& image) const {
    const uint8_t* pixel = image.data() + static_cast<long>(point[1]) * image.stride() + point[0];
    computeHOGDescriptor(pixel, image.stride(), orientation, 1.0f, out.data);
}

std::shared_ptr<IndexedHistModel> makeStandaloneRecord(const HistWorldModel& model) {
    auto record = std::make_shared<IndexedHistModel>(model.metaData());
    assignModelData(*record, model);
    const std::vector<HistogramFeature>& descriptors = model.modelData().descriptors;
    const uint32_t dark = record->featureCount(1);
    // matchLevel indexes points and descriptors in step, so the blocks are set only when there is
    // one descriptor per point.
    if (descriptors.size() == model.modelData().points.size()) {
        record->setBlockFeatures(1, dark > 0 ? descriptors.data() : nullptr);
        // Of 100 descriptors with 40 dark ones, the light block is the 60 from index 40. An empty
        // polarity gets null, which matchLevel skips.
        record->setBlockFeatures(0, descriptors.size() > dark ? descriptors.data() + dark : nullptr);
    }
    return record;
}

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
    if (std::isnan(minimumSimilarity) || minimumSimilarity < 0.0f)
        throw std::invalid_argument("Invalid minimum similarity");
    const float clamped = std::min(minimumSimilarity, 1.0f);
    return static_cast<uint16_t>(static_cast<int>(clamped * 65535.0f));
}

void HistWorldModelMatcher::setModel(const HistWorldModel* model) {
    // This assignment releases the previous record, so the matcher must be given the new pointer
    // before the next match.
    m_record = model ? makeStandaloneRecord(*model) : nullptr;
    m_matcher.setModel(m_record.get());
}

} // namespace orvanta::vision::tracking
