// The profile's My Nimbos section against the local content service, on a display of the test's own with real
// presses (XTest): an account with private and public channels and nimbos, made through the service and stored as
// the syncs store them; the privacy filter, the toolbar's items, the grid of channels then nimbos with their
// thumbnails, the map's slide, the training image, deletes of a nimbo and a channel (checked on the service and in
// the database), a refused delete, a move through the move screen, and a guest's join prompt over public content.
// PNGs in build/screens/profile/mynimbos_*.png.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Kit/LumoraKit/Controllers/Channels/testsupport/channelscreenstest.h"
#include "Kit/LumoraKit/Controllers/Content/lmmeviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/map/urltilesource.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

namespace {

using namespace platform::ui;
using platform::testing::pumpUntil;
namespace uitest = platform::ui::testing;

using GridItem = LMMeViewController::GridItem;

std::string nameOf(const GridItem& item) {
    if (const auto* nimbo = std::any_cast<std::shared_ptr<LKNimbo>>(&item))
        return (*nimbo)->name.value_or("?");
    if (const auto* channel = std::any_cast<std::shared_ptr<LKChannel>>(&item))
        return "#" + (*channel)->name.value_or("?"); // channels marked, to tell them from nimbos
    return "<none>";
}

// Keeps the grid's order, so a comparison with a vector also checks that channels come before
// nimbos.
std::vector<std::string> namesOf(const std::vector<GridItem>& items) {
    std::vector<std::string> names;
    for (const auto& item : items)
        names.push_back(nameOf(item));
    return names;
}

// A set, for lists whose order the tests do not fix. Two nimbos of one name would count once, so
// the names used within a test have to differ.
std::set<std::string> nimboNames(const std::vector<std::shared_ptr<LKNimbo>>& nimbos) {
    std::set<std::string> names;
    for (const auto& nimbo : nimbos)
        names.insert(nimbo->name.value_or("?"));
    return names;
}

// Counts how often the profile reports that it is done. The add test relies on the difference
// between 0, after the library is merely closed, and 1, after a nimbo was made.
class Owner : public LMMeViewControllerDelegate {
public:
    void meviewControllerDidFinish(LMMeViewController&) override { ++finished; }
    int finished = 0;
};

// Holds the window, the organizer and the profile for one test. A test first fills the account,
// with seedAccount() or its own calls, and then runs openMyNimbos(). An ASSERT in a helper leaves
// only that helper, so the tests look at HasFatalFailure() after these steps; otherwise they would
// go on with null members.
class MyNimbosOnDisplay : public channelstest::ChannelScreensTest {
protected:
    void SetUp() override {
        std::string error;
        m_display = uitest::VirtualDisplay::sharedWithToolkit(&error);
        // A fatal failure here skips the test body, but TearDown() still runs, which is why it
        // checks its pointers before using them.
        ASSERT_NE(m_display, nullptr) << error;
        useDrawnKitResources();
        ChannelScreensTest::SetUp();
        m_folder = uitest::screensFolder("profile");
    }
    // Takes the screens apart from the top down: the organizer is dismissed while its host and
    // window still exist, and the profile's link to the organizer is cut before either is
    // released. The base class goes last, because the profile works with its data manager.
    void TearDown() override {
        if (m_host)
            m_host->dismissViewController(false);
        if (m_profile)
            m_profile->setTabBarViewController({});
        m_tabs.reset();
        m_profileNavigation.reset();
        m_profile.reset();
        if (m_screen)
            m_screen->setVisible(false);
        m_screen.reset();
        m_host.reset();
        ChannelScreensTest::TearDown();
    }

    // A nimbo of the account's in its plain place of that privacy, stored as the next sync stores it.
    std::shared_ptr<LKNimbo> makeNimboAt(const std::string& name, LKChannelPrivacy privacy,
                                         const std::optional<LKLocation>& place) {
        // ASSERT macros need a function returning void, so a failure is recorded with ADD_FAILURE
        // and reported to the caller as null. The callers turn that into a fatal failure with
        // ASSERT_NE or ASSERT_TRUE.
        if (!run(LKActionAddNimbo::create("overlay-00000", name, "trigger-00001", place, std::nullopt, privacy, {},
                                          m_outcomes))) {
            ADD_FAILURE() << "nimbo " << name << ": " << errorText();
            return nullptr;
        }
        // The service picks the id. The nimbo is then read back under it and stored, so the
        // database holds what the service knows and not a copy built here.
        const auto* reply = resultAs<nlohmann::json>();
        return reply ? storeFromService(reply->value("nimboId", "")) : nullptr;
    }
    // Private: the channel "Attic", the nimbos "Lantern" (no place) and "Kite" (located); public: the channel
    // "Harbour walks" and the located nimbo "Fountain". The channels stored as the channel sync stores them.
    void seedAccount() {
        // Each assignment inside the macro fills the member and checks it at once; the first
        // failure ends the seeding. The tests later use these members for the ids to look up on
        // the service and in the database.
        ASSERT_NE(m_attic = makeChannel("Attic", kLKChannelPrivate), nullptr);
        ASSERT_NE(m_harbour = makeChannel("Harbour walks", kLKChannelPublic), nullptr);
        ASSERT_NE(m_lantern = makeNimboAt("Lantern", kLKChannelPrivate, std::nullopt), nullptr);
        ASSERT_NE(m_kite = makeNimboAt("Kite", kLKChannelPrivate, LKLocation{51.501, -0.142}), nullptr);
        ASSERT_NE(m_fountain = makeNimboAt("Fountain", kLKChannelPublic, LKLocation{51.508, -0.128}), nullptr);
        // Has to follow the nimbos: storing them can bring in incomplete channel rows, which this
        // call replaces with full ones.
        syncOwnChannels();
    }
    // The account's channels, its plain private and public places among them, read from the service and stored
    // (the full channel sync also fetches icons, which channels made here do not have).
    void syncOwnChannels() {
        ASSERT_TRUE(run(LMActionDownloadMyChannels::actionWithDelegate(m_outcomes))) << errorText();
        // Nothing at all for an account that owns no channel.
        const auto* channels = resultAs<std::vector<std::shared_ptr<LKChannel>>>();
        if (!channels)
            return;
        // A nimbo stored before its channel brought a row of the channel without what only the channel says.
        std::vector<std::string> ids;
        for (const auto& channel : *channels)
            ids.push_back(channel->uuid.value_or(""));
        // Removing first makes the full rows take the place of the partial ones. Only the ids just
        // read from the service are removed, so rows of other channels stay.
        m_dataManager->database()->removeChannels(ids);
        m_dataManager->database()->insertChannels(*channels);
    }

