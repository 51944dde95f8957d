/*
 * Holds nimbo content as value types that own their parts, so copying a nimbo copies its links,
 * attachments and actions with it. An LMNimbo can be filled from its JSON by way of LMLink, from a
 * list of LMAugmentationLink values that are each narrowed to an LMLink, or field by field.
 * Optional fields tell an absent value from an empty one. Initial field values are not always what
 * the JSON readers give for missing keys: an LMNimbo starts with weight 0, but JSON without a
 * weight gives 1.
 */
#pragma once
// What a nimbo shows, in the form the tracker takes it: the nimbo with its trigger, tracking group and links
// (LMNimbo, LMLink), what a link is attached to (LMAttachment), calls to action (trigger and event), the richer
// link of the service's JSON (LMAugmentationLink), and small 3-D vectors, points and rays.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The numbers have gaps, and LMAugmentationLink::typeFromString repeats them in a list of its own,
// so a new kind has to be added there and in stringFromType as well.
enum LMAugType : std::int32_t {
    kLMAugTypeUnknown = 0,
    kLMAugTypeImage = 1,
    kLMAugTypeVideo = 2,
    kLMAugTypeModel = 4,
    kLMAugTypeAnimation = 6,
    kLMAugTypeApplication = 7,
    kLMAugTypeModelLGF = 8,
    kLMAugTypeWeb = 10,
    kLMAugTypeEmpty = 11,
    kLMAugTypeAudio = 12,
    kLMAugTypeScript = 13,
};

// None is what an unknown or missing "type" becomes; such an event is kept, not dropped.
enum LMCallToActionEventType : std::int32_t {
    kLMCTAEventNone = 0,
    kLMCTAEventURL = 1,
    kLMCTAEventStart = 3,
    kLMCTAEventStop = 4,
    kLMCTAEventFullscreen = 5,
    kLMCTAEventEndFullscreen = 6,
    kLMCTAEventPause = 7,
    kLMCTAEventRandom = 8,
    kLMCTAEventInfoPane = 9,
};

// There is no value for 0, so a zeroed integer is not a valid trigger; tap is the fallback.
enum LMCallToActionTriggerType : std::int32_t {
    kLMCTATriggerFadeIn = 2,
    kLMCTATriggerResign = 3,
    kLMCTATriggerTap = 4,
    kLMCTATriggerStart = 5,
    kLMCTATriggerEnd = 6,
    kLMCTATriggerDoubleTap = 7,
    kLMCTATriggerTime = 9,
};

// Zero means aspectFill, yet the default for attachments and for unknown words is stretch, so a
// zeroed integer and a fresh LMAttachment differ.
enum LMAttachmentFillMode : std::int32_t { kLMFillModeAspectFill = 0, kLMFillModeAspectFit = 1, kLMFillModeStretch = 2 };

struct LKVector3D {
    double x = 0, y = 0, z = 0;
    static LKVector3D vectorWithArray(const nlohmann::json& array); // up to three numbers; missing ones are 0
    double norm() const;
    void normalize();
    // Compares the components exactly, without a tolerance, so points that differ only by rounding
    // are unequal.
    bool operator==(const LKVector3D&) const = default;
};
using LKPoint3D = LKVector3D;

struct LKRay3D {
    LKPoint3D origin;
    LKVector3D direction; // normalised
    // This is where the direction gets length 1; a ray filled in directly keeps whatever length it
    // is given. The caller's vector is not changed.
    static LKRay3D rayWithOriginDirection(const LKPoint3D& origin, const LKVector3D& direction);
    // Where the ray meets the plane z = 0.
    LKPoint3D XYPlaneIntersection() const;
};

struct LMAttachment {
    std::optional<std::string> target;
    LKPoint3D origin;
    LMAttachmentFillMode fillMode = kLMFillModeStretch;
    static LMAttachment attachmentWithJSONDictionary(const nlohmann::json& dictionary);
    static LMAttachment attachmentWithTargetOriginFillMode(const std::optional<std::string>& target,
                                                           const LKPoint3D& origin, LMAttachmentFillMode fillMode);
    static LMAttachmentFillMode fillModeFromString(const std::string& text);
    static std::optional<std::string> stringFromFillMode(std::int32_t mode);
};

struct LMCallToActionTrigger {
    LMCallToActionTriggerType type = kLMCTATriggerTap;
    // The "triggerValue" text as received, not converted to a number even for a time trigger.
    std::optional<std::string> value;
    static LMCallToActionTrigger callToActionTriggerWithJSONDictionary(const nlohmann::json& dictionary);
    static LMCallToActionTriggerType triggerFromString(const std::string& text);
};

struct LMCallToActionEvent {
    LMCallToActionEventType type = kLMCTAEventNone;
    std::optional<std::string> value;
    // True only for the word "fullCam", which otherwise gives the same type as "full".
    bool keepCamera = false;
    // Filled for random events only, from the JSON array in `value`, which itself stays as
    // received.
    std::vector<LMCallToActionEvent> subevents;
    // Random events nest: deeper than this, the sub-events of a reply are not read.
    static constexpr int kMaximumNesting = 8;
    static LMCallToActionEvent callToActionEventWithJSONDictionary(const nlohmann::json& dictionary, int depth = 0);
    static LMCallToActionEventType typeFromString(const std::string& text);
};

