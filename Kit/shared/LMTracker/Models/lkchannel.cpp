/*
 * Builds channels from a database row, from a service's JSON reply or from separate values, and
 * answers questions about them such as owner, distance and thumbnail. Each builder fills a new
 * object and leaves a field its source lacks unset or at a default, but the sources differ in what
 * counts as missing, above all for the location, the privacy and the link count. JSON numbers pass
 * through channelNumber, which accepts several forms, and the whole ones then through a range
 * check. Privacy text is turned into its enumeration in one place, shared by the JSON and
 * separate-value builders.
 */
#include "Kit/shared/LMTracker/Models/lkchannel.h"

#include <cmath>
#include <limits>

#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/LMTracker/Models/jsonvalues.h"
#include "Kit/shared/QXSQLiteFW/qxsqlfield.h"
#include "platform/foundation/base64.h"

namespace {

using lkjson::string;
using lkjson::firstString;

// Takes a number, a boolean or text holding a number. Null, lists and objects give nothing, the
// same as a missing key.
std::optional<double> channelNumber(const nlohmann::json& dictionary, const char* key) {
    auto it = dictionary.find(key);
    if (it == dictionary.end())
        return std::nullopt;
    if (it->is_number())
        return it->get<double>();
    if (it->is_boolean())
        return it->get<bool>() ? 1 : 0;
    if (it->is_string()) {
        // stod reads a leading number, so "12abc" gives 12. It throws for "abc" and for a number
        // too large for a double; both end as nothing, so one bad field does not lose the whole
        // channel.
        try {
            return std::stod(it->get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// Whole numbers within the type's range; anything else reads as 0.
template <class T>
T whole(std::optional<double> value) {
    // The check must come before the cast, because converting a double outside the type's range is
    // undefined. NaN needs isfinite, as it passes both comparisons. The limits of 32-bit types are
    // exact as doubles; a 64-bit maximum would round up and let a value just past it through.
    if (!value || !std::isfinite(*value) || *value < static_cast<double>(std::numeric_limits<T>::min()) ||
        *value > static_cast<double>(std::numeric_limits<T>::max()))
        return 0;
    // The cast drops a fraction: 3.9 becomes 3.
    return static_cast<T>(*value);
}

} // namespace

std::shared_ptr<LKChannel> LKChannel::channelWithNameAndId(const std::optional<std::string>& name,
                                                           const std::optional<std::string>& channelId) {
    auto channel = std::make_shared<LKChannel>();
    channel->name = name;
    channel->uuid = channelId;
    return channel;
}

// Each column is looked for before it is read, so a query may select just some of them; the fields
// of the others keep their initial values.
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
    // Both coordinates must be present and not null, otherwise the location stays unset. A stored
    // 0 is a real coordinate here.
    if (has("latitude") && has("longitude") && !record.fieldIsNull("latitude") && !record.fieldIsNull("longitude"))
        channel->location = LKLocation{record.getDouble("latitude"), record.getDouble("longitude")};
    // Only the low byte counts: 256 reads as false, 257 as true. The default flag below tests the
    // whole number instead.
    if (has("isSubscribed"))
        channel->subscribed = (record.getInt64("isSubscribed") & 0xFF) != 0;
    if (has("description"))
        channel->desc = record.getString("description");
    if (has("distanceToNearestHappening"))
        channel->distanceToNearestHappening = record.getDouble("distanceToNearestHappening");
    // Despite its name the column is not read as a flag: it holds the number of the privacy
    // enumeration itself.
    if (has("isPrivate"))
        channel->privacy = static_cast<LKChannelPrivacy>(record.getInt64("isPrivate"));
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
    // The table keeps no count: unknown (the initial value) until a caller fills it in.
    return channel;
}

// The match is exact, so missing text, "Public" or an unknown word all give private.
LKChannelPrivacy LKChannel::privacyFromString(const std::optional<std::string>& text) {
    return text && *text == "public" ? kLKChannelPublic : kLKChannelPrivate;
}

std::string LKChannel::privacyStringFromPrivacy(std::int32_t privacy) {
    return privacy == kLKChannelPublic ? "public" : "private";
}

bool LKChannel::isOwnedByUser(const LKUser* user) const {
    // A user without an id owns nothing, not even channels whose owner id is empty.
    return user && !user->uuid().empty() && ownerId && *ownerId == user->uuid();
}

std::shared_ptr<platform::ui::Image> LKChannel::thumbnail() {
    return m_thumbnail.image(thumbnailData, LKThumbnailCache::Policy::HoldFirstImage, "LKChannel " + uuid.value_or(""));
}

std::shared_ptr<LKChannel>
LKChannel::channelWithNameChannelIdRevCreatorDescriptionCountPrivacyRatingDefaultChannelMyChannelRankRecommendedLatitudeLongitude(
    const std::optional<std::string>& name, const std::optional<std::string>& channelId,
    const std::optional<std::string>& rev, const LKUser* creator, const std::optional<std::string>& description,
    std::uint32_t count, const std::optional<std::string>& privacy, float rating, bool defaultChannel, bool myChannel,
    std::int32_t rankRecommended, double latitude, double longitude) {
    auto channel = std::make_shared<LKChannel>();
    channel->name = name;
    channel->uuid = channelId;
    channel->revId = rev;
    // The user model keeps a missing name or id as empty text.
    if (creator && !creator->userName().empty())
        channel->owner = creator->userName();
    // Name and id are checked separately. A creator with a name but no id sets only the owner's
    // name, and isOwnedByUser is then false for everyone.
    if (creator && !creator->uuid().empty())
        channel->ownerId = creator->uuid();
    channel->desc = description;
    channel->numberOfNimbos = count;
    channel->privacy = privacyFromString(privacy);
    channel->rating = rating;
    channel->defaultChannel = defaultChannel;
    channel->myChannel = myChannel;
    channel->rankRecommended = rankRecommended;
    // The parameters cannot be null, so 0 in either one means no location: latitude 0 with
    // longitude 9.5 leaves it unset.
    if (latitude != 0 && longitude != 0)
        channel->location = LKLocation{latitude, longitude};
    return channel;
}

// Negative when this channel is nearer, positive when the other is. Without a starting point all
// channels compare equal.
int LKChannel::compareChannelDistancesFromLocation(const LKChannel& other,
                                                   const std::optional<LKLocation>& from) const {
    if (!from)
        return 0;
    // A channel without a location counts as farther than real distances, so it sorts last, and
    // two such channels compare equal.
    auto distance = [&](const LKChannel& channel) {
        return channel.location ? channel.location->distanceFromLocation(*from)
                                : static_cast<double>(std::numeric_limits<float>::max());
    };
    double mine = distance(*this), theirs = distance(other);
    return mine < theirs ? -1 : mine > theirs ? 1 : 0;
}

// Null only for a value that is not a dictionary. An empty dictionary still gives a channel, with
// no name or id.
std::shared_ptr<LKChannel> LKChannel::channelWithJSONDictionary(const nlohmann::json& dictionary) {
    if (!dictionary.is_object())
        return nullptr;
    auto channel = std::make_shared<LKChannel>();
    // The second key is tried only when the first is absent. With "id": 5 and "_id": "a" the id
    // stays unset, because the first key is there but is not text.
    channel->name = firstString(dictionary, "name", "caption");
    channel->uuid = firstString(dictionary, "id", "_id");
    channel->revId = firstString(dictionary, "rev", "_rev");
    if (auto text = string(dictionary, "imageData"))
        channel->thumbnailData = platform::base64Decode(*text);
    channel->owner = firstString(dictionary, "username", "ownerUsername");
    channel->ownerId = string(dictionary, "ownerId");
    channel->desc = string(dictionary, "description");
    // A missing count stays unknown, while one that is present but unreadable becomes 0: "7" gives
    // 7, "abc" gives 0.
    if (dictionary.contains("numLinks"))
        channel->numberOfNimbos = whole<std::uint32_t>(channelNumber(dictionary, "numLinks"));
    // A missing key means public, but a key holding null or other non-text goes through
    // privacyFromString and gives private.
    channel->privacy = dictionary.contains("privacy") ? privacyFromString(string(dictionary, "privacy")) : kLKChannelPublic;
    channel->rating = static_cast<float>(channelNumber(dictionary, "rating").value_or(0));
    // true, 1 and "1" set the flag; the text "true" is not a number and clears it.
    if (dictionary.contains("isDefault"))
        channel->defaultChannel = channelNumber(dictionary, "isDefault").value_or(0) != 0;
    channel->rankRecommended = whole<std::int32_t>(channelNumber(dictionary, "rankRecommended"));
    // Both are needed, and 0 is accepted as a coordinate, unlike in the builder from separate
    // values.
    auto latitude = channelNumber(dictionary, "latitude"), longitude = channelNumber(dictionary, "longitude");
    if (latitude && longitude)
        channel->location = LKLocation{*latitude, *longitude};
    channel->creationTime = channelNumber(dictionary, "creationTime").value_or(0);
    channel->updateTime = channelNumber(dictionary, "updateTime").value_or(0);
    return channel;
}

// The new details are in place before the change is announced, so an observer that reads them then
// gets the new ones. The announcement is made even when the details are the same as before.
void LKChannel::setLikeDetails(std::shared_ptr<LMLikeDetails> details) {
    m_likeDetails = std::move(details);
    didChangeValueForKey("likeDetails");
}