    // The profile inside the organizer, presented over a host in a window of the test's display; My Nimbos chosen
    // by a real press on the section control and its first load over.
    void openMyNimbos() {
        // The order matters: the profile goes into its navigation stack, the stack into the
        // organizer, and the organizer is presented once the host belongs to a window. Waiting for
        // the window to show comes before the first real press, which needs something on the
        // screen to hit.
        m_profile = std::make_shared<LMMeViewController>(m_dataManager);
        m_profile->setTitle("profile");
        m_profile->setDelegate(m_owner);
        m_profileNavigation = std::make_shared<NoAutorotateNavigationController>(m_profile);
        // The profile's stack is the sole page here, so it takes page 0 and appears under tab 0,
        // where the full organizer has explore. Tabs 3 and 4 have no page in this setup and must
        // not be selected.
        m_tabs = LMOrganizerTabBarViewController::create({m_profileNavigation});
        ASSERT_TRUE(m_tabs);
        m_profile->setTabBarViewController(m_tabs);
        m_screen = std::make_shared<Window>(Rect{0, 0, 320, 568});
        m_host = std::make_shared<ViewController>();
        m_screen->setRootViewController(m_host);
        m_screen->addSubview(m_host->view());
        m_host->presentViewController(m_tabs, false);
        m_tabs->selectIndexAnimated(0, false);
        ASSERT_TRUE(uitest::showAndWait(m_screen));
        ASSERT_TRUE(m_profile->isViewLoaded());
        // Lets the loads started by showing the profile finish first, so they do not mix with the
        // load that the press on the section control starts.
        settle();
        auto sections = m_profile->sectionSegmentedControl();
        // Section 1, My Nimbos, lies at the middle of the control. The wait on tabState() confirms
        // that the press arrived there.
        click(*sections, {sections->bounds().width() / 2, sections->bounds().height() / 2});
        ASSERT_TRUE(waitUntil([&] { return m_profile->tabState() == 1; }, 5));
        settle();
        ASSERT_TRUE(m_profile->loadedSections().count(1));
    }
    // Every action has reported and the slides are over.
    void settle() {
        // Both conditions are needed: the data manager may have no action running while the
        // section still counts as loading. The pump of 0.35 s afterwards outlasts the
        // quarter-second slide, and the layout brings the cells up to date for presses that
        // follow.
        EXPECT_TRUE(pumpUntil([&] { return m_dataManager->runningActionCount() == 0 && !m_profile->isLoadingSection(1); }));
        Toolkit::pump(0.35);
        m_screen->layoutIfNeeded();
    }
    // Translates a point in the view's own coordinates to the screen and presses there, so the
    // press takes the same path as a user's and lands on whatever is on top. The window is a
    // parameter because the delete alert lives in a window of its own.
    void click(const Window& window, const View& view, Point p) {
        int x = 0, y = 0;
        ASSERT_TRUE(uitest::screenPointOf(window, view, p, x, y));
        ASSERT_TRUE(m_display->click(x, y));
    }
    void click(const View& view, Point p) { click(*m_screen, view, p); }
    void clickCentre(const View& view) { click(view, {view.bounds().width() / 2, view.bounds().height() / 2}); }
    void choosePrivacy(int privacy) {
        auto filter = m_profile->filterSegmentedControl();
        // Aims at the middle of one half of the filter: in a control 200 wide, x 150 for public
        // (1) and x 50 for private (0). Choosing the privacy already shown passes the wait at
        // once.
        click(*filter, {filter->bounds().width() * (privacy == 1 ? 0.75f : 0.25f), filter->bounds().height() / 2});
        ASSERT_TRUE(waitUntil([&] { return m_profile->selectedPrivacy() == privacy; }, 5));
        m_screen->layoutIfNeeded();
    }
    // The grid's cell showing the named element.
    std::shared_ptr<LMGridViewCell> cellNamed(const std::string& name) {
        // Laid out first, so that the visible cells belong to the current content. The position in
        // gridContent() serves as the item number in section 0. Channels are found with or without
        // their "#", and the first match wins, so a channel and a nimbo of one name cannot be told
        // apart here.
        m_screen->layoutIfNeeded();
        const auto& content = m_profile->gridContent();
        for (std::size_t i = 0; i < content.size(); ++i)
            if (nameOf(content[i]) == name || nameOf(content[i]) == "#" + name)
                return std::dynamic_pointer_cast<LMGridViewCell>(
                    m_profile->nimbosGridView()->visibleCellAt({0, static_cast<int>(i)}));
        return nullptr;
    }
    void enterEditMode() {
        clickCentre(*m_profile->myNimbosToolbar()->editModeButton());
        // The press is handled later by the run loop, so the mode has to be waited for; the layout
        // then gives the cells their edit buttons before a test presses one.
        ASSERT_TRUE(waitUntil([&] { return m_profile->myNimbosToolbar()->inEditMode(); }, 5));
        m_screen->layoutIfNeeded();
    }
    // The delete alert's button at index (0 Cancel, 1 OK), pressed for real.
    void answerDeleteAlert(int index) {
        // The caller must have waited for the alert already. The press goes to the alert's own
        // window, and the wait for the profile to let go of the alert shows that the answer was
        // taken, so a test can look at its effects right after.
        auto alert = m_profile->deleteAlertView();
        ASSERT_TRUE(alert);
        ASSERT_TRUE(alert->isVisible());
        auto button = alert->controller()->alert()->actionButtons().at(static_cast<std::size_t>(index));
        click(*alert->alertWindow(), *button, {button->bounds().width() / 2, button->bounds().height() / 2});
        ASSERT_TRUE(waitUntil([&] { return m_profile->deleteAlertView() == nullptr; }, 5));
    }
    // Matches a part of the path anywhere in it and counts since the log was last cleared. Tests
    // that expect an exact number clear the log first, or rely on nothing earlier having sent such
    // a request.
    std::size_t requestsContaining(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& request : content().requestLog())
            if (request.path.find(part) != std::string::npos)
                ++n;
        return n;
    }
    void png(const std::string& name) {
        m_screen->layoutIfNeeded();
        // Gives pending drawing and short animations time to end, so the picture shows the resting
        // screen.
        Toolkit::pump(0.3);
        EXPECT_TRUE(m_screen->screenshotToPng(m_folder + "/mynimbos_" + name + ".png"));
    }

