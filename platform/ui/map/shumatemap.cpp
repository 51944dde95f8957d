// The map on the display: a libshumate map hosted in the view tree at the map view's frame, its tiles from our own
// data source (the map view's tile source, over the platform's URL loading), its viewport following the map
// view's model, the pins and the callout as widgets of its marker layer, and drags on it told back as the user's
// moves.

#include <gtk/gtk.h>
#include <shumate/shumate.h>

#include <map>

#include "platform/ui/hostedwidget.h"
#include "platform/ui/map/mapview.h"
#include "platform/ui/window.h"

// ----- our data source: tiles from a TileSource, answered on the main loop

struct _LumoraTileDataSource {
    // GObject's casts treat an instance pointer as a pointer to its parent, so the parent struct
    // has to stay the first member.
    ShumateDataSource parent;
    // GObject allocates the instance as raw memory and runs no C++ constructors, so the weak_ptr
    // lives on the heap: init creates it and finalize deletes it. Being weak, it doesn't keep the
    // tile source alive.
    std::weak_ptr<platform::ui::TileSource>* source;
};
G_DECLARE_FINAL_TYPE(LumoraTileDataSource, lumora_tile_data_source, LUMORA, TILE_DATA_SOURCE, ShumateDataSource)
G_DEFINE_TYPE(LumoraTileDataSource, lumora_tile_data_source, SHUMATE_TYPE_DATA_SOURCE)

namespace {

// Starts one tile load for libshumate. The GTask carries the caller's callback and cancellable,
// and the answer is collected later through getTileDataFinish. Each path below returns exactly one
// result on the task and then drops the reference g_task_new gave.
void getTileDataAsync(ShumateDataSource* self, int x, int y, int zoom, GCancellable* cancellable, GAsyncReadyCallback callback,
                      gpointer data) {
    GTask* task = g_task_new(self, cancellable, callback, data);
    auto source = LUMORA_TILE_DATA_SOURCE(self)->source->lock();
    // The map's tile source may be unset or already destroyed. The task still has to be answered,
    // or the caller would wait for this tile forever.
    if (!source) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no tile source");
        g_object_unref(task);
        return;
    }
    // The argument order changes here: libshumate passes x, y, zoom while TileSource takes zoom,
    // x, y. The lambda takes over the task's only local reference, so a source must call its
    // completion exactly once; a second call would use a released task.
    source->requestTileData(zoom, x, y, [task](std::optional<std::vector<std::uint8_t>> bytes) {
        // g_bytes_new copies the data, because the vector is gone once this callback returns. The
        // destroy function frees the copy if nobody collects the result, for example after a
        // cancellation.
        if (bytes)
            g_task_return_pointer(task, g_bytes_new(bytes->data(), bytes->size()), reinterpret_cast<GDestroyNotify>(g_bytes_unref));
        else
            // A blank tile: the map goes on.
            g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "no tile");
        g_object_unref(task);
    });
}

// Hands the bytes over to the caller, who then owns them. For a failed or cancelled task it
// returns null and fills in the error.
GBytes* getTileDataFinish(ShumateDataSource*, GAsyncResult* result, GError** error) {
    return static_cast<GBytes*>(g_task_propagate_pointer(G_TASK(result), error));
}

} // namespace

// Runs once the last reference is gone. The weak_ptr is deleted before chaining up, since the
// instance must not be touched after the parent's finalize.
static void lumora_tile_data_source_finalize(GObject* object) {
    delete LUMORA_TILE_DATA_SOURCE(object)->source;
    G_OBJECT_CLASS(lumora_tile_data_source_parent_class)->finalize(object);
}

// Hooks the two halves of the asynchronous load into the class, so libshumate calls them as a pair
// for every tile it wants.
static void lumora_tile_data_source_class_init(LumoraTileDataSourceClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = lumora_tile_data_source_finalize;
    SHUMATE_DATA_SOURCE_CLASS(klass)->get_tile_data_async = getTileDataAsync;
    SHUMATE_DATA_SOURCE_CLASS(klass)->get_tile_data_finish = getTileDataFinish;
}

