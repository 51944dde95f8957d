#pragma once

// Key frames of a SLAM map: a camera pose with the corners seen from it, their
// descriptors and their 3-D points, copied from a SLAM model when a tracker is
// built and read-only while tracking.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/se3.h"
#include "vision/numerics/vector.h"

namespace orvanta::vision::tracking::slam {

// Three 128-byte descriptors of one point, one after the other.
using KeyPointDescriptor = std::array<uint8_t, 384>;

struct FullKeyPoint {
    int32_t x = 0;
    int32_t y = 0;
    KeyPointDescriptor descriptor{};
    // Pyramid level the point was found at.
    int32_t modelValue = 0;
    float orientation = 0.0f;
    // Nonzero for a dark corner.
    uint8_t polarity = 0;
};

struct FullKeyPoints {
    std::vector<FullKeyPoint> points;
};

struct KeyFrameLevel {
    std::vector<imageprocessing::Point<int>> positions;
    std::vector<KeyPointDescriptor> descriptors;
    std::vector<int32_t> values;
    int32_t levelValue = 0;
};

struct KeyFrameFeatures {
    std::vector<KeyFrameLevel> levels;
};

// A reference from one key frame to a point of a key frame of the map.
struct KeyFrameObservation {
    numerics::Vector<2, float> position;
    int32_t value = 0;
    int32_t keyFrameIndex = 0;
    int32_t pointIndex = 0;
};

// Which key frames observe a map point.
struct MapPointObservers {
    uint32_t count = 0;
    uint32_t firstKeyFrame = 0xFFFFFFFFu;
    uint32_t lastKeyFrame = 0;
};

struct KeyFrameList {
    std::vector<int32_t> values;
    int32_t value = 0;
};

struct KeyFrame {
    std::shared_ptr<KeyFrameFeatures> features;
    // The points with 3-D positions; these are matched while tracking.
    std::shared_ptr<FullKeyPoints> fullKeyPoints;
    std::vector<KeyFrameObservation> observations;
    // Homogeneous world point (x, y, z, w) of each full key point.
    std::vector<std::array<float, 4>> mapPoints;
    std::vector<MapPointObservers> pointObservers;
    std::vector<int32_t> pointCounters;
    // Carried unchanged from the model; tracking does not read them.
    std::vector<int32_t> modelInts;
    std::vector<KeyFrameList> modelLists;
    std::vector<bool> modelBits;
    // World point X maps to camera point R X + t.
    numerics::SE3<float> pose;
    std::array<uint32_t, 4> modelQuad{};
    uint8_t modelFlag = 0;
};

} // namespace orvanta::vision::tracking::slam
