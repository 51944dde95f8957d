/*
 * Puts a tree of views on screen through GTK and feeds it pointer and key input. A window draws
 * its views into one drawing area and lays hosted GTK widgets over it in a custom layer; a tick
 * callback on the frame clock decides when both are brought up to date. Pointer events become
 * touches, which go to the gesture recognizers first and to the hit view second. The main run loop
 * is attached to GLib as a source, so Toolkit::initialize must succeed before a window gets a
 * native side. View controllers and an alert built on them sit on top.
 */
#include "platform/ui/window.h"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/hostedwidget.h"

namespace platform::ui {

namespace {

// Not owned: the window's destructor clears it, so it does not point at a destroyed window.
Window* g_keyWindow = nullptr;
std::set<const Window*> g_windows;
bool g_toolkit = false;
// Set only while Toolkit::run is inside the GLib loop; stop() uses it to tell which of the two
// loops to end.
GMainLoop* g_mainLoop = nullptr;

// The main run loop as a GLib source: its descriptor wakes GLib for performs and ready sources; timers are looked
// at every few milliseconds. The source is ready only then: one that is always ready would keep GLib from ever
// dispatching the lower-priority sources, GTK's frame clock among them (no layout, no painting).
struct RunLoopSource {
    GSource source;
    gpointer tag;
    gint64 lastTurn;
};

constexpr gint64 kTimerLookMicroseconds = 4000;

// Never ready at this stage: it only limits GLib's poll to 4000 / 1000 = 4 ms, after which
// runLoopCheck decides.
gboolean runLoopPrepare(GSource*, gint* timeout) {
    *timeout = static_cast<gint>(kTimerLookMicroseconds / 1000);
    return FALSE;
}
gboolean runLoopCheck(GSource* source) {
    auto* self = reinterpret_cast<RunLoopSource*>(source);
    return (g_source_query_unix_fd(source, self->tag) & G_IO_IN) ||
           g_get_monotonic_time() - self->lastTurn >= kTimerLookMicroseconds;
}
gboolean runLoopDispatch(GSource* source, GSourceFunc, gpointer) {
    // A zero wait, because GLib's poll has already done the waiting; blocking here would hold up
    // GTK's own sources.
    RunLoop::main()->runOnce(0);
    // Counted from the turn's end: turns longer than the look interval (a tracking view's steps on a slow GL) would
    // otherwise leave the source ready at every check, and GTK would never paint.
    reinterpret_cast<RunLoopSource*>(source)->lastTurn = g_get_monotonic_time();
    return G_SOURCE_CONTINUE;
}
GSourceFuncs g_runLoopFuncs = {runLoopPrepare, runLoopCheck, runLoopDispatch, nullptr, nullptr, nullptr};

} // namespace

// ----- Screen, Device

Screen& Screen::main() {
    static Screen screen;
    return screen;
}

Device& Device::current() {
    static Device device;
    return device;
}

// ----- Toolkit

bool Toolkit::initialize() {
    // A second call must not attach a second source. A failed call leaves the flag false, so a
    // later one tries again.
    if (g_toolkit)
        return true;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return false;
    if (!gtk_init_check())
        return false;
    // GLib allocates the whole RunLoopSource, with the GSource as its first member; that layout is
    // what makes the casts between the two types valid. GLib zeroes the memory but runs no
    // constructor.
    GSource* source = g_source_new(&g_runLoopFuncs, sizeof(RunLoopSource));
    reinterpret_cast<RunLoopSource*>(source)->tag = g_source_add_unix_fd(source, RunLoop::main()->pollDescriptor(), G_IO_IN);
    reinterpret_cast<RunLoopSource*>(source)->lastTurn = 0;
    g_source_attach(source, nullptr);
    // The context took its own reference when the source was attached, so dropping this one leaves
    // the source alive.
    g_source_unref(source);
    g_toolkit = true;
    return true;
}

bool Toolkit::isInitialized() { return g_toolkit; }

void Toolkit::pump(double seconds) {
    pumpUntil([] { return false; }, seconds);
}

// The predicate is asked before the clock, so a condition that already holds gives true even with
// a timeout of 0. False means that the time ran out first.
bool Toolkit::pumpUntil(const std::function<bool()>& predicate, double timeout) {
    const double deadline = steadySeconds() + timeout;
    while (!predicate()) {
        if (steadySeconds() >= deadline)
            return false;
        // This may block, yet the deadline is still noticed: the run loop source limits each poll
        // to about 4 ms, so the overshoot is that plus whatever the dispatched handlers take.
        if (g_toolkit)
            g_main_context_iteration(nullptr, TRUE);
        else
            RunLoop::main()->runOnce(std::min(0.005, std::max(0.0, deadline - steadySeconds())));
    }
    return true;
}

// Returns only after stop(). Without GTK the platform's own run loop does the work, and g_mainLoop
// stays null so that stop() ends that one.
void Toolkit::run() {
    if (!g_toolkit) {
        RunLoop::main()->run();
        return;
    }
    g_mainLoop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(g_mainLoop);
    g_main_loop_unref(g_mainLoop);
    g_mainLoop = nullptr;
}

void Toolkit::stop() {
    if (g_mainLoop)
        g_main_loop_quit(g_mainLoop);
    else
        RunLoop::main()->stop();
}

// ----- the host layer: the window's content, the drawing area first and the hosted widgets over it. Each hosted
// widget is allocated at its view's size and placed by its view's transform; what the widget itself would like
// (a map's natural size is the whole world at its zoom) never reaches the window, whose size is the drawn views'.

namespace {

// Where size_allocate puts one hosted widget. It hangs on the widget as qdata and owns its
// transform; a null transform means the layer's origin.
struct HostedPlace {
    int width = 0;
    int height = 0;
    GskTransform* transform = nullptr;
    ~HostedPlace() { gsk_transform_unref(transform); }
};

GQuark hostedPlaceQuark() {
    static const GQuark quark = g_quark_from_static_string("lumora-hosted-place");
    return quark;
}

} // namespace

} // namespace platform::ui

