/*
 * Keeps map pins in step with lists of nimbos and passes the map's events on to the screen's
 * delegate. Incoming lists go through reconcile(), which updates one of the two sets, adds and
 * removes pins with addPin() and removePin(), and trims the set to its limit. Both sets share
 * m_annotations, which is keyed by object address: within a set nimbos are matched by isEqual(),
 * but a pin is found by identity. A region given while the view has no size is held back until
 * layoutSubviews() sees real bounds, and region() answers with it meanwhile.
 */
#include "Kit/LumoraKit/Controls/lmmapview.h"

#include <algorithm>

#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"

using namespace platform::ui;

platform::ui::Coordinate LMNimboAnnotation::coordinate() const {
    const LKLocation c = nimbo->coordinate();
    return {c.latitude, c.longitude};
}

// Receives the map view's callbacks and hands them to the owner. The owner is a raw pointer that
// ~LMMapView() sets to null, so a callback that comes later finds nobody to call and does nothing.
struct LMMapView::MapDelegate : MapViewDelegate {
    explicit MapDelegate(LMMapView* owner) : owner(owner) {}
    LMMapView* owner;
    std::shared_ptr<AnnotationView> mapViewViewForAnnotation(MapView&, const std::shared_ptr<MapAnnotation>& a) override {
        return owner ? owner->viewForAnnotation(a) : nullptr;
    }
    void mapViewRegionDidChangeAnimated(MapView&, bool animated) override {
        if (owner)
            owner->regionDidChangeAnimated(animated);
    }
    void mapViewDidSelectAnnotationView(MapView&, AnnotationView& view) override {
        // The chosen pin comes to the front of its siblings.
        if (auto parent = view.superview())
            parent->insertSubviewAtIndex(std::static_pointer_cast<View>(view.shared_from_this()), parent->subviews().size());
    }
    void mapViewAnnotationViewCalloutAccessoryControlTapped(MapView&, AnnotationView& view, Control&) override {
        if (owner)
            owner->calloutTapped(view);
    }
};

// Returns a reference to one static provider shared by all map views, so assigning to the result
// replaces the lookup for every one of them. The default asks the data manager anew on each call
// and gives nullopt when there is no manager or no local user.
std::function<std::optional<std::string>()>& LMMapView::localUserName() {
    static std::function<std::optional<std::string>()> provider = []() -> std::optional<std::string> {
        auto manager = LKDataManager::sharedDataManager();
        auto user = manager ? manager->localUser() : nullptr;
        return user ? std::optional<std::string>(user->userName()) : std::nullopt;
    };
    return provider;
}

LMMapView::LMMapView(Rect frame) : View(frame) {
    m_mapView = std::make_shared<MapView>(Rect{0, 0, frame.width(), frame.height()});
    m_mapView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_mapView->showsUserLocation = true;
    m_mapDelegate = std::make_shared<MapDelegate>(this);
    m_mapView->delegate = m_mapDelegate;
    addSubview(m_mapView);
}

LMMapView::~LMMapView() {
    // The map view is handed out by mapView() as a shared pointer and may outlive this object, so
    // the back pointer has to be cut before the members go.
    m_mapDelegate->owner = nullptr;
    m_mapView->delegate.reset();
}

void LMMapView::setCornerRadius(float radius) {
    m_cornerRadius = radius;
    m_mapView->setCornerRadius(radius);
    m_mapView->setClipsToBounds(true);
}

// While a region waits for the first real layout, the stored one is the answer, so location() and
// the trimming in reconcile() work from the requested place.
CoordinateRegion LMMapView::region() const { return m_needToSetupInitialRegion ? m_initialRegion : m_mapView->region(); }

LKLocation LMMapView::location() const {
    const CoordinateRegion r = region();
    return {r.centerLatitude, r.centerLongitude};
}

void LMMapView::setRegionAnimated(const CoordinateRegion& r, bool animated) {
    // Without a size the map cannot be relied on to keep the region, so it is also stored and
    // applied again by layoutSubviews().
    if (bounds().isEmpty()) {
        m_initialRegion = r;
        m_needToSetupInitialRegion = true;
    }
    m_mapView->setRegionAnimated(r, animated);
}

