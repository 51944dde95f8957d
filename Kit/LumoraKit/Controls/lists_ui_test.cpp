// The lists, forms and map on a display of the test's own (Xvfb), through GTK, with real input through XTest:
// the log-in form typed key by key, a drag on the picker, a drag on the map over lumora-contentd's tiles, and
// pictures of each for people.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cmath>

#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/lmmapview.h"
#include "Kit/LumoraKit/Controls/lmsettingsview.h"
#include "Kit/LumoraKit/Controls/lmtableview.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/testsupport/testpki.h"
#include "platform/testsupport/tlstestserver.h"
#include "platform/ui/hostedwidget.h"
#include "platform/ui/map/urltilesource.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"
#include "platform/ui/window.h"
#include "tools/contentservice/contentservice.h"
#include "tools/contentservice/maptiles.h"

using platform::ui::testing::waitUntil;

using namespace platform::ui;
using platform::ui::testing::VirtualDisplay;

namespace {

[[maybe_unused]] const bool kDrawnResources = (useDrawnKitResources(), true);

class ListsOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_display = VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
    }
    void TearDown() override {
        if (TextField::firstResponder())
            TextField::firstResponder()->resignFirstResponder();
    }
    void show(const std::shared_ptr<Window>& window) { ASSERT_TRUE(platform::ui::testing::showAndWait(window)); }
    // A point of a view, in screen pixels.
    void screenPoint(const Window& window, const View& view, Point p, int& x, int& y) {
        ASSERT_TRUE(platform::ui::testing::screenPointOf(window, view, p, x, y));
    }
    void click(const Window& window, const View& view, Point p) {
        int x = 0, y = 0;
        screenPoint(window, view, p, x, y);
        ASSERT_TRUE(m_display->click(x, y));
        Toolkit::pump(0.05);
    }
    // A drag of dy pixels in steps, a few milliseconds apart; held still at the end when hold is set.
    void drag(const Window& window, const View& view, Point from, float dx, float dy, int steps, double stepSeconds, bool hold) {
        ASSERT_TRUE(platform::ui::testing::drag(*m_display, window, view, from, dx, dy, steps, stepSeconds, hold));
    }
    VirtualDisplay* m_display = nullptr;
};

// ----- the log-in form

struct LoginRecorder : LMLoginViewDelegate {
    std::vector<std::string> calls;
    void loginUserWithUsernameAndPassword(const std::string& u, const std::string& p) override { calls.push_back("login " + u + " " + p); }
    void registerUserWithUsernamePasswordAndEmail(const std::string& u, const std::string& p, const std::string& e) override {
        calls.push_back("register " + u + " " + p + " [" + e + "]");
    }
};

