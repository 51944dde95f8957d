// The channel page's map mode: the grid slides out to the left while the map slides in from the right (and back),
// and in map mode the header, the toolbar and the map stand one above the other in a scroll view of the page's
// size, scrolled so that the map starts at the top.

#include <algorithm>

#include "Kit/LumoraKit/Controllers/Content/lmchanneldetailsviewcontroller.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"

using namespace platform::ui;

// The toolbar's button is the only record of the mode; the page keeps no flag of its own. Before
// the toolbar exists the answer is false.
bool LMChannelDetailsViewController::mapMode() const {
    return m_myNimbosToolbar && m_myNimbosToolbar->mapButtonSelected();
}

// Unlike mapMode, this needs the toolbar to exist. Edit mode is enabled exactly when the map is
// off, so both settings must change together.
void LMChannelDetailsViewController::setMapMode(bool on) {
    m_myNimbosToolbar->setMapButtonSelected(on);
    m_myNimbosToolbar->setEditModeEnabled(!on);
}

// Caps the wanted height at what the content leaves after header, toolbar, padding and 2 points.
// With content 900, header 300, toolbar 40 and padding 10 that is 548, so a wanted 400 stays 400.
// With content 300 the difference is -52 and the result is 0.
float LMChannelDetailsViewController::maxGridViewHeight(float height) const {
    const float content = m_nimbosGridView->contentSize().height - m_borderView->frame().height() -
                          m_myNimbosToolbar->frame().height() - m_padding - 2;
    // A short grid has less content than header and toolbar together: a frame cannot be less than empty.
    return std::max(0.0f, std::min(height, content));
}

void LMChannelDetailsViewController::mapButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar&) {
    if (m_animationInProgress || m_selectedNimbo)
        return;
    // The mode flips before anything moves, and the later steps read the direction from it. The
    // flag set next stays on through the optional scroll and the slide, so further presses are
    // dropped until mapModeAnimationDidFinish clears it.
    setMapMode(!mapMode());
    m_animationInProgress = true;
    if (mapMode()) {
        // The grid must show its content from the toolbar's top down before it slides.
        const float top = m_myNimbosToolbar->convertPointToView({0, 0}, view().get()).y;
        const float offset = m_nimbosGridView->contentOffset().y;
        // An offset from 0 to top needs no scroll and the slide starts at once. Otherwise this
        // returns with the flag still set, and handleMapModeAfterScroll has to follow once the
        // animated scroll has ended.
        if (offset < 0 || offset > top) {
            const Rect grid = m_nimbosGridView->frame();
            m_nimbosGridView->scrollRectToVisible({0, top, grid.width(), grid.height() - top}, true);
            return;
        }
    } else if (m_mapModeScrollView) {
        const float diff = m_borderView->frame().height() + m_myNimbosToolbar->frame().height() - m_initialPosition;
        // m_prevDiff was stored when the last slide began, so the two differ only if the header,
        // the toolbar or the initial position has changed since. Only then is a scroll needed
        // before sliding back.
        if (diff != m_prevDiff) {
            m_mapModeScrollView->setContentOffsetAnimated({0, diff}, true);
            return;
        }
    }
    handleMapModeAfterScroll();
}

void LMChannelDetailsViewController::handleMapModeAfterScroll() {
    const bool entering = mapMode();
    const float w = view()->bounds().width();
    const float v = view()->bounds().height();
    const float headerHeight = m_borderView->frame().height();
    const float toolbarHeight = m_myNimbosToolbar->frame().height();
    m_prevDiff = headerHeight + toolbarHeight - m_initialPosition;

    view()->addSubview(m_mapView);
    Rect border = m_borderView->frame();
    // Stacks header and toolbar upwards from m_initialPosition. With position 60, header 300 and
    // toolbar 40, the header starts at -283, the toolbar covers 19 to 59 and the grid starts at
    // 61.
    border.origin.y = m_initialPosition - headerHeight - toolbarHeight - 3;
    m_borderView->setFrame(border);
    Rect toolbar = m_myNimbosToolbar->frame();
    toolbar.origin = {m_myNimbosToolbar->bounds().x(), border.y() + headerHeight + 2};
    m_myNimbosToolbar->setFrame(toolbar);
    view()->addSubview(m_borderView);
    view()->addSubview(m_myNimbosToolbar);
    // On the way back the grid has no superview, because the end of the entering slide removed it.
    if (!m_nimbosGridView->superview())
        view()->addSubview(m_nimbosGridView);

    Rect grid = m_nimbosGridView->frame();
    grid.origin.y = m_initialPosition + 1;
    grid.size.height = maxGridViewHeight(entering ? v - m_initialPosition : v - m_initialPosition - 2);
    m_nimbosGridView->setFrame(grid);
    m_nimbosGridView->setContentOffset({0, grid.y()});
    const float mapHeight = entering ? v - toolbarHeight - 10 : v - toolbarHeight - 44 - 3 * m_padding;
    // The map starts one page width right of the grid's place. With width 320, grid x 2 and
    // padding 10, it slides from 332 to 12 on entering. The grid is then left at -318, so on
    // leaving the same formula gives 12 and the opposite shift takes the map back to 332.
    m_mapView->setFrame({grid.x() + m_padding + w, grid.y(), grid.width() - 2 * m_padding, mapHeight});
    if (entering)
        m_borderView->setFrame(m_borderView->frame().offsetBy(2 * m_padding, 0));
    toolbar = m_myNimbosToolbar->frame();
    toolbar.origin.x = m_borderView->frame().x();
    m_myNimbosToolbar->setFrame(toolbar);

    const float shift = entering ? -w : w;
    auto grid_ = m_nimbosGridView;
    auto map = m_mapView;
    // The slide may end after the page is gone, so the completion holds the page weakly. The
    // animated views are captured by shared pointer, and the direction is captured by value.
    std::weak_ptr<LMChannelDetailsViewController> weak = self();
    View::animate(
        kMapModeSlideDuration,
        [grid_, map, shift] {
            grid_->setFrame(grid_->frame().offsetBy(shift, 0));
            map->setFrame(map->frame().offsetBy(shift, 0));
        },
        [weak, entering](bool) {
            if (auto page = weak.lock())
                page->mapModeAnimationDidFinish(entering);
        });
}

