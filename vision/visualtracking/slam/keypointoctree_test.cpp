/*
 * Checks the octree against a plain scan of its master list and pins down where single points end
 * up. Key frames are made from small point lists, fed to addKeyFrame, and then searched with a box
 * region through both collectNodes and query. The nodes found are only candidates, so the helpers
 * test their points one by one and gather ids in sets. Sets hide duplicates, which is why separate
 * helpers count the stored points. The other tests fix the octant rule, the size limit, the depth
 * limit, growth, infinity nodes, bad input, clearing and copying.
 */
#include "vision/visualtracking/slam/keypointoctree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

namespace orvanta::vision::tracking::slam {
namespace {

using Vec3 = numerics::Vector<3, float>;
using PointId = std::pair<int, int>; // key frame, key point

// Key points with sizes: a key frame at the identity pose, so a point's size
// is its z times 2^level.
struct TestPoint {
    float x, y, z;
    // Negative levels shrink the size: z = 0.5 at level -3 gives 0.0625.
    int level = 0;
};

// Gives each map point a full key point, without which addKeyFrame would list the points but not
// place them. With w = 1 the coordinates pass through unchanged.
KeyFrame keyFrameOf(const std::vector<TestPoint>& points) {
    KeyFrame frame;
    frame.fullKeyPoints = std::make_shared<FullKeyPoints>();
    for (const TestPoint& p : points) {
        frame.mapPoints.push_back({p.x, p.y, p.z, 1.0f});
        FullKeyPoint full;
        full.modelValue = p.level;
        frame.fullKeyPoints->points.push_back(full);
    }
    return frame;
}

// An axis-aligned box region: 1 for a box it meets, 0 otherwise.
class BoxRegion : public OctreeRegion {
public:
    explicit BoxRegion(const Bounds& box) : m_box(box) {}
    // Boxes that merely touch count as meeting, which matters because many test points lie exactly
    // on cell planes. Partial overlap also gives 1, so fullyInside under this region means that
    // the existing children are all met, not that they are enclosed.
    int classifyBox(const float x[2], const float y[2], const float z[2]) const override {
        const float* ranges[3] = {x, y, z};
        for (int axis = 0; axis < 3; ++axis)
            if (ranges[axis][1] < m_box[2 * axis] || ranges[axis][0] > m_box[2 * axis + 1])
                return 0;
        return 1;
    }
    // Written as a negated test so that a NaN coordinate is refused.
    bool contains(const Vec3& p) const {
        for (int axis = 0; axis < 3; ++axis)
            if (!(p[axis] >= m_box[2 * axis] && p[axis] <= m_box[2 * axis + 1]))
                return false;
        return true;
    }

private:
    Bounds m_box;
};

// Reads the master list and never the tree, so a placement error cannot reach the expected result.
std::set<PointId> bruteForce(const KeyPointOctree& octree, const BoxRegion& region) {
    std::set<PointId> ids;
    for (const auto& p : octree.keyPoints())
        if (region.contains(p->position))
            ids.insert({p->keyFrameIndex, p->keyPointIndex});
    return ids;
}

// A qualifying node says something about its box alone, so its points are still tested singly.
void addMatching(std::set<PointId>& ids, OctreeNodeBase* node, const BoxRegion& region) {
    for (const auto& p : node->keyPoints())
        if (region.contains(p->position))
            ids.insert({p->keyFrameIndex, p->keyPointIndex});
}

// On a root, getChildren also lists the infinity nodes, so their points are covered by the same
// walk.
void addSubtree(std::set<PointId>& ids, OctreeNodeBase* node, const BoxRegion& region) {
    addMatching(ids, node, region);
    std::vector<OctreeNodeBase*> children;
    node->getChildren(children);
    for (OctreeNodeBase* child : children)
        if (child)
            addSubtree(ids, child, region);
}

void addQueryEntries(std::set<PointId>& ids, const std::vector<OctreeQueryNode>& entries, const BoxRegion& region) {
    for (const OctreeQueryNode& entry : entries) {
        // Such an entry has no child entries, so the walk must continue in the tree itself. For
        // the others, the listed children are the ones that qualified.
        if (entry.fullyInside) {
            addSubtree(ids, entry.node, region);
        } else {
            addMatching(ids, entry.node, region);
            addQueryEntries(ids, entry.children, region);
        }
    }
}

// Every stored point lies in its node's box, and every point is stored once.
void checkPlacement(OctreeNodeBase* node, size_t& stored) {
    // ASSERT macros return from the function they stand in and need it to be void, so the count
    // goes back through stored. The caller sets it to 0 first.
    float b[6];
    node->getBounds(b);
    for (const auto& p : node->keyPoints()) {
        for (int axis = 0; axis < 3; ++axis) {
            ASSERT_GE(p->position[axis], b[2 * axis]);
            ASSERT_LE(p->position[axis], b[2 * axis + 1]);
        }
    }
    stored += node->keyPoints().size();
    std::vector<OctreeNodeBase*> children;
    node->getChildren(children);
    for (OctreeNodeBase* child : children)
        if (child)
            checkPlacement(child, stored);
}

// Counts without looking at boxes, since a NaN position would fail the comparisons in
// checkPlacement.
size_t countStored(OctreeNodeBase* node) {
    size_t count = node->keyPoints().size();
    std::vector<OctreeNodeBase*> children;
    node->getChildren(children);
    for (OctreeNodeBase* child : children)
        if (child)
            count += countStored(child);
    return count;
}

float randomCoordinate(std::mt19937& rng, float reach) {
    // A third of the coordinates sit on a cell plane of the unit root.
    if (rng() % 3 == 0)
        return std::ldexp(static_cast<float>(static_cast<int>(rng() % 9) - 4), -2);
    return std::uniform_real_distribution<float>(-reach, reach)(rng);
}

struct OctreeCase {
    const char* name;
    bool growRoot;
    // Read only when growRoot is set.
    float maxExtent;
    float reach;
};

TEST(KeyPointOctree, QueriesEqualBruteForce) {
    // In the third case the limit exceeds the reach, so growth can take in every point. In the
    // fourth the reach exceeds the limit, so points can also be left to infinity nodes.
    const OctreeCase cases[] = {
        {"inside the root", false, 0.0f, 1.0f},
        {"infinity nodes", false, 0.0f, 4.0f},
        {"growth", true, 6.0f, 5.0f},
        {"growth and infinity nodes", true, 3.0f, 8.0f},
    };
    for (const OctreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixed seed, restarted for each case, makes a failing trial repeatable.
        std::mt19937 rng(42);
        KeyPointOctree octree({-1, 1, -1, 1, -1, 1}, c.growRoot, c.maxExtent);
        for (int frame = 0; frame < 6; ++frame) {
            std::vector<TestPoint> points;
            for (int i = 0; i < 150; ++i) {
                // Braces fix the order of the draws from left to right. Levels run from -3 to 0,
                // and z may be negative, which gives a negative size that sinks to the depth
                // limit.
                points.push_back({randomCoordinate(rng, c.reach), randomCoordinate(rng, c.reach),
                                  randomCoordinate(rng, c.reach), static_cast<int>(rng() % 4) - 3});
            }
            octree.addKeyFrame(keyFrameOf(points), frame);
        }
        ASSERT_EQ(octree.keyPoints().size(), 900u);
        size_t stored = 0;
        checkPlacement(&octree.root(), stored);
        // 6 key frames of 150 points. A point stored twice would go unseen in the id sets below
        // but shows up here.
        EXPECT_EQ(stored, 900u);

        for (int trial = 0; trial < 100; ++trial) {
            float lo[3], hi[3];
            for (int axis = 0; axis < 3; ++axis) {
                // The corners reach one unit further than the points, so some regions can extend
                // past the data.
                const float a = randomCoordinate(rng, c.reach + 1), b = randomCoordinate(rng, c.reach + 1);
                lo[axis] = std::min(a, b);
                hi[axis] = std::max(a, b);
            }
            const BoxRegion region({lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]});
            const std::set<PointId> expected = bruteForce(octree, region);

            std::vector<OctreeNodeBase*> nodes;
            octree.root().collectNodes(nodes, region);
            std::set<PointId> collected;
            // collectNodes returns a flat list that already names each qualifying node, so
            // children are not walked here.
            for (OctreeNodeBase* node : nodes)
                addMatching(collected, node, region);
            ASSERT_EQ(collected, expected) << "trial " << trial;

            std::vector<OctreeQueryNode> entries;
            octree.root().query(entries, region);
            std::set<PointId> queried;
            addQueryEntries(queried, entries, region);
            ASSERT_EQ(queried, expected) << "trial " << trial;
        }
    }
}

TEST(KeyPointOctree, PointsOnCentrePlanesGoToTheLowerOctant) {
    KeyPointOctree octree({-1, 1, -1, 1, -1, 1}, false, 0.0f);
    // The sizes are 0.0625 and 0, both below the root's extent of 2, so both points leave the root
    // and reveal their octants.
    octree.addKeyFrame(keyFrameOf({{0.0f, 0.0f, 0.5f, -3}, {0.5f, 0.0f, 0.0f, 0}}), 0);
    std::vector<OctreeNodeBase*> children;
    octree.root().getChildren(children);
    ASSERT_EQ(children.size(), 16u); // eight cells, eight infinity slots
    // (0, 0, 0.5): lower on x and y, upper on z -> octant 1. (0.5, 0, 0):
    // upper on x, lower on y and z (z = 0 is on the plane) -> octant 4.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(children[i] != nullptr, i == 1 || i == 4) << "slot " << i;
}

TEST(KeyPointOctree, AScaledSizeEqualToTheCellKeepsThePointThere) {
    // 1.875 scales to 2 in float, the root's extent, and stays; the float
    // below it sinks.
    const float sinks = std::nextafter(1.875f, 0.0f);
    const float stays = 1.875f;
    // The z range of 0..2 keeps both points inside while the extent stays 2 on each axis.
    KeyPointOctree octree({-1, 1, -1, 1, 0, 2}, false, 0.0f);
    octree.addKeyFrame(keyFrameOf({{0.5f, 0.5f, sinks, 0}, {0.5f, 0.5f, stays, 0}}), 0);
    ASSERT_EQ(octree.root().keyPoints().size(), 1u);
    // Index 1 is the point named stays, the second in the list.
    EXPECT_EQ(octree.root().keyPoints()[0]->keyPointIndex, 1);

    // A point scaled to exactly a cell's extent stays: 2^-3 of a root of extent 16.
    KeyPointOctree big({0, 16, 0, 16, 0, 16}, false, 0.0f);
    const float exact = static_cast<float>(2.0 / 1.0666666666656);
    // Guards the setup: if the rounding of exact went the other way, the point would sink one
    // level further and the loop below would test nothing useful.
    ASSERT_GE(static_cast<float>(exact * 1.0666666666656), 2.0f);
    big.addKeyFrame(keyFrameOf({{1.0f, 1.0f, exact, 0}}), 0);
    OctreeNodeBase* node = &big.root();
    // Extents are 16, 8, 4 and 2 at depths 0 to 3, so three steps down reach the cell that keeps
    // the point.
    for (int depth = 0; depth < 3; ++depth) {
        EXPECT_TRUE(node->keyPoints().empty()) << "depth " << depth;
        std::vector<OctreeNodeBase*> children;
        node->getChildren(children);
        // Slot 0 each time, because the coordinates stay at or below the centres 8, 4 and 2.
        node = children[0];
        ASSERT_NE(node, nullptr);
    }
    EXPECT_EQ(node->keyPoints().size(), 1u);
}

TEST(KeyPointOctree, DepthTenKeepsEverythingAndNeverSplits) {
    KeyPointOctree octree({-1, 1, -1, 1, -1, 1}, false, 0.0f);
    // Size 0 (z = 0) never fits a cell: the points sink to the depth limit.
    octree.addKeyFrame(keyFrameOf({{0.3f, 0.3f, 0.0f, 0}, {0.3f, 0.3f, 0.0f, 2}}), 0);
    OctreeNode* node = &octree.root();
    while (node->depth() < OctreeNode::kMaxDepth || node == &octree.root()) {
        ASSERT_TRUE(node->keyPoints().empty());
        std::vector<OctreeNodeBase*> children;
        node->getChildren(children);
        ASSERT_EQ(children.size(), node == &octree.root() ? 16u : 8u); // split even with one octant used
        // Both points share one position, so a single slot is in use at each level.
        auto it = std::find_if(children.begin(), children.end(), [](auto* c) { return c != nullptr; });
        ASSERT_NE(it, children.end());
        // The cast holds because both points lie inside the root, which leaves its infinity slots
        // null and makes the slot found a cell.
        node = static_cast<OctreeNode*>(*it);
    }
    EXPECT_EQ(node->depth(), 10);
    EXPECT_EQ(node->keyPoints().size(), 2u);
    std::vector<OctreeNodeBase*> children;
    node->getChildren(children);
    // The depth limit returns before the child slots are created, so there are none, not eight
    // empty ones.
    EXPECT_TRUE(children.empty());
}

TEST(KeyPointOctree, PointsOutsideTheRootGoToTheInfinityNodeOfTheirOctant) {
    KeyPointOctree octree({-1, 1, -1, 1, -1, 1}, false, 0.0f);
    octree.addKeyFrame(keyFrameOf({{5.0f, -3.0f, 0.5f, 0}, {2.0f, -7.0f, 4.0f, 0}}), 0);
    std::vector<OctreeNodeBase*> children;
    octree.root().getChildren(children);
    // Nothing inside: the root has not split, only its infinity slots exist.
    ASSERT_EQ(children.size(), 8u);
    // The cast gives null for an ordinary cell, so it also proves what kind of node fills the
    // slot.
    auto* infinity = dynamic_cast<InfinityNode*>(children[5]); // x up, y down, z up
    ASSERT_NE(infinity, nullptr);
    ASSERT_TRUE(infinity->hasBounds());
    float b[6];
    infinity->getBounds(b);
    // The box is the smallest around both points: x from 2 and 5, y from -7 and -3, z from 0.5 and
    // 4.
    EXPECT_EQ(std::vector<float>(b, b + 6), (std::vector<float>{2, 5, -7, -3, 0.5f, 4}));
    EXPECT_EQ(infinity->keyPoints().size(), 2u);

    // A region that misses the root reaches the infinity node only.
    const BoxRegion far({4, 6, -4, -2, 0, 1});
    std::vector<OctreeQueryNode> entries;
    octree.root().query(entries, far);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].node, infinity);
}

