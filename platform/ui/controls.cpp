/*
 * Draws the basic views and turns touches on controls into state changes and actions. Label and
 * image setters store a value and ask for a redraw, and drawRect later reads the stored fields.
 * Control holds the highlighted, selected and enabled flags; their setters run the virtual
 * stateDidChange, through which Button pushes the title, colour and pictures of the new state into
 * its child views and asks for layout. A touch counts only once touchesBegan has accepted it on an
 * enabled control, which m_tracking records until the touch ends or is cancelled.
 */
#include "platform/ui/controls.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/foundation/clock.h"

namespace platform::ui {

// ----- Label

Label::Label(Rect frame) : View(frame) { setUserInteractionEnabled(false); }

void Label::setText(const std::string& text) {
    m_text = text;
    markDisplayChanged();
}
void Label::setFont(const Font& font) {
    m_font = font;
    markDisplayChanged();
}
void Label::setTextColor(const Color& c) {
    m_textColor = c;
    markDisplayChanged();
}
void Label::setTextAlignment(TextAlignment a) {
    m_alignment = a;
    markDisplayChanged();
}
void Label::setNumberOfLines(int lines) {
    m_lines = lines;
    markDisplayChanged();
}
void Label::setLineBreakMode(LineBreakMode mode) {
    m_lineBreak = mode;
    markDisplayChanged();
}

void Label::setAdjustsFontSizeToFitWidth(bool on) {
    m_adjustsFontSize = on;
    markDisplayChanged();
}
void Label::setMinimumScaleFactor(float factor) {
    // The factor is a share of the font's own size, so it is held to 0 to 1; fittedFont relies on
    // that to keep its lower bound from rising above the full size through the factor.
    m_minimumScaleFactor = std::clamp(factor, 0.0f, 1.0f);
    markDisplayChanged();
}

Font Label::fittedFont() const {
    const float available = bounds().width();
    // Shrinking applies to one-line labels alone. Empty text and a width of zero or less also
    // return here, which keeps zero widths out of the proportional guess below.
    if (!m_adjustsFontSize || m_lines != 1 || m_text.empty() || available <= 0)
        return m_font;
    const float full = m_font.sizeOfText(m_text, 0, 1, LineBreakMode::Clip).width;
    if (full <= available)
        return m_font;
    // Text widths follow the size nearly in proportion; hinting moves them a little, so settle on the largest
    // half-point size that fits, starting from the proportional guess.
    constexpr float kStep = 0.5f, kSmallest = 1;
    // The lower bound is never under 1 point, even with a factor of 0. With a 20 point font and a
    // factor of 0.25 it is 5 points.
    const float floor = std::max(kSmallest, m_font.pointSize() * m_minimumScaleFactor);
    auto fits = [&](float size) {
        return Font::fontWithNameSize(m_font.fontName(), size).sizeOfText(m_text, 0, 1, LineBreakMode::Clip).width <= available;
    };
    // For a 20 point font, text 150 wide and 100 available, the proportion gives 13.33, which
    // rounds down to 13.
    float size = std::clamp(std::floor(m_font.pointSize() * available / full / kStep) * kStep, floor, m_font.pointSize());
    // Step down while the guess is still too wide. At the lower bound the loop stops without a
    // fit, and drawing then has to cut the text.
    while (size > floor && !fits(size))
        size = std::max(floor, size - kStep);
    // Step up in case the guess was too small. The full size is not tried again, since it was
    // measured above and did not fit.
    while (size + kStep < m_font.pointSize() && fits(size + kStep))
        size += kStep;
    return Font::fontWithNameSize(m_font.fontName(), size);
}

Size Label::sizeThatFits(Size size) const {
    if (m_text.empty())
        return {0, 0};
    // One-line text is measured without a width limit, while other text wraps at the offered
    // width. The measure uses m_font, not fittedFont, so a shrinking label still asks for its
    // full-size room.
    const Size s = m_font.sizeOfText(m_text, m_lines == 1 ? 0 : size.width, m_lines,
                                     m_lines == 1 ? LineBreakMode::Clip : LineBreakMode::WordWrap);
    // Rounding up keeps a frame made from this size from being a fraction narrower than the text.
    return {std::ceil(s.width), std::ceil(s.height)};
}

void Label::drawRect(GraphicsContext& context, const Rect& rect) {
    // A single line has nowhere to wrap to, so word wrap is drawn as tail truncation there; the
    // stored mode stays as it was set.
    context.drawText(m_text, rect, fittedFont(), m_textColor, m_alignment, m_lines,
                     m_lines == 1 && m_lineBreak == LineBreakMode::WordWrap ? LineBreakMode::TruncateTail : m_lineBreak, m_shadow);
}

// ----- ImageView

ImageView::ImageView(Rect frame, std::shared_ptr<Image> image) : View(frame), m_image(std::move(image)) {
    setUserInteractionEnabled(false);
    // An empty frame takes the picture's size and keeps its origin. This happens only at
    // construction: setImage leaves the frame alone.
    if (m_image && frame.isEmpty())
        setFrame({frame.origin, m_image->size()});
}

void ImageView::setImage(std::shared_ptr<Image> image) {
    m_image = std::move(image);
    markDisplayChanged();
}

Size ImageView::sizeThatFits(Size) const { return m_image ? m_image->size() : Size{}; }

void ImageView::setContentMode(ContentMode mode) {
    m_contentMode = mode;
    setNeedsDisplay();
}

Rect ImageView::contentRect(ContentMode mode, Size image, const Rect& bounds) {
    // A picture without a width or height would divide by zero below, so it gets the whole bounds,
    // as stretching does.
    if (mode == ContentMode::ScaleToFill || image.width <= 0 || image.height <= 0)
        return bounds;
    const float sx = bounds.width() / image.width, sy = bounds.height() / image.height;
    // The smaller ratio keeps the whole picture inside and the larger one covers the bounds. A 200
    // by 100 picture in 100 by 100 bounds has ratios 0.5 and 1: fit gives 100 by 50 starting at y
    // 25, fill gives 200 by 100 starting at x -50.
    const float s = mode == ContentMode::ScaleAspectFit ? std::min(sx, sy) : std::max(sx, sy);
    const float w = image.width * s, h = image.height * s;
    return {bounds.midX() - w / 2, bounds.midY() - h / 2, w, h};
}

void ImageView::drawRect(GraphicsContext& context, const Rect& rect) {
    if (!m_image)
        return;
    // Only the covering mode yields a rectangle larger than the view, so only it needs the clip.
    if (m_contentMode == ContentMode::ScaleAspectFill)
        context.clipToRect(rect);
    context.drawImage(*m_image, contentRect(m_contentMode, m_image->size(), rect));
}

// ----- Control

Control::Control(Rect frame) : View(frame) {}

void Control::addTarget(unsigned events, Action action) { m_targets.emplace_back(events, std::move(action)); }

// Calls the matching targets in the order they were added. A target registered for several events
// is called once per send, however many of its bits match.
void Control::sendActionsForControlEvents(unsigned events) {
    // Holds the control alive through the loop in case an action drops its last owner. It is null
    // for a control that no shared_ptr owns.
    auto keep = weak_from_this().lock();
    // Iterating a copy keeps the loop valid when addTarget grows m_targets; a target added by an
    // action is first called at the next send.
    const auto targets = m_targets; // an action may add targets
    for (const auto& [mask, action] : targets)
        if (mask & events)
            action(*this);
}

void Control::setHighlighted(bool on) {
    m_highlighted = on;
    // Subclasses refresh their look here, so the flag must already hold its new value: state() is
    // built from the flags.
    stateDidChange();
    markDisplayChanged();
}
void Control::setSelected(bool on) {
    m_selected = on;
    stateDidChange();
    markDisplayChanged();
}
void Control::setEnabled(bool on) {
    m_enabled = on;
    stateDidChange();
    markDisplayChanged();
}

unsigned Control::state() const {
    // The result is a set of bits, with 0 for normal. A selected control under a finger gives 1 |
    // 4 = 5.
    return (m_highlighted ? ControlStateHighlighted : 0u) | (m_enabled ? 0u : ControlStateDisabled) |
           (m_selected ? ControlStateSelected : 0u);
}

void Control::touchesBegan(const Touch&) {
    if (!m_enabled)
        return;
    // Tracking and highlight are set before the actions run, so a touch-down action sees the
    // control as pressed.
    m_tracking = true;
    setHighlighted(true);
    sendActionsForControlEvents(ControlEventTouchDown);
}

void Control::touchesMoved(const Touch& touch) {
    if (!m_tracking)
        return;
    const bool inside = pointInside(touch.locationInView(*this));
    // Only crossing the edge changes the highlight, which spares a stateDidChange on every move.
    // The drag event below still goes out for each move.
    if (inside != m_highlighted)
        setHighlighted(inside);
    sendActionsForControlEvents(inside ? ControlEventTouchDragInside : ControlEventTouchDragOutside);
}

void Control::touchesEnded(const Touch& touch) {
    if (!m_tracking)
        return;
    // Tracking and highlight are cleared before the touch-up event, so an action that reads
    // state() sees the control released.
    m_tracking = false;
    setHighlighted(false);
    const bool inside = pointInside(touch.locationInView(*this));
    sendActionsForControlEvents(inside ? ControlEventTouchUpInside : ControlEventTouchUpOutside);
}

void Control::touchesCancelled(const Touch&) {
    if (!m_tracking)
        return;
    m_tracking = false;
    setHighlighted(false);
    sendActionsForControlEvents(ControlEventTouchCancel);
}

// ----- Button

Button::Button(Rect frame) : Control(frame) {
    m_backgroundView = std::make_shared<ImageView>();
    m_imageView = std::make_shared<ImageView>();
    m_titleLabel = std::make_shared<Label>();
    m_titleLabel->setFont(Font::systemFontOfSize(15));
    addSubview(m_backgroundView);
    addSubview(m_imageView);
    addSubview(m_titleLabel);
    // Written straight into the table, since there is no title yet to refresh. It is the entry the
    // other states fall back to.
    m_titleColors[ControlStateNormal] = Color::whiteColor();
}

template <class T>
T Button::lookup(const std::map<unsigned, T>& table, unsigned state, T none) {
    // An exact match wins. State 5 (highlighted and selected) without its own entry tries 4, then
    // 0, then the given default; state 1 goes straight to 0.
    if (auto it = table.find(state); it != table.end())
        return it->second;
    if (state & ControlStateSelected)
        if (auto it = table.find(ControlStateSelected); it != table.end())
            return it->second;
    if (auto it = table.find(ControlStateNormal); it != table.end())
        return it->second;
    return none;
}

void Button::setTitle(const std::string& title, unsigned state) {
    // An empty title is still an entry, so it blanks this state instead of falling back to the
    // normal title.
    m_titles[state] = title;
    stateDidChange();
}
std::string Button::titleForState(unsigned state) const { return lookup(m_titles, state, std::string()); }
void Button::setTitleColor(const Color& color, unsigned state) {
    m_titleColors[state] = color;
    stateDidChange();
}
Color Button::titleColorForState(unsigned state) const { return lookup(m_titleColors, state, Color::whiteColor()); }
void Button::setImage(std::shared_ptr<Image> image, unsigned state) {
    // A null picture removes the entry, so the state falls back again instead of showing nothing
    // of its own.
    if (image)
        m_images[state] = std::move(image);
    else
        m_images.erase(state);
    stateDidChange();
}
std::shared_ptr<Image> Button::imageForState(unsigned state) const { return lookup(m_images, state, std::shared_ptr<Image>()); }
void Button::setBackgroundImage(std::shared_ptr<Image> image, unsigned state) {
    if (image)
        m_backgrounds[state] = std::move(image);
    else
        m_backgrounds.erase(state);
    stateDidChange();
}
std::shared_ptr<Image> Button::backgroundImageForState(unsigned state) const {
    return lookup(m_backgrounds, state, std::shared_ptr<Image>());
}

// Copies the looks of the current state into the child views. Text or colour set directly on
// titleLabel() therefore lasts only until the next state or table change.
void Button::stateDidChange() {
    const unsigned s = state();
    m_backgroundView->setImage(backgroundImageForState(s));
    m_imageView->setImage(imageForState(s));
    m_titleLabel->setText(titleForState(s));
    m_titleLabel->setTextColor(titleColorForState(s));
    // The new title or picture may differ in size, so the children have to be placed again.
    setNeedsLayout();
}

void Button::layoutSubviews() {
    const Rect b = bounds();
    // The background covers the full bounds; the insets move only the picture and title.
    m_backgroundView->setFrame(b);
    const Rect content = insetRect(b, m_insets);
    const Size imageSize = m_imageView->image() ? m_imageView->image()->size() : Size{};
    Size titleSize = m_titleLabel->sizeThatFits(content.size);
    // The picture keeps its width and the title gives way: with 60 available, a picture of 20 and
    // a title wanting 50, the title gets 40. The inner maximum stops a wide picture from making
    // the width negative.
    titleSize.width = std::min(titleSize.width, std::max(0.0f, content.width() - imageSize.width));
    const float total = imageSize.width + titleSize.width;
    float x = content.x();
    if (m_alignment == ContentHorizontalAlignment::Center)
        x = content.x() + (content.width() - total) / 2;
    else if (m_alignment == ContentHorizontalAlignment::Right)
        x = content.maxX() - total;
    m_imageView->setFrame({x, content.y() + (content.height() - imageSize.height) / 2, imageSize.width, imageSize.height});
    m_titleLabel->setFrame({x + imageSize.width, content.y() + (content.height() - titleSize.height) / 2, titleSize.width,
                            titleSize.height});
}

Size Button::sizeThatFits(Size size) const {
    const auto bg = currentBackgroundImage();
    const auto image = currentImage();
    const Size t = m_titleLabel->sizeThatFits(size);
    Size s{(image ? image->size().width : 0) + t.width, std::max(image ? image->size().height : 0, t.height)};
    // The background picture sets a least size for the content, and the insets are added around
    // that. Content 70 wide on a background of 90 with side insets of 5 gives 100.
    if (bg)
        s = {std::max(s.width, bg->size().width), std::max(s.height, bg->size().height)};
    return {s.width + m_insets.left + m_insets.right, s.height + m_insets.top + m_insets.bottom};
}

// ----- ActivityIndicatorView

ActivityIndicatorView::ActivityIndicatorView(Style style) : View(Rect{}), m_style(style) {
    // This side length is repeated in sizeThatFits; the two must stay equal, or sizing to fit
    // would change the wheel's size.
    const float side = style == Style::WhiteLarge ? 37 : 20;
    setFrame({0, 0, side, side});
    setUserInteractionEnabled(false);
    // Matches the starting fields: not animating, and hidden when stopped.
    setHidden(true);
}

void ActivityIndicatorView::startAnimating() {
    m_animating = true;
    setHidden(false);
}

void ActivityIndicatorView::stopAnimating() {
    m_animating = false;
    if (m_hidesWhenStopped)
        setHidden(true);
}

void ActivityIndicatorView::setHidesWhenStopped(bool on) {
    m_hidesWhenStopped = on;
    // Turning the option on hides an idle wheel at once. Turning it off does not show a hidden
    // one; startAnimating does that.
    if (on && !m_animating)
        setHidden(true);
}

Size ActivityIndicatorView::sizeThatFits(Size) const {
    const float side = m_style == Style::WhiteLarge ? 37 : 20;
    return {side, side};
}

void ActivityIndicatorView::drawRect(GraphicsContext& context, const Rect& rect) {
    // Twelve spokes, the brightest turning once a second.
    cairo_t* cr = context.cairo();
    const float r = std::min(rect.width(), rect.height()) / 2;
    const double now = Clock::currentTime();
    // The lead spoke follows from the clock, not from a counter, so skipped frames do not slow the
    // wheel. At a quarter past the second it is spoke 3.
    const int lead = m_animating ? static_cast<int>(std::fmod(now, 1.0) * 12) : 0;
    if (m_animating)
        keepRedrawingUntil(now + 0.1); // the wheel turns while it is drawn
    const float grey = m_style == Style::Gray ? 0.4f : 1.0f;
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, r * 0.18);
    for (int i = 0; i < 12; ++i) {
        // Spokes stand 30 degrees apart; the quarter turn taken off puts spoke 0 at the top.
        const double angle = i * M_PI / 6 - M_PI / 2;
        // Counts how many steps ago the lead passed this spoke; adding 12 keeps the remainder from
        // going negative. With lead 3, spoke 3 has age 0 and full opacity, spoke 2 has age 1, and
        // spoke 4 has age 11 and about 0.21.
        const int age = (lead - i + 12) % 12;
        cairo_set_source_rgba(cr, grey, grey, grey, 1.0 - age / 14.0);
        cairo_move_to(cr, rect.midX() + std::cos(angle) * r * 0.5, rect.midY() + std::sin(angle) * r * 0.5);
        cairo_line_to(cr, rect.midX() + std::cos(angle) * r * 0.9, rect.midY() + std::sin(angle) * r * 0.9);
        cairo_stroke(cr);
    }
}

