#pragma once

// The map: regions in degrees over Web-Mercator map points, annotations shown by annotation views (a picture
// with a centre offset and a callout with an optional detail button), reuse of annotation views by identifier,
// dragging and animated moves that report whether a region change was animated, and raster tiles from a tile
// source. Main thread only.

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/controls.h"

namespace platform {
class Timer;
}

namespace platform::ui {

struct CoordinateRegion {
    double centerLatitude = 0;
    double centerLongitude = 0;
    double latitudeDelta = 0;
    double longitudeDelta = 0;
};

struct Coordinate {
    double latitude = 0;
    double longitude = 0;
};

// Web-Mercator map points: the world is kMapPointWorldSize points wide and high, x east from longitude -180, y
// south from the top edge.
struct MapPoint {
    double x = 0;
    double y = 0;
};
struct MapRect {
    MapPoint origin;
    double width = 0;
    double height = 0;
    bool isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }
    static MapRect null();
    MapRect unionWith(const MapRect& other) const;
};
constexpr double kMapPointWorldSize = 268435456.0; // 256 * 2^20
MapPoint mapPointForCoordinate(Coordinate c);
Coordinate coordinateForMapPoint(MapPoint p);
double metersPerMapPointAtLatitude(double latitude);
CoordinateRegion regionMakeWithDistance(Coordinate centre, double latitudinalMeters, double longitudinalMeters);

class MapAnnotation {
public:
    virtual ~MapAnnotation() = default;
    virtual Coordinate coordinate() const = 0;
    virtual std::string title() const { return {}; }
    virtual std::string subtitle() const { return {}; }
};

class MapView;

class AnnotationView : public View {
public:
    AnnotationView(std::shared_ptr<MapAnnotation> annotation, std::string reuseIdentifier);
    const std::shared_ptr<MapAnnotation>& annotation() const { return m_annotation; }
    void setAnnotation(std::shared_ptr<MapAnnotation> annotation) { m_annotation = std::move(annotation); }
    const std::string& reuseIdentifier() const { return m_reuseIdentifier; }
    const std::shared_ptr<Image>& image() const { return m_image; }
    void setImage(std::shared_ptr<Image> image);
    // Where the picture's centre stands from the annotation's point.
    Point centerOffset;
    bool canShowCallout = false;
    std::shared_ptr<Button> rightCalloutAccessoryView;
    void drawRect(GraphicsContext& context, const Rect& rect) override;

private:
    std::shared_ptr<MapAnnotation> m_annotation;
    std::string m_reuseIdentifier;
    std::shared_ptr<Image> m_image;
};

class MapViewDelegate {
public:
    virtual ~MapViewDelegate() = default;
    // Null: the map's own default pin.
    virtual std::shared_ptr<AnnotationView> mapViewViewForAnnotation(MapView&, const std::shared_ptr<MapAnnotation>&) { return nullptr; }
    virtual void mapViewRegionDidChangeAnimated(MapView&, bool) {}
    virtual void mapViewDidSelectAnnotationView(MapView&, AnnotationView&) {}
    virtual void mapViewAnnotationViewCalloutAccessoryControlTapped(MapView&, AnnotationView&, Control&) {}
};

// Tiles by zoom, column and row; the answer (null: none, the tile stays blank) comes on the main run loop.
class TileSource {
public:
    virtual ~TileSource() = default;
    using Completion = std::function<void(std::shared_ptr<Image>)>;
    virtual void requestTile(int zoom, int x, int y, Completion completion) = 0;
    // The tile as checked PNG bytes (none: no tile), for a renderer that decodes them itself; by default the
    // picture from requestTile, encoded.
    using DataCompletion = std::function<void(std::optional<std::vector<std::uint8_t>>)>;
    virtual void requestTileData(int zoom, int x, int y, DataCompletion completion);
};

// The map drawn by a real map widget on the display (libshumate), following the view's model: its viewport, its
// pins and the callout; drags on the widget come back as the user's moves.
class MapWidgetHost {
public:
    virtual ~MapWidgetHost() = default;
    // The model changed: viewport, pins or callout.
    virtual void sync() = 0;
    // Makes one for a map view in a window, or null without a display.
    static std::unique_ptr<MapWidgetHost> create(MapView& map);
};

// The bubble over a selected pin: its title, its subtitle and the pin's detail button.
class CalloutView : public View {
public:
    explicit CalloutView(AnnotationView& pin);
    const std::shared_ptr<Label>& titleLabel() const { return m_title; }
    const std::shared_ptr<Label>& subtitleLabel() const { return m_subtitle; }
    void drawRect(GraphicsContext& context, const Rect& rect) override;

private:
    std::shared_ptr<Label> m_title;
    std::shared_ptr<Label> m_subtitle;
};

