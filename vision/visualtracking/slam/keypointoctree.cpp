/*
 * Turns the map points of key frames into shared key points and sorts them into a tree of boxes
 * that can be searched by region. KeyPointOctree::addKeyFrame appends the points to a master list
 * and hands them to the root, either directly or through insertGrowing, which may wrap the root in
 * larger ones first. Both ways end in placeInRoot, which sends points inside the box down the
 * cells and the rest to infinity nodes. Searches classify the same boxes from the top down, so a
 * point must stay inside the box of the node that holds it. The master list and the nodes share
 * ownership of the points, while each node owns its children.
 */
#include "vision/visualtracking/slam/keypointoctree.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvanta::vision::tracking::slam {

namespace {

// A point is kept at a cell when its size times this is at least every extent of the cell.
constexpr double kSizeFactor = 1.0666666666656;

using Vec3 = numerics::Vector<3, float>;

int octantOf(const Vec3& p, const Vec3& centre) {
    // A NaN coordinate compares false and counts as low, so even such a point gets a valid octant
    // from 0 to 7.
    return 4 * (p[0] > centre[0]) + 2 * (p[1] > centre[1]) + (p[2] > centre[2]);
}

Vec3 centreOf(const Bounds& b) { return Vec3((b[0] + b[1]) * 0.5f, (b[2] + b[3]) * 0.5f, (b[4] + b[5]) * 0.5f); }

// Box of octant i of a box with the given centre.
Bounds octantBounds(const Bounds& b, const Vec3& centre, int octant) {
    Bounds out = b;
    for (int axis = 0; axis < 3; ++axis) {
        // The mask runs 4, 2, 1 for x, y, z, the same bits octantOf sets. Octant 5 of a box from
        // -1 to 1 on each axis is x 0..1, y -1..0, z 0..1.
        if (octant & (4 >> axis))
            out[2 * axis] = centre[axis];
        else
            out[2 * axis + 1] = centre[axis];
    }
    return out;
}

Bounds boundsOf(const float xRange[2], const float yRange[2], const float zRange[2]) {
    return {xRange[0], xRange[1], yRange[0], yRange[1], zRange[0], zRange[1]};
}

int classifyBounds(const OctreeRegion& region, const Bounds& b) {
    const float x[2] = {b[0], b[1]}, y[2] = {b[2], b[3]}, z[2] = {b[4], b[5]};
    return region.classifyBox(x, y, z);
}

std::array<std::vector<KeyPointPtr>, 8> splitByOctant(const KeyPointPtr* first, unsigned count, const Vec3& centre) {
    std::array<std::vector<KeyPointPtr>, 8> lists;
    for (unsigned i = 0; i < count; ++i)
        lists[octantOf(first[i]->position, centre)].push_back(first[i]);
    return lists;
}

bool isFinite(const Vec3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

} // namespace

// ---- OctreeNode ----

OctreeNode::OctreeNode(const Bounds& bounds, int32_t depth)
    : m_bounds(bounds), m_centre(centreOf(bounds)), m_depth(depth) {}

OctreeNode::OctreeNode(const float xRange[2], const float yRange[2], const float zRange[2], int32_t depth,
                       const KeyPointPtr* first, unsigned count)
    : OctreeNode(boundsOf(xRange, yRange, zRange), depth) {
    // Inserting here builds the whole subtree: insertIntoTree makes the children with this same
    // constructor, one level deeper, until the points fit or the depth limit is met.
    OctreeNode::insert(first, count);
}

OctreeNode::OctreeNode(const OctreeNode& other)
    : OctreeNodeBase(), m_keyPoints(other.m_keyPoints), m_bounds(other.m_bounds), m_centre(other.m_centre),
      m_depth(other.m_depth) {
    copyChildrenFrom(other);
}

// Slot positions are kept, empty ones included, because the index is the octant. The old children
// are destroyed first, so other must not lie inside this node's own subtree.
void OctreeNode::copyChildrenFrom(const OctreeNode& other) {
    m_children.clear();
    m_children.resize(other.m_children.size());
    for (size_t i = 0; i < other.m_children.size(); ++i) {
        const OctreeNode* child = other.m_children[i].get();
        if (!child)
            continue;
        // An old root kept inside a grown tree stays a root, so its infinity
        // nodes are copied with it.
        if (auto* root = dynamic_cast<const OctreeRootNode*>(child))
            m_children[i] = std::make_unique<OctreeRootNode>(*root);
        else
            m_children[i] = std::make_unique<OctreeNode>(*child);
    }
}

int OctreeNode::classify(const OctreeRegion& region) const { return classifyBounds(region, m_bounds); }

void OctreeNode::collectNodes(std::vector<OctreeNodeBase*>& out, const OctreeRegion& region) {
    // Any value but 1 prunes the whole subtree here, whereas query goes down into a child with any
    // nonzero value.
    if (classify(region) != 1)
        return;
    out.push_back(this);
    for (auto& child : m_children)
        if (child)
            child->collectNodes(out, region);
}

// Adds one entry for this node without classifying it; the caller has to decide beforehand that
// the node qualifies.
void OctreeNode::query(std::vector<OctreeQueryNode>& out, const OctreeRegion& region) {
    out.push_back(OctreeQueryNode{this, false, {}});
    const size_t entry = out.size() - 1;
    std::array<int, 8> values{};
    bool anyChild = false;
    // Starts with all bits set so that bit 0 survives the ANDs when each existing child has it:
    // values 1 and 3 leave it set, 1 and 2 clear it.
    int all = ~0;
    for (size_t i = 0; i < m_children.size(); ++i) {
        if (!m_children[i])
            continue;
        values[i] = m_children[i]->classify(region);
        all &= values[i];
        anyChild = true;
    }
    // Without anyChild a leaf would pass, as nothing has cleared the mask. The entry's child list
    // stays empty in this case, so whoever reads the result walks the subtree from the node
    // itself.
    if (anyChild && (all & 1)) {
        out[entry].fullyInside = true;
        return;
    }
    for (size_t i = 0; i < m_children.size(); ++i)
        if (m_children[i] && values[i] != 0)
            m_children[i]->query(out[entry].children, region);
}

void OctreeNode::getBounds(float out[6]) const {
    for (int i = 0; i < 6; ++i)
        out[i] = m_bounds[i];
}

// The index in out is the octant. The pointers stay owned by the tree and dangle once it is
// cleared or destroyed.
void OctreeNode::getChildren(std::vector<OctreeNodeBase*>& out) const {
    out.clear();
    for (const auto& child : m_children)
        out.push_back(child.get());
}

void OctreeNode::clear() {
    m_keyPoints.clear();
    m_children.clear();
}

void OctreeNode::insert(const KeyPointPtr* first, unsigned count) { insertIntoTree(first, count); }

// Expects points that lie in this box and does not check it. Those too small for the cell are
// split by octant and passed on.
void OctreeNode::insertIntoTree(const KeyPointPtr* first, unsigned count) {
    // Depth counts from the nearest enclosing root: a root taken in by growth keeps depth 0, so
    // its cells may still go ten levels down.
    if (m_depth >= kMaxDepth) {
        m_keyPoints.insert(m_keyPoints.end(), first, first + count);
        return;
    }
    const float extentX = m_bounds[1] - m_bounds[0];
    const float extentY = m_bounds[3] - m_bounds[2];
    const float extentZ = m_bounds[5] - m_bounds[4];
    std::vector<KeyPointPtr> passDown;
    for (unsigned i = 0; i < count; ++i) {
        // The product is made in double and rounded to float before comparing, so 1.875 becomes
        // exactly 2. With size 0.5 the result is about 0.533: under a root of extent 2 the point
        // passes the cells of extent 2 and 1 and stays at 0.5. A NaN size fails the comparisons
        // and sinks to the depth limit.
        const float s = static_cast<float>(static_cast<double>(first[i]->size) * kSizeFactor);
        if (s >= extentX && s >= extentY && s >= extentZ)
            m_keyPoints.push_back(first[i]);
        else
            passDown.push_back(first[i]);
    }
    auto lists = splitByOctant(passDown.data(), static_cast<unsigned>(passDown.size()), m_centre);
    // All eight slots appear even if no point is passed down, so the child list has either no
    // slots or eight.
    m_children.resize(8);
    for (int i = 0; i < 8; ++i) {
        const auto& list = lists[i];
        if (list.empty())
            continue;
        // The call is virtual: if the child is an old root, its own insert checks the points
        // against its box again.
        if (m_children[i]) {
            m_children[i]->insert(list.data(), static_cast<unsigned>(list.size()));
        } else {
            const Bounds b = octantBounds(m_bounds, m_centre, i);
            const float x[2] = {b[0], b[1]}, y[2] = {b[2], b[3]}, z[2] = {b[4], b[5]};
            m_children[i] =
                std::make_unique<OctreeNode>(x, y, z, m_depth + 1, list.data(), static_cast<unsigned>(list.size()));
        }
    }
}

void OctreeNode::assign(const OctreeNode& other) {
    // Without this, copyChildrenFrom would clear the very children it is about to copy.
    if (&other == this)
        return;
    m_bounds = other.m_bounds;
    m_centre = other.m_centre;
    m_keyPoints = other.m_keyPoints;
    copyChildrenFrom(other);
}

// ---- InfinityNode ----

InfinityNode::InfinityNode(const KeyPointPtr* first, unsigned count) { add(first, count); }

// Appends the points and widens the box by the new ones alone; earlier points are already covered.
void InfinityNode::add(const KeyPointPtr* first, unsigned count) {
    const size_t firstNew = m_keyPoints.size();
    m_keyPoints.insert(m_keyPoints.end(), first, first + count);
    size_t from = firstNew;
    if (!m_hasBounds) {
        // A node made from no points stays without a box, and the next add tries again.
        if (m_keyPoints.empty())
            return;
        const Vec3& p = m_keyPoints.front()->position;
        m_bounds = {p[0], p[0], p[1], p[1], p[2], p[2]};
        m_hasBounds = true;
        // The first point has just seeded the box as both minimum and maximum, so widening starts
        // at the second.
        from = 1;
    }
    for (size_t i = from; i < m_keyPoints.size(); ++i) {
        const Vec3& p = m_keyPoints[i]->position;
        for (int axis = 0; axis < 3; ++axis) {
            if (p[axis] < m_bounds[2 * axis])
                m_bounds[2 * axis] = p[axis];
            else if (p[axis] > m_bounds[2 * axis + 1])
                m_bounds[2 * axis + 1] = p[axis];
        }
    }
}

// Without a box the answer is 0, so the zeroed m_bounds is never taken for a real box at the
// origin.
int InfinityNode::classify(const OctreeRegion& region) const {
    return m_hasBounds ? classifyBounds(region, m_bounds) : 0;
}

void InfinityNode::collectNodes(std::vector<OctreeNodeBase*>& out, const OctreeRegion& region) {
    if (classify(region) == 1)
        out.push_back(this);
}

// Ignores the region: as with a cell, the caller classifies first.
void InfinityNode::query(std::vector<OctreeQueryNode>& out, const OctreeRegion&) {
    out.push_back(OctreeQueryNode{this, false, {}});
}

void InfinityNode::getBounds(float out[6]) const {
    for (int i = 0; i < 6; ++i)
        out[i] = m_bounds[i];
}

// ---- OctreeRootNode ----

OctreeRootNode::OctreeRootNode(const Bounds& bounds) : OctreeNode(bounds, 0) {
    for (int axis = 0; axis < 3; ++axis) {
        const float lo = bounds[2 * axis], hi = bounds[2 * axis + 1];
        if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo))
            throw std::invalid_argument("octree root box must be finite with a positive extent on every axis");
    }
}

