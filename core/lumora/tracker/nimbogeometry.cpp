/*
 * Works out where a link sits on its nimbo. Points are used as stored, stretched from a unit
 * square to the picture, or computed relative to the camera or another link. In the last case
 * resolve calls itself on the target first, carrying the list of links still being resolved.
 */
#include "core/lumora/tracker/nimbogeometry.h"

#include "core/augmentations/anchorgeometry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvanta::lumora {

// The base points are the unit frame that camera attachments are computed against, in place of a
// target link's points.
NimboGeometry::NimboGeometry(std::shared_ptr<const Nimbo> nimbo)
    : m_nimbo(std::move(nimbo)), m_basePoints{Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)} {
    if (!m_nimbo)
        throw std::runtime_error("Invalid Nimbo");
}

std::vector<Vector3d> NimboGeometry::getLinkAnchorPoints(const NimboLink& link) const {
    std::vector<const NimboLink*> visiting;
    return resolve(link, visiting);
}

std::vector<Vector3d> NimboGeometry::resolve(const NimboLink& link, std::vector<const NimboLink*>& visiting) const {
    const LinkPlacement& placement = link.placement;
    const std::vector<Vector3d>& stored = placement.anchorPoints;
    // No points at all is accepted too; an unattached link then yields an empty result, and
    // getLinkCorners returns no corners.
    if (stored.size() != 0 && stored.size() != 3)
        throw std::runtime_error("Incorrect number of anchor points on Link");
    // Content from the service: a NaN or an infinity would spread through every pose drawn with it.
    for (const Vector3d& p : stored)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            throw std::runtime_error("Non-finite anchor point on Link");
    if (!placement.attachment) {
        if (!placement.hasUnitSquareAnchorPoints)
            return stored;
        const Vector3d* corners = m_nimbo->modelCorners;
        // The result is centred on the origin. On a 2 x 1 picture, (1, 0, 0.5) becomes (1, -0.5,
        // -0.5): depth is scaled by the shorter side and changes sign.
        const double w = corners[1][0] - corners[0][0], h = corners[2][1] - corners[0][1];
        std::vector<Vector3d> out;
        out.reserve(stored.size());
        for (const Vector3d& p : stored)
            out.emplace_back(w * p[0] - w / 2, h * p[1] - h / 2, -std::min(w, h) * p[2]);
        return out;
    }
    const LinkAttachment& attachment = *placement.attachment;
    std::vector<Vector3d> out;
    if (attachment.target == "camera") {
        augmentations::computeAttachedAnchorPoints(out, m_basePoints, attachment.origin, stored, attachment.fillMode,
                                                   1.0);
        return out;
    }
    const NimboLink* target = nullptr;
    for (const NimboLinkPtr& candidate : m_nimbo->links)
        if (candidate && candidate->id == attachment.target) {
            target = candidate.get();
            break;
        }
    // A link reached again through its own attachments would never resolve: a cycle counts as a missing target.
    if (!target || std::find(visiting.begin(), visiting.end(), &link) != visiting.end())
        throw std::runtime_error("Attachment target not on this nimbo");
    // With A attached to B and B to A, A and B are pushed in turn, and the second visit to A finds
    // it listed and throws.
    visiting.push_back(&link);
    const std::vector<Vector3d> targetPoints = resolve(*target, visiting);
    visiting.pop_back();
    augmentations::computeAttachedAnchorPoints(out, targetPoints, attachment.origin, stored, attachment.fillMode, 1.0);
    return out;
}

std::vector<Vector3d> NimboGeometry::getLinkCorners(const NimboLink& link) const {
    const std::vector<Vector3d> p = getLinkAnchorPoints(link);
    if (p.size() != 3)
        return {};
    // Three points fix a parallelogram, and the third corner is derived: (0, 0), (1, 0) and (0, 1)
    // give (1, 1). This order walks round the outline.
    return {p[0], p[1], (p[1] + p[2]) - p[0], p[2]};
}

} // namespace orvanta::lumora
