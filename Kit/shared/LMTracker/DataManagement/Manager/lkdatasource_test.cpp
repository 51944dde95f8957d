// The data manager as the tracker's data source against a content service that serves a 40 MiB video: one
// insert at priority 3; a reply cut at half its length tells the tracker, keeps nothing, and a retry completes.
// Also the preload rules. Each runs over the recording tracker alone and passing everything on to the real Tracker,
// whose stores then hold the data. Downloads need a token, so each test's client has a guest account of its own
// on the service, as an application's does, and signs in for its first download.
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/testsupport/lmhttpservicetesting.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmmutableurlrequest.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "Kit/shared/LMTracker/testsupport/trackerkinds.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "platform/foundation/application.h"
#include "tools/contentservice/seed.h"

namespace {

using lumora::contentservice::ContentService;

// Turns main until done() holds. 40 MiB through TLS is slow in sanitizer builds, so the guard against a hang is
// ten minutes rather than the helpers' one.
template <typename Done> bool pumpUntilSlow(Done done) {
    auto loop = platform::RunLoop::current();
    const double deadline = platform::steadySeconds() + 600;
    while (!done()) {
        if (platform::steadySeconds() > deadline)
            return false;
        loop->runOnce(0.001);
    }
    return true;
}

constexpr std::size_t kVideoBytes = 40u << 20;
const char* const kVideoOverlay = "overlay-00001"; // the seed makes every fifth overlay, from the second, a video
const char* const kVideoPath = "/videos/overlay-00001-0/video_ep_128k.mp4";

ContentService& videoService() {
    static ContentService* service = [] {
        // Stand-in video bytes: the service and the client carry them without looking inside. The file is the
        // process's own: ctest runs this binary's tests in parallel processes, and one writing the file while
        // another seeds from it gave that one a short video that no cut could reach.
        std::string file = (std::filesystem::temp_directory_path() /
                            ("lumora-datasource-video-" + std::to_string(::getpid()) + ".mp4"))
                               .string();
        {
            std::ofstream out(file, std::ios::binary);
            std::mt19937 random(7);
            std::vector<char> bytes(kVideoBytes);
            for (auto& b : bytes)
                b = static_cast<char>(random());
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        lumora::contentservice::ServiceOptions options;
        options.threads = 4;
        options.requestLogLimit = 100; // the tests read which downloads were answered how
        auto* s = new ContentService(lmhttptest::ClientTest::pki().serviceLeaf(), options);
        auto seed = lumora::contentservice::testSeedOptions();
        seed.cacheDirectory = LUMORA_CONTENT_SEED_CACHE;
        seed.videoFile = file;
        // The animations (a colour and an alpha video in one archive) stay small: the big video is the videos'.
        const std::string animation = file + ".animation.mp4";
        std::ofstream(animation, std::ios::binary) << std::string(64 << 10, 'a');
        seed.animationVideoFile = animation;
        s->seed(seed);
        std::filesystem::remove(file);
        std::filesystem::remove(animation);
        return lmhttptest::ClientTest::startForTheProcess(s);
    }();
    return *service;
}

class LKDataSourceTest : public ::testing::TestWithParam<lmtest::TrackerKind> {
protected:
    void SetUp() override {
        auto& service = videoService();
        m_mapping = std::make_unique<platform::testing::ScopedHostMapping>(service.port());
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
        LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(false);
        LMCredentialStorage::forgetProcessStateForTesting();
        LMMutableURLRequest::resetInstallIDForTesting();
        service.clearControls();
        LKDataManager::setServiceConfiguration({"lumora.test", lmhttptest::ClientTest::pki().pinnedCA().der(),
                                                service.options().clientId, service.options().clientPassword, std::nullopt});
        LKDataManagerMakers makers;
        makers.tracker = [this, kind = lmtest::currentTrackerKind()](const std::string& diskPath, bool clear) {
            m_tracker = lmtest::makeTestTracker(kind, diskPath, clear);
            return m_tracker;
        };
        LKDataManager::setMakers(makers);
        m_manager = LKDataManager::create();
        m_manager->openWithAppLoader(nullptr);
        ASSERT_TRUE(pumpUntilSlow([&] { return m_manager->fullyLoaded(); }));
        // The service lives as long as the process: each test's guest is an account of its own.
        static int guests = 0;
        const std::string name = "datasource-guest-" + std::to_string(guests++);
        auto guest = LKUser::userWithUuidUserName(service.addUser(name, "", true), name);
        guest->setLocalType(kLKUserGuest);
        m_manager->setLocalUser(guest);
        service.clearRequestLog();
    }
    void TearDown() override {
        if (m_manager)
            m_manager->close();
        m_manager.reset();
        LKDataManager::setMakers({});
        LKDataManager::setServiceConfiguration({});
        LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(true);
        LKDataManager::setEnabledFeatures(0xFF);
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    }
    // The statuses the service answered downloads of `path` with, and whether each carried a token.
    static std::vector<std::pair<int, bool>> downloadsOf(const std::string& path) {
        std::vector<std::pair<int, bool>> found;
        for (const auto& request : videoService().requestLog())
            if (request.path == path)
                found.emplace_back(request.status, request.header("Authorization").rfind("Bearer ", 0) == 0);
        return found;
    }
    std::vector<std::string> callsStartingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& call : m_tracker->calls())
            if (call.rfind(prefix, 0) == 0)
                found.push_back(call);
        return found;
    }
    static std::shared_ptr<LKOverlay> overlay(const std::string& id, std::int32_t type) {
        auto o = std::make_shared<LKOverlay>();
        o->uuid = id;
        o->revisionId = "rev-1";
        o->augType = type;
        return o;
    }

    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::unique_ptr<platform::testing::ScopedHostMapping> m_mapping;
    // The real Tracker behind the recording one, or null.
    std::shared_ptr<Tracker> real() const { return std::dynamic_pointer_cast<Tracker>(m_tracker->real()); }

