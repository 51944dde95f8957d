/*
 * Checks a candidate pose by projecting model points into the image and testing brightness and
 * colour there. The brightness tests compare small patch means, store each outcome in a 256-entry
 * table, and let a byte program combine the entries into one result. An optional planar hull,
 * built from matched model points, restricts which test points take part. Colour checking is a
 * separate path that classifies averaged windows around projected points. The remaining functions
 * choose which set of brightness tests applies or count how many tests are usable.
 */
#include "vision/visualtracking/matching/verificationtests.h"

#include <algorithm>
#include <cmath>

#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/geometry/ransac.h"
#include "vision/visualtracking/matching/worldpointprojector.h"
#include "vision/visualtracking/types/visualtrackertypes.h"

namespace orvanta::vision::tracking {

namespace {

// Signed, so that a projection left of or above the image stays representable until a later bounds
// check rejects it.
struct PixelPosition {
    long x;
    long y;
};

// Scales the projector's output by the focal lengths, shifts it by the principal point and rounds
// to the nearest pixel. The result is not clipped, so callers must check the bounds.
PixelPosition toPixel(const WorldPointProjector& projector, const Point3f& point, const Camera& camera) {
    const auto p = projector.project(point);
    return {std::lrint(camera.fx * p[0] + camera.cx), std::lrint(camera.fy * p[1] + camera.cy)};
}

} // namespace

// Builds the hull from the x and y of the inliers' model points. A single point off the z = 0
// plane, fewer than three points, or a hull without positive area leaves it empty, and contains()
// then rejects every point.
PlanarSupport::PlanarSupport(ContiguousRange<const PointFeatureMatch> inliers, float margin) : m_margin(margin) {
    using Point2 = numerics::Vector<2, float>;
    std::vector<Point2> points;
    points.reserve(inliers.size());
    for (const PointFeatureMatch& m : inliers) {
        if (m.modelPoint[2] != 0.0f)
            return;
        points.emplace_back(m.modelPoint[0], m.modelPoint[1]);
    }
    if (points.size() < 3)
        return;
    std::vector<unsigned> hull;
    computeConvexHull(Point2Range(points.data(), points.data() + points.size()), hull);
    for (unsigned i : hull)
        m_hull.push_back(points[i]);
    // Written as a negated comparison so that a NaN area also clears the hull.
    if (!(polygonArea(Point2Range(points.data(), points.data() + points.size()), hull) > 0.0f))
        m_hull.clear();
}

bool PlanarSupport::contains(const Point3f& point) const {
    if (empty() || point[2] != 0.0f)
        return false;
    // Inside every edge's line moved out by the margin.
    for (size_t i = 0, n = m_hull.size(); i < n; ++i) {
        const auto& a = m_hull[i];
        const auto& b = m_hull[(i + 1) % n];
        const float ex = b[0] - a[0], ey = b[1] - a[1];
        // The cross product equals edge length times signed distance, positive on the left, so the
        // hull has to run counterclockwise. Scaling the margin by the edge length avoids a
        // division. For an edge from (0,0) to (10,0) and margin 2, point (5,-1) gives -10, not
        // below -20, and stays inside; (5,-3) gives -30 and is outside.
        const float left = ex * (point[1] - a[1]) - ey * (point[0] - a[0]);
        if (left < -m_margin * std::hypot(ex, ey))
            return false;
    }
    return true;
}

// Counts tests with both ends on the support. Indices past tests.points refer to oriented points,
// which are not counted, just as projectTestPoints places them nowhere when a support is given.
unsigned countPixelTestsWithin(const VerificationTests& tests, const PlanarSupport& support) {
    unsigned count = 0;
    const auto within = [&](int32_t index) {
        return index >= 0 && size_t(index) < tests.points.size() && support.contains(tests.points[size_t(index)]);
    };
    for (const PixelTest& test : tests.pixelTests)
        count += within(test.firstPoint) && within(test.secondPoint);
    return count;
}

// Runs the byte program over the table, where 0 is unknown, 1 holds and 2 does not hold. Returns 1
// on acceptance, 0 on rejection and 2 when the program is malformed. Instructions run in order and
// may read entries written by earlier ones.
int runCombinationProgram(const std::vector<uint8_t>& program, int (&table)[256], unsigned largestQuorum) {
    size_t at = 0;
    const size_t size = program.size();
    while (size - at > 3) {
        const uint8_t d = program[at];
        const uint8_t k = program[at + 1];
        // A zero second byte marks a three-byte negation: 1 and 2 swap, and unknown stays unknown.
        if (k == 0) {
            const int source = table[program[at + 2]];
            if (source == 1)
                table[d] = 2;
            else if (source == 2)
                table[d] = 1;
            else if (source == 0)
                table[d] = 0;
            at += 3;
        } else {
            // The vote takes four header bytes plus k inputs; this check keeps the reads below
            // inside the program.
            if (size - (at + 2) < size_t(k) + 2)
                return 2;
            const unsigned quorum = std::min<unsigned>(program[at + 2], largestQuorum);
            const unsigned share = program[at + 3];
            unsigned known = 0, ones = 0;
            for (unsigned i = 0; i < k; ++i) {
                const int value = table[program[at + 4 + i]];
                known += value == 1 || value == 2;
                ones += value == 1;
            }
            // Unknown inputs are left out of the vote, and fewer known inputs than the quorum make
            // the result unknown. The share is in 256ths: with share 128 and four known inputs,
            // two ones give 512 >= 512 and yield 1, while a single one gives 256 and yields 2.
            table[d] = known < quorum ? 0 : (ones * 256 >= share * known ? 1 : 2);
            at += 4 + size_t(k);
        }
        // Entry 255 acts as a gate: writing anything but 1 there, unknown included, rejects at
        // once.
        if (d == 255 && table[255] != 1)
            return 0;
    }
    return at == size ? 1 : 2;
}

namespace {

// Every test point in the image (oriented points facing away from the camera
// and points outside a given support at x = -1, outside any image).
std::vector<PixelPosition> projectTestPoints(const VerificationTests& tests, const WorldPointProjector& projector,
                                             const Camera& camera, const PlanarSupport* support) {
    constexpr PixelPosition kNowhere{-1, 0};
    std::vector<PixelPosition> projected;
    projected.reserve(tests.points.size() + tests.orientedPoints.size());
    for (const Point3f& point : tests.points)
        projected.push_back(!support || support->contains(point) ? toPixel(projector, point, camera) : kNowhere);
    const auto c = projector.cameraPosition();
    for (const OrientedPoint& oriented : tests.orientedPoints) {
        if (support) {
            // A placeholder keeps the list aligned, since test indices run through the plain
            // points first and then the oriented ones.
            projected.push_back(kNowhere);
            continue;
        }
        const float d[3] = {c[0] - oriented.point[0], c[1] - oriented.point[1], c[2] - oriented.point[2]};
        const auto& n = oriented.normal;
        const float s = n[0] * d[0] + n[1] * d[1] + n[2] * d[2];
        const float n2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
        const float d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        const float limit = oriented.visibilityLimit;
        // Compares the cosine between normal and view direction with the limit, squared to avoid
        // roots; s > 0 is needed because squaring loses the sign. The normal need not have unit
        // length. With a unit normal, limit 0.5 and a camera at distance 2, s * s must exceed 0.25
        // * 1 * 4 = 1.
        if (s > 0 && s * s > limit * limit * n2 * d2)
            projected.push_back(toPixel(projector, oriented.point, camera));
        else
            projected.push_back(kNowhere);
    }
    return projected;
}

// The means of a pixel test's two 2 x 2 patches; false when a point lies
// outside the image.
bool pixelTestMeans(const PixelTest& test, const std::vector<PixelPosition>& projected,
                    const imageprocessing::ViewF<0>& image, int& first, int& second) {
    const long width = static_cast<long>(image.width()), height = static_cast<long>(image.height());
    auto usable = [&](int index) {
        if (index < 0 || size_t(index) >= projected.size())
            return false;
        const PixelPosition& p = projected[size_t(index)];
        // The patch extends one pixel right and down, so the last column and row cannot be its
        // origin.
        return p.x >= 0 && p.y >= 0 && p.x + 1 < width && p.y + 1 < height;
    };
    auto patchMean = [&image](const PixelPosition& p) {
        const uint8_t* r0 = image.row(p.y) + p.x;
        const uint8_t* r1 = image.row(p.y + 1) + p.x;
        return (int(r0[0]) + r0[1] + r1[0] + r1[1]) / 4;
    };
    // On failure neither output is written, so callers must check the return value before reading
    // them.
    if (!usable(test.firstPoint) || !usable(test.secondPoint))
        return false;
    first = patchMean(projected[size_t(test.firstPoint)]);
    second = patchMean(projected[size_t(test.secondPoint)]);
    return true;
}

} // namespace

int runVerificationTests(const VerificationTests& tests, const imageprocessing::ViewF<0>& image,
                         const WorldPointProjector& projector, const Camera& camera, const PlanarSupport* support) {
    if (!tests.enabled)
        return 0;
    if (tests.resultCount == 0 || tests.combinationProgram.empty())
        return 1;
    // The table has 256 entries, so this limit, together with the range check below, keeps every
    // pixel test's write inside it.
    if (tests.resultCount < 0 || tests.resultCount > 256 || tests.points.size() + tests.orientedPoints.size() > 256)
        return 2;
    // Entries the tests never write read as unknown.
    int table[256] = {};
    const size_t first = tests.firstPixelTestResult;
    if (first + tests.pixelTests.size() > size_t(tests.resultCount))
        return 2;
    const std::vector<PixelPosition> projected = projectTestPoints(tests, projector, camera, support);
    for (size_t k = 0; k < tests.pixelTests.size(); ++k) {
        const PixelTest& test = tests.pixelTests[k];
        int a, b;
        // A test with an end outside the image or the support leaves its entry at 0, so it counts
        // as unknown rather than failed.
        if (pixelTestMeans(test, projected, image, a, b))
            table[first + k] = a >= b + test.offset ? 1 : 2;
    }
    // A support hides many points, so quorums are capped at kPartQuorum then. Quorums are single
    // bytes, so 255 means no cap.
    return runCombinationProgram(tests.combinationProgram, table, support ? kPartQuorum : 255u);
}

// Applies the same comparison as runVerificationTests, but without a support or the combination
// program, and counts usable and agreeing tests separately.
PixelTestCount countPixelTests(const VerificationTests& tests, const imageprocessing::ViewF<0>& image,
                               const WorldPointProjector& projector, const Camera& camera) {
    PixelTestCount count;
    if (!tests.enabled || tests.points.size() + tests.orientedPoints.size() > 256)
        return count;
    const std::vector<PixelPosition> projected = projectTestPoints(tests, projector, camera, nullptr);
    for (const PixelTest& test : tests.pixelTests) {
        int a, b;
        if (!pixelTestMeans(test, projected, image, a, b))
            continue;
        ++count.known;
        count.agreeing += a >= b + test.offset;
    }
    return count;
}

int verifyDetectionUsingObjectEnvironment(const ObjectEnvironmentTests& environment,
                                          const imageprocessing::ViewF<0>& image, const WorldPointProjector& projector,
                                          const Camera& camera, int shadeMode, const PlanarSupport* support) {
    if (shadeMode == 3 || environment.shadeTests.empty())
        return runVerificationTests(environment.tests, image, projector, camera, support);
    const int lastShadeIndex = static_cast<int>(environment.shadeTests.size()) - 1;
    VISION_ASSERT(lastShadeIndex > 0);
    if (shadeMode == 1)
        return runVerificationTests(environment.shadeTests[0], image, projector, camera, support);
    if (shadeMode == 0)
        return runVerificationTests(environment.shadeTests[size_t(lastShadeIndex)], image, projector, camera, support);
    // Any other mode tries the sets in order and returns the first nonzero result, so a malformed
    // set (2) also ends the search.
    for (const VerificationTests& shade : environment.shadeTests) {
        const int result = runVerificationTests(shade, image, projector, camera, support);
        if (result != 0)
            return result;
    }
    return 0;
}

// Each channel pair sets at most one bit, and none when the difference is within t. For r = 200, g
// = 100, b = 90 and t = 50, red beats green (1) and blue (0x20), while green and blue differ by
// only 10, giving 0x21.
int colourDominanceCode(int r, int g, int b, int t) {
    int code = 0;
    if (r - g > t)
        code |= 1;
    else if (g - r > t)
        code |= 2;
    if (r - b > t)
        code |= 0x20;
    else if (b - r > t)
        code |= 0x10;
    if (g - b > t)
        code |= 4;
    else if (b - g > t)
        code |= 8;
    return code;
}

bool verifyDetectionUsingColour(const std::vector<ColourTest>& tests, const Frame& frame,
                                const WorldPointProjector& projector, const Camera& camera, int radius) {
    // Without chroma in layout 0 there is nothing to judge, so the detection passes.
    if (!frame.chromaBytes || frame.chromaLayout != 0)
        return true;
    VISION_ASSERT(frame.monoBytes);
    int evaluated = 0, matched = 0;
    const long width = frame.width, height = frame.height;
    for (const ColourTest& test : tests) {
        const PixelPosition centre = toPixel(projector, test.position, camera);
        long sumR = 0, sumG = 0, sumB = 0, count = 0;
        for (long y = centre.y - radius; y <= centre.y + radius; ++y) {
            if (y < 0 || y >= height)
                continue;
            for (long x = centre.x - radius; x <= centre.x + radius; ++x) {
                if (x < 0 || x >= width)
                    continue;
                const int Y = frame.monoBytes[y * long(frame.stride) + x];
                // Chroma has half the resolution both ways, with cb and cr interleaved, so pixel
                // (5, 3) reads bytes 4 and 5 of chroma row 1.
                const uint8_t* chroma = frame.chromaBytes + (y / 2) * long(frame.stride) + (x & ~1L);
                const int cb = chroma[0] - 128, cr = chroma[1] - 128;
                // YCbCr to RGB in 16-bit fixed point: 91881 / 65536 is about 1.402, and adding
                // 32768 rounds to nearest.
                const int r = Y + ((91881 * cr + 32768) >> 16);
                const int g = Y + ((-22554 * cb - 46802 * cr + 32768) >> 16);
                const int b = Y + ((116130 * cb + 32768) >> 16);
                sumR += std::clamp(r, 0, 255);
                sumG += std::clamp(g, 0, 255);
                sumB += std::clamp(b, 0, 255);
                ++count;
            }
        }
        // A window wholly outside the image counts neither for nor against.
        if (count == 0)
            continue;
        ++evaluated;
        // Scaling the threshold by the pixel count compares means without dividing: 25 pixels and
        // threshold 20 require sums more than 500 apart.
        if (colourDominanceCode(int(sumR), int(sumG), int(sumB), int(count) * test.threshold) == test.colourClass)
            ++matched;
    }
    // At least three quarters must match: 3 of 4 passes, 2 of 3 fails (8 < 9), and no evaluated
    // test at all passes.
    return matched * 4 >= evaluated * 3;
}

// The index is the scale quotient's distance above baseLevel + 1, clamped to the list; a count of
// 0 still gives 0. With divisor 10, baseLevel 2 and count 4, scaleValue 50 gives 5 - 2 - 1 = 2 and
// leaves level alone, while -30 gives index 0 and sets level to 3. The divisor must not be zero.
int selectObjectEnvironment(int scaleValue, int baseLevel, int divisor, int count, int& level) {
    const int q = scaleValue / divisor;
    const int index = std::clamp(q - baseLevel - 1, 0, std::max(count - 1, 0));
    if (q - baseLevel < -1 && q < 1)
        level = -q;
    return index;
}

} // namespace orvanta::vision::tracking
