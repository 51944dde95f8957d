/*
 * Gives each test a loaded data manager that talks to an in-process content service and is signed
 * in as a newly registered user. SetUp goes in a fixed order, because each stage uses the one
 * before: display, service, client configuration, makers, manager, registration. TearDown lets go
 * of them from the manager back to the service. Tests start actions through run, which turns the
 * run loop until the action ends and leaves its outcome in one shared Outcome, so actions go one
 * at a time. frameShowing and imageOf prepare pictures for training, and the colour helpers
 * measure what was drawn.
 */
#pragma once
// The create flow's tests on the real engine: the local content service, the data manager with the bridge Tracker
// as its engine, a registered user of the test's own, and a display of the test's own. Helpers run actions to
// their outcome, read what the service logged and train a picture for placement as the capture step does.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmcontentactionmakers.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/Tracker/trackermaker.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "core/lumora/worldmodel/datasignature.h"
#include "platform/foundation/application.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/testpki.h"
#include "platform/testsupport/tlstestserver.h"
#include "platform/ui/graphics.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"
#include "tools/contentservice/contentservice.h"
#include "tools/contentservice/seed.h"
#include "tools/modelbuilder/trainer.h"

namespace lmaddnimbotest {

// Where the screen shows colour (the overlay; the trained picture is grey): its bounding box and pixel count.
struct Colour {
    // With a count of 0 the box is still inside out (minimum 1e9, maximum -1), so centre() and
    // width() mean something only after count has been checked.
    int count = 0;
    float minX = 1e9f, minY = 1e9f, maxX = -1, maxY = -1;
    platform::ui::Point centre() const { return {(minX + maxX) / 2, (minY + maxY) / 2}; }
    // A difference of pixel positions, not a number of columns: colour in columns 10 to 19 gives
    // 9, and a single column gives 0.
    float width() const { return maxX - minX; }
};
// Rows above top and the last bottomMargin rows are left out. On a picture 568 pixels high the
// defaults scan rows 50 to 447; at 170 rows or fewer nothing is scanned and the count stays 0.
inline Colour colourIn(const platform::ui::Image& image, int top = 50, int bottomMargin = 120) {
    Colour c;
    for (int y = top; y < image.pixelHeight() - bottomMargin; ++y)
        for (int x = 0; x < image.pixelWidth(); ++x) {
            const auto p = image.pixelAt(x, y);
            // Grey has equal channels, so the spread between the strongest and the weakest tells
            // colour from grey at any brightness: (0.5, 0.5, 0.3) spreads 0.2 and is skipped,
            // (0.75, 0.5, 0.25) spreads 0.5 and counts.
            if (std::max({p.red, p.green, p.blue}) - std::min({p.red, p.green, p.blue}) < 0.25f)
                continue;
            ++c.count;
            c.minX = std::min(c.minX, float(x)), c.maxX = std::max(c.maxX, float(x));
            c.minY = std::min(c.minY, float(y)), c.maxY = std::max(c.maxY, float(y));
        }
    return c;
}

// The overlay's colour on the screen as soon as done(colour) holds, or as it is once seconds have passed: the engine
// draws a gesture's result on one of its next frames.
template <class Shot, class Done> Colour colourOnceDrawn(Shot shot, Done done, double seconds = 5) {
    // Kept outside the lambda so that the last measurement outlives a timeout. The wait's own
    // answer is dropped, so the caller has to check the returned colour again.
    Colour c;
    platform::ui::testing::waitUntil(
        [&] {
            c = colourIn(*shot());
            return done(c);
        },
        seconds);
    return c;
}

// Fixed six decimals and single spaces make two anchor lists comparable as text: a point at -0.5,
// 0.5, 0 reads (-0.500000,0.500000,0.000000). An empty list gives an empty string.
inline std::string anchorText(const std::vector<std::array<double, 3>>& points) {
    std::string text;
    for (const auto& p : points) {
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, "%s(%f,%f,%f)", text.empty() ? "" : " ", p[0], p[1], p[2]);
        text += buffer;
    }
    return text;
}


// Outcomes of the actions a test runs itself.
struct Outcome : LKActionDelegate {
    // Each of the two callbacks clears what the other sets, so a result and an error are never
    // held together.
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any& r) override {
        result = r;
        error.reset();
    }
    void actionDidFailWithError(const std::shared_ptr<LKAction>&, const platform::Error& e) override {
        result.reset();
        // Domain, code and description in one line; run takes the mere presence of this string as
        // failure.
        error = e.domain + " " + std::to_string(e.code) + " " + e.localizedDescription();
    }
    std::any result;
    std::optional<std::string> error;
};

