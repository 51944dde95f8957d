/*
 * Implements a slider and two editable text views, with text edits counted in UTF-8 characters,
 * not bytes. Slider maps between a value and a thumb position, and its touch handlers add value
 * changes to Control's tracking. In TextField, typing and deleting go through replaceCharacters,
 * which cuts the range to the text, asks shouldChange and then stores the result; TextView edits
 * take the same path without sending a control event. One file-wide pointer names the field being
 * edited, and keyboard notifications follow from it gaining or losing a field.
 */
#include "platform/ui/formcontrols.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/notificationcenter.h"
#include "platform/ui/window.h"

namespace platform::ui {

// Counts by stepping utf8Offset one character at a time, so lengths and offsets agree even on
// broken text, where a stray byte counts as one character in both.
std::size_t utf8Length(const std::string& text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n)
        i = utf8Offset(text.substr(i), 1) + i;
    return n;
}

// Gives the byte position of a character index; an index past the end gives the text's size. In
// "aé€", whose characters take 1, 2 and 3 bytes, index 2 is byte 3.
std::size_t utf8Offset(const std::string& text, std::size_t index) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < index && i < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the sequence length. Any other byte, such as a
        // continuation byte out of place, counts as one character, so the loop always moves
        // forward.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A cut or broken sequence counts its lead byte alone.
        for (std::size_t j = 1; j < len; ++j)
            if (i + j >= text.size() || (static_cast<unsigned char>(text[i + j]) >> 6) != 2)
                len = 1;
        i += len;
    }
    return std::min(i, text.size());
}

namespace {

// An edit's range, in characters, cut to the text.
void clampRange(const std::string& text, std::size_t& location, std::size_t& length) {
    // The length is compared with what remains after the location, so a huge length cannot
    // overflow a sum. In "hello", location 3 with length 10 becomes 3 and 2, and location 10
    // becomes 5 with length 0.
    const std::size_t count = utf8Length(text);
    location = std::min(location, count);
    length = std::min(length, count - location);
}

std::string withReplacement(const std::string& text, std::size_t location, std::size_t length, const std::string& replacement) {
    // Expects a range already cut by clampRange. Replacing 1 character at 2 in "naïve" with "i"
    // cuts bytes 2 to 4, the whole two-byte letter, and gives "naive".
    const std::size_t from = utf8Offset(text, location);
    const std::size_t to = utf8Offset(text, location + length);
    return text.substr(0, from) + replacement + text.substr(to);
}

} // namespace

// ----- Slider

Slider::Slider(Rect frame) : Control(frame) {}

void Slider::setValueAnimated(float value, bool) {
    // std::clamp needs its bounds in order, so a maximum below the minimum is raised to it and the
    // value rests at the minimum. The animation flag is not used: the value changes at once.
    m_value = std::clamp(value, minimumValue, std::max(minimumValue, maximumValue));
    markDisplayChanged();
}

Point Slider::thumbCenter() const {
    const float span = maximumValue - minimumValue;
    // An empty or reversed range would divide by zero or flip the thumb, so the thumb then stays
    // at the left end.
    const float f = span > 0 ? (m_value - minimumValue) / span : 0;
    // The centre travels the width less one thumb, which keeps the thumb inside the bounds: a
    // value of 25 in 0 to 100 sits a quarter of the way along.
    const float usable = std::max(0.0f, bounds().width() - kThumbSize);
    return {kThumbSize / 2 + f * usable, bounds().height() / 2};
}

float Slider::valueForX(float x) const {
    // The inverse of thumbCenter. The travel is at least 1 here because it is a divisor; positions
    // beyond either end give the minimum or maximum.
    const float usable = std::max(1.0f, bounds().width() - kThumbSize);
    const float f = std::clamp((x - kThumbSize / 2) / usable, 0.0f, 1.0f);
    return minimumValue + f * (maximumValue - minimumValue);
}

void Slider::touchesBegan(const Touch& touch) {
    Control::touchesBegan(touch);
    setValue(valueForX(touch.locationInView(*this).x));
    if (continuous)
        sendActionsForControlEvents(ControlEventValueChanged);
}

void Slider::touchesMoved(const Touch& touch) {
    Control::touchesMoved(touch);
    setValue(valueForX(touch.locationInView(*this).x));
    if (continuous)
        sendActionsForControlEvents(ControlEventValueChanged);
}

