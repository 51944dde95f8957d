/*
 * Tests the RANSAC engine and its helpers against scenes whose pose, inliers and sample draws are
 * known. The scene builders place an inlier at index 0, which the tests use as base, so true-pose
 * samples can occur. Each run hands its matches to an inlier calculator first and then calls
 * basedNPointRansac with the same observations. Checks that record or refuse hypotheses show what
 * the engine samples and in which order it filters. Fixed seeds make the runs repeat, and a second
 * generator stepped by hand verifies the number of draws.
 */
#include "vision/visualtracking/geometry/ransac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "vision/numerics/homography.h"
#include "vision/numerics/poseandfocallength.h"
#include "vision/numerics/sim2.h"
#include "vision/visualtracking/testsupport/detectiontestsupport.h"
#include "vision/visualtracking/matching/inliercalculatorbasic.h"
#include "vision/visualtracking/matching/inliercalculatorse3.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::Matrix;
using numerics::SE3;
using numerics::SO3;
using numerics::Vector;
using Indices = std::vector<unsigned long>;

using testsupport::makeTestMatch;

// A plane z = 0 seen at a known pose: 100 matches on pyramid levels 0 to 2;
// matches 70 to 99 are outliers, moved at least 0.2 away from their
// projections (far beyond 16 times the level-0 threshold).
struct PlaneScene {
    // Plane points are at most 1.42 from the origin and the pose shifts them by 4 along z, so
    // their depths stay above 2.5.
    SE3<float> pose{SO3<float>::exp(Vector<3>(0.1f, -0.2f, 0.05f)), Vector<3>(0.1f, -0.05f, 4.0f)};
    std::vector<PointFeatureMatch> matches;
    std::vector<bool> isInlier;
    // Serves only to derive the threshold; the matches themselves are in normalized coordinates, x
    // / z and y / z.
    Camera camera{500, 500, 320, 240};

    PlaneScene() {
        std::mt19937 rng(2024);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        for (int i = 0; i < 100; ++i) {
            const Vector<3> X(unit(rng), unit(rng), 0.0f);
            const Vector<3> q = pose.transform(X);
            float x = q[0] / q[2], y = q[1] / q[2];
            // The inliers come first, so match 0, the base in these tests, is one of them. With an
            // outlier as base no sample could give the true pose.
            const bool inlier = i < 70;
            if (!inlier) {
                // The direction lies within 3 radians either way and the distance between 0.2 and
                // 0.3.
                const float angle = 3.0f * unit(rng);
                const float distance = 0.2f + 0.1f * std::fabs(unit(rng));
                x += distance * std::cos(angle);
                y += distance * std::sin(angle);
            }
            // Levels cycle 0, 1, 2, so inliers and outliers occur on each level.
            matches.push_back(makeTestMatch(x, y, X[0], X[1], X[2], uint32_t(i % 3)));
            isInlier.push_back(inlier);
        }
    }
};

// The largest absolute difference among the three translation and nine rotation entries, taken
// together without weights.
double poseDifference(const SE3<float>& a, const SE3<float>& b) {
    double d = 0;
    for (int i = 0; i < 3; ++i) {
        d = std::max(d, double(std::fabs(a.m_translation[i] - b.m_translation[i])));
        for (int j = 0; j < 3; ++j)
            d = std::max(d, double(std::fabs(a.m_rotation.m_matrix[i][j] - b.m_rotation.m_matrix[i][j])));
    }
    return d;
}

// Keeps the outputs of one call together, so that two runs can be compared field by field.
struct SE3Run {
    unsigned score;
    SE3<float> pose;
    std::vector<bool> flags;
    Indices indices;
};

