/*
 * Runs a button bar and a label that slides text too wide for its view. In the bar,
 * setItemsAnimated() decides which buttons show, and presses go to a weakly held delegate. Edit
 * mode is held in the edit button's selected state, and setInEditMode() ties the map button to it.
 * In the label, layoutSubviews() measures the text and starts a timer if needed, and timerEvent()
 * then works out the position from the time and direction that reset() clears.
 */
#include "Kit/LumoraKit/Controls/lmmynimbostoolbar.h"

#include <algorithm>

#include "Kit/LumoraKit/Controls/lkstyle.h"

using namespace platform::ui;

// ----- LMMyNimbosToolbar

LMMyNimbosToolbar::LMMyNimbosToolbar(Rect frame) : View(frame) {
    m_titleLabel = std::make_shared<Label>();
    m_titleLabel->setBackgroundColor(Color::clear());
    m_titleLabel->setTextAlignment(TextAlignment::Left);
    m_titleLabel->setFont(LKFont::titleFont());
    m_titleLabel->setTextColor(LKColor::textColour());
    m_titleLabel->setAutoresizingMask(FlexibleWidth | FlexibleBottomMargin);
    addSubview(m_titleLabel);
    // Builds a button that calls the given member function. Buttons start hidden, so the bar shows
    // none until setItemsAnimated() is called.
    auto make = [this](std::int32_t type, void (LMMyNimbosToolbar::*pressed)()) {
        auto button = std::make_shared<LKButton>(Rect{}, type);
        button->addTarget(ControlEventTouchUpInside, [this, pressed](Control&) { (this->*pressed)(); });
        button->setHidden(true);
        addSubview(button);
        return button;
    };
    m_mapModeButton = make(14, &LMMyNimbosToolbar::mapButtonPressed);
    m_editModeButton = make(21, &LMMyNimbosToolbar::editButtonPressed);
    m_addButton = make(20, &LMMyNimbosToolbar::addButtonPressed);
}

void LMMyNimbosToolbar::setItemsAnimated(std::vector<int> items, bool) {
    m_items = std::move(items);
    m_mapModeButton->setHidden(true);
    m_editModeButton->setHidden(true);
    m_addButton->setHidden(true);
    for (int item : m_items) {
        if (item == 0)
            m_mapModeButton->setHidden(false);
        else if (item == 1)
            m_addButton->setHidden(false);
        else
            m_editModeButton->setHidden(false);
    }
    // Hiding the edit button also ends edit mode; otherwise the map button would stay disabled
    // with no visible button to release it.
    if (m_editModeButton->isHidden())
        setInEditMode(false);
}

void LMMyNimbosToolbar::setInEditMode(bool on) {
    m_editModeButton->setSelected(on);
    m_mapModeButton->setEnabled(!on);
}

void LMMyNimbosToolbar::mapButtonPressed() {
    if (auto d = delegate.lock())
        d->mapButtonPressedInMyNimbosToolbar(*this);
}

void LMMyNimbosToolbar::addButtonPressed() {
    if (auto d = delegate.lock())
        d->addButtonPressedInMyNimbosToolbar(*this);
}

void LMMyNimbosToolbar::editButtonPressed() {
    // Toggled before the delegate is told, so inEditMode() already gives the new state inside the
    // callback.
    setInEditMode(!inEditMode());
    if (auto d = delegate.lock())
        d->editButtonPressedInMyNimbosToolbar(*this);
}

void LMMyNimbosToolbar::layoutSubviews() {
    // Square buttons are placed from the right edge, as wide as the bar is high. At 320 by 40, add
    // starts at 275, edit at 225 and map at 175. A hidden button keeps its slot, so the others do
    // not move.
    const float w = bounds().width(), h = bounds().height();
    const float addX = w - h - 5;
    const float editX = addX - h - 10;
    const float mapX = editX - h - 10;
    m_addButton->setFrame({addX, 0, h, h});
    m_editModeButton->setFrame({editX, 0, h, h});
    m_mapModeButton->setFrame({mapX, 0, h, h});
    m_titleLabel->setFrame({5, 5 + LKFont::yCorrectionForFont(m_titleLabel->font()), mapX, h - 10});
}

// ----- LMTickerTapeLabel

LMTickerTapeLabel::LMTickerTapeLabel(std::shared_ptr<Label> label) : View(Rect{}), m_label(std::move(label)) {
    setClipsToBounds(true);
    addSubview(m_label);
    reset();
}

LMTickerTapeLabel::~LMTickerTapeLabel() {
    if (m_timer)
        m_timer->invalidate();
}

void LMTickerTapeLabel::reset() {
    // Invalidated before the pointer is dropped, as letting go of a repeating timer need not stop
    // it.
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
    m_time = 0;
    m_direction = -1;
}

void LMTickerTapeLabel::layoutSubviews() {
    // Each layout starts the tape from the beginning, since a new text or width changes how far it
    // has to travel. Text exactly as wide as the view does not scroll.
    reset();
    m_label->setFrame({});
    m_label->sizeToFit();
    m_label->setFrame({0, 0, m_label->bounds().width(), m_label->bounds().height()});
    if (bounds().width() < m_label->bounds().width()) {
        // A weak pointer, so the timer does not keep the view alive. It needs the view to be owned
        // by a shared_ptr; without one the lock fails and the text stands still.
        std::weak_ptr<View> weakSelf = weak_from_this();
        m_timer = platform::Timer::scheduledTimerWithTimeInterval(kInterval, true, [weakSelf](platform::Timer&) {
            if (auto self = std::static_pointer_cast<LMTickerTapeLabel>(weakSelf.lock()))
                self->timerEvent();
        });
    } else {
        m_label->setFrame(bounds());
    }
}

void LMTickerTapeLabel::timerEvent() {
    const float overflow = std::max(0.0f, m_label->bounds().width() - bounds().width());
    m_time += static_cast<float>(kInterval);
    const float pause = m_direction == -1 ? 2 : 3;
    float t = std::max(0.0f, m_time - pause);
    // Text of 300 in a view of 200 overflows by 100, which takes 2 seconds at kSpeed. It rests 2
    // seconds, slides left to -100, rests 3 seconds there and slides back to 0. Setting t to 0 at
    // the turn puts the label exactly on the end point instead of past it.
    if (t > overflow / kSpeed) {
        m_time = 0;
        m_direction = -m_direction;
        t = 0;
    }
    Rect f = m_label->frame();
    f.origin.x = m_direction == -1 ? 0 - kSpeed * t : -overflow + kSpeed * t;
    m_label->setFrame(f);
}