OctreeRootNode::OctreeRootNode(std::unique_ptr<OctreeRootNode> oldRoot, int b) : OctreeNode(Bounds{}, 0) {
    const Bounds& old = oldRoot->m_bounds;
    for (int axis = 0; axis < 3; ++axis) {
        const float lo = old[2 * axis], hi = old[2 * axis + 1];
        // A set bit puts the old root in the high half, so the low side moves. For a range of 0..1
        // that gives -1..1, and a clear bit gives 0..2.
        if (b & (4 >> axis)) {
            m_bounds[2 * axis] = 2.0f * lo - hi;
            m_bounds[2 * axis + 1] = hi;
        } else {
            m_bounds[2 * axis] = lo;
            m_bounds[2 * axis + 1] = 2.0f * hi - lo;
        }
    }
    // The base constructor saw an empty box, so the centre is computed again, before the insert
    // below splits points by it.
    m_centre = centreOf(m_bounds);

    // The old root's own points were too large for its children but may be too small for the
    // doubled box, and some infinity points may now lie inside. They are taken out of the old root
    // so that none is stored twice.
    std::vector<KeyPointPtr> points = std::move(oldRoot->m_keyPoints);
    oldRoot->m_keyPoints.clear();
    for (auto& node : oldRoot->m_infinityNodes)
        if (node)
            points.insert(points.end(), node->keyPoints().begin(), node->keyPoints().end());
    oldRoot->m_infinityNodes.clear();

    // The old root must be in its slot before the insert; otherwise points of that octant would
    // start a fresh cell there.
    m_children.resize(8);
    m_children[b] = std::move(oldRoot);
    OctreeRootNode::insert(points.data(), static_cast<unsigned>(points.size()));
}