// Runs with match 0 as base and the full scene as both pool and observation set, without checks or
// area test. The generator is the caller's: its state carries over to the next run unless it is
// reset.
SE3Run runSE3(const PlaneScene& scene, FastReseedableRansacRNG& random, unsigned iterations) {
    InlierCalculator<SE3<float>, PointFeatureMatch> calculator(
        std::make_unique<InlierCalculatorSE3_simd<PointFeatureMatch>>());
    const MatchRange all(scene.matches);
    // The engine counts inliers through the calculator, so it must know the observations before
    // the call.
    calculator.matches(all);
    SE3Run run{0, SE3<float>(), {}, {}};
    const float threshold = calculator.threshold(scene.camera);
    run.score = basedNPointRansac<SE3<float>>(0, all, all, calculator, random, threshold, iterations, 0, run.pose,
                                              run.flags, run.indices, nullptr, nullptr, nullptr, nullptr, 0.0f);
    return run;
}

TEST(BasedNPointRansac, RecoversThePoseAndExactlyTheTrueInliers) {
    const PlaneScene scene;
    FastReseedableRansacRNG random;
    // The base is an inlier, and the other two draws are both inliers with chance 69/99 * 68/98,
    // about 0.48. Twenty samples would all miss with a chance of about two in a million.
    const SE3Run run = runSE3(scene, random, 20);
    // The score counts distinct image positions; it equals the number of inliers here because
    // their positions differ.
    EXPECT_EQ(run.score, 70u);
    EXPECT_LT(poseDifference(run.pose, scene.pose), 1e-4);
    EXPECT_EQ(run.flags, scene.isInlier);
    // The indices are expected in ascending order, as the set bits of the flags.
    Indices expected;
    for (unsigned long i = 0; i < 70; ++i)
        expected.push_back(i);
    EXPECT_EQ(run.indices, expected);

    // The restored pristine state repeats the run exactly.
    random.reset();
    const SE3Run again = runSE3(scene, random, 20);
    EXPECT_EQ(again.score, run.score);
    // Compared exactly: the same draws must lead to the same pose, not just to a close one.
    EXPECT_EQ(again.pose, run.pose);
    EXPECT_EQ(again.flags, run.flags);
    EXPECT_EQ(again.indices, run.indices);
}

// Records every sample (as indices into the primaries) and rejects the pose.
template <typename P> struct SampleRecorder : BasePointGeometryCheck<P> {
    // Borrowed, and read by check() without a null test, so it must be set before the run.
    const std::vector<PointFeatureMatch>* primaries = nullptr;
    // How many entries of sample check() reads; it has to fit the minimal sample of P, and 3 fits
    // SE3.
    unsigned sampleSize = 3;
    std::vector<std::vector<size_t>> samples;
    // Finds each sample entry again by its image position. A position shared by two primaries
    // would add two indices and break the size the test expects.
    bool check(const P&, const PointFeatureMatch* sample) override {
        std::vector<size_t> indices;
        for (unsigned k = 0; k < sampleSize; ++k)
            for (size_t i = 0; i < primaries->size(); ++i)
                if ((*primaries)[i].imagePoint[0] == sample[k].imagePoint[0] &&
                    (*primaries)[i].imagePoint[1] == sample[k].imagePoint[1])
                    indices.push_back(i);
        samples.push_back(indices);
        // Since no hypothesis is accepted, the recording does not depend on inlier counts.
        return false;
    }
};

