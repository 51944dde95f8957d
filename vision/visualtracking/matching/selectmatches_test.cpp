/*
 * Checks the three match filters on small hand-made sets in which a coordinate doubles as the
 * match's index. The expected lists can therefore name the surviving matches and prove their order
 * at the same time. Several cases reuse one output vector, which also shows that a call replaces
 * earlier results.
 */
#include "vision/visualtracking/matching/selectmatches.h"

#include <gtest/gtest.h>

namespace orvanta::vision::tracking {
namespace {

// Builds one match per error score, with image x counting 0, 1, 2 and so on, so that xs() can read
// back which matches survived.
std::vector<PointFeatureMatch> withErrors(std::initializer_list<int> errors) {
    std::vector<PointFeatureMatch> matches;
    float x = 0;
    for (int e : errors) {
        PointFeatureMatch m;
        m.error = e;
        m.imagePoint[0] = x++;
        matches.push_back(m);
    }
    return matches;
}

std::vector<float> xs(const std::vector<PointFeatureMatch>& matches) {
    std::vector<float> out;
    for (const auto& m : matches)
        out.push_back(m.imagePoint[0]);
    return out;
}

TEST(SelectPrimaryMatches, KeepsLowestErrorsInRangeOrder) {
    const auto matches = withErrors({0, 1, 2, 1, 0, 1});
    std::vector<PointFeatureMatch> out;
    struct Case {
        unsigned min, max;
        std::vector<float> expected;
    };
    // Two matches score 0, three score 1 and one scores 2. In the first case the bound rises to 1,
    // where 5 qualify; a maximum of 4 leaves two places at score 1, taken by matches 1 and 3. In
    // the last case the bound stays 0 and the single place goes to match 0.
    for (const Case& c : {Case{3, 4, {0, 1, 3, 4}},       // bound 1, ties broken by position
                          Case{3, 10, {0, 1, 3, 4, 5}},   // every match of score 0 or 1
                          Case{6, 2, {0, 1, 2, 3, 4, 5}}, // min reaches the range size: all
                          Case{1, 1, {0}}}) {
        selectPrimaryMatches(matches, out, c.min, c.max);
        EXPECT_EQ(xs(out), c.expected) << c.min << " " << c.max;
    }
}

// The score -3 is counted in bucket 0, and 40 in bucket 31 with the three real 31s, so the bound
// climbs to 31. The match scoring 40 still fails the comparison with the bound and is left out.
TEST(SelectPrimaryMatches, TooFewGoodMatchesStopAtTheLastScore) {
    const auto matches = withErrors({31, 31, 31, 40, -3});
    std::vector<PointFeatureMatch> out;
    selectPrimaryMatches(matches, out, 4, 10);
    EXPECT_EQ(xs(out), (std::vector<float>{0, 1, 2, 4}));
}

TEST(RemoveDuplicateMatches, MergesNearModelPointsKeepingTheLowerError) {
    auto matches = withErrors({5, 3, 4, 4});
    // One shared image x makes the model points alone decide what is a duplicate.
    for (auto& m : matches)
        m.imagePoint[0] = 1;
    matches[1].modelPoint[0] = 0.019f; // duplicate of 0, lower error: replaces it
    matches[2].modelPoint[0] = 0.5f;   // not a duplicate
    matches[3].modelPoint[0] = 0.51f;  // duplicate of 2, equal error: the earlier stays
    matches[3].imagePoint[1] = 0;
    std::vector<PointFeatureMatch> out;
    removeDuplicateMatches(matches.data(), matches.data() + matches.size(), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].error, 3);
    EXPECT_FLOAT_EQ(out[0].modelPoint[0], 0.019f);
    EXPECT_FLOAT_EQ(out[1].modelPoint[0], 0.5f);

    matches[0].modelPoint[0] = 0.25f;
    matches[1].modelPoint[0] = 0.27f; // 0.0200000107 apart in float
    removeDuplicateMatches(matches.data(), matches.data() + 2, out);
    EXPECT_EQ(out.size(), 2u);
}

} // namespace
} // namespace orvanta::vision::tracking

namespace orvanta::vision::tracking {
namespace {

TEST(KeepBestMatchesPerImagePoint, KeepsEachPointsLowestErrorsInRangeOrder) {
    // Three image points; a match's model x numbers it.
    struct Match {
        float x, y;
        int error;
    };
    // Point (1, 1) has matches 2, 6, 0, 7, 4 from best to worst, point (1, 2) has 1, 5, 8 with
    // equal scores, and point (2, 1) has just 3. With two places each, the last point leaves one
    // unused, so budget 6 yields five matches.
    const Match table[] = {{1, 1, 5}, {1, 2, 2}, {1, 1, 3}, {2, 1, 4}, {1, 1, 9},
                           {1, 2, 2}, {1, 1, 3}, {1, 1, 7}, {1, 2, 2}};
    std::vector<PointFeatureMatch> matches;
    for (const Match& t : table) {
        PointFeatureMatch m;
        m.imagePoint[0] = t.x;
        m.imagePoint[1] = t.y;
        m.error = t.error;
        m.modelPoint[0] = static_cast<float>(matches.size());
        matches.push_back(m);
    }
    struct Case {
        unsigned budget, minPerPoint;
        std::vector<float> expected;
    };
    for (const Case& c : {Case{9, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8}}, // within the budget: all
                          Case{3, 1, {1, 2, 3}},                   // one each, ties broken by position
                          Case{6, 1, {1, 2, 3, 5, 6}},             // the budget gives two each
                          Case{4, 3, {0, 1, 2, 3, 5, 6, 8}}}) {    // the minimum outweighs the budget
        std::vector<PointFeatureMatch> out;
        keepBestMatchesPerImagePoint(matches, out, c.budget, c.minPerPoint);
        std::vector<float> kept;
        for (const auto& m : out)
            kept.push_back(m.modelPoint[0]);
        EXPECT_EQ(kept, c.expected) << c.budget << " " << c.minPerPoint;
    }
}

} // namespace
} // namespace orvanta::vision::tracking