TEST_F(ListsOnDisplay, LoginFormTypedThroughXTest) {
    auto window = std::make_shared<Window>();
    window->setBackgroundColor(Color::whiteColor());
    auto form = std::make_shared<LMLoginView>();
    form->setFrame(window->bounds());
    auto recorder = std::make_shared<LoginRecorder>();
    form->delegate = recorder;
    window->addSubview(form);
    form->registerKeyboardNotification();
    show(window);
    const std::string folder = platform::ui::testing::screensFolder("lists_login");
    auto hud = [&] { return form->loadingView() ? form->loadingView()->completionTextView()->text() : std::string(); };
    // A failure HUD over the form holds the touches until it fades; the test takes them away at once.
    auto removeHUDs = [&] {
        const auto subviews = form->subviews();
        for (const auto& v : subviews)
            if (std::dynamic_pointer_cast<LMHUDView>(v))
                v->removeFromSuperview();
    };
    // Fills a field by clicking it and typing, after emptying it.
    auto fill = [&](const std::shared_ptr<LMTextField>& field, const std::string& text) {
        removeHUDs();
        click(*window, *field, {20, 22});
        ASSERT_TRUE(waitUntil([&] { return TextField::firstResponder() == field.get(); }, 3));
        field->setText("");
        if (!text.empty()) {
            ASSERT_TRUE(m_display->typeText(text));
        }
        waitUntil([&] { return field->text() == text; }, 3);
    };
    struct Row {
        const char* name;
        const char *u, *p, *c, *e;
        const char* hud;
        const char* call;
    };
    const Row rows[] = {
        {"empty", "", "", "", "", "Please enter your user name and password", ""},
        {"mismatch", "alice", "secret1", "secret2", "", "The passwords that you have entered do not match - please try again.", ""},
        {"2 characters", "al", "pw", "pw", "", "The user name entered should at least be 3 characters long", ""},
        {"bad e-mail", "alice", "pw", "pw", "alice@example", "Please enter a valid email address", ""},
        {"join", "alice", "pw", "pw", "alice@example.com", "", "register alice pw [alice@example.com]"},
    };
    for (const Row& r : rows) {
        recorder->calls.clear();
        const auto hudBefore = form->loadingView();
        fill(form->usernameTextField(), r.u);
        fill(form->passwordTextField(), r.p);
        fill(form->confirmPasswordTextField(), r.c);
        fill(form->emailTextField(), r.e);
        // Return in the e-mail field submits.
        ASSERT_TRUE(m_display->pressKey("Return"));
        waitUntil([&] { return form->loadingView() != hudBefore || !recorder->calls.empty(); }, 3);
        EXPECT_EQ(form->loadingView() != hudBefore ? hud() : "", r.hud) << r.name;
        EXPECT_EQ(recorder->calls.empty() ? "" : recorder->calls.back(), r.call) << r.name;
        if (std::string(r.name) == "mismatch") {
            EXPECT_EQ(form->passwordTextField()->text(), "");
            EXPECT_EQ(form->confirmPasswordTextField()->text(), "");
        }
        if (std::string(r.name) == "bad e-mail") {
            ASSERT_TRUE(window->screenshotToPng(folder + "/join-failure.png"));
        }
    }
    // Refused keys: " @+" typed, then pasted, then a 31st character. None reaches the delegate.
    recorder->calls.clear();
    fill(form->usernameTextField(), "bob");
    auto before = form->loadingView();
    ASSERT_TRUE(m_display->typeText(" @+"));
    waitUntil([&] { return form->loadingView() != before; }, 3);
    Toolkit::pump(0.1);
    EXPECT_EQ(form->usernameTextField()->text(), "bob");
    EXPECT_EQ(hud(), "You have entered an illegal character - allowed characters are letters, numbers and .-_");
    gdk_clipboard_set_text(gdk_display_get_clipboard(gdk_display_get_default()), "x @+");
    before = form->loadingView();
    ASSERT_TRUE(m_display->pressKey("v", true));
    waitUntil([&] { return form->loadingView() != before; }, 3);
    EXPECT_EQ(form->usernameTextField()->text(), "bob");
    EXPECT_EQ(hud(), "You have entered an illegal character - allowed characters are letters, numbers and .-_");
    fill(form->usernameTextField(), std::string(30, 'n'));
    EXPECT_EQ(form->usernameTextField()->text().size(), 30u);
    before = form->loadingView();
    ASSERT_TRUE(m_display->typeText("n"));
    waitUntil([&] { return form->loadingView() != before; }, 3);
    EXPECT_EQ(form->usernameTextField()->text().size(), 30u);
    EXPECT_EQ(hud(), "You have now reached the limit allowed for your username");
    EXPECT_TRUE(recorder->calls.empty());
    gdk_clipboard_set_text(gdk_display_get_clipboard(gdk_display_get_default()), "ok");
    form->usernameTextField()->setText("bo");
    ASSERT_TRUE(m_display->pressKey("v", true));
    EXPECT_TRUE(waitUntil([&] { return form->usernameTextField()->text() == "book"; }, 3));

    // The keyboard's rule: with the e-mail field focused the form ends above the keyboard.
    click(*window, *form->emailTextField(), {20, 22});
    EXPECT_EQ(form->keyboardMinY(), 568 - kKeyboardHeight);
    EXPECT_EQ(form->formScrollView()->frame().height(), 568 - kKeyboardHeight);
    Toolkit::pump(0.5);
    ASSERT_TRUE(window->screenshotToPng(folder + "/join.png"));
    // Log-in mode, switched by a click on the switch.
    form->emailTextField()->resignFirstResponder();
    removeHUDs();
    click(*window, *form->registerSwitch(), {60, 20});
    ASSERT_TRUE(waitUntil([&] { return form->state() == 0; }, 3));
    waitUntil([&] { return form->submitFormButton()->currentTitle() == "Log In"; }, 3);
    Toolkit::pump(0.3);
    fill(form->usernameTextField(), "carol");
    fill(form->passwordTextField(), "pw");
    recorder->calls.clear();
    ASSERT_TRUE(m_display->pressKey("Return"));
    ASSERT_TRUE(waitUntil([&] { return !recorder->calls.empty(); }, 3));
    EXPECT_EQ(recorder->calls.back(), "login carol pw");
    Toolkit::pump(0.3);
    ASSERT_TRUE(window->screenshotToPng(folder + "/log-in.png"));
    form->unregisterKeyboardNotification();
}

