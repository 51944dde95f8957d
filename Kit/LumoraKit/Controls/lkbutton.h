#pragma once

// The kit's buttons: typed image buttons, the plain text button, typed text-on-picture buttons, the tab button and
// the image button whose pictures its delegate supplies.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/controls.h"

class LKButtonDelegate {
public:
    virtual ~LKButtonDelegate() = default;
    // The picture for a button type in a control state, or null for the default one.
    virtual std::shared_ptr<platform::ui::Image> lkButtonCustomImageForButtonState(std::int32_t, unsigned) { return nullptr; }
};

class LKButton : public platform::ui::Button {
public:
    explicit LKButton(platform::ui::Rect frame = {}) : LKButton(frame, 0, {}) {}
    LKButton(platform::ui::Rect frame, std::int32_t type) : LKButton(frame, type, {}) {}
    LKButton(platform::ui::Rect frame, std::int32_t type, std::weak_ptr<LKButtonDelegate> delegate);
    static std::shared_ptr<LKButton> buttonWithFrameButtonType(platform::ui::Rect frame, std::int32_t type);
    static std::shared_ptr<LKButton> buttonWithFrameButtonTypeDelegate(platform::ui::Rect frame, std::int32_t type,
                                                                       std::weak_ptr<LKButtonDelegate> delegate);

    std::int32_t lkButtonType() const { return m_type; }
    void setLkButtonType(std::int32_t type);
    const std::weak_ptr<LKButtonDelegate>& delegate() const { return m_delegate; }
    void setDelegate(std::weak_ptr<LKButtonDelegate> delegate) { m_delegate = std::move(delegate); }

    // The base image name of a type, empty for none.
    static std::string imageNameForType(std::int32_t type);
    static float defaultButtonSize();
    static float smallButtonSize();
    // Height over width of the normal picture; 1 when there is none.
    float recommendedAspectRatio() const;

private:
    std::int32_t m_type = 0;
    std::weak_ptr<LKButtonDelegate> m_delegate;
};

class LKTextButton : public platform::ui::Button {
public:
    explicit LKTextButton(platform::ui::Rect frame = {});
    std::string text() const { return titleForState(platform::ui::ControlStateNormal); }
    void setText(const std::string& text) { setTitle(text, platform::ui::ControlStateNormal); }
};

class LKTextIconButton : public platform::ui::Button {
public:
    explicit LKTextIconButton(std::int32_t type);
    static std::shared_ptr<LKTextIconButton> buttonWithType(std::int32_t type) { return std::make_shared<LKTextIconButton>(type); }

    std::int32_t type() const { return m_type; }
    void setType(std::int32_t type);
    // The English text of a type (the key into the bundle's texts).
    static std::string textForTypeAndSelected(std::int32_t type, bool selected);
    static std::string imageNameForType(std::int32_t type);
    static float fontSizeForType(std::int32_t type);
    float fontSize() const { return fontSizeForType(m_type); }
    static float defaultButtonHeight() { return 30; }
    float recommendedAspectRatio() const;

private:
    std::int32_t m_type = 0;
};

class LKWTabButton : public platform::ui::Control {
public:
    explicit LKWTabButton(platform::ui::Rect frame = {});

    std::shared_ptr<platform::ui::Image> normalBackgroundImage, selectedBackgroundImage, highlightedBackgroundImage;
    platform::ui::Color normalTitleLabelColour = platform::ui::Color::whiteColor();
    platform::ui::Color selectedTitleLabelColour = platform::ui::Color::whiteColor();

    const std::shared_ptr<platform::ui::ImageView>& backgroundImageView() const { return m_backgroundImageView; }
    const std::shared_ptr<platform::ui::Label>& titleLabel() const { return m_titleLabel; }
    const std::shared_ptr<platform::ui::GradientView>& unselectedGradientLayer() const { return m_unselectedGradient; }
    const std::shared_ptr<platform::ui::GradientView>& selectedGradientLayer() const { return m_selectedGradient; }

    void setSelected(bool on) override;
    void setHighlighted(bool on) override;
    void setPropertiesForState();
    void layoutSubviews() override;

private:
    std::shared_ptr<platform::ui::ImageView> m_backgroundImageView;
    std::shared_ptr<platform::ui::Label> m_titleLabel;
    std::shared_ptr<platform::ui::GradientView> m_unselectedGradient;
    std::shared_ptr<platform::ui::GradientView> m_selectedGradient;
};