    // Borrowed from the toolkit's shared display, not owned, so TearDown() leaves it alone.
    uitest::VirtualDisplay* m_display = nullptr;
    std::string m_folder;
    std::shared_ptr<Owner> m_owner = std::make_shared<Owner>();
    std::shared_ptr<LMMeViewController> m_profile;
    std::shared_ptr<NoAutorotateNavigationController> m_profileNavigation;
    std::shared_ptr<LMOrganizerTabBarViewController> m_tabs;
    std::shared_ptr<Window> m_screen;
    std::shared_ptr<ViewController> m_host;
    // Filled by seedAccount() and null in the tests that build their own account.
    std::shared_ptr<LKChannel> m_attic, m_harbour;
    std::shared_ptr<LKNimbo> m_lantern, m_kite, m_fountain;
};

// Walks the section as an owner would: the private list, the public list, a repeated load that
// must leave the grid alone, and a tap on a channel. The two privacies share one grid and one
// toolbar, so what is checked after the switch is that the content and the title change while the
// items stay.
TEST_F(MyNimbosOnDisplay, PrivacyFilterShowsChannelsThenNimbosOfOnePrivacyWithTheirThumbnails) {
    seedAccount();
    ASSERT_FALSE(HasFatalFailure());
    openMyNimbos();
    ASSERT_FALSE(HasFatalFailure());
    auto toolbar = m_profile->myNimbosToolbar();
    EXPECT_EQ(toolbar->title(), "My Private Nimbos");
    EXPECT_EQ(toolbar->items(), (std::vector<int>{1, 0, 2})) << "add, map (some nimbo is located), edit";
    // The plain private and public places are channels of the account, but never grid elements.
    for (const auto* list : {&m_profile->myPrivateChannels(), &m_profile->myPublicChannels()})
        for (const auto& channel : *list)
            EXPECT_FALSE(channel->defaultChannel) << channel->name.value_or("?");
    // The channel's place at the front is checked by position; the two nimbos behind it are
    // compared as a set, since their order is not part of the rule.
    auto shown = namesOf(m_profile->gridContent());
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], "#Attic");
    EXPECT_EQ(std::set<std::string>(shown.begin() + 1, shown.end()), (std::set<std::string>{"Lantern", "Kite"}));
    EXPECT_TRUE(std::dynamic_pointer_cast<LMChannelGridViewCell>(cellNamed("Attic")));
    ASSERT_TRUE(std::dynamic_pointer_cast<LMNimboGridViewCell>(cellNamed("Kite")));
    EXPECT_FALSE(m_profile->nimbosGridView()->isHidden());
    EXPECT_TRUE(m_profile->subscribedChannelsIndicator()->isHidden());
    // The nimbos came without pictures: their triggers' thumbnails were fetched and shown.
    EXPECT_GE(requestsContaining("getThumbnail"), 1u);
    for (const auto& nimbo : m_profile->myPrivateNimbos())
        EXPECT_TRUE(nimbo->thumbnail()) << nimbo->name.value_or("?");
    EXPECT_TRUE(m_profile->blockFeatureView()->isHidden());
    png("private");

    choosePrivacy(1);
    EXPECT_EQ(toolbar->title(), "My Public Nimbos");
    EXPECT_EQ(namesOf(m_profile->gridContent()), (std::vector<std::string>{"#Harbour walks", "Fountain"}));
    EXPECT_EQ(toolbar->items(), (std::vector<int>{1, 0, 2})) << "the items do not follow the privacy";
    EXPECT_TRUE(m_profile->blockFeatureView()->isHidden()) << "a registered user sees public content";
    ASSERT_TRUE(std::dynamic_pointer_cast<LMNimboGridViewCell>(cellNamed("Fountain")));
    png("public");

    // The same lists read again (same ids, same revisions, same follow state) leave the grid as it was; a
    // thumbnail result always rebuilds it.
    const auto* held = m_profile->gridContent().data();
    m_profile->getMyNimbos();
    m_profile->getMyChannels();
    settle();
    EXPECT_EQ(m_profile->gridContent().data(), held);
    // An empty result is enough to force the rebuild, which shows that it does not depend on a
    // picture having arrived.
    m_profile->didGetWorldsThumbnails(1, std::map<std::string, std::any>{});
    EXPECT_NE(m_profile->gridContent().data(), held);
    EXPECT_EQ(namesOf(m_profile->gridContent()), (std::vector<std::string>{"#Harbour walks", "Fountain"}));

    // Tapping a channel opens its page on the profile's stack.
    auto harbour = cellNamed("Harbour walks");
    ASSERT_TRUE(harbour);
    clickCentre(*harbour);
    ASSERT_TRUE(waitUntil([&] { return m_profileNavigation->topViewController() != m_profile; }, 5));
    auto page = std::dynamic_pointer_cast<LMChannelDetailsViewController>(m_profileNavigation->topViewController());
    ASSERT_TRUE(page);
    // Compares pointers: the page must get the very object in the profile's list, not an equal
    // copy.
    EXPECT_EQ(page->channel(), m_profile->myPublicChannels().front());
    m_profileNavigation->popViewController(false);
}

