#pragma once
// The organizer: the strip of five tabs under the content screens (explore, create, view, search, profile). Three
// tabs show a page inside its own navigation stack; create and view are actions reported to the delegate and
// refused as selections. The bar lays its buttons side by side under a one-point line in the theme colour.

#include <cstddef>
#include <memory>
#include <vector>

#include "Kit/LumoraKit/QXShared/TabController/qxtabbarviewcontroller.h"
#include "platform/ui/window.h"

class LMContentTabBarView;
class LMContentTabBarViewController;
class LMHintBubbleDef;

class LMContentTabBarViewDelegate : public virtual QXTabBarViewDelegate {
public:
    virtual std::shared_ptr<platform::ui::Control> tabBarViewTabButtonForIndex(LMContentTabBarView& view,
                                                                               std::size_t index) = 0;
};

class LMContentTabBarViewControllerDelegate : public QXTabViewControllerDelegate {
public:
    virtual std::shared_ptr<platform::ui::Control> tabBarControllerTabButtonForIndex(QXTabBarViewController& controller,
                                                                                     std::size_t index) = 0;
    // Create and view (the action tabs) of the organizer.
    virtual void tabBarControllerDidSelectIndex(QXTabBarViewController& controller, std::size_t index) = 0;
};

class LMContentTabBarView : public QXTabBarView {
public:
    using QXTabBarView::QXTabBarView;
    std::string className() const override { return "LMContentTabBarView"; }
    // x = i * (W / n), y = 1, W / n wide, the bar's height high.
    platform::ui::Rect buttonFrameForIndex(std::size_t index) const;
    void layoutSubviews() override;
    void didSelectIndexOldIndexAnimated(std::size_t index, std::size_t oldIndex, bool animated) override;
    void buttonPressed(platform::ui::View& button);
    const std::shared_ptr<platform::ui::View>& lineView() const { return m_line; }

private:
    void markSelected();
    std::shared_ptr<platform::ui::View> m_line;
};

class LMContentTabBarViewController : public QXTabBarViewController, public LMContentTabBarViewDelegate {
public:
    using QXTabBarViewController::QXTabBarViewController;
    std::shared_ptr<QXTabBarView> initTabBarView() override;
    std::shared_ptr<platform::ui::Control> tabBarViewTabButtonForIndex(LMContentTabBarView& view,
                                                                       std::size_t index) override;
    std::shared_ptr<LMContentTabBarViewControllerDelegate> contentDelegate() const;
    // The hint bubbles the pages shown inside add their own to: none here.
    virtual std::vector<std::shared_ptr<LMHintBubbleDef>> bubbleDefs();
    bool prefersStatusBarHidden() const override { return false; }
    int preferredStatusBarStyle() const { return 1; } // light content
    bool disablesAutomaticKeyboardDismissal() const { return false; }
};

class LMOrganizerTabBarViewController : public LMContentTabBarViewController {
public:
    // Null for an empty array; the tab roots in the order explore, search, profile.
    static std::shared_ptr<LMOrganizerTabBarViewController>
    create(std::vector<std::shared_ptr<platform::ui::ViewController>> viewControllers);
    using LMContentTabBarViewController::LMContentTabBarViewController;

    // Tabs 1 and 2 go to the delegate and are refused.
    bool tabBarViewShouldSelectIndex(QXTabBarView& view, std::size_t index) override;
    // Index - 2 above 1.
    std::shared_ptr<platform::ui::ViewController> viewControllerForIndex(std::size_t index) const override;
    // One bubble over the middle of each tab, in tab order (a new array at each call).
    std::vector<std::shared_ptr<LMHintBubbleDef>> bubbleDefs() override;
};
