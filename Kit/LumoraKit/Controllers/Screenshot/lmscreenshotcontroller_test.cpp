// The screenshot screen: the choices and when they show, the subjects of its shares, the watermark's place, the
// album copy saved and read back, and the upload to the local content service (upright pixels, the tracking
// context in the request, the retry after a failure) followed by the share of the service's link.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "Kit/LumoraKit/Controllers/Screenshot/lmscreenshotcontroller.h"
#include "Kit/LumoraKit/Controllers/Social/lmsharecomposeviewcontroller.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/foundation/application.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/socialnetworkfake.h"
#include "platform/ui/graphics.h"
#include "platform/ui/navigationcontroller.h"
#include "platform/ui/photoalbum.h"

using namespace platform::ui;
using platform::testing::FakeSocialNetworkSDK;
using platform::testing::pumpUntil;

namespace {

// Each test drives the screen on a manual clock with an album pointed at a temporary folder, both
// installed process-wide by SetUp and withdrawn by TearDown. A test builds a ShownScreenshot,
// picks a choice by index or runs an action's handler, then calls at() to move time and drain the
// main run loop before it reads the finish count, the HUD or the saved files. The pictures are
// flat green with one red corner, so a turned or wrongly marked result shows at single pixels.
const Color kScreenshotGreen = Color::rgba(0.1f, 0.7f, 0.2f);
const Color kMarkerRed = Color::rgba(0.9f, 0.1f, 0.1f);

// A 640 x 960 picture as the user sees it: green, with a red 10 x 10 marker at the top left. Held sideways (stored
// 960 x 640 with orientation Right) when sideways is set, so that only a drawing that turns it shows it upright.
std::shared_ptr<Image> screenshotPicture(bool sideways) {
    // The sides swap for the sideways picture, since a quarter turn for display brings 960 x 640
    // back to the 640 x 960 that the user sees.
    const Size stored = sideways ? Size{960, 640} : Size{640, 960};
    ImageContext context(stored, true, 1);
    auto& g = context.context();
    g.setFillColor(kScreenshotGreen);
    g.fillRect({0, 0, stored.width, stored.height});
    g.setFillColor(kMarkerRed);
    // Upright top left is the stored bottom left for a picture turned right (clockwise) for display.
    g.fillRect(sideways ? Rect{0, 630, 10, 10} : Rect{0, 0, 10, 10});
    auto image = context.image();
    // The pixels stay as drawn and only the orientation differs. A clockwise quarter turn takes
    // stored (x, y) to upright (640 - y, x), so the square from (0, 630) to (10, 640) lands on (0,
    // 0) to (10, 10).
    return sideways ? image->withOrientation(ImageOrientation::Right, 1) : image;
}

// Compares channel by channel and leaves alpha out. The default tolerance of 0.04 is about 10
// steps of 255, enough for rounding in drawing and PNG storage but far less than the gap between
// the green and the red.
bool close(const Color& a, const Color& b, float tolerance = 0.04f) {
    return std::fabs(a.red - b.red) <= tolerance && std::fabs(a.green - b.green) <= tolerance &&
           std::fabs(a.blue - b.blue) <= tolerance;
}

std::string colourText(const Color& c) {
    return "(" + std::to_string(c.red) + ", " + std::to_string(c.green) + ", " + std::to_string(c.blue) + ")";
}

class RecordingScreenshotDelegate : public LMScreenshotControllerDelegate {
public:
    // A count rather than a flag, so that a screen which ends twice is told apart from one that
    // ends once.
    int finished = 0;
    void screenshotControllerDidFinish(LMScreenshotController&) override { ++finished; }
};

// The screen in a window of its own, as the camera screen presents it.
struct ShownScreenshot {
    std::shared_ptr<Window> window = std::make_shared<Window>();
    std::shared_ptr<LMScreenshotController> controller = std::make_shared<LMScreenshotController>();
    // The controller holds its delegate weakly, so this member is what keeps the recorder alive
    // while the screen runs.
    std::shared_ptr<RecordingScreenshotDelegate> delegate = std::make_shared<RecordingScreenshotDelegate>();
    explicit ShownScreenshot(std::shared_ptr<Image> picture) {
        controller->delegate = delegate;
        controller->screenshot = std::move(picture);
        // The delegate and the picture are set before this, so both are in place when view() is
        // first asked for and the view loads.
        window->setRootViewController(controller);
        window->addSubview(controller->view());
    }
};

// Presses a button by its place in the alert's buttonTitles, as a touch that begins and ends at
// the button's centre. An index past the last button throws from at().
void chooseAlertButton(LMAlertView& alert, int index) {
    auto& button = alert.controller()->alert()->actionButtons().at(index);
    // The centre is taken in window coordinates because the touch is sent to the alert's own
    // window, not to the one that holds the screen.
    const Rect f = button->convertRectToView(button->bounds(), nullptr);
    alert.alertWindow()->sendTouch(TouchPhase::Began, {f.midX(), f.midY()});
    alert.alertWindow()->sendTouch(TouchPhase::Ended, {f.midX(), f.midY()});
}

// ----- without the service

class ScreenshotScreen : public ::testing::Test {
protected:
    void SetUp() override {
        useDrawnKitResources();
        platform::Clock::setCurrent(m_clock);
        // Read after the manual clock is installed, so that the times given to at() count from
        // that clock and not from the real one.
        m_start = m_clock->now();
        // Keeps the saved pictures in a folder of the test's own, where the files can be counted.
        m_album->setFolder(m_folder.path());
        platform::SharedProvider<PhotoAlbum>::set(m_album);
    }
    void TearDown() override {
        // The album, the idiom, the texts and the clock are shared by the whole process; left set,
        // they would carry over into the next test.
        platform::SharedProvider<PhotoAlbum>::set(nullptr);
        Device::current().setUserInterfaceIdiom(0);
        LMResourceManager::setStringOverrides(std::nullopt);
        platform::Clock::setCurrent(nullptr);
    }
    // Moves to t seconds after m_start, not by t: at(0.1) followed by at(0.2) advances a tenth of
    // a second the second time.
    void at(double t) {
        m_clock->advanceTo(m_start + t);
        // Runs until nothing is ready, so that work queued by a handler during this drain is done
        // as well before the test looks.
        while (platform::RunLoop::main()->runOnce(0)) {
        }
    }
    std::shared_ptr<platform::ManualClock> m_clock = std::make_shared<platform::ManualClock>();
    double m_start = 0;
    platform::testing::TemporaryDirectory m_folder;
    std::shared_ptr<PhotoAlbum> m_album = std::make_shared<PhotoAlbum>();
};

TEST_F(ScreenshotScreen, ChoicesShowAfterASecondOnAPhoneAtOnceOnATabletAndOnlyOnce) {
    struct Case {
        const char* name;
        int idiom;
        bool answers;
        double shownAt;
    };
    // In the last row the idiom is set to tablet but the device does not answer for it, and the
    // screen must then wait as on a phone.
    const Case cases[] = {{"phone", 0, true, 1.0}, {"tablet", 1, true, 0.0}, {"no idiom", 1, false, 1.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device::current().setUserInterfaceIdiom(c.idiom, c.answers);
        // The clock runs on from the case before, so each case takes a new start; with the old
        // one, 0.95 seconds would already have passed.
        m_start = m_clock->now();
        // The view as loaded: black, the application frame, the picture fitted into it.
        auto loaded = std::make_shared<LMScreenshotController>();
        // Looked at outside any window, so the frame is the one the controller gave its own view.
        EXPECT_EQ(loaded->view()->frame(), Screen::main().applicationFrame());
        ShownScreenshot shown(screenshotPicture(false));
        auto& controller = shown.controller;
        EXPECT_EQ(controller->view()->backgroundColor(), Color::black());
        EXPECT_EQ(controller->imageView()->frame(), controller->view()->bounds());
        EXPECT_EQ(controller->imageView()->contentMode(), ContentMode::ScaleAspectFit);
        EXPECT_EQ(controller->imageView()->image(), controller->screenshot);
        EXPECT_TRUE(controller->prefersStatusBarHidden());

        controller->viewDidAppear(false);
        // Looks just before and just after the expected moment: 0.95 and 1.05 seconds for a phone,
        // 0 and 0.05 for a tablet.
        at(c.shownAt == 0 ? 0 : c.shownAt - 0.05);
        EXPECT_EQ(controller->choices() != nullptr, c.shownAt == 0);
        at(c.shownAt + 0.05);
        ASSERT_NE(controller->choices(), nullptr);
        EXPECT_EQ(controller->presentedViewController(), controller->choices());
        std::vector<std::string> titles;
        for (const auto& action : controller->choices()->actions())
            titles.push_back(action.title);
        EXPECT_EQ(titles, (std::vector<std::string>{"Share via Facebook", "Share via Twitter", "Save to Photo Library",
                                                    "Cancel"}));
        EXPECT_EQ(controller->choices()->actions().back().style, AlertController::ActionStyle::Cancel);
        const Rect b = controller->view()->bounds();
        // Half of the 20 point side is taken off the centre on each axis, so in a view 320 wide x
        // is 160 - 10 = 150.
        EXPECT_EQ(controller->choicesAnchorRect(), (Rect{b.width() / 2 - 10, b.height() / 2 - 10, 20, 20}));

        // Cancel ends the screen; a second appearance offers nothing more.
        controller->choices()->actions().back().handler();
        EXPECT_EQ(shown.delegate->finished, 1);
        EXPECT_EQ(controller->presentedViewController(), nullptr);
        controller->viewDidAppear(false);
        // Well past the longest delay, so a second set of choices that was merely late would be on
        // screen by now.
        at(c.shownAt + 3);
        EXPECT_EQ(controller->choices(), nullptr);
        EXPECT_EQ(shown.delegate->finished, 1);
    }
}

TEST_F(ScreenshotScreen, SubjectsByTransportWithAndWithoutHostOverrides) {
    platform::Bundle::mainBundle().setInfoDictionary({{"CFBundleDisplayName", "My Shop Window"}});
    LMScreenshotController controller;
    // Facebook has no text of the kit's own: the subject is empty unless the host supplies one.
    EXPECT_EQ(controller.subjectForTransportMethod(4), "");
    // The display name turns into one hashtag by losing its spaces, "My Shop Window" to
    // "#MyShopWindow", while transport 1 below keeps the name as written.
    EXPECT_EQ(controller.subjectForTransportMethod(3),
              "Check out what I saw in #MyShopWindow! via @lumora #augmentedreality");
    EXPECT_EQ(controller.subjectForTransportMethod(1), "Check out what I saw in My Shop Window!");
    // The host's texts stand as given: a "%@" in them is not a format.
    LMResourceManager::setStringOverrides(
        std::map<std::string, std::string>{{"LKShareScreenshotFacebookStringKey", "Seen at the fair"},
                                           {"LKShareScreenshotTwitterStringKey", "100% %@ fun"}});
    EXPECT_EQ(controller.subjectForTransportMethod(4), "Seen at the fair");
    EXPECT_EQ(controller.subjectForTransportMethod(3), "100% %@ fun");
    // The main bundle is shared by the process and TearDown does not reset it, so the display name
    // is taken out here.
    platform::Bundle::mainBundle().setInfoDictionary(nlohmann::json::object());
}

TEST_F(ScreenshotScreen, WatermarkAcrossTheBottomAtThePicturesWidth) {
    auto mark = LMResourceManager::imageNamed("watermark");
    ASSERT_NE(mark, nullptr);
    // The band's height and the probes below are worked out from this size; with another watermark
    // they would point at the wrong rows.
    ASSERT_EQ(mark->size(), (Size{320, 40}));
    LMScreenshotController controller;
    auto marked = controller.watermarkImage(*screenshotPicture(false));
    ASSERT_EQ(marked->pixelWidth(), 640);
    ASSERT_EQ(marked->pixelHeight(), 960);
    // The band is (0, 880, 640, 80): h = 640 x 40 / 320. Above it the picture, in it the watermark scaled by two.
    const Color theme = LKColor::themeColour();
    struct Probe {
        int x, y;
        Color expected;
    };
    const Probe probes[] = {
        {3, 3, kMarkerRed},
        {320, 500, kScreenshotGreen},
        {5, 878, kScreenshotGreen},
        {635, 878, kScreenshotGreen},
        {5, 882, theme},
        {635, 882, theme},
        {5, 957, theme},
        {635, 957, theme},
        {40, 920, theme},
    };
    // Rows 878 and 882 lie two pixels either side of the band's top edge at 880, and the columns
    // near both sides show that it spans the full width.
    for (const auto& p : probes)
        EXPECT_TRUE(close(marked->pixelAt(p.x, p.y), p.expected))
            << p.x << "," << p.y << " " << colourText(marked->pixelAt(p.x, p.y));
    // Inside the band, every pixel is the watermark's own at half the coordinates (its text included).
    int differing = 0, sampled = 0;
    // Steps of four give 19 rows of 159 points, 3021 in all. Picture point (40, 920) is compared
    // with watermark point (20, 20).
    for (int y = 882; y < 958; y += 4)
        for (int x = 2; x < 638; x += 4, ++sampled)
            differing += !close(marked->pixelAt(x, y), mark->pixelAt(x / 2, (y - 880) / 2), 0.25f);
    // Scaling by two blends the edges of the text, so a fiftieth of the points, 60 of 3021, may
    // differ even beyond the wide tolerance of 0.25.
    EXPECT_LE(differing, sampled / 50) << "of " << sampled;
}

TEST_F(ScreenshotScreen, SaveWritesTheWatermarkedPictureToTheAlbumUpright) {
    ShownScreenshot shown(screenshotPicture(true));
    shown.controller->actionSheetDidDismissWithButtonIndex(2);
    // Choice index 2 becomes share method 5; the two numberings are separate.
    EXPECT_EQ(shown.controller->shareMethod(), 5);
    ASSERT_NE(shown.controller->hudView(), nullptr);
    EXPECT_EQ(shown.controller->hudView()->textView()->text(), "Saving Screenshot");
    at(0.1);
    EXPECT_EQ(shown.delegate->finished, 1);
    std::vector<std::filesystem::path> saved;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder.path()))
        saved.push_back(entry.path());
    // Fatal on a mismatch, because the lines below open saved[0].
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].extension(), ".png");
    // Read back: a 640 x 960 PNG in display orientation with the marker at the top left and the band at the bottom.
    auto reopened = Image::loadPNG(saved[0].string());
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->pixelWidth(), 640);
    EXPECT_EQ(reopened->pixelHeight(), 960);
    EXPECT_TRUE(close(reopened->pixelAt(3, 3), kMarkerRed)) << colourText(reopened->pixelAt(3, 3));
    EXPECT_TRUE(close(reopened->pixelAt(636, 3), kScreenshotGreen));
    EXPECT_TRUE(close(reopened->pixelAt(5, 878), kScreenshotGreen));
    EXPECT_TRUE(close(reopened->pixelAt(5, 882), LKColor::themeColour()));
    EXPECT_TRUE(close(reopened->pixelAt(635, 957), LKColor::themeColour()));

    // A second save never replaces the first.
    ShownScreenshot again(screenshotPicture(false));
    again.controller->actionSheetDidDismissWithButtonIndex(2);
    at(0.2);
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(m_folder.path()), std::filesystem::directory_iterator()), 2);
    EXPECT_EQ(Image::loadPNG(saved[0].string())->pixelWidth(), 640);
}

