// The search screen's map mode against the local content service on the demo's seed, on a display of the test's
// own: the map slides in over 0.4 s and a second press inside the slide is ignored; each mode keeps its own text and
// placeholder, and the filter comes back with a list that has results; at most 300 database and 30 service pins (a
// failed read keeps them); an animated move starts nothing while the reads run, a drag by hand cancels and restarts
// both; the deltas of the service's read (the table); a region over the date line; a callout opens the channel page
// only once channels were read; the address search through the service's gazetteer moves the map, and a failed
// look-up says why. PNGs in build/screens/search/map_*.png.

#include <gtest/gtest.h>

#include <cmath>

#include "Kit/LumoraKit/Controllers/Content/lmfindviewcontroller.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"
#include "platform/foundation/geocoder.h"
#include "platform/foundation/locationprovider.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/map/urltilesource.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

namespace {

using namespace platform::ui;
using platform::testing::pumpUntil;
namespace uitest = platform::ui::testing;

// The demo's seed for this binary's service: 200 channels of ten nimbos about 51.5, -0.12.
const bool kDemoSeed = (lmhttptest::ClientTest::setSeedForTheProcess(lumora::contentservice::demoSeedOptions()), true);

constexpr double kLatitude = 51.5, kLongitude = -0.12;

class SearchMapOnDisplay : public lmactionstest::DataActionsTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kDemoSeed);
        std::string error;
        m_display = uitest::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        DataActionsTest::SetUp();
        useDrawnKitResources();
        // The user stands at the seed's centre; addresses are looked up in the service's gazetteer.
        auto& provider = platform::LocationProvider::shared();
        provider.setAuthorizationStatus(platform::LocationAuthorizationStatus::AuthorizedWhenInUse);
        LMLocationManager::sharedManager().startUpdatingLocation();
        provider.deliverLocation({kLatitude, kLongitude, 10, platform::Clock::currentTime()});
        platform::GeocodingService::setShared(
            std::make_shared<platform::WebGeocodingService>("https://media.lumora.test", pki().pinnedCA().der()));

        m_screen = std::make_shared<LMFindViewController>(m_dataManager);
        m_navigation = std::make_shared<NoAutorotateNavigationController>(m_screen);
        m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
        m_window->setRootViewController(m_navigation);
        ASSERT_TRUE(uitest::showAndWait(m_window));
        m_window->layoutIfNeeded();
        m_tiles = std::make_shared<URLTileSource>("https://media.lumora.test", pki().pinnedCA().der());
        m_screen->mapView()->mapView()->setTileSource(m_tiles);
    }
    void TearDown() override {
        if (TextField::firstResponder())
            TextField::firstResponder()->resignFirstResponder();
        m_clock.reset();
        if (m_dataManager)
            m_dataManager->dbOpQueue().setSuspended(false);
        if (m_window)
            m_window->setVisible(false);
        if (m_tiles)
            waitUntil([&] { return m_tiles->loadingCount() == 0; }, 30);
        m_screen.reset();
        m_window.reset();
        m_navigation.reset();
        platform::GeocodingService::setShared(nullptr);
        LMLocationManager::sharedManager().resetForTesting();
        DataActionsTest::TearDown();
    }

    void click(const View& view) {
        int x = 0, y = 0;
        const Rect b = view.bounds();
        ASSERT_TRUE(uitest::screenPointOf(*m_window, view, {b.midX(), b.midY()}, x, y));
        ASSERT_TRUE(m_display->click(x, y));
    }
    // The manual clock, for the slides; the system's again when reset.
    void stepClock(double seconds) {
        m_clock->clock().advance(seconds);
        platform::RunLoop::main()->runOnce(0);
    }
    // Map mode on, its slide run to the end on the system's clock, every read over.
    void openMap() {
        click(*m_screen->nearbyButton());
        ASSERT_TRUE(waitUntil([&] { return m_screen->mapViewShown() && !m_screen->animationInProgress(); }, 10));
        settle();
    }
    void settle() {
        EXPECT_TRUE(pumpUntil([&] {
            return m_dataManager->runningActionCount() == 0 && !m_screen->getHappeningsAction() &&
                   !m_screen->getUnsubscribedHappeningsAction() && !m_screen->subscribedChannelsAction() &&
                   !m_screen->unsubscribedChannelsAction();
        }));
        m_window->layoutIfNeeded();
    }
    void png(const std::string& name) {
        // The map asks for its tiles as it draws: let it draw, then wait for them.
        m_window->layoutIfNeeded();
        m_window->placeHostedWidgets();
        Toolkit::pump(0.5);
        waitUntil([&] { return m_tiles->loadingCount() == 0; }, 20);
        Toolkit::pump(0.5);
        EXPECT_TRUE(m_window->screenshotToPng(uitest::screensFolder("search") + "/" + name));
    }
    // count located nimbos of a seeded channel in the phone's database, within about 100 m of the centre.
    void storeNimbosNearby(int count) {
        std::vector<std::shared_ptr<LKNimbo>> nimbos;
        for (int i = 0; i < count; ++i) {
            auto nimbo = LKNimbo::nimboWithNameAndId("Held " + std::to_string(i), "held-nimbo-" + std::to_string(i));
            nimbo->channelId = std::string("channel-00012");
            nimbo->location = LKLocation{kLatitude + (i % 19 - 9) * 0.0001, kLongitude + (i / 19 - 9) * 0.00015};
            nimbo->linkIds = {"link-" + *nimbo->uuid};
            nimbos.push_back(nimbo);
        }
        m_dataManager->database()->replaceNimbos(nimbos);
    }
    std::vector<lumora::contentservice::LoggedRequest> nearbyRequests() const {
        std::vector<lumora::contentservice::LoggedRequest> found;
        for (const auto& request : content().requestLog())
            if (request.path == "/happenings/nearby")
                found.push_back(request);
        return found;
    }
    void typeIntoSearchBar(const std::string& text) {
        click(*m_screen->searchBar());
        ASSERT_TRUE(waitUntil([&] { return TextField::firstResponder() == m_screen->searchBar().get(); }, 5));
        ASSERT_TRUE(m_display->typeText(text));
        ASSERT_TRUE(waitUntil([&] { return m_screen->searchBar()->text() == text; }, 5));
        ASSERT_TRUE(m_display->pressKey("Return"));
    }

    uitest::VirtualDisplay* m_display = nullptr;
    std::shared_ptr<Window> m_window;
    std::shared_ptr<NoAutorotateNavigationController> m_navigation;
    std::shared_ptr<LMFindViewController> m_screen;
    std::shared_ptr<URLTileSource> m_tiles;
    std::optional<platform::testing::ManualClockScope> m_clock;
};

