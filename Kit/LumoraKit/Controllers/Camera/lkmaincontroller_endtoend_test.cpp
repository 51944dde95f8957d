// The camera screen end to end on the real engine, on a display of the test's own. Two pictures are published on the
// content service and synced by the data manager into its bridge Tracker; a video file of camera frames (nothing
// known for 1.5 s, the demo picture for 2 s with a second picture joining it, nothing again for 2.5 s) is the camera
// the user setting names. The capture object plays it through the visual-tracking controller, whose preview and GL
// views are drawn in a window: the tracking states, syncing paused while a picture is tracked, the usage events the
// service receives with their trigger-event ids, and pictures of the screen at 1 s and 3 s.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <regex>

#include "Kit/LumoraKit/Controllers/Camera/lkmaincontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmcontentactionmakers.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/Tracker/trackermaker.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "core/lumora/worldmodel/datasignature.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "platform/foundation/application.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/locationprovider.h"
#include "platform/foundation/userdefaults.h"
#include "platform/media/testsupport/capturetesting.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/testpki.h"
#include "platform/testsupport/tlstestserver.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/window.h"
#include "tools/contentservice/contentservice.h"
#include "tools/contentservice/seed.h"
#include "tools/modelbuilder/picturefile.h"
#include "tools/modelbuilder/trainer.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"

namespace {

using nlohmann::json;
using platform::testing::kSanitizerSlowdown;
using platform::ui::Point;
using ::lumora::tools::GreyPicture;
using ::lumora::tools::PlaneHomography;

// Tracking opens OpenAL's silent device in tests; set before the library's first call, which reads it.
const bool kSilentAudio = (setenv("ALSOFT_DRIVERS", "null", 0), true);

// The camera the video stands for: 30 frames a second for 6 s. Under a sanitizer the file plays slower by the
// build's slowdown, so that the engine sees about as many of its frames as in a plain build.
constexpr int kCameraFps = 30;
constexpr int kFrames = 6 * kCameraFps;
const int kFileFps = static_cast<int>(kCameraFps / kSanitizerSlowdown);
constexpr double kLatitude = 51.5, kLongitude = -0.12;

// Where the two pictures stand in the frames (scaled to 256 x 192 pixels): the demo picture on the left from 1.5 s
// to 3.5 s, moving a little, and the second picture on the right from 2 s. (An overlay fades in over 1.5 s.)
constexpr double kScale = 0.8;
bool demoInView(int frame) { return frame >= 45 && frame < 105; }
bool secondInView(int frame) { return frame >= 60 && frame < 105; }
PlaneHomography demoPlacement(int frame) {
    const double t = double(frame) / kCameraFps;
    return PlaneHomography::scaling(kScale).then(
        PlaneHomography::translation(36 + 5 * std::sin(M_PI * t), 144 + 3 * std::sin(4 * t)));
}
PlaneHomography secondPlacement() { return PlaneHomography::scaling(kScale).then(PlaneHomography::translation(350, 144)); }

GreyPicture demoPicture() { return ::lumora::tools::loadGreyPicture(LUMORA_DEMO_PICTURE); }
GreyPicture secondPicture() { return ::lumora::tools::makeTestPicture(320, 240, 23); }

// Frame index of a presentation time of the file.
int frameAt(double seconds) { return static_cast<int>(std::lround(seconds * kFileFps)); }

void writeCameraVideo(const std::string& path) {
    const GreyPicture background = ::lumora::tools::makeTestPicture(640, 480, 99);
    const GreyPicture demo = demoPicture(), second = secondPicture();
    platform::media::testing::writeGreyVideo(path, kFrames, kFileFps, 640, 480,
                                              [&](int index, std::vector<std::uint8_t>& grey) {
        GreyPicture frame = background;
        if (demoInView(index))
            frame = ::lumora::tools::renderView(demo, demoPlacement(index), 640, 480, 128, &frame);
        if (secondInView(index))
            frame = ::lumora::tools::renderView(second, secondPlacement(), 640, 480, 128, &frame);
        grey = frame.pixels;
    });
}

// The camera screen with what the test watches: its tracking periods and the frames it hands on.
class CameraScreen : public LMVisualTrackingController {
public:
    using LMVisualTrackingController::LMVisualTrackingController;

