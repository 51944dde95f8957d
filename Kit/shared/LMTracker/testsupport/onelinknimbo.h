#pragma once

// Test support: a nimbo that shows one overlay on one trigger, as the tracker tests build it.

#include <string>
#include <vector>

#include "Kit/shared/LMTracker/Models/lmnimbo.h"

namespace lmtest {

// Anchors in the unit square of the trigger: corners 0, 1 and 3 of the whole picture by default.
inline LMNimbo oneLinkNimbo(const std::string& nimboId, const std::string& worldId, const std::string& overlayId,
                            std::vector<LKPoint3D> anchors = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}) {
    LMLink link;
    link.linkId = "l1";
    link.overlayId = overlayId;
    link.anchorPoints = std::move(anchors);
    link.hasUnitSquareAnchorPoints = true;
    LMNimbo nimbo;
    nimbo.nimboId = nimboId;
    nimbo.worldId = worldId;
    nimbo.revisionId = "1";
    nimbo.partitionId = "";
    nimbo.links = {link};
    return nimbo;
}

} // namespace lmtest
