#pragma once

// Verification tests of a detection against the camera image: trained pixel
// tests combined by a small byte program, and colour tests. Answers: 1 passed,
// 0 failed, 2 unusable test data (reported, never rejecting).

#include <cstdint>
#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/vector.h"
#include "vision/visualtracking/matching/commonmodeldata.h"
#include "vision/visualtracking/types/camera.h"
#include "vision/visualtracking/types/contiguousrange.h"
#include "vision/visualtracking/types/pointfeaturematch.h"

namespace orvanta::vision::tracking {

class WorldPointProjector;
struct Frame;

// Runs one combination program over a 256-entry result table. A vote's
// quorum is at most `largestQuorum` known entries.
int runCombinationProgram(const std::vector<uint8_t>& program, int (&table)[256], unsigned largestQuorum = 255);

// The most tests a vote needs known on the part of a picture its matches
// show: a program's quorum (half of the picture's tests) is set for a picture
// in full view, and the part a cover leaves holds fewer. The trainer gives no
// picture a smaller quorum than this.
inline constexpr unsigned kPartQuorum = 12;

// Where a detection's matches show a flat picture: the convex hull of its
// inliers' points on the picture, widened by `margin` model units. Features
// are found only where a picture is seen, so a picture partly covered by
// something else is shown by its inliers where it is in view. Empty when the
// inliers span no area or do not all lie on the picture's plane (z = 0).
class PlanarSupport {
public:
    PlanarSupport(ContiguousRange<const PointFeatureMatch> inliers, float margin);

    bool empty() const { return m_hull.size() < 3; }
    bool contains(const Point3f& point) const;

private:
    std::vector<numerics::Vector<2, float>> m_hull; // counter-clockwise
    float m_margin = 0.0f;
};

// The pixel tests of `tests` both of whose points lie in the support.
unsigned countPixelTestsWithin(const VerificationTests& tests, const PlanarSupport& support);

// The pixel tests of `tests` that the image can make at the projector's pose,
// and how many of them agree.
struct PixelTestCount {
    unsigned known = 0, agreeing = 0;
};
PixelTestCount countPixelTests(const VerificationTests& tests, const imageprocessing::ViewF<0>& image,
                               const WorldPointProjector& projector, const Camera& camera);

// With a support, a test with a point outside it reads as unknown, as one
// with a point outside the image does: only the part of the picture the
// matches show is judged, under the program's own share and a quorum of at
// most kPartQuorum.
int runVerificationTests(const VerificationTests& tests, const imageprocessing::ViewF<0>& image,
                         const WorldPointProjector& projector, const Camera& camera,
                         const PlanarSupport* support = nullptr);

int verifyDetectionUsingObjectEnvironment(const ObjectEnvironmentTests& environment,
                                          const imageprocessing::ViewF<0>& image, const WorldPointProjector& projector,
                                          const Camera& camera, int shadeMode, const PlanarSupport* support = nullptr);

// Colour code bits: 1 red over green, 2 green over red, 0x20 red over blue,
// 0x10 blue over red, 4 green over blue, 8 blue over green.
int colourDominanceCode(int r, int g, int b, int tolerance);

bool verifyDetectionUsingColour(const std::vector<ColourTest>& tests, const Frame& frame,
                                const WorldPointProjector& projector, const Camera& camera, int radius);

// The environment suited to the scale value; sets level when the scale lies
// below the first environment.
int selectObjectEnvironment(int scaleValue, int baseLevel, int divisor, int count, int& level);

} // namespace orvanta::vision::tracking
