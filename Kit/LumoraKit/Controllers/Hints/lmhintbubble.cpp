/*
 * Draws and animates speech bubbles that point at a spot in a view: a full form with a title and a
 * text or page, and a short form with a title and an arrow image. A constructor that has its
 * content view ends in doInit, which sizes the bubble around it and works out a resting
 * translation that puts the pointer's tip where the centre was placed. Showing and dismissing
 * scale from that translation and share m_showing, which decides whether a finished animation
 * still applies. A page body is sized later: once it is loaded and in a window, scripts report its
 * width and height and the layout runs again.
 */
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubble.h"

#include <algorithm>
#include <cmath>

#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/ui/webview.h"
#include "platform/ui/window.h"

using namespace platform::ui;

namespace {

// The orientation table: pointer side, then where along it the pointer sits.
constexpr int kDirections[13][2] = {
    {0, 0}, {4, 0}, {4, 3}, {4, 1}, {2, 0}, {2, 3}, {2, 1}, {3, 0}, {3, 4}, {3, 2}, {1, 0}, {1, 4}, {1, 2},
};

// Guards the index into kDirections, so the upper bound must follow the table's 13 rows.
bool knownOrientation(int orientation) { return orientation >= 0 && orientation <= 12; }

// A page may say anything about its size: keep the bubble on a screen-sized scale.
constexpr float kLargestBody = 4096;

// Turns a script's answer into a length, leaving out untouched on failure. "180" gives 180 and
// "5000" is cut to 4096, while negative, infinite and NaN values are refused.
bool readLength(const std::string& text, float& out) {
    try {
        std::size_t used = 0;
        const float v = std::stof(text, &used);
        if (!std::isfinite(v) || v < 0)
            return false;
        out = std::min(v, kLargestBody);
        // std::stof throws on text that is no number and on one beyond a float's range, so "1e50"
        // is refused rather than cut to the limit.
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// A window taken as a plain View may report no window of its own, so the view itself is tried
// last. The result is null when the view is null or in no window.
Window* LMHintBubble::windowOf(const View* view) {
    if (!view)
        return nullptr;
    if (Window* w = view->window())
        return w;
    // A window is its own.
    return dynamic_cast<Window*>(const_cast<View*>(view));
}

// ----- LMHintBubble

LMHintBubble::LMHintBubble(NoContent, int orientation, std::any userInfo, std::weak_ptr<LMHintBubbleDelegate> delegate)
    : View(Rect()), m_orientation(orientation), m_userInfo(std::move(userInfo)), m_delegate(std::move(delegate)) {}

LMHintBubble::LMHintBubble(int orientation, std::shared_ptr<View> contentView, std::any userInfo,
                           std::weak_ptr<LMHintBubbleDelegate> delegate)
    : LMHintBubble(NoContent{}, orientation, std::move(userInfo), std::move(delegate)) {
    // doInit dereferences the content view, so a null one is replaced by an empty view, which
    // still gets the minimum bubble size.
    m_contentView = contentView ? std::move(contentView) : std::make_shared<View>();
    doInit();
}

LMHintBubble::LMHintBubble(int orientation, const std::string& title, const std::string& text, float width,
                           std::any userInfo, std::weak_ptr<LMHintBubbleDelegate> delegate)
    : LMHintBubble(NoContent{}, orientation, std::move(userInfo), std::move(delegate)) {
    auto titleLabel = labelWithTextForBubbleWidthIsTitle(title, width, true);
    std::shared_ptr<View> body;
    // Only text that starts with exactly "<html>" becomes a page. A leading space or an attribute
    // in that tag sends it to the plain label instead.
    if (text.rfind("<html>", 0) == 0) {
        // Measured in a view as wide as the bubble's text, so that a body without a width of its own wraps there.
        m_webView = std::make_shared<WebView>(Rect(0, 0, std::max(width - 2 * kMargin, 1.0f), 1),
                                              LMResourceManager::bundlePath());
        m_webView->setBackgroundColor(Color::clear());
        m_webView->setUserInteractionEnabled(false);
        // Set before the load starts, so that its end cannot be missed. The callback holds a bare
        // this, which is why the destructor clears it.
        m_webView->onLoaded = [this] { webViewDidFinishLoad(); };
        m_webView->loadHTMLString(text);
        body = m_webView;
    } else {
        body = labelWithTextForBubbleWidthIsTitle(text, width, false);
    }
    // The body goes 5 points under the title, and the content reaches down to the body's end. A
    // title 20 high over a body 40 high puts the body at y 25 and makes the content 65 high. A
    // page is still 1 high here and grows in readBodySize.
    Rect b = body->frame();
    b.origin.y += titleLabel->frame().height() + 5;
    body->setFrame(b);
    auto content = std::make_shared<View>(
        Rect(0, 0, std::max(titleLabel->frame().width(), b.width()), b.maxY()));
    content->addSubview(titleLabel);
    content->addSubview(body);
    m_contentView = content;
    doInit();
}

LMHintBubble::~LMHintBubble() {
    // The page may still finish loading; it must not call into a bubble that is gone.
    if (m_webView)
        m_webView->onLoaded = nullptr;
}

// Bubbles must be owned by a shared_ptr, as this makes them: showing, dismissing and measuring all
// take shared or weak pointers to the bubble itself.
std::shared_ptr<LMHintBubble> LMHintBubble::hintBubbleWithOrientationTitleTextWidthUserInfoDelegate(
    int orientation, const std::string& title, const std::string& text, float width, std::any userInfo,
    std::weak_ptr<LMHintBubbleDelegate> delegate) {
    return std::make_shared<LMHintBubble>(orientation, title, text, width, std::move(userInfo), std::move(delegate));
}

Font LMHintBubble::hintBubbleTitleFont() { return LKFont::hintBubbleTitleFont(); }

std::shared_ptr<Label> LMHintBubble::makeLabel(const std::string& text, float width, const Font& font) {
    // The bubble's width includes a margin on both sides, so the text wraps in what is left. The
    // label is as wide as the measured text, which may be narrower than that.
    Size size = font.sizeOfText(text, width - 2 * kMargin, 0);
    size.height = std::min(size.height, 1000.0f);
    auto label = std::make_shared<Label>(Rect(0, 0, size.width, size.height));
    label->setFont(font);
    label->setTextColor(LKColor::contrastTextColor());
    label->setBackgroundColor(Color::clear());
    label->setNumberOfLines(10);
    label->setTextAlignment(TextAlignment::Left);
    label->setText(text);
    return label;
}

std::shared_ptr<Label> LMHintBubble::labelWithTextForBubbleWidthIsTitle(const std::string& text, float width, bool isTitle) {
    return makeLabel(text, width, isTitle ? hintBubbleTitleFont() : LKFont::hintBubbleTextFont());
}

// Only stores the view. doInit is what adds it as a subview and lays the bubble out, so this has
// to come first, as in the disclosure bubble's constructor.
void LMHintBubble::setContentView(std::shared_ptr<View> content) { m_contentView = std::move(content); }

// Runs last in a constructor, once m_contentView is set, because it adds that view and measures
// it.
void LMHintBubble::doInit() {
    m_bubbleCornerRadius = LKConfig2::hintBubbleCornerRadius();
    m_showBorder = true;
    setBackgroundColor(Color::clear());
    setAutoresizingMask(AutoresizingNone);
    setClipsToBounds(false);
    addSubview(m_contentView);
    setupFrameAndTransform();
}

// An orientation outside the table, such as -1 or 13, gives 0 just as orientation 0 does, so the
// bubble is laid out without a pointer.
int LMHintBubble::primaryDirectionOf(int orientation) { return knownOrientation(orientation) ? kDirections[orientation][0] : 0; }

// In the table the second side is 0 or lies across the first: sides 1 and 3 pair only with 2 and
// 4, and the other way round. The layout relies on this, as the second side moves the pointer
// along the first.
int LMHintBubble::secondaryDirectionOf(int orientation) {
    return knownOrientation(orientation) ? kDirections[orientation][1] : 0;
}

// Sizes the bubble from the content's size, ignoring the content's old origin, so it can run again
// after the content changes. It also moves the bubble's centre, which a caller with a placed
// bubble must save and restore.
void LMHintBubble::setupFrameAndTransform() {
    Rect content = m_contentView->frame();
    // The minimum applies to the bubble's size only; the content view keeps its own smaller size.
    const float cw = std::max(content.width(), kMinimumContent), ch = std::max(content.height(), kMinimumContent);
    content.origin = {kMargin, kMargin};
    const float withPointer = 2 * kMargin + kPointerLength, without = 2 * kMargin;
    float w = cw + without, h = ch + without;
    // Room for the pointer is added on its own side alone. On the left or top the content must
    // also move over by the pointer's length, while on the right or bottom its origin stays at the
    // margin.
    switch (primaryDirection()) {
    case kLeft:
        content.origin.x += kPointerLength;
        w = cw + withPointer;
        break;
    case kRight:
        w = cw + withPointer;
        break;
    case kTop:
        content.origin.y += kPointerLength;
        h = ch + withPointer;
        break;
    case kBottom:
        h = ch + withPointer;
        break;
    default:
        break;
    }
    m_contentView->setFrame(content);
    // The frame is assigned under the identity transform, so that w and h are the bubble's
    // unscaled, unshifted size.
    setTransform(AffineTransform::identity());
    setFrame(Rect(0, 0, w, h));
    // The centre is later put on the target, and this shift brings the pointer there instead. With
    // a pointer on the left and w of 200, tx is 100, so the middle of the left edge lands on the
    // target.
    float tx = 0, ty = 0;
    switch (primaryDirection()) {
    case kLeft: tx = w / 2; break;
    case kBottom: ty = -h / 2; break;
    case kRight: tx = -w / 2; break;
    case kTop: ty = h / 2; break;
    default: break;
    }
    // Adds the shift for a pointer near one end of its side. With a left pointer near the top and
    // h of 100, ty is 50 - kPointerInset: the bubble's top then lies kPointerInset above the
    // target, level with the tip.
    if (primaryDirection() != kNone) {
        switch (secondaryDirection()) {
        case kLeft: tx += w / 2 - kPointerInset; break;
        case kBottom: ty += kPointerInset - h / 2; break;
        case kRight: tx += kPointerInset - w / 2; break;
        case kTop: ty += h / 2 - kPointerInset; break;
        default: break;
        }
    }
    // Kept apart from the current transform because show and dismiss scale from it and return to
    // it.
    m_restTransform = AffineTransform::translation(tx, ty);
    setTransform(m_restTransform);
    setNeedsDisplay();
}

// Returns the outline from the left side's top, down, along the bottom, up the right and back
// along the top. Points 2, 6, 10 and 14 are the middles of the sides, and 4, 8 and 12 are corners.
// Point 0 sits a corner radius below the top-left corner, where drawRect's last arc ends. drawRect
// and pointerTip depend on these indices.
std::array<Point, 16> LMHintBubble::outlinePoints(const Rect& r, int orientation) {
    const float left = r.minX(), right = r.maxX(), top = r.minY(), bottom = r.maxY(), mx = r.midX(), my = r.midY();
    const float radius = LKConfig2::hintBubbleCornerRadius();
    const float half = kPointerHalfBase;
    std::array<Point, 16> p = {{{left, top + radius},
                                {left, my - half},
                                {left, my},
                                {left, my + half},
                                {left, bottom},
                                {mx - half, bottom},
                                {mx, bottom},
                                {mx + half, bottom},
                                {right, bottom},
                                {right, my + half},
                                {right, my},
                                {right, my - half},
                                {right, top},
                                {mx + half, top},
                                {mx, top},
                                {mx - half, top}}};
    const int primary = primaryDirectionOf(orientation);
    if (primary == kNone)
        return p;
    int tip = 0;
    float dx = 0, dy = 0;
    switch (primary) {
    case kLeft: tip = 2, dx = kPointerLength; break;
    case kBottom: tip = 6, dy = -kPointerLength; break;
    case kRight: tip = 10, dx = -kPointerLength; break;
    default: tip = 14, dy = kPointerLength; break;
    }
    // The tip stays on the rectangle's edge while the rest of its side, both ends included, moves
    // inwards by the pointer's length. For a left pointer the tip is 2 and points 0, 1, 3 and 4
    // move right. For a top one the tip is 14, and the modulo wraps 16 round to point 0.
    for (int k : {-2, -1, 1, 2}) {
        Point& q = p[(tip + k + 16) % 16];
        q.x += dx, q.y += dy;
    }
    float sx = 0, sy = 0;
    const float w = r.width(), h = r.height();
    switch (secondaryDirectionOf(orientation)) {
    case kLeft: sx = kPointerInset - w / 2; break;
    case kRight: sx = w / 2 - kPointerInset; break;
    case kBottom: sy = h / 2 - kPointerInset; break;
    case kTop: sy = kPointerInset - h / 2; break;
    default: break;
    }
    // Slides the tip and the two ends of its base together, so the pointer keeps its shape. In a
    // rectangle 100 high starting at y 0, a second side of kTop takes the tip from y 50 to
    // kPointerInset. These shifts must mirror those in setupFrameAndTransform, or the tip misses
    // the target.
    for (int k : {-1, 0, 1}) {
        Point& q = p[(tip + k + 16) % 16];
        q.x += sx, q.y += sy;
    }
    return p;
}

// Gives the tip in the bubble's own coordinates, from the same inset rectangle that drawRect uses,
// so it matches what is drawn. Without a pointer it is the centre.
Point LMHintBubble::pointerTip() const {
    const Rect r = m_showBorder ? bounds().insetBy(1, 1) : bounds();
    const auto p = outlinePoints(r, m_orientation);
    switch (primaryDirection()) {
    case kLeft: return p[2];
    case kBottom: return p[6];
    case kRight: return p[10];
    case kTop: return p[14];
    default: return {r.midX(), r.midY()};
    }
}

void LMHintBubble::drawRect(GraphicsContext& context, const Rect&) {
    // The border is 2 wide and centred on the path, so an inset of 1 keeps its outer half inside
    // the bounds.
    const Rect r = m_showBorder ? bounds().insetBy(1, 1) : bounds();
    const auto p = outlinePoints(r, m_orientation);
    Path path;
    path.moveTo(p[0]);
    // The three numbered corners are rounded towards the point after them; the other points, the
    // tip included, are joined by straight lines.
    for (int i = 1; i < 16; ++i) {
        if (i == 4 || i == 8 || i == 12)
            path.addArcToPoint(p[i], p[i + 1], m_bubbleCornerRadius);
        else
            path.lineTo(p[i]);
    }
    // The top-left corner: where the left side (point 0) meets the top (point 15; the tip may stand above it).
    path.addArcToPoint({p[0].x, p[15].y}, p[0], m_bubbleCornerRadius);
    path.closeSubpath();
    context.setFillColor(LKColor::hintBubbleBackgroundColour());
    context.fillPath(path);
    if (m_showBorder) {
        context.setLineWidth(2);
        context.setStrokeColor(LKColor::hintBubbleBorderColour());
        context.strokePath(path);
    }
}

void LMHintBubble::showAtPointInView(Point point, const View* view) {
    Window* window = windowOf(view);
    if (!window)
        return; // nothing on screen to point into
    // The centre is in window coordinates because the bubble becomes a direct subview of the
    // window, above the target's own view tree. The resting translation then moves the pointer
    // onto the point.
    setCenter(view->convertPointToView(point, nullptr));
    window->addSubview(shared_from_this());
    show(true);
}

// Pops the bubble in from a tenth of its size to 1.1 times, then settles it at rest, in two steps
// of 0.1 seconds. The callbacks own the bubble, so it outlives the animation even if everyone else
// lets go.
void LMHintBubble::show(bool animated) {
    m_showing = true;
    const AffineTransform t = m_restTransform;
    setAlpha(0);
    setTransform(t.scaledBy(0.1f, 0.1f));
    if (!animated) {
        setAlpha(1);
        setTransform(t);
        setNeedsDisplay();
        return;
    }
    auto self = std::static_pointer_cast<LMHintBubble>(shared_from_this());
    View::animate(
        0.1,
        [self, t] {
            self->setAlpha(1);
            self->setTransform(t.scaledBy(1.1f, 1.1f));
        },
        [self, t](bool) {
            if (!self->m_showing)
                return; // dismissed meanwhile
            View::animate(0.1, [self, t] { self->setTransform(t); });
        });
}

// Clears m_showing at once but removes the bubble only when the 0.2 second fade ends. Without
// animation, the removal and the delegate's call happen before this returns.
void LMHintBubble::dismiss(bool animated) {
    m_showing = false;
    const AffineTransform t = m_restTransform;
    auto self = std::static_pointer_cast<LMHintBubble>(shared_from_this());
    auto finish = [self, t](bool) {
        // Shown again while fading out: it stays.
        if (self->m_showing)
            return;
        // self keeps the bubble alive after the superview drops it. The resting transform is put
        // back before the delegate is told, while alpha stays 0 until the next show.
        self->removeFromSuperview();
        self->setTransform(t);
        if (auto delegate = self->m_delegate.lock())
            delegate->hintBubbleDidDismiss(*self);
    };
    auto fade = [self, t] {
        self->setAlpha(0);
        self->setTransform(t.scaledBy(0.1f, 0.1f));
    };
    if (!animated) {
        fade();
        finish(true);
        return;
    }
    View::animate(0.2, fade, finish);
}

void LMHintBubble::webViewDidFinishLoad() {
    // The page lays out at its size only once it is in a window; a bubble made ahead of time measures when shown.
    if (!window()) {
        m_measurePending = true;
        return;
    }
    measureBody();
}

// Picks up a measurement put off while the bubble was in no window. On leaving a window nothing
// happens and the flag is kept; it is cleared before measuring, so one delay leads to one
// measurement.
void LMHintBubble::didMoveToWindow() {
    if (m_measurePending && window()) {
        m_measurePending = false;
        measureBody();
    }
}

void LMHintBubble::measureBody() {
    if (!m_webView)
        return;
    // A body that fills what it is laid out at, as one without a doctype does, measures the page's viewport before
    // the engine has the web view's size. The scripts answer later: the bubble may be gone by then.
    std::weak_ptr<View> weak = weak_from_this();
    // The answer comes later, so the callback holds the bubble weakly and looks again at whether
    // it is still in a window.
    m_webView->whenLaidOutAtItsSize([weak] {
        auto view = weak.lock();
        if (!view)
            return;
        auto self = std::static_pointer_cast<LMHintBubble>(view);
        if (!self->window()) {
            // Taken off the screen meanwhile: measured when it is back.
            self->m_measurePending = true;
            return;
        }
        self->readBodySize();
    });
}

// Asks for the width, then the height, and changes nothing until both have come back as valid
// lengths. If either fails, the bubble keeps its earlier size and m_bodySized is not set. Both
// callbacks hold the bubble weakly, so a slow page does not keep it alive.
void LMHintBubble::readBodySize() {
    std::weak_ptr<View> weak = weak_from_this();
    m_webView->evaluateJavaScript("document.body.offsetWidth", [weak](bool ok, const std::string& widthText) {
        auto view = weak.lock();
        float width = 0;
        if (!view || !ok || !readLength(widthText, width))
            return;
        auto self = std::static_pointer_cast<LMHintBubble>(view);
        self->m_webView->evaluateJavaScript("document.body.offsetHeight", [weak, width](bool ok2, const std::string& heightText) {
            auto view2 = weak.lock();
            float height = 0;
            if (!view2 || !ok2 || !readLength(heightText, height))
                return;
            auto bubble = std::static_pointer_cast<LMHintBubble>(view2);
            // setupFrameAndTransform puts the frame back at the origin, so the centre has to be
            // saved. A bubble 200 wide centred at x 160 would otherwise end up centred at x 100.
            const Point centre = bubble->center();
            bubble->setTransform(AffineTransform::identity());
            Rect page = bubble->m_webView->frame();
            page.size = {width, height};
            bubble->m_webView->setFrame(page);
            const Rect content = bubble->m_contentView->frame();
            // The width only grows, so a title wider than the page still fits, while the height
            // follows the page both ways. A page at y 25 and 120 high makes the content 145 high.
            bubble->m_contentView->setFrame(Rect(0, 0, std::max(content.width(), page.width()), page.maxY()));
            bubble->setupFrameAndTransform();
            bubble->setCenter(centre);
            bubble->m_bodySized = true;
            // The resting transform may have changed with the size, so a bubble on show pops in
            // again from the new one. One dismissed meanwhile is resized but not shown.
            if (bubble->m_showing)
                bubble->show(true);
            bubble->setNeedsDisplay();
        });
    });
}

// ----- LMHintDisclosureBubble

LMHintDisclosureBubble::LMHintDisclosureBubble(int orientation, const std::string& title, float width, std::any userInfo,
                                               std::weak_ptr<LMHintBubbleDelegate> delegate)
    : LMHintBubble(NoContent{}, orientation, std::move(userInfo), std::move(delegate)) {
    auto titleLabel = labelWithTextForBubbleWidthIsTitle(title, width, true);
    // The extra 35 points under the title make room for the arrow, which sits in the bottom right
    // corner. A title 20 high gives content 55 high.
    const float w = std::max(titleLabel->frame().width(), kArrowSize), h = titleLabel->frame().height() + 35;
    auto content = std::make_shared<View>(Rect(0, 0, w, h));
    // The title goes in first; the display test reads it as the content's first subview.
    content->addSubview(titleLabel);
    auto arrow = std::make_shared<ImageView>(Rect(w - kArrowSize, h - kArrowSize, kArrowSize, kArrowSize));
    arrow->setImage(LMResourceManager::imageNamed("icon_forward"));
    content->addSubview(arrow);
    // The view must be stored before doInit, which adds it and sizes the bubble from it.
    setContentView(content);
    doInit();
}

std::shared_ptr<LMHintDisclosureBubble> LMHintDisclosureBubble::disclosureBubbleWithOrientationTitleWidthUserInfoDelegate(
    int orientation, const std::string& title, float width, std::any userInfo, std::weak_ptr<LMHintBubbleDelegate> delegate) {
    return std::make_shared<LMHintDisclosureBubble>(orientation, title, width, std::move(userInfo), std::move(delegate));
}

Font LMHintDisclosureBubble::hintBubbleTitleFont() { return LKFont::disclosureHintBubbleTitleFont(); }

// Here hintBubbleTitleFont finds this class's own title font, so the title is measured and drawn
// in the disclosure font. Other text uses the same font as the full bubble's.
std::shared_ptr<Label> LMHintDisclosureBubble::labelWithTextForBubbleWidthIsTitle(const std::string& text, float width,
                                                                                  bool isTitle) {
    return makeLabel(text, width, isTitle ? hintBubbleTitleFont() : LKFont::hintBubbleTextFont());
}

// ----- LMHintBubbleDef

LMHintBubbleDef::LMHintBubbleDef(float width, float disclosureWidth_, std::string title, std::string text,
                                 std::shared_ptr<View> target, Point point, int orientation, int disclosureOrientation)
    : bubbleWidth(width), disclosureWidth(disclosureWidth_), bubbleTitle(std::move(title)), bubbleText(std::move(text)),
      targetView(std::move(target)), targetPoint(point), bubbleOrientation(orientation),
      disclosureBubbleOrientation(disclosureOrientation) {}

std::shared_ptr<LMHintBubbleDef>
LMHintBubbleDef::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientationDisclosureOrientation(
    float width, float disclosureWidth, const std::string& title, const std::string& text, std::shared_ptr<View> targetView,
    Point targetPoint, int orientation, int disclosureOrientation) {
    return std::make_shared<LMHintBubbleDef>(width, disclosureWidth, title, text, std::move(targetView), targetPoint,
                                             orientation, disclosureOrientation);
}

std::shared_ptr<LMHintBubbleDef> LMHintBubbleDef::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
    float width, float disclosureWidth, const std::string& title, const std::string& text, std::shared_ptr<View> targetView,
    Point targetPoint, int orientation) {
    // Without a separate disclosure orientation, the one given serves both bubbles, so they point
    // the same way.
    return std::make_shared<LMHintBubbleDef>(width, disclosureWidth, title, text, std::move(targetView), targetPoint,
                                             orientation, orientation);
}
