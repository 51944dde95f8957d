/*
 * Lays out a grid of equally sized items in a collection view and provides the cells and labels
 * that go with it. The layout counts lines, derives the item size from the usable width, and
 * caches a frame per item; content size and lookups read those results until invalidateLayout()
 * clears them. The base cell stacks a picture, a name strip and a delete button, and its two
 * subclasses fill it from a channel or an overlay. Separate label classes fit a frame to its text
 * and word a count with an optional distance.
 */
#include "Kit/LumoraKit/Controls/lmgridview.h"

#include <cmath>
#include <cstdio>

#include "Kit/LumoraKit/Controls/darkener.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/ui/window.h"

using namespace platform::ui;

// ----- LMGridViewFlowLayout

LMGridViewFlowLayout::LMGridViewFlowLayout() {
    const Device& device = Device::current();
    // The idiom is asked for only if the device answers that question; otherwise the grid has 3
    // items per line.
    lineItemCount = device.answersUserInterfaceIdiom() && device.userInterfaceIdiom() == 1 ? 5 : 3;
}

float LMGridViewFlowLayout::constrainedCollectionViewDimension() const {
    const CollectionView* view = collectionView();
    if (!view)
        return 0;
    // Only the side insets count: a width of 320 with insets of 4 on both sides leaves 312.
    return view->bounds().width() - view->contentInset().left - view->contentInset().right;
}

void LMGridViewFlowLayout::calculateNumberOfLines() {
    std::size_t items = 0;
    if (const CollectionView* view = collectionView())
        for (int s = 0; s < view->numberOfSections(); ++s)
            items += static_cast<std::size_t>(view->numberOfItemsInSection(s));
    // At least 1, since a lineItemCount of 0 would divide by zero. The division below rounds up: 7
    // items at 3 per line give (7 + 2) / 3 = 3 lines, and no items give 2 / 3 = 0.
    const std::size_t per = std::max(1u, lineItemCount);
    m_numberOfLines = static_cast<unsigned>((items + per - 1) / per);
}

void LMGridViewFlowLayout::calculateItemSize() {
    const float per = static_cast<float>(std::max(1u, lineItemCount));
    // One gap fewer than there are items: a width of 310 with 3 items and a spacing of 4 leaves
    // 302, or 100.67 for an item. The width is floored to 100 so that the line cannot outgrow the
    // view; the height is rounded to 101 unless lineDimension sets it.
    const float usable = constrainedCollectionViewDimension() - itemSpacing * (per - 1);
    const float width = std::floor(usable / per);
    const float height = lineDimension != 0 ? lineDimension : std::round(usable / per);
    m_itemSize = {width, height};
}

const std::vector<Rect>& LMGridViewFlowLayout::firstLineFrames() {
    // Built at the first request and kept, so m_itemSize must be final by then. Items 100 wide
    // with a spacing of 4 start at x = 0, 104 and 208.
    if (!m_firstLineFrames) {
        std::vector<Rect> frames;
        float x = 0;
        for (unsigned i = 0; i < lineItemCount; ++i) {
            frames.push_back({x, 0, m_itemSize.width, m_itemSize.height});
            x += m_itemSize.width + itemSpacing;
        }
        m_firstLineFrames = std::move(frames);
    }
    return *m_firstLineFrames;
}

CollectionViewLayoutAttributes LMGridViewFlowLayout::calculateLayoutAttributesForItemAtIndexPath(const IndexPath& path) {
    std::size_t k = static_cast<std::size_t>(std::max(0, path.row));
    if (const CollectionView* view = collectionView())
        for (int s = 0; s < path.section; ++s)
            k += static_cast<std::size_t>(view->numberOfItemsInSection(s));
    const std::size_t per = std::max(1u, lineItemCount);
    const std::size_t column = k % per, line = k / per;
    const auto& first = firstLineFrames();
    // The first line is empty when lineItemCount is 0; the item then gets an empty frame instead
    // of an access past the end.
    Rect frame = column < first.size() ? first[column] : Rect{};
    frame = frame.offsetBy(0, static_cast<float>(line) * lineSpacing + static_cast<float>(line) * m_itemSize.height);
    return {path, frame, -1};
}