struct _LumoraHostLayer {
    GtkWidget parent;
};
// Besides the type function this declares LUMORA_IS_HOST_LAYER, by which placeHostedWidgets
// recognizes a widget sitting in another window's layer.
G_DECLARE_FINAL_TYPE(LumoraHostLayer, lumora_host_layer, LUMORA, HOST_LAYER, GtkWidget)
G_DEFINE_TYPE(LumoraHostLayer, lumora_host_layer, GTK_TYPE_WIDGET)

// As big as the drawing area (its first child), whatever the hosted widgets ask for.
static void lumora_host_layer_measure(GtkWidget* widget, GtkOrientation orientation, int forSize, int* minimum,
                                      int* natural, int* minBaseline, int* natBaseline) {
    *minimum = *natural = 0;
    *minBaseline = *natBaseline = -1;
    if (GtkWidget* area = gtk_widget_get_first_child(widget))
        gtk_widget_measure(area, orientation, forSize, minimum, natural, nullptr, nullptr);
}

static void lumora_host_layer_size_allocate(GtkWidget* widget, int width, int height, int) {
    GtkWidget* area = gtk_widget_get_first_child(widget);
    if (!area)
        return;
    // The area fills the layer from its corner, so the window's points and the layer's coordinates
    // are the same, and a view's transform to the window can be used here unchanged.
    gtk_widget_allocate(area, width, height, -1, nullptr);
    for (GtkWidget* child = gtk_widget_get_next_sibling(area); child; child = gtk_widget_get_next_sibling(child)) {
        // A widget that has joined the layer but has not been through hostLayerPlace has no place
        // yet and is left out; so is a hidden one.
        auto* place = static_cast<platform::ui::HostedPlace*>(g_object_get_qdata(G_OBJECT(child), platform::ui::hostedPlaceQuark()));
        if (!place || !gtk_widget_should_layout(child))
            continue;
        // GTK wants a widget measured before it is allocated; the answer does not change the size.
        int ignoredMin = 0, ignoredNat = 0;
        gtk_widget_measure(child, GTK_ORIENTATION_HORIZONTAL, -1, &ignoredMin, &ignoredNat, nullptr, nullptr);
        gtk_widget_measure(child, GTK_ORIENTATION_VERTICAL, place->width, &ignoredMin, &ignoredNat, nullptr, nullptr);
        // gtk_widget_allocate takes over the transform it is given. The extra reference keeps the
        // stored one valid for the next allocation, which can come without a new hostLayerPlace.
        gtk_widget_allocate(child, place->width, place->height, -1,
                            place->transform ? gsk_transform_ref(place->transform) : nullptr);
    }
}

// A widget must detach its children itself before it is finalized. Each unparent shortens the
// list, so taking the first child until none is left reaches them all.
static void lumora_host_layer_dispose(GObject* object) {
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(object)))
        gtk_widget_unparent(child);
    G_OBJECT_CLASS(lumora_host_layer_parent_class)->dispose(object);
}

// Snapshot is not overridden: GtkWidget's own draws the children in sibling order, which is why
// placeHostedWidgets can set the stacking by reordering siblings.
static void lumora_host_layer_class_init(LumoraHostLayerClass* klass) {
    G_OBJECT_CLASS(klass)->dispose = lumora_host_layer_dispose;
    GTK_WIDGET_CLASS(klass)->measure = lumora_host_layer_measure;
    GTK_WIDGET_CLASS(klass)->size_allocate = lumora_host_layer_size_allocate;
}

static void lumora_host_layer_init(LumoraHostLayer*) {}

