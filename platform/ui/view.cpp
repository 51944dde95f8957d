/*
 * Keeps a tree of views with geometry, drawing, hit testing, animation and gesture recognition.
 * Setters write the final model value at once. The animated ones first call willChange(), which
 * records the value on screen for the innermost animate() block or, outside a block, drops the
 * property's running animation. Drawing reads presentation values, which interpolate towards the
 * model, while coordinate conversion and hit testing read the model itself. Changes bump a display
 * generation and animations push an end time forward, two globals that tell whether a redraw is
 * due. Recognisers receive touches through beginTouch() to cancelTouch() and report through
 * setState(), which also informs recognisers waiting for their failure.
 */
#include "platform/ui/view.h"

#include <cairo.h>

#include <algorithm>
#include <cassert>
#include <cmath>

#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/window.h"

namespace platform::ui {

namespace {

int g_liveViews = 0;
unsigned long g_displayGeneration = 0;
// Latest end time of any animation started so far. It only moves forward, and -1 lies before any
// clock time at or above zero.
double g_animationsEnd = -1;

// The value one property of one view showed before a block changed it. The weak pointer lets a
// view die before animate() turns the record into an animation.
struct CaptureRecord {
    std::weak_ptr<View> view;
    View::Property property;
    std::array<float, 6> from;
};
struct Capture {
    std::vector<CaptureRecord> records;
};
// The pointers lead to Capture objects on the stack of running animate() calls, so each must be
// popped before its call returns. The last one is the innermost block and gets the records.
std::vector<Capture*> g_captures; // nested animation blocks

// The curves of the platform: cubic Béziers through (0,0) and (1,1).
float curveProgress(AnimationCurve curve, float x) {
    float x1, y1, x2, y2;
    switch (curve) {
    case AnimationCurve::Linear:
        return x;
    case AnimationCurve::EaseIn:
        x1 = 0.42f, y1 = 0, x2 = 1, y2 = 1;
        break;
    case AnimationCurve::EaseOut:
        x1 = 0, y1 = 0, x2 = 0.58f, y2 = 1;
        break;
    default:
        x1 = 0.42f, y1 = 0, x2 = 0.58f, y2 = 1;
        break;
    }
    // One coordinate of the curve at parameter t, with the end points 0 and 1 already put in.
    auto bez = [](float t, float p1, float p2) { return 3 * (1 - t) * (1 - t) * t * p1 + 3 * (1 - t) * t * t * p2 + t * t * t; };
    // The curve gives x and y by t, so t is first searched by halving until its x matches. This
    // works because x only rises with t for these control points. For the default curve and x =
    // 0.5, t = 0.5 gives 0.1575 + 0.2175 + 0.125 = 0.5, and y there is 0.5 too.
    float lo = 0, hi = 1, t = x;
    for (int i = 0; i < 40; ++i) {
        t = (lo + hi) / 2;
        if (bez(t, x1, x2) < x)
            lo = t;
        else
            hi = t;
    }
    return bez(t, y1, y2);
}

// Moves the middle of the bounds to the origin, applies the transform there, then moves the origin
// to the center, so rotation and scale turn about the middle of the view. With bounds (0, 0, 100,
// 50), center (200, 100) and no transform, the point (0, 0) lands on (150, 75).
AffineTransform localToParent(Point center, const Rect& bounds, const AffineTransform& t) {
    return AffineTransform::translation(-bounds.x() - bounds.width() / 2, -bounds.y() - bounds.height() / 2)
        .concat(t)
        .concat(AffineTransform::translation(center.x, center.y));
}

void roundedRectPath(cairo_t* cr, const Rect& r, float radius) {
    // A radius above half the shorter side would make the arcs overlap, so a 100 by 20 rect gets
    // at most 10.
    radius = std::min({radius, r.width() / 2, r.height() / 2});
    // Without a fresh sub-path, cairo would draw a line from the current point to the first arc.
    // Between the arcs that same behaviour supplies the straight edges.
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.maxX() - radius, r.minY() + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, r.maxX() - radius, r.maxY() - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, r.minX() + radius, r.maxY() - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, r.minX() + radius, r.minY() + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

} // namespace

unsigned long displayGeneration() { return g_displayGeneration; }
void markDisplayChanged() { ++g_displayGeneration; }
// Compares times without visiting any view, so it stays true until the recorded end even if the
// animation was removed earlier.
bool anyViewAnimating() { return Clock::currentTime() < g_animationsEnd; }
void keepRedrawingUntil(double date) { g_animationsEnd = std::max(g_animationsEnd, date); }
int View::liveCount() { return g_liveViews; }

// The window location is taken as a point in root coordinates and carried back down through the
// inverse.
Point Touch::locationInView(const View& view) const { return view.transformToRoot().inverted().apply(windowLocation); }

View::View(Rect frame) {
    ++g_liveViews;
    m_center = {frame.midX(), frame.midY()};
    // The bounds start at a zero origin; the position in the parent is held by the center alone.
    m_bounds = {0, 0, frame.width(), frame.height()};
}

View::~View() {
    --g_liveViews;
    // Children may outlive this view through other owners, so their raw pointers to it and to the
    // window are cleared while m_subviews still holds them.
    for (auto& child : m_subviews) {
        child->m_superview = nullptr;
        child->setWindowPointer(nullptr);
    }
}

// ----- geometry

Rect View::frame() const {
    // Without a transform the frame follows directly from center and size. Otherwise it is the box
    // around the four transformed corners: a 100 by 50 view turned a quarter has a 50 by 100 frame
    // about the same center.
    if (m_transform.isIdentity())
        return {m_center.x - m_bounds.width() / 2, m_center.y - m_bounds.height() / 2, m_bounds.width(), m_bounds.height()};
    const AffineTransform m = localToParent(m_center, m_bounds, m_transform);
    const Point corners[4] = {m.apply({m_bounds.minX(), m_bounds.minY()}), m.apply({m_bounds.maxX(), m_bounds.minY()}),
                              m.apply({m_bounds.minX(), m_bounds.maxY()}), m.apply({m_bounds.maxX(), m_bounds.maxY()})};
    float x0 = corners[0].x, x1 = x0, y0 = corners[0].y, y1 = y0;
    for (const Point& p : corners)
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    return {x0, y0, x1 - x0, y1 - y0};
}

void View::setFrame(const Rect& frame) {
    setCenter({frame.midX(), frame.midY()});
    // Under a transform the frame is only a surrounding box and its size is not the size of the
    // bounds, so then only the center moves. The bounds origin is kept, as it offsets the content.
    if (m_transform.isIdentity())
        setBounds({m_bounds.origin, frame.size});
}

void View::setBounds(const Rect& bounds) {
    // Equal bounds change nothing, so a running bounds animation is also left alone.
    if (bounds == m_bounds)
        return;
    // Must come before the write: willChange() reads the value on screen, which without an
    // animation is the model value about to be overwritten. The other animated setters keep the
    // same order.
    willChange(Property::Bounds);
    const Size old = m_bounds.size;
    m_bounds = bounds;
    // A new origin alone shifts the content without any resizing or layout. The old size is saved
    // above because resizeSubviews() compares it with the bounds already stored.
    if (old != bounds.size) {
        resizeSubviews(old);
        setNeedsLayout();
    }
    markDisplayChanged();
}

void View::setCenter(Point center) {
    willChange(Property::Center);
    m_center = center;
    markDisplayChanged();
}

void View::setTransform(const AffineTransform& t) {
    willChange(Property::Transform);
    m_transform = t;
    markDisplayChanged();
}

void View::setAlpha(float alpha) {
    willChange(Property::Alpha);
    m_alpha = std::clamp(alpha, 0.0f, 1.0f);
    markDisplayChanged();
}

// Not an animated property: it takes effect at once, even inside an animation block. The same goes
// for contents and mask.
void View::setHidden(bool hidden) {
    m_hidden = hidden;
    markDisplayChanged();
}

void View::setBackgroundColor(const Color& c) {
    willChange(Property::BackgroundColor);
    m_backgroundColor = c;
    markDisplayChanged();
}

void View::setContents(std::shared_ptr<Image> image) {
    m_contents = std::move(image);
    markDisplayChanged();
}

void View::setMask(std::shared_ptr<Image> image, const Rect& frame) {
    m_mask = std::move(image);
    m_maskFrame = frame;
    markDisplayChanged();
}

// Spreads the change in size over the flexible parts of each axis (margin before, size, margin
// after) in proportion to their old lengths. If the width grows from 100 to 130 and a child at x
// 10, width 60 has flexible width and right margin, the weights are 60 + 30 = 90. The width gains
// 30 * 60 / 90 = 20 and the right margin the other 10.
void View::resizeSubviews(Size old) {
    const float dw = m_bounds.width() - old.width, dh = m_bounds.height() - old.height;
    for (auto& child : m_subviews) {
        const unsigned mask = child->m_autoresizingMask;
        if (mask == AutoresizingNone)
            continue;
        Rect f = child->frame();
        auto share = [](float delta, float total, float before, float size, float after, bool flexBefore, bool flexSize,
                         bool flexAfter, float& newBefore, float& newSize) {
            (void)total;
            float weights = (flexBefore ? before : 0) + (flexSize ? size : 0) + (flexAfter ? after : 0);
            const int count = int(flexBefore) + int(flexSize) + int(flexAfter);
            newBefore = before;
            newSize = size;
            if (count == 0)
                return;
            auto part = [&](bool flex, float value) {
                if (!flex)
                    return 0.0f;
                // When the flexible parts have no length to weigh by, the change is split equally,
                // which also avoids dividing by zero.
                return weights > 0 ? delta * value / weights : delta / count;
            };
            newBefore = before + part(flexBefore, before);
            newSize = size + part(flexSize, size);
        };
        float x, w, y, h;
        share(dw, old.width, f.x(), f.width(), old.width - f.maxX(), mask & FlexibleLeftMargin, mask & FlexibleWidth,
              mask & FlexibleRightMargin, x, w);
        share(dh, old.height, f.y(), f.height(), old.height - f.maxY(), mask & FlexibleTopMargin, mask & FlexibleHeight,
              mask & FlexibleBottomMargin, y, h);
        // Going through setFrame() resizes the child's own subviews in turn and lets an open
        // animation block capture the changes.
        child->setFrame({x, y, w, h});
    }
}

// ----- tree

void View::setWindowPointer(Window* window) {
    // Stopping here relies on a subtree sharing one window pointer, which the tree methods keep up
    // by always setting it from the top.
    if (m_window == window)
        return;
    m_window = window;
    for (auto& child : m_subviews)
        child->setWindowPointer(window);
    // Called after the children have been updated, so the whole subtree already has the new
    // pointer and the deepest views are told first.
    didMoveToWindow();
}

Window* View::window() const { return m_window; }

void View::addSubview(const std::shared_ptr<View>& view) { insertSubviewAtIndex(view, m_subviews.size()); }

void View::insertSubviewAtIndex(const std::shared_ptr<View>& view, std::size_t index) {
    assert(view && view.get() != this);
    auto keep = view; // removing it from its old superview must not release it
    if (view->m_superview)
        view->removeFromSuperview();
    // Clamped only after the removal, since taking the view out of this same parent shortens the
    // list.
    index = std::min(index, m_subviews.size());
    m_subviews.insert(m_subviews.begin() + static_cast<std::ptrdiff_t>(index), keep);
    keep->m_superview = this;
    // A window at the root may have no window pointer of its own, so it hands itself to its
    // children. For any other detached parent the cast gives null.
    keep->setWindowPointer(m_window ? m_window : dynamic_cast<Window*>(this));
    keep->setNeedsLayout();
    markDisplayChanged();
}

void View::insertSubviewAbove(const std::shared_ptr<View>& view, const View* sibling) {
    // Removed before the search so that the sibling's index is right afterwards. Putting A above C
    // in [A, B, C] first leaves [B, C], finds C at 1 and inserts at 2, giving [B, C, A]. A sibling
    // that isn't found puts the view on top.
    if (view->m_superview == this)
        view->removeFromSuperview();
    auto it = std::find_if(m_subviews.begin(), m_subviews.end(), [&](auto& v) { return v.get() == sibling; });
    insertSubviewAtIndex(view, it == m_subviews.end() ? m_subviews.size() : std::size_t(it - m_subviews.begin()) + 1);
}

// Index 0 is drawn first and hit-tested last. Parent and window stay the same, so the view is
// moved within the list without being detached.
void View::sendSubviewToBack(const View* view) {
    auto it = std::find_if(m_subviews.begin(), m_subviews.end(), [&](auto& v) { return v.get() == view; });
    if (it == m_subviews.end())
        return;
    auto keep = *it;
    m_subviews.erase(it);
    m_subviews.insert(m_subviews.begin(), keep);
    markDisplayChanged();
}

void View::removeFromSuperview() {
    View* parent = m_superview;
    if (!parent)
        return;
    // The parent's list may hold the last reference, and erasing it would destroy this view in the
    // middle of the method. The view must therefore be owned by a shared_ptr.
    auto keep = shared_from_this();
    auto it = std::find_if(parent->m_subviews.begin(), parent->m_subviews.end(), [&](auto& v) { return v.get() == this; });
    if (it != parent->m_subviews.end())
        parent->m_subviews.erase(it);
    m_superview = nullptr;
    setWindowPointer(nullptr);
    markDisplayChanged();
}

// A view counts as its own descendant.
bool View::isDescendantOf(const View* other) const {
    for (const View* v = this; v; v = v->m_superview)
        if (v == other)
            return true;
    return false;
}

// Depth first, this view before its children, so the first match in that order wins when tags
// repeat.
std::shared_ptr<View> View::viewWithTag(int tag) {
    if (m_tag == tag)
        return shared_from_this();
    for (auto& child : m_subviews)
        if (auto found = child->viewWithTag(tag))
            return found;
    return nullptr;
}

// ----- layout

void View::layoutIfNeeded() {
    if (m_needsLayout) {
        // Cleared before the call, so that if the flag is set again during the pass it survives
        // for the next one. Parents are laid out before children because their layout may resize
        // them.
        m_needsLayout = false;
        layoutSubviews();
    }
    const auto children = m_subviews; // a layout pass may add or remove subviews
    for (auto& child : children)
        child->layoutIfNeeded();
}

void View::sizeToFit() {
    // The new size grows or shrinks from the top left corner of the frame, which stays put.
    const Size s = sizeThatFits(m_bounds.size);
    Rect f = frame();
    setFrame({f.x(), f.y(), s.width, s.height});
}

// ----- drawing

void View::setNeedsDisplay() { markDisplayChanged(); }

void View::drawRect(GraphicsContext&, const Rect&) {}

// Shifts the bounds origin to the context's current origin. The view's own center and transform
// play no part, as only a parent applies them to a child.
void View::renderInContext(GraphicsContext& context) {
    layoutIfNeeded();
    context.save();
    const Rect b = presentationBounds();
    context.translate(-b.x(), -b.y());
    renderSubtree(context);
    context.restore();
}

// Paints from back to front: background, contents, drawRect(), subviews in list order, then the
// border. Expects the context to be in this view's bounds coordinates already, which the caller
// sets up.
void View::renderSubtree(GraphicsContext& context) {
    if (m_hidden)
        return;
    const float alpha = presentationAlpha();
    if (alpha <= 0.0f)
        return;
    cairo_t* cr = context.cairo();
    // Fading each part by itself would let the background show through the subviews over it. The
    // group collects everything opaque first and fades or masks it once as a whole.
    const bool group = alpha < 1 || m_mask;
    if (group)
        cairo_push_group(cr);
    const Rect b = presentationBounds();
    const Color bg = presentationBackgroundColor();
    if (!bg.isClear()) {
        cairo_set_source_rgba(cr, bg.red, bg.green, bg.blue, bg.alpha);
        if (m_cornerRadius > 0)
            roundedRectPath(cr, b, m_cornerRadius);
        else
            cairo_rectangle(cr, b.x(), b.y(), b.width(), b.height());
        cairo_fill(cr);
    }
    if (m_contents)
        context.drawImage(*m_contents, b);
    // Saved and restored so that clips, transforms or colours set by drawRect() can't leak into
    // the subviews.
    context.save();
    drawRect(context, b);
    context.restore();
    // This save limits the clip to the subviews. It is undone before the border, which is drawn
    // unclipped.
    context.save();
    if (m_clipsToBounds) {
        cairo_new_path(cr);
        if (m_cornerRadius > 0)
            roundedRectPath(cr, b, m_cornerRadius);
        else
            cairo_rectangle(cr, b.x(), b.y(), b.width(), b.height());
        cairo_clip(cr);
    }
    for (auto& child : m_subviews) {
        if (child->m_hidden)
            continue;
        context.save();
        // Presentation values place the child where its animation has got to, not where it will
        // end.
        context.concat(localToParent(child->presentationCenter(), child->presentationBounds(), child->presentationTransform()));
        child->renderSubtree(context);
        context.restore();
    }
    context.restore();
    if (m_borderWidth > 0) {
        cairo_set_source_rgba(cr, m_borderColor.red, m_borderColor.green, m_borderColor.blue, m_borderColor.alpha);
        cairo_set_line_width(cr, m_borderWidth);
        // A stroke lies half on each side of its path, so the path moves in by half the width: a
        // border of 4 is stroked 2 inside the edge and covers 0 to 4.
        const Rect r = b.insetBy(m_borderWidth / 2, m_borderWidth / 2);
        cairo_new_path(cr);
        if (m_cornerRadius > 0)
            roundedRectPath(cr, r, m_cornerRadius);
        else
            cairo_rectangle(cr, r.x(), r.y(), r.width(), r.height());
        cairo_stroke(cr);
    }
    if (group) {
        cairo_pattern_t* content = cairo_pop_group(cr);
        // Draws the group again through the alpha of the mask image, stretched over m_maskFrame; a
        // mask 200 pixels wide on a frame of 100 is scaled by 0.5. Without mask pixels or with an
        // empty frame the content stays unmasked.
        if (m_mask && m_mask->pixelWidth() > 0 && m_maskFrame.width() > 0 && m_maskFrame.height() > 0) {
            cairo_push_group(cr);
            // Set before the translate and scale: cairo fixes a source to the coordinates in force
            // when it is set, so only the mask is stretched.
            cairo_set_source(cr, content);
            cairo_save(cr);
            cairo_translate(cr, m_maskFrame.x(), m_maskFrame.y());
            cairo_scale(cr, m_maskFrame.width() / m_mask->pixelWidth(), m_maskFrame.height() / m_mask->pixelHeight());
            cairo_mask_surface(cr, m_mask->surface(), 0, 0);
            cairo_restore(cr);
            // Cairo holds its own reference to a source, so this gives up only ours before the
            // variable takes the masked group.
            cairo_pattern_destroy(content);
            content = cairo_pop_group(cr);
        }
        cairo_set_source(cr, content);
        cairo_paint_with_alpha(cr, alpha);
        cairo_pattern_destroy(content);
    }
}

std::shared_ptr<Image> View::snapshot(float scale) {
    ImageContext image(m_bounds.size, false, scale);
    renderInContext(image.context());
    return image.image();
}

bool View::snapshotToPng(const std::string& path, float scale) { return snapshot(scale)->writePNG(path); }

// ----- coordinates

AffineTransform View::transformToRoot() const {
    AffineTransform m;
    for (const View* v = this; v->m_superview; v = v->m_superview)
        m = m.concat(localToParent(v->m_center, v->m_bounds, v->m_transform));
    return m;
}

// Goes up to the root and down again, so both views must belong to the same tree. A null view
// stands for root coordinates.
Point View::convertPointToView(Point p, const View* other) const {
    const Point root = transformToRoot().apply(p);
    return other ? other->transformToRoot().inverted().apply(root) : root;
}

Point View::convertPointFromView(Point p, const View* other) const {
    const Point root = other ? other->transformToRoot().apply(p) : p;
    return transformToRoot().inverted().apply(root);
}

Rect View::convertRectToView(const Rect& r, const View* other) const {
    const Point a = convertPointToView(r.origin, other), b = convertPointToView({r.maxX(), r.maxY()}, other);
    // A mirroring or turning transform can swap the corners, so the smaller coordinates become the
    // origin and the sizes stay positive.
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y)};
}

