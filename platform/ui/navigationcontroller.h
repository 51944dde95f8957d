#pragma once

// A stack of view controllers under a navigation bar. The bar (44 points, at the top of the controller's view)
// shows the top controller's navigation item: the left item's view at the left edge, the right item's view at the
// right edge, the title view (or a label of the title) centred between them. The top controller's view fills the
// rest.

#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/window.h"

namespace platform::ui {

class NavigationBar : public View {
public:
    explicit NavigationBar(Rect frame = {});
    // 0 default (light), 1 black.
    int barStyle() const { return m_barStyle; }
    void setBarStyle(int style);
    // The bar's colour; none: the style's own.
    const std::optional<Color>& barTintColor() const { return m_barTint; }
    void setBarTintColor(std::optional<Color> colour);
    bool isTranslucent() const { return m_translucent; }
    void setTranslucent(bool translucent);
    // Shows item (its views are moved into the bar).
    void setItem(const NavigationItem& item);
    const std::shared_ptr<View>& titleView() const { return m_titleView; }
    const std::shared_ptr<View>& leftView() const { return m_left; }
    const std::shared_ptr<View>& rightView() const { return m_right; }
    void layoutSubviews() override;

    static constexpr float kHeight = 44;
    static constexpr float kEdgeInset = 8;

private:
    void updateBackground();
    int m_barStyle = 0;
    std::optional<Color> m_barTint;
    bool m_translucent = true;
    std::shared_ptr<View> m_titleView;
    std::shared_ptr<View> m_left;
    std::shared_ptr<View> m_right;
};

class NavigationController : public ViewController {
public:
    explicit NavigationController(std::shared_ptr<ViewController> rootViewController);
    ~NavigationController() override;

    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return m_stack; }
    std::shared_ptr<ViewController> topViewController() const { return m_stack.empty() ? nullptr : m_stack.back(); }
    void pushViewController(std::shared_ptr<ViewController> controller, bool animated);
    // The controller popped; none when only the root is left.
    std::shared_ptr<ViewController> popViewController(bool animated);
    // The bar (loads the view).
    const std::shared_ptr<NavigationBar>& navigationBar();
    // Shows the top controller's navigation item again, after it changed it.
    void updateNavigationBar();

    void loadView() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    bool prefersStatusBarHidden() const override;
    unsigned supportedInterfaceOrientations() const override;

private:
    void showTop();
    std::vector<std::shared_ptr<ViewController>> m_stack;
    std::shared_ptr<NavigationBar> m_bar;
    std::shared_ptr<View> m_shownView;
};

} // namespace platform::ui