namespace platform::ui {

namespace {

// A hosted widget joins the layer (last, on top) clipped to its allocation: the view's frame is its area.
void hostLayerAdd(GtkWidget* layer, GtkWidget* widget) {
    gtk_widget_set_overflow(widget, GTK_OVERFLOW_HIDDEN);
    gtk_widget_set_parent(widget, layer);
}

// Clearing the qdata runs its destroy function, so the old place and its transform go with it and
// cannot apply in the next layer. Unparenting drops the layer's reference: a caller that still
// needs the widget must hold its own.
void hostLayerRemove(GtkWidget* widget) {
    g_object_set_qdata(G_OBJECT(widget), hostedPlaceQuark(), nullptr);
    gtk_widget_unparent(widget);
}

// Takes the transform.
void hostLayerPlace(GtkWidget* layer, GtkWidget* widget, int width, int height, GskTransform* transform) {
    auto* place = new HostedPlace{width, height, transform};
    // Setting the qdata again deletes the previous place, so calling this for every frame does not
    // pile them up. The new place takes effect when GTK next allocates the layer.
    g_object_set_qdata_full(G_OBJECT(widget), hostedPlaceQuark(), place,
                            [](gpointer data) { delete static_cast<HostedPlace*>(data); });
    gtk_widget_queue_allocate(layer);
}

} // namespace

// ----- Window on GTK

struct Window::Native {
    GtkWidget* window = nullptr;
    GtkWidget* area = nullptr;
    GtkWidget* hostLayer = nullptr; // the drawing area, then the hosted widgets at their views' places
    std::vector<GtkWidget*> hosted; // in stacking order; one reference each
    // Starts at the largest value rather than 0, so that the first tick sees a difference from the
    // display generation and draws.
    unsigned long drawnGeneration = ~0ul;
    bool drewAnimating = false; // the last frame asked for showed an animation under way
    // True from an accepted press of button 1 to its release; motion and releases outside that
    // span are not passed on as touches.
    bool pressed = false;
};

namespace {

// Black goes down first, so whatever the views leave uncovered or translucent shows black. The
// cairo context is GTK's and is only borrowed for the call.
void drawWindow(GtkDrawingArea*, cairo_t* cr, int, int, gpointer data) {
    auto* window = static_cast<Window*>(data);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    GraphicsContext context(cr);
    window->renderInContext(context);
}

// What the event handler needs, allocated in showNative and deleted by the signal connection's
// destroy notify.
struct EventContext {
    Window* window;
    Window::Native* native;
};

// TRUE consumes the event, FALSE leaves it to GTK. The handler sits on the window, so it also sees
// events over the title bar and the hosted widgets and has to sort them out itself.
gboolean onEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
    auto* context = static_cast<EventContext*>(data);
    double x = 0, y = 0;
    if (!gdk_event_get_position(event, &x, &y))
        return FALSE;
    // Surface coordinates (title bar and shadow included) to the drawing area's, which are the window's points.
    double sx = 0, sy = 0, ax = 0, ay = 0;
    // For example, with a shadow offset of (20, 20) and a title bar 40 high, a pointer at (120,
    // 90) on the surface is (100, 70) in the window and (100, 30) in the drawing area.
    gtk_native_get_surface_transform(GTK_NATIVE(context->native->window), &sx, &sy);
    if (!gtk_widget_translate_coordinates(context->native->window, context->native->area, x - sx, y - sy, &ax, &ay))
        return FALSE;
    const Point p{static_cast<float>(ax), static_cast<float>(ay)};
    switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
        if (gdk_button_event_get_button(event) != 1)
            return FALSE;
        // A press on a hosted widget is the widget's; it does not become a touch of the view tree.
        if (GtkWidget* picked = gtk_widget_pick(context->native->window, x - sx, y - sy, GTK_PICK_DEFAULT);
            picked && picked != context->native->hostLayer && picked != context->native->area &&
            gtk_widget_is_ancestor(picked, context->native->hostLayer))
            return FALSE;
        // Set only once the press is accepted. The motion and release that follow a press on a
        // hosted widget therefore find it false and go to GTK as well.
        context->native->pressed = true;
        context->window->sendTouch(TouchPhase::Began, p);
        return TRUE;
    case GDK_MOTION_NOTIFY:
        if (!context->native->pressed)
            return FALSE;
        context->window->sendTouch(TouchPhase::Moved, p);
        return TRUE;
    case GDK_BUTTON_RELEASE:
        if (gdk_button_event_get_button(event) != 1 || !context->native->pressed)
            return FALSE;
        context->native->pressed = false;
        context->window->sendTouch(TouchPhase::Ended, p);
        return TRUE;
    default:
        return FALSE;
    }
}

// Keys reach the field being edited: text the input method commits (typed or composed), then the editing keys and
// the paste shortcut. Every change goes through the field's should-change question.
void onCommit(GtkIMContext*, const char* text, gpointer) {
    if (TextField* field = TextField::firstResponder())
        field->insertText(text ? text : "");
}

void onPasted(GObject* source, GAsyncResult* result, gpointer) {
    // Null when the read failed or the clipboard held no text; otherwise the string is ours to
    // free.
    char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
    if (text) {
        // The field is looked up again because the read is asynchronous: the one that was being
        // edited at the shortcut may have stopped since, and the text goes to whichever is being
        // edited now.
        if (TextField* field = TextField::firstResponder())
            field->insertText(text);
        g_free(text);
    }
}

