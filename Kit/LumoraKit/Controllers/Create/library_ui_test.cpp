// The overlay library on a display of the test's own with the real engine: a real click on an overlay opens the
// panel, which plays the overlay live on the blank trigger (its pixels show in the window's picture); a click on
// "Select" hands the overlay to the next step and gives the tracker back; an overlay whose record cannot be loaded
// gets a message and no preview; the Device tab lists the user's own overlays in edit mode. Pictures in
// build/screens/create/ (preview.png from the display, preview-tree.png from the view tree's own drawing).

#include <gtest/gtest.h>

#include <cstdlib>

#include "Kit/LumoraKit/Controllers/Create/lmaccessoriesviewcontroller.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "platform/foundation/application.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/graphics.h"
#include "platform/ui/navigationcontroller.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

using namespace platform::ui;
namespace uitest = platform::ui::testing;

namespace {

const bool kLibrarySilentAudio = (setenv("ALSOFT_DRIVERS", "null", 0), true);

// An image overlay of one magenta, 64 x 48, whose data the tracker holds.
std::shared_ptr<LKOverlay> installMagentaOverlay(Tracker& tracker, const std::string& id, const std::string& name) {
    auto overlay = std::make_shared<LKOverlay>();
    overlay->uuid = id;
    overlay->revisionId = "1";
    overlay->name = name;
    overlay->augType = kLMAugTypeImage;
    overlay->width = 64;
    overlay->height = 48;
    overlay->noPreload = true;
    tracker.addOverlay(*overlay);
    ImageContext data({64, 48}, true, 1);
    data.context().setFillColor(Color::rgba(1, 0, 1));
    data.context().fillRect({0, 0, 64, 48});
    tracker.insertDataForOverlayWithRevisionTarred(data.image()->pngRepresentation(), id, "1", false);
    // The grid's tile is grey, so that magenta on the screen can only be the engine's drawing.
    ImageContext thumbnail({64, 48}, true, 1);
    thumbnail.context().setFillColor(Color::rgba(0.5f, 0.5f, 0.5f));
    thumbnail.context().fillRect({0, 0, 64, 48});
    overlay->setThumbnail(thumbnail.image());
    return overlay;
}

// Pixels of the picture that are magenta, inside rect (points = pixels here).
int magentaPixels(const Image& picture, const Rect& rect) {
    int n = 0;
    for (int y = int(rect.y()); y < int(rect.maxY()); y += 2)
        for (int x = int(rect.x()); x < int(rect.maxX()); x += 2) {
            const Color c = picture.pixelAt(x, y);
            if (c.red > 0.7f && c.blue > 0.7f && c.green < 0.3f)
                ++n;
        }
    return n;
}

class LibraryOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_display = uitest::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        useDrawnKitResources();
        m_tracker = std::make_shared<Tracker>(m_disk.path(), false);
        if (!m_tracker->graphicsContext()) {
            const char* required = std::getenv("LUMORA_REQUIRE_GL");
            if (required && std::string(required) == "1")
                FAIL() << "no GL context";
            GTEST_SKIP() << "no GL context";
        }
        // The camera screen has the engine running when the create flow opens over it.
        m_tracker->startTracking();
        m_magenta = installMagentaOverlay(*m_tracker, "magenta-1", "Magenta square");