void LMGridViewFlowLayout::prepareLayout() {
    calculateNumberOfLines();
    // Must come before the loop, whose frames are built from the item size. After a change of
    // width, spacing or item count invalidateLayout() has to run first, because this method clears
    // neither the first-line frames nor the entries of items that are gone.
    calculateItemSize();
    if (const CollectionView* view = collectionView())
        for (int s = 0; s < view->numberOfSections(); ++s)
            for (int i = 0; i < view->numberOfItemsInSection(s); ++i)
                m_itemAttributes[{s, i}] = calculateLayoutAttributesForItemAtIndexPath({s, i});
}

void LMGridViewFlowLayout::invalidateLayout() {
    m_firstLineFrames.reset();
    m_itemAttributes.clear();
    m_numberOfLines = 0;
    m_itemSize = {};
}

Size LMGridViewFlowLayout::collectionViewContentSize() {
    const float lines = static_cast<float>(m_numberOfLines);
    // Zero lines are handled apart, since (0 - 1) * lineSpacing would make the height negative. 3
    // lines of 101 with a spacing of 4 give 303 + 8 = 311.
    const float height = m_numberOfLines == 0 ? 0 : lines * m_itemSize.height + (lines - 1) * lineSpacing;
    return {constrainedCollectionViewDimension(), height};
}

std::optional<CollectionViewLayoutAttributes> LMGridViewFlowLayout::layoutAttributesForItemAtIndexPath(const IndexPath& path) {
    auto it = m_itemAttributes.find(path);
    if (it != m_itemAttributes.end())
        return it->second;
    // A path that prepareLayout() did not cover is worked out now and cached, so
    // layoutAttributesForElementsInRect() sees it from then on.
    auto attributes = calculateLayoutAttributesForItemAtIndexPath(path);
    m_itemAttributes[path] = attributes;
    return attributes;
}

std::vector<CollectionViewLayoutAttributes> LMGridViewFlowLayout::layoutAttributesForElementsInRect(const Rect& rect) {
    std::vector<CollectionViewLayoutAttributes> result;
    // Goes through the whole cache. The comparisons are strict, so an item that merely touches the
    // edge is left out: a rect ending at y = 105 does not include the line that starts there.
    for (const auto& [path, a] : m_itemAttributes)
        if (a.frame.minX() < rect.maxX() && rect.minX() < a.frame.maxX() && a.frame.minY() < rect.maxY() && rect.minY() < a.frame.maxY())
            result.push_back(a);
    return result;
}

// ----- LMGridView

LMGridView::LMGridView(Rect frame, std::shared_ptr<LMGridViewFlowLayout> layout)
    : CollectionView(frame, layout ? std::move(layout) : std::make_shared<LMGridViewFlowLayout>()) {}

// The cast is unchecked. The constructor accepts only this type of layout, and a replacement must
// be of that type as well.
LMGridViewFlowLayout& LMGridView::flowLayout() const { return static_cast<LMGridViewFlowLayout&>(*collectionViewLayout()); }

// ----- LKFlexibleLabel

LKFlexibleLabel::LKFlexibleLabel(Rect frame) : Label(frame) {}

Rect LKFlexibleLabel::resizeFrameWithFontToFitText(const Rect& frame, const Font& f, const std::optional<std::string>& text) const {
    const Size measured = text ? f.sizeOfText(*text) : Size{};
    float lines = static_cast<float>(numberOfLines());
    // Without a line limit the count is estimated from the text's width on one line: 250 in a
    // frame of 100 gives 2 + 1 = 3 lines. With a limit the height is that of the full number of
    // lines, however short the text.
    if (numberOfLines() == 0)
        lines = frame.width() > 0 ? std::trunc(measured.width / frame.width()) + 1 : 1;
    return {frame.x(), frame.y(), frame.width(), measured.height * lines};
}

