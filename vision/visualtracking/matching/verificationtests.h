#pragma once

// Verification tests of a detection against the camera image: trained pixel
// tests combined by a small byte program, and colour tests. Answers: 1 passed,
// 0 failed, 2 unusable test data (reported, never rejecting).

#include <cstdint>
#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/visualtracking/matching/commonmodeldata.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking {

class WorldPointProjector;
struct Frame;

// Runs one combination program over a 256-entry result table.
int runCombinationProgram(const std::vector<uint8_t>& program, int (&table)[256]);

// The pixel tests of `tests` that the image can make at the projector's pose,
// and how many of them agree.
struct PixelTestCount {
    unsigned known = 0, agreeing = 0;
};
PixelTestCount countPixelTests(const VerificationTests& tests, const imageprocessing::ViewF<0>& image,
                               const WorldPointProjector& projector, const Camera& camera);

int runVerificationTests(const VerificationTests& tests, const imageprocessing::ViewF<0>& image,
                         const WorldPointProjector& projector, const Camera& camera);

int verifyDetectionUsingObjectEnvironment(const ObjectEnvironmentTests& environment,
                                          const imageprocessing::ViewF<0>& image, const WorldPointProjector& projector,
                                          const Camera& camera, int shadeMode);

// Colour code bits: 1 red over green, 2 green over red, 0x20 red over blue,
// 0x10 blue over red, 4 green over blue, 8 blue over green.
int colourDominanceCode(int r, int g, int b, int tolerance);

bool verifyDetectionUsingColour(const std::vector<ColourTest>& tests, const Frame& frame,
                                const WorldPointProjector& projector, const Camera& camera, int radius);

// The environment suited to the scale value; sets level when the scale lies
// below the first environment.
int selectObjectEnvironment(int scaleValue, int baseLevel, int divisor, int count, int& level);

} // namespace orvanta::vision::tracking
