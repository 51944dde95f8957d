// The search screen's map mode: the map button slides a map of nearby nimbos in from the right in place of the
// result table (and back); the map reads the nimbos of its region from the database (up to 300) and nearby ones of
// channels the user does not follow from the service (up to 30), again after every move; a pin's callout opens the
// channel page; and the search field looks addresses up and moves the map to the place found.

#include <algorithm>
#include <cmath>

#include "Kit/LumoraKit/Controllers/Content/lmfindviewcontroller.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmtableview.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Channels/lmchannelactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "platform/foundation/geocoder.h"
#include "platform/ui/formcontrols.h"

using platform::ui::Color;
using platform::ui::CoordinateRegion;
using platform::ui::Rect;
using platform::ui::View;

namespace {

// A longitude brought into [-180, 180], so that a box reaching over the 180th meridian reads as crossing it.
double wrappedLongitude(double longitude) {
    // The limits themselves pass through untouched. The arithmetic below would turn 180 into -180,
    // and a box ending at 180 would then read as one that crosses the meridian.
    if (longitude >= -180 && longitude <= 180)
        return longitude;
    // fmod keeps the sign of its first operand, so negative remainders are lifted by a full turn.
    // For 190, 370 leaves 10 and gives -170; for -190, -10 becomes 350 and gives 170.
    const double wrapped = std::fmod(longitude + 180, 360);
    return (wrapped < 0 ? wrapped + 360 : wrapped) - 180;
}

// Returns the distinct channel ids in the order they first appear and leaves the same ids in the
// set, whose earlier contents are dropped. The insert reports whether an id is new, which filters
// out duplicates; null nimbos and nimbos without a channel id are skipped.
std::vector<std::string> channelIdsOf(const std::vector<std::shared_ptr<LKNimbo>>& nimbos, std::set<std::string>& ids) {
    ids.clear();
    std::vector<std::string> ordered;
    for (const auto& nimbo : nimbos)
        if (nimbo && nimbo->channelId && ids.insert(*nimbo->channelId).second)
            ordered.push_back(*nimbo->channelId);
    return ordered;
}

} // namespace

// ---- views

void LMFindViewController::loadMapModeViews(View& root) {
    // Built without a frame and not yet added to the root: buttonPressed gives it its place beside
    // the screen and adds it when map mode opens.
    m_mapView = std::make_shared<LMMapView>(Rect{});
    m_mapView->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    // The map starts where the user is; that first placement is no move to read the nimbos for (the map reads them
    // when it opens), so the screen becomes its delegate after it.
    m_mapView->setLocation(LMLocationManager::sharedManager().location());
    m_mapView->delegate = std::static_pointer_cast<LMMapViewDelegate>(self());

    m_mapSearchIndicator = std::make_shared<LMTableActivityIndicator>();
    m_mapSearchIndicator->setAutoresizingMask(platform::ui::FlexibleWidth);
    m_mapSearchIndicator->setTextColour(Color::whiteColor());
    m_mapSearchIndicator->setBackgroundColor(LKColor::themeColourWithAlpha(0.4f));
    m_mapSearchIndicator->stop();
    // The toolbar is added after the indicator so that it lies on top and covers the indicator
    // while that is at rest.
    root.addSubview(m_mapSearchIndicator);
    if (m_toolbar)
        root.addSubview(m_toolbar);
    if (!m_geoCoder)
        m_geoCoder = std::make_shared<platform::Geocoder>();
}

void LMFindViewController::setupMapModeSubViews() {
    // Resting behind the toolbar, its bottom on the toolbar's.
    const float s = m_mapSearchIndicator->activityIndicator()->frame().height() + 10;
    // With a spinner 20 high and the toolbar ending at 100, the strip is 30 high and rests from 70
    // to 100. Sliding it down by its own height, as setRegionForAddress does, puts it at 100 to
    // 130, just below the toolbar.
    m_mapSearchIndicator->setFrame({0, m_toolbar->frame().maxY() - s, view()->bounds().width(), s});
}

// Ends the running requests and the address lookup, then detaches the map so that it no longer
// reports moves or taps to this screen.
void LMFindViewController::tearDownMapMode() {
    cancelMapActions();
    if (m_geoCoder)
        m_geoCoder->cancelGeocode();
    if (m_mapView)
        m_mapView->delegate.reset();
}

// ---- switching

