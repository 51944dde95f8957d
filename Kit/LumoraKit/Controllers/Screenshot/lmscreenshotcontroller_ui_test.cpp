// The screenshot screen on a display of the test's own: the choices a second after it shows, "Save to Photo
// Library" clicked through XTest, and the album's PNG opened again with its watermark. Pictures in
// build/screens/screenshot/.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "Kit/LumoraKit/Controllers/Screenshot/lmscreenshotcontroller.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/graphics.h"
#include "platform/ui/photoalbum.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

using namespace platform::ui;

namespace {

// Runs the save choice in real time with a real click, where the run loop, the window and the
// pointer all have to work together. The test shows the window, reports the appearance by hand,
// waits for the choices, clicks the third one and waits for the recorder's count to reach one
// before it reads the album folder. The display and the album provider are shared by the process,
// so the window is hidden and the album withdrawn at the end.
class ScreenshotFinishRecorder : public LMScreenshotControllerDelegate {
public:
    int finished = 0;
    void screenshotControllerDidFinish(LMScreenshotController&) override { ++finished; }
};

// Allows just under 0.05 in each channel and ignores alpha, so the sky and the grass, 0.2 apart in
// red, cannot be mistaken for each other.
bool similar(const Color& a, const Color& b) {
    return std::fabs(a.red - b.red) < 0.05f && std::fabs(a.green - b.green) < 0.05f &&
           std::fabs(a.blue - b.blue) < 0.05f;
}

TEST(ScreenshotOnDisplay, SaveChosenWithARealClickLandsInTheAlbumWithItsWatermark) {
    std::string error;
    auto* display = platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error);
    ASSERT_NE(display, nullptr) << error;
    useDrawnKitResources();
    platform::testing::TemporaryDirectory folder;
    auto album = std::make_shared<PhotoAlbum>();
    // The test does not make this subfolder itself, so the save succeeds only if the album does.
    album->setFolder(folder.path() + "/Pictures");
    platform::SharedProvider<PhotoAlbum>::set(album);

    // A 640 x 960 picture: sky over grass.
    ImageContext picture({640, 960}, true, 1);
    picture.context().setFillColor(Color::rgba(0.4f, 0.6f, 0.9f));
    // The grass begins at row 600, so the watermark's band from row 880 lies wholly on it and its
    // edge can be probed against one colour.
    picture.context().fillRect({0, 0, 640, 600});
    picture.context().setFillColor(Color::rgba(0.2f, 0.6f, 0.2f));
    picture.context().fillRect({0, 600, 640, 360});

    auto recorder = std::make_shared<ScreenshotFinishRecorder>();
    auto controller = std::make_shared<LMScreenshotController>();
    controller->delegate = recorder;
    controller->screenshot = picture.image();
    auto window = std::make_shared<Window>(Rect(0, 0, 320, 568));
    window->setRootViewController(controller);
    ASSERT_TRUE(platform::ui::testing::showAndWait(window));
    controller->viewDidAppear(false);
    // Five seconds leaves a slow machine room beyond the one-second delay, which runs on the real
    // clock here.
    ASSERT_TRUE(waitUntil([&] { return controller->choices() != nullptr; }, 5));
    // Gives the sheet time to be laid out and drawn before the picture is taken and the button's
    // place is read.
    Toolkit::pump(0.3);
    const std::string screens = platform::ui::testing::screensFolder("screenshot");
    EXPECT_TRUE(window->screenshotToPng(screens + "/choices.png"));

    auto& save = controller->choices()->actionButtons().at(2);
    EXPECT_EQ(save->currentTitle(), "Save to Photo Library");
    int x = 0, y = 0;
    // XTest works in screen coordinates, so the button's centre is converted from its own bounds
    // through the window.
    ASSERT_TRUE(
        platform::ui::testing::screenPointOf(*window, *save, {save->bounds().midX(), save->bounds().midY()}, x, y));
    ASSERT_TRUE(display->click(x, y));
    ASSERT_TRUE(waitUntil([&] { return recorder->finished == 1; }, 10));
    EXPECT_EQ(controller->shareMethod(), 5);
    Toolkit::pump(0.3);
    EXPECT_TRUE(window->screenshotToPng(screens + "/saved.png"));

    std::vector<std::filesystem::path> saved;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path() + "/Pictures"))
        saved.push_back(entry.path());
    ASSERT_EQ(saved.size(), 1u);
    auto reopened = Image::loadPNG(saved[0].string());
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->pixelWidth(), 640);
    EXPECT_EQ(reopened->pixelHeight(), 960);
    EXPECT_TRUE(similar(reopened->pixelAt(320, 300), Color::rgba(0.4f, 0.6f, 0.9f)));
    // Rows 878 and 882 straddle the band's top edge: 640 x 40 / 320 gives a height of 80, and 960
    // - 80 = 880.
    EXPECT_TRUE(similar(reopened->pixelAt(10, 878), Color::rgba(0.2f, 0.6f, 0.2f)));
    EXPECT_TRUE(similar(reopened->pixelAt(10, 882), LKColor::themeColour()));
    EXPECT_TRUE(similar(reopened->pixelAt(630, 957), LKColor::themeColour()));
    std::filesystem::copy_file(saved[0], screens + "/album-copy.png",
                               std::filesystem::copy_options::overwrite_existing);

    window->setVisible(false);
    platform::SharedProvider<PhotoAlbum>::set(nullptr);
}

} // namespace