        m_controller = std::make_shared<LMAccessoriesViewController>();
        m_controller->actionStarter = [this](const std::shared_ptr<LKAction>& action) {
            m_started.push_back(action);
            return action;
        };
        m_controller->trackerProvider = [this] { return m_tracker; };
        m_controller->createNimboStep = [this](LMAccessoriesViewController& library) {
            m_handedOn = library.selectedOverlay();
            m_step = std::make_shared<ViewController>();
            return m_step;
        };
        m_navigation = std::make_shared<NoAutorotateNavigationController>(m_controller);
        m_window = std::make_shared<Window>(Rect{0, 0, 320, 568});
        m_window->setRootViewController(m_navigation);
        ASSERT_TRUE(uitest::showAndWait(m_window));
        m_controller->viewWillAppear(false);
        m_screens = uitest::screensFolder("create");
    }
    void TearDown() override {
        if (m_window)
            m_window->setVisible(false);
        m_controller.reset();
        m_navigation.reset();
        m_window.reset();
        Toolkit::pump(0.1);
        if (m_tracker) {
            m_tracker->stopTracking();
            m_tracker.reset();
        }
    }
    template <class A>
    std::shared_ptr<A> lastStarted() const {
        for (auto it = m_started.rbegin(); it != m_started.rend(); ++it)
            if (auto a = std::dynamic_pointer_cast<A>(*it))
                return a;
        return nullptr;
    }
    std::shared_ptr<Image> snapshot() {
        const std::string path = m_screens + "/last.png";
        return m_window->screenshotToPng(path) ? Image::loadPNG(path) : nullptr;
    }
    bool clickOn(const View& view) { return uitest::clickWhenReachable(*m_display, *m_window, view); }
    // The grid's cell showing overlay id.
    std::shared_ptr<View> cellOf(const std::string& id) {
        m_controller->accessoriesGridView()->layoutIfNeeded();
        for (const auto& visible : m_controller->accessoriesGridView()->visibleCells())
            if (auto cell = std::dynamic_pointer_cast<LMAccessoryGridViewCell>(visible))
                if (cell->overlay() && cell->overlay()->uuid == id)
                    return cell;
        return nullptr;
    }

    uitest::VirtualDisplay* m_display = nullptr;
    orvanta::lumora::testsupport::TempDirectory m_disk;
    std::shared_ptr<Tracker> m_tracker;
    std::shared_ptr<LKOverlay> m_magenta;
    std::shared_ptr<LMAccessoriesViewController> m_controller;
    std::shared_ptr<NoAutorotateNavigationController> m_navigation;
    std::shared_ptr<Window> m_window;
    std::vector<std::shared_ptr<LKAction>> m_started;
    std::shared_ptr<LKOverlay> m_handedOn;
    std::shared_ptr<ViewController> m_step;
    std::string m_screens;
};

TEST_F(LibraryOnDisplay, AClickOnAnOverlayPlaysItLiveAndSelectHandsItOnAndGivesTheTrackerBack) {
    auto plain = std::make_shared<LKOverlay>(*m_magenta);
    plain->uuid = "plain-2";
    plain->name = "Second";
    m_controller->actionDidFinishWithResult(lastStarted<LMGetAccessoriesAction>(),
                                            std::vector<std::shared_ptr<LKOverlay>>{m_magenta, plain});
    Toolkit::pump(0.3);
    EXPECT_TRUE(m_window->screenshotToPng(m_screens + "/library.png"));
    auto before = Image::loadPNG(m_screens + "/library.png");
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(magentaPixels(*before, {0, 0, 320, 568}), 0) << "before the panel: no magenta anywhere";

    auto cell = cellOf("magenta-1");
    ASSERT_NE(cell, nullptr);
    ASSERT_TRUE(clickOn(*cell));
    ASSERT_TRUE(waitUntil([&] { return m_controller->detailsView() != nullptr; }, 5));
    auto panel = m_controller->detailsView();
    EXPECT_TRUE(panel->isPreviewing());
    EXPECT_EQ(m_tracker->trackerMode(), 1) << "fixed placement while the panel is up";
    EXPECT_EQ(m_tracker->delegate(), panel.get());
    EXPECT_EQ(panel->tickerTapeLabel()->label()->text(), "Magenta square");

    // The graphics loop draws the overlay on the blank trigger: magenta shows inside the preview area.
    const Rect preview = panel->contentView()->convertRectToView(
        {0, 0, panel->trackingViewSize().width, panel->trackingViewSize().height}, nullptr);
    int magenta = 0;
    std::shared_ptr<Image> picture;
    ASSERT_TRUE(waitUntil(
        [&] {
            // The view tree's own drawing, the GL views' latest frames in it.
            picture = m_window->snapshot();
            if (!picture || !picture->writePNG(m_screens + "/preview-tree.png"))
                return false;
            magenta = picture ? magentaPixels(*picture, preview) : 0;
            return magenta > 50;
        },
        20))
        << "magenta pixels in the preview: " << magenta;
    EXPECT_EQ(magentaPixels(*picture, {0, 0, 320, 30}), 0) << "nothing drawn outside the panel's content";
    // And on the display itself, while the graphics loop keeps drawing.
    Toolkit::pump(0.5);
    ASSERT_TRUE(m_window->screenshotToPng(m_screens + "/preview.png"));
    auto shown = Image::loadPNG(m_screens + "/preview.png");
    ASSERT_NE(shown, nullptr);
    EXPECT_GT(magentaPixels(*shown, preview), 50) << "the display shows the live preview";

    // Select with a real click: the overlay goes on to the next step; the panel goes and gives the tracker back.
    ASSERT_TRUE(clickOn(*panel->createNimboButton()));
    ASSERT_TRUE(waitUntil([&] { return m_handedOn != nullptr; }, 5));
    EXPECT_EQ(m_handedOn, m_magenta);
    EXPECT_EQ(m_controller->selectedOverlay(), m_magenta);
    EXPECT_EQ(m_navigation->topViewController(), m_step);
    EXPECT_EQ(m_controller->detailsView(), nullptr);
    EXPECT_EQ(panel->superview(), nullptr);
    EXPECT_FALSE(panel->isPreviewing());
    EXPECT_EQ(m_tracker->delegate(), nullptr);
    EXPECT_FALSE(panel->trackingView()->shouldRunLoop() && panel->isPreviewing());
}