// Runs inside g_object_new, so the pointer is valid before anyone can ask for a tile. It starts
// out empty, and the map host assigns the real source afterwards.
static void lumora_tile_data_source_init(LumoraTileDataSource* self) { self->source = new std::weak_ptr<platform::ui::TileSource>(); }

namespace platform::ui {

namespace {

// Turns an image into a texture by way of PNG bytes. The result is null when there is nothing to
// encode or GDK can't read the bytes; otherwise the caller owns a reference and has to drop it.
GdkTexture* textureOf(const Image& image) {
    const auto png = image.pngRepresentation();
    if (png.empty())
        return nullptr;
    GBytes* bytes = g_bytes_new(png.data(), png.size());
    GdkTexture* texture = gdk_texture_new_from_bytes(bytes, nullptr);
    g_bytes_unref(bytes);
    return texture;
}

class ShumateMapHost : public MapWidgetHost {
public:
    explicit ShumateMapHost(MapView& map) : m_map(map) {
        m_widget = GTK_WIDGET(shumate_map_new());
        m_viewport = shumate_map_get_viewport(SHUMATE_MAP(m_widget));
        m_dataSource = LUMORA_TILE_DATA_SOURCE(g_object_new(lumora_tile_data_source_get_type(), nullptr));
        *m_dataSource->source = map.tileSource();
        ShumateRasterRenderer* renderer =
            shumate_raster_renderer_new_full("lumora", "Lumora", nullptr, nullptr, 0, MapView::kMaximumZoom, 256,
                                             SHUMATE_MAP_PROJECTION_MERCATOR, SHUMATE_DATA_SOURCE(m_dataSource));
        // The viewport needs a map source to know tile size and projection when it converts
        // between zoom, pixels and coordinates.
        shumate_viewport_set_reference_map_source(m_viewport, SHUMATE_MAP_SOURCE(renderer));
        shumate_viewport_set_max_zoom_level(m_viewport, MapView::kMaximumZoom);
        // The tile layer is added before the marker layer, so pins and callout are drawn over the
        // tiles.
        shumate_map_add_layer(SHUMATE_MAP(m_widget), SHUMATE_LAYER(shumate_map_layer_new(SHUMATE_MAP_SOURCE(renderer), m_viewport)));
        // The layer and the viewport hold their own references, so the one from construction can
        // go.
        g_object_unref(renderer);
        m_markers = shumate_marker_layer_new(m_viewport);
        shumate_map_add_layer(SHUMATE_MAP(m_widget), SHUMATE_LAYER(m_markers));
        // The user's moves: the viewport moves without us, and a drag on the widget ends.
        g_signal_connect(m_viewport, "notify::latitude", G_CALLBACK(onViewportMoved), this);
        g_signal_connect(m_viewport, "notify::longitude", G_CALLBACK(onViewportMoved), this);
        GtkGesture* drag = gtk_gesture_drag_new();
        // In the capture phase this gesture sees the press before the map's own gestures, so
        // m_dragging is already set when the viewport starts to move.
        gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drag), GTK_PHASE_CAPTURE);
        g_signal_connect(drag, "drag-begin", G_CALLBACK(onDragBegin), this);
        g_signal_connect(drag, "drag-end", G_CALLBACK(onDragEnd), this);
        // The model moves the map; the widget's own zoom animation would fight it.
        g_object_set(m_widget, "animate-zoom", FALSE, nullptr);
        gtk_widget_add_controller(m_widget, GTK_EVENT_CONTROLLER(drag));
        m_host = std::make_shared<HostedWidgetView>(m_widget, map.bounds());
        m_host->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
        // Index 0 puts the widget beneath the map view's other subviews.
        map.insertSubviewAtIndex(m_host, 0);
    }
    ~ShumateMapHost() override {
        // The viewport belongs to the map widget, so its handlers come off before the hosting view
        // leaves the tree; otherwise a late notify would reach a destroyed host.
        g_signal_handlers_disconnect_by_data(m_viewport, this);
        m_host->removeFromSuperview();
        g_object_unref(m_dataSource);
    }

