/*
 * Runs one screen's help hints from three pieces of state: the list of disclosure bubbles, the
 * open full bubble and the flags that hold touches off. An empty list means hidden, so showing
 * fills it and hiding clears it. While the hints are up the manager is registered with the default
 * window, and the touches it gets from there decide whether a full bubble opens or closes, the
 * guide opens or everything goes. Full bubbles are kept by definition for the next round;
 * disclosure bubbles are made anew.
 */
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"

#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"

using namespace platform::ui;

// The full bubble's width is 0 and its text empty because showHintBubbles makes no full bubble for
// this type.
LMMoreHelpBubbleDef::LMMoreHelpBubbleDef(float disclosureWidth, std::shared_ptr<View> targetView, Point targetPoint,
                                         int orientation, int disclosureOrientation)
    : LMHintBubbleDef(0, disclosureWidth, LMLocalizedString("User Guide"), std::string(), std::move(targetView),
                      targetPoint, orientation, disclosureOrientation) {}

std::shared_ptr<LMMoreHelpBubbleDef> LMMoreHelpBubbleDef::moreHelpBubbleDefWithDisclosureWidthTargetViewTargetPointOrientation(
    float disclosureWidth, std::shared_ptr<View> targetView, Point targetPoint, int orientation) {
    return std::make_shared<LMMoreHelpBubbleDef>(disclosureWidth, std::move(targetView), targetPoint, orientation,
                                                 orientation);
}

void LMHintBubbleManager::setHelpButton(std::shared_ptr<Button> button) {
    m_helpButton = std::move(button);
    if (!m_helpButton)
        return;
    // The manager holds the button and the button holds this handler, so a shared pointer here
    // would keep both alive for good. The manager must already be owned by a shared pointer, or
    // the weak one is empty and presses do nothing.
    std::weak_ptr<LMHintBubbleManager> weak = weak_from_this();
    m_helpButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto self = weak.lock())
            self->showHintBubbles();
    });
}

void LMHintBubbleManager::showHintBubbles() {
    if (isShowingHintBubbles())
        return;
    // Without a hint there is nothing to show: the help button stays as it is (it would otherwise be left
    // disabled and selected, since a manager showing nothing never restores it).
    if (m_bubbleDefs.empty())
        return;
    if (auto d = delegate.lock(); d && !d->hintBubbleManagerShouldShowBubbles(*this))
        return;
    LMWindow::defaultWindow()->registerCallback(shared_from_this());
    std::vector<std::shared_ptr<LMHintDisclosureBubble>> shown;
    for (const auto& def : m_bubbleDefs) {
        // A hint whose control does not exist points at nothing: no bubble.
        if (!LMHintBubble::windowOf(def->targetView.get()))
            continue;
        // The definition travels as user info. Its static type here is the base pointer, even for
        // the guide's hint, which is the exact type the any_cast in windowHandleTouches asks for.
        auto disclosure = LMHintDisclosureBubble::disclosureBubbleWithOrientationTitleWidthUserInfoDelegate(
            def->disclosureBubbleOrientation, def->bubbleTitle, def->disclosureWidth, def);
        disclosure->showAtPointInView(def->targetPoint, def->targetView.get());
        shown.push_back(disclosure);
        // Made once per definition, so a later change to that definition's title or text doesn't
        // reach the kept bubble. Three hints, one of them the guide's, give three disclosure
        // bubbles but two full ones.
        if (!m_bubbles.count(def) && !std::dynamic_pointer_cast<LMMoreHelpBubbleDef>(def))
            m_bubbles[def] = LMHintBubble::hintBubbleWithOrientationTitleTextWidthUserInfoDelegate(
                def->bubbleOrientation, def->bubbleTitle, def->bubbleText, def->bubbleWidth);
    }
    m_disclosureBubbles = std::move(shown);
    if (m_disclosureBubbles.empty()) {
        // Every hint pointed at nothing: as if none was asked for.
        LMWindow::defaultWindow()->unregisterCallback(this);
        return;
    }
    if (m_helpButton) {
        m_helpButton->setUserInteractionEnabled(false);
        m_helpButton->setSelected(true);
    }
    if (auto d = delegate.lock())
        d->hintBubbleManagerDidShowBubbles(*this);
}

