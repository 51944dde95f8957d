/*
 * Draws and drives the kit's buttons: picture buttons chosen by a type number, text buttons, a
 * gradient tab and a picture button that fades between states. The typed buttons turn their number
 * into image names and titles once, when the type is set, and leave state changes to the base
 * class. The tab and the fading button pick their own look on a state change, the latter by asking
 * a weakly held delegate for a picture. The close button is its own picture delegate and passes
 * presses on to a second one, so it has to be made through its factory method.
 */
#include "Kit/LumoraKit/Controls/lkbutton.h"

#include <algorithm>
#include <cmath>

#include "Kit/LumoraKit/Controls/graphicsutils.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/window.h"

using namespace platform::ui;

namespace {
// A device that does not answer the idiom question counts as no tablet, so the default and small
// button sizes below come out as 40 and 30 instead of 60 and 50.
bool isTablet() {
    const Device& device = Device::current();
    return device.answersUserInterfaceIdiom() && device.userInterfaceIdiom() == 1;
}
} // namespace

// ----- LKButton

LKButton::LKButton(Rect frame, std::int32_t type, std::weak_ptr<LKButtonDelegate> delegate)
    : Button(frame), m_delegate(std::move(delegate)) {
    // Asks the delegate for custom pictures while the button is still being constructed, so the
    // delegate has to be alive and able to answer by then.
    setLkButtonType(type);
}

std::shared_ptr<LKButton> LKButton::buttonWithFrameButtonType(Rect frame, std::int32_t type) {
    return std::make_shared<LKButton>(frame, type);
}

std::shared_ptr<LKButton> LKButton::buttonWithFrameButtonTypeDelegate(Rect frame, std::int32_t type,
                                                                      std::weak_ptr<LKButtonDelegate> delegate) {
    return std::make_shared<LKButton>(frame, type, std::move(delegate));
}

// The table is indexed by type, with a null at 0 so that type 1 lands on the first name. The range
// check keeps that null from reaching std::string and has to grow with the table. Types 12 and 22
// share a picture: both give "icon_close".
std::string LKButton::imageNameForType(std::int32_t type) {
    static const char* const names[] = {nullptr,
                                        "tracking_home",
                                        "switch_to_visual",
                                        "tracking_torch",
                                        "tracking_help",
                                        "tracking_capture_share",
                                        "tracking_share",
                                        "tracking_like",
                                        "add_nimbo_location",
                                        "icon_help_header",
                                        "icon_take",
                                        "icon_back",
                                        "icon_close",
                                        "icon_filter",
                                        "icon_map_search",
                                        "icon_forward",
                                        "icon_nextarrow_create",
                                        "icon_rotate",
                                        "icon_move",
                                        "icon_add",
                                        "icon_mynimbos_add",
                                        "icon_mynimbos_edit",
                                        "icon_close"};
    return type >= 1 && type <= 22 ? names[type] : std::string();
}

// Pictures come either from the delegate or from the named resources, never mixed: the delegate's
// normal picture decides which. Without one, the other two states are not asked for and the lookup
// by name takes over.
void LKButton::setLkButtonType(std::int32_t type) {
    m_type = type;
    // Only these types may be given custom pictures. Type 22 looks like type 12 by default but is
    // in this list, while 12 always uses the named resource.
    const bool customisable = type == 1 || type == 3 || type == 4 || type == 5 || type == 6 || type == 7 || type == 22;
    if (customisable) {
        if (auto delegate = m_delegate.lock()) {
            if (auto normal = delegate->lkButtonCustomImageForButtonState(type, ControlStateNormal)) {
                setImage(normal, ControlStateNormal);
                auto highlighted = delegate->lkButtonCustomImageForButtonState(type, ControlStateHighlighted);
                auto selected = delegate->lkButtonCustomImageForButtonState(type, ControlStateSelected);
                setImage(highlighted ? highlighted : normal, ControlStateHighlighted);
                if (selected)
                    setImage(selected, ControlStateSelected);
                else
                    setImage(normal, ControlStateHighlighted);
                return;
            }
        }
    }
    const std::string name = imageNameForType(type);
    setImage(LMResourceManager::imageNamed(name), ControlStateNormal);
    // The name's variants are optional: one that is not found leaves that state untouched rather
    // than setting a null picture.
    if (auto highlighted = LMResourceManager::imageNamed(name + "_highlighted"))
        setImage(highlighted, ControlStateHighlighted);
    if (auto selected = LMResourceManager::imageNamed(name + "_selected"))
        setImage(selected, ControlStateSelected);
}