void LMFindViewController::buttonPressed() {
    // A press during a slide is ignored. The slides shift frames relative to where they are, so a
    // second one starting midway would leave the table or the map off its place.
    if (m_animationInProgress || !m_mapView)
        return;
    m_animationInProgress = true;
    m_mapViewShown = !m_mapViewShown;
    closeKeyboard();
    m_nearbyButton->setSelected(m_mapViewShown);
    const Rect bounds = view()->bounds();
    const float w = bounds.width();
    auto content = m_tableContentView;
    auto map = m_mapView;
    std::weak_ptr<LMFindViewController> weak = self();

    if (m_mapViewShown) {
        const float toolbarHeight = m_toolbar->frame().height();
        // The map waits one full width to the right, below the toolbar. On a screen 320 wide it
        // starts at x 320 and the slide brings it to 0 while the table goes from 0 to -320.
        m_mapView->setFrame({w, m_toolbar->frame().maxY(), w, bounds.height() - toolbarHeight});
        // The two modes share one search field but keep separate texts: the table's text is put
        // away here and the map's last one is restored, and closing the map does the reverse.
        m_searchString = m_searchBar->text();
        m_searchBar->setText(m_mapModeString);
        m_searchBar->placeholder = LMLocalizedString("Search location");
        view()->addSubview(m_mapView);
        // Asked for once the map has its frame but before the slide, so pins can arrive while it
        // is still moving.
        loadNearbyHappenings();
        // The slide begins in the completion block, after the filter toolbar has been put away, so
        // the two movements do not run together.
        setShowFilterToolbarWithPostCompletionBlock(false, [weak, content, map, w] {
            auto s = weak.lock();
            if (!s)
                return;
            // Set again here so that presses stay blocked for the whole slide, whatever the flag
            // held once the filter toolbar was done.
            s->m_animationInProgress = true;
            View::animate(
                kMapSlideDuration,
                [content, map, w] {
                    content->setFrame(content->frame().offsetBy(-w, 0));
                    map->setFrame(map->frame().offsetBy(-w, 0));
                },
                [weak](bool) {
                    if (auto s = weak.lock())
                        s->m_animationInProgress = false;
                });
        });
        return;
    }

    m_mapModeString = m_searchBar->text();
    m_searchBar->setText(m_searchString);
    m_searchBar->placeholder = LMLocalizedString("Search Lumora");
    View::animate(
        kMapSlideDuration,
        [content, map, w] {
            // Both views go back by the same width they were moved when the map opened, which
            // returns the table to its old place.
            map->setFrame(map->frame().offsetBy(w, 0));
            content->setFrame(content->frame().offsetBy(w, 0));
        },
        [weak](bool) {
            auto s = weak.lock();
            if (!s)
                return;
            // The map leaves the view tree after the slide, since removing it earlier would make
            // it vanish at once. The filter toolbar comes back only if there are results to
            // filter.
            s->m_mapView->removeFromSuperview();
            s->m_animationInProgress = false;
            if (s->m_allResults && !s->m_allResults->empty())
                s->setShowFilterToolbarWithPostCompletionBlock(true);
        });
}

// ---- nearby nimbos

void LMFindViewController::loadNearbyHappenings() {
    if (!m_mapView)
        return;
    const CoordinateRegion r = m_mapView->region();
    // The region holds a centre and full spans, so half a span on either side gives the south-west
    // and north-east corners. Latitude is cut off at the poles: centre 80 with a span of 30 gives
    // 65 to 90, not 95.
    const double halfLatitude = r.latitudeDelta / 2, halfLongitude = r.longitudeDelta / 2;
    LKLocation one{std::max(-90.0, r.centerLatitude - halfLatitude), r.centerLongitude - halfLongitude};
    LKLocation two{std::min(90.0, r.centerLatitude + halfLatitude), r.centerLongitude + halfLongitude};
    // A full turn must not be wrapped: centre 10 with a span of 360 gives -170 and 190, and 190
    // wraps to -170 as well, leaving a box of no width.
    if (r.longitudeDelta >= 360) {
        one.longitude = -180;
        two.longitude = 180;
    } else {
        // Past the meridian the first longitude ends up greater than the second: centre 175 with a
        // span of 20 gives 165 and -175, which is how a crossing box is recognised.
        one.longitude = wrappedLongitude(one.longitude);
        two.longitude = wrappedLongitude(two.longitude);
    }
    // While the database read is still running, neither request is started. A caller that needs
    // the new region read at once must empty the slots first, as
    // loadHappeningsForMapViewAndCancelActions can.
    if (m_getHappeningsAction)
        return;
    std::weak_ptr<LKActionDelegate> delegate = std::static_pointer_cast<LKActionDelegate>(self());
    startInto(m_getHappeningsAction,
              LMActionGetHappenings::create(one, two, false, kDatabaseHappeningsLimit, delegate));
    if (m_getUnsubscribedHappeningsAction)
        return;
    double latitudeDelta = 0, longitudeDelta = 0;
    mapViewRegionLatidudeDeltaLongitudeDelta(&latitudeDelta, &longitudeDelta);
    startInto(m_getUnsubscribedHappeningsAction,
              LMActionGetUnsubscribedNearbyHappenings::create(m_mapView->location(), latitudeDelta, longitudeDelta,
                                                              kNearbyHappeningsLimit, false, delegate));
}