// Grows one account step by step with the screen open and checks the toolbar and the empty state
// after each step. The selected privacy stays private throughout, so the public nimbos show which
// rules look beyond the visible list.
TEST_F(MyNimbosOnDisplay, ToolbarItemsAndTheEmptyGridFollowTheContent) {
    // Cases chosen beforehand; each adds to the account of the one before.
    struct Case {
        const char* name;
        std::function<void()> add;
        // The toolbar's item numbers in display order: 1 is add, 0 the map and 2 edit.
        std::vector<int> items;
        bool gridShown;    // in the private privacy
    };
    // The order is part of the test. "Cellar" is what keeps the private grid shown in the last
    // three cases, while "Bench" and "Statue" are public. Item 0 appears with "Statue" alone,
    // since "Bench" has no place, although neither can be seen in the private grid.
    const std::vector<Case> cases{
        {"nothing at all: add alone, no grid", [] {}, {1}, false},
        {"a private channel: edit too", [&] { ASSERT_TRUE(makeChannel("Cellar", kLKChannelPrivate)); }, {1, 2}, true},
        {"a public nimbo without a place: no map",
         [&] { ASSERT_TRUE(makeNimboAt("Bench", kLKChannelPublic, std::nullopt)); }, {1, 2}, true},
        {"a located public nimbo: the map, whichever privacy is shown",
         [&] { ASSERT_TRUE(makeNimboAt("Statue", kLKChannelPublic, LKLocation{48.85, 2.35})); }, {1, 0, 2}, true},
    };
    // Opened before anything is added, so the first case meets a really empty account, and the
    // later ones change a screen already in use.
    openMyNimbos();
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.add();
        syncOwnChannels();
        // The additions go to the service and the database behind the profile's back, so both
        // lists have to be read again before the toolbar can follow.
        m_profile->getMyNimbos();
        m_profile->getMyChannels();
        settle();
        EXPECT_EQ(m_profile->selectedPrivacy(), 0);
        EXPECT_EQ(m_profile->myNimbosToolbar()->items(), c.items);
        EXPECT_EQ(!m_profile->nimbosGridView()->isHidden(), c.gridShown);
        // The map view is hidden together with the grid, and the text indicator is the opposite of
        // both: shown exactly when there is nothing to list.
        EXPECT_EQ(!m_profile->mapView()->isHidden(), c.gridShown);
        EXPECT_EQ(m_profile->subscribedChannelsIndicator()->isHidden(), c.gridShown);
        if (!c.gridShown) {
            EXPECT_EQ(m_profile->subscribedChannelsIndicator()->text(), "No Nimbos");
            png("empty");
        }
    }
}