// ----- touches

bool View::pointInside(Point p) const { return m_bounds.contains(p); }

// Takes p in this view's bounds coordinates. A point outside the bounds ends the search here, so a
// subview reaching past its parent gets no hit there, even if it is drawn.
std::shared_ptr<View> View::hitTest(Point p) {
    if (m_hidden || !m_userInteractionEnabled || m_alpha < 0.01f || !pointInside(p))
        return nullptr;
    // Runs backwards because the last subview is drawn on top and must be asked first.
    for (auto it = m_subviews.rbegin(); it != m_subviews.rend(); ++it) {
        View& child = **it;
        const Point q = localToParent(child.m_center, child.m_bounds, child.m_transform).inverted().apply(p);
        if (auto hit = child.hitTest(q))
            return hit;
    }
    return shared_from_this();
}

// Hands the touch to the superview and so on upwards; at the root it is dropped. The other three
// touch methods do the same.
void View::touchesBegan(const Touch& t) {
    if (m_superview)
        m_superview->touchesBegan(t);
}
void View::touchesMoved(const Touch& t) {
    if (m_superview)
        m_superview->touchesMoved(t);
}
void View::touchesEnded(const Touch& t) {
    if (m_superview)
        m_superview->touchesEnded(t);
}
void View::touchesCancelled(const Touch& t) {
    if (m_superview)
        m_superview->touchesCancelled(t);
}

