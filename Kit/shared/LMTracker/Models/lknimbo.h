#pragma once
// One nimbo as the screens and the data layer see it: id and revision, its trigger, its links, channel,
// thumbnail and place. Built from rows of the nimbo table and from the service's JSON.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "Kit/shared/LMTracker/Models/lklocation.h"
#include "Kit/shared/LMTracker/Models/lmnimbo.h"

class QXSQLRecord;
class LKTrigger;

class LKNimbo {
public:
    LKNimbo() = default;
    static std::shared_ptr<LKNimbo> nimboWithRecord(const QXSQLRecord& record);
    static std::shared_ptr<LKNimbo> nimboWithJSONDictionary(const nlohmann::json& dictionary);
    static std::shared_ptr<LKNimbo> nimboWithNameAndId(const std::string& name, const std::string& uuid);

    bool isLocationNimbo() const { return location.has_value(); }
    // Metres to the nimbo's place; 0 without one.
    double distanceFromLocation(const LKLocation& from) const;
    bool isEqual(const LKNimbo& other) const { return uuid && uuid == other.uuid; }

    // Each field the nimbo lacks is taken from the link; a super-channel nimbo marks the link super-channel too.
    void copyLinkFields(LMAugmentationLink& link);
    // Stores the links, reconciles with each in order, and sets linkIds to their ids.
    void setLinks(std::vector<LMAugmentationLink> links);
    // The stored links, or links carrying only the ids of linkIds.
    const std::vector<LMAugmentationLink>& links();
    // The stored links for changing in place (empty when none were stored).
    std::vector<LMAugmentationLink>& mutableLinks();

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
    // The trigger of a match reply, with its model data.
    std::shared_ptr<LKTrigger> world;

private:
    std::optional<std::vector<LMAugmentationLink>> m_links;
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