float LKButton::defaultButtonSize() { return isTablet() ? 60 : 40; }
float LKButton::smallButtonSize() { return isTablet() ? 50 : 30; }

// The ratio is height over width, so a picture 60 wide and 40 high gives about 0.67; divide a
// height by it to get the width. No picture, or one of zero width, counts as square, which also
// avoids dividing by zero.
float LKButton::recommendedAspectRatio() const {
    auto image = imageForState(ControlStateNormal);
    return image && image->size().width > 0 ? image->size().height / image->size().width : 1;
}

// ----- LKTextButton

LKTextButton::LKTextButton(Rect frame) : Button(frame) {
    setBackgroundColor(LKColor::themeColour());
    setTitleColor(LKColor::textColour(), ControlStateNormal);
    setTitleColor(LKColor::highlightedTextColor(), ControlStateHighlighted);
    setCornerRadius(LKConfig2::buttonCornerRadius());
}

// ----- LKTextIconButton

LKTextIconButton::LKTextIconButton(std::int32_t type) : Button(Rect{}) {
    // Comes first because it sets the background picture, and the width at the end of this
    // constructor is worked out from that picture's proportions.
    setType(type);
    setContentHorizontalAlignment(ContentHorizontalAlignment::Left);
    titleLabel()->setFont(LKFont::buttonTitleFont(fontSize()));
    setTitleColor(LKColor::textColour(), ControlStateNormal);
    // The correction is computed from the title label's font, so the font has to be set before
    // this line.
    setContentEdgeInsets({LKFont::textIconButtonYCorrectionForFont(titleLabel()->font()), 10, 0, 0});
    const float height = defaultButtonHeight();
    // Keeps the background undistorted: with a picture 120 by 40 the ratio is 1/3, so a height of
    // 30 gives a width of 90.
    setFrame({0, 0, height / recommendedAspectRatio(), height});
}

// The selected flag changes the text for types 5 and 6 only. These are also the lookup keys that
// setType hands to LMLocalizedString, so a changed wording here changes the key. Type 0 and
// unlisted numbers read "More".
std::string LKTextIconButton::textForTypeAndSelected(std::int32_t type, bool selected) {
    switch (type) {
    case 1:
        return "Log Out";
    case 2:
        return "Join";
    case 3:
        return "Finish";
    case 4:
        return "Select";
    case 5:
        return selected ? "Following" : "Follow";
    case 6:
        return selected ? "Liked!" : "Like";
    case 7:
        return "Share";
    case 8:
        return "Private";
    case 9:
        return "Public";
    case 10:
        return "Delete";
    case 11:
        return "Move";
    case 12:
        return "Password";
    default:
        return "More";
    }
}

// Several types share a background: 0, 2, 3 and 4 have one, 10 and 11 another. Types 1 and 12 have
// no case of their own and take the default.
std::string LKTextIconButton::imageNameForType(std::int32_t type) {
    switch (type) {
    case 0:
    case 2:
    case 3:
    case 4:
        return "button_background_more";
    case 5:
        return "button_background_follow";
    case 6:
        return "button_background_like";
    case 7:
        return "button_background_share";
    case 8:
        return "button_background_private";
    case 9:
        return "button_background_public";
    case 10:
    case 11:
        return "button_background_mynimbos_more";
    default:
        return "button_background_logout";
    }
}

float LKTextIconButton::fontSizeForType(std::int32_t type) {
    return type == 1 || type == 2 || type == 3 || type == 12 ? 16 : 13;
}

void LKTextIconButton::setType(std::int32_t type) {
    m_type = type;
    setTitle(LMLocalizedString(textForTypeAndSelected(type, false)), ControlStateNormal);
    // Just these two types have a second wording. It is set for the combined state as well, so
    // that a selected button keeps reading "Following" or "Liked!" while it is pressed.
    if (type == 5 || type == 6) {
        const std::string selected = LMLocalizedString(textForTypeAndSelected(type, true));
        setTitle(selected, ControlStateSelected);
        setTitle(selected, ControlStateSelected | ControlStateHighlighted);
    }
    const std::string name = imageNameForType(type);
    setBackgroundImage(LMResourceManager::imageNamed(name), ControlStateNormal);
    const std::pair<const char*, unsigned> variants[] = {{"_highlighted", ControlStateHighlighted},
                                                         {"_selected", ControlStateSelected},
                                                         {"_selected_highlighted", ControlStateSelected | ControlStateHighlighted}};
    // Only variants that exist are set. The combined state has a picture of its own, looked up as
    // the name plus "_selected_highlighted".
    for (const auto& [suffix, state] : variants)
        if (auto image = LMResourceManager::imageNamed(name + suffix))
            setBackgroundImage(image, state);
}