TEST(KeyPointOctree, GrowthDoublesTheRootTowardsThePoint) {
    KeyPointOctree octree({0, 1, 0, 1, 0, 1}, true, 10.0f);
    // Growth moves ownership of the root without copying it, so this pointer stays valid and can
    // be compared below.
    OctreeRootNode* original = &octree.root();
    octree.addKeyFrame(keyFrameOf({{0.25f, 0.25f, 0.25f, 0}}), 0);
    // (2.5, 0.5, 0.5): octant 4 of the first root, which takes octant 3 of a
    // root [0,2]x[-1,1]x[-1,1]; still outside, so that root takes octant 0 of
    // [0,4]x[-1,3]x[-1,3]. A point beyond the limit goes to an infinity node.
    octree.addKeyFrame(keyFrameOf({{2.5f, 0.5f, 0.5f, 0}, {-20.0f, 0.5f, 0.5f, 0}}), 1);
    EXPECT_EQ(octree.root().bounds(), (Bounds{0, 4, -1, 3, -1, 3}));
    std::vector<OctreeNodeBase*> slots;
    octree.root().getChildren(slots);
    auto* middle = dynamic_cast<OctreeRootNode*>(slots[0]);
    ASSERT_NE(middle, nullptr);
    EXPECT_EQ(middle->bounds(), (Bounds{0, 2, -1, 1, -1, 1}));
    std::vector<OctreeNodeBase*> middleSlots;
    middle->getChildren(middleSlots);
    EXPECT_EQ(middleSlots[3], original); // the first root, unchanged, with its point
    std::set<PointId> inOriginal;
    // A region wide enough to accept any point here, so the set lists whatever the first root
    // holds.
    addSubtree(inOriginal, original, BoxRegion({-100, 100, -100, 100, -100, 100}));
    EXPECT_EQ(inOriginal, (std::set<PointId>{{0, 0}}));
    // The root has split, so infinity slots start at index 8. The centre is (2, 1, 1), and (-20,
    // 0.5, 0.5) is low on each axis.
    ASSERT_NE(slots[8 + 0], nullptr); // x low, y and z on the low side of the centre
    EXPECT_EQ(slots[8]->keyPoints().size(), 1u);
    EXPECT_EQ(slots[8]->keyPoints()[0]->keyFrameIndex, 1);
}