void View::addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
    // A raw back pointer, which removeGestureRecognizer() clears before letting go of the
    // recogniser.
    recognizer->m_view = this;
    m_recognizers.push_back(recognizer);
}

void View::removeGestureRecognizer(const GestureRecognizer* recognizer) {
    for (auto it = m_recognizers.begin(); it != m_recognizers.end(); ++it)
        if (it->get() == recognizer) {
            (*it)->m_view = nullptr;
            m_recognizers.erase(it);
            return;
        }
}

// ----- animations

std::array<float, 6> View::modelValue(Property p) const {
    switch (p) {
    case Property::Alpha:
        return {m_alpha};
    case Property::Transform:
        return {m_transform.a, m_transform.b, m_transform.c, m_transform.d, m_transform.tx, m_transform.ty};
    case Property::Center:
        return {m_center.x, m_center.y};
    case Property::Bounds:
        return {m_bounds.x(), m_bounds.y(), m_bounds.width(), m_bounds.height()};
    case Property::BackgroundColor:
        return {m_backgroundColor.red, m_backgroundColor.green, m_backgroundColor.blue, m_backgroundColor.alpha};
    }
    return {};
}

std::array<float, 6> View::presentationValue(Property p) const {
    auto it = m_animations.find(p);
    if (it == m_animations.end())
        return modelValue(p);
    const Animation& a = it->second;
    const double now = Clock::currentTime();
    // Finished animations are dropped when next read. The model has held the final value since
    // animate() ran, so nothing jumps.
    if (now >= a.begin + a.duration) {
        m_animations.erase(it);
        return modelValue(p);
    }
    // During the delay the view keeps showing the old value, although the model is already at the
    // new one.
    if (now <= a.begin)
        return a.from;
    const float progress = curveProgress(a.curve, static_cast<float>((now - a.begin) / a.duration));
    std::array<float, 6> v{};
    // Each float is blended separately. A linear alpha animation from 0 to 1 over 2 seconds has
    // progress 0.25 after half a second and shows 0.25.
    for (int i = 0; i < 6; ++i)
        v[i] = a.from[i] + (a.to[i] - a.from[i]) * progress;
    return v;
}