    void beginTrackingState() override {
        LMVisualTrackingController::beginTrackingState();
        periods.push_back("begin state=" + std::to_string(static_cast<int>(arTrackingState())) +
                          " syncing=" + std::to_string(dataManager()->isSyncing()));
    }
    void endTrackingState() override {
        LMVisualTrackingController::endTrackingState();
        periods.push_back("end state=" + std::to_string(static_cast<int>(arTrackingState())) +
                          " syncing=" + std::to_string(dataManager()->isSyncing()));
    }
    void avCaptureDidOutputVideoSampleBuffer(LMAVCapture& capture,
                                             const platform::media::SampleBufferRef& sample) override {
        LMVisualTrackingController::avCaptureDidOutputVideoSampleBuffer(capture, sample);
        if (sample)
            latestFrame.store(frameAt(sample->presentationTime()));
    }
    void showErrorAlert(const std::string& message) override { alerts.push_back(message); }
    std::vector<std::string> periods;
    std::vector<std::string> alerts;
    std::atomic<int> latestFrame{-1};
};

struct Published {
    std::string triggerId, nimboId;
};

class CameraEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The software renderer compiles an overlay's shaders each time one starts, a second or so on the
        // graphics thread with the GL lock held; a shader cache of the test's own keeps the second pass from it.
        setenv("MESA_SHADER_CACHE_DISABLE", "false", 1);
        setenv("MESA_SHADER_CACHE_DIR", (m_root.path() / "shader-cache").c_str(), 1);
        std::string error;
        m_display = platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;

        // The service, with both pictures and an image overlay over each (the unit square of its link is the
        // picture's extent), where the phone is, in one track group.
        lumora::contentservice::ServiceOptions options;
        options.threads = 4;
        options.requestLogLimit = 10000;
        m_service = std::make_unique<lumora::contentservice::ContentService>(m_pki.serviceLeaf(), options);
        const GreyPicture pictures[2] = {demoPicture(), secondPicture()};
        for (int i = 0; i < 2; ++i) {
            lumora::contentservice::PublishedTrigger trigger;
            trigger.id = i == 0 ? "trigger-demo" : "trigger-second";
            trigger.model = orvanta::vision::tracking::testsupport::trainPictureModel(pictures[i], true, 1.0 / 320);
            trigger.picturePng = lumora::contentservice::encodePng(pictures[i].width, pictures[i].height, 1,
                                                                   pictures[i].pixels);
            trigger.overlayWidth = 192;
            trigger.overlayHeight = 144;
            trigger.overlayPng = lumora::contentservice::encodePng(
                192, 144, 3, lumora::contentservice::overlayPicture(192, 144, unsigned(i)));
            trigger.anchorPoints = "[[0,0,0],[1,0,0],[0,1,0]]";
            trigger.latitude = kLatitude + 0.0005; // about 55 m north of the phone
            trigger.longitude = kLongitude;
            trigger.trackGroup = "shop-window"; // tracked together
            m_service->publishTrigger(trigger);
            m_published.push_back({trigger.id, trigger.id + "-nimbo"});
        }
        ASSERT_TRUE(m_service->start());
        orvanta::lumora::setContentVerificationKey(m_service->contentKeyPem());
        m_mapping = std::make_unique<platform::testing::ScopedHostMapping>(m_service->port());

        // The phone is at its place, and the data manager opens as the product opens it, with the bridge Tracker
        // as its engine.
        auto& provider = platform::LocationProvider::shared();
        provider.setAuthorizationStatus(platform::LocationAuthorizationStatus::AuthorizedWhenInUse);
        LMLocationManager::sharedManager().startUpdatingLocation();
        ASSERT_TRUE(provider.deliverLocation({kLatitude, kLongitude, 10, platform::Clock::currentTime()}));
        const auto der = m_pki.pinnedCA().der();
        LKDataManager::setServiceConfiguration({m_service->options().domain, der, m_service->options().clientId,
                                                m_service->options().clientPassword, std::nullopt});
        LKDataManager::setMakers(LMContentActionMakers(makersWithTracker({})));
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
        m_dm = LKDataManager::create();
        m_dm->openWithAppLoader(nullptr);
        ASSERT_TRUE(platform::testing::pumpUntil([&] { return m_dm->fullyLoaded(); }));
        m_tracker = trackerOfDataManager(*m_dm);
        ASSERT_NE(m_tracker, nullptr);

