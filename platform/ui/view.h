#pragma once

// The view model every screen is written against: a tree of views with float frames, transforms about the centre,
// alpha, clipping, per-view drawing, layout passes, animations on the current clock and touches. Main thread only.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/color.h"
#include "platform/ui/geometry.h"
#include "platform/ui/graphics.h"

namespace platform::ui {

class View;
class Window;
class GestureRecognizer;

enum AutoresizingMask : unsigned {
    AutoresizingNone = 0,
    FlexibleLeftMargin = 1,
    FlexibleWidth = 2,
    FlexibleRightMargin = 4,
    FlexibleTopMargin = 8,
    FlexibleHeight = 16,
    FlexibleBottomMargin = 32,
};

enum class AnimationCurve { EaseInOut = 0, EaseIn = 1, EaseOut = 2, Linear = 3 };

// One finger on the screen, in window points.
struct Touch {
    Point windowLocation;
    Point previousWindowLocation;
    double timestamp = 0;
    int tapCount = 1;
    Point locationInView(const View& view) const;
};

class View : public std::enable_shared_from_this<View> {
public:
    explicit View(Rect frame = {});
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // Geometry (model values; what is drawn during an animation is the presentation).
    Rect frame() const;
    void setFrame(const Rect& frame);
    Rect bounds() const { return m_bounds; }
    void setBounds(const Rect& bounds);
    Point center() const { return m_center; }
    void setCenter(Point center);
    AffineTransform transform() const { return m_transform; }
    void setTransform(const AffineTransform& t);
    float alpha() const { return m_alpha; }
    void setAlpha(float alpha);
    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden);
    Color backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const Color& c);
    bool clipsToBounds() const { return m_clipsToBounds; }
    void setClipsToBounds(bool clips) { m_clipsToBounds = clips; }
    float cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(float r) { m_cornerRadius = r; }
    void setBorder(float width, const Color& color) { m_borderWidth = width, m_borderColor = color; }
    float borderWidth() const { return m_borderWidth; }
    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }
    bool isUserInteractionEnabled() const { return m_userInteractionEnabled; }
    void setUserInteractionEnabled(bool on) { m_userInteractionEnabled = on; }
    unsigned autoresizingMask() const { return m_autoresizingMask; }
    void setAutoresizingMask(unsigned mask) { m_autoresizingMask = mask; }
    // The layer's contents: a picture drawn over the bounds, under drawRect.
    const std::shared_ptr<Image>& contents() const { return m_contents; }
    void setContents(std::shared_ptr<Image> image);
    // The layer's mask: the alpha of this image (stretched over the given frame) masks the view and its subviews.
    void setMask(std::shared_ptr<Image> image, const Rect& frame);
    const std::shared_ptr<Image>& mask() const { return m_mask; }
    Rect maskFrame() const { return m_maskFrame; }
    bool exclusiveTouch() const { return m_exclusiveTouch; }
    void setExclusiveTouch(bool on) { m_exclusiveTouch = on; }
    std::string accessibilityTraits; // "button" and the like; informational

    // The tree.
    View* superview() const { return m_superview; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return m_subviews; }
    void addSubview(const std::shared_ptr<View>& view);
    void insertSubviewAtIndex(const std::shared_ptr<View>& view, std::size_t index);
    void insertSubviewAbove(const std::shared_ptr<View>& view, const View* sibling);
    void sendSubviewToBack(const View* view);
    void removeFromSuperview();
    bool isDescendantOf(const View* other) const;
    // The window the view is in, or null.
    Window* window() const;
    std::shared_ptr<View> viewWithTag(int tag);

    // Layout.
    void setNeedsLayout() { m_needsLayout = true; }
    bool needsLayout() const { return m_needsLayout; }
    // Runs the pending layout passes of this view and its subviews, top down.
    void layoutIfNeeded();
    virtual void layoutSubviews() {}
    virtual Size sizeThatFits(Size size) const { return bounds().size; (void)size; }
    void sizeToFit();

    // Drawing.
    void setNeedsDisplay();
    virtual void drawRect(GraphicsContext& context, const Rect& rect);
    // Draws this view and its subviews with the view's bounds at the context's origin, as presented now.
    void renderInContext(GraphicsContext& context);
    // This view drawn into a picture of its bounds' size at the given scale.
    std::shared_ptr<Image> snapshot(float scale = 1);
    bool snapshotToPng(const std::string& path, float scale = 1);

    // Coordinates.
    Point convertPointToView(Point p, const View* other) const;
    Point convertPointFromView(Point p, const View* other) const;
    Rect convertRectToView(const Rect& r, const View* other) const;
    // Maps points of this view's bounds to the root view's.
    AffineTransform transformToRoot() const;

    // Touches (the responder chain: a view that does not handle them passes them to its superview).
    virtual std::shared_ptr<View> hitTest(Point p);
    virtual bool pointInside(Point p) const;
    virtual void touchesBegan(const Touch& touch);
    virtual void touchesMoved(const Touch& touch);
    virtual void touchesEnded(const Touch& touch);
    virtual void touchesCancelled(const Touch& touch);
    void addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
    const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return m_recognizers; }

    // Animations: the changes made to animatable properties (alpha, transform, centre, bounds, background) inside
    // animations run from their presented values to the new ones over duration seconds of platform::Clock, after
    // delay; completion runs when they are over (finished true) on the main run loop.
    static void animate(double duration, double delay, AnimationCurve curve, const std::function<void()>& animations,
                        std::function<void(bool)> completion = {});
    static void animate(double duration, const std::function<void()>& animations, std::function<void(bool)> completion = {}) {
        animate(duration, 0, AnimationCurve::EaseInOut, animations, std::move(completion));
    }
    // The values drawn at the current clock time.
    float presentationAlpha() const;
    AffineTransform presentationTransform() const;
    Point presentationCenter() const;
    Rect presentationBounds() const;
    Color presentationBackgroundColor() const;
    bool isAnimating() const { return !m_animations.empty(); }
    // Drops the running animations of this view (its model values stay).
    void removeAllAnimations() { m_animations.clear(); }

    // Number of views alive, for tests of recycling.
    static int liveCount();

    enum class Property { Alpha, Transform, Center, Bounds, BackgroundColor };
    struct Animation {
        std::array<float, 6> from{};
        std::array<float, 6> to{};
        double begin = 0;
        double duration = 0;
        AnimationCurve curve = AnimationCurve::EaseInOut;
    };