TEST(KeyPointOctree, DegenerateRootsAndPointsTerminate) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In turn: a flat x range, a reversed y range, an unbounded one and a NaN limit. The root
    // constructor refuses them whether or not growth is on.
    EXPECT_THROW(KeyPointOctree({0, 0, -1, 1, -1, 1}, true, 10.0f), std::invalid_argument);
    EXPECT_THROW(KeyPointOctree({-1, 1, 1, -1, -1, 1}, false, 10.0f), std::invalid_argument);
    EXPECT_THROW(KeyPointOctree({-inf, 1, -1, 1, -1, 1}, true, 10.0f), std::invalid_argument);
    EXPECT_THROW(KeyPointOctree({nan, 1, -1, 1, -1, 1}, true, 10.0f), std::invalid_argument);

    // Points that doubling can never take in: NaN, infinite, and beyond the
    // float range that an unbounded limit lets the root grow to.
    KeyPointOctree octree({-1, 1, -1, 1, -1, 1}, true, inf);
    octree.addKeyFrame(keyFrameOf({{nan, 0.5f, 0.5f, 0}, {inf, 0.0f, 0.0f, 0}, {3e38f, -3e38f, 1.0f, 0}}), 0);
    octree.addKeyFrame(keyFrameOf({{0.5f, 0.5f, nan, 0}, {0.1f, 0.1f, 0.1f, 0}}), 1);
    // Every point is stored once, the unplaceable ones in infinity nodes.
    EXPECT_EQ(countStored(&octree.root()), 5u);
    EXPECT_EQ(octree.keyPoints().size(), 5u);
    // (0.1, 0.1, 0.1) is in the grown tree.
    std::vector<OctreeNodeBase*> nodes;
    const BoxRegion near({0, 0.2f, 0, 0.2f, 0, 0.2f});
    octree.root().collectNodes(nodes, near);
    std::set<PointId> found;
    for (OctreeNodeBase* node : nodes)
        addMatching(found, node, near);
    // Points with NaN coordinates fail BoxRegion::contains, so visiting their nodes would add
    // nothing. The id is the second point of key frame 1.
    EXPECT_EQ(found, (std::set<PointId>{{1, 1}}));
}