// ----- GradientView, ShapeView

GradientView::GradientView(Rect frame) : View(frame) {}

void GradientView::drawRect(GraphicsContext& context, const Rect& rect) {
    // Saving and restoring keeps the clip from reaching whatever is drawn next.
    context.save();
    context.clipToRect(rect);
    // Unit coordinates are scaled to the rectangle: the default points (0.5, 0) and (0.5, 1) in
    // 200 by 100 run from (100, 0) to (100, 100), straight down.
    context.drawLinearGradient(m_colors, m_locations, {rect.x() + startPoint.x * rect.width(), rect.y() + startPoint.y * rect.height()},
                               {rect.x() + endPoint.x * rect.width(), rect.y() + endPoint.y * rect.height()});
    context.restore();
}

ShapeView::ShapeView(Rect frame) : View(frame) { setUserInteractionEnabled(false); }

void ShapeView::drawRect(GraphicsContext& context, const Rect&) {
    // The fill comes first so that the stroke, centred on the path, lies over its edge. A clear
    // colour or a width of 0 skips its step.
    if (!fillColor.isClear()) {
        context.setFillColor(fillColor);
        context.fillPath(path);
    }
    if (!strokeColor.isClear() && lineWidth > 0) {
        context.setStrokeColor(strokeColor);
        context.setLineWidth(lineWidth);
        context.strokePath(path);
    }
}

} // namespace platform::ui
