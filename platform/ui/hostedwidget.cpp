/*
 * Works out where a GTK widget belongs in its window from the view tree alone, without asking GTK.
 * The setters store a 3-D transform, an optional ancestor space and the drawn-elsewhere flag, then
 * mark the display changed. The placement calculation reads them back with the presented geometry,
 * alpha and hiding of the views above, and returns one column-major matrix.
 */
#include "platform/ui/hostedwidget.h"

#include <gtk/gtk.h>

#include <cmath>

#include "platform/ui/window.h"

namespace platform::ui {

namespace {

using Matrix = std::array<float, 16>;

Matrix multiply(const Matrix& a, const Matrix& b) { return HostedWidgetView::concat3D(a, b); }

Matrix fromAffine(const AffineTransform& t) {
    Matrix m = HostedWidgetView::identity3D();
    m[0] = t.a, m[1] = t.b, m[4] = t.c, m[5] = t.d, m[12] = t.tx, m[13] = t.ty;
    return m;
}

} // namespace

// Order matters: a translation by 30 in x as a, with a scale by 2 as b, keeps element 12 at 30;
// swapped, it becomes 60.
std::array<float, 16> HostedWidgetView::concat3D(const std::array<float, 16>& a, const std::array<float, 16>& b) {
    std::array<float, 16> r{};
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            float s = 0;
            for (int k = 0; k < 4; ++k)
                s += a[k * 4 + row] * b[c * 4 + k];
            r[c * 4 + row] = s;
        }
    return r;
}

std::array<float, 16> HostedWidgetView::identity3D() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

HostedWidgetView::HostedWidgetView(GtkWidget* widget, Rect frame) : View(frame), m_widget(widget) {
    if (m_widget)
        g_object_ref_sink(m_widget);
}

HostedWidgetView::~HostedWidgetView() {
    // The window that shows the widget holds its own reference until its next placement drops it.
    if (m_widget)
        g_object_unref(m_widget);
}

void HostedWidgetView::setTransform3D(const std::array<float, 16>& m, const View* space) {
    m_transform3D = m;
    // A space that is not above this view is dropped, and m then applies in the view's own bounds.
    m_space = space && isDescendantOf(space) ? space : nullptr;
    markDisplayChanged();
}

void HostedWidgetView::setDrawnElsewhere(bool drawnElsewhere) {
    m_drawnElsewhere = drawnElsewhere;
    markDisplayChanged();
}

HostedWidgetView::Placement HostedWidgetView::placement() const {
    Placement p;
    const Window* win = window();
    const Rect b = presentationBounds();
    p.size = {std::round(b.width()), std::round(b.height())};
    float alpha = 1;
    bool visible = win != nullptr;
    // Up to the window (not including it: a hidden window hides its GTK window instead).
    for (const View* v = this; v && v != win; v = v->superview()) {
        alpha *= v->presentationAlpha();
        visible = visible && !v->isHidden();
    }
    // Checked again because the tree may have changed since the transform was set.
    const View* space = m_space && isDescendantOf(m_space) ? m_space : nullptr;
    AffineTransform root;
    for (const View* v = space ? space : this; v->superview(); v = v->superview()) {
        const Rect vb = v->presentationBounds();
        const AffineTransform t = v->presentationTransform();
        const Point c = v->presentationCenter();
        // Bounds centre to zero, transform, then out to the centre in the superview. With a 200 x
        // 150 parent centred at (120, 105) and turned by half, its point (10, 10) becomes (-90,
        // -65), (90, 65), then (210, 170).
        root = root.concat(AffineTransform::translation(-vb.x() - vb.width() / 2, -vb.y() - vb.height() / 2)
                               .concat(t)
                               .concat(AffineTransform::translation(c.x, c.y)));
    }
    p.alpha = alpha;
    p.drawnElsewhere = m_drawnElsewhere;
    // Bounds under half a point round to 0 and make the widget invisible, even when drawn
    // elsewhere.
    p.visible = (m_drawnElsewhere ? win != nullptr : visible && alpha > 0.0f) && p.size.width > 0 && p.size.height > 0;
    Matrix origin = identity3D();
    if (space) {
        const Rect sb = space->presentationBounds();
        origin[12] = sb.x(), origin[13] = sb.y();
    } else {
        origin[12] = b.x(), origin[13] = b.y();
    }
    // The rightmost factor acts first, so the widget's own transform works about its corner,
    // before the bounds origin is added.
    p.toWindow = multiply(fromAffine(root), multiply(origin, m_transform3D));
    return p;
}

} // namespace platform::ui
