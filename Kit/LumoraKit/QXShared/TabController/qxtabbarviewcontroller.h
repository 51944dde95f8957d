#pragma once
// The kit's own tab controller: a content area showing one of its view controllers above a tab bar whose buttons a
// subclass composes from its delegate. Switching runs a cross-fade (0.1 s) or a sideways swipe (0.33 s) on
// platform::Clock and forwards the appearance messages to the controller shown, only while the tab controller
// itself is visible. Main thread only.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/window.h"

class QXTabBarView;
class QXTabBarViewController;

// The selection index when nothing is selected (all bits set).
constexpr std::size_t kQXTabNoSelection = std::numeric_limits<std::size_t>::max();

class QXTabBarViewDelegate {
public:
    virtual ~QXTabBarViewDelegate() = default;
    virtual std::size_t numberOfButtonsForTabBarView(QXTabBarView& view) = 0;
    virtual void tabBarViewDidSelectIndexOldIndexAnimated(QXTabBarView& view, std::size_t index, std::size_t oldIndex,
                                                         bool animated) = 0;
    virtual bool tabBarViewShouldSelectIndex(QXTabBarView& /*view*/, std::size_t /*index*/) { return true; }
};

class QXTabBarView : public platform::ui::View {
public:
    // Resizes with its superview's width; no buttons, no selection.
    explicit QXTabBarView(platform::ui::Rect frame = {});

    // Stores index and reports it when it differs from tabIndex and shouldSelectIndex allows it.
    void selectTabAtIndexAnimated(std::size_t index, bool animated);
    bool shouldSelectIndex(std::size_t index);
    virtual void didSelectIndexOldIndexAnimated(std::size_t index, std::size_t oldIndex, bool animated);

    std::size_t tabIndex() const { return m_tabIndex; }
    std::size_t numberOfButtons() const { return m_numberOfButtons; }
    const std::vector<std::shared_ptr<platform::ui::Control>>& buttons() const { return m_buttons; }
    std::shared_ptr<QXTabBarViewDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QXTabBarViewDelegate> delegate) { m_delegate = std::move(delegate); }

    // With no buttons yet: the delegate must be set (else the "delegate is nil, cannot compose tab bar view"
    // exception named after the class), and its count is taken. Composing the buttons is the subclasses'.
    void layoutSubviews() override;
    // The class name the missing-delegate exception carries.
    virtual std::string className() const { return "QXTabBarView"; }

protected:
    std::vector<std::shared_ptr<platform::ui::Control>> m_buttons;
    std::size_t m_numberOfButtons = 0;
    std::size_t m_tabIndex = kQXTabNoSelection;

private:
    std::weak_ptr<QXTabBarViewDelegate> m_delegate;
};

enum QXTabTransitionType : int { kQXTabTransitionCrossfade = 0, kQXTabTransitionSwipe = 1 };

class QXTabViewControllerDelegate {
public:
    virtual ~QXTabViewControllerDelegate() = default;
    virtual std::size_t numberOfButtonsForTabBarController(QXTabBarViewController& controller) = 0;
    virtual bool tabBarControllerShouldSelectViewControllerAtIndex(
        QXTabBarViewController& /*controller*/, const std::shared_ptr<platform::ui::ViewController>& /*incoming*/,
        std::size_t /*index*/) {
        return true;
    }
    virtual void tabBarControllerDidSelectViewControllerAtIndexWithOutgoingViewController(
        QXTabBarViewController& /*controller*/, const std::shared_ptr<platform::ui::ViewController>& /*incoming*/,
        std::size_t /*index*/, const std::shared_ptr<platform::ui::ViewController>& /*outgoing*/) {}
    // None: the delegate does not answer (the bar is then 50 points high).
    virtual std::optional<float> tabBarHeightForTabBarController(QXTabBarViewController& /*controller*/) {
        return std::nullopt;
    }
    virtual std::shared_ptr<platform::ui::View> backgroundViewForTabBarController(QXTabBarViewController& /*c*/) {
        return nullptr;
    }
};

// The bar's delegate is a virtual base, so that subclasses whose bars ask more of it share one delegate.
class QXTabBarViewController : public platform::ui::ViewController, public virtual QXTabBarViewDelegate {
public:
    static constexpr double kCrossfadeDuration = 0.1;
    static constexpr double kSwipeDuration = 0.33;
    static constexpr float kDefaultTabBarHeight = 50;

    // Null for an empty array.
    static std::shared_ptr<QXTabBarViewController>
    tabBarControllerWithViewControllers(std::vector<std::shared_ptr<platform::ui::ViewController>> viewControllers);
    // Use tabBarControllerWithViewControllers (subclasses: their own factory, which refuses an empty array).
    explicit QXTabBarViewController(std::vector<std::shared_ptr<platform::ui::ViewController>> viewControllers);
    ~QXTabBarViewController() override;

    // A new tab bar view: the base makes a QXTabBarView.
    virtual std::shared_ptr<QXTabBarView> initTabBarView();
    float tabBarHeight();
    void selectIndexAnimated(std::size_t index, bool animated);
    std::size_t selectedIndex() const;
    // The controller shown for a tab index (null past the end).
    virtual std::shared_ptr<platform::ui::ViewController> viewControllerForIndex(std::size_t index) const;
    // Switches from the controller of oldIndex to the one of index with the transition of transitionType.
    virtual void selectIndexOldIndexAnimated(std::size_t index, std::size_t oldIndex, bool animated);

    const std::shared_ptr<platform::ui::View>& contentView() const { return m_contentView; }
    const std::shared_ptr<QXTabBarView>& tabBarView() const { return m_tabBarView; }
    const std::shared_ptr<platform::ui::ViewController>& visibleViewController() const { return m_visibleViewController; }
    const std::vector<std::shared_ptr<platform::ui::ViewController>>& viewControllers() const { return m_viewControllers; }
    void setViewControllers(std::vector<std::shared_ptr<platform::ui::ViewController>> viewControllers) {
        m_viewControllers = std::move(viewControllers);
    }
    int transitionType() const { return m_transitionType; }
    void setTransitionType(int type) { m_transitionType = type; }
    std::shared_ptr<QXTabViewControllerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QXTabViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    bool isVisible() const { return m_visible; }

    // ---- QXTabBarViewDelegate
    std::size_t numberOfButtonsForTabBarView(QXTabBarView& view) override;
    void tabBarViewDidSelectIndexOldIndexAnimated(QXTabBarView& view, std::size_t index, std::size_t oldIndex,
                                                 bool animated) override;
    bool tabBarViewShouldSelectIndex(QXTabBarView& view, std::size_t index) override;

    // ---- view controller
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    unsigned supportedInterfaceOrientations() const override { return 2; } // portrait only
    bool shouldAutorotate() const { return false; }

private:
    void runTransition(const std::shared_ptr<platform::ui::ViewController>& incoming,
                       const std::shared_ptr<platform::ui::ViewController>& outgoing, std::size_t index,
                       std::size_t oldIndex, bool animated);

    std::shared_ptr<platform::ui::View> m_contentView;
    std::shared_ptr<QXTabBarView> m_tabBarView;
    std::shared_ptr<platform::ui::ViewController> m_visibleViewController;
    std::vector<std::shared_ptr<platform::ui::ViewController>> m_viewControllers;
    int m_transitionType = kQXTabTransitionCrossfade;
    std::weak_ptr<QXTabViewControllerDelegate> m_delegate;
    bool m_visible = false;
    std::uint64_t m_transitionGeneration = 0; // a newer switch supersedes the end step of an older one
};
