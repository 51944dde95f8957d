// The estimation chain's hot paths: one frame's pyramid with its FAST-9 key
// points, the rigid-pose RANSAC over a match set, and the pairwise
// consistency of a detection's primary matches.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "vision/numerics/se3.h"
#include "vision/numerics/so3.h"
#include "vision/visualtracking/features/imagepyramid.h"
#include "vision/visualtracking/geometry/ransac.h"
#include "vision/visualtracking/matching/inliercalculatorse3.h"
#include "vision/visualtracking/features/fast9.h"
#include "vision/visualtracking/geometry/poserefinement.h"
#include "vision/visualtracking/matching/consistentpairs.h"
#include "vision/visualtracking/types/detectionoptions.h"

namespace {

using namespace orvanta::vision::tracking;
using orvanta::imageprocessing::ImageDimensions;
using orvanta::imageprocessing::ViewF;
using orvanta::numerics::SE3;
using orvanta::numerics::SO3;
using orvanta::numerics::Vector;

// A textured 640x480 frame: random rectangles of random grey on a gradient.
std::vector<uint8_t> texturedFrame() {
    std::vector<uint8_t> pixels(640 * 480);
    // The gradient climbs one grey level for every five steps of x + y, so its brightest value is
    // (639 + 479) / 5 = 223 and fits a byte without wrapping.
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            pixels[size_t(y) * 640 + size_t(x)] = uint8_t((x + y) / 5);
    // The fixed seed gives each benchmark that calls this function the same frame, so the vector
    // and scalar detectors are timed on equal pixels.
    std::mt19937 rng(1);
    for (int k = 0; k < 600; ++k) {
        const int x0 = int(rng() % 620), y0 = int(rng() % 460);
        const int w = 3 + int(rng() % 20), h = 3 + int(rng() % 20);
        const uint8_t value = uint8_t(rng());
        // The ends have to be clipped: x0 reaches 619 and w reaches 22, so a rectangle can end at
        // column 641, and y0 + h can reach 459 + 22 = 481. Without std::min the last ones would
        // write past their row or past the buffer.
        for (int y = y0; y < std::min(480, y0 + h); ++y)
            for (int x = x0; x < std::min(640, x0 + w); ++x)
                pixels[size_t(y) * 640 + size_t(x)] = value;
    }
    return pixels;
}

void BM_PyramidAndKeyPoints640x480(benchmark::State& state) {
    const std::vector<uint8_t> pixels = texturedFrame();
    const ViewF<8> frame(ImageDimensions{640, 480, 0, 0}, 640, pixels.data());
    // The pyramid and the key points live outside the loop, so an iteration measures refilling
    // existing objects, not constructing them.
    ImagePyramid pyramid;
    PyramidKeyPoints keyPoints;
    size_t corners = 0;
    for (auto _ : state) {
        // The image goes in before reset(), which is handed the address of this same pyramid and
        // has to find the new frame there.
        pyramid.setImage(frame, 0);
        keyPoints.reset(&pyramid, 40, Camera{500, 500, 319.5, 239.5}, 0);
        corners = keyPoints.getLevel(0).m_keptCorners.size() + keyPoints.getLevel(1).m_keptCorners.size();
        benchmark::DoNotOptimize(corners);
    }
    state.counters["keptCorners"] = double(corners);
}
BENCHMARK(BM_PyramidAndKeyPoints640x480)->Unit(benchmark::kMicrosecond);

void BM_Fast9Detect640x480(benchmark::State& state) {
    const std::vector<uint8_t> pixels = texturedFrame();
    const ViewF<8> frame(ImageDimensions{640, 480, 0, 0}, 640, pixels.data());
    std::vector<CornerPoint> corners;
    for (auto _ : state) {
        // clear() drops the corners of the previous pass but keeps the vector's capacity, so later
        // passes need no new allocation for the same number of corners.
        corners.clear();
        fast9Detect(frame, corners, 40);
        benchmark::DoNotOptimize(corners.data());
    }
    state.counters["corners"] = double(corners.size());
}
BENCHMARK(BM_Fast9Detect640x480)->Unit(benchmark::kMicrosecond);

void BM_Fast9DetectScalar640x480(benchmark::State& state) {
    const std::vector<uint8_t> pixels = texturedFrame();
    const ViewF<8> frame(ImageDimensions{640, 480, 0, 0}, 640, pixels.data());
    std::vector<CornerPoint> corners;
    for (auto _ : state) {
        corners.clear();
        // The frame and the value 40 are the same as in BM_Fast9Detect640x480. Change them in both
        // places, or the two timings no longer compare.
        fast9DetectScalar(frame, corners, 40);
        benchmark::DoNotOptimize(corners.data());
    }
}
BENCHMARK(BM_Fast9DetectScalar640x480)->Unit(benchmark::kMicrosecond);

// 200 matches of a plane on levels 0 to 2, 30 % outliers.
std::vector<PointFeatureMatch> planeMatches() {
    // BM_SE3FindInliers200 repeats this pose literally. The two must stay equal, since the inliers
    // it counts are the matches generated here without a shift.
    const SE3<float> pose(SO3<float>::exp(Vector<3>(0.1f, -0.2f, 0.05f)), Vector<3>(0.1f, -0.05f, 4.0f));
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<PointFeatureMatch> matches;
    for (int i = 0; i < 200; ++i) {
        PointFeatureMatch m;
        const Vector<3> X(unit(rng), unit(rng), 0.0f);
        // X is at most sqrt(2) = 1.42 long and the plane lies 4 units away, so the depth q[2]
        // stays above 2.5 and the divisions below never come near zero.
        const Vector<3> q = pose.transform(X);
        // Indices ending in 0, 1 or 2 become the outliers, 60 of the 200. Their x moves by 0.3 * u
        // + 0.2 with u from -1 to 1, so by -0.1 to 0.5; a draw of 0.5 gives 0.35. A draw near -2/3
        // gives almost no shift, so a few of these can still fit the pose.
        m.imagePoint[0] = q[0] / q[2] + (i % 10 < 3 ? 0.3f * unit(rng) + 0.2f : 0.0f);
        m.imagePoint[1] = q[1] / q[2];
        m.modelPoint[0] = X[0];
        m.modelPoint[1] = X[1];
        m.modelPoint[2] = X[2];
        // Integer division cuts the matches into three consecutive blocks: 66 * 3 / 200 = 0, 67 *
        // 3 / 200 = 1 and 134 * 3 / 200 = 2, so the levels hold 67, 67 and 66 matches.
        m.pyramidLevel = uint32_t(i * 3 / 200);
        matches.push_back(m);
    }
    return matches;
}

void BM_SE3FindInliers200(benchmark::State& state) {
    const std::vector<PointFeatureMatch> matches = planeMatches();
    InlierCalculatorSE3_simd<PointFeatureMatch> calculator;
    // The matches are handed over once, ahead of the loop. findInliers() receives just a pose and
    // a threshold and so works on what was set here.
    calculator.matches(matches);
    const SE3<float> pose(SO3<float>::exp(Vector<3>(0.1f, -0.2f, 0.05f)), Vector<3>(0.1f, -0.05f, 4.0f));
    std::vector<unsigned long> inliers;
    for (auto _ : state) {
        calculator.findInliers(pose, 0.00036f, inliers);
        benchmark::DoNotOptimize(inliers.data());
    }
    state.counters["inliers"] = double(inliers.size());
}
BENCHMARK(BM_SE3FindInliers200);

// One RANSAC run as the SE3 model tracker makes it: a budget of 200
// hypotheses spread over the 200 matches as bases.
void BM_SE3RansacRun200(benchmark::State& state) {
    const std::vector<PointFeatureMatch> matches = planeMatches();
    // The wrapper takes over the vector implementation through the unique_ptr, so nothing else
    // here may keep or free it.
    InlierCalculator<SE3<float>, PointFeatureMatch> calculator(
        std::make_unique<InlierCalculatorSE3_simd<PointFeatureMatch>>());
    FastReseedableRansacRNG random;
    SE3<float> pose;
    std::vector<bool> flags;
    std::vector<unsigned long> inliers;
    unsigned score = 0;
    for (auto _ : state) {
        // The generator is reset before each run; otherwise the draws of one iteration would
        // depend on how many runs came before it.
        random.reset();
        score = ransacOverBaseMatches<SE3<float>>(matches, calculator, random, 0.0f, 200, 0, pose, flags, inliers,
                                                  nullptr, nullptr, nullptr, nullptr, 0.00036f);
        benchmark::DoNotOptimize(score);
    }
    state.counters["score"] = double(score);
}
BENCHMARK(BM_SE3RansacRun200)->Unit(benchmark::kMicrosecond);

// Primary matches as a distractor model gives them in a textured frame: random
// positions and turns, a tenth agreeing on one similarity; levels 0 to 2.
std::vector<PointFeatureMatch> distractorPrimaries(size_t count) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<PointFeatureMatch> matches(count);
    for (size_t i = 0; i < count; ++i) {
        PointFeatureMatch& m = matches[i];
        m.modelPoint[0] = 80.0f * unit(rng);
        m.modelPoint[1] = 60.0f * unit(rng);
        m.modelOrientation = 3.14f * unit(rng);
        // The bins run from 0 to 8, in step with viewpointBins.resize(9) in BM_ConsistentPairs. A
        // larger modulus needs a larger resize there.
        m.viewpointBin = int32_t(rng() % 9);
        m.pyramidLevel = uint32_t(rng() % 3);
        // Matches 0, 10, 20 and so on share one mapping: the image point is 0.002 times the model
        // point, with no turn. Model x = 50 lands on 0.1, for example, so two such matches agree
        // in scale and rotation.
        if (i % 10 == 0) {
            m.imagePoint[0] = 0.002f * m.modelPoint[0];
            m.imagePoint[1] = 0.002f * m.modelPoint[1];
            m.imageOrientation = m.modelOrientation;
        } else {
            m.imagePoint[0] = 0.5f * unit(rng);
            m.imagePoint[1] = 0.4f * unit(rng);
            m.imageOrientation = 3.14f * unit(rng);
        }
    }
    return matches;
}