TEST(BasedNPointRansac, SamplesHoldTheBaseAndDistinctDraws) {
    const PlaneScene scene;
    InlierCalculator<SE3<float>, PointFeatureMatch> calculator(
        std::make_unique<InlierCalculatorSE3_simd<PointFeatureMatch>>());
    // A pool of 3 forces each sample to use all of it; a pool of 10 leaves a choice.
    for (size_t poolSize : {3u, 10u}) {
        const std::vector<PointFeatureMatch> primaries(scene.matches.begin(), scene.matches.begin() + long(poolSize));
        calculator.matches(primaries);
        SampleRecorder<SE3<float>> recorder;
        recorder.primaries = &primaries;
        FastReseedableRansacRNG random;
        SE3<float> pose;
        std::vector<bool> flags;
        Indices indices;
        // Bases other than 0, so that an engine which just took the first match would be noticed.
        const unsigned base = poolSize == 3 ? 1 : 7;
        basedNPointRansac<SE3<float>>(base, primaries, primaries, calculator, random, 1e-3f, 200, 0, pose, flags,
                                      indices, nullptr, nullptr, nullptr, &recorder, 0.0f);
        // The first ten matches are inliers, so the true pose solves each sample and 200 samples
        // should give at least 200 records.
        ASSERT_GE(recorder.samples.size(), 200u); // every hypothesis of every sample
        std::set<std::vector<size_t>> orders;
        for (const auto& s : recorder.samples) {
            ASSERT_EQ(s.size(), 3u);
            EXPECT_EQ(s[0], base);
            // As a set the three indices still number three, so no match was drawn twice.
            EXPECT_EQ(std::set<size_t>(s.begin(), s.end()).size(), 3u);
            if (poolSize == 3) {
                EXPECT_EQ(std::set<size_t>(s.begin(), s.end()), (std::set<size_t>{0, 1, 2}));
            }
            orders.insert(s);
        }
        // With ten primaries, 9 * 8 = 72 ordered pairs can follow the base. 200 uniform samples
        // would meet about 68 of them, so a limit of 50 leaves room.
        if (poolSize == 3)
            EXPECT_EQ(orders.size(), 2u); // only the order of entries 1 and 2 varies
        else
            EXPECT_GT(orders.size(), 50u);
    }
}

TEST(BasedNPointRansac, TooFewPrimariesAndZeroIterations) {
    const PlaneScene scene;
    InlierCalculator<SE3<float>, PointFeatureMatch> calculator(
        std::make_unique<InlierCalculatorSE3_simd<PointFeatureMatch>>());
    calculator.matches(scene.matches);
    const MatchRange all(scene.matches);
    // One fewer than a rigid pose needs, while the observation set stays complete.
    const MatchRange two(scene.matches.data(), scene.matches.data() + 2);
    FastReseedableRansacRNG random;
    // Differs from the default pose and from the scene's, so any write to pose would show.
    const SE3<float> marker(SO3<float>(), Vector<3>(9.0f, 9.0f, 9.0f));
    SE3<float> pose = marker;
    // Flags and indices start with arbitrary content to show that the early return leaves them as
    // they are.
    std::vector<bool> flags = {true};
    Indices indices = {42};
    // Too few primaries return 0, not the 7 passed in as best count.
    EXPECT_EQ(basedNPointRansac<SE3<float>>(0, two, all, calculator, random, 1e-3f, 5, 7, pose, flags, indices, nullptr,
                                            nullptr, nullptr, nullptr, 0.0f),
              0u);
    EXPECT_EQ(pose, marker);
    EXPECT_EQ(flags, std::vector<bool>{true});
    EXPECT_EQ(indices, Indices{42});

    // Starting from empty flags, the checks below can tell that no hypothesis was stored.
    flags.clear();
    // With no iterations the best count comes back and the indices are emptied, unlike in the case
    // above.
    EXPECT_EQ(basedNPointRansac<SE3<float>>(0, all, all, calculator, random, 1e-3f, 0, 7, pose, flags, indices, nullptr,
                                            nullptr, nullptr, nullptr, 0.0f),
              7u);
    EXPECT_EQ(pose, marker);
    EXPECT_TRUE(indices.empty());

    // A hypothesis must beat the count passed in, not equal it.
    EXPECT_EQ(basedNPointRansac<SE3<float>>(0, all, all, calculator, random, 1e-3f, 20, 70, pose, flags, indices,
                                            nullptr, nullptr, nullptr, nullptr, 0.0f),
              70u);
    // The scene has 70 true inliers, so even the true pose only ties with the count passed in and
    // must not be stored.
    EXPECT_EQ(pose, marker);
    EXPECT_TRUE(flags.empty());
}

