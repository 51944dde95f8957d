/*
 * Finds which stored HIP descriptors resemble a frame's features, in the two stages the database
 * matcher runs. For the first stage it converts image features to lookup points, queries the
 * database by descriptor index and can drop features that match too many pictures. For the second,
 * matchLevel compares one level's features with a single model's descriptors, bin by bin, and
 * appends the matches in a fixed order. Both stages reuse scratch buffers between calls, so
 * concurrent callers need separate ones: lookups take a workspace per worker, and a single-model
 * matcher serves one call at a time.
 */
#include "vision/visualtracking/matching/hipmatchers.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/matching/detectionthresholds.h"

namespace orvanta::vision::tracking {

// Bits needed to number n things from 0 to n - 1, found by shifting n - 1 down to zero: 16 gives
// 4, 17 gives 5, and both 0 and 1 give 0.
unsigned bitsFor(unsigned n) {
    unsigned bits = 0;
    for (unsigned v = n > 0 ? n - 1 : 0; v; v >>= 1)
        ++bits;
    return bits;
}

// Counts, for each feature of one lookup, the distinct models it matched, then erases the results
// of features above the limit. The results from first onwards must have query indices within
// features places of startIndex, as the counts are indexed by that distance. The scratch's slot
// words must be zero on entry and are zero again on return.
void dropSharedFeatures(std::vector<HIPMatchResult>& results, size_t first, unsigned startIndex, unsigned features,
                        unsigned limit, SharedFeatureCount& scratch) {
    if (results.size() - first <= limit)
        return; // no feature can match more pictures than that
    // A result's feature within the lookup.
    const auto featureOf = [startIndex](const HIPMatchResult& r) {
        // Query indices have 16 bits, so the distance is cut to 16 bits as well and survives a
        // wrap: index 2 with start 65534 gives 4.
        return static_cast<unsigned>(static_cast<uint16_t>(r.queryIndex - startIndex));
    };
    std::vector<uint64_t>& slotFeatures = scratch.slotFeatures;
    std::vector<uint32_t>& pictures = scratch.featurePictures;
    pictures.assign(features, 0);
    bool any = false;
    // A slot's bit for a feature is set the first time the feature matches it;
    // the bits are cleared again after each group of 64 features.
    for (unsigned group = 0; group < features; group += 64) {
        for (size_t k = first; k < results.size(); ++k) {
            const HIPMatchResult& r = results[k];
            // Grown before the group test below, so that the clearing loop can index the slot of
            // every result, including those skipped here.
            if (r.modelIndex >= slotFeatures.size())
                slotFeatures.resize(size_t(r.modelIndex) + 1, 0);
            // The subtraction is unsigned: feature 66 in group 64 gives bit 2, while feature 3
            // wraps to a huge value, so one comparison rejects features both before and after the
            // group.
            const unsigned bit = featureOf(r) - group;
            if (bit >= 64)
                continue;
            uint64_t& seen = slotFeatures[r.modelIndex];
            if (!(seen >> bit & 1)) {
                seen |= uint64_t(1) << bit;
                // The |= always evaluates the increment; a short-circuiting || would stop counting
                // after the first feature over the limit. With a limit of 5, the sixth picture
                // sets the flag.
                any |= ++pictures[group + bit] > limit;
            }
        }
        // Only slots that occur in the results are cleared, which keeps the cost independent of
        // the database size.
        for (size_t k = first; k < results.size(); ++k)
            slotFeatures[results[k].modelIndex] = 0;
    }
    if (any)
        results.erase(std::remove_if(results.begin() + static_cast<std::ptrdiff_t>(first), results.end(),
                                     [&](const HIPMatchResult& r) { return pictures[featureOf(r)] > limit; }),
                      results.end());
}

float viewpointBinWindow(const ScaleOption& option, const CommonModelData& data) {
    if (option.mode != 2)
        return 2.0f;
    // In mode 2 the window follows the scale offset and the model's size: offset 4 gives (4 + 0.5)
    // / 3 = 1.5, to which the size level is added.
    return static_cast<float>((double(option.offset) + 0.5) / 3.0) + computeModelSizeLevel(data);
}

// Appends to out in the order of feature, bin and descriptor. If every non-empty bin side in reach
// has band words, blocks are compared and the matches sorted afterwards; otherwise each feature is
// compared with each bin directly. The member buffers are overwritten by every call.
void HIPSingleModelMatcher::matchLevel(ContiguousRange<const HIPImageFeature> features, const WorldModelHIP& model,
                                       std::vector<PointFeatureMatch>& out, unsigned level, const ScaleOption& option) {
    const HIPModelData& hip = model.hipModelData();
    const HIPModelData::SharedData& data = model.modelData();
    const float window = viewpointBinWindow(option, data.commonData);
    const size_t numBins = std::min(hip.binDescriptors.size(), data.bins.size());
    // A bin's stored descriptors of one polarity, and how many.
    const auto sideOf = [&hip](unsigned b, bool positive) {
        const HIPBinDescriptors& descriptors = hip.binDescriptors[b];
        return positive ? std::pair(descriptors.positive, descriptors.positiveCount)
                        : std::pair(descriptors.negative, descriptors.negativeCount);
    };
    // The bins in reach of this level, and whether all of them are stored
    // band by band.
    m_bins.clear();
    bool byBand = true;
    for (size_t b = 0; b < numBins; ++b) {
        // The test is one-sided: with window 2 at level 1, a bin of scale 3 stays and one of 3.5
        // is skipped, while smaller scales always stay. Mode 0 keeps every bin, as does a bin
        // without viewpoint data.
        if (option.mode != 0 && b < data.commonData.viewpointBins.size() &&
            data.commonData.viewpointBins[b].scale - static_cast<float>(level) > window)
            continue;
        m_bins.push_back(static_cast<unsigned>(b));
        for (const bool positive : {true, false}) {
            const auto [side, count] = sideOf(static_cast<unsigned>(b), positive);
            // A single non-empty side without band words sends the whole call down the direct
            // path; empty sides have no say.
            byBand = byBand && (count == 0 || hip.bandWordsOf(side, count).words != nullptr);
        }
    }
    if (!byBand) {
        for (const HIPImageFeature& f : features) {
            for (const unsigned b : m_bins) {
                const bool positive = f.darkCorner != 0;
                const auto [side, count] = sideOf(b, positive);
                if (count == 0)
                    continue;
                DetectionMatchCallback callback(out, f.position, f.orientation,
                                                data.signedBin(b, positive).begin(), b, level);
                matchHIPFeatureArray(m_scratch, f.feature.feature, side, count, 6, callback);
            }
        }
        return;
    }
    // A block of image features is compared with a block of stored
    // descriptors at a time, so that the descriptors are read from memory
    // once per block instead of once per feature. The matches are gathered
    // per feature and handed on in the order of feature, bin and descriptor.
    // A descriptor stored under several lookup indices is compared once, and
    // its matches are handed on for each of its records.
    constexpr size_t kFeatureBlock = 32;
    constexpr unsigned kDescriptorBlock = 256;
    // Room for four features' selections.
    if (m_scratch.errors.size() < 4 * kDescriptorBlock) {
        m_scratch.errors.resize(4 * kDescriptorBlock);
        m_scratch.indices.resize(4 * kDescriptorBlock);
    }
    // Taken after the resize, which may move the storage. Each of the four queries owns 256
    // entries, enough even if every descriptor of a block passes.
    uint32_t* const indices[4] = {m_scratch.indices.data(), m_scratch.indices.data() + kDescriptorBlock,
                                  m_scratch.indices.data() + 2 * kDescriptorBlock,
                                  m_scratch.indices.data() + 3 * kDescriptorBlock};
    uint32_t* const errors[4] = {m_scratch.errors.data(), m_scratch.errors.data() + kDescriptorBlock,
                                 m_scratch.errors.data() + 2 * kDescriptorBlock,
                                 m_scratch.errors.data() + 3 * kDescriptorBlock};
    // Matches are sorted within a block only; as blocks come in ascending order, the whole output
    // is still ordered by feature. 70 features make blocks of 32, 32 and 6.
    for (size_t first = 0; first < features.size(); first += kFeatureBlock) {
        const size_t last = std::min(first + kFeatureBlock, features.size());
        m_found.clear();
        for (const bool positive : {true, false}) {
            // The block's features of this polarity, four at a time.
            m_side.clear();
            for (size_t i = first; i < last; ++i)
                if ((features[i].darkCorner != 0) == positive)
                    m_side.push_back(static_cast<uint32_t>(i - first));
            if (m_side.empty())
                continue;
            for (const unsigned b : m_bins) {
                const auto [side, count] = sideOf(b, positive);
                if (count == 0)
                    continue;
                const HIPModelData::BandRun run = hip.bandWordsOf(side, count);
                const uint64_t* words = run.words;
                const size_t stride = run.stride;
                // The matches of the run's j-th distinct descriptor, one per record.
                const auto add = [&](uint32_t feature, unsigned j, uint32_t error) {
                    // Subtracting run.first turns the record number into an index within the bin
                    // side, which is what the callback's feature array is indexed by.
                    for (const uint32_t record : hip.bandRecords(run.firstFeature + j))
                        m_found.push_back(Found{feature, b, record - run.first, error});
                };
                // run.count counts distinct descriptors, not records. 600 of them are read as
                // blocks of 256, 256 and 88.
                for (unsigned start = 0; start < run.count; start += kDescriptorBlock) {
                    const unsigned n = std::min(kDescriptorBlock, run.count - start);
                    size_t g = 0;
                    for (; g + 4 <= m_side.size(); g += 4) {
                        const HIPFeature* queries[4];
                        for (size_t j = 0; j < 4; ++j)
                            queries[j] = &features[first + m_side[g + j]].feature.feature;
                        unsigned written[4] = {0, 0, 0, 0};
                        selectHIPErrorsAtMostByBandFour(queries, words + start, stride, n, 6, indices, errors,
                                                        written);
                        // The selected indices count from the block's start, so start is added
                        // back to get the place in the run.
                        for (size_t j = 0; j < 4; ++j)
                            for (unsigned p = 0; p < written[j]; ++p)
                                add(m_side[g + j], start + indices[j][p], errors[j][p]);
                    }
                    // The one to three features left over go singly; they can share the first
                    // slice because its contents are stored before the next call.
                    for (; g < m_side.size(); ++g) {
                        const unsigned passed = selectHIPErrorsAtMostByBand(
                            features[first + m_side[g]].feature.feature, words + start, stride, n, 6, indices[0],
                            errors[0]);
                        for (unsigned p = 0; p < passed; ++p)
                            add(m_side[g], start + indices[0][p], errors[0][p]);
                    }
                }
            }
        }
        // In feature, bin and descriptor order.
        std::sort(m_found.begin(), m_found.end(), [](const Found& x, const Found& y) {
            return x.feature != y.feature ? x.feature < y.feature : x.bin != y.bin ? x.bin < y.bin : x.index < y.index;
        });
        // The inner loop advances k past one group of equal feature and bin; its first step always
        // matches head itself, so the outer loop moves on. head stays bound to the group's first
        // element while k changes.
        for (size_t k = 0; k < m_found.size();) {
            const Found& head = m_found[k];
            const HIPImageFeature& f = features[first + head.feature];
            const bool positive = f.darkCorner != 0;
            DetectionMatchCallback callback(out, f.position, f.orientation, data.signedBin(head.bin, positive).begin(),
                                            head.bin, level);
            for (; k < m_found.size() && m_found[k].feature == head.feature && m_found[k].bin == head.bin; ++k)
                callback.match(m_found[k].index, m_found[k].error);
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

void HIPDatabaseMatcher::lookupDatabase(const LookupRun<HIPFeaturePointWithImageId>* runs, size_t count,
                                        std::vector<HIPMatchResult>& results, unsigned worker, unsigned pictureLimit) {
    // The first point's index serves as the key for all runs, so they must share it, and the first
    // run must not be empty. Lookups may run concurrently, so each worker uses its own workspace;
    // prepareWorkers must have made room for this worker number.
    m_hipDatabase->lookupMany(runs->begin->index, runs, count, results, m_accessorWorkspaces[worker], 1, pictureLimit);
}

} // namespace orvanta::vision::tracking
