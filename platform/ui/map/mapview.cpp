/*
 * Keeps a Web Mercator map's centre and zoom and places tiles, pins and a callout from them.
 * Drags, region calls and the widget host change m_center and m_zoom and then go through
 * placeAnnotationViews, which syncs the host or schedules tile loading and moves the pins. Without
 * a host, drawRect paints cached tiles got through tileFor, and a tile that arrives later asks for
 * a redraw; with one, the views here serve as the model. Callbacks that finish later check the
 * weak m_alive before they touch the map.
 */
#include "platform/ui/map/mapview.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"

namespace platform::ui {

namespace {

// The latitude at which the projection reaches the edge of its square world. Nearer the poles the
// projected y grows without bound, so latitudes are clamped to this before they are projected.
constexpr double kMaxLatitude = 85.05112878;
// In metres along the equator; divided by 360 it gives about 111319 metres to a degree.
constexpr double kEarthCircumference = 40075016.686;
// Counts entries of m_tiles, including the blank ones kept for failed tiles.
constexpr std::size_t kTileCacheSize = 256;

double clampLatitude(double lat) { return std::clamp(lat, -kMaxLatitude, kMaxLatitude); }

// Packs a tile's address into one number: zoom from bit 48, x from bit 24, y from bit 0. Keys stay
// distinct while x and y are below 2^24 and not negative, so x has to be wrapped into the world
// before it comes here.
std::uint64_t tileKey(int z, int x, int y) {
    return (static_cast<std::uint64_t>(z) << 48) | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) << 24) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(y));
}

// One finger dragging the map.
class MapPanRecognizer : public GestureRecognizer {
public:
    explicit MapPanRecognizer(MapView* map) : GestureRecognizer(nullptr), m_map(map) {}
    void touchBegan(const Touch& t) override {
        // m_last stays at the starting point until the drag begins, so the first pan covers the
        // whole way and the map does not lag behind the finger. With moves to 5 and then 10
        // points, the first is ignored and the second pans by 10.
        m_start = m_last = t.windowLocation;
        m_dragging = false;
    }
    void touchMoved(const Touch& t) override {
        // Less than 8 points from the start is still a tap. Once the drag has begun the distance
        // no longer matters, even if the finger comes back.
        if (!m_dragging && std::hypot(t.windowLocation.x - m_start.x, t.windowLocation.y - m_start.y) < 8)
            return;
        if (!m_dragging) {
            m_dragging = true;
            setState(State::Began);
        } else {
            setState(State::Changed);
        }
        m_map->panBy({t.windowLocation.x - m_last.x, t.windowLocation.y - m_last.y});
        m_last = t.windowLocation;
    }
    void touchEnded(const Touch& t) override {
        if (!m_dragging)
            return;
        // The finger may have moved since the last move event; this adds the rest before the end
        // is reported.
        m_map->panBy({t.windowLocation.x - m_last.x, t.windowLocation.y - m_last.y});
        m_dragging = false;
        setState(State::Ended);
        m_map->panEnded();
    }
    void touchCancelled(const Touch&) override {
        // The map stays where the drag left it, so the delegate still has to hear of the new
        // region.
        if (m_dragging)
            m_map->panEnded();
        m_dragging = false;
        setState(State::Cancelled);
    }

private:
    MapView* m_map;
    Point m_start, m_last;
    bool m_dragging = false;
};

// Drawn on first use and then shared by all pins that have no view from the delegate. The radius
// of 7 in a 16-point image leaves a point of margin for the smoothed edge.
std::shared_ptr<Image> defaultPinImage() {
    static std::shared_ptr<Image> image = [] {
        ImageContext context({16, 16}, false, 1);
        Path dot;
        dot.addArc({8, 8}, 7, 0, 2 * static_cast<float>(M_PI), false);
        context.context().setFillColor(Color::rgba(0.85f, 0.1f, 0.1f));
        context.context().fillPath(dot);
        return context.image();
    }();
    return image;
}

} // namespace

// ----- geometry

MapRect MapRect::null() {
    // An infinite origin marks the empty rectangle, so that it cannot be mistaken for a zero-sized
    // one at a real place.
    const double inf = std::numeric_limits<double>::infinity();
    return {{inf, inf}, 0, 0};
}

