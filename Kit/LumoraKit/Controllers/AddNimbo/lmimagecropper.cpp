/*
 * Lets a finger resize a crop rectangle that stays centred in its view, with the area around it
 * shaded. A touch down stores the point and the size, every move works out a new size from those
 * two, and a size within the limits is laid out and reported to a weakly held delegate. Optional
 * close and crop buttons and header labels depend on the mode bits and fade out during a drag. The
 * buttons report to the cropper through weak pointers that create() sets, so a cropper has to be
 * made there. The crop button shows its pictures through a contents view that computes its fades
 * from the clock at each draw.
 */
#include "Kit/LumoraKit/Controllers/AddNimbo/lmimagecropper.h"

#include <algorithm>
#include <cmath>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmaddnimbobar.h"
#include "Kit/LumoraKit/Controls/graphicsutils.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/foundation/clock.h"
#include "platform/ui/window.h"

using namespace platform::ui;
using namespace lmaddnimbo;

// ----- LMContentsView

void LMContentsView::addContentsAnimation(ContentsAnimation animation) {
    // The start time is stamped here, whatever the caller put in. A new animation replaces the one
    // before it; nothing is queued.
    animation.beginTime = platform::Clock::currentTime();
    m_animation = std::make_unique<ContentsAnimation>(std::move(animation));
    setNeedsDisplay();
}

// The share of the second picture, from 0 to 1. With a duration of 2 that reverses, a cycle lasts
// 4: after 3 the phase is 1.5, folded back to 0.5. Without an animation, with a duration that is
// not positive, before the start and after the last repeat, the result is 0.
float LMContentsView::animationFraction() const {
    if (!m_animation || !(m_animation->duration > 0))
        return 0;
    const double elapsed = platform::Clock::currentTime() - m_animation->beginTime;
    if (elapsed < 0)
        return 0;
    const double cycle = m_animation->autoreverses ? 2 * m_animation->duration : m_animation->duration;
    if (elapsed >= cycle * m_animation->repeatCount)
        return 0;
    double phase = std::fmod(elapsed, cycle) / m_animation->duration;
    if (phase > 1)
        phase = 2 - phase;
    return static_cast<float>(phase);
}

void LMContentsView::drawRect(GraphicsContext& context, const Rect& rect) {
    View::drawRect(context, rect);
    if (!m_animation)
        return;
    const double now = platform::Clock::currentTime();
    const double cycle = m_animation->autoreverses ? 2 * m_animation->duration : m_animation->duration;
    const double end = m_animation->beginTime + cycle * m_animation->repeatCount;
    // A finished animation is dropped by the first draw after its end; there is no timer. One that
    // is not removed on completion goes on being drawn with a fraction of 0, so its first picture
    // stays over the model contents.
    if (now >= end && m_animation->removedOnCompletion) {
        m_animation.reset();
        return;
    }
    // While it runs the animation is drawn over the model contents, as a presentation layer is.
    const float f = animationFraction();
    const Rect b = bounds();
    if (m_animation->from)
        context.drawImage(*m_animation->from, b, 1 - f);
    if (m_animation->to)
        context.drawImage(*m_animation->to, b, f);
    // Redrawing is requested for one second at most, and each draw renews the request. A view that
    // is no longer drawn therefore stops asking, even in the middle of a long pulse.
    platform::ui::keepRedrawingUntil(std::min(end, now + 1));
}

// ----- LMStretchableImageView

void LMStretchableImageView::drawRect(GraphicsContext& context, const Rect&) {
    if (const auto& picture = image())
        GraphicsUtils::drawStretchableImage(context, *picture, bounds(), leftCapWidth, topCapHeight);
}

// ----- LMCropImageButton

std::shared_ptr<LMCropImageButton> LMCropImageButton::cropImageButtonWithFrameContentsFrame(Rect frame,
                                                                                           EdgeInsets insets) {
    return std::make_shared<LMCropImageButton>(frame, insets);
}

LMCropImageButton::LMCropImageButton(Rect frame, EdgeInsets insets) : Button(frame) {
    // The insets have to be set before the contents view is made, because its frame is computed
    // from them.
    setContentEdgeInsets(insets);
    setBackgroundColor(Color::clear());
    setImage(LMResourceManager::imageNamed("camera_normal.png"), ControlStateNormal);
    // The image layer shows the contents set below; the button's own image view stays out of sight.
    imageView()->setHidden(true);
    m_contentsView = std::make_shared<LMContentsView>(imageRectForContentRect(bounds()));
    // Touches have to fall through to the button, which this view partly covers.
    m_contentsView->setUserInteractionEnabled(false);
    addSubview(m_contentsView);
    // The button outlives none of its targets: the action holds the button weakly through this pointer.
    addTarget(ControlEventTouchUpInside, [this](Control&) { imageButtonWasPressed(); });
    m_glow = false;
    accessibilityLabel = "Take Picture";
    // The first picture is set without a fade, as there is nothing to fade from yet.
    setHighlightedAnimated(false, false);
}

