/*
 * Stores histogram descriptors in two append-only arrays, one per polarity, and answers radius
 * searches over them. Adding a model only appends; the new descriptors become visible to lookups
 * once a series carries the larger count, through updateIndexes or a newly made series. A lookup
 * copies a series' state under its mutex, searches the indexes, then compares the unindexed tail
 * directly. As a block grows, early indexes become too small for their share and are merged into
 * larger ones by swapping in a whole new series.
 */
#include "vision/visualtracking/flanndatabase/flanndatabaseblock.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

namespace {

// Reserved once: appending never moves stored descriptors, so readers may
// keep their addresses.
HistogramFeature* allocateFeatures(uint32_t capacity) {
    // A capacity of 0 still reserves one element, and the product is formed in size_t so a large
    // capacity does not wrap at 32 bits.
    const size_t bytes = std::max<size_t>(1, capacity) * sizeof(HistogramFeature);
    void* memory = std::aligned_alloc(128, bytes);
    if (!memory)
        throw std::bad_alloc();
    return static_cast<HistogramFeature*>(memory);
}

// The search effort grows slowly with index size: 100000 descriptors at factor 1 give about 6 + 70
// = 76 checks.
int checksFor(uint32_t indexSize, float checksFactor) {
    const float checks = (static_cast<float>(indexSize) * 0.00006f + 70.0f) * checksFactor;
    // 2147483520 is the largest float below 2^31. The negated test also sends NaN to INT_MAX,
    // since converting either case to int would be undefined.
    if (!(checks < 2147483520.0f))
        return INT_MAX;
    return static_cast<int>(checks);
}

} // namespace

// Both series start out empty but non-null, so a lookup on a new block simply finds nothing. The
// removal limit is 30% of capacity, e.g. 300 for 1000.
FlannDatabaseBlock::FlannDatabaseBlock(uint32_t capacity, uint32_t minIndexBatch)
    : m_features1(allocateFeatures(capacity)), m_refs1(new FeatureRef[std::max(1u, capacity)]),
      m_features0(allocateFeatures(capacity)), m_refs0(new FeatureRef[std::max(1u, capacity)]), m_capacity(capacity),
      m_removalLimit(static_cast<uint32_t>(static_cast<float>(capacity) * 0.3f)),
      m_series1(std::make_shared<IndexSeries>()), m_series0(std::make_shared<IndexSeries>()),
      m_minIndexBatch(minIndexBatch) {}

FlannDatabaseBlock::~FlannDatabaseBlock() {
    std::free(m_features1);
    std::free(m_features0);
}

bool FlannDatabaseBlock::addModelFeatures(const HistWorldModel& model, IndexedHistModel& record, uint16_t id,
                                          bool& becameFull) {
    if (!m_acceptsModels)
        return false;
    const uint32_t k1 = record.featureCount(1), k0 = record.featureCount(0);
    // Both polarities must fit before anything is written, and the sums are 64-bit so they cannot
    // wrap. The first model that does not fit closes the block, even to smaller ones later, and
    // requests one full index per polarity.
    if (uint64_t(k1) + m_size1 > m_capacity || uint64_t(k0) + m_size0 > m_capacity) {
        m_acceptsModels = false;
        becameFull = true;
        m_fullRebuild = true;
        return false;
    }
    record.setBlockOffset(1, m_size1);
    record.setBlockOffset(0, m_size0);
    const std::vector<HistogramFeature>& descriptors = model.modelData().descriptors;
    std::copy(descriptors.begin(), descriptors.begin() + k1, m_features1 + m_size1);
    std::copy(descriptors.begin() + k1, descriptors.begin() + k1 + k0, m_features0 + m_size0);

    const std::vector<SignedBin>& bins = record.modelData().bins;
    uint32_t featureId = 0;
    // featureId runs on across the polarities, matching the descriptor order: with 3 dark and 2
    // bright features, dark refs get 0 to 2 and bright refs 3 and 4. The assertion requires the
    // bins to list their features in that same order.
    for (int polarity : {1, 0}) {
        FeatureRef* refs = polarity == 1 ? m_refs1.get() + m_size1 : m_refs0.get() + m_size0;
        for (const SignedBin& bin : bins) {
            const SignedBinSide& side = polarity == 1 ? bin.positive : bin.negative;
            if (side.numFeatures == 0)
                continue;
            VISION_ASSERT(featureId == side.firstFeatureIndex);
            for (uint32_t f = 0; f < side.numFeatures; ++f, ++featureId)
                *refs++ = FeatureRef{id, static_cast<uint16_t>(featureId)};
        }
    }
    record.setBlockFeatures(1, k1 > 0 ? m_features1 + m_size1 : nullptr);
    record.setBlockFeatures(0, k0 > 0 ? m_features0 + m_size0 : nullptr);
    m_size1 += k1;
    m_size0 += k0;
    m_hasFeatures.store(true, std::memory_order_release);
    return true;
}

