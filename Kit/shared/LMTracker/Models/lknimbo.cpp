/*
 * Builds nimbos from table rows, service JSON or a set of links, and keeps each one in agreement
 * with its links and its trigger. The readers fill the plain fields first; storing links or a
 * trigger then passes values both ways, with the nimbo's own value winning where it has one.
 * Because each step can fill a gap that the next step then treats as the nimbo's own value, the
 * order of these calls decides the result. Links, trigger and decoded thumbnail are held privately
 * and made on demand.
 */
#include "Kit/shared/LMTracker/Models/lknimbo.h"

#include "Kit/shared/QXSQLiteFW/qxsqlfield.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/error.h"

namespace {

// The first key that is present decides, even when its value is not text: {"id":5,"nimboId":"n"}
// gives nothing for id and nimboId, because the search stops at id.
std::optional<std::string> firstString(const nlohmann::json& dictionary, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        auto it = dictionary.find(key);
        if (it != dictionary.end())
            return it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    }
    return std::nullopt;
}

// Takes a JSON number or a text that is a number as a whole. A text that does not parse, or is out
// of range for a double, makes stod throw, which ends as no value.
std::optional<double> nimboNumber(const nlohmann::json& dictionary, const char* key) {
    auto it = dictionary.find(key);
    if (it == dictionary.end())
        return std::nullopt;
    if (it->is_number())
        return it->get<double>();
    if (it->is_string()) {
        try {
            std::size_t used = 0;
            std::string text = it->get<std::string>();
            double value = std::stod(text, &used);
            // stod stops at the first character it cannot use: for "12abc" it reads 2 of 5
            // characters, so the text is refused instead of passing as 12.
            return used == text.size() ? std::optional<double>(value) : std::nullopt;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// Text is not interpreted, so "true" in quotes reads as false, as does null.
bool nimboFlag(const nlohmann::json& value) {
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0;
    return false;
}

// What counts as having a value when two objects are reconciled: empty text and empty bytes count
// as none, but a place counts even at 0, 0.
bool isSet(const std::optional<std::string>& value) { return value && !value->empty(); }
bool isSet(const std::optional<std::vector<std::uint8_t>>& value) { return value && !value->empty(); }
bool isSet(const std::optional<LKLocation>& value) { return value.has_value(); }

// One field shared by the nimbo and another object: the nimbo's value wins where it has one, otherwise the nimbo
// takes the other's (which may be none).
template <class T>
void reconcile(std::optional<T>& mine, std::optional<T>& theirs) {
    if (isSet(mine))
        theirs = mine;
    else
        mine = theirs;
}

} // namespace

std::shared_ptr<LKNimbo> LKNimbo::nimboWithLinksWorld(std::vector<LMAugmentationLink> links,
                                                      std::shared_ptr<LKTrigger> world) {
    if (links.empty())
        throw platform::Exception("Tried to create an Nimbo with empty links array", "a nimbo needs at least one link");
    auto nimbo = std::make_shared<LKNimbo>();
    // Links go first so that what they supply wins over the trigger: a trigger id taken from a
    // link is written into the trigger, not replaced by the trigger's own.
    nimbo->setLinks(std::move(links));
    nimbo->setWorld(std::move(world));
    return nimbo;
}

void LKNimbo::addThumbnailFromDict(const nlohmann::json& entry) {
    if (!entry.is_object())
        return;
    auto it = entry.find("data");
    if (it == entry.end() || !it->is_string())
        return;
    auto bytes = platform::base64Decode(it->get<std::string>());
    if (!bytes) {
        // Keeps the thumbnail the nimbo has rather than trading it for nothing.
        QXLog(1, "LKNimbo %s: thumbnail text is not Base64; kept the thumbnail it had", uuid.value_or("").c_str());
        return;
    }
    thumbnailData = std::move(bytes);
}

std::shared_ptr<LKTrigger> LKNimbo::world() {
    // Stored directly and not through setWorld, so the new trigger stays empty even when the nimbo
    // has a trigger id or a place.
    if (!m_world)
        m_world = std::make_shared<LKTrigger>();
    return m_world;
}

void LKNimbo::setWorld(std::shared_ptr<LKTrigger> world) {
    // Null just drops the trigger; fields the nimbo took from an earlier one stay. Otherwise the
    // caller's own object is kept and written to below, so everyone holding that trigger sees the
    // changed values.
    m_world = std::move(world);
    if (!m_world)
        return;
    reconcile(triggerId, m_world->uuid);
    reconcile(worldRevId, m_world->revisionId);
    reconcile(thumbnailData, m_world->thumbnailData);
    reconcile(location, m_world->location);
}

std::shared_ptr<platform::ui::Image> LKNimbo::thumbnail() {
    return m_thumbnail.image(thumbnailData, LKThumbnailCache::Policy::FollowData, "LKNimbo " + uuid.value_or(""));
}

void LKNimbo::setThumbnail(std::shared_ptr<platform::ui::Image> image) {
    m_thumbnail.replaceImageAndData(std::move(image), thumbnailData);
}

std::string LKNimbo::title() const {
    // The kit's user texts are their keys until it carries translations.
    return name && !name->empty() ? *name : std::string("Nimbo");
}

std::optional<std::string> LKNimbo::subtitle() const {
    return channel ? channel->name : std::nullopt;
}

std::shared_ptr<LKNimbo> LKNimbo::nimboWithNameAndId(const std::string& name, const std::string& uuid) {
    auto nimbo = std::make_shared<LKNimbo>();
    nimbo->name = name;
    nimbo->uuid = uuid;
    nimbo->subscribed = true;
    return nimbo;
}

double LKNimbo::distanceFromLocation(const LKLocation& from) const {
    return location ? location->distanceFromLocation(from) : 0;
}

// Queries may select different columns, so each is looked up before it is read and a column the
// row lacks leaves the field at its default.
std::shared_ptr<LKNimbo> LKNimbo::nimboWithRecord(const QXSQLRecord& record) {
    auto nimbo = std::make_shared<LKNimbo>();
    auto has = [&](const char* column) { return record.fieldExists(column); };
    if (has("nimboId"))
        nimbo->uuid = record.getString("nimboId");
    if (has("name"))
        nimbo->name = record.getString("name");
    if (has("owner"))
        nimbo->owner = record.getString("owner");
    if (has("revisionId"))
        nimbo->revisionId = record.getString("revisionId");
    if (has("worldId"))
        nimbo->triggerId = record.getString("worldId");
    if (has("worldRevId"))
        nimbo->worldRevId = record.getString("worldRevId");
    if (has("channelId"))
        nimbo->channelId = record.getString("channelId");
    // Needs the channel id read just above. A null name leaves the nimbo without a channel, though
    // channelId may still be set.
    if (has("channelName") && !record.fieldIsNull("channelName"))
        nimbo->channel = LKChannel::channelWithNameAndId(record.getString("channelName"), nimbo->channelId);
    if (has("thumbnailData"))
        nimbo->thumbnailData = record.getBlob("thumbnailData");
    // Just the low byte counts: 1 reads as true, 256 as false.
    if (has("superChannel"))
        nimbo->superChannel = (record.getInt64("superChannel") & 0xFF) != 0;
    if (has("ratingPrompt"))
        nimbo->ratingPrompt = (record.getInt64("ratingPrompt") & 0xFF) != 0;
    // Null is what means no place here, so a row with 0, 0 keeps it as a real one.
    if (has("latitude") && has("longitude") && !record.fieldIsNull("latitude") && !record.fieldIsNull("longitude"))
        nimbo->location = LKLocation{record.getDouble("latitude"), record.getDouble("longitude")};
    // Splits the comma-separated ids. For "a,b" the first round stores "a" and moves start to 2,
    // the second finds no comma, stores "b" and moves start to 4, past the end. "a," gives "a" and
    // an empty id; empty text gives no ids at all.
    if (has("links")) {
        std::string links = record.getString("links").value_or("");
        std::size_t start = 0;
        while (!links.empty() && start <= links.size()) {
            std::size_t comma = links.find(',', start);
            if (comma == std::string::npos)
                comma = links.size();
            nimbo->linkIds.push_back(links.substr(start, comma - start));
            start = comma + 1;
        }
    }
    if (has("firstCreatedTime"))
        nimbo->firstCreatedTime = record.getDouble("firstCreatedTime");
    if (has("lastUpdatedTime"))
        nimbo->lastUpdatedTime = record.getDouble("lastUpdatedTime");
    if (has("syncNumber"))
        nimbo->syncNumber = static_cast<std::int32_t>(record.getInt64("syncNumber"));
    // Set whatever the row holds: a nimbo read from the table counts as subscribed, whereas one
    // from JSON must say so itself.
    nimbo->subscribed = true;
    return nimbo;
}

std::shared_ptr<LKNimbo> LKNimbo::nimboWithJSONDictionary(const nlohmann::json& dictionary) {
    if (!dictionary.is_object())
        return nullptr;
    auto nimbo = std::make_shared<LKNimbo>();
    nimbo->triggerId = firstString(dictionary, {"triggerId", "worldId"});
    nimbo->uuid = firstString(dictionary, {"id", "nimboId"});
    nimbo->revisionId = firstString(dictionary, {"rev", "nimboRev"});
    nimbo->name = firstString(dictionary, {"name"});
    nimbo->owner = firstString(dictionary, {"creatorUsername"});
    nimbo->channelId = firstString(dictionary, {"channelId"});
    // Made even when the reply gives no channel name, unlike in the row reader, so subtitle() may
    // find a channel without a name.
    nimbo->channel = LKChannel::channelWithNameAndId(firstString(dictionary, {"channelName"}), nimbo->channelId);
    // Text that is not Base64 leaves no thumbnail; there is no earlier one to keep on a new nimbo.
    if (auto thumbnail = firstString(dictionary, {"thumbnail", "worldThumbnail", "imageData"}))
        nimbo->thumbnailData = platform::base64Decode(*thumbnail);
    if (auto it = dictionary.find("subscribed"); it != dictionary.end())
        nimbo->subscribed = nimboFlag(*it);
    if (auto it = dictionary.find("ratingPrompt"); it != dictionary.end())
        nimbo->ratingPrompt = nimboFlag(*it);
    auto latitude = nimboNumber(dictionary, "latitude"), longitude = nimboNumber(dictionary, "longitude");
    if (latitude && longitude)
        nimbo->location = LKLocation{*latitude, *longitude};
    if (auto it = dictionary.find("links"); it != dictionary.end() && it->is_array()) {
        std::vector<LMAugmentationLink> links;
        for (const auto& entry : *it)
            if (entry.is_object())
                links.push_back(LMAugmentationLink::augmentationWithJSONDictionary(entry));
        // Comes after the nimbo's own fields are read, so that these win over the links' values.
        // Entries that are not objects were skipped above. An empty array stores an empty list,
        // while a missing one leaves the links unset.
        nimbo->setLinks(std::move(links));
    }
    nimbo->nimboObject = LMNimbo::nimboWithJSONDictionary(dictionary);
    return nimbo;
}

// The nimbo pointer stays null here; the row gives just its id.
std::shared_ptr<LMNimboViewingInfo> LMNimboViewingInfo::infoWithRecord(const QXSQLRecord& record) {
    auto info = std::make_shared<LMNimboViewingInfo>();
    if (record.fieldExists("nimboId"))
        info->nimboId = record.getString("nimboId");
    if (record.fieldExists("viewCount"))
        info->viewCount = static_cast<std::uint32_t>(record.getInt64("viewCount"));
    if (record.fieldExists("lastViewedTime"))
        info->lastViewedTime = record.getDouble("lastViewedTime");
    return info;
}

// Changes both sides. Called for one link after another, it lets the first link with a value fill
// the nimbo's gap, and later links then receive that value.
void LKNimbo::copyLinkFields(LMAugmentationLink& link) {
    reconcile(uuid, link.nimboId);
    reconcile(name, link.name);
    reconcile(owner, link.owner);
    // The link's revision is its own, the one the service checks when the link is changed or removed: the nimbo
    // only takes it when it has none.
    if (!isSet(revisionId))
        revisionId = link.revisionId;
    reconcile(channelId, link.channelId);
    reconcile(triggerId, link.worldId);
    // Once set, the mark is never cleared by a link. Links handled before the one that brought it
    // keep their own value.
    if (!superChannel)
        superChannel = link.superChannel;
    else
        link.superChannel = true;
}

std::vector<LMAugmentationLink>& LKNimbo::mutableLinks() {
    // Called for its effect: it fills the store when there is none, as m_links must hold a value
    // before it is dereferenced. Changes made through the result are neither reconciled with the
    // nimbo nor carried into linkIds.
    links();
    return *m_links;
}

void LKNimbo::setLinks(std::vector<LMAugmentationLink> links) {
    m_links = std::move(links);
    linkIds.clear();
    // One pass by reference, so the stored links themselves are changed. A link without an id adds
    // an empty text, which keeps linkIds and the links at the same positions.
    for (auto& link : *m_links) {
        copyLinkFields(link);
        linkIds.push_back(link.linkId.value_or(""));
    }
}

const std::vector<LMAugmentationLink>& LKNimbo::links() {
    // Made from linkIds once, on the first read; ids added to linkIds afterwards do not show up
    // here. These links carry no other fields, since copyLinkFields is not run on them.
    if (!m_links) {
        m_links.emplace();
        for (const auto& id : linkIds) {
            LMAugmentationLink link;
            link.linkId = id;
            m_links->push_back(link);
        }
    }
    return *m_links;
}

void LKNimbo::setLikeDetails(std::shared_ptr<LMLikeDetails> details) {
    // Stored before the announcement so that observers reading likeDetails() get the new value. It
    // is announced even when the same object is set again.
    m_likeDetails = std::move(details);
    didChangeValueForKey("likeDetails");
}
