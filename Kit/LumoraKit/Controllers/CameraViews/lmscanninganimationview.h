#pragma once

// The camera screen's sign that it is looking for a picture: seven white circles that breathe out from the centre in
// a hexagon and back, for ever.

#include <memory>
#include <vector>

#include "platform/ui/view.h"

class LMScanningAnimationView : public platform::ui::View {
public:
    static constexpr const char* kMotionKey = "circle_motion";
    static constexpr int kCircleCount = 7;
    static constexpr double kCycleDuration = 1.75;

    // point is the top-left of the centre circle's box: the camera view's centre minus the radius in x and y.
    LMScanningAnimationView(platform::ui::Point point, float expansion, float circleRadius);

    float expansionRadius() const { return m_expansionRadius; }
    const std::vector<platform::ui::KeyframeAnimation>& animations() const { return m_animations; }
    void setAnimations(std::vector<platform::ui::KeyframeAnimation> animations) { m_animations = std::move(animations); }

    // sin(pi j / 60) for j = 0 to 60: out to 1 and back to 0.
    static std::vector<float> calculateCoefficients();
    // One position animation per circle, in circle order.
    std::vector<platform::ui::KeyframeAnimation> calculateAnimations() const;
    // Restarts every circle together.
    void resetAnimation();

private:
    float m_expansionRadius = 0;
    std::vector<platform::ui::KeyframeAnimation> m_animations;
};
