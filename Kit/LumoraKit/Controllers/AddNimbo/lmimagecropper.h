#pragma once

// The crop frame laid over a picture: a rectangle always centred in the view, the area outside it darkened and a
// stretchable frame image around it. A drag anywhere in the view makes the rectangle wider or narrower, taller or
// shorter (each edge moves by half the finger's movement), within the minimum and maximum sizes, the minimum area
// and the minimum side; a move that would break one is ignored. By its mode the cropper also shows a crop
// (take-picture) button, a close button and two header labels. Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "platform/ui/controls.h"

class LMImageCropper;
class LMCropImageButton;

// Every message is optional.
class LMImageCropperDelegate {
public:
    virtual ~LMImageCropperDelegate() = default;
    // After every accepted change during a drag.
    virtual void imageCropperDidAdjustRect(LMImageCropper& /*cropper*/, const platform::ui::Rect& /*rect*/) {}
    // When a drag ends.
    virtual void imageCropperDidCropToRect(LMImageCropper& /*cropper*/, const platform::ui::Rect& /*rect*/) {}
    // The crop button was pressed.
    virtual void imageCropperDidFinishWithCropRect(LMImageCropper& /*cropper*/, const platform::ui::Rect& /*rect*/) {}
    // The close button was pressed.
    virtual void imageCropperDidCancel(LMImageCropper& /*cropper*/) {}
};

class LMCropImageButtonDelegate {
public:
    virtual ~LMCropImageButtonDelegate() = default;
    virtual void cropImageButtonPressed(LMCropImageButton& button) = 0;
};

// A picture shown as a layer's contents, with an optional animation of the contents from one picture to another
// (a cross-fade on the current clock, auto-reversing and repeating when asked).
class LMContentsView : public platform::ui::View {
public:
    struct ContentsAnimation {
        std::shared_ptr<platform::ui::Image> from;
        std::shared_ptr<platform::ui::Image> to;
        double duration = 0;
        bool autoreverses = false;
        double repeatCount = 1;
        bool removedOnCompletion = true;
        double beginTime = 0; // the clock time at which it was added
    };
    using View::View;
    // Adding one replaces the running one.
    void addContentsAnimation(ContentsAnimation animation);
    void removeContentsAnimation() { m_animation.reset(); }
    const ContentsAnimation* contentsAnimation() const { return m_animation.get(); }
    // The share of `to` drawn now (0 before and after an animation).
    float animationFraction() const;
    void drawRect(platform::ui::GraphicsContext& context, const platform::ui::Rect& rect) override;

private:
    std::unique_ptr<ContentsAnimation> m_animation;
};

// A picture stretched the way a stretchable image is: the corners of leftCapWidth x topCapHeight (and the same less
// one on the right and bottom) keep their size, the one column and row after the caps stretch.
class LMStretchableImageView : public platform::ui::ImageView {
public:
    using ImageView::ImageView;
    int leftCapWidth = 0;
    int topCapHeight = 0;
    void drawRect(platform::ui::GraphicsContext& context, const platform::ui::Rect& rect) override;
};

class LMCropImageButton : public platform::ui::Button {
public:
    static constexpr double kHighlightDuration = 0.15;
    static constexpr double kGlowDuration = 1.0;
    static constexpr double kGlowRepeatCount = 1e9;

    // insets are the button's content edge insets (top, left, bottom, right).
    static std::shared_ptr<LMCropImageButton> cropImageButtonWithFrameContentsFrame(platform::ui::Rect frame,
                                                                                    platform::ui::EdgeInsets insets);
    LMCropImageButton(platform::ui::Rect frame, platform::ui::EdgeInsets insets);

    std::weak_ptr<LMCropImageButtonDelegate> cropDelegate;
    std::shared_ptr<platform::ui::Image> imgNormal;
    std::shared_ptr<platform::ui::Image> imgPressed;
    std::string accessibilityLabel;

    bool glow() const { return m_glow; }
    void setGlow(bool glow);
    void setHighlighted(bool on) override;
    void setHighlightedAnimated(bool highlighted, bool animated);
    // The bounds inset by the content edge insets (the rectangle given is not used).
    platform::ui::Rect imageRectForContentRect(const platform::ui::Rect& contentRect) const;
    void imageButtonWasPressed();
    // What the image layer shows.
    const std::shared_ptr<LMContentsView>& contentsView() const { return m_contentsView; }
    void layoutSubviews() override;

private:
    std::shared_ptr<LMContentsView> m_contentsView;
    bool m_glow = false;
};