        // A guest account, then the application comes to the front and the first sync brings both pictures, their
        // nimbos and the overlays' data.
        struct Outcome : LKActionDelegate {
            void actionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any&) override {}
            void actionDidFailWithError(const std::shared_ptr<LKAction>&, const platform::Error& e) override {
                error = e.domain + " " + e.localizedDescription();
            }
            std::string error;
        };
        auto outcome = std::make_shared<Outcome>();
        auto guest = LMActionRegisterGuest::create(*m_dm, outcome, std::nullopt);
        ASSERT_TRUE(guest && m_dm->startAction(guest));
        ASSERT_TRUE(platform::testing::pumpUntil([&] { return guest->isFinished(); }));
        ASSERT_EQ(outcome->error, "");
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
        ASSERT_TRUE(platform::testing::pumpUntil([&] {
            if (m_dm->nimbosSyncState() != 3)
                return false;
            for (const auto& published : m_published) {
                const auto nimbo = m_tracker->getNimboWithId(published.nimboId);
                if (!nimbo || nimbo->links.empty() || !nimbo->links[0].overlayId ||
                    !m_tracker->getModelWithId(published.triggerId) ||
                    !m_tracker->overlayStore().hasData(*nimbo->links[0].overlayId))
                    return false;
            }
            return true;
        })) << "the sync did not bring both pictures with their nimbos and overlays";

        // The camera: the user setting names the video file.
        m_video = (m_root.path() / "camera.mkv").string();
        writeCameraVideo(m_video);
        platform::UserDefaults::standardUserDefaults()->setObjectForKey(
            m_video, platform::media::CaptureDevice::kVideoDeviceDefaultsKey);
    }

    void TearDown() override {
        if (m_screen) {
            m_screen->willLoseFocus();
            if (m_screen->trackingView())
                m_screen->trackingView()->close();
        }
        if (m_window)
            m_window->setVisible(false);
        m_window.reset();
        m_screen.reset();
        LMAVCapture::cleanupSharedAVCapture();
        for (int i = 0; i < 20; ++i)
            platform::RunLoop::current()->runOnce(0.001);
        m_tracker.reset();
        if (m_dm)
            m_dm->close();
        m_dm.reset();
        LKDataManager::setMakers({});
        LKDataManager::setServiceConfiguration({});
        LMLocationManager::sharedManager().resetForTesting();
        m_mapping.reset();
        if (m_service)
            m_service->stop();
    }

    // The usage events the service received, in the order they were made.
    std::vector<std::pair<int, json>> uploadedUsageEvents() const {
        std::vector<std::pair<long long, std::pair<int, json>>> byId;
        for (const auto& request : m_service->requestLog()) {
            if (request.path != "/phone/saveUsageEvents" || request.status != 200)
                continue;
            const json batch = json::parse(request.field("data"), nullptr, false);
            EXPECT_TRUE(batch.is_array()) << request.field("data");
            if (batch.is_array())
                for (const auto& event : batch)
                    byId.push_back({std::atoll(event.value("eventId", "0").c_str()),
                                    {std::atoi(event.value("eventType", "-1").c_str()), event.value("eventData", json())}});
        }
        std::sort(byId.begin(), byId.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::pair<int, json>> events;
        for (auto& entry : byId)
            events.push_back(std::move(entry.second));
        return events;
    }

    // The share of points inside the demo picture (away from its edges) where the screen shows colour: the overlay
    // drawn over it, fading in or in full (the camera picture is grey).
    double overlayCover(const platform::ui::Image& screen, int frame) const {
        const PlaneHomography placement = demoPlacement(frame);
        const auto& root = m_screen->view();
        int coloured = 0, points = 0;
        for (double u = 0.15; u < 0.86; u += 0.1)
            for (double v = 0.15; v < 0.86; v += 0.1) {
                double x = 0, y = 0;
                placement.apply(u * 319, v * 239, x, y);
                const Point view = m_screen->trackingView()->convertPixelToViewPoint({float(x), float(y)});
                const Point p = m_screen->trackingView()->convertPointToView(view, root.get());
                const auto c = screen.pixelAt(int(p.x), int(p.y));
                ++points;
                coloured += std::max({c.red, c.green, c.blue}) - std::min({c.red, c.green, c.blue}) >= 0.15f;
            }
        return double(coloured) / points;
    }

    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    platform::ui::testing::VirtualDisplay* m_display = nullptr;
    platform::testing::TestPKI m_pki;
    std::unique_ptr<lumora::contentservice::ContentService> m_service;
    std::unique_ptr<platform::testing::ScopedHostMapping> m_mapping;
    std::vector<Published> m_published;
    std::shared_ptr<LKDataManager> m_dm;
    std::shared_ptr<Tracker> m_tracker;
    std::string m_video;
    std::shared_ptr<CameraScreen> m_screen;
    std::shared_ptr<platform::ui::Window> m_window;
};