// ----- the picker

struct PickerRows : LMTableViewDataSource, LMTableViewDelegate {
    int tableViewNumberOfSectionsInTableView(LMTableView&, TableView&) override { return 1; }
    int tableViewNumberOfRowsInSection(LMTableView&, int) override { return 30; }
    std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(LMTableView& view, const platform::ui::IndexPath& path) override {
        auto cell = std::dynamic_pointer_cast<LMTableViewCell>(view.contentTableView()->dequeueReusableCell(LMTableViewCell::cellID()));
        if (!cell)
            cell = LMTableViewCell::cell();
        auto channel = std::make_shared<LKChannel>();
        channel->name = "Channel " + std::to_string(path.row);
        cell->setChannel(channel);
        return cell;
    }
    float tableViewHeightForRowAtIndexPath(LMTableView&, const platform::ui::IndexPath&) override { return 44; }
};

TEST_F(ListsOnDisplay, PickerDraggedThroughXTest) {
    auto window = std::make_shared<Window>(Rect{0, 0, 320, 300});
    window->setBackgroundColor(Color::white(0.9f));
    auto rows = std::make_shared<PickerRows>();
    auto picker = std::make_shared<LMPickerView>(Rect{0, 50, 320, 200}, rows, rows);
    window->addSubview(picker);
    picker->reloadData();
    show(window);
    auto& table = *picker->contentTableView();
    const float startOffset = table.contentOffset().y;
    // Held still with the middle line 10 points into row 3: row 3 is chosen, nothing decelerates.
    const float into3 = 3 * 44 + 10 - 100 - startOffset;
    drag(*window, *picker, {160, 150}, 0, -into3, 12, 0.02, true);
    Toolkit::pump(0.2);
    ASSERT_TRUE(picker->selectedIndexPath());
    EXPECT_EQ(picker->selectedIndexPath()->row, 3);
    EXPECT_NEAR(table.contentOffset().y, 3 * 44 + 10 - 100, 1);
    // Held still with the middle line exactly on the border of rows 5 and 6: neither is chosen.
    const float border = 6 * 44 - 100 - table.contentOffset().y;
    drag(*window, *picker, {160, 150}, 0, -border, 12, 0.02, true);
    Toolkit::pump(0.2);
    EXPECT_EQ(table.contentOffset().y, 6 * 44 - 100);
    EXPECT_NE(picker->selectedIndexPath()->row, 6);
    const int beforeBorder = picker->selectedIndexPath()->row;
    EXPECT_TRUE(beforeBorder == 5 || beforeBorder == 3) << beforeBorder;
    // A flick: the list decelerates, and when it stops the chosen row sits centred.
    bool ended = false;
    auto previous = table.didEndDecelerating;
    table.didEndDecelerating = [&](ScrollView& s) {
        ended = true;
        previous(s);
    };
    // The X server stamps events as they arrive: on a loaded machine the last moves can reach it so late that the
    // finger reads as held still and nothing is flung, so a flick that did not start decelerating is made again.
    for (int attempt = 0; attempt < 3 && !ended && !table.isDecelerating(); ++attempt) {
        drag(*window, *picker, {160, 180}, 0, -120, 6, 0.012, false);
        Toolkit::pump(0.05);
    }
    ASSERT_TRUE(waitUntil([&] { return ended && !table.isDecelerating(); }, 10));
    ASSERT_TRUE(waitUntil(
        [&] {
            return !picker->selectedIndexPath() ||
                   std::fabs(table.contentOffset().y - (picker->selectedIndexPath()->row * 44 + 22 - 100)) < 0.01;
        },
        5));
    const int chosen = picker->selectedIndexPath()->row;
    EXPECT_GT(chosen, 6);
    EXPECT_NEAR(table.contentOffset().y, chosen * 44 + 22 - 100, 0.01);
    Toolkit::pump(0.2);
    ASSERT_TRUE(window->screenshotToPng(platform::ui::testing::screensFolder("lists_picker") + "/picker.png"));
}

// ----- the map on lumora-contentd's tiles

struct MapRecorder : LMMapViewDelegate {
    bool shouldAllowAccesoryControlForMapView(LMMapView&) override { return true; }
    void loadHappeningsForMapViewAndCancelActions(LMMapView&, bool cancel) override { cancels.push_back(cancel); }
    std::vector<bool> cancels;
};

