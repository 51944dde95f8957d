#pragma once

// A forest of hierarchical clustering trees over a fixed array of histogram
// descriptors, searched best-bin-first with a budget of distance
// evaluations. Immutable once built; any number of threads may search it.
// Building the same array twice gives the same trees (fixed random seed).

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "vision/visualtracking/common/histogramfeature.h"

namespace orvanta::vision::tracking {

struct AnnResult {
    int32_t index;    // feature position in a result, node number in the branch queue
    int32_t distance; // 0 to 65535
};

class HierarchicalClusteringIndexInterface {
public:
    virtual ~HierarchicalClusteringIndexInterface() = default;
    // Every visited feature strictly closer than radius, in visiting order.
    virtual std::vector<AnnResult> radialSearch(const HistogramFeature& query, int checks, int radius) const = 0;
    // At most k nearest visited features by ascending distance (k >= 1).
    virtual std::vector<AnnResult> knnSearch(const HistogramFeature& query, int checks, int k) const = 0;
    virtual uint32_t size() const = 0;
    // The trees in the "VANN" form; the stream's state tells whether it worked.
    virtual void save(std::ostream& out) const = 0;
};

struct DistFuncL2Auto : DistFuncL2 {};

template <class Distance> class HierarchicalClusteringIndex;

template <> class HierarchicalClusteringIndex<DistFuncL2> : public HierarchicalClusteringIndexInterface {
public:
    static constexpr int kBranching = 32;
    static constexpr int kMaxLeafSize = 96;

    // data must stay alive and unchanged for the index's life.
    HierarchicalClusteringIndex(const HistogramFeature* data, uint32_t count, int numTrees);

    std::vector<AnnResult> radialSearch(const HistogramFeature& query, int checks, int radius) const override;
    std::vector<AnnResult> knnSearch(const HistogramFeature& query, int checks, int k) const override;
    uint32_t size() const override { return m_count; }
    void save(std::ostream& out) const override;

private:
    template <class Collector> void search(const HistogramFeature& query, int checks, Collector& collector) const;

    const HistogramFeature* m_data;
    uint32_t m_count;
    std::vector<int32_t> m_slotPoints;
    std::vector<int32_t> m_slotChildren;
    std::vector<int32_t> m_nodeOffsets;
    std::vector<int32_t> m_nodeSizes;
    std::vector<int32_t> m_treeRoots;
};

// The form the database keeps: the L2 index behind one more indirection.
template <> class HierarchicalClusteringIndex<DistFuncL2Auto> : public HierarchicalClusteringIndexInterface {
public:
    HierarchicalClusteringIndex(const HistogramFeature* data, uint32_t count, int numTrees)
        : m_impl(std::make_unique<HierarchicalClusteringIndex<DistFuncL2>>(data, count, numTrees)) {}
    std::vector<AnnResult> radialSearch(const HistogramFeature& query, int checks, int radius) const override {
        return m_impl->radialSearch(query, checks, radius);
    }
    std::vector<AnnResult> knnSearch(const HistogramFeature& query, int checks, int k) const override {
        return m_impl->knnSearch(query, checks, k);
    }
    uint32_t size() const override { return m_impl->size(); }
    void save(std::ostream& out) const override { m_impl->save(out); }

private:
    std::unique_ptr<HierarchicalClusteringIndexInterface> m_impl;
};

} // namespace orvanta::vision::tracking
