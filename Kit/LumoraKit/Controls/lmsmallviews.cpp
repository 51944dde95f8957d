/*
 * Small views that screens are put together from: a ruled background, an overlay and an alert for
 * locked features, captions, a likes text, a container with separately rounded corners, and a
 * title strip. Those with subviews of their own create them in the constructor, take content
 * through setters, and place them in layoutSubviews. The rounded container works differently:
 * drawRect turns its radii into a mask for the content view and remembers what the mask was made
 * for, so repeated drawing does not rebuild it.
 */
#include "Kit/LumoraKit/Controls/lmsmallviews.h"

#include <cstdio>

#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"

using namespace platform::ui;

namespace {
std::string localized(const std::string& key) { return LMLocalizedString(key); }
} // namespace

// ----- LMBackgroundView

LMBackgroundView::LMBackgroundView(Rect frame) : View(frame) { setBackgroundColor(Color::whiteColor()); }

// The line is 2 thick and centred on m_offset, so an offset of 40 covers y 39..41. Its length is
// the width of the rectangle passed in.
void LMBackgroundView::drawRect(GraphicsContext& context, const Rect& rect) {
    context.setStrokeColor(LKColor::themeColour());
    context.setLineWidth(2);
    context.strokeLine({0, m_offset}, {rect.width(), m_offset});
}

// ----- LMBlockFeaturedView

LMBlockFeaturedView::LMBlockFeaturedView(Rect frame) : View(frame) {
    padding = 10;
    setBackgroundColor(Color::white(0, 0.5f));
    m_registerLabel = std::make_shared<Label>();
    m_registerLabel->setBackgroundColor(LKColor::backgroundColour());
    m_registerLabel->setTextColor(LKColor::textColour());
    m_registerLabel->setFont(LKFont::boldFontWithSize(16));
    m_registerLabel->setText(localized("Join to unlock this feature"));
    m_registerLabel->setTextAlignment(TextAlignment::Center);
    m_registerLabel->setLineBreakMode(LineBreakMode::WordWrap);
    m_registerLabel->setNumberOfLines(2);
    m_registerButton = std::make_shared<LKTextIconButton>(2);
    m_registerButton->addTarget(ControlEventTouchUpInside, [this](Control&) { buttonPressed(); });
    addSubview(m_registerLabel);
    addSubview(m_registerButton);
}

// Centres label and button as one block of 50 + p + 40 points. With h = 300 and p = 10 the label
// spans y 100..150 and the button 160..200. The button's ratio is height over width, so 0.25 makes
// it 160 wide.
void LMBlockFeaturedView::layoutSubviews() {
    const float w = bounds().width(), h = bounds().height(), p = padding;
    m_registerLabel->setFrame({p, (h - (p + 90)) / 2, w - 2 * p, 50});
    const float buttonWidth = 40 / m_registerButton->recommendedAspectRatio();
    m_registerButton->setFrame({(w - buttonWidth) / 2, m_registerLabel->frame().maxY() + p, buttonWidth, 40});
}

void LMBlockFeaturedView::buttonPressed() {
    // The delegate is held weakly; once it is gone, a press does nothing.
    if (auto d = delegate.lock())
        d->registerButtonPressedInBlockFeaturedView(*this);
}

// ----- LMBlockFeatureAlertView

std::string LMBlockFeatureAlertView::titleForType(int type) { return type == 0 ? "Change Privacy" : "Share"; }

// Type 0 is titled "Change Privacy" and every other value "Share". titleForType returns the
// untranslated key, which is translated here.
std::shared_ptr<LMBlockFeatureAlertView> LMBlockFeatureAlertView::alertViewWithTypeAndDelegate(int type,
                                                                                           std::weak_ptr<LMAlertViewDelegate> delegate) {
    return std::make_shared<LMBlockFeatureAlertView>(localized(titleForType(type)), localized("Join to unlock this feature"), std::move(delegate),
                                                     localized("Cancel"), std::vector<std::string>{localized("Join")});
}

// ----- LMBreadCrumbView