OctreeRootNode::OctreeRootNode(const OctreeRootNode& other) : OctreeNode(other) { copyInfinityNodesFrom(other); }

void OctreeRootNode::copyInfinityNodesFrom(const OctreeRootNode& other) {
    m_infinityNodes.clear();
    m_infinityNodes.resize(other.m_infinityNodes.size());
    for (size_t i = 0; i < other.m_infinityNodes.size(); ++i)
        if (other.m_infinityNodes[i])
            m_infinityNodes[i] = std::make_unique<InfinityNode>(*other.m_infinityNodes[i]);
}

// Finite limits are not enough: a range of -3e38..3e38 has an extent that overflows float to
// infinity.
bool OctreeRootNode::canGrow() const {
    for (int axis = 0; axis < 3; ++axis) {
        const float extent = m_bounds[2 * axis + 1] - m_bounds[2 * axis];
        if (!std::isfinite(extent) || !(extent > 0.0f))
            return false;
    }
    return true;
}

// Faces count as inside. A NaN coordinate fails the comparisons, so such a point is outside.
bool OctreeRootNode::contains(const Vec3& p) const {
    return p[0] >= m_bounds[0] && p[0] <= m_bounds[1] && p[1] >= m_bounds[2] && p[1] <= m_bounds[3] &&
           p[2] >= m_bounds[4] && p[2] <= m_bounds[5];
}

