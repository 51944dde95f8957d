// The core tracker's per-frame costs: taking a 640 x 480 camera frame on the capture thread, and the graphics
// thread's update plus draw of four tracked nimbos with five overlays each over the camera background: once with
// fakes that draw nothing (the core's own cost: merge, lists, slots, background, event dispatch), once with the
// factory's image overlays (what a frame of four tracked pictures costs).

#include <benchmark/benchmark.h>

#include "core/augmentations/augmentationfactory.h"
#include "core/augmentations/media/audioplayer.h"
#include "core/lumora/coretracker/tracker.h"
#include "core/lumora/drawing/augmentationstore.h"
#include "core/lumora/drawing/yccbackgrounddrawing.h"
#include "core/lumora/testsupport/fakeaugmentation.h"
#include "core/lumora/testsupport/scriptedvisualtracker.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/worldmodel/nimbostore.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "core/lumora/worldmodel/resourcestore.h"
#include "platform/gl/glthread.h"
#include "vision/graphics/render/rendertestsupport.h"

namespace orvanta::lumora {
namespace {

using namespace testsupport;

// The receiver disposes of each event, so ignoring downloads still means deleting what arrives.
struct NullDownloads : DownloadCallback {
    void onDownloadEvent(DownloadEvent* event) override { delete event; }
};

// A 256 x 256 colour picture as a binary PPM, which the image overlay reads like a PNG.
std::vector<uint8_t> picturePpm() {
    // The header gives the format, the width and height, and the largest sample value. Three bytes
    // a pixel follow, 196,608 in all.
    const std::string header = "P6\n256 256\n255\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            bytes.push_back(uint8_t(x));
            bytes.push_back(uint8_t(y));
            // The largest product is 255 * 255 = 65,025, which shifts down to 254 and so fits the
            // byte.
            bytes.push_back(uint8_t((x * y) >> 8));
        }
    return bytes;
}

// Chooses what the draw benchmarks measure: real image overlays, or fakes that leave only the
// core's own work.
std::shared_ptr<augmentations::AugmentationFactory> makeFactory(bool images) {
    if (images)
        return std::make_shared<augmentations::AugmentationFactoryCommonImpl>(
            std::make_shared<augmentations::AugmentationAudioFactory>(), nullptr, nullptr);
    return std::make_shared<FakeAugmentationFactory>();
}

// With images set, the overlays are the factory's real image overlays (a textured quad each); otherwise fakes.
struct Core {
    // The initialisers rely on the order of the fields: the store takes the addresses of overlays
    // and downloads and a copy of factory, so those three are declared before it.
    explicit Core(int worlds, int overlaysPerWorld, uint32_t width, uint32_t height, bool images = false)
        : factory(makeFactory(images)), store(&overlays, &downloads, factory), background(width, height) {
        // Three corners describe the overlay's place: a square of side 2 centred on the origin, in
        // the z = 0 plane.
        LinkPlacement placement{{Vector3d(-1, 1, 0), Vector3d(1, 1, 0), Vector3d(-1, -1, 0)}, false, std::nullopt};
        // One overlay serves every link. Four worlds with five links each still make 20
        // augmentations, all from this one set of data.
        overlays.add(std::make_shared<Overlay>("o", "1", AugmentationTypeImage, "u", "", false, false, true));
        if (images) {
            const std::vector<uint8_t> picture = picturePpm();
            overlays.insertData("o", "1", picture.data(), picture.size(), false);
        } else {
            // The fakes need data to be present, not readable, so a single byte will do.
            overlays.insertData("o", "1", reinterpret_cast<const uint8_t*>("x"), 1, false);
        }
        std::vector<std::shared_ptr<ScriptedModel>> inView;
        for (int w = 0; w < worlds; ++w) {
            // The same string names the nimbo's world and the scripted model, which is how a
            // tracked model finds its nimbo. Link ids are built on it too, from w0l0 to w3l4, so
            // none repeats.
            const std::string world = "w" + std::to_string(w);
            std::vector<NimboLinkPtr> links;
            for (int o = 0; o < overlaysPerWorld; ++o)
                links.push_back(std::make_shared<NimboLink>(world + "l" + std::to_string(o), "o", "", o, placement,
                                                            std::make_pair(false, false)));
            nimbos.add(std::make_shared<Nimbo>("n" + world, "p", world, "1", links, 1, 0, std::nullopt));
            inView.push_back(std::make_shared<ScriptedModel>(world));
        }
        // The tracker calls this function with its detection manager and takes ownership of the
        // source. The raw pointer kept in source is for frame() and is good only while the tracker
        // lives.
        tracker = std::make_unique<Tracker>(vision::tracking::Camera{600, 600, 319.5, 239.5}, &nimbos, &store,
                                            &background, [&](LumoraDetectionManager& manager) {
                                                auto scripted = std::make_unique<ScriptedSource>();
                                                scripted->manager = &manager;
                                                source = scripted.get();
                                                return scripted;
                                            });
        model = inView;
        luma.assign(size_t(width) * height, 120);
        // Chroma has one pair of bytes for each 2 x 2 pixels, half the luma size: 153,600 bytes at
        // 640 x 480. The value 128 is neutral, so the picture is plain grey.
        chroma.assign(size_t(width) * height / 2, 128);
        this->width = width;
        this->height = height;
    }
    // Plays one camera frame in which all the models are in view. The script has to be extended
    // first, since the source may read it while taking the image.
    void frame(double time) {
        {
            std::lock_guard lock(source->mutex);
            // Makes the script reach the source's current frame: at frame 3 it gets four entries,
            // and new ones list every model.
            source->script.resize(source->frame + 1, model);
        }
        tracker->useImageWithGyro(luma.data(), chroma.data(), width, height, width, 8, time, nullptr);
    }

