#pragma once

// Roots of the point-feature models (HIP and histogram) and their trackable
// models, and the feature point every such model stores per feature.

#include <cstdint>
#include <memory>
#include <vector>

#include "vision/visualtracking/matching/commonmodeldata.h"
#include "vision/visualtracking/matching/visualtrackingmodel.h"

namespace orvanta::vision::tracking {

// Feature types.
enum : int { kFeatureTypeHIP = 0, kFeatureTypeOSID = 2, kFeatureTypeHOG = 3 };

// One model feature: position in model units, orientation in radians in
// [-pi, pi), viewpoint bin and background type (0, 1 or 2).
struct ModelFeaturePoint {
    float position[3] = {0.0f, 0.0f, 0.0f};
    float orientation = 0.0f;
    uint16_t viewpointBin = 0;
    int32_t backgroundType = 0;
};

class PointFeatureModelBase {
public:
    virtual ~PointFeatureModelBase() = default;
    virtual int featureType() const = 0;
};

class PointFeatureModel : public VisualTrackingModel, public PointFeatureModelBase {
public:
    using VisualTrackingModel::VisualTrackingModel;
};

class PointFeatureTrackableModelBase : public TrackableModel {
public:
    virtual const CommonModelData& commonModelData() const = 0;
    virtual int featureType() const = 0;
};

// Start index of each of n equal orientation bins over [-pi, pi) within
// points sorted by orientation: n + 1 entries, the last the point count.
void buildOrientationBinIndex(std::vector<unsigned>& out, const ModelFeaturePoint* begin, const ModelFeaturePoint* end,
                              unsigned n);

} // namespace orvanta::vision::tracking
