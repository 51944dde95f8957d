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

namespace platform::ui {

namespace {

Window* g_keyWindow = nullptr;
std::set<const Window*> g_windows;
bool g_toolkit = false;
GMainLoop* g_mainLoop = nullptr;

// The main run loop as a GLib source: its descriptor wakes GLib for performs and ready sources; timers are looked
// at every few milliseconds.
struct RunLoopSource {
    GSource source;
};

gboolean runLoopPrepare(GSource*, gint* timeout) {
    *timeout = 4;
    return FALSE;
}
gboolean runLoopCheck(GSource*) { return TRUE; }
gboolean runLoopDispatch(GSource*, GSourceFunc, gpointer) {
    RunLoop::main()->runOnce(0);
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
    if (g_toolkit)
        return true;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return false;
    if (!gtk_init_check())
        return false;
    GSource* source = g_source_new(&g_runLoopFuncs, sizeof(RunLoopSource));
    g_source_add_unix_fd(source, RunLoop::main()->pollDescriptor(), G_IO_IN);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    g_toolkit = true;
    return true;
}

bool Toolkit::isInitialized() { return g_toolkit; }

void Toolkit::pump(double seconds) {
    pumpUntil([] { return false; }, seconds);
}

bool Toolkit::pumpUntil(const std::function<bool()>& predicate, double timeout) {
    const double deadline = steadySeconds() + timeout;
    while (!predicate()) {
        if (steadySeconds() >= deadline)
            return false;
        if (g_toolkit)
            g_main_context_iteration(nullptr, TRUE);
        else
            RunLoop::main()->runOnce(std::min(0.005, std::max(0.0, deadline - steadySeconds())));
    }
    return true;
}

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

// ----- Window on GTK

struct Window::Native {
    GtkWidget* window = nullptr;
    GtkWidget* area = nullptr;
    unsigned long drawnGeneration = ~0ul;
    bool pressed = false;
};

namespace {

void drawWindow(GtkDrawingArea*, cairo_t* cr, int, int, gpointer data) {
    auto* window = static_cast<Window*>(data);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    GraphicsContext context(cr);
    window->renderInContext(context);
}

gboolean tick(GtkWidget* widget, GdkFrameClock*, gpointer data) {
    auto* native = static_cast<Window::Native*>(data);
    if (native->drawnGeneration != displayGeneration() || anyViewAnimating()) {
        native->drawnGeneration = displayGeneration();
        gtk_widget_queue_draw(widget);
    }
    return G_SOURCE_CONTINUE;
}

struct EventContext {
    Window* window;
    Window::Native* native;
};

gboolean onEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
    auto* context = static_cast<EventContext*>(data);
    double x = 0, y = 0;
    if (!gdk_event_get_position(event, &x, &y))
        return FALSE;
    // Surface coordinates (title bar and shadow included) to the drawing area's, which are the window's points.
    double sx = 0, sy = 0, ax = 0, ay = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(context->native->window), &sx, &sy);
    if (!gtk_widget_translate_coordinates(context->native->window, context->native->area, x - sx, y - sy, &ax, &ay))
        return FALSE;
    const Point p{static_cast<float>(ax), static_cast<float>(ay)};
    switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
        if (gdk_button_event_get_button(event) != 1)
            return FALSE;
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
    char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
    if (text) {
        if (TextField* field = TextField::firstResponder())
            field->insertText(text);
        g_free(text);
    }
}

gboolean onKeyPressed(GtkEventControllerKey* controller, guint keyval, guint, GdkModifierType state, gpointer) {
    TextField* field = TextField::firstResponder();
    if (!field)
        return FALSE;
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

} // namespace

Window::Window(Rect frame) : View(frame) {
    setHidden(true);
    g_windows.insert(this);
}

bool Window::exists(const Window* window) { return g_windows.count(window) > 0; }

Window::~Window() {
    g_windows.erase(this);
    if (g_keyWindow == this)
        g_keyWindow = nullptr;
    if (m_native) {
        gtk_window_destroy(GTK_WINDOW(m_native->window));
        delete m_native;
    }
}

Window* Window::keyWindow() { return g_keyWindow; }

void Window::makeKeyWindow() { g_keyWindow = this; }

void Window::makeKeyAndVisible() {
    m_previousKey = g_keyWindow != this ? g_keyWindow : nullptr;
    makeKeyWindow();
    setVisible(true);
}

void Window::setVisible(bool visible) {
    const bool wasHidden = isHidden();
    setHidden(!visible);
    if (visible)
        showNative();
    else
        hideNative();
    if (visible && wasHidden && m_root)
        m_root->viewDidAppear(false);
    if (!visible && !wasHidden && m_root)
        m_root->viewDidDisappear(false);
}

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
    if (m_root && m_root->isViewLoaded())
        m_root->view()->removeFromSuperview();
    m_root = std::move(controller);
    if (m_root) {
        m_root->view()->setFrame(bounds());
        addSubview(m_root->view());
    }
}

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
        gtk_window_set_child(GTK_WINDOW(m_native->window), m_native->area);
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
        g_object_unref(im);
        g_signal_connect(keys, "key-pressed", G_CALLBACK(onKeyPressed), nullptr);
        gtk_widget_add_controller(m_native->window, keys);
        gtk_widget_add_tick_callback(m_native->area, tick, m_native, nullptr);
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
    x += static_cast<int>(std::lround(sx + ax));
    y += static_cast<int>(std::lround(sy + ay));
    return gtk_widget_get_mapped(m_native->area);
}