TEST_F(SearchMapOnDisplay, TheMapSlidesInOnceAndEachModeKeepsItsText) {
    auto screen = m_screen;
    const float w = screen->view()->bounds().width();
    const Rect listContent = screen->tableContentView()->frame();
    screen->searchBar()->setText("Channel 12");
    EXPECT_EQ(screen->searchBar()->placeholder, "Search Lumora");

    // Every press of the map button counted as it arrives, so that none lands later than the test thinks.
    int presses = 0;
    screen->nearbyButton()->addTarget(ControlEventTouchUpInside, [&presses](Control&) { ++presses; });
    auto press = [&] {
        const int before = presses;
        click(*screen->nearbyButton());
        ASSERT_TRUE(waitUntil([&] { return presses == before + 1; }, 10));
    };
    m_clock.emplace(platform::Clock::currentTime());
    press();
    ASSERT_TRUE(screen->mapViewShown());
    EXPECT_TRUE(screen->animationInProgress());
    EXPECT_TRUE(screen->nearbyButton()->isSelected());
    EXPECT_EQ(screen->mapView()->superview(), screen->view().get());
    EXPECT_EQ(screen->searchBar()->text(), "");
    EXPECT_EQ(screen->searchBar()->placeholder, "Search location");
    EXPECT_EQ(screen->searchString(), "Channel 12");
    // The reads start once the map has placed itself.
    EXPECT_TRUE(waitUntil([&] { return screen->getHappeningsAction() != nullptr; }, 5))
        << "opening the map reads its nimbos";
    // The map's frame is already the slid one: under the toolbar, the view's width and height less the toolbar's.
    const float toolbarBottom = screen->toolbar()->frame().maxY();
    EXPECT_EQ(screen->mapView()->frame(),
              (Rect{0, toolbarBottom, w, screen->view()->bounds().height() - screen->toolbar()->frame().height()}));
    EXPECT_FLOAT_EQ(screen->tableContentView()->frame().x(), listContent.x() - w);

    // A second press inside the slide is ignored.
    press();
    EXPECT_TRUE(screen->mapViewShown());
    stepClock(0.39);
    EXPECT_TRUE(screen->animationInProgress()) << "over before 0.4 s";
    stepClock(0.02);
    EXPECT_FALSE(screen->animationInProgress()) << "still sliding after 0.4 s";
    m_clock.reset();
    settle();
    png("map_mode.png");

    // The address text stays with the map, the search text with the list.
    screen->searchBar()->setText("Munich");
    m_clock.emplace(platform::Clock::currentTime());
    press();
    ASSERT_FALSE(screen->mapViewShown());
    EXPECT_FALSE(screen->nearbyButton()->isSelected());
    EXPECT_EQ(screen->searchBar()->text(), "Channel 12");
    EXPECT_EQ(screen->searchBar()->placeholder, "Search Lumora");
    EXPECT_EQ(screen->mapModeString(), "Munich");
    stepClock(0.41);
    EXPECT_FALSE(screen->animationInProgress());
    EXPECT_EQ(screen->mapView()->superview(), nullptr);
    EXPECT_EQ(screen->tableContentView()->frame(), listContent);
    EXPECT_FALSE(screen->showFilterToolbar()) << "no search found anything: the filter stays in";
    press();
    ASSERT_TRUE(screen->mapViewShown());
    EXPECT_EQ(screen->searchBar()->text(), "Munich");
    EXPECT_EQ(screen->searchBar()->placeholder, "Search location");
    stepClock(0.41);
    m_clock.reset();
    settle();
}