float View::presentationAlpha() const { return presentationValue(Property::Alpha)[0]; }
AffineTransform View::presentationTransform() const {
    const auto v = presentationValue(Property::Transform);
    return {v[0], v[1], v[2], v[3], v[4], v[5]};
}
Point View::presentationCenter() const {
    // Keyframes win over an ordinary center animation, and among several that are still running
    // the newest wins. Ended ones are skipped but stay in the list.
    if (!m_keyframes.empty()) {
        const double now = Clock::currentTime();
        for (auto it = m_keyframes.rbegin(); it != m_keyframes.rend(); ++it)
            if (now < it->second.endTime())
                return it->second.valueAt(now);
    }
    const auto v = presentationValue(Property::Center);
    return {v[0], v[1]};
}
Rect View::presentationBounds() const {
    const auto v = presentationValue(Property::Bounds);
    return {v[0], v[1], v[2], v[3]};
}
Color View::presentationBackgroundColor() const {
    const auto v = presentationValue(Property::BackgroundColor);
    return {v[0], v[1], v[2], v[3]};
}

void View::willChange(Property p) {
    if (g_captures.empty()) {
        m_animations.erase(p); // a change outside an animation shows at once
        return;
    }
    auto self = weak_from_this();
    if (self.expired())
        return; // still being built: nothing is on screen to animate from
    Capture& capture = *g_captures.back();
    // Only the first change in a block counts, as later ones would start from a value that was
    // never shown.
    for (const auto& r : capture.records)
        if (r.property == p && r.view.lock().get() == this)
            return;
    // Records the value on screen, not the model, so an animation that interrupts another goes on
    // from where the view appears to be.
    capture.records.push_back({self, p, presentationValue(p)});
}

