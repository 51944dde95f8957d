/*
 * Shows a strip of equal-width tab buttons and maps five button positions onto three page
 * controllers. The bar view asks its delegate for buttons during layout and keeps them; the
 * content controller answers by passing the question to its own delegate, so without one there are
 * no buttons. A press is matched to its position and handed on as a selection. Positions 1 and 2
 * are reported outward and refused, which is why the page lookup subtracts two above them. The
 * hint bubbles divide the width as the buttons do, so the two calculations must stay in step.
 */
#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"

#include <algorithm>

#include "Kit/LumoraKit/Controllers/Hints/lmhintbubble.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"

using platform::ui::Control;
using platform::ui::Rect;
using platform::ui::View;
using platform::ui::ViewController;

// ---- LMContentTabBarView

Rect LMContentTabBarView::buttonFrameForIndex(std::size_t index) const {
    // In a 320-wide bar with five buttons, index 2 gets x 128 and width 64. The count is raised to
    // at least 1, so an empty bar does not divide by zero.
    const float width = bounds().width(), height = bounds().height();
    const float n = static_cast<float>(std::max<std::size_t>(m_numberOfButtons, 1));
    return {static_cast<float>(index) * (width / n), 1, width / n, height};
}

void LMContentTabBarView::layoutSubviews() {
    QXTabBarView::layoutSubviews();
    if (!m_line) {
        m_line = std::make_shared<View>();
        m_line->setBackgroundColor(LKColor::themeColour());
        addSubview(m_line);
    }
    m_line->setFrame({0, 0, bounds().width(), 1});
    // Once there are buttons, layout only moves them and the delegate is not asked again. An empty
    // list is tried again at the next layout, which covers a delegate set late.
    if (!m_buttons.empty()) {
        for (std::size_t i = 0; i < m_buttons.size(); ++i)
            m_buttons[i]->setFrame(buttonFrameForIndex(i));
        return;
    }
    auto d = std::dynamic_pointer_cast<LMContentTabBarViewDelegate>(delegate());
    std::vector<std::shared_ptr<Control>> buttons;
    for (std::size_t i = 0; d && i < m_numberOfButtons; ++i) {
        auto button = d->tabBarViewTabButtonForIndex(*this, i);
        if (!button)
            continue;
        button->setFrame(buttonFrameForIndex(i));
        // The view holds the button and the button holds this handler, so a strong capture would
        // keep both alive for good.
        std::weak_ptr<View> weakSelf = shared_from_this();
        button->addTarget(platform::ui::ControlEventTouchUpInside, [weakSelf](Control& pressed) {
            if (auto self = std::static_pointer_cast<LMContentTabBarView>(weakSelf.lock()))
                self->buttonPressed(pressed);
        });
        addSubview(button);
        buttons.push_back(button);
    }
    m_buttons = std::move(buttons);
    markSelected();
}

// Catches up with a selection made before the buttons existed. An index beyond the buttons marks
// the first one, while m_tabIndex itself stays as it was.
void LMContentTabBarView::markSelected() {
    if (m_buttons.empty())
        return;
    const std::size_t selected = m_tabIndex < m_buttons.size() ? m_tabIndex : 0;
    for (std::size_t i = 0; i < m_buttons.size(); ++i)
        m_buttons[i]->setSelected(i == selected);
}

// Unlike markSelected() there is no fallback here: an index that matches no button clears the mark
// on the whole bar.
void LMContentTabBarView::didSelectIndexOldIndexAnimated(std::size_t index, std::size_t oldIndex, bool animated) {
    for (std::size_t i = 0; i < m_buttons.size(); ++i)
        m_buttons[i]->setSelected(i == index);
    QXTabBarView::didSelectIndexOldIndexAnimated(index, oldIndex, animated);
}

void LMContentTabBarView::buttonPressed(View& button) {
    for (std::size_t i = 0; i < m_buttons.size(); ++i)
        if (m_buttons[i].get() == &button) {
            selectTabAtIndexAnimated(i, false);
            return;
        }
}

// ---- LMContentTabBarViewController

std::shared_ptr<QXTabBarView> LMContentTabBarViewController::initTabBarView() {
    return std::make_shared<LMContentTabBarView>();
}

// Null both when no delegate is set and when it lacks the content methods, so callers test the
// result before use.
std::shared_ptr<LMContentTabBarViewControllerDelegate> LMContentTabBarViewController::contentDelegate() const {
    return std::dynamic_pointer_cast<LMContentTabBarViewControllerDelegate>(delegate());
}

std::shared_ptr<Control> LMContentTabBarViewController::tabBarViewTabButtonForIndex(LMContentTabBarView&,
                                                                                    std::size_t index) {
    auto d = contentDelegate();
    return d ? d->tabBarControllerTabButtonForIndex(*this, index) : nullptr;
}

std::vector<std::shared_ptr<LMHintBubbleDef>> LMContentTabBarViewController::bubbleDefs() { return {}; }

// ---- LMOrganizerTabBarViewController

std::shared_ptr<LMOrganizerTabBarViewController>
LMOrganizerTabBarViewController::create(std::vector<std::shared_ptr<ViewController>> viewControllers) {
    if (viewControllers.empty())
        return nullptr;
    return std::make_shared<LMOrganizerTabBarViewController>(std::move(viewControllers));
}

// Refusing keeps the current page and its button mark in place while the action runs; tabs 1 and 2
// are refused even without a delegate.
bool LMOrganizerTabBarViewController::tabBarViewShouldSelectIndex(QXTabBarView&, std::size_t index) {
    if (index != 1 && index != 2)
        return true;
    if (auto d = contentDelegate())
        d->tabBarControllerDidSelectIndex(*this, index);
    return false;
}

std::shared_ptr<ViewController> LMOrganizerTabBarViewController::viewControllerForIndex(std::size_t index) const {
    // Caught before the mapping, so the marker does not go through the subtraction as if it were a
    // tab.
    if (index == kQXTabNoSelection)
        return nullptr;
    // Tab 0 gives page 0, tab 3 page 1 and tab 4 page 2.
    return QXTabBarViewController::viewControllerForIndex(index > 1 ? index - 2 : index);
}

std::vector<std::shared_ptr<LMHintBubbleDef>> LMOrganizerTabBarViewController::bubbleDefs() {
    struct Tab {
        const char* title;
        const char* text;
        int orientation;
    };
    static const Tab kTabs[] = {
        {"Explore", "Explore the world of Lumora", 6},
        {"Create", "Create your own Nimbos", 6},
        {"View", "Launch experiences from images, objects and locations", 4},
        {"Search", "Search for Nimbos and other users", 5},
        {"Profile", "Create your own profile", 5},
    };
    const float width = view()->bounds().width();
    auto d = delegate();
    const std::size_t n = d ? d->numberOfButtonsForTabBarController(*this) : 0;
    std::vector<std::shared_ptr<LMHintBubbleDef>> defs;
    // With five buttons across 320 points the middles are 32, 96, 160, 224 and 288.
    for (std::size_t i = 0; i < 5; ++i) {
        // The middle of tab i on the bar's top edge; without buttons there is no middle to point at.
        const float x = n ? static_cast<float>(2 * i + 1) * width / static_cast<float>(2 * n) : 0;
        defs.push_back(LMHintBubbleDef::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientationDisclosureOrientation(
            200, width / 2 - 25, LMLocalizedString(kTabs[i].title), LMLocalizedString(kTabs[i].text), tabBarView(),
            {x, 0}, kTabs[i].orientation, 4));
    }
    return defs;
}