class LMImageCropper : public platform::ui::View,
                       public LMCloseImageButtonDelegate,
                       public LMCropImageButtonDelegate {
public:
    // Mode bits.
    static constexpr unsigned kModeCropButtonMask = 3;  // a crop button; value 2 makes it glow
    static constexpr unsigned kModeGlowingCropButton = 2;
    static constexpr unsigned kModeCloseButton = 4;
    static constexpr unsigned kModeHeaderLabels = 8;
    static constexpr unsigned kDefaultMode = 13;
    static constexpr float kDefaultMinArea = 65536;
    static constexpr float kDefaultMinSingleDimension = 128;
    static constexpr float kPhoneInset = 55;
    static constexpr float kPadInset = 75;
    static constexpr float kFrameOutset = 8;
    static constexpr float kButtonAlpha = 0.8f;
    static constexpr double kFadeDuration = 0.25;

    // Use create (the buttons' delegates need the shared pointer).
    LMImageCropper(platform::ui::Rect frame, unsigned mode);
    ~LMImageCropper() override;
    static std::shared_ptr<LMImageCropper> create(platform::ui::Rect frame, unsigned mode = kDefaultMode);

    unsigned mode() const { return m_mode; }
    std::weak_ptr<LMImageCropperDelegate> delegate;

    // Re-centred in the current bounds (and the layout follows) before it is answered.
    platform::ui::Rect cropRect();
    // Keeps only the size: the stored rectangle is that size centred in the bounds.
    void setCropRect(const platform::ui::Rect& rect);

    float minWidth() const { return m_minWidth; }
    void setMinWidth(float v) { m_minWidth = v; }
    float minHeight() const { return m_minHeight; }
    void setMinHeight(float v) { m_minHeight = v; }
    // A negative maximum means the bounds' width (height).
    float maxWidth() const;
    void setMaxWidth(float v) { m_maxWidth = v; }
    float maxHeight() const;
    void setMaxHeight(float v) { m_maxHeight = v; }
    float minArea() const { return m_minArea; }
    void setMinArea(float v) { m_minArea = v; }
    float minSingleDimension() const { return m_minSingleDimension; }
    void setMinSingleDimension(float v) { m_minSingleDimension = v; }

    const std::shared_ptr<platform::ui::ImageView>& imageView() const { return m_imageView; }
    // Above, left of, below and right of the rectangle.
    const std::vector<std::shared_ptr<platform::ui::View>>& backgroundViews() const { return m_backgroundViews; }
    const std::shared_ptr<LMCloseImageButton>& closeButton() const { return m_closeButton; }
    const std::shared_ptr<LMCropImageButton>& cropButton() const { return m_cropButton; }
    const std::shared_ptr<platform::ui::Label>& headerTitleLabel() const { return m_headerTitleLabel; }
    const std::shared_ptr<platform::ui::Label>& headerSubtitleLabel() const { return m_headerSubtitleLabel; }
    platform::ui::Point touchDownPoint() const { return m_touchDownPoint; }
    platform::ui::Rect touchDownCropRect() const { return m_touchDownCropRect; }

    // Fades the buttons and labels in (alpha 0.8) or out.
    void showButtonsAnimated(bool show, bool animated);

    void touchesBegan(const platform::ui::Touch& touch) override;
    void touchesMoved(const platform::ui::Touch& touch) override;
    void touchesEnded(const platform::ui::Touch& touch) override;
    void touchesCancelled(const platform::ui::Touch& touch) override;

    void closeImageButtonPressed(LMCloseImageButton& button) override;
    void cropImageButtonPressed(LMCropImageButton& button) override;

    // "resizebox.png" in a view that stretches it about its middle.
    static std::shared_ptr<LMStretchableImageView> stretchableImage();

private:
    void doInit();
    void setupButtonsAndLabels();
    void layoutForCropRect();

    unsigned m_mode;
    platform::ui::Rect m_cropRect;
    float m_minWidth = 0;
    float m_minHeight = 0;
    float m_maxWidth = -1;
    float m_maxHeight = -1;
    float m_minArea = kDefaultMinArea;
    float m_minSingleDimension = kDefaultMinSingleDimension;
    std::shared_ptr<platform::ui::ImageView> m_imageView;
    std::vector<std::shared_ptr<platform::ui::View>> m_backgroundViews;
    platform::ui::Point m_touchDownPoint;
    platform::ui::Rect m_touchDownCropRect;
    int m_touchFinger = -1; // the finger of the drag under way
    std::shared_ptr<LMCloseImageButton> m_closeButton;
    std::shared_ptr<LMCropImageButton> m_cropButton;
    std::shared_ptr<platform::ui::Label> m_headerTitleLabel;
    std::shared_ptr<platform::ui::Label> m_headerSubtitleLabel;
};