// Whether new content replaces what the grid shows: cases chosen beforehand.
TEST(MyNimbosGrid, ReloadRule) {
    // The name repeats the id, so two elements differ only by what a case varies. Each call makes
    // a new object; a result of "no reload" therefore cannot come from comparing pointers.
    auto nimbo = [](const char* id, std::optional<std::string> rev) {
        auto n = LKNimbo::nimboWithNameAndId(id, id);
        n->revisionId = std::move(rev);
        return GridItem(n);
    };
    // Channels have one more thing to compare than nimbos, the follow state, as a change of it may
    // come without a new revision.
    auto channel = [](const char* id, const char* rev, bool followed) {
        auto c = LKChannel::channelWithNameAndId(std::string(id), std::string(id));
        c->revId = rev;
        c->subscribed = followed;
        return GridItem(c);
    };
    auto anonymous = [] { return GridItem(std::make_shared<LKNimbo>()); };
    struct Case {
        const char* name;
        std::vector<GridItem> now, fresh;
        bool reload;
    };
    // Each row gives the shown list, then the new one. Order, length, kind, revision and follow
    // state each force a reload on their own. Missing values are treated in two ways: two absent
    // revisions count as equal, but two absent ids do not, since nothing then proves that the
    // elements are the same.
    const std::vector<Case> cases{
        {"both empty", {}, {}, false},
        {"first content", {}, {nimbo("a", "1")}, true},
        {"same ids and revisions", {channel("c", "1", false), nimbo("a", "1")}, {channel("c", "1", false), nimbo("a", "1")}, false},
        {"same ids, other order", {nimbo("a", "1"), nimbo("b", "1")}, {nimbo("b", "1"), nimbo("a", "1")}, true},
        {"one more", {nimbo("a", "1")}, {nimbo("a", "1"), nimbo("b", "1")}, true},
        {"one fewer", {nimbo("a", "1"), nimbo("b", "1")}, {nimbo("a", "1")}, true},
        {"a nimbo's revision", {nimbo("a", "1")}, {nimbo("a", "2")}, true},
        {"a channel's revision", {channel("c", "1", false)}, {channel("c", "2", false)}, true},
        {"a channel's follow state", {channel("c", "1", false)}, {channel("c", "1", true)}, true},
        {"a nimbo and a channel of one id", {nimbo("c", "1")}, {channel("c", "1", false)}, true},
        {"elements without ids are never the same", {anonymous()}, {anonymous()}, true},
        {"no revision on either side", {nimbo("a", std::nullopt)}, {nimbo("a", std::nullopt)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The function takes the fresh list first, the reverse of the order in the table.
        EXPECT_EQ(LMMeViewController::needGridReloadForNewContentExistingContent(c.fresh, c.now), c.reload);
    }
}

// Checks the slide on a clock the test moves by hand, then the pins on real time, then the way
// back by hand again. Frames are read right after the press, because the views' model frames take
// their final values at once while the slide is still being drawn.
TEST_F(MyNimbosOnDisplay, MapSlidesInOverAQuarterSecondWithTheLocatedNimbosOfThePrivacy) {
    seedAccount();
    ASSERT_FALSE(HasFatalFailure());
    openMyNimbos();
    ASSERT_FALSE(HasFatalFailure());
    auto grid = m_profile->nimbosGridView();
    auto map = m_profile->mapView();
    auto toolbar = m_profile->myNimbosToolbar();
    // Kept to compare with twice: while sliding, the grid goes one view width to the left (from x
    // 0 to -320 in a 320-wide view), and after the way back it must have exactly this frame again.
    const Rect listGrid = grid->frame();
    const float w = m_profile->view()->bounds().width();
    // Set before the map comes in, so its tiles are loaded through a source the test can watch;
    // the wait near the end reads its counters.
    auto tiles = std::make_shared<URLTileSource>("https://media.lumora.test", pki().pinnedCA().der());
    map->mapView()->setTileSource(tiles);

    // Held in an optional so the manual clock can be put in and taken out within one test. It
    // starts at the current time, so the change itself makes no animation jump.
    std::optional<platform::testing::ManualClockScope> clock;
    clock.emplace(platform::Clock::currentTime());
    // Moving the clock alone changes nothing: the one turn of the run loop lets the animations see
    // the new time and lets a finished slide do its closing work.
    auto step = [&](double seconds) {
        clock->clock().advance(seconds);
        platform::RunLoop::main()->runOnce(0);
    };
    clickCentre(*toolbar->mapModeButton());
    ASSERT_TRUE(waitUntil([&] { return m_profile->mapMode(); }, 5));
    EXPECT_TRUE(m_profile->animationInProgress());
    EXPECT_FALSE(toolbar->editModeEnabled()) << "no editing on the map";
    EXPECT_EQ(map->superview(), m_profile->contentView().get());
    EXPECT_FLOAT_EQ(map->frame().x(), 0) << "the model frame is the slid one";
    EXPECT_FLOAT_EQ(map->frame().y(), listGrid.y());
    EXPECT_FLOAT_EQ(map->frame().width(), w);
    EXPECT_FLOAT_EQ(grid->frame().x(), listGrid.x() - w);
    // A second press while it slides changes nothing. (Pressed in code: a real click could reach the toolbar
    // after the slide on a loaded machine.)
    m_profile->mapButtonPressedInMyNimbosToolbar(*toolbar);
    EXPECT_TRUE(m_profile->mapMode());
    EXPECT_EQ(map->superview(), m_profile->contentView().get());
    // 0.24 s and then 0.02 s more, 0.26 s in total, bracket the quarter second closely from both
    // sides.
    step(0.24);
    EXPECT_TRUE(m_profile->animationInProgress()) << "over before 0.25 s";
    step(0.02);
    ASSERT_FALSE(m_profile->animationInProgress()) << "still sliding after 0.25 s";
    // The grid leaves the view tree only when the slide is over; until then both views have to be
    // there to be seen moving.
    EXPECT_EQ(grid->superview(), nullptr);
    // The map keeps its nimbos in two sets, persisted and transient. Which of them a nimbo is in
    // does not matter here, so they are merged.
    auto pinned = [&] {
        std::set<std::string> names;
        for (const auto* set : {&map->persistedHappeningsSet(), &map->transientHappeningsSet()})
            for (const auto& nimbo : *set)
                names.insert(nimbo->name.value_or("?"));
        return names;
    };
    EXPECT_EQ(pinned(), std::set<std::string>{"Kite"});
    // A tap where the grid was does nothing on the map.
    m_profile->collectionViewDidSelectItemAtIndexPath(*grid, {0, 1});
    EXPECT_EQ(m_profile->selectedNimbo(), nullptr);
    // Back to real time before the filter press and the tile loads, which take as long as they
    // take.
    clock.reset();
    choosePrivacy(1);
    EXPECT_EQ(pinned(), std::set<std::string>{"Fountain"});
    // At least one finished tile is required, as a loading count of zero alone would also be true
    // before the first request.
    EXPECT_TRUE(waitUntil([&] { return tiles->finishedCount() > 0 && tiles->loadingCount() == 0; }, 20));
    png("map");

    // Back: the grid slides in again, the map goes.
    clock.emplace(platform::Clock::currentTime());
    clickCentre(*toolbar->mapModeButton());
    ASSERT_TRUE(waitUntil([&] { return !m_profile->mapMode(); }, 5));
    EXPECT_EQ(grid->superview(), m_profile->contentView().get());
    // One step past the end is enough on the way back, since the bounds of the duration were
    // checked on the way in.
    step(0.26);
    EXPECT_FALSE(m_profile->animationInProgress());
    EXPECT_EQ(map->superview(), nullptr);
    EXPECT_EQ(grid->frame(), listGrid);
    EXPECT_TRUE(toolbar->editModeEnabled());
    clock.reset();
}

// Follows the training image through a first look, a second look and edit mode. The overlay view
// is the same object both times; what must not happen twice is the download.
TEST_F(MyNimbosOnDisplay, TheTrainingImageIsFetchedOnceAndBlocksTheMap) {
    seedAccount();
    ASSERT_FALSE(HasFatalFailure());
    openMyNimbos();
    ASSERT_FALSE(HasFatalFailure());
    // Cleared so the counts below cover this test's taps and nothing that opening the section
    // sent.
    content().clearRequestLog();
    auto kite = cellNamed("Kite");
    ASSERT_TRUE(kite);
    clickCentre(*kite);
    ASSERT_TRUE(waitUntil([&] { return m_profile->selectedNimbo() != nullptr; }, 5));
    auto overlay = m_profile->nimboTrainingImageView();
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->superview(), m_profile->view().get());
    EXPECT_FALSE(m_profile->helpButton()->isEnabled());
    // The profile drops its action when the reply has been handled, so an empty pointer marks the
    // end of the download.
    ASSERT_TRUE(pumpUntil([&] { return !m_profile->getTrainingImageAction(); }));
    ASSERT_TRUE(m_profile->selectedNimbo()->trainingImage);
    EXPECT_EQ(overlay->image(), m_profile->selectedNimbo()->trainingImage);
    EXPECT_FALSE(overlay->activityIndicator()->isAnimating());
    EXPECT_EQ(requestsContaining("getTrainingImage"), 1u);
    // The map button does nothing while the picture shows.
    m_profile->mapButtonPressedInMyNimbosToolbar(*m_profile->myNimbosToolbar());
    EXPECT_FALSE(m_profile->mapMode());
    EXPECT_FALSE(m_profile->animationInProgress());
    png("training_image");
    clickCentre(*overlay->imageView());
    ASSERT_TRUE(waitUntil([&] { return m_profile->selectedNimbo() == nullptr; }, 5));
    EXPECT_EQ(overlay->superview(), nullptr);
    EXPECT_TRUE(m_profile->helpButton()->isEnabled());

    // Again: the kept picture at once, no download.
    clickCentre(*kite);
    ASSERT_TRUE(waitUntil([&] { return m_profile->selectedNimbo() != nullptr; }, 5));
    // Checked straight after the tap: no action means that the picture came from the nimbo itself.
    EXPECT_FALSE(m_profile->getTrainingImageAction());
    EXPECT_EQ(overlay->image(), m_profile->selectedNimbo()->trainingImage);
    // Leaves time for a wrongly started request to reach the log; without the pause the count
    // could be read too early and still be 1.
    Toolkit::pump(0.3);
    EXPECT_EQ(requestsContaining("getTrainingImage"), 1u);
    clickCentre(*overlay->imageView());
    ASSERT_TRUE(waitUntil([&] { return m_profile->selectedNimbo() == nullptr; }, 5));

    // In edit mode a tap shows nothing.
    enterEditMode();
    // Called in code with item 1, again a nimbo behind the channel "Attic", so the refusal comes
    // from the edit mode and not from the kind of element.
    m_profile->collectionViewDidSelectItemAtIndexPath(*m_profile->nimbosGridView(), {0, 1});
    EXPECT_EQ(m_profile->selectedNimbo(), nullptr);
}

// Goes through four answers in one session: a cancelled delete, a nimbo deleted, a channel deleted
// and a delete the service refuses. Each part starts from the content the one before left, so they
// cannot be reordered. Success is checked in three places: the service, the database and the
// profile's own lists.
TEST_F(MyNimbosOnDisplay, DeleteAsksFirstThenGoesOnTheServiceAndInTheDatabase) {
    seedAccount();
    ASSERT_FALSE(HasFatalFailure());
    openMyNimbos();
    ASSERT_FALSE(HasFatalFailure());
    enterEditMode();
    auto lantern = cellNamed("Lantern");
    ASSERT_TRUE(lantern);
    EXPECT_TRUE(lantern->editMode());

    // Cancel changes nothing.
    content().clearRequestLog();
    clickCentre(*lantern->deleteButton());
    ASSERT_TRUE(waitUntil([&] { return m_profile->deleteAlertView() != nullptr; }, 5));
    auto alert = m_profile->deleteAlertView();
    EXPECT_EQ(alert->title(), "Edit Nimbo");
    EXPECT_EQ(alert->message(), "You are about to delete this Nimbo");
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Cancel", "OK"}));
    Toolkit::pump(0.3);
    EXPECT_TRUE(alert->alertWindow()->screenshotToPng(m_folder + "/mynimbos_delete_alert.png"));
    answerDeleteAlert(0);
    // A request sent by mistake gets time to show up before the log is read.
    Toolkit::pump(0.3);
    EXPECT_FALSE(m_profile->deleteNimboOrChannelAction());
    EXPECT_EQ(requestsTo("/nimbo/remove"), 0u);
    EXPECT_EQ(nimboNames(m_profile->myPrivateNimbos()), (std::set<std::string>{"Lantern", "Kite"}));

    // OK deletes it: the HUD names it, the service and the database lose it, the grid follows. While the service
    // takes its time, another delete button starts nothing: the running delete keeps its object and its HUD.
    content().stall("/nimbo/remove", 1500);
    clickCentre(*lantern->deleteButton());
    ASSERT_TRUE(waitUntil([&] { return m_profile->deleteAlertView() != nullptr; }, 5));
    answerDeleteAlert(1);
    ASSERT_TRUE(m_profile->loadingView());
    // A pointer of the test's own, so the texts and the disappearance are checked on this very
    // HUD, whatever the profile shows later.
    const auto hud = m_profile->loadingView();
    EXPECT_EQ(hud->textView()->text(), "Deleting Lantern");
    ASSERT_TRUE(m_profile->deleteNimboOrChannelAction());
    auto kite = cellNamed("Kite");
    ASSERT_TRUE(kite);
    // The handler is called directly, past any view that might cover the cell. No alert may come
    // up, and the single request counted below shows that no second delete was sent.
    m_profile->deleteButtonPressedInGridViewCell(*kite);
    EXPECT_EQ(m_profile->deleteAlertView(), nullptr);
    // Covers the delete and also the reading of the lists that a success starts, so the grid can
    // be checked next.
    settle();
    EXPECT_EQ(hud->completionTextView()->text(), "Deleted Lantern");
    EXPECT_EQ(requestsTo("/nimbo/remove"), 1u);
    EXPECT_EQ(serviceNimbo(*m_lantern->uuid), nullptr);
    EXPECT_EQ(storedNimbo(*m_lantern->uuid), nullptr);
    EXPECT_EQ(nimboNames(m_profile->myPrivateNimbos()), std::set<std::string>{"Kite"});
    EXPECT_EQ(namesOf(m_profile->gridContent()), (std::vector<std::string>{"#Attic", "Kite"}));
    // The next press waits for the HUD to leave the screen, so that it reaches the cell.
    ASSERT_TRUE(waitUntil([&] { return hud->superview() == nullptr; }, 10));

    // A channel: its own texts; the channel list is read again.
    auto attic = cellNamed("Attic");
    ASSERT_TRUE(attic);
    EXPECT_TRUE(attic->editMode());
    clickCentre(*attic->deleteButton());
    ASSERT_TRUE(waitUntil([&] { return m_profile->deleteAlertView() != nullptr; }, 5));
    EXPECT_EQ(m_profile->deleteAlertView()->title(), "Edit Channel");
    EXPECT_EQ(m_profile->deleteAlertView()->message(), "You are about to delete this Channel");
    answerDeleteAlert(1);
    EXPECT_EQ(m_profile->loadingView()->textView()->text(), "Deleting Attic");
    settle();
    EXPECT_EQ(m_profile->loadingView()->completionTextView()->text(), "Deleted Attic");
    EXPECT_EQ(requestsContaining("channels/remove"), 1u);
    EXPECT_EQ(serviceChannel(*m_attic->uuid), nullptr);
    EXPECT_EQ(storedChannel(*m_attic->uuid), nullptr);
    EXPECT_TRUE(m_profile->myPrivateChannels().empty());
    EXPECT_EQ(namesOf(m_profile->gridContent()), (std::vector<std::string>{"Kite"}));
    png("deleted");
    ASSERT_TRUE(waitUntil([&] { return m_profile->loadingView()->superview() == nullptr; }, 10));

    // A nimbo the service does not hold: refused there, kept here, the lists not read again.
    auto place = m_dataManager->database()->selectIdForDefaultChannelWithPrivacy(kLKChannelPrivate);
    ASSERT_TRUE(place);
    // Random digits in the id keep it from matching something the service does hold.
    auto ghost = LKNimbo::nimboWithNameAndId(std::string("Ghost"), "nimbo-ghost-" + lumora::contentservice::randomHex(4));
    ghost->channelId = place;
    ghost->owner = m_userName;
    ghost->triggerId = m_kite->triggerId;
    ghost->linkIds = {"link-" + *ghost->uuid};
    // Written to the database alone. The profile lists it from there, but the service has not
    // heard of it and has to refuse the delete.
    m_dataManager->database()->replaceNimbos({ghost});
    m_profile->getMyNimbos();
    settle();
    ASSERT_EQ(nimboNames(m_profile->myPrivateNimbos()), (std::set<std::string>{"Kite", "Ghost"}));
    auto ghostCell = cellNamed("Ghost");
    ASSERT_TRUE(ghostCell);
    clickCentre(*ghostCell->deleteButton());
    ASSERT_TRUE(waitUntil([&] { return m_profile->deleteAlertView() != nullptr; }, 5));
    answerDeleteAlert(1);
    ASSERT_TRUE(m_profile->deleteNimboOrChannelAction());
    // Waits for the delete action itself rather than with settle(), which would also wait out a
    // new read of the lists and so hide the one that must not happen.
    ASSERT_TRUE(pumpUntil([&] { return !m_profile->deleteNimboOrChannelAction(); }));
    EXPECT_EQ(m_profile->loadingView()->completionTextView()->text(), "Couldn't delete Ghost");
    EXPECT_FALSE(m_profile->getMyPrivateNimbosAction()) << "a failed delete reads nothing again";
    EXPECT_NE(storedNimbo(*ghost->uuid), nullptr);
    EXPECT_EQ(nimboNames(m_profile->myPrivateNimbos()), (std::set<std::string>{"Kite", "Ghost"}));
}

// Moves a private nimbo to the public side through the real move screen and compares four views of
// the result: the request count, the service, the database and the profile's lists.
TEST_F(MyNimbosOnDisplay, MoveGoesThroughTheMoveScreenAndTheListsFollow) {
    seedAccount();
    ASSERT_FALSE(HasFatalFailure());
    openMyNimbos();
    ASSERT_FALSE(HasFatalFailure());
    enterEditMode();
    auto lantern = std::dynamic_pointer_cast<LMNimboGridViewCell>(cellNamed("Lantern"));
    ASSERT_TRUE(lantern);
    ASSERT_FALSE(lantern->moveButton()->isHidden());
    clickCentre(*lantern->moveButton());
    ASSERT_TRUE(waitUntil([&] { return m_profileNavigation->topViewController() != m_profile; }, 5));
    auto move = std::dynamic_pointer_cast<LMMoveNimboViewController>(m_profileNavigation->topViewController());
    ASSERT_TRUE(move);
    EXPECT_EQ(move->nimbo(), lantern->nimbo());
    EXPECT_EQ(move->channelPrivacy(), 0);
    // The move screen reads the account's channels when it opens; the test goes on when that
    // action is gone, so the layout no longer changes under the presses.
    ASSERT_TRUE(pumpUntil([&] { return !move->getMyChannelsAction(); }));
    Toolkit::pump(0.3);
    m_screen->layoutIfNeeded();

    // Public, no channel, Finish: the nimbo goes to the account's public place.
    auto control = move->privacySegmentedControl();
    // Three quarters across is the middle of the public half, as with the profile's own filter.
    click(*control, {control->bounds().width() * 0.75f, control->bounds().height() / 2});
    ASSERT_TRUE(waitUntil([&] { return move->channelPrivacy() == 1; }, 5));
    Toolkit::pump(0.3);
    png("move");
    content().clearRequestLog();
    clickCentre(*move->finishButton());
    // The move screen leaves the stack on its own after the move, so the return of the profile is
    // the sign of success. The longer limit allows for the service's work.
    ASSERT_TRUE(waitUntil([&] { return m_profileNavigation->topViewController() == m_profile; }, 30));
    settle();
    EXPECT_EQ(requestsTo("/nimbo/move"), 1u);
    // Read from the database at run time, since the id of the public place belongs to the account
    // and is not known to the test.
    const auto publicPlace = m_dataManager->database()->selectIdForDefaultChannelWithPrivacy(kLKChannelPublic);
    ASSERT_TRUE(publicPlace);
    EXPECT_EQ(servedChannelOf(*m_lantern->uuid), *publicPlace);
    EXPECT_EQ(storedChannelOf(*m_lantern->uuid), *publicPlace);
    EXPECT_EQ(nimboNames(m_profile->myPrivateNimbos()), std::set<std::string>{"Kite"});
    EXPECT_EQ(nimboNames(m_profile->myPublicNimbos()), (std::set<std::string>{"Fountain", "Lantern"}));
    // The privacy chosen on the move screen does not touch the profile's filter: the grid is still
    // private and has merely lost "Lantern". The public list has to be chosen to see it arrive.
    EXPECT_EQ(namesOf(m_profile->gridContent()), (std::vector<std::string>{"#Attic", "Kite"}));
    choosePrivacy(1);
    auto shown = namesOf(m_profile->gridContent());
    EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()),
              (std::set<std::string>{"#Harbour walks", "Fountain", "Lantern"}));
    png("moved");
}