// Null is the neutral element, which lets a caller start from null() and add rectangles in a loop.
// Without the two checks the infinite origin would make the result infinitely wide. A 10 x 10
// rectangle at (0, 0) joined with one at (20, 5) gives 30 x 15 at (0, 0).
MapRect MapRect::unionWith(const MapRect& o) const {
    if (isNull())
        return o;
    if (o.isNull())
        return *this;
    const double x0 = std::min(origin.x, o.origin.x), y0 = std::min(origin.y, o.origin.y);
    const double x1 = std::max(origin.x + width, o.origin.x + o.width), y1 = std::max(origin.y + height, o.origin.y + o.height);
    return {{x0, y0}, x1 - x0, y1 - y0};
}

// x runs from 0 at longitude -180 to the world size at 180, y from 0 at the northern limit to the
// world size at the southern one. Longitude 90 on the equator lies at three quarters of the width
// and half the height. Longitude is neither clamped nor wrapped.
MapPoint mapPointForCoordinate(Coordinate c) {
    const double lat = clampLatitude(c.latitude) * M_PI / 180;
    const double x = (c.longitude + 180) / 360 * kMapPointWorldSize;
    const double y = (1 - std::log(std::tan(lat) + 1 / std::cos(lat)) / M_PI) / 2 * kMapPointWorldSize;
    return {x, y};
}

// The inverse of the projection above; y = 0 gives the northern limit, about 85.05 degrees, not
// the pole.
Coordinate coordinateForMapPoint(MapPoint p) {
    const double lon = p.x / kMapPointWorldSize * 360 - 180;
    const double lat = std::atan(std::sinh(M_PI * (1 - 2 * p.y / kMapPointWorldSize))) * 180 / M_PI;
    return {lat, lon};
}

// The projection stretches the map by 1 / cos(latitude), so a map point covers less ground away
// from the equator: at 60 degrees, half as much.
double metersPerMapPointAtLatitude(double latitude) {
    return kEarthCircumference * std::cos(clampLatitude(latitude) * M_PI / 180) / kMapPointWorldSize;
}

// Turns metres into degrees. A degree of longitude shrinks with the cosine of the latitude, so
// 1000 metres each way at latitude 60 give about 0.0090 degrees of latitude and 0.0180 of
// longitude.
CoordinateRegion regionMakeWithDistance(Coordinate centre, double latitudinalMeters, double longitudinalMeters) {
    const double perDegree = kEarthCircumference / 360;
    const double cosLat = std::max(1e-6, std::cos(clampLatitude(centre.latitude) * M_PI / 180));
    return {centre.latitude, centre.longitude, latitudinalMeters / perDegree, longitudinalMeters / (perDegree * cosLat)};
}

// Serves sources that only deliver images: the tile is fetched through requestTile and encoded
// again as PNG. A missing image and a failed encoding both reach the completion as none.
void TileSource::requestTileData(int zoom, int x, int y, DataCompletion completion) {
    requestTile(zoom, x, y, [completion = std::move(completion)](std::shared_ptr<Image> image) {
        if (!image) {
            completion(std::nullopt);
            return;
        }
        auto bytes = image->pngRepresentation();
        completion(bytes.empty() ? std::nullopt : std::optional<std::vector<std::uint8_t>>(std::move(bytes)));
    });
}

// ----- annotation views

AnnotationView::AnnotationView(std::shared_ptr<MapAnnotation> annotation, std::string reuseIdentifier)
    : View(Rect{}), m_annotation(std::move(annotation)), m_reuseIdentifier(std::move(reuseIdentifier)) {}

// The view takes the size of its image, and an empty size for null. Only the bounds change, so the
// centre set by the map stays put.
void AnnotationView::setImage(std::shared_ptr<Image> image) {
    m_image = std::move(image);
    const Size s = m_image ? m_image->size() : Size{};
    setBounds({0, 0, s.width, s.height});
    setNeedsDisplay();
}

void AnnotationView::drawRect(GraphicsContext& context, const Rect&) {
    if (m_image)
        context.drawImage(*m_image, bounds());
}

