#pragma once

// One per screen with a help button: the help button puts a disclosure bubble beside each hinted control; tapping
// one opens its full bubble while the others fade; tapping the full bubble brings them back; a tap anywhere else
// closes everything and still reaches what it hit. The "User Guide" hint opens the guide's web page instead.
// Main thread only.

#include <map>
#include <memory>
#include <vector>

#include "Kit/LumoraKit/Controllers/Hints/lmhintbubble.h"
#include "Kit/LumoraKit/Controllers/Hints/lmmorehelpcontroller.h"
#include "Kit/LumoraKit/Controllers/Hints/lmwindow.h"

class LMHintBubbleManager;

class LMHintBubbleManagerDelegate {
public:
    virtual ~LMHintBubbleManagerDelegate() = default;
    // False keeps the bubbles hidden.
    virtual bool hintBubbleManagerShouldShowBubbles(LMHintBubbleManager&) { return true; }
    virtual void hintBubbleManagerDidShowBubbles(LMHintBubbleManager&) {}
    virtual void hintBubbleManagerDidHideBubbles(LMHintBubbleManager&) {}
};

// The hint that opens the user guide: only its disclosure bubble is ever shown.
class LMMoreHelpBubbleDef : public LMHintBubbleDef {
public:
    LMMoreHelpBubbleDef(float disclosureWidth, std::shared_ptr<platform::ui::View> targetView,
                        platform::ui::Point targetPoint, int orientation, int disclosureOrientation);
    static std::shared_ptr<LMMoreHelpBubbleDef> moreHelpBubbleDefWithDisclosureWidthTargetViewTargetPointOrientation(
        float disclosureWidth, std::shared_ptr<platform::ui::View> targetView, platform::ui::Point targetPoint,
        int orientation);
};

class LMHintBubbleManager : public LMHintBubbleDelegate,
                            public LMMoreHelpControllerDelegate,
                            public LMWindowDelegate,
                            public std::enable_shared_from_this<LMHintBubbleManager> {
public:
    static constexpr double kFadeDuration = 0.2;

    LMHintBubbleManager() = default;

    const std::vector<std::shared_ptr<LMHintBubbleDef>>& bubbleDefs() const { return m_bubbleDefs; }
    void setBubbleDefs(std::vector<std::shared_ptr<LMHintBubbleDef>> defs) { m_bubbleDefs = std::move(defs); }
    // The full bubbles made so far, by their definition.
    const std::map<std::shared_ptr<LMHintBubbleDef>, std::shared_ptr<LMHintBubble>>& bubbles() const { return m_bubbles; }
    const std::vector<std::shared_ptr<LMHintDisclosureBubble>>& disclosureBubbles() const { return m_disclosureBubbles; }
    const std::shared_ptr<LMHintBubble>& currentBubble() const { return m_currentBubble; }
    const std::shared_ptr<platform::ui::Button>& helpButton() const { return m_helpButton; }
    // Its presses (touch up inside) show the bubbles.
    void setHelpButton(std::shared_ptr<platform::ui::Button> button);
    std::weak_ptr<LMHintBubbleManagerDelegate> delegate;
    std::weak_ptr<platform::ui::ViewController> presentingViewController;
    bool animationInProgress() const { return m_animationInProgress; }
    // The guide page while it is up.
    const std::shared_ptr<LMMoreHelpController>& moreHelpController() const { return m_moreHelp; }

    void showHintBubbles();
    void hideHintBubbles();
    bool isShowingHintBubbles() const { return !m_disclosureBubbles.empty(); }
    bool isShowingMoreHelp() const { return m_showingMoreHelp; }
    void showMoreHelpController();

    void windowHandleTouches(LMWindow& window, const std::vector<platform::ui::Touch>& touches) override;
    void moreHelpControllerDidFinish(LMMoreHelpController& controller) override;

private:
    void fadeDisclosureBubbles(float alpha);
    static bool touchInside(const platform::ui::Touch& touch, const LMHintBubble& bubble);

    std::vector<std::shared_ptr<LMHintBubbleDef>> m_bubbleDefs;
    std::map<std::shared_ptr<LMHintBubbleDef>, std::shared_ptr<LMHintBubble>> m_bubbles;
    std::vector<std::shared_ptr<LMHintDisclosureBubble>> m_disclosureBubbles;
    std::shared_ptr<LMHintBubble> m_currentBubble;
    std::shared_ptr<platform::ui::Button> m_helpButton;
    std::shared_ptr<LMMoreHelpController> m_moreHelp;
    bool m_animationInProgress = false;
    bool m_showingMoreHelp = false;
};
