/*
 * Checks how matches are cut into sets and how candidate detections are collected. The selection
 * tests go through selectMatchSetProvider and mostly drain the chosen provider into plain
 * integers, so expected sets can be written as nested lists. The window tests drive
 * MatchSubsetProvider directly with a model large enough to give more than one window. The last
 * test feeds equal input to both detection collectors and compares what they keep.
 */
#include "vision/visualtracking/matching/matchsets.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "vision/visualtracking/matching/intermediatedetections.h"
#include "vision/visualtracking/types/detectionoptions.h"

namespace orvanta::vision::tracking {
namespace {

// The subset provider doubles the principal point, so this camera stands for an image of 639 by
// 479 pixels.
const Camera kMatchSetsCamera{600, 600, 319.5, 239.5};

PointFeatureMatch matchOf(int bin, int background, float x = 0, float y = 0) {
    PointFeatureMatch m;
    m.viewpointBin = bin;
    m.backgroundType = background;
    m.imagePoint[0] = x;
    m.imagePoint[1] = y;
    return m;
}

CommonModelData flatSetsModel(size_t bins) {
    CommonModelData data;
    data.viewpointBins.resize(bins);
    data.modelScale = 1.0;
    data.boundingBoxCorners[0] = Point3f(0.f, 0.f, 0.f);
    data.boundingBoxCorners[1] = Point3f(600.f, 0.f, 0.f);
    data.boundingBoxCorners[2] = Point3f(600.f, 400.f, 0.f);
    data.boundingBoxCorners[3] = Point3f(0.f, 400.f, 0.f);
    return data;
}

// Copies one field of each match before asking for the next set, since a set is valid only until
// then. Empty sets are kept as empty lists.
std::vector<std::vector<int>> drain(MatchSetProvider* provider, int (*field)(const PointFeatureMatch&)) {
    std::vector<std::vector<int>> sets;
    MatchRange set;
    while (provider->next(set)) {
        std::vector<int> values;
        for (const PointFeatureMatch& m : set)
            values.push_back(field(m));
        sets.push_back(values);
    }
    return sets;
}

int binOf(const PointFeatureMatch& m) { return m.viewpointBin; }
int backgroundOf(const PointFeatureMatch& m) { return m.backgroundType; }

TEST(MatchSets, FlatModelGetsAllMatchesInOneSetEvenWhenEmpty) {
    MatchSetProviders providers;
    const CommonModelData data = flatSetsModel(12);
    const DetectionOptions options;
    EXPECT_EQ(drain(selectMatchSetProvider(MatchRange(), options, providers, data, kMatchSetsCamera), binOf).size(), 1u);
    const std::vector<PointFeatureMatch> matches = {matchOf(1, 0), matchOf(2, 0)};
    EXPECT_EQ(drain(selectMatchSetProvider(matches, options, providers, data, kMatchSetsCamera), binOf),
              (std::vector<std::vector<int>>{{1, 2}}));
}

TEST(MatchSets, SphericalModelsGroupNineBinsPerSet) {
    MatchSetProviders providers;
    CommonModelData data = flatSetsModel(10);
    data.flags = 0x200 | 127;
    const std::vector<PointFeatureMatch> matches = {matchOf(9, 0), matchOf(0, 0), matchOf(8, 0)};
    DetectionOptions options;
    // Ten bins make two groups: bins 0 and 8 fall in group 0 and bin 9 in group 1. Within a group
    // the input order stays.
    EXPECT_EQ(drain(selectMatchSetProvider(matches, options, providers, data, kMatchSetsCamera), binOf),
              (std::vector<std::vector<int>>{{0, 8}, {9}}));
    options.detectionGeometry = HomographyGeometry;
    EXPECT_THROW(selectMatchSetProvider(matches, options, providers, data, kMatchSetsCamera), std::runtime_error);
    // Restored so that the second throw can come only from the multiple-detections option.
    options.detectionGeometry = SE3Geometry;
    options.multipleImageModelDetections = true;
    EXPECT_THROW(selectMatchSetProvider(matches, options, providers, data, kMatchSetsCamera), std::runtime_error);
}

TEST(MatchSets, BackgroundModes) {
    MatchSetProviders providers;
    const CommonModelData data = flatSetsModel(12);
    const std::vector<PointFeatureMatch> matches = {matchOf(0, 0), matchOf(0, 1), matchOf(0, 2)};
    struct Case {
        int mode;
        std::vector<std::vector<int>> sets;
    };
    // One match of each type shows what a mode drops: mode 0 drops type 2, mode 1 drops type 1,
    // mode 2 gives two sets sharing type 0, and mode 3 uses no filter.
    for (const Case& c : {Case{0, {{0, 1}}}, Case{1, {{0, 2}}}, Case{2, {{0, 1}, {0, 2}}}, Case{3, {{0, 1, 2}}}}) {
        DetectionOptions options;
        options.backgroundTypeMode = c.mode;
        EXPECT_EQ(drain(selectMatchSetProvider(matches, options, providers, data, kMatchSetsCamera), backgroundOf), c.sets)
            << c.mode;
    }
    // Mode 0 with only type-2 matches hands the inner provider an empty list.
    DetectionOptions options;
    options.backgroundTypeMode = 0;
    const std::vector<PointFeatureMatch> onlyTwo = {matchOf(0, 2)};
    // One empty set, not zero sets, because AllMatchesInOneSet hands out its range even when it is
    // empty.
    EXPECT_EQ(drain(selectMatchSetProvider(onlyTwo, options, providers, data, kMatchSetsCamera), backgroundOf),
              (std::vector<std::vector<int>>{{}}));
}

TEST(MatchSets, SubsetsOnlyAboveTheThreshold) {
    MatchSetProviders providers;
    const CommonModelData data = flatSetsModel(12);
    DetectionOptions options;
    options.useMatchSubsets = true;
    options.matchSubsetThreshold = 3;
    std::vector<PointFeatureMatch> matches = {matchOf(6, 0, -0.2f, -0.2f), matchOf(6, 0, 0.2f, -0.2f),
                                              matchOf(6, 0, -0.2f, 0.2f)};
    // Three matches do not exceed a threshold of three; the fourth one below does. With background
    // type 0 throughout, no wrapper hides the inner provider, so addresses can be compared.
    EXPECT_EQ(selectMatchSetProvider(matches, options, providers, data, kMatchSetsCamera), &providers.allMatchesInOneSet);
    matches.push_back(matchOf(6, 0, 0.2f, 0.2f));
    EXPECT_EQ(selectMatchSetProvider(matches, options, providers, data, kMatchSetsCamera), &providers.matchSubsets);
}

TEST(MatchSubsetProvider, WalksTwoByTwoWindowsThenOneWholeImageSubset) {
    // With 12 bins the first band is 9; a model of mean size 13000 px gives
    // windows of 400 px there, 2 x 2 over 639 x 479; band 6 has windows of
    // 645 px and covers the whole image.
    CommonModelData data = flatSetsModel(12);
    // Only corners 0, 1 and 3 enter the size, and sqrt(13000 * 13000) gives the mean of 13000.
    data.boundingBoxCorners[1] = Point3f(13000.f, 0.f, 0.f);
    data.boundingBoxCorners[3] = Point3f(0.f, 13000.f, 0.f);
    std::vector<PointFeatureMatch> matches;
    for (float x : {-0.4f, 0.4f})
        for (float y : {-0.3f, 0.3f})
            matches.push_back(matchOf(9, 0, x, y));
    // Lies at the corner shared by all four windows, but band 9 reads no scale index below 8, so
    // it appears only in the last set.
    matches.push_back(matchOf(3, 0, 0.0f, 0.0f));
    MatchSubsetProvider provider;
    provider.reset(matches, data, kMatchSetsCamera);
    std::vector<size_t> sizes;
    MatchRange set;
    while (provider.next(set))
        sizes.push_back(set.size());
    // Four windows of band 9 and one whole-image set of band 6, after which the walk is finished.
    ASSERT_EQ(sizes.size(), 5u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(sizes[i], 1u) << i; // each window holds its own match
    EXPECT_EQ(sizes[4], 5u);          // scale indices up to 9 in the last band
    EXPECT_FALSE(provider.next(set));
    EXPECT_TRUE(set.empty());
}

TEST(MatchSubsetProvider, WindowEdgesAndReach) {
    CommonModelData data = flatSetsModel(12);
    data.boundingBoxCorners[1] = Point3f(13000.f, 0.f, 0.f);
    data.boundingBoxCorners[3] = Point3f(0.f, 13000.f, 0.f);
    // The first window spans x in [-0.5325, 0] and y in [-0.3992, 0].
    std::vector<PointFeatureMatch> matches = {matchOf(9, 0, 0.0f, -0.2f),  // on the right edge
                                              matchOf(9, 0, 0.3f, -0.2f)}; // in the next window only
    // A far match whose model point allows the model origin in the window,
    // pointing into it: its model point lies 0.05 / (1 / 600) = 30 units from
    // the origin at scale index 9 (a model 1/8 of its size).
    PointFeatureMatch pointing = matchOf(9, 0, 0.02f, -0.2f);
    // The allowed distance is 400 * 1.2599 / (600 * 8), about 0.105, and the feature is only 0.02
    // outside. The direction (400, 0) lies between those from the corners (0, 0) and (0, -0.3992),
    // so the match is taken.
    pointing.modelPoint[0] = 400.0f; // the origin lies to the left of the feature
    matches.push_back(pointing);
    MatchSubsetProvider provider;
    provider.reset(matches, data, kMatchSetsCamera);
    MatchRange set;
    ASSERT_TRUE(provider.next(set));
    std::vector<float> xs;
    for (const PointFeatureMatch& m : set)
        xs.push_back(m.imagePoint[0]);
    // The second match is 0.3 from the window and stays out. At index 9 the model spans more than
    // the image, so the grid has one cell and the input order survives.
    EXPECT_EQ(xs, (std::vector<float>{0.0f, 0.02f}));
}

TEST(IntermediateDetections, CollectorsOrderAndKeepCandidates) {
    const std::vector<PointFeatureMatch> matches = {matchOf(1, 0), matchOf(2, 0), matchOf(3, 0)};
    const std::vector<bool> mask = {true, false, true};
    AllIntermediateDetectionsCallback all;
    BestIntermediateDetectionCallback best;
    EXPECT_TRUE(all.detections().empty());
    EXPECT_TRUE(best.detections().empty());
    int index = 0;
    // The running index is stored as the match set index and so shows which candidate ended up
    // where.
    for (float score : {0.5f, 0.7f, 0.5f}) {
        all.add(matches, mask, PoseVariant(), 0, score, index);
        best.add(matches, mask, PoseVariant(), 0, score, index);
        ++index;
    }
    const auto& sorted = all.detections();
    ASSERT_EQ(sorted.size(), 3u);
    // The 0.7 candidate comes first, then the two with 0.5 in the order added, giving 1, 0, 2.
    EXPECT_EQ(sorted[0].matchSetIndex, 1);
    EXPECT_EQ(sorted[1].matchSetIndex, 0);
    EXPECT_EQ(sorted[2].matchSetIndex, 2);
    EXPECT_EQ(sorted[0].inliers.size(), 2u);
    ASSERT_EQ(best.detections().size(), 1u);
    EXPECT_EQ(best.detections()[0].matchSetIndex, 1);
    best.add(matches, std::vector<bool>(3, false), PoseVariant(), 0, 0.7f, 9); // equal score: the first stays
    EXPECT_EQ(best.detections()[0].matchSetIndex, 1);
    // Clearing also removes the score to beat, so 0.1 is accepted although 0.7 was held before.
    best.clear();
    best.add(matches, std::vector<bool>(3, false), PoseVariant(), 0, 0.1f, 4);
    EXPECT_TRUE(best.detections()[0].inliers.empty());
    // A candidate whose mask selects nothing is still stored and marked valid.
    EXPECT_TRUE(best.detections()[0].valid);
}

} // namespace
} // namespace orvanta::vision::tracking