TEST_F(SearchMapOnDisplay, TheFilterComesBackWithTheListOnlyAfterASearchThatFoundSomething) {
    auto screen = m_screen;
    typeIntoSearchBar("Channel 12");
    ASSERT_TRUE(waitUntil([&] { return screen->allResults() && !screen->findAction(); }, 20));
    ASSERT_FALSE(screen->allResults()->empty());
    ASSERT_TRUE(waitUntil([&] { return screen->showFilterToolbar() && !screen->animationInProgress(); }, 5));
    // To the map: the filter slides in first, then the map.
    openMap();
    EXPECT_FALSE(screen->showFilterToolbar());
    EXPECT_EQ(screen->searchString(), "Channel 12");
    // Back: the list with its results, and the filter out again.
    click(*screen->nearbyButton());
    ASSERT_TRUE(waitUntil([&] { return !screen->mapViewShown(); }, 10));
    ASSERT_TRUE(waitUntil([&] { return screen->showFilterToolbar() && !screen->animationInProgress(); }, 10));
    EXPECT_EQ(screen->searchBar()->text(), "Channel 12");
    EXPECT_EQ(screen->mapView()->superview(), nullptr);
    png("map_back_to_results.png");
}

TEST_F(SearchMapOnDisplay, AtMostThreeHundredDatabaseAndThirtyServicePins) {
    storeNimbosNearby(350);
    const std::string other = content().addUser("map-owner-" + lumora::contentservice::randomHex(3), "x-Secret-1");
    content().addNimbosNear(other, kLatitude, kLongitude, 40, 150);
    content().clearRequestLog();
    openMap();
    const auto map = m_screen->mapView();
    EXPECT_EQ(map->persistedHappeningsSet().size(), 300u) << "350 held within the region";
    EXPECT_EQ(map->transientHappeningsSet().size(), 30u);
    const auto asked = nearbyRequests();
    ASSERT_FALSE(asked.empty());
    for (const auto& request : asked) {
        EXPECT_EQ(request.field("limit"), "30");
        EXPECT_EQ(request.field("includeImages"), "false");
    }
    EXPECT_EQ(m_screen->subscribedChannelIds(), std::set<std::string>{"channel-00012"});
    EXPECT_FALSE(m_screen->unsubscribedChannelIds().empty());
    EXPECT_FALSE(m_screen->nearbyChannels().empty());
    png("map_pins.png");

    // A failed read clears its slot and the pins stay.
    content().clearRequestLog();
    content().answer503("/happenings/nearby", -1, 5);
    map->setRegionAnimated(map->region(), false);
    ASSERT_TRUE(m_screen->getUnsubscribedHappeningsAction());
    settle();
    EXPECT_FALSE(nearbyRequests().empty());
    EXPECT_EQ(nearbyRequests().back().status, 503);
    EXPECT_EQ(map->transientHappeningsSet().size(), 30u);
    EXPECT_EQ(map->persistedHappeningsSet().size(), 300u);
    content().clearControls();
}