void LKFlexibleLabel::setFlexibleText(const std::string& text) {
    setFrame(resizeFrameWithFontToFitText(frame(), font(), text));
    setText(text);
}

// ----- LMGridViewCell

LMGridViewCell::LMGridViewCell(Rect frame) : ReusableCell(frame) {
    const float W = frame.width(), H = frame.height();
    m_imageView = std::make_shared<ImageView>(Rect{0, 0, W, H});
    m_imageView->setClipsToBounds(true);
    m_imageNameLabel = std::make_shared<LKFlexibleLabel>(Rect{5, 0, W - 10, 20});
    m_imageNameLabel->setFont(LKFont::gridCellLabelFont());
    m_imageNameLabel->setBackgroundColor(LKColor::backgroundColour());
    m_imageNameLabel->setTextColor(LKColor::textColour());
    m_imageNameLabel->setNumberOfLines(2);
    m_gridCellView = std::make_shared<View>(Rect{0, H - 30, W, 30});
    m_gridCellView->setBackgroundColor(LKColor::gridCellDarkColour());
    m_gridCellView->addSubview(m_imageNameLabel);
    m_deleteButton = std::make_shared<LKTextIconButton>(10);
    // Starts at x = 5 and is W - 5 wide, so the button ends exactly at the cell's right edge; its
    // height follows from the aspect ratio.
    const float bw = W - 5;
    m_deleteButton->setFrame({5, 5, bw, bw * m_deleteButton->recommendedAspectRatio()});
    EdgeInsets insets = m_deleteButton->contentEdgeInsets();
    insets.top = 5;
    m_deleteButton->setContentEdgeInsets(insets);
    m_deleteButton->setHidden(true);
    m_deleteButton->addTarget(ControlEventTouchUpInside, [this](Control&) { deleteButtonPressed(); });
    // The order sets what lies on top: the picture at the bottom, the name strip over it, and the
    // delete button above both.
    contentView()->addSubview(m_imageView);
    contentView()->addSubview(m_gridCellView);
    contentView()->addSubview(m_deleteButton);
}

void LMGridViewCell::setName(const std::string& name) {
    m_name = name;
    // A cell 10 wide leaves the label a width of W - 10 = 0. The name is stored all the same, but
    // nothing is laid out.
    if (m_imageNameLabel->frame().isEmpty())
        return;
    m_imageNameLabel->setFlexibleText(name);
    Rect f = m_imageNameLabel->frame();
    // Centred again after each change because the fitted height may differ. The strip is 30 high,
    // so a label of 36 gets y = -3 and overlaps it equally above and below.
    f.origin.y = (m_gridCellView->frame().height() - f.height()) / 2;
    m_imageNameLabel->setFrame(f);
}

void LMGridViewCell::setEditMode(bool on) {
    m_editMode = on;
    m_deleteButton->setHidden(!on);
}

void LMGridViewCell::deleteButtonPressed() {
    if (auto d = delegate.lock())
        d->deleteButtonPressedInGridViewCell(*this);
}

// ----- LMChannelGridViewCell

LMChannelGridViewCell::LMChannelGridViewCell(Rect frame) : LMGridViewCell(frame) {
    imageView()->setImage(LMResourceManager::imageNamed("icon_channel_bg"));
    m_channelImageView = std::make_shared<ImageView>();
    m_channelImageView->setClipsToBounds(true);
    m_followingImageView = std::make_shared<ImageView>();
    m_channelImageView->addSubview(m_followingImageView);
    // Directly above the background picture, which keeps it below the name strip and the delete
    // button added by the base class.
    contentView()->insertSubviewAbove(m_channelImageView, imageView().get());
    setNeedsLayout();
}

