/*
 * Turns the service's JSON into nimbos, links, attachments and calls to action, and narrows
 * augmentation links to the plain links of a nimbo. The readers nest: a nimbo reads its links, a
 * link its attachment, anchor points and actions, and an action its trigger and event. List
 * entries that are not objects are skipped, and unknown words fall back to a default kind. The
 * results are plain values; the one piece of changeable shared state is the content-delivery host,
 * which is guarded by a mutex and read when a placeholder URL is built.
 */
#include "Kit/shared/LMTracker/Models/lmnimbo.h"

#include <cmath>
#include <mutex>

#include "Kit/shared/LMTracker/Models/jsonvalues.h"

namespace {

using lkjson::string;
using lkjson::firstString;

// A key that is present decides by its own value; `absent` counts only when the key is missing, so
// a "loop" of null gives false although a missing one gives true. Texts match exactly: "YES" and
// "1" are true, "yes" and "TRUE" are false.
bool flagIn(const nlohmann::json& dictionary, const char* key, bool absent = false) {
    auto it = dictionary.find(key);
    if (it == dictionary.end())
        return absent;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number())
        return it->get<double>() != 0;
    if (it->is_string())
        return *it == "true" || *it == "YES" || *it == "1";
    return false;
}

// Only a missing key gives nothing; a present value that cannot be read gives 0. A caller's
// value_or therefore covers absence alone: with value_or(1), no "trackWeight" gives 1, the text
// "5" gives 5, and "abc" or true gives 0. Fractions are cut, 12.9 to 12.
std::optional<std::int64_t> integer(const nlohmann::json& dictionary, const char* key) {
    auto it = dictionary.find(key);
    if (it == dictionary.end())
        return std::nullopt;
    if (it->is_number()) {
        double value = it->get<double>();
        // Casting a double outside the 64-bit range is undefined behaviour, so the bound lies just
        // below 2^63, about 9.22e18.
        if (std::isfinite(value) && std::fabs(value) < 9.2e18)
            return static_cast<std::int64_t>(value);
        return 0;
    }
    if (it->is_string()) {
        try {
            // stoll takes the leading number and ignores the rest, so "12px" gives 12. It throws
            // when the text starts with no number or the number does not fit 64 bits; both end as
            // 0.
            return std::stoll(it->get<std::string>());
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

// Exactly three entries, each an array of up to three numbers; nothing otherwise.
std::optional<std::vector<LKPoint3D>> anchors(const nlohmann::json& dictionary) {
    auto it = dictionary.find("anchorPoints");
    if (it == dictionary.end() || !it->is_array() || it->size() != 3)
        return std::nullopt;
    // An entry that is not an array becomes the zero point and does not void the set, so a result
    // has three points whatever the entries hold.
    std::vector<LKPoint3D> points;
    for (const auto& entry : *it)
        points.push_back(LKVector3D::vectorWithArray(entry));
    return points;
}

// Usable entries keep their order. An object with an unknown "type" is still added, as an action
// whose event is kLMCTAEventNone.
std::vector<LMCallToAction> actions(const nlohmann::json& dictionary) {
    std::vector<LMCallToAction> list;
    auto it = dictionary.find("actions");
    if (it != dictionary.end() && it->is_array())
        for (const auto& entry : *it)
            if (entry.is_object())
                list.push_back(LMCallToAction::callToActionWithJSONDictionary(entry));
    return list;
}

// Any "attachTo" object counts as an attachment, even an empty one, which stretches from the
// origin (0, 0, 0).
std::optional<LMAttachment> attachmentOf(const nlohmann::json& dictionary) {
    auto it = dictionary.find("attachTo");
    if (it == dictionary.end() || !it->is_object())
        return std::nullopt;
    return LMAttachment::attachmentWithJSONDictionary(*it);
}

// Guards the host text below: one thread may replace the string while another builds a URL from
// it.
std::mutex g_hostMutex;
std::string g_contentDeliveryHost = "media.lumora.test";

} // namespace

// Components go by position, and one that is not a number leaves its place at 0: [1, "a", 3] gives
// (1, 0, 3). Entries after the third are ignored.
LKVector3D LKVector3D::vectorWithArray(const nlohmann::json& array) {
    LKVector3D vector;
    if (!array.is_array())
        return vector;
    double* components[] = {&vector.x, &vector.y, &vector.z};
    for (std::size_t i = 0; i < 3 && i < array.size(); ++i)
        if (array[i].is_number())
            *components[i] = array[i].get<double>();
    return vector;
}

double LKVector3D::norm() const { return std::sqrt(x * x + y * y + z * z); }

// The length is taken once, before any component changes; computing it again between the divisions
// would use a half-scaled vector. (3, 0, 4) has length 5 and becomes (0.6, 0, 0.8).
void LKVector3D::normalize() {
    double length = norm();
    x /= length;
    y /= length;
    z /= length;
}

LKRay3D LKRay3D::rayWithOriginDirection(const LKPoint3D& origin, const LKVector3D& direction) {
    LKRay3D ray{origin, direction};
    ray.direction.normalize();
    return ray;
}

// Solves origin.z - t * direction.z = 0 for t and steps back by t. From (1, 2, 10) along (0, 0.6,
// -0.8), t is -12.5 and the point is (1, 9.5, 0). The length of the direction cancels out, so the
// result does not depend on it being 1.
LKPoint3D LKRay3D::XYPlaneIntersection() const {
    double t = origin.z / direction.z;
    return LKPoint3D{origin.x - t * direction.x, origin.y - t * direction.y, 0};
}

LMAttachmentFillMode LMAttachment::fillModeFromString(const std::string& text) {
    if (text == "aspectFill")
        return kLMFillModeAspectFill;
    if (text == "aspectFit")
        return kLMFillModeAspectFit;
    return kLMFillModeStretch;
}

// The reverse of fillModeFromString for the three known modes. Unknown input differs between the
// two: an unknown word becomes stretch, an unknown number gives no text.
std::optional<std::string> LMAttachment::stringFromFillMode(std::int32_t mode) {
    switch (mode) {
    case kLMFillModeAspectFill: return "aspectFill";
    case kLMFillModeAspectFit: return "aspectFit";
    case kLMFillModeStretch: return "stretch";
    default: return std::nullopt;
    }
}

LMAttachment LMAttachment::attachmentWithJSONDictionary(const nlohmann::json& dictionary) {
    LMAttachment result;
    result.target = string(dictionary, "target");
    result.fillMode = fillModeFromString(string(dictionary, "fillMode").value_or(""));
    if (auto it = dictionary.find("drawOrigin"); it != dictionary.end())
        result.origin = LKVector3D::vectorWithArray(*it);
    return result;
}

// An unknown word, like a missing "trigger" read as empty text, means a tap.
LMCallToActionTriggerType LMCallToActionTrigger::triggerFromString(const std::string& text) {
    if (text == "fadeIn")
        return kLMCTATriggerFadeIn;
    if (text == "end")
        return kLMCTATriggerEnd;
    if (text == "start")
        return kLMCTATriggerStart;
    if (text == "resign")
        return kLMCTATriggerResign;
    if (text == "dbltap")
        return kLMCTATriggerDoubleTap;
    if (text == "time")
        return kLMCTATriggerTime;
    return kLMCTATriggerTap;
}

LMCallToActionTrigger LMCallToActionTrigger::callToActionTriggerWithJSONDictionary(const nlohmann::json& dictionary) {
    return {triggerFromString(string(dictionary, "trigger").value_or("")), string(dictionary, "triggerValue")};
}

// "full" and "fullCam" share one type, so the type alone cannot tell them apart; the event reader
// keeps that difference in keepCamera.
LMCallToActionEventType LMCallToActionEvent::typeFromString(const std::string& text) {
    static const std::pair<const char*, LMCallToActionEventType> table[] = {
        {"url", kLMCTAEventURL},       {"start", kLMCTAEventStart},        {"stop", kLMCTAEventStop},
        {"full", kLMCTAEventFullscreen}, {"fullCam", kLMCTAEventFullscreen}, {"endFull", kLMCTAEventEndFullscreen},
        {"pause", kLMCTAEventPause},   {"random", kLMCTAEventRandom},      {"infoPane", kLMCTAEventInfoPane},
    };
    for (const auto& [name, type] : table)
        if (text == name)
            return type;
    return kLMCTAEventNone;
}

// A random event carries its choices as JSON text inside "value", and each choice is read by this
// same method one level deeper. Events at depths 0 to 7 have their choices read; a random event at
// depth 8 is kept with its value but without sub-events, which bounds the recursion on nested
// input.
LMCallToActionEvent LMCallToActionEvent::callToActionEventWithJSONDictionary(const nlohmann::json& dictionary,
                                                                            int depth) {
    LMCallToActionEvent event;
    auto type = string(dictionary, "type").value_or("");
    event.type = typeFromString(type);
    event.value = string(dictionary, "value");
    event.keepCamera = type == "fullCam";
    if (event.type == kLMCTAEventRandom && event.value && depth < kMaximumNesting) {
        // With exceptions off, text that is not JSON yields a discarded value, which is no array,
        // so the event simply has no sub-events.
        auto list = nlohmann::json::parse(*event.value, nullptr, false);
        if (list.is_array())
            for (const auto& entry : list)
                if (entry.is_object())
                    event.subevents.push_back(callToActionEventWithJSONDictionary(entry, depth + 1));
    }
    return event;
}

// Trigger and event are read from the same flat object: "trigger" and "triggerValue" for the one,
// "type" and "value" for the other.
LMCallToAction LMCallToAction::callToActionWithJSONDictionary(const nlohmann::json& dictionary) {
    return {LMCallToActionTrigger::callToActionTriggerWithJSONDictionary(dictionary),
            LMCallToActionEvent::callToActionEventWithJSONDictionary(dictionary)};
}

LMLink LMLink::linkWithJSONDictionary(const nlohmann::json& dictionary) {
    LMLink link;
    link.linkId = string(dictionary, "id");
    link.overlayId = firstString(dictionary, "overlayId", "augId");
    link.layer = static_cast<std::int32_t>(integer(dictionary, "layer").value_or(0));
    link.attachment = attachmentOf(dictionary);
    // Without three usable entries the points stay unset, whereas augmentationWithJSONDictionary
    // fills in a default square.
    link.anchorPoints = anchors(dictionary);
    link.callToActions = actions(dictionary);
    // The JSON names the exception, so the flag is inverted: a link that says nothing about fading
    // does fade in.
    link.fadeOnStart = !flagIn(dictionary, "noFadeIn");
    link.hideOnStart = flagIn(dictionary, "hideOnStart");
    link.assetName = string(dictionary, "assetId");
    link.hasUnitSquareAnchorPoints = true;
    return link;
}

// assetName stays unset because an augmentation link has no such field. The anchor points count as
// present even when the source vector is empty.
LMLink LMLink::linkWithAugmentationLink(const LMAugmentationLink& augmentation) {
    LMLink link;
    link.linkId = augmentation.linkId;
    link.overlayId = augmentation.augId;
    link.anchorPoints = augmentation.anchorPoints;
    link.attachment = augmentation.attached;
    link.callToActions = augmentation.callToActions;
    link.fadeOnStart = augmentation.fadeOnStart;
    link.layer = augmentation.layer;
    link.hasUnitSquareAnchorPoints = augmentation.hasUnitSquareAnchorPoints;
    link.hideOnStart = augmentation.hideOnStart;
    return link;
}

LMNimbo LMNimbo::nimboWithJSONDictionary(const nlohmann::json& dictionary) {
    LMNimbo nimbo;
    nimbo.nimboId = string(dictionary, "id");
    nimbo.revisionId = string(dictionary, "rev");
    nimbo.worldId = string(dictionary, "triggerId");
    // The presence of the key decides, not its content: the trigger id stands in only when
    // "trackGroup" is missing. worldId must already be read at this point.
    nimbo.partitionId = dictionary.contains("trackGroup") ? string(dictionary, "trackGroup") : nimbo.worldId;
    nimbo.viewportId = string(dictionary, "viewport");
    nimbo.weight = static_cast<std::uint32_t>(integer(dictionary, "trackWeight").value_or(1));
    nimbo.priority = flagIn(dictionary, "superChannel") ? 0 : 50;
    if (auto it = dictionary.find("links"); it != dictionary.end() && it->is_array())
        for (const auto& entry : *it)
            if (entry.is_object())
                nimbo.links.push_back(LMLink::linkWithJSONDictionary(entry));
    return nimbo;
}

// The nimbo's own fields come from the last link alone, so links of revisions r1 and r2, in that
// order, give a nimbo of revision r2. An empty list gives a nimbo with its initial values, weight
// and priority 0. The viewport stays unset, as augmentation links carry none.
LMNimbo LMNimbo::nimboFromArrayOfAugmentationLinks(const std::vector<LMAugmentationLink>& links) {
    LMNimbo nimbo;
    if (links.empty())
        return nimbo;
    const auto& last = links.back();
    nimbo.nimboId = last.nimboId;
    nimbo.revisionId = last.revisionId;
    nimbo.partitionId = last.partitionId;
    nimbo.worldId = last.worldId;
    nimbo.weight = last.weight;
    nimbo.priority = last.priority;
    for (const auto& link : links)
        nimbo.links.push_back(LMLink::linkWithAugmentationLink(link));
    return nimbo;
}

// The host is read at the moment of the call, so a URL already stored in a link keeps the old host
// after setContentDeliveryHost.
std::string LMAugmentationLink::placeholderVideoURL() {
    std::lock_guard<std::mutex> lock(g_hostMutex);
    return "http://" + g_contentDeliveryHost + "/lumoravideos/placeholder.mp4";
}

void LMAugmentationLink::setContentDeliveryHost(const std::string& host) {
    std::lock_guard<std::mutex> lock(g_hostMutex);
    g_contentDeliveryHost = host;
}

// Searches through stringFromType, so the words stand in one place, but the numbers are listed
// here again: a new type needs an entry both here and in that switch, or its word reads as
// unknown.
LMAugType LMAugmentationLink::typeFromString(const std::string& text) {
    for (std::int32_t type : {1, 2, 4, 6, 7, 8, 10, 11, 12, 13})
        if (stringFromType(type) == text)
            return static_cast<LMAugType>(type);
    return kLMAugTypeUnknown;
}

std::optional<std::string> LMAugmentationLink::stringFromType(std::int32_t type) {
    switch (type) {
    case kLMAugTypeImage: return "image";
    case kLMAugTypeVideo: return "video";
    case kLMAugTypeModel: return "model";
    case kLMAugTypeAnimation: return "animation";
    case kLMAugTypeApplication: return "application";
    case kLMAugTypeModelLGF: return "modellgf";
    case kLMAugTypeWeb: return "web";
    case kLMAugTypeEmpty: return "empty";
    case kLMAugTypeAudio: return "audio";
    case kLMAugTypeScript: return "script";
    default: return std::nullopt;
    }
}

LMAugmentationLink LMAugmentationLink::augmentationWithJSONDictionary(const nlohmann::json& dictionary) {
    LMAugmentationLink link;
    link.linkId = firstString(dictionary, "id", "uuid");
    link.augId = firstString(dictionary, "overlayId", "augId");
    link.worldId = string(dictionary, "worlduuid");
    link.nimboId = string(dictionary, "nimboId");
    link.revisionId = string(dictionary, "rev");
    link.augRevId = string(dictionary, "augRev");
    link.name = string(dictionary, "name");
    link.owner = string(dictionary, "creatorUsername");
    link.augDataURL = string(dictionary, "augDataUrl");
    link.augDataStreamingURL = string(dictionary, "augDataStreamUrl");
    link.channelId = string(dictionary, "channelId");
    link.type = typeFromString(string(dictionary, "augType").value_or(""));
    link.superChannel = flagIn(dictionary, "superChannel");
    link.priority = link.superChannel ? 0 : 50;
    link.placeholder = flagIn(dictionary, "placeholder");
    // Has to follow the reading of "augDataUrl", since a placeholder replaces whatever address the
    // JSON gave.
    if (link.placeholder)
        link.augDataURL = placeholderVideoURL();
    link.noPreload = flagIn(dictionary, "noPreload");
    link.hideOnStart = flagIn(dictionary, "hideOnStart");
    link.fadeOnStart = !flagIn(dictionary, "noFadeIn");
    link.attached = attachmentOf(dictionary);
    // Looping is the one flag here that is on when its key is missing.
    link.loops = flagIn(dictionary, "loop", true);
    link.layer = static_cast<std::int32_t>(integer(dictionary, "layer").value_or(0));
    link.callToActions = actions(dictionary);
    link.partitionId = dictionary.contains("trackGroup") ? string(dictionary, "trackGroup") : link.worldId;
    link.weight = static_cast<std::uint32_t>(integer(dictionary, "trackWeight").value_or(1));
    // The default is three corners of a square with side 2 centred on the origin, in the plane z =
    // 0: lower left, lower right and upper left when y points up.
    link.anchorPoints = anchors(dictionary).value_or(
        std::vector<LKPoint3D>{LKPoint3D{-1, -1, 0}, LKPoint3D{1, -1, 0}, LKPoint3D{-1, 1, 0}});
    return link;
}

LMAttachment LMAttachment::attachmentWithTargetOriginFillMode(const std::optional<std::string>& target,
                                                              const LKPoint3D& origin, LMAttachmentFillMode fillMode) {
    LMAttachment attachment;
    attachment.target = target;
    attachment.origin = origin;
    attachment.fillMode = fillMode;
    return attachment;
}

// Nothing is derived or defaulted: absent anchor points stay absent, and the unit-square flag is
// the caller's to set, while linkWithJSONDictionary always sets it.
LMLink LMLink::linkWithIdOverlayAssetNameLayerAnchorPointsHasUnitSquareAnchorPointsFadeOnStartHideOnStartAttachmentActions(
    const std::optional<std::string>& linkId, const std::optional<std::string>& overlayId,
    const std::optional<std::string>& assetName, std::int32_t layer,
    const std::optional<std::vector<LKPoint3D>>& anchorPoints, bool hasUnitSquareAnchorPoints, bool fadeOnStart,
    bool hideOnStart, const std::optional<LMAttachment>& attachment, const std::vector<LMCallToAction>& actions) {
    LMLink link;
    link.linkId = linkId;
    link.overlayId = overlayId;
    link.assetName = assetName;
    link.layer = layer;
    link.anchorPoints = anchorPoints;
    link.hasUnitSquareAnchorPoints = hasUnitSquareAnchorPoints;
    link.fadeOnStart = fadeOnStart;
    link.hideOnStart = hideOnStart;
    link.attachment = attachment;
    link.callToActions = actions;
    return link;
}

// Takes the values as they are, unlike the JSON reader: a missing partition does not fall back to
// the trigger id, and a weight of 0 stays 0.
LMNimbo LMNimbo::nimboWithIdWorldRevisionLinksPartitionViewportWeightPriority(
    const std::optional<std::string>& nimboId, const std::optional<std::string>& worldId,
    const std::optional<std::string>& revisionId, const std::vector<LMLink>& links,
    const std::optional<std::string>& partitionId, const std::optional<std::string>& viewportId, std::uint32_t weight,
    std::uint32_t priority) {
    LMNimbo nimbo;
    nimbo.nimboId = nimboId;
    nimbo.worldId = worldId;
    nimbo.revisionId = revisionId;
    nimbo.links = links;
    nimbo.partitionId = partitionId;
    nimbo.viewportId = viewportId;
    nimbo.weight = weight;
    nimbo.priority = priority;
    return nimbo;
}

// The partition is left unset and the anchor points empty; the fallbacks to the trigger id and to
// the default square belong to the JSON reader alone.
LMAugmentationLink LMAugmentationLink::augmentationWithIdWorldIdAugIdRevisionIdType(
    const std::optional<std::string>& linkId, const std::optional<std::string>& worldId,
    const std::optional<std::string>& augId, const std::optional<std::string>& revisionId, LMAugType type) {
    LMAugmentationLink link;
    link.linkId = linkId;
    link.worldId = worldId;
    link.augId = augId;
    link.revisionId = revisionId;
    link.type = type;
    return link;
}
