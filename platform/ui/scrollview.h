#pragma once

// Scrolling and the recycling lists built on it: a scroll view whose content offset is its bounds' origin, with
// exact content size and insets, dragging, deceleration, paging and animated offsets on platform::Clock; a table
// view of rows with exact heights and a collection view placed by a layout object, both keeping only the cells in
// view plus a small pool of reusable ones. Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/controls.h"

namespace platform {
class Timer;
}

namespace platform::ui {

class ScrollView : public View {
public:
    explicit ScrollView(Rect frame = {});
    ~ScrollView() override;

    Point contentOffset() const { return bounds().origin; }
    void setContentOffset(Point offset);
    // Animated: moves there over 0.3 s, reporting every step to didScroll and the end to didEndScrollingAnimation.
    void setContentOffsetAnimated(Point offset, bool animated);
    Size contentSize() const { return m_contentSize; }
    void setContentSize(Size size) { m_contentSize = size; }
    EdgeInsets contentInset() const { return m_contentInset; }
    void setContentInset(const EdgeInsets& inset) { m_contentInset = inset; }
    // The offsets the content may rest at: the insets included.
    Point minimumContentOffset() const;
    Point maximumContentOffset() const;
    // Makes rect (in content coordinates) visible with the least movement.
    void scrollRectToVisible(const Rect& rect, bool animated);

    bool bounces = true;
    bool pagingEnabled = false;
    bool scrollEnabled = true;
    bool directionalLockEnabled = false;
    bool isTracking() const { return m_tracking; }
    bool isDragging() const { return m_dragging; }
    bool isDecelerating() const { return m_decelerating; }
    // Whether an animated change of the content offset (setContentOffsetAnimated) is still under way.
    bool isScrollAnimating() const { return m_animating; }

    // The scroll view's messages to its owner.
    std::function<void(ScrollView&)> didScroll;
    std::function<void(ScrollView&)> willBeginDragging;
    std::function<void(ScrollView&, bool willDecelerate)> didEndDragging;
    std::function<void(ScrollView&)> didEndDecelerating;
    std::function<void(ScrollView&)> didEndScrollingAnimation;

    // Deceleration: speed falls by this factor per millisecond (the platform's normal rate), and a fling ends
    // once slower than kStopSpeed points per second.
    static constexpr double kDecelerationRate = 0.998;
    static constexpr double kStopSpeed = 8;
    static constexpr double kAnimationDuration = 0.3;
    // A touch that moves this far starts a drag.
    static constexpr float kDragThreshold = 8;

    // Stops a deceleration or an animated offset where it is.
    void stopScrolling();

    // For the drag recogniser.
    void beginDrag();
    void dragTo(Point translation);
    void endDrag(Point velocity);

protected:
    // Called whenever the offset changed, before didScroll: recycling views lay out their cells here.
    virtual void contentOffsetDidChange() {}

private:
    Point clamped(Point p) const;
    void startTimer();
    void step();

    Size m_contentSize;
    EdgeInsets m_contentInset;
    bool m_tracking = false;
    bool m_dragging = false;
    bool m_decelerating = false;
    bool m_animating = false;
    Point m_dragStartOffset;
    // Deceleration and animation: from where, towards what, since when.
    Point m_motionStart;
    Point m_motionVelocity;
    Point m_motionTarget;
    double m_motionBegin = 0;
    double m_motionDuration = 0;
    std::shared_ptr<Timer> m_timer;
};

struct IndexPath {
    int section = 0;
    int row = 0; // the item, for collection views
    int item() const { return row; }
    static IndexPath forRowInSection(int row, int section) { return {section, row}; }
    bool operator==(const IndexPath&) const = default;
    auto operator<=>(const IndexPath&) const = default;
};

// A view a recycling list shows for one index path and hands back to its pool when it leaves the screen.
class ReusableCell : public View {
public:
    explicit ReusableCell(Rect frame = {}, std::string reuseIdentifier = {});
    ~ReusableCell() override;
    const std::string& reuseIdentifier() const { return m_reuseIdentifier; }
    void setReuseIdentifier(std::string id) { m_reuseIdentifier = std::move(id); }
    // The view subviews go in: it fills the cell.
    const std::shared_ptr<View>& contentView() const { return m_contentView; }
    virtual void prepareForReuse() {}
    void layoutSubviews() override;
    // Cells alive now, for tests of recycling.
    static int liveCount();

private:
    std::string m_reuseIdentifier;
    std::shared_ptr<View> m_contentView;
};

// A scroll view that shows cells for the items whose frames meet its visible area, asks for a cell only when an
// item comes into view, and keeps at most kPoolSize unused cells per reuse identifier.
class RecyclingView : public ScrollView {
public:
    explicit RecyclingView(Rect frame = {});
    static constexpr std::size_t kPoolSize = 2;

    std::shared_ptr<ReusableCell> dequeueReusableCell(const std::string& identifier);
    // The visible cells, in index-path order.
    std::vector<std::shared_ptr<ReusableCell>> visibleCells() const;
    std::vector<IndexPath> indexPathsForVisibleItems() const;
    // The cell shown for an index path, or null (out of view or out of range).
    std::shared_ptr<ReusableCell> visibleCellAt(const IndexPath& path) const;
    std::optional<IndexPath> indexPathForCell(const ReusableCell& cell) const;
    void layoutSubviews() override;

protected:
    struct Item {
        IndexPath path;
        Rect frame;
    };
    // The items whose frames meet rect, in content coordinates.
    virtual std::vector<Item> itemsInRect(const Rect& rect) = 0;
    // A cell for the item (null: nothing shows there).
    virtual std::shared_ptr<ReusableCell> cellForItem(const IndexPath& path) = 0;
    virtual void willDisplayCell(ReusableCell&, const IndexPath&) {}
    // Drops every visible cell into the pool and shows the items again.
    void reloadCells();
    void contentOffsetDidChange() override;
    void enqueue(const std::shared_ptr<ReusableCell>& cell, bool bounded = true);

private:
    void updateVisibleCells();
    std::map<IndexPath, std::shared_ptr<ReusableCell>> m_visible;
    std::map<std::string, std::vector<std::shared_ptr<ReusableCell>>> m_pool;
    bool m_updating = false;
};

class TableView;
using TableViewCell = ReusableCell;

class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfSectionsInTableView(TableView&) { return 1; }
    virtual int tableViewNumberOfRowsInSection(TableView&, int section) = 0;
    virtual std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(TableView&, const IndexPath& path) = 0;
};

