// The upload screen on a display of its own, against the local content service: the name typed key by key, Finish
// clicked; the HUD ends with "Upload complete" and the service holds the named overlay (PNGs before and after).
#include "Kit/LumoraKit/Controllers/OwnOverlays/lmcreatemyaccessoryviewcontroller.h"

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"
#include "tools/contentservice/seed.h"

using platform::ui::testing::waitUntil;

namespace {

using namespace platform::ui;
namespace uitest = platform::ui::testing;

// Keeps each report in a list rather than a flag, so the test can poll for the first one and also
// see a second one that should not have come.
class Reports : public LMCreateMyAccessoryViewControllerDelegate {
public:
    void createMyAccessoryViewControllerDidfinishFinishedWithOverlay(LMCreateMyAccessoryViewController&, bool finished,
                                                                     const std::shared_ptr<LKOverlay>& overlay) override {
        this->finished.push_back(finished);
        this->overlay = overlay;
    }
    std::vector<bool> finished;
    std::shared_ptr<LKOverlay> overlay;
};

class UploadScreenOnDisplay : public lmactionstest::DataActionsTest {
protected:
    void SetUp() override {
        std::string error;
        m_display = uitest::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        useDrawnKitResources();
        // Runs after the assertion above, so when no display can be had the base fixture is never
        // set up. GoogleTest still calls TearDown then, with m_window empty.
        DataActionsTest::SetUp();
    }
    void TearDown() override {
        // The first responder is shared by the whole toolkit, so a field left focused would carry
        // over into the next test. It gives up focus while its window still exists.
        if (TextField::firstResponder())
            TextField::firstResponder()->resignFirstResponder();
        if (m_window)
            m_window->setVisible(false);
        m_window.reset();
        DataActionsTest::TearDown();
    }
    void click(const View& view, Point p) {
        int x = 0, y = 0;
        // The point is in the view's own coordinates and is turned into screen pixels here. A
        // failed assertion leaves only this helper, not the test, so each call is followed by a
        // wait for the click's effect.
        ASSERT_TRUE(uitest::screenPointOf(*m_window, view, p, x, y));
        ASSERT_TRUE(m_display->click(x, y));
    }
    uitest::VirtualDisplay* m_display = nullptr;
    std::shared_ptr<Window> m_window;
};

TEST_F(UploadScreenOnDisplay, TheTypedNameAndAClickOnFinishMakeTheOverlay) {
    auto grey = lumora::contentservice::triggerPicture(3, 240, 180);
    auto screen = LMCreateMyAccessoryViewController::createWithImage(
        Image::imageWithData(lumora::contentservice::encodePng(240, 180, 1, grey.pixels)));
    auto reports = std::make_shared<Reports>();
    screen->setDelegate(reports);
    // The screen asks this function for its data manager, so the upload goes through the fixture's
    // own one, whose requests are counted at the end.
    screen->setDataManagerForTesting([this] { return m_dataManager; });
    auto navigation = std::make_shared<NoAutorotateNavigationController>(screen);
    m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
    m_window->setRootViewController(navigation);
    ASSERT_TRUE(uitest::showAndWait(m_window));
    const std::string folder = uitest::screensFolder("create_my_accessory");

    click(*screen->nameTextView(), {20, 22});
    // Keys go to whatever has focus, so typing must not start before the click has made the name
    // field first responder.
    ASSERT_TRUE(waitUntil([&] { return TextField::firstResponder() == screen->nameTextView().get(); }, 5));
    ASSERT_TRUE(m_display->typeText("Shop window"));
    // The keys pass through the display and arrive after typeText returns, hence the polling; on
    // failure the message shows how much of the name got through.
    ASSERT_TRUE(waitUntil([&] { return screen->nameTextView()->text() == "Shop window"; }, 5))
        << screen->nameTextView()->text();
    Toolkit::pump(0.2);
    EXPECT_TRUE(m_window->screenshotToPng(folder + "/named.png"));

    const auto& finish = screen->finishButton();
    click(*finish, {finish->bounds().width() / 2, 20});
    // The upload has to reach the service and come back, so this wait gets 30 where the focus and
    // typing waits get 5.
    ASSERT_TRUE(waitUntil([&] { return !reports->finished.empty(); }, 30));
    // Comparing the whole list checks two things at once: the upload succeeded, and it was
    // reported exactly once.
    EXPECT_EQ(reports->finished, std::vector<bool>{true});
    ASSERT_TRUE(reports->overlay);
    EXPECT_EQ(reports->overlay->name.value_or(""), "Shop window");
    ASSERT_TRUE(screen->loadingView());
    EXPECT_EQ(screen->loadingView()->completionTextView()->text(), "Upload complete");
    Toolkit::pump(0.3);
    EXPECT_TRUE(m_window->screenshotToPng(folder + "/uploaded.png"));
    EXPECT_EQ(requestsTo("/augmentation/add"), 1u);
}

} // namespace
