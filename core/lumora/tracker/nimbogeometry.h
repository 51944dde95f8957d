#pragma once

// Where the links of a nimbo sit: a link's three anchor points in the nimbo's world coordinates (stored as they
// are, stretched from the unit square over the picture, or attached to the camera or to another link of the
// nimbo) and the four corners of its quad.

#include "core/lumora/worldmodel/contentrecords.h"

#include <memory>
#include <vector>

namespace orvanta::lumora {

class NimboGeometry {
public:
    // Throws std::runtime_error "Invalid Nimbo" for a null nimbo.
    explicit NimboGeometry(std::shared_ptr<const Nimbo> nimbo);

    // None or three points. Throws std::runtime_error "Incorrect number of anchor points on Link", "Non-finite
    // anchor point on Link", or "Attachment target not on this nimbo" (also for a cycle of attachments).
    std::vector<Vector3d> getLinkAnchorPoints(const NimboLink& link) const;
    // a, b, b + c - a, c from the anchor points a, b, c; empty for a link without anchor points.
    std::vector<Vector3d> getLinkCorners(const NimboLink& link) const;

private:
    std::vector<Vector3d> resolve(const NimboLink& link, std::vector<const NimboLink*>& visiting) const;

    std::shared_ptr<const Nimbo> m_nimbo;
    std::vector<Vector3d> m_basePoints;
};

} // namespace orvanta::lumora