// Runs the block at once, with the setters writing final values and willChange() noting the old
// ones. Then each record becomes an animation from the noted value to the model value.
void View::animate(double duration, double delay, AnimationCurve curve, const std::function<void()>& animations,
                   std::function<void(bool)> completion) {
    Capture capture;
    g_captures.push_back(&capture);
    animations();
    g_captures.pop_back();
    const double now = Clock::currentTime();
    if (duration > 0) {
        for (const auto& r : capture.records) {
            auto view = r.view.lock();
            if (!view)
                continue;
            Animation a;
            a.from = r.from;
            // Read after the block has finished, so with several changes to one property the last
            // one is the goal.
            a.to = view->modelValue(r.property);
            a.begin = now + std::max(0.0, delay);
            a.duration = duration;
            a.curve = curve;
            view->m_animations[r.property] = a;
        }
        // At time 10 with a delay of 0.5 and a duration of 0.3, redrawing must go on until 10.8. A
        // negative delay counts as none.
        g_animationsEnd = std::max(g_animationsEnd, now + std::max(0.0, delay) + duration);
    }
    markDisplayChanged();
    if (!completion)
        return;
    // Completion goes through a timer even when the total is 0. It is passed true whatever became
    // of the animations in the meantime.
    const double total = std::max(0.0, delay) + std::max(0.0, duration);
    auto block = [completion = std::move(completion)](Timer&) { completion(true); };
    Timer::scheduledTimerWithTimeInterval(total, false, std::move(block));
}