TEST(BasedNPointRansac, CollinearSamplesFailTheAreaTestTenTimes) {
    // The image points are (0.01 i, 0.02 i), all on the line y = 2 x, so the hull of a sample has
    // no area beyond rounding.
    std::vector<PointFeatureMatch> line;
    for (int i = 0; i < 10; ++i)
        line.push_back(makeTestMatch(0.01f * i, 0.02f * i, float(i), 0, 0, 0));
    InlierCalculator<SE3<float>, PointFeatureMatch> calculator(
        std::make_unique<InlierCalculatorSE3_simd<PointFeatureMatch>>());
    calculator.matches(line);
    FastReseedableRansacRNG random, reference;
    SE3<float> pose;
    std::vector<bool> flags;
    Indices indices;
    // 50 samples are asked for, but the area limit of 1e-6 fails each draw, so the call ends early
    // and returns the 3 it was given.
    EXPECT_EQ(basedNPointRansac<SE3<float>>(0, line, line, calculator, random, 1e-3f, 50, 3, pose, flags, indices,
                                            nullptr, nullptr, nullptr, nullptr, 1e-6f),
              3u);
    EXPECT_TRUE(flags.empty());
    // Ten draws of two indices each, then the call ended.
    for (int i = 0; i < 20; ++i)
        reference();
    // The next values agree only if the engine made exactly the 20 draws skipped on reference.
    EXPECT_EQ(random(), reference());
}

// Usable as pose check or as consistency check; answer decides whether hypotheses pass.
struct CountingPoseCheck : PoseCheck<SE3<float>> {
    int calls = 0;
    bool answer = true;
    bool check(const SE3<float>&) override {
        ++calls;
        return answer;
    }
};

// Drops every match whose index in the set is odd.
struct OddInlierFilter : InlierGeometryCheck<SE3<float>> {
    // Must point to the vector whose matches the engine is given, because check() works with
    // addresses in it.
    const std::vector<PointFeatureMatch>* matches = nullptr;
    int setPoseCalls = 0;
    void setPose(const SE3<float>&) override { ++setPoseCalls; }
    bool check(const SE3<float>&, const PointFeatureMatch& match) override {
        // The index is the distance from the start of the vector, so the engine has to pass a
        // reference to the element itself and not to a copy.
        return (&match - matches->data()) % 2 == 0;
    }
};

TEST(BasedNPointRansac, ChecksGateHypothesesAndInliers) {
    const PlaneScene scene;
    InlierCalculator<SE3<float>, PointFeatureMatch> calculator(
        std::make_unique<InlierCalculatorSE3_simd<PointFeatureMatch>>());
    calculator.matches(scene.matches);
    const float threshold = calculator.threshold(scene.camera);

    // A pose check that always refuses must leave the outputs without any result.
    CountingPoseCheck rejectAll;
    rejectAll.answer = false;
    FastReseedableRansacRNG random;
    SE3<float> pose;
    std::vector<bool> flags;
    Indices indices;
    EXPECT_EQ(basedNPointRansac<SE3<float>>(0, scene.matches, scene.matches, calculator, random, threshold, 10, 0, pose,
                                            flags, indices, &rejectAll, nullptr, nullptr, nullptr, 0.0f),
              0u);
    // Shows that hypotheses did reach the check, so that the score of 0 is due to its answer.
    EXPECT_GT(rejectAll.calls, 0);
    EXPECT_TRUE(flags.empty());

    // Answers true and only counts, so the inlier filter alone changes the result of this run.
    CountingPoseCheck consistency;
    OddInlierFilter filter;
    filter.matches = &scene.matches;
    // Back to the start of the sequence, so this run does not depend on the draws of the one
    // before.
    random.reset();
    const unsigned score =
        basedNPointRansac<SE3<float>>(0, scene.matches, scene.matches, calculator, random, threshold, 20, 0, pose,
                                      flags, indices, nullptr, &consistency, &filter, nullptr, 0.0f);
    EXPECT_EQ(score, 35u); // the even half of the 70 inliers
    EXPECT_GT(consistency.calls, 0);
    // The inlier check is given the pose once for each hypothesis that passed the consistency
    // check, which here is every one it saw.
    EXPECT_EQ(filter.setPoseCalls, consistency.calls);
    // The flags must describe the filtered set: a true inlier with an odd index is cleared as
    // well.
    for (size_t i = 0; i < flags.size(); ++i)
        EXPECT_EQ(flags[i], scene.isInlier[i] && i % 2 == 0) << i;
}

