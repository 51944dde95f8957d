#pragma once
// A channel as the screens and the data layer see it: what the content service said of it and whether the user
// follows it. Built from rows of the channel table (each column read only when the row has it).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/Models/lklocation.h"

class QXSQLRecord;

enum LKChannelPrivacy : std::int32_t { kLKChannelPrivate = 0, kLKChannelPublic = 1 };

class LKChannel {
public:
    LKChannel() = default;
    static std::shared_ptr<LKChannel> channelWithNameAndId(const std::optional<std::string>& name,
                                                           const std::optional<std::string>& channelId);
    static std::shared_ptr<LKChannel> channelWithRecord(const QXSQLRecord& record);

    std::optional<std::string> uuid;
    std::optional<std::string> name;
    std::optional<std::string> revId;
    std::optional<std::vector<std::uint8_t>> thumbnailData;
    std::optional<std::string> ownerId;
    std::optional<std::string> owner;
    std::optional<LKLocation> location;
    bool subscribed = false;
    std::optional<std::string> desc;
    double distanceToNearestHappening = 0;
    LKChannelPrivacy privacy = kLKChannelPrivate;
    float rating = 0;
    bool defaultChannel = false;
    std::int32_t rankRecommended = 0;
    double creationTime = 0;
    double updateTime = 0;

    bool isEqual(const LKChannel& other) const { return uuid && uuid == other.uuid; }
};
