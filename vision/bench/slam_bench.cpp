// SLAM map work: the 8x8 patch correlation kernels (vector and scalar forms)
// and key-point octree insertion and region queries.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vision/visualtracking/slam/keypointoctree.h"
#include "vision/visualtracking/slam/patchcorrelation.h"

namespace {

using namespace orvanta::vision::tracking;

constexpr int kStride = 640;

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes)
        b = uint8_t(rng());
    return bytes;
}

template <float (*Ncc)(const uint8_t*, int, const uint8_t*, int)> void BM_PatchNcc8x8(benchmark::State& state) {
    const std::vector<uint8_t> image = randomBytes(kStride * 64, 1);
    int offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Ncc(image.data() + offset, kStride, image.data() + 8 * kStride + 3, kStride));
        offset = (offset + 8) % 512;
    }
}
BENCHMARK(BM_PatchNcc8x8<patchNcc8x8>)->Name("BM_PatchNcc8x8/vector");
BENCHMARK(BM_PatchNcc8x8<patchNcc8x8Scalar>)->Name("BM_PatchNcc8x8/scalar");

// One query block against 256 quantised blocks.
template <void (*Dot)(uint32_t*, const uint8_t* const*, uint32_t, const uint8_t*)>
void BM_PatchDotProducts64(benchmark::State& state) {
    constexpr uint32_t kCount = 256;
    std::vector<uint8_t> blocks = randomBytes(64 * (kCount + 1), 2);
    std::vector<uint32_t> sums(2 * (kCount + 1));
    quantizePatches64(sums.data(), blocks.data(), kCount + 1);
    std::vector<const uint8_t*> list;
    for (uint32_t i = 1; i <= kCount; ++i)
        list.push_back(blocks.data() + 64 * i);
    std::vector<uint32_t> products(kCount);
    for (auto _ : state) {
        Dot(products.data(), list.data(), kCount, blocks.data());
        benchmark::DoNotOptimize(products.data());
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_PatchDotProducts64<patchDotProducts64>)->Name("BM_PatchDotProducts64/vector");
BENCHMARK(BM_PatchDotProducts64<patchDotProducts64Scalar>)->Name("BM_PatchDotProducts64/scalar");

template <void (*Quantize)(uint32_t*, uint8_t*, uint32_t)> void BM_QuantizePatches64(benchmark::State& state) {
    constexpr uint32_t kCount = 256;
    const std::vector<uint8_t> source = randomBytes(64 * kCount, 3);
    std::vector<uint8_t> blocks(source.size());
    std::vector<uint32_t> sums(2 * kCount);
    for (auto _ : state) {
        blocks = source;
        Quantize(sums.data(), blocks.data(), kCount);
        benchmark::DoNotOptimize(sums.data());
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_QuantizePatches64<quantizePatches64>)->Name("BM_QuantizePatches64/vector");
BENCHMARK(BM_QuantizePatches64<quantizePatches64Scalar>)->Name("BM_QuantizePatches64/scalar");

// 20 key frames of 500 points in a 10 m cube around a root of 2 m that grows.
std::vector<slam::KeyFrame> octreeKeyFrames() {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> coordinate(-5.0f, 5.0f);
    std::vector<slam::KeyFrame> frames(20);
    for (auto& frame : frames) {
        frame.fullKeyPoints = std::make_shared<slam::FullKeyPoints>();
        frame.pose.m_translation = orvanta::numerics::Vector<3, float>(0.0f, 0.0f, 6.0f);
        for (int i = 0; i < 500; ++i) {
            frame.mapPoints.push_back({coordinate(rng), coordinate(rng), coordinate(rng), 1.0f});
            slam::FullKeyPoint point;
            point.modelValue = int(rng() % 4) - 6;
            frame.fullKeyPoints->points.push_back(point);
        }
    }
    return frames;
}

void BM_KeyPointOctreeBuild(benchmark::State& state) {
    const auto frames = octreeKeyFrames();
    for (auto _ : state) {
        slam::KeyPointOctree octree({-1, 1, -1, 1, -1, 1}, true, 100.0f);
        for (size_t i = 0; i < frames.size(); ++i)
            octree.addKeyFrame(frames[i], int(i));
        benchmark::DoNotOptimize(&octree.root());
    }
    state.SetItemsProcessed(state.iterations() * 20 * 500);
}
BENCHMARK(BM_KeyPointOctreeBuild);

class Box : public slam::OctreeRegion {
public:
    int classifyBox(const float x[2], const float y[2], const float z[2]) const override {
        return x[1] >= -1 && x[0] <= 1 && y[1] >= -1 && y[0] <= 1 && z[1] >= 0 && z[0] <= 2;
    }
};

void BM_KeyPointOctreeQuery(benchmark::State& state) {
    const auto frames = octreeKeyFrames();
    slam::KeyPointOctree octree({-1, 1, -1, 1, -1, 1}, true, 100.0f);
    for (size_t i = 0; i < frames.size(); ++i)
        octree.addKeyFrame(frames[i], int(i));
    const Box region;
    std::vector<slam::OctreeQueryNode> entries;
    for (auto _ : state) {
        entries.clear();
        octree.root().query(entries, region);
        benchmark::DoNotOptimize(entries.data());
    }
}
BENCHMARK(BM_KeyPointOctreeQuery);

} // namespace
