#pragma once

// Geometry the augmentation kinds share: the anchor points of a link attached to another link, the hit-test
// record of a quad-shaped kind, and the intersection with the trigger plane.

#include "vision/numerics/vector.h"

#include <vector>

namespace orvanta::augmentations {

using Vector3d = numerics::Vector<3, double>;

// Fill modes of a runtime link attachment.
enum AttachmentFillMode { kFillAspectFill = 0, kFillAspectFit = 1, kFillStretch = 2 };

// Maps points (in the unit frame of the target's first three points, shifted by origin) onto the target, then
// fills or fits the result to aspect (|first edge| / |second edge|) about the image of the origin. Throws
// std::runtime_error "Incorrect number of anchor points" when either list has fewer than three points.
void computeAttachedAnchorPoints(std::vector<Vector3d>& out, const std::vector<Vector3d>& target,
                                 const Vector3d& origin, const std::vector<Vector3d>& points, int fillMode,
                                 double aspect);

struct AnchorQuad {
    double m_edge1[3] = {0, 0, 0};
    double m_edge2[3] = {0, 0, 0};
    double m_normal[3] = {0, 0, 0};
    double m_planeOffset = 0;
    double m_edge1Min = 0;
    double m_edge1Max = 0;
    double m_edge2Min = 0;
    double m_edge2Max = 0;

    void set(const Vector3d& p0, const Vector3d& p1, const Vector3d& p2);
    // A hit strictly inside the quad, in front of the ray's origin (t >= 0).
    bool intersect(const Vector3d& origin, const Vector3d& direction, double* t) const;
};

// The ray against the plane z = 0 of trigger coordinates; only hits in front of the ray's origin count.
bool intersectTriggerPlane(const Vector3d& origin, const Vector3d& direction, double* t);

} // namespace orvanta::augmentations
