#pragma once
// A channel as the screens and the data layer see it: what the content service said of it and whether the user
// follows it. Built from rows of the channel table (each column read only when the row has it).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/keyvalueobserving.h"

#include "Kit/shared/LMTracker/Models/lklocation.h"
#include "Kit/shared/LMTracker/Models/lkthumbnail.h"
#include "Kit/shared/LMTracker/Models/lmlikedetails.h"

class QXSQLRecord;
class LKUser;

enum LKChannelPrivacy : std::int32_t { kLKChannelPrivate = 0, kLKChannelPublic = 1 };

class LKChannel : public platform::KeyValueObservable {
public:
    LKChannel() = default;
    static std::shared_ptr<LKChannel> channelWithNameAndId(const std::optional<std::string>& name,
                                                           const std::optional<std::string>& channelId);
    static std::shared_ptr<LKChannel> channelWithRecord(const QXSQLRecord& record);
    // Owner and owner id from the creator (none without one); privacy from its text; a place only when both
    // coordinates are non-zero.
    static std::shared_ptr<LKChannel> channelWithNameChannelIdRevCreatorDescriptionCountPrivacyRatingDefaultChannelMyChannelRankRecommendedLatitudeLongitude(
        const std::optional<std::string>& name, const std::optional<std::string>& channelId,
        const std::optional<std::string>& rev, const LKUser* creator, const std::optional<std::string>& description,
        std::uint32_t count, const std::optional<std::string>& privacy, float rating, bool defaultChannel,
        bool myChannel, std::int32_t rankRecommended, double latitude, double longitude);
    // Nothing for a value that is not an object.
    static std::shared_ptr<LKChannel> channelWithJSONDictionary(const nlohmann::json& dictionary);
    static LKChannelPrivacy privacyFromString(const std::optional<std::string>& text);
    static std::string privacyStringFromPrivacy(std::int32_t privacy);

    bool isOwnedByUser(const LKUser* user) const;
    // -1, 0 or 1 by distance from the place; a channel without a place counts as farthest; 0 without a place.
    int compareChannelDistancesFromLocation(const LKChannel& other, const std::optional<LKLocation>& location) const;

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
    // The largest signed 32-bit value: no count received.
    std::uint32_t numberOfNimbos = 2147483647;
    bool myChannel = false;
    // Like count and the user's own like, filled in by screens; a change is announced to observers of
    // "likeDetails" (main thread, as the screens that show it).
    const std::shared_ptr<LMLikeDetails>& likeDetails() const { return m_likeDetails; }
    void setLikeDetails(std::shared_ptr<LMLikeDetails> details);

    // The icon, decoded from thumbnailData on the first read and then held: later data does not replace it.
    // Null when there is no data or it is not a PNG or JPEG image (logged once).
    std::shared_ptr<platform::ui::Image> thumbnail();
    // Holds the image as the icon; thumbnailData stays as it is.
    void setThumbnail(std::shared_ptr<platform::ui::Image> image) { m_thumbnail.hold(std::move(image), std::nullopt); }

    bool isEqual(const LKChannel& other) const { return uuid && uuid == other.uuid; }

private:
    std::shared_ptr<LMLikeDetails> m_likeDetails;
    LKThumbnailCache m_thumbnail;
};
