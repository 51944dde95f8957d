// The application cold-started as lumora-app starts it, on a display of the test's own: the host application, the
// kit view controller, the real data manager and engine, against lumora-contentd's code in this process (the tests'
// seed, whose models the build has trained). The guide's dots follow XTest swipes, its log-in page hides them, skip
// registers a guest (the service's log shows it) and the camera screen comes once loaded; a second launch plays
// the start video to its end, then presents the camera screen within 0.05 s of the manual clock. Also: one
// lumora-app per data folder, and a service that is down or answers nonsense.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cmath>

#include <sqlite3.h>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Kit/LumoraKit/Controllers/Guide/lmftgloginpage.h"
#include "Kit/LumoraKit/Controllers/Guide/lmftgpagescontroller.h"
#include "Kit/LumoraKit/Controllers/Hints/lmwindow.h"
#include "Kit/LumoraKit/Controllers/Root/lmrootviewcontroller.h"
#include "Kit/LumoraKit/Controls/lmmapview.h"
#include "Kit/LumoraKit/Kernel/lkviewcontroller-private.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/Tracker/trackermaker.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "app/appdelegate.h"
#include "app/maincontroller.h"
#include "platform/foundation/application.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/map/urltilesource.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"
#include "tools/contentservice/contentservice.h"
#include "tools/contentservice/seed.h"
#include "tools/contentservice/testclient.h"
#include "tools/lumoraapp/appsetup.h"

namespace {

using platform::ui::Point;
using platform::ui::Toolkit;
using platform::ui::View;
using platform::ui::Window;

const bool kSilentAudioForApp = (setenv("ALSOFT_DRIVERS", "null", 0), true);

std::shared_ptr<LMRootViewController> currentRoot() {
    auto kit = std::dynamic_pointer_cast<LKViewControllerPrivate>(LMWindow::defaultWindow()->rootViewController());
    return kit ? LKKitRootController(kit->rootViewController()) : nullptr;
}

bool pumpUntil(const std::function<bool()>& done, double seconds = 60) {
    return platform::ui::testing::waitUntil(done, seconds);
}

bool notBlank(const std::string& path) {
    auto image = platform::ui::Image::loadPNG(path);
    if (!image)
        return false;
    auto snapshot = platform::ui::Image::grayFrom(*image);
    return snapshot != nullptr && std::filesystem::file_size(path) > 2000;
}

// A shell command's exit status and everything it printed; status -1 when it could not be started.
struct CommandResult {
    int status = -1;
    std::string output;
};

CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe))
        result.output += buffer;
    result.status = WEXITSTATUS(pclose(pipe));
    return result;
}

class ColdStart : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        s_display = platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(s_display, nullptr) << error;
        auto seed = lumora::contentservice::testSeedOptions();
        seed.cacheDirectory = LUMORA_CONTENT_SEED_CACHE;
        s_service = new lumora::app::EmbeddedService(seed, 10000);
    }
    static void TearDownTestSuite() {
        delete s_service;
        s_service = nullptr;
    }
    void SetUp() override {
        platform::Bundle::mainBundle().setResourcePath(LUMORA_APP_RESOURCES);
        m_configuration = std::make_unique<lumora::app::KitConfiguration>(s_service->settings(), 51.5, -0.12);
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
    }
    void TearDown() override {
        endLaunch();
        m_configuration.reset();
    }
    void endLaunch() {
        if (auto kit = std::dynamic_pointer_cast<LKViewController>(LMWindow::defaultWindow()->rootViewController()))
            kit->dismiss();
        LKDataManager::closeShared();
        LMWindow::cleanupDefaultWindow();
        m_app.reset();
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
    }
    void launch() {
        m_app = std::make_unique<AppDelegate>();
        ASSERT_TRUE(m_app->applicationDidFinishLaunchingWithOptions());
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    }
    std::size_t guestRegistrations() const {
        std::size_t count = 0;
        for (const auto& request : s_service->service().requestLog())
            count += request.method == "POST" && request.path == "/guests" ? 1 : 0;
        return count;
    }
    // A horizontal XTest drag across the key window.
    void swipe(float fromX, float toX) {
        auto* window = Window::keyWindow();
        ASSERT_NE(window, nullptr);
        int x = 0, y = 0;
        ASSERT_TRUE(platform::ui::testing::screenPointOf(*window, *window, {fromX, 300}, x, y));
        ASSERT_TRUE(s_display->moveTo(x, y));
        Toolkit::pump(0.03);
        ASSERT_TRUE(s_display->press());
        Toolkit::pump(0.03);
        const int steps = 10;
        for (int i = 1; i <= steps; ++i) {
            ASSERT_TRUE(s_display->moveTo(x + static_cast<int>(std::lround((toX - fromX) * i / steps)), y));
            Toolkit::pump(0.015);
        }
        ASSERT_TRUE(s_display->release());
        Toolkit::pump(0.6); // the page settles
    }

    static platform::ui::testing::VirtualDisplay* s_display;
    static lumora::app::EmbeddedService* s_service;
    lmtest::TestRoot m_root{"coldstart"};
    std::unique_ptr<lumora::app::KitConfiguration> m_configuration;
    std::unique_ptr<AppDelegate> m_app;
};

