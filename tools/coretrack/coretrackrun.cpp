/*
 * Plays a rendered camera sequence through the tracker on one frame clock and measures what is
 * drawn against the pose each frame was rendered from. Every turn of the main loop renders a
 * frame, hands it over on the capture thread, moves clock and sound on, lets the data source
 * answer requests that are due, then updates, draws and reads back on the GL thread. After the
 * loop the tracker is stopped, the loading threads are joined and the GL objects are released, in
 * that order. Inputs that cannot be read throw, while missed expectations become lines in the
 * report's problems.
 */
#include "tools/coretrack/coretrackrun.h"

#include "tools/coretrack/capturethread.h"
#include "tools/coretrack/drawnquad.h"

// First: it names the tools' picture type as lumora::tools, which the core's orvanta::lumora would hide.
#include "vision/visualtracking/testsupport/sequencerenderer.h"
#include "vision/graphics/render/rendertestsupport.h"

#include "core/augmentations/augmentationfactory.h"
#include "core/augmentations/media/animationvideoloader.h"
#include "core/augmentations/media/audioplayer.h"
#include "core/lumora/coretracker/enginevisualtracker.h"
#include "core/lumora/coretracker/tracker.h"
#include "core/lumora/drawing/augmentationloader.h"
#include "core/lumora/drawing/augmentationstore.h"
#include "core/lumora/drawing/yccbackgrounddrawing.h"
#include "core/lumora/testsupport/ustarwriter.h"
#include "core/lumora/worldmodel/downloadmanager.h"
#include "core/lumora/worldmodel/nimbostore.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "core/lumora/worldmodel/resourcestore.h"
#include "platform/audio/audiodevice.h"
#include "platform/foundation/clock.h"
#include "platform/gl/glthread.h"
#include "tools/detect/frametools.h"
#include "tools/detect/pngwrite.h"
#include "tools/modelbuilder/picturefile.h"
#include "tools/modelbuilder/toolfiles.h"
#include "tools/modelbuilder/trainer.h"
#include "vision/visualtracking/tracker/visualtracker.h"
#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldatabase.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <typeinfo>

namespace lumora::tools {

namespace lm = orvanta::lumora;
namespace vt = orvanta::vision::tracking;
namespace ts = orvanta::vision::tracking::testsupport;

namespace {

constexpr double kFps = 30.0;
constexpr unsigned kWidth = 640, kHeight = 480;
// These ids tie the records together: the model's metadata and the nimbo both name kWorldId, and
// the nimbo's link names kOverlayId, so finding the picture leads to the video.
const char* const kWorldId = "demo-world";
const char* const kOverlayId = "demo-video";

// Stands in for the content service: a request for an overlay's data is answered, a few frames later, with the
// overlay's archive (the colour video as its only member), stored through the overlay store.
class FakeDataSource : public lm::DownloadCallback {
public:
    // The overlay store is held by reference and must outlive this object. The delay is copied
    // into each request as it comes in.
    FakeDataSource(lm::OverlayStore& overlays, std::vector<uint8_t> archive, int delayFrames)
        : m_overlays(overlays), m_archive(std::move(archive)), m_delay(delayFrames) {}
    // Takes ownership of the event and keeps it until serve() answers it. The lock lets a request
    // come in on another thread than the one calling serve().
    void onDownloadEvent(lm::DownloadEvent* event) override {
        std::lock_guard lock(m_mutex);
        m_pending.push_back({std::unique_ptr<lm::DownloadEvent>(event), m_delay});
        ++m_requests;
    }
    // Once per frame; true when data arrived in this call.
    bool serve() {
        // Due events are moved out under the lock and answered after its release. An answer that
        // leads straight to a new request can then enter onDownloadEvent without a deadlock.
        std::vector<std::unique_ptr<lm::DownloadEvent>> due;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_pending.begin(); it != m_pending.end();) {
                // Counts down before testing, so a delay of 6 is answered in the sixth call after
                // the request; 0 and 1 both mean the next call.
                if (--it->second > 0) {
                    ++it;
                    continue;
                }
                due.push_back(std::move(it->first));
                it = m_pending.erase(it);
            }
        }
        bool arrived = false;
        for (auto& event : due) {
            if (auto* data = dynamic_cast<lm::DataRequired*>(event.get())) {
                // The data is stored before completed() is called, so that whoever acts on the
                // completion finds it in place. It goes in under the id and revision the request
                // itself names.
                m_overlays.insertData(data->m_overlay->id, data->m_overlay->revision, m_archive.data(),
                                      m_archive.size(), true);
                arrived = true;
                event->completed();
            } else {
                event->failed(); // every record is stored beforehand
            }
        }
        return arrived;
    }
    // Counts every event received, including those that are later failed.
    int requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    lm::OverlayStore& m_overlays;
    std::vector<uint8_t> m_archive;
    int m_delay;
    // Guards m_pending and m_requests.
    std::mutex m_mutex;
    // Each request with the number of serve() calls left until its answer.
    std::vector<std::pair<std::unique_ptr<lm::DownloadEvent>, int>> m_pending;
    int m_requests = 0;
};