bool FlannDatabaseBlock::updateSeries(IndexSeries& series, int polarity) {
    const uint32_t N = size(polarity);
    uint32_t numIndexed;
    {
        ScopedLock lock(series.m_mutex);
        series.m_numFeatures = N;
        numIndexed = series.m_numIndexed;
    }
    const uint32_t n = N - numIndexed;
    // The index is built outside the lock so lookups are not held up; meanwhile they compare these
    // descriptors as part of the tail.
    if (n > m_minIndexBatch) {
        auto index = std::make_shared<IndexSeries::Index>(features(polarity) + numIndexed, n, kTrees);
        // An index is outgrown once the features from its start onward exceed twice its size: one
        // over 300 to 450 has limit 600, so N = 601 reports it.
        const uint32_t limit = numIndexed + 2 * n;
        series.m_limits.push_back(limit);
        {
            // The index, its start and the new indexed count change together; otherwise a lookup
            // could search the same range twice or miss it.
            ScopedLock lock(series.m_mutex);
            series.m_starts.push_back(numIndexed);
            series.m_indexes.push_back(std::move(index));
            series.m_numIndexed = series.m_numFeatures;
        }
        series.m_minLimit = std::min(series.m_minLimit, limit);
    }
    return N > series.m_minLimit;
}

bool FlannDatabaseBlock::updateIndexes() {
    bool stale = false;
    if (updateSeries(*series(1), 1)) {
        m_stale1 = true;
        stale = true;
    }
    if (updateSeries(*series(0), 0)) {
        m_stale0 = true;
        stale = true;
    }
    return stale;
}

// A partial rebuild keeps the leading indexes and replaces everything from the first outgrown one
// with a single index. With indexes 0 to 400 (limit 800) and 400 to 500 (limit 600) and N = 650,
// the first is shared and a new one covers 400 to 650 with limit 900.
std::shared_ptr<IndexSeries> FlannDatabaseBlock::makeIndexSeries(int polarity, bool full) const {
    const uint32_t N = size(polarity);
    auto fresh = std::make_shared<IndexSeries>();
    fresh->m_numIndexed = fresh->m_numFeatures = N;
    uint32_t u = 0;
    if (!full) {
        const std::shared_ptr<IndexSeries> old = series(polarity);
        ScopedLock lock(old->m_mutex);
        // If no index is outgrown, only the tail gets a new index.
        u = old->m_numIndexed;
        for (size_t i = 0; i < old->m_indexes.size(); ++i) {
            if (old->m_limits[i] < N) {
                u = old->m_starts[i];
                break;
            }
            fresh->m_indexes.push_back(old->m_indexes[i]);
            fresh->m_starts.push_back(old->m_starts[i]);
            fresh->m_limits.push_back(old->m_limits[i]);
            fresh->m_minLimit = std::min(fresh->m_minLimit, old->m_limits[i]);
        }
    }
    if (u != N) {
        fresh->m_indexes.push_back(std::make_shared<IndexSeries::Index>(features(polarity) + u, N - u, kTrees));
        fresh->m_starts.push_back(u);
        const uint32_t limit = u + 2 * (N - u);
        fresh->m_limits.push_back(limit);
        fresh->m_minLimit = std::min(fresh->m_minLimit, limit);
    }
    return fresh;
}

void FlannDatabaseBlock::rebuildIndexes(std::shared_ptr<IndexSeries>& oldSeries1,
                                        std::shared_ptr<IndexSeries>& oldSeries0) {
    // The new series is complete before the exchange, so lookups use the old one until then. An
    // argument whose polarity is not due is left untouched.
    if (m_stale1 || m_fullRebuild) {
        oldSeries1 = m_series1.exchange(makeIndexSeries(1, m_fullRebuild));
        m_stale1 = false;
    }
    if (m_stale0 || m_fullRebuild) {
        oldSeries0 = m_series0.exchange(makeIndexSeries(0, m_fullRebuild));
        m_stale0 = false;
    }
    m_queued = false;
    // Cleared only after both polarities have read it.
    m_fullRebuild = false;
}

// Needed after copyModelFeatures, which grows the arrays without telling any series. A lookup
// still running on a replaced series keeps it alive through its own shared pointer.
void FlannDatabaseBlock::rebuildAllIndexes() {
    m_series1.store(makeIndexSeries(1, true));
    m_series0.store(makeIndexSeries(0, true));
    m_hasFeatures.store(true, std::memory_order_release);
}