TEST_F(CameraEndToEnd, AVideoThroughCaptureControllerAndEngineDrawsTheOverlayAndReportsTheRecognition) {
    if (!m_tracker->graphicsContext())
        GTEST_SKIP() << "no GL context";
    LKMainControllerServices services;
    services.dataManager = m_dm;
    m_screen = LKMainController::create<CameraScreen>(services);
    ASSERT_NE(m_screen, nullptr);
    m_window = std::make_shared<platform::ui::Window>(platform::ui::Rect(0, 0, 320, 568));
    m_window->addSubview(m_screen->view());
    ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
    m_screen->willGainFocus();
    EXPECT_EQ(m_screen->arTrackingState(), kLKTrackingSearching);
    EXPECT_TRUE(m_screen->alerts.empty()) << m_screen->alerts.front();

    // Two passes of the video (the file loops, as a camera pointed at the scene twice). The first time an overlay is
    // drawn the software renderer compiles its shaders, a second or so on the graphics thread, so the screen is
    // pictured in the second pass, when its frames of 1 s and 3 s have gone through.
    const std::string folder = platform::ui::testing::screensFolder("camera-endtoend");
    std::shared_ptr<platform::ui::Image> atOne, atThree;
    int atOneFrame = -1, atThreeFrame = -1;
    ASSERT_TRUE(platform::ui::Toolkit::pumpUntil(
        [&] {
            const int frame = m_screen->latestFrame.load();
            if (!atOne && frame >= kFrames + kCameraFps) {
                atOneFrame = frame % kFrames;
                atOne = m_screen->view()->snapshot();
            }
            if (!atThree && frame >= kFrames + 3 * kCameraFps) {
                atThreeFrame = frame % kFrames;
                atThree = m_screen->view()->snapshot();
            }
            return frame >= 2 * kFrames + kCameraFps / 2;
        },
        60 + 20 * kSanitizerSlowdown));
    m_screen->willLoseFocus();
    ASSERT_TRUE(atOne && atThree);
    EXPECT_TRUE(atOne->writePNG(folder + "/at-1s.png"));
    EXPECT_TRUE(atThree->writePNG(folder + "/at-3s.png"));

    // Each pass: searching, a tracking period while the pictures are in view (no syncing meanwhile), searching
    // again.
    const std::vector<std::string> pass = {"begin state=2 syncing=0", "end state=1 syncing=1"};
    EXPECT_EQ(m_screen->periods, (std::vector<std::string>{pass[0], pass[1], pass[0], pass[1]}));
    EXPECT_TRUE(m_screen->alerts.empty());

    // At 1 s the camera picture alone; at 3 s the overlay covers the demo picture.
    EXPECT_LT(overlayCover(*atOne, atOneFrame), 0.05) << "frame " << atOneFrame;
    EXPECT_GT(overlayCover(*atThree, atThreeFrame), 0.8) << "frame " << atThreeFrame;

    // The usage events reach the service. In each period: the demo picture found, its nimbo started, the picture
    // dropped, all with the period's trigger-event id; the second picture found in the same period with its own
    // id, a colon and the period's.
    m_dm->sendUsageEvents();
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return m_dm->runningActionCount() == 0; }));
    const auto events = uploadedUsageEvents();
    std::vector<std::string> seen;
    for (const auto& [type, data] : events)
        seen.push_back(std::to_string(type) + " " + data.dump());
    const std::string all = ::testing::PrintToString(seen);
    const auto of = [&](int type, const std::string& key, const std::string& value) {
        std::vector<std::string> ids;
        for (const auto& [t, data] : events)
            if (t == type && data.value(key, "") == value)
                ids.push_back(data.value("triggerEventId", ""));
        return ids;
    };
    const auto demoIds = of(1005, "worldId", "trigger-demo");
    ASSERT_EQ(demoIds.size(), 2u) << all;
    EXPECT_NE(demoIds[0], demoIds[1]);
    for (const auto& id : demoIds)
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << all;
    EXPECT_EQ(of(1007, "nimboId", "trigger-demo-nimbo"), demoIds) << all;
    EXPECT_EQ(of(1006, "worldId", "trigger-demo"), demoIds) << all;
    const auto secondIds = of(1005, "worldId", "trigger-second");
    ASSERT_EQ(secondIds.size(), 2u) << all;
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(std::regex_match(secondIds[i], std::regex("[0-9a-f]{32}:" + demoIds[i]))) << all;
    // Found before dropped, period by period.
    std::vector<std::string> order;
    for (const auto& [type, data] : events)
        if ((type == 1005 || type == 1006) && data.value("worldId", "") == "trigger-demo")
            order.push_back(std::to_string(type));
    EXPECT_EQ(order, (std::vector<std::string>{"1005", "1006", "1005", "1006"})) << all;
}

} // namespace