// Opens the create sheet from the public list and follows its three buttons. Public is chosen
// first because private is the starting value, so a screen that ignored the filter would be
// noticed.
TEST_F(MyNimbosOnDisplay, AddOffersANimboOrAChannelOfTheShownPrivacy) {
    seedAccount();
    ASSERT_FALSE(HasFatalFailure());
    openMyNimbos();
    ASSERT_FALSE(HasFatalFailure());
    choosePrivacy(1);
    auto toolbar = m_profile->myNimbosToolbar();
    // Returns a value, so it has to use EXPECT; a sheet that does not come up is returned as null.
    auto openSheet = [&] {
        clickCentre(*toolbar->addButton());
        EXPECT_TRUE(waitUntil([&] { return m_profile->createActionSheet() != nullptr; }, 5));
        m_screen->layoutIfNeeded();
        return m_profile->createActionSheet();
    };
    // Finds the button by its title, not its position, and records a failure for a missing one
    // instead of quietly pressing nothing.
    auto choose = [&](const std::shared_ptr<AlertController>& sheet, const std::string& title) {
        for (const auto& button : sheet->actionButtons())
            if (button->currentTitle() == title) {
                clickCentre(*button);
                return;
            }
        ADD_FAILURE() << "no " << title;
    };
    // The screens come up inside a navigation controller, so its top is the one of interest. Null
    // while nothing is presented, which makes it fit for waiting.
    auto presented = [&] {
        auto navigation = std::dynamic_pointer_cast<NavigationController>(m_tabs->presentedViewController());
        return navigation ? navigation->topViewController() : nullptr;
    };

    // The sheet: "Create" with Nimbo, Channel and Cancel; Cancel starts nothing.
    auto sheet = openSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->title(), "Create");
    std::vector<std::string> titles;
    for (const auto& button : sheet->actionButtons())
        titles.push_back(button->currentTitle());
    EXPECT_EQ(titles, (std::vector<std::string>{"Nimbo", "Channel", "Cancel"}));
    png("create_sheet");
    choose(sheet, "Cancel");
    ASSERT_TRUE(waitUntil([&] { return m_profile->createActionSheet() == nullptr; }, 5));
    EXPECT_EQ(m_tabs->presentedViewController(), nullptr);

    // Channel: the create-channel screen of the shown privacy, over the organizer; the made channel joins the list.
    choose(openSheet(), "Channel");
    ASSERT_TRUE(waitUntil([&] { return presented() != nullptr; }, 5));
    auto create = std::dynamic_pointer_cast<LMCreateChannelViewController>(presented());
    ASSERT_TRUE(create);
    EXPECT_EQ(create->privacy(), 1);
    Toolkit::pump(0.3);
    clickCentre(*create->nameTextView());
    ASSERT_TRUE(waitUntil([&] { return TextField::firstResponder() == create->nameTextView().get(); }, 5));
    // Key events go to the field that has the focus, so typing before the field is first responder
    // would lose letters.
    ASSERT_TRUE(m_display->typeText("Sea views"));
    ASSERT_TRUE(waitUntil([&] { return create->nameTextView()->text() == "Sea views"; }, 5));
    // A tap on the dismissal view over the screen ends the editing.
    clickCentre(*create->keyboardDismissalView());
    ASSERT_TRUE(waitUntil([&] { return TextField::firstResponder() == nullptr; }, 5));
    Toolkit::pump(0.2);
    png("create_channel");
    clickCentre(*create->finishButton());
    // Shows first that the press on Finish was taken; a later timeout then points to the creation
    // itself, and the HUD's text is added to the message.
    ASSERT_TRUE(waitUntil([&] { return create->createChannelAction() != nullptr; }, 5));
    ASSERT_TRUE(waitUntil([&] { return m_tabs->presentedViewController() == nullptr; }, 30))
        << (create->hudView() ? create->hudView()->completionTextView()->text() : "no HUD");
    settle();
    std::vector<std::string> channels;
    for (const auto& channel : m_profile->myPublicChannels())
        channels.push_back(channel->name.value_or("?"));
    EXPECT_EQ(channels, (std::vector<std::string>{"Harbour walks", "Sea views"}));
    // Two channels and the nimbo "Fountain".
    EXPECT_EQ(namesOf(m_profile->gridContent()).size(), 3u);

    // Nimbo: the overlay library with the shown privacy; closing it only dismisses it, a made nimbo also ends the
    // organizer.
    choose(openSheet(), "Nimbo");
    ASSERT_TRUE(waitUntil([&] { return presented() != nullptr; }, 5));
    auto library = std::dynamic_pointer_cast<LMAccessoriesViewController>(presented());
    ASSERT_TRUE(library);
    EXPECT_EQ(library->privacy(), 1);
    // The profile's delegate method is called as the library would call it: 1 stands for closing,
    // after which the owner hears nothing. The second round passes 0, for a nimbo made, and the
    // owner is told once.
    m_profile->accessoriesViewControllerDidFinishWithResult(*library, 1);
    EXPECT_EQ(m_tabs->presentedViewController(), nullptr);
    EXPECT_EQ(m_owner->finished, 0);
    choose(openSheet(), "Nimbo");
    ASSERT_TRUE(waitUntil([&] { return presented() != nullptr; }, 5));
    library = std::dynamic_pointer_cast<LMAccessoriesViewController>(presented());
    ASSERT_TRUE(library);
    m_profile->accessoriesViewControllerDidFinishWithResult(*library, 0);
    EXPECT_EQ(m_tabs->presentedViewController(), nullptr);
    EXPECT_EQ(m_owner->finished, 1);
}