platform::ui::testing::VirtualDisplay* ColdStart::s_display = nullptr;
lumora::app::EmbeddedService* ColdStart::s_service = nullptr;

TEST_F(ColdStart, GuideSwipesSkipToAGuestThenTheCameraAndASecondLaunchPlaysTheStartVideoFirst) {
    const std::string screens = platform::ui::testing::screensFolder("lumora_app_cold_start");
    const std::size_t guestsBefore = guestRegistrations();

    // ---- First launch: the host's splash, then the kit with the first-time guide.
    launch();
    ASSERT_TRUE(platform::ui::testing::showAndWait(m_app->window()));
    ASSERT_TRUE(m_app->window()->screenshotToPng(screens + "/splash.png"));
    std::shared_ptr<LMRootViewController> root;
    ASSERT_TRUE(pumpUntil([&] {
        root = currentRoot();
        return root && root->userGuideManager() && root->presentedViewController() == root->userGuideManager();
    }));
    auto guide = root->userGuideManager();
    Toolkit::pump(0.5);
    ASSERT_TRUE(Window::keyWindow()->screenshotToPng(screens + "/guide.png"));
    EXPECT_EQ(guide->selectedBlip(), 1);

    // ---- Swipes move the dots; the log-in page hides them.
    swipe(280, 40);
    EXPECT_EQ(guide->selectedBlip(), 2);
    swipe(280, 40);
    EXPECT_EQ(guide->selectedBlip(), 3);
    swipe(40, 280);
    EXPECT_EQ(guide->selectedBlip(), 2);
    for (int page = 2; page <= LMFTGPagesController::kPicturePages; ++page)
        swipe(280, 40);
    ASSERT_NE(guide->blipContainer(), nullptr);
    EXPECT_TRUE(guide->blipContainer()->isHidden() || guide->blipContainer()->alpha() == 0)
        << "the dots show over the log-in page";
    ASSERT_TRUE(Window::keyWindow()->screenshotToPng(screens + "/guide-login.png"));

    // ---- Skip: a guest, then the camera screen once the data manager has loaded.
    auto skip = guide->loginPage()->skipButton();
    ASSERT_NE(skip, nullptr);
    int x = 0, y = 0;
    const auto bounds = skip->bounds();
    ASSERT_TRUE(platform::ui::testing::screenPointOf(*Window::keyWindow(), *skip,
                                                     {bounds.width() / 2, bounds.height() / 2}, x, y));
    ASSERT_TRUE(s_display->click(x, y));
    ASSERT_TRUE(pumpUntil([&] { return root->trackingController() != nullptr; }));
    ASSERT_TRUE(pumpUntil([&] { return guestRegistrations() == guestsBefore + 1; }));
    auto manager = LKDataManager::sharedDataManager();
    ASSERT_TRUE(pumpUntil([&] { return manager->localUser() && manager->localUser()->guest(); }));
    EXPECT_TRUE(LMSettings::isNotFirstLaunch());
    EXPECT_TRUE(manager->fullyLoaded());
    // The demo video runs through the camera screen: the host can have its frames.
    auto kit = std::dynamic_pointer_cast<LKViewControllerPrivate>(LMWindow::defaultWindow()->rootViewController());
    ASSERT_NE(kit, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return kit->browsingState() == kLKBrowsingStateScanning; }));
    std::shared_ptr<platform::ui::Image> frame;
    ASSERT_TRUE(pumpUntil([&] {
        std::optional<platform::Error> error;
        frame = kit->getCameraFrameWithError(&error);
        return frame != nullptr && !error;
    }));
    EXPECT_EQ(frame->pixelWidth(), 640);
    EXPECT_EQ(frame->pixelHeight(), 480);
    Toolkit::pump(1.5);
    ASSERT_TRUE(Window::keyWindow()->screenshotToPng(screens + "/camera.png"));
    for (const char* name : {"splash", "guide", "guide-login", "camera"})
        EXPECT_TRUE(notBlank(screens + "/" + name + ".png")) << name;
    std::weak_ptr<Tracker> engine = trackerOfDataManager(*manager);
    manager.reset();
    kit.reset();
    root.reset();
    guide.reset();
    endLaunch();
    // Only one engine exists at a time: the first launch's must be gone before the next can be built.
    EXPECT_TRUE(pumpUntil([&] { return engine.expired(); }, 20)) << "the first launch's engine is still held";

    // ---- Second launch on the manual clock: the start video plays to its end, then the camera screen comes at
    // the next tick of the 0.05 s splash timer at the latest.
    platform::testing::ManualClockScope clock;
    const double launchedAt = platform::Clock::currentTime();
    launch();
    // The launch transition (0.5 s) runs on the manual clock too.
    for (int step = 0; step < 400 && !(root = currentRoot(), root && root->splashPlayerView()); ++step) {
        clock.clock().advance(0.005);
        Toolkit::pump(0.002);
    }
    ASSERT_TRUE(root && root->splashPlayerView()) << "no splash video on the second launch";
    EXPECT_EQ(root->userGuideManager() == nullptr || root->presentedViewController() != root->userGuideManager(), true);
    ASSERT_TRUE(pumpUntil([] { return LKDataManager::sharedDataManager()->fullyLoaded(); }));
    EXPECT_EQ(root->trackingController(), nullptr) << "loaded, but the start video has not ended";
    double startVideoEnded = -1, presented = -1;
    for (int step = 0; step < 4000 && presented < 0; ++step) {
        clock.clock().advance(0.005);
        Toolkit::pump(0.0);
        const double now = platform::Clock::currentTime();
        if (startVideoEnded < 0 && !root->view()->viewWithTag(LMRootViewController::kSplashImageTag))
            startVideoEnded = now;
        if (root->trackingController() && root->presentedViewController() == root->trackingController())
            presented = now;
    }
    ASSERT_GE(startVideoEnded, 0) << "the start video never ended";
    ASSERT_GE(presented, 0) << "the camera screen never came";
    EXPECT_GE(presented, startVideoEnded);
    EXPECT_LE(presented - startVideoEnded, 0.05 + 1e-6);
    std::printf("second launch: start video ended %.3f s after the launch, camera screen %.3f s after that "
                "(manual clock)\n", startVideoEnded - launchedAt, presented - startVideoEnded);
    EXPECT_EQ(guestRegistrations(), guestsBefore + 1) << "the guest of the first launch is kept";
}