TEST_F(SearchMapOnDisplay, AnAnimatedMoveStartsNothingWhileTheReadsRunAndADragRestartsBoth) {
    openMap();
    auto screen = m_screen;
    auto map = screen->mapView();
    // The reads are held: the database's queue stops and the service stalls the nearby read.
    m_dataManager->dbOpQueue().setSuspended(true);
    content().clearRequestLog();
    // Long enough for any machine: the stalled read is cancelled long before the service would answer it.
    content().stall("/happenings/nearby", 20000);
    map->setRegionAnimated(regionMakeWithDistance({kLatitude, kLongitude}, 800, 800), false);
    auto database = screen->getHappeningsAction();
    auto service = screen->getUnsubscribedHappeningsAction();
    ASSERT_TRUE(database);
    ASSERT_TRUE(service);
    ASSERT_TRUE(pumpUntil([&] { return !content().hasPendingStall("/happenings/nearby"); }));

    // An animated move: when it ends the map asks for nimbos without cancelling, and nothing new starts.
    map->setRegionAnimated(regionMakeWithDistance({kLatitude + 0.002, kLongitude}, 800, 800), true);
    ASSERT_TRUE(waitUntil([&] { return !map->mapView()->isMoving(); }, 5));
    Toolkit::pump(0.1);
    EXPECT_EQ(screen->getHappeningsAction(), database);
    EXPECT_EQ(screen->getUnsubscribedHappeningsAction(), service);
    EXPECT_FALSE(database->isCancelled());
    EXPECT_FALSE(service->isCancelled());

    // A drag by hand cancels both and starts both again.
    ASSERT_TRUE(uitest::drag(*m_display, *m_window, *map, {160, 200}, 60, -40, 10, 0.015, false));
    ASSERT_TRUE(waitUntil([&] { return screen->getHappeningsAction() != database; }, 5));
    EXPECT_TRUE(database->isCancelled());
    EXPECT_TRUE(service->isCancelled());
    ASSERT_TRUE(screen->getHappeningsAction());
    // The new service read is not held: it may have been answered already (and gone); it is seen answered below.
    EXPECT_NE(screen->getUnsubscribedHappeningsAction(), service);
    m_dataManager->dbOpQueue().setSuspended(false);
    // The new read is answered (the service logs a request once answered) while the old one still stalls.
    ASSERT_TRUE(pumpUntil([&] { return nearbyRequests().size() == 1; }));
    settle();
}