void Slider::touchesEnded(const Touch& touch) {
    // The value is set before the base class sends touch-up, so those actions read the final
    // value.
    setValue(valueForX(touch.locationInView(*this).x));
    Control::touchesEnded(touch);
    // Sent whether or not continuous is set; with it off, this is the only value change reported
    // for the drag.
    sendActionsForControlEvents(ControlEventValueChanged);
}

Rect Slider::trackRectForBounds(const Rect& b) const {
    // The minimum picture, if there is one, decides the track's height for both sides. A picture
    // track spans the full width, while the plain one is 2 high and stops half a thumb short of
    // each end.
    const auto& picture = m_minimumTrackImage ? m_minimumTrackImage : m_maximumTrackImage;
    if (picture) {
        const float h = picture->size().height;
        return {b.x(), b.y() + (b.height() - h) / 2, b.width(), h};
    }
    return {b.x() + kThumbSize / 2, b.y() + b.height() / 2 - 1, std::max(0.0f, b.width() - kThumbSize), 2};
}

void Slider::drawRect(GraphicsContext& context, const Rect&) {
    const Rect b = bounds();
    const Point c = thumbCenter();
    const Rect track = trackRectForBounds(b);
    // The track is split at the thumb's centre, so the two parts meet under the thumb.
    const Rect left{track.x(), track.y(), std::max(0.0f, c.x - track.x()), track.height()};
    const Rect right{c.x, track.y(), std::max(0.0f, track.maxX() - c.x), track.height()};
    if (m_minimumTrackImage) {
        context.drawImage(*m_minimumTrackImage, left);
    } else {
        context.setFillColor(Color::rgba(0, 0.48f, 1));
        context.fillRect(left);
    }
    if (m_maximumTrackImage) {
        context.drawImage(*m_maximumTrackImage, right);
    } else {
        context.setFillColor(Color::white(0.72f));
        context.fillRect(right);
    }
    Path thumb;
    thumb.addArc(c, kThumbSize / 2 - 1, 0, 2 * static_cast<float>(M_PI), false);
    context.setFillColor(Color::whiteColor());
    context.fillPath(thumb);
    context.setStrokeColor(Color::white(0.6f));
    context.strokePath(thumb);
}

// ----- TextField

const char* const kKeyboardWillShowNotification = "UIKeyboardWillShowNotification";
const char* const kKeyboardWillHideNotification = "UIKeyboardWillHideNotification";
const char* const kKeyboardDidChangeFrameNotification = "UIKeyboardDidChangeFrameNotification";
const char* const kKeyboardFrameEndUserInfoKey = "UIKeyboardFrameEndUserInfoKey";

namespace {
// The field being edited, or null. It does not own the field, so the destructor must clear it to
// leave no dangling pointer.
TextField* g_firstResponder = nullptr;

void postKeyboard(const char* name) {
    const Rect screen = Screen::main().bounds();
    UserInfo info;
    info[kKeyboardFrameEndUserInfoKey] = Rect{0, screen.height() - kKeyboardHeight, screen.width(), kKeyboardHeight};
    NotificationCenter::defaultCenter().postNotificationName(name, nullptr, std::move(info));
}
} // namespace

TextField::TextField(Rect frame) : Control(frame) {}

TextField::~TextField() {
    if (g_firstResponder == this)
        g_firstResponder = nullptr;
}

TextField* TextField::firstResponder() { return g_firstResponder; }

void TextField::setText(const std::string& text) {
    m_text = text;
    markDisplayChanged();
}

bool TextField::becomeFirstResponder() {
    if (m_editing)
        return true;
    // Asked before anything changes, so a refusal leaves the previous field editing.
    if (shouldBeginEditing && !shouldBeginEditing(*this))
        return false;
    // Read before the previous field is ended, since that clears the pointer. Otherwise moving
    // between fields would announce the keyboard again.
    const bool keyboardWasUp = g_firstResponder != nullptr;
    if (g_firstResponder && g_firstResponder != this)
        g_firstResponder->endEditing(false);
    g_firstResponder = this;
    m_editing = true;
    markDisplayChanged();
    if (didBeginEditing)
        didBeginEditing(*this);
    if (!keyboardWasUp)
        postKeyboard(kKeyboardWillShowNotification);
    return true;
}

bool TextField::resignFirstResponder() {
    if (!m_editing)
        return true;
    endEditing(true);
    return true;
}