// ----- keyframe animations

Point KeyframeAnimation::valueAt(double time) const {
    if (values.empty())
        return {};
    if (values.size() == 1 || duration <= 0)
        return values.front();
    double t = time - beginTime;
    if (t <= 0)
        return values.front();
    // Once all repeats are over the last value holds; without this check fmod would wrap back to
    // the start.
    if (t >= duration * repeatCount)
        return values.back();
    double phase = std::fmod(t, duration) / duration;
    // Key times default to an even spread over the cycle.
    auto keyTime = [&](std::size_t i) {
        return i < keyTimes.size() ? keyTimes[i] : static_cast<double>(i) / static_cast<double>(values.size() - 1);
    };
    for (std::size_t i = 1; i < values.size(); ++i) {
        const double k0 = keyTime(i - 1), k1 = keyTime(i);
        // The last segment takes any phase left over, so key times that stop short of 1 hold the
        // last value until the cycle ends.
        if (phase <= k1 || i + 1 == values.size()) {
            // Two equal key times mean a jump: f becomes 1 without a division by zero. The clamp
            // holds the first value while the phase is before the first key time.
            const double f = k1 > k0 ? std::clamp((phase - k0) / (k1 - k0), 0.0, 1.0) : 1.0;
            const Point a = values[i - 1], b = values[i];
            return {static_cast<float>(a.x + (b.x - a.x) * f), static_cast<float>(a.y + (b.y - a.y) * f)};
        }
    }
    return values.back();
}

void View::addPositionAnimation(const std::string& key, KeyframeAnimation animation) {
    removeAnimationForKey(key);
    // Any begin time set by the caller is replaced. This must precede endTime() below, which has
    // to reflect the new start.
    animation.beginTime = Clock::currentTime();
    keepRedrawingUntil(animation.endTime());
    m_keyframes.emplace_back(key, std::move(animation));
    markDisplayChanged();
}

void View::removeAnimationForKey(const std::string& key) {
    std::erase_if(m_keyframes, [&](const auto& entry) { return entry.first == key; });
    markDisplayChanged();
}

// The pointer leads into m_keyframes, so adding or removing an animation on this view can leave it
// dangling.
const KeyframeAnimation* View::animationForKey(const std::string& key) const {
    for (const auto& entry : m_keyframes)
        if (entry.first == key)
            return &entry.second;
    return nullptr;
}

// ----- gesture recognisers

Point convertWindowVectorToView(Point v, const View* view) {
    if (!view)
        return v;
    AffineTransform m = view->transformToRoot().inverted();
    // A vector is a difference between points, so it must be turned and scaled but not shifted. In
    // a view scaled by 2, a window vector of (20, 0) becomes (10, 0).
    m.tx = m.ty = 0;
    return m.apply(v);
}

Point GestureRecognizer::locationInView(const View* view) const {
    return view ? view->transformToRoot().inverted().apply(m_location) : m_location;
}

Point GestureRecognizer::locationOfTouchInView(std::size_t index, const View* view) const {
    if (index >= m_touches.size())
        return {};
    const Point p = m_touches[index].windowLocation;
    return view ? view->transformToRoot().inverted().apply(p) : p;
}

// Links both sides weakly: this one can ask about the other's state, and the other can report back
// when it finishes. The recogniser must already be owned by a shared_ptr, or the other gets an
// empty pointer.
void GestureRecognizer::requireGestureRecognizerToFail(const std::shared_ptr<GestureRecognizer>& other) {
    m_requiredToFail = other;
    if (other)
        other->m_waiting.push_back(weak_from_this());
}

// Anything short of Failed keeps this one waiting, including a tap still counting towards its
// number. A required recogniser that no longer exists holds nothing up.
bool GestureRecognizer::isWaitingForFailure() const {
    auto other = m_requiredToFail.lock();
    if (!other)
        return false;
    if (auto* tap = dynamic_cast<TapGestureRecognizer*>(other.get()))
        return tap->isWaitingForNextTap() || tap->state() != State::Failed;
    return other->state() != State::Failed;
}

void GestureRecognizer::requiredRecognizerFinished(bool) {}

void GestureRecognizer::beginTouch(const Touch& touch) {
    // Added before the handler runs, so the handler's count already includes the new finger.
    m_touches.push_back(touch);
    touchBegan(touch);
}

void GestureRecognizer::moveTouch(const Touch& touch) {
    for (Touch& t : m_touches)
        if (t.identifier == touch.identifier)
            t = touch;
    touchMoved(touch);
}

void GestureRecognizer::endTouch(const Touch& touch) {
    for (Touch& t : m_touches)
        if (t.identifier == touch.identifier)
            t = touch;
    touchEnded(touch);
    // Removed only after the handler, which still needs the lifted finger: the pan reads the first
    // touch, and pinch and rotation check for two.
    std::erase_if(m_touches, [&](const Touch& t) { return t.identifier == touch.identifier; });
}

void GestureRecognizer::cancelTouch(const Touch& touch) {
    touchCancelled(touch);
    std::erase_if(m_touches, [&](const Touch& t) { return t.identifier == touch.identifier; });
}

void GestureRecognizer::reset() {
    // Written directly rather than through setState(), so neither the action nor waiting
    // recognisers hear of it.
    m_state = State::Possible;
    m_touches.clear();
}

