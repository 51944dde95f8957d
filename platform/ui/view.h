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

namespace platform {
class Timer;
}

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

// One finger on the screen, in window points. Fingers down together have different identifiers.
struct Touch {
    Point windowLocation;
    Point previousWindowLocation;
    double timestamp = 0;
    int tapCount = 1;
    int identifier = 0;
    Point locationInView(const View& view) const;
};

// A keyframe animation of a view's position (its centre): straight lines between values at key times (fractions of
// one cycle of duration seconds), repeated repeatCount times (infinity: for ever). The model centre stays.
struct KeyframeAnimation {
    std::vector<Point> values;
    std::vector<double> keyTimes;
    double duration = 0;
    double repeatCount = 1;
    double beginTime = 0; // the clock time at which it was added
    double endTime() const { return beginTime + duration * repeatCount; }
    Point valueAt(double time) const;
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
    void removeGestureRecognizer(const GestureRecognizer* recognizer);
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
    // Keyframe animations of the position under a key: adding one under a key in use replaces it; the one added
    // last that still runs is presented.
    void addPositionAnimation(const std::string& key, KeyframeAnimation animation);
    void removeAnimationForKey(const std::string& key);
    const KeyframeAnimation* animationForKey(const std::string& key) const;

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
    std::vector<std::pair<std::string, KeyframeAnimation>> m_keyframes;
};

// Turns touches into one recognised gesture. Subclasses see the touches of the view they are attached to (and of
// its subviews) before the view does; every finger of a touch sequence (first finger down to last finger up) goes
// to the recognisers found under the first one, and reset() runs when the last finger lifts.
class GestureRecognizer : public std::enable_shared_from_this<GestureRecognizer> {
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
    // The fingers down now (those that ended in this event included), in the order they came down.
    std::size_t numberOfTouches() const { return m_touches.size(); }
    Point locationOfTouchInView(std::size_t index, const View* view) const;
    // This recogniser recognises only once other has failed; it fails when other recognises.
    void requireGestureRecognizerToFail(const std::shared_ptr<GestureRecognizer>& other);

    // The window delivers each finger's events through these: they keep the fingers down and call the hooks below.
    void beginTouch(const Touch& touch);
    void moveTouch(const Touch& touch);
    void endTouch(const Touch& touch);
    void cancelTouch(const Touch& touch);

    virtual void touchBegan(const Touch& touch) = 0;
    virtual void touchMoved(const Touch& touch) = 0;
    virtual void touchEnded(const Touch& touch) = 0;
    virtual void touchCancelled(const Touch& touch) = 0;
    virtual void reset();

protected:
    // Sets the state and runs the action for Began, Changed, Ended and Cancelled (an owner that started something
    // on Began hears how it ends). A recogniser that waits for another to fail holds a recognised tap back until
    // then.
    void setState(State state);
    // Whether a recogniser this one waits for may still recognise.
    bool isWaitingForFailure() const;
    // The recogniser this one waits for has failed (fire what was held back) or recognised (drop it).
    virtual void requiredRecognizerFinished(bool failed);
    Point m_location; // window points
    std::vector<Touch> m_touches; // the fingers down, window points
    std::shared_ptr<GestureRecognizer> requiredToFail() const { return m_requiredToFail.lock(); }

private:
    friend class View;
    View* m_view = nullptr;
    State m_state = State::Possible;
    bool m_enabled = true;
    Action m_action;
    std::weak_ptr<GestureRecognizer> m_requiredToFail;
    std::vector<std::weak_ptr<GestureRecognizer>> m_waiting; // recognisers waiting for this one to fail
};

// A single or multiple tap within 10 points of where it began; each further tap within kMultiTapInterval seconds of
// the last. A tap that waits for another recogniser to fail (a double tap) is held until that one fails.
class TapGestureRecognizer : public GestureRecognizer {
public:
    static constexpr double kMultiTapInterval = 0.35;
    explicit TapGestureRecognizer(Action action, int numberOfTapsRequired = 1)
        : GestureRecognizer(std::move(action)), m_taps(numberOfTapsRequired) {}
    ~TapGestureRecognizer() override;
    int numberOfTapsRequired() const { return m_taps; }
    // Whether a multiple tap has begun and waits for its next tap.
    bool isWaitingForNextTap() const { return m_nextTapTimer != nullptr; }

    void touchBegan(const Touch& touch) override;
    void touchMoved(const Touch& touch) override;
    void touchEnded(const Touch& touch) override;
    void touchCancelled(const Touch& touch) override;

protected:
    void requiredRecognizerFinished(bool failed) override;

private:
    void fail();
    void stopTimer();
    int m_taps;
    Point m_start;
    bool m_moved = false;
    bool m_held = false;
    std::shared_ptr<platform::Timer> m_nextTapTimer;
};

// A drag of at least 10 points with between minimum and maximum fingers; more fingers before it began fail it.
class PanGestureRecognizer : public GestureRecognizer {
public:
    explicit PanGestureRecognizer(Action action) : GestureRecognizer(std::move(action)) {}
    std::size_t minimumNumberOfTouches = 1;
    std::size_t maximumNumberOfTouches = 1000;
    // Of the first finger since the pan began, in the view's own points (its transforms undone).
    Point translationInView(const View* view) const;
    // Points a second, from the last two moves.
    Point velocityInView(const View* view) const;
    void reset() override;

    void touchBegan(const Touch& touch) override;
    void touchMoved(const Touch& touch) override;
    void touchEnded(const Touch& touch) override;
    void touchCancelled(const Touch& touch) override;

private:
    Point m_start;
    Point m_velocity; // window points a second
    double m_lastTime = 0;
    bool m_failed = false;
};

// Two fingers moving apart or together: scale is the distance between the two fingers over their distance when the
// second came down. A third finger ends it (cancelled when it had begun, else failed).
class PinchGestureRecognizer : public GestureRecognizer {
public:
    explicit PinchGestureRecognizer(Action action) : GestureRecognizer(std::move(action)) {}
    float scale() const { return m_scale; }
    void reset() override;

    void touchBegan(const Touch& touch) override;
    void touchMoved(const Touch& touch) override;
    void touchEnded(const Touch& touch) override;
    void touchCancelled(const Touch& touch) override;

private:
    float spread() const;
    float m_startSpread = 0;
    float m_scale = 1;
};

// Two fingers turning about each other: rotation is the angle (radians, clockwise on the screen) the line between
// them has turned since the second came down. A third finger ends it (cancelled when it had begun, else failed).
class RotationGestureRecognizer : public GestureRecognizer {
public:
    explicit RotationGestureRecognizer(Action action) : GestureRecognizer(std::move(action)) {}
    float rotation() const { return m_rotation; }
    void reset() override;

    void touchBegan(const Touch& touch) override;
    void touchMoved(const Touch& touch) override;
    void touchEnded(const Touch& touch) override;
    void touchCancelled(const Touch& touch) override;

private:
    float angle() const;
    float m_startAngle = 0;
    float m_rotation = 0;
    bool m_started = false;
};

// Turns a window vector (a translation or velocity) into one of view's own points.
Point convertWindowVectorToView(Point vector, const View* view);

// Drawing stamps: every change that needs a redraw bumps it; windows redraw when it moved.
unsigned long displayGeneration();
void markDisplayChanged();
// Whether any view animates now; windows keep redrawing while one does.
bool anyViewAnimating();
// For views that animate their own drawing: keep redrawing until the clock reaches date.
void keepRedrawingUntil(double date);

} // namespace platform::ui