float LKTextIconButton::recommendedAspectRatio() const {
    auto image = backgroundImageForState(ControlStateNormal);
    return image && image->size().width > 0 ? image->size().height / image->size().width : 1;
}

// ----- LKWTabButton

LKWTabButton::LKWTabButton(Rect frame) : Control(frame) {
    // This gradient stays in place for the button's whole life. The selected one is only created
    // here; setPropertiesForState puts it in and takes it out.
    m_unselectedGradient = std::make_shared<GradientView>(bounds());
    m_unselectedGradient->setColors({LKColor::segmentedControlGradientTopColor(), LKColor::segmentedControlGradientBottomColor()});
    m_unselectedGradient->setUserInteractionEnabled(false);
    m_selectedGradient = std::make_shared<GradientView>(bounds());
    m_selectedGradient->setColors(
        {LKColor::filterSegmentedControlSelectedGradientTopColor(), LKColor::filterSegmentedControlSelectedGradientBottomColor()});
    m_selectedGradient->setUserInteractionEnabled(false);
    // Cuts the gradients to the rounded corners, and also cuts the background picture, which
    // layoutSubviews may make wider than the tab.
    setClipsToBounds(true);
    addSubview(m_unselectedGradient);
    setCornerRadius(LKConfig2::cornerRadius());

    m_backgroundImageView = std::make_shared<ImageView>();
    m_backgroundImageView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    addSubview(m_backgroundImageView);

    m_titleLabel = std::make_shared<Label>();
    m_titleLabel->setFont(Font::boldSystemFontOfSize(11));
    const float line = m_titleLabel->font().lineHeight();
    // Places the title 7 points above the bottom edge: in a tab 50 high with a line of 14 it
    // starts at 29 and ends at 43. The flexible top margin keeps that distance when the height
    // changes.
    m_titleLabel->setFrame({0, frame.height() - line - 7, frame.width(), line});
    m_titleLabel->setAutoresizingMask(FlexibleWidth | FlexibleTopMargin);
    m_titleLabel->setTextAlignment(TextAlignment::Center);
    addSubview(m_titleLabel);
    // Runs last because it touches both gradients, the picture view and the label, which all have
    // to exist by now.
    setPropertiesForState();
}

void LKWTabButton::setSelected(bool on) {
    Control::setSelected(on);
    setPropertiesForState();
}

void LKWTabButton::setHighlighted(bool on) {
    Control::setHighlighted(on);
    setPropertiesForState();
}

// Selected wins over highlighted, so pressing a selected tab does not change its look. The
// pictures and colours are plain fields read here, so a value assigned later shows only after the
// next state change or call of this method.
void LKWTabButton::setPropertiesForState() {
    if (isSelected()) {
        m_selectedGradient->removeFromSuperview();
        // Goes directly above the unselected gradient, and so below the picture and the title,
        // which were added after it. Adding it on top would cover both.
        insertSubviewAbove(m_selectedGradient, m_unselectedGradient.get());
        m_backgroundImageView->setImage(selectedBackgroundImage);
        m_titleLabel->setTextColor(selectedTitleLabelColour);
    } else {
        m_selectedGradient->removeFromSuperview();
        m_backgroundImageView->setImage(isHighlighted() ? highlightedBackgroundImage : normalBackgroundImage);
        m_titleLabel->setTextColor(normalTitleLabelColour);
    }
    // The pictures of the states may differ in proportions, and the picture view's width follows
    // from them, so a new picture needs a new layout.
    setNeedsLayout();
}

void LKWTabButton::layoutSubviews() {
    const Rect b = bounds();
    // Has to make the same choice as setPropertiesForState, or the frame would be computed from a
    // picture other than the one shown.
    const auto& image = isSelected() ? selectedBackgroundImage : isHighlighted() ? highlightedBackgroundImage : normalBackgroundImage;
    if (image && image->size().height > 0) {
        // Fills the height and keeps the proportions, centred: a picture 320 by 100 in a tab 100
        // wide and 50 high becomes 160 wide and starts at -30, so 30 points are cut off on each
        // side.
        const float width = b.height() * image->size().width / image->size().height;
        m_backgroundImageView->setFrame({(b.width() - width) / 2, 0, width, b.height()});
    }
    m_unselectedGradient->setFrame(b);
    // The selected gradient is sized even while it is out of the view tree, so it already fits
    // when it is put in.
    m_selectedGradient->setFrame(b);
}

