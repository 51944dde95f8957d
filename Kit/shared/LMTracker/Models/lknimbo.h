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

class QXSQLRecord;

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