// The input method set on the controller sees each key first, so typed characters arrive through
// onCommit and only keys it did not take come here. With no field being edited, keys are left to
// GTK.
gboolean onKeyPressed(GtkEventControllerKey* controller, guint keyval, guint, GdkModifierType state, gpointer) {
    TextField* field = TextField::firstResponder();
    if (!field)
        return FALSE;
    // Both cases are tested because Shift or Caps Lock turns the key value into a capital V.
    if ((state & GDK_CONTROL_MASK) && (keyval == GDK_KEY_v || keyval == GDK_KEY_V)) {
        GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
        gdk_clipboard_read_text_async(gtk_widget_get_clipboard(widget), nullptr, onPasted, nullptr);
        return TRUE;
    }
    switch (keyval) {
    case GDK_KEY_BackSpace:
        field->deleteBackward();
        return TRUE;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
        field->returnKey();
        return TRUE;
    default:
        return FALSE;
    }
}

gboolean tick(GtkWidget* widget, GdkFrameClock*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    auto* native = self->native();
    // Every frame while an animation runs, and one more after the last one ends: a frame drawn just before the end
    // would otherwise stay on the display, the animation short of where it stopped.
    const bool animating = anyViewAnimating();
    // Suppose an animation runs at frame 10 and is over by frame 11. Frame 10 draws and sets
    // drewAnimating; frame 11 draws because of that flag and clears it; frame 12 draws only if the
    // display generation has changed.
    if (native->drawnGeneration != displayGeneration() || animating || native->drewAnimating) {
        // Stored before the placing and drawing, so a change made during either still differs at
        // the next tick and is drawn then.
        native->drawnGeneration = displayGeneration();
        native->drewAnimating = animating;
        self->placeHostedWidgets();
        gtk_widget_queue_draw(widget);
    }
    return G_SOURCE_CONTINUE;
}

// A 2-D placement as translation, rotation, skew and scale: renderers without 3-D (Cairo's) draw those, while a
// general matrix needs one that has it.
GskTransform* gskTransform(const std::array<float, 16>& m) {
    const bool flat = m[2] == 0 && m[6] == 0 && m[8] == 0 && m[9] == 0 && m[10] == 1 && m[11] == 0 && m[3] == 0 &&
                      m[7] == 0 && m[14] == 0 && m[15] == 1;
    const float a = m[0], b = m[1], c = m[4], d = m[5];
    const float sx = std::hypot(a, b);
    // With sx == 0 the first column is zero and gives no angle to work from, so such a matrix goes
    // over whole, like one with depth or perspective.
    if (!flat || sx == 0) {
        graphene_matrix_t matrix;
        graphene_matrix_init_from_float(&matrix, m.data());
        return gsk_transform_matrix(nullptr, &matrix);
    }
    const float angle = std::atan2(b, a);
    const float cs = std::cos(angle), sn = std::sin(angle);
    // Turning the second column back by the angle leaves the shear and the vertical scale. For a =
    // 0, b = 2, c = -2, d = 0: sx = 2 and the angle is 90 degrees, so shear = 0 and sy = 2, a
    // quarter turn at double size. A mirrored view (a = 1, d = -1) comes out with sy = -1.
    const float shear = cs * c + sn * d, sy = -sn * c + cs * d;
    graphene_point_t offset = GRAPHENE_POINT_INIT(m[12], m[13]);
    // Each gsk_transform call consumes the transform passed in and returns the next, so only the
    // last result is owned. The order matters: translation outermost, scale nearest the widget.
    // Steps that would change nothing are skipped, so a plain move stays a plain translation.
    GskTransform* t = gsk_transform_translate(nullptr, &offset);
    if (angle != 0)
        t = gsk_transform_rotate(t, angle * 180 / static_cast<float>(M_PI));
    if (shear != 0 && sy != 0)
        t = gsk_transform_skew(t, std::atan(shear / sy) * 180 / static_cast<float>(M_PI), 0);
    if (sx != 1 || sy != 1)
        t = gsk_transform_scale(t, sx, sy);
    return t;
}

// Parents come before their children and siblings in order, which becomes the stacking order. A
// view without a widget is passed over, but its subviews are still searched.
void collectHosted(View& view, std::vector<HostedWidgetView*>& out) {
    if (auto* hosted = dynamic_cast<HostedWidgetView*>(&view); hosted && hosted->widget())
        out.push_back(hosted);
    for (auto& child : view.subviews())
        collectHosted(*child, out);
}

} // namespace