// ----- QXImageButton

QXImageButton::QXImageButton(Rect frame, std::weak_ptr<QXImageButtonDelegate> delegate)
    : Control(frame), m_delegate(std::move(delegate)) {
    doInit();
}

void QXImageButton::doInit() {
    setBackgroundColor(Color::clear());
    accessibilityTraits = "button";
    setExclusiveTouch(true);
    // Leaves the first picture to the first layout. The constructor is too early for it, since a
    // delegate may be set only afterwards, as the close button's is.
    m_setup = false;
    m_useTouchUpOutside = false;
}

// State changes with a change of picture come together here. The state is set even when there is
// no delegate or it has no picture; the old picture then simply stays.
void QXImageButton::setHighlightedEnabledAnimated(bool highlighted, bool enabled, bool animated) {
    // The qualified calls go straight to the base class and not through an override. Both come
    // before the delegate is asked, because state() has to give the new state.
    Control::setEnabled(enabled);
    Control::setHighlighted(highlighted);
    auto delegate = m_delegate.lock();
    if (!delegate)
        return;
    auto image = delegate->imageButtonImageForState(*this, state());
    if (!image)
        return;
    if (animated) {
        // The old picture has to be taken before setContents replaces it. If there was none,
        // drawRect finds nothing to fade and the new one shows at once.
        m_fadingFrom = contents();
        m_fadeBegin = platform::Clock::currentTime();
        keepRedrawingUntil(m_fadeBegin + kCrossFadeDuration);
    } else {
        // Drops a fade still under way; otherwise its old picture would go on being drawn over the
        // new one.
        m_fadingFrom.reset();
    }
    setContents(image);
}

void QXImageButton::setSelectedAnimated(bool selected, bool animated) {
    // Set first, so that the picture asked for in the next call is the one for the new selection.
    Control::setSelected(selected);
    setHighlightedEnabledAnimated(isHighlighted(), isEnabled(), animated);
}

// Works through the alpha alone and does not set the view's hidden flag.
void QXImageButton::setHiddenAnimated(bool hidden, bool animated) {
    const float target = hidden ? 0 : 1;
    if (animated)
        View::animate(0.2, 0, AnimationCurve::EaseInOut, [&] { setAlpha(target); });
    else
        setAlpha(target);
}

void QXImageButton::layoutSubviews() {
    if (!m_setup) {
        setHighlightedEnabledAnimated(false, true, false);
        m_setup = true;
    }
}

void QXImageButton::drawRect(GraphicsContext& context, const Rect& rect) {
    // The cross-fade: the old picture over the new one, fading out.
    if (!m_fadingFrom)
        return;
    // Runs from 0 to 1 over the fade. A quarter of the way through, the old picture is drawn at
    // 0.75 opacity; at the end it is released.
    const double progress = (platform::Clock::currentTime() - m_fadeBegin) / kCrossFadeDuration;
    if (progress >= 1) {
        m_fadingFrom.reset();
        return;
    }
    // The lower bound keeps the opacity from going above 1 should the clock read earlier than the
    // start of the fade.
    context.drawImage(*m_fadingFrom, rect, static_cast<float>(1 - std::max(0.0, progress)));
}

// Puts the tracking notice on the run loop instead of calling the delegate from within the touch
// handling. Only weak references are captured, so a waiting notice keeps neither side alive and is
// dropped if either has gone.
void QXImageButton::tellDelegateLater(bool started) {
    std::weak_ptr<View> weakSelf = weak_from_this();
    auto weakDelegate = m_delegate;
    platform::RunLoop::current()->performAfterDelay(0, [weakSelf, weakDelegate, started] {
        auto self = std::static_pointer_cast<QXImageButton>(weakSelf.lock());
        auto delegate = weakDelegate.lock();
        if (!self || !delegate)
            return;
        if (started)
            delegate->imageButtonStartedTracking(*self);
        else
            delegate->imageButtonFinishedTracking(*self);
    });
}

void QXImageButton::touchesBegan(const Touch&) {
    setHighlightedAnimated(true, true);
    tellDelegateLater(true);
}

