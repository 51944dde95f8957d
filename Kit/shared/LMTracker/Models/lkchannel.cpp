#include "Kit/shared/LMTracker/Models/lkchannel.h"

#include "Kit/shared/QXSQLiteFW/qxsqlfield.h"

std::shared_ptr<LKChannel> LKChannel::channelWithNameAndId(const std::optional<std::string>& name,
                                                           const std::optional<std::string>& channelId) {
    auto channel = std::make_shared<LKChannel>();
    channel->name = name;
    channel->uuid = channelId;
    return channel;
}

std::shared_ptr<LKChannel> LKChannel::channelWithRecord(const QXSQLRecord& record) {
    auto channel = std::make_shared<LKChannel>();
    auto has = [&](const char* column) { return record.fieldExists(column); };
    if (has("channelId"))
        channel->uuid = record.getString("channelId");
    if (has("name"))
        channel->name = record.getString("name");
    if (has("revId"))
        channel->revId = record.getString("revId");
    if (has("iconImageData"))
        channel->thumbnailData = record.getBlob("iconImageData");
    if (has("creatorUid"))
        channel->ownerId = record.getString("creatorUid");
    if (has("creatorName"))
        channel->owner = record.getString("creatorName");
    if (has("latitude") && has("longitude") && !record.fieldIsNull("latitude") && !record.fieldIsNull("longitude"))
        channel->location = LKLocation{record.getDouble("latitude"), record.getDouble("longitude")};
    if (has("isSubscribed"))
        channel->subscribed = record.getInt64("isSubscribed") != 0;
    if (has("description"))
        channel->desc = record.getString("description");
    if (has("distanceToNearestHappening"))
        channel->distanceToNearestHappening = record.getDouble("distanceToNearestHappening");
    if (has("isPrivate"))
        channel->privacy = record.getInt64("isPrivate") != 0 ? kLKChannelPublic : kLKChannelPrivate;
    if (has("rating"))
        channel->rating = record.getFloat("rating");
    if (has("isDefaultChannel"))
        channel->defaultChannel = record.getInt64("isDefaultChannel") != 0;
    if (has("rankRecommended"))
        channel->rankRecommended = static_cast<std::int32_t>(record.getInt64("rankRecommended"));
    if (has("creationTime"))
        channel->creationTime = record.getDouble("creationTime");
    if (has("updateTime"))
        channel->updateTime = record.getDouble("updateTime");
    return channel;
}