void OctreeRootNode::placeInRoot(const std::vector<KeyPointPtr>& inside, const std::vector<KeyPointPtr>& outside) {
    // Skipping an empty list keeps an unused root unsplit, since insertIntoTree would create eight
    // slots even for no points.
    if (!inside.empty())
        insertIntoTree(inside.data(), static_cast<unsigned>(inside.size()));
    auto lists = splitByOctant(outside.data(), static_cast<unsigned>(outside.size()), m_centre);
    m_infinityNodes.resize(8);
    for (int i = 0; i < 8; ++i) {
        const auto& list = lists[i];
        if (list.empty())
            continue;
        if (m_infinityNodes[i])
            m_infinityNodes[i]->add(list.data(), static_cast<unsigned>(list.size()));
        else
            m_infinityNodes[i] = std::make_unique<InfinityNode>(list.data(), static_cast<unsigned>(list.size()));
    }
}

void OctreeRootNode::insert(const KeyPointPtr* first, unsigned count) {
    std::vector<KeyPointPtr> inside, outside;
    for (unsigned i = 0; i < count; ++i)
        (contains(first[i]->position) ? inside : outside).push_back(first[i]);
    placeInRoot(inside, outside);
}

void OctreeRootNode::collectNodes(std::vector<OctreeNodeBase*>& out, const OctreeRegion& region) {
    OctreeNode::collectNodes(out, region);
    for (auto& node : m_infinityNodes)
        if (node)
            node->collectNodes(out, region);
}

void OctreeRootNode::query(std::vector<OctreeQueryNode>& out, const OctreeRegion& region) {
    // The infinity nodes lie outside the root box, so they are still tested when the box itself
    // does not qualify.
    if (classify(region) == 1) {
        OctreeNode::query(out, region);
        // A reader of a fully inside root walks getChildren, which lists the infinity nodes too;
        // adding them here would report them twice.
        if (!out.empty() && out.back().node == this && out.back().fullyInside)
            return;
    }
    for (auto& node : m_infinityNodes)
        if (node && node->classify(region) == 1)
            out.push_back(OctreeQueryNode{node.get(), false, {}});
}

// Infinity slots follow the cell slots: they start at index 8 once the root has split, and at 0
// before that.
void OctreeRootNode::getChildren(std::vector<OctreeNodeBase*>& out) const {
    OctreeNode::getChildren(out);
    for (const auto& node : m_infinityNodes)
        out.push_back(node.get());
}