// The state is stored first so that the action sees it. Possible and Failed don't trigger the
// action, while waiting recognisers hear only of Began, Ended and Failed, with true for a failure.
void GestureRecognizer::setState(State state) {
    m_state = state;
    if ((state == State::Began || state == State::Changed || state == State::Ended || state == State::Cancelled) &&
        m_action)
        m_action(*this);
    if (state == State::Began || state == State::Ended || state == State::Failed) {
        // A copy, because a callback may register another waiting recogniser and change the list
        // during the loop.
        const auto waiting = m_waiting;
        for (auto& weak : waiting)
            if (auto other = weak.lock())
                other->requiredRecognizerFinished(state == State::Failed);
    }
}

// A tap

TapGestureRecognizer::~TapGestureRecognizer() { stopTimer(); }

void TapGestureRecognizer::stopTimer() {
    if (m_nextTapTimer) {
        m_nextTapTimer->invalidate();
        m_nextTapTimer.reset();
    }
}

void TapGestureRecognizer::fail() {
    stopTimer();
    // Cleared before setState(), whose callbacks may come back to this recogniser.
    m_held = false;
    setState(State::Failed);
}

void TapGestureRecognizer::touchBegan(const Touch& t) {
    if (m_touches.size() > 1) {
        fail(); // a second finger makes it no tap
        return;
    }
    stopTimer(); // the next tap came in time
    m_start = t.windowLocation;
    m_location = t.windowLocation;
    m_moved = false;
}

void TapGestureRecognizer::touchMoved(const Touch& t) {
    // Once set, this stays for the rest of the touch: a finger that strays more than 10 and
    // returns still makes no tap.
    if (std::hypot(t.windowLocation.x - m_start.x, t.windowLocation.y - m_start.y) > 10)
        m_moved = true;
}

// Decides on lifting whether the tap fails, waits for another, is held back or is recognised. The
// remainder counts in rounds of m_taps: with m_taps 2, tap count 1 waits, 2 is recognised and 3
// waits again as the first of a new round.
void TapGestureRecognizer::touchEnded(const Touch& t) {
    if (state() == State::Failed)
        return;
    m_location = t.windowLocation;
    if (m_moved) {
        fail();
        return;
    }
    // Taps beyond the required number start the count again.
    if ((t.tapCount - 1) % m_taps + 1 < m_taps) {
        // Wait for the next tap; none in time is a failure.
        std::weak_ptr<GestureRecognizer> weak = weak_from_this();
        m_nextTapTimer = Timer::scheduledTimerWithTimeInterval(kMultiTapInterval, false, [weak](Timer&) {
            if (auto self = std::static_pointer_cast<TapGestureRecognizer>(weak.lock())) {
                // Let go of first, so that stopTimer() inside fail() doesn't invalidate the timer
                // whose callback is running. The reset() after it makes the recogniser ready for a
                // new touch.
                self->m_nextTapTimer.reset();
                self->fail();
                self->reset();
            }
        });
        return;
    }
    // Covers the case where the other tap handled this touch first and has already sent its
    // notice. If it comes later, the held flag below waits for that notice.
    auto other = std::dynamic_pointer_cast<TapGestureRecognizer>(requiredToFail());
    if (other && other->state() == State::Ended) {
        fail(); // the other tap recognised this very touch
        return;
    }
    if (isWaitingForFailure()) {
        m_held = true; // recognised, but only once the other tap has failed
        return;
    }
    setState(State::Ended);
}

void TapGestureRecognizer::touchCancelled(const Touch&) {
    stopTimer();
    m_held = false;
    setState(State::Cancelled);
}

// Settles a held tap. With a single tap waiting on a double tap, the double tap's timer running
// out reports a failure and the single tap fires; a second tap in time reports success and the
// single tap is dropped.
void TapGestureRecognizer::requiredRecognizerFinished(bool failed) {
    if (!m_held)
        return;
    m_held = false;
    if (failed) {
        setState(State::Ended);
        // The touch is already over when the late recognition comes, so the state is put back
        // here.
        reset();
    }
}

// A pan

Point PanGestureRecognizer::translationInView(const View* view) const {
    if (m_touches.empty())
        return {};
    const Point p = m_touches.front().windowLocation;
    return convertWindowVectorToView({p.x - m_start.x, p.y - m_start.y}, view);
}

Point PanGestureRecognizer::velocityInView(const View* view) const { return convertWindowVectorToView(m_velocity, view); }

void PanGestureRecognizer::reset() {
    GestureRecognizer::reset();
    m_velocity = {};
    m_failed = false;
}

void PanGestureRecognizer::touchBegan(const Touch& t) {
    if (m_touches.size() == 1) {
        m_start = t.windowLocation;
        m_location = t.windowLocation;
        m_lastTime = t.timestamp;
    }
    // Too many fingers fail the pan only before it starts; a running pan carries on. m_failed then
    // blocks it until reset().
    if (m_touches.size() > maximumNumberOfTouches && (state() == State::Possible || state() == State::Failed)) {
        m_failed = true;
        setState(State::Failed);
    }
}

