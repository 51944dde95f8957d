/*
 * Turns an orientation number into a picture, stretch caps and label shift through one table, and
 * uses that for both layout and drawing. Construction and setOrientation run layoutLabel, which
 * caches the picture and frames the label; drawRect later stretches the cached picture over the
 * bounds. showTalkBubble maps the device orientation to a placement, then builds, turns, attaches
 * and shows the bubble in that order. The device orientation is one value shared by the whole
 * process.
 */
#include "Kit/LumoraKit/Controllers/TV/talkbubble.h"

#include <atomic>
#include <cmath>

#include "Kit/LumoraKit/Controls/graphicsutils.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/ui/graphics.h"
#include "platform/ui/window.h"

using namespace platform::ui;

namespace {

// Indexed directly by orientation, so the order of the rows matters: layoutLabel treats rows 4 and
// up as the east and west sides.
const TalkBubble::OrientationStyle kStyles[] = {
    {"talkbubble_north_flipped.png", 42, 47, 0, 5},
    {"talkbubble_north.png", 45, 42, 0, 5},
    {"talkbubble_south_flipped.png", 42, 30, 0, -10},
    {"talkbubble_south.png", 45, 30, 0, -10},
    {"talkbubble_east.png", 17, 34, -7, 0},
    {"talkbubble_east_flipped.png", 17, 30, -7, 0},
    {"talkbubble_west.png", 31, 34, 7, 0},
    {"talkbubble_west_flipped.png", 31, 30, 7, 0},
};

// Stays 0 until a host sets it, and showTalkBubble then falls back to the status bar's
// orientation.
std::atomic<int> g_deviceOrientation{0};

} // namespace

const TalkBubble::OrientationStyle* TalkBubble::styleForOrientation(std::int32_t orientation) {
    if (orientation < 0 || orientation > 7)
        return nullptr;
    return &kStyles[orientation];
}

TalkBubble::TalkBubble(std::int32_t orientation, const std::string& text, double interval, Rect frame, std::any info,
                       std::weak_ptr<TalkBubbleDelegate> delegate)
    : LMTalkBubble(frame) {
    // Set before doInit, whose layoutLabel call picks the picture and label frame from it.
    m_orientation = orientation;
    doInit();
    setText(text);
    // Must follow doInit, which resets the interval to the default of 5 s; set earlier, the
    // caller's value would be lost.
    autoHideInterval = interval;
    userInfo = std::move(info);
    this->delegate = std::move(delegate);
}

void TalkBubble::doInit() {
    // The kit's bubble gives the timing, the tap and the label; this one draws its own picture for its side.
    bubbleImageView()->setHidden(true);
    setBackgroundColor(Color::clear());
    setAutoresizingMask(AutoresizingNone);
    setClipsToBounds(false);
    const auto& text = label();
    text->setFont(LMFont::appFontWithSizeBold(18, false));
    text->setTextColor(Color::black());
    text->setBackgroundColor(Color::clear());
    text->setNumberOfLines(5);
    text->setTextAlignment(TextAlignment::Center);
    layoutLabel();
    autoHideInterval = kDefaultAutoHideInterval;
}

void TalkBubble::layoutLabel() {
    const OrientationStyle* style = styleForOrientation(m_orientation);
    m_picture = style ? LMResourceManager::imageNamed(style->image) : nullptr;
    if (!style) {
        label()->setFrame({});
        return;
    }
    // The side tails take room from the width, so the inset there is 22 instead of 15. For
    // orientation 6 at 240 x 150, x is 0 + 22 + 7 = 29 and the width is 240 - 44 = 196.
    const bool sideways = m_orientation >= 4;
    const Rect b = bounds();
    const float dx = sideways ? 22 : 15, dy = 15;
    // The clamps keep a bubble smaller than its insets, such as one with an empty frame, from
    // giving the label a negative size.
    label()->setFrame({b.x() + dx + style->shiftX, b.y() + dy + style->shiftY, std::max(0.0f, b.width() - 2 * dx),
                       std::max(0.0f, b.height() - 2 * dy)});
}

void TalkBubble::setOrientation(std::int32_t orientation) {
    m_orientation = orientation;
    layoutLabel();
    setNeedsDisplay();
}

