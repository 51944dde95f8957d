#pragma once

// The key frames of a SLAM model, copied into the tracker's own map, and the
// count of key frames observing each map point.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "vision/numerics/se3.h"
#include "vision/visualtracking/slam/keyframe.h"
#include "vision/visualtracking/slam/keypointoctree.h"

namespace orvanta::vision::tracking::slam {

// The model's record of one key frame, as a SLAM model holds it in memory.
struct SlamFullKeyPointRecord {
    int32_t x = 0;
    int32_t y = 0;
    KeyPointDescriptor descriptor{};
    // Homogeneous world point (x, y, z, w).
    std::array<float, 4> point{};
    int32_t value = 0;
    float orientation = 0.0f;
    uint8_t polarity = 0;
};

struct SlamFeatureRecord {
    int32_t x = 0;
    int32_t y = 0;
    KeyPointDescriptor descriptor{};
    int32_t value = 0;
};

struct SlamFeatureLevelRecord {
    std::vector<SlamFeatureRecord> features;
    int32_t value = 0;
};

struct SlamKeyFrameRecord {
    std::vector<SlamFullKeyPointRecord> fullKeyPoints;
    std::vector<SlamFeatureLevelRecord> levels;
    std::vector<KeyFrameObservation> observations;
    numerics::SE3<float> pose;
    uint8_t flag = 0;
    std::vector<bool> bits;
    std::array<uint32_t, 4> quad{};
    std::vector<int32_t> ints;
    // Two parallel lists: lists[i] goes with listValues[i].
    std::vector<std::vector<int32_t>> lists;
    std::vector<int32_t> listValues;
};

class KeyFrameMap {
public:
    KeyFrameMap() = default;
    KeyFrameMap(const KeyFrameMap&) = delete;
    KeyFrameMap& operator=(const KeyFrameMap&) = delete;
    ~KeyFrameMap();

    // Appends the key frame; an attached octree also receives its points.
    void addKeyFrame(std::shared_ptr<KeyFrame> keyFrame);
    // Releases every key frame, empties the octree and counts the change.
    void clear();

    // Attaches an octree that indexes the key frames added from now on.
    void attachOctree(std::unique_ptr<KeyPointOctree> octree) { m_octree = std::move(octree); }
    KeyPointOctree* octree() const { return m_octree.get(); }

    const std::vector<std::shared_ptr<KeyFrame>>& keyFrames() const { return m_keyFrames; }
    int changeCount() const { return m_changeCount; }

private:
    std::vector<std::shared_ptr<KeyFrame>> m_keyFrames;
    // Declared after the key frames so that it goes first.
    std::unique_ptr<KeyPointOctree> m_octree;
    int m_changeCount = 0;
};

// Fills map (cleared first) with one key frame per record, in order, then
// counts the observers of every map point.
void buildKeyFrameMap(const std::vector<SlamKeyFrameRecord>& records, KeyFrameMap& map);

// For each observation of each key frame i: the observed point's count rises
// and its first/last observing key frame take in i. Observations naming a key
// frame or point the map does not hold are skipped.
void countMapPointObservers(KeyFrameMap& map);

} // namespace orvanta::vision::tracking::slam