    // Pushes the model into the widget. Setting the viewport emits notify signals at once, so
    // m_syncing stays true throughout to keep onViewportMoved from reporting our own changes as
    // the user's.
    void sync() override {
        m_syncing = true;
        *m_dataSource->source = m_map.tileSource();
        m_host->setFrame(m_map.bounds());
        const Coordinate c = m_map.centerCoordinate();
        // During a drag the widget is ahead of the model, and writing the centre or zoom back
        // would pull the map from under the finger. Pins and callout are still synced.
        if (!m_dragging) {
            if (c.latitude != shumate_location_get_latitude(SHUMATE_LOCATION(m_viewport)) ||
                c.longitude != shumate_location_get_longitude(SHUMATE_LOCATION(m_viewport)))
                shumate_location_set_location(SHUMATE_LOCATION(m_viewport), c.latitude, c.longitude);
            if (m_map.zoomLevel() != shumate_viewport_get_zoom_level(m_viewport))
                shumate_viewport_set_zoom_level(m_viewport, m_map.zoomLevel());
        }
        syncMarkers();
        m_syncing = false;
    }

private:
    // The marker is a plain pointer kept alive by the marker layer, so an entry must leave m_pins
    // whenever its marker is removed from the layer.
    struct Marker {
        ShumateMarker* marker = nullptr;
        std::weak_ptr<AnnotationView> view;
    };

    // Brings the markers in line with the annotation views: makes missing ones, moves those whose
    // coordinate changed, then drops those whose view is gone. Picture and offset are read only
    // when a pin is made; later syncs change just its location.
    void syncMarkers() {
        std::map<const AnnotationView*, bool> present;
        for (const auto& view : m_map.annotationViews()) {
            present[view.get()] = true;
            auto it = m_pins.find(view.get());
            // The key is a bare address, which a new view may get after an old one is freed. The
            // weak_ptr tells them apart: if it no longer locks to this view, the old marker is
            // replaced.
            if (it == m_pins.end() || it->second.view.lock() != view) {
                if (it != m_pins.end())
                    shumate_marker_layer_remove_marker(m_markers, it->second.marker);
                it = m_pins.insert_or_assign(view.get(), Marker{makePin(*view), view}).first;
                shumate_marker_layer_add_marker(m_markers, it->second.marker);
            }
            const Coordinate c = view->annotation() ? view->annotation()->coordinate() : Coordinate{};
            if (c.latitude != shumate_location_get_latitude(SHUMATE_LOCATION(it->second.marker)) ||
                c.longitude != shumate_location_get_longitude(SHUMATE_LOCATION(it->second.marker)))
                shumate_location_set_location(SHUMATE_LOCATION(it->second.marker), c.latitude, c.longitude);
        }
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns and
        // advances by itself only for entries it keeps.
        for (auto it = m_pins.begin(); it != m_pins.end();) {
            if (!present.count(it->first)) {
                shumate_marker_layer_remove_marker(m_markers, it->second.marker);
                it = m_pins.erase(it);
            } else {
                ++it;
            }
        }
        syncCallout();
    }

