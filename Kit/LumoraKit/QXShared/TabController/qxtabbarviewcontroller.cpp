/*
 * Keeps a tab bar's selection and swaps the matching page into a content area. A switch starts in
 * the bar, which stores the new index after its delegate agrees and then reports old and new
 * index; the controller is that delegate, looks up both pages and runs the transition between
 * them. The bar's index is the one record of the selection, while the visible controller follows
 * only when a transition ends. The content view and the bar must exist before a switch, so the
 * switching methods ask for the view first.
 */
#include "Kit/LumoraKit/QXShared/TabController/qxtabbarviewcontroller.h"

#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/ui/navigationcontroller.h"

using platform::ui::AutoresizingMask;
using platform::ui::Rect;
using platform::ui::View;
using platform::ui::ViewController;

// ---- QXTabBarView

QXTabBarView::QXTabBarView(Rect frame) : View(frame) {
    setAutoresizingMask(platform::ui::FlexibleWidth);
}

// The new index is stored before it is reported, so callbacks that read the selection already see
// it. A fresh bar holds kQXTabNoSelection, so a first request for tab 0 counts as a change; asking
// for 0 again does nothing.
void QXTabBarView::selectTabAtIndexAnimated(std::size_t index, bool animated) {
    if (index == m_tabIndex || !shouldSelectIndex(index))
        return;
    const std::size_t old = m_tabIndex;
    m_tabIndex = index;
    didSelectIndexOldIndexAnimated(index, old, animated);
}

bool QXTabBarView::shouldSelectIndex(std::size_t index) {
    auto d = delegate();
    return d ? d->tabBarViewShouldSelectIndex(*this, index) : true;
}

void QXTabBarView::didSelectIndexOldIndexAnimated(std::size_t index, std::size_t oldIndex, bool animated) {
    if (auto d = delegate())
        d->tabBarViewDidSelectIndexOldIndexAnimated(*this, index, oldIndex, animated);
}

// A filled m_buttons ends the work at once, so a subclass composes only once. While it stays
// empty, each layout pass takes the count from the delegate again.
void QXTabBarView::layoutSubviews() {
    if (!m_buttons.empty())
        return;
    auto d = delegate();
    if (!d)
        QXContext::raiseNameFormat(QX_WHERE, className(), "delegate is nil, cannot compose tab bar view");
    m_numberOfButtons = d->numberOfButtonsForTabBarView(*this);
}

// ---- QXTabBarViewController

std::shared_ptr<QXTabBarViewController>
QXTabBarViewController::tabBarControllerWithViewControllers(std::vector<std::shared_ptr<ViewController>> viewControllers) {
    if (viewControllers.empty())
        return nullptr;
    return std::make_shared<QXTabBarViewController>(std::move(viewControllers));
}

QXTabBarViewController::QXTabBarViewController(std::vector<std::shared_ptr<ViewController>> viewControllers)
    : m_viewControllers(std::move(viewControllers)) {}

QXTabBarViewController::~QXTabBarViewController() = default;

std::shared_ptr<QXTabBarView> QXTabBarViewController::initTabBarView() { return std::make_shared<QXTabBarView>(); }

// Only an absent answer falls back to 50. A delegate that answers 0 gets a bar of height 0,
// because the test is for presence and not for the value.
float QXTabBarViewController::tabBarHeight() {
    if (auto d = delegate())
        if (auto height = d->tabBarHeightForTabBarController(*this))
            return *height;
    return kDefaultTabBarHeight;
}

void QXTabBarViewController::selectIndexAnimated(std::size_t index, bool animated) {
    view(); // the bar exists once the view has loaded
    m_tabBarView->selectTabAtIndexAnimated(index, animated);
}

std::size_t QXTabBarViewController::selectedIndex() const {
    return m_tabBarView ? m_tabBarView->tabIndex() : kQXTabNoSelection;
}

// kQXTabNoSelection is the largest size_t, so it fails the bounds test as well and gives null.
std::shared_ptr<ViewController> QXTabBarViewController::viewControllerForIndex(std::size_t index) const {
    return index < m_viewControllers.size() ? m_viewControllers[index] : nullptr;
}

std::size_t QXTabBarViewController::numberOfButtonsForTabBarView(QXTabBarView&) {
    auto d = delegate();
    return d ? d->numberOfButtonsForTabBarController(*this) : 0;
}