// Gives the distance from the centre to the edges plus a tenth as margin, capped at 90 and 180
// degrees. A latitude span of 10 gives 5.5; a span of 180 would give 99 and is cut to 90. Either
// pointer may be null.
void LMFindViewController::mapViewRegionLatidudeDeltaLongitudeDelta(double* latitudeDelta, double* longitudeDelta) const {
    const CoordinateRegion r = m_mapView ? m_mapView->region() : CoordinateRegion{};
    if (latitudeDelta)
        *latitudeDelta = std::min(90.0, r.latitudeDelta / 2 * 1.1);
    if (longitudeDelta)
        *longitudeDelta = std::min(180.0, r.longitudeDelta / 2 * 1.1);
}

void LMFindViewController::cancelMapActions() {
    cancelSlot(m_getHappeningsAction);
    cancelSlot(m_getUnsubscribedHappeningsAction);
    cancelSlot(m_subscribedChannelsAction);
    cancelSlot(m_unsubscribedChannelsAction);
}

// Following or leaving a channel moves its nimbos between the two requests. A hidden map needs no
// reading now, because opening it reads anyway.
void LMFindViewController::channelSubscriptionChanged(const platform::Notification&) {
    if (m_mapViewShown)
        loadNearbyHappenings();
}

// Returns true when the action was one of map mode's four requests and has been dealt with here,
// false when the caller must look elsewhere.
bool LMFindViewController::mapModeActionDidFinish(const std::shared_ptr<LKAction>& action, const std::any& result) {
    std::weak_ptr<LKActionDelegate> delegate = std::static_pointer_cast<LKActionDelegate>(self());
    // Noted before the slot is emptied, because the steps below still need to know which of the
    // two requests answered.
    const bool database = action == m_getHappeningsAction;
    if (database || action == m_getUnsubscribedHappeningsAction) {
        (database ? m_getHappeningsAction : m_getUnsubscribedHappeningsAction).reset();
        std::vector<std::shared_ptr<LKNimbo>> nimbos;
        if (const auto* list = std::any_cast<std::vector<std::shared_ptr<LKNimbo>>>(&result))
            nimbos = *list;
        // The channels of both groups gather in one list; a database answer starts it afresh and
        // the channel lookups append to it.
        if (database)
            m_nearbyChannels.clear();
        auto ids = channelIdsOf(nimbos, database ? m_subscribedChannelIds : m_unsubscribedChannelIds);
        m_mapView->setHappeningsFromSubscribedChannels(nimbos, database);
        auto& channelsSlot = database ? m_subscribedChannelsAction : m_unsubscribedChannelsAction;
        if (!channelsSlot)
            startInto(channelsSlot, LMActionGetChannelsFromCache::actionWithChannelIdsStoreToDBDelegate(ids, false, delegate));
        return true;
    }
    // Null channels are dropped here, which is what lets the callout handler read the list's
    // entries without checking them.
    if (action == m_subscribedChannelsAction || action == m_unsubscribedChannelsAction) {
        (action == m_subscribedChannelsAction ? m_subscribedChannelsAction : m_unsubscribedChannelsAction).reset();
        if (const auto* channels = std::any_cast<std::vector<std::shared_ptr<LKChannel>>>(&result))
            for (const auto& channel : *channels)
                if (channel)
                    m_nearbyChannels.push_back(channel);
        return true;
    }
    return false;
}

bool LMFindViewController::mapModeActionDidFail(const std::shared_ptr<LKAction>& action, const platform::Error&) {
    // The pins already shown stay.
    for (auto* slot : {&m_getHappeningsAction, &m_getUnsubscribedHappeningsAction, &m_subscribedChannelsAction,
                       &m_unsubscribedChannelsAction})
        if (action == *slot) {
            // Emptying the slot matters as much as reporting the failure: a filled slot would keep
            // loadNearbyHappenings from asking again after the next move.
            slot->reset();
            return true;
        }
    return false;
}

