/*
 * Builds trigger and overlay models from loosely typed input: JSON objects for both, and for
 * overlays also table rows, augmentation links or plain values. The JSON factories return null for
 * anything but an object, then read each key through tolerant helpers, so a missing or mistyped
 * number or flag becomes a default and does not reject the whole model. Some fields depend on
 * earlier ones, so the order of assignments matters. Thumbnails stay as bytes until they are read;
 * a per-model cache then decodes them under a policy that differs between triggers and overlays.
 */
#include "Kit/shared/LMTracker/Models/lkoverlay.h"

#include <cmath>

#include "Kit/shared/LMTracker/Models/jsonvalues.h"
#include "Kit/shared/QXSQLiteFW/qxsqlfield.h"
#include "platform/foundation/base64.h"

namespace {

using lkjson::string;
using lkjson::firstString;

// Accepts a JSON number or text holding one, so 2.5 and "2.5" read alike. No value comes back for
// a missing key, a boolean, null or a container.
std::optional<double> overlayNumber(const nlohmann::json& dictionary, const char* key) {
    auto it = dictionary.find(key);
    if (it == dictionary.end())
        return std::nullopt;
    if (it->is_number())
        return it->get<double>();
    if (it->is_string()) {
        try {
            // stod reads a leading number and ignores what follows, so "12px" gives 12. It also
            // accepts "nan" and "inf", which is why callers needing a finite value check for
            // themselves. Text without a number, or out of range for a double, throws and ends as
            // no value.
            return std::stod(it->get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// Flags may come as booleans, numbers or text. Any nonzero number is true, but text must match one
// of three spellings exactly: "yes" or "TRUE" is false, as are null, arrays and objects.
bool overlayFlag(const nlohmann::json& value) {
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0;
    if (value.is_string())
        return value == "true" || value == "YES" || value == "1";
    return false;
}

std::uint32_t unsignedNumber(const nlohmann::json& dictionary, const char* key) {
    auto value = overlayNumber(dictionary, key);
    // The range test has to come before the cast, since converting a NaN, negative or too large
    // double to an unsigned integer is undefined. The bound is the largest 32-bit value; a
    // fraction is cut, so 12.9 gives 12 while -5 gives 0.
    if (!value || !std::isfinite(*value) || *value < 0 || *value > 4294967295.0)
        return 0;
    return static_cast<std::uint32_t>(*value);
}

} // namespace

// Narrows augType for display without changing it: a kind outside the list is still stored in
// augType and merely reads as 0 here.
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

// Copies only the columns the row has, so a query selecting fewer columns leaves the other members
// at their defaults. Values are taken as stored, unlike in the JSON factory: initialRotation gets
// no degree conversion, ignoreGravity does not fall back to fixToPlane, and a missing loops column
// means false.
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

// The match is exact and case-sensitive; other text gives the unknown type.
LKTriggerType LKTrigger::typeFromString(const std::string& text) {
    return text == "visual" ? kLKTriggerTypeVisual : text == "audio" ? kLKTriggerTypeAudio : kLKTriggerTypeUnknown;
}

LKTriggerStatus LKTrigger::statusFromString(const std::string& text) {
    return text == "pending" ? kLKTriggerStatusPending : text == "complete" ? kLKTriggerStatusComplete
                                                                            : kLKTriggerStatusUnknown;
}

// Takes a plain integer, so values outside the enum can arrive. Only 0 and 2 are tested and the
// rest falls through to "pending": both 1 and 7 give that text.
std::string LKTrigger::stringFromStatus(std::int32_t status) {
    return status == kLKTriggerStatusUnknown ? "unknown" : status == kLKTriggerStatusComplete ? "complete" : "pending";
}

// Averages the two bearings after making right the larger one. For 350 and 10 the arc crosses
// north, so right becomes 370, the middle is 360 and the result 0. For 90 and 270 nothing is
// shifted and the result is 180.
double LKTrigger::headingFromLeftRight(double left, double right) {
    if (left > right)
        right += 360;
    // A remainder rather than repeated steps: a wild value from a reply cannot keep the loop going.
    double heading = std::fmod((left + right) * 0.5, 360.0);
    // fmod keeps the sign of its first argument, so a negative middle leaves a remainder between
    // -360 and 0 that has to be moved up by one turn.
    if (heading < 0)
        heading += 360;
    // Adding 360 to a tiny negative remainder such as -1e-20 rounds to exactly 360, which would
    // fall outside the half-open range.
    if (heading >= 360)
        heading -= 360;
    return heading;
}

std::shared_ptr<LKTrigger> LKTrigger::triggerWithJSONDictionary(const nlohmann::json& dictionary) {
    if (!dictionary.is_object())
        return nullptr;
    auto trigger = std::make_shared<LKTrigger>();
    trigger->uuid = firstString(dictionary, "id", "uuid");
    trigger->revisionId = string(dictionary, "rev");
    trigger->name = string(dictionary, "name");
    trigger->type = typeFromString(string(dictionary, "type").value_or(""));
    trigger->status = statusFromString(string(dictionary, "status").value_or(""));
    // The model bytes arrive as base64 text: "AAEC" becomes 0, 1, 2. Without usable text the
    // member stays unset, which callers can tell apart from an empty vector.
    if (dictionary.contains("modeldata") || dictionary.contains("data"))
        if (auto text = firstString(dictionary, "modeldata", "data"))
            trigger->serialization = platform::base64Decode(*text);
    trigger->serializationSignature = string(dictionary, "signature");
    if (dictionary.contains("imageData") || dictionary.contains("thumbnail"))
        if (auto text = firstString(dictionary, "imageData", "thumbnail"))
            trigger->thumbnailData = platform::base64Decode(*text);
    auto latitude = overlayNumber(dictionary, "latitude"), longitude = overlayNumber(dictionary, "longitude");
    // Coordinates are used as a pair from one naming scheme, never mixed. With latitude 9 but no
    // longitude, both values are read again from lat and long, and the 9 is dropped even if lat is
    // absent.
    if (!latitude || !longitude) {
        latitude = overlayNumber(dictionary, "lat");
        longitude = overlayNumber(dictionary, "long");
    }
    if (latitude && longitude)
        trigger->location = LKLocation{*latitude, *longitude};
    if (auto it = dictionary.find("heading"); it != dictionary.end() && it->is_object()) {
        auto left = overlayNumber(*it, "left"), right = overlayNumber(*it, "right");
        // Both edges must be present and finite, because text such as "inf" passes the number
        // helper and would make fmod return NaN. Otherwise heading stays unset.
        if (left && right && std::isfinite(*left) && std::isfinite(*right))
            trigger->heading = headingFromLeftRight(*left, *right);
    }
    return trigger;
}

std::shared_ptr<LKOverlay> LKOverlay::overlayWithJSONDictionary(const nlohmann::json& dictionary) {
    if (!dictionary.is_object())
        return nullptr;
    auto overlay = std::make_shared<LKOverlay>();
    overlay->name = string(dictionary, "name");
    overlay->uuid = firstString(dictionary, "id", "_id");
    overlay->revisionId = firstString(dictionary, "rev", "_rev");
    overlay->augDataURL = firstString(dictionary, "url", "augDataUrl");
    overlay->augDataStreamingURL = string(dictionary, "streamUrl");
    overlay->augType = LMAugmentationLink::typeFromString(firstString(dictionary, "augType", "type").value_or(""));
    overlay->status = LKTrigger::statusFromString(string(dictionary, "status").value_or(""));
    // The contains test must come first: operator[] on a const JSON object requires the key to
    // exist.
    overlay->fixToPlane = dictionary.contains("fixToPlane") && overlayFlag(dictionary["fixToPlane"]);
    overlay->localOnly = dictionary.contains("placeholder") && overlayFlag(dictionary["placeholder"]);
    // Runs after the url has been read so that the placeholder address wins over one sent along
    // with it. The streaming address is left as it came.
    if (overlay->localOnly)
        overlay->augDataURL = LMAugmentationLink::placeholderVideoURL();
    // An explicit value wins, even false; without one the overlay follows fixToPlane, which
    // therefore has to be read before this.
    overlay->ignoreGravity =
        dictionary.contains("ignoreGravity") ? overlayFlag(dictionary["ignoreGravity"]) : overlay->fixToPlane;
    overlay->noPreload = dictionary.contains("noPreload") && overlayFlag(dictionary["noPreload"]);
    if (auto text = string(dictionary, "imageData"))
        overlay->thumbnailData = platform::base64Decode(*text);
    // The input is in degrees and the member in radians. The fraction is cut toward zero first, so
    // 90.7 counts as 90 and gives about 1.5708.
    if (auto degrees = overlayNumber(dictionary, "rotation"))
        overlay->initialRotation = static_cast<float>(std::trunc(*degrees) * 3.141592653589793 / 180);
    overlay->width = unsignedNumber(dictionary, "width");
    overlay->height = unsignedNumber(dictionary, "height");
    // Anchors are taken only as a set of exactly three; a list of two or four leaves the member
    // unset rather than partly filled.
    if (auto it = dictionary.find("previewAnchors"); it != dictionary.end() && it->is_array() && it->size() == 3) {
        overlay->previewAnchors.emplace();
        for (const auto& entry : *it)
            overlay->previewAnchors->push_back(LKVector3D::vectorWithArray(entry));
    }
    // Looping is on unless the object says otherwise, the opposite of the member's own default of
    // false.
    overlay->loops = dictionary.contains("loop") ? overlayFlag(dictionary["loop"]) : true;
    return overlay;
}

// Once an image has been decoded, assigning new thumbnailData has no visible effect. A failed
// decode holds nothing, so different bytes are still tried on a later read.
std::shared_ptr<platform::ui::Image> LKTrigger::thumbnail() {
    return m_thumbnail.image(thumbnailData, LKThumbnailCache::Policy::HoldFirstImage, "LKTrigger " + uuid.value_or(""));
}

// The cache compares the bytes on each read, so code may assign thumbnailData directly without
// telling the cache.
std::shared_ptr<platform::ui::Image> LKOverlay::thumbnail() {
    return m_thumbnail.image(thumbnailData, LKThumbnailCache::Policy::FollowData, "LKOverlay " + uuid.value_or(""));
}

// thumbnailData is passed by reference and rewritten by the cache; a null image clears both the
// bytes and the held image.
void LKOverlay::setThumbnail(std::shared_ptr<platform::ui::Image> image) {
    m_thumbnail.replaceImageAndData(std::move(image), thumbnailData);
}

// The type is stored unchecked, and type() filters it later. Members without a parameter keep
// their defaults, so status is unknown and there is no address.
std::shared_ptr<LKOverlay> LKOverlay::overlayWithIdRevisionTypeLoopsNopreload(const std::optional<std::string>& uuid,
                                                                             const std::optional<std::string>& revision,
                                                                             std::int32_t type, bool loops,
                                                                             bool noPreload) {
    auto overlay = std::make_shared<LKOverlay>();
    overlay->uuid = uuid;
    overlay->revisionId = revision;
    overlay->augType = type;
    overlay->loops = loops;
    overlay->noPreload = noPreload;
    return overlay;
}

// The overlay's identity comes from the link's augId and augRevId. Name, size, rotation and status
// are not copied and stay at their defaults.
std::shared_ptr<LKOverlay> LKOverlay::overlayWithAugmentationLink(const LMAugmentationLink& link) {
    auto overlay = overlayWithIdRevisionTypeLoopsNopreload(link.augId, link.augRevId, link.type, link.loops,
                                                           link.noPreload);
    overlay->augDataURL = link.augDataURL;
    overlay->augDataStreamingURL = link.augDataStreamingURL;
    return overlay;
}