TEST(KeyPointOctree, ClearAndKeyFramesWithoutFullKeyPoints) {
    KeyPointOctree octree({-1, 1, -1, 1, -1, 1}, false, 0.0f);
    // The first point lies in the root and the second in an infinity node, so clear has both kinds
    // of storage to empty.
    octree.addKeyFrame(keyFrameOf({{0.2f, 0.2f, 0.2f, 0}, {3, 3, 3, 0}}), 0);
    KeyFrame bare = keyFrameOf({{0.4f, 0.4f, 0.4f, 0}});
    bare.fullKeyPoints.reset();
    bare.mapPoints.push_back({1.0f, 1.0f, 1.0f, 2.0f});
    octree.addKeyFrame(bare, 1);
    EXPECT_EQ(octree.keyPoints().size(), 4u);
    // The second count is 2 although none of those points is placed: counts follow the map points,
    // not the tree.
    EXPECT_EQ(octree.keyFrameKeyPointCounts(), (std::vector<uint32_t>{2, 2}));
    EXPECT_FLOAT_EQ(octree.keyPoints()[3]->position[0], 0.5f); // divided by w
    size_t stored = 0;
    checkPlacement(&octree.root(), stored);
    EXPECT_EQ(stored, 2u); // the bare key frame's points are listed, not placed

    octree.clear();
    EXPECT_TRUE(octree.keyPoints().empty());
    EXPECT_TRUE(octree.keyFrameKeyPointCounts().empty());
    std::vector<OctreeNodeBase*> slots;
    octree.root().getChildren(slots);
    // Both slot lists are emptied, not filled with nulls, as in a root that has never been used.
    EXPECT_TRUE(slots.empty());
    // Growth is off here, so the box kept by clear is still the first one.
    EXPECT_EQ(octree.root().bounds(), (Bounds{-1, 1, -1, 1, -1, 1}));
}