TEST_F(SearchMapOnDisplay, TheServiceReadsDeltasOfHalfTheSpansTimesOnePointOneCapped) {
    struct Case {
        double latitudeSpan, longitudeSpan;
        double latitudeDelta, longitudeDelta;
    };
    // Before the map shows it has no size: its region is the one set, exactly.
    const std::vector<Case> cases = {
        {100, 40, 55, 22},
        {200, 300, 90, 165},
        {10, 400, 5.5, 180},
        {180, 360, 90, 180},
        {0.01, 0.02, 0.0055, 0.011},
    };
    auto map = m_screen->mapView();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.latitudeSpan) + " x " + std::to_string(c.longitudeSpan));
        settle();
        content().clearRequestLog();
        map->setRegionAnimated({0, 0, c.latitudeSpan, c.longitudeSpan}, false);
        double latitudeDelta = 0, longitudeDelta = 0;
        m_screen->mapViewRegionLatidudeDeltaLongitudeDelta(&latitudeDelta, &longitudeDelta);
        EXPECT_NEAR(latitudeDelta, c.latitudeDelta, 1e-9);
        EXPECT_NEAR(longitudeDelta, c.longitudeDelta, 1e-9);
        // The change was not animated: the read went out with those deltas (longitude as the distance, latitude
        // as its ratio to it).
        ASSERT_TRUE(pumpUntil([&] { return !nearbyRequests().empty(); }));
        const auto request = nearbyRequests().front();
        EXPECT_NEAR(std::stod(request.field("distance")), c.longitudeDelta, 1e-5);
        EXPECT_NEAR(std::stod(request.field("distance")) * std::stod(request.field("latLongRatio")), c.latitudeDelta,
                    1e-4);
    }
    settle();
}

TEST_F(SearchMapOnDisplay, AMapOverTheDateLineReadsTheDatabaseOnBothSides) {
    std::vector<std::shared_ptr<LKNimbo>> nimbos;
    for (double longitude : {179.999, -179.999, 170.0}) {
        auto nimbo = LKNimbo::nimboWithNameAndId("At " + std::to_string(longitude), "dateline-" + std::to_string(nimbos.size()));
        nimbo->channelId = std::string("channel-00012");
        nimbo->location = LKLocation{0, longitude};
        nimbo->linkIds = {"link-" + *nimbo->uuid};
        nimbos.push_back(nimbo);
    }
    m_dataManager->database()->replaceNimbos(nimbos);
    settle();
    // Before the map shows its region is the one set: 179.9975 to 180.0015 east, that is to -179.9985.
    m_screen->mapView()->setRegionAnimated({0, 179.9995, 0.004, 0.004}, false);
    settle();
    std::set<std::string> shown;
    for (const auto& nimbo : m_screen->mapView()->persistedHappeningsSet())
        shown.insert(*nimbo->uuid);
    EXPECT_EQ(shown, (std::set<std::string>{"dateline-0", "dateline-1"}));
}

TEST_F(SearchMapOnDisplay, ACalloutOpensTheChannelPageOnlyOnceChannelsWereRead) {
    const std::string other = content().addUser("callout-owner-" + lumora::contentservice::randomHex(3), "x-Secret-1");
    content().addNimbosNear(other, kLatitude, kLongitude, 3, 60);
    // No database read and no channel read can end while the queue stands: only the service's pins come.
    m_dataManager->dbOpQueue().setSuspended(true);
    click(*m_screen->nearbyButton());
    ASSERT_TRUE(waitUntil([&] { return m_screen->mapViewShown(); }, 10));
    auto map = m_screen->mapView();
    ASSERT_TRUE(pumpUntil([&] { return !map->transientHappeningsSet().empty() && !m_screen->animationInProgress(); }))
        << "shown " << m_screen->mapViewShown() << " sliding " << m_screen->animationInProgress() << " service read "
        << (m_screen->getUnsubscribedHappeningsAction() != nullptr) << " asked " << nearbyRequests().size()
        << " persisted " << map->persistedHappeningsSet().size();
    ASSERT_TRUE(m_screen->nearbyChannels().empty());
    auto annotation = map->annotationFor(*map->transientHappeningsSet().front());
    ASSERT_TRUE(annotation);
    auto pin = map->mapView()->viewForAnnotation(*annotation);
    ASSERT_TRUE(pin);
    m_screen->didTapCalloutAccessoryControlWithAnnotationView(*pin);
    Toolkit::pump(0.3);
    EXPECT_EQ(m_navigation->topViewController(), m_screen) << "no channel read yet: nothing opens";

    m_dataManager->dbOpQueue().setSuspended(false);
    settle();
    ASSERT_FALSE(m_screen->nearbyChannels().empty());
    annotation = map->annotationFor(*map->transientHappeningsSet().front());
    pin = map->mapView()->viewForAnnotation(*annotation);
    ASSERT_TRUE(pin);
    map->mapView()->selectAnnotation(annotation);
    m_window->placeHostedWidgets();
    ASSERT_TRUE(waitUntil([&] { return map->mapView()->calloutView() != nullptr; }, 5));
    m_window->layoutIfNeeded();
    Toolkit::pump(0.2);
    png("map_callout.png");
    // The callout's detail button is the map widget's own; pressing it sends the pin's accessory its action.
    ASSERT_TRUE(pin->rightCalloutAccessoryView);
    pin->rightCalloutAccessoryView->sendActionsForControlEvents(ControlEventTouchUpInside);
    ASSERT_TRUE(waitUntil([&] { return m_navigation->topViewController() != m_screen; }, 10));
    auto page = std::dynamic_pointer_cast<LMChannelDetailsViewController>(m_navigation->topViewController());
    ASSERT_TRUE(page);
    const auto nimbo = std::static_pointer_cast<LMNimboAnnotation>(pin->annotation())->nimbo;
    ASSERT_TRUE(nimbo->channelId);
    EXPECT_EQ(page->channel()->uuid, nimbo->channelId);
    settle();
}