// Inside this template the bool parameter Vector hides the numerics type of the same name.
template <bool Vector> void BM_ConsistentPairs(benchmark::State& state) {
    const std::vector<PointFeatureMatch> primaries = distractorPrimaries(size_t(state.range(0)));
    CommonModelData model;
    model.flags = 127;
    model.viewpointBins.resize(9);
    model.modelScale = 1.0;
    const DetectionOptions options;
    ConsistencyMatrix matrix;
    // Matrix, workspace and counts are declared outside the loop and passed to each call again, so
    // that storage grown in one iteration can serve the next.
    ConsistentPairsWorkspace workspace;
    std::vector<uint32_t> counts;
    for (auto _ : state) {
        // The branch is chosen at compile time, so each instantiation times one form without a
        // run-time test. Both calls must keep the same arguments for the comparison to hold.
        if constexpr (Vector)
            computeConsistentPairs(primaries, matrix, 6, model, workspace, options, counts, 1.0 / 600.0);
        else
            computeConsistentPairsScalar(primaries, matrix, 6, model, workspace, options, counts, 1.0 / 600.0);
        benchmark::DoNotOptimize(counts.data());
    }
}
// Eight times the matches means about 64 times the pairs: 499,500 for 1000 matches and 31,996,000
// for 8000.
BENCHMARK(BM_ConsistentPairs<true>)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsistentPairs<false>)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);

} // namespace
