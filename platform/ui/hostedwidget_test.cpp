// GTK widgets hosted in the view tree: they sit at their views' places on the display, take the pointer where they
// are, and follow the views' frames, alpha, hiding and removal.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>

#include "platform/ui/hostedwidget.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"
#include "platform/ui/window.h"

using platform::ui::testing::waitUntil;

// A widget that asks for the whole world as its natural size (as a map does at its zoom), painting green where
// it is allocated and, past that, a red border box as wide again.
struct _TestGreedyWidget {
    GtkWidget parent;
};
G_DECLARE_FINAL_TYPE(TestGreedyWidget, test_greedy_widget, TEST, GREEDY_WIDGET, GtkWidget)
G_DEFINE_TYPE(TestGreedyWidget, test_greedy_widget, GTK_TYPE_WIDGET)

static void test_greedy_widget_measure(GtkWidget*, GtkOrientation, int, int* minimum, int* natural, int* minBaseline,
                                       int* natBaseline) {
    *minimum = 1;
    *natural = 1000000;
    *minBaseline = *natBaseline = -1;
}

static void test_greedy_widget_snapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
    const float w = static_cast<float>(gtk_widget_get_width(widget)), h = static_cast<float>(gtk_widget_get_height(widget));
    const GdkRGBA green = {0, 1, 0, 1}, red = {1, 0, 0, 1};
    graphene_rect_t outside = GRAPHENE_RECT_INIT(-w, -h, 3 * w, 3 * h);
    gtk_snapshot_append_color(snapshot, &red, &outside);
    graphene_rect_t inside = GRAPHENE_RECT_INIT(0, 0, w, h);
    gtk_snapshot_append_color(snapshot, &green, &inside);
}

static void test_greedy_widget_class_init(TestGreedyWidgetClass* klass) {
    GTK_WIDGET_CLASS(klass)->measure = test_greedy_widget_measure;
    GTK_WIDGET_CLASS(klass)->snapshot = test_greedy_widget_snapshot;
}

static void test_greedy_widget_init(TestGreedyWidget*) {}

namespace platform::ui {
namespace {

class CountingView : public View {
public:
    using View::View;
    void touchesBegan(const Touch&) override { ++began; }
    int began = 0;
};

GtkWidget* redArea() {
    GtkWidget* area = gtk_drawing_area_new();
    gtk_drawing_area_set_draw_func(
        GTK_DRAWING_AREA(area),
        [](GtkDrawingArea*, cairo_t* cr, int, int, gpointer) {
            cairo_set_source_rgb(cr, 1, 0, 0);
            cairo_paint(cr);
        },
        nullptr, nullptr);
    return area;
}

// Where the widget is in the window's content, as GTK allocated and transformed it.
graphene_rect_t boundsInWindow(GtkWidget* widget, Window& window) {
    graphene_rect_t r;
    graphene_rect_init(&r, -1, -1, 0, 0);
    GtkWidget* root = gtk_widget_get_parent(widget); // the window's content: drawing area and hosted widgets
    if (!gtk_widget_compute_bounds(widget, root, &r))
        graphene_rect_init(&r, -1, -1, 0, 0);
    (void)window;
    return r;
}

TEST(HostedWidgetPlacement, FollowsFramesTransformsAlphaAndHidingUpToTheWindow) {
    auto window = std::make_shared<Window>(Rect{0, 0, 300, 200});
    auto parent = std::make_shared<View>(Rect{20, 30, 200, 150});
    auto hosted = std::make_shared<HostedWidgetView>(nullptr, Rect{10, 10, 100, 40});
    parent->addSubview(hosted);
    EXPECT_FALSE(hosted->placement().visible) << "not in a window";
    window->addSubview(parent);
    auto p = hosted->placement();
    EXPECT_TRUE(p.visible);
    EXPECT_FLOAT_EQ(p.alpha, 1);
    EXPECT_EQ(p.size, (Size{100, 40}));
    EXPECT_FLOAT_EQ(p.toWindow[12], 30);
    EXPECT_FLOAT_EQ(p.toWindow[13], 40);

    // A half turn of the parent about its centre (120, 105): the widget's corner (0, 0) lands at (210, 170).
    parent->setTransform(AffineTransform::rotation(static_cast<float>(M_PI)));
    p = hosted->placement();
    EXPECT_NEAR(p.toWindow[12], 210, 1e-3);
    EXPECT_NEAR(p.toWindow[13], 170, 1e-3);
    EXPECT_NEAR(p.toWindow[0], -1, 1e-6);
    parent->setTransform({});

    // The widget's own 3-D transform comes first: a scale by 2 in x about its corner.
    auto m = HostedWidgetView::identity3D();
    m[0] = 2;
    hosted->setTransform3D(m);
    p = hosted->placement();
    EXPECT_FLOAT_EQ(p.toWindow[0], 2);
    EXPECT_FLOAT_EQ(p.toWindow[12], 30);

    parent->setAlpha(0.5f);
    hosted->setAlpha(0.5f);
    EXPECT_FLOAT_EQ(hosted->placement().alpha, 0.25f);
    parent->setHidden(true);
    EXPECT_FALSE(hosted->placement().visible);
    parent->setHidden(false);
    parent->setAlpha(0);
    EXPECT_FALSE(hosted->placement().visible);
}

class HostedWidgetOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_display = testing::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
    }
    testing::VirtualDisplay* m_display = nullptr;
};