// Lays itself out once, from the pin's texts and accessory at this moment; later changes to them
// do not resize it. With text 100 points wide, a subtitle and a button, it measures 150 x 58, of
// which the lowest 8 points are the tip.
CalloutView::CalloutView(AnnotationView& pin) : View(Rect{}) {
    m_title = std::make_shared<Label>();
    m_title->setFont(Font::boldSystemFontOfSize(15));
    m_title->setText(pin.annotation() ? pin.annotation()->title() : std::string());
    m_subtitle = std::make_shared<Label>();
    m_subtitle->setFont(Font::systemFontOfSize(12));
    m_subtitle->setTextColor(Color::darkGray());
    m_subtitle->setText(pin.annotation() ? pin.annotation()->subtitle() : std::string());
    addSubview(m_title);
    addSubview(m_subtitle);
    // Both labels share the wider of the two widths, and anything longer than 220 points has to
    // fit in that.
    const float textWidth = std::min(220.0f, std::max(m_title->sizeThatFits({0, 0}).width, m_subtitle->sizeThatFits({0, 0}).width));
    const float button = pin.rightCalloutAccessoryView ? 30 : 0;
    const bool hasSubtitle = !m_subtitle->text().empty();
    const float height = hasSubtitle ? 50 : 34;
    setBounds({0, 0, textWidth + 20 + button, height + 8});
    m_title->setFrame({10, 6, textWidth, 20});
    m_subtitle->setFrame({10, 26, textWidth, 18});
    if (pin.rightCalloutAccessoryView) {
        // Starts 4 points after the text and is centred in the body without the tip: at y = 12 for
        // a height of 50.
        pin.rightCalloutAccessoryView->setFrame({textWidth + 14, (height - 26) / 2, 26, 26});
        addSubview(pin.rightCalloutAccessoryView);
    }
}

void CalloutView::drawRect(GraphicsContext& context, const Rect&) {
    // A white bubble with a point at the bottom middle.
    const Rect b = bounds();
    // Must match the 8 points the constructor added to the height, or the tip would lose its room.
    const float body = b.height() - 8;
    Path p;
    p.addRect({0, 0, b.width(), body});
    context.setFillColor(Color::white(1, 0.96f));
    context.fillPath(p);
    Path tip;
    // Only the rectangle is outlined further down, so its lower border also runs across the top of
    // the tip.
    tip.moveTo({b.width() / 2 - 8, body});
    tip.lineTo({b.width() / 2, b.height()});
    tip.lineTo({b.width() / 2 + 8, body});
    tip.closeSubpath();
    context.fillPath(tip);
    context.setStrokeColor(Color::white(0.6f));
    context.strokePath(p);
}

// ----- MapView

namespace {
// A static inside the function is built on first use, so it does not depend on the order in which
// other files' globals are initialised.
std::shared_ptr<TileSource>& defaultSourceSlot() {
    static std::shared_ptr<TileSource> source;
    return source;
}
} // namespace

void MapView::setDefaultTileSource(std::shared_ptr<TileSource> source) { defaultSourceSlot() = std::move(source); }

std::shared_ptr<TileSource> MapView::defaultTileSource() { return defaultSourceSlot(); }

// Takes the default source as it is now; setting another default later does not reach maps that
// already exist.
MapView::MapView(Rect frame) : View(frame), m_source(defaultSourceSlot()) {
    setClipsToBounds(true);
    setBackgroundColor(Color::rgba(0.93f, 0.92f, 0.89f));
    // Pins live in a container that covers the whole map from its origin, so their frames can be
    // compared directly with points in the map's own coordinates, as the tap handler below does.
    m_pins = std::make_shared<View>(Rect{0, 0, frame.width(), frame.height()});
    m_pins->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    addSubview(m_pins);
    addGestureRecognizer(std::make_shared<MapPanRecognizer>(this));
    addGestureRecognizer(std::make_shared<TapGestureRecognizer>([this](GestureRecognizer& r) {
        if (r.state() != GestureRecognizer::State::Ended)
            return;
        // A tap on the map itself (not on a pin or the callout) closes the callout.
        const Point p = r.locationInView(this);
        if (m_callout && m_callout->frame().contains(p))
            return;
        for (const auto& [a, view] : m_views)
            if (view->frame().contains(p))
                return;
        deselectAnnotation();
    }));
}

// The timer's callback holds a plain pointer to the map, so the timer is stopped here. Tile
// answers and scheduled loads may still come; they find m_alive expired.
MapView::~MapView() {
    m_host.reset();
    *m_alive = false;
    if (m_moveTimer)
        m_moveTimer->invalidate();
}

void MapView::didMoveToWindow() {
    // The host is made on the first window and kept. If create gives none, the map goes on drawing
    // itself and tries again the next time it enters a window.
    if (window() && !m_host) {
        m_host = MapWidgetHost::create(*this);
        if (m_host) {
            // The widget draws the tiles, the pins and the callout; the view's own stay in the model.
            m_pins->setHidden(true);
            m_host->sync();
        }
    }
}

