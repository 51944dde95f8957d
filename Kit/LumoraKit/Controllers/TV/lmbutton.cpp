/*
 * Draws a button from up to four pictures and keeps the shown one in step with its state. The type
 * fills the picture slots, and every change of a picture, of the on state or of the pressed flags
 * ends in setImageViewImage, which picks from m_on and the control's highlighted and selected
 * flags. Touches set both flags while the finger is down, and a tap on a button with an on-picture
 * also flips m_on.
 */
#include "Kit/LumoraKit/Controllers/TV/lmbutton.h"

#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/ui/window.h"

using namespace platform::ui;

// The fields are normal, pressed, on, pressed-on and label, in that order. An unknown type gives
// five empty strings, so the button loads no pictures and gets no label from it.
LMButton::TypeImages LMButton::imagesForType(std::int32_t type) {
    switch (type) {
    case 0: return {"add.png", "add_selected.png", "", "", ""};
    case 1: return {"cancel.png", "cancel_selected.png", "", "", "Cancel"};
    case 2: return {"map.png", "map_sel.png", "", "", ""};
    case 3: return {"newhappen.png", "newhappen_sel.png", "", "", "New Nimbo"};
    case 4: return {"channel.png", "channel_sel.png", "", "", "Channels menu"};
    case 5: return {"info.png", "info_sel.png", "", "", "Help menu"};
    case 6: return {"facebooktwitter.png", "facebooktwitter_sel.png", "", "", "Share Nimbo"};
    case 7: return {"trash.png", "trash_sel.png", "", "", "Delete Nimbo"};
    case 8: return {"rating.png", "rating_sel.png", "", "", ""};
    case 9: return {"direction.png", "direction_sel.png", "", "", "Directions"};
    case 10: return {"minus.png", "minus_sel.png", "", "", ""};
    case 11: return {"cursor.png", "cursor_selected.png", "rotate.png", "rotate_selected.png", ""};
    case 12: return {"happening.png", "happening_sel.png", "", "", ""};
    case 13: return {"screenshot.png", "screenshot_selected.png", "", "", ""};
    default: return {};
    }
}

LMButton::LMButton(Rect frame, std::int32_t type) : Control(frame) {
    setBackgroundColor(Color::clear());
    setExclusiveTouch(true);
    m_imageView = std::make_shared<ImageView>(bounds());
    // The picture covers the whole button, so it must not take the touches meant for the control
    // under it.
    m_imageView->setUserInteractionEnabled(false);
    addSubview(m_imageView);
    // Comes last because it ends by setting a picture on m_imageView, which must exist by then.
    setButtonType(type);
}

float LMButton::defaultButtonSize() {
    const Device& device = Device::current();
    if (!device.answersUserInterfaceIdiom())
        return 40;
    return device.userInterfaceIdiom() == 1 ? 60 : 40;
}

void LMButton::setButtonType(std::int32_t type) {
    m_type = type;
    const TypeImages names = imagesForType(type);
    // A device that cannot tell its kind is treated as idiom 0, in line with the smaller default
    // size.
    const int idiom = Device::current().answersUserInterfaceIdiom() ? Device::current().userInterfaceIdiom() : 0;
    auto load = [idiom](const std::string& name) -> std::shared_ptr<Image> {
        return name.empty() ? nullptr : LMResourceManager::imageNamedIPadSuffix(name, "@2x", idiom);
    };
    m_image = load(names.image);
    m_selectedImage = load(names.selected);
    m_onImage = load(names.on);
    m_selectedOnImage = load(names.selectedOn);
    // Dropping the on-picture is also what stops taps from flipping, since toggles() looks at
    // nothing else; m_on is cleared with it so that the button cannot stay on without a picture to
    // show.
    if (names.on.empty()) {
        m_onImage.reset();
        m_selectedOnImage.reset();
        m_on = false;
    }
    setImageViewImage();
    if (!names.label.empty()) {
        accessibilityLabel = LMLocalizedString(names.label);
        accessibilityTraits = "button";
        isAccessibilityElement = true;
    }
}

void LMButton::setImage(std::shared_ptr<Image> image) {
    m_image = std::move(image);
    setImageViewImage();
}

void LMButton::setSelectedImage(std::shared_ptr<Image> image) {
    m_selectedImage = std::move(image);
    setImageViewImage();
}

void LMButton::setOnImage(std::shared_ptr<Image> image) {
    m_onImage = std::move(image);
    setImageViewImage();
}

void LMButton::setSelectedOnImage(std::shared_ptr<Image> image) {
    m_selectedOnImage = std::move(image);
    setImageViewImage();
}

void LMButton::setOn(bool on) {
    m_on = on;
    setImageViewImage();
}

void LMButton::setHighlighted(bool on) {
    Control::setHighlighted(on);
    setImageViewImage();
}

void LMButton::setSelected(bool on) {
    Control::setSelected(on);
    setImageViewImage();
}

// There is no fallback between the slots: a pressed button whose pressed picture is null shows
// nothing. For type 11, off and pressed gives cursor_selected.png, on and released gives
// rotate.png.
void LMButton::setImageViewImage() {
    const bool pressed = isHighlighted() || isSelected();
    if (m_on)
        m_imageView->setImage(pressed ? m_selectedOnImage : m_onImage);
    else
        m_imageView->setImage(pressed ? m_selectedImage : m_image);
}

void LMButton::touchesBegan(const Touch& touch) {
    Control::touchesBegan(touch);
    if (!isEnabled())
        return;
    setSelected(true);
    setHighlighted(true);
}

void LMButton::touchesEnded(const Touch& touch) {
    // The flip comes before the control's actions so that a target reads the new state.
    const bool tracking = isTracking();
    if (tracking) {
        // Clears the pressed state for the targets too: a type 11 button that was off reports
        // isOn() true and isSelected() false while its actions run.
        Control::setSelected(false);
        if (toggles())
            m_on = !m_on;
    }
    Control::touchesEnded(touch);
    // Runs without tracking as well, so a touch that did not count as a tap still leaves the
    // button unpressed.
    setSelected(false);
    setHighlighted(false);
}

void LMButton::touchesCancelled(const Touch& touch) {
    Control::touchesCancelled(touch);
    setSelected(false);
    setHighlighted(false);
}

void LMButton::layoutSubviews() {
    Control::layoutSubviews();
    // Keeps the picture the size of the button when the frame changes after construction.
    m_imageView->setFrame(bounds());
}
