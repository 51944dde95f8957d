#pragma once

// Viewpoint bins of a trained model, the scale relations between frames and
// models in third-octave steps, and the per-level minimum inlier count.

#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/visualtracking/matching/commonmodeldata.h"

namespace orvanta::vision::tracking {

// Validates the file's bins (model geometry bits set) or rebuilds the default
// chain of third-octave scale bins, for n viewpoint locations. Throws
// std::runtime_error on a mismatch.
void validateViewpointBins(CommonModelData& data, unsigned n);

// Third-octave steps of a frame relative to 640 x 480 (640 x 480 gives 4).
int computeImageScaleOffset(unsigned width, unsigned height);

struct ScaleOffset {
    int scaleOffset = 0;
    int scaleMode = 0;
};

void makeScaleOffset(ScaleOffset& out, imageprocessing::ImageSize size, int option);

// Training image size relative to 640 x 480, in octaves.
float computeModelSizeLevel(const CommonModelData& data);

void selectThresholdRecord(const std::vector<ScaleThresholds>& table, int levels, int offset, int scaleCount, float& a,
                           float& b, float& d);

float sumThreshold2(const std::vector<ScaleThresholds>& table, int levels, int offset, int scaleCount);

// Minimum number of inliers (6 or more), or -1 for an undetectable model.
int inlierThresholdFromGaussians(float a, float b, float c, float d, float e, float f);

} // namespace orvanta::vision::tracking
