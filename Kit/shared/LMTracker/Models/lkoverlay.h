#pragma once
// One overlay: a piece of augmentation content that links place into nimbos, with its kind, data address,
// thumbnail and placement hints. Built from rows of the overlay table.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QXSQLRecord;

enum LKTriggerStatus : std::int32_t {
    kLKTriggerStatusUnknown = 0,
    kLKTriggerStatusPending = 1,
    kLKTriggerStatusComplete = 2,
};

class LKOverlay {
public:
    static std::shared_ptr<LKOverlay> overlayWithRecord(const QXSQLRecord& record);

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
};