void LMCropImageButton::setGlow(bool glow) {
    m_glow = glow;
    // Turning the glow on starts the pulse; turning it off fades to the normal picture, and that
    // fade takes the pulse's place.
    setHighlightedAnimated(false, true);
}

void LMCropImageButton::setHighlighted(bool on) {
    Button::setHighlighted(on);
    setHighlightedAnimated(on, true);
}

void LMCropImageButton::setHighlightedAnimated(bool highlighted, bool animated) {
    std::shared_ptr<Image> next;
    if (highlighted) {
        next = LMResourceManager::imageNamed(m_glow ? "camera_pressed_glow.png" : "camera_pressed.png");
    } else if (m_glow) {
        // Pulses between the two glow pictures; the model contents stay as they are.
        LMContentsView::ContentsAnimation pulse;
        pulse.from = LMResourceManager::imageNamed("camera_min_glow.png");
        pulse.to = LMResourceManager::imageNamed("camera_max_glow.png");
        pulse.duration = kGlowDuration;
        pulse.autoreverses = true;
        pulse.repeatCount = kGlowRepeatCount;
        // When the repeats are used up, the pulse stays and shows the dim glow picture, so a
        // glowing button does not fall back to the normal one.
        pulse.removedOnCompletion = false;
        m_contentsView->addContentsAnimation(std::move(pulse));
        // Leaving here skips setContents, so the next fade starts from the picture that was set
        // before the pulse.
        return;
    } else {
        next = LMResourceManager::imageNamed("camera_normal.png");
    }
    if (animated) {
        LMContentsView::ContentsAnimation fade;
        // The old contents must be read before setContents at the end replaces them, or the fade
        // would run from the new picture to itself.
        fade.from = m_contentsView->contents();
        fade.to = next;
        fade.duration = kHighlightDuration;
        m_contentsView->addContentsAnimation(std::move(fade));
    } else {
        // An animation still in place would be drawn over the new picture and hide it.
        m_contentsView->removeContentsAnimation();
    }
    m_contentsView->setContents(next);
}

// The argument is ignored and the button's own bounds are used. A button of 70 x 70 with the
// insets the cropper gives it leaves a picture of 45 x 45, so the area that takes touches is
// larger than the picture.
Rect LMCropImageButton::imageRectForContentRect(const Rect&) const {
    const Rect b = bounds();
    const EdgeInsets e = contentEdgeInsets();
    return {b.x() + e.left, b.y() + e.top, b.width() - e.left - e.right, b.height() - e.top - e.bottom};
}

void LMCropImageButton::imageButtonWasPressed() {
    if (auto delegate = cropDelegate.lock())
        delegate->cropImageButtonPressed(*this);
}

void LMCropImageButton::layoutSubviews() {
    Button::layoutSubviews();
    // A layout pass can come before the constructor has made the contents view, hence the check.
    if (m_contentsView)
        m_contentsView->setFrame(imageRectForContentRect(bounds()));
}

// ----- LMImageCropper

std::shared_ptr<LMImageCropper> LMImageCropper::create(Rect frame, unsigned mode) {
    auto cropper = std::make_shared<LMImageCropper>(frame, mode);
    // A weak pointer to the cropper exists only once make_shared has returned, so the constructor
    // cannot set these delegates itself. Either button may be missing, depending on the mode.
    auto self = std::weak_ptr<LMImageCropper>(cropper);
    if (cropper->m_closeButton)
        cropper->m_closeButton->closeDelegate = self;
    if (cropper->m_cropButton)
        cropper->m_cropButton->cropDelegate = self;
    return cropper;
}

LMImageCropper::LMImageCropper(Rect frame, unsigned mode) : View(frame), m_mode(mode) { doInit(); }

LMImageCropper::~LMImageCropper() {
    if (m_closeButton)
        m_closeButton->closeDelegate.reset();
    if (m_cropButton)
        m_cropButton->cropDelegate.reset();
}

std::shared_ptr<LMStretchableImageView> LMImageCropper::stretchableImage() {
    auto picture = LMResourceManager::imageNamed("resizebox.png");
    auto view = std::make_shared<LMStretchableImageView>(Rect{}, picture);
    if (picture) {
        // The caps leave a thin strip in the middle to be stretched. A picture 21 wide gets a cap
        // of 10, one 20 wide gets 9, as the half is cut off.
        view->leftCapWidth = static_cast<int>((picture->size().width - 1) / 2);
        view->topCapHeight = static_cast<int>((picture->size().height - 1) / 2);
    }
    return view;
}

