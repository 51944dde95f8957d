/*
 * Declares a caching grid layout, the collection view that uses it, and the reusable cells and
 * labels shown in it. Callers set the layout's public fields, and the layout keeps its derived
 * line count, item size, first-line frames and per-path attributes in private members. Cells own
 * their subviews through shared pointers and hand them out by accessor, while a delete tap is
 * reported through a weak delegate. The channel and overlay cells build on the base cell by
 * holding one shared model object each.
 */
#pragma once

// Grids of tiles: the flow layout that places a fixed number of square (or fixed-height) tiles per line, the grid
// view that recycles its tiles, the base tile with its caption bar and edit mode, the channel and overlay tiles,
// the caption label that grows with its text and the label that counts a channel's nimbos.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "Kit/shared/LMTracker/Models/lklocation.h"
#include "Kit/shared/LMTracker/Models/lkoverlay.h"
#include "platform/ui/scrollview.h"

class LMGridViewFlowLayout : public platform::ui::CollectionViewLayout {
public:
    LMGridViewFlowLayout();
    // A plain integer with no initialiser here, so the constructor has to give it a value; the
    // float settings below start from their own defaults.
    unsigned lineItemCount;
    // These settings are bare fields: writing one triggers nothing by itself, so values already
    // derived from the old setting stay until the layout works them out again.
    float itemSpacing = 2;
    float lineSpacing = 2;
    float lineDimension = 0;
    unsigned numberOfLines() const { return m_numberOfLines; }
    platform::ui::Size calculatedItemSize() const { return m_itemSize; }
    platform::ui::EdgeInsets sectionInset;

    void prepareLayout() override;
    void invalidateLayout() override;
    platform::ui::Size collectionViewContentSize() override;
    // The result is optional, so a caller must test it before reading a frame from it.
    std::optional<platform::ui::CollectionViewLayoutAttributes> layoutAttributesForItemAtIndexPath(const platform::ui::IndexPath& path) override;
    std::vector<platform::ui::CollectionViewLayoutAttributes> layoutAttributesForElementsInRect(const platform::ui::Rect& rect) override;
    // Scrolling moves the bounds of a scroll view, so answering false keeps the stored attributes
    // from being thrown away at each scroll step. Code that changes the grid's size has to
    // invalidate the layout itself.
    bool shouldInvalidateLayoutForBoundsChange(const platform::ui::Rect&) override { return false; }

    void calculateNumberOfLines();
    void calculateItemSize();
    platform::ui::CollectionViewLayoutAttributes calculateLayoutAttributesForItemAtIndexPath(const platform::ui::IndexPath& path);
    float constrainedCollectionViewDimension() const;
    const std::vector<platform::ui::Rect>& firstLineFrames();
    // Counts the entries held in the map at this moment, which need not equal the number of items
    // in the collection.
    std::size_t storedAttributeCount() const { return m_itemAttributes.size(); }

private:
    unsigned m_numberOfLines = 0;
    platform::ui::Size m_itemSize;
    // No value means the frames are not worked out, which is different from a worked-out list that
    // is empty.
    std::optional<std::vector<platform::ui::Rect>> m_firstLineFrames;
    // Keyed by index path in an ordered map, so iteration follows path order.
    std::map<platform::ui::IndexPath, platform::ui::CollectionViewLayoutAttributes> m_itemAttributes;
};

// The kit's one grid view: a collection view on the flow layout.
class LMGridView : public platform::ui::CollectionView {
public:
    // The layout may be left out. flowLayout() returns a reference, so it has no way to report
    // that there is none.
    explicit LMGridView(platform::ui::Rect frame, std::shared_ptr<LMGridViewFlowLayout> layout = nullptr);
    LMGridViewFlowLayout& flowLayout() const;
};

// Declared ahead because the delegate takes a cell by reference while the cell holds a weak
// pointer to the delegate.
class LMGridViewCell;