TEST_F(LibraryOnDisplay, ATapBesideSelectClosesThePanelAndAnOverlayThatCannotLoadGetsAMessage) {
    auto bad = std::make_shared<LKOverlay>(*m_magenta);
    bad->uuid = "../x";
    bad->name = "Broken";
    m_controller->actionDidFinishWithResult(lastStarted<LMGetAccessoriesAction>(),
                                            std::vector<std::shared_ptr<LKOverlay>>{m_magenta, bad});
    Toolkit::pump(0.3);

    // The good one, closed with a click on the dimmed border: the tracker is given back.
    ASSERT_TRUE(clickOn(*cellOf("magenta-1")));
    ASSERT_TRUE(waitUntil([&] { return m_controller->detailsView() != nullptr; }, 5));
    auto panel = m_controller->detailsView();
    int x = 0, y = 0;
    ASSERT_TRUE(uitest::screenPointOf(*m_window, *panel, {20, 300}, x, y));
    ASSERT_TRUE(m_display->click(x, y));
    ASSERT_TRUE(waitUntil([&] { return m_controller->detailsView() == nullptr; }, 5));
    EXPECT_EQ(m_tracker->delegate(), nullptr);
    EXPECT_EQ(m_handedOn, nullptr);

    // The good one again, but its data cannot be had (the data manager's download failed): the preview ends with
    // the message, and nothing can be handed on.
    ASSERT_TRUE(clickOn(*cellOf("magenta-1")));
    ASSERT_TRUE(waitUntil([&] { return m_controller->detailsView() != nullptr; }, 5));
    panel = m_controller->detailsView();
    ASSERT_TRUE(panel->isPreviewing());
    platform::NotificationCenter::defaultCenter().postNotificationName(
        "LMActionGetAugmentationData_FAILURE", nullptr,
        {{"userData", std::map<std::string, std::any>{{"overlay", m_magenta}, {"priority", 3}}}});
    EXPECT_FALSE(panel->isPreviewing());
    EXPECT_EQ(m_tracker->delegate(), nullptr);
    ASSERT_NE(panel->messageLabel(), nullptr);
    EXPECT_FALSE(panel->messageLabel()->isHidden());
    EXPECT_FALSE(panel->createNimboButton()->isEnabled());
    ASSERT_TRUE(clickOn(*panel->createNimboButton()));
    Toolkit::pump(0.3);
    EXPECT_EQ(m_handedOn, nullptr);
    m_controller->accessoryGridCellDetailsViewDidPressDismiss(*panel);
    Toolkit::pump(0.2);

    // The broken one: a message, no Select, the tracker untouched.
    const int modeBefore = m_tracker->trackerMode();
    ASSERT_TRUE(clickOn(*cellOf("../x")));
    ASSERT_TRUE(waitUntil([&] { return m_controller->detailsView() != nullptr; }, 5));
    panel = m_controller->detailsView();
    ASSERT_NE(panel->messageLabel(), nullptr);
    EXPECT_EQ(panel->messageLabel()->text(), "This Overlay could not be loaded");
    EXPECT_FALSE(panel->createNimboButton()->isEnabled());
    EXPECT_FALSE(panel->isPreviewing());
    EXPECT_EQ(m_tracker->delegate(), nullptr);
    EXPECT_EQ(m_tracker->trackerMode(), modeBefore);
    Toolkit::pump(0.3);
    EXPECT_TRUE(m_window->screenshotToPng(m_screens + "/cannot-load.png"));
    ASSERT_TRUE(clickOn(*panel->createNimboButton()));
    Toolkit::pump(0.3);
    EXPECT_EQ(m_handedOn, nullptr) << "nothing handed on";
}

