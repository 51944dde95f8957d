/*
 * Declares a toolbar that keeps its state in its own controls and a view that moves a label by
 * timer. Title, edit mode and map selection are read straight from the label and buttons, so there
 * is no second copy to keep in step. The ticker view needs no start call: layout measures the
 * label and decides whether a timer runs.
 */
#pragma once

// The thin bar over a list of nimbos (title left, map, edit and add buttons right) and the label that scrolls a
// too-long text like a ticker tape.

#include <memory>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/controls.h"

class LMMyNimbosToolbar;

// Told of presses on the toolbar's buttons. The toolbar holds it weakly, so presses go unreported
// once it is gone.
class LMMyNimbosToolbarDelegate {
public:
    virtual ~LMMyNimbosToolbarDelegate() = default;
    virtual void mapButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar&) = 0;
    virtual void addButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar&) = 0;
    virtual void editButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar&) = 0;
};

class LMMyNimbosToolbar : public platform::ui::View {
public:
    explicit LMMyNimbosToolbar(platform::ui::Rect frame = {});

    // 0 map, 1 add, 2 (or anything else) edit. The flag has no effect.
    void setItemsAnimated(std::vector<int> items, bool animated);
    // The list as last passed in. Its order does not affect where the buttons stand.
    const std::vector<int>& items() const { return m_items; }
    std::weak_ptr<LMMyNimbosToolbarDelegate> delegate;

    std::string title() const { return m_titleLabel->text(); }
    void setTitle(const std::string& title) { m_titleLabel->setText(title); }
    bool inEditMode() const { return m_editModeButton->isSelected(); }
    void setInEditMode(bool on);
    bool editModeEnabled() const { return m_editModeButton->isEnabled(); }
    // Touches only whether the button can be pressed; an edit mode already on stays on.
    void setEditModeEnabled(bool on) { m_editModeButton->setEnabled(on); }
    bool mapButtonSelected() const { return m_mapModeButton->isSelected(); }
    // A press does not change this state, so whoever handles the press has to set it.
    void setMapButtonSelected(bool on) { m_mapModeButton->setSelected(on); }

    const std::shared_ptr<platform::ui::Label>& titleLabel() const { return m_titleLabel; }
    const std::shared_ptr<LKButton>& mapModeButton() const { return m_mapModeButton; }
    const std::shared_ptr<LKButton>& editModeButton() const { return m_editModeButton; }
    const std::shared_ptr<LKButton>& addButton() const { return m_addButton; }

    void mapButtonPressed();
    void addButtonPressed();
    void editButtonPressed();
    void layoutSubviews() override;

private:
    std::shared_ptr<platform::ui::Label> m_titleLabel;
    std::shared_ptr<LKButton> m_mapModeButton;
    std::shared_ptr<LKButton> m_editModeButton;
    std::shared_ptr<LKButton> m_addButton;
    std::vector<int> m_items;
};

class LMTickerTapeLabel : public platform::ui::View {
public:
    // The label must not be null. It becomes a subview, and layout and the timer overwrite its
    // frame.
    explicit LMTickerTapeLabel(std::shared_ptr<platform::ui::Label> label);
    ~LMTickerTapeLabel() override;

    const std::shared_ptr<platform::ui::Label>& label() const { return m_label; }
    // Null while the text fits and after reset().
    const std::shared_ptr<platform::Timer>& timer() const { return m_timer; }
    float time() const { return m_time; }
    int direction() const { return m_direction; }

    void reset();
    void layoutSubviews() override;
    void timerEvent();
    // Asks for the label's own size, so a parent that grants it in full gets no scrolling.
    platform::ui::Size sizeThatFits(platform::ui::Size size) const override { return m_label->sizeThatFits(size); }

    // Seconds between steps; at kSpeed one step moves the text about 1.67 points.
    static constexpr double kInterval = 1.0 / 30;
    static constexpr float kSpeed = 50;

private:
    std::shared_ptr<platform::ui::Label> m_label;
    std::shared_ptr<platform::Timer> m_timer;
    // Seconds since the last turn, including the pause before the text moves.
    float m_time = 0;
    // -1 while the text rests at its start or slides left, 1 while it rests at its end or slides
    // back.
    int m_direction = -1;
};