TEST_F(ColdStart, ASecondInstanceOnTheSameDataFolderIsRefused) {
    const std::string lockPath = LMResourceManager::appSupportDir() + "/lumora-app.lock";
    std::string why;
    auto first = lumora::app::InstanceLock::acquire(lockPath, &why);
    ASSERT_NE(first, nullptr) << why;
    auto second = lumora::app::InstanceLock::acquire(lockPath, &why);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(why.find("another lumora-app is running"), std::string::npos) << why;

    // The program itself, on the same data folder, while the lock is held: it quits before touching the database.
    const std::string database = LMResourceManager::appSupportDir() + "/lumora.db";
    ASSERT_FALSE(std::filesystem::exists(database));
    const std::string command = std::string("XDG_DATA_HOME='") + (m_root.path() / "data").string() +
                                "' HOME='" + m_root.path().string() + "' DISPLAY= '" + LUMORA_APP_TOOL +
                                "' --service lumora.test --pinned-ca /nonexistent --run-seconds 1 2>&1";
    const auto [status, output] = runCommand(command);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("another lumora-app is running"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(database));
    first.reset();
    EXPECT_NE(lumora::app::InstanceLock::acquire(lockPath, &why), nullptr) << why;
}

// lumora-app on a configured service (this test's, through its files and loopback port) with a damaged database in
// its data folder: the message names it, the file is kept aside, and the app goes on to the camera screen. Then the
// service is down: the next start names it and works on with the content the first one stored.
TEST_F(ColdStart, TheProgramReportsADamagedDatabaseThenAServiceDownAndStillReachesTheCamera) {
    const auto settings = s_service->settings();
    const auto folder = m_root.path() / "service";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(platform::writeFileAtomically((folder / "NimboOpsCA.der").string(), settings.pinnedCADer, 0644));
    const std::string client = nlohmann::json{{"domain", settings.domain},
                                              {"clientId", *settings.clientId},
                                              {"clientPassword", *settings.clientPassword}}
                                   .dump();
    ASSERT_TRUE(platform::writeFileAtomically((folder / "client.json").string(),
                                              std::vector<std::uint8_t>(client.begin(), client.end()), 0600));
    ASSERT_TRUE(platform::writeFileAtomically(
        (folder / "contentkey.pem").string(),
        std::vector<std::uint8_t>(settings.contentKeyPem.begin(), settings.contentKeyPem.end()), 0644));
    const auto data = m_root.path() / "appdata";
    std::filesystem::create_directories(data / "lumora");
    const std::vector<std::uint8_t> garbage(4096, 0x37);
    ASSERT_TRUE(platform::writeFileAtomically((data / "lumora/lumora.db").string(), garbage, 0644));
    const auto shots = m_root.path() / "shots";
    // The run must outlast the first sync and the camera screen's first frame, which a sanitizer build reaches
    // that much later.
    const int runSeconds = static_cast<int>(15 * platform::testing::kSanitizerSlowdown);
    const std::string command = std::string("XDG_DATA_HOME='") + data.string() + "' XDG_CACHE_HOME='" +
                                (m_root.path() / "appcache").string() + "' GTK_A11Y=none '" + LUMORA_APP_TOOL +
                                "' --service-folder '" + folder.string() + "' --loopback-port " +
                                std::to_string(settings.loopbackPort) + " --skip-guide --png '" + shots.string() +
                                "' --run-seconds " + std::to_string(runSeconds) + " 2>&1";
    auto [status, output] = runCommand(command);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("is damaged"), std::string::npos) << output;
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(data / "lumora"))
        if (entry.path().filename().string().rfind("lumora.db.damaged-", 0) == 0)
            aside.push_back(entry.path().string());
    ASSERT_EQ(aside.size(), 1u) << output;
    EXPECT_EQ(std::filesystem::file_size(aside[0]), garbage.size());
    EXPECT_TRUE(std::filesystem::exists(data / "lumora/lumora.db")) << "a new database is made";
    EXPECT_TRUE(std::filesystem::exists(shots / "camera.png")) << output;

    // The service goes down: the next start says so and works on with what the first one stored.
    auto countNimbos = [&] {
        sqlite3* db = nullptr;
        long count = -1;
        if (sqlite3_open_v2((data / "lumora/lumora.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM nimbos", -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW)
                count = sqlite3_column_int64(statement, 0);
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return count;
    };
    const long stored = countNimbos();
    EXPECT_GT(stored, 0) << "the first start synced nothing";
    int downPort = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        downPort = ntohs(address.sin_port);
        ::close(fd); // nothing listens there now
    }
    std::filesystem::remove_all(shots);
    std::string again = command;
    again.replace(again.find("--loopback-port " + std::to_string(settings.loopbackPort)),
                  std::string("--loopback-port " + std::to_string(settings.loopbackPort)).size(),
                  "--loopback-port " + std::to_string(downPort));
    const CommandResult offline = runCommand(again);
    output = offline.output;
    EXPECT_EQ(offline.status, 0) << output;
    EXPECT_NE(output.find("cannot be reached"), std::string::npos) << output;
    EXPECT_NE(output.find("working offline with the content stored on this machine"), std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::exists(shots / "camera.png")) << output;
    EXPECT_EQ(countNimbos(), stored) << "the stored content is kept while the service is away";
}