LMBreadCrumbView::LMBreadCrumbView(std::shared_ptr<Image> image) : LMGradientView(Rect{}) {
    m_nameLabel = std::make_shared<Label>();
    m_nameLabel->setFont(LKFont::fontWithSize(16));
    m_nameLabel->setTextColor(LKColor::themeColour());
    m_nameLabel->setTextAlignment(TextAlignment::Center);
    m_nameLabel->setBackgroundColor(Color::clear());
    m_breadCrumb = std::make_shared<ImageView>(Rect{}, std::move(image));
    addSubview(m_nameLabel);
    addSubview(m_breadCrumb);
}

void LMBreadCrumbView::setTitle(const std::string& title) {
    m_title = title;
    m_nameLabel->setText(title);
}

// The picture starts 7 points above the label's bottom edge, so the two overlap: with a line
// height of 20 the label spans y 7..27 and the picture 20..40. Both are placed from the top,
// whatever the view's height.
void LMBreadCrumbView::layoutSubviews() {
    const float w = bounds().width();
    m_nameLabel->setFrame({0, 7, w, m_nameLabel->font().lineHeight()});
    m_breadCrumb->setFrame({(w - 100) / 2, m_nameLabel->frame().maxY() - 7, 100, 20});
}

// ----- LMChannelByLabel

LMChannelByLabel::LMChannelByLabel(Rect frame) : View(frame) {
    m_byLabel = std::make_shared<Label>();
    m_byLabel->setFont(LKFont::byLabelFont());
    m_byLabel->setTextColor(LKColor::secondaryToolbarColor());
    m_byLabel->setBackgroundColor(Color::clear());
    m_byLabel->setText(localized("by"));
    m_ownerLabel = std::make_shared<Label>();
    m_ownerLabel->setFont(LKFont::detailsCellTitleFont());
    m_ownerLabel->setTextColor(LKColor::secondaryToolbarColor());
    m_ownerLabel->setBackgroundColor(Color::clear());
    addSubview(m_byLabel);
    addSubview(m_ownerLabel);
}

// Without a channel both labels are hidden and the old owner text is left in place unseen. The
// user's own channel shows a translated text instead of the owner's name.
void LMChannelByLabel::setChannel(std::optional<LMChannelByInfo> channel) {
    m_channel = std::move(channel);
    m_byLabel->setHidden(!m_channel);
    m_ownerLabel->setHidden(!m_channel);
    if (m_channel)
        m_ownerLabel->setText(m_channel->isMyChannel ? localized("(by) Me") : m_channel->owner);
    setNeedsLayout();
}

// The gap is one space in the "by" font, so it scales with that font.
float LMChannelByLabel::byOwnerSpacing() const { return m_byLabel->font().sizeOfText(" ").width; }

// Takes the whole offered width and asks for the height of the taller line.
Size LMChannelByLabel::sizeThatFits(Size size) const {
    return {size.width, std::max(m_byLabel->font().lineHeight(), m_ownerLabel->font().lineHeight())};
}

// Both labels stand on the view's bottom edge, so their different fonts line up there: in a height
// of 20, a "by" 12 high starts at y 8 and an owner line of 18 at y 2. The owner gets the rest of
// the width; with w = 200, a "by" of 15 and a space of 4 leave it 181.
void LMChannelByLabel::layoutSubviews() {
    const float w = bounds().width(), h = bounds().height();
    const Size by = m_byLabel->font().sizeOfText(m_byLabel->text());
    m_byLabel->setFrame({0, h - by.height, by.width, by.height});
    const float x = by.width + byOwnerSpacing();
    const float line = m_ownerLabel->font().lineHeight();
    m_ownerLabel->setFrame({x, h - line, w - x, line});
}

// ----- LMLikesLabel

LMLikesLabel::LMLikesLabel(Rect frame) : Label(frame) {
    setBackgroundColor(Color::clear());
    setFont(LKFont::likesLabelFont());
    setTextColor(LKColor::contrastTextColor());
}