// GoogleTest calls TearDown even when an ASSERT has ended SetUp early, so the manager and the
// service may still be null there.
class CreateFlowService : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument 0 lets a value already in the environment win, while the two Mesa
        // settings below replace whatever is there.
        setenv("ALSOFT_DRIVERS", "null", 0);
        setenv("MESA_SHADER_CACHE_DISABLE", "false", 1);
        setenv("MESA_SHADER_CACHE_DIR", (m_root.path() / "shader-cache").c_str(), 1);
        std::string error;
        m_display = platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;

        lumora::contentservice::ServiceOptions options;
        options.threads = 4;
        options.requestLogLimit = 10000;
        // The service's certificate and the CA pinned in the client configuration below come from
        // the same m_pki; taking either from another PKI would break the connection.
        m_service = std::make_unique<lumora::contentservice::ContentService>(m_pki.serviceLeaf(), options);
        ASSERT_TRUE(m_service->start());
        orvanta::lumora::setContentVerificationKey(m_service->contentKeyPem());
        // Made after start() has succeeded, because it needs the port the service listens on.
        m_mapping = std::make_unique<platform::testing::ScopedHostMapping>(m_service->port());

        LKDataManager::setServiceConfiguration({m_service->options().domain, m_pki.pinnedCA().der(),
                                                m_service->options().clientId, m_service->options().clientPassword,
                                                std::nullopt});
        // Set before the manager is created, so that it gets the bridge Tracker that is fetched
        // from it below.
        LKDataManager::setMakers(LMContentActionMakers(makersWithTracker({})));
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
        m_dm = LKDataManager::create();
        m_dm->openWithAppLoader(nullptr);
        // Loading needs this thread's run loop to turn, so a plain sleep would not do; the tracker
        // is asked for only once loading is complete.
        ASSERT_TRUE(platform::testing::pumpUntil([&] { return m_dm->fullyLoaded(); }));
        m_tracker = trackerOfDataManager(*m_dm);
        ASSERT_NE(m_tracker, nullptr);
        // The counter is shared by all tests of the process, so two of them never register the
        // same name, even if the random parts were equal.
        static int counter = 0;
        const std::string name = "maker-" + std::to_string(++counter) + "-" + lumora::contentservice::randomHex(3);
        ASSERT_TRUE(run(LKActionRegisterUser::create(*m_dm, m_outcome, name, "maker-Secret-1", std::nullopt)))
            << m_outcome->error.value_or("");
        m_dm->httpLowOpQueue().setSuspended(false);
        // In the front: the tracking views draw only then.
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    }

    void TearDown() override {
        // Work already posted to the run loop gets its turn while the manager is still open.
        for (int i = 0; i < 20; ++i)
            platform::RunLoop::current()->runOnce(0.001);
        m_tracker.reset();
        if (m_dm)
            m_dm->close();
        m_dm.reset();
        // Makers and configuration are static and would otherwise carry over into the next test of
        // the process.
        LKDataManager::setMakers({});
        LKDataManager::setServiceConfiguration({});
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
        m_mapping.reset();
        if (m_service)
            m_service->stop();
    }

    bool run(const std::shared_ptr<LKAction>& action) {
        if (!action) {
            ADD_FAILURE() << "no action";
            return false;
        }
        action->setDelegate(m_outcome);
        // Cleared before the start, so that an earlier action's outcome cannot be read as this
        // one's.
        m_outcome->error.reset();
        m_outcome->result.reset();
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value. The answer speaks only of a recorded error; an action that does not end in time
        // is reported as a test failure.
        EXPECT_NE(m_dm->startAction(action), nullptr);
        EXPECT_TRUE(platform::testing::pumpUntil([&] { return action->isFinished(); })) << action->className();
        return !m_outcome->error;
    }
    template <class T>
    const T* resultAs() const {
        // The pointer form of any_cast gives null for an empty result or for any type but exactly
        // T. The pointer leads into m_outcome, so it must not be used after the next run.
        return std::any_cast<T>(&m_outcome->result);
    }
    // Copies of the requests with exactly this path, in the order of the log.
    std::vector<lumora::contentservice::LoggedRequest> requestsTo(const std::string& path) const {
        std::vector<lumora::contentservice::LoggedRequest> out;
        for (const auto& request : m_service->requestLog())
            if (request.path == path)
                out.push_back(request);
        return out;
    }

    // A camera frame of the picture seen straight on, inside a textured surround, and the box around it.
    struct Frame {
        TrackerImage colour, grey;
        TrackerRect box;
    };
    static Frame frameShowing(const lumora::tools::GreyPicture& picture, double scale, double x, double y) {
        const auto background = lumora::tools::makeTestPicture(640, 480, 99);
        const auto view = lumora::tools::renderView(
            picture, lumora::tools::PlaneHomography::scaling(scale).then(lumora::tools::PlaneHomography::translation(x, y)),
            640, 480, 128, &background);
        Frame frame;
        frame.grey = {640, 480, 8, 640, false, view.pixels};
        frame.colour = {640, 480, 32, 640 * 4, false, {}};
        frame.colour.pixels.reserve(640 * 480 * 4);
        for (auto v : view.pixels)
            frame.colour.pixels.insert(frame.colour.pixels.end(), {v, v, v, 255});
        // Eight pixels of margin on every side: a 200 x 150 picture at scale 2 placed at (100, 60)
        // covers 400 x 300 and gets the box (92, 52, 416, 316). The box is not clipped to the
        // frame.
        frame.box = {float(x - 8), float(y - 8), float(picture.width * scale + 16), float(picture.height * scale + 16)};
        return frame;
    }
    // The trained region as the capture step hands it on: an image of the record.
    static std::shared_ptr<platform::ui::Image> imageOf(const TrackerImage& trained) {
        // Works on a copy, so the trained image keeps its own fourth bytes. With alpha at 255
        // premultiplied and plain colours are the same, so the grey values need no scaling.
        std::vector<std::uint8_t> rgba(trained.pixels);
        for (std::size_t i = 3; i < rgba.size(); i += 4)
            rgba[i] = 255;
        return platform::ui::Image::fromPremultipliedRGBA(rgba.data(), trained.width, trained.height, trained.stride,
                                                          false);
    }

    // Declared first and therefore destroyed last, after the service and the manager.
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    platform::ui::testing::VirtualDisplay* m_display = nullptr;
    platform::testing::TestPKI m_pki;
    std::unique_ptr<lumora::contentservice::ContentService> m_service;
    std::unique_ptr<platform::testing::ScopedHostMapping> m_mapping;
    std::shared_ptr<LKDataManager> m_dm;
    std::shared_ptr<Tracker> m_tracker;
    // Serves every action that run starts; starting a second one before the first has ended would
    // mix their outcomes.
    std::shared_ptr<Outcome> m_outcome = std::make_shared<Outcome>();
};

} // namespace lmaddnimbotest