TEST_F(HostedWidgetOnDisplay, SitsAtItsViewTakesItsClicksAndFollowsTheView) {
    auto window = std::make_shared<Window>(Rect{0, 0, 300, 200});
    window->setBackgroundColor(Color::rgba(0, 0, 1));
    auto background = std::make_shared<CountingView>(Rect{0, 0, 300, 200});
    window->addSubview(background);
    auto parent = std::make_shared<View>(Rect{20, 30, 200, 150});
    background->addSubview(parent);
    GtkWidget* area = redArea();
    int widgetPresses = 0;
    GtkGesture* click = gtk_gesture_click_new();
    g_signal_connect(click, "pressed", G_CALLBACK(+[](GtkGestureClick*, int, double, double, gpointer data) {
                         ++*static_cast<int*>(data);
                     }),
                     &widgetPresses);
    gtk_widget_add_controller(area, GTK_EVENT_CONTROLLER(click));
    auto hosted = std::make_shared<HostedWidgetView>(area, Rect{10, 10, 100, 40});
    parent->addSubview(hosted);
    window->makeKeyAndVisible();
    int x = 0, y = 0;
    ASSERT_TRUE(waitUntil([&] { return window->screenOrigin(x, y); }, 10));
    Toolkit::pump(0.2);

    const std::string folder = testing::screensFolder("hosted_widget");
    ASSERT_TRUE(window->screenshotToPng(folder + "/placed.png"));
    auto shot = Image::loadPNG(folder + "/placed.png");
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(shot->pixelAt(80, 60), Color::rgba(1, 0, 0)) << "the widget at its view's place";
    EXPECT_EQ(shot->pixelAt(31, 41), Color::rgba(1, 0, 0));
    EXPECT_EQ(shot->pixelAt(28, 38), Color::rgba(0, 0, 1));
    EXPECT_EQ(shot->pixelAt(200, 150), Color::rgba(0, 0, 1));
    auto r = boundsInWindow(area, *window);
    EXPECT_NEAR(r.origin.x, 30, 0.5);
    EXPECT_NEAR(r.origin.y, 40, 0.5);
    EXPECT_NEAR(r.size.width, 100, 0.5);
    EXPECT_NEAR(r.size.height, 40, 0.5);

    // Clicks on the widget are the widget's; beside it they are the view tree's touches.
    ASSERT_TRUE(m_display->click(x + 80, y + 60));
    EXPECT_TRUE(waitUntil([&] { return widgetPresses == 1; }, 5));
    Toolkit::pump(0.1);
    EXPECT_EQ(background->began, 0);
    ASSERT_TRUE(m_display->click(x + 250, y + 150));
    EXPECT_TRUE(waitUntil([&] { return background->began == 1; }, 5));
    EXPECT_EQ(widgetPresses, 1);

    // The widget follows its view's frame and its superview's.
    parent->setFrame({70, 50, 200, 150});
    hosted->setFrame({0, 0, 60, 30});
    ASSERT_TRUE(window->screenshotToPng(folder + "/moved.png"));
    shot = Image::loadPNG(folder + "/moved.png");
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(shot->pixelAt(100, 65), Color::rgba(1, 0, 0));
    EXPECT_EQ(shot->pixelAt(40, 45), Color::rgba(0, 0, 1)) << "where it was";
    r = boundsInWindow(area, *window);
    EXPECT_NEAR(r.origin.x, 70, 0.5);
    EXPECT_NEAR(r.size.width, 60, 0.5);

    // A 3-D transform of its own (a scale by 2 in x) and the alphas.
    auto m = HostedWidgetView::identity3D();
    m[0] = 2;
    hosted->setTransform3D(m);
    parent->setAlpha(0.5f);
    window->placeHostedWidgets();
    Toolkit::pump(0.1);
    r = boundsInWindow(area, *window);
    EXPECT_NEAR(r.size.width, 120, 0.5);
    EXPECT_NEAR(gtk_widget_get_opacity(area), 0.5, 1.0 / 255);

    // Hiding a superview hides it; leaving the tree takes it off the display.
    parent->setHidden(true);
    window->placeHostedWidgets();
    EXPECT_FALSE(gtk_widget_get_visible(area));
    parent->setHidden(false);
    window->placeHostedWidgets();
    EXPECT_TRUE(gtk_widget_get_visible(area));
    hosted->removeFromSuperview();
    window->placeHostedWidgets();
    EXPECT_EQ(gtk_widget_get_parent(area), nullptr);
    window->setVisible(false);
}

