#pragma once

// Trained pictures and rendered frames for end-to-end detection tests,
// benchmarks and the demo: a model trained with the model builder, and
// 640 x 480 frames showing the picture through a known plane homography.

#include <cstdint>
#include <memory>
#include <vector>

#include "tools/modelbuilder/trainer.h"
#include "vision/visualtracking/matching/hipworldmodel.h"
#include "vision/visualtracking/matching/histworldmodel.h"

namespace orvanta::vision::tracking::testsupport {

// The trained model of a picture, with the picture's inner part as its small
// verification image (width / 2 by height / 2 rectified, margin 8), in model
// units of modelUnitsPerPixel.
std::vector<uint8_t> trainPictureModel(const ::lumora::tools::GreyPicture& picture, bool withVerificationImage,
                                       double modelUnitsPerPixel = 1.0);

std::shared_ptr<WorldModelHIP> loadPictureModel(const std::vector<uint8_t>& bytes);

// A trained "OS" or "HO" model file loaded as a model of featureType.
std::shared_ptr<HistWorldModel> loadHistPictureModel(const std::vector<uint8_t>& bytes, int featureType);

struct RenderedFrame {
    ::lumora::tools::GreyPicture image; // 640 x 480
    double corners[4][2] = {};          // the picture's corners in the frame, or none
};

// The picture seen through a perspective view (scale, in-plane rotation, tilt
// about the vertical axis), over a textured background, blurred, with noise.
RenderedFrame renderFrame(const ::lumora::tools::GreyPicture& picture, const ::lumora::tools::GreyPicture& background,
                          double scale, double rotation, double tilt, uint32_t noiseSeed, bool showPicture = true);

} // namespace orvanta::vision::tracking::testsupport