    // A picture whose centre stands centerOffset from the point: the marker centres its child, so margins twice
    // the offset on the far side move the picture.
    ShumateMarker* makePin(AnnotationView& view) {
        ShumateMarker* marker = shumate_marker_new();
        GtkWidget* picture = gtk_picture_new();
        if (view.image())
            if (GdkTexture* texture = textureOf(*view.image())) {
                gtk_picture_set_paintable(GTK_PICTURE(picture), GDK_PAINTABLE(texture));
                g_object_unref(texture);
            }
        // Without an image the pin still takes up 16 by 16, so it keeps an area that can be
        // clicked.
        const Size s = view.image() ? view.image()->size() : Size{16, 16};
        gtk_widget_set_size_request(picture, static_cast<int>(s.width), static_cast<int>(s.height));
        // With a centerOffset of (0, -10), dy is -20 and the bottom margin becomes 20. The marker
        // centres picture and margin together, so the picture's centre ends up 10 above the point.
        const int dx = static_cast<int>(std::lround(2 * view.centerOffset.x)), dy = static_cast<int>(std::lround(2 * view.centerOffset.y));
        gtk_widget_set_margin_start(picture, std::max(0, dx));
        gtk_widget_set_margin_end(picture, std::max(0, -dx));
        gtk_widget_set_margin_top(picture, std::max(0, dy));
        gtk_widget_set_margin_bottom(picture, std::max(0, -dy));
        shumate_marker_set_child(marker, picture);
        GtkGesture* click = gtk_gesture_click_new();
        // The address serves only as a tag. onPinClicked compares it with the current views and
        // never dereferences it.
        g_object_set_data(G_OBJECT(click), "lumora-pin", &view);
        g_signal_connect(click, "released", G_CALLBACK(onPinClicked), this);
        gtk_widget_add_controller(picture, GTK_EVENT_CONTROLLER(click));
        return marker;
    }

    // The callout: a bubble of the marker layer above the chosen pin with its title, subtitle and detail button,
    // so that it moves, clips and shows in pictures with the map.
    void syncCallout() {
        auto selected = m_map.selectedAnnotationView().lock();
        // Removing the marker from the layer releases it, so both pointers are cleared together.
        // When the selection moves from one pin to another, the old bubble goes here and a new one
        // is built below.
        if (m_callout && (!selected || selected.get() != m_calloutFor)) {
            shumate_marker_layer_remove_marker(m_markers, m_callout);
            m_callout = nullptr;
            m_calloutFor = nullptr;
        }
        if (!selected || !selected->canShowCallout || !selected->annotation())
            return;
        // The bubble's contents are built once per selected view; later syncs only refresh its
        // location.
        if (!m_callout) {
            m_callout = shumate_marker_new();
            m_calloutFor = selected.get();
            GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
            GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
            GtkWidget* title = gtk_label_new(selected->annotation()->title().c_str());
            gtk_widget_add_css_class(title, "heading");
            gtk_box_append(GTK_BOX(texts), title);
            const std::string subtitle = selected->annotation()->subtitle();
            if (!subtitle.empty())
                gtk_box_append(GTK_BOX(texts), gtk_label_new(subtitle.c_str()));
            gtk_box_append(GTK_BOX(box), texts);
            if (selected->rightCalloutAccessoryView) {
                GtkWidget* detail = gtk_button_new_from_icon_name("dialog-information-symbolic");
                gtk_button_set_label(GTK_BUTTON(detail), "i");
                // The handler gets the host rather than the pin and looks up the selection when
                // clicked, so the button holds no pointer to a view.
                g_signal_connect(detail, "clicked", G_CALLBACK(onDetail), this);
                gtk_box_append(GTK_BOX(box), detail);
            }
            GtkWidget* frame = gtk_frame_new(nullptr);
            gtk_frame_set_child(GTK_FRAME(frame), box);
            gtk_widget_add_css_class(frame, "view");
            gtk_widget_set_margin_start(box, 8);
            gtk_widget_set_margin_end(box, 8);
            gtk_widget_set_margin_top(box, 4);
            gtk_widget_set_margin_bottom(box, 4);
            // Above the pin: the bubble's bottom a few points over the pin's top.
            const float lift = selected->bounds().height() - selected->centerOffset.y * 2 + 70;
            // The marker centres bubble and margin together, so only half the margin counts as
            // lift. For a pin 40 high with offset y -20, lift is 40 + 40 + 70 = 150. A bubble 50
            // high then has its bottom (150 - 50) / 2 = 50 above the point, 10 over the pin's top
            // at 40.
            gtk_widget_set_margin_bottom(frame, static_cast<int>(lift));
            shumate_marker_set_child(m_callout, frame);
            shumate_marker_layer_add_marker(m_markers, m_callout);
        }
        const Coordinate c = selected->annotation()->coordinate();
        shumate_location_set_location(SHUMATE_LOCATION(m_callout), c.latitude, c.longitude);
    }

