#pragma once

// The standard views and controls on the view model: labels, image views, controls with touch tracking and
// target actions, buttons with per-state looks, the activity indicator, and gradient and shape views that stand
// for gradient and shape layers.

#include <functional>
#include <map>
#include <optional>

#include "platform/ui/view.h"

namespace platform::ui {

class Label : public View {
public:
    explicit Label(Rect frame = {});
    const std::string& text() const { return m_text; }
    void setText(const std::string& text);
    const Font& font() const { return m_font; }
    void setFont(const Font& font);
    Color textColor() const { return m_textColor; }
    void setTextColor(const Color& c);
    TextAlignment textAlignment() const { return m_alignment; }
    void setTextAlignment(TextAlignment a);
    int numberOfLines() const { return m_lines; }
    void setNumberOfLines(int lines);
    LineBreakMode lineBreakMode() const { return m_lineBreak; }
    void setLineBreakMode(LineBreakMode mode);
    void setShadow(const Color& color, Size offset) { m_shadow = std::make_pair(color, offset), markDisplayChanged(); }
    std::optional<std::pair<Color, Size>> shadow() const { return m_shadow; }
    // Shrinking to fit: a one-line text wider than the bounds is drawn in a smaller size of the font, down to
    // minimumScaleFactor of its size (0: as small as it takes); the text is truncated only below that. Off by default.
    bool adjustsFontSizeToFitWidth() const { return m_adjustsFontSize; }
    void setAdjustsFontSizeToFitWidth(bool on);
    float minimumScaleFactor() const { return m_minimumScaleFactor; }
    void setMinimumScaleFactor(float factor);
    // The font the text is drawn in now: font(), or its shrunk size.
    Font fittedFont() const;

    Size sizeThatFits(Size size) const override;
    void drawRect(GraphicsContext& context, const Rect& rect) override;

private:
    std::string m_text;
    Font m_font = Font::labelDefault();
    Color m_textColor = Color::black();
    TextAlignment m_alignment = TextAlignment::Left;
    int m_lines = 1;
    LineBreakMode m_lineBreak = LineBreakMode::TruncateTail;
    std::optional<std::pair<Color, Size>> m_shadow;
    bool m_adjustsFontSize = false;
    float m_minimumScaleFactor = 0;
};

// How a picture fills its view: stretched (0), whole and centred (1), or covering the view, cropped (2).
enum class ContentMode { ScaleToFill = 0, ScaleAspectFit = 1, ScaleAspectFill = 2 };

class ImageView : public View {
public:
    explicit ImageView(Rect frame = {}, std::shared_ptr<Image> image = nullptr);
    const std::shared_ptr<Image>& image() const { return m_image; }
    void setImage(std::shared_ptr<Image> image);
    ContentMode contentMode() const { return m_contentMode; }
    void setContentMode(ContentMode mode);
    // Where a picture of imageSize is drawn in bounds under mode.
    static Rect contentRect(ContentMode mode, Size imageSize, const Rect& bounds);
    Size sizeThatFits(Size size) const override;
    void drawRect(GraphicsContext& context, const Rect& rect) override;

private:
    std::shared_ptr<Image> m_image;
    ContentMode m_contentMode = ContentMode::ScaleToFill;
};

enum ControlState : unsigned { ControlStateNormal = 0, ControlStateHighlighted = 1, ControlStateDisabled = 2, ControlStateSelected = 4 };

enum ControlEvent : unsigned {
    ControlEventTouchDown = 1u << 0,
    ControlEventTouchDragInside = 1u << 2,
    ControlEventTouchDragOutside = 1u << 3,
    ControlEventTouchUpInside = 1u << 6,
    ControlEventTouchUpOutside = 1u << 7,
    ControlEventTouchCancel = 1u << 8,
    ControlEventValueChanged = 1u << 12,
};

// A view that tracks a touch: highlighted while the finger is on it, touch-up inside or outside at the end.
class Control : public View {
public:
    explicit Control(Rect frame = {});
    using Action = std::function<void(Control&)>;
    void addTarget(unsigned events, Action action);
    void sendActionsForControlEvents(unsigned events);

    bool isHighlighted() const { return m_highlighted; }
    virtual void setHighlighted(bool on);
    bool isSelected() const { return m_selected; }
    virtual void setSelected(bool on);
    bool isEnabled() const { return m_enabled; }
    virtual void setEnabled(bool on);
    unsigned state() const;
    bool isTracking() const { return m_tracking; }