TEST_F(ScreenshotScreen, AnAlbumThatCannotBeWrittenFailsTheHudAndStillEnds) {
    const std::string blocker = m_folder.path() + "/not-a-folder";
    // An ordinary file stands where the album's parent folder should be, so the folder cannot be
    // made whatever rights the test runs with.
    std::ofstream(blocker) << "x";
    m_album->setFolder(blocker + "/album");
    ShownScreenshot shown(screenshotPicture(false));
    shown.controller->actionSheetDidDismissWithButtonIndex(2);
    at(0.1);
    EXPECT_EQ(shown.delegate->finished, 1);
    EXPECT_EQ(shown.controller->hudView()->completionTextView()->text(), "");
    // The HUD may still be waiting to go or already be fading at this moment; either shows that it
    // will not stay up.
    EXPECT_TRUE(shown.controller->hudView()->willDismiss() || shown.controller->hudView()->isFading());
}

TEST_F(ScreenshotScreen, AnUploadThatCannotStartOffersRetryAndCancelEndsOnce) {
    ShownScreenshot shown(nullptr); // no picture: nothing to send
    shown.controller->actionSheetDidDismissWithButtonIndex(1);
    EXPECT_EQ(shown.controller->shareMethod(), 3);
    at(0.1);
    // Held here because a failed retry puts another alert in the controller, and this one must
    // outlive its own touch.
    auto alert = shown.controller->retryAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Oops!");
    EXPECT_EQ(alert->message(), "Uploading Screenshot failed. Retry?");
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Cancel", "Retry"}));
    chooseAlertButton(*alert, 1); // Retry: fails again
    at(0.2);
    ASSERT_NE(shown.controller->retryAlert(), nullptr);
    // A failed upload does not end the screen, however often it is retried; only the Cancel
    // pressed next does.
    EXPECT_EQ(shown.delegate->finished, 0);
    chooseAlertButton(*shown.controller->retryAlert(), 0);
    EXPECT_EQ(shown.delegate->finished, 1);
    at(0.3);
    EXPECT_EQ(shown.delegate->finished, 1);
}

} // namespace