TEST_F(SearchMapOnDisplay, AnAddressMovesTheMapAndAFailedLookUpSaysWhy) {
    openMap();
    auto screen = m_screen;
    auto map = screen->mapView();
    auto indicator = screen->mapSearchIndicator();
    const Rect resting = indicator->frame();
    EXPECT_FLOAT_EQ(resting.maxY(), screen->toolbar()->frame().maxY()) << "the strip rests behind the toolbar";

    // Found: the strip slides out while the service is asked, back when it answers; the map goes to the place.
    content().stall("/geocode", 600);
    typeIntoSearchBar("Munich");
    ASSERT_TRUE(waitUntil([&] { return screen->geoCoder()->isGeocoding(); }, 5));
    EXPECT_TRUE(indicator->activityIndicator()->isAnimating());
    EXPECT_FLOAT_EQ(indicator->frame().y(), resting.y() + resting.height());
    ASSERT_TRUE(waitUntil([&] { return !screen->geoCoder()->isGeocoding(); }, 10));
    ASSERT_TRUE(waitUntil([&] { return !map->mapView()->isMoving(); }, 5));
    EXPECT_EQ(indicator->frame(), resting);
    EXPECT_FALSE(indicator->activityIndicator()->isAnimating());
    const CoordinateRegion munich = map->region();
    EXPECT_NEAR(munich.centerLatitude, 48.1372, 0.01);
    EXPECT_NEAR(munich.centerLongitude, 11.5755, 0.01);
    // About 12 km each way: the shorter side of the map shows at least that.
    EXPECT_GT(munich.latitudeDelta * 111195, 11000);
    EXPECT_EQ(screen->mapModeString(), "") << "kept only when the list comes back";
    settle();
    png("map_found.png");

    // Unknown: the map stays, the strip goes back, and a HUD says what the gazetteer said.
    screen->searchBar()->setText("");
    typeIntoSearchBar("Atlantis");
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& v : screen->view()->subviews())
                if (auto hud = std::dynamic_pointer_cast<LMHUDView>(v))
                    return hud->completionTextView() &&
                           hud->completionTextView()->text() == "No place called \"Atlantis\" is known";
            return false;
        },
        10));
    ASSERT_TRUE(waitUntil([&] { return indicator->frame() == resting; }, 5));
    EXPECT_NEAR(map->region().centerLatitude, munich.centerLatitude, 1e-9);
    EXPECT_NEAR(map->region().centerLongitude, munich.centerLongitude, 1e-9);
    png("map_error.png");

    // Without a network nothing is asked and nothing shows.
    content().clearRequestLog();
    m_dataManager->setCombinedNetworkStatus(0);
    screen->setRegionForAddress("Paris");
    EXPECT_FALSE(screen->geoCoder()->isGeocoding());
    Toolkit::pump(0.3);
    EXPECT_EQ(indicator->frame(), resting);
    m_dataManager->setCombinedNetworkStatus(2);
    for (const auto& request : content().requestLog())
        EXPECT_NE(request.path, "/geocode");
}

} // namespace