// The widget has already moved, so its position is taken over as it stands and a running animation
// is dropped, which would otherwise pull the map back. The delegate hears nothing until
// widgetDragEnded.
void MapView::widgetMovedTo(Coordinate centre, double zoom) {
    if (m_moveTimer) {
        m_moveTimer->invalidate();
        m_moveTimer.reset();
    }
    m_center = centre;
    m_zoom = zoom;
    // Without this mark panEnded would take the drag for one that moved nothing and stay silent.
    m_dragged = true;
    placeAnnotationViews();
}

void MapView::widgetDragEnded() { panEnded(); }

// Cached tiles belong to the old source, blanks for failures included. Clearing the pending marks
// as well lets the same places be asked for again from the new one.
void MapView::setTileSource(std::shared_ptr<TileSource> source) {
    m_source = std::move(source);
    m_tiles.clear();
    m_pending.clear();
    setNeedsDisplay();
    loadVisibleTiles();
}

// The width of the whole world in view points: 256 at zoom 0, 1024 at zoom 2. Zoom may be
// fractional.
double MapView::worldPoints() const { return 256.0 * std::pow(2.0, m_zoom); }

// Measures the offset from the centre in map points and scales it to view points. With the centre
// at longitude 170, a pin at -170 is first 340 degrees to the left; corrected, it is 20 degrees to
// the right, about 14 points at zoom 0. A null view means the map's own coordinates.
Point MapView::convertCoordinateToPointToView(Coordinate c, const View* view) const {
    const double scale = worldPoints() / kMapPointWorldSize;
    const MapPoint p = mapPointForCoordinate(c), o = mapPointForCoordinate(m_center);
    double dx = p.x - o.x;
    // The shorter way round the world.
    if (dx > kMapPointWorldSize / 2)
        dx -= kMapPointWorldSize;
    if (dx < -kMapPointWorldSize / 2)
        dx += kMapPointWorldSize;
    const Point local{static_cast<float>(bounds().width() / 2 + dx * scale), static_cast<float>(bounds().height() / 2 + (p.y - o.y) * scale)};
    return view ? convertPointToView(local, view) : local;
}

Coordinate MapView::convertPointToCoordinateFromView(Point p, const View* view) const {
    const Point local = view ? convertPointFromView(p, view) : p;
    const double scale = kMapPointWorldSize / worldPoints();
    const MapPoint o = mapPointForCoordinate(m_center);
    double x = o.x + (local.x - bounds().width() / 2) * scale;
    // fmod keeps the sign of its first operand, hence the second round: 10 map points left of the
    // edge become the world size minus 10. y is clamped instead, because the world does not repeat
    // to the north or south.
    x = std::fmod(std::fmod(x, kMapPointWorldSize) + kMapPointWorldSize, kMapPointWorldSize);
    const double y = std::clamp(o.y + (local.y - bounds().height() / 2) * scale, 0.0, kMapPointWorldSize);
    return coordinateForMapPoint({x, y});
}

// The edges are cut at the world's limits, and the longitude span at 360 degrees when the view is
// wider than the world. Away from the equator the centre is not halfway between the top and bottom
// latitudes, because the projection stretches them unevenly.
CoordinateRegion MapView::region() const {
    const double w = bounds().width(), h = bounds().height();
    const double scale = kMapPointWorldSize / worldPoints();
    const MapPoint o = mapPointForCoordinate(m_center);
    const double top = coordinateForMapPoint({o.x, std::max(0.0, o.y - h / 2 * scale)}).latitude;
    const double bottom = coordinateForMapPoint({o.x, std::min(kMapPointWorldSize, o.y + h / 2 * scale)}).latitude;
    return {m_center.latitude, m_center.longitude, top - bottom, std::min(360.0, w * scale / kMapPointWorldSize * 360)};
}

MapRect MapView::visibleMapRect() const {
    const double scale = kMapPointWorldSize / worldPoints();
    const MapPoint o = mapPointForCoordinate(m_center);
    const double w = bounds().width() * scale, h = bounds().height() * scale;
    return {{o.x - w / 2, o.y - h / 2}, w, h};
}

