#pragma once

// The product core's answers to the augmentation factory for one link: what to build, where its data lives, and
// how to configure the new augmentation (placed with the nimbo's link geometry).

#include "core/augmentations/augmentationfactory.h"
#include "core/lumora/tracker/nimbogeometry.h"
#include "core/lumora/worldmodel/contentrecords.h"

#include <memory>
#include <string>

namespace orvanta::lumora {

class LumoraMetaDataProvider : public augmentations::AugmentationMetaDataProvider {
public:
    // Throws std::runtime_error "Invalid Nimbo", "Invalid Link" or "Invalid Overlay", tested in that order.
    LumoraMetaDataProvider(std::shared_ptr<const NimboLink> link, std::shared_ptr<const Overlay> overlay,
                           std::shared_ptr<const Nimbo> nimbo, augmentations::AssetFactory* assetFactory);

    // Fade, id, layer and anchor points, then the link's calls to action by trigger and by time; the geometry's
    // errors pass to the caller.
    void configure(augmentations::Augmentation& augmentation) const override;
    void configureMovable(augmentations::Augmentation& augmentation) const override;
    int getOverlayType() const override { return m_overlay->type; }
    bool isMovable() const override { return m_link->movable; }
    const std::string& getLinkId() const override { return m_link->id; }
    const std::string& getOverlayId() const override { return m_overlay->id; }
    std::string getDataUrl() const override { return m_overlay->augDataURL; }
    std::string getStreamingUrl() const override { return m_overlay->augDataStreamingURL; }
    bool isLooping() const override { return m_overlay->loops; }
    augmentations::AssetFactory* getAssetFactory() const override { return m_assetFactory; }

    const NimboLink& getLink() const { return *m_link; }
    const Overlay& getOverlay() const { return *m_overlay; }

private:
    void configureCommon(augmentations::Augmentation& augmentation) const;

    std::shared_ptr<const NimboLink> m_link;
    std::shared_ptr<const Overlay> m_overlay;
    NimboGeometry m_geometry;
    augmentations::AssetFactory* m_assetFactory;
};

} // namespace orvanta::lumora