class TableViewDelegate {
public:
    virtual ~TableViewDelegate() = default;
    virtual float tableViewHeightForRowAtIndexPath(TableView&, const IndexPath&) { return 44; }
    virtual void tableViewWillDisplayCellForRowAtIndexPath(TableView&, TableViewCell&, const IndexPath&) {}
    virtual void tableViewDidSelectRowAtIndexPath(TableView&, const IndexPath&) {}
};

// Rows of exact heights, asked of the delegate for every row at each reload. The counts are read once per reload:
// a data source whose counts change meanwhile is read again only at the next reload.
class TableView : public RecyclingView {
public:
    explicit TableView(Rect frame = {});
    std::weak_ptr<TableViewDataSource> dataSource;
    std::weak_ptr<TableViewDelegate> delegate;

    void reloadData();
    int numberOfSections() const { return static_cast<int>(m_sections.size()); }
    int numberOfRowsInSection(int section) const;
    // Zero for a row out of range.
    Rect rectForRowAtIndexPath(const IndexPath& path) const;
    std::optional<IndexPath> indexPathForRowAtPoint(Point contentPoint) const;
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(const IndexPath& path) const { return visibleCellAt(path); }
    void scrollToRowAtIndexPath(const IndexPath& path, bool animated);
    Color separatorColor = Color::clear();

    void touchesEnded(const Touch& touch) override;

protected:
    std::vector<Item> itemsInRect(const Rect& rect) override;
    std::shared_ptr<ReusableCell> cellForItem(const IndexPath& path) override;
    void willDisplayCell(ReusableCell& cell, const IndexPath& path) override;

private:
    // Per section, the y of each row's top and, last, the section's end.
    std::vector<std::vector<float>> m_sections;
    bool m_reloading = false;
};

class CollectionView;

struct CollectionViewLayoutAttributes {
    IndexPath indexPath;
    Rect frame;
    int zIndex = 0;
};

class CollectionViewLayout {
public:
    virtual ~CollectionViewLayout() = default;
    CollectionView* collectionView() const { return m_collectionView; }
    virtual void prepareLayout() {}
    virtual void invalidateLayout() {}
    virtual Size collectionViewContentSize() = 0;
    virtual std::vector<CollectionViewLayoutAttributes> layoutAttributesForElementsInRect(const Rect& rect) = 0;
    virtual std::optional<CollectionViewLayoutAttributes> layoutAttributesForItemAtIndexPath(const IndexPath& path) = 0;
    virtual bool shouldInvalidateLayoutForBoundsChange(const Rect&) { return false; }

private:
    friend class CollectionView;
    CollectionView* m_collectionView = nullptr;
};

using CollectionViewCell = ReusableCell;

class CollectionViewDataSource {
public:
    virtual ~CollectionViewDataSource() = default;
    virtual int numberOfSectionsInCollectionView(CollectionView&) { return 1; }
    virtual int collectionViewNumberOfItemsInSection(CollectionView&, int section) = 0;
    virtual std::shared_ptr<CollectionViewCell> collectionViewCellForItemAtIndexPath(CollectionView&, const IndexPath&) = 0;
};

class CollectionViewDelegate {
public:
    virtual ~CollectionViewDelegate() = default;
    virtual void collectionViewDidSelectItemAtIndexPath(CollectionView&, const IndexPath&) {}
};

// Items placed by a layout object; cells made by registered factories and reused by identifier.
class CollectionView : public RecyclingView {
public:
    CollectionView(Rect frame, std::shared_ptr<CollectionViewLayout> layout);
    std::weak_ptr<CollectionViewDataSource> dataSource;
    std::weak_ptr<CollectionViewDelegate> delegate;
    const std::shared_ptr<CollectionViewLayout>& collectionViewLayout() const { return m_layout; }

    using CellFactory = std::function<std::shared_ptr<CollectionViewCell>(Rect frame)>;
    void registerCellFactory(CellFactory factory, const std::string& identifier);
    // A pooled cell, else a new one from the factory; its frame is the item's.
    std::shared_ptr<CollectionViewCell> dequeueReusableCellWithReuseIdentifierForIndexPath(const std::string& identifier,
                                                                                          const IndexPath& path);
    void reloadData();
    // The counts read at the last reload.
    int numberOfSections() const { return static_cast<int>(m_counts.size()); }
    int numberOfItemsInSection(int section) const;
    std::optional<IndexPath> indexPathForItemAtPoint(Point contentPoint);

    void touchesEnded(const Touch& touch) override;
    void layoutSubviews() override;

protected:
    std::vector<Item> itemsInRect(const Rect& rect) override;
    std::shared_ptr<ReusableCell> cellForItem(const IndexPath& path) override;

private:
    void prepare();
    std::shared_ptr<CollectionViewLayout> m_layout;
    std::map<std::string, CellFactory> m_factories;
    std::vector<int> m_counts;
    bool m_prepared = false;
    bool m_reloading = false;
};

} // namespace platform::ui