    static void onViewportMoved(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<ShumateMapHost*>(data);
        // Only a finger on the map moves the model; everything else follows the model.
        if (self->m_syncing || !self->m_dragging)
            return;
        // Latitude and longitude notify separately, so each call reads both and passes on the
        // whole position.
        const double lat = shumate_location_get_latitude(SHUMATE_LOCATION(self->m_viewport));
        const double lon = shumate_location_get_longitude(SHUMATE_LOCATION(self->m_viewport));
        // If the model answers by changing the viewport, the resulting notify must not come back
        // in here.
        self->m_syncing = true;
        self->m_map.widgetMovedTo({lat, lon}, shumate_viewport_get_zoom_level(self->m_viewport));
        self->m_syncing = false;
    }
    static void onDragBegin(GtkGestureDrag*, double, double, gpointer data) { static_cast<ShumateMapHost*>(data)->m_dragging = true; }
    static void onDragEnd(GtkGestureDrag*, double, double, gpointer data) {
        auto* self = static_cast<ShumateMapHost*>(data);
        // Cleared before the map is told, so that a sync started by widgetDragEnded may set the
        // viewport again.
        self->m_dragging = false;
        self->m_map.widgetDragEnded();
    }
    static void onPinClicked(GtkGestureClick* click, int, double, double, gpointer data) {
        auto* self = static_cast<ShumateMapHost*>(data);
        auto* view = static_cast<AnnotationView*>(g_object_get_data(G_OBJECT(click), "lumora-pin"));
        // Only a view the map still shows can be selected; a click tagged with any other address
        // does nothing.
        for (const auto& v : self->m_map.annotationViews())
            if (v.get() == view) {
                self->m_map.selectAnnotation(v->annotation());
                return;
            }
    }
    // Passes the click on to the pin's own detail button as a touch-up, so whoever listens to that
    // button needs to know nothing of GTK.
    static void onDetail(GtkButton*, gpointer data) {
        auto* self = static_cast<ShumateMapHost*>(data);
        if (auto selected = self->m_map.selectedAnnotationView().lock())
            if (selected->rightCalloutAccessoryView)
                selected->rightCalloutAccessoryView->sendActionsForControlEvents(ControlEventTouchUpInside);
    }

    // The map view owns this host through its m_host, so the reference stays valid for the host's
    // lifetime.
    MapView& m_map;
    GtkWidget* m_widget = nullptr;
    ShumateViewport* m_viewport = nullptr;
    // Holds the reference from g_object_new, released in the destructor, so sync can always update
    // the source.
    LumoraTileDataSource* m_dataSource = nullptr;
    ShumateMarkerLayer* m_markers = nullptr;
    std::shared_ptr<HostedWidgetView> m_host;
    std::map<const AnnotationView*, Marker> m_pins;
    ShumateMarker* m_callout = nullptr;
    // Used only for comparing addresses, never dereferenced, as the view may be gone by then.
    const AnnotationView* m_calloutFor = nullptr;
    // True while the host itself is changing the viewport or reporting a move to the model.
    bool m_syncing = false;
    bool m_dragging = false;
};

} // namespace

std::unique_ptr<MapWidgetHost> MapWidgetHost::create(MapView& map) {
    // The constructor creates GTK widgets at once, which needs an initialised toolkit. Without one
    // the caller gets null.
    if (!Toolkit::isInitialized())
        return nullptr;
    return std::make_unique<ShumateMapHost>(map);
}

} // namespace platform::ui