// Swaps the registered account for a guest's and checks that the prompt depends on the privacy
// shown: absent over private content, present over public, and gone again on return.
TEST_F(MyNimbosOnDisplay, AGuestSeesTheJoinPromptOverPublicContentOnly) {
    ASSERT_TRUE(run(LKActionLogoutUser::create(m_outcomes))) << errorText();
    ASSERT_TRUE(run(LMActionRegisterGuest::create(*m_dataManager, m_outcomes, std::nullopt))) << errorText();
    // A private nimbo with a place, so the guest has something in the grid and something to put on
    // the map.
    ASSERT_NE(makeNimboAt("Sketch", kLKChannelPrivate, LKLocation{40.0, -3.7}), nullptr);
    syncOwnChannels();
    openMyNimbos();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(namesOf(m_profile->gridContent()), std::vector<std::string>{"Sketch"}) << "a guest keeps private content";
    EXPECT_TRUE(m_profile->blockFeatureView()->isHidden());

    // The map there and back first: the grid and the map come back under the prompt.
    std::optional<platform::testing::ManualClockScope> clock;
    clock.emplace(platform::Clock::currentTime());
    // The first press brings the map in and the second takes it away. Each advance of 0.3 s is
    // past the quarter-second slide, which matters because a press during a slide is ignored.
    for (int i = 0; i < 2; ++i) {
        m_profile->mapButtonPressedInMyNimbosToolbar(*m_profile->myNimbosToolbar());
        clock->clock().advance(0.3);
        platform::RunLoop::main()->runOnce(0);
        ASSERT_FALSE(m_profile->animationInProgress());
    }
    clock.reset();

    choosePrivacy(1);
    auto prompt = m_profile->blockFeatureView();
    EXPECT_FALSE(prompt->isHidden());
    EXPECT_EQ(prompt->text(), "You must join Lumora to unlock this feature");
    // It covers the toolbar and the grid, from the filter down.
    EXPECT_FLOAT_EQ(prompt->frame().y(), m_profile->filterSegmentedControl()->frame().maxY());
    EXPECT_GE(prompt->frame().maxY(), m_profile->nimbosGridView()->frame().maxY());
    const auto& order = m_profile->contentView()->subviews();
    // Gives a view's position among its siblings, where a later one is drawn over an earlier one;
    // a view that is not there gets the position past the end. Taking the grid out and putting it
    // back for the map could have placed it on top of the prompt.
    auto at = [&](const View* v) {
        return std::find_if(order.begin(), order.end(), [&](const auto& s) { return s.get() == v; }) - order.begin();
    };
    EXPECT_GT(at(prompt.get()), at(m_profile->nimbosGridView().get())) << "the grid came back over the prompt";
    EXPECT_GT(at(prompt.get()), at(m_profile->myNimbosToolbar().get()));
    png("guest_public");
    choosePrivacy(0);
    EXPECT_TRUE(prompt->isHidden());
}

} // namespace
