#include "core/augmentations/augmentationweb.h"

#include "vision/visualtracking/common/logger.h"

namespace orvanta::augmentations {

AugmentationWeb::AugmentationWeb(std::string url)
    : m_url(std::move(url)), m_self(std::make_shared<char>(0), static_cast<Augmentation*>(this)) {
    // The page comes from content: a host web view is asked to show only the schemes it opens safely.
    if (isPermittedActionUrl(m_url))
        addCallToAction(std::make_shared<CTA::ActionShowAugmentationWeb>(std::weak_ptr<Augmentation>(m_self)),
                        CTATriggerOnActivate);
    else
        vision::augmentationsLogger.getStream(vision::LOG_WARNING, 0)
            << "Web augmentation: not showing a page of a scheme the host cannot open safely: " << m_url << std::endl;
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