TEST(BasedNPointRansac, InliersSharingOneImagePointScoreOnce) {
    // Three model points matched to one image point, plus three distinct inliers.
    const SE3<float> pose(SO3<float>(), Vector<3>(0.0f, 0.0f, 5.0f));
    std::vector<PointFeatureMatch> matches;
    // At depth 5 without rotation a model point projects to its x and y divided by 5, so (1, 0) is
    // seen at (0.2, 0).
    const float model[3][2] = {{0, 0}, {1, 0}, {0, 1}};
    for (const auto& m : model)
        matches.push_back(makeTestMatch(m[0] / 5, m[1] / 5, m[0], m[1], 0, 0));
    // Copies of the first match: model origin and image point (0, 0).
    for (int k = 0; k < 3; ++k)
        matches.push_back(makeTestMatch(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0));
    InlierCalculator<SE3<float>, PointFeatureMatch> calculator(
        std::make_unique<InlierCalculatorSE3_simd<PointFeatureMatch>>());
    calculator.matches(matches);
    // Only the first three can be drawn, so no sample holds two matches of the same position.
    const MatchRange primaries(matches.data(), matches.data() + 3);
    FastReseedableRansacRNG random;
    SE3<float> found;
    std::vector<bool> flags;
    Indices indices;
    // All six matches are raw inliers of the true pose; the image point (0, 0)
    // appears four times and counts once.
    EXPECT_EQ(basedNPointRansac<SE3<float>>(0, primaries, matches, calculator, random, 1e-4f, 4, 0, found, flags,
                                            indices, nullptr, nullptr, nullptr, nullptr, 0.0f),
              3u);
    // The score counts positions, but the indices still list every inlier: six indices for a score
    // of 3.
    EXPECT_EQ(indices, (Indices{0, 1, 2, 3, 4, 5}));
}

// Successive calls may bring the same storage with other positions: the
// count follows the positions, and -0 is the same coordinate as +0.
TEST(BasedNPointRansac, DistinctCountFollowsPositionsChangedInPlace) {
    // Six different points, so at first each match has an image position of its own.
    const float model[6][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {-1, 0}, {0, -1}};
    std::vector<PointFeatureMatch> matches;
    for (const auto& m : model)
        matches.push_back(makeTestMatch(m[0] / 5, m[1] / 5, m[0], m[1], 0, 0));
    InlierCalculator<SE3<float>, PointFeatureMatch> calculator(
        std::make_unique<InlierCalculatorSE3_simd<PointFeatureMatch>>());
    FastReseedableRansacRNG random;
    SE3<float> found;
    std::vector<bool> flags;
    Indices indices;
    // Hands over the matches again and resets the generator, so that successive runs draw the same
    // samples and differ only by the positions. The three primaries are not changed by the test.
    auto run = [&] {
        calculator.matches(matches);
        random.reset();
        const MatchRange primaries(matches.data(), matches.data() + 3);
        return basedNPointRansac<SE3<float>>(0, primaries, matches, calculator, random, 1e-4f, 4, 0, found, flags,
                                             indices, nullptr, nullptr, nullptr, nullptr, 0.0f);
    };
    EXPECT_EQ(run(), 6u);
    // Overwrites the last three in place, so address and length of the set stay the same. All
    // three now map the model origin to (0, 0), one of them with x = -0, which leaves the
    // positions (0, 0), (0.2, 0) and (0, 0.2).
    for (int k = 3; k < 6; ++k)
        matches[k] = makeTestMatch(k == 4 ? -0.0f : 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0);
    EXPECT_EQ(run(), 3u);
    EXPECT_EQ(indices, (Indices{0, 1, 2, 3, 4, 5}));
    // One match moves to a position of its own again, and the count rises from 3 to 4.
    matches[5] = makeTestMatch(0.0f, -0.2f, 0.0f, -1.0f, 0.0f, 0);
    EXPECT_EQ(run(), 4u);
    // A pinned set keeps its ranking; once unpinned, changes in place count.
    {
        // Lives until the end of the block; the matches are not touched in between, as a pin
        // demands.
        const PinnedRansacObservations pinned(matches);
        EXPECT_EQ(run(), 4u);
        EXPECT_EQ(run(), 4u);
    }
    // Changed only after the pin is gone. A ranking kept beyond its pin would still count 4.
    matches[5] = makeTestMatch(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0);
    EXPECT_EQ(run(), 3u);
}

