#include "tools/endtoend/endtoendrun.h"

#include "tools/coretrack/capturethread.h"
#include "tools/coretrack/drawnquad.h"

// First: it names the tools' picture type as lumora::tools, which the core's orvanta::lumora would hide.
#include "vision/visualtracking/testsupport/sequencerenderer.h"
#include "vision/graphics/render/rendertestsupport.h"

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmcontentactionmakers.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmhttpoperations.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "Kit/shared/LMTracker/Tracker/lmaugmentationloader.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/Tracker/trackermaker.h"
#include "core/lumora/worldmodel/datasignature.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldatabase.h"
#include "platform/foundation/application.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/files.h"
#include "platform/foundation/locationprovider.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/runloop.h"
#include "platform/gl/glthread.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/tlstestserver.h"
#include "tools/contentservice/contentservice.h"
#include "tools/detect/frametools.h"
#include "tools/detect/pngwrite.h"
#include "tools/modelbuilder/picturefile.h"
#include "tools/modelbuilder/toolfiles.h"
#include "tools/modelbuilder/trainer.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lumora::tools {

namespace ts = orvanta::vision::tracking::testsupport;
namespace fs = std::filesystem;

namespace {

constexpr double kFps = 30.0;
constexpr unsigned kWidth = 640, kHeight = 480;
// An overlay whose corners all lie this close to where the pose puts them is drawn in place.
constexpr double kInPlacePixels = 3.0;
// The overlay is drawn in place within this many frames of the picture's first tracked frame.
constexpr int kOverlayWithinFrames = 30;
// A frame waits at most this long (real time) for the data layer and the overlay loads.
constexpr double kSettleSeconds = 60.0;
const char* const kPublishedId = "trigger-published";

std::string readText(const fs::path& path) {
    const std::vector<uint8_t> bytes = readFileBytes(path.string()); // throws naming the file and why
    if (bytes.empty())
        throw std::runtime_error("cannot read " + path.string() + ": empty file");
    return std::string(bytes.begin(), bytes.end());
}

// Turns the main run loop until done() holds or the seconds (real time) have passed. Under a manual clock a turn does
// not wait for what other threads will post, so it rests a little between turns.
template <typename Done> bool pumpUntil(Done done, double seconds) {
    auto loop = platform::RunLoop::current();
    const double deadline = platform::steadySeconds() + seconds;
    while (!done()) {
        if (platform::steadySeconds() > deadline)
            return false;
        loop->runOnce(0.005);
        if (platform::Clock::current()->isManual())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The overlay the test service shows over its published picture: bright colours in stripes with a red border, so
// that every pixel of it stands out from the grey camera picture wherever it is drawn.
std::vector<uint8_t> overlayPicture(unsigned width, unsigned height) {
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
            const bool border = x < 6 || y < 6 || x + 6 >= width || y + 6 >= height;
            const int stripe = int((x + y) / 24) % 3;
            p[0] = border ? 255 : stripe == 0 ? 255 : 20;
            p[1] = border ? 0 : stripe == 1 ? 255 : 0;
            p[2] = border ? 0 : stripe == 2 ? 255 : 200;
        }
    return rgb;
}

// Records what the data manager forwards of failed actions (the sync's store failures among them).
class ManagerEvents : public LKDataManagerDelegate {
public:
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override {
        std::lock_guard lock(mutex);
        failures.push_back(action ? action->className() + ": " + error.domain + " " + error.userInfo.dump()
                                  : error.domain);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(failures, {});
    }
    std::mutex mutex;
    std::vector<std::string> failures;
};

// The engine's warnings and errors as the Tracker reports them (on main), and its augmentation events.
class EngineEvents : public TrackerDelegate {
public:
    void didReceiveErrorEventWithInfo(int code, const nlohmann::json& info) override {
        std::lock_guard lock(mutex);
        if (lines.size() < 50)
            lines.push_back("error " + std::to_string(code) + " " + info.dump());
    }
    void didReceiveAugmentationEventForAugmentationTypeWithInfo(int code, const std::string& id, int type,
                                                                const nlohmann::json& info) override {
        std::lock_guard lock(mutex);
        if (lines.size() < 50)
            lines.push_back("augmentation " + std::to_string(code) + " " + id + " type " + std::to_string(type) + " " +
                            info.dump());
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Corner i (top left, top right, bottom right, bottom left) of a trained model's picture, in model units.
orvanta::numerics::Vector<3, double> modelCorner(const std::vector<uint8_t>& modelBytes, int i) {
    const auto model = orvanta::vision::tracking::createVisualTrackingModel(
        modelBytes.data(), uint32_t(modelBytes.size()), std::shared_ptr<orvanta::vision::tracking::ModelMetaData>());
    const auto trackable = model->getTrackableModel(); // the geometry lives in it
    const auto& geometry = trackable->getModelGeometry();
    const double w = geometry.points[1][0] - geometry.points[0][0];
    const double h = geometry.points[2][1] - geometry.points[0][1];
    const double unit[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    return orvanta::numerics::Vector<3, double>(w * unit[i][0] - w / 2, h * unit[i][1] - h / 2, 0);
}

// The model's width in its units; throws naming the file when it is no model.
double modelWidth(const std::string& path, const std::vector<uint8_t>& bytes) {
    try {
        return modelCorner(bytes, 1)[0] - modelCorner(bytes, 0)[0];
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot read " + path + ": not a model file lumora-train wrote (" + e.what() + ")");
    }
}

// The overlay's quad in a drawn frame: its coloured pixels (the camera picture is grey), or those far from the camera
// picture behind them.
bool findOverlayCorners(const std::vector<uint8_t>& rgba, const std::vector<uint8_t>& luma, double corners[4][2]) {
    const auto drawn = [](const uint8_t* p, uint8_t y) {
        const bool coloured = std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) >= 80;
        return coloured || std::abs(int(p[1]) - videoRangeLevel(y)) >= 60;
    };
    return findDrawnQuadCorners(rgba, luma, kWidth, kHeight, drawn, corners);
}

// One rendered camera sequence of the picture through the Tracker, drawn on the GL thread; frames written as PNG.
// The overlay's corners are expected where the pose puts the model corners it is anchored to.
SequenceReport runSequence(Tracker& tracker, LKDataManager& manager, platform::gl::GLThread& gl,
                           const ts::SequenceRenderer& renderer,
                           const orvanta::numerics::Vector<3, double> overlayCorners[4], const std::string& nimboId,
                           int frames, double startTime, const fs::path& folder, bool writeFrames,
                           nlohmann::ordered_json& lines) {
    // The kit runs on the frame clock, one frame's time a frame, and each frame waits until what the engine asked of
    // the data layer and the overlay loads it started are done. The frames come as fast as they are drawn (written
    // or not): on the wall clock the overlay's fetch, load and fade-in would take more frames the faster they come.
    auto clock = std::make_shared<platform::ManualClock>(platform::Clock::currentTime());
    platform::Clock::setCurrent(clock);
    struct ClockReset {
        ~ClockReset() { platform::Clock::setCurrent(nullptr); }
    } clockReset;
    const double settleSeconds = kSettleSeconds * platform::testing::kSanitizerSlowdown;
    const auto settled = [&] {
        return manager.runningActionCount() == 0 && manager.insertsInFlight() == 0 &&
               tracker.loader().runningJobs() == 0;
    };
    SequenceReport report;
    report.frames = frames;
    if (writeFrames)
        fs::create_directories(folder);
    const double depth = renderer.depthForWidth(300);
    const double across = renderer.unitsPerPixel() * renderer.picture().width;
    const auto motion = [&](double t) {
        const double x = across * 0.15 * std::sin(2 * M_PI * t / 4.0);
        const double y = across * 0.1 * std::sin(2 * M_PI * t / 3.0);
        return renderer.centrePose(ts::spinTilt(0.15 * std::sin(1.3 * t), 0.25 * std::sin(0.9 * t)),
                                   orvanta::numerics::Vector<3, float>(float(x), float(y), float(depth)));
    };
    ts::SequenceFrame frame;
    // NV12: the luma plane and the interleaved chroma plane (grey: no colour), made once and reused.
    std::vector<uint8_t> luma(size_t(kWidth) * kHeight), chroma(size_t(kWidth) * kHeight / 2, 128);
    CaptureThread capture([&](int index) {
        std::copy(frame.image.pixels.begin(), frame.image.pixels.end(), luma.begin());
        tracker.useImageWithGyro({TrackerCameraFrame::kPixelFormat420v, kWidth, kHeight, luma.data(), kWidth,
                                  chroma.data(), kWidth, startTime + index / kFps},
                                 nullptr);
    });
    std::vector<double> errors;
    std::vector<uint8_t> rgba(size_t(kWidth) * kHeight * 4);
    for (int i = 0; i < frames; ++i) {
        frame = renderer.render(motion, unsigned(i), kFps, ts::RenderOptions{});
        capture.capture(i);
        // What the engine asked of the data layer meanwhile is answered on main.
        for (int turn = 0; turn < 5; ++turn)
            platform::RunLoop::current()->runOnce(0.001);
        if (!pumpUntil(settled, settleSeconds))
            throw std::runtime_error("the data layer or an overlay load did not finish within " +
                                     std::to_string(int(settleSeconds)) + " s");
        bool tracked = false;
        gl.run(
            [&] {
                tracker.updateState();
                const auto ids = tracker.getTrackedNimboIds();
                tracked = std::find(ids.begin(), ids.end(), nimboId) != ids.end();
                glClearColor(0, 0, 0, 0);
                glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
                tracker.drawWithViewNumber(0);
                glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
            },
            true);
        // GL reads rows from the bottom; the camera's first row is at the top of the view.
        for (unsigned y = 0; y < kHeight / 2; ++y)
            std::swap_ranges(rgba.begin() + ptrdiff_t(y * kWidth * 4), rgba.begin() + ptrdiff_t((y + 1) * kWidth * 4),
                             rgba.begin() + ptrdiff_t((kHeight - 1 - y) * kWidth * 4));
        if (tracked && report.firstTrackedFrame < 0)
            report.firstTrackedFrame = i;
        nlohmann::ordered_json line;
        line["frame"] = i;
        line["tracked"] = tracked;
        double found[4][2];
        const bool overlay = tracked && findOverlayCorners(rgba, frame.image.pixels, found);
        if (tracked && !overlay && report.firstOverlayFrame >= 0)
            ++report.trackedWithoutOverlay;
        if (tracked) {
            // Where the overlay belongs under the frame's true pose.
            double expected[4][2];
            const orvanta::numerics::SE3<double> pose(frame.pose);
            const auto& camera = renderer.camera();
            nlohmann::ordered_json truth = nlohmann::ordered_json::array();
            for (int c = 0; c < 4; ++c) {
                const auto q = pose * overlayCorners[c];
                expected[c][0] = camera.fx * q[0] / q[2] + camera.cx;
                expected[c][1] = camera.fy * q[1] / q[2] + camera.cy;
                truth.push_back({std::round(expected[c][0] * 100) / 100, std::round(expected[c][1] * 100) / 100});
            }
            line["expected_corners"] = truth;
            if (overlay) {
                double worst = 0;
                nlohmann::ordered_json drawn = nlohmann::ordered_json::array();
                for (int c = 0; c < 4; ++c) {
                    worst = std::max(worst, std::hypot(found[c][0] - expected[c][0], found[c][1] - expected[c][1]));
                    drawn.push_back({found[c][0], found[c][1]});
                }
                // Until its data is in, the loading placeholder stands at the picture's centre, and then the overlay
                // fades in: it counts as drawn from the first frame it lies in place.
                if (report.firstOverlayFrame < 0 && worst <= kInPlacePixels)
                    report.firstOverlayFrame = i;
                if (report.firstOverlayFrame >= 0) {
                    ++report.overlayFrames;
                    if (frame.inView)
                        errors.push_back(worst);
                }
                line["overlay_corner_error"] = std::round(worst * 100) / 100;
                line["overlay_corners"] = drawn;
            }
        }
        lines.push_back(line);
        if (writeFrames) {
            // Where the GL view is clear, the camera's own preview shows through.
            std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
            for (size_t p = 0; p < size_t(kWidth) * kHeight; ++p)
                for (int c = 0; c < 3; ++c) {
                    const int a = rgba[4 * p + 3];
                    const int camera = videoRangeLevel(frame.image.pixels[p]);
                    rgb[3 * p + c] = uint8_t((rgba[4 * p + c] * 255 + camera * (255 - a) + 127) / 255);
                }
            char name[32];
            std::snprintf(name, sizeof name, "frame-%03d.png", i);
            writePng((folder / name).string(), kWidth, kHeight, 3, rgb);
        }
        clock->advance(1.0 / kFps);
    }
    if (!errors.empty()) {
        std::sort(errors.begin(), errors.end());
        report.medianCornerError = errors[errors.size() / 2];
        report.largestCornerError = errors.back();
    }
    return report;
}

nlohmann::ordered_json sequenceJson(const SequenceReport& r) {
    nlohmann::ordered_json j;
    j["frames"] = r.frames;
    j["first_tracked_frame"] = r.firstTrackedFrame;
    j["first_overlay_frame"] = r.firstOverlayFrame;
    j["overlay_frames"] = r.overlayFrames;
    j["tracked_frames_without_overlay"] = r.trackedWithoutOverlay;
    j["median_overlay_corner_error"] = r.medianCornerError;
    j["largest_overlay_corner_error"] = r.largestCornerError;
    return j;
}

void checkSequence(const SequenceReport& r, const std::string& what, std::vector<std::string>& problems) {
    // Frames come as fast as they are drawn while the picture is searched for beside them, so a build slowed by a
    // sanitizer sees the first lock that many frames later.
    const int trackedWithin = int(10 * platform::testing::kSanitizerSlowdown);
    if (r.firstTrackedFrame < 0 || r.firstTrackedFrame >= trackedWithin)
        problems.push_back(what + ": the picture was not tracked within " + std::to_string(trackedWithin) + " frames");
    // The overlay's data is fetched once the picture is tracked and then fades in over 1.5 s of the frame clock; it
    // is found in place about half a second into the fade, and from then on it is drawn whenever the picture is
    // tracked.
    if (r.firstOverlayFrame < 0 || r.firstOverlayFrame - r.firstTrackedFrame > kOverlayWithinFrames)
        problems.push_back(what + ": the overlay was not drawn in place within " +
                           std::to_string(kOverlayWithinFrames) + " frames (1 s) of tracking");
    if (r.trackedWithoutOverlay > 0)
        problems.push_back(what + ": a tracked frame after the overlay appeared showed none");
    if (r.medianCornerError < 0 || r.medianCornerError > kInPlacePixels)
        problems.push_back(what + ": the overlay's median corner lies more than 3 px from the picture's");
}

} // namespace

EndToEndReport runEndToEnd(const EndToEndJob& job) {
    EndToEndReport report;
    const bool ownService = job.servicePort == 0;
    // Every input is read before anything is written.
    GreyPicture picture;
    std::vector<uint8_t> modelBytes;
    std::string der, clientText, contentKey;
    if (ownService) {
        picture = loadGreyPicture(job.picturePng);
        modelBytes = readFileBytes(job.modelFile);
        if (modelBytes.empty())
            throw std::runtime_error("cannot read " + job.modelFile + ": empty file");
        checkModelScale(job.modelFile, modelWidth(job.modelFile, modelBytes), picture.width, job.unitsPerPixel);
    } else {
        const fs::path folder(job.serviceFolder);
        der = readText(folder / "NimboOpsCA.der");
        clientText = readText(folder / "client.json");
        contentKey = readText(folder / "contentkey.pem");
    }
    prepareOutputFolder(job.outputDirectory);
    const fs::path out = fs::absolute(job.outputDirectory);

    // The phone's own files (defaults, keychain, database, the tracker's stores) live under the output folder.
    const fs::path device = out / "device";
    fs::remove_all(device);
    fs::create_directories(device);
    platform::setFileSystemRootForTesting(device.string());
    struct RootReset {
        ~RootReset() { platform::setFileSystemRootForTesting(""); }
    } rootReset;

    // ---- the service
    std::unique_ptr<platform::testing::TestPKI> pki;
    std::unique_ptr<lumora::contentservice::ContentService> service;
    LKServiceConfiguration configuration;
    int port = job.servicePort;
    std::string oldRevision;
    if (ownService) {
        pki = std::make_unique<platform::testing::TestPKI>();
        lumora::contentservice::ServiceOptions options;
        options.threads = 4;
        service = std::make_unique<lumora::contentservice::ContentService>(pki->serviceLeaf(), options);
        lumora::contentservice::PublishedTrigger published;
        published.id = kPublishedId;
        published.model = modelBytes;
        published.picturePng = readFileBytes(job.picturePng);
        published.overlayWidth = 192;
        published.overlayHeight = 144;
        published.overlayPng = lumora::contentservice::encodePng(192, 144, 3, overlayPicture(192, 144));
        // The overlay covers the picture: the unit square of its link is the picture's extent.
        published.anchorPoints = "[[0,0,0],[1,0,0],[0,1,0]]";
        published.latitude = job.latitude + 0.0005; // about 55 m north of the phone
        published.longitude = job.longitude;
        service->publishTrigger(published);
        if (!service->start())
            throw std::runtime_error("the content service cannot start");
        port = service->port();
        const auto der = pki->pinnedCA().der();
        configuration = {service->options().domain, der, service->options().clientId,
                         service->options().clientPassword, std::nullopt};
        contentKey = service->contentKeyPem();
    } else {
        const auto client = nlohmann::json::parse(clientText, nullptr, false);
        if (!client.is_object() || !client.contains("domain") || !client["domain"].is_string() ||
            !client.contains("clientId") || !client["clientId"].is_string() || !client.contains("clientPassword") ||
            !client["clientPassword"].is_string())
            throw std::runtime_error("cannot read " + (fs::path(job.serviceFolder) / "client.json").string() +
                                     ": not the client credentials lumora-contentd --out writes");
        configuration = {client["domain"].get<std::string>(), std::vector<uint8_t>(der.begin(), der.end()),
                         client["clientId"].get<std::string>(), client["clientPassword"].get<std::string>(),
                         std::nullopt};
    }
    // World models verify with the service's content key.
    orvanta::lumora::setContentVerificationKey(contentKey);
    platform::testing::ScopedHostMapping mapping(port);

    // ---- the data manager, as the product opens it: the bridge Tracker as its engine, syncing near the phone
    // The phone is at the job's place: the location service reports it, and the syncs go around it.
    LMLocationManager::sharedManager().startUpdatingLocation();
    platform::LocationProvider::shared().deliverLocation({job.latitude, job.longitude, 10, platform::Clock::currentTime()});
    LKDataManager::setServiceConfiguration(configuration);
    LKDataManager::setMakers(LMContentActionMakers(makersWithTracker({})));
    struct ManagerReset {
        ~ManagerReset() {
            LKDataManager::setMakers({});
            LKDataManager::setServiceConfiguration({});
        }
    } managerReset;
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
    auto events = std::make_shared<ManagerEvents>();
    auto manager = LKDataManager::create();
    manager->setDelegate(events);
    manager->openWithAppLoader(nullptr);
    if (!pumpUntil([&] { return manager->fullyLoaded(); }, 60))
        throw std::runtime_error("the data manager did not load its tracker");
    auto tracker = trackerOfDataManager(*manager);
    if (!tracker)
        throw std::runtime_error("the data manager's engine is not the bridge Tracker");
    EngineEvents engineEvents;
    tracker->setDelegate(&engineEvents);

    // A guest account, then the application comes to the front: the first sync runs 5 s later.
    struct Outcome : LKActionDelegate {
        void actionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any& result) override { last = result; }
        void actionDidFailWithError(const std::shared_ptr<LKAction>&, const platform::Error& e) override {
            error = e.localizedDescription();
            if (error.empty())
                error = e.domain;
        }
        std::any last;
        std::string error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto guest = LMActionRegisterGuest::create(*manager, outcome, std::nullopt);
    if (!guest || !manager->startAction(guest) || !pumpUntil([&] { return guest->isFinished(); }, 60) ||
        !outcome->error.empty())
        throw std::runtime_error("no guest account from the content service at 127.0.0.1:" + std::to_string(port) +
                                 (ownService ? std::string() : " (is lumora-contentd running there?)") + ": " +
                                 outcome->error);
    if (!ownService) {
        // The seeded nimbo, asked of the service by id: the phone goes to its place before syncing.
        auto lookup = std::make_shared<LMActionPlus>(outcome);
        lookup->setAutochainResults(true);
        auto get = LMHTTPOpFetchHappenings::operationFetchHappeningsWithOpCode(kLMFetchHappeningsGetNimbo);
        get->setInput(job.nimboId);
        lookup->addOp(get);
        if (!manager->startAction(lookup) || !pumpUntil([&] { return lookup->isFinished(); }, 60) ||
            !outcome->error.empty())
            throw std::runtime_error("cannot get " + job.nimboId + ": " + outcome->error);
        const auto* found = std::any_cast<std::shared_ptr<LKNimbo>>(&outcome->last);
        if (!found || !*found)
            throw std::runtime_error("the service has no nimbo " + job.nimboId);
        if (!(*found)->location)
            throw std::runtime_error("nimbo " + job.nimboId +
                                     " has no place to sync around (choose a seeded nimbo whose overlay is an image)");
        const LKLocation& place = *(*found)->location;
        platform::LocationProvider::shared().deliverLocation({place.latitude, place.longitude, 10, platform::Clock::currentTime()});
    }
    const double syncStarted = platform::steadySeconds();
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);

    // What is synced: the published trigger, or a seeded trigger whose nimbo shows an image.
    std::shared_ptr<LMNimbo> nimbo;
    const auto chooseNimbo = [&]() -> std::shared_ptr<LMNimbo> {
        if (ownService)
            return tracker->getNimboWithId(std::string(kPublishedId) + "-nimbo");
        for (const auto& candidate : tracker->getNimbos()) {
            if (!candidate || candidate->nimboId != job.nimboId || !candidate->worldId || candidate->links.empty() ||
                !candidate->links[0].overlayId)
                continue;
            auto overlay = tracker->getOverlayWithId(*candidate->links[0].overlayId);
            if (overlay && overlay->augType == 1 && tracker->getModelWithId(*candidate->worldId))
                return candidate;
        }
        return nullptr;
    };
    std::string wrongKind;
    const bool synced = pumpUntil(
        [&] {
            if (manager->nimbosSyncState() != 3)
                return false;
            if (!ownService)
                if (const auto named = tracker->getNimboWithId(job.nimboId);
                    named && !named->links.empty() && named->links[0].overlayId)
                    if (const auto overlay = tracker->getOverlayWithId(*named->links[0].overlayId);
                        overlay && overlay->augType != 1) {
                        wrongKind = "nimbo " + job.nimboId + "'s overlay " + *named->links[0].overlayId +
                                    " is of type " + std::to_string(overlay->augType) +
                                    ", not an image (type 1); the run draws an image overlay";
                        return true;
                    }
            nimbo = chooseNimbo();
            return nimbo && nimbo->worldId && !nimbo->links.empty() && nimbo->links[0].overlayId &&
                   tracker->overlayStore().hasData(*nimbo->links[0].overlayId);
        },
        120);
    if (!wrongKind.empty())
        throw std::runtime_error(wrongKind);
    if (!synced)
        throw std::runtime_error("the sync did not bring a trigger with its nimbo and the overlay's data: " +
                                 nlohmann::json(events->take()).dump());
    report.syncSeconds = platform::steadySeconds() - syncStarted;
    report.nimboId = *nimbo->nimboId;
    report.triggerId = *nimbo->worldId;
    report.overlayId = *nimbo->links[0].overlayId;
    auto model = tracker->getModelWithId(report.triggerId);
    report.modelStored = model != nullptr;
    oldRevision = model && model->revisionId ? *model->revisionId : "";
    report.overlayDataStored = true;
    if (!ownService) {
        // A seeded trigger: its picture is made as the service made it.
        const int index = std::atoi(report.triggerId.substr(report.triggerId.rfind('-') + 1).c_str());
        const auto seed = lumora::contentservice::demoSeedOptions();
        picture = lumora::contentservice::triggerPicture(unsigned(index), seed.pictureWidth, seed.pictureHeight);
    }

    // Where the overlay belongs: its link's anchor points (top left, top right, bottom left), in model units or, in
    // the unit square, stretched over the model's extent.
    orvanta::numerics::Vector<3, double> overlayCorners[4];
    {
        const LMLink& link = nimbo->links[0];
        // The model as the Tracker stored it.
        const std::vector<uint8_t> modelData = readFileBytes(
            (fs::path(tracker->diskPath()) / "worldmodels" / report.triggerId / report.triggerId).string());
        if (!link.anchorPoints || link.anchorPoints->size() != 3 || modelData.empty())
            throw std::runtime_error("the synced link has no three anchor points, or its model no data");
        const auto& a = *link.anchorPoints;
        orvanta::numerics::Vector<3, double> p[3];
        for (int k = 0; k < 3; ++k) {
            p[k] = orvanta::numerics::Vector<3, double>(a[k].x, a[k].y, a[k].z);
            if (link.hasUnitSquareAnchorPoints) {
                const auto topLeft = modelCorner(modelData, 0);
                const auto bottomRight = modelCorner(modelData, 2);
                p[k] = orvanta::numerics::Vector<3, double>(topLeft[0] + (bottomRight[0] - topLeft[0]) * a[k].x,
                                                            topLeft[1] + (bottomRight[1] - topLeft[1]) * a[k].y,
                                                            a[k].z);
            }
        }
        overlayCorners[0] = p[0];
        overlayCorners[1] = p[1];
        overlayCorners[2] = p[1] + p[2] - p[0];
        overlayCorners[3] = p[2];
    }

    // ---- the camera and the graphics thread
    // The seeded triggers are trained as the seed's options say (one model unit wide).
    const double unitsPerPixel = ownService ? job.unitsPerPixel : lumora::contentservice::demoSeedOptions().unitsPerPixel();
    const ts::SequenceRenderer renderer(picture, makeTestPicture(kWidth, kHeight, 99),
                                        orvanta::vision::tracking::Camera{600.0, 600.0, 319.5, 239.5}, unitsPerPixel);
    // The tracker draws on its own GL thread: the frames are read there, from a framebuffer of our own.
    platform::gl::GLThread* trackerGL = tracker->graphicsContext();
    if (!trackerGL)
        throw std::runtime_error("the tracker has no GL context to draw with");
    platform::gl::GLThread& gl = *trackerGL;
    std::optional<orvanta::graphics::render::testing::OffscreenTarget> target;
    gl.run(
        [&] {
            target.emplace(kWidth, kHeight);
            tracker->setScreenBufferSize(kWidth, kHeight);
            tracker->setupGlCameraWithScreenSizeWithCameraSize(kWidth, kHeight, kWidth, kHeight);
        },
        true);
    // The phone's place goes with every frame, as the host's location updates give it (10 m accuracy): triggers with
    // a place are searched for only near it.
    // With a seeded trigger the phone stands at the trigger's own place.
    std::pair<double, double> phone(job.latitude, job.longitude);
    if (!ownService && model && model->location)
        phone = {model->location->latitude, model->location->longitude};
    tracker->setLatestLocation(phone, 10.0);
    tracker->startTracking();
    const int frames = std::max(1, int(std::lround(job.seconds * kFps)));
    nlohmann::ordered_json firstLines = nlohmann::ordered_json::array(), secondLines = nlohmann::ordered_json::array();
    report.first = runSequence(*tracker, *manager, gl, renderer, overlayCorners, report.nimboId, frames, 0.0,
                               out / "frames", job.writeFrames, firstLines);
    checkSequence(report.first, "first sequence", report.problems);

    // ---- a newer revision with a bad signature: refused, the old model stays in use
    if (ownService) {
        report.badRevisionTried = true;
        tracker->stopTracking();
        events->take();
        lumora::contentservice::PublishedTrigger update;
        update.id = kPublishedId;
        update.model = readFileBytes(job.modelFile);
        update.picturePng = readFileBytes(job.picturePng);
        update.latitude = job.latitude + 0.0005;
        update.longitude = job.longitude;
        // A well-formed signature, of other bytes.
        update.signature = service->sign({1, 2, 3});
        service->publishTrigger(update);
        const std::string nimboRevision = nimbo->revisionId.value_or("");
        // The sync reports the store's refusals as its failure.
        std::vector<std::string> syncFailures;
        int observer = 0;
        platform::NotificationCenter::defaultCenter().addObserver(
            &observer, "LMActionSyncTriggersAndNimbos_FAILURE", nullptr, [&](const platform::Notification& n) {
                const auto found = n.userInfo.find("error");
                if (found == n.userInfo.end())
                    return;
                if (const auto* error = std::any_cast<platform::Error>(&found->second))
                    syncFailures.push_back(error->domain + " " + error->userInfo.dump());
            });
        manager->syncNimbos();
        const bool resynced = pumpUntil(
            [&] {
                auto now = tracker->getNimboWithId(report.nimboId);
                return manager->runningActionCount() == 0 && now && now->revisionId.value_or("") != nimboRevision;
            },
            120);
        platform::NotificationCenter::defaultCenter().removeObserver(&observer);
        if (!resynced)
            report.problems.push_back("the newer revision was not synced");
        auto failures = events->take();
        failures.insert(failures.end(), syncFailures.begin(), syncFailures.end());
        for (const auto& failure : failures)
            if (failure.find("Unable to insert world model - invalid signature") != std::string::npos)
                report.badRevisionRefused = true;
        auto kept = tracker->getModelWithId(report.triggerId);
        report.oldRevisionKept = kept && kept->revisionId.value_or("") == oldRevision;
        if (!report.badRevisionRefused)
            report.problems.push_back("the badly signed revision was not refused with \"Unable to insert world model - "
                                      "invalid signature\"");
        if (!report.oldRevisionKept)
            report.problems.push_back("the old model is not the one stored after the bad revision");
        tracker->startTracking();
        report.afterBadRevision =
            runSequence(*tracker, *manager, gl, renderer, overlayCorners, report.nimboId, frames, frames / kFps + 1.0,
                        out / "after-bad-revision", job.writeFrames, secondLines);
        checkSequence(report.afterBadRevision, "after the bad revision", report.problems);
    }

    tracker->stopTracking();
    const std::vector<std::string> engineLines = engineEvents.take();
    gl.run(
        [&] {
            tracker->updateState();
            target.reset();
        },
        true);
    tracker->setDelegate(nullptr);
    tracker.reset();
    manager->close();
    manager.reset();
    if (service)
        service->stop();

    if (!report.modelStored)
        report.problems.push_back("the trigger's model is not in the Tracker's store");
    nlohmann::ordered_json summary;
    summary["trigger"] = report.triggerId;
    summary["nimbo"] = report.nimboId;
    summary["overlay"] = report.overlayId;
    summary["sync_seconds"] = std::round(report.syncSeconds * 100) / 100;
    summary["model_stored"] = report.modelStored;
    summary["overlay_data_stored"] = report.overlayDataStored;
    summary["first"] = sequenceJson(report.first);
    if (report.badRevisionTried) {
        summary["bad_revision_refused"] = report.badRevisionRefused;
        summary["old_revision_kept"] = report.oldRevisionKept;
        summary["after_bad_revision"] = sequenceJson(report.afterBadRevision);
    }
    summary["problems"] = report.problems;
    summary["engine_events"] = engineLines;
    summary["per_frame"] = firstLines;
    if (report.badRevisionTried)
        summary["per_frame_after_bad_revision"] = secondLines;
    const std::string text = summary.dump(1);
    writeOutputFile((out / "report.json").string(), std::vector<uint8_t>(text.begin(), text.end()));
    return report;
}

} // namespace lumora::tools