// The delegate may be handed a null controller here, since the index is not checked against the
// list before it is asked.
bool QXTabBarViewController::tabBarViewShouldSelectIndex(QXTabBarView&, std::size_t index) {
    auto d = delegate();
    return d ? d->tabBarControllerShouldSelectViewControllerAtIndex(*this, viewControllerForIndex(index), index) : true;
}

void QXTabBarViewController::tabBarViewDidSelectIndexOldIndexAnimated(QXTabBarView&, std::size_t index,
                                                                      std::size_t oldIndex, bool animated) {
    selectIndexOldIndexAnimated(index, oldIndex, animated);
}

void QXTabBarViewController::loadView() {
    const Rect frame = platform::ui::Screen::main().bounds();
    auto root = std::make_shared<View>(frame);
    root->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    // The root is set before the delegate is asked for the bar height and the background, so a
    // callback that reads the controller's view finds it in place.
    setView(root);
    const float barHeight = tabBarHeight();
    if (auto d = delegate()) {
        if (auto background = d->backgroundViewForTabBarController(*this)) {
            background->setFrame(root->bounds());
            background->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
            root->insertSubviewAtIndex(background, 0);
        }
    }
    const Rect bounds = root->bounds();
    // The content view and the bar share the height: with a 320 x 568 root and a 50 point bar, the
    // content is 518 high and the bar starts at y = 518.
    m_contentView = std::make_shared<View>(Rect{0, 0, bounds.width(), bounds.height() - barHeight});
    m_contentView->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    m_contentView->setBackgroundColor(platform::ui::Color::clear());
    m_contentView->setClipsToBounds(true);
    root->addSubview(m_contentView);
    // A bar from an earlier load is kept with its selection and delegate, and is only added to the
    // new root.
    if (!m_tabBarView) {
        m_tabBarView = initTabBarView();
        m_tabBarView->setFrame({0, bounds.height() - barHeight, bounds.width(), barHeight});
        m_tabBarView->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleTopMargin);
        // The delegate must be set before viewDidLoad selects a tab, or the bar would store the
        // index with nobody to show the page. shared_from_this requires that a shared_ptr owns the
        // controller, and the bar holds the delegate weakly, so the two don't keep each other
        // alive.
        m_tabBarView->setDelegate(std::dynamic_pointer_cast<QXTabBarViewDelegate>(shared_from_this()));
    }
    root->addSubview(m_tabBarView);
}

void QXTabBarViewController::viewDidLoad() {
    // With no page shown yet, tab 0 is requested through the bar, so the delegate can still refuse
    // it. After a reload the current page is put into the new content view instead, without a
    // transition or appearance messages.
    if (!m_visibleViewController) {
        m_tabBarView->selectTabAtIndexAnimated(0, false);
        return;
    }
    auto shown = m_visibleViewController->view();
    shown->setFrame(m_contentView->bounds());
    m_contentView->addSubview(shown);
}

void QXTabBarViewController::selectIndexOldIndexAnimated(std::size_t index, std::size_t oldIndex, bool animated) {
    if (index == oldIndex)
        return;
    auto outgoing = oldIndex == kQXTabNoSelection ? nullptr : viewControllerForIndex(oldIndex);
    auto incoming = index == kQXTabNoSelection ? nullptr : viewControllerForIndex(index);
    // A navigation controller being left is popped to its root without animation, so it shows its
    // first page on return: a stack of three is popped twice. With no incoming page its stack
    // stays as it is.
    if (incoming)
        if (auto navigation = std::dynamic_pointer_cast<platform::ui::NavigationController>(outgoing))
            while (navigation->viewControllers().size() > 1)
                navigation->popViewController(false);
    // Loads the view if needed, because runTransition uses m_contentView without a check.
    view();
    runTransition(incoming, outgoing, index, oldIndex, animated);
}