    std::shared_ptr<lmtest::RecordingTracker> m_tracker; // made on the tracker queue, read once loaded
    std::shared_ptr<LKDataManager> m_manager;
};

TEST_P(LKDataSourceTest, ATriggerPictureIsCutToHalfAMillionPixelsAndRatedByTheEngine) {
    // Scattered rectangles of many greys make a picture with corners everywhere; one grey makes none.
    auto picture = [](int w, int h, bool textured) {
        LKTrainingImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 128)};
        std::uint32_t seed = 7;
        auto next = [&seed] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
        for (int r = 0; textured && r < 1500; ++r) {
            const int x0 = int(next() % unsigned(w)), y0 = int(next() % unsigned(h));
            const int rw = 5 + int(next() % 60), rh = 5 + int(next() % 60);
            const std::uint8_t grey = static_cast<std::uint8_t>(next() % 256);
            for (int y = y0; y < std::min(h, y0 + rh); ++y)
                for (int x = x0; x < std::min(w, x0 + rw); ++x)
                    for (int c = 0; c < 3; ++c)
                        image.rgba[(static_cast<std::size_t>(y) * w + x) * 4 + c] = grey;
        }
        return image;
    };
    const float textured = m_manager->assessImage(picture(1000, 1000, true));
    const float flat = m_manager->assessImage(picture(1000, 1000, false));
    EXPECT_EQ(callsStartingWith("assessImage"), (std::vector<std::string>{"assessImage 707x707", "assessImage 707x707"}));
    if (!real()) {
        EXPECT_FLOAT_EQ(textured, 0.1f) << "no engine: no rating";
        return;
    }
    RecordProperty("textured_rating", std::to_string(textured));
    EXPECT_GE(textured, 0.5f) << "the engine's rating of a picture full of corners";
    EXPECT_FLOAT_EQ(flat, 0.1f) << "one grey: unsuitable";
    // Pixels that do not make the picture they claim get no rating.
    EXPECT_EQ(real()->assessImage(std::vector<std::uint8_t>(10 * 10 * 4), 10, 11), std::nullopt);
    EXPECT_EQ(real()->assessImage({}, 0, 0), std::nullopt);
}

