#pragma once

// A real GTK widget (a web view, a map) hosted in the view tree. The widget is drawn by GTK over the window's drawn
// views, at this view's place: its size is the view's bounds, it follows the frame and transforms of the view and
// of every superview (and an optional 3-D transform of its own), the product of their alphas, and their hiding.
// Pointer input over the widget goes to the widget and not into the view tree's touches. Main thread only, and
// only with the toolkit started (GTK widgets need it).
//
// The window places its hosted widgets before each frame it draws (and before a screenshot); placement() says where
// a widget goes from the view tree alone, so that it can be checked without a display.

#include <array>

#include "platform/ui/view.h"

typedef struct _GtkWidget GtkWidget;

namespace platform::ui {

class HostedWidgetView : public View {
public:
    // Keeps a reference to widget (sinking a floating one) until the view goes.
    explicit HostedWidgetView(GtkWidget* widget, Rect frame = {});
    ~HostedWidgetView() override;

    GtkWidget* widget() const { return m_widget; }

    // A 4 x 4 transform applied to the widget in the view's bounds (points), before the view's own place in its
    // window: column-major with the translation in elements 12-14, as a layer's 3-D transform. Identity by default.
    // With space (an ancestor of this view), m maps the widget's points to space's bounds instead, and the view's
    // own frame and the views between are left out: for a placement computed as a whole (a native view placed
    // with the camera's perspective).
    void setTransform3D(const std::array<float, 16>& m, const View* space = nullptr);
    const std::array<float, 16>& transform3D() const { return m_transform3D; }
    static std::array<float, 16> identity3D();
    // Column-major a · b (b applied first).
    static std::array<float, 16> concat3D(const std::array<float, 16>& a, const std::array<float, 16>& b);

    // A widget whose picture is shown by other means (a page drawn onto the camera picture by the GL thread): it
    // stays in the window, laid out at the view's size so that it keeps drawing, even while the view is hidden, but
    // shows nothing and takes no input.
    void setDrawnElsewhere(bool drawnElsewhere);
    bool isDrawnElsewhere() const { return m_drawnElsewhere; }

    struct Placement {
        bool visible = false;                 // in a window, and neither it nor a superview hidden or transparent
                                              // (drawn elsewhere: in a window, with a size)
        bool drawnElsewhere = false;          // live in the window, but unseen and untouched
        float alpha = 0;                      // the product of the presented alphas up to the window
        Size size;                            // the widget's allocation: the bounds' size, in whole points
        std::array<float, 16> toWindow{};     // the widget's (0, 0)-based points to window points, column-major
    };
    Placement placement() const;

private:
    GtkWidget* m_widget = nullptr;
    std::array<float, 16> m_transform3D = identity3D();
    const View* m_space = nullptr;
    bool m_drawnElsewhere = false;
};

} // namespace platform::ui
