/*
 * Builds the in-memory content records and adapts a tracked vision model so that content can be
 * placed on it. Links collect their actions while being built and are then handed to a nimbo by
 * shared pointer. The adapter owns a share of the model and looks its metadata up on each call, so
 * it has no state of its own to keep in step.
 */
#include "core/lumora/worldmodel/contentrecords.h"

#include "core/lumora/worldmodel/worldmodelmetadata.h"
#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/matching/visualtrackingmodel.h"

namespace orvanta::lumora {

NimboLink::NimboLink(std::string id_, std::string overlayId_, std::string assetId_, int32_t layer_,
                     LinkPlacement placement_, std::pair<bool, bool> startFlags)
    : id(std::move(id_)), overlayId(std::move(overlayId_)), hideOnStart(startFlags.second),
      fadeOnStart(startFlags.first), layer(layer_), placement(std::move(placement_)), assetId(std::move(assetId_)) {
    // This tests the member, because the parameter has already been moved from. It runs after the
    // initialisers so that an asset overrides flags such as {true, false}.
    if (!assetId.empty()) {
        hideOnStart = true;
        fadeOnStart = false;
    }
}

void NimboLink::addCallToAction(int32_t trigger, CallToActionPtr action) {
    callToActions[trigger].push_back(std::move(action));
}

// Equal times share one list in the order added, and the map keeps the times ascending.
void NimboLink::addTimedCallToAction(double seconds, CallToActionPtr action) {
    timedCallToActions[seconds].push_back(std::move(action));
}

Nimbo::Nimbo(std::string id_, std::string partition_, std::string worldId_, std::string revision_,
             std::vector<NimboLinkPtr> links_, uint32_t priority_, uint32_t weight_,
             std::optional<std::string> viewport_)
    : id(std::move(id_)), revision(std::move(revision_)), priority(priority_), worldId(std::move(worldId_)),
      links(std::move(links_)), partition(std::move(partition_)), weight(weight_), viewport(std::move(viewport_)) {}

Overlay::Overlay(std::string id_, std::string revision_, int32_t type_, std::string augDataURL_,
                 std::string augDataStreamingURL_, bool loops_, bool noPreload_, bool hasLocalData_)
    : id(std::move(id_)), revision(std::move(revision_)), type(type_), augDataURL(std::move(augDataURL_)),
      augDataStreamingURL(std::move(augDataStreamingURL_)), loops(loops_), noPreload(noPreload_),
      hasLocalData(hasLocalData_) {}

AugmentableVisualTrackingModel::AugmentableVisualTrackingModel(
    std::shared_ptr<const vision::tracking::TrackableModel> model)
    : m_model(std::move(model)) {}

// The model must carry Lumora metadata with a world model inside; a caller unsure of that can test
// getWorldModelMetaData() for null first.
const std::string& AugmentableVisualTrackingModel::getWorldId() const {
    const auto* metaData = dynamic_cast<const LumoraVisualTrackingModelMetaData*>(m_model->getMetaData().get());
    VISION_ASSERT(metaData && metaData->m_worldModelMetaData);
    // The metadata object is kept alive by the model.
    return metaData->m_worldModelMetaData->getWorldId();
}

const Vector3d* AugmentableVisualTrackingModel::getModelGeometry() const { return m_model->getModelGeometry().points; }

// Gives null for a model with other metadata. The result shares ownership, so it may outlive the
// model.
std::shared_ptr<const WorldModelMetaData> AugmentableVisualTrackingModel::getWorldModelMetaData() const {
    const auto* metaData = dynamic_cast<const LumoraVisualTrackingModelMetaData*>(m_model->getMetaData().get());
    return metaData ? metaData->m_worldModelMetaData : nullptr;
}

} // namespace orvanta::lumora
