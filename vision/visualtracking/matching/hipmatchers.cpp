#include "vision/visualtracking/matching/hipmatchers.h"

#include <algorithm>
#include <stdexcept>

#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/matching/detectionthresholds.h"

namespace orvanta::vision::tracking {

unsigned bitsFor(unsigned n) {
    unsigned bits = 0;
    for (unsigned v = n > 0 ? n - 1 : 0; v; v >>= 1)
        ++bits;
    return bits;
}

float viewpointBinWindow(const ScaleOption& option, const CommonModelData& data) {
    if (option.mode != 2)
        return 2.0f;
    return static_cast<float>((double(option.offset) + 0.5) / 3.0) + computeModelSizeLevel(data);
}

void HIPSingleModelMatcher::matchLevel(ContiguousRange<const HIPImageFeature> features, const WorldModelHIP& model,
                                       std::vector<PointFeatureMatch>& out, unsigned level, const ScaleOption& option) {
    const HIPModelData& hip = model.hipModelData();
    const HIPModelData::SharedData& data = model.modelData();
    const float window = viewpointBinWindow(option, data.commonData);
    const size_t numBins = std::min(hip.binDescriptors.size(), data.bins.size());
    for (const HIPImageFeature& f : features) {
        for (size_t b = 0; b < numBins; ++b) {
            if (option.mode != 0 && b < data.commonData.viewpointBins.size() &&
                data.commonData.viewpointBins[b].scale - static_cast<float>(level) > window)
                continue;
            const bool positive = f.darkCorner != 0;
            const HIPBinDescriptors& descriptors = hip.binDescriptors[b];
            const HIPFeature* side = positive ? descriptors.positive : descriptors.negative;
            const unsigned count = positive ? descriptors.positiveCount : descriptors.negativeCount;
            if (count == 0)
                continue;
            const auto points = data.signedBin(static_cast<unsigned>(b), positive);
            DetectionMatchCallback callback(out, f.position, f.orientation, points.begin(), static_cast<unsigned>(b),
                                            level);
            if (const uint64_t* words = hip.bandWordsOf(side, count))
                matchHIPFeatureArrayByBand(m_scratch, f.feature.feature, words, hip.descriptorWords.size(), count, 6,
                                           callback);
            else
                matchHIPFeatureArray(m_scratch, f.feature.feature, side, count, 6, callback);
        }
    }
}

HIPDatabaseMatcher::HIPDatabaseMatcher(unsigned maxNumLevels)
    : TwoStageMatcher(std::make_shared<HIPSingleModelMatcher>(), maxNumLevels) {}

HIPFeaturePointWithImageId HIPDatabaseMatcher::convert(const HIPImageFeature& f, uint8_t imageLevel) const {
    HIPFeaturePointWithImageId p;
    p.descriptor = f.feature.feature;
    p.index = f.feature.index;
    p.position[0] = f.position[0];
    p.position[1] = f.position[1];
    p.orientation = f.orientation;
    p.darkCorner = f.darkCorner;
    p.imageLevel = imageLevel;
    return p;
}

void HIPDatabaseMatcher::lookupDatabase(const HIPFeaturePointWithImageId* begin, const HIPFeaturePointWithImageId* end,
                                        unsigned startIndex) {
    m_hipDatabase->lookupMany(begin->index, begin, end, startIndex, m_workspace.results, m_accessorWorkspace, 1);
}

} // namespace orvanta::vision::tracking