// What a hosted widget would like to be never grows the window: the view's frame decides its size, and it draws
// only there. Cases: a widget whose natural size is a million points each way, and a long ellipsized label (small
// minimum, a natural width of its whole text), each in a view inside the window and in one reaching past its edge.
TEST_F(HostedWidgetOnDisplay, AWidgetsNaturalSizeNeverGrowsTheWindow) {
    std::string longText(4000, 'w');
    struct Case {
        const char* name;
        bool label;
        Rect frame;
    };
    const Case cases[] = {{"greedy widget", false, {20, 30, 100, 40}},
                          {"greedy widget past the edge", false, {250, 150, 100, 80}},
                          {"long label", true, {20, 30, 100, 40}}};
    const std::string folder = testing::screensFolder("hosted_widget");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = std::make_shared<Window>(Rect{0, 0, 300, 200});
        window->setBackgroundColor(Color::rgba(0, 0, 1));
        GtkWidget* widget = c.label ? gtk_label_new(longText.c_str()) : GTK_WIDGET(g_object_new(test_greedy_widget_get_type(), nullptr));
        if (c.label)
            gtk_label_set_ellipsize(GTK_LABEL(widget), PANGO_ELLIPSIZE_END);
        int naturalWidth = 0, ignored = 0;
        gtk_widget_measure(widget, GTK_ORIENTATION_HORIZONTAL, -1, &ignored, &naturalWidth, nullptr, nullptr);
        ASSERT_GT(naturalWidth, 10000) << "the case must ask for more than the window";
        auto hosted = std::make_shared<HostedWidgetView>(widget, c.frame);
        window->addSubview(hosted);
        window->makeKeyAndVisible();
        int x = 0, y = 0;
        ASSERT_TRUE(waitUntil([&] { return window->screenOrigin(x, y); }, 10));
        ASSERT_TRUE(window->screenshotToPng(folder + "/natural-" + std::to_string(&c - cases) + ".png"));
        waitUntil([&] { return gtk_widget_get_width(widget) > 0; }, 5);

        GtkWidget* layer = gtk_widget_get_parent(widget);
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(gtk_widget_get_width(layer), 300);
        EXPECT_EQ(gtk_widget_get_height(layer), 200);
        GtkWidget* root = GTK_WIDGET(gtk_widget_get_root(widget));
        EXPECT_LT(gtk_widget_get_width(root), 400) << "the window stays its own size";
        EXPECT_LT(gtk_widget_get_height(root), 300);
        EXPECT_EQ(gtk_widget_get_width(widget), static_cast<int>(c.frame.width()));
        EXPECT_EQ(gtk_widget_get_height(widget), static_cast<int>(c.frame.height()));
        const auto r = boundsInWindow(widget, *window);
        EXPECT_NEAR(r.origin.x, c.frame.x(), 0.5);
        EXPECT_NEAR(r.origin.y, c.frame.y(), 0.5);

        if (!c.label) {
            // Drawn in its frame only: what it paints past its allocation is clipped.
            auto shot = Image::loadPNG(folder + "/natural-" + std::to_string(&c - cases) + ".png");
            ASSERT_NE(shot, nullptr);
            EXPECT_EQ(shot->size(), (Size{300, 200}));
            const float cx = std::min(c.frame.midX(), 299.0f), cy = std::min(c.frame.midY(), 199.0f);
            EXPECT_EQ(shot->pixelAt(static_cast<int>(c.frame.x()) + 2, static_cast<int>(c.frame.y()) + 2), Color::rgba(0, 1, 0));
            EXPECT_EQ(shot->pixelAt(static_cast<int>(cx), static_cast<int>(cy)), Color::rgba(0, 1, 0));
            EXPECT_EQ(shot->pixelAt(static_cast<int>(c.frame.x()) - 3, static_cast<int>(c.frame.y()) - 3), Color::rgba(0, 0, 1))
                << "nothing past the frame";
        }

        // A new frame is the new size, whatever the widget would like.
        hosted->setFrame({c.frame.x(), c.frame.y(), 60, 20});
        window->placeHostedWidgets();
        ASSERT_TRUE(waitUntil([&] { return gtk_widget_get_width(widget) == 60; }, 5));
        EXPECT_EQ(gtk_widget_get_height(widget), 20);
        EXPECT_EQ(gtk_widget_get_width(layer), 300);
        window->setVisible(false);
    }
}

} // namespace
} // namespace platform::ui