// Brings the layer in line with the view tree: removes, adds, reorders, then places. It compares
// against the list of the previous call, so repeating it with an unchanged tree moves no widget
// between parents.
void Window::placeHostedWidgets() {
    if (!m_native)
        return;
    std::vector<HostedWidgetView*> views;
    collectHosted(*this, views);
    GtkWidget* layer = m_native->hostLayer;
    std::vector<GtkWidget*> wanted;
    for (HostedWidgetView* view : views)
        wanted.push_back(view->widget());
    // Widgets whose views left this window leave the layer.
    for (GtkWidget* old : m_native->hosted) {
        // The parent is checked because another window may have taken the widget since. Removal
        // comes before the unref: the list's reference keeps the widget alive while the layer lets
        // go of its own.
        if (std::find(wanted.begin(), wanted.end(), old) == wanted.end() && gtk_widget_get_parent(old) == layer)
            hostLayerRemove(old);
        g_object_unref(old);
    }
    for (GtkWidget* widget : wanted) {
        // This reference belongs to the new hosted list and is taken even for a widget that is
        // skipped below, since the next call and the destructor release every entry.
        g_object_ref(widget);
        GtkWidget* parent = gtk_widget_get_parent(widget);
        if (parent != layer) {
            if (parent && LUMORA_IS_HOST_LAYER(parent))
                hostLayerRemove(widget); // moved here from another window
            else if (parent)
                continue; // someone else's child: not ours to take
            hostLayerAdd(layer, widget);
        }
    }
    // Stacking follows the view tree: later views on top, all over the drawing area.
    GtkWidget* previous = m_native->area;
    for (GtkWidget* widget : wanted) {
        if (gtk_widget_get_parent(widget) != layer)
            continue;
        // Widgets already in order are not touched. With area, A, B as siblings and B, A wanted, B
        // is moved behind the area, and A then finds B before it and stays.
        if (gtk_widget_get_prev_sibling(widget) != previous)
            gtk_widget_insert_after(widget, layer, previous);
        previous = widget;
    }
    m_native->hosted = wanted;
    for (HostedWidgetView* view : views) {
        GtkWidget* widget = view->widget();
        if (gtk_widget_get_parent(widget) != layer)
            continue;
        const HostedWidgetView::Placement p = view->placement();
        gtk_widget_set_visible(widget, p.visible);
        if (!p.visible)
            continue;
        // A view that takes no touches (a bubble's page) lets presses through to the views under it.
        gtk_widget_set_can_target(widget, !p.drawnElsewhere && view->isUserInteractionEnabled());
        if (p.drawnElsewhere) {
            // Laid out at its size, so that it keeps drawing; transparent and at the window's origin.
            gtk_widget_set_opacity(widget, 0);
            hostLayerPlace(layer, widget, static_cast<int>(p.size.width), static_cast<int>(p.size.height), nullptr);
            continue;
        }
        gtk_widget_set_opacity(widget, p.alpha);
        // The casts cut fractions off: a view 120.8 points wide gives its widget 120.
        // hostLayerPlace takes ownership of the new transform.
        hostLayerPlace(layer, widget, static_cast<int>(p.size.width), static_cast<int>(p.size.height), gskTransform(p.toWindow));
    }
}

// Starting hidden makes the first setVisible(true) a real change, so the root controller gets its
// appearance calls.
Window::Window(Rect frame) : View(frame) {
    setHidden(true);
    g_windows.insert(this);
}

// Looks only at the address and never through it, so it can be asked about a pointer whose window
// may be gone, as showNative does with the previous key window.
bool Window::exists(const Window* window) { return g_windows.count(window) > 0; }

Window::~Window() {
    g_windows.erase(this);
    if (g_keyWindow == this)
        g_keyWindow = nullptr;
    if (m_native) {
        for (GtkWidget* widget : m_native->hosted)
            g_object_unref(widget);
        gtk_window_destroy(GTK_WINDOW(m_native->window));
        delete m_native;
    }
}

Window* Window::keyWindow() { return g_keyWindow; }

void Window::makeKeyWindow() { g_keyWindow = this; }

void Window::makeKeyAndVisible() {
    // Has to be read before this window becomes key. showNative uses it as the parent of an alert;
    // a window that was key already records none.
    m_previousKey = g_keyWindow != this ? g_keyWindow : nullptr;
    makeKeyWindow();
    setVisible(true);
}

void Window::setVisible(bool visible) {
    // Read before setHidden changes it: the root controller hears only of real changes, while a
    // repeated setVisible(true) still presents the native window again.
    const bool wasHidden = isHidden();
    setHidden(!visible);
    if (visible)
        showNative();
    else
        hideNative();
    if (visible && wasHidden && m_root) {
        m_root->viewWillAppear(false);
        m_root->viewDidAppear(false);
    }
    if (!visible && !wasHidden && m_root) {
        m_root->viewWillDisappear(false);
        m_root->viewDidDisappear(false);
    }
}

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
    // view() would load the view just to remove it, so an old controller that never loaded one is
    // left alone.
    if (m_root && m_root->isViewLoaded())
        m_root->view()->removeFromSuperview();
    m_root = std::move(controller);
    if (m_root) {
        m_root->view()->setFrame(bounds());
        addSubview(m_root->view());
    }
}

