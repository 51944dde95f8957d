#pragma once

// Form controls on the view model: a slider with a thumb on a track, and a one-line text field whose every edit
// (typed, pasted or composed) goes through one should-change question before it lands.

#include <functional>
#include <string>

#include "platform/ui/controls.h"
#include "platform/ui/scrollview.h"

namespace platform::ui {

// Value between minimumValue and maximumValue; a continuous slider sends value-changed while the thumb moves,
// another only when the finger lets go.
class Slider : public Control {
public:
    explicit Slider(Rect frame = {});
    float value() const { return m_value; }
    virtual void setValueAnimated(float value, bool animated);
    void setValue(float value) { setValueAnimated(value, false); }
    float minimumValue = 0;
    float maximumValue = 1;
    bool continuous = true;
    static constexpr float kThumbSize = 28;
    // The thumb's centre in the slider's points.
    Point thumbCenter() const;
    // The value under an x of the slider's points.
    float valueForX(float x) const;
    // Pictures drawn over the track left and right of the thumb instead of its plain lines (clear ones hide the
    // track); the track then takes their height.
    void setMinimumTrackImage(std::shared_ptr<Image> image) { m_minimumTrackImage = std::move(image), markDisplayChanged(); }
    void setMaximumTrackImage(std::shared_ptr<Image> image) { m_maximumTrackImage = std::move(image), markDisplayChanged(); }
    const std::shared_ptr<Image>& minimumTrackImage() const { return m_minimumTrackImage; }
    const std::shared_ptr<Image>& maximumTrackImage() const { return m_maximumTrackImage; }
    // Where the track is drawn in bounds: the whole width at a track picture's height, else a 2-point line between
    // the thumb's end positions.
    Rect trackRectForBounds(const Rect& bounds) const;

    void touchesBegan(const Touch& touch) override;
    void touchesMoved(const Touch& touch) override;
    void touchesEnded(const Touch& touch) override;
    void drawRect(GraphicsContext& context, const Rect& rect) override;

private:
    float m_value = 0;
    std::shared_ptr<Image> m_minimumTrackImage;
    std::shared_ptr<Image> m_maximumTrackImage;
};

// One line of editable text. Edits arrive as "replace range by text" and are asked of shouldChange first; a
// refused edit leaves the text as it was. Return asks shouldReturn.
class TextField : public Control {
public:
    explicit TextField(Rect frame = {});
    ~TextField() override;
    const std::string& text() const { return m_text; }
    // Sets the text without asking (the owner's own change).
    void setText(const std::string& text);
    std::string placeholder;
    bool secureTextEntry = false;
    Font font = Font::systemFontOfSize(17);
    Color textColor = Color::black();
    int keyboardType = 0;      // 0 default, 7 e-mail
    int returnKeyType = 0;     // 0 default, 9 done
    int autocapitalizationType = 2;
    int autocorrectionType = 0;

    // Text and editing rectangles: the whole bounds unless a subclass insets them.
    virtual Rect textRectForBounds(const Rect& bounds) const { return bounds; }
    virtual Rect editingRectForBounds(const Rect& bounds) const { return textRectForBounds(bounds); }

    // The delegate's questions (all answer yes when unset). Ranges are in characters (code points).
    std::function<bool(TextField&)> shouldBeginEditing;
    std::function<bool(TextField&, std::size_t location, std::size_t length, const std::string& replacement)> shouldChange;
    std::function<bool(TextField&)> shouldReturn;
    std::function<void(TextField&)> didBeginEditing;
    std::function<void(TextField&)> didEndEditing;

    bool isEditing() const { return m_editing; }
    // The field that edits now, if any.
    static TextField* firstResponder();
    bool becomeFirstResponder();
    bool resignFirstResponder();
    // Ends editing of the field being edited inside view.
    static void endEditingIn(const View& view);

    // Edits, each asked of shouldChange: typed or committed text at the caret (the end), a paste, deleting the
    // character before the caret, and the return key.
    bool insertText(const std::string& text);
    bool deleteBackward();
    bool replaceCharacters(std::size_t location, std::size_t length, const std::string& replacement);
    void returnKey();
    std::size_t characterCount() const;

    void touchesEnded(const Touch& touch) override;
    void drawRect(GraphicsContext& context, const Rect& rect) override;

private:
    void endEditing(bool hideKeyboard);
    std::string m_text;
    bool m_editing = false;
};

// Scrolling editable text: its edits arrive as "replace range by text" and are asked of shouldChange first, as a
// text field's are; the owner decides the content size. Ranges are in characters (code points).
class TextView : public ScrollView {
public:
    explicit TextView(Rect frame = {});
    const std::string& text() const { return m_text; }
    // Sets the text without asking (the owner's own change).
    void setText(const std::string& text);
    Font font = Font::systemFontOfSize(12);
    Color textColor = Color::black();
    std::function<bool(TextView&, std::size_t location, std::size_t length, const std::string& replacement)> shouldChange;
    bool replaceCharacters(std::size_t location, std::size_t length, const std::string& replacement);
    bool insertText(const std::string& text);
    void drawRect(GraphicsContext& context, const Rect& rect) override;

private:
    std::string m_text;
};

// The on-screen keyboard: none is drawn, but a field that starts editing posts will-show with the keyboard's end
// frame in window points (the bottom 216 points of the screen) and the last field to end posts will-hide, so that
// forms make room as they would on the phone.
extern const char* const kKeyboardWillShowNotification;
extern const char* const kKeyboardWillHideNotification;
// Posted by nothing here (there is no keyboard to move); forms that track the keyboard's frame observe it, and
// tests post it.
extern const char* const kKeyboardDidChangeFrameNotification;
// The user-info key of the end frame (a Rect).
extern const char* const kKeyboardFrameEndUserInfoKey;
constexpr float kKeyboardHeight = 216;

// Code points of UTF-8 text; invalid bytes count one each.
std::size_t utf8Length(const std::string& text);
// The byte offset of code point index in text (its size when past the end).
std::size_t utf8Offset(const std::string& text, std::size_t index);

} // namespace platform::ui
