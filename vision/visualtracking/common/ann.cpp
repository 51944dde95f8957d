/*
 * Builds a forest of clustering trees over histogram descriptors and searches it closest branch
 * first. The constructor flattens each tree into shared slot and node arrays: a node is an offset
 * and a size, and its slots hold either points or cluster centres with child numbers. A search
 * descends every tree once while its budget lasts, queues the branches it passed by in one heap
 * for all trees, then resumes from the closest of them. Collectors decide which visited features
 * are kept. Searches change only local state, so they can share one index.
 */
#include "vision/visualtracking/common/ann.h"

#include <algorithm>
#include <limits>
#include <random>

#include "vision/visualtracking/common/fileutils.h"
#include "vision/visualtracking/common/visionassert.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvanta::vision::tracking {

// Each square is halved before it is added, which drops its lowest bit: a difference of 1 adds 0
// and a difference of 3 adds 4. The vector form has to round at the same point to give equal
// results.
uint16_t histogramDistanceL2Scalar(const uint8_t* a, const uint8_t* b) {
    uint32_t sum = 0;
    for (int i = 0; i < 128; ++i) {
        const int d = int(a[i]) - int(b[i]);
        sum += static_cast<uint32_t>(d * d) >> 1;
    }
    return static_cast<uint16_t>(sum);
}

uint16_t histogramDistanceL2(const uint8_t* a, const uint8_t* b) {
#if defined(__SSE2__)
    // Squares of differences fit 16 unsigned bits (at most 255^2); halved they
    // are positive 16-bit values that pairwise sums keep exact in 32 bits.
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    __m128i sum = zero;
    for (int i = 0; i < 128; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const __m128i dLow = _mm_sub_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
        const __m128i dHigh = _mm_sub_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
        // The shift must be a logical one: 65025 has its top bit set and would count as negative
        // in an arithmetic shift. Halved, it is 32512, which fits the signed inputs of the madd
        // below.
        const __m128i hLow = _mm_srli_epi16(_mm_mullo_epi16(dLow, dLow), 1);
        const __m128i hHigh = _mm_srli_epi16(_mm_mullo_epi16(dHigh, dHigh), 1);
        sum = _mm_add_epi32(sum, _mm_madd_epi16(hLow, ones));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(hHigh, ones));
    }
    // Folds the four 32-bit lanes into one: first the two 64-bit halves are added, then
    // neighbouring lanes, so lane 0 ends up with the total.
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint16_t>(_mm_cvtsi128_si32(sum));
#else
    return histogramDistanceL2Scalar(a, b);
#endif
}

namespace {

using Index = HierarchicalClusteringIndex<DistFuncL2>;

// The branch queue: a min-heap on distance plus a buffer of pushes made
// while a node is expanded, moved into the heap in push order.
class BranchHeap {
public:
    void push(AnnResult entry) { m_buffer.push_back(entry); }
    bool empty() const { return m_heap.empty() && m_buffer.empty(); }
    // Needs a non-empty queue, which the caller checks with empty(). Buffered pushes go into the
    // heap first, or a closer branch among them would be missed.
    AnnResult pop() {
        flush();
        std::pop_heap(m_heap.begin(), m_heap.end(), greater);
        const AnnResult top = m_heap.back();
        m_heap.pop_back();
        return top;
    }

private:
    // The standard heap functions bring the largest element to the front, so the reversed
    // comparison brings up the smallest distance.
    static bool greater(const AnnResult& a, const AnnResult& b) { return a.distance > b.distance; }
    void flush() {
        for (const AnnResult& entry : m_buffer) {
            m_heap.push_back(entry);
            std::push_heap(m_heap.begin(), m_heap.end(), greater);
        }
        m_buffer.clear();
    }
    std::vector<AnnResult> m_heap;
    std::vector<AnnResult> m_buffer;
};

class RadialCollector {
public:
    explicit RadialCollector(int radius) : m_radius(radius) {}
    void add(int32_t index, int32_t distance) {
        if (distance < m_radius)
            results.push_back(AnnResult{index, distance});
    }
    // The number of hits never prolongs a radius search; only the budget and the queue end it.
    bool wantsMore() const { return false; }
    std::vector<AnnResult> results;

private:
    int m_radius;
};

// Keeps the k best hits sorted by ascending distance. Unused places hold the largest int32, so any
// real distance beats them until all k are taken.
class KnnCollector {
public:
    explicit KnnCollector(int k)
        : m_places(static_cast<size_t>(k), AnnResult{-1, std::numeric_limits<int32_t>::max()}) {}
    void add(int32_t index, int32_t distance) {
        const size_t k = m_places.size();
        if (distance >= m_places[k - 1].distance)
            return;
        if (m_count < k)
            ++m_count;
        // Insertion from the end; when full, the last place is overwritten. With k = 3 and
        // distances 4 and 9 held, adding 7 moves 9 to place 2 and puts 7 in place 1. The strict
        // comparison leaves equal distances in the order they were found.
        size_t i = m_count - 1;
        for (; i > 0 && m_places[i - 1].distance > distance; --i)
            m_places[i] = m_places[i - 1];
        m_places[i] = AnnResult{index, distance};
    }
    bool wantsMore() const { return m_count < m_places.size(); }
    // Cuts off the unused places and moves the list out, so it is called once, after the search.
    std::vector<AnnResult> take() {
        m_places.resize(m_count);
        return std::move(m_places);
    }

private:
    std::vector<AnnResult> m_places;
    size_t m_count = 0;
};

} // namespace