void TextField::endEditing(bool hideKeyboard) {
    // The editing state is cleared before didEndEditing runs, so the handler sees a finished field
    // and may start editing another.
    m_editing = false;
    const bool wasFirst = g_firstResponder == this;
    if (wasFirst)
        g_firstResponder = nullptr;
    markDisplayChanged();
    if (didEndEditing)
        didEndEditing(*this);
    // The pointer is checked again because didEndEditing may have given focus to another field, in
    // which case the keyboard stays.
    if (wasFirst && hideKeyboard && !g_firstResponder)
        postKeyboard(kKeyboardWillHideNotification);
}

void TextField::endEditingIn(const View& view) {
    if (g_firstResponder && g_firstResponder->isDescendantOf(&view))
        g_firstResponder->resignFirstResponder();
}

std::size_t TextField::characterCount() const { return utf8Length(m_text); }

bool TextField::replaceCharacters(std::size_t location, std::size_t length, const std::string& replacement) {
    // Cut before shouldChange is asked, so the handler is shown the range that will really be
    // replaced.
    clampRange(m_text, location, length);
    if (shouldChange && !shouldChange(*this, location, length, replacement))
        return false;
    m_text = withReplacement(m_text, location, length, replacement);
    markDisplayChanged();
    // Sent for edits only: setText changes the text without asking shouldChange or sending an
    // event.
    sendActionsForControlEvents(ControlEventValueChanged);
    return true;
}

// ----- TextView

TextView::TextView(Rect frame) : ScrollView(frame) {}

void TextView::setText(const std::string& text) {
    m_text = text;
    markDisplayChanged();
}

bool TextView::replaceCharacters(std::size_t location, std::size_t length, const std::string& replacement) {
    clampRange(m_text, location, length);
    if (shouldChange && !shouldChange(*this, location, length, replacement))
        return false;
    m_text = withReplacement(m_text, location, length, replacement);
    markDisplayChanged();
    return true;
}

bool TextView::insertText(const std::string& text) { return replaceCharacters(utf8Length(m_text), 0, text); }

void TextView::drawRect(GraphicsContext& context, const Rect&) {
    // The text lies on the content, which scrolls under the bounds.
    const Size size = contentSize();
    // The area is at least as large as the bounds, so a small or unset content size does not
    // squeeze the text.
    context.drawText(m_text, {0, 0, std::max(size.width, bounds().width()), std::max(size.height, bounds().height())}, font,
                     textColor, TextAlignment::Left, 0, LineBreakMode::WordWrap, std::nullopt);
}

bool TextField::insertText(const std::string& text) { return replaceCharacters(characterCount(), 0, text); }

bool TextField::deleteBackward() {
    const std::size_t count = characterCount();
    // Removes one whole character, whatever its byte count. Empty text returns false without
    // asking shouldChange.
    return count > 0 && replaceCharacters(count - 1, 1, "");
}

void TextField::returnKey() {
    if (shouldReturn)
        shouldReturn(*this);
}

void TextField::touchesEnded(const Touch& touch) {
    Control::touchesEnded(touch);
    // Checked after the base class has sent its actions, so an action that disables the field
    // stops editing from starting.
    if (isEnabled() && isUserInteractionEnabled())
        becomeFirstResponder();
}

void TextField::drawRect(GraphicsContext& context, const Rect&) {
    const Rect r = m_editing ? editingRectForBounds(bounds()) : textRectForBounds(bounds());
    const bool empty = m_text.empty();
    std::string shown = m_text;
    if (secureTextEntry)
        shown.clear();
    if (secureTextEntry)
        for (std::size_t i = 0; i < characterCount(); ++i)
            shown += "\u2022";
    if (empty)
        context.drawText(placeholder, r, font, Color::white(0.7f), TextAlignment::Left, 1);
    else
        context.drawText(shown, r, font, textColor, TextAlignment::Left, 1);
    if (m_editing) {
        // The caret after the text.
        const float w = empty ? 0 : font.sizeOfText(shown).width;
        context.setFillColor(textColor);
        // The caret stops 2 short of the right edge, its own width, so it stays in view when the
        // text is longer than the field.
        context.fillRect({std::min(r.minX() + w + 1, r.maxX() - 2), r.midY() - font.lineHeight() / 2, 2, font.lineHeight()});
    }
}

} // namespace platform::ui
