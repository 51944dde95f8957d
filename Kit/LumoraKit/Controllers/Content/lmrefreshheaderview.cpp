/*
 * Runs a three-state pull-to-refresh header whose state decides the status text, the arrow and the
 * spinner together. Scroll events move it between Normal and Pulling while the finger drags;
 * letting go far enough down moves it to Loading and tells the delegate. It stays in Loading until
 * the owner reports the end through refreshScrollViewDataSourceDidFinishedLoading(), so each
 * triggered refresh needs that call, failed ones included. The owner has to forward the scroll
 * view's events, as nothing here subscribes to them.
 */
#include "Kit/LumoraKit/Controllers/Content/lmrefreshheaderview.h"

#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"

using platform::ui::Rect;

LMRefreshHeaderView::LMRefreshHeaderView(Rect frame, const std::string& arrowImageName, platform::ui::Color textColor)
    : View(frame) {
    setAutoresizingMask(platform::ui::FlexibleWidth);
    const float W = frame.width(), H = frame.height();
    // The lines and the arrow sit at the header's bottom edge, the part a pull uncovers first.
    m_lastUpdatedLabel = std::make_shared<platform::ui::Label>(Rect{0, H - 30, W, 20});
    m_lastUpdatedLabel->setFont(platform::ui::Font::systemFontOfSize(12));
    m_lastUpdatedLabel->setTextColor(textColor);
    m_lastUpdatedLabel->setTextAlignment(platform::ui::TextAlignment::Center);
    m_lastUpdatedLabel->setAutoresizingMask(platform::ui::FlexibleWidth);
    addSubview(m_lastUpdatedLabel);
    m_statusLabel = std::make_shared<platform::ui::Label>(Rect{0, H - 48, W, 20});
    m_statusLabel->setFont(platform::ui::Font::boldSystemFontOfSize(13));
    m_statusLabel->setTextColor(textColor);
    m_statusLabel->setTextAlignment(platform::ui::TextAlignment::Center);
    m_statusLabel->setAutoresizingMask(platform::ui::FlexibleWidth);
    addSubview(m_statusLabel);
    std::string name = arrowImageName;
    // "arrow.png" becomes "arrow"; a name that is just ".png" is left alone instead of becoming
    // empty.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
        name.resize(name.size() - 4);
    m_arrowView = std::make_shared<platform::ui::ImageView>(Rect{25, H - 65, 30, 55}, LMResourceManager::imageNamed(name));
    m_arrowView->setContentMode(platform::ui::ContentMode::ScaleAspectFit);
    addSubview(m_arrowView);
    m_spinner = std::make_shared<platform::ui::ActivityIndicatorView>(platform::ui::ActivityIndicatorView::Style::Gray);
    m_spinner->setFrame({25, H - 38, 20, 20});
    m_spinner->setHidesWhenStopped(true);
    addSubview(m_spinner);
    // Comes last because setState() uses both labels, the arrow and the spinner. The delegate
    // cannot be set yet, so the last-updated line starts empty until the next refresh of it.
    setState(State::Normal);
}

void LMRefreshHeaderView::setState(State state) {
    m_state = state;
    switch (state) {
    case State::Pulling:
        m_statusLabel->setText(LMLocalizedString("Release to refresh..."));
        m_arrowView->setTransform(platform::ui::AffineTransform::rotation(3.14159265f));
        m_arrowView->setHidden(false);
        m_spinner->stopAnimating();
        break;
    case State::Normal:
        m_statusLabel->setText(LMLocalizedString("Pull down to refresh..."));
        m_arrowView->setTransform(platform::ui::AffineTransform());
        m_arrowView->setHidden(false);
        m_spinner->stopAnimating();
        refreshLastUpdatedDate();
        break;
    case State::Loading:
        m_statusLabel->setText(LMLocalizedString("Loading..."));
        m_arrowView->setHidden(true);
        m_spinner->startAnimating();
        break;
    }
}

void LMRefreshHeaderView::refreshLastUpdatedDate() {
    auto d = delegate.lock();
    auto text = d ? d->refreshHeaderDataSourceLastUpdated(*this) : std::nullopt;
    m_lastUpdatedLabel->setText(text.value_or(std::string()));
}

void LMRefreshHeaderView::refreshScrollViewDidScroll(platform::ui::ScrollView& scrollView) {
    // Loading ends by the owner's report alone; scrolling must not bring the arrow back meanwhile.
    if (m_state == State::Loading)
        return;
    auto d = delegate.lock();
    const bool loading = d && d->refreshHeaderDataSourceIsLoading(*this);
    if (!scrollView.isDragging() || loading)
        return;
    const float y = scrollView.contentOffset().y;
    // Dragged to -70 the header turns to Pulling, and back at -40 to Normal. At exactly -65
    // neither branch applies, so the state does not flicker on the line.
    if (m_state == State::Pulling && y > -kTriggerDistance && y < 0)
        setState(State::Normal);
    else if (m_state == State::Normal && y < -kTriggerDistance)
        setState(State::Pulling);
}

void LMRefreshHeaderView::refreshScrollViewDidEndDragging(platform::ui::ScrollView& scrollView) {
    auto d = delegate.lock();
    const bool loading = d && d->refreshHeaderDataSourceIsLoading(*this);
    // The offset decides, not the state, and here -65 itself counts. Loading is set before the
    // delegate is told, so a delegate that finishes within the call leaves the header in Normal
    // rather than stuck in Loading.
    if (scrollView.contentOffset().y <= -kTriggerDistance && !loading && d) {
        setState(State::Loading);
        d->refreshHeaderDidTriggerRefresh(*this);
    }
}

void LMRefreshHeaderView::refreshScrollViewDataSourceDidFinishedLoading(platform::ui::ScrollView&) {
    setState(State::Normal);
}