TEST_F(ListsOnDisplay, MapOnContentServiceTiles) {
    platform::testing::TestPKI pki;
    // The service's own number of threads: the map asks for every tile in view at once, and with fewer threads
    // than tiles the connections a slow (sanitizer) build keeps alive hold the threads the other tiles wait for.
    lumora::contentservice::ServiceOptions options;
    lumora::contentservice::ContentService service(pki.serviceLeaf(), options);
    ASSERT_TRUE(service.start());
    platform::testing::ScopedHostMapping mapping(service.port());
    auto tiles = std::make_shared<URLTileSource>("https://media.lumora.test", pki.pinnedCA().der());

    LMMapView::localUserName() = [] { return std::optional<std::string>("me"); };
    auto window = std::make_shared<Window>(Rect{0, 0, 320, 400});
    auto map = std::make_shared<LMMapView>(Rect{0, 0, 320, 400});
    map->mapView()->setTileSource(tiles);
    auto recorder = std::make_shared<MapRecorder>();
    map->delegate = recorder;
    window->addSubview(map);
    map->setRegionAnimated(regionMakeWithDistance({48.1372, 11.5755}, 500, 500), false);
    show(window);
    auto nimbo = [](const std::string& id, double lat, double lon, bool subscribed, const char* owner) {
        auto n = std::make_shared<LKNimbo>();
        n->uuid = id;
        n->name = id;
        n->location = LKLocation{lat, lon};
        n->subscribed = subscribed;
        if (owner)
            n->owner = owner;
        return n;
    };
    auto mine = nimbo("My nimbo", 48.1385, 11.5740, true, "me");
    auto followed = nimbo("Followed", 48.1360, 11.5770, true, nullptr);
    auto other = nimbo("Nearby", 48.1375, 11.5785, false, nullptr);
    map->gotDBHappenings({mine, followed});
    map->gotTransientHappenings({other});
    ASSERT_TRUE(waitUntil([&] { return tiles->finishedCount() >= 4; }, 20));
    Toolkit::pump(0.5);
    EXPECT_EQ(tiles->failedCount(), 0u);
    // A tile the service does not have stays blank and the map goes on.
    std::shared_ptr<Image> missing = Image::create(1, 1, Image::Format::RGBX);
    bool answered = false;
    tiles->requestTile(1, 5, 5, [&](std::shared_ptr<Image> image) {
        missing = image;
        answered = true;
    });
    ASSERT_TRUE(waitUntil([&] { return answered; }, 10));
    EXPECT_EQ(missing, nullptr);
    map->mapView()->selectAnnotation(map->annotationFor(*followed));
    window->placeHostedWidgets();
    Toolkit::pump(1.0);
    const std::string folder = platform::ui::testing::screensFolder("lists_map");
    ASSERT_TRUE(window->screenshotToPng(folder + "/map.png"));
    // The map on the display is libshumate's, hosted at the map view's frame.
    ASSERT_NE(map->mapView()->widgetHost(), nullptr);
    auto shot = Image::loadPNG(folder + "/map.png");
    ASSERT_TRUE(shot);
    // A tile's land colour shows where no pin is; each pin shows its own colour.
    const Color land = shot->pixelAt(5, 395);
    EXPECT_GT(land.red, 0.8f);
    EXPECT_GT(land.green, 0.85f);
    std::vector<Color> pinColours;
    Point followedPin;
    for (const auto& n : {mine, followed, other}) {
        auto view = map->mapView()->viewForAnnotation(*map->annotationFor(*n));
        ASSERT_TRUE(view);
        const Point p = view->convertPointToView({12, 12}, nullptr);
        const Color pin = shot->pixelAt(static_cast<int>(p.x), static_cast<int>(p.y) - 6);
        EXPECT_LT(std::min({pin.red, pin.green, pin.blue}), 0.5f) << view->reuseIdentifier();
        pinColours.push_back(pin);
        if (n == followed)
            followedPin = p;
    }
    // Three styles: owner, followed and nearby pins differ in colour.
    for (std::size_t i = 0; i < pinColours.size(); ++i)
        for (std::size_t j = i + 1; j < pinColours.size(); ++j) {
            const Color a = pinColours[i], b = pinColours[j];
            EXPECT_GT(std::max({std::fabs(a.red - b.red), std::fabs(a.green - b.green), std::fabs(a.blue - b.blue)}), 0.2f) << i << " " << j;
        }
    ASSERT_TRUE(map->mapView()->calloutView());
    EXPECT_EQ(map->mapView()->calloutView()->titleLabel()->text(), "Followed");
    // The callout is in the picture: a white bubble above the followed pin (the tiles are tinted, their lines thin).
    int white = 0;
    for (int y = static_cast<int>(followedPin.y) - 70; y < static_cast<int>(followedPin.y) - 30; ++y)
        for (int x = static_cast<int>(followedPin.x) - 20; x < static_cast<int>(followedPin.x) + 20; ++x) {
            if (x < 0 || y < 0 || x >= 320 || y >= 400)
                continue;
            const Color c = shot->pixelAt(x, y);
            white += c.red > 0.97f && c.green > 0.97f && c.blue > 0.97f;
        }
    EXPECT_GT(white, 800) << "white pixels of 1600 above the followed pin at " << followedPin.x << "," << followedPin.y;
    // The pins stand apart, where their places are: the own one up and left of the centre.
    const Point own = map->mapView()->convertCoordinateToPointToView({48.1385, 11.5740}, nullptr);
    EXPECT_LT(own.x, 140);
    EXPECT_LT(own.y, 180);

    // A drag by hand asks the screen to cancel and reload; an animated move does not cancel.
    map->mapView()->deselectAnnotation();
    recorder->cancels.clear();
    drag(*window, *map, {60, 300}, 80, -40, 10, 0.015, false);
    ASSERT_TRUE(waitUntil([&] { return !recorder->cancels.empty(); }, 5));
    EXPECT_EQ(recorder->cancels, (std::vector<bool>{true}));
    map->setRegionAnimated({48.14, 11.58, 0.01, 0.01}, true);
    ASSERT_TRUE(waitUntil([&] { return recorder->cancels.size() == 2; }, 5));
    EXPECT_EQ(recorder->cancels.back(), false);
    // Every tile load ends before the service does (none is left holding itself at exit).
    window->setVisible(false);
    ASSERT_TRUE(waitUntil([&] { return tiles->loadingCount() == 0; }, 30));
    service.stop();
}

