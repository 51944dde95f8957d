/*
 * Scrolls content by moving the view's bounds origin and keeps a set of reusable cells in step
 * with it. Touches pass from the recogniser through beginDrag, dragTo and endDrag; flings, page
 * snaps and animated moves share one set of motion fields and one 60 Hz timer, whose step sets the
 * next offset. A changed offset reaches contentOffsetDidChange, where a list pools the cells that
 * left the visible rectangle and asks for those that entered. Tables and collections read their
 * counts in reloadData, which must run again before changed data shows.
 */
#include "platform/ui/scrollview.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"

namespace platform::ui {

namespace {

// Seconds over which the speed falls by a factor e.
double decelerationTimeConstant() { return -1.0 / (1000.0 * std::log(ScrollView::kDecelerationRate)); }

float easeOut(float x) { return 1 - (1 - x) * (1 - x) * (1 - x); }

// Follows one finger over the scroll view: a drag once it moved past the threshold, with the release speed
// measured over the last tenth of a second.
class DragRecognizer : public GestureRecognizer {
public:
    explicit DragRecognizer(ScrollView* scroll) : GestureRecognizer(nullptr), m_scroll(scroll) {}

    void touchBegan(const Touch& t) override {
        m_start = t.windowLocation;
        m_samples.clear();
        m_samples.push_back({t.timestamp, t.windowLocation});
        m_dragging = false;
        // A finger on a moving list stops it, as on the phone.
        if (m_scroll->isDecelerating())
            m_scroll->stopScrolling();
    }
    void touchMoved(const Touch& t) override {
        if (!m_scroll->scrollEnabled)
            return;
        // Samples are gathered before the threshold is reached too, so a short flick still has a
        // history to measure its speed from.
        m_samples.push_back({t.timestamp, t.windowLocation});
        while (m_samples.size() > 2 && m_samples.front().first < t.timestamp - 0.1)
            m_samples.pop_front();
        // The distance is taken from where the finger landed, not from the previous move, so
        // dragTo receives a total and no rounding error builds up.
        const Point d{t.windowLocation.x - m_start.x, t.windowLocation.y - m_start.y};
        if (!m_dragging) {
            if (std::hypot(d.x, d.y) < ScrollView::kDragThreshold)
                return;
            m_dragging = true;
            m_scroll->beginDrag();
            setState(State::Began);
        } else {
            setState(State::Changed);
        }
        m_scroll->dragTo(d);
    }
    void touchEnded(const Touch& t) override {
        if (!m_dragging)
            return;
        // The lift itself is a sample. After a pause longer than a tenth of a second the older
        // ones are all dropped, the lift stands alone, dt is 0 and the velocity stays zero.
        m_samples.push_back({t.timestamp, t.windowLocation});
        // Only the last tenth of a second counts: a finger held still before lifting throws nothing.
        while (m_samples.size() > 1 && m_samples.front().first < t.timestamp - 0.1)
            m_samples.pop_front();
        Point velocity;
        const auto& first = m_samples.front();
        const auto& last = m_samples.back();
        const double dt = last.first - first.first;
        // Samples less than a millisecond apart would divide by almost nothing and give a huge
        // speed, so they count as no throw.
        if (dt > 1e-3)
            velocity = {static_cast<float>((last.second.x - first.second.x) / dt), static_cast<float>((last.second.y - first.second.y) / dt)};
        m_dragging = false;
        setState(State::Ended);
        m_scroll->endDrag(velocity);
    }
    void touchCancelled(const Touch&) override {
        if (m_dragging) {
            m_dragging = false;
            // A cancelled drag ends with zero velocity: the content stays put unless it lies past
            // an end or paging is on, in which case it still eases to its resting place.
            m_scroll->endDrag({});
        }
        setState(State::Cancelled);
    }

private:
    // Not owned: the scroll view creates this recogniser in its constructor, and the recogniser
    // must not be used after the view is gone.
    ScrollView* m_scroll;
    Point m_start;
    std::deque<std::pair<double, Point>> m_samples;
    bool m_dragging = false;
};

// Plain int without locking, so cells must be created and destroyed on one thread.
int g_liveCells = 0;

} // namespace

// ----- ScrollView

ScrollView::ScrollView(Rect frame) : View(frame) {
    setClipsToBounds(true);
    addGestureRecognizer(std::make_shared<DragRecognizer>(this));
}

ScrollView::~ScrollView() {
    // The repeating timer's closure holds a raw this, so the timer is cancelled along with the
    // view.
    if (m_timer)
        m_timer->invalidate();
}

Point ScrollView::minimumContentOffset() const { return {-m_contentInset.left, -m_contentInset.top}; }

// The largest offset still shows the content's end at the view's edge: content 1000 high in a view
// of 400 with no insets gives 600. Content shorter than the view would give a negative number, so
// the minimum is used instead and the two ends coincide. This also keeps lo <= hi, which
// std::clamp in clamped requires.
Point ScrollView::maximumContentOffset() const {
    const Point lo = minimumContentOffset();
    return {std::max(lo.x, m_contentSize.width + m_contentInset.right - bounds().width()),
            std::max(lo.y, m_contentSize.height + m_contentInset.bottom - bounds().height())};
}

Point ScrollView::clamped(Point p) const {
    const Point lo = minimumContentOffset(), hi = maximumContentOffset();
    return {std::clamp(p.x, lo.x, hi.x), std::clamp(p.y, lo.y, hi.y)};
}

// Does not clamp, so that dragging can go past the ends; callers that want a resting offset clamp
// first. An unchanged offset returns early and sends no messages. The cells are updated before
// didScroll runs, so the owner sees them matching the new offset.
void ScrollView::setContentOffset(Point offset) {
    if (offset == contentOffset())
        return;
    setBounds({offset, bounds().size});
    markDisplayChanged();
    contentOffsetDidChange();
    if (didScroll)
        didScroll(*this);
}

// Any motion under way is dropped first, without its end message. The unanimated form does not
// call didEndScrollingAnimation. The animated form calls it when it runs to its end, even if the
// target equals the current offset.
void ScrollView::setContentOffsetAnimated(Point offset, bool animated) {
    stopScrolling();
    if (!animated) {
        setContentOffset(offset);
        return;
    }
    m_animating = true;
    m_motionStart = contentOffset();
    m_motionTarget = offset;
    m_motionBegin = Clock::currentTime();
    m_motionDuration = kAnimationDuration;
    startTimer();
}

// Each far edge is handled before the near one, so when the rectangle is larger than the view its
// top and left win. With offset 0 and height 400, a rectangle from 450 to 500 moves the offset to
// 100; one already in view leaves it alone.
void ScrollView::scrollRectToVisible(const Rect& rect, bool animated) {
    Point o = contentOffset();
    const Rect b = bounds();
    if (rect.maxY() > o.y + b.height())
        o.y = rect.maxY() - b.height();
    if (rect.minY() < o.y)
        o.y = rect.minY();
    if (rect.maxX() > o.x + b.width())
        o.x = rect.maxX() - b.width();
    if (rect.minX() < o.x)
        o.x = rect.minX();
    setContentOffsetAnimated(clamped(o), animated);
}

// Sends no end message; step calls the didEnd functions itself after stopping. Safe to call when
// nothing moves, since only the timer's presence is tested.
void ScrollView::stopScrolling() {
    if (m_timer) {
        m_timer->invalidate();
        m_timer.reset();
    }
    m_decelerating = false;
    m_animating = false;
}

void ScrollView::beginDrag() {
    // A running timer would keep setting offsets against the finger, and the drag's start offset
    // must be read once the content is still.
    stopScrolling();
    m_tracking = m_dragging = true;
    m_dragStartOffset = contentOffset();
    if (willBeginDragging)
        willBeginDragging(*this);
}

// Takes the whole movement since the drag began and works from the offset stored by beginDrag. At
// offset 0 with bouncing, a finger 60 points down wants -60, clamps to 0 and shows -30.
void ScrollView::dragTo(Point translation) {
    Point want{m_dragStartOffset.x - translation.x, m_dragStartOffset.y - translation.y};
    // Content that fits the width, insets included, does not move sideways at all. There is no
    // such test for height, so a short list still gives vertically when it bounces.
    if (m_contentSize.width + m_contentInset.left + m_contentInset.right <= bounds().width())
        want.x = m_dragStartOffset.x;
    const Point c = clamped(want);
    if (bounces) {
        // Past the ends the content follows the finger at half speed.
        want = {c.x + (want.x - c.x) / 2, c.y + (want.y - c.y) / 2};
    } else {
        want = c;
    }
    setContentOffset(want);
}

// Chooses how the content comes to rest: a page snap, an eased return from past an end, a free
// fling, or nothing when it is inside the ends and slower than kStopSpeed. The choice is stored in
// the motion fields that step reads.
void ScrollView::endDrag(Point velocity) {
    m_tracking = m_dragging = false;
    // The content moves against the finger.
    Point v{-velocity.x, -velocity.y};
    if (m_contentSize.width + m_contentInset.left + m_contentInset.right <= bounds().width())
        v.x = 0;
    const Point here = contentOffset();
    const bool outside = !(clamped(here) == here);
    if (pagingEnabled) {
        const Size page = bounds().size;
        // Works on one axis. A slow release goes to the nearest page and a fast one to the next
        // page in its direction: with pages of 320 and offset 430, slow gives round(1.34) = 1, so
        // 320; speed 500 gives floor + 1 = 2, so 640; speed -500 gives ceil - 1 = 1, so 320.
        auto target = [&](float o, float speed, float size, float lo, float hi) {
            if (size <= 0)
                return o;
            float p = std::round(o / size);
            // Floor + 1 and ceil - 1, unlike rounding, also leave a page when the offset lies
            // exactly on it: at 320, a fast backward release gives ceil(1) - 1 = 0.
            if (std::fabs(speed) > 300)
                p = speed > 0 ? std::floor(o / size) + 1 : std::ceil(o / size) - 1;
            return std::clamp(p * size, lo, hi);
        };
        const Point lo = minimumContentOffset(), hi = maximumContentOffset();
        m_motionTarget = {target(here.x, v.x, page.width, lo.x, hi.x), target(here.y, v.y, page.height, lo.y, hi.y)};
    } else if (outside || std::hypot(v.x, v.y) < kStopSpeed) {
        m_motionTarget = clamped(here);
        m_motionVelocity = {};
    } else {
        m_motionVelocity = v;
        m_motionTarget = {};
    }
    // With paging on this is true even if the content already rests on a page, so didEndDragging
    // reports a deceleration and the eased move still runs.
    const bool moves = pagingEnabled || outside || std::hypot(v.x, v.y) >= kStopSpeed;
    if (didEndDragging)
        didEndDragging(*this, moves);
    if (!moves)
        return;
    // Set after didEndDragging, so isDecelerating is still false inside that message.
    m_decelerating = true;
    m_motionStart = here;
    m_motionBegin = Clock::currentTime();
    // Paging and the return from past an end are eased moves to a target; a fling decays freely.
    m_motionDuration = (pagingEnabled || outside) ? kAnimationDuration : -1;
    startTimer();
}

void ScrollView::startTimer() {
    if (m_timer)
        m_timer->invalidate();
    // The closure must not own the view: the view holds the timer, and a strong pointer would keep
    // both alive. The view has to be held by a shared_ptr, otherwise the weak pointer is empty and
    // no step runs.
    std::weak_ptr<View> weak = weak_from_this();
    m_timer = Timer::scheduledTimerWithTimeInterval(1.0 / 60, true, [this, weak](Timer&) {
        if (weak.lock())
            step();
    });
}

// Computes the position from the time since the motion began, not from the previous step, so late
// or missed timer calls change the smoothness but not the path or the end. A duration of zero or
// more means an eased move, a negative one a decaying fling.
void ScrollView::step() {
    const double t = Clock::currentTime() - m_motionBegin;
    if (m_motionDuration >= 0) {
        const float x = m_motionDuration > 0 ? easeOut(static_cast<float>(std::min(1.0, t / m_motionDuration))) : 1;
        setContentOffset({m_motionStart.x + (m_motionTarget.x - m_motionStart.x) * x, m_motionStart.y + (m_motionTarget.y - m_motionStart.y) * x});
        if (t < m_motionDuration)
            return;
    } else {
        // The speed is v * e^(-t / tau), and the distance is its integral, v * tau * (1 - decay).
        // A rate of 0.998 per millisecond gives tau of about 0.5 s, so a fling at 1000 points per
        // second covers close to 500 points.
        const double tau = decelerationTimeConstant();
        const double decay = std::exp(-t / tau);
        const Point want{static_cast<float>(m_motionStart.x + m_motionVelocity.x * tau * (1 - decay)),
                         static_cast<float>(m_motionStart.y + m_motionVelocity.y * tau * (1 - decay))};
        const Point c = clamped(want);
        setContentOffset(c);
        const double speed = std::hypot(m_motionVelocity.x, m_motionVelocity.y) * decay;
        // The fling goes on only while it is fast enough and not clamped. Reaching an end on
        // either axis finishes it there, without a bounce.
        if (speed >= kStopSpeed && c == want)
            return;
    }
    // Remembered because stopScrolling clears the flag. Stopping comes before the messages so that
    // an owner may start a new motion from inside one without it being cancelled here.
    const bool wasDecelerating = m_decelerating;
    stopScrolling();
    if (wasDecelerating) {
        if (didEndDecelerating)
            didEndDecelerating(*this);
    } else if (didEndScrollingAnimation) {
        didEndScrollingAnimation(*this);
    }
}

// ----- cells

ReusableCell::ReusableCell(Rect frame, std::string reuseIdentifier) : View(frame), m_reuseIdentifier(std::move(reuseIdentifier)) {
    ++g_liveCells;
    // The content view uses the cell's size but sits at the cell's own origin, since its frame is
    // in the cell's coordinates.
    m_contentView = std::make_shared<View>(Rect{0, 0, frame.width(), frame.height()});
    addSubview(m_contentView);
}

ReusableCell::~ReusableCell() { --g_liveCells; }

int ReusableCell::liveCount() { return g_liveCells; }

void ReusableCell::layoutSubviews() { m_contentView->setFrame({0, 0, bounds().width(), bounds().height()}); }

// ----- RecyclingView

RecyclingView::RecyclingView(Rect frame) : ScrollView(frame) {}

// Takes the most recently pooled cell and gives up the pool's hold on it, so one cell is never
// handed out twice. Returns null when the pool is empty, and the caller then makes a new cell.
std::shared_ptr<ReusableCell> RecyclingView::dequeueReusableCell(const std::string& identifier) {
    auto it = m_pool.find(identifier);
    if (it == m_pool.end() || it->second.empty())
        return nullptr;
    auto cell = it->second.back();
    it->second.pop_back();
    cell->prepareForReuse();
    return cell;
}

// The cell leaves the view tree before it is pooled. When a bounded pool is full the cell is not
// kept, and it is destroyed once its last owner lets go. The pool is chosen by the cell's own
// identifier, so that must match the one used to dequeue.
void RecyclingView::enqueue(const std::shared_ptr<ReusableCell>& cell, bool bounded) {
    cell->removeFromSuperview();
    auto& pool = m_pool[cell->reuseIdentifier()];
    if (!bounded || pool.size() < kPoolSize)
        pool.push_back(cell);
}

std::vector<std::shared_ptr<ReusableCell>> RecyclingView::visibleCells() const {
    std::vector<std::shared_ptr<ReusableCell>> cells;
    for (const auto& [path, cell] : m_visible)
        cells.push_back(cell);
    return cells;
}

std::vector<IndexPath> RecyclingView::indexPathsForVisibleItems() const {
    std::vector<IndexPath> paths;
    for (const auto& [path, cell] : m_visible)
        paths.push_back(path);
    return paths;
}

std::shared_ptr<ReusableCell> RecyclingView::visibleCellAt(const IndexPath& path) const {
    auto it = m_visible.find(path);
    return it == m_visible.end() ? nullptr : it->second;
}

// Compares addresses over the visible cells, so a pooled cell has no index path.
std::optional<IndexPath> RecyclingView::indexPathForCell(const ReusableCell& cell) const {
    for (const auto& [path, c] : m_visible)
        if (c.get() == &cell)
            return path;
    return std::nullopt;
}

void RecyclingView::layoutSubviews() { updateVisibleCells(); }

void RecyclingView::contentOffsetDidChange() { updateVisibleCells(); }

void RecyclingView::reloadCells() {
    auto visible = std::move(m_visible);
    // A moved-from map has no guaranteed contents, so it is emptied explicitly before the update
    // fills it again.
    m_visible.clear();
    // Every cell may be wanted again at once: pool them all, then keep only the usual few.
    for (auto& [path, cell] : visible)
        enqueue(cell, false);
    updateVisibleCells();
    for (auto& [id, pool] : m_pool)
        if (pool.size() > kPoolSize)
            pool.resize(kPoolSize);
}

// Matches the cells to the items in view in two passes: release first, then fill. In this order a
// row that scrolls off can supply the cell for the row that scrolls on in the same update.
void RecyclingView::updateVisibleCells() {
    // A data source that reloads or scrolls from inside a cell request must not tear the map under us.
    if (m_updating)
        return;
    m_updating = true;
    // A view with no area wants no items, so all its cells go to the pool.
    const std::vector<Item> items = bounds().isEmpty() ? std::vector<Item>{} : itemsInRect(bounds());
    std::map<IndexPath, Rect> wanted;
    // Keyed by index path: if an item is listed twice, the last frame wins and only one cell is
    // made.
    for (const Item& item : items)
        wanted[item.path] = item.frame;
    for (auto it = m_visible.begin(); it != m_visible.end();) {
        if (!wanted.count(it->first)) {
            enqueue(it->second);
            it = m_visible.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [path, frame] : wanted) {
        auto it = m_visible.find(path);
        if (it != m_visible.end()) {
            it->second->setFrame(frame);
            continue;
        }
        auto cell = cellForItem(path);
        // Nothing is recorded for a null cell, so the item is asked for again at the next update.
        if (!cell)
            continue;
        // The frame is set before willDisplayCell so the delegate sees the final size. The cell
        // enters m_visible only afterwards, so visibleCellAt does not find it during that call.
        cell->setFrame(frame);
        willDisplayCell(*cell, path);
        // Behind any decoration added to the list itself (faders, arrows live in the owner).
        insertSubviewAtIndex(cell, 0);
        m_visible[path] = cell;
    }
    m_updating = false;
}

// ----- TableView

TableView::TableView(Rect frame) : RecyclingView(frame) {}

// Builds running row tops through all sections. Rows of 44 and 60 give {0, 44, 104}, and the next
// section starts at 104. A section without rows still holds one entry, its end. A nested call made
// while the source or delegate is being asked returns at once.
void TableView::reloadData() {
    if (m_reloading)
        return;
    m_reloading = true;
    m_sections.clear();
    auto source = dataSource.lock();
    auto del = delegate.lock();
    const int sections = source ? std::max(0, source->numberOfSectionsInTableView(*this)) : 0;
    float y = 0;
    for (int s = 0; s < sections; ++s) {
        const int rows = std::max(0, source->tableViewNumberOfRowsInSection(*this, s));
        std::vector<float> tops;
        tops.reserve(static_cast<std::size_t>(rows) + 1);
        for (int r = 0; r < rows; ++r) {
            tops.push_back(y);
            const float h = del ? del->tableViewHeightForRowAtIndexPath(*this, {s, r}) : 44;
            // Negative, infinite and NaN heights count as 0, which keeps the tops in ascending
            // order for the binary searches. Such a row keeps its index but gets no cell.
            y += std::isfinite(h) && h > 0 ? h : 0;
        }
        tops.push_back(y);
        m_sections.push_back(std::move(tops));
    }
    setContentSize({bounds().width(), y});
    m_reloading = false;
    reloadCells();
}

int TableView::numberOfRowsInSection(int section) const {
    if (section < 0 || section >= numberOfSections())
        return 0;
    // One less than the entries, because the last one is the section's end and not a row.
    return static_cast<int>(m_sections[static_cast<std::size_t>(section)].size()) - 1;
}

Rect TableView::rectForRowAtIndexPath(const IndexPath& path) const {
    if (path.row < 0 || path.row >= numberOfRowsInSection(path.section))
        return {};
    const auto& tops = m_sections[static_cast<std::size_t>(path.section)];
    const auto r = static_cast<std::size_t>(path.row);
    return {0, tops[r], bounds().width(), tops[r + 1] - tops[r]};
}

// Looks only at y. Rows include their top and exclude their bottom, so a point on a shared edge
// belongs to the lower row.
std::optional<IndexPath> TableView::indexPathForRowAtPoint(Point p) const {
    for (int s = 0; s < numberOfSections(); ++s) {
        const auto& tops = m_sections[static_cast<std::size_t>(s)];
        if (tops.size() < 2 || p.y < tops.front() || p.y >= tops.back())
            continue;
        // Finds the first top beyond the point and steps back one: with tops {0, 44, 104}, y = 44
        // stops at 104, index 2, which gives row 1. It also passes over rows of zero height.
        const auto it = std::upper_bound(tops.begin(), tops.end(), p.y);
        return IndexPath{s, static_cast<int>(it - tops.begin()) - 1};
    }
    return std::nullopt;
}

void TableView::scrollToRowAtIndexPath(const IndexPath& path, bool animated) {
    const Rect r = rectForRowAtIndexPath(path);
    // A row out of range or without height has an empty rectangle, and the list stays where it is.
    if (!r.isEmpty())
        scrollRectToVisible(r, animated);
}

std::vector<RecyclingView::Item> TableView::itemsInRect(const Rect& rect) {
    std::vector<Item> items;
    for (int s = 0; s < numberOfSections(); ++s) {
        const auto& tops = m_sections[static_cast<std::size_t>(s)];
        if (tops.size() < 2 || tops.back() <= rect.minY() || tops.front() >= rect.maxY())
            continue;
        // Binary search for the row that contains the upper edge, then a walk down to the lower
        // edge. For 50 to 100 over tops {0, 44, 104, 148} it starts at row 1 and stops before row
        // 2. A section that begins below the upper edge starts at its row 0.
        auto first = std::upper_bound(tops.begin(), tops.end(), rect.minY());
        std::size_t r = first == tops.begin() ? 0 : static_cast<std::size_t>(first - tops.begin()) - 1;
        for (; r + 1 < tops.size() && tops[r] < rect.maxY(); ++r)
            if (tops[r + 1] > tops[r])
                items.push_back({{s, static_cast<int>(r)}, {0, tops[r], bounds().width(), tops[r + 1] - tops[r]}});
    }
    return items;
}

std::shared_ptr<ReusableCell> TableView::cellForItem(const IndexPath& path) {
    auto source = dataSource.lock();
    return source ? source->tableViewCellForRowAtIndexPath(*this, path) : nullptr;
}

void TableView::willDisplayCell(ReusableCell& cell, const IndexPath& path) {
    if (auto del = delegate.lock())
        del->tableViewWillDisplayCellForRowAtIndexPath(*this, cell, path);
}

void TableView::touchesEnded(const Touch& touch) {
    const auto path = indexPathForRowAtPoint(touch.locationInView(*this));
    if (!path)
        return;
    if (auto del = delegate.lock())
        del->tableViewDidSelectRowAtIndexPath(*this, *path);
}

// ----- CollectionView

CollectionView::CollectionView(Rect frame, std::shared_ptr<CollectionViewLayout> layout)
    : RecyclingView(frame), m_layout(std::move(layout)) {
    // The layout must not be null. It keeps one plain pointer back to its view, so a layout object
    // serves one collection view at a time.
    m_layout->m_collectionView = this;
}

void CollectionView::registerCellFactory(CellFactory factory, const std::string& identifier) {
    m_factories[identifier] = std::move(factory);
}

std::shared_ptr<CollectionViewCell> CollectionView::dequeueReusableCellWithReuseIdentifierForIndexPath(const std::string& identifier,
                                                                                                      const IndexPath& path) {
    // An item the layout does not know gets an empty frame here; updateVisibleCells sets the frame
    // again before showing the cell.
    const auto attributes = m_layout->layoutAttributesForItemAtIndexPath(path);
    const Rect frame = attributes ? attributes->frame : Rect{};
    if (auto cell = dequeueReusableCell(identifier)) {
        cell->setFrame(frame);
        return cell;
    }
    auto it = m_factories.find(identifier);
    if (it == m_factories.end())
        return nullptr;
    auto cell = it->second(frame);
    // The factory need not set the identifier. Without this line the cell would later be pooled
    // under another name and not be found again.
    if (cell)
        cell->setReuseIdentifier(identifier);
    return cell;
}

void CollectionView::reloadData() {
    if (m_reloading)
        return;
    m_reloading = true;
    m_counts.clear();
    if (auto source = dataSource.lock()) {
        const int sections = std::max(0, source->numberOfSectionsInCollectionView(*this));
        for (int s = 0; s < sections; ++s)
            m_counts.push_back(std::max(0, source->collectionViewNumberOfItemsInSection(*this, s)));
    }
    // The counts are read before the layout prepares, because a layout may ask its collection view
    // for them. Clearing m_prepared is what makes prepare do its work again.
    m_layout->invalidateLayout();
    m_prepared = false;
    prepare();
    m_reloading = false;
    reloadCells();
}

int CollectionView::numberOfItemsInSection(int section) const {
    return section >= 0 && section < numberOfSections() ? m_counts[static_cast<std::size_t>(section)] : 0;
}

void CollectionView::prepare() {
    if (m_prepared)
        return;
    // Set before prepareLayout, so a layout that causes another call to prepare does not recurse.
    m_prepared = true;
    m_layout->prepareLayout();
    setContentSize(m_layout->collectionViewContentSize());
}

void CollectionView::layoutSubviews() {
    prepare();
    RecyclingView::layoutSubviews();
}

std::optional<IndexPath> CollectionView::indexPathForItemAtPoint(Point p) {
    // Asks the layout for a 1 by 1 rectangle at the point, then tests the exact frames, since a
    // layout may return neighbours. Where items overlap, the first one returned wins; zIndex is
    // not consulted.
    for (const auto& a : m_layout->layoutAttributesForElementsInRect({p.x, p.y, 1, 1}))
        if (a.frame.contains(p))
            return a.indexPath;
    return std::nullopt;
}

std::vector<RecyclingView::Item> CollectionView::itemsInRect(const Rect& rect) {
    // An offset change can get here before the first layout pass, so the layout is prepared on
    // demand.
    prepare();
    std::vector<Item> items;
    // Attributes outside the counts of the last reload are dropped, so the data source is not
    // asked for an item it did not report.
    for (const auto& a : m_layout->layoutAttributesForElementsInRect(rect))
        if (a.indexPath.row >= 0 && a.indexPath.row < numberOfItemsInSection(a.indexPath.section))
            items.push_back({a.indexPath, a.frame});
    return items;
}

std::shared_ptr<ReusableCell> CollectionView::cellForItem(const IndexPath& path) {
    auto source = dataSource.lock();
    return source ? source->collectionViewCellForItemAtIndexPath(*this, path) : nullptr;
}

void CollectionView::touchesEnded(const Touch& touch) {
    const auto path = indexPathForItemAtPoint(touch.locationInView(*this));
    if (!path)
        return;
    if (auto del = delegate.lock())
        del->collectionViewDidSelectItemAtIndexPath(*this, *path);
}

} // namespace platform::ui