Index::HierarchicalClusteringIndex(const HistogramFeature* data, uint32_t count, int numTrees)
    : m_data(data), m_count(count) {
    std::mt19937 random; // default seed 5489, as every index
    auto draw = [&random](uint32_t lo, uint32_t hi) {
        // The span wraps to 0 only for the full 32-bit range, where a modulo would divide by zero.
        // Each draw uses up exactly one generator value.
        const uint32_t span = hi - lo + 1;
        const uint32_t value = random();
        return span == 0 ? value : lo + value % span;
    };
    const DistFuncL2 distance;
    std::vector<int32_t> all(count);
    for (uint32_t i = 0; i < count; ++i)
        all[i] = static_cast<int32_t>(i);

    // Pending nodes with their points; the last pushed is clustered next, so
    // children pushed in reverse come out in pre-order. An explicit stack:
    // identical descriptors make the trees as deep as n / 31.
    struct Pending {
        int32_t node;
        std::vector<int32_t> points;
    };
    std::vector<Pending> stack;
    for (int t = 0; t < numTrees; ++t) {
        m_nodeOffsets.push_back(static_cast<int32_t>(m_slotPoints.size()));
        m_nodeSizes.push_back(0);
        const int32_t root = static_cast<int32_t>(m_nodeOffsets.size()) - 1;
        m_slotPoints.insert(m_slotPoints.end(), kBranching, 0);
        m_slotChildren.insert(m_slotChildren.end(), kBranching, 0);
        m_treeRoots.push_back(root);
        stack.push_back(Pending{root, all});
        while (!stack.empty()) {
            // Moved off the stack before children are pushed, because points refers into it and a
            // push may relocate the stack's storage.
            Pending current = std::move(stack.back());
            stack.pop_back();
            const int32_t node = current.node;
            VISION_ASSERT(node >= 0 && size_t(node) < m_nodeSizes.size());
            const std::vector<int32_t>& points = current.points;
            const size_t n = points.size();
            m_nodeOffsets[node] = static_cast<int32_t>(m_slotPoints.size());
            // A leaf marks its slots with child -1. An empty leaf has no slot to mark, so readers
            // must test the size before they look at the first child.
            if (n <= size_t(kMaxLeafSize)) {
                m_slotPoints.insert(m_slotPoints.end(), points.begin(), points.end());
                m_slotChildren.insert(m_slotChildren.end(), n, -1);
                m_nodeSizes[node] = static_cast<int32_t>(n);
                continue;
            }
            const size_t offset = m_slotPoints.size();
            m_slotPoints.insert(m_slotPoints.end(), kBranching, 0);
            m_slotChildren.insert(m_slotChildren.end(), kBranching, 0);
            m_nodeSizes[node] = kBranching;
            // Number of the first child. The 32 child entries are appended further down, and no
            // other node may be added in between, or the child numbers stored here would be off.
            const int32_t D = static_cast<int32_t>(m_nodeOffsets.size());
            std::vector<int32_t> shuffled = points;
            // Shuffles all n points although only the first 32 become centres. The generator runs
            // on through later nodes and trees, so stopping early would change every split after
            // this one.
            for (size_t i = 0; i + 1 < n; ++i) {
                const uint32_t j = draw(0, static_cast<uint32_t>(n - 1 - i));
                std::swap(shuffled[i], shuffled[i + j]);
            }
            for (int c = 0; c < kBranching; ++c) {
                m_slotPoints[offset + c] = shuffled[c];
                m_slotChildren[offset + c] = D + c;
            }
            std::vector<std::vector<int32_t>> members(kBranching);
            // A centre always joins its own cluster, even if an equal centre comes earlier. So no
            // child is empty and each has at least 31 points fewer than its parent, which ends the
            // splitting even for identical descriptors: 6000 of them leave at most 5969 in one
            // child. Other points go to the nearest centre, the lowest number on a tie.
            for (int32_t p : points) {
                int best = -1;
                for (int c = 0; c < kBranching && best < 0; ++c)
                    if (shuffled[c] == p)
                        best = c;
                if (best < 0) {
                    int bestDistance = std::numeric_limits<int>::max();
                    for (int c = 0; c < kBranching; ++c) {
                        const int d = distance(m_data[p], m_data[shuffled[c]]);
                        if (d < bestDistance) {
                            bestDistance = d;
                            best = c;
                        }
                    }
                }
                members[best].push_back(p);
            }
            m_nodeOffsets.insert(m_nodeOffsets.end(), kBranching, 0);
            m_nodeSizes.insert(m_nodeSizes.end(), kBranching, 0);
            for (int c = kBranching - 1; c >= 0; --c)
                stack.push_back(Pending{D + c, std::move(members[c])});
        }
    }
}