void OctreeRootNode::clear() {
    OctreeNode::clear();
    m_infinityNodes.clear();
}

void OctreeRootNode::assign(const OctreeNode& other) {
    if (&other == this)
        return;
    OctreeNode::assign(other);
    if (auto* root = dynamic_cast<const OctreeRootNode*>(&other))
        copyInfinityNodesFrom(*root);
    else
        m_infinityNodes.clear();
}

std::unique_ptr<OctreeRootNode> insertGrowing(std::unique_ptr<OctreeRootNode> root, const KeyPointPtr* first,
                                              unsigned count, float maxExtent) {
    // Growth changes which points are inside, so each pass sorts the batch afresh. Nothing of the
    // batch is stored until a pass needs no growth.
    for (;;) {
        std::vector<KeyPointPtr> inside, outside;
        int grow = -1;
        for (unsigned i = 0; i < count && grow < 0; ++i) {
            const Vec3& p = first[i]->position;
            // Tested before the limit, so a point beyond maxExtent is still taken in if the root
            // already covers it.
            if (root->contains(p)) {
                inside.push_back(first[i]);
            } else if (!isFinite(p) || std::fabs(p[0]) > maxExtent || std::fabs(p[1]) > maxExtent ||
                       std::fabs(p[2]) > maxExtent || !root->canGrow()) {
                // Doubling could never take this point in.
                outside.push_back(first[i]);
            } else {
                // Flipping the three bits gives the old root the octant opposite the point. With a
                // root of -1..1 on each axis, (3, -2, 0.5) is in octant 5, so the old root takes
                // octant 2 and the box becomes x -1..3, y -3..1, z -1..3, which holds the point.
                grow = octantOf(p, root->centre()) ^ 7;
            }
        }
        if (grow < 0) {
            root->placeInRoot(inside, outside);
            return root;
        }
        root = std::make_unique<OctreeRootNode>(std::move(root), grow);
    }
}

// ---- KeyPointOctree ----

KeyPointOctree::KeyPointOctree(const Bounds& rootBounds, bool growRoot, float maxExtent)
    : m_root(std::make_unique<OctreeRootNode>(rootBounds)), m_growRoot(growRoot), m_maxExtent(maxExtent) {}

void KeyPointOctree::addKeyFrame(const KeyFrame& keyFrame, int keyFrameIndex) {
    const size_t pointCount = keyFrame.mapPoints.size();
    const size_t fullCount = keyFrame.fullKeyPoints ? keyFrame.fullKeyPoints->points.size() : 0;
    for (size_t i = 0; i < pointCount; ++i) {
        const auto& m = keyFrame.mapPoints[i];
        const float inverseW = 1.0f / m[3];
        auto point = std::make_shared<FSKeyPoint>();
        point->keyFrameIndex = keyFrameIndex;
        point->keyPointIndex = static_cast<int32_t>(i);
        point->position = Vec3(m[0] * inverseW, m[1] * inverseW, m[2] * inverseW);
        const int level = i < fullCount ? keyFrame.fullKeyPoints->points[i].modelValue : 0;
        // The size is the depth in the camera times 2^level: depth 2 at level -3 gives 0.25.
        point->size = keyFrame.pose.transform(point->position)[2] * std::ldexp(1.0f, level);
        m_keyPoints.push_back(std::move(point));
    }
    // Counts the unplaced points too, so the counts cut the master list into one run per key
    // frame.
    m_keyFrameKeyPointCounts.push_back(static_cast<uint32_t>(pointCount));

    // The points with a full key point are placed; a map point without one
    // (a malformed key frame) stays only in the master list.
    const size_t n = std::min(fullCount, pointCount);
    if (n == 0)
        return;
    const KeyPointPtr* first = m_keyPoints.data() + (m_keyPoints.size() - n);
    // The returned root may be a new object. A reference obtained from root() earlier then names
    // an inner cell, not the top.
    if (m_growRoot)
        m_root = insertGrowing(std::move(m_root), first, static_cast<unsigned>(n), m_maxExtent);
    else
        m_root->insert(first, static_cast<unsigned>(n));
}

// The root keeps its present box, so one that has grown does not shrink back.
void KeyPointOctree::clear() {
    m_root->clear();
    while (!m_keyPoints.empty())
        m_keyPoints.pop_back();
    m_keyFrameKeyPointCounts.clear();
}

} // namespace orvanta::vision::tracking::slam