// Planar instances: a model-plane map with outliers, found by each solver.
template <typename P> struct PlanarCase {
    P truth;
    std::vector<PointFeatureMatch> matches;
    std::vector<bool> isInlier;
};

// truth is stored only for the later comparison; map produces the image points. One builder thus
// serves each planar pose type.
template <typename P, typename Map> PlanarCase<P> makePlanarCase(const P& truth, Map map) {
    PlanarCase<P> c{truth, {}, {}};
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < 60; ++i) {
        const Vector<2> model(unit(rng), unit(rng));
        Vector<2> image = map(model);
        // Indices 3, 7, 11 and so on are outliers: 15 of 60, which leaves 45 inliers, index 0
        // among them.
        const bool inlier = i % 4 != 3;
        if (!inlier)
            image = image + Vector<2>(0.3f + 0.1f * unit(rng), -0.3f);
        // z is 0, since the planar solvers use only x and y of a model point.
        c.matches.push_back(makeTestMatch(image[0], image[1], model[0], model[1], 0.0f, 0));
        c.isInlier.push_back(inlier);
    }
    return c;
}

// The sample size follows from P, so the number of iterations is left to the caller.
template <typename P> void expectRecovered(const PlanarCase<P>& c, unsigned iterations) {
    InlierCalculator<P, PointFeatureMatch> calculator(std::make_unique<InlierCalculatorBasic<P>>());
    calculator.matches(c.matches);
    FastReseedableRansacRNG random;
    P found;
    std::vector<bool> flags;
    Indices indices;
    const unsigned score = basedNPointRansac<P>(0, c.matches, c.matches, calculator, random, 1e-4f, iterations, 0,
                                                found, flags, indices, nullptr, nullptr, nullptr, nullptr, 0.0f);
    EXPECT_EQ(score, 45u);
    EXPECT_EQ(flags, c.isInlier);
    // Compares where five points from (-0.8, 0.6) to (0.8, -0.6) are mapped, not the matrix
    // entries, because a homography's matrix is fixed only up to scale.
    for (int i = -2; i <= 2; ++i) {
        const Vector<2> p(0.4f * float(i), -0.3f * float(i));
        const Vector<2> d = found.transformPoint(p) - c.truth.transformPoint(p);
        // d * d is a squared length, so the limit corresponds to a distance of 1e-4.
        EXPECT_LT(d * d, 1e-8f) << i;
    }
}

TEST(BasedNPointRansac, PlanarInstancesRecoverTheirModels) {
    // For model points within -1 to 1 the denominator 0.05 x - 0.08 y + 1 stays between 0.87 and
    // 1.13, so the map has no pole there.
    const numerics::Homography<float> homography(
        Matrix<3, 3>(0.9f, 0.1f, 0.05f, -0.05f, 1.1f, -0.02f, 0.05f, -0.08f, 1.0f));
    const auto homographyCase =
        makePlanarCase(homography, [&](const Vector<2>& p) { return homography.transformPoint(p); });
    // The iterations fall with the sample size. Beside the base, 44 of 59 matches are inliers, so
    // a sample is free of outliers with chance about 0.41 for four points, 0.55 for three and 0.75
    // for two.
    expectRecovered(homographyCase, 40);

    const numerics::AffineHomography<float> affine(Matrix<2, 3>(0.8f, 0.2f, 0.1f, -0.1f, 0.9f, 0.05f));
    expectRecovered(makePlanarCase(affine, [&](const Vector<2>& p) { return affine.transformPoint(p); }), 30);

    const float c = std::cos(0.4f), s = std::sin(0.4f);
    const numerics::Sim2<float> similarity(Matrix<2, 2>(c, -s, s, c), Vector<2>(0.1f, -0.2f), 0.7f);
    expectRecovered(makePlanarCase(similarity, [&](const Vector<2>& p) { return similarity.transformPoint(p); }), 20);
}