// Picks the largest zoom at which both spans still fit. A view 320 points wide and a span of 90
// degrees give log2(320 * 360 / (256 * 90)) = log2(5), about 2.32; the height may lower that
// further. A span that is not positive sets no limit, and with neither given the present zoom
// stays.
void MapView::setRegionAnimated(const CoordinateRegion& r, bool animated) {
    // At least one point each way, so a region set before the view has a size does not take the
    // logarithm of zero.
    const double w = std::max(1.0f, bounds().width()), h = std::max(1.0f, bounds().height());
    const Coordinate centre{clampLatitude(r.centerLatitude), r.centerLongitude};
    double zoom = m_zoom;
    if (r.longitudeDelta > 0 || r.latitudeDelta > 0) {
        double z = kMaximumZoom;
        if (r.longitudeDelta > 0)
            z = std::min(z, std::log2(w * 360 / (256 * r.longitudeDelta)));
        if (r.latitudeDelta > 0) {
            // The height is measured on the projection, since a degree of latitude takes more room
            // the farther it lies from the equator.
            const double y0 = mapPointForCoordinate({centre.latitude + r.latitudeDelta / 2, 0}).y;
            const double y1 = mapPointForCoordinate({centre.latitude - r.latitudeDelta / 2, 0}).y;
            const double f = std::fabs(y1 - y0) / kMapPointWorldSize;
            if (f > 0)
                z = std::min(z, std::log2(h / (f * 256)));
        }
        zoom = std::clamp(z, 0.0, double(kMaximumZoom));
    }
    moveTo(centre, zoom, animated);
}

void MapView::setCenterCoordinateAnimated(Coordinate centre, bool animated) { moveTo(centre, m_zoom, animated); }

// Fits the rectangle into what the padding leaves. A view 320 points wide with 20 on each side
// leaves 280; a rectangle a quarter of the world wide then needs a world of 1120 points, a zoom of
// about 2.13.
void MapView::setVisibleMapRectEdgePaddingAnimated(const MapRect& rect, const EdgeInsets& padding, bool animated) {
    if (rect.isNull())
        return;
    const double aw = std::max(1.0, double(bounds().width()) - padding.left - padding.right);
    const double ah = std::max(1.0, double(bounds().height()) - padding.top - padding.bottom);
    double world = std::numeric_limits<double>::infinity();
    if (rect.width > 0)
        world = std::min(world, aw / (rect.width / kMapPointWorldSize));
    if (rect.height > 0)
        world = std::min(world, ah / (rect.height / kMapPointWorldSize));
    // A rectangle without width and height, such as that of a single pin, leaves world infinite:
    // the map centres on it and keeps its zoom.
    const double zoom = std::isfinite(world) ? std::clamp(std::log2(world / 256), 0.0, double(kMaximumZoom)) : m_zoom;
    const double scale = kMapPointWorldSize / (256.0 * std::pow(2.0, zoom));
    // Uneven padding moves the centre by half the difference.
    const MapPoint mid{rect.origin.x + rect.width / 2 - (padding.left - padding.right) / 2 * scale,
                       rect.origin.y + rect.height / 2 - (padding.top - padding.bottom) / 2 * scale};
    moveTo(coordinateForMapPoint(mid), zoom, animated);
}

// The way to a new place for all the region setters. Any running animation is dropped without a
// report of its own. A plain move reports to the delegate before this returns; an animated one
// reports once, from finishMove.
void MapView::moveTo(Coordinate centre, double zoom, bool animated) {
    if (m_moveTimer) {
        m_moveTimer->invalidate();
        m_moveTimer.reset();
    }
    if (!animated) {
        m_center = centre;
        m_zoom = zoom;
        placeAnnotationViews();
        setNeedsDisplay();
        regionChanged(false);
        return;
    }
    m_moveFrom = m_center;
    m_moveTo = centre;
    m_zoomFrom = m_zoom;
    m_zoomTo = zoom;
    m_moveBegin = Clock::currentTime();
    std::weak_ptr<bool> alive = m_alive;
    m_moveTimer = Timer::scheduledTimerWithTimeInterval(1.0 / 60, true, [this, alive](Timer&) {
        if (!alive.lock())
            return;
        // Progress comes from the clock and not from a count of ticks, so late ticks skip ahead
        // and the move does not take longer.
        const double t = std::min(1.0, (Clock::currentTime() - m_moveBegin) / kAnimationDuration);
        // Fast at first, then slowing down: halfway through the time e is 1 - 0.125 = 0.875.
        const double e = 1 - (1 - t) * (1 - t) * (1 - t);
        // Blends in map points, not degrees, so the path is a straight line on the screen's
        // projection.
        const MapPoint a = mapPointForCoordinate(m_moveFrom), b = mapPointForCoordinate(m_moveTo);
        m_center = coordinateForMapPoint({a.x + (b.x - a.x) * e, a.y + (b.y - a.y) * e});
        m_zoom = m_zoomFrom + (m_zoomTo - m_zoomFrom) * e;
        placeAnnotationViews();
        setNeedsDisplay();
        if (t >= 1)
            finishMove(true);
    });
}