// The native side is built on the first showing and kept through later hiding. Level, size and
// previous key window are read only at that point, so they must be set before. Without the toolkit
// nothing happens and the window remains a view tree.
void Window::showNative() {
    if (!Toolkit::isInitialized())
        return;
    if (!m_native) {
        m_native = new Native;
        m_native->window = gtk_window_new();
        // Alerts have no title bar; other windows keep theirs so that a person can move and close them.
        gtk_window_set_decorated(GTK_WINDOW(m_native->window), m_level < kLevelAlert);
        gtk_window_set_resizable(GTK_WINDOW(m_native->window), FALSE);
        gtk_window_set_title(GTK_WINDOW(m_native->window), "Lumora");
        if (m_level >= kLevelAlert) {
            // An alert holds the input until a button is chosen.
            gtk_window_set_modal(GTK_WINDOW(m_native->window), TRUE);
            if (m_previousKey && exists(m_previousKey) && m_previousKey->m_native)
                gtk_window_set_transient_for(GTK_WINDOW(m_native->window), GTK_WINDOW(m_previousKey->m_native->window));
        }
        m_native->area = gtk_drawing_area_new();
        gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(m_native->area), static_cast<int>(std::lround(bounds().width())));
        gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(m_native->area), static_cast<int>(std::lround(bounds().height())));
        gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(m_native->area), drawWindow, this, nullptr);
        // The drawing area first, the hosted widgets over it at their views' places.
        m_native->hostLayer = GTK_WIDGET(g_object_new(lumora_host_layer_get_type(), nullptr));
        // The area must be the first child: measuring and allocation both take the first child to
        // be the drawing area.
        gtk_widget_set_parent(m_native->area, m_native->hostLayer);
        gtk_window_set_child(GTK_WINDOW(m_native->window), m_native->hostLayer);
        GtkEventController* legacy = gtk_event_controller_legacy_new();
        auto* context = new EventContext{this, m_native};
        g_signal_connect_data(legacy, "event", G_CALLBACK(onEvent), context,
                              [](gpointer data, GClosure*) { delete static_cast<EventContext*>(data); }, GConnectFlags(0));
        // On the window: the drawing area alone is not offered the pointer's events.
        gtk_widget_add_controller(m_native->window, legacy);
        GtkEventController* keys = gtk_event_controller_key_new();
        GtkIMContext* im = gtk_im_context_simple_new();
        gtk_event_controller_key_set_im_context(GTK_EVENT_CONTROLLER_KEY(keys), im);
        g_signal_connect(im, "commit", G_CALLBACK(onCommit), nullptr);
        // The controller holds its own reference to the input method by now, so the one from
        // creation can go.
        g_object_unref(im);
        g_signal_connect(keys, "key-pressed", G_CALLBACK(onKeyPressed), nullptr);
        gtk_widget_add_controller(m_native->window, keys);
        gtk_widget_add_tick_callback(m_native->area, tick, this, nullptr);
        g_signal_connect(m_native->window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                             auto* self = static_cast<Window*>(data);
                             if (self->onClose)
                                 self->onClose();
                             return FALSE;
                         }),
                         this);
    }
    gtk_window_present(GTK_WINDOW(m_native->window));
}

void Window::hideNative() {
    if (m_native)
        gtk_widget_set_visible(m_native->window, FALSE);
}

// Gives the drawing area's corner in root window coordinates. X and y may have been written even
// when the result is false, so they count only on true; an unmapped area gives false.
bool Window::screenOrigin(int& x, int& y) const {
    if (!m_native)
        return false;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(m_native->window));
    if (!surface || !GDK_IS_X11_SURFACE(surface))
        return false;
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    ::Window child;
    if (!XTranslateCoordinates(display, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display), 0, 0, &x, &y, &child))
        return false;
    // The drawing area's corner: past the surface's shadow and the title bar.
    double sx = 0, sy = 0, ax = 0, ay = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(m_native->window), &sx, &sy);
    if (!gtk_widget_translate_coordinates(m_native->area, m_native->window, 0, 0, &ax, &ay))
        return false;
    // A surface at (500, 300) with a shadow offset of (20, 20) and a title bar 40 high puts the
    // corner at (520, 360).
    x += static_cast<int>(std::lround(sx + ax));
    y += static_cast<int>(std::lround(sy + ay));
    return gtk_widget_get_mapped(m_native->area);
}

// A mapped window is rendered through GTK, so the hosted widgets are in the picture. With no
// mapped window, nothing to render or a failed save, the view tree's own snapshot is written
// instead.
bool Window::screenshotToPng(const std::string& path) {
    layoutIfNeeded();
    if (m_native && gtk_widget_get_mapped(m_native->area)) {
        placeHostedWidgets();
        // Hosted widgets placed now are allocated by the next frame: wait until one has passed completely.
        if (GdkFrameClock* clock = gtk_widget_get_frame_clock(m_native->window); clock && !m_native->hosted.empty()) {
            const gint64 start = gdk_frame_clock_get_frame_counter(clock);
            // Asks for an allocation so that a frame is due even when nothing else changes; the
            // wait ends after one second at the latest.
            gtk_widget_queue_allocate(m_native->hostLayer);
            Toolkit::pumpUntil([&] { return gdk_frame_clock_get_frame_counter(clock) > start; }, 1.0);
        }
        const int w = gtk_widget_get_width(m_native->area), h = gtk_widget_get_height(m_native->area);
        // The layer is captured rather than the window, which leaves the title bar and the shadow
        // out.
        GdkPaintable* paintable = gtk_widget_paintable_new(m_native->hostLayer);
        GtkSnapshot* snapshot = gtk_snapshot_new();
        gdk_paintable_snapshot(paintable, snapshot, w, h);
        GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
        bool ok = false;
        if (node) {
            GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(m_native->window));
            graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
            GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &area);
            ok = gdk_texture_save_to_png(texture, path.c_str());
            g_object_unref(texture);
            gsk_render_node_unref(node);
        }
        g_object_unref(paintable);
        if (ok)
            return true;
    }
    return snapshotToPng(path);
}

