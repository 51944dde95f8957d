#pragma once
// The audio mode's speech bubble: a stretchable picture with its tail on one of eight sides, up to five lines of
// text in its body, popping in with a small bounce and hiding after a few seconds or on a tap (the kit's talk
// bubble's timing and delegate messages, which it shares). Main thread only; the timer runs on the main run loop.

#include <any>
#include <cstdint>
#include <memory>
#include <string>

#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "platform/ui/geometry.h"

namespace platform::ui {
class GraphicsContext;
class Image;
class View;
} // namespace platform::ui

// The delegate hears talkBubbleWasPressed and talkBubbleDidHide with the bubble (an LMTalkBubble& that is this one).
using TalkBubbleDelegate = LMTalkBubbleDelegate;

class TalkBubble : public LMTalkBubble {
public:
    // The side carrying the tail: 0-3 north or south (flipped or not), 4-7 east or west.
    struct OrientationStyle {
        const char* image;
        int leftCap;
        int topCap;
        // How far the label moves from the inset body: right and down positive.
        float shiftX;
        float shiftY;
    };
    // The style of an orientation; null above 7 (no picture, an empty label).
    static const OrientationStyle* styleForOrientation(std::int32_t orientation);

    explicit TalkBubble(platform::ui::Rect frame = {}) : TalkBubble(0, "", 5, frame, {}, {}) {}
    TalkBubble(std::int32_t orientation, const std::string& text, double autoHideInterval, platform::ui::Rect frame,
               std::any userInfo, std::weak_ptr<TalkBubbleDelegate> delegate);
    static std::shared_ptr<TalkBubble> talkBubbleWithOrientationTextAutoHideIntervalFrameUserInfoDelegate(
        std::int32_t orientation, const std::string& text, double autoHideInterval, platform::ui::Rect frame,
        std::any userInfo, std::weak_ptr<TalkBubbleDelegate> delegate) {
        return std::make_shared<TalkBubble>(orientation, text, autoHideInterval, frame, std::move(userInfo),
                                            std::move(delegate));
    }
    // A bubble turned by rotation, added to view and shown animated.
    static std::shared_ptr<TalkBubble> showTalkBubbleOrientationRotationAutoHideIntervalViewFrameUserInfoDelegate(
        const std::string& text, std::int32_t orientation, const platform::ui::AffineTransform& rotation,
        double autoHideInterval, platform::ui::View& view, platform::ui::Rect frame, std::any userInfo,
        std::weak_ptr<TalkBubbleDelegate> delegate);
    // The text in the key window, placed by the device's orientation (the status bar's when the device lies flat
    // or cannot tell), 240 x 150, hidden after 8 s.
    static std::shared_ptr<TalkBubble> showTalkBubble(const std::string& text);
    // Where showTalkBubble puts a bubble for a device orientation (1 portrait, 2 upside down, 3 landscape left,
    // 4 landscape right; anything else as portrait): the bubble's orientation, frame and turn.
    struct Placement {
        std::int32_t orientation;
        platform::ui::Rect frame;
        float angle;
    };
    static Placement placementForDeviceOrientation(int deviceOrientation);
    // The device's orientation as showTalkBubble reads it (0 unknown, 5 and 6 flat); tests and hosts set it.
    static int deviceOrientation();
    static void setDeviceOrientation(int orientation);
    // The status bar's orientation, used while the device lies flat or cannot tell (1 here: portrait only).
    static int statusBarOrientation() { return 1; }

    // A bubble of that size drawn into an opaque picture at the screen's scale.
    static std::shared_ptr<platform::ui::Image> imageForTalkBubbleWithOrientationTextSize(std::int32_t orientation,
                                                                                        const std::string& text,
                                                                                        platform::ui::Size size);

    std::int32_t orientation() const { return m_orientation; }
    // Lays the label out for the side and redraws.
    void setOrientation(std::int32_t orientation);
    std::string description() const { return "TalkBubble " + text(); }

    void drawRect(platform::ui::GraphicsContext& context, const platform::ui::Rect& rect) override;

    static constexpr double kDefaultAutoHideInterval = 5;
    static constexpr double kShowTalkBubbleAutoHideInterval = 8;
    static constexpr float kDefaultWidth = 240;
    static constexpr float kDefaultHeight = 150;

private:
    void doInit();
    void layoutLabel();
    std::int32_t m_orientation = 0;
    std::shared_ptr<platform::ui::Image> m_picture;
};