void MapView::finishMove(bool animated) {
    if (m_moveTimer) {
        m_moveTimer->invalidate();
        m_moveTimer.reset();
    }
    // Sets the exact target, free of the rounding left by projecting back and forth.
    m_center = m_moveTo;
    m_zoom = m_zoomTo;
    placeAnnotationViews();
    regionChanged(animated);
}

void MapView::regionChanged(bool animated) {
    if (auto d = delegate.lock())
        d->mapViewRegionDidChangeAnimated(*this, animated);
}

// The centre moves against the finger: a drag to the right brings in what lies to the west.
// Longitude wraps around, while the centre stops at the northern and southern edges. The delegate
// is told later, by panEnded.
void MapView::panBy(Point delta) {
    if (m_moveTimer) {
        m_moveTimer->invalidate();
        m_moveTimer.reset();
    }
    const double scale = kMapPointWorldSize / worldPoints();
    MapPoint o = mapPointForCoordinate(m_center);
    o.x = std::fmod(std::fmod(o.x - delta.x * scale, kMapPointWorldSize) + kMapPointWorldSize, kMapPointWorldSize);
    o.y = std::clamp(o.y - delta.y * scale, 0.0, kMapPointWorldSize);
    m_center = coordinateForMapPoint(o);
    m_dragged = true;
    placeAnnotationViews();
    setNeedsDisplay();
}

// Reports once per drag; clearing the mark makes a second call without movement do nothing.
void MapView::panEnded() {
    if (!m_dragged)
        return;
    m_dragged = false;
    regionChanged(false);
}

// Null and annotations already shown are ignored; identity is the object's address, so two equal
// objects make two pins. While the delegate is asked for a view, the annotation is already in
// m_annotations but viewForAnnotation does not find it yet.
void MapView::addAnnotation(const std::shared_ptr<MapAnnotation>& annotation) {
    if (!annotation || m_views.count(annotation.get()))
        return;
    m_annotations.push_back(annotation);
    std::shared_ptr<AnnotationView> view;
    if (auto d = delegate.lock())
        view = d->mapViewViewForAnnotation(*this, annotation);
    if (!view) {
        view = std::make_shared<AnnotationView>(annotation, "pin");
        view->setImage(defaultPinImage());
    }
    // A view from the reuse pool may still carry the annotation it showed before, so the current
    // one is set in any case.
    view->setAnnotation(annotation);
    std::weak_ptr<AnnotationView> weak = view;
    // A recycled view keeps its recognizer, and a second one would select twice. The handler reads
    // the annotation at the time of the tap, so it also fits the view's next use.
    if (view->gestureRecognizers().empty())
        view->addGestureRecognizer(std::make_shared<TapGestureRecognizer>([this, weak](GestureRecognizer& r) {
            if (r.state() != GestureRecognizer::State::Ended)
                return;
            if (auto v = weak.lock())
                if (v->annotation())
                    selectAnnotation(v->annotation());
        }));
    m_views[annotation.get()] = view;
    m_pins->addSubview(view);
    placeAnnotationViews();
}

void MapView::addAnnotations(const std::vector<std::shared_ptr<MapAnnotation>>& annotations) {
    for (const auto& a : annotations)
        addAnnotation(a);
}

// Takes the view off the map and offers it for reuse under its identifier. Null does nothing.
void MapView::removeAnnotation(const std::shared_ptr<MapAnnotation>& annotation) {
    if (!annotation)
        return;
    auto it = m_views.find(annotation.get());
    if (it != m_views.end()) {
        auto view = it->second;
        // The callout hangs on the selected pin, so it has to go before the pin does.
        if (m_selected.lock() == view)
            deselectAnnotation();
        view->removeFromSuperview();
        auto& pool = m_reuse[view->reuseIdentifier()];
        // At most 16 spare views are kept per identifier; further ones are released.
        if (pool.size() < 16)
            pool.push_back(view);
        m_views.erase(it);
    }
    m_annotations.erase(std::remove(m_annotations.begin(), m_annotations.end(), annotation), m_annotations.end());
    if (m_host)
        m_host->sync();
}

