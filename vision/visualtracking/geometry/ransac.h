#pragma once

// The engine's RANSAC over point matches. Every sample holds one given base
// observation; the others are drawn from a pool of trusted (primary) matches,
// while inliers are counted over the whole match set. A hypothesis scores the
// number of distinct image positions among its inliers. The iteration count
// is fixed by the caller. Also here: the random source, the sample-area test
// with its convex hull, and the bit matrix of pairwise match flags.

#include <boost/random/mersenne_twister.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vision/numerics/fundamentalmatrix.h"
#include "vision/numerics/homography.h"
#include "vision/numerics/poseandfocallength.h"
#include "vision/numerics/se3.h"
#include "vision/numerics/sim2.h"
#include "vision/numerics/vector.h"
#include "vision/visualtracking/types/contiguousrange.h"
#include "vision/visualtracking/types/geometrycheck.h"
#include "vision/visualtracking/types/inliercalculator.h"
#include "vision/visualtracking/types/pointfeaturematch.h"

namespace orvanta::vision::tracking {

// The number of matches one hypothesis of a pose family is computed from.
template <typename P> struct MinimalSample;
template <> struct MinimalSample<numerics::SE3<float>> { static constexpr unsigned kSize = 3; };
template <> struct MinimalSample<numerics::Homography<float>> { static constexpr unsigned kSize = 4; };
template <> struct MinimalSample<FundamentalMatrix<float>> { static constexpr unsigned kSize = 8; };
template <> struct MinimalSample<PoseAndFocalLength<float>> { static constexpr unsigned kSize = 4; };
template <> struct MinimalSample<numerics::Sim2<float>> { static constexpr unsigned kSize = 2; };
template <> struct MinimalSample<numerics::AffineHomography<float>> { static constexpr unsigned kSize = 3; };
template <typename P> inline constexpr unsigned kMinimalSampleSize = MinimalSample<P>::kSize;

// Two Mersenne twisters of the mt11213b parameter set: a working one and a
// pristine copy seeded with the default seed 5489. reset() copies the pristine
// state over the working one, so the following draws repeat.
class FastReseedableRansacRNG {
public:
    FastReseedableRansacRNG() { m_working = m_pristine; }
    uint32_t operator()() { return uint32_t(m_working()); }
    void reset() { m_working = m_pristine; }

private:
    boost::random::mt11213b m_working;
    boost::random::mt11213b m_pristine;
};

// Rows x columns of bits in row-major words, least significant bit first.
template <typename Word> class BitMatrix {
public:
    static constexpr uint32_t kBitsPerWord = 8 * sizeof(Word);

    // Sizes the matrix and sets every bit to value; bits of a row's last word
    // beyond the last column are cleared.
    void reset(uint32_t rows, uint32_t columns, bool value) {
        m_rows = rows;
        m_columns = columns;
        m_wordsPerRow = (columns + kBitsPerWord - 1) / kBitsPerWord;
        m_words.clear();
        m_words.resize(size_t(rows) * m_wordsPerRow, value ? Word(~Word(0)) : Word(0));
        if (value && columns % kBitsPerWord != 0)
            for (uint32_t r = 0; r < rows; ++r)
                m_words[size_t(r) * m_wordsPerRow + m_wordsPerRow - 1] =
                    Word((Word(1) << (columns % kBitsPerWord)) - 1);
    }

    // Sizes the matrix leaving its words as they are, for a caller that then
    // writes every word (bits beyond the last column as zero); storage grows
    // by half again at least, so that growing sizes reallocate seldom.
    void resizeForOverwrite(uint32_t rows, uint32_t columns) {
        m_rows = rows;
        m_columns = columns;
        m_wordsPerRow = (columns + kBitsPerWord - 1) / kBitsPerWord;
        const size_t size = size_t(rows) * m_wordsPerRow;
        if (size > m_words.capacity()) {
            m_words.clear();
            m_words.reserve(std::max(size, m_words.capacity() + m_words.capacity() / 2));
        }
        m_words.resize(size);
    }

    bool get(uint32_t r, uint32_t c) const { return (word(r, c) >> (c % kBitsPerWord)) & 1; }
    void set(uint32_t r, uint32_t c, bool value) {
        Word& w = m_words[size_t(r) * m_wordsPerRow + c / kBitsPerWord];
        const Word bit = Word(Word(1) << (c % kBitsPerWord));
        w = value ? Word(w | bit) : Word(w & Word(~bit));
    }

    uint32_t rows() const { return m_rows; }
    uint32_t columns() const { return m_columns; }
    uint32_t wordsPerRow() const { return m_wordsPerRow; }
    const std::vector<Word>& words() const { return m_words; }
    std::vector<Word>& words() { return m_words; }

private:
    Word word(uint32_t r, uint32_t c) const { return m_words[size_t(r) * m_wordsPerRow + c / kBitsPerWord]; }

    uint32_t m_rows = 0;
    uint32_t m_columns = 0;
    uint32_t m_wordsPerRow = 0;
    std::vector<Word> m_words;
};

using Point2Range = ContiguousRange<const numerics::Vector<2, float>>;

// Indices of the convex hull of at least one point, counter-clockwise (x to
// the right, y up) from the leftmost point; appended to `hull`.
void computeConvexHull(Point2Range points, std::vector<unsigned>& hull);

// Signed area of a polygon of `count` vertices, counter-clockwise positive,
// summed as a fan of triangles from the first vertex; pointAt(k) gives vertex
// k as anything indexable by 0 and 1.
template <typename PointAt> float signedPolygonArea(size_t count, PointAt pointAt) {
    if (count < 3)
        return 0.0f;
    const auto a = pointAt(0);
    float area = 0.0f;
    for (size_t k = 1; k + 1 < count; ++k) {
        const auto b = pointAt(k);
        const auto c = pointAt(k + 1);
        area = area + 0.5f * ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]));
    }
    return area;
}

