#pragma once

// Conversion of a trained model's training record into its CommonModelData.

#include <memory>
#include <string>
#include <vector>

#include "vision/visualtracking/matching/commonmodeldata.h"
#include "vision/visualtracking/matching/records/nimborecords_types.h"

namespace orvanta::vision::tracking {

// Fills out (freshly constructed) from in. Throws std::runtime_error
// "boundingBoxCorners does not have size 4", "Image data does not have the
// expected length" or "Verification image is too large"; members converted before the failure keep their values.
void convertWorldModelDataBlob(CommonModelData& out, const lumora_serialization::NimboWorldModelDataBlob& in);

void convertViewpointBin(ViewpointBin& out, const lumora_serialization::NimboViewpointBinTrainingBlob& in);
void convertVerificationTests(VerificationTests& out, const lumora_serialization::NimboVerificationTests& in);
void convertObjectEnvironmentTests(ObjectEnvironmentTests& out,
                                   const lumora_serialization::NimboVerificationTestsPerObjectEnvironment& in);
void selectVerificationTests(CommonModelData& out, const lumora_serialization::NimboWorldModelDataBlob& in);
void convertWatermarkingTest(WatermarkData& out, const lumora_serialization::NimboWatermarkingTest& in);
void convertVerificationImageData(VerificationImageData& out,
                                  const lumora_serialization::NimboVerificationImageData& in);
std::shared_ptr<VerificationImage> makeVerificationImage(int width, int height, const std::string& bytes);
void convertColourTests(std::vector<ColourTest>& out,
                        const std::vector<lumora_serialization::NimboColourVerificationTest>& in);
void convertThresholdData(CommonModelData& out, const lumora_serialization::NimboWorldModelDataBlob& in);
[[noreturn]] void throwRuntimeError(const std::string& message);

// False for model data a file can carry but detection cannot use soundly:
// flag bits the engine does not define or no check of a detection's geometry
// left on, non-finite thresholds, scales, directions and positions, a bounding
// box without width or height, and an object environment with a single shade
// test (the verification program needs none or at least two).
// A verification region larger than the input limits allow is refused too.
bool isUsableModelData(const CommonModelData& data);
// What makes the data unusable, in a few words; null when it is usable.
const char* modelDataProblem(const CommonModelData& data);

} // namespace orvanta::vision::tracking