class LMGridViewCellDelegate {
public:
    virtual ~LMGridViewCellDelegate() = default;
    // Has an empty body, so a delegate that does not care about deletion need not override it.
    virtual void deleteButtonPressedInGridViewCell(LMGridViewCell&) {}
};

class LKFlexibleLabel : public platform::ui::Label {
public:
    explicit LKFlexibleLabel(platform::ui::Rect frame = {});
    void setFlexibleText(const std::string& text);
    // Const, so it returns the fitted frame and leaves it to the caller to apply it.
    platform::ui::Rect resizeFrameWithFontToFitText(const platform::ui::Rect& frame, const platform::ui::Font& font,
                                                    const std::optional<std::string>& text) const;
};

class LMGridViewCell : public platform::ui::ReusableCell {
public:
    explicit LMGridViewCell(platform::ui::Rect frame);
    // Static and not virtual: each subclass hides it with its own text, so ask the concrete class
    // for the identifier and not a base reference.
    static std::string cellID() { return "LMGridViewCell"; }
    const std::shared_ptr<platform::ui::ImageView>& imageView() const { return m_imageView; }
    const std::shared_ptr<platform::ui::View>& gridCellView() const { return m_gridCellView; }
    const std::shared_ptr<LKFlexibleLabel>& imageNameLabel() const { return m_imageNameLabel; }
    const std::shared_ptr<LKTextIconButton>& deleteButton() const { return m_deleteButton; }
    const std::string& name() const { return m_name; }
    void setName(const std::string& name);
    bool editMode() const { return m_editMode; }
    // Virtual so that a subclass can add its own changes; an override has to call this one to keep
    // editMode() right, since m_editMode is private.
    virtual void setEditMode(bool on);
    // Weak, so a cell does not keep its delegate alive; it has to be locked and tested at each
    // use.
    std::weak_ptr<LMGridViewCellDelegate> delegate;
    void deleteButtonPressed();

private:
    std::shared_ptr<platform::ui::ImageView> m_imageView;
    std::shared_ptr<platform::ui::View> m_gridCellView;
    std::shared_ptr<LKFlexibleLabel> m_imageNameLabel;
    std::shared_ptr<LKTextIconButton> m_deleteButton;
    std::string m_name;
    bool m_editMode = false;
};

class LMChannelGridViewCell : public LMGridViewCell {
public:
    explicit LMChannelGridViewCell(platform::ui::Rect frame);
    static std::string cellID() { return "LMChannelGridViewCell"; }
    const std::shared_ptr<LKChannel>& channel() const { return m_channel; }
    void setChannel(std::shared_ptr<LKChannel> channel);
    void setFollowingImage();
    const std::shared_ptr<platform::ui::ImageView>& channelImageView() const { return m_channelImageView; }
    const std::shared_ptr<platform::ui::ImageView>& followingImageView() const { return m_followingImageView; }
    void layoutSubviews() override;

private:
    std::shared_ptr<LKChannel> m_channel;
    std::shared_ptr<platform::ui::ImageView> m_channelImageView;
    std::shared_ptr<platform::ui::ImageView> m_followingImageView;
};

class LMAccessoryGridViewCell : public LMGridViewCell {
public:
    explicit LMAccessoryGridViewCell(platform::ui::Rect frame);
    static std::string cellID() { return "LMAccessoryGridViewCell"; }
    const std::shared_ptr<LKOverlay>& overlay() const { return m_overlay; }
    void setOverlay(std::shared_ptr<LKOverlay> overlay);

private:
    std::shared_ptr<LKOverlay> m_overlay;
};

class LKChannelCountLabel : public platform::ui::Label {
public:
    explicit LKChannelCountLabel(platform::ui::Rect frame = {});
    // A plain field: changing it does not rewrite a text that is already set.
    bool hideDistance = false;
    void setCountTextIsCompleteLocation(int count, bool isComplete, const std::optional<LKLocation>& location);
    // The same, with the distance text already worked out (none: no distance shown).
    void setCountTextIsCompleteDistance(int count, bool isComplete, const std::optional<std::string>& distance);
};