void LMMapView::setLocation(const std::optional<LKLocation>& location) {
    if (!location)
        return;
    if (bounds().isEmpty()) {
        // Only a centre is given here, so the stored region becomes 500 by 500 metres around it.
        // With real bounds the call below just moves the centre.
        m_initialRegion = regionMakeWithDistance({location->latitude, location->longitude}, 500, 500);
        m_needToSetupInitialRegion = true;
    }
    m_mapView->setCenterCoordinateAnimated({location->latitude, location->longitude}, false);
}

void LMMapView::layoutSubviews() {
    m_mapView->setFrame(bounds());
    if (m_needToSetupInitialRegion && !bounds().isEmpty()) {
        // The map takes its new size before it gets the region. The flag drops last, so region()
        // keeps answering with the stored region until the map has been given it.
        m_mapView->layoutIfNeeded();
        m_mapView->setRegionAnimated(m_initialRegion, false);
        m_needToSetupInitialRegion = false;
    }
}

// Linear search by isEqual(), giving -1 when nothing matches. Entries are dereferenced unchecked,
// which holds because reconcile() skips null nimbos before they can reach a set.
std::ptrdiff_t LMMapView::indexOf(const NimboSet& set, const LKNimbo& nimbo) {
    for (std::size_t i = 0; i < set.size(); ++i)
        if (set[i]->isEqual(nimbo))
            return static_cast<std::ptrdiff_t>(i);
    return -1;
}

std::shared_ptr<LMNimboAnnotation> LMMapView::annotationFor(const LKNimbo& nimbo) const {
    // Looks up by address: an equal nimbo held in another object gives null, even if its twin has
    // a pin.
    auto it = m_annotations.find(&nimbo);
    return it == m_annotations.end() ? nullptr : it->second;
}

void LMMapView::addPin(const std::shared_ptr<LKNimbo>& nimbo) {
    if (m_annotations.count(nimbo.get()))
        return;
    auto annotation = std::make_shared<LMNimboAnnotation>(nimbo);
    // The raw pointer stays valid as a key because the annotation stored beside it holds a shared
    // pointer to the same nimbo.
    m_annotations[nimbo.get()] = annotation;
    m_mapView->addAnnotation(annotation);
}

void LMMapView::removePin(const std::shared_ptr<LKNimbo>& nimbo) {
    auto it = m_annotations.find(nimbo.get());
    if (it == m_annotations.end())
        return;
    m_mapView->removeAnnotation(it->second);
    m_annotations.erase(it);
}

// Tells whether a pin has to be replaced. The subscription decides the picture in
// viewForAnnotation(), and a view gets its picture only when it is made.
bool LMMapView::oldHappeningHasUpdatedPropertiesInNewHappening(const LKNimbo& oldNimbo, const LKNimbo& newNimbo) {
    return oldNimbo.subscribed != newNimbo.subscribed;
}

bool LMMapView::coordinateRegionContainsLocationCoordinate(const CoordinateRegion& r, const LKLocation& c) {
    // Half the span lies on each side of the centre and the edges count as inside: centre 10 with
    // a delta of 4 accepts 8 to 12.
    return c.latitude >= r.centerLatitude - r.latitudeDelta / 2 && c.latitude <= r.centerLatitude + r.latitudeDelta / 2 &&
           c.longitude >= r.centerLongitude - r.longitudeDelta / 2 && c.longitude <= r.centerLongitude + r.longitudeDelta / 2;
}