// Signed area of the polygon through the indexed points (fan from the first).
float polygonArea(Point2Range points, const std::vector<unsigned>& polygon);

// Whether the convex hull of the sample's image points has at least `minimum`
// area (false when either is NaN).
bool isSampleAreaAtLeast(const numerics::Vector<2, float> (&points)[2], float minimum);
bool isSampleAreaAtLeast(const numerics::Vector<2, float> (&points)[3], float minimum);
bool isSampleAreaAtLeast(const numerics::Vector<2, float> (&points)[4], float minimum);

// Room for hypotheses that a minimal solver gets per sample.
inline constexpr int MAX_HYPOTHESES = 4;

using MatchRange = ContiguousRange<const PointFeatureMatch>;

// Pins an observation set for this thread's RANSAC calls while it lives:
// calls on that set, which must not change meanwhile, take the ranking of its
// image positions as done instead of comparing every position again.
class PinnedRansacObservations {
public:
    explicit PinnedRansacObservations(const MatchRange& observations);
    ~PinnedRansacObservations();
    PinnedRansacObservations(const PinnedRansacObservations&) = delete;
    PinnedRansacObservations& operator=(const PinnedRansacObservations&) = delete;
};

// The best hypothesis of `iterations` samples, each the base observation plus
// N - 1 distinct primary observations (N the pose type's sample size). A
// hypothesis must pass the pose check, the base-point check, have more raw
// inliers than the best so far, pass the consistency check; the inlier check
// then drops single inliers. When its distinct inlier positions beat the best
// count, it replaces bestPose and inlierFlags (one bit per observation).
// Returns the best count: bestCount when nothing beat it, 0 with fewer than N
// primary observations (outputs untouched). On return inlierIndices lists the
// set bits of inlierFlags, the inliers of the best hypothesis, when this call
// beat bestCount, and is empty when it did not. The calculator
// must have been given `observations`. Checks may be null; a minimum sample
// area of 0 turns the area test off, and ten failed draws end the call.
// Instances: SE3<float>, Homography<float>, AffineHomography<float>,
// PoseAndFocalLength<float>, Sim2<float>; further pose types instantiate the
// template of ransacimpl.h with their RansacSampleTraits.
template <typename P>
unsigned basedNPointRansac(unsigned baseIndex, const MatchRange& primaryObservations, const MatchRange& observations,
                           InlierCalculator<P, PointFeatureMatch>& calculator, FastReseedableRansacRNG& random,
                           float threshold, unsigned iterations, unsigned bestCount, P& bestPose,
                           std::vector<bool>& inlierFlags, std::vector<unsigned long>& inlierIndices,
                           PoseCheck<P>* poseCheck, PoseCheck<P>* consistencyCheck, InlierGeometryCheck<P>* inlierCheck,
                           BasePointGeometryCheck<P>* basePointCheck, float minSampleArea);

// The rigid-pose hypotheses of a three-point sample (P3P in double precision);
// all four slots are written, those beyond the returned count as the identity.
int generate(numerics::SE3<float> hypotheses[MAX_HYPOTHESES], const numerics::Vector<3, float> modelPoints[3],
             const numerics::Vector<2, float> imagePoints[3]);

} // namespace orvanta::vision::tracking