template <class Collector> void Index::search(const HistogramFeature& query, int checks, Collector& collector) const {
    if (m_count == 0)
        return;
    const DistFuncL2 distance;
    // Shared by all trees of one search: each tree holds every point, and a point met again is
    // neither reported nor charged twice.
    std::vector<bool> visited(m_count, false);
    BranchHeap heap;
    int remaining = checks;
    auto doBranch = [&](int32_t node) {
        for (;;) {
            const int32_t offset = m_nodeOffsets[node];
            const int32_t size = m_nodeSizes[node];
            if (size == 0 || m_slotChildren[offset] == -1) {
                int32_t kept[kMaxLeafSize];
                int n = 0;
                for (int32_t s = offset; s < offset + size; ++s) {
                    const int32_t p = m_slotPoints[s];
                    if (!visited[p]) {
                        visited[p] = true;
                        kept[n++] = p;
                    }
                }
                int32_t distances[kMaxLeafSize];
                for (int i = 0; i < n; ++i)
                    distances[i] = distance(query, m_data[kept[i]]);
                for (int i = 0; i < n; ++i)
                    collector.add(kept[i], distances[i]);
                // Only newly visited leaf points are charged, not the comparisons with centres.
                // The budget is checked between descents, so a search can overshoot it by up to
                // one leaf: with 1 left, a leaf of 96 new points is still finished.
                remaining -= n;
                return;
            }
            int32_t distances[kBranching];
            int best = 0;
            for (int c = 0; c < kBranching; ++c) {
                distances[c] = distance(query, m_data[m_slotPoints[offset + c]]);
                if (distances[c] < distances[best])
                    best = c;
            }
            for (int c = 0; c < kBranching; ++c)
                if (c != best)
                    heap.push(AnnResult{m_slotChildren[offset + c], distances[c]});
            const int32_t next = m_slotChildren[offset + best];
            VISION_ASSERT(next != -1);
            node = next;
        }
    };
    for (size_t t = 0; remaining >= 0 && t < m_treeRoots.size(); ++t)
        doBranch(m_treeRoots[t]);
    // A budget of 0 still allows one descent, while a negative one allows none and leaves the heap
    // empty. A nearest search runs past its budget until it holds k hits or no branch is left.
    while ((remaining >= 0 || collector.wantsMore()) && !heap.empty())
        doBranch(heap.pop().index);
}

std::vector<AnnResult> Index::radialSearch(const HistogramFeature& query, int checks, int radius) const {
    RadialCollector collector(radius);
    search(query, checks, collector);
    return std::move(collector.results);
}

std::vector<AnnResult> Index::knnSearch(const HistogramFeature& query, int checks, int k) const {
    VISION_ASSERT(k >= 1);
    KnnCollector collector(k);
    search(query, checks, collector);
    return collector.take();
}

// Writes the tag, the number 1 and five arrays, each led by its 64-bit length. The order of the
// arrays is part of the form. Neither the descriptors nor their count is written.
void Index::save(std::ostream& out) const {
    out.write("VANN", 4);
    writeInt32(out, 1);
    for (const std::vector<int32_t>* array :
         {&m_slotPoints, &m_slotChildren, &m_nodeOffsets, &m_nodeSizes, &m_treeRoots}) {
        writeUint64(out, array->size());
        for (int32_t v : *array)
            writeUint32(out, static_cast<uint32_t>(v));
    }
}

} // namespace orvanta::vision::tracking