class MapView : public View {
public:
    explicit MapView(Rect frame = {});
    ~MapView() override;
    std::weak_ptr<MapViewDelegate> delegate;
    void setTileSource(std::shared_ptr<TileSource> source);
    // The source every map view takes when it is made: the host sets it once for the process (null: none, the
    // maps stay blank until given one).
    static void setDefaultTileSource(std::shared_ptr<TileSource> source);
    static std::shared_ptr<TileSource> defaultTileSource();
    bool showsUserLocation = false;
    static constexpr int kMaximumZoom = 19;
    static constexpr double kAnimationDuration = 0.4;

    // The region the view shows now (after a move, its end).
    CoordinateRegion region() const;
    void setRegionAnimated(const CoordinateRegion& region, bool animated);
    Coordinate centerCoordinate() const { return m_center; }
    void setCenterCoordinateAnimated(Coordinate centre, bool animated);
    double zoomLevel() const { return m_zoom; }
    MapRect visibleMapRect() const;
    void setVisibleMapRectEdgePaddingAnimated(const MapRect& rect, const EdgeInsets& padding, bool animated);
    // Between the view's points and coordinates.
    Point convertCoordinateToPointToView(Coordinate c, const View* view) const;
    Coordinate convertPointToCoordinateFromView(Point p, const View* view) const;

    void addAnnotation(const std::shared_ptr<MapAnnotation>& annotation);
    void addAnnotations(const std::vector<std::shared_ptr<MapAnnotation>>& annotations);
    void removeAnnotation(const std::shared_ptr<MapAnnotation>& annotation);
    void removeAnnotations(const std::vector<std::shared_ptr<MapAnnotation>>& annotations);
    const std::vector<std::shared_ptr<MapAnnotation>>& annotations() const { return m_annotations; }
    std::shared_ptr<AnnotationView> viewForAnnotation(const MapAnnotation& annotation) const;
    // The views of the annotations, in the order the annotations came.
    std::vector<std::shared_ptr<AnnotationView>> annotationViews() const;
    std::shared_ptr<AnnotationView> dequeueReusableAnnotationViewWithIdentifier(const std::string& identifier);
    void selectAnnotation(const std::shared_ptr<MapAnnotation>& annotation);
    void deselectAnnotation();
    const std::shared_ptr<CalloutView>& calloutView() const { return m_callout; }
    const std::shared_ptr<View>& annotationContainer() const { return m_pins; }

    // Dragging by one finger (the pan recogniser's calls).
    void panBy(Point delta);
    void panEnded();
    bool isMoving() const { return m_moveTimer != nullptr; }

    void layoutSubviews() override;
    void drawRect(GraphicsContext& context, const Rect& rect) override;
    // The real map widget drawing this map on the display, when there is one.
    MapWidgetHost* widgetHost() const { return m_host.get(); }
    const std::shared_ptr<TileSource>& tileSource() const { return m_source; }
    const std::weak_ptr<AnnotationView>& selectedAnnotationView() const { return m_selected; }
    // For the widget host: the user moved the widget's map to centre (whole drag steps), and let go.
    void widgetMovedTo(Coordinate centre, double zoom);
    void widgetDragEnded();
    // Tiles held decoded, for tests.
    std::size_t cachedTileCount() const { return m_tiles.size(); }
    // Tile requests sent and not yet answered.
    std::size_t pendingTileCount() const { return m_pending.size(); }

    // The tiles that cover the view now, with where they go.
    struct VisibleTile {
        int zoom, x, y;
        Rect frame;
    };
    std::vector<VisibleTile> visibleTiles() const;

protected:
    void didMoveToWindow() override;

private:
    void loadVisibleTiles();
    double worldPoints() const; // world size in view points at the current zoom
    void placeAnnotationViews();
    void moveTo(Coordinate centre, double zoom, bool animated);
    void finishMove(bool animated);
    void regionChanged(bool animated);
    std::shared_ptr<Image> tileFor(int z, int x, int y);
    void showCalloutFor(AnnotationView& pin);

    Coordinate m_center;
    double m_zoom = 2;
    std::shared_ptr<TileSource> m_source;
    std::vector<std::shared_ptr<MapAnnotation>> m_annotations;
    std::map<const MapAnnotation*, std::shared_ptr<AnnotationView>> m_views;
    std::map<std::string, std::vector<std::shared_ptr<AnnotationView>>> m_reuse;
    std::shared_ptr<View> m_pins;
    std::shared_ptr<CalloutView> m_callout;
    std::weak_ptr<AnnotationView> m_selected;
    // Tiles: decoded ones by key, with their last use for eviction; requests in flight.
    std::map<std::uint64_t, std::pair<std::shared_ptr<Image>, std::uint64_t>> m_tiles;
    std::map<std::uint64_t, bool> m_pending;
    std::uint64_t m_useCounter = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // An animated move.
    std::shared_ptr<Timer> m_moveTimer;
    Coordinate m_moveFrom, m_moveTo;
    double m_zoomFrom = 0, m_zoomTo = 0, m_moveBegin = 0;
    bool m_dragged = false;
    bool m_loadScheduled = false;
    std::unique_ptr<MapWidgetHost> m_host;
};

} // namespace platform::ui
