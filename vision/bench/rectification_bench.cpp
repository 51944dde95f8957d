// One 1280 x 960 rectification of a detected picture in a 640 x 480 NV12
// camera frame, as watermark verification asks for it: on the GL thread
// (upload of both planes, one draw, read-back) and on the processor.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "platform/gl/glthread.h"
#include "vision/visualtracking/building/glscheduler.h"
#include "vision/visualtracking/building/gpubackgroundsubtract.h"
#include "vision/visualtracking/matching/posevisitors.h"
#include "vision/visualtracking/matching/worldpointprojector.h"

namespace {

namespace vt = orvanta::vision::tracking;
namespace numerics = orvanta::numerics;
namespace imageprocessing = orvanta::imageprocessing;

// Times one rectification along two paths that start from the same synthetic Scene: a patterned
// frame, a flat four-corner model and a known pose. Each benchmark builds a projector from that
// pose and calls an overload of rectifyDetection(). The first passes a rectifier and the whole
// frame, the second just the luma plane. The GL objects are built as a chain from thread to
// scheduler to rectifier.
const vt::Camera kCamera{600, 600, 319.5, 239.5};

struct Scene {
    std::vector<uint8_t> nv12 = std::vector<uint8_t>(640 * 480 * 3 / 2);
    vt::Frame frame{640, 480, 640, nullptr, nullptr, 0};
    vt::CommonModelData model;
    numerics::SE3<float> pose;

    Scene() {
        // One loop fills both planes, with chroma continuing as row 480 onwards. Values stay
        // within 128 plus or minus 60, so 68 to 188, and fit a byte.
        for (size_t i = 0; i < nv12.size(); ++i)
            nv12[i] = uint8_t(128 + 60 * std::sin(double(i % 640) * 0.07) * std::cos(double(i / 640) * 0.05));
        // Both pointers lead into this object's own vector, so a copied Scene would still point at
        // the source's buffer. Chroma starts after 307,200 luma bytes.
        frame.monoBytes = nv12.data();
        frame.chromaBytes = nv12.data() + 640 * 480;
        // The corners go round the rectangle in order, 240 x 180 units centred on the origin in
        // the plane z = 0.
        model.boundingBoxCorners[0] = vt::Point3f(-120.f, -90.f, 0.f);
        model.boundingBoxCorners[1] = vt::Point3f(120.f, -90.f, 0.f);
        model.boundingBoxCorners[2] = vt::Point3f(120.f, 90.f, 0.f);
        model.boundingBoxCorners[3] = vt::Point3f(-120.f, 90.f, 0.f);
        // Tilted by 0.5 rad about x, turned by 0.2 rad, 600 units away.
        const float ct = std::cos(0.5f), st = std::sin(0.5f), cs = std::cos(0.2f), ss = std::sin(0.2f);
        // The product of the 0.2 turn about z and the 0.5 tilt about x, with the tilt applied
        // first, written row by row.
        const numerics::Matrix<3, 3, float> r(cs, -ss * ct, ss * st, ss, cs * ct, -cs * st, 0.f, st, ct);
        pose = numerics::SE3<float>(numerics::SO3<float>(r), numerics::Vector<3, float>(0.f, 0.f, 600.f));
    }
};

void BM_RectifyOnGPU(benchmark::State& state) {
    std::unique_ptr<platform::gl::GLThread> thread;
    try {
        thread = std::make_unique<platform::gl::GLThread>("BenchGL");
    } catch (const std::exception& e) {
        // SkipWithError() does not leave the function, so the return is needed before thread is
        // used.
        state.SkipWithError(e.what());
        return;
    }
    const Scene scene;
    // Locals are destroyed in reverse order, so the rectifier goes before the scheduler and the
    // scheduler before the thread it refers to.
    vt::GLScheduler scheduler(*thread);
    vt::GPUBackgroundSubtract rectifier(&scheduler);
    const auto projector = vt::makeWorldPointProjector(vt::PoseVariant(scene.pose));
    for (auto _ : state) {
        auto image = vt::rectifyDetection(&rectifier, vt::PoseVariant(scene.pose), *projector, kCamera, scene.model,
                                          scene.frame, 1280, 960);
        // A result in any other format counts as a failure and ends the run, so its time is not
        // reported as a GPU time.
        if (image.format() != (IMG_YCC | 32)) {
            state.SkipWithError("the GPU rectification failed");
            break;
        }
        benchmark::DoNotOptimize(image.data());
    }
    state.SetLabel(thread->renderer());
}
// Wall time is used because the work is done on the GL thread, which the benchmark thread's
// processor time would leave out.
BENCHMARK(BM_RectifyOnGPU)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RectifyOnProcessor(benchmark::State& state) {
    const Scene scene;
    const auto projector = vt::makeWorldPointProjector(vt::PoseVariant(scene.pose));
    for (auto _ : state) {
        auto image = vt::rectifyDetection(*projector, kCamera, scene.model, scene.frame.lumaView(), 1280, 960);
        benchmark::DoNotOptimize(image.data());
    }
}
// Uses wall time as well, to compare with the GPU figure.
BENCHMARK(BM_RectifyOnProcessor)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
