#pragma once
// The panel over the overlay library that plays a tapped overlay live on a blank virtual trigger before the user
// chooses it: a dimmed cover with a light content area, a toolbar with the overlay's name and "Select", and the
// tracker's drawing in a tracking view turned upright. The panel borrows the one Tracker (fixed placement, its
// delegate role) from creation until it leaves the window, and between the application's return to the foreground
// and its next move to the background. Main thread only; the tracker draws on its graphics thread.

#include <functional>
#include <memory>
#include <string>

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmmynimbostoolbar.h"
#include "Kit/shared/LMTracker/Models/lkoverlay.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "platform/ui/controls.h"
#include "platform/ui/view.h"

class LMAugmentationPlacer;
class LMTrackingView;
class LMAccessoryGridCellDetailsView;

// The generic dimmed panel: black at alpha 0.5, a light grey content area inset by 40 points and a ticker-tape
// title inside it.
class LMGridCellDetailsView : public platform::ui::View {
public:
    static constexpr float kInset = 40;
    explicit LMGridCellDetailsView(platform::ui::Rect frame);
    const std::shared_ptr<platform::ui::View>& contentView() const { return m_contentView; }
    void setContentView(std::shared_ptr<platform::ui::View> view) { m_contentView = std::move(view); }
    const std::shared_ptr<LMTickerTapeLabel>& tickerTapeLabel() const { return m_tickerTapeLabel; }

private:
    std::shared_ptr<platform::ui::View> m_contentView;
    std::shared_ptr<LMTickerTapeLabel> m_tickerTapeLabel;
};

class LMAccessoryGridCellDetailsViewDelegate {
public:
    virtual ~LMAccessoryGridCellDetailsViewDelegate() = default;
    // "Select".
    virtual void accessoryGridCellDetailsViewDidPressAdd(LMAccessoryGridCellDetailsView& view) = 0;
    // A tap on the panel elsewhere; taking the panel away is the delegate's job.
    virtual void accessoryGridCellDetailsViewDidPressDismiss(LMAccessoryGridCellDetailsView& view) = 0;
};

class LMAccessoryGridCellDetailsView : public LMGridCellDetailsView, public TrackerDelegate {
public:
    static constexpr float kToolbarHeight = 44;
    static constexpr int kBlankTriggerWidth = 640;
    static constexpr int kBlankTriggerHeight = 480;

    // Builds the panel and starts the preview at once. The tracker is borrowed (its owner, the data manager, keeps
    // it); a null tracker previews nothing.
    static std::shared_ptr<LMAccessoryGridCellDetailsView> create(platform::ui::Rect frame,
                                                                  std::shared_ptr<Tracker> tracker,
                                                                  std::shared_ptr<LKOverlay> overlay);
    ~LMAccessoryGridCellDetailsView() override;

    const std::shared_ptr<LKOverlay>& accessory() const { return m_accessory; }
    const std::shared_ptr<Tracker>& tracker() const { return m_tracker; }
    const std::shared_ptr<LMTrackingView>& trackingView() const { return m_trackingView; }
    const std::shared_ptr<LMAugmentationPlacer>& augmentationPlacer() const { return m_augmentationPlacer; }
    platform::ui::Size trackingViewSize() const { return m_trackingViewSize; }
    const std::shared_ptr<platform::ui::View>& overlayToolbar() const { return m_overlayToolbar; }
    const std::shared_ptr<LKTextIconButton>& createNimboButton() const { return m_createNimboButton; }
    // Shown instead of the preview when the overlay cannot be previewed (Select is then off).
    const std::shared_ptr<platform::ui::Label>& messageLabel() const { return m_messageLabel; }
    bool isPreviewing() const { return m_previewing; }
    std::weak_ptr<LMAccessoryGridCellDetailsViewDelegate> delegate;

    // Start and end of the preview (also on going to and coming back from the background).
    void setupTrackerAndAccessory();
    void restoreTrackerState();
    void buttonPressed();
    void didTap();
    void didEnterBackground();
    void willEnterForeground();

    void didMoveToWindow() override;
    void layoutSubviews() override;

    // The rectangle of the content area that the overlay stands on, in camera-image pixels.
    TrackerRect trainingCropRect() const;

private:
    LMAccessoryGridCellDetailsView(platform::ui::Rect frame, std::shared_ptr<Tracker> tracker,
                                   std::shared_ptr<LKOverlay> overlay);
    void build();
    void showMessage(const std::string& text);
    void observeApplication(bool on);

    std::shared_ptr<LKOverlay> m_accessory;
    std::shared_ptr<Tracker> m_tracker;
    std::shared_ptr<LMTrackingView> m_trackingView;
    std::shared_ptr<LMAugmentationPlacer> m_augmentationPlacer;
    platform::ui::Size m_trackingViewSize;
    std::shared_ptr<platform::ui::View> m_overlayToolbar;
    std::shared_ptr<LKTextIconButton> m_createNimboButton;
    std::shared_ptr<platform::ui::Label> m_messageLabel;
    std::shared_ptr<void> m_backgroundObserver;
    std::shared_ptr<void> m_foregroundObserver;
    bool m_previewing = false;
};
