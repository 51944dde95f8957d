/*
 * Applies one link's settings to a new augmentation. Both configure methods go through
 * configureCommon, and only configure then adds the calls to action. Placement is computed by the
 * geometry member on each call, from the nimbo given at construction.
 */
#include "core/lumora/tracker/lumorametadataprovider.h"

#include <stdexcept>

namespace orvanta::lumora {

// The geometry member is built before the body runs, so a missing nimbo is reported ahead of a
// missing link or overlay. The asset factory is kept as a plain pointer and may be null.
LumoraMetaDataProvider::LumoraMetaDataProvider(std::shared_ptr<const NimboLink> link,
                                               std::shared_ptr<const Overlay> overlay,
                                               std::shared_ptr<const Nimbo> nimbo,
                                               augmentations::AssetFactory* assetFactory)
    : m_link(std::move(link)), m_overlay(std::move(overlay)), m_geometry(std::move(nimbo)),
      m_assetFactory(assetFactory) {
    if (!m_link)
        throw std::runtime_error("Invalid Link");
    if (!m_overlay)
        throw std::runtime_error("Invalid Overlay");
}

// A fading link leaves the augmentation's own transition duration untouched. The anchor points
// come last, so if they throw, the id and layer are already set.
void LumoraMetaDataProvider::configureCommon(augmentations::Augmentation& augmentation) const {
    if (!m_link->fadeOnStart)
        augmentation.setTransitionDuration(0.0);
    augmentation.setId(m_link->id);
    augmentation.setLayer(m_link->layer);
    augmentation.setAnchorPoints(m_geometry.getLinkAnchorPoints(*m_link));
}

void LumoraMetaDataProvider::configure(augmentations::Augmentation& augmentation) const {
    configureCommon(augmentation);
    for (const auto& [trigger, actions] : m_link->callToActions)
        for (const auto& action : actions)
            augmentation.addCallToAction(action, static_cast<augmentations::CTATrigger>(trigger));
    for (const auto& [seconds, actions] : m_link->timedCallToActions)
        for (const auto& action : actions)
            augmentation.addTimedCallToAction(action, seconds);
}

void LumoraMetaDataProvider::configureMovable(augmentations::Augmentation& augmentation) const {
    configureCommon(augmentation);
}

} // namespace orvanta::lumora
