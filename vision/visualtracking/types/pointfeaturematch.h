#pragma once

// One match of an image feature to a model feature. Matches are copied whole
// between match lists.

#include <cstdint>

namespace orvanta::vision::tracking {

struct PointFeatureMatch {
    float imagePoint[2] = {0, 0};    // normalised camera coordinates: the ray is (x, y, 1)
    float imageOrientation = 0;      // radians
    float modelPoint[3] = {0, 0, 0}; // model frame; planar models use x and y
    float modelOrientation = 0;      // radians
    int32_t error = 0;               // descriptor error, 0 to 31 for detection matches
    int32_t viewpointBin = 0;        // index into the model's viewpoint bins
    int32_t backgroundType = 0;      // 0, 1 or 2
    uint32_t pyramidLevel = 0;       // absolute pyramid level of the image feature
};

} // namespace orvanta::vision::tracking
