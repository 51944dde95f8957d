/*
 * Keeps a stack of view controllers and shows the last one's view beneath a bar. The stack is the
 * source of truth: push and pop change it, then showTop brings the container, the shown view and
 * the bar into line with it. Appearance calls are sent around that step only while the
 * controller's own view has a superview; otherwise the top controller gets them when the
 * navigation controller itself appears. Controllers are owned by the stack and point back with a
 * plain pointer, which has to be cleared when they leave it or when the navigation controller is
 * destroyed.
 */
#include "platform/ui/navigationcontroller.h"

#include <algorithm>

namespace platform::ui {

namespace {

// The navigation controller's view: the bar on top, the shown controller's view below it.
class NavigationContainerView : public View {
public:
    NavigationContainerView(Rect frame, std::shared_ptr<NavigationBar> bar) : View(frame), m_bar(std::move(bar)) {}
    // The content is held weakly: the container only positions it, while NavigationController owns
    // it through m_shownView. Null is allowed and leaves just the bar to lay out.
    void setContent(std::shared_ptr<View> content) { m_content = std::move(content), setNeedsLayout(); }
    // With bounds of 320 by 480 the bar gets {0, 0, 320, 44} and the content {0, 44, 320, 436}. A
    // container lower than the bar gives the content height 0 instead of a negative one.
    void layoutSubviews() override {
        const Rect b = bounds();
        m_bar->setFrame({0, 0, b.width(), NavigationBar::kHeight});
        if (auto content = m_content.lock())
            content->setFrame(
                {0, NavigationBar::kHeight, b.width(), std::max(0.0f, b.height() - NavigationBar::kHeight)});
    }

private:
    std::shared_ptr<NavigationBar> m_bar;
    std::weak_ptr<View> m_content;
};

} // namespace

NavigationBar::NavigationBar(Rect frame) : View(frame) { updateBackground(); }

void NavigationBar::setBarStyle(int style) { m_barStyle = style, updateBackground(); }

void NavigationBar::setBarTintColor(std::optional<Color> colour) { m_barTint = colour, updateBackground(); }

void NavigationBar::setTranslucent(bool translucent) { m_translucent = translucent, updateBackground(); }

void NavigationBar::updateBackground() {
    // A tint wins over the style's own colour.
    Color c = m_barTint ? *m_barTint : (m_barStyle == 1 ? Color::white(0.1f) : Color::white(0.97f));
    // Translucency only lowers alpha: 1.0 becomes 0.85, while a tint at 0.5 stays 0.5. An opaque
    // bar forces alpha to 1 whatever the tint says.
    c.alpha = m_translucent ? std::min(c.alpha, 0.85f) : 1.0f;
    setBackgroundColor(c);
}

void NavigationBar::setItem(const NavigationItem& item) {
    // A view from the previous item may since have been moved to another parent, so it is removed
    // only if it still sits in this bar.
    for (auto* view : {&m_titleView, &m_left, &m_right})
        if (*view && (*view)->superview() == this)
            (*view)->removeFromSuperview();
    m_titleView = item.titleView;
    // A title view takes precedence over the title text; with neither, the bar has no title at
    // all.
    if (!m_titleView && !item.title.empty()) {
        auto label = std::make_shared<Label>(Rect{0, 0, 200, kHeight});
        label->setText(item.title);
        label->setTextAlignment(TextAlignment::Center);
        label->setTextColor(m_barStyle == 1 ? Color::whiteColor() : Color::black());
        m_titleView = label;
    }
    m_left = item.leftBarButtonView;
    m_right = item.rightBarButtonView;
    for (auto* view : {&m_titleView, &m_left, &m_right})
        if (*view)
            addSubview(*view);
    setNeedsLayout();
    // Laid out at once, so the item views have their final frames when setItem returns.
    layoutIfNeeded();
}

// Item views keep their own size and are centred vertically. In a bar 320 wide, a left view of 60
// and a right view of 40 put the edges at 68 and 272, leaving room for 204. A title of 200 would
// start at 60 if centred, so it is moved to 68.
void NavigationBar::layoutSubviews() {
    const Rect b = bounds();
    float leftEdge = kEdgeInset, rightEdge = b.width() - kEdgeInset;
    if (m_left) {
        const Rect f = m_left->frame();
        m_left->setFrame({kEdgeInset, (b.height() - f.height()) / 2, f.width(), f.height()});
        leftEdge = kEdgeInset + f.width();
    }
    if (m_right) {
        const Rect f = m_right->frame();
        m_right->setFrame({b.width() - kEdgeInset - f.width(), (b.height() - f.height()) / 2, f.width(), f.height()});
        rightEdge = b.width() - kEdgeInset - f.width();
    }
    if (m_titleView) {
        // Centred on the bar, narrowed to stay clear of the items.
        const Rect f = m_titleView->frame();
        const float room = std::max(0.0f, rightEdge - leftEdge);
        const float width = std::min(f.width(), room);
        float x = (b.width() - width) / 2;
        // std::clamp needs its lower bound not to exceed the upper one; the inner max guarantees
        // that even when the two items overlap and no room is left.
        x = std::clamp(x, leftEdge, std::max(leftEdge, rightEdge - width));
        m_titleView->setFrame({x, (b.height() - f.height()) / 2, width, f.height()});
    }
}

NavigationController::NavigationController(std::shared_ptr<ViewController> rootViewController) {
    if (rootViewController) {
        rootViewController->m_navigationController = this;
        m_stack.push_back(std::move(rootViewController));
    }
}

NavigationController::~NavigationController() {
    // Others may still hold these controllers, and their plain back pointers would dangle.
    for (auto& controller : m_stack)
        controller->m_navigationController = nullptr;
}

const std::shared_ptr<NavigationBar>& NavigationController::navigationBar() {
    // The bar is created in loadView, so the view has to be loaded before m_bar is returned.
    view();
    return m_bar;
}

void NavigationController::loadView() {
    const Rect frame = Screen::main().bounds();
    m_bar = std::make_shared<NavigationBar>(Rect{0, 0, frame.width(), NavigationBar::kHeight});
    auto container = std::make_shared<NavigationContainerView>(frame, m_bar);
    container->addSubview(m_bar);
    setView(container);
    // Must follow setView: showTop does nothing until the view is loaded, and fetches the
    // container through view(). Controllers pushed before then are picked up here.
    showTop();
}

void NavigationController::showTop() {
    if (!isViewLoaded())
        return;
    auto top = topViewController();
    // Comparing views makes repeated calls harmless: the shown view is detached only if the top
    // controller, or that controller's view, has changed.
    if (m_shownView && (!top || m_shownView != top->view())) {
        m_shownView->removeFromSuperview();
        m_shownView.reset();
    }
    auto container = std::static_pointer_cast<NavigationContainerView>(view());
    if (top && !m_shownView) {
        m_shownView = top->view();
        // Index 0 puts the content behind the bar, which was added to the container earlier.
        container->insertSubviewAtIndex(m_shownView, 0);
    }
    container->setContent(m_shownView);
    container->setNeedsLayout();
    container->layoutIfNeeded();
    updateNavigationBar();
}

void NavigationController::updateNavigationBar() {
    if (!m_bar)
        return;
    auto top = topViewController();
    m_bar->setItem(top ? top->navigationItem() : NavigationItem{});
}

void NavigationController::pushViewController(std::shared_ptr<ViewController> controller, bool animated) {
    if (!controller)
        return;
    auto previous = topViewController();
    // isViewLoaded is asked first because view() would load the view just to answer the question.
    const bool shown = isViewLoaded() && view()->superview();
    if (previous && shown)
        previous->viewWillDisappear(animated);
    // Set before viewWillAppear, so the new controller can already reach its navigation controller
    // there.
    controller->m_navigationController = this;
    m_stack.push_back(controller);
    if (shown)
        controller->viewWillAppear(animated);
    showTop();
    if (previous && shown)
        previous->viewDidDisappear(animated);
    if (shown)
        controller->viewDidAppear(animated);
}

std::shared_ptr<ViewController> NavigationController::popViewController(bool animated) {
    if (m_stack.size() < 2)
        return nullptr;
    auto popped = m_stack.back();
    const bool shown = isViewLoaded() && view()->superview();
    // The controller below the top is the one about to be revealed: with three on the stack, that
    // is index 1.
    if (shown)
        popped->viewWillDisappear(animated), m_stack[m_stack.size() - 2]->viewWillAppear(animated);
    m_stack.pop_back();
    showTop();
    // The popped controller can still reach the navigation controller in viewWillDisappear, but no
    // longer in viewDidDisappear.
    popped->m_navigationController = nullptr;
    if (shown)
        popped->viewDidDisappear(animated), topViewController()->viewDidAppear(animated);
    return popped;
}

void NavigationController::viewWillAppear(bool animated) {
    // Brings the view and the bar up to date first, in case the top controller's view was replaced
    // since they were last shown.
    showTop();
    if (auto top = topViewController())
        top->viewWillAppear(animated);
}

void NavigationController::viewDidAppear(bool animated) {
    if (auto top = topViewController())
        top->viewDidAppear(animated);
}

void NavigationController::viewWillDisappear(bool animated) {
    if (auto top = topViewController())
        top->viewWillDisappear(animated);
}

void NavigationController::viewDidDisappear(bool animated) {
    if (auto top = topViewController())
        top->viewDidDisappear(animated);
}

bool NavigationController::prefersStatusBarHidden() const {
    auto top = topViewController();
    return top ? top->prefersStatusBarHidden() : false;
}

unsigned NavigationController::supportedInterfaceOrientations() const {
    auto top = topViewController();
    // The qualified call reaches the base class's answer; an unqualified one would dispatch back
    // to this override and recurse.
    return top ? top->supportedInterfaceOrientations() : ViewController::supportedInterfaceOrientations();
}

} // namespace platform::ui
