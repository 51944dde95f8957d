// The clustering index: tree layout, search order and budget, and the saved
// "VANN" form checked by a reader-side validator.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vision/visualtracking/common/ann.h"

namespace orvanta::vision::tracking {
namespace {

using Index = HierarchicalClusteringIndex<DistFuncL2>;

// The saved form parsed back, or the reason it is refused. Every count is
// checked against the bytes left before anything is allocated.
struct SavedIndex {
    std::vector<int32_t> slotPoints, slotChildren, nodeOffsets, nodeSizes, treeRoots;
    std::string error;
};

SavedIndex validateSavedIndex(const std::string& bytes) {
    SavedIndex saved;
    size_t at = 0;
    auto fail = [&saved](const char* why) {
        saved.error = why;
        return saved;
    };
    // Reads four bytes, lowest first, with no bounds check of its own; each caller makes sure
    // beforehand that enough bytes are left.
    auto u32 = [&bytes, &at]() {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
        at += 4;
        return v;
    };
    if (bytes.size() < 8 || bytes.compare(0, 4, "VANN") != 0)
        return fail("tag");
    at = 4;
    if (u32() != 1)
        return fail("version");
    for (std::vector<int32_t>* array :
         {&saved.slotPoints, &saved.slotChildren, &saved.nodeOffsets, &saved.nodeSizes, &saved.treeRoots}) {
        if (bytes.size() - at < 8)
            return fail("truncated length");
        // The low half comes first in the stream, and the two declarators are evaluated left to
        // right, so the reads must stay in this order.
        const uint64_t low = u32(), high = u32();
        const uint64_t count = low | (high << 32);
        // Dividing the bytes left avoids a wrap: a count of 2^62 times 4 would be 0 in 64 bits and
        // pass.
        if (count > (bytes.size() - at) / 4)
            return fail("length beyond the data");
        array->resize(count);
        for (uint64_t i = 0; i < count; ++i)
            (*array)[i] = static_cast<int32_t>(u32());
    }
    if (at != bytes.size())
        return fail("trailing bytes");
    const size_t S = saved.slotPoints.size(), N = saved.nodeOffsets.size();
    if (saved.slotChildren.size() != S || saved.nodeSizes.size() != N)
        return fail("array lengths differ");
    for (size_t n = 0; n < N; ++n) {
        // Widened to 64 bits so that the sum of two large 32-bit values cannot overflow in the
        // range check.
        const int64_t offset = saved.nodeOffsets[n], size = saved.nodeSizes[n];
        if (offset < 0 || size < 0 || offset + size > int64_t(S))
            return fail("node range outside the slots");
        // An empty node may have an offset equal to the slot count, so its size is tested before
        // its first slot is read.
        const bool leaf = size == 0 || saved.slotChildren[offset] == -1;
        if (leaf && size > 96)
            return fail("leaf above 96");
        for (int64_t s = offset; s < offset + size; ++s)
            if (!leaf && (saved.slotChildren[s] < 0 || size_t(saved.slotChildren[s]) >= N))
                return fail("child outside the nodes");
    }
    for (int32_t root : saved.treeRoots)
        if (root < 0 || size_t(root) >= N)
            return fail("root outside the nodes");
    return saved;
}

// Feature i is centre i % clusters with noise of -4 to 4 on each byte, so the data has real
// clusters to find. Centre bytes are below 40, so the clamp matters only at 0. The same seed gives
// the same features.
std::vector<HistogramFeature> randomFeatures(size_t n, uint32_t seed, int clusters = 20) {
    std::mt19937 random(seed);
    std::vector<HistogramFeature> centres(clusters);
    for (auto& c : centres)
        for (uint8_t& b : c.data)
            b = static_cast<uint8_t>(random() % 40);
    std::vector<HistogramFeature> out(n);
    for (size_t i = 0; i < n; ++i)
        for (int b = 0; b < 128; ++b)
            out[i].data[b] =
                static_cast<uint8_t>(std::clamp(int(centres[i % clusters].data[b]) + int(random() % 9) - 4, 0, 255));
    return out;
}

std::string saved(const Index& index) {
    std::ostringstream out;
    index.save(out);
    return out.str();
}

TEST(HierarchicalClusteringIndex, EmptyIndexFindsNothing) {
    const Index index(nullptr, 0, 4);
    HistogramFeature query{};
    // Distances end at 65535, so a radius of 65536 lets every visited feature through.
    EXPECT_TRUE(index.radialSearch(query, 100, 65536).empty());
    EXPECT_TRUE(index.knnSearch(query, 100, 3).empty());
    const SavedIndex form = validateSavedIndex(saved(index));
    ASSERT_EQ(form.error, "");
    // Each tree adds 32 slots ahead of its root's own, even when there is no point to store.
    EXPECT_EQ(form.slotPoints.size(), 4u * 32);
    EXPECT_EQ(form.nodeSizes, std::vector<int32_t>(4, 0));
}

// 96 points are the most a leaf takes, so no root is split and the points keep their input order.
TEST(HierarchicalClusteringIndex, SmallArraysAreOneLeafPerTreeSearchedInPositionOrder) {
    const std::vector<HistogramFeature> data = randomFeatures(96, 3);
    const Index index(data.data(), 96, 4);
    const SavedIndex form = validateSavedIndex(saved(index));
    ASSERT_EQ(form.error, "");
    EXPECT_EQ(form.slotPoints.size(), 4u * (32 + 96));
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(form.treeRoots[t], t);
        // Each tree takes 32 slots and then its leaf of 96, so the leaf of tree 1 starts at 32 +
        // 96 + 32 = 160.
        EXPECT_EQ(form.nodeOffsets[t], 32 * (t + 1) + 96 * t);
        for (int i = 0; i < 96; ++i) {
            EXPECT_EQ(form.slotPoints[form.nodeOffsets[t] + i], i);
            EXPECT_EQ(form.slotChildren[form.nodeOffsets[t] + i], -1);
        }
    }
    // A budget of 0 still visits tree 0 whole; later trees add nothing.
    const std::vector<AnnResult> hits = index.radialSearch(data[5], 0, 65536);
    // The first leaf brings the budget from 0 to -96, so the search stops before tree 1.
    ASSERT_EQ(hits.size(), 96u);
    for (int i = 0; i < 96; ++i) {
        EXPECT_EQ(hits[i].index, i);
        EXPECT_EQ(hits[i].distance, DistFuncL2()(data[5], data[i]));
    }
}

TEST(HierarchicalClusteringIndex, NinetySevenFeaturesMakeOneSplitPerTree) {
    const std::vector<HistogramFeature> data = randomFeatures(97, 4);
    const Index index(data.data(), 97, 4);
    const std::string bytes = saved(index);
    // Per tree: 32 leading slots, 32 for the split root and 97 spread over the leaves, 161 in all
    // and 644 for four trees. Nodes are a root and 32 children, 33 per tree. No child can hold
    // more than 97 - 31 = 66 points, so none splits again.
    const uint64_t S = 644, N = 132, T = 4;
    // 48 is the 8-byte head plus five 8-byte lengths. Two arrays have S entries, two have N and
    // one has T, at 4 bytes each.
    EXPECT_EQ(bytes.size(), 48 + 8 * S + 8 * N + 4 * T);
    EXPECT_EQ(bytes.substr(0, 8), std::string("VANN\x01\x00\x00\x00", 8));
    EXPECT_EQ(bytes, saved(Index(data.data(), 97, 4))); // same bytes twice
    const SavedIndex form = validateSavedIndex(bytes);
    ASSERT_EQ(form.error, "");
    ASSERT_EQ(form.slotPoints.size(), S);
    ASSERT_EQ(form.nodeOffsets.size(), N);
    // Root, then its 32 children numbered at once; every feature in exactly
    // one leaf of each tree.
    for (int t = 0; t < 4; ++t) {
        const int root = form.treeRoots[t];
        EXPECT_EQ(form.nodeSizes[root], 32);
        std::vector<int> seen(97, 0);
        for (int c = 0; c < 32; ++c) {
            const int child = form.slotChildren[form.nodeOffsets[root] + c];
            EXPECT_EQ(child, root + 1 + c);
            bool holdsCentre = false;
            for (int s = 0; s < form.nodeSizes[child]; ++s) {
                const int p = form.slotPoints[form.nodeOffsets[child] + s];
                ++seen[p];
                // The centre stored in the root's slot must also be a member of the child that
                // slot leads to.
                holdsCentre |= p == form.slotPoints[form.nodeOffsets[root] + c];
            }
            EXPECT_TRUE(holdsCentre);
        }
        EXPECT_EQ(seen, std::vector<int>(97, 1));
    }
}

TEST(HierarchicalClusteringIndex, RadiusAndBudgetEdges) {
    const std::vector<HistogramFeature> data = randomFeatures(3000, 5);
    const Index index(data.data(), 3000, 4);
    const HistogramFeature& query = data[17];
    // Even the query's own feature, at distance 0, is not strictly closer than a radius of 0.
    EXPECT_TRUE(index.radialSearch(query, 1000, 0).empty());
    EXPECT_TRUE(index.radialSearch(query, -1, 65536).empty());
    EXPECT_TRUE(index.knnSearch(query, -1, 5).empty());
    // A hit exactly at the radius is left out.
    const std::vector<AnnResult> all = index.radialSearch(query, 100000, 65536);
    EXPECT_EQ(all.size(), 3000u);
    // Takes the distance of a feature known to be visited as the radius, so at least that feature
    // lies exactly on the limit.
    const int d = DistFuncL2()(query, data[all[1].index]);
    for (const AnnResult& r : index.radialSearch(query, 100000, d))
        EXPECT_LT(r.distance, d);
    // Budget 0 descends one leaf of tree 0 only.
    const std::vector<AnnResult> one = index.radialSearch(query, 0, 65536);
    EXPECT_GT(one.size(), 0u);
    EXPECT_LE(one.size(), 96u);
    // A k-nearest search with budget 0 goes on until it holds k hits.
    const std::vector<AnnResult> knn = index.knnSearch(query, 0, 500);
    // A leaf gives at most 96 hits, so 500 need at least six leaves, all but the first reached
    // after the budget is spent.
    EXPECT_EQ(knn.size(), 500u);
    for (size_t i = 1; i < knn.size(); ++i)
        EXPECT_LE(knn[i - 1].distance, knn[i].distance);
}

TEST(HierarchicalClusteringIndex, GenerousSearchFindsTheTrueNearest) {
    const std::vector<HistogramFeature> data = randomFeatures(5000, 6, 50);
    const Index index(data.data(), 5000, 4);
    std::mt19937 random(7);
    for (int n = 0; n < 50; ++n) {
        HistogramFeature query = data[random() % 5000];
        // Flipping the two lowest bits changes one byte by 1 or 3, so the query stays close to the
        // feature it was copied from.
        query.data[random() % 128] ^= 3;
        int best = 1 << 30;
        for (const HistogramFeature& f : data)
            best = std::min<int>(best, DistFuncL2()(query, f));
        const std::vector<AnnResult> knn = index.knnSearch(query, 2000, 1);
        ASSERT_EQ(knn.size(), 1u);
        // Compares distances rather than positions, because several features may be equally near.
        EXPECT_EQ(knn[0].distance, best);
    }
}

TEST(HierarchicalClusteringIndex, IdenticalDescriptorsKeepTheirFirstMetOrder) {
    // Identical descriptors cluster into one long chain; building must not
    // recurse that deep, and ties keep the order found.
    std::vector<HistogramFeature> data(6000);
    for (auto& f : data)
        std::memset(f.data, 9, 128);
    // All centres tie, so the first one takes every point that is not a centre and each split
    // removes 31. After 191 splits 6000 - 5921 = 79 points are left, few enough for a leaf.
    const Index index(data.data(), 6000, 1);
    EXPECT_EQ(validateSavedIndex(saved(index)).error, "");
    const std::vector<AnnResult> knn = index.knnSearch(data[0], 10, 2);
    ASSERT_EQ(knn.size(), 2u);
    EXPECT_EQ(knn[0].distance, 0);
    // The same budget gives the same visiting order as the nearest search, so its two hits must be
    // the first two visited here.
    const std::vector<AnnResult> visited = index.radialSearch(data[0], 10, 65536);
    EXPECT_EQ(knn[0].index, visited[0].index);
    EXPECT_EQ(knn[1].index, visited[1].index);
}

TEST(HierarchicalClusteringIndex, ValidatorRefusesDamagedForms) {
    const std::vector<HistogramFeature> data = randomFeatures(200, 8);
    const std::string good = saved(Index(data.data(), 200, 2));
    ASSERT_EQ(validateSavedIndex(good).error, "");
    // Each case starts from a fresh copy, so that only one damage is present at a time.
    std::string bytes = good;
    bytes[0] = 'W';
    EXPECT_EQ(validateSavedIndex(bytes).error, "tag");
    bytes = good;
    bytes[4] = 2;
    EXPECT_EQ(validateSavedIndex(bytes).error, "version");
    bytes = good;
    // Bytes 8 to 15 hold the first array's length, lowest byte first, so this sets its highest
    // byte.
    bytes[15] = '\x7f'; // a slot count of about 2^63
    EXPECT_EQ(validateSavedIndex(bytes).error, "length beyond the data");
    // The cut leaves 5 bytes for the two roots, which need 8.
    EXPECT_NE(validateSavedIndex(good.substr(0, good.size() - 3)).error, "");
    bytes = good;
    // The tree roots are the last array, so the final four bytes are the last root; 0x7f in each
    // keeps it positive but far above the node count.
    std::memset(&bytes[bytes.size() - 4], 0x7f, 4); // last root far outside
    EXPECT_EQ(validateSavedIndex(bytes).error, "root outside the nodes");
}

TEST(HistogramDistance, VectorFormEqualsTheScalarOneOnAMillionPairs) {
    std::mt19937 random(12);
    HistogramFeature a, b;
    for (int n = 0; n < 1000000; ++n) {
        const int mode = n % 3; // random, near-equal and extreme bytes
        for (int i = 0; i < 128; ++i) {
            a.data[i] = static_cast<uint8_t>(random());
            // In the near-equal mode the cast wraps past 255, so 254 + 3 becomes 1 and a few large
            // differences are mixed in.
            b.data[i] = mode == 0   ? static_cast<uint8_t>(random())
                        : mode == 1 ? static_cast<uint8_t>(a.data[i] + random() % 5)
                                    : static_cast<uint8_t>((random() & 1) ? 0 : 255);
        }
        // Without SSE2 the first function just calls the scalar one, so only an SSE2 build
        // compares two different computations.
        ASSERT_EQ(histogramDistanceL2(a.data, b.data), histogramDistanceL2Scalar(a.data, b.data)) << n;
    }
}

// The trees depend on the default-seeded generator. This pins its first output, so a differing
// generator shows up here rather than as changed trees.
TEST(HierarchicalClusteringIndex, GeneratorIsTheStandardSequence) {
    std::mt19937 random;
    EXPECT_EQ(random(), 3499211612u);
}

} // namespace
} // namespace orvanta::vision::tracking
