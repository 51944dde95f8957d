#include "Kit/shared/LMTracker/Models/lkoverlay.h"

#include "Kit/shared/QXSQLiteFW/qxsqlfield.h"

std::int32_t LKOverlay::type() const {
    switch (augType) {
    case 1:
    case 2:
    case 6:
    case 7:
    case 8: return augType;
    default: return 0;
    }
}

std::shared_ptr<LKOverlay> LKOverlay::overlayWithRecord(const QXSQLRecord& record) {
    auto overlay = std::make_shared<LKOverlay>();
    auto has = [&](const char* column) { return record.fieldExists(column); };
    if (has("uid"))
        overlay->uuid = record.getString("uid");
    if (has("revisionId"))
        overlay->revisionId = record.getString("revisionId");
    if (has("name"))
        overlay->name = record.getString("name");
    if (has("imageData"))
        overlay->thumbnailData = record.getBlob("imageData");
    if (has("type"))
        overlay->augType = static_cast<std::int32_t>(record.getInt64("type"));
    if (has("status"))
        overlay->status = static_cast<LKTriggerStatus>(record.getInt64("status"));
    if (has("augDataURL"))
        overlay->augDataURL = record.getString("augDataURL");
    if (has("placeholder"))
        overlay->localOnly = record.getInt64("placeholder") != 0;
    if (has("ignoreGravity"))
        overlay->ignoreGravity = record.getInt64("ignoreGravity") != 0;
    if (has("fixToPlane"))
        overlay->fixToPlane = record.getInt64("fixToPlane") != 0;
    if (has("initialRotation"))
        overlay->initialRotation = static_cast<float>(record.getDouble("initialRotation"));
    if (has("width"))
        overlay->width = static_cast<std::uint32_t>(record.getInt64("width"));
    if (has("height"))
        overlay->height = static_cast<std::uint32_t>(record.getInt64("height"));
    if (has("loops"))
        overlay->loops = record.getInt64("loops") != 0;
    return overlay;
}