std::vector<std::shared_ptr<AnnotationView>> MapView::annotationViews() const {
    std::vector<std::shared_ptr<AnnotationView>> views;
    // Follows m_annotations, so the views come in the order in which their annotations were added.
    for (const auto& a : m_annotations)
        if (auto v = viewForAnnotation(*a))
            views.push_back(v);
    return views;
}

void MapView::removeAnnotations(const std::vector<std::shared_ptr<MapAnnotation>>& annotations) {
    for (const auto& a : annotations)
        removeAnnotation(a);
}

std::shared_ptr<AnnotationView> MapView::viewForAnnotation(const MapAnnotation& annotation) const {
    auto it = m_views.find(&annotation);
    return it == m_views.end() ? nullptr : it->second;
}

// The view leaves the pool as it is handed out, so it cannot serve two annotations. Null means
// that the caller has to make one.
std::shared_ptr<AnnotationView> MapView::dequeueReusableAnnotationViewWithIdentifier(const std::string& identifier) {
    auto it = m_reuse.find(identifier);
    if (it == m_reuse.end() || it->second.empty())
        return nullptr;
    auto view = it->second.back();
    it->second.pop_back();
    return view;
}

// An annotation that is not on the map leaves the present selection alone. Selecting the selected
// pin again builds its callout anew.
void MapView::selectAnnotation(const std::shared_ptr<MapAnnotation>& annotation) {
    auto view = annotation ? viewForAnnotation(*annotation) : nullptr;
    if (!view)
        return;
    // Has to come before m_selected is set, since it clears that too.
    deselectAnnotation();
    m_selected = view;
    // The delegate is told before canShowCallout is looked at, so the check sees the state after
    // its call.
    if (auto d = delegate.lock())
        d->mapViewDidSelectAnnotationView(*this, *view);
    if (view->canShowCallout)
        showCalloutFor(*view);
}

void MapView::showCalloutFor(AnnotationView& pin) {
    m_callout = std::make_shared<CalloutView>(pin);
    if (pin.rightCalloutAccessoryView) {
        std::weak_ptr<AnnotationView> weak = std::static_pointer_cast<AnnotationView>(pin.shared_from_this());
        auto button = pin.rightCalloutAccessoryView;
        button->addTarget(ControlEventTouchUpInside, [this, weak](Control& control) {
            auto v = weak.lock();
            // The button belongs to the pin and can outlive the callout; a press counts only while
            // that pin is still the selected one.
            if (!v || m_selected.lock() != v)
                return;
            if (auto d = delegate.lock())
                d->mapViewAnnotationViewCalloutAccessoryControlTapped(*this, *v, control);
        });
    }
    addSubview(m_callout);
    if (m_host)
        m_callout->setHidden(true);
    placeAnnotationViews();
}

// Also used when nothing is selected, in which case it only syncs the host. The delegate is not
// told.
void MapView::deselectAnnotation() {
    m_selected.reset();
    if (m_callout) {
        m_callout->removeFromSuperview();
        m_callout.reset();
    }
    if (m_host)
        m_host->sync();
}

// Called after each change of centre, zoom, size or pins. Pins go first, because the callout is
// placed from the frame of the selected one.
void MapView::placeAnnotationViews() {
    if (m_host)
        m_host->sync();
    loadVisibleTiles();
    for (const auto& [a, view] : m_views) {
        if (!view->annotation())
            continue;
        const Point p = convertCoordinateToPointToView(view->annotation()->coordinate(), nullptr);
        view->setCenter({p.x + view->centerOffset.x, p.y + view->centerOffset.y});
    }
    if (m_callout) {
        if (auto pin = m_selected.lock()) {
            const Rect f = pin->frame();
            // Puts the tip on the pin's upper edge: for a pin whose top is at 42 and a callout 58
            // high, the centre goes to 13 and the lower edge to 42.
            m_callout->setCenter({f.midX(), f.minY() - m_callout->bounds().height() / 2});
        }
    }
}

// Centre and zoom survive a change of size, but places are counted from the middle of the bounds,
// so the pins have to move.
void MapView::layoutSubviews() {
    m_pins->setFrame(bounds());
    placeAnnotationViews();
}

