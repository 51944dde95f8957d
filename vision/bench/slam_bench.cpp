// SLAM work: the 8x8 patch correlation kernels (vector and scalar forms),
// key-point octree insertion and region queries, the three-row descriptor
// score, and one update of the SLAM model tracker against a 20-key-frame map.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "vision/visualtracking/features/featurepointkernels.h"
#include "vision/visualtracking/posetracker/slammodeltracker.h"
#include "vision/visualtracking/slam/keypointoctree.h"
#include "vision/visualtracking/slam/patchcorrelation.h"
#include "vision/visualtracking/testsupport/slamtestscene.h"

namespace {

using namespace orvanta::vision::tracking;

// Times separate SLAM building blocks and then whole tracker updates. The kernels come in as
// template arguments, so one benchmark body times the vector and scalar forms on equal input from
// randomBytes(). octreeKeyFrames() feeds both octree benchmarks: one times the insertion, the
// other inserts ahead of its loop and times the query. The last benchmark runs a longer chain, in
// which rendered key frames become records, are thinned, form a trackable model and are then
// tracked over a prepared sequence of frames.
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
        // The first patch moves along the top eight rows in steps of 8, from column 0 to 504. The
        // second stays at row 8, column 3, so the two never overlap.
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
    // Block 0 is the query and blocks 1 to 256 are the candidates, hence the extra one here and
    // the list that starts at 1.
    std::vector<uint8_t> blocks = randomBytes(64 * (kCount + 1), 2);
    std::vector<uint32_t> sums(2 * (kCount + 1));
    // Quantising happens once, ahead of the loop and with the same function for both forms, so the
    // timings differ by the dot products alone.
    quantizePatches64(sums.data(), blocks.data(), kCount + 1);
    std::vector<const uint8_t*> list;
    for (uint32_t i = 1; i <= kCount; ++i)
        list.push_back(blocks.data() + 64 * i);
    std::vector<uint32_t> products(kCount);
    for (auto _ : state) {
        Dot(products.data(), list.data(), kCount, blocks.data());
        benchmark::DoNotOptimize(products.data());
    }
    // An item is one comparison of the query with a block, 256 per iteration.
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
        // Quantize gets the blocks through a non-const pointer, so each iteration starts again
        // from the unquantised source. The copy of 16,384 bytes is part of the time of both forms.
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
            // A map point and a full key point are added in the same step, so equal indices in the
            // two lists belong together. Keep them the same length.
            frame.mapPoints.push_back({coordinate(rng), coordinate(rng), coordinate(rng), 1.0f});
            slam::FullKeyPoint point;
            // The cast has to come before the subtraction: it gives -6 to -3, whereas 0 - 6 in the
            // generator's unsigned type would wrap to a huge number.
            point.modelValue = int(rng() % 4) - 6;
            frame.fullKeyPoints->points.push_back(point);
        }
    }
    return frames;
}

void BM_KeyPointOctreeBuild(benchmark::State& state) {
    const auto frames = octreeKeyFrames();
    for (auto _ : state) {
        // The root spans 2 of the 10 units on each axis, so it covers about 0.2 * 0.2 * 0.2 = 0.8
        // % of the space, some 80 of the 10,000 points. Most insertions therefore fall outside the
        // starting box.
        slam::KeyPointOctree octree({-1, 1, -1, 1, -1, 1}, true, 100.0f);
        for (size_t i = 0; i < frames.size(); ++i)
            octree.addKeyFrame(frames[i], int(i));
        benchmark::DoNotOptimize(&octree.root());
    }
    state.SetItemsProcessed(state.iterations() * 20 * 500);
}
BENCHMARK(BM_KeyPointOctreeBuild);

// A fixed query region, x and y from -1 to 1 and z from 0 to 2, for the octree query benchmark.
class Box : public slam::OctreeRegion {
public:
    int classifyBox(const float x[2], const float y[2], const float z[2]) const override {
        // Two boxes meet when, on each axis, neither ends before the other begins. The result is 1
        // for a meeting and 0 otherwise, with no separate value for a box that lies wholly inside.
        // Touching counts: a node with x from -5 to -1 still passes the x test.
        return x[1] >= -1 && x[0] <= 1 && y[1] >= -1 && y[0] <= 1 && z[1] >= 0 && z[0] <= 2;
    }
};