void PanGestureRecognizer::touchMoved(const Touch& t) {
    // Only the first finger drives the pan; the others merely count towards the minimum.
    if (m_failed || m_touches.empty() || t.identifier != m_touches.front().identifier)
        return;
    const Point d{t.windowLocation.x - t.previousWindowLocation.x, t.windowLocation.y - t.previousWindowLocation.y};
    // Speed over the last move alone: 10 across in 0.02 gives 500. With no time passed, the
    // earlier speed is kept rather than dividing by zero.
    if (t.timestamp > m_lastTime)
        m_velocity = {static_cast<float>(d.x / (t.timestamp - m_lastTime)), static_cast<float>(d.y / (t.timestamp - m_lastTime))};
    m_lastTime = t.timestamp;
    m_location = t.windowLocation;
    if (state() == State::Possible) {
        // The start point isn't moved when the pan begins, so the first translation reported
        // already contains these 10 or more.
        if (m_touches.size() < minimumNumberOfTouches ||
            std::hypot(t.windowLocation.x - m_start.x, t.windowLocation.y - m_start.y) < 10)
            return;
        setState(State::Began);
    } else if (state() == State::Began || state() == State::Changed) {
        setState(State::Changed);
    }
}

void PanGestureRecognizer::touchEnded(const Touch& t) {
    if (m_failed || (state() != State::Began && state() != State::Changed))
        return;
    // Lifting a finger other than the first leaves the pan running.
    if (t.identifier != m_touches.front().identifier)
        return;
    m_location = t.windowLocation;
    setState(State::Ended);
}

void PanGestureRecognizer::touchCancelled(const Touch&) {
    if (state() == State::Began || state() == State::Changed)
        setState(State::Cancelled);
}

// A pinch

float PinchGestureRecognizer::spread() const {
    if (m_touches.size() < 2)
        return 0;
    const Point a = m_touches[0].windowLocation, b = m_touches[1].windowLocation;
    return std::hypot(a.x - b.x, a.y - b.y);
}

void PinchGestureRecognizer::reset() {
    GestureRecognizer::reset();
    m_startSpread = 0;
    m_scale = 1;
}

void PinchGestureRecognizer::touchBegan(const Touch&) {
    // Measured anew each time the count reaches two, so lifting one finger and setting it down
    // again starts from the new distance.
    if (m_touches.size() == 2)
        m_startSpread = spread();
    if (m_touches.size() > 2) {
        // A pinch is two fingers: a third ends it.
        const bool running = state() == State::Began || state() == State::Changed;
        setState(running ? State::Cancelled : State::Failed);
    }
}

void PinchGestureRecognizer::touchMoved(const Touch&) {
    // The check for a positive start spread protects the division below. Fingers going from 100 to
    // 150 apart give a scale of 1.5.
    if (m_touches.size() != 2 || m_startSpread <= 0 || state() == State::Failed || state() == State::Cancelled)
        return;
    const Point a = m_touches[0].windowLocation, b = m_touches[1].windowLocation;
    m_location = {(a.x + b.x) / 2, (a.y + b.y) / 2};
    m_scale = spread() / m_startSpread;
    if (state() == State::Possible) {
        if (std::fabs(spread() - m_startSpread) < 1)
            return;
        setState(State::Began);
    } else if (state() == State::Began || state() == State::Changed) {
        setState(State::Changed);
    }
}

void PinchGestureRecognizer::touchEnded(const Touch&) {
    // The lifted finger is still in the list here, so a count of two means that one of the pair
    // has left.
    if ((state() == State::Began || state() == State::Changed) && m_touches.size() == 2)
        setState(State::Ended);
}

void PinchGestureRecognizer::touchCancelled(const Touch&) {
    if (state() == State::Began || state() == State::Changed)
        setState(State::Cancelled);
}

// A rotation

float RotationGestureRecognizer::angle() const {
    if (m_touches.size() < 2)
        return 0;
    const Point a = m_touches[0].windowLocation, b = m_touches[1].windowLocation;
    return std::atan2(b.y - a.y, b.x - a.x);
}

void RotationGestureRecognizer::reset() {
    GestureRecognizer::reset();
    m_startAngle = 0;
    m_rotation = 0;
    m_started = false;
}

void RotationGestureRecognizer::touchBegan(const Touch&) {
    if (m_touches.size() == 2) {
        m_startAngle = angle();
        // A flag is needed because 0 is a valid start angle and can't mark a missing one.
        m_started = true;
    }
    if (m_touches.size() > 2) {
        // A rotation is two fingers: a third ends it.
        const bool running = state() == State::Began || state() == State::Changed;
        setState(running ? State::Cancelled : State::Failed);
    }
}

void RotationGestureRecognizer::touchMoved(const Touch&) {
    if (m_touches.size() != 2 || !m_started || state() == State::Failed || state() == State::Cancelled)
        return;
    const Point a = m_touches[0].windowLocation, b = m_touches[1].windowLocation;
    m_location = {(a.x + b.x) / 2, (a.y + b.y) / 2};
    // The turn since the start, kept within half a turn either way.
    float turn = angle() - m_startAngle;
    // Crossing the half-turn line makes the raw difference jump. From 170 to -170 degrees it is
    // -340, which the remainder turns into the real turn of 20.
    turn = std::remainder(turn, 2 * static_cast<float>(M_PI));
    m_rotation = turn;
    if (state() == State::Possible) {
        // About 2 degrees before it counts as a turn.
        if (std::fabs(turn) < 0.035f)
            return;
        setState(State::Began);
    } else if (state() == State::Began || state() == State::Changed) {
        setState(State::Changed);
    }
}

void RotationGestureRecognizer::touchEnded(const Touch&) {
    if ((state() == State::Began || state() == State::Changed) && m_touches.size() == 2)
        setState(State::Ended);
}

void RotationGestureRecognizer::touchCancelled(const Touch&) {
    if (state() == State::Began || state() == State::Changed)
        setState(State::Cancelled);
}

} // namespace platform::ui
