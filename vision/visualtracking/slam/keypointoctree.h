#pragma once

// A spatial index over the 3-D points of a SLAM map. Each point is stored at
// the coarsest cell no larger than the point's size (its depth in its key
// frame's camera scaled by its pyramid level), so far or coarse points stay
// near the top. Points outside the root box go to eight infinity nodes around
// the root or, when growth is on, make the root double towards them.
//
// Boxes are closed ranges stored as xMin, xMax, yMin, yMax, zMin, zMax. The
// octant of a point against a centre c is 4 (x > cx) + 2 (y > cy) + (z > cz):
// a point on a centre plane belongs to the lower half.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "vision/numerics/vector.h"
#include "vision/visualtracking/slam/keyframe.h"

namespace orvanta::vision::tracking::slam {

using Bounds = std::array<float, 6>;

struct FSKeyPoint {
    int32_t keyFrameIndex = 0;
    int32_t keyPointIndex = 0;
    float size = 0.0f;
    numerics::Vector<3, float> position;
};

using KeyPointPtr = std::shared_ptr<FSKeyPoint>;

// What a query looks for. classifyBox returns 0 for a box that is out and 1
// for one that qualifies; other values are the region's own, and the query
// tree treats a set of child boxes whose values all have the lowest bit set
// as taken whole.
class OctreeRegion {
public:
    virtual ~OctreeRegion() = default;
    virtual int classifyBox(const float xRange[2], const float yRange[2], const float zRange[2]) const = 0;
};

class OctreeNodeBase;

struct OctreeQueryNode {
    OctreeNodeBase* node = nullptr;
    bool fullyInside = false;
    std::vector<OctreeQueryNode> children;
};

class OctreeNodeBase {
public:
    virtual ~OctreeNodeBase() = default;
    virtual int classify(const OctreeRegion& region) const = 0;
    // Pre-order list of the qualifying nodes.
    virtual void collectNodes(std::vector<OctreeNodeBase*>& out, const OctreeRegion& region) = 0;
    virtual void query(std::vector<OctreeQueryNode>& out, const OctreeRegion& region) = 0;
    virtual std::vector<KeyPointPtr>& keyPoints() = 0;
    virtual void getBounds(float out[6]) const = 0;
    // Every child slot, empty ones as null.
    virtual void getChildren(std::vector<OctreeNodeBase*>& out) const = 0;
};

class OctreeNode : public OctreeNodeBase {
public:
    static constexpr int kMaxDepth = 10;

    OctreeNode(const float xRange[2], const float yRange[2], const float zRange[2], int32_t depth,
               const KeyPointPtr* first, unsigned count);
    OctreeNode(const OctreeNode& other);
    OctreeNode& operator=(const OctreeNode&) = delete;

    int classify(const OctreeRegion& region) const override;
    void collectNodes(std::vector<OctreeNodeBase*>& out, const OctreeRegion& region) override;
    void query(std::vector<OctreeQueryNode>& out, const OctreeRegion& region) override;
    std::vector<KeyPointPtr>& keyPoints() override { return m_keyPoints; }
    void getBounds(float out[6]) const override;
    void getChildren(std::vector<OctreeNodeBase*>& out) const override;

    virtual void clear();
    virtual void insert(const KeyPointPtr* first, unsigned count);
    // Takes the other's box, centre, points and a deep copy of its subtree; keeps the depth.
    virtual void assign(const OctreeNode& other);

    const Bounds& bounds() const { return m_bounds; }
    const numerics::Vector<3, float>& centre() const { return m_centre; }
    int32_t depth() const { return m_depth; }

protected:
    OctreeNode(const Bounds& bounds, int32_t depth);
    void insertIntoTree(const KeyPointPtr* first, unsigned count);
    void copyChildrenFrom(const OctreeNode& other);