TEST_F(ListsOnDisplay, TilesStillLoadingWhenTheirSourceGoesAreAnsweredBlank) {
    // A map that goes away gives up the tiles it still loads: each is answered blank, once, on the run loop, long
    // before the server would answer; the loads and their connections, which hold themselves while under way, go
    // with them (a leak check sees none at exit).
    platform::testing::TestPKI pki;
    lumora::contentservice::ContentService service(pki.serviceLeaf(), lumora::contentservice::ServiceOptions{});
    ASSERT_TRUE(service.start());
    platform::testing::ScopedHostMapping mapping(service.port());
    service.stall("", 60000, 2); // the next two requests wait a minute (until the service stops)
    auto tiles = std::make_shared<URLTileSource>("https://media.lumora.test", pki.pinnedCA().der());
    std::vector<bool> blank;
    for (int x : {0, 1})
        tiles->requestTile(1, x, 0, [&blank](std::shared_ptr<Image> image) { blank.push_back(image == nullptr); });
    ASSERT_TRUE(waitUntil([&] { return !service.hasPendingStall(""); }, 20)) << "both loads reach the service";
    tiles.reset();
    EXPECT_TRUE(blank.empty()) << "answered on the run loop, not inside the source's end";
    ASSERT_TRUE(waitUntil([&] { return blank.size() == 2; }, 5));
    Toolkit::pump(0.2);
    EXPECT_EQ(blank, (std::vector<bool>{true, true}));
    service.stop();
}

// lumora-contentd's tile route: which addresses have a tile, and that a tile is the same every time.
TEST(ContentServiceTiles, Addresses) {
    using lumora::contentservice::generatedMapTileForPath;
    struct Case {
        const char* path;
        bool tile;
    };
    const Case cases[] = {{"/tiles/0/0/0.png", true},      {"/tiles/15/17437/11370.png", true}, {"/tiles/19/524287/524287.png", true},
                          {"/tiles/1/2/0.png", false},     {"/tiles/20/0/0.png", false},        {"/tiles/3/-1/2.png", false},
                          {"/tiles/a/b/c.png", false},     {"/tiles/3/1/2.jpg", false},         {"/tiles/3/1/2.png/../x", false},
                          {"/tiles/99/99999999/1.png", false}};
    for (const Case& c : cases) {
        const auto tile = generatedMapTileForPath(c.path);
        EXPECT_EQ(tile.has_value(), c.tile) << c.path;
        if (!tile)
            continue;
        auto image = Image::imageWithData(*tile);
        ASSERT_TRUE(image) << c.path;
        EXPECT_EQ(image->pixelWidth(), 256);
        EXPECT_EQ(*generatedMapTileForPath(c.path), *tile);
    }
}

} // namespace