void TalkBubble::drawRect(GraphicsContext& context, const Rect&) {
    const OrientationStyle* style = styleForOrientation(m_orientation);
    // The picture is checked apart from the style because a valid orientation may still have found
    // no image; then only the label shows.
    if (style && m_picture)
        GraphicsUtils::drawStretchableImage(context, *m_picture, bounds(), style->leftCap, style->topCap);
}

std::shared_ptr<TalkBubble> TalkBubble::showTalkBubbleOrientationRotationAutoHideIntervalViewFrameUserInfoDelegate(
    const std::string& text, std::int32_t orientation, const AffineTransform& rotation, double interval, View& view,
    Rect frame, std::any info, std::weak_ptr<TalkBubbleDelegate> delegate) {
    auto bubble = talkBubbleWithOrientationTextAutoHideIntervalFrameUserInfoDelegate(orientation, text, interval, frame,
                                                                                     std::move(info), std::move(delegate));
    // Turned after construction, so the frame passed in describes the bubble before the turn, and
    // before show, so it grows in already turned.
    bubble->setTransform(rotation);
    view.addSubview(bubble);
    bubble->show(true);
    return bubble;
}

int TalkBubble::deviceOrientation() { return g_deviceOrientation.load(); }

void TalkBubble::setDeviceOrientation(int orientation) { g_deviceOrientation.store(orientation); }

TalkBubble::Placement TalkBubble::placementForDeviceOrientation(int orientation) {
    const float h = Screen::main().applicationFrame().height();
    switch (orientation) {
    case 2:
        return {1, {20, h - kDefaultHeight, kDefaultWidth, kDefaultHeight}, static_cast<float>(M_PI)};
    case 3:
        // A quarter turn about the centre swaps the sides. With h = 548 the frame is (-45, 333,
        // 240, 150), centred at (75, 408); turned, it covers x 0 to 150 and y 288 to 528, flush
        // with the left edge and 20 above the bottom. The turn brings the tail to the left, as in
        // case 4.
        return {2, {-45, h - 215, kDefaultWidth, kDefaultHeight}, static_cast<float>(M_PI / 2)};
    case 4:
        return {1, {-45, h - 215, kDefaultWidth, kDefaultHeight}, static_cast<float>(-M_PI / 2)};
    default:
        return {3, {20, h - kDefaultHeight, kDefaultWidth, kDefaultHeight}, 0};
    }
}

std::shared_ptr<TalkBubble> TalkBubble::showTalkBubble(const std::string& text) {
    int orientation = deviceOrientation();
    // Lying flat or unknown: the status bar's orientation (portrait is the only one here).
    if (orientation < 1 || orientation > 4)
        orientation = statusBarOrientation();
    const Placement placement = placementForDeviceOrientation(orientation);
    const AffineTransform rotation =
        placement.angle == 0 ? AffineTransform() : AffineTransform::rotation(placement.angle);
    Window* key = Window::keyWindow();
    if (!key) {
        // Nowhere to show it: the bubble is made and goes with its owner.
        auto bubble = talkBubbleWithOrientationTextAutoHideIntervalFrameUserInfoDelegate(
            placement.orientation, text, kShowTalkBubbleAutoHideInterval, placement.frame, {}, {});
        bubble->setTransform(rotation);
        return bubble;
    }
    return showTalkBubbleOrientationRotationAutoHideIntervalViewFrameUserInfoDelegate(
        text, placement.orientation, rotation, kShowTalkBubbleAutoHideInterval, *key, placement.frame, {}, {});
}

std::shared_ptr<Image> TalkBubble::imageForTalkBubbleWithOrientationTextSize(std::int32_t orientation,
                                                                           const std::string& text, Size size) {
    // The frame starts at the origin to match the context, and the bubble is rendered without
    // being shown or joining a window.
    auto bubble = std::make_shared<TalkBubble>(orientation, text, 0, Rect{0, 0, size.width, size.height},
                                               std::any{}, std::weak_ptr<TalkBubbleDelegate>{});
    ImageContext context(size, true, Screen::main().scale());
    bubble->renderInContext(context.context());
    return context.image();
}