struct LMCallToAction {
    LMCallToActionTrigger trigger;
    LMCallToActionEvent event;
    static LMCallToAction callToActionWithJSONDictionary(const nlohmann::json& dictionary);
};

// LMLink and LMNimbo name this type in their declarations before it is defined.
struct LMAugmentationLink;

struct LMLink {
    std::optional<std::string> linkId;
    std::optional<std::string> overlayId;
    std::optional<std::string> assetName;
    std::int32_t layer = 0;
    // Unset when the JSON lacks a list of exactly three entries; otherwise three points when read
    // from JSON.
    std::optional<std::vector<LKPoint3D>> anchorPoints;
    bool hasUnitSquareAnchorPoints = false;
    bool fadeOnStart = false;
    bool hideOnStart = false;
    std::optional<LMAttachment> attachment;
    std::vector<LMCallToAction> callToActions;
    static LMLink linkWithJSONDictionary(const nlohmann::json& dictionary);
    static LMLink linkWithAugmentationLink(const LMAugmentationLink& link);
    // Every field as the tracker's store keeps it.
    static LMLink linkWithIdOverlayAssetNameLayerAnchorPointsHasUnitSquareAnchorPointsFadeOnStartHideOnStartAttachmentActions(
        const std::optional<std::string>& linkId, const std::optional<std::string>& overlayId,
        const std::optional<std::string>& assetName, std::int32_t layer,
        const std::optional<std::vector<LKPoint3D>>& anchorPoints, bool hasUnitSquareAnchorPoints, bool fadeOnStart,
        bool hideOnStart, const std::optional<LMAttachment>& attachment, const std::vector<LMCallToAction>& actions);
};

struct LMNimbo {
    std::optional<std::string> nimboId;
    std::optional<std::string> worldId;
    std::optional<std::string> revisionId;
    // The tracking group. Read from JSON, it equals worldId when no "trackGroup" is given.
    std::optional<std::string> partitionId;
    std::optional<std::string> viewportId;
    std::uint32_t weight = 0;
    // JSON gives 0 with "superChannel" set and 50 without it; an untouched nimbo also has 0.
    std::uint32_t priority = 0;
    std::vector<LMLink> links;
    static LMNimbo nimboWithJSONDictionary(const nlohmann::json& dictionary);
    static LMNimbo nimboFromArrayOfAugmentationLinks(const std::vector<LMAugmentationLink>& links);
    // Every field as the tracker's store keeps it.
    static LMNimbo nimboWithIdWorldRevisionLinksPartitionViewportWeightPriority(
        const std::optional<std::string>& nimboId, const std::optional<std::string>& worldId,
        const std::optional<std::string>& revisionId, const std::vector<LMLink>& links,
        const std::optional<std::string>& partitionId, const std::optional<std::string>& viewportId,
        std::uint32_t weight, std::uint32_t priority);
};

// Carries what LMLink has no room for, such as data addresses, owner, kind and looping, and
// repeats the nimbo's own fields in each link, from which nimboFromArrayOfAugmentationLinks takes
// them back.
struct LMAugmentationLink {
    std::optional<std::string> linkId;
    std::optional<std::string> augId;
    std::optional<std::string> worldId;
    std::optional<std::string> nimboId;
    std::optional<std::string> revisionId;
    std::optional<std::string> augRevId;
    std::optional<std::string> name;
    std::optional<std::string> owner;
    std::optional<std::string> augDataURL;
    std::optional<std::string> augDataStreamingURL;
    std::optional<std::string> channelId;
    LMAugType type = kLMAugTypeUnknown;
    bool superChannel = false;
    // Follows superChannel when read from JSON, 0 if it is set and 50 if not; changing the flag
    // later does not update it.
    std::uint32_t priority = 50;
    bool placeholder = false;
    bool noPreload = false;
    bool hideOnStart = false;
    bool fadeOnStart = false;
    std::optional<LMAttachment> attached;
    bool loops = true;
    std::int32_t layer = 0;
    std::vector<LMCallToAction> callToActions;
    std::optional<std::string> partitionId;
    std::uint32_t weight = 1;
    // Not optional, unlike in LMLink: empty until filled, and the JSON reader supplies three
    // default corners when the list is missing or unusable.
    std::vector<LKPoint3D> anchorPoints;
    bool hasUnitSquareAnchorPoints = false;

    // The content-delivery placeholder video that a placeholder overlay plays until its upload is through; the
    // host is the service's content-delivery host.
    static std::string placeholderVideoURL();
    // Affects URLs built after the call. Links read earlier keep the address they hold, so set the
    // host before reading JSON with placeholders.
    static void setContentDeliveryHost(const std::string& host);

    static LMAugmentationLink augmentationWithJSONDictionary(const nlohmann::json& dictionary);
    // Link id, trigger id, overlay id, revision and kind; every other field keeps its initial value.
    static LMAugmentationLink augmentationWithIdWorldIdAugIdRevisionIdType(const std::optional<std::string>& linkId,
                                                                           const std::optional<std::string>& worldId,
                                                                           const std::optional<std::string>& augId,
                                                                           const std::optional<std::string>& revisionId,
                                                                           LMAugType type);
    static LMAugType typeFromString(const std::string& text);
    static std::optional<std::string> stringFromType(std::int32_t type);
    // Identity, not content: two revisions of a link with the same id are equal, and so are two
    // links that both lack an id.
    bool isEqual(const LMAugmentationLink& other) const { return linkId == other.linkId; }
};
