/*
 * Hands placement calls on to the engine's tracker and decides which engine errors the creation
 * screens get to see. The two calls that set the movable overlay let an exception through to the
 * caller, while reading the anchors and setting the drag mode log it and carry on.
 */
#include "Kit/LumoraKit/Controllers/AddNimbo/lmplacementtracker.h"

#include <exception>

#include "Kit/shared/QXUtilityFW/qxcontext.h"

void LMBridgePlacementTracker::
    setFixedMovableAugmentationWithTypeRotationAndAugDataURLIgnoreGravityAspectRatioPitchHasLocalData(
        const std::string& overlayId, int type, float rotation, const std::string& dataURL, bool ignoreGravity,
        float aspectRatio, int pitch, bool hasLocalData) {
    m_tracker->setFixedMovableAugmentationWithTypeRotationAndAugDataURLIgnoreGravityAspectRatioPitchHasLocalData(
        overlayId, type, rotation, dataURL, ignoreGravity, aspectRatio, pitch, hasLocalData);
}

void LMBridgePlacementTracker::setFixedMovableAugmentationWithTypeAugDataURLPreviewAnchorsHasLocalData(
    const std::string& overlayId, int type, const std::string& dataURL, const std::vector<TrackerPoint3D>& anchors,
    bool hasLocalData) {
    m_tracker->setFixedMovableAugmentationWithTypeAugDataURLPreviewAnchorsHasLocalData(overlayId, type, dataURL,
                                                                                       anchors, hasLocalData);
}

// An empty list also stands for a failed read, so check the size before indexing a corner.
std::vector<TrackerPoint3D> LMBridgePlacementTracker::getFixedAugmentationAnchorPointsServerUnits() {
    // The engine raises while no placed augmentation runs: that is no anchors yet.
    try {
        return m_tracker->getFixedAugmentationAnchorPointsServerUnits();
    } catch (const std::exception& e) {
        QXLog(0, "No anchor points: %s", e.what());
        return {};
    }
}

// A mode the engine refuses is only logged, neither kept nor retried here, and the caller gets no
// sign of it; it has to be set again once the overlay runs.
void LMBridgePlacementTracker::setFixedAugmentationDragMode(int mode) {
    try {
        m_tracker->setFixedAugmentationDragMode(mode);
    } catch (const std::exception& e) {
        QXLog(0, "No drag mode set: %s", e.what());
    }
}