// A service that refuses connections, one that never answers and one that answers nonsense: each is named in the
// message, and the caller goes on.
TEST_F(ColdStart, AServiceThatIsDownSlowOrGarbledGivesAClearMessage) {
    struct Listener {
        int fd = -1;
        int port = 0;
        Listener() {
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::listen(fd, 4);
            socklen_t length = sizeof address;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
            port = ntohs(address.sin_port);
        }
        ~Listener() { ::close(fd); }
    };
    auto settings = s_service->settings();
    struct Case {
        const char* label;
        std::function<int()> start; // the port
        const char* wanted;
    };
    std::thread garbler;
    Listener silent, garbled;
    garbler = std::thread([&] {
        const int client = ::accept(garbled.fd, nullptr, nullptr);
        if (client >= 0) {
            const char junk[] = "HELLO THIS IS NOT TLS\r\n\r\n";
            ::send(client, junk, sizeof junk - 1, MSG_NOSIGNAL);
            ::close(client);
        }
    });
    int closedPort = 0;
    {
        Listener closed;
        closedPort = closed.port;
    }
    const std::vector<Case> cases = {
        {"refused", [&] { return closedPort; }, "cannot be reached"},
        {"silent", [&] { return silent.port; }, "cannot be reached"},
        {"garbled", [&] { return garbled.port; }, "cannot be reached"},
        {"up", [&] { return s_service->settings().loopbackPort; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        settings.loopbackPort = c.start();
        std::optional<std::optional<std::string>> answer;
        lumora::app::probeService(settings, [&](std::optional<std::string> problem) { answer = problem; });
        ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }, 30));
        if (*c.wanted) {
            ASSERT_TRUE(answer->has_value());
            EXPECT_NE((*answer)->find(c.wanted), std::string::npos) << **answer;
            EXPECT_NE((*answer)->find("working offline with the content stored on this machine"), std::string::npos);
            EXPECT_NE((*answer)->find(std::to_string(settings.loopbackPort)), std::string::npos);
        } else {
            EXPECT_FALSE(answer->has_value()) << **answer;
        }
    }
    garbler.join();
}