// ----- touches

void Window::sendTouch(TouchPhase phase, Point p, double timestamp, int finger) {
    deliverTouch(phase, p, timestamp, finger, nullptr);
}

// A null hit means the view is found by hit testing; a caller that passes one chooses the view
// itself. A timestamp of 0 stands for now.
void Window::deliverTouch(TouchPhase phase, Point p, double timestamp, int finger, const std::shared_ptr<View>* hit) {
    if (timestamp == 0)
        timestamp = Clock::currentTime();
    if (phase != TouchPhase::Began && !m_fingers.count(finger))
        return; // a finger that never came down
    Touch touch;
    touch.windowLocation = p;
    // Taken before the finger's last point is overwritten below: moving from (10, 10) to (14, 13)
    // reports (10, 10) as the previous location.
    touch.previousWindowLocation = phase == TouchPhase::Began ? p : m_fingers[finger].last;
    touch.timestamp = timestamp;
    touch.identifier = finger;
    if (phase == TouchPhase::Began) {
        layoutIfNeeded();
        auto view = hit ? *hit : hitTest(p);
        // Only the first finger down starts a sequence. Later fingers share its tap count and its
        // recognizers, even if they land on another view.
        if (m_fingers.empty()) {
            // A press continues a multiple tap if it is soon enough and less than 20 points from
            // where the last finger lifted. After a release at (100, 100), a press at (112, 109)
            // is 15 away and raises the count from 1 to 2; one at (112, 116) is exactly 20 away
            // and starts again at 1.
            const bool again = m_lastTapTime >= 0 && timestamp - m_lastTapTime < TapGestureRecognizer::kMultiTapInterval &&
                               std::hypot(p.x - m_lastTapPoint.x, p.y - m_lastTapPoint.y) < 20;
            m_tapCount = again ? m_tapCount + 1 : 1;
            m_recognized = false;
            m_touchRecognizers.clear();
            // Collects from the hit view up to the window, so a recognizer on an inner view is
            // served before those of its ancestors.
            for (View* v = view.get(); v; v = v->superview())
                for (auto& r : v->gestureRecognizers())
                    if (r->isEnabled())
                        m_touchRecognizers.push_back(r);
        }
        // The view is fixed here for the whole touch: moves and the end go to it even after the
        // finger has left its frame.
        m_fingers[finger] = {view, p};
    }
    m_fingers[finger].last = p;
    touch.tapCount = m_tapCount;
    auto view = m_fingers[finger].view;
    // A copy, because a handler that delivers touches itself can clear or refill the member list
    // while these loops run.
    const auto recognizers = m_touchRecognizers;
    switch (phase) {
    case TouchPhase::Began:
        for (auto& r : recognizers)
            r->beginTouch(touch);
        if (view)
            view->touchesBegan(touch);
        break;
    case TouchPhase::Moved:
        for (auto& r : recognizers)
            r->moveTouch(touch);
        if (view)
            view->touchesMoved(touch);
        break;
    case TouchPhase::Ended:
    case TouchPhase::Cancelled: {
        for (auto& r : recognizers) {
            if (phase == TouchPhase::Ended)
                r->endTouch(touch);
            else
                r->cancelTouch(touch);
            // Stays set until the next sequence starts, so once a recognizer has taken the
            // gesture, fingers that lift later are also reported to their views as cancelled.
            m_recognized |= r->state() == GestureRecognizer::State::Ended && r->cancelsTouchesInView;
        }
        if (view) {
            if (m_recognized || phase == TouchPhase::Cancelled)
                view->touchesCancelled(touch);
            else
                view->touchesEnded(touch);
        }
        m_fingers.erase(finger);
        // Recognizers are reset only when the last finger is up, so those that follow several
        // fingers keep their state in between. Time and place are kept for the next press's tap
        // count.
        if (m_fingers.empty()) {
            for (auto& r : recognizers)
                r->reset();
            m_touchRecognizers.clear();
            m_lastTapTime = timestamp;
            m_lastTapPoint = p;
        }
        break;
    }
    }
}

// ----- ViewController

const std::shared_ptr<View>& ViewController::view() {
    // Loaded on first use. A loadView that sets nothing gets a plain screen-sized view, and
    // viewDidLoad runs with the view already in place, so it can call view() without loading
    // again.
    if (!m_view) {
        loadView();
        if (!m_view)
            m_view = std::make_shared<View>(Screen::main().bounds());
        viewDidLoad();
    }
    return m_view;
}