void LMImageCropper::doInit() {
    // The shades are added first so that the frame, the buttons and the labels lie above them.
    // They take no touches, which leaves the drag to the cropper. Their places come from
    // layoutForCropRect(), which counts on there being exactly four.
    for (int i = 0; i < 4; ++i) {
        auto shade = std::make_shared<View>(bounds());
        shade->setBackgroundColor(Color::white(0, 0.5f));
        shade->setUserInteractionEnabled(false);
        addSubview(shade);
        m_backgroundViews.push_back(shade);
    }
    m_imageView = stretchableImage();
    m_imageView->setUserInteractionEnabled(false);
    addSubview(m_imageView);

    const float inset = isPad() ? kPadInset : kPhoneInset;
    const Rect b = bounds();
    m_cropRect = {b.x() + inset, b.y() + inset, b.width() - 2 * inset, b.height() - 2 * inset};

    setUserInteractionEnabled(true);
    setBackgroundColor(Color::clear());

    setupButtonsAndLabels();
    showButtonsAnimated(true, false);

    m_minWidth = 0;
    m_minHeight = 0;
    m_minArea = kDefaultMinArea;
    m_minSingleDimension = kDefaultMinSingleDimension;
    // A negative maximum means that the view's own size is the limit; 0 would be a real limit of
    // 0.
    m_maxHeight = -1;
    m_maxWidth = -1;
    layoutForCropRect();
}

void LMImageCropper::setupButtonsAndLabels() {
    const bool pad = isPad();
    const Rect b = bounds();
    if (m_mode & kModeCropButtonMask) {
        const float side = pad ? 90 : 70;
        // The offsets add up to the button's side, 45 + 25 = 70 or 65 + 25 = 90, so the button
        // ends flush with the right edge.
        m_cropButton = LMCropImageButton::cropImageButtonWithFrameContentsFrame(
            {b.width() - (pad ? 65 : 45) - 25, 0, side, side}, EdgeInsets{5, 20, 20, 5});
        m_cropButton->setGlow((m_mode & kModeCropButtonMask) == kModeGlowingCropButton);
        addSubview(m_cropButton);
    }
    if (m_mode & kModeCloseButton) {
        const float side = pad ? 65 : 45;
        m_closeButton = LMCloseImageButton::closeImageButtonWithFrame({5, 5, side, side});
        m_closeButton->setUseTouchUpOutside(true);
        addSubview(m_closeButton);
    }
    if (m_mode & kModeHeaderLabels) {
        const float inset = pad ? 90 : 70;
        auto makeLabel = [&](const Font& font, float y) {
            auto label = std::make_shared<Label>(Rect{inset, y, b.width() - 2 * inset, font.lineHeight()});
            label->setFont(font);
            label->setTextColor(Color::whiteColor());
            label->setTextAlignment(TextAlignment::Center);
            label->setBackgroundColor(Color::clear());
            label->setShadow(Color::darkGray(), {1, 1});
            label->setNumberOfLines(1);
            addSubview(label);
            return label;
        };
        m_headerTitleLabel = makeLabel(LMFont::appFontWithSizeBoldItalic(pad ? 24 : 18, false, false), pad ? 20 : 10);
        const Rect title = m_headerTitleLabel->frame();
        m_headerSubtitleLabel =
            makeLabel(LMFont::appFontWithSizeBoldItalic(pad ? 18 : 14, false, true), title.y() + title.height());
    }
}

void LMImageCropper::showButtonsAnimated(bool show, bool animated) {
    const float alpha = show ? kButtonAlpha : 0;
    std::vector<std::shared_ptr<View>> views;
    // What the mode left out is null here and is skipped.
    for (const std::shared_ptr<View>& view : {std::static_pointer_cast<View>(m_closeButton),
                                              std::static_pointer_cast<View>(m_cropButton),
                                              std::static_pointer_cast<View>(m_headerTitleLabel),
                                              std::static_pointer_cast<View>(m_headerSubtitleLabel)})
        if (view)
            views.push_back(view);
    if (views.empty())
        return;
    // The views are copied into the closure, so they stay alive until an animation that runs later
    // has finished with them.
    auto apply = [views, alpha] {
        for (const auto& view : views)
            view->setAlpha(alpha);
    };
    if (animated)
        View::animate(kFadeDuration, 0, AnimationCurve::EaseInOut, apply);
    else
        apply();
}

// Reading has an effect: the stored size is centred again in the present bounds and laid out. If
// the view grew from 320 to 480 wide, a rectangle 220 wide moves from x = 50 to x = 130.
Rect LMImageCropper::cropRect() {
    setCropRect(m_cropRect);
    return m_cropRect;
}