// ---- the map's delegate

bool LMFindViewController::shouldAllowAccesoryControlForMapView(LMMapView&) { return true; }

void LMFindViewController::loadHappeningsForMapViewAndCancelActions(LMMapView&, bool cancelActions) {
    // Without this, a request still running for the old region would make loadNearbyHappenings
    // return without reading the new one.
    if (cancelActions) {
        cancelSlot(m_getHappeningsAction);
        cancelSlot(m_getUnsubscribedHappeningsAction);
    }
    loadNearbyHappenings();
}

void LMFindViewController::didTapCalloutAccessoryControlWithAnnotationView(platform::ui::AnnotationView& view) {
    // Pins that carry no nimbo give a null here and their taps are ignored.
    auto pin = std::dynamic_pointer_cast<LMNimboAnnotation>(view.annotation());
    if (!pin || !pin->nimbo)
        return;
    const auto& nimbo = pin->nimbo;
    // A nimbo with no channel, or one whose channel lacks a thumbnail, takes the matching channel
    // from the gathered list. The nimbo is shared, so the better channel stays with the pin for
    // later taps.
    if (!nimbo->channel || !nimbo->channel->thumbnailData)
        for (const auto& channel : m_nearbyChannels)
            if (channel->uuid && nimbo->channelId && *channel->uuid == *nimbo->channelId)
                nimbo->channel = channel;
    // Until a channel lookup has delivered something the tap opens nothing.
    if (!m_nearbyChannels.empty())
        pushDetailsViewControllerWithChannel(nimbo->channel);
}

// ---- address search

void LMFindViewController::setRegionForAddress(const std::string& address) {
    auto manager = dataManager();
    if ((manager && manager->combinedNetworkStatus() == 0) || !m_geoCoder || !m_mapSearchIndicator)
        return;
    // Adding both again lifts them above the map, which joined the view later, with the toolbar
    // last so that the indicator slides out from beneath it.
    view()->addSubview(m_mapSearchIndicator);
    view()->addSubview(m_toolbar);
    auto indicator = m_mapSearchIndicator;
    const float height = indicator->frame().height();
    // The slide is relative, so it starts only from rest; during a running lookup the indicator is
    // already down. This has to be asked before the cancel below ends that lookup.
    if (!m_geoCoder->isGeocoding()) {
        indicator->start();
        View::animate(kMapSearchIndicatorSlideDuration,
                      [indicator, height] { indicator->setFrame(indicator->frame().offsetBy(0, height)); });
    }
    m_geoCoder->cancelGeocode();
    std::weak_ptr<LMFindViewController> weak = self();
    m_geoCoder->geocodeAddressStringCompletionHandler(
        address, [weak, indicator, height](const std::vector<platform::Placemark>& places,
                                           const std::optional<platform::Error>& error) {
            // The handler holds the indicator itself but the screen only weakly, so the indicator
            // is put back even when the screen has gone.
            indicator->stop();
            View::animate(kMapSearchIndicatorSlideDuration,
                          [indicator, height] { indicator->setFrame(indicator->frame().offsetBy(0, -height)); });
            auto s = weak.lock();
            if (!s)
                return;
            if (error || places.empty()) {
                // The user hears why the map stayed where it was.
                const std::string message =
                    error ? error->localizedDescription() : LMLocalizedString("No place was found");
                // The subviews are held in a list of their own because removing one changes the
                // view's children. Old messages go first so that they do not pile up.
                const auto subviews = s->view()->subviews();
                for (const auto& subview : subviews)
                    if (std::dynamic_pointer_cast<LMHUDView>(subview))
                        subview->removeFromSuperview();
                auto hud = std::make_shared<LMHUDView>(s->view()->frame(), std::string());
                hud->showInView(*s->view());
                hud->failedWithText(message);
                return;
            }
            // Of several matches the first is taken. Its radius serves as both distances, so a
            // radius of 1000 asks for a region 1000 by 1000 around the centre.
            const platform::CircularRegion& circle = places.front().region;
            s->m_mapView->setRegionAnimated(
                platform::ui::regionMakeWithDistance({circle.centerLatitude, circle.centerLongitude}, circle.radius,
                                                     circle.radius),
                true);
        });
}
