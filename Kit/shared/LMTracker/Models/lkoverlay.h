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
};

class LKOverlay {
public:
    static std::shared_ptr<LKOverlay> overlayWithRecord(const QXSQLRecord& record);
    static std::shared_ptr<LKOverlay> overlayWithJSONDictionary(const nlohmann::json& dictionary);

    // The kind offered to the creation screens: the content kind when it is image, video, animation,
    // application or modellgf (1, 2, 6, 7, 8), otherwise 0.
    std::int32_t type() const;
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
};
