#pragma once

// The pixel tests a detection of a picture must pass: pairs of points on the
// picture where the first is clearly brighter than the second, chosen in
// regions flat enough that a pose a few pixels off, blur and a change of
// lighting keep the comparison. A detection whose projected pairs mostly
// disagree shows something else, whatever its inlier count.

#include <cstdint>
#include <vector>

#include "vision/visualtracking/matching/records/nimborecords_types.h"

namespace lumora::tools {

struct GreyPicture;
struct PlaneHomography;

struct PixelTestOptions {
    unsigned maxTests = 64;
    // The pose error a test survives, as a share of the picture's longer side
    // (a detection of a picture a third of the frame wide, a few pixels off).
    double tolerance = 1.0 / 64.0;
    // Lighting a test survives: the first point stays brighter by more than
    // the test's offset when the frame's brightness is scaled by any gain in
    // the range and shifted by up to the shift, clipped to 0..255.
    double minGain = 0.7, maxGain = 1.3, maxShift = 24.0;
    unsigned offset = 6;       // grey levels the first point must exceed the second by
    double minStrength = 10.0; // least difference under the worst lighting, above the offset
    // Share of the tests in the frame that must agree, and the least number
    // of tests in the frame: half of them, at least `quorum` (when the model
    // has that many). A few tests agree by chance too often; a real
    // photograph's uneven lighting and a pose a little off fail about one test
    // in ten (the box of OpenCV's box_in_scene agrees with 57 of 64).
    double agreement = 0.8;
    unsigned quorum = 12;
    double modelUnitsPerPixel = 1.0;
};

// One brightness comparison, in picture pixels: brighter >= darker + offset.
struct PixelTestPair {
    double brighterX, brighterY, darkerX, darkerY;
};

// Chooses the pairs of a picture (the strongest first, spread over the
// picture and over directions); empty when the picture has no pair strong
// enough.
std::vector<PixelTestPair> choosePixelTestPairs(const GreyPicture& picture, const PixelTestOptions& options);

// The least number of the tests in the frame for a verdict.
unsigned pixelTestQuorum(size_t tests, const PixelTestOptions& options);

// The tests of pairs a picture placed in a frame through h (picture to frame
// pixels) can make, and how many of them agree, as the detection core counts.
struct PixelTestAgreement {
    unsigned known = 0, agreeing = 0;
};
PixelTestAgreement pixelTestAgreement(const std::vector<PixelTestPair>& pairs, unsigned offset,
                                      const GreyPicture& frame, const PlaneHomography& h);

// The share of agreeing tests a detection must reach: options.agreement, or
// more where random placements of the picture on frames that do not show it
// (`placements` per frame, of any size, turn and tilt) reached that much:
// a test more than the most they reached, all tests at most.
double fitAgreement(const std::vector<PixelTestPair>& pairs, double pictureWidth, double pictureHeight,
                    const std::vector<GreyPicture>& negatives, const PixelTestOptions& options, uint32_t seed,
                    unsigned placements = 300);

// The verification record of the pairs of a picture of the given size, in
// model coordinates (the origin at the picture's centre): every test a pixel
// comparison, one vote over them deciding.
lumora_serialization::NimboVerificationTestsPerObjectEnvironment
pixelTestRecord(const std::vector<PixelTestPair>& pairs, unsigned pictureWidth, unsigned pictureHeight,
                const PixelTestOptions& options);

} // namespace lumora::tools