TEST(KeyPointOctree, CopiesAnswerQueriesLikeTheOriginal) {
    std::mt19937 rng(7);
    KeyPointOctree octree({-1, 1, -1, 1, -1, 1}, true, 4.0f);
    std::vector<TestPoint> points;
    for (int i = 0; i < 300; ++i)
        points.push_back({randomCoordinate(rng, 6), randomCoordinate(rng, 6), randomCoordinate(rng, 6), 0});
    octree.addKeyFrame(keyFrameOf(points), 0);

    OctreeRootNode copy(octree.root());
    // Starts from a different box, so the comparison fails if assign leaves the box or centre
    // behind.
    OctreeRootNode assigned(Bounds{0, 1, 0, 1, 0, 1});
    assigned.assign(octree.root());
    for (int trial = 0; trial < 30; ++trial) {
        const float a = randomCoordinate(rng, 6), b = randomCoordinate(rng, 6);
        const BoxRegion region({std::min(a, b), std::max(a, b), -6, 6, std::min(a, -b), std::max(a, -b)});
        std::set<PointId> expected, fromCopy, fromAssigned;
        // query appends without clearing, and its entries point into the tree that was asked, so
        // each tree gets its own list.
        std::vector<OctreeQueryNode> e1, e2, e3;
        octree.root().query(e1, region);
        copy.query(e2, region);
        assigned.query(e3, region);
        addQueryEntries(expected, e1, region);
        addQueryEntries(fromCopy, e2, region);
        addQueryEntries(fromAssigned, e3, region);
        EXPECT_EQ(fromCopy, expected);
        EXPECT_EQ(fromAssigned, expected);
        // The scan is needed as well, since a fault shared by the original and its copies would
        // pass the two checks above.
        EXPECT_EQ(expected, bruteForce(octree, region));
    }
}

} // namespace
} // namespace orvanta::vision::tracking::slam