// The delegate is told last, when the list is already empty, so it may ask for the bubbles again
// from its callback.
void LMHintBubbleManager::hideHintBubbles() {
    if (!isShowingHintBubbles())
        return;
    LMWindow::defaultWindow()->unregisterCallback(this);
    for (const auto& bubble : m_disclosureBubbles)
        bubble->dismiss(true);
    if (m_currentBubble)
        m_currentBubble->dismiss(true);
    m_disclosureBubbles.clear();
    m_currentBubble.reset();
    if (m_helpButton) {
        m_helpButton->setUserInteractionEnabled(true);
        m_helpButton->setSelected(false);
    }
    if (auto d = delegate.lock())
        d->hintBubbleManagerDidHideBubbles(*this);
}

// A bubble that has no superview can't be hit, whatever its bounds say.
bool LMHintBubbleManager::touchInside(const Touch& touch, const LMHintBubble& bubble) {
    return bubble.superview() && bubble.pointInside(touch.locationInView(bubble));
}

// The list is copied so that the fade keeps its bubbles even if the manager's list is cleared
// meanwhile. The flag stays set until the fade completes, and windowHandleTouches drops touches
// for that long.
void LMHintBubbleManager::fadeDisclosureBubbles(float alpha) {
    m_animationInProgress = true;
    auto bubbles = m_disclosureBubbles;
    std::weak_ptr<LMHintBubbleManager> weak = weak_from_this();
    View::animate(
        kFadeDuration,
        [bubbles, alpha] {
            for (const auto& b : bubbles)
                b->setAlpha(alpha);
        },
        [weak](bool) {
            if (auto self = weak.lock())
                self->m_animationInProgress = false;
        });
}

void LMHintBubbleManager::windowHandleTouches(LMWindow&, const std::vector<Touch>& touches) {
    // While the guide is up, a touch would otherwise count as one outside the bubbles and hide
    // them all.
    if (m_animationInProgress || m_showingMoreHelp)
        return;
    // This may be the last reference the window held: keep the manager while it works.
    auto keep = shared_from_this();
    if (m_currentBubble) {
        // One touch inside is enough: with two fingers down, one in the bubble and one beside it,
        // the disclosure bubbles come back.
        for (const Touch& touch : touches)
            if (touchInside(touch, *m_currentBubble)) {
                m_currentBubble->dismiss(true);
                m_currentBubble.reset();
                fadeDisclosureBubbles(1);
                return;
            }
        hideHintBubbles();
        return;
    }
    // Bubbles are the outer loop, so where two overlap the earlier definition wins.
    for (const auto& disclosure : m_disclosureBubbles)
        for (const Touch& touch : touches) {
            if (!touchInside(touch, *disclosure))
                continue;
            const auto* def = std::any_cast<std::shared_ptr<LMHintBubbleDef>>(&disclosure->userInfo());
            if (!def || !*def)
                return;
            if (std::dynamic_pointer_cast<LMMoreHelpBubbleDef>(*def)) {
                showMoreHelpController();
                return;
            }
            auto it = m_bubbles.find(*def);
            if (it == m_bubbles.end())
                return;
            m_currentBubble = it->second;
            m_currentBubble->showAtPointInView((*def)->targetPoint, (*def)->targetView.get());
            fadeDisclosureBubbles(0);
            return;
        }
    hideHintBubbles();
}

// Without a presenter it returns before the flag is set, so the bubbles stay and touches still
// count. The fade needs no animation flag, as m_showingMoreHelp already holds touches off.
void LMHintBubbleManager::showMoreHelpController() {
    auto presenting = presentingViewController.lock();
    if (!presenting)
        return; // nowhere to show the page
    m_showingMoreHelp = true;
    m_moreHelp = std::make_shared<LMMoreHelpController>();
    m_moreHelp->delegate = weak_from_this();
    presenting->presentViewController(m_moreHelp, true);
    View::animate(kFadeDuration, [bubbles = m_disclosureBubbles] {
        for (const auto& b : bubbles)
            b->setAlpha(0);
    });
}

// The flag is cleared even if the presenter has gone, or the bubbles would ignore touches from
// then on.
void LMHintBubbleManager::moreHelpControllerDidFinish(LMMoreHelpController&) {
    m_showingMoreHelp = false;
    if (auto presenting = presentingViewController.lock())
        presenting->dismissViewController(true);
    m_moreHelp.reset();
    View::animate(kFadeDuration, [bubbles = m_disclosureBubbles] {
        for (const auto& b : bubbles)
            b->setAlpha(1);
    });
}