TEST(BasedNPointRansac, PoseAndFocalLengthInstanceFindsTheFocalLength) {
    const SE3<float> pose(SO3<float>::exp(Vector<3>(0.2f, 0.1f, -0.1f)), Vector<3>(0.05f, 0.1f, 3.0f));
    const float focal = 1.3f;
    std::vector<PointFeatureMatch> matches;
    std::vector<bool> isInlier;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < 40; ++i) {
        // Drawn one by one: compilers evaluate constructor arguments in
        // different orders, and this order gives the points the test was made
        // with.
        const float pz = 0.4f * unit(rng);
        const float py = unit(rng);
        const float px = unit(rng);
        const Vector<3> X(px, py, pz);
        const Vector<3> q = pose.transform(X);
        // The focal length scales both image coordinates, and the solver has to recover it
        // together with the pose.
        float x = focal * q[0] / q[2], y = focal * q[1] / q[2];
        // Every fifth match is an outlier, 8 of 40, which leaves the 32 expected below.
        const bool inlier = i % 5 != 4;
        if (!inlier)
            x += 0.3f;
        matches.push_back(makeTestMatch(x, y, X[0], X[1], X[2], 0));
        isInlier.push_back(inlier);
    }
    InlierCalculator<PoseAndFocalLength<float>, PointFeatureMatch> calculator(
        std::make_unique<InlierCalculatorBasic<PoseAndFocalLength<float>>>());
    calculator.matches(matches);
    FastReseedableRansacRNG random;
    PoseAndFocalLength<float> found;
    std::vector<bool> flags;
    Indices indices;
    const unsigned score =
        basedNPointRansac<PoseAndFocalLength<float>>(0, matches, matches, calculator, random, 1e-4f, 10, 0, found,
                                                     flags, indices, nullptr, nullptr, nullptr, nullptr, 0.0f);
    EXPECT_EQ(score, 32u);
    EXPECT_EQ(flags, isInlier);
    EXPECT_NEAR(found.m_focalLength, focal, 1e-2);
}

