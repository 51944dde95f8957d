#pragma once

// A block of the histogram-feature database: per polarity (1 dark, 0
// bright) an append-only array of descriptors with the model feature each
// belongs to, and a series of clustering indexes over a prefix of it; the
// rest (the tail) is compared one by one. Only the database's maintenance
// thread changes a block; lookups read it from detection threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "vision/visualtracking/common/ann.h"
#include "vision/visualtracking/common/thread.h"
#include "vision/visualtracking/matching/featuredatabase.h"
#include "vision/visualtracking/matching/histworldmodel.h"

namespace orvanta::vision::tracking {

// The average squared norm of a histogram descriptor: lookups search within
// this minus the similarity threshold.
inline constexpr uint32_t HIST_AVERAGE_NORM_SQUARED = 63700;

struct FeatureRef {
    uint16_t modelId;
    uint16_t featureIndex; // in the model's own order, dark features first
};

// The query record of the first stage of histogram matching.
struct HistogramFeaturePointWithImageId {
    HistogramFeature descriptor;
    uint32_t polarityKey = 0; // dark-corner flag XOR 1: dark features sort first
    float position[2] = {0.0f, 0.0f};
    float orientation = 0.0f;
    uint8_t darkCorner = 0;
    uint8_t imageLevel = 0;
};

struct IndexSeries {
    using Index = HierarchicalClusteringIndex<DistFuncL2Auto>;

    std::vector<std::shared_ptr<Index>> m_indexes; // under m_mutex
    std::vector<uint32_t> m_starts;                // under m_mutex
    std::vector<uint32_t> m_limits;                // maintenance thread only
    uint32_t m_numIndexed = 0;                     // under m_mutex
    uint32_t m_numFeatures = 0;                    // under m_mutex
    uint32_t m_minLimit = 0xFFFFFFFFu;             // maintenance thread only
    mutable Mutex m_mutex;
};

class FlannDatabaseBlock {
public:
    static constexpr int kTrees = 4;

    FlannDatabaseBlock(uint32_t capacity, uint32_t minIndexBatch);
    ~FlannDatabaseBlock();
    FlannDatabaseBlock(const FlannDatabaseBlock&) = delete;
    FlannDatabaseBlock& operator=(const FlannDatabaseBlock&) = delete;

    // Places the model's descriptors and points its record at them; false,
    // with becameFull set when it did not fit, when the block takes no model.
    bool addModelFeatures(const HistWorldModel& model, IndexedHistModel& record, uint16_t id, bool& becameFull);
    // Indexes a tail that has grown past the batch; true when a series has
    // outgrown one of its indexes and wants a rebuild.
    bool updateIndexes();
    std::shared_ptr<IndexSeries> makeIndexSeries(int polarity, bool full) const;
    // Swaps in new series where due; the replaced ones go to the arguments,
    // to be released once readers are done.
    void rebuildIndexes(std::shared_ptr<IndexSeries>& oldSeries1, std::shared_ptr<IndexSeries>& oldSeries0);
    void rebuildAllIndexes();
    void copyModelFeatures(IndexedHistModel& record, const FlannDatabaseBlock& source);
    // True when the block should be compacted.
    bool countRemovedFeatures(const IndexedHistModel& record);

    // threshold must not exceed HIST_AVERAGE_NORM_SQUARED.
    void lookupManyInBlock(int polarity, const HistogramFeaturePointWithImageId* begin,
                           const HistogramFeaturePointWithImageId* end, uint32_t startIndex,
                           std::vector<HIPMatchResult>& results, uint16_t threshold, float checksFactor) const;

    uint32_t size(int polarity) const { return polarity == 1 ? m_size1 : m_size0; }
    std::shared_ptr<IndexSeries> series(int polarity) const {
        return (polarity == 1 ? m_series1 : m_series0).load(std::memory_order_acquire);
    }
    const FeatureRef* refs(int polarity) const { return polarity == 1 ? m_refs1.get() : m_refs0.get(); }
    uint32_t removed(int polarity) const { return polarity == 1 ? m_removed1 : m_removed0; }

    // Maintenance-thread state (Flags the database reads and sets).
    bool m_acceptsModels = true;
    bool m_queued = false;
    bool m_needsCompaction = false;
    bool m_stale1 = false;
    bool m_stale0 = false;
    bool m_fullRebuild = false;
    std::atomic<bool> m_hasFeatures{false};

private:
    HistogramFeature* features(int polarity) const { return polarity == 1 ? m_features1 : m_features0; }
    bool updateSeries(IndexSeries& series, int polarity);

    HistogramFeature* m_features1;
    std::unique_ptr<FeatureRef[]> m_refs1;
    HistogramFeature* m_features0;
    std::unique_ptr<FeatureRef[]> m_refs0;
    uint32_t m_size1 = 0; // maintenance thread only; readers go by their series
    uint32_t m_size0 = 0;
    const uint32_t m_capacity;
    uint32_t m_removed1 = 0;
    uint32_t m_removed0 = 0;
    const uint32_t m_removalLimit;
    std::atomic<std::shared_ptr<IndexSeries>> m_series1;
    std::atomic<std::shared_ptr<IndexSeries>> m_series0;
    const uint32_t m_minIndexBatch;
};

} // namespace orvanta::vision::tracking