// Only the size is used; the origin is replaced by one that centres it. The limits are not applied
// here but in touchesMoved(), and the delegate is not told.
void LMImageCropper::setCropRect(const Rect& rect) {
    const Rect b = bounds();
    m_cropRect = GraphicsUtils::rectWithCenterSize({b.midX(), b.midY()}, rect.size);
    layoutForCropRect();
}

void LMImageCropper::layoutForCropRect() {
    const Rect b = bounds();
    const Rect r = m_cropRect;
    m_imageView->setFrame({r.x() - kFrameOutset, r.y() - kFrameOutset, r.width() + 2 * kFrameOutset,
                           r.height() + 2 * kFrameOutset});
    // The top and bottom shades span the full width and the side ones only the rectangle's height.
    // None overlap, which would show as darker corners. In 320 x 400 with a rectangle of
    // (50,50,220,300), the sides are 50 x 300 each and the bottom one starts at 350.
    m_backgroundViews[0]->setFrame({0, 0, b.width(), r.y()});
    m_backgroundViews[1]->setFrame({0, r.y(), r.x(), r.height()});
    m_backgroundViews[2]->setFrame({0, r.maxY(), b.width(), b.height() - r.maxY()});
    m_backgroundViews[3]->setFrame({r.maxX(), r.y(), b.width() - r.maxX(), r.height()});
}

float LMImageCropper::maxWidth() const { return m_maxWidth >= 0 ? m_maxWidth : bounds().width(); }

float LMImageCropper::maxHeight() const { return m_maxHeight >= 0 ? m_maxHeight : bounds().height(); }

void LMImageCropper::touchesBegan(const Touch& touch) {
    // One finger drags (multiple touch is off): later fingers are not followed.
    if (m_touchFinger >= 0)
        return;
    m_touchFinger = touch.identifier;
    m_touchDownPoint = touch.locationInView(*this);
    // Read through cropRect(), so that the drag starts from a rectangle centred in the bounds as
    // they are now.
    m_touchDownCropRect = cropRect();
    showButtonsAnimated(false, true);
}

void LMImageCropper::touchesMoved(const Touch& touch) {
    if (touch.identifier != m_touchFinger)
        return;
    const Point p = touch.locationInView(*this);
    const Point t = m_touchDownPoint;
    const Rect b = bounds();
    const Point c{b.midX(), b.midY()};
    // Away from the centre is positive, towards it negative.
    const float dx = t.x <= c.x ? t.x - p.x : p.x - t.x;
    const float dy = t.y <= c.y ? t.y - p.y : p.y - t.y;
    // The size is always worked out from the touch down, not from the last move, so a refused move
    // leaves no error behind. The maximum is applied after the minimum and wins if the two
    // conflict.
    float w = std::max(m_touchDownCropRect.width() + dx, m_minWidth);
    if (w > maxWidth())
        w = maxWidth();
    float h = std::max(m_touchDownCropRect.height() + dy, m_minHeight);
    if (h > maxHeight())
        h = maxHeight();
    // Here the move is dropped whole instead of being cut to the limit: if the height is too
    // small, a valid new width is not taken either.
    if (w * h < m_minArea || w < m_minSingleDimension || h < m_minSingleDimension)
        return;
    setCropRect({(b.width() - w) / 2, (b.height() - h) / 2, w, h});
    if (auto delegate = this->delegate.lock())
        delegate->imageCropperDidAdjustRect(*this, m_cropRect);
}

void LMImageCropper::touchesEnded(const Touch& touch) {
    if (touch.identifier != m_touchFinger)
        return;
    // The finger is released before the delegate is called, so the cropper is ready for a new
    // touch by then. The report comes even if no move changed the rectangle.
    m_touchFinger = -1;
    if (auto delegate = this->delegate.lock())
        delegate->imageCropperDidCropToRect(*this, m_cropRect);
    showButtonsAnimated(true, true);
}

void LMImageCropper::touchesCancelled(const Touch& touch) {
    if (touch.identifier != m_touchFinger)
        return;
    // The rectangle keeps the size of the last accepted move; it does not return to the one at
    // touch down, and the delegate gets no final report.
    m_touchFinger = -1;
    showButtonsAnimated(true, true);
}

void LMImageCropper::closeImageButtonPressed(LMCloseImageButton&) {
    if (auto delegate = this->delegate.lock())
        delegate->imageCropperDidCancel(*this);
}

void LMImageCropper::cropImageButtonPressed(LMCropImageButton&) {
    if (auto delegate = this->delegate.lock())
        delegate->imageCropperDidFinishWithCropRect(*this, m_cropRect);
}
