#pragma once
// The pull-to-refresh header that sits above a scroll view's content: pulled down past its trigger line and let
// go, it asks its delegate to refresh, and shows a last-updated line the delegate words.

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/controls.h"
#include "platform/ui/scrollview.h"

class LMRefreshHeaderView;

class LMRefreshHeaderViewDelegate {
public:
    virtual ~LMRefreshHeaderViewDelegate() = default;
    virtual void refreshHeaderDidTriggerRefresh(LMRefreshHeaderView& view) = 0;
    virtual bool refreshHeaderDataSourceIsLoading(LMRefreshHeaderView& view) = 0;
    // The last-updated line; none leaves the line empty.
    virtual std::optional<std::string> refreshHeaderDataSourceLastUpdated(LMRefreshHeaderView&) { return std::nullopt; }
};

class LMRefreshHeaderView : public platform::ui::View {
public:
    // How far the content must be pulled down for a release to refresh.
    static constexpr float kTriggerDistance = 65;
    enum class State { Normal, Pulling, Loading };

    LMRefreshHeaderView(platform::ui::Rect frame, const std::string& arrowImageName, platform::ui::Color textColor);

    std::weak_ptr<LMRefreshHeaderViewDelegate> delegate;
    State state() const { return m_state; }
    const std::shared_ptr<platform::ui::Label>& statusLabel() const { return m_statusLabel; }
    const std::shared_ptr<platform::ui::Label>& lastUpdatedLabel() const { return m_lastUpdatedLabel; }
    const std::shared_ptr<platform::ui::ImageView>& arrowView() const { return m_arrowView; }

    void refreshLastUpdatedDate();
    void refreshScrollViewDidScroll(platform::ui::ScrollView& scrollView);
    void refreshScrollViewDidEndDragging(platform::ui::ScrollView& scrollView);
    void refreshScrollViewDataSourceDidFinishedLoading(platform::ui::ScrollView& scrollView);

private:
    void setState(State state);

    State m_state = State::Normal;
    std::shared_ptr<platform::ui::Label> m_statusLabel;
    std::shared_ptr<platform::ui::Label> m_lastUpdatedLabel;
    std::shared_ptr<platform::ui::ImageView> m_arrowView;
    std::shared_ptr<platform::ui::ActivityIndicatorView> m_spinner;
};