    void touchesBegan(const Touch& touch) override;
    void touchesMoved(const Touch& touch) override;
    void touchesEnded(const Touch& touch) override;
    void touchesCancelled(const Touch& touch) override;

protected:
    virtual void stateDidChange() {}

private:
    std::vector<std::pair<unsigned, Action>> m_targets;
    bool m_highlighted = false;
    bool m_selected = false;
    bool m_enabled = true;
    bool m_tracking = false;
};

enum class ContentHorizontalAlignment { Center = 0, Left = 1, Right = 2 };

// A control with a title, an image and a background image for each state; a state without its own falls back to
// the selected one (for selected states) and then to the normal one.
class Button : public Control {
public:
    explicit Button(Rect frame = {});

    void setTitle(const std::string& title, unsigned state);
    std::string titleForState(unsigned state) const;
    void setTitleColor(const Color& color, unsigned state);
    Color titleColorForState(unsigned state) const;
    void setImage(std::shared_ptr<Image> image, unsigned state);
    std::shared_ptr<Image> imageForState(unsigned state) const;
    void setBackgroundImage(std::shared_ptr<Image> image, unsigned state);
    std::shared_ptr<Image> backgroundImageForState(unsigned state) const;
    // What shows now.
    std::string currentTitle() const { return titleForState(state()); }
    std::shared_ptr<Image> currentImage() const { return imageForState(state()); }
    std::shared_ptr<Image> currentBackgroundImage() const { return backgroundImageForState(state()); }

    const std::shared_ptr<Label>& titleLabel() const { return m_titleLabel; }
    const std::shared_ptr<ImageView>& imageView() const { return m_imageView; }
    ContentHorizontalAlignment contentHorizontalAlignment() const { return m_alignment; }
    void setContentHorizontalAlignment(ContentHorizontalAlignment a) { m_alignment = a, setNeedsLayout(); }
    EdgeInsets contentEdgeInsets() const { return m_insets; }
    void setContentEdgeInsets(const EdgeInsets& e) { m_insets = e, setNeedsLayout(); }

    void layoutSubviews() override;
    Size sizeThatFits(Size size) const override;

protected:
    void stateDidChange() override;

private:
    template <class T>
    static T lookup(const std::map<unsigned, T>& table, unsigned state, T none);
    std::map<unsigned, std::string> m_titles;
    std::map<unsigned, Color> m_titleColors;
    std::map<unsigned, std::shared_ptr<Image>> m_images;
    std::map<unsigned, std::shared_ptr<Image>> m_backgrounds;
    std::shared_ptr<ImageView> m_backgroundView;
    std::shared_ptr<ImageView> m_imageView;
    std::shared_ptr<Label> m_titleLabel;
    ContentHorizontalAlignment m_alignment = ContentHorizontalAlignment::Center;
    EdgeInsets m_insets;
};

// The spinning wheel; the large white one is 37 points square.
class ActivityIndicatorView : public View {
public:
    enum class Style { WhiteLarge = 0, White = 1, Gray = 2 };
    explicit ActivityIndicatorView(Style style = Style::WhiteLarge);
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return m_animating; }
    bool hidesWhenStopped() const { return m_hidesWhenStopped; }
    void setHidesWhenStopped(bool on);
    Size sizeThatFits(Size size) const override;
    void drawRect(GraphicsContext& context, const Rect& rect) override;

private:
    Style m_style;
    bool m_animating = false;
    bool m_hidesWhenStopped = true;
};

// A linear gradient over the bounds (the gradient layer): start and end points in unit coordinates.
class GradientView : public View {
public:
    explicit GradientView(Rect frame = {});
    const std::vector<Color>& colors() const { return m_colors; }
    void setColors(std::vector<Color> colors) { m_colors = std::move(colors), markDisplayChanged(); }
    const std::vector<float>& locations() const { return m_locations; }
    void setLocations(std::vector<float> locations) { m_locations = std::move(locations), markDisplayChanged(); }
    Point startPoint{0.5f, 0};
    Point endPoint{0.5f, 1};
    void drawRect(GraphicsContext& context, const Rect& rect) override;

private:
    std::vector<Color> m_colors;
    std::vector<float> m_locations;
};

// A filled and stroked path (the shape layer).
class ShapeView : public View {
public:
    explicit ShapeView(Rect frame = {});
    Path path;
    Color fillColor = Color::black();
    Color strokeColor = Color::clear();
    float lineWidth = 1;
    void drawRect(GraphicsContext& context, const Rect& rect) override;
};

} // namespace platform::ui