void BM_KeyPointOctreeQuery(benchmark::State& state) {
    const auto frames = octreeKeyFrames();
    slam::KeyPointOctree octree({-1, 1, -1, 1, -1, 1}, true, 100.0f);
    // The tree is filled before the loop, so the timing covers the query alone.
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

template <void (*Dot)(const uint8_t*, const uint8_t*, uint16_t*)> void BM_DotProducts3x128(benchmark::State& state) {
    // Both buffers hold 64 entries: a model entry is three rows of 128 bytes, a frame entry one
    // row.
    const std::vector<uint8_t> model = randomBytes(384 * 64, 3), frame = randomBytes(128 * 64, 4);
    int i = 0;
    uint16_t out = 0;
    for (auto _ : state) {
        // Since 7 and 64 share no factor, i * 7 % 64 visits each frame entry once per round, but
        // in jumps: 0, 7, 14, and 6 at i = 10. The pairs thus vary without a second random
        // generator.
        Dot(model.data() + 384 * i, frame.data() + 128 * ((i * 7) % 64), &out);
        benchmark::DoNotOptimize(out);
        i = (i + 1) % 64;
    }
}
BENCHMARK(BM_DotProducts3x128<dotProducts3x128Neon>)->Name("BM_DotProducts3x128/vector");
BENCHMARK(BM_DotProducts3x128<dotProducts3x128Scalar>)->Name("BM_DotProducts3x128/scalar");

// One tracker update per rendered 640 x 480 frame of a 1 s orbit around two
// textured planes, mapped by 20 key frames. The argument keeps every n-th
// map point of each key frame: 1 keeps every corner on the planes (about 800
// per key frame), 3 about 270, as a sparser map would hold.
void BM_SlamUpdate20KeyFrames(benchmark::State& state) {
    using orvanta::numerics::SE3;
    const testsupport::SlamTestScene scene;
    constexpr double kDegree = M_PI / 180.0;
    std::vector<SE3<float>> keyFrames;
    // i / 2 is an integer division, so key frames come in pairs at ten angles from 15 to 75
    // degrees, with 2.0 for the even one and 1.6 for the odd one. The 5 degree term changes sign
    // after each pair. For i = 5 this gives 15 + 60 * 2 / 9 = 28.3 degrees, 1.6 and +5.
    for (int i = 0; i < 20; ++i)
        keyFrames.push_back(scene.orbitPose((15.0 + 60.0 * (i / 2) / 9.0) * kDegree, i % 2 ? 1.6 : 2.0,
                                            (i % 4 < 2 ? 5.0 : -5.0) * kDegree));
    std::vector<slam::SlamKeyFrameRecord> records = scene.buildKeyFrames(keyFrames);
    const size_t stride = size_t(state.range(0));
    double mapPoints = 0;
    for (slam::SlamKeyFrameRecord& record : records) {
        std::vector<slam::SlamFullKeyPointRecord> kept;
        // Keeps indices 0, stride, 2 * stride and so on. With a stride of 3, a record of 800
        // points keeps 267.
        for (size_t i = 0; i < record.fullKeyPoints.size(); i += stride)
            kept.push_back(record.fullKeyPoints[i]);
        record.fullKeyPoints = std::move(kept);
        mapPoints += double(record.fullKeyPoints.size());
    }
    // The records are moved into the model and must not be read afterwards, which is why mapPoints
    // is summed above.
    auto model = std::make_shared<SlamTrackableModel>(nullptr, std::move(records), ModelGeometry{});
    constexpr int kFrames = 30;
    std::vector<::lumora::tools::GreyPicture> frames;
    std::vector<SE3<float>> truth;
    // Frames are rendered ahead so that rendering is not timed. The angle runs from 30 to 30 + 20
    // * 29 / 30 = 49.3 degrees, inside the range covered by the key frames.
    for (int f = 0; f < kFrames; ++f) {
        truth.push_back(scene.orbitPose((30.0 + 20.0 * f / kFrames) * kDegree, 1.8));
        frames.push_back(scene.render(truth.back(), 2.0, uint32_t(f + 1)));
    }
    // The tracker starts from the true pose of frame 0, so the run measures tracking and not a
    // first detection.
    slammvr::SlamModelTracker tracker(model, PoseVariant(truth[0]), testsupport::SlamTestScene::camera());
    int f = 0;
    double time = 0, matches = 0, valid = 0, updates = 0;
    for (auto _ : state) {
        tracker.update(frames[size_t(f)].view(), nullptr, nullptr, time);
        matches += double(tracker.getCombinedMatches().size());
        valid += tracker.hasValidPose() ? 1 : 0;
        updates += 1;
        time += 1 / 30.0;
        // Going from the last frame back to the first is a jump of 19.3 degrees, unlike the small
        // steps in between, so the tracker is set back to the true first pose. The timer is paused
        // for this. The time value is not rewound, so timestamps keep increasing.
        if (++f == kFrames) {
            state.PauseTiming();
            f = 0;
            tracker.setPose(truth[0]);
            state.ResumeTiming();
        }
    }
    state.counters["mapPoints"] = mapPoints;
    // Both values are averages over the updates; valid is thus the share of updates that ended
    // with a valid pose, from 0 to 1.
    state.counters["matches"] = matches / updates;
    state.counters["valid"] = valid / updates;
}
BENCHMARK(BM_SlamUpdate20KeyFrames)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

} // namespace