protected:
    // Called when the view moved to another window (or none).
    virtual void didMoveToWindow() {}
    void setWindowPointer(Window* window);

private:
    friend class Window;
    void willChange(Property property);
    std::array<float, 6> presentationValue(Property property) const;
    std::array<float, 6> modelValue(Property property) const;
    void resizeSubviews(Size oldSize);
    void renderSubtree(GraphicsContext& context);

    View* m_superview = nullptr;
    Window* m_window = nullptr;
    std::vector<std::shared_ptr<View>> m_subviews;
    std::vector<std::shared_ptr<GestureRecognizer>> m_recognizers;
    Point m_center;
    Rect m_bounds;
    AffineTransform m_transform;
    float m_alpha = 1;
    bool m_hidden = false;
    Color m_backgroundColor = Color::clear();
    bool m_clipsToBounds = false;
    float m_cornerRadius = 0;
    float m_borderWidth = 0;
    Color m_borderColor = Color::black();
    int m_tag = 0;
    bool m_userInteractionEnabled = true;
    bool m_exclusiveTouch = false;
    unsigned m_autoresizingMask = AutoresizingNone;
    bool m_needsLayout = true;
    std::shared_ptr<Image> m_contents;
    std::shared_ptr<Image> m_mask;
    Rect m_maskFrame;
    mutable std::map<Property, Animation> m_animations;
};

// Turns touches into one recognised gesture. Subclasses see the touches of the view they are attached to (and of
// its subviews) before the view does.
class GestureRecognizer {
public:
    enum class State { Possible = 0, Began = 1, Changed = 2, Ended = 3, Cancelled = 4, Failed = 5 };
    using Action = std::function<void(GestureRecognizer&)>;

    explicit GestureRecognizer(Action action) : m_action(std::move(action)) {}
    virtual ~GestureRecognizer() = default;
    View* view() const { return m_view; }
    State state() const { return m_state; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool on) { m_enabled = on; }
    bool cancelsTouchesInView = true;
    Point locationInView(const View* view) const;

    virtual void touchBegan(const Touch& touch) = 0;
    virtual void touchMoved(const Touch& touch) = 0;
    virtual void touchEnded(const Touch& touch) = 0;
    virtual void touchCancelled(const Touch& touch) = 0;
    virtual void reset() { m_state = State::Possible; }

protected:
    void setState(State state);
    Point m_location; // window points

private:
    friend class View;
    View* m_view = nullptr;
    State m_state = State::Possible;
    bool m_enabled = true;
    Action m_action;
};

// A single or multiple tap within 10 points of where it began.
class TapGestureRecognizer : public GestureRecognizer {
public:
    explicit TapGestureRecognizer(Action action, int numberOfTapsRequired = 1)
        : GestureRecognizer(std::move(action)), m_taps(numberOfTapsRequired) {}
    void touchBegan(const Touch& touch) override;
    void touchMoved(const Touch& touch) override;
    void touchEnded(const Touch& touch) override;
    void touchCancelled(const Touch& touch) override;

private:
    int m_taps;
    Point m_start;
    bool m_moved = false;
};

// Drawing stamps: every change that needs a redraw bumps it; windows redraw when it moved.
unsigned long displayGeneration();
void markDisplayChanged();
// Whether any view animates now; windows keep redrawing while one does.
bool anyViewAnimating();
// For views that animate their own drawing: keep redrawing until the clock reaches date.
void keepRedrawingUntil(double date);

} // namespace platform::ui