    std::vector<std::unique_ptr<OctreeNode>> m_children;
    std::vector<KeyPointPtr> m_keyPoints;
    Bounds m_bounds{};
    numerics::Vector<3, float> m_centre;
    int32_t m_depth = 0;
};

// The points outside the root in one octant direction, with their box.
class InfinityNode : public OctreeNodeBase {
public:
    InfinityNode(const KeyPointPtr* first, unsigned count);

    int classify(const OctreeRegion& region) const override;
    void collectNodes(std::vector<OctreeNodeBase*>& out, const OctreeRegion& region) override;
    void query(std::vector<OctreeQueryNode>& out, const OctreeRegion& region) override;
    std::vector<KeyPointPtr>& keyPoints() override { return m_keyPoints; }
    void getBounds(float out[6]) const override;
    void getChildren(std::vector<OctreeNodeBase*>& out) const override { out.clear(); }

    void add(const KeyPointPtr* first, unsigned count);
    bool hasBounds() const { return m_hasBounds; }

private:
    bool m_hasBounds = false;
    Bounds m_bounds{};
    std::vector<KeyPointPtr> m_keyPoints;
};

class OctreeRootNode : public OctreeNode {
public:
    // A first root: depth 0, no points. Throws std::invalid_argument unless
    // every range is finite with max > min (growth of a flat or unbounded box
    // would never end).
    explicit OctreeRootNode(const Bounds& bounds);
    // A root of twice the size holding oldRoot in octant b: the box grows
    // towards the low side on the axes whose bit is set in b. The old root's
    // own points and its infinity nodes' points are placed again.
    OctreeRootNode(std::unique_ptr<OctreeRootNode> oldRoot, int b);
    // A deep copy, infinity nodes included.
    OctreeRootNode(const OctreeRootNode& other);

    void collectNodes(std::vector<OctreeNodeBase*>& out, const OctreeRegion& region) override;
    void query(std::vector<OctreeQueryNode>& out, const OctreeRegion& region) override;
    void getChildren(std::vector<OctreeNodeBase*>& out) const override;
    void clear() override;
    void insert(const KeyPointPtr* first, unsigned count) override;
    void assign(const OctreeNode& other) override;

    // Whether doubling the box makes progress: every extent finite and positive.
    bool canGrow() const;
    bool contains(const numerics::Vector<3, float>& p) const;
    void placeInRoot(const std::vector<KeyPointPtr>& inside, const std::vector<KeyPointPtr>& outside);

private:
    void copyInfinityNodesFrom(const OctreeRootNode& other);

    std::vector<std::unique_ptr<InfinityNode>> m_infinityNodes;
};

// Inserts the points into root, doubling it while a point within +-maxExtent
// lies outside; returns the (possibly new) root. Points that cannot be placed
// inside (beyond maxExtent, non-finite, or a root that cannot grow) go to the
// infinity nodes.
std::unique_ptr<OctreeRootNode> insertGrowing(std::unique_ptr<OctreeRootNode> root, const KeyPointPtr* first,
                                              unsigned count, float maxExtent);

class KeyPointOctree {
public:
    // rootBounds: the first root box (see OctreeRootNode). With growRoot,
    // points outside it whose coordinates are all within +-maxExtent grow it.
    KeyPointOctree(const Bounds& rootBounds, bool growRoot, float maxExtent);

    void addKeyFrame(const KeyFrame& keyFrame, int keyFrameIndex);
    void clear();

    OctreeRootNode& root() { return *m_root; }
    const std::vector<KeyPointPtr>& keyPoints() const { return m_keyPoints; }
    const std::vector<uint32_t>& keyFrameKeyPointCounts() const { return m_keyFrameKeyPointCounts; }

private:
    std::vector<KeyPointPtr> m_keyPoints;
    std::vector<uint32_t> m_keyFrameKeyPointCounts;
    std::unique_ptr<OctreeRootNode> m_root;
    bool m_growRoot = false;
    float m_maxExtent = 0.0f;
};

} // namespace orvanta::vision::tracking::slam