TEST(ConvexHull, DegenerateAndSquareCases) {
    using P2 = Vector<2>;
    // Each call starts with an empty vector because computeConvexHull appends to it.
    auto hullOf = [](const std::vector<P2>& points) {
        std::vector<unsigned> hull;
        computeConvexHull(Point2Range(points.data(), points.data() + points.size()), hull);
        return hull;
    };
    EXPECT_EQ(hullOf({P2(1.0f, 1.0f)}), std::vector<unsigned>{0});
    // A vertical pair starts with the lower point, index 1 here; the horizontal pair below starts
    // with the left one.
    EXPECT_EQ(hullOf({P2(2.0f, 3.0f), P2(2.0f, -1.0f)}), (std::vector<unsigned>{1, 0}));
    EXPECT_EQ(hullOf({P2(0.0f, 0.0f), P2(3.0f, 0.0f)}), (std::vector<unsigned>{0, 1}));

    const std::vector<P2> triangle = {P2(0.0f, 0.0f), P2(1.0f, 0.0f), P2(0.0f, 1.0f)};
    const auto triangleHull = hullOf(triangle);
    EXPECT_EQ(triangleHull, (std::vector<unsigned>{0, 1, 2}));
    // The fan is the single triangle 0.5 * (1 * 1 - 0 * 0), exact in float.
    EXPECT_EQ(polygonArea(Point2Range(triangle.data(), triangle.data() + 3), triangleHull), 0.5f);

    // Square corners in scrambled order, its centre, and a point on an edge.
    const std::vector<P2> square = {P2(1.0f, 1.0f), P2(0.0f, 0.0f), P2(0.5f, 0.5f),
                                    P2(0.0f, 1.0f), P2(1.0f, 0.0f), P2(0.0f, 0.5f)};
    // The extremes give the list 1, 0, the diagonal. The centre lies on it and is skipped, 3 goes
    // in after 0, 4 between 1 and 0, and point 5 lies on the edge 3 -> 1 and is skipped.
    const auto squareHull = hullOf(square);
    EXPECT_EQ(squareHull, (std::vector<unsigned>{1, 4, 0, 3}));
    EXPECT_EQ(polygonArea(Point2Range(square.data(), square.data() + square.size()), squareHull), 1.0f);

    const Vector<2> collinear[3] = {P2(0.0f, 0.0f), P2(1.0f, 1.0f), P2(2.0f, 2.0f)};
    // The hull shrinks to the two end points with area 0, which still satisfies a minimum of 0.
    EXPECT_TRUE(isSampleAreaAtLeast(collinear, 0.0f));
    EXPECT_FALSE(isSampleAreaAtLeast(collinear, 1e-9f));
    // A 2 by 1 rectangle: the limit 2.0 is met exactly and 2.1 is not.
    const Vector<2> spread[4] = {P2(0.0f, 0.0f), P2(2.0f, 0.0f), P2(2.0f, 1.0f), P2(0.0f, 1.0f)};
    EXPECT_TRUE(isSampleAreaAtLeast(spread, 2.0f));
    EXPECT_FALSE(isSampleAreaAtLeast(spread, 2.1f));
    const Vector<2> pair[2] = {P2(0.0f, 0.0f), P2(1.0f, 1.0f)};
    EXPECT_FALSE(isSampleAreaAtLeast(pair, 1e-9f));
}

TEST(BitMatrix, ResetMasksBitsBeyondTheLastColumn) {
    BitMatrix<unsigned short> m;
    // 20 columns need two 16-bit words per row; the second holds 4 of them, so its mask is (1 <<
    // 4) - 1 = 0x000F.
    m.reset(2, 20, true);
    EXPECT_EQ(m.wordsPerRow(), 2u);
    EXPECT_EQ(m.words(), (std::vector<unsigned short>{0xFFFF, 0x000F, 0xFFFF, 0x000F}));
    // Columns that fill the word exactly need no mask, and the earlier, larger content must not
    // remain.
    m.reset(2, 16, true);
    EXPECT_EQ(m.words(), (std::vector<unsigned short>{0xFFFF, 0xFFFF}));
    m.reset(3, 5, false);
    EXPECT_EQ(m.words(), (std::vector<unsigned short>{0, 0, 0}));
    m.set(1, 4, true);
    EXPECT_TRUE(m.get(1, 4));
    // Five columns take one word per row, so row 1 is word 1 and column 4 is the bit 1 << 4 =
    // 0x10.
    EXPECT_EQ(m.words()[1], 0x0010);
    m.set(1, 4, false);
    EXPECT_FALSE(m.get(1, 4));
}

TEST(FastReseedableRansacRNG, DrawsMt11213bFromTheDefaultSeedAndRepeatsAfterReset) {
    FastReseedableRansacRNG random;
    // Seeded explicitly, so the test would notice if the class started from another seed.
    boost::random::mt11213b reference(5489u);
    std::vector<uint32_t> first;
    for (int i = 0; i < 1000; ++i) {
        first.push_back(random());
        EXPECT_EQ(first.back(), uint32_t(reference()));
    }
    // Copies the untouched state back, so the following draws must repeat the recorded ones from
    // the first on.
    random.reset();
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(random(), first[size_t(i)]);
}

} // namespace
} // namespace orvanta::vision::tracking
