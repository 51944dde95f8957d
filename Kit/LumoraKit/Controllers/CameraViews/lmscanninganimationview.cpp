/*
 * Moves seven circles out to a hexagon and back with one keyframe animation each. The constructor
 * works out the animations from the expansion radius and attaches each to the circle of the same
 * index. A reset pairs subviews and stored animations by that index again, so both must keep their
 * order.
 */
#include "Kit/LumoraKit/Controllers/CameraViews/lmscanninganimationview.h"

#include <cmath>
#include <limits>

#include "Kit/LumoraKit/Controls/darkener.h"

using platform::ui::KeyframeAnimation;
using platform::ui::Point;

LMScanningAnimationView::LMScanningAnimationView(Point point, float expansion, float circleRadius)
    : View(platform::ui::Rect{point.x, point.y, expansion, 1.0f}), m_expansionRadius(expansion) {
    m_animations = calculateAnimations();
    for (int i = 0; i < kCircleCount; ++i) {
        auto circle = std::make_shared<LMScanningCircleLayer>(circleRadius);
        circle->addPositionAnimation(kMotionKey, m_animations[static_cast<std::size_t>(i)]);
        addSubview(circle);
    }
}

std::vector<float> LMScanningAnimationView::calculateCoefficients() {
    std::vector<float> c;
    c.reserve(61);
    // Both ends are included, so 60 steps give 61 values, with the peak of 1 at j = 30.
    for (int j = 0; j <= 60; ++j)
        c.push_back(static_cast<float>(std::sin(M_PI * j / 60.0)));
    return c;
}

std::vector<KeyframeAnimation> LMScanningAnimationView::calculateAnimations() const {
    const float e = m_expansionRadius;
    // The square root of 3. With e = 100, (e, e/s) and (0, 2e/s) are both about 115.5 long.
    const float s = 1.7320508f;
    // The centre circle stays; the others lie on a hexagon with corners at top and bottom, 2e/s from the centre.
    const Point directions[kCircleCount] = {{0, 0},          {0, -2 * e / s}, {e, -e / s}, {e, e / s},
                                            {0, 2 * e / s},  {-e, e / s},     {-e, -e / s}};
    const std::vector<float> c = calculateCoefficients();
    std::vector<KeyframeAnimation> animations;
    for (const Point& d : directions) {
        KeyframeAnimation a;
        for (std::size_t j = 0; j < c.size(); ++j) {
            a.values.push_back({d.x * c[j], d.y * c[j]});
            a.keyTimes.push_back(static_cast<double>(j) / 60.0);
        }
        a.duration = kCycleDuration;
        a.repeatCount = std::numeric_limits<double>::infinity();
        animations.push_back(std::move(a));
    }
    return animations;
}

void LMScanningAnimationView::resetAnimation() {
    const auto layers = subviews();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        // Taking the old animation off first makes the new one start from the beginning.
        layers[i]->removeAnimationForKey(kMotionKey);
        // setAnimations may have stored fewer animations than there are circles; the circles left
        // over then stay still.
        if (i < m_animations.size())
            layers[i]->addPositionAnimation(kMotionKey, m_animations[i]);
    }
}
