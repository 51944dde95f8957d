#pragma once

// Conversion of a trained model's training record into its CommonModelData.

#include <memory>
#include <string>
#include <vector>

#include "vision/visualtracking/matching/commonmodeldata.h"
#include "vision/visualtracking/matching/records/nimborecords_types.h"

namespace orvanta::vision::tracking {

// Fills out (freshly constructed) from in. Throws std::runtime_error
// "boundingBoxCorners does not have size 4" or "Image data does not have the
// expected length"; members converted before the failure keep their values.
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

} // namespace orvanta::vision::tracking
