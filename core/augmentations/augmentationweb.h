#pragma once

// The two flat kinds that draw nothing: a web page (its address, quad and the call to action that asks the host to
// show it; the native view is the host's) and a click area (touches on its quad reach the calls to action bound to
// it).

#include "core/augmentations/augmentation.h"

#include <memory>
#include <string>

namespace orvanta::augmentations {

class AugmentationWeb : public Augmentation {
public:
    // Binds a ShowAugmentationWeb action to OnActivate (only for a URL isPermittedActionUrl accepts; another is
    // logged and never shown), and shows without a fade.
    explicit AugmentationWeb(std::string url);
    ~AugmentationWeb() override;

    const std::string& url() const { return m_url; }
    const AnchorQuad& anchorQuad() const { return m_anchorQuad; }

protected:
    void anchorPointsChanged(const std::vector<Vector3d>& points) override;
    bool intersect(const TouchEventBase& touch, double* distance) override;

private:
    std::string m_url;
    AnchorQuad m_anchorQuad;
    // Owns nothing: the pointer shares only a token's lifetime, so the actions' weak references expire with this
    // augmentation however it is owned.
    std::shared_ptr<Augmentation> m_self;
};

class AugmentationClickArea : public Augmentation {
public:
    AugmentationClickArea() = default;

protected:
    void anchorPointsChanged(const std::vector<Vector3d>& points) override;
    bool intersect(const TouchEventBase& touch, double* distance) override;

private:
    AnchorQuad m_anchorQuad;
};

} // namespace orvanta::augmentations