// The finish notice is queued while the press goes out directly, so a delegate hears
// imageButtonWasPressed before imageButtonFinishedTracking. A finger lifted outside the button
// counts as a press only when m_useTouchUpOutside is set.
void QXImageButton::touchesEnded(const Touch& touch) {
    setHighlightedAnimated(false, true);
    tellDelegateLater(false);
    if (pointInside(touch.locationInView(*this)) || m_useTouchUpOutside)
        touchUpInside();
}

// Ends the highlight and the tracking like a normal end, but never reports a press.
void QXImageButton::touchesCancelled(const Touch&) {
    setHighlightedAnimated(false, true);
    tellDelegateLater(false);
}

void QXImageButton::touchUpInside() {
    if (auto delegate = m_delegate.lock())
        delegate->imageButtonWasPressed(*this);
}

// ----- LMCloseImageButton

std::shared_ptr<LMCloseImageButton> LMCloseImageButton::closeImageButtonWithFrame(Rect frame) {
    // The button can become its own delegate only once a shared pointer owns it, which is why this
    // is not done in the constructor. The base class holds the delegate weakly, so the button does
    // not keep itself alive.
    auto button = std::make_shared<LMCloseImageButton>(frame);
    button->setDelegate(std::static_pointer_cast<QXImageButtonDelegate>(button));
    return button;
}

LMCloseImageButton::LMCloseImageButton(Rect frame) : QXImageButton(frame, {}) {
    accessibilityLabel = "Cancel";
    accessibilityTraits = "button";
}

void LMCloseImageButton::imageButtonWasPressed(QXImageButton&) {
    if (auto delegate = closeDelegate.lock())
        delegate->closeImageButtonPressed(*this);
}

// Each picture is drawn when first needed and then kept, at the size the bounds had at that
// moment. Empty bounds give null, which is not kept, so the next request tries again. Every state
// without the highlighted bit gets the normal picture.
std::shared_ptr<Image> LMCloseImageButton::imageButtonImageForState(QXImageButton&, unsigned state) {
    if (state & ControlStateHighlighted) {
        if (!imgPressed)
            imgPressed = createCloseButtonImage(true);
        return imgPressed;
    }
    if (!imgNormal)
        imgNormal = createCloseButtonImage(false);
    return imgNormal;
}

std::shared_ptr<Image> LMCloseImageButton::createCloseButtonImage(bool pressed) {
    const Rect b = bounds();
    if (b.isEmpty())
        return nullptr;
    ImageContext image(b.size, false, Screen::main().scale());
    GraphicsContext& g = image.context();
    // The circle inscribed in the (square) bounds.
    Path ellipse;
    // A full turn, with half the shorter side as radius, so the circle stays inside bounds that
    // are not square.
    ellipse.addArc({b.midX(), b.midY()}, std::min(b.width(), b.height()) / 2, 0, 6.2831853f, false);
    ellipse.closeSubpath();
    const Color light = Color::white(200 / 255.0f), middle = Color::white(128 / 255.0f), dark = Color::white(64 / 255.0f);
    g.save();
    // The clip holds only for the fill. It is undone before the outline is stroked, since half of
    // that 2 point line lies outside the circle and would be cut away.
    g.clipToPath(ellipse);
    if (pressed) {
        // Runs from the bottom up: light at the lower edge, reaching the middle grey after 30% of
        // the height, which is 9 points in a button 30 high.
        g.drawLinearGradient({light, middle}, {0, 0.3f}, {b.midX(), b.maxY()}, {b.midX(), b.minY()});
    } else {
        // Extended before its start: below the start the first colour goes on.
        g.setFillColor(middle);
        g.fillRect(b);
        // Starts at 92% of the height and runs to the top. With a height of 100 from 0, the grey
        // begins to lighten at about y = 90, is lightest at about 55 and is back to the middle
        // grey at 0.
        g.drawLinearGradient({middle, middle, light, middle}, {0, 0.02f, 0.4f, 1},
                             {b.midX(), b.minY() + 0.92f * b.height()}, {b.midX(), b.minY()});
    }
    g.restore();
    g.setStrokeColor(dark);
    g.setLineWidth(2);
    g.strokePath(ellipse);
    // The cross sits 6 points in from each edge, so a button of 30 by 30 leaves it a square of 18.
    const Path cross = GraphicsUtils::getXPath(b.insetBy(6, 6), &g);
    g.setFillColor(pressed ? Color::whiteColor() : Color::white(225 / 255.0f));
    g.fillPath(cross);
    g.setStrokeColor(dark);
    g.setLineWidth(1);
    g.strokePath(cross);
    return image.image();
}