void LMChannelDetailsViewController::mapModeAnimationDidFinish(bool entering) {
    const float w = view()->bounds().width();
    const float v = view()->bounds().height();
    if (entering) {
        m_nimbosGridView->removeFromSuperview();
        m_mapModeScrollView = std::make_shared<ScrollView>(Rect{0, 0, w, v});
        std::weak_ptr<LMChannelDetailsViewController> weak = self();
        // The page owns this scroll view, so a strong capture here would keep both alive in a
        // cycle.
        m_mapModeScrollView->didEndScrollingAnimation = [weak](ScrollView& scrollView) {
            if (auto page = weak.lock())
                page->scrollViewDidEndScrollingAnimation(scrollView);
        };
        view()->addSubview(m_mapModeScrollView);
        const Rect border = m_borderView->frame();
        // From here on the frames are in the scroll view's coordinates, each built on the one
        // above. With padding 10, header 300 and toolbar 40, the header ends at 301, the toolbar
        // covers 311 to 351 and the map starts at 353.
        m_borderView->setFrame({2 * m_padding, 1, border.width(), border.height()});
        const Rect toolbar = m_myNimbosToolbar->frame();
        m_myNimbosToolbar->setFrame(
            {2 * m_padding, m_borderView->frame().maxY() + m_padding, toolbar.width(), toolbar.height()});
        const Rect map = m_mapView->frame();
        m_mapView->setFrame({2 * m_padding, m_myNimbosToolbar->frame().maxY() + 2, map.width(), map.height()});
        m_mapModeScrollView->setContentSize({w, m_mapView->frame().maxY() + 3 * m_padding});
        m_mapView->setHappenings(happenings());
        m_mapModeScrollView->addSubview(m_borderView);
        m_mapModeScrollView->addSubview(m_myNimbosToolbar);
        m_mapModeScrollView->addSubview(m_mapView);
        // Continuing those numbers with an initial position of 60, the offset is 284 and the map's
        // top shows at 69, with header and toolbar scrolled up above it.
        m_mapModeScrollView->setContentOffset(
            {0, m_borderView->frame().height() + m_myNimbosToolbar->frame().height() - m_initialPosition + 4});
    } else {
        const Point kept = m_mapModeScrollView ? m_mapModeScrollView->contentOffset() : Point{0, 0};
        if (m_mapModeScrollView)
            m_mapModeScrollView->removeFromSuperview();
        m_mapModeScrollView.reset();
        m_mapView->removeFromSuperview();
        restoreListLayout(kept);
    }
    // Cleared last, so a new press cannot start while the views are still being moved between
    // parents.
    m_animationInProgress = false;
}

void LMChannelDetailsViewController::restoreListLayout(Point) {
    // The header and the toolbar go back above the grid as in the first layout: they carry the follow, like,
    // share, privacy and map buttons. The grid starts at its top under them.
    const float w = view()->bounds().width();
    const float v = view()->bounds().height();
    Rect border = m_borderView->frame();
    m_borderView->setFrame({2, 0, border.width(), border.height()});
    Rect toolbar = m_myNimbosToolbar->frame();
    m_myNimbosToolbar->setFrame({2, m_borderView->frame().maxY(), toolbar.width(), toolbar.height()});
    const float toolbarBottom = m_myNimbosToolbar->frame().maxY();
    m_nimbosGridView->setFrame({2, toolbarBottom + 2, w - 4, v - toolbarBottom});
    view()->addSubview(m_myNimbosToolbar);
    view()->addSubview(m_borderView);
    view()->addSubview(m_nimbosGridView);
    // A view added later lies on top, so a showing indicator is added again to stay above the
    // grid.
    if (m_activityIndicator->superview())
        view()->addSubview(m_activityIndicator);
    m_nimbosGridView->setContentOffset(m_nimbosGridView->minimumContentOffset());
}