    TempDirectory disk;
    NimboStore nimbos{std::make_shared<FileResourceStore>(disk / "nimbos"), false};
    OverlayStore overlays{std::make_shared<FileResourceStore>(disk / "overlays"), disk / "data", false};
    NullDownloads downloads;
    std::shared_ptr<augmentations::AugmentationFactory> factory;
    AugmentationStore store;
    YCCBackgroundDrawingManager background;
    // Declared after the stores and the background it points to, so it is destroyed before them.
    std::unique_ptr<Tracker> tracker;
    ScriptedSource* source = nullptr;
    std::vector<std::shared_ptr<ScriptedModel>> model;
    std::vector<uint8_t> luma, chroma;
    uint32_t width = 0, height = 0;
};

// Measures the capture side alone: no GL context is made, and neither updateState nor draw is
// called.
void FrameInput640x480(benchmark::State& state) {
    Core core(1, 1, 640, 480);
    double time = 0;
    for (auto _ : state)
        core.frame(time += 1.0 / 30);
}
BENCHMARK(FrameInput640x480)->Unit(benchmark::kMicrosecond);

void UpdateAndDraw(benchmark::State& state, bool images) {
    // Declared before core, so the GL thread is still there when core is destroyed.
    platform::gl::GLThread gl;
    Core core(4, 5, 640, 480, images);
    // Puts the models in view before the first update, so that the warm-up below has overlays to
    // load.
    core.frame(0);
    gl.run(
        [&] {
            graphics::render::testing::OffscreenTarget target(640, 480);
            core.tracker->setupGLCamera(640, 480, 640, 480, 3);
            // The warm-up lets all overlays load before timing starts, which keeps loading out of
            // the figures.
            for (int i = 0; i < 5; ++i) {
                core.tracker->updateState();
                core.tracker->draw(0);
            }
            // Four nimbos with five overlays make 20. Fewer would give a time that looks good
            // because less is drawn, so the benchmark reports an error instead.
            int loaded = 0;
            for (const auto& [link, slot] : core.tracker->slotsForTesting())
                loaded += slot->getAugmentation() && slot->getAugmentation()->isReady() ? 1 : 0;
            if (loaded != 20) {
                state.SkipWithError("not every overlay loaded");
                return;
            }
            double time = 0;
            for (auto _ : state) {
                // Taking the frame belongs to the capture thread and is measured by
                // FrameInput640x480, so it is left out here.
                state.PauseTiming();
                core.frame(time += 1.0 / 30); // a fresh camera frame each time, as in use
                state.ResumeTiming();
                core.tracker->updateState();
                core.tracker->draw(0);
                // GL may return before the work is done. Waiting here puts the drawing itself into
                // the measured time, not only the issuing of commands.
                glFinish();
            }
            // GL objects can be deleted only while their context is current, so the teardown runs
            // here and not in core's destructor, which runs on the benchmark's own thread. The
            // update after the stop comes before the store destroys what is pending.
            core.tracker->stopTracking();
            core.tracker->updateState();
            core.store.destroyPendingAugmentations();
            core.background.cleanUpGL();
        },
        true);
}
void UpdateAndDraw4Nimbos5Overlays(benchmark::State& state) { UpdateAndDraw(state, false); }
BENCHMARK(UpdateAndDraw4Nimbos5Overlays)->Unit(benchmark::kMillisecond);

// The same with 20 image overlays (256 x 256 textures) drawn over the camera background.
void UpdateAndDraw4Nimbos5ImageOverlays(benchmark::State& state) { UpdateAndDraw(state, true); }
BENCHMARK(UpdateAndDraw4Nimbos5ImageOverlays)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace orvanta::lumora
