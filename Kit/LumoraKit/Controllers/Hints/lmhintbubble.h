#pragma once

// Hint bubbles: white speech bubbles with a pointer that stand beside a control. The full bubble shows a title and
// a text (plain, or a small HTML page sized to its body once loaded); the disclosure bubble shows the title and a
// forward arrow. A definition says what both bubbles of one hint show and where they point. Main thread only.

#include <any>
#include <array>
#include <memory>
#include <string>

#include "platform/ui/controls.h"

namespace platform::ui {
class WebView;
class Window;
}

class LMHintBubble;

class LMHintBubbleDelegate {
public:
    virtual ~LMHintBubbleDelegate() = default;
    // After the bubble has left the screen.
    virtual void hintBubbleDidDismiss(LMHintBubble&) {}
};

class LMHintBubble : public platform::ui::View {
public:
    // Pointer sides and positions along them.
    enum Direction { kNone = 0, kLeft = 1, kBottom = 2, kRight = 3, kTop = 4 };
    static constexpr float kPointerLength = 15;
    static constexpr float kPointerHalfBase = 10;
    static constexpr float kPointerInset = 20; // the pointer's distance from the end of its side
    static constexpr float kMargin = 10;
    static constexpr float kMinimumContent = 20;

    LMHintBubble(int orientation, std::shared_ptr<platform::ui::View> contentView, std::any userInfo,
                 std::weak_ptr<LMHintBubbleDelegate> delegate);
    // The content made from a title and a text ("<html>" at its start makes it a page) for a bubble of width.
    LMHintBubble(int orientation, const std::string& title, const std::string& text, float width, std::any userInfo,
                 std::weak_ptr<LMHintBubbleDelegate> delegate);
    ~LMHintBubble() override;
    static std::shared_ptr<LMHintBubble> hintBubbleWithOrientationTitleTextWidthUserInfoDelegate(
        int orientation, const std::string& title, const std::string& text, float width, std::any userInfo = {},
        std::weak_ptr<LMHintBubbleDelegate> delegate = {});

    static std::shared_ptr<platform::ui::Label> labelWithTextForBubbleWidthIsTitle(const std::string& text, float width,
                                                                                  bool isTitle);
    static platform::ui::Font hintBubbleTitleFont();

    int orientation() const { return m_orientation; }
    const std::shared_ptr<platform::ui::View>& contentView() const { return m_contentView; }
    const std::any& userInfo() const { return m_userInfo; }
    const std::weak_ptr<LMHintBubbleDelegate>& delegate() const { return m_delegate; }
    void setDelegate(std::weak_ptr<LMHintBubbleDelegate> delegate) { m_delegate = std::move(delegate); }
    bool showBorder() const { return m_showBorder; }
    void setShowBorder(bool on) { m_showBorder = on, setNeedsDisplay(); }
    bool isShowing() const { return m_showing; }
    const std::shared_ptr<platform::ui::WebView>& webView() const { return m_webView; }
    float bubbleCornerRadius() const { return m_bubbleCornerRadius; }
    // Whether the page of an HTML body has been loaded and measured.
    bool isBodySized() const { return m_bodySized; }

    // Puts the bubble's anchor (the pointer's tip) at point of view, on top of view's window, and pops it in.
    void showAtPointInView(platform::ui::Point point, const platform::ui::View* view);
    void show(bool animated);
    void dismiss(bool animated);
    // The window a view is in (a window is its own), or null.
    static platform::ui::Window* windowOf(const platform::ui::View* view);
    void setupFrameAndTransform();
    // 1 left, 2 bottom, 3 right, 4 top, 0 none; an orientation outside 0-12 has none of either.
    int primaryDirection() const { return primaryDirectionOf(m_orientation); }
    int secondaryDirection() const { return secondaryDirectionOf(m_orientation); }
    static int primaryDirectionOf(int orientation);
    static int secondaryDirectionOf(int orientation);

    // The sixteen points of the outline in a rectangle (the bounds, inset when bordered), the pointer's moved.
    static std::array<platform::ui::Point, 16> outlinePoints(const platform::ui::Rect& rect, int orientation);
    // Where the pointer's tip is in the bounds (the centre without a pointer).
    platform::ui::Point pointerTip() const;

    void drawRect(platform::ui::GraphicsContext& context, const platform::ui::Rect& rect) override;

protected:
    // Subclasses build their content before set-up.
    struct NoContent {};
    LMHintBubble(NoContent, int orientation, std::any userInfo, std::weak_ptr<LMHintBubbleDelegate> delegate);
    void setContentView(std::shared_ptr<platform::ui::View> content);
    void doInit();
    static std::shared_ptr<platform::ui::Label> makeLabel(const std::string& text, float width,
                                                          const platform::ui::Font& font);
    void didMoveToWindow() override;

private:
    void webViewDidFinishLoad();
    void measureBody();
    // The body's size from its scripts, taken by the web view and the bubble.
    void readBodySize();

    int m_orientation = 0;
    std::shared_ptr<platform::ui::View> m_contentView;
    std::any m_userInfo;
    std::weak_ptr<LMHintBubbleDelegate> m_delegate;
    bool m_showBorder = false;
    bool m_showing = false;
    std::shared_ptr<platform::ui::WebView> m_webView;
    float m_bubbleCornerRadius = 0;
    platform::ui::AffineTransform m_restTransform; // T: the pointer's tip on the anchor
    bool m_measurePending = false;
    bool m_bodySized = false;
};

class LMHintDisclosureBubble : public LMHintBubble {
public:
    static constexpr float kArrowSize = 30;
    LMHintDisclosureBubble(int orientation, const std::string& title, float width, std::any userInfo = {},
                           std::weak_ptr<LMHintBubbleDelegate> delegate = {});
    static std::shared_ptr<LMHintDisclosureBubble> disclosureBubbleWithOrientationTitleWidthUserInfoDelegate(
        int orientation, const std::string& title, float width, std::any userInfo = {},
        std::weak_ptr<LMHintBubbleDelegate> delegate = {});
    static platform::ui::Font hintBubbleTitleFont();
    static std::shared_ptr<platform::ui::Label> labelWithTextForBubbleWidthIsTitle(const std::string& text, float width,
                                                                                  bool isTitle);
};

// One hint: what its two bubbles show and where they point. Held by shared pointer; its identity keys the
// manager's bubbles.
class LMHintBubbleDef {
public:
    LMHintBubbleDef(float width, float disclosureWidth, std::string title, std::string text,
                    std::shared_ptr<platform::ui::View> targetView, platform::ui::Point targetPoint, int orientation,
                    int disclosureOrientation);
    virtual ~LMHintBubbleDef() = default;
    static std::shared_ptr<LMHintBubbleDef> bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientationDisclosureOrientation(
        float width, float disclosureWidth, const std::string& title, const std::string& text,
        std::shared_ptr<platform::ui::View> targetView, platform::ui::Point targetPoint, int orientation,
        int disclosureOrientation);
    static std::shared_ptr<LMHintBubbleDef> bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
        float width, float disclosureWidth, const std::string& title, const std::string& text,
        std::shared_ptr<platform::ui::View> targetView, platform::ui::Point targetPoint, int orientation);

    float bubbleWidth = 0;
    float disclosureWidth = 0;
    std::string bubbleTitle;
    std::string bubbleText;
    std::shared_ptr<platform::ui::View> targetView;
    platform::ui::Point targetPoint;
    int bubbleOrientation = 0;
    int disclosureBubbleOrientation = 0;
};