// The set-up gives every map the service's tiles: a map made now asks the media host, trusting the pinned CA, and
// gets pictures; once the configuration goes, new maps have no source.
TEST_F(ColdStart, MapsDrawTheServicesTilesFromItsMediaHost) {
    const auto settings = s_service->settings();
    auto tiles = std::dynamic_pointer_cast<platform::ui::URLTileSource>(platform::ui::MapView::defaultTileSource());
    ASSERT_NE(tiles, nullptr);
    EXPECT_EQ(tiles->baseURL(), "https://media." + settings.domain);
    auto map = std::make_shared<LMMapView>(platform::ui::Rect{0, 0, 320, 320});
    ASSERT_EQ(map->mapView()->tileSource(), tiles);
    s_service->service().clearRequestLog();
    std::shared_ptr<platform::ui::Image> tile;
    bool answered = false;
    map->mapView()->tileSource()->requestTile(3, 4, 2, [&](std::shared_ptr<platform::ui::Image> image) {
        tile = std::move(image);
        answered = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return answered; }, 20));
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->pixelWidth(), 256);
    EXPECT_EQ(tiles->failedCount(), 0u);
    const auto log = s_service->service().requestLog();
    const auto asked = std::find_if(log.begin(), log.end(), [](const auto& r) { return r.path == "/tiles/3/4/2.png"; });
    ASSERT_NE(asked, log.end());
    EXPECT_EQ(asked->host, "media." + settings.domain);
    EXPECT_EQ(asked->status, 200);
    m_configuration.reset();
    EXPECT_EQ(platform::ui::MapView::defaultTileSource(), nullptr);
}

} // namespace