TEST_P(LKDataSourceTest, AVideoAtPriorityThreeIsInsertedOnceAndACutDownloadKeepsNothing) {
    auto video = overlay(kVideoOverlay, kLMAugTypeVideo);
    if (real()) {
        // The engine's record, so that the real store takes the data; no preload of its own: the test asks.
        LKOverlay record = *video;
        record.noPreload = true;
        real()->addOverlay(record);
        EXPECT_FALSE(real()->overlayStore().hasData(kVideoOverlay));
    }
    const std::string inserted =
        std::string("insertData ") + kVideoOverlay + " rev-1 " + std::to_string(kVideoBytes) + " file";

    // Dropped at 50 %: the tracker hears of it and gets no data.
    videoService().cutReplyAfter(kVideoPath, kVideoBytes / 2);
    m_manager->getDataForOverlayPriority(video, 3);
    ASSERT_TRUE(pumpUntilSlow([&] { return !callsStartingWith("failedToGetData").empty(); }));
    ASSERT_TRUE(pumpUntilSlow([&] { return m_manager->runningActionCount() == 0; }));
    EXPECT_TRUE(callsStartingWith("insertData").empty());
    // It failed because the reply was cut, not because the download was refused: the one request sent carried
    // the guest's token and was answered 200 before the cut. The service logs a request once its reply is written,
    // which may be after the client has given up on it.
    platform::testing::pumpUntil([&] { return !downloadsOf(kVideoPath).empty(); });
    EXPECT_EQ(downloadsOf(kVideoPath), (std::vector<std::pair<int, bool>>{{200, true}}));

    // The retry completes: one insert of the whole video, as a single file.
    m_manager->getDataForOverlayPriority(video, 3);
    ASSERT_TRUE(pumpUntilSlow([&] { return !callsStartingWith("insertData").empty(); }));
    ASSERT_TRUE(pumpUntilSlow([&] { return m_manager->runningActionCount() == 0 && m_manager->insertsInFlight() == 0; }));
    EXPECT_EQ(callsStartingWith("insertData"), (std::vector<std::string>{inserted}));
    EXPECT_EQ(callsStartingWith("failedToGetData").size(), 1u);
    platform::testing::pumpUntil([&] { return downloadsOf(kVideoPath).size() >= 2; });
    EXPECT_EQ(downloadsOf(kVideoPath), (std::vector<std::pair<int, bool>>{{200, true}, {200, true}}));
    if (real()) {
        EXPECT_TRUE(real()->overlayStore().hasData(kVideoOverlay));
    }
}

TEST_P(LKDataSourceTest, PreloadsWaitForWiFiAndTheFeatureAndLocalDataNeedsNoDownload) {
    // Off Wi-Fi a preload waits; cancelling reports it failed to the tracker.
    m_manager->setCombinedNetworkStatus(1);
    m_manager->getDataForOverlayPriority(overlay("overlay-00000", kLMAugTypeImage), 1);
    EXPECT_EQ(m_manager->preloadActionCount(), 1u);
    EXPECT_EQ(m_manager->runningActionCount(), 0u);
    m_manager->cancelPendingPreloads();
    EXPECT_EQ(m_manager->preloadActionCount(), 0u);
    EXPECT_EQ(callsStartingWith("failedToGetData"), (std::vector<std::string>{"failedToGetData overlay-00000"}));

    // Without the feature a preload is neither started nor kept.
    LKDataManager::setEnabledFeatures(0xFF & ~kLKFeatureOverlayPreload);
    m_manager->setCombinedNetworkStatus(2);
    m_manager->getDataForOverlayPriority(overlay("overlay-00000", kLMAugTypeImage), 1);
    EXPECT_EQ(m_manager->preloadActionCount(), 0u);
    EXPECT_EQ(m_manager->runningActionCount(), 0u);
    LKDataManager::setEnabledFeatures(0xFF);

    // Data on the phone goes straight in, as a file.
    std::string path = (m_root.path() / "local.png").string();
    ASSERT_TRUE(platform::writeFileAtomically(path, {1, 2, 3}, 0644));
    auto local = overlay("overlay-local", kLMAugTypeImage);
    local->augDataURL = "file://" + path;
    EXPECT_TRUE(m_manager->hasLocalDataForOverlay(*local));
    m_manager->getDataForOverlayPriority(local, 2);
    ASSERT_TRUE(pumpUntilSlow([&] { return !callsStartingWith("insertDataFromFile").empty(); }));
    EXPECT_EQ(callsStartingWith("insertDataFromFile"),
              (std::vector<std::string>{"insertDataFromFile overlay-local rev-1 " + path + " file"}));
    EXPECT_EQ(m_manager->runningActionCount(), 0u);

    // An animation comes as a tar archive.
    m_manager->getDataForOverlayPriority(overlay("overlay-00002", kLMAugTypeAnimation), 3);
    ASSERT_TRUE(pumpUntilSlow([&] { return callsStartingWith("insertData overlay-00002").size() == 1; }));
    EXPECT_NE(callsStartingWith("insertData overlay-00002")[0].find(" tar"), std::string::npos);
    ASSERT_TRUE(pumpUntilSlow([&] { return m_manager->insertsInFlight() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Trackers, LKDataSourceTest,
                         ::testing::Values(lmtest::TrackerKind::Recording, lmtest::TrackerKind::Real),
                         lmtest::trackerKindName);

} // namespace
