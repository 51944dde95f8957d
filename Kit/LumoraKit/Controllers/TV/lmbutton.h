#pragma once
// The audio mode's image button: its type picks a picture and a pressed picture and, for the one toggling type, a
// second pair for the "on" state that a tap flips; the type also gives the button its spoken label. Main thread
// only.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/controls.h"

class LMButton : public platform::ui::Control {
public:
    // The toggling type: "cursor" when off, "rotate" when on.
    static constexpr std::int32_t kToggleType = 11;

    explicit LMButton(platform::ui::Rect frame = {}) : LMButton(frame, 2) {}
    LMButton(platform::ui::Rect frame, std::int32_t type);
    static std::shared_ptr<LMButton> buttonWithFrameButtonType(platform::ui::Rect frame, std::int32_t type) {
        return std::make_shared<LMButton>(frame, type);
    }

    std::int32_t buttonType() const { return m_type; }
    // Loads the type's pictures (the tablet's double-size ones on a tablet); a type without on-pictures clears
    // them and turns the button off; a type with a label makes the button a spoken button element.
    void setButtonType(std::int32_t type);

    const std::shared_ptr<platform::ui::ImageView>& imageView() const { return m_imageView; }
    const std::shared_ptr<platform::ui::Image>& image() const { return m_image; }
    const std::shared_ptr<platform::ui::Image>& selectedImage() const { return m_selectedImage; }
    const std::shared_ptr<platform::ui::Image>& onImage() const { return m_onImage; }
    const std::shared_ptr<platform::ui::Image>& selectedOnImage() const { return m_selectedOnImage; }
    void setImage(std::shared_ptr<platform::ui::Image> image);
    void setSelectedImage(std::shared_ptr<platform::ui::Image> image);
    void setOnImage(std::shared_ptr<platform::ui::Image> image);
    void setSelectedOnImage(std::shared_ptr<platform::ui::Image> image);
    bool isOn() const { return m_on; }
    void setOn(bool on);
    // A tap flips on exactly when an on-picture is set.
    bool toggles() const { return m_onImage != nullptr; }
    // What a screen reader says: the type's label; set with the type.
    std::string accessibilityLabel;
    bool isAccessibilityElement = false;

    // 60 points on a tablet, else 40 (40 too when the device cannot tell).
    static float defaultButtonSize();

    // The pictures' names of a type: normal, pressed, on, pressed-on (empty when none) and its label (empty when
    // none).
    struct TypeImages {
        std::string image, selected, on, selectedOn, label;
    };
    static TypeImages imagesForType(std::int32_t type);

    void setHighlighted(bool on) override;
    void setSelected(bool on) override;
    void touchesBegan(const platform::ui::Touch& touch) override;
    void touchesEnded(const platform::ui::Touch& touch) override;
    void touchesCancelled(const platform::ui::Touch& touch) override;
    void layoutSubviews() override;

private:
    // Shows the picture of the state: the on pair when on, else the plain pair; the pressed one while highlighted
    // or selected.
    void setImageViewImage();

    std::int32_t m_type = 2;
    std::shared_ptr<platform::ui::ImageView> m_imageView;
    std::shared_ptr<platform::ui::Image> m_image;
    std::shared_ptr<platform::ui::Image> m_selectedImage;
    std::shared_ptr<platform::ui::Image> m_onImage;
    std::shared_ptr<platform::ui::Image> m_selectedOnImage;
    bool m_on = false;
};