void LMLikesLabel::setLikeDetails(std::optional<LMLikeDetailsInfo> details) {
    m_details = details;
    // Missing details and a count of zero look the same: an empty label.
    if (!details || details->numberOfLikes == 0) {
        setText("");
    } else if (details->numberOfLikes == 1) {
        setText(localized("1 like"));
    } else {
        // The format comes from the bundle; only its first %d is filled.
        std::string format = localized("%d likes");
        // Filled in as plain text, without printf, so other percent signs in a translation stay as
        // written and a format lacking %d is shown unchanged. "%d likes" with 5 becomes "5 likes".
        const auto at = format.find("%d");
        if (at != std::string::npos)
            format.replace(at, 2, std::to_string(details->numberOfLikes));
        setText(format);
    }
}

// ----- LMRoundedView

LMRoundedView::LMRoundedView(Rect frame) : View(frame) { setBackgroundColor(LKColor::backgroundColour()); }

// Swaps the content, taking the old view out first; null leaves the container empty. The new view
// fills the bounds and follows later size changes.
void LMRoundedView::setContentView(std::shared_ptr<View> view) {
    if (m_contentView)
        m_contentView->removeFromSuperview();
    m_contentView = std::move(view);
    if (!m_contentView)
        return;
    m_contentView->setFrame(bounds());
    m_contentView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_contentView->setClipsToBounds(true);
    addSubview(m_contentView);
    // No real radii equal -1, so the next drawRect builds a mask for the new view even when
    // rectangle and radii are the same as before.
    m_maskRadii = {-1, -1, -1, -1};
}

void LMRoundedView::setCornerRadius(const Radii& radii) {
    m_radii = radii;
    setNeedsLayout();
    // The mask is made in drawRect, so new radii take effect only through a redraw.
    setNeedsDisplay();
}

// Radii are ordered top left, top right, bottom left, bottom right, while the path runs clockwise;
// that is why index 3 is used before 2. Starting halfway down the left edge keeps the start point
// clear of the corner arcs. Only the size of r counts: the path begins at the origin, as the mask
// image does.
Path LMRoundedView::maskPath(const Rect& r, const Radii& radii) {
    const float w = r.width(), h = r.height();
    Path path;
    path.moveTo({0, h / 2});
    path.addArcToPoint({0, 0}, {w / 2, 0}, radii[0]);
    path.addArcToPoint({w, 0}, {w, h / 2}, radii[1]);
    path.addArcToPoint({w, h}, {w / 2, h}, radii[3]);
    path.addArcToPoint({0, h}, {0, h / 2}, radii[2]);
    path.closeSubpath();
    return path;
}

void LMRoundedView::drawRect(GraphicsContext&, const Rect& rect) {
    if (!m_contentView || (rect == m_maskRect && m_radii == m_maskRadii))
        return; // the mask of this rectangle and these radii is in place
    ImageContext mask(rect.size, false, 1);
    mask.context().setFillColor(Color::whiteColor());
    // Only the area inside the rounded outline is painted; the corners outside it stay untouched
    // in the mask image.
    mask.context().fillPath(maskPath(rect, m_radii));
    m_contentView->setMask(mask.image(), rect);
    m_maskRect = rect;
    m_maskRadii = m_radii;
}

// ----- LMTitleView

LMTitleView::LMTitleView(Rect frame) : View(frame) {
    m_titleLabel = std::make_shared<Label>();
    m_titleLabel->setFont(LKFont::navigationTitleFont());
    m_titleLabel->setBackgroundColor(Color::clear());
    m_titleLabel->setTextColor(LKColor::textColour());
    m_titleLabel->setTextAlignment(TextAlignment::Center);
    // The label is handed to the ticker and only the ticker is added here; m_titleLabel is kept to
    // change the text.
    m_ticker = std::make_shared<LMTickerTapeLabel>(m_titleLabel);
    addSubview(m_ticker);
}

void LMTitleView::setTitle(const std::string& title) {
    m_titleLabel->setText(title);
    // The ticker arranges the label itself, so a new text needs a new layout pass there too.
    m_ticker->setNeedsLayout();
    setNeedsLayout();
}

// The title sits in a strip 28 high, 5 below the top. The ticker's frame is set first because the
// label takes its size from the ticker's bounds, and the ticker is laid out again afterwards to
// work from the resized label.
void LMTitleView::layoutSubviews() {
    m_ticker->setFrame({0, 5, bounds().width(), 28});
    m_titleLabel->setFrame(m_ticker->bounds());
    m_ticker->setNeedsLayout();
}