void QXTabBarViewController::runTransition(const std::shared_ptr<ViewController>& incoming,
                                           const std::shared_ptr<ViewController>& outgoing, std::size_t index,
                                           std::size_t oldIndex, bool animated) {
    const Rect bounds = m_contentView->bounds();
    const bool swipe = m_transitionType == kQXTabTransitionSwipe;
    const bool crossfade = m_transitionType == kQXTabTransitionCrossfade;
    std::shared_ptr<View> incomingView = incoming ? incoming->view() : nullptr;
    std::shared_ptr<View> outgoingView = outgoing ? outgoing->view() : nullptr;
    // Going from tab 0 to 2 gives 1: the new page enters from the right and the old one leaves to
    // the left; from 2 to 0 both move the other way. The no-selection value is larger than any tab
    // index, so it needs its own test to count as forward.
    const float direction = index > oldIndex || oldIndex == kQXTabNoSelection ? 1.0f : -1.0f;
    if (incomingView) {
        Rect start = bounds;
        if (swipe)
            start.origin.x += direction * bounds.width();
        // Setting the frame also brings back a page that an earlier swipe left outside the bounds.
        incomingView->setFrame(start);
        incomingView->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
        if (crossfade)
            incomingView->setAlpha(0);
        m_contentView->addSubview(incomingView);
    }
    const bool visible = m_visible;
    // Numbers the switches so that an end step can tell whether a later one has begun.
    const std::uint64_t generation = ++m_transitionGeneration;
    // The closures copy the page and view pointers, which keeps those alive until the end step,
    // but hold the controller only weakly, so a running animation doesn't prolong its life.
    std::weak_ptr<ViewController> weakSelf = shared_from_this();

    auto changes = [=] {
        if (outgoing && visible)
            outgoing->viewWillDisappear(animated);
        if (incoming && visible)
            incoming->viewWillAppear(animated);
        if (crossfade) {
            if (outgoingView)
                outgoingView->setAlpha(0);
            if (incomingView)
                incomingView->setAlpha(1);
        } else if (swipe) {
            if (outgoingView) {
                Rect away = bounds;
                away.origin.x -= direction * bounds.width();
                outgoingView->setFrame(away);
            }
            if (incomingView)
                incomingView->setFrame(bounds);
        }
    };
    auto end = [=](bool) {
        auto self = std::static_pointer_cast<QXTabBarViewController>(weakSelf.lock());
        if (!self)
            return;
        // The appearance messages use the visibility the switch began with, so they stay paired.
        // A switch back to the outgoing page while this one ran keeps its view.
        const bool reselected = outgoing && outgoing == self->viewControllerForIndex(self->selectedIndex());
        // The superview test leaves alone a view that has meanwhile been placed elsewhere.
        if (outgoingView && !reselected && outgoingView->superview() == self->m_contentView.get())
            outgoingView->removeFromSuperview();
        if (outgoing && visible)
            outgoing->viewDidDisappear(animated);
        if (incoming && visible)
            incoming->viewDidAppear(animated);
        // Undoes the cross-fade's alpha of 0, or the page would be invisible when a swipe shows it
        // later.
        if (outgoingView)
            outgoingView->setAlpha(1);
        // If switch 2 starts while switch 1 is animating, the end of 1 finds 1 != 2 and leaves the
        // visible controller to switch 2.
        if (generation == self->m_transitionGeneration)
            self->m_visibleViewController = incoming;
        if (auto d = self->delegate())
            d->tabBarControllerDidSelectViewControllerAtIndexWithOutgoingViewController(*self, incoming, index, outgoing);
    };
    const double duration = crossfade ? kCrossfadeDuration : kSwipeDuration;
    // Without animation, or with a transition type that is neither of the two, both steps run
    // before this method returns, so the visible controller is already up to date for the caller.
    if (animated && (crossfade || swipe)) {
        View::animate(duration, changes, end);
    } else {
        changes();
        end(true);
    }
}

void QXTabBarViewController::viewWillAppear(bool animated) {
    // Set before forwarding and cleared only in viewDidDisappear, so a switch that begins while
    // the tab controller is coming or going still sends appearance messages to its pages.
    m_visible = true;
    if (m_visibleViewController)
        m_visibleViewController->viewWillAppear(animated);
}

void QXTabBarViewController::viewDidAppear(bool animated) {
    if (m_visibleViewController)
        m_visibleViewController->viewDidAppear(animated);
}

void QXTabBarViewController::viewWillDisappear(bool animated) {
    if (m_visibleViewController)
        m_visibleViewController->viewWillDisappear(animated);
}

void QXTabBarViewController::viewDidDisappear(bool animated) {
    if (m_visibleViewController)
        m_visibleViewController->viewDidDisappear(animated);
    m_visible = false;
}