// Returns a cached tile and marks it as just used, or asks the source and returns null for now.
// Null also stands for a failed tile, a request still on its way and a map without a source.
std::shared_ptr<Image> MapView::tileFor(int z, int x, int y) {
    const std::uint64_t key = tileKey(z, x, y);
    auto it = m_tiles.find(key);
    if (it != m_tiles.end()) {
        it->second.second = ++m_useCounter;
        return it->second.first;
    }
    if (!m_source || m_pending.count(key))
        return nullptr;
    // Marked before the request, because a source may answer inside the call: the answer must find
    // the mark to erase, or it would stay and block the tile once it has left the cache.
    m_pending[key] = true;
    std::weak_ptr<bool> alive = m_alive;
    m_source->requestTile(z, x, y, [this, alive, key](std::shared_ptr<Image> image) {
        if (!alive.lock())
            return;
        m_pending.erase(key);
        // A failed tile is kept as a blank one: asking again on every frame would stall the map.
        m_tiles[key] = {std::move(image), ++m_useCounter};
        // Drops the entry with the lowest use count. The tile just stored has the highest, so it
        // is not the one to go.
        if (m_tiles.size() > kTileCacheSize) {
            auto oldest = std::min_element(m_tiles.begin(), m_tiles.end(),
                                           [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
            m_tiles.erase(oldest);
        }
        setNeedsDisplay();
    });
    return nullptr;
}

// Lists the tiles that cover the view, each with its frame. They are taken from the whole zoom
// level below and enlarged: zoom 2.5 uses level 2 with tiles about 362 points wide.
std::vector<MapView::VisibleTile> MapView::visibleTiles() const {
    std::vector<VisibleTile> result;
    // The tiny addition keeps a zoom that rounding left just under a whole number, such as
    // 2.9999999999, from falling to the level below.
    const int tz = std::clamp(static_cast<int>(std::floor(m_zoom + 1e-9)), 0, kMaximumZoom);
    const double tiles = std::pow(2.0, tz);
    const double tileSize = 256.0 * std::pow(2.0, m_zoom - tz);
    const MapPoint o = mapPointForCoordinate(m_center);
    const double cx = o.x / kMapPointWorldSize * tiles, cy = o.y / kMapPointWorldSize * tiles;
    const double w = bounds().width(), h = bounds().height();
    if (w <= 0 || h <= 0)
        return result;
    // At zoom 1 with the centre in the middle of the world, cx is 1; a view 320 points wide
    // reaches from 0.375 to 1.625, which is columns 0 and 1.
    const int x0 = static_cast<int>(std::floor(cx - w / 2 / tileSize)), x1 = static_cast<int>(std::floor(cx + w / 2 / tileSize));
    const int y0 = std::max(0, static_cast<int>(std::floor(cy - h / 2 / tileSize)));
    const int y1 = std::min(static_cast<int>(tiles) - 1, static_cast<int>(std::floor(cy + h / 2 / tileSize)));
    const long n = static_cast<long>(tiles);
    for (int ty = y0; ty <= y1; ++ty)
        for (int tx = x0; tx <= x1; ++tx) {
            // Columns repeat around the world: with 4 to a level, column -1 is tile 3. The frame
            // still uses the unwrapped column, so a wide view can show the same tile more than
            // once.
            const int wrapped = static_cast<int>(((tx % n) + n) % n);
            result.push_back({tz, wrapped, ty,
                              Rect{static_cast<float>(w / 2 + (tx - cx) * tileSize), static_cast<float>(h / 2 + (ty - cy) * tileSize),
                                   static_cast<float>(tileSize), static_cast<float>(tileSize)}});
        }
    return result;
}

void MapView::loadVisibleTiles() {
    if (m_host)
        return; // the widget asks for its own tiles
    // Once per turn of the run loop, for where the map ended up: a move passes through many places.
    if (m_loadScheduled)
        return;
    m_loadScheduled = true;
    std::weak_ptr<bool> alive = m_alive;
    RunLoop::current()->perform(
        [this, alive] {
            if (!alive.lock())
                return;
            // Cleared before the tiles are asked for, so that a move during these requests can
            // schedule another round.
            m_loadScheduled = false;
            for (const VisibleTile& t : visibleTiles())
                tileFor(t.zoom, t.x, t.y);
        },
        false);
}

void MapView::drawRect(GraphicsContext& context, const Rect&) {
    // Tiles reach past the edges; the view's own clip covers only its subviews.
    context.clipToRect(bounds());
    // A tile not there yet leaves the background showing; asking for it here starts its request,
    // and its arrival causes another drawing.
    for (const VisibleTile& t : visibleTiles())
        if (auto image = tileFor(t.zoom, t.x, t.y))
            context.drawImage(*image, t.frame);
}

} // namespace platform::ui