void FlannDatabaseBlock::copyModelFeatures(IndexedHistModel& record, const FlannDatabaseBlock& source) {
    const uint32_t k1 = record.featureCount(1), k0 = record.featureCount(0);
    const uint32_t o1 = m_size1, o0 = m_size0;
    VISION_ASSERT(uint64_t(o1) + k1 <= m_capacity && uint64_t(o0) + k0 <= m_capacity);
    if (k1 > 0) {
        std::copy_n(source.m_features1 + record.blockOffset(1), k1, m_features1 + o1);
        std::copy_n(source.m_refs1.get() + record.blockOffset(1), k1, m_refs1.get() + o1);
        record.setBlockFeatures(1, m_features1 + o1);
    }
    if (k0 > 0) {
        std::copy_n(source.m_features0 + record.blockOffset(0), k0, m_features0 + o0);
        std::copy_n(source.m_refs0.get() + record.blockOffset(0), k0, m_refs0.get() + o0);
        record.setBlockFeatures(0, m_features0 + o0);
    }
    m_size1 += k1;
    m_size0 += k0;
    // The record's offsets point into the source block until here, so they may change only after
    // both copies.
    record.setBlockOffset(1, o1);
    record.setBlockOffset(0, o0);
}

// Only counts: the descriptors and refs stay in place, and lookups can still return them.
bool FlannDatabaseBlock::countRemovedFeatures(const IndexedHistModel& record) {
    m_removed1 += record.featureCount(1);
    m_removed0 += record.featureCount(0);
    return m_removed1 > m_removalLimit || m_removed0 > m_removalLimit || m_needsCompaction;
}

void FlannDatabaseBlock::lookupManyInBlock(int polarity, const HistogramFeaturePointWithImageId* begin,
                                           const HistogramFeaturePointWithImageId* end, uint32_t startIndex,
                                           std::vector<HIPMatchResult>& results, uint16_t threshold,
                                           float checksFactor) const {
    VISION_ASSERT(HIST_AVERAGE_NORM_SQUARED >= threshold);
    // A higher similarity threshold narrows the search: 50000 leaves a squared distance of 13700.
    const int radius = static_cast<int>(HIST_AVERAGE_NORM_SQUARED - threshold);
    const std::shared_ptr<IndexSeries> held = series(polarity);
    std::vector<std::shared_ptr<IndexSeries::Index>> indexes;
    std::vector<uint32_t> starts;
    uint32_t numIndexed, numFeatures;
    {
        // Indexes, starts and counts must come from one moment. The copied pointers keep the
        // indexes alive after the lock is released, and the descriptor arrays never move.
        ScopedLock lock(held->m_mutex);
        indexes = held->m_indexes;
        starts = held->m_starts;
        numIndexed = held->m_numIndexed;
        numFeatures = held->m_numFeatures;
    }
    const FeatureRef* refs = this->refs(polarity);
    auto append = [&](const HistogramFeaturePointWithImageId* q, uint32_t position, int distance) {
        const FeatureRef ref = refs[position];
        HIPMatchResult r;
        r.modelIndex = ref.modelId;
        r.imageLevel = q->imageLevel;
        // Scales distance to 0 to 30 across the radius: 6850 of 13700 gives 15.
        r.error = static_cast<uint8_t>(static_cast<float>(distance) * 30.0f / static_cast<float>(radius));
        r.queryIndex = static_cast<uint16_t>(startIndex + (q - begin));
        r.modelFeatureIndex = ref.featureIndex;
        results.push_back(r);
    };
    // Each index numbers its descriptors from 0, so its start is added to get the block position
    // used for refs. The check budget applies per index.
    for (size_t i = 0; i < indexes.size(); ++i) {
        const int checks = checksFor(indexes[i]->size(), checksFactor);
        for (const HistogramFeaturePointWithImageId* q = begin; q != end; ++q)
            for (const AnnResult& hit : indexes[i]->radialSearch(q->descriptor, checks, radius))
                append(q, starts[i] + static_cast<uint32_t>(hit.index), hit.distance);
    }
    // The tail is compared exhaustively, with a strict bound, so radius 0 matches nothing here.
    // Its matches follow the index hits, so one query's results need not be adjacent.
    const HistogramFeature* stored = features(polarity);
    const DistFuncL2 distance;
    for (const HistogramFeaturePointWithImageId* q = begin; q != end; ++q)
        for (uint32_t p = numIndexed; p < numFeatures; ++p) {
            const int d = distance(q->descriptor, stored[p]);
            if (d < radius)
                append(q, p, d);
        }
}

} // namespace orvanta::vision::tracking
