#pragma once
// One nimbo as the screens and the data layer see it: id and revision, its trigger, its links, channel,
// thumbnail and place. Built from rows of the nimbo table and from the service's JSON.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/keyvalueobserving.h"

#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "Kit/shared/LMTracker/Models/lklocation.h"
#include "Kit/shared/LMTracker/Models/lkoverlay.h"
#include "Kit/shared/LMTracker/Models/lkthumbnail.h"
#include "Kit/shared/LMTracker/Models/lmlikedetails.h"
#include "Kit/shared/LMTracker/Models/lmnimbo.h"

class QXSQLRecord;

class LKNimbo : public platform::KeyValueObservable {
public:
    LKNimbo() = default;
    static std::shared_ptr<LKNimbo> nimboWithRecord(const QXSQLRecord& record);
    static std::shared_ptr<LKNimbo> nimboWithJSONDictionary(const nlohmann::json& dictionary);
    static std::shared_ptr<LKNimbo> nimboWithNameAndId(const std::string& name, const std::string& uuid);
    // Sets the links, then the trigger. Raises platform::Exception named "Tried to create an Nimbo with empty
    // links array" for no links.
    static std::shared_ptr<LKNimbo> nimboWithLinksWorld(std::vector<LMAugmentationLink> links,
                                                        std::shared_ptr<LKTrigger> world);

    // One entry of the sync reply's thumbnail list: its "data" text, Base64-decoded, becomes thumbnailData. An
    // entry without it, or whose text does not decode (logged), changes nothing.
    void addThumbnailFromDict(const nlohmann::json& entry);

    bool isLocationNimbo() const { return location.has_value(); }
    // Metres to the nimbo's place; 0 without one.
    double distanceFromLocation(const LKLocation& from) const;
    bool isEqual(const LKNimbo& other) const { return uuid && uuid == other.uuid; }

    // Each field the nimbo has goes to the link, each it lacks is taken from the link; a super-channel nimbo marks
    // the link super-channel too.
    void copyLinkFields(LMAugmentationLink& link);
    // Stores the links, reconciles with each in order, and sets linkIds to their ids.
    void setLinks(std::vector<LMAugmentationLink> links);
    // The stored links, or links carrying only the ids of linkIds.
    const std::vector<LMAugmentationLink>& links();
    // The stored links for changing in place (empty when none were stored).
    std::vector<LMAugmentationLink>& mutableLinks();

    // The trigger; an empty one is made on the first read when none was set.
    std::shared_ptr<LKTrigger> world();
    // Stores the trigger, then reconciles the trigger id, its revision, the thumbnail bytes and the place: where
    // the nimbo has a value the trigger gets it, otherwise the nimbo takes the trigger's.
    void setWorld(std::shared_ptr<LKTrigger> world);

    // The thumbnail decoded from thumbnailData, cached until the bytes change. Null when there are none or they
    // are not a PNG or JPEG image (logged once per bytes); the bytes stay as they are.
    std::shared_ptr<platform::ui::Image> thumbnail();
    // A different image replaces thumbnailData by its PNG encoding and becomes the cached thumbnail.
    void setThumbnail(std::shared_ptr<platform::ui::Image> image);

    // As a map annotation: the place's coordinate or the invalid coordinate; the name, or "Nimbo" for an empty
    // one; the channel's name.
    LKLocation coordinate() const { return location ? *location : LKLocation::invalidCoordinate(); }
    std::string title() const;
    std::optional<std::string> subtitle() const;

    std::optional<std::string> uuid;
    std::optional<std::string> revisionId;
    std::optional<std::string> triggerId;
    std::optional<std::string> worldRevId;
    std::optional<std::string> name;
    std::optional<std::string> owner;
    std::optional<std::string> channelId;
    std::shared_ptr<LKChannel> channel;
    std::vector<std::string> linkIds;
    std::optional<std::vector<std::uint8_t>> thumbnailData;
    bool subscribed = false;
    bool superChannel = false;
    bool ratingPrompt = false;
    std::optional<LKLocation> location;
    double firstCreatedTime = 0;
    double lastUpdatedTime = 0;
    std::int32_t syncNumber = 0;
    std::optional<LMNimbo> nimboObject;
    // The trigger's training picture, filled in by screens that fetch it.
    std::shared_ptr<platform::ui::Image> trainingImage;
    // Like count and the user's own like, filled in by screens; a change is announced to observers of
    // "likeDetails" (main thread, as the screens that show it).
    const std::shared_ptr<LMLikeDetails>& likeDetails() const { return m_likeDetails; }
    void setLikeDetails(std::shared_ptr<LMLikeDetails> details);

private:
    std::shared_ptr<LMLikeDetails> m_likeDetails;
    std::optional<std::vector<LMAugmentationLink>> m_links;
    std::shared_ptr<LKTrigger> m_world;
    LKThumbnailCache m_thumbnail;
};

// One row of the nimbo view history.
class LMNimboViewingInfo {
public:
    static std::shared_ptr<LMNimboViewingInfo> infoWithRecord(const QXSQLRecord& record);

    std::optional<std::string> nimboId;
    std::shared_ptr<LKNimbo> nimbo;
    std::uint32_t viewCount = 0;
    std::optional<double> lastViewedTime;
};