// Augmentations are created on a thread of their own, as the host's loader threads do.
class ThreadLoader : public lm::AugmentationLoader {
public:
    explicit ThreadLoader(lm::AugmentationStore& store) : m_store(store) {}
    // The threads use this object and its store, so they must have ended before either goes away.
    ~ThreadLoader() override { join(); }
    void load(lm::AugmentationLoaderJob* job) override {
        std::lock_guard lock(m_mutex);
        m_threads.emplace_back([this, job] { m_store.loadInBackground(job); });
    }
    // Swaps the list out under the lock and joins outside it, so a running job that calls load()
    // is not blocked. A thread added meanwhile lands in the emptied list and waits for the next
    // join().
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        for (std::thread& thread : threads)
            thread.join();
    }

private:
    lm::AugmentationStore& m_store;
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

// The form of a typeid name is left to the compiler and may carry namespaces and other marks, so
// the plain class name is searched for inside it. An event of no listed kind keeps its raw name.
std::string eventName(const lm::TrackerEvent& event) {
    std::string name = typeid(event).name();
    // The first match wins, so AnyNimboStarted has to stand before NimboStarted, which it
    // contains; the other way round both events would be logged as NimboStarted.
    for (const char* kind : {"TrackingAnythingStarted", "TrackingAnythingFinished", "WorldFoundEvent",
                             "WorldDroppedEvent", "AnyNimboStarted", "NimboStarted", "EveryNimboFinished",
                             "GLViewsRequiredEvent", "NimboStateChangeEvent", "AugmentationErrorEvent"})
        if (name.find(kind) != std::string::npos)
            return kind;
    return name;
}

// Keeps names rather than events, so nothing here depends on an event after its callback returns.
// The lock allows callbacks from the capture and GL threads alike.
struct EventLog : lm::TrackerCallback {
    void onTrackerEvent(const lm::TrackerEvent& event) override {
        std::lock_guard lock(mutex);
        names.push_back(eventName(event));
    }
    // Hands over the names and leaves the log empty, so a second call gives just the events that
    // came after the first.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(names, {});
    }
    std::mutex mutex;
    std::vector<std::string> names;
};

// The video's quad in a drawn frame: the pixels that are coloured, or far from the grey camera frame behind them.
bool findQuadCorners(const std::vector<uint8_t>& rgba, const std::vector<uint8_t>& luma, double corners[4][2]) {
    // The spread between the strongest and weakest channel finds coloured pixels: (200, 40, 40)
    // gives 160. The second test finds grey and white ones: (235, 235, 235) has no spread, but
    // over a background level of 100 it is 135 away.
    const auto drawn = [](const uint8_t* p, uint8_t y) {
        const int high = std::max({p[0], p[1], p[2]}), low = std::min({p[0], p[1], p[2]});
        return high - low >= 60 || std::abs(int(p[1]) - videoRangeLevel(y)) >= 60;
    };
    return findDrawnQuadCorners(rgba, luma, kWidth, kHeight, drawn, corners);
}

