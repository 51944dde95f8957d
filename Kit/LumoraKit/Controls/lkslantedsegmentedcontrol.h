#pragma once

// The kit's own controls: the segmented control whose segments lean into parallelograms with white gaps between
// them, and the slider that snaps to a number of steps and lets its delegate refuse a value.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "platform/ui/formcontrols.h"

class LKSlantedSegmentedControl : public platform::ui::Control {
public:
    // style 1 is the filter style, any other the section style.
    LKSlantedSegmentedControl(const std::vector<std::string>& titles, std::int32_t style);

    std::int32_t style() const { return m_style; }
    float angle() const { return m_angle; }
    void setAngle(float angle);
    float margin() const { return m_margin; }
    std::size_t selectedSegmentIndex() const { return m_selected; }
    void setSelectedSegmentIndex(std::size_t index);
    const platform::ui::Font& font() const { return m_font; }
    void setFont(const platform::ui::Font& font);
    std::vector<platform::ui::Color> segmentColors;
    std::vector<platform::ui::Color> selectedSegmentColors;
    platform::ui::Color titleTextColor;
    platform::ui::Color selectedTitleTextColor;

    float recommendedHeight() const;
    std::size_t numberOfSegments() const { return m_labels.size(); }
    std::string titleForSegmentAtIndex(std::size_t index) const;
    void setTitleForSegmentAtIndex(const std::string& title, std::size_t index);
    void setupColors();
    void tapped(platform::ui::Point point);
    // Whether point (in the control's coordinates) lies inside subview's own bounds, through its transform.
    bool subviewContainsPoint(const platform::ui::View& subview, platform::ui::Point point) const;

    const std::vector<std::shared_ptr<LMGradientView>>& backgroundViews() const { return m_backgroundViews; }
    const std::vector<std::shared_ptr<platform::ui::Label>>& labels() const { return m_labels; }
    const std::shared_ptr<LMGradientView>& leftSideView() const { return m_leftSideView; }
    const std::shared_ptr<LMGradientView>& rightSideView() const { return m_rightSideView; }
    void layoutSubviews() override;

private:
    std::int32_t m_style;
    float m_angle = 0.5235988f;
    float m_margin = 2;
    std::size_t m_selected = 0;
    platform::ui::Font m_font;
    std::vector<std::shared_ptr<LMGradientView>> m_backgroundViews;
    std::vector<std::shared_ptr<platform::ui::Label>> m_labels;
    std::shared_ptr<LMGradientView> m_leftSideView;
    std::shared_ptr<LMGradientView> m_rightSideView;
};

class LMDiscreteSlider;

class LMDiscreteSliderDelegate {
public:
    virtual ~LMDiscreteSliderDelegate() = default;
    virtual bool answersShouldChangeToValue() const { return false; }
    virtual bool sliderShouldChangeToValue(LMDiscreteSlider&, float) { return true; }
    virtual void sliderDidChangeToValue(LMDiscreteSlider&, float) {}
};

class LMDiscreteSlider : public platform::ui::Slider {
public:
    explicit LMDiscreteSlider(platform::ui::Rect frame = {});
    unsigned steps = 10;
    float previousValue = 0;
    std::weak_ptr<LMDiscreteSliderDelegate> delegate;

    void setValueAnimated(float value, bool animated) override;
    // Tells the delegate the current value, so that its display follows from the start.
    void didMoveToSuperview();
    // The value-changed action: snaps, asks the delegate, settles.
    void sliderMove();

private:
    void doInit();
};