bool Window::screenshotToPng(const std::string& path) {
    layoutIfNeeded();
    if (m_native && gtk_widget_get_mapped(m_native->area)) {
        const int w = gtk_widget_get_width(m_native->area), h = gtk_widget_get_height(m_native->area);
        GdkPaintable* paintable = gtk_widget_paintable_new(m_native->area);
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

void Window::sendTouch(TouchPhase phase, Point p, double timestamp) {
    if (timestamp == 0)
        timestamp = Clock::currentTime();
    Touch touch;
    touch.windowLocation = p;
    touch.previousWindowLocation = p;
    touch.timestamp = timestamp;
    if (phase == TouchPhase::Began) {
        layoutIfNeeded();
        const bool again = m_lastTapTime >= 0 && timestamp - m_lastTapTime < 0.35 &&
                           std::hypot(p.x - m_lastTapPoint.x, p.y - m_lastTapPoint.y) < 20;
        m_tapCount = again ? m_tapCount + 1 : 1;
        m_touchStart = p;
        m_touchView = hitTest(p);
        m_touchRecognizers.clear();
        for (View* v = m_touchView.get(); v; v = v->superview())
            for (auto& r : v->gestureRecognizers())
                if (r->isEnabled())
                    m_touchRecognizers.push_back(r);
    }
    touch.tapCount = m_tapCount;
    auto view = m_touchView;
    const auto recognizers = m_touchRecognizers;
    switch (phase) {
    case TouchPhase::Began:
        for (auto& r : recognizers)
            r->touchBegan(touch);
        if (view)
            view->touchesBegan(touch);
        break;
    case TouchPhase::Moved:
        for (auto& r : recognizers)
            r->touchMoved(touch);
        if (view)
            view->touchesMoved(touch);
        break;
    case TouchPhase::Ended:
    case TouchPhase::Cancelled: {
        bool recognized = false;
        for (auto& r : recognizers) {
            if (phase == TouchPhase::Ended)
                r->touchEnded(touch);
            else
                r->touchCancelled(touch);
            recognized |= r->state() == GestureRecognizer::State::Ended && r->cancelsTouchesInView;
            r->reset();
        }
        if (view) {
            if (recognized || phase == TouchPhase::Cancelled)
                view->touchesCancelled(touch);
            else
                view->touchesEnded(touch);
        }
        m_touchView.reset();
        m_touchRecognizers.clear();
        m_lastTapTime = timestamp;
        m_lastTapPoint = p;
        break;
    }
    }
}

// ----- ViewController

const std::shared_ptr<View>& ViewController::view() {
    if (!m_view) {
        loadView();
        if (!m_view)
            m_view = std::make_shared<View>(Screen::main().bounds());
        viewDidLoad();
    }
    return m_view;
}

void ViewController::loadView() { m_view = std::make_shared<View>(Screen::main().bounds()); }

void ViewController::presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                                           std::function<void()> completion) {
    m_presented = std::move(controller);
    m_presented->m_presenting = this;
    View* host = view()->window() ? static_cast<View*>(view()->window()) : view().get();
    m_presented->view()->setFrame(host->bounds());
    host->addSubview(m_presented->view());
    m_presented->viewDidAppear(animated);
    if (completion)
        completion();
}

void ViewController::dismissViewController(bool animated, std::function<void()> completion) {
    if (!m_presented && m_presenting) {
        m_presenting->dismissViewController(animated, std::move(completion));
        return;
    }
    if (!m_presented)
        return;
    auto presented = m_presented;
    m_presented.reset();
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
        button->addTarget(ControlEventTouchUpInside, [this, i](Control&) { choose(i); });
        panel->addSubview(button);
        m_buttons.push_back(button);
    }
    root->addSubview(panel);
    setView(root);
}

void AlertController::choose(std::size_t index) {
    auto keep = shared_from_this();
    auto handler = index < m_actions.size() ? m_actions[index].handler : nullptr;
    dismissViewController(false);
    if (handler)
        handler();
}

} // namespace platform::ui
