/*
 * Checks the pairwise-consistency filter on synthetic matches whose rotation, scale and layout are
 * known, then compares the vector kernel with the scalar reference on random sets. The small tests
 * run matches through computeConsistentPairs, which fills the matrix and counts that the removal
 * and working-set helpers then change or read; the partner-count and quadrilateral tests fill the
 * matrix by hand. For rows wider than one 16-bit word the expected results are rebuilt bit by bit,
 * so a mistake at a word boundary shows. Tests that need the raw pairs switch matchRemovalFlag off
 * first, because pruning is on by default.
 */
#include "vision/visualtracking/matching/consistentpairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>

#include "vision/visualtracking/matching/worldpointprojector.h"
#include "vision/visualtracking/types/detectionoptions.h"

namespace orvanta::vision::tracking {
namespace {

// A match of a flat model seen straight on: image = model x 0.001, rotated by
// `rotation`, at bin 6 and level 0 unless said otherwise.
PointFeatureMatch seen(float mx, float my, float rotation, int bin = 6) {
    PointFeatureMatch m;
    m.modelPoint[0] = mx;
    m.modelPoint[1] = my;
    const float c = std::cos(rotation), s = std::sin(rotation);
    m.imagePoint[0] = 0.001f * (c * mx - s * my);
    m.imagePoint[1] = 0.001f * (s * mx + c * my);
    // The filter gets a match's rotation from its two orientations, so their difference must equal
    // the turn applied to the point above. The shared 0.3 cancels out.
    m.modelOrientation = 0.3f;
    m.imageOrientation = 0.3f + rotation;
    m.viewpointBin = bin;
    return m;
}

// Twelve bins cover the indices 4 to 9 used by the hand-made matches and 0 to 11 used by the
// random ones. The bin scales matter once a test sets geometry bits above the low seven flag bits.
CommonModelData flatPairsModel() {
    CommonModelData data;
    data.flags = 127;
    data.viewpointBins.resize(12);
    data.modelScale = 1.0;
    return data;
}

TEST(ConsistentPairs, AgreeingMatchesAreAllPartners) {
    std::vector<PointFeatureMatch> primary;
    for (int i = 0; i < 5; ++i)
        primary.push_back(seen(100.0f * i, 50.0f * (i % 2), 0.2f));
    ConsistencyMatrix matrix;
    ConsistentPairsWorkspace workspace;
    std::vector<uint32_t> counts;
    DetectionOptions options;
    // Pruning would cut weakly connected matches, so it is off wherever a test checks the pairs
    // themselves.
    options.matchRemovalFlag = false;
    computeConsistentPairs(primary, matrix, 3, flatPairsModel(), workspace, options, counts, -1.0);
    // Equal rotations make every pair tested from both sides: each match
    // counts every other twice.
    for (uint32_t c : counts)
        EXPECT_EQ(c, 8u);
    for (unsigned r = 0; r < 5; ++r)
        for (unsigned c = 0; c < 5; ++c)
            EXPECT_EQ(matrix.get(r, c), r != c) << r << "," << c;
    // The working set starts with the base itself. The base has no bit in its own row, so it is
    // not appended again: 1 + 4 partners = 5.
    std::vector<PointFeatureMatch> working = {primary[2]};
    appendConsistentMatches(primary, working, 2, matrix);
    EXPECT_EQ(working.size(), 5u);
}

TEST(ConsistentPairs, BinScalesFarOutOfRangeGiveNoPairAcrossThem) {
    // A model whose own bins are used (geometry bits set) with bin scales a
    // file should never carry: the scale indices must stay computable.
    for (float scale : {std::nanf(""), 1e30f, -1e30f, HUGE_VALF}) {
        CommonModelData model = flatPairsModel();
        model.flags = 0x7FFFFFFF;
        for (ViewpointBin& bin : model.viewpointBins)
            bin.scale = 0.0f;
        // Matches 0 and 1 stay in bin 6 with scale 0, and match 2 alone gets the extreme scale.
        // NaN and infinity have no integer value and 1e30 does not fit one, so a plain conversion
        // to a scale index would be undefined.
        model.viewpointBins[9].scale = scale;
        std::vector<PointFeatureMatch> primary = {seen(0, 0, 0.1f), seen(100, 0, 0.1f), seen(200, 0, 0.1f, 9)};
        ConsistencyMatrix matrix;
        ConsistentPairsWorkspace workspace;
        std::vector<uint32_t> counts;
        DetectionOptions options;
        options.matchRemovalFlag = false;
        computeConsistentPairs(primary, matrix, 3, model, workspace, options, counts, 1.0);
        EXPECT_FALSE(matrix.get(0, 2)) << scale;
        EXPECT_FALSE(matrix.get(1, 2)) << scale;
    }
}

TEST(ConsistentPairs, RotationScaleAndLayoutDisagreementsBreakPairs) {
    // The first three matches agree with each other. Each one added after them breaks a single
    // condition, so a failing check below points to the test that let it through.
    std::vector<PointFeatureMatch> primary = {seen(0, 0, 0.1f), seen(100, 0, 0.1f), seen(0, 100, 0.1f)};
    primary.push_back(seen(100, 100, 1.2f));           // rotated 63 degrees away
    primary.push_back(seen(200, 0, 0.1f, 9));          // 3 thirds of an octave off in scale
    PointFeatureMatch mirrored = seen(200, 200, 0.1f); // displacement pointing the wrong way
    // The orientations stay as they were, so the rotation test still passes and the displacement
    // direction has to reject this match. Its image x goes from about 0.179 to -0.179.
    mirrored.imagePoint[0] = -mirrored.imagePoint[0];
    primary.push_back(mirrored);
    ConsistencyMatrix matrix;
    ConsistentPairsWorkspace workspace;
    std::vector<uint32_t> counts;
    DetectionOptions options;
    options.matchRemovalFlag = false;
    computeConsistentPairs(primary, matrix, 3, flatPairsModel(), workspace, options, counts, -1.0);
    EXPECT_TRUE(matrix.get(0, 1));
    EXPECT_TRUE(matrix.get(1, 2));
    for (unsigned k = 0; k < 3; ++k) {
        EXPECT_FALSE(matrix.get(k, 3)) << k;
        EXPECT_FALSE(matrix.get(k, 4)) << k;
        EXPECT_FALSE(matrix.get(k, 5)) << k;
    }

    // The distance test: image distances 1000 times smaller than the model's
    // fit a scale ratio of 1 / 1000 at scale index 6 (two octaves smaller:
    // ratio x 4), not 1.
    computeConsistentPairs(primary, matrix, 3, flatPairsModel(), workspace, options, counts, 0.004);
    EXPECT_TRUE(matrix.get(0, 1));
    // At scale index 6 a ratio of 1.0 expects 1 / 4 = 0.25 image units per model unit, against the
    // 0.001 measured. The matrix still holds the pair from the call before, so this also shows
    // that a new call replaces old results.
    computeConsistentPairs(primary, matrix, 3, flatPairsModel(), workspace, options, counts, 1.0);
    EXPECT_FALSE(matrix.get(0, 1));
}

TEST(ConsistentPairs, PruningCutsWeaklyConnectedMatches) {
    std::vector<PointFeatureMatch> primary;
    for (int i = 0; i < 6; ++i)
        primary.push_back(seen(100.0f * i, 30.0f * (i % 3), 0.0f));
    primary.push_back(seen(50, 400, 2.0f)); // no partner at all
    ConsistencyMatrix matrix;
    ConsistentPairsWorkspace workspace;
    std::vector<uint32_t> counts;
    DetectionOptions options; // pruning on by default
    computeConsistentPairs(primary, matrix, 3, flatPairsModel(), workspace, options, counts, -1.0);
    EXPECT_EQ(counts[6], 0u);
    EXPECT_GT(counts[0], 0u);

    // Removal has to clear both the row and the column of the match, since the helpers read a
    // match's partners from its own row.
    removeFromConsistency(matrix, counts, 0);
    EXPECT_EQ(counts[0], 0u);
    for (unsigned k = 0; k < 7; ++k)
        EXPECT_FALSE(matrix.get(0, k) || matrix.get(k, 0));
    removeFromConsistency(matrix, counts, 6); // no partners: only the count
    EXPECT_EQ(counts[6], 0u);
}

// Rows longer than one word: pruning and the working set equal the pair
// matrix read bit by bit (the pruning rule applied to the unpruned result).
TEST(ConsistentPairs, PruningAndWorkingSetsOverRowsOfSeveralWords) {
    std::vector<PointFeatureMatch> primary;
    for (int i = 0; i < 45; ++i) {
        // Two thirds of the matches turn by 0 or 0.05 and form a dense group. The rest turn by 1.5
        // to 3.1 radians and have few partners, which gives the pruning something to cut.
        const float rotation = i % 3 == 0 ? 0.0f : i % 3 == 1 ? 0.05f : 1.5f + 0.4f * float(i % 5);
        primary.push_back(seen(37.0f * float(i % 9), 23.0f * float(i / 9) + float(i % 4), rotation, 4 + i % 5));
    }
    ConsistencyMatrix unpruned, pruned;
    ConsistentPairsWorkspace workspace;
    std::vector<uint32_t> unprunedCounts, counts;
    DetectionOptions options;
    options.matchRemovalFlag = false;
    computeConsistentPairs(primary, unpruned, 3, flatPairsModel(), workspace, options, unprunedCounts, 0.001);
    options.matchRemovalFlag = true;
    computeConsistentPairs(primary, pruned, 3, flatPairsModel(), workspace, options, counts, 0.001);

    const uint32_t m = uint32_t(primary.size());
    // The rule is replayed on a copy of the unpruned result, using single-bit reads and writes.
    ConsistencyMatrix expected = unpruned;
    std::vector<uint32_t> expectedCounts = unprunedCounts;
    for (int pass = 0; pass < 3; ++pass) {
        uint32_t largest = 0;
        for (uint32_t c : expectedCounts)
            largest = std::max(largest, c);
        // The limit is fixed at the start of a pass: half the largest count, but at least the
        // minConsistentCount of 3 passed above. A largest count of 20 gives a limit of 10, and one
        // of 5 gives 3 instead of 2.
        const uint32_t limit = std::max<uint32_t>(largest / 2, 3);
        // Index order matters here. Cutting match k lowers its partners' counts at once, so a
        // later match may fall below the limit within the same pass.
        for (uint32_t k = 0; k < m; ++k) {
            if (expectedCounts[k] == 0 || expectedCounts[k] >= limit)
                continue;
            expectedCounts[k] = 0;
            for (uint32_t l = 0; l < m; ++l) {
                if (!expected.get(k, l))
                    continue;
                // Each set bit takes one off the partner's count, even where the pair was counted
                // from both sides. Both bits are cleared with it, so the pair is not taken off
                // again when the partner is cut.
                --expectedCounts[l];
                expected.set(k, l, false);
                expected.set(l, k, false);
            }
        }
    }
    // These totals make sure the comparison is not empty: some pairs must survive the pruning and
    // some must be removed by it.
    uint32_t pairs = 0, removed = 0;
    for (uint32_t r = 0; r < m; ++r)
        for (uint32_t c = 0; c < m; ++c) {
            EXPECT_EQ(pruned.get(r, c), expected.get(r, c)) << r << "," << c;
            pairs += expected.get(r, c);
            removed += unpruned.get(r, c) && !expected.get(r, c);
        }
    EXPECT_EQ(counts, expectedCounts);
    EXPECT_GT(pairs, 0u);
    EXPECT_GT(removed, 0u);

    // Rows 16 and 31 have their own column at the first and last bit of the second word, and 44 is
    // the last row, whose own column lies in the partly filled third word.
    for (uint32_t base : {0u, 16u, 31u, 44u}) {
        std::vector<PointFeatureMatch> working, reference;
        appendConsistentMatches(primary, working, base, pruned);
        for (uint32_t j = 0; j < m; ++j)
            if (pruned.get(base, j))
                reference.push_back(primary[j]);
        ASSERT_EQ(working.size(), reference.size()) << base;
        for (size_t k = 0; k < working.size(); ++k)
            EXPECT_EQ(working[k].modelPoint[0], reference[k].modelPoint[0]) << base;
    }
}

TEST(ConsistentPairs, PartnerCountsOverRowsOfSeveralWordsStopAtTheLimit) {
    const uint32_t m = 45;
    ConsistencyMatrix consistency;
    consistency.reset(m, m, false);
    // Rounds up to whole words: (45 + 15) / 16 = 3. The bits of columns 45 to 47 stay unused.
    std::vector<unsigned short> marked((m + 15) / 16, 0);
    // The pattern is not symmetric, so reading a column in place of the base's row would give
    // different counts.
    for (uint32_t r = 0; r < m; ++r)
        for (uint32_t c = 0; c < m; ++c)
            consistency.set(r, c, r != c && (r * 7 + c * 13) % 5 < 2);
    for (uint32_t c = 0; c < m; ++c)
        if (c % 3 != 1)
            marked[c / 16] |= static_cast<unsigned short>(1u << (c % 16));
    for (uint32_t base : {0u, 16u, 44u})
        for (uint32_t limit : {0u, 7u, 16u, 17u, 32u, 45u}) {
            PartnerCount expected;
            for (uint32_t c = 0; c < limit; ++c)
                if (consistency.get(base, c)) {
                    ++expected.partners;
                    expected.unmarked += c % 3 == 1;
                }
            const PartnerCount counted = countPartners(consistency, base, limit, marked);
            EXPECT_EQ(counted.partners, expected.partners) << base << " " << limit;
            EXPECT_EQ(counted.unmarked, expected.unmarked) << base << " " << limit;
        }
}

TEST(ConsistentPairs, MatchesInsideADetectionAreTakenOut) {
    const HomographyProjector identity(numerics::Matrix<3, 3, float>::identity());
    Quadrilateral quad;
    ASSERT_TRUE(Quadrilateral::containsProjectedOrigin(quad, &identity, numerics::Vector<3, double>(-1, -1, 0),
                                                       numerics::Vector<3, double>(1, -1, 0),
                                                       numerics::Vector<3, double>(-1, 1, 0)));
    std::vector<PointFeatureMatch> matches(4);
    const float xs[4] = {0.0f, 0.5f, 2.0f, 3.0f};
    for (int i = 0; i < 4; ++i)
        matches[i].imagePoint[0] = xs[i];
    // Match 3 lies outside the quadrilateral but is already unavailable, so it must not reach
    // `remaining`. Matches 0 and 1 are inside, which leaves match 2 alone: 1 < 2, hence the true
    // result.
    std::vector<bool> available = {true, true, true, false};
    ConsistencyMatrix matrix;
    matrix.reset(4, 4, true);
    std::vector<uint32_t> counts(4, 3);
    std::vector<PointFeatureMatch> remaining;
    EXPECT_TRUE(removeMatchesInsideQuadrilateral(matches, true, matrix, counts, remaining, quad, available, 2));
    ASSERT_EQ(remaining.size(), 1u);
    EXPECT_EQ(remaining[0].imagePoint[0], 2.0f);
    EXPECT_EQ(available, (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(counts[0], 0u);
    EXPECT_FALSE(matrix.get(2, 0));
}

} // namespace
} // namespace orvanta::vision::tracking

namespace orvanta::vision::tracking {
namespace {

// Random primary matches of a flat picture seen at one similarity, with a
// share of outliers: `spread` limits the rotations (small spreads put every
// match within 30 degrees of the others), `levels` the pyramid levels.
std::vector<PointFeatureMatch> randomMatches(std::mt19937& random, size_t count, float spread, float outliers,
                                             int levels, bool withNaN) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float rotation = 6.2831853f * unit(random);
    const float scale = 0.0005f + 0.002f * unit(random);
    std::vector<PointFeatureMatch> matches;
    for (size_t k = 0; k < count; ++k) {
        PointFeatureMatch m;
        m.modelPoint[0] = 400.0f * unit(random) - 200.0f;
        m.modelPoint[1] = 300.0f * unit(random) - 150.0f;
        // Some matches share a model or an image position.
        if (k > 0 && unit(random) < 0.05f) {
            m.modelPoint[0] = matches[k - 1].modelPoint[0];
            m.modelPoint[1] = matches[k - 1].modelPoint[1];
        }
        const bool outlier = unit(random) < outliers;
        // An inlier turns by the common rotation plus or minus half of `spread`, so 0.2 keeps all
        // inliers within about 11.5 degrees. The positions below use the common rotation, so a
        // wide spread disturbs the orientations without disturbing the layout.
        const float turn = outlier ? 6.2831853f * unit(random) : rotation + spread * (unit(random) - 0.5f);
        const float c = std::cos(rotation), s = std::sin(rotation);
        m.imagePoint[0] = scale * (c * m.modelPoint[0] - s * m.modelPoint[1]) + 0.01f * (unit(random) - 0.5f);
        m.imagePoint[1] = scale * (s * m.modelPoint[0] + c * m.modelPoint[1]) + 0.01f * (unit(random) - 0.5f);
        if (outlier) {
            m.imagePoint[0] = unit(random) - 0.5f;
            m.imagePoint[1] = unit(random) - 0.5f;
        }
        // A shared position makes the displacement between the two matches zero in the image, or
        // in the model further up, where it has no direction.
        if (k > 0 && unit(random) < 0.05f) {
            m.imagePoint[0] = matches[k - 1].imagePoint[0];
            m.imagePoint[1] = matches[k - 1].imagePoint[1];
        }
        if (withNaN && unit(random) < 0.02f)
            m.imagePoint[k % 2] = std::nanf("");
        // The sum below is not wrapped to one turn, so the rotations also exercise the wrap-around
        // of the angles.
        m.modelOrientation = 6.2831853f * unit(random) - 3.1415927f;
        m.imageOrientation = m.modelOrientation + turn;
        m.viewpointBin = static_cast<int32_t>(random() % 12);
        m.pyramidLevel = static_cast<uint32_t>(random() % uint32_t(levels));
        m.error = static_cast<int32_t>(random() % 32);
        matches.push_back(m);
    }
    return matches;
}

// The vector kernel against the pair-by-pair reference: the same matrix word
// for word and the same counts, over random sets of every size, kinds of
// model, scale ratios (none, tabulated, too wide a scale span to tabulate),
// pruning on and off and sets within one 30-degree turn.
TEST(ConsistentPairs, VectorKernelEqualsThePairByPairReference) {
    // One generator runs through all sets, so leaving out a size or variant changes every set
    // after it.
    std::mt19937 random(12);
    // The sizes sit around the kernel's step of four partners and the 16-bit matrix word, and
    // include the empty set and a single match.
    const size_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 16, 17, 33, 100, 257, 600, 2100};
    int compared = 0;
    size_t pairsSeen = 0;
    for (size_t size : sizes) {
        for (int variant = 0; variant < 12; ++variant) {
            // Spread and ratio both follow variant % 3, while the other settings use different
            // cycles, so the twelve variants mix them. Variant 3, for example, joins the 300
            // levels with the skipped length test.
            const float spread = variant % 3 == 0 ? 0.2f : variant % 3 == 1 ? 1.0f : 6.3f;
            const float outliers = size > 1000 && variant % 2 == 0 ? 0.0f : 0.3f;
            const std::vector<PointFeatureMatch> primary =
                randomMatches(random, size, spread, outliers, variant % 4 == 3 ? 300 : 4, variant % 5 == 4);
            CommonModelData model = flatPairsModel();
            const int kind = variant % 4 == 1 ? 1 : variant % 4 == 2 ? 2 : 0;
            model.flags = 127 | (kind << 8);
            for (size_t b = 0; b < model.viewpointBins.size(); ++b)
                model.viewpointBins[b].scale = 0.25f * float(b % 7);
            const double ratios[] = {-1.0, 0.001, 0.004};
            const double ratio = ratios[variant % 3];
            DetectionOptions options;
            options.matchRemovalFlag = variant % 2 == 0;
            ConsistencyMatrix expected, actual;
            // Both functions share the workspace, so whatever the scalar run leaves in it must not
            // affect the vector run.
            ConsistentPairsWorkspace workspace;
            std::vector<uint32_t> expectedCounts, actualCounts;
            computeConsistentPairsScalar(primary, expected, 3 + variant % 4, model, workspace, options, expectedCounts,
                                         ratio);
            computeConsistentPairs(primary, actual, 3 + variant % 4, model, workspace, options, actualCounts, ratio);
            ASSERT_EQ(actual.rows(), expected.rows()) << size << " " << variant;
            ASSERT_EQ(actual.columns(), expected.columns()) << size << " " << variant;
            ASSERT_TRUE(actual.words() == expected.words()) << size << " " << variant;
            ASSERT_EQ(actualCounts, expectedCounts) << size << " " << variant;
            for (uint32_t c : expectedCounts)
                pairsSeen += c;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 12 * int(std::size(sizes)));
    // Equal but empty matrices would pass all checks above, so a large total of partners is
    // required as well.
    EXPECT_GT(pairsSeen, 100000u);
}

} // namespace
} // namespace orvanta::vision::tracking
