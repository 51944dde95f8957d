/*
 * Tests the copying of SLAM records into a key frame map, the observer counts, clearing, and the
 * feeding of an attached octree. Helpers build records whose field values follow from the point
 * index, so expected values can be worked out by hand. Most checks go through buildKeyFrameMap,
 * which clears the map first and therefore also moves the change count.
 */
#include "vision/visualtracking/slam/keyframemap.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvanta::vision::tracking::slam {
namespace {

// Bytes count up from the seed and wrap at 256, so two different seeds differ in each byte and a
// swapped descriptor is noticed.
KeyPointDescriptor descriptorOf(uint8_t seed) {
    KeyPointDescriptor d;
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(seed + i);
    return d;
}

// A record with `points` full key points at (i, 0, 5) and the given observations.
SlamKeyFrameRecord recordWith(int points, std::vector<KeyFrameObservation> observations = {}) {
    // Point 2, for example, gets x 20, y 40, value 2, orientation 0.5 and polarity 0, the numbers
    // the copy test expects.
    SlamKeyFrameRecord r;
    for (int i = 0; i < points; ++i) {
        SlamFullKeyPointRecord p;
        p.x = 10 * i;
        p.y = 20 * i;
        p.descriptor = descriptorOf(static_cast<uint8_t>(i));
        p.point = {static_cast<float>(i), 0.0f, 5.0f, 1.0f};
        p.value = i % 3;
        p.orientation = 0.25f * i;
        p.polarity = static_cast<uint8_t>(i % 2);
        r.fullKeyPoints.push_back(p);
    }
    r.observations = std::move(observations);
    return r;
}

KeyFrameObservation observe(int keyFrame, int point) {
    KeyFrameObservation o;
    o.position = numerics::Vector<2, float>(1.5f, 2.5f);
    o.value = 9;
    o.keyFrameIndex = keyFrame;
    o.pointIndex = point;
    return o;
}

TEST(BuildKeyFrameMap, CopiesEveryRecordFieldInModelOrder) {
    SlamKeyFrameRecord r = recordWith(3, {observe(0, 2)});
    // Pose values differ from the defaults, so a pose that was not copied would fail the
    // comparison below.
    r.pose.m_translation = numerics::Vector<3, float>(1.0f, 2.0f, 3.0f);
    r.pose.m_rotation = numerics::SO3<float>::exp(numerics::Vector<3, float>(0.1f, 0.0f, 0.0f));
    r.flag = 7;
    // The inner braces hold two features as x, y, descriptor and value; the trailing 2 is the
    // value of the level itself.
    r.levels.push_back({{{4, 5, descriptorOf(40), 6}, {7, 8, descriptorOf(41), 9}}, 2});
    r.bits = {true, false, true};
    r.quad = {1, 2, 3, 4};
    r.ints = {11, 12};
    r.lists = {{1, 2}, {3}};
    r.listValues = {21, 22};

    KeyFrameMap map;
    buildKeyFrameMap({r, recordWith(0)}, map);
    ASSERT_EQ(map.keyFrames().size(), 2u);
    const KeyFrame& k = *map.keyFrames()[0];
    EXPECT_EQ(k.pose, r.pose);
    EXPECT_EQ(k.modelFlag, 7);
    ASSERT_EQ(k.features->levels.size(), 1u);
    const KeyFrameLevel& level = k.features->levels[0];
    EXPECT_EQ(level.positions.size(), 2u);
    EXPECT_EQ(level.positions[1].x, 7);
    EXPECT_EQ(level.positions[1].y, 8);
    EXPECT_EQ(level.descriptors[1], descriptorOf(41));
    EXPECT_EQ(level.values, (std::vector<int32_t>{6, 9}));
    EXPECT_EQ(level.levelValue, 2);
    ASSERT_EQ(k.observations.size(), 1u);
    EXPECT_EQ(k.observations[0].position[1], 2.5f);
    EXPECT_EQ(k.observations[0].value, 9);
    ASSERT_EQ(k.fullKeyPoints->points.size(), 3u);
    const FullKeyPoint& p = k.fullKeyPoints->points[2];
    EXPECT_EQ(p.x, 20);
    EXPECT_EQ(p.y, 40);
    EXPECT_EQ(p.descriptor, descriptorOf(2));
    EXPECT_EQ(p.modelValue, 2);
    EXPECT_EQ(p.orientation, 0.5f);
    EXPECT_EQ(p.polarity, 0);
    EXPECT_EQ(k.mapPoints[2], (std::array<float, 4>{2.0f, 0.0f, 5.0f, 1.0f}));
    EXPECT_EQ(k.pointCounters, (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(k.modelBits, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(k.modelQuad, (std::array<uint32_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(k.modelInts, (std::vector<int32_t>{11, 12}));
    ASSERT_EQ(k.modelLists.size(), 2u);
    EXPECT_EQ(k.modelLists[1].values, (std::vector<int32_t>{3}));
    EXPECT_EQ(k.modelLists[1].value, 22);

    // A key frame without full key points is still in the map, with empty lists.
    const KeyFrame& bare = *map.keyFrames()[1];
    EXPECT_TRUE(bare.fullKeyPoints->points.empty());
    EXPECT_TRUE(bare.mapPoints.empty());
    EXPECT_TRUE(bare.pointObservers.empty());
    EXPECT_EQ(bare.pose, numerics::SE3<float>());
}

TEST(BuildKeyFrameMap, CountsObserversAndSkipsReferencesOutsideTheMap) {
    std::vector<SlamKeyFrameRecord> records;
    records.push_back(recordWith(2));
    records.push_back(recordWith(0));
    records.push_back(recordWith(0, {observe(0, 1)}));
    // Five references to be skipped: key frames -1 and 6 lie outside the six frames 0 to 5, points
    // 2 and -3 lie outside the two points of frame 0, and frame 1 has no points at all.
    records.push_back(recordWith(0, {observe(-1, 0), observe(6, 0), observe(0, 2), observe(0, -3), observe(1, 0)}));
    records.push_back(recordWith(0));
    records.push_back(recordWith(0, {observe(0, 1)}));

    KeyFrameMap map;
    buildKeyFrameMap(records, map);
    const auto& observers = map.keyFrames()[0]->pointObservers;
    // Frames 2 and 5 observe point 1 of frame 0, giving count 2, first 2 and last 5.
    EXPECT_EQ(observers[1].count, 2u);
    EXPECT_EQ(observers[1].firstKeyFrame, 2u);
    EXPECT_EQ(observers[1].lastKeyFrame, 5u);
    // Point 0 is named only by skipped references, so it must still hold its initial values.
    EXPECT_EQ(observers[0].count, 0u);
    EXPECT_EQ(observers[0].firstKeyFrame, std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(observers[0].lastKeyFrame, 0u);
}

TEST(KeyFrameMap, EmptyModelsAndClearing) {
    KeyFrameMap map;
    EXPECT_EQ(map.changeCount(), 0);
    EXPECT_EQ(map.octree(), nullptr);
    buildKeyFrameMap({}, map);
    EXPECT_TRUE(map.keyFrames().empty());
    // Building clears the map first, and that clear counts even though there was nothing to
    // release.
    EXPECT_EQ(map.changeCount(), 1);

    buildKeyFrameMap({recordWith(2), recordWith(1)}, map);
    // The weak pointer does not keep the frame alive, so it shows whether the map held the last
    // reference.
    const std::weak_ptr<KeyFrame> first = map.keyFrames()[0];
    map.clear();
    map.clear();
    EXPECT_TRUE(map.keyFrames().empty());
    // Two builds and two explicit clears, each counted once.
    EXPECT_EQ(map.changeCount(), 4);
    EXPECT_TRUE(first.expired());
}

TEST(KeyFrameMap, AnAttachedOctreeIndexesTheKeyFrames) {
    KeyFrameMap map;
    // Attached before building, because an octree receives only frames added afterwards. The
    // points at (i, 0, 5) lie inside these bounds.
    map.attachOctree(std::make_unique<KeyPointOctree>(Bounds{-10, 10, -10, 10, -10, 10}, false, 0.0f));
    buildKeyFrameMap({recordWith(2), recordWith(0), recordWith(3)}, map);
    const KeyPointOctree& octree = *map.octree();
    // The empty key frame keeps its own entry of 0, so positions in this list still equal key
    // frame indices.
    EXPECT_EQ(octree.keyFrameKeyPointCounts(), (std::vector<uint32_t>{2, 0, 3}));
    ASSERT_EQ(octree.keyPoints().size(), 5u);
    // Five points in order of insertion: two from frame 0 and three from frame 2, so the entry at
    // 4 is point 2 of frame 2.
    EXPECT_EQ(octree.keyPoints()[4]->keyFrameIndex, 2);
    EXPECT_EQ(octree.keyPoints()[4]->keyPointIndex, 2);
    // Identity pose: the size is the depth 5 times 2^level (level 2 here).
    EXPECT_EQ(octree.keyPoints()[4]->size, 20.0f);

    // Clearing empties the octree without detaching it, which is why the reference taken above can
    // still be read.
    map.clear();
    EXPECT_TRUE(octree.keyPoints().empty());
    EXPECT_TRUE(octree.keyFrameKeyPointCounts().empty());
}

} // namespace
} // namespace orvanta::vision::tracking::slam