// The largest distance between corners of the same index, so both outlines must start at the same
// corner and run the same way round. Three exact corners and one that is off by (3, 4) give 5.
double cornerError(const double a[4][2], const double b[4][2]) {
    double worst = 0;
    for (int c = 0; c < 4; ++c)
        worst = std::max(worst, std::hypot(a[c][0] - b[c][0], a[c][1] - b[c][1]));
    return worst;
}

} // namespace

CoreTrackReport runCoreTrack(const CoreTrackJob& job) {
    namespace fs = std::filesystem;
    CoreTrackReport report;
    // Every input is read before anything is written.
    const GreyPicture picture = loadGreyPicture(job.picturePng);
    const std::vector<uint8_t> video = readFileBytes(job.videoFile);
    if (video.empty())
        throw std::runtime_error("cannot read " + job.videoFile + ": empty file");

    // Media time is the frame clock: one frame of camera, one frame of media.
    auto clock = std::make_shared<platform::ManualClock>(1000.0);
    platform::Clock::setCurrent(clock);
    // Undoes setCurrent on every way out, exceptions included. Being declared before the stores
    // and the tracker, it is destroyed after them, so the frame clock stays current while they
    // shut down.
    struct ClockReset {
        ~ClockReset() { platform::Clock::setCurrent(nullptr); }
    } clockReset;
    const double mediaStart = orvanta::augmentations::nimboTime();
    // The video's sound plays on a device that mixes only when asked: one frame's worth of samples per frame, so
    // sound and pictures keep to the frame clock.
    constexpr int kSampleRate = 48000;
    const std::unique_ptr<platform::audio::AudioDevice> sound = platform::audio::AudioDevice::openLoopback(kSampleRate, 2);

    // The picture's model, named by the world it stands for.
    vt::VisualTrackingModelDatabase database;
    // Where the video belongs: the unit square of its link stretched over the model's extent (as the nimbo's
    // geometry places it), in model coordinates.
    orvanta::numerics::Vector<3, double> videoCorners[4];
    {
        const std::vector<uint8_t> bytes = readFileBytes(job.modelFile);
        if (bytes.empty())
            throw std::runtime_error("cannot read " + job.modelFile + ": empty file");
        // The metadata gives the model its world's name, which the nimbo stored below refers to.
        auto meta = std::make_shared<lm::LumoraVisualTrackingModelMetaData>(
            std::make_shared<lm::WorldModelMetaData>(kWorldId, "1"));
        std::shared_ptr<const vt::VisualTrackingModel> model;
        try {
            model = vt::createVisualTrackingModel(bytes.data(), uint32_t(bytes.size()), meta);
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot read " + job.modelFile + ": not a model file lumora-train wrote (" +
                                     e.what() + ")");
        }
        // The trackable model is made on request: held here while its geometry is read.
        const std::shared_ptr<const vt::TrackableModel> trackable = model->getTrackableModel();
        const vt::ModelGeometry& geometry = trackable->getModelGeometry();
        // The first and second points differ by the model's width along x, the first and third by
        // its height along y.
        const double w = geometry.points[1][0] - geometry.points[0][0];
        const double h = geometry.points[2][1] - geometry.points[0][1];
        // The renderer sizes the picture by unitsPerPixel, while the true corners come from the
        // model's own width, so the two scales must agree. At 0.000625 units per pixel a picture
        // 640 pixels wide measures 0.4 units.
        checkModelScale(job.modelFile, w, picture.width, job.unitsPerPixel);
        const double unit[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        // Centres the stretched square on the model's origin: with w = 0.4 and h = 0.3, corner 0
        // is (-0.2, -0.15, 0) and corner 2 is (0.2, 0.15, 0).
        for (int c = 0; c < 4; ++c)
            videoCorners[c] = orvanta::numerics::Vector<3, double>(w * unit[c][0] - w / 2, h * unit[c][1] - h / 2, 0);
        database.add(model, false);
    }

    prepareOutputFolder(job.outputDirectory);
    const fs::path out(job.outputDirectory);
    const fs::path storeRoot = out / "store";
    // A store left by an earlier run could already hold the overlay's data, and this run is meant
    // to show the data being asked for.
    fs::remove_all(storeRoot);
    fs::create_directories(storeRoot);

    // The stores: the nimbo of the world, one link whose overlay covers the picture, the overlay's record without
    // its data (held locally once downloaded, rather than streamed).
    lm::NimboStore nimbos(std::make_shared<lm::FileResourceStore>((storeRoot / "nimbos").string()), true);
    lm::OverlayStore overlays(std::make_shared<lm::FileResourceStore>((storeRoot / "overlays").string()),
                              (storeRoot / "data").string(), true);
    // The three points are the origin and the ends of one unit along x and y. They span the same
    // unit square that videoCorners stretches over the model.
    lm::LinkPlacement placement{{lm::Vector3d(0, 0, 0), lm::Vector3d(1, 0, 0), lm::Vector3d(0, 1, 0)}, true,
                                std::nullopt};
    nimbos.add(std::make_shared<lm::Nimbo>(
        "demo-nimbo", "demo", kWorldId, "1",
        std::vector<lm::NimboLinkPtr>{std::make_shared<lm::NimboLink>("demo-link", kOverlayId, "", 0, placement,
                                                                      std::make_pair(false, false))},
        1, 1, std::nullopt));
    // The .invalid domain is reserved and never resolves, so the video can come from the data
    // source alone.
    overlays.add(std::make_shared<lm::Overlay>(kOverlayId, "1", orvanta::augmentations::AugmentationTypeTransparentVideo,
                                               "https://content.invalid/demo-video", "", true, false, true));
    FakeDataSource dataSource(overlays,
                              orvanta::lumora::testsupport::makeTar(
                                  {orvanta::lumora::testsupport::TarMember("rgb.mp4", std::string(video.begin(), video.end()))}),
                              job.dataDelayFrames);

    auto factory = std::make_shared<orvanta::augmentations::AugmentationFactoryCommonImpl>(
        std::make_shared<orvanta::augmentations::AugmentationAudioFactory>(), nullptr, nullptr);
    lm::AugmentationStore store(&overlays, &dataSource, factory);
    // Declared after the store, so its destructor joins the loading threads while the store they
    // work in still exists.
    ThreadLoader loader(store);
    store.setBackgroundLoader(&loader);
    lm::YCCBackgroundDrawingManager background(kWidth, kHeight);

    // The camera sequence: the picture in view throughout, drifting, turning and tilting as a hand-held camera
    // sees it.
    const ts::SequenceRenderer renderer(picture, makeTestPicture(kWidth, kHeight, 99),
                                        vt::Camera{600.0, 600.0, 319.5, 239.5}, job.unitsPerPixel);
    const double depth = renderer.depthForWidth(300);
    const double across = renderer.unitsPerPixel() * renderer.picture().width;
    // The sideways swing takes 4 s and the vertical one 3 s, so the drift does not repeat within
    // 12 s. At t = 1 the sideways offset is at its largest, 15% of the picture's width.
    const auto motion = [&](double t) {
        const double x = across * 0.15 * std::sin(2 * M_PI * t / 4.0);
        const double y = across * 0.1 * std::sin(2 * M_PI * t / 3.0);
        return renderer.centrePose(ts::spinTilt(0.15 * std::sin(1.3 * t), 0.25 * std::sin(0.9 * t)),
                                   orvanta::numerics::Vector<3, float>(float(x), float(y), float(depth)));
    };
    // Rounded rather than cut, so a product just below a whole number does not lose a frame; 4 s
    // gives 120.
    report.frames = int(std::lround(job.seconds * kFps));

    // The same values as the renderer's camera. Tracking and the projection of the true corners
    // match the drawn frames only while the two agree.
    const vt::Camera camera{600.0, 600.0, 319.5, 239.5};
    vt::VisualTrackerOptions options;
    options.detectionWait = std::chrono::nanoseconds(-1); // reproducible: each frame waits for a running detection
    // The tracker passes its detection manager to this function, which builds the visual tracker
    // around it. The camera, database and options are used by reference and are declared first, so
    // they outlive the tracker.
    lm::Tracker tracker(camera, &nimbos, &store, &background, [&](lm::LumoraDetectionManager& manager) {
        return std::make_unique<lm::EngineVisualTracker>(camera, &database, manager, nullptr, options);
    });
    EventLog events;
    tracker.addTrackerCallback(&events);

    // Shared with the capture thread without a lock: this thread fills it between captures, and
    // capture() returns only after the feed function has finished reading it.
    ts::SequenceFrame frame;
    // NV12 has one pair of chroma bytes for each 2 x 2 block of pixels, half as many bytes as
    // luma: 640 x 480 / 2 = 153600.
    std::vector<uint8_t> chroma(size_t(kWidth) * kHeight / 2, 128); // a grey picture: no colour
    // Frame 15 goes in with the time 15 / 30 = 0.5 s. An exception thrown by the tracker here
    // comes back out of capture() on the main thread.
    CaptureThread capture([&](int index) {
        tracker.useImageWithGyro(frame.image.pixels.data(), chroma.data(), kWidth, kHeight, kWidth, 8, index / kFps,
                                 nullptr);
    });

    platform::gl::GLThread gl("coretrack");
    // Optional, so that the target can be both made and destroyed inside gl.run, on the thread
    // that owns the GL context.
    std::optional<orvanta::graphics::render::testing::OffscreenTarget> target;
    gl.run(
        [&] {
            target.emplace(kWidth, kHeight);
            tracker.setupGLCamera(kWidth, kHeight, kWidth, kHeight, 3);
        },
        true);

    std::vector<double> errors;
    nlohmann::ordered_json frameLines = nlohmann::ordered_json::array();
    double dataArrivedAt = -1;
    bool placeholderShownThroughout = true;
    for (int i = 0; i < report.frames; ++i) {
        frame = renderer.render(motion, unsigned(i), kFps, ts::RenderOptions{});
        capture.capture(i);
        // Frame 0 sees the clock's starting value and every later frame moves it by a thirtieth of
        // a second, so frame 30 comes one second after frame 0.
        if (i > 0) {
            clock->advance(1.0 / kFps);
            // 48000 / 30 = 1600 samples, a whole number, so the sound does not drift from the
            // clock.
            sound->renderFrames(kSampleRate / int(kFps));
        }
        // serve() stands first in the condition because it must run in every frame to count its
        // delays down, even after the first arrival has been noted.
        if (dataSource.serve() && report.dataArrivedFrame < 0) {
            report.dataArrivedFrame = i;
            dataArrivedAt = orvanta::augmentations::nimboTime();
        }
        std::vector<uint8_t> rgba(size_t(kWidth) * kHeight * 4);
        bool drew = false;
        bool placeholder = false, tracked = false;
        gl.run(
            [&] {
                // The slots are looked at after the update and before the draw, so placeholder
                // describes the state in which this frame is drawn.
                tracker.updateState();
                for (const auto& [link, slot] : tracker.slotsForTesting())
                    if (link == "demo-link") {
                        tracked = true;
                        placeholder = slot->needsPlaceholder();
                    }
                // Cleared to alpha 0, so pixels the tracker leaves alone let the camera picture
                // through when the frame is written out.
                glClearColor(0, 0, 0, 0);
                glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
                drew = tracker.draw(0);
                glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
            },
            true);
        // The projection puts the camera's first row at the top of the view: GL reads rows from the bottom.
        for (unsigned y = 0; y < kHeight / 2; ++y)
            std::swap_ranges(rgba.begin() + ptrdiff_t(y * kWidth * 4), rgba.begin() + ptrdiff_t((y + 1) * kWidth * 4),
                             rgba.begin() + ptrdiff_t((kHeight - 1 - y) * kWidth * 4));

        nlohmann::ordered_json line;
        line["frame"] = i;
        line["tracked"] = tracked;
        if (tracked && report.firstTrackedFrame < 0)
            report.firstTrackedFrame = i;
        double found[4][2];
        const bool quad = drew && findQuadCorners(rgba, frame.image.pixels, found);
        // A quad alone does not prove that the video shows, since the placeholder may cover the
        // same place; the slot must also have stopped needing it.
        const bool videoShown = tracked && !placeholder && quad;
        // Applies only up to the first video picture. Later frames without the video do not change
        // these results.
        if (tracked && report.firstVideoFrame < 0) {
            if (videoShown) {
                report.firstVideoFrame = i;
                // Both times are on the frame clock: data in frame 20 and the first picture in
                // frame 26 give 6 / 30 = 0.2 s.
                if (dataArrivedAt >= 0)
                    report.placeholderMediaSeconds = orvanta::augmentations::nimboTime() - dataArrivedAt;
            } else if (!placeholder) {
                placeholderShownThroughout = false; // neither the video nor its placeholder
            }
        }
        line["placeholder"] = placeholder;
        line["video"] = videoShown;
        if (videoShown && frame.inView) {
            // The video's corners under the frame's true pose.
            double truePlace[4][2];
            const orvanta::numerics::SE3<double> pose(frame.pose);
            for (int c = 0; c < 4; ++c) {
                const auto q = pose * videoCorners[c];
                // Pinhole projection into pixels: a point 0.1 to the side at depth 0.5 lands at
                // 600 x 0.1 / 0.5 + 319.5 = 439.5.
                truePlace[c][0] = camera.fx * q[0] / q[2] + camera.cx;
                truePlace[c][1] = camera.fy * q[1] / q[2] + camera.cy;
            }
            const double error = cornerError(found, truePlace);
            errors.push_back(error);
            // Only the report's line is rounded, to hundredths of a pixel; the median and maximum
            // use the full value.
            line["corner_error"] = std::round(error * 100) / 100;
            nlohmann::ordered_json drawn = nlohmann::ordered_json::array(), truth = nlohmann::ordered_json::array();
            for (int c = 0; c < 4; ++c) {
                drawn.push_back({found[c][0], found[c][1]});
                truth.push_back({std::round(truePlace[c][0] * 100) / 100, std::round(truePlace[c][1] * 100) / 100});
            }
            line["drawn_corners"] = drawn;
            line["true_corners"] = truth;
        }
        // The camera background, away from the overlay's quad and its edges.
        if (drew) {
            int worst = 0;
            for (unsigned y = 0; y < kHeight; ++y)
                for (unsigned x = 0; x < kWidth; ++x) {
                    bool nearQuad = false;
                    // Until the picture is tracked no pixel is left out, and the whole frame is
                    // compared with the camera's.
                    if (tracked) {
                        // Inside the true outline, widened by 4 pixels.
                        int sign = 0;
                        bool inside = true;
                        for (int c = 0; c < 4 && inside; ++c) {
                            const double* a = frame.corners[c];
                            const double* b = frame.corners[(c + 1) % 4];
                            const double ex = b[0] - a[0], ey = b[1] - a[1];
                            // Dividing by the edge's length turns the cross product into a signed
                            // distance in pixels. For an edge from (0, 0) to (100, 0), the pixel
                            // (50, 3) gives 100 x 3 / 100 = 3.
                            const double cross = (ex * (y - a[1]) - ey * (x - a[0])) / std::hypot(ex, ey);
                            // A pixel within 4 of an edge's line counts for neither side. It is
                            // outside once two edges put it on opposite sides, which works
                            // whichever way round the corners run.
                            const int s = cross > 4 ? 1 : cross < -4 ? -1 : 0;
                            if (s != 0 && sign != 0 && s != sign)
                                inside = false;
                            if (s != 0 && sign == 0)
                                sign = s;
                        }
                        nearQuad = inside;
                    }
                    if (nearQuad)
                        continue;
                    const uint8_t* p = &rgba[(size_t(y) * kWidth + x) * 4];
                    // The chroma is neutral, so red, green and blue are all expected at this one
                    // level.
                    const int expected = videoRangeLevel(frame.image.pixels[size_t(y) * kWidth + x]);
                    for (int c = 0; c < 3; ++c)
                        worst = std::max(worst, std::abs(int(p[c]) - expected));
                }
            ++report.backgroundFrames;
            report.largestBackgroundDifference = std::max(report.largestBackgroundDifference, worst);
            line["background_difference"] = worst;
        }
        frameLines.push_back(line);

        if (job.writeFrames) {
            // Where the tracker drew nothing, the camera's own preview shows under the GL view.
            std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
            for (size_t p = 0; p < size_t(kWidth) * kHeight; ++p)
                for (int c = 0; c < 3; ++c) {
                    const int a = rgba[4 * p + 3];
                    const int camera = videoRangeLevel(frame.image.pixels[p]);
                    // The drawn colour is taken as already multiplied by its alpha, so only the
                    // camera level is weighted, by 255 - a. Adding 127 rounds to the nearest
                    // level: alpha 0 over a camera level of 100 gives (25500 + 127) / 255 = 100.
                    rgb[3 * p + c] = uint8_t((rgba[4 * p + c] * 255 + camera * (255 - a) + 127) / 255);
                }
            char name[32];
            // Padded with zeros so that the files sort in frame order: frame 7 becomes
            // frame-007.png.
            std::snprintf(name, sizeof name, "frame-%03d.png", i);
            writePng((out / name).string(), kWidth, kHeight, 3, rgb);
        }
    }
    // Taken before the stop, so the events of the run and those of stopping are judged separately.
    report.startEvents = events.take();

    // Stop as the host does: stop, clean up, then the graphics thread's next update lets the nimbo go.
    tracker.stopTracking();
    tracker.cleanUpAugmentationsIfNoActiveModel();
    gl.run([&] { tracker.updateState(); }, true);
    report.stopEvents = events.take();
    // No loading thread may still be working in the store when its pending augmentations are
    // destroyed below.
    loader.join();
    // GL objects are freed on the thread where their context is current. The target goes last,
    // after the things that were drawn into it.
    gl.run(
        [&] {
            tracker.updateState();
            store.destroyPendingAugmentations();
            background.cleanUpGL();
            target.reset();
        },
        true);
    (void)mediaStart;

    // The figures, and what falls short.
    report.placeholderUntilVideo = placeholderShownThroughout;
    report.measuredFrames = int(errors.size());
    // With no frame measured both errors stay at -1, which passes their limits below; in a run of
    // two or more frames the check on measuredFrames reports that case.
    if (!errors.empty()) {
        std::vector<double> sorted = errors;
        std::sort(sorted.begin(), sorted.end());
        // For an even count this is the upper of the two middle values: index 2 of four.
        report.medianCornerError = sorted[sorted.size() / 2];
        report.largestCornerError = sorted.back();
    }
    // Each check adds its own line and none ends the run, so one report shows everything that
    // falls short.
    auto& problems = report.problems;
    // The first update reports the one GL view before anything is tracked; the count stays 1.
    const std::vector<std::string> expectedStart = {"GLViewsRequiredEvent", "TrackingAnythingStarted", "WorldFoundEvent", "AnyNimboStarted",
                                                    "NimboStarted"};
    std::vector<std::string> firstEvents;
    // State changes are dropped before the comparison, so their number and place do not matter.
    // The remaining events must match exactly: an extra or repeated one counts as a problem.
    for (const auto& name : report.startEvents)
        if (name != "NimboStateChangeEvent")
            firstEvents.push_back(name);
    if (firstEvents != expectedStart)
        problems.push_back("the events were not GL views required (at the first update), then tracking started, "
                           "world found, any nimbo started, nimbo started");
    const std::vector<std::string> expectedStop = {"WorldDroppedEvent", "TrackingAnythingFinished",
                                                   "EveryNimboFinished"};
    std::vector<std::string> stopEvents;
    for (const auto& name : report.stopEvents)
        if (name != "NimboStateChangeEvent")
            stopEvents.push_back(name);
    if (stopEvents != expectedStop)
        problems.push_back("stopping did not give world dropped, tracking finished, every nimbo finished");
    if (dataSource.requests() == 0 || report.dataArrivedFrame < 0)
        problems.push_back("the overlay's data was never asked for through the download manager");
    // The waiting time is tested only once the video has shown, since it is not set before that.
    if (report.firstVideoFrame < 0)
        problems.push_back("the video's picture never showed");
    else if (report.placeholderMediaSeconds > 1.0)
        problems.push_back("the placeholder showed longer than 1 s of media time after the data arrived");
    // The flag also stays true when nothing was ever tracked; the check for a first video picture
    // covers that case.
    if (!report.placeholderUntilVideo)
        problems.push_back("a tracked frame before the video's picture showed no placeholder");
    // The half is a whole-number division: 120 frames need at least 60 measured, and so do 121.
    if (report.measuredFrames < report.frames / 2)
        problems.push_back("the video's corners were measured in fewer than half the frames");
    if (report.largestCornerError > 3.0)
        problems.push_back("a video corner lay more than 3 px from the true pose");
    if (report.medianCornerError > 1.5)
        problems.push_back("the median corner error is above 1.5 px");
    // The frame count is tested too, because with nothing compared the difference is still -1 and
    // would pass the limit.
    if (report.backgroundFrames == 0 || report.largestBackgroundDifference > 2)
        problems.push_back("the camera background differs from the camera frame by more than 2 levels");

    // ordered_json keeps keys in the order they are set, so the summary figures come before the
    // long per-frame list.
    nlohmann::ordered_json summary;
    summary["frames"] = report.frames;
    summary["events"] = report.startEvents;
    summary["stop_events"] = report.stopEvents;
    summary["first_tracked_frame"] = report.firstTrackedFrame;
    summary["data_arrived_frame"] = report.dataArrivedFrame;
    summary["first_video_frame"] = report.firstVideoFrame;
    summary["placeholder_media_seconds"] = report.placeholderMediaSeconds;
    summary["placeholder_until_video"] = report.placeholderUntilVideo;
    summary["measured_frames"] = report.measuredFrames;
    summary["median_corner_error"] = report.medianCornerError;
    summary["largest_corner_error"] = report.largestCornerError;
    summary["background_frames"] = report.backgroundFrames;
    summary["largest_background_difference"] = report.largestBackgroundDifference;
    summary["problems"] = report.problems;
    summary["per_frame"] = frameLines;
    const std::string text = summary.dump(1);
    // The report is written whether or not problems were found, so a run that falls short can
    // still be looked into frame by frame.
    writeOutputFile((out / "report.json").string(), std::vector<uint8_t>(text.begin(), text.end()));
    return report;
}

} // namespace lumora::tools