namespace {

// A guest named name through the service's oauth server: the HTTP status.
int registerGuest(const lumora::app::ServiceSettings& settings, const std::string& name) {
    auto client = lumora::contentservice::verifiedClient("oauth." + settings.domain, settings.loopbackPort,
                                                         settings.pinnedCADer);
    client->set_basic_auth(settings.clientId.value_or(""), settings.clientPassword.value_or(""));
    auto answer = client->Post("/guests", "username=" + name, "application/x-www-form-urlencoded");
    return answer ? answer->status : -1;
}

int64_t seededTriggers(const std::string& database) {
    sqlite3* db = nullptr;
    int64_t count = -1;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM triggers", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

} // namespace

// The service in the process keeps itself in its state folder: a second start has the same CA, signing key and
// client credentials, the users made before and the seed once; a damaged state starts it afresh.
TEST(EmbeddedServiceState, KeepsItsDatabaseKeysAndCredentialsBetweenStartsAndStartsAfreshWhenDamaged) {
    platform::testing::TemporaryDirectory root;
    const std::string state = root / "service";
    auto seed = lumora::contentservice::testSeedOptions();
    seed.cacheDirectory = LUMORA_CONTENT_SEED_CACHE;

    lumora::app::ServiceSettings first;
    {
        lumora::app::EmbeddedService service(seed, 0, std::nullopt, state);
        EXPECT_TRUE(service.startedAfresh());
        first = service.settings();
        EXPECT_EQ(registerGuest(first, "kept-guest"), 200);
    }
    for (const char* name : {"ca-key.pem", "service.json", "service.db"}) {
        const auto perms = std::filesystem::status(state + "/" + name).permissions();
        EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                  std::filesystem::perms::none)
            << name;
    }
    {
        lumora::app::EmbeddedService service(seed, 0, std::nullopt, state);
        EXPECT_FALSE(service.startedAfresh());
        const auto second = service.settings();
        EXPECT_EQ(second.pinnedCADer, first.pinnedCADer);
        EXPECT_EQ(second.clientPassword, first.clientPassword);
        EXPECT_EQ(second.contentKeyPem, first.contentKeyPem);
        // Reached through the new leaf under the kept CA; the guest of the first start is still there.
        EXPECT_EQ(registerGuest(second, "kept-guest"), 409);
    }
    EXPECT_EQ(seededTriggers(state + "/service.db"), seed.triggers);

    ASSERT_TRUE(platform::writeFileAtomically(state + "/service.json", {'{', 'x'}, 0600));
    {
        lumora::app::EmbeddedService service(seed, 0, std::nullopt, state);
        EXPECT_TRUE(service.startedAfresh());
        const auto third = service.settings();
        EXPECT_NE(third.pinnedCADer, first.pinnedCADer);
        EXPECT_NE(third.contentKeyPem, first.contentKeyPem);
        EXPECT_EQ(registerGuest(third, "kept-guest"), 200);
    }
    EXPECT_EQ(seededTriggers(state + "/service.db"), seed.triggers);
}
