#pragma once
// One overlay: a piece of augmentation content that links place into nimbos, with its kind, data address,
// thumbnail and placement hints. Built from rows of the overlay table.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kit/shared/LMTracker/Models/lklocation.h"
#include "Kit/shared/LMTracker/Models/lkthumbnail.h"
#include "Kit/shared/LMTracker/Models/lmnimbo.h"

class QXSQLRecord;

enum LKTriggerStatus : std::int32_t {
    kLKTriggerStatusUnknown = 0,
    kLKTriggerStatusPending = 1,
    kLKTriggerStatusComplete = 2,
};

enum LKTriggerType : std::uint32_t { kLKTriggerTypeUnknown = 0, kLKTriggerTypeVisual = 1, kLKTriggerTypeAudio = 2 };

// A trigger: the picture (or sound) that starts a nimbo, with its trained model and where it is.
class LKTrigger {
public:
    static std::shared_ptr<LKTrigger> triggerWithJSONDictionary(const nlohmann::json& dictionary);
    static LKTriggerType typeFromString(const std::string& text);
    static LKTriggerStatus statusFromString(const std::string& text);
    static std::string stringFromStatus(std::int32_t status);
    // The middle of the arc running clockwise from left to right, in [0, 360).
    static double headingFromLeftRight(double left, double right);

    bool locationAvailable() const { return location.has_value(); }
    bool headingAvailable() const { return heading.has_value(); }
    bool isEqual(const LKTrigger& other) const { return uuid && uuid == other.uuid; }

    std::optional<std::string> uuid;
    std::optional<std::string> revisionId;
    std::optional<std::string> name;
    LKTriggerType type = kLKTriggerTypeUnknown;
    LKTriggerStatus status = kLKTriggerStatusUnknown;
    std::optional<std::vector<std::uint8_t>> serialization;
    std::optional<std::string> serializationSignature;
    std::optional<std::vector<std::uint8_t>> thumbnailData;
    std::optional<LKLocation> location;
    std::optional<double> heading;

    // The thumbnail, decoded from thumbnailData on the first read and then held: later data does not replace it.
    // Null when there is no data or it is not a PNG or JPEG image (logged once).
    std::shared_ptr<platform::ui::Image> thumbnail();
    // Holds the image as the thumbnail; thumbnailData stays as it is.
    void setThumbnail(std::shared_ptr<platform::ui::Image> image) { m_thumbnail.hold(std::move(image), std::nullopt); }

private:
    LKThumbnailCache m_thumbnail;
};

class LKOverlay {
public:
    static std::shared_ptr<LKOverlay> overlayWithRecord(const QXSQLRecord& record);
    static std::shared_ptr<LKOverlay> overlayWithJSONDictionary(const nlohmann::json& dictionary);
    // As the tracker's store keeps an overlay.
    static std::shared_ptr<LKOverlay> overlayWithIdRevisionTypeLoopsNopreload(const std::optional<std::string>& uuid,
                                                                             const std::optional<std::string>& revision,
                                                                             std::int32_t type, bool loops,
                                                                             bool noPreload);
    // The overlay a link places: its id, revision, kind, data addresses, looping and preloading.
    static std::shared_ptr<LKOverlay> overlayWithAugmentationLink(const LMAugmentationLink& link);
    static LMAugType typeFromString(const std::string& text) { return LMAugmentationLink::typeFromString(text); }
    static std::optional<std::string> stringFromType(std::int32_t type) { return LMAugmentationLink::stringFromType(type); }

    // The kind offered to the creation screens: the content kind when it is image, video, animation,
    // application or modellgf (1, 2, 6, 7, 8), otherwise 0.
    std::int32_t type() const;
    // The text of type(); none for 0.
    std::optional<std::string> typeString() const { return stringFromType(type()); }
    bool isEqual(const LKOverlay& other) const { return uuid && uuid == other.uuid; }

    std::optional<std::string> uuid;
    std::optional<std::string> revisionId;
    std::optional<std::string> name;
    std::int32_t augType = 0;
    LKTriggerStatus status = kLKTriggerStatusUnknown;
    std::optional<std::string> augDataURL;
    std::optional<std::string> augDataStreamingURL;
    std::optional<std::vector<std::uint8_t>> thumbnailData;
    bool localOnly = false;
    bool fixToPlane = false;
    bool ignoreGravity = false;
    float initialRotation = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool noPreload = false;
    bool loops = false;
    std::optional<std::vector<LKPoint3D>> previewAnchors;

    // The thumbnail decoded from thumbnailData, cached until the bytes change. Null when there are none or they
    // are not a PNG or JPEG image (logged once per bytes); the bytes stay as they are.
    std::shared_ptr<platform::ui::Image> thumbnail();
    // A different image replaces thumbnailData by its PNG encoding and becomes the cached thumbnail.
    void setThumbnail(std::shared_ptr<platform::ui::Image> image);

private:
    LKThumbnailCache m_thumbnail;
};
