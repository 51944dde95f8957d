#include "core/augmentations/augmentationweb.h"

namespace orvanta::augmentations {

AugmentationWeb::AugmentationWeb(std::string url)
    : m_url(std::move(url)), m_self(std::make_shared<char>(0), static_cast<Augmentation*>(this)) {
    addCallToAction(std::make_shared<CTA::ActionShowAugmentationWeb>(std::weak_ptr<Augmentation>(m_self)),
                    CTATriggerOnActivate);
    setTransitionDuration(0.0);
}

AugmentationWeb::~AugmentationWeb() = default;

void AugmentationWeb::anchorPointsChanged(const std::vector<Vector3d>& points) {
    if (points.size() == 3)
        m_anchorQuad.set(points[0], points[1], points[2]);
}

bool AugmentationWeb::intersect(const TouchEventBase& touch, double* distance) {
    return m_anchorQuad.intersect(touch.m_rayOrigin, touch.m_rayDirection, distance);
}

// Other counts than three would leave p0..p2 unread; the old quad stays, as for the web kind.
void AugmentationClickArea::anchorPointsChanged(const std::vector<Vector3d>& points) {
    if (points.size() == 3)
        m_anchorQuad.set(points[0], points[1], points[2]);
}

bool AugmentationClickArea::intersect(const TouchEventBase& touch, double* distance) {
    return m_anchorQuad.intersect(touch.m_rayOrigin, touch.m_rayDirection, distance);
}

} // namespace orvanta::augmentations