// Merges a list into one set. Nimbos are sorted into unknown ones (fresh) and known ones whose
// subscription changed (stale for the old object, newer for its replacement). Known, unchanged
// nimbos keep their old object and pin, and nimbos in the set but not in the list stay.
void LMMapView::reconcile(const std::vector<std::shared_ptr<LKNimbo>>& nimbos, NimboSet& set, std::size_t limit) {
    std::vector<std::shared_ptr<LKNimbo>> fresh, stale, newer;
    for (const auto& n : nimbos) {
        if (!n)
            continue;
        const auto at = indexOf(set, *n);
        if (at >= 0) {
            if (oldHappeningHasUpdatedPropertiesInNewHappening(*set[static_cast<std::size_t>(at)], *n)) {
                stale.push_back(set[static_cast<std::size_t>(at)]);
                newer.push_back(n);
            }
        } else if (indexOf(fresh, *n) < 0) {
            fresh.push_back(n);
        }
    }
    for (const auto& s : stale)
        removePin(s);
    for (const auto& n : newer) {
        // The position is looked up again because earlier rounds of this loop erase and append,
        // which shifts the places found above.
        const auto at = indexOf(set, *n);
        if (at >= 0)
            set.erase(set.begin() + at);
        set.push_back(n);
        addPin(n);
    }
    // Signed arithmetic, as an unsigned difference would wrap below the limit. With 290 in the
    // set, 15 fresh and a limit of 300 the excess is 5; with 10 fresh it is 0 and nothing is
    // dropped.
    const std::ptrdiff_t excess = static_cast<std::ptrdiff_t>(set.size() + fresh.size()) - static_cast<std::ptrdiff_t>(limit);
    if (excess < 1) {
        for (const auto& n : fresh) {
            set.push_back(n);
            addPin(n);
        }
        return;
    }
    const LKLocation reference = location();
    const CoordinateRegion referenceRegion = region();
    // Copied before the fresh nimbos join the set, otherwise they would be listed twice. They
    // stand first, so the stable sort keeps them ahead of older members with the same key.
    std::vector<std::shared_ptr<LKNimbo>> candidates = fresh;
    candidates.insert(candidates.end(), set.begin(), set.end());
    for (const auto& n : fresh) {
        set.push_back(n);
        addPin(n);
    }
    // Pins in view are kept before any outside it; outside, the nearer first. A nimbo without a place counts as
    // at the reference point. (A key, so that the sort's order is consistent.)
    struct Keyed {
        double key;
        std::shared_ptr<LKNimbo> nimbo;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(candidates.size());
    for (auto& n : candidates) {
        const bool inside = n->location && coordinateRegionContainsLocationCoordinate(referenceRegion, *n->location);
        const double d = n->location ? n->location->distanceFromLocation(reference) : 0;
        // Distances are not negative, so -1 sorts pins in view ahead of the rest. If more than the
        // limit are in view, their keys tie and the last members of the older set go first.
        keyed.push_back({inside ? -1.0 : d, n});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    const std::size_t drop = std::min(keyed.size(), static_cast<std::size_t>(excess));
    // The tail holds the largest keys: with 305 candidates and an excess of 5, entries 300 to 304
    // lose their pins. The set is searched by pointer, since the candidates are the very objects
    // it holds.
    for (std::size_t i = keyed.size() - drop; i < keyed.size(); ++i) {
        const auto& n = keyed[i].nimbo;
        removePin(n);
        const auto at = std::find(set.begin(), set.end(), n);
        if (at != set.end())
            set.erase(at);
    }
}

void LMMapView::setHappenings(const std::vector<std::shared_ptr<LKNimbo>>& nimbos) {
    for (auto& [nimbo, annotation] : m_annotations)
        m_mapView->removeAnnotation(annotation);
    // Emptied before the reload, because addPin() skips an object that still has an entry and a
    // nimbo passed again would then get no pin.
    m_annotations.clear();
    m_persisted.clear();
    loadPersistedHappeningsAnnotations(nimbos);
    showAllHappenings();
}

void LMMapView::setHappeningsFromSubscribedChannels(const std::vector<std::shared_ptr<LKNimbo>>& nimbos, bool subscribed) {
    if (subscribed)
        gotDBHappenings(nimbos);
    else
        gotTransientHappenings(nimbos);
}

// Treats the list as complete for the visible region only: a persisted nimbo missing from it goes
// if it lies in view, but stays if it is outside or has no place.
void LMMapView::gotDBHappenings(const std::vector<std::shared_ptr<LKNimbo>>& d) {
    auto inD = [&](const LKNimbo& n) {
        return std::any_of(d.begin(), d.end(), [&](const std::shared_ptr<LKNimbo>& x) { return x && x->isEqual(n); });
    };
    for (auto it = m_transient.begin(); it != m_transient.end();) {
        // Nimbos moving to the persisted set leave the transient one before reconcile() runs. The
        // same object may be in both, and removing its pin afterwards would take away the one the
        // persisted set relies on.
        if (inD(**it)) {
            removePin(*it);
            it = m_transient.erase(it);
        } else {
            ++it;
        }
    }
    const CoordinateRegion visible = m_mapView->region();
    for (auto it = m_persisted.begin(); it != m_persisted.end();) {
        if (!inD(**it) && (*it)->location && coordinateRegionContainsLocationCoordinate(visible, *(*it)->location)) {
            removePin(*it);
            it = m_persisted.erase(it);
        } else {
            ++it;
        }
    }
    reconcile(d, m_persisted, kPinLimit);
}

void LMMapView::gotTransientHappenings(const std::vector<std::shared_ptr<LKNimbo>>& t) {
    std::vector<std::shared_ptr<LKNimbo>> others;
    for (const auto& n : t)
        if (n && indexOf(m_persisted, *n) < 0)
            others.push_back(n);
    reconcile(others, m_transient, kPinLimit);
}

void LMMapView::loadPersistedHappeningsAnnotations(const std::vector<std::shared_ptr<LKNimbo>>& nimbos) {
    reconcile(nimbos, m_persisted, kPinLimit);
}

void LMMapView::loadTransientHappeningsAnnotations(const std::vector<std::shared_ptr<LKNimbo>>& nimbos) {
    reconcile(nimbos, m_transient, kPinLimit);
}

MapRect LMMapView::mapRectContainingAllHappeningAnnotations() const {
    MapRect all = MapRect::null();
    for (const auto& [nimbo, annotation] : m_annotations) {
        const Coordinate c = annotation->coordinate();
        const MapPoint p = mapPointForCoordinate(c);
        // Converts 500 metres to map points at the pin's own latitude, as the scale varies with
        // it. At 0.1 metres per point w is 5000, a square of 10000 points; even a single pin thus
        // yields an area about a kilometre wide.
        const double w = 500 / metersPerMapPointAtLatitude(c.latitude);
        all = all.unionWith({{p.x - w, p.y - w}, 2 * w, 2 * w});
    }
    return all;
}

void LMMapView::showAllHappenings() {
    m_mapView->setVisibleMapRectEdgePaddingAnimated(mapRectContainingAllHappeningAnnotations(), {20, 20, 20, 20}, false);
}

std::shared_ptr<AnnotationView> LMMapView::viewForAnnotation(const std::shared_ptr<MapAnnotation>& annotation) {
    auto pin = std::dynamic_pointer_cast<LMNimboAnnotation>(annotation);
    if (!pin)
        return nullptr;
    const auto me = localUserName() ? localUserName()() : std::nullopt;
    std::string identifier, image;
    // Ownership is tested first, so the user's own nimbo gets the owner picture even when
    // subscribed. Each identifier stands for one picture, which is why a reused view below needs
    // only its new annotation.
    if (pin->nimbo->owner && me && *pin->nimbo->owner == *me)
        identifier = "owner", image = "pindrop_mynimbos";
    else if (pin->nimbo->subscribed)
        identifier = "subscribed", image = "pindrop_following";
    else
        identifier = "Transient", image = "pindrop_follow";
    if (auto reused = m_mapView->dequeueReusableAnnotationViewWithIdentifier(identifier)) {
        reused->setAnnotation(annotation);
        return reused;
    }
    auto view = std::make_shared<AnnotationView>(annotation, identifier);
    view->setImage(LMResourceManager::imageNamed(image));
    // Lifts the view by half the picture's height so that its bottom edge, not its middle, sits on
    // the coordinate: a height of 40 gives -20.
    view->centerOffset = {0, -(view->image() ? view->image()->size().height : 0) / 2};
    view->canShowCallout = true;
    auto d = delegate.lock();
    if (d && d->shouldAllowAccesoryControlForMapView(*this)) {
        // The button has no target of its own; its taps come back through MapDelegate to
        // calloutTapped().
        auto button = std::make_shared<Button>(Rect{0, 0, 26, 26});
        button->setTitle("i", ControlStateNormal);
        button->setTitleColor(Color::rgba(0, 0.48f, 1), ControlStateNormal);
        button->setBorder(1.5f, Color::rgba(0, 0.48f, 1));
        button->setCornerRadius(13);
        view->rightCalloutAccessoryView = button;
    }
    return view;
}

void LMMapView::regionDidChangeAnimated(bool animated) {
    if (auto d = delegate.lock())
        d->loadHappeningsForMapViewAndCancelActions(*this, !animated);
}

void LMMapView::calloutTapped(AnnotationView& view) {
    if (!std::dynamic_pointer_cast<LMNimboAnnotation>(view.annotation()))
        return;
    m_mapView->setCenterCoordinateAnimated(view.annotation()->coordinate(), true);
    if (auto d = delegate.lock())
        d->didTapCalloutAccessoryControlWithAnnotationView(view);
}
