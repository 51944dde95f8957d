#pragma once

// The runtime content records: a nimbo (one published experience on one
// world) with its links (an overlay placed on the world, with its calls to
// action), and overlays (what an augmentation is built from). Records are
// shared by pointer and not changed after they are shared, apart from the few
// fields named below.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/augmentations/event/calltoaction.h"
#include "vision/numerics/vector.h"

namespace orvanta::vision::tracking {
class TrackableModel;
}

namespace orvanta::lumora {

using Vector3d = numerics::Vector<3, double>;
using augmentations::CallToActionPtr;

// Stored overlay kinds.
enum OverlayType {
    OverlayTypeUnknown = 0,
    OverlayTypeImage = 1,
    OverlayTypeVideo = 2,
    OverlayTypeAnimation = 3,
    OverlayTypeModelLGF = 4,
    OverlayTypeWeb = 5,
    OverlayTypeClickArea = 6,
    OverlayTypeAudio = 7,
    OverlayTypeJavascript = 8,
};

// When a call to action fires (the augmentations' own trigger numbers).
using augmentations::CTATrigger;
using enum augmentations::CTATrigger;

// What a call to action does.
enum CTAType {
    CTATypeUnknown = 0,
    CTATypeLoadURL = 1,
    CTATypeCollectToken = 2, // no longer supported
    CTATypeStartLink = 3,
    CTATypeStopLink = 4,
    CTATypeFullscreen = 5,
    CTATypeFullscreenCancel = 6,
    CTATypePauseLink = 7,
    CTATypeRandom = 8,
    CTATypeInfoPane = 9,
    CTATypeLoadLink = 10,
    CTATypeDeleteLink = 11,
};

// Stored fill modes; the runtime numbering is AttachmentFillMode.
enum FillMode { FillModeStretch = 0, FillModeAspectFit = 1, FillModeAspectFill = 2 };
enum AttachmentFillMode { AttachmentAspectFill = 0, AttachmentAspectFit = 1, AttachmentStretch = 2 };

// Runtime overlay type codes.
enum AugmentationType {
    AugmentationTypeImage = 1,
    AugmentationTypeVideo = 2,
    AugmentationTypeAnimation = 6, // transparent video
    AugmentationTypeApplication = 7,
    AugmentationTypeModelLGF = 8,
    AugmentationTypeWeb = 10,
    AugmentationTypeClickArea = 11,
    AugmentationTypeAudio = 12,
    AugmentationTypeJavascript = 13,
    AugmentationTypePlaceholder = 99999,
};

struct LinkAttachment {
    std::string target; // a link id or "camera"
    Vector3d origin = Vector3d(0, 0, 0);
    int32_t fillMode = AttachmentAspectFill; // AttachmentFillMode
};

struct LinkPlacement {
    std::vector<Vector3d> anchorPoints; // none or p0, p1, p2
    bool hasUnitSquareAnchorPoints = false;
    std::optional<LinkAttachment> attachment;
};

class NimboLink {
public:
    // Start flags: fadeOnStart, then hideOnStart. A link that stands for a
    // scripted asset always starts hidden and without fading.
    NimboLink(std::string id, std::string overlayId, std::string assetId, int32_t layer, LinkPlacement placement,
              std::pair<bool, bool> startFlags);

    // Only while the link is built, before it is shared.
    void addCallToAction(int32_t trigger, CallToActionPtr action);
    void addTimedCallToAction(double seconds, CallToActionPtr action);

    std::string id;
    std::string overlayId;
    std::map<int32_t, std::vector<CallToActionPtr>> callToActions;
    std::map<double, std::vector<CallToActionPtr>> timedCallToActions;
    bool hideOnStart;
    bool fadeOnStart;
    int32_t layer;
    LinkPlacement placement;
    bool movable = false; // runtime only
    std::string assetId;
};

using NimboLinkPtr = std::shared_ptr<NimboLink>;

class Nimbo {
public:
    Nimbo(std::string id, std::string partition, std::string worldId, std::string revision,
          std::vector<NimboLinkPtr> links, uint32_t priority, uint32_t weight, std::optional<std::string> viewport);

    std::string id;
    std::string revision; // "0" marks an out-of-date copy
    uint32_t priority;    // lower is preferred among nimbos of one world
    std::string worldId;
    std::vector<NimboLinkPtr> links;
    std::string partition;
    uint32_t weight;
    Vector3d modelCorners[3] = {Vector3d(0, 0, 0), Vector3d(0, 0, 0), Vector3d(0, 0, 0)}; // runtime only
    std::optional<std::string> viewport;
};

using NimboPtr = std::shared_ptr<Nimbo>;

class Overlay {
public:
    Overlay(std::string id, std::string revision, int32_t type, std::string augDataURL, std::string augDataStreamingURL,
            bool loops, bool noPreload, bool hasLocalData);

    std::string id;
    std::string revision;
    int32_t type; // AugmentationType
    std::string augDataURL;
    std::string augDataStreamingURL;
    bool loops;
    bool noPreload;
    bool loadFailed = false; // runtime only
    bool hasLocalData;
};

using OverlayPtr = std::shared_ptr<Overlay>;
using OverlayConstPtr = std::shared_ptr<const Overlay>;

// What a nimbo can be placed on.
class WorldModelMetaData;

class Augmentable {
public:
    virtual ~Augmentable() = default;
    virtual const std::string& getWorldId() const = 0;
    // Three corners p0, p1, p2 in a row.
    virtual const Vector3d* getModelGeometry() const = 0;
};

// A tracked vision model of the world-model store.
class AugmentableVisualTrackingModel : public Augmentable {
public:
    explicit AugmentableVisualTrackingModel(std::shared_ptr<const vision::tracking::TrackableModel> model);

    // The world id of the model's world-model metadata; valid while the model lives.
    const std::string& getWorldId() const override;
    const Vector3d* getModelGeometry() const override;
    // The world-model metadata the model carries.
    std::shared_ptr<const WorldModelMetaData> getWorldModelMetaData() const;

private:
    std::shared_ptr<const vision::tracking::TrackableModel> m_model;
};

} // namespace orvanta::lumora
