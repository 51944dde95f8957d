/*
 * Supplies what the RANSAC template needs around its loop, then instantiates it for five pose
 * types. The convex hull and its area decide whether a sample's image points are spread widely
 * enough. DistinctPositions gives equal image positions equal ids, so that count() can score a
 * hypothesis by distinct positions; prepare() or pin() must have ranked the same observation set
 * before. That state sits in a thread-local scratch, which PinnedRansacObservations also works on.
 * The RansacSampleTraits specializations link each pose type to its minimal solver.
 */
#include "vision/visualtracking/geometry/ransac.h"

#include <algorithm>
#include <cstring>

#include "vision/numerics/homography.h"
#include "vision/numerics/poseandfocallength.h"
#include "vision/numerics/sim2.h"
#include "vision/visualtracking/geometry/ransacimpl.h"
#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/geometry/minimalsolvers.h"
#include "vision/visualtracking/geometry/p3p.h"

namespace orvanta::vision::tracking {

using numerics::Vector;

namespace {

inline float cross(float ux, float uy, float vx, float vy) { return ux * vy - uy * vx; }

// p outside the edge a -> b of a counter-clockwise hull.
inline bool isOutside(const Vector<2, float>& p, const Vector<2, float>& a, const Vector<2, float>& b) {
    // Positive when p lies to the right of a -> b: a = (0, 0), b = (1, 0), p = (0, -1) gives 0 * 0
    // - (-1) * 1 = 1. A point on the line through the edge gives 0 and counts as not outside, so
    // it is not inserted for that edge.
    return cross(p[0] - a[0], p[1] - a[1], b[0] - a[0], b[1] - a[1]) > 0;
}

// Two points leave a hull of at most two nodes and thus area 0, so they pass only when minimum is
// not positive.
template <size_t N> bool areaAtLeast(const Vector<2, float> (&points)[N], float minimum) {
    std::vector<unsigned> hull;
    Point2Range range(points, points + N);
    computeConvexHull(range, hull);
    return polygonArea(range, hull) >= minimum;
}

} // namespace

// Starts from the extreme points in x and y as a counter-clockwise polygon, then inserts each
// further point that lies outside some edge and removes the nodes this makes superfluous.
void computeConvexHull(Point2Range points, std::vector<unsigned>& hull) {
    const unsigned n = unsigned(points.size());
    unsigned minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (unsigned i = 1; i < n; ++i) {
        if (points[i][0] < points[minX][0])
            minX = i;
        if (points[i][0] > points[maxX][0])
            maxX = i;
        if (points[i][1] < points[minY][1])
            minY = i;
        if (points[i][1] > points[maxY][1])
            maxY = i;
    }
    // Without extent in x the points share one position or lie on a vertical line, whose two ends
    // are then the hull.
    if (points[minX][0] == points[maxX][0]) {
        if (points[minY][1] == points[maxY][1]) {
            hull.push_back(0);
        } else {
            hull.push_back(minY);
            hull.push_back(maxY);
        }
        return;
    }
    if (points[minY][1] == points[maxY][1]) {
        hull.push_back(minX);
        hull.push_back(maxX);
        return;
    }

    // Both extents are positive here, so minX differs from maxX and minY from maxY; only
    // neighbouring extremes can coincide, and they are entered once. For (0,0), (1,0), (0,1) the
    // extremes minX = 0, minY = 0, maxX = 1, maxY = 2 give the list 0, 1, 2.
    std::vector<unsigned> list;
    list.push_back(minX);
    if (minY != minX)
        list.push_back(minY);
    if (maxX != minY)
        list.push_back(maxX);
    if (maxY != minX && maxY != maxX)
        list.push_back(maxY);

    if (list.size() < n) {
        std::vector<bool> inList(n, false);
        for (unsigned i : list)
            inList[i] = true;
        for (unsigned p = 0; p < n; ++p) {
            if (inList[p])
                continue;
            const Vector<2, float>& point = points[p];
            // list.size() stands for "p is outside no edge".
            size_t a = list.size();
            for (size_t k = 0; k < list.size(); ++k) {
                if (isOutside(point, points[list[k]], points[list[(k + 1) % list.size()]])) {
                    a = k;
                    break;
                }
            }
            if (a == list.size())
                continue; // inside or on the hull
            // Drop the nodes after a that p makes concave; never wraps past the end.
            size_t c = a + 1;
            // To lie outside both edges that meet at list[0], p would have to be further left than
            // that node, which has the smallest x. So the removal need not go on at the front of
            // the list.
            while (c < list.size()) {
                const size_t d = (c + 1) % list.size();
                if (!isOutside(point, points[list[c]], points[list[d]]))
                    break;
                // The following node moves into place c, so c is not advanced.
                list.erase(list.begin() + std::ptrdiff_t(c));
            }
            list.insert(list.begin() + std::ptrdiff_t(a + 1), p);
        }
    }
    hull.insert(hull.end(), list.begin(), list.end());
}

float polygonArea(Point2Range points, const std::vector<unsigned>& polygon) {
    return signedPolygonArea(polygon.size(), [&](size_t k) -> const Vector<2, float>& { return points[polygon[k]]; });
}

bool isSampleAreaAtLeast(const Vector<2, float> (&points)[2], float minimum) { return areaAtLeast(points, minimum); }
bool isSampleAreaAtLeast(const Vector<2, float> (&points)[3], float minimum) { return areaAtLeast(points, minimum); }
bool isSampleAreaAtLeast(const Vector<2, float> (&points)[4], float minimum) { return areaAtLeast(points, minimum); }

namespace ransacdetail {

// There is one scratch per thread: calls in the same thread reuse its buffers, and a pin holds
// only in the thread that set it.
RansacScratch& ransacScratch() {
    thread_local RansacScratch scratch;
    return scratch;
}

void DistinctPositions::pin(const MatchRange& observations) {
    // If the old pin stayed, prepare() would return early for a range of the same address and
    // length, even when its positions have changed.
    m_pinned = MatchRange();
    prepare(observations);
    m_pinned = observations;
}

// Gives each observation an id that equal image positions share. The work is skipped for the
// pinned set, recognised by address and length alone, and for a set whose coordinates match the
// stored ones bit for bit.
void DistinctPositions::prepare(const MatchRange& observations) {
    const size_t n = observations.size();
    // The test for n keeps an empty range from being taken for the pinned one when nothing is
    // pinned.
    if (n != 0 && observations.begin() == m_pinned.begin() && n == m_pinned.size())
        return;
    // Another set's ranking replaces the pinned one's: the pin no longer holds.
    m_pinned = MatchRange();
    if (m_ids.size() == n) {
        bool same = true;
        for (size_t i = 0; i < n && same; ++i)
            same = std::memcmp(&m_bits[2 * i], observations[i].imagePoint, 2 * sizeof(float)) == 0;
        if (same)
            return;
    }
    m_bits.resize(2 * n);
    m_ids.resize(n);
    m_order.clear();
    uint32_t next = 0;
    for (size_t i = 0; i < n; ++i) {
        const float* p = observations[i].imagePoint;
        std::memcpy(&m_bits[2 * i], p, 2 * sizeof(float));
        // NaN equals nothing, itself included, so each such observation gets an id of its own and
        // stays out of the sort.
        if (p[0] != p[0] || p[1] != p[1]) {
            m_ids[i] = next++;
            continue;
        }
        // Adding +0 folds -0 into +0, so equal coordinates give equal words.
        const float x = p[0] + 0.0f, y = p[1] + 0.0f;
        uint32_t bx, by;
        std::memcpy(&bx, &x, sizeof bx);
        std::memcpy(&by, &y, sizeof by);
        m_order.emplace_back((uint64_t(bx) << 32) | by, uint32_t(i));
    }
    // Sorting only has to bring equal keys together; that the order of the bit patterns differs
    // from the numeric order does not matter.
    std::sort(m_order.begin(), m_order.end());
    // The id rises where the key changes: after one NaN observation with id 0, the positions A, A,
    // B get 1, 1, 2.
    for (size_t k = 0; k < m_order.size(); ++k) {
        if (k > 0 && m_order[k].first != m_order[k - 1].first)
            ++next;
        m_ids[m_order[k].second] = next;
    }
    // next is still the id of the last group; one more makes it the number of ids, and so the size
    // of m_marks.
    if (!m_order.empty())
        ++next;
    m_marks.assign(next, 0);
    m_mark = 0;
}

// Stamps each id it meets with the number of this call, so the marks need no clearing between
// calls. The indices must refer to the set last given to prepare().
unsigned DistinctPositions::count(const std::vector<unsigned long>& indices) {
    // When the call number wraps to 0, old stamps could equal later ones, so the marks are cleared
    // and numbering restarts at 1.
    if (++m_mark == 0) {
        std::fill(m_marks.begin(), m_marks.end(), 0);
        m_mark = 1;
    }
    unsigned distinct = 0;
    for (unsigned long i : indices) {
        uint32_t& mark = m_marks[m_ids[i]];
        if (mark != m_mark) {
            mark = m_mark;
            ++distinct;
        }
    }
    return distinct;
}

} // namespace ransacdetail

PinnedRansacObservations::PinnedRansacObservations(const MatchRange& observations) {
    ransacdetail::ransacScratch().positions.pin(observations);
}

// Has to run in the thread that constructed the object, since it unpins the scratch of the calling
// thread.
PinnedRansacObservations::~PinnedRansacObservations() { ransacdetail::ransacScratch().positions.unpin(); }

int generate(numerics::SE3<float> hypotheses[MAX_HYPOTHESES], const Vector<3, float> modelPoints[3],
             const Vector<2, float> imagePoints[3]) {
    // Entries beyond the solver's count are copied out as well, so nothing of an earlier sample
    // stays in hypotheses.
    numerics::SE3<double> poses[MAX_HYPOTHESES];
    Vector<3, double> model[3];
    Vector<2, double> image[3];
    for (int i = 0; i < 3; ++i) {
        model[i] = Vector<3, double>(modelPoints[i]);
        image[i] = Vector<2, double>(imagePoints[i]);
    }
    const int numPoses = solveP3P(model, image, poses);
    VISION_ASSERT(numPoses <= MAX_HYPOTHESES);
    for (int k = 0; k < MAX_HYPOTHESES; ++k)
        hypotheses[k] = numerics::SE3<float>(poses[k]);
    return numPoses;
}

namespace {

using Model3 = Vector<3, float>;
using Image2 = Vector<2, float>;

// Drops z: the planar solvers work with x and y as coordinates in the model plane.
template <size_t N> void modelPlanePoints(const Model3 (&model)[N], Image2 (&out)[N]) {
    for (size_t i = 0; i < N; ++i)
        out[i] = Image2(model[i][0], model[i][1]);
}

} // namespace

// The template reaches a pose type through its start value, its solver and its sample test. The
// array sizes in the parameters have to equal the type's kMinimalSampleSize, here 3.
template <> struct RansacSampleTraits<numerics::SE3<float>> {
    static numerics::SE3<float> startValue() { return numerics::SE3<float>(); }
    static int hypotheses(numerics::SE3<float> (&slots)[MAX_HYPOTHESES], const Model3 (&model)[3],
                          const Image2 (&image)[3]) {
        return generate(slots, model, image);
    }
    static bool sampleTest(const Image2 (&image)[3], float minArea) { return isSampleAreaAtLeast(image, minArea); }
};

// Three points give six equations for the six affine parameters, hence one hypothesis in slots[0];
// the other slots are not written.
template <> struct RansacSampleTraits<numerics::AffineHomography<float>> {
    static numerics::AffineHomography<float> startValue() { return numerics::AffineHomography<float>(); }
    static int hypotheses(numerics::AffineHomography<float> (&slots)[MAX_HYPOTHESES], const Model3 (&model)[3],
                          const Image2 (&image)[3]) {
        Image2 source[3];
        modelPlanePoints(model, source);
        computeAffineFrom3Points(slots[0], source, image);
        return 1;
    }
    static bool sampleTest(const Image2 (&image)[3], float minArea) { return isSampleAreaAtLeast(image, minArea); }
};

// Four points give eight equations, as many as a homography has parameters once its scale is left
// out.
template <> struct RansacSampleTraits<numerics::Homography<float>> {
    static numerics::Homography<float> startValue() { return numerics::Homography<float>(); }
    static int hypotheses(numerics::Homography<float> (&slots)[MAX_HYPOTHESES], const Model3 (&model)[4],
                          const Image2 (&image)[4]) {
        Image2 source[4];
        modelPlanePoints(model, source);
        computeHomographyFrom4Points(slots[0], source, image);
        return 1;
    }
    static bool sampleTest(const Image2 (&image)[4], float minArea) { return isSampleAreaAtLeast(image, minArea); }
};

// Four points give eight equations for seven unknowns: six of the pose and the focal length. The
// number of solutions comes from the solver.
template <> struct RansacSampleTraits<PoseAndFocalLength<float>> {
    static PoseAndFocalLength<float> startValue() { return PoseAndFocalLength<float>(); }
    static int hypotheses(PoseAndFocalLength<float> (&slots)[MAX_HYPOTHESES], const Model3 (&model)[4],
                          const Image2 (&image)[4]) {
        return computePoseAndFocalLengthFrom4Points(slots[0], model, image);
    }
    static bool sampleTest(const Image2 (&image)[4], float minArea) { return isSampleAreaAtLeast(image, minArea); }
};

// Two points give four equations for the rotation, the scale and the two translation components.
template <> struct RansacSampleTraits<numerics::Sim2<float>> {
    static numerics::Sim2<float> startValue() { return numerics::Sim2<float>(); }
    static int hypotheses(numerics::Sim2<float> (&slots)[MAX_HYPOTHESES], const Model3 (&model)[2],
                          const Image2 (&image)[2]) {
        const Image2 a0(model[0][0], model[0][1]), a1(model[1][0], model[1][1]);
        // A failed solve yields no hypothesis for this sample.
        return computeSim2From2Points(slots[0], a0, image[0], a1, image[1]) ? 1 : 0;
    }
    // Two points span no area, so callers have to pass a minimum of 0 for this type; a positive
    // one rejects every sample.
    static bool sampleTest(const Image2 (&image)[2], float minArea) { return isSampleAreaAtLeast(image, minArea); }
};

// With the instances made here, callers need only ransac.h. The parameter list has to match the
// declaration there, and the traits of P must be specialized above this point.
#define LUMORA_INSTANTIATE_RANSAC(P)                                                                                   \
    template unsigned basedNPointRansac<P>(                                                                            \
        unsigned, const MatchRange&, const MatchRange&, InlierCalculator<P, PointFeatureMatch>&,                       \
        FastReseedableRansacRNG&, float, unsigned, unsigned, P&, std::vector<bool>&, std::vector<unsigned long>&,      \
        PoseCheck<P>*, PoseCheck<P>*, InlierGeometryCheck<P>*, BasePointGeometryCheck<P>*, float);

LUMORA_INSTANTIATE_RANSAC(numerics::SE3<float>)
LUMORA_INSTANTIATE_RANSAC(numerics::AffineHomography<float>)
LUMORA_INSTANTIATE_RANSAC(numerics::Homography<float>)
LUMORA_INSTANTIATE_RANSAC(PoseAndFocalLength<float>)
LUMORA_INSTANTIATE_RANSAC(numerics::Sim2<float>)

#undef LUMORA_INSTANTIATE_RANSAC

} // namespace orvanta::vision::tracking
