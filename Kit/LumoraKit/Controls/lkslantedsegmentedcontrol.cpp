/*
 * Draws a row of sheared, gradient-filled segments with one selected, and implements a slider that
 * settles on evenly spaced steps. The segmented control keeps a background and a label per title
 * at matching indexes; a tap becomes an index, which recolours the segments and then raises the
 * value-changed event. Geometry and colour are handled apart: layoutSubviews works from the bounds
 * and the angle, setupColors from the selected index. The slider passes a changed value through
 * rounding and the delegate's consent before storing it.
 */
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Kit/LumoraKit/Controls/lkstyle.h"

using namespace platform::ui;

namespace {
// The assertion the control states for a bad segment index: a programming error, never input.
void requireIndex(bool ok, const char* condition) {
    // Unlike assert, this check also runs when NDEBUG is defined, so a bad index ends the process
    // before a vector is read out of range.
    if (!ok) {
        std::fprintf(stderr, "Invalid parameter not satisfying: %s\n", condition);
        std::abort();
    }
}
} // namespace

LKSlantedSegmentedControl::LKSlantedSegmentedControl(const std::vector<std::string>& titles, std::int32_t style)
    : Control(Rect{}), m_style(style) {
    const bool filter = style == 1;
    m_font = filter ? LKFont::smallSegmentedControlFont() : LKFont::segmentedControlFont();
    segmentColors = {LKColor::segmentedControlGradientTopColor(), LKColor::segmentedControlGradientBottomColor()};
    selectedSegmentColors = filter ? std::vector<Color>{LKColor::filterSegmentedControlSelectedGradientTopColor(),
                                                        LKColor::filterSegmentedControlSelectedGradientBottomColor()}
                                   : std::vector<Color>{LKColor::sectionSegmentedControlSelectedGradientTopColor(),
                                                        LKColor::sectionSegmentedControlSelectedGradientBottomColor()};
    titleTextColor = filter ? LKColor::contrastTextColor() : LKColor::themeColour();
    selectedTitleTextColor = LKColor::textColour();
    setBackgroundColor(Color::whiteColor());
    setClipsToBounds(true);
    // The sides are added before the segment backgrounds and the labels last, so that the slanted
    // fills lie over the side strips and the titles over both.
    m_leftSideView = std::make_shared<LMGradientView>();
    m_rightSideView = std::make_shared<LMGradientView>();
    addSubview(m_leftSideView);
    addSubview(m_rightSideView);
    for (std::size_t i = 0; i < titles.size(); ++i) {
        auto background = std::make_shared<LMGradientView>();
        addSubview(background);
        m_backgroundViews.push_back(background);
    }
    for (const std::string& title : titles) {
        auto label = std::make_shared<Label>();
        label->setText(title);
        label->setTextAlignment(TextAlignment::Center);
        label->setFont(m_font);
        label->setAdjustsFontSizeToFitWidth(true);
        label->setBackgroundColor(Color::clear());
        addSubview(label);
        m_labels.push_back(label);
    }
    // The handler captures a plain this, so it relies on the recognizer not firing after the
    // control is destroyed.
    auto tap = std::make_shared<TapGestureRecognizer>([this](GestureRecognizer& r) {
        if (r.state() == GestureRecognizer::State::Ended)
            tapped(r.locationInView(this));
    });
    addGestureRecognizer(tap);
    // Set directly: the setter returns early for an unchanged index, so it would leave the new
    // views without colours.
    m_selected = 0;
    setupColors();
    layoutSubviews();
}

float LKSlantedSegmentedControl::recommendedHeight() const {
    return m_style == 1 ? LKConfig2::filterSegmentedControlHeight() : LKConfig2::sectionSegmentedControlHeight();
}

std::string LKSlantedSegmentedControl::titleForSegmentAtIndex(std::size_t index) const {
    requireIndex(index < numberOfSegments(), "index < self.numberOfSegments");
    return m_labels[index]->text();
}

void LKSlantedSegmentedControl::setTitleForSegmentAtIndex(const std::string& title, std::size_t index) {
    requireIndex(index < numberOfSegments(), "index < self.numberOfSegments");
    m_labels[index]->setText(title);
}

// Selecting from code raises the event just as a tap does. The colours are updated first, so a
// handler already sees the new state; choosing the current index again sends nothing.
void LKSlantedSegmentedControl::setSelectedSegmentIndex(std::size_t index) {
    if (index == m_selected)
        return;
    m_selected = index;
    setupColors();
    sendActionsForControlEvents(ControlEventValueChanged);
}

// The angle is in radians. Both the shear and the width of the side strips come from its tangent,
// so a new angle needs a layout pass.
void LKSlantedSegmentedControl::setAngle(float angle) {
    m_angle = angle;
    setNeedsLayout();
}

void LKSlantedSegmentedControl::setFont(const Font& font) {
    m_font = font;
    for (auto& label : m_labels)
        label->setFont(font);
}