// Takes the tracker's delegate role as the next screen does.
class NextScreen : public TrackerDelegate {};

TEST_F(LibraryOnDisplay, ThePanelGivesTheTrackerUpInTheBackgroundAndLeavesItToAScreenThatTookItOver) {
    m_controller->actionDidFinishWithResult(lastStarted<LMGetAccessoriesAction>(),
                                            std::vector<std::shared_ptr<LKOverlay>>{m_magenta});
    Toolkit::pump(0.3);
    ASSERT_TRUE(clickOn(*cellOf("magenta-1")));
    ASSERT_TRUE(waitUntil([&] { return m_controller->detailsView() != nullptr; }, 5));
    auto panel = m_controller->detailsView();
    ASSERT_TRUE(panel->isPreviewing());

    auto& center = platform::NotificationCenter::defaultCenter();
    center.postNotificationName(platform::kApplicationDidEnterBackgroundNotification, nullptr);
    EXPECT_FALSE(panel->isPreviewing());
    EXPECT_EQ(m_tracker->delegate(), nullptr);
    center.postNotificationName(platform::kApplicationWillEnterForegroundNotification, nullptr);
    EXPECT_TRUE(panel->isPreviewing());
    EXPECT_EQ(m_tracker->delegate(), panel.get());
    EXPECT_EQ(m_tracker->trackerMode(), 1);

    // The next screen takes the tracker in fixed placement; the panel leaving the window leaves it so.
    NextScreen next;
    m_tracker->setDelegate(&next);
    m_controller->accessoryGridCellDetailsViewDidPressDismiss(*panel);
    EXPECT_EQ(panel->window(), nullptr);
    EXPECT_EQ(m_tracker->delegate(), &next);
    EXPECT_EQ(m_tracker->trackerMode(), 1);
    EXPECT_TRUE(panel->isPreviewing()) << "its preview was not ended behind the next screen's back";
    m_tracker->setDelegate(nullptr);
}

TEST_F(LibraryOnDisplay, TheDeviceTabListsTheUsersOwnOverlaysWithTheirDeleteButtons) {
    auto local = std::make_shared<LKOverlay>(*m_magenta);
    local->uuid = "local-video";
    local->name = "Phone placeholder video";
    local->localOnly = true;
    local->augType = kLMAugTypeVideo;
    m_controller->actionDidFinishWithResult(lastStarted<LKActionGetMyOverlays>(),
                                            std::vector<std::shared_ptr<LKOverlay>>{m_magenta, local});
    auto& section = *m_controller->sectionSegmentedControl();
    ASSERT_TRUE(clickOn(*section.subviews().back()));
    ASSERT_TRUE(waitUntil([&] { return m_controller->tabState() == 1; }, 5));
    EXPECT_EQ(m_controller->mytoolbar()->items(), (std::vector<int>{1, 2}));
    ASSERT_TRUE(clickOn(*m_controller->mytoolbar()->editModeButton()));
    ASSERT_TRUE(waitUntil([&] { return m_controller->mytoolbar()->inEditMode(); }, 5));
    Toolkit::pump(0.3);
    auto cell = std::dynamic_pointer_cast<LMAccessoryGridViewCell>(cellOf("local-video"));
    ASSERT_NE(cell, nullptr);
    EXPECT_TRUE(cell->editMode());
    EXPECT_FALSE(cell->deleteButton()->isHidden());
    EXPECT_TRUE(m_window->screenshotToPng(m_screens + "/device-tab.png"));
}

} // namespace