void LMChannelGridViewCell::layoutSubviews() {
    LMGridViewCell::layoutSubviews();
    // In a cell 114 wide A is 90 and the channel picture measures 91.5 x 61.5. The dot is a
    // subview of that picture, so its position in the top right corner is reckoned from the
    // picture's width, not the cell's.
    const float A = bounds().width() - 24;
    m_channelImageView->setFrame({6, 5, A + 1.5f, A / 1.5f + 1.5f});
    const float dot = LKConfig2::followingDotSize();
    m_followingImageView->setFrame({m_channelImageView->frame().width() - dot, 0, dot, dot});
}

void LMChannelGridViewCell::setChannel(std::shared_ptr<LKChannel> channel) {
    m_channel = std::move(channel);
    // A null channel clears the picture, the name and the dot, so a reused cell keeps nothing of
    // the channel it showed before.
    m_channelImageView->setImage(m_channel ? m_channel->thumbnail() : nullptr);
    setName(m_channel && m_channel->name ? *m_channel->name : std::string());
    setFollowingImage();
}

void LMChannelGridViewCell::setFollowingImage() {
    // The user's own channel has no following dot, nor has an empty cell. The other branch must
    // unhide the view, since an earlier channel may have hidden it.
    if (!m_channel || m_channel->myChannel) {
        m_followingImageView->setHidden(true);
        return;
    }
    m_followingImageView->setHidden(false);
    m_followingImageView->setImage(LMResourceManager::imageNamed(m_channel->subscribed ? "following_dot_selected" : "following_dot"));
}

// ----- LMAccessoryGridViewCell

LMAccessoryGridViewCell::LMAccessoryGridViewCell(Rect frame) : LMGridViewCell(frame) {}

void LMAccessoryGridViewCell::setOverlay(std::shared_ptr<LKOverlay> overlay) {
    m_overlay = std::move(overlay);
    imageView()->setImage(m_overlay ? m_overlay->thumbnail() : nullptr);
    setName(m_overlay && m_overlay->name ? *m_overlay->name : std::string());
}

// ----- LKChannelCountLabel

LKChannelCountLabel::LKChannelCountLabel(Rect frame) : Label(frame) {
    setBackgroundColor(Color::clear());
    setFont(LKFont::likesLabelFont());
    setTextColor(LKColor::contrastTextColor());
}

void LKChannelCountLabel::setCountTextIsCompleteLocation(int count, bool isComplete, const std::optional<LKLocation>& location) {
    setCountTextIsCompleteDistance(count, isComplete, LMHelpers::stringForHappeningDistance(location));
}

void LKChannelCountLabel::setCountTextIsCompleteDistance(int count, bool isComplete, const std::optional<std::string>& distance) {
    // A missing distance and hideDistance both lead to the shorter wording.
    const bool showDistance = distance && !hideDistance;
    std::string format;
    // A count of 1 takes the singular even if the count is incomplete. Otherwise an incomplete
    // count gets a plus sign: 5 with "2 km" becomes "5+ Nimbos, 2 km to nearest".
    if (count == 1)
        format = showDistance ? "1 Nimbo, %@ away" : "1 Nimbo";
    else if (isComplete)
        format = showDistance ? "%d Nimbos, %@ to nearest" : "%d Nimbos";
    else
        format = showDistance ? "%d+ Nimbos, %@ to nearest" : "%d+ Nimbos";
    // The whole sentence, placeholders included, is the lookup key, so a translation can put the
    // number and the distance in its own order.
    format = LMLocalizedString(format);
    // Filled in by hand: the format comes from the bundle and must never reach printf.
    std::string text;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // Only %d and %@ are replaced, and the extra step of i skips their second character. Other
        // characters are copied as they stand, including a % at the very end, where the length
        // test prevents reading past the string.
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd') {
            text += std::to_string(count);
            ++i;
        } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@') {
            text += distance ? *distance : std::string();
            ++i;
        } else {
            text += format[i];
        }
    }
    setText(text);
}