// Call this after assigning any of the public colour fields, since they are plain members and
// changing them repaints nothing.
void LKSlantedSegmentedControl::setupColors() {
    if (m_backgroundViews.empty())
        return;
    for (std::size_t i = 0; i < m_backgroundViews.size(); ++i) {
        const bool selected = i == m_selected;
        m_backgroundViews[i]->setColors(selected ? selectedSegmentColors : segmentColors);
        m_labels[i]->setTextColor(selected ? selectedTitleTextColor : titleTextColor);
    }
    // The side strips copy the end segments, so this must follow the loop; otherwise they would
    // keep the colours of the previous selection.
    m_leftSideView->setColors(m_backgroundViews.front()->colors());
    m_rightSideView->setColors(m_backgroundViews.back()->colors());
}

void LKSlantedSegmentedControl::layoutSubviews() {
    const float W = bounds().width(), H = bounds().height();
    // At the default angle t is about 0.577, so with a height of 36 each strip is about 20.8 wide.
    // The shear moves a segment's top and bottom edges about 10.4 in opposite directions, and the
    // strips fill the corners this leaves bare at both ends.
    const float t = std::tan(m_angle);
    m_leftSideView->setFrame({0, 0, H * t, H});
    m_rightSideView->setFrame({W - H * t, 0, H * t, H});
    const std::size_t n = m_backgroundViews.size();
    if (n == 0)
        return;
    // The gaps are taken off before dividing: a width of 304 with 3 segments and a margin of 2
    // gives S = 100 and centres at 50, 152 and 254.
    const float S = (W - static_cast<float>(n - 1) * m_margin) / static_cast<float>(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float cx = m_margin * static_cast<float>(i) + (static_cast<float>(i) + 0.5f) * S;
        auto& background = m_backgroundViews[i];
        // The shear: x moves by -tan(angle) times y, about the centre.
        background->setTransform({1, 0, -t, 1, 0, 0});
        background->setBounds({0, 0, S, H});
        background->setCenter({cx, H / 2});
        auto& label = m_labels[i];
        // Labels get no shear, so the text stays upright. The frame only gives the size here; the
        // centre then moves the label onto its segment, with the font's vertical correction.
        label->setFrame({0, 0, S, H});
        label->setCenter({cx, H / 2 + LKFont::yCorrectionForFont(label->font())});
    }
}

bool LKSlantedSegmentedControl::subviewContainsPoint(const View& subview, Point point) const {
    // The conversion undoes the shear, so a plain rectangle test follows the slanted edges.
    const Point local = subview.convertPointFromView(point, this);
    return subview.bounds().contains(local);
}

void LKSlantedSegmentedControl::tapped(Point point) {
    if (m_backgroundViews.empty())
        return;
    std::size_t index;
    // The strips are tested before the segments because a tap in a corner the shear leaves bare
    // lies in no segment, yet should select the end one.
    if (m_leftSideView->frame().contains(point)) {
        index = 0;
    } else if (m_rightSideView->frame().contains(point)) {
        index = m_backgroundViews.size() - 1;
    } else {
        // One past the last index stands for no hit.
        index = m_backgroundViews.size();
        for (std::size_t i = 0; i < m_backgroundViews.size(); ++i)
            if (subviewContainsPoint(*m_backgroundViews[i], point)) {
                index = i;
                break;
            }
        if (index == m_backgroundViews.size())
            return; // a gap
    }
    setSelectedSegmentIndex(index);
}

// ----- LMDiscreteSlider

LMDiscreteSlider::LMDiscreteSlider(Rect frame) : Slider(frame) { doInit(); }

// previousValue is taken at the start so that a refusal of the very first change has a value to go
// back to.
void LMDiscreteSlider::doInit() {
    steps = 10;
    continuous = false;
    previousValue = value();
    addTarget(ControlEventValueChanged, [this](Control&) { sliderMove(); });
}

// The delegate gets the value read back from the slider, not the argument. Unchanged values are
// reported too, so a delegate that calls this from sliderDidChangeToValue would recurse.
void LMDiscreteSlider::setValueAnimated(float v, bool animated) {
    Slider::setValueAnimated(v, animated);
    if (auto d = delegate.lock())
        d->sliderDidChangeToValue(*this, value());
}

void LMDiscreteSlider::didMoveToSuperview() {
    if (auto d = delegate.lock())
        d->sliderDidChangeToValue(*this, value());
}

void LMDiscreteSlider::sliderMove() {
    const float n = static_cast<float>(steps);
    // Steps divide the range from 0 to 1: with 10 steps, 0.37 becomes 3.7, rounds to 4 and gives
    // 0.4. Zero steps turns snapping off and avoids a division by zero.
    const float snapped = steps > 0 ? std::round(value() * n) / n : value();
    // Without a delegate, or with one that does not answer the question, the snapped value is
    // accepted. After a refusal previousValue is unchanged, so the slider moves back to it.
    auto d = delegate.lock();
    if (!d || !d->answersShouldChangeToValue() || d->sliderShouldChangeToValue(*this, snapped))
        previousValue = snapped;
    // setValueAnimated tells the delegate the settled value.
    setValueAnimated(previousValue, true);
}