class QXImageButton;

class QXImageButtonDelegate {
public:
    virtual ~QXImageButtonDelegate() = default;
    virtual void imageButtonWasPressed(QXImageButton& button) = 0;
    virtual std::shared_ptr<platform::ui::Image> imageButtonImageForState(QXImageButton& button, unsigned state) = 0;
    virtual void imageButtonStartedTracking(QXImageButton&) {}
    virtual void imageButtonFinishedTracking(QXImageButton&) {}
};

class QXImageButton : public platform::ui::Control {
public:
    QXImageButton(platform::ui::Rect frame, std::weak_ptr<QXImageButtonDelegate> delegate);
    static std::shared_ptr<QXImageButton> imageButtonWithFrameDelegate(platform::ui::Rect frame,
                                                                       std::weak_ptr<QXImageButtonDelegate> delegate) {
        return std::make_shared<QXImageButton>(frame, std::move(delegate));
    }

    // The one place where the picture changes.
    void setHighlightedEnabledAnimated(bool highlighted, bool enabled, bool animated);
    void setEnabledAnimated(bool enabled, bool animated) { setHighlightedEnabledAnimated(isHighlighted(), enabled, animated); }
    void setHighlightedAnimated(bool highlighted, bool animated) { setHighlightedEnabledAnimated(highlighted, isEnabled(), animated); }
    void setSelectedAnimated(bool selected, bool animated);
    void setHighlightedEnabled(bool highlighted, bool enabled) { setHighlightedEnabledAnimated(highlighted, enabled, false); }

    // Hidden means alpha 0: the view itself stays in the tree.
    bool isHidden() const { return alpha() == 0; }
    void setHidden(bool hidden) { setHiddenAnimated(hidden, false); }
    void setHiddenAnimated(bool hidden, bool animated);

    bool useTouchUpOutside() const { return m_useTouchUpOutside; }
    void setUseTouchUpOutside(bool on) { m_useTouchUpOutside = on; }
    bool isSetup() const { return m_setup; }
    const std::weak_ptr<QXImageButtonDelegate>& delegate() const { return m_delegate; }
    // For a button that is its own delegate (set once it is owned by a shared pointer).
    void setDelegate(std::weak_ptr<QXImageButtonDelegate> delegate) { m_delegate = std::move(delegate); }
    void touchUpInside();

    void layoutSubviews() override;
    void drawRect(platform::ui::GraphicsContext& context, const platform::ui::Rect& rect) override;
    void touchesBegan(const platform::ui::Touch& touch) override;
    void touchesMoved(const platform::ui::Touch&) override {}
    void touchesEnded(const platform::ui::Touch& touch) override;
    void touchesCancelled(const platform::ui::Touch& touch) override;

    static constexpr double kCrossFadeDuration = 0.15;

private:
    void doInit();
    void tellDelegateLater(bool started);
    std::weak_ptr<QXImageButtonDelegate> m_delegate;
    bool m_setup = false;
    bool m_useTouchUpOutside = false;
    std::shared_ptr<platform::ui::Image> m_fadingFrom; // the picture cross-faded away from
    double m_fadeBegin = 0;
};

class LMCloseImageButton;

class LMCloseImageButtonDelegate {
public:
    virtual ~LMCloseImageButtonDelegate() = default;
    virtual void closeImageButtonPressed(LMCloseImageButton& button) = 0;
};

// The image cropper's close button: a grey disc with a cross, drawn on first use for each state.
class LMCloseImageButton : public QXImageButton, public QXImageButtonDelegate {
public:
    // The button as its own image delegate.
    static std::shared_ptr<LMCloseImageButton> closeImageButtonWithFrame(platform::ui::Rect frame);
    // Use closeImageButtonWithFrame (the delegate needs the shared pointer).
    explicit LMCloseImageButton(platform::ui::Rect frame);

    std::weak_ptr<LMCloseImageButtonDelegate> closeDelegate;
    std::shared_ptr<platform::ui::Image> imgNormal;
    std::shared_ptr<platform::ui::Image> imgPressed;
    std::string accessibilityLabel;

    void imageButtonWasPressed(QXImageButton& button) override;
    // The highlighted state's picture when state has bit 1, else the normal one.
    std::shared_ptr<platform::ui::Image> imageButtonImageForState(QXImageButton& button, unsigned state) override;
    std::shared_ptr<platform::ui::Image> createCloseButtonImage(bool pressed);
};