void ViewController::loadView() { m_view = std::make_shared<View>(Screen::main().bounds()); }

// The presented controller is owned here and points back without owning. Its view covers the whole
// window if this one is in a window, otherwise just this controller's view. All of it happens
// before the call returns, the completion included; animated is only passed on to the appearance
// calls.
void ViewController::presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                                           std::function<void()> completion) {
    m_presented = std::move(controller);
    m_presented->m_presenting = this;
    View* host = view()->window() ? static_cast<View*>(view()->window()) : view().get();
    m_presented->view()->setFrame(host->bounds());
    m_presented->viewWillAppear(animated);
    host->addSubview(m_presented->view());
    m_presented->viewDidAppear(animated);
    if (completion)
        completion();
}

// Dismisses what this controller presents; if it presents nothing, its presenter is asked to
// dismiss it. With A presenting B and B presenting C, the first call on B removes C and the second
// removes B.
void ViewController::dismissViewController(bool animated, std::function<void()> completion) {
    if (!m_presented && m_presenting) {
        m_presenting->dismissViewController(animated, std::move(completion));
        return;
    }
    if (!m_presented)
        return;
    // The local pointer keeps the controller alive through its disappearance calls, while the
    // member is already empty in case one of them presents again.
    auto presented = m_presented;
    m_presented.reset();
    presented->viewWillDisappear(animated);
    presented->view()->removeFromSuperview();
    presented->m_presenting = nullptr;
    presented->viewDidDisappear(animated);
    if (completion)
        completion();
}

// ----- AlertController

void AlertController::loadView() {
    const Rect screen = Screen::main().bounds();
    auto root = std::make_shared<View>(screen);
    root->setBackgroundColor(Color::white(0, 0.4f));
    const float width = 270, pad = 16;
    auto title = std::make_shared<Label>(Rect{pad, pad + 4, width - 2 * pad, 0});
    title->setFont(Font::boldSystemFontOfSize(17));
    title->setTextAlignment(TextAlignment::Center);
    title->setNumberOfLines(0);
    title->setText(m_title);
    title->setFrame({pad, pad + 4, width - 2 * pad, title->sizeThatFits({width - 2 * pad, 1000}).height});
    auto message = std::make_shared<Label>();
    message->setFont(Font::systemFontOfSize(13));
    message->setTextAlignment(TextAlignment::Center);
    message->setNumberOfLines(0);
    message->setText(m_message);
    message->setFrame({pad, title->frame().maxY() + 4, width - 2 * pad, message->sizeThatFits({width - 2 * pad, 1000}).height});
    float y = message->frame().maxY() + pad;
    // Exactly two actions share one row, 135 points each; any other number is stacked. Three
    // actions add 3 * 44 = 132 points below the texts, two add 44.
    const bool sideBySide = m_actions.size() == 2;
    const float rowHeight = 44;
    const float height = y + rowHeight * (sideBySide ? 1 : static_cast<float>(m_actions.size()));
    auto panel = std::make_shared<View>(Rect{(screen.width() - width) / 2, (screen.height() - height) / 2, width, height});
    panel->setBackgroundColor(Color::white(0.97f));
    panel->setCornerRadius(8);
    panel->setClipsToBounds(true);
    panel->addSubview(title);
    panel->addSubview(message);
    m_buttons.clear();
    for (std::size_t i = 0; i < m_actions.size(); ++i) {
        Rect f = sideBySide ? Rect{i * width / 2, y, width / 2, rowHeight} : Rect{0, y + i * rowHeight, width, rowHeight};
        auto button = std::make_shared<Button>(f);
        button->setTitle(m_actions[i].title, ControlStateNormal);
        button->setTitleColor(m_actions[i].style == ActionStyle::Destructive ? Color::redColor() : Color::rgba(0, 0.48f, 1), ControlStateNormal);
        button->titleLabel()->setFont(m_actions[i].style == ActionStyle::Cancel ? Font::boldSystemFontOfSize(17) : Font::systemFontOfSize(17));
        button->setBorder(0.5f, Color::white(0.8f));
        // The button remembers the action's index, not the action, so the order of m_actions must
        // stay as it was when the view was loaded.
        button->addTarget(ControlEventTouchUpInside, [this, i](Control&) { choose(i); });
        panel->addSubview(button);
        m_buttons.push_back(button);
    }
    root->addSubview(panel);
    setView(root);
}

void AlertController::choose(std::size_t index) {
    // Dismissing drops the presenter's reference, which may be the last one, so this one keeps the
    // alert alive until the handler has run.
    auto keep = shared_from_this();
    auto handler = index < m_actions.size() ? m_actions[index].handler : nullptr;
    // The alert is gone before the handler runs, so a handler can present the next controller from
    // the same presenter. An index past the end only dismisses.
    dismissViewController(false);
    if (handler)
        handler();
}

} // namespace platform::ui
