// Reading the service's replies into models, and the result of each command.
#include <array>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmdictionary.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"

// Accepts 1 to 128 characters, each a letter, a digit, '_', '-' or '.', with no dot in front.
// Slashes are refused, so an accepted id stays a single path component, and the rule on the first
// character shuts out "." and "..": "n-1.2" passes, while "a/b", ".x" and the empty text fail.
bool LMIsSafeId(const std::string& id) {
    if (id.empty() || id.size() > 128 || id[0] == '.')
        return false;
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

namespace {

using json = nlohmann::json;

// Replies nest no deeper than this.
constexpr int kMaximumJSONDepth = 64;

// Marked noreturn so that functions can end on a call to it without returning a value. Nothing has
// been returned by then, so one bad element rejects the whole reply.
[[noreturn]] void refuse(const std::string& reason) {
    throw platform::Exception("Bad reply", reason);
}

// Base64 the models can decode: the strict form is checked without decoding (model data is large); anything else
// must pass the lenient decoder the models fall back to.
bool isBase64(const std::string& text) {
    // Built once, on the first call, and only read afterwards; a lookup by byte replaces a search
    // through the alphabet for each character.
    static const auto table = [] {
        std::array<bool, 256> t{};
        for (unsigned char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"))
            t[c] = true;
        return t;
    }();
    std::size_t n = text.size();
    // The strict form has a length divisible by four, at most two '=' at the end and only alphabet
    // characters before them. For "TWE=" the length is 4 and the padding 1, so three characters
    // are looked up. The empty text passes as strict.
    bool strict = n % 4 == 0;
    std::size_t padding = 0;
    // The test n > padding keeps the index from running below zero when the text is empty.
    while (strict && padding < 2 && n > padding && text[n - 1 - padding] == '=')
        ++padding;
    for (std::size_t i = 0; strict && i < n - padding; ++i)
        strict = table[static_cast<unsigned char>(text[i])];
    // The decoder runs only when the strict test failed, so the cost of decoding falls on the
    // unusual texts alone.
    return strict || LMDataWithBase64EncodedString(text).has_value();
}

enum class Kind { Nimbo, Trigger, Overlay, Channel, User, Link };

enum class Type { Text, Number, Flag, Array, Object, Base64 };

// One table serves all kinds, so a key must mean the same type in each object that carries it. A
// key that is not listed is not checked at all: when a model starts to read a new key, it belongs
// here too. "data" is left out because its type depends on the kind, and check handles it
// separately.
const std::map<std::string, Type>& keyTypes() {
    static const std::map<std::string, Type> types = {
        {"id", Type::Text},          {"_id", Type::Text},           {"uuid", Type::Text},
        {"nimboId", Type::Text},     {"rev", Type::Text},           {"_rev", Type::Text},
        {"nimboRev", Type::Text},    {"name", Type::Text},          {"caption", Type::Text},
        {"description", Type::Text}, {"url", Type::Text},           {"augDataUrl", Type::Text},
        {"streamUrl", Type::Text},   {"augDataStreamUrl", Type::Text}, {"augType", Type::Text},
        {"status", Type::Text},      {"triggerId", Type::Text},     {"worldId", Type::Text},
        {"worlduuid", Type::Text},   {"channelId", Type::Text},     {"channelName", Type::Text},
        {"creatorUsername", Type::Text}, {"username", Type::Text},  {"ownerId", Type::Text},
        {"ownerUsername", Type::Text}, {"email", Type::Text},       {"signature", Type::Text},
        {"privacy", Type::Text},     {"augId", Type::Text},         {"augRev", Type::Text},
        {"overlayId", Type::Text},   {"trackGroup", Type::Text},
        {"thumbnail", Type::Base64}, {"worldThumbnail", Type::Base64}, {"imageData", Type::Base64},
        {"modeldata", Type::Base64},
        {"latitude", Type::Number},  {"longitude", Type::Number},   {"lat", Type::Number},
        {"long", Type::Number},      {"width", Type::Number},       {"height", Type::Number},
        {"rotation", Type::Number},  {"rating", Type::Number},      {"numLinks", Type::Number},
        {"rankRecommended", Type::Number}, {"creationTime", Type::Number}, {"updateTime", Type::Number},
        {"trackWeight", Type::Number}, {"layer", Type::Number},
        {"fixToPlane", Type::Flag},  {"placeholder", Type::Flag},   {"ignoreGravity", Type::Flag},
        {"noPreload", Type::Flag},   {"loop", Type::Flag},          {"subscribed", Type::Flag},
        {"ratingPrompt", Type::Flag}, {"isDefault", Type::Flag},    {"guest", Type::Flag},
        {"superChannel", Type::Flag}, {"hideOnStart", Type::Flag},  {"noFadeIn", Type::Flag},
        {"links", Type::Array},      {"previewAnchors", Type::Array}, {"anchorPoints", Type::Array},
        {"callToActions", Type::Array}, {"heading", Type::Object},
    };
    return types;
}

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::Nimbo: return "nimbo";
    case Kind::Trigger: return "trigger";
    case Kind::Overlay: return "overlay";
    case Kind::Channel: return "channel";
    case Kind::User: return "user";
    case Kind::Link: return "link";
    }
    // Reached only by a value outside the enumerators; it also gives the function a return on each
    // path.
    return "object";
}

// Every key a model reads holds a value of its kind, ids that name files are safe, and the object carries its id.
void check(const json& element, Kind kind) {
    if (!element.is_object())
        refuse(std::string("a ") + kindName(kind) + " that is not an object");
    const auto& types = keyTypes();
    for (auto it = element.begin(); it != element.end(); ++it) {
        // A null counts as a missing key here. It still cannot stand in for a required id, because
        // that test below asks for text.
        if (it->is_null())
            continue;
        auto type = types.find(it.key());
        // Unknown keys are let through, so a reply with additional fields is still accepted.
        if (type == types.end())
            continue;
        bool ok = false;
        switch (type->second) {
        case Type::Text: ok = it->is_string(); break;
        case Type::Number: ok = it->is_number(); break;
        // Flags may arrive as true and false or as numbers such as 0 and 1.
        case Type::Flag: ok = it->is_boolean() || it->is_number(); break;
        case Type::Array: ok = it->is_array(); break;
        case Type::Object: ok = it->is_object(); break;
        // get_ref reads the text in place; get would copy it, which matters for model data and
        // thumbnails.
        case Type::Base64: ok = it->is_string() && isBase64(it->get_ref<const std::string&>()); break;
        }
        if (!ok)
            refuse(std::string("\"") + it.key() + "\" of a " + kindName(kind) + " has the wrong type");
    }
    // "data" is Base64 model data in a trigger only.
    if (kind == Kind::Trigger)
        if (auto it = element.find("data"); it != element.end() && !it->is_null() &&
                                            !(it->is_string() && isBase64(it->get_ref<const std::string&>())))
            refuse("\"data\" of a trigger is not Base64");
    // Two separate rules. A key in idKeys may be missing, but when it holds text that text must
    // pass LMIsSafeId. Of the keys in required, at least one must hold non-empty text. So a nimbo
    // with only "nimboId" passes, and one with only "triggerId" is refused. Links have no required
    // id, and the ids of channels and users need only be non-empty text.
    std::vector<const char*> idKeys, required;
    switch (kind) {
    case Kind::Nimbo: idKeys = {"id", "nimboId", "triggerId", "worldId"}, required = {"id", "nimboId"}; break;
    case Kind::Trigger: idKeys = {"id", "uuid"}, required = {"id", "uuid"}; break;
    case Kind::Overlay: idKeys = {"id", "_id"}, required = {"id", "_id"}; break;
    case Kind::Link: idKeys = {"augId", "worldId", "worlduuid", "nimboId", "overlayId"}; break;
    case Kind::Channel: required = {"id"}; break;
    case Kind::User: required = {"id"}; break;
    }
    // An empty text fails LMIsSafeId, so a key listed here may be absent or null but not blank.
    for (const char* key : idKeys)
        if (auto it = element.find(key); it != element.end() && it->is_string() && !LMIsSafeId(it->get<std::string>()))
            refuse(std::string("\"") + key + "\" of a " + kindName(kind) + " is not a valid id");
    if (!required.empty()) {
        bool found = false;
        for (const char* key : required)
            if (auto it = element.find(key); it != element.end() && it->is_string() && !it->get<std::string>().empty())
                found = true;
        if (!found)
            refuse(std::string("a ") + kindName(kind) + " without its id");
    }
    // Goes one level down and no further, since a link is not searched for links of its own.
    // Checking them here means a nimbo model is never built from links that would fail.
    if (kind == Kind::Nimbo)
        if (auto it = element.find("links"); it != element.end() && it->is_array())
            for (const auto& link : *it)
                check(link, Kind::Link);
}

// A static object, because listAt returns a reference that must stay valid after it returns.
const json& emptyArray() {
    static const json empty = json::array();
    return empty;
}

// The array under key; an empty one when the key is missing.
const json& listAt(const json& reply, const char* key) {
    // The returned reference points into reply, so reply must outlive its use. Callers either keep
    // the reply in a variable or use the list within the same full expression.
    if (!reply.is_object())
        refuse("the reply is not an object");
    auto it = reply.find(key);
    // A null is treated like a missing key, while a value of another type is refused.
    if (it == reply.end() || it->is_null())
        return emptyArray();
    if (!it->is_array())
        refuse(std::string("\"") + key + "\" is not a list");
    return *it;
}

// List elements may be the object itself or a wrapper with the object under "doc". Whatever sits
// under "doc" is returned, even null, and the check that follows refuses it if it is no object.
// The reference points into element.
const json& unwrapDoc(const json& element) {
    if (element.is_object())
        if (auto it = element.find("doc"); it != element.end())
            return *it;
    return element;
}

// Reads a nested list such as reply["deleted"]["triggers"]. A missing or null group or list gives
// nothing, while [] gives an empty vector, so the two cases stay distinguishable. The caller must
// already know that reply is an object.
std::optional<std::vector<std::string>> idList(const json& reply, const char* group, const char* key) {
    auto g = reply.find(group);
    if (g == reply.end() || g->is_null())
        return std::nullopt;
    if (!g->is_object())
        refuse(std::string("\"") + group + "\" is not an object");
    auto it = g->find(key);
    if (it == g->end() || it->is_null())
        return std::nullopt;
    if (!it->is_array())
        refuse(std::string("\"") + group + "\" \"" + key + "\" is not a list");
    std::vector<std::string> ids;
    for (const auto& id : *it) {
        if (!id.is_string() || !LMIsSafeId(id.get<std::string>()))
            refuse(std::string("an id in \"") + group + "\" is not a valid id");
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

// Returns non-empty text or raises an exception under the given name; a reply that is no object
// takes the same path as a missing key. The reason is passed as an argument to "%s", so a percent
// sign in it is not read as a format.
std::string requiredText(const json& reply, const char* key, const char* name, const char* reason) {
    if (reply.is_object())
        if (auto it = reply.find(key); it != reply.end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
    QXContext::raiseNameFormat(QX_WHERE, name, "%s", reason);
}

// For replies whose outermost value must be an object; lists and plain values are refused here, so
// callers can search for keys at once.
json objectReply(const std::string& text) {
    json reply = LMHTTPService::JSONFromResponseString(text);
    if (!reply.is_object())
        refuse("the reply is not an object");
    return reply;
}

std::string textOf(const std::shared_ptr<LMHTTPServiceCall>& call) {
    auto text = call->responseString();
    if (!text)
        refuse("the reply is not UTF-8 text");
    return *text;
}

// Returns a copy, so it can be used on a temporary reply. A missing key gives a JSON null, which
// leaves it to the caller to decide whether that is an error.
json valueAt(const json& reply, const char* key) {
    if (!reply.is_object())
        refuse("the reply is not an object");
    auto it = reply.find(key);
    return it == reply.end() ? json() : *it;
}

// Unlike requiredText, this accepts an empty text and refuses with the general "Bad reply".
std::string textAt(const json& reply, const char* key) {
    json value = valueAt(reply, key);
    if (!value.is_string())
        refuse(std::string("\"") + key + "\" is missing or not text");
    return value.get<std::string>();
}

} // namespace

// ---------------------------------------------------------------------------------------------------- JSON and lists

json LMHTTPService::JSONFromResponseString(const std::string& text) {
    // The nesting is measured before parsing, outside strings, so that no reply makes the reader go deeper.
    int depth = 0;
    // Brackets inside strings do not nest, so they must not count: {"a": "[[["} has depth 1.
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the character after a backslash, so that an escaped quote does not end the
            // string. If the backslash is the last character, the loop simply ends and the parser
            // refuses the text.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The increment comes first, so 64 open brackets pass and the 65th is refused.
            if (++depth > kMaximumJSONDepth)
                refuse("JSON nested deeper than 64");
        } else if (c == ']' || c == '}') {
            // Mismatched brackets are not noticed here; the count only limits depth, and the
            // parser below rejects malformed text.
            --depth;
        }
    }
    try {
        return json::parse(text);
    } catch (const json::exception& exception) {
        // Turns the JSON library's exception into a platform::Exception, the one type that the
        // functions which substitute their own error text catch.
        refuse(std::string("not JSON: ") + exception.what());
    }
}

// Each element is unwrapped, then checked, then turned into a model, in that order: the check has
// to see the object that the model will read. Null gives an empty list, and one bad element
// refuses the whole list.
std::vector<std::shared_ptr<LKTrigger>> LMHTTPService::worldsFromJSONArray(const json& array) {
    std::vector<std::shared_ptr<LKTrigger>> triggers;
    if (array.is_null())
        return triggers;
    if (!array.is_array())
        refuse("a trigger list that is not a list");
    triggers.reserve(array.size());
    for (const auto& element : array) {
        const json& trigger = unwrapDoc(element);
        check(trigger, Kind::Trigger);
        triggers.push_back(LKTrigger::triggerWithJSONDictionary(trigger));
    }
    return triggers;
}

// Shared by the two public readers. With unwrap set, an element may carry its overlay under "doc";
// without it the element itself is checked, so a bare wrapper {"doc": {...}} is refused for
// lacking an id.
static std::vector<std::shared_ptr<LKOverlay>> overlayList(const json& array, bool unwrap) {
    std::vector<std::shared_ptr<LKOverlay>> overlays;
    if (array.is_null())
        return overlays;
    if (!array.is_array())
        refuse("an overlay list that is not a list");
    overlays.reserve(array.size());
    for (const auto& element : array) {
        const json& overlay = unwrap ? unwrapDoc(element) : element;
        check(overlay, Kind::Overlay);
        overlays.push_back(LKOverlay::overlayWithJSONDictionary(overlay));
    }
    return overlays;
}

std::vector<std::shared_ptr<LKOverlay>> LMHTTPService::accessoriesFromJSONArray(const json& array) {
    return overlayList(array, true);
}

std::vector<std::shared_ptr<LKOverlay>> LMHTTPService::overlaysFromJSONArray(const json& array) {
    return overlayList(array, false);
}

// Nimbos are read as they stand, without looking under "doc". The check covers the links of each
// one as well.
std::vector<std::shared_ptr<LKNimbo>> LMHTTPService::nimbosFromJSONArray(const json& array) {
    std::vector<std::shared_ptr<LKNimbo>> nimbos;
    if (array.is_null())
        return nimbos;
    if (!array.is_array())
        refuse("a nimbo list that is not a list");
    nimbos.reserve(array.size());
    for (const auto& element : array) {
        check(element, Kind::Nimbo);
        nimbos.push_back(LKNimbo::nimboWithJSONDictionary(element));
    }
    return nimbos;
}

// A link needs no id to be accepted; the ids it does carry must still be valid.
std::vector<LMAugmentationLink> LMHTTPService::augmentationsFromJSONArray(const json& array) {
    std::vector<LMAugmentationLink> links;
    if (array.is_null())
        return links;
    if (!array.is_array())
        refuse("a link list that is not a list");
    for (const auto& element : array) {
        check(element, Kind::Link);
        links.push_back(LMAugmentationLink::augmentationWithJSONDictionary(element));
    }
    return links;
}

// Reads a whole sync reply. Missing lists of models become empty lists, whereas missing lists of
// deleted or inactive ids stay unset. The nimbos have to be read before the thumbnails, which are
// attached to them.
std::shared_ptr<LMTriggersAndNimbos> LMHTTPService::triggersAndNimbosFromJSONDictionary(const json& reply) {
    if (!reply.is_object())
        refuse("the sync reply is not an object");
    auto result = std::make_shared<LMTriggersAndNimbos>();
    result->triggers = worldsFromJSONArray(listAt(reply, "triggers"));
    result->nimbos = nimbosFromJSONArray(listAt(reply, "nimbos"));
    result->overlays = overlaysFromJSONArray(listAt(reply, "overlays"));
    std::set<const LKNimbo*> given;
    // A thumbnail's "id" is compared with the nimbos' triggerId, not with their own ids. One that
    // matches no nimbo is dropped, but it must still be well formed.
    for (const auto& thumbnail : listAt(reply, "thumbnails")) {
        if (!thumbnail.is_object())
            refuse("a thumbnail that is not an object");
        auto id = thumbnail.find("id");
        auto data = thumbnail.find("data");
        if (id == thumbnail.end() || !id->is_string() || data == thumbnail.end() || !data->is_string())
            refuse("a thumbnail without its id or data");
        auto bytes = LMDataWithBase64EncodedString(data->get<std::string>());
        if (!bytes)
            refuse("a thumbnail whose data is not Base64");
        for (const auto& nimbo : result->nimbos)
            if (nimbo->triggerId && *nimbo->triggerId == id->get<std::string>()) {
                // The move empties bytes, so the search has to stop here; a further match would
                // receive no data.
                nimbo->thumbnailData = std::move(*bytes);
                break;
            }
    }
    // Unset means the reply said nothing about this group, which differs from an empty list.
    result->deletedTriggers = idList(reply, "deleted", "triggers");
    result->deletedNimbos = idList(reply, "deleted", "nimbos");
    result->deletedOverlays = idList(reply, "deleted", "overlays");
    result->inactiveTriggers = idList(reply, "inactive", "triggers");
    result->inactiveNimbos = idList(reply, "inactive", "nimbos");
    result->inactiveOverlays = idList(reply, "inactive", "overlays");
    // "modelData" uses the same reader as "triggers", so its "data" must be Base64 too, but the
    // result is kept in a list of its own.
    result->triggerDocs = worldsFromJSONArray(listAt(reply, "modelData"));
    return result;
}

// ---------------------------------------------------------------------------------------------------- reply texts

std::shared_ptr<LKUser> LMHTTPService::registeredUserFromResponseString(const std::string& text) {
    json reply = objectReply(text);
    // An error can come inside a reply with a successful status, so it is looked for before the
    // user is read.
    if (reply.contains("error"))
        QXContext::raiseNameFormat(QX_WHERE, "LMHTTPService Error", "Error registering user");
    // A missing "user" becomes null here, and check refuses it as not an object.
    json user = valueAt(reply, "user");
    check(user, Kind::User);
    return LKUser::userWithJSONDictionary(user);
}

std::shared_ptr<LKUser> LMHTTPService::guestUserFromResponseString(const std::string& text) {
    // Here the reply itself is the user, not a wrapper around one. The local type is set by hand
    // afterwards, which marks the user as a guest whatever the reply contains.
    json reply = objectReply(text);
    check(reply, Kind::User);
    auto user = LKUser::userWithJSONDictionary(reply);
    user->setLocalType(kLKUserGuest);
    return user;
}

std::vector<std::shared_ptr<LKOverlay>> LMHTTPService::accessoriesFromResponseString(const std::string& text) {
    // The parsed reply is a temporary that lives to the end of this statement, long enough for the
    // overlays to be built from the reference into it.
    return accessoriesFromJSONArray(listAt(objectReply(text), "results"));
}

json LMHTTPService::augmentationCountsFromResponseString(const std::string& text) {
    json reply;
    // Text that is not JSON and JSON that is not an object end in the same exception, so callers
    // see one error for both. The counts inside the object are passed on unchecked.
    try {
        reply = JSONFromResponseString(text);
    } catch (const platform::Exception&) {
        reply = nullptr;
    }
    if (!reply.is_object())
        throw platform::Exception("Badly formatted accessory counts", "");
    return reply;
}

std::shared_ptr<LKChannel> LMHTTPService::channelFromJSONDictionary(const json& dictionary) {
    check(dictionary, Kind::Channel);
    auto channel = LKChannel::channelWithJSONDictionary(dictionary);
    // Held in a variable so that the raw pointer stays valid during the ownership test. Whether a
    // channel is one's own is worked out here against the current local user.
    auto user = localUser();
    channel->myChannel = channel->isOwnedByUser(user.get());
    return channel;
}

std::vector<std::shared_ptr<LKChannel>> LMHTTPService::channelsFromResponseString(const std::string& text) {
    json reply = JSONFromResponseString(text);
    // This reply is a bare list, without an object around it. Each channel passes through
    // channelFromJSONDictionary and so gets its ownership set.
    if (!reply.is_array())
        refuse("the channel list is not a list");
    std::vector<std::shared_ptr<LKChannel>> channels;
    for (const auto& element : reply)
        channels.push_back(channelFromJSONDictionary(element));
    return channels;
}

std::shared_ptr<LKChannel> LMHTTPService::confirmCreationOfChannelFromResponseStringWithInputs(
    const std::string& text, const LMDictionary& inputs) {
    json reply = objectReply(text);
    // A confirmation without the new id is no confirmation.
    const std::string id = requiredText(reply, "id", "LMHTTPService Error", "Error creating channel");
    // Only the id and the revision are taken from the reply; the rest is copied from the inputs of
    // the request, so the new channel is complete without another fetch.
    auto channel = std::make_shared<LKChannel>();
    channel->uuid = id;
    if (auto rev = reply.find("rev"); rev != reply.end() && rev->is_string())
        channel->revId = rev->get<std::string>();
    channel->name = lmdict::string(&inputs, "name");
    // Privacy may have been given as text or as a number. Text is tried first; among numbers
    // exactly 1 means public and any other means private. With neither, the model keeps its
    // default.
    if (auto privacy = lmdict::string(&inputs, "privacy"))
        channel->privacy = LKChannel::privacyFromString(privacy);
    else if (auto number = lmdict::number(&inputs, "privacy"))
        channel->privacy = *number == 1.0 ? kLKChannelPublic : kLKChannelPrivate;
    if (auto user = localUser()) {
        channel->ownerId = user->uuid();
        channel->owner = user->userName();
    }
    // Set directly, without the ownership test, since the channel was just created on this user's
    // behalf.
    channel->myChannel = true;
    // Found only when the icon was stored as exactly this vector type; otherwise the channel gets
    // no thumbnail.
    if (auto icon = lmdict::get<std::vector<std::uint8_t>>(&inputs, "icon"))
        channel->thumbnailData = *icon;
    channel->desc = lmdict::string(&inputs, "description");
    return channel;
}

std::shared_ptr<LKChannel> LMHTTPService::confirmChangeChannelPrivacyFromResponseString(const std::string& text) {
    json reply;
    // A parse failure becomes null, so that it ends in the same "Change channel privacy failed" as
    // a reply that does not confirm.
    try {
        reply = JSONFromResponseString(text);
    } catch (const platform::Exception&) {
        reply = nullptr;
    }
    json ok = reply.is_object() ? valueAt(reply, "ok") : json();
    // Confirmed by true or by any number but zero. The text "true" does not count.
    const bool confirmed = (ok.is_boolean() && ok.get<bool>()) || (ok.is_number() && ok.get<double>() != 0);
    auto id = reply.is_object() ? reply.find("id") : reply.end();
    if (!confirmed || !reply.is_object() || id == reply.end() || !id->is_string())
        throw platform::Exception("Change channel privacy failed", "");
    // Carries just the id and, when given, the new revision; the other fields keep their defaults,
    // so this is no full replacement for a channel already held.
    auto channel = std::make_shared<LKChannel>();
    channel->uuid = id->get<std::string>();
    if (auto rev = reply.find("rev"); rev != reply.end() && rev->is_string())
        channel->revId = rev->get<std::string>();
    return channel;
}

json LMHTTPService::confirmAddAnywhereFromResponseString(const std::string& text) {
    json reply = JSONFromResponseString(text);
    // When the reply is no object, both iterators are its end and the condition below rejects it
    // before either is read.
    auto linkId = reply.is_object() ? reply.find("_id") : reply.end();
    auto nimboId = reply.is_object() ? reply.find("nimboId") : reply.end();
    // Both ids must be text, but only the nimbo's id must also pass LMIsSafeId.
    if (!reply.is_object() || linkId == reply.end() || !linkId->is_string() || nimboId == reply.end() ||
        !nimboId->is_string() || !LMIsSafeId(nimboId->get<std::string>()))
        QXContext::raiseNameFormat(QX_WHERE, "AddAnywhere failed", "Error adding Anywhere to server");
    return json{{"linkId", *linkId}, {"nimboId", *nimboId}};
}

std::string LMHTTPService::confirmShareAnywhereFromResponseString(const std::string& text) {
    json reply = JSONFromResponseString(text);
    // A missing channel becomes null, so requiredText reports it as a failed share. Text that is
    // not JSON is still refused earlier as a bad reply.
    json channel = reply.is_object() ? valueAt(reply, "channel") : json();
    return requiredText(channel, "_id", "ShareAnywhere failed", "Error sharing Anywhere to server");
}

std::string LMHTTPService::confirmAddWorldFromResponseString(const std::string& text) {
    json reply = JSONFromResponseString(text);
    // Looked for first, so that an error reply raises the service error even if it also carries an
    // id.
    if (reply.is_object() && reply.contains("error"))
        QXContext::raiseNameFormat(QX_WHERE, "LMHTTPService Error", "Error adding world");
    std::string id = requiredText(reply, "id", "LMHTTPService Error", "Error adding world");
    // requiredText only ensures that the id is not empty; its form is tested separately.
    if (!LMIsSafeId(id))
        refuse("the new trigger's id is not a valid id");
    return id;
}

std::vector<std::shared_ptr<LKNimbo>> LMHTTPService::failedAnywheresFromResponseString(const std::string& text) {
    json reply = JSONFromResponseString(text);
    if (!reply.is_array())
        refuse("the failed nimbos are not a list");
    std::vector<std::shared_ptr<LKNimbo>> nimbos;
    for (const auto& element : reply) {
        // Each element holds the failed nimbo under "link", and the link's "_id" becomes the
        // nimbo's uuid. Only that and the revision are filled in, which is enough to identify the
        // nimbo but not to show it.
        json link = valueAt(element, "link");
        auto id = link.is_object() ? link.find("_id") : link.end();
        if (!link.is_object() || id == link.end() || !id->is_string() || !LMIsSafeId(id->get<std::string>()))
            refuse("a failed nimbo without its id");
        auto nimbo = std::make_shared<LKNimbo>();
        nimbo->uuid = id->get<std::string>();
        // The revision may be missing, but when the key is there it must be text; here even null
        // is refused.
        if (auto rev = link.find("_rev"); rev != link.end()) {
            if (!rev->is_string())
                refuse("a failed nimbo's revision is not text");
            nimbo->revisionId = rev->get<std::string>();
        }
        nimbos.push_back(nimbo);
    }
    return nimbos;
}

std::vector<std::shared_ptr<LKTrigger>> LMHTTPService::triggersFromResponseString(const std::string& text) {
    return worldsFromJSONArray(listAt(objectReply(text), "results"));
}

std::vector<std::shared_ptr<LKNimbo>> LMHTTPService::nimbosFromResponseString(const std::string& text) {
    json reply = objectReply(text);
    // "results" wins when both keys exist. With neither, listAt finds no "nimbos" and the result
    // is an empty list.
    return nimbosFromJSONArray(listAt(reply, reply.contains("results") ? "results" : "nimbos"));
}

std::vector<LMSearchResult> LMHTTPService::lumoraSearchResultsFromResponseString(const std::string& text) {
    std::vector<LMSearchResult> results;
    // Kept in a variable on purpose: the loop holds only the reference that listAt returns, and a
    // temporary reply could be destroyed before the first element is read.
    const json reply = objectReply(text);
    for (const auto& element : listAt(reply, "results")) {
        if (!element.is_object())
            refuse("a search result that is not an object");
        json type = valueAt(element, "type");
        if (!type.is_string())
            refuse("a search result without its type");
        // A type other than these two is skipped without an error, while a result with no type at
        // all is refused. The order of the reply is kept across both kinds.
        if (type == "nimbo") {
            json doc = valueAt(element, "doc");
            check(doc, Kind::Nimbo);
            results.emplace_back(LKNimbo::nimboWithJSONDictionary(doc));
        } else if (type == "channel") {
            results.emplace_back(channelFromJSONDictionary(valueAt(element, "doc")));
        }
    }
    return results;
}

std::vector<std::shared_ptr<LKNimbo>> LMHTTPService::nimbosFromMatchingResponseString(const std::string& text) {
    json reply = objectReply(text);
    // The reply lists nimbos, triggers and overlays side by side. They are read separately first
    // and then joined by id, so the nimbos do not depend on the order of the other lists.
    auto nimbos = nimbosFromJSONArray(listAt(reply, "results"));
    auto triggers = worldsFromJSONArray(listAt(reply, "modelData"));
    auto overlays = accessoriesFromJSONArray(listAt(reply, "overlays"));
    std::map<std::string, std::shared_ptr<LKTrigger>> triggerById;
    // Indexed by uuid to spare a search per nimbo. If an id occurs twice, the later trigger
    // replaces the earlier one.
    for (const auto& trigger : triggers) {
        trigger->type = kLKTriggerTypeVisual;
        if (trigger->uuid)
            triggerById[*trigger->uuid] = trigger;
    }
    std::map<std::string, std::shared_ptr<LKOverlay>> overlayById;
    for (const auto& overlay : overlays)
        if (overlay->uuid)
            overlayById[*overlay->uuid] = overlay;
    for (const auto& nimbo : nimbos) {
        // A nimbo whose trigger is not in the reply stays in the result without one.
        if (nimbo->triggerId)
            if (auto it = triggerById.find(*nimbo->triggerId); it != triggerById.end())
                nimbo->setWorld(it->second);
        // The overlay's values overwrite those of the link in each case. A link with augId "o1"
        // takes revision, type and URLs from overlay "o1"; if that overlay is not in the reply,
        // the type becomes unknown, the revision and URLs are cleared and noPreload is false.
        for (auto& link : nimbo->mutableLinks()) {
            link.hasUnitSquareAnchorPoints = true;
            std::shared_ptr<LKOverlay> overlay;
            if (link.augId)
                if (auto it = overlayById.find(*link.augId); it != overlayById.end())
                    overlay = it->second;
            link.augRevId = overlay ? overlay->revisionId : std::nullopt;
            link.type = overlay ? static_cast<LMAugType>(overlay->augType) : kLMAugTypeUnknown;
            link.augDataURL = overlay ? overlay->augDataURL : std::nullopt;
            link.augDataStreamingURL = overlay ? overlay->augDataStreamingURL : std::nullopt;
            link.noPreload = overlay ? overlay->noPreload : false;
        }
    }
    return nimbos;
}

std::shared_ptr<LMTriggersAndNimbos> LMHTTPService::triggersAndNimbosFromResponseString(const std::string& text) {
    return triggersAndNimbosFromJSONDictionary(JSONFromResponseString(text));
}

LMServiceURLs LMHTTPService::serviceURLsFromDiscoveryReply(const std::string& text) const {
    json reply = objectReply(text);
    LMServiceURLs urls;
    // All or nothing: a value that is not text or an address that isAcceptableServiceURL rejects
    // throws, and the URLs gathered so far are discarded. This is stricter than reading the stored
    // URLs back, where such entries are skipped.
    for (auto it = reply.begin(); it != reply.end(); ++it) {
        if (!it->is_string())
            refuse("a service URL that is not text");
        if (!isAcceptableServiceURL(it->get<std::string>()))
            throw platform::Exception("LMHTTPService Error", "The service URL \"" + it.key() +
                                                                 "\" is not https or not in the domain " +
                                                                 m_serverDomain);
        urls[it.key()] = it->get<std::string>();
    }
    return urls;
}

// ---------------------------------------------------------------------------------------------------- results

LMHTTPService::Outcome LMHTTPService::resultFromCall(const std::shared_ptr<LMHTTPServiceCall>& call) {
    // The steps are ordered: the logout work, the status, the length of the body, then the reading
    // by command. A bad status is reported in outcome.error, but a truncated or malformed reply
    // leaves as an exception, so a caller has to handle both.
    Outcome outcome;
    const int command = call->command();
    const int status = call->statusCode();
    if (command == 2) {
        // Logging out ends the session here whatever the service answered: the tokens must not outlive it.
        LMCredentialStorage::invalidateUserCredentials();
        if (auto manager = dataManager())
            manager->stopSyncing();
    }
    // The body of a failed call is never read as a result; handleCallError turns the call into the
    // error.
    if (status < 200 || status > 299) {
        outcome.error = handleCallError(call);
        return outcome;
    }
    // A negative expected length means that it is not known, and the test is skipped. That check
    // must stand before the cast, which would turn -1 into a huge number. An expected 1000 bytes
    // with 600 received is refused here, before a parser sees the cut text.
    if (call->response() && call->response()->expectedContentLength() >= 0 &&
        static_cast<std::uint64_t>(call->response()->expectedContentLength()) != call->receivedData().size()) {
        char reason[128];
        std::snprintf(reason, sizeof reason, "Content length mismatch: expected %lld, got %zu bytes",
                      static_cast<long long>(call->response()->expectedContentLength()), call->receivedData().size());
        throw platform::Exception("Bad download", reason);
    }
    // Borrowed from the call's tuple and null when there is no tuple or it holds no dictionary;
    // the cases below copy from it.
    const LMDictionary* userData = call->delegateTuple() ? lmdict::fromAny(call->delegateTuple()->userData()) : nullptr;
    // Gives an empty map when the call carries no URLs, so "service_urls" always holds a map.
    auto serviceURLs = [&call]() { return call->serviceURLs().value_or(LMServiceURLs{}); };
    switch (command) {
    case 1:
        outcome.result = LMDictionary{{"user", registeredUserFromResponseString(textOf(call))},
                                      {"service_urls", serviceURLs()}};
        break;
    case 54:
        outcome.result = LMDictionary{{"user", guestUserFromResponseString(textOf(call))},
                                      {"service_urls", serviceURLs()}};
        break;
    case 2:
        break;
    // These results are handed on as parsed JSON; apart from the nesting limit nothing in them is
    // checked here.
    case 4:
    case 28:
    case 50:
        outcome.result = JSONFromResponseString(textOf(call));
        break;
    case 51:
        outcome.result = serviceURLsFromDiscoveryReply(textOf(call));
        break;
    case 6:
    case 7:
        outcome.result = accessoriesFromResponseString(textOf(call));
        break;
    case 8:
        outcome.result = augmentationCountsFromResponseString(textOf(call));
        break;
    case 9:
    case 37:
    case 62: {
        // The reply is the overlay itself, with no list and no "doc" around it.
        json reply = objectReply(textOf(call));
        check(reply, Kind::Overlay);
        auto overlay = LKOverlay::overlayWithJSONDictionary(reply);
        if (!overlay)
            throw platform::Exception("Failed to create accessory", "");
        outcome.result = overlay;
        break;
    }
    case 11:
    case 12:
    case 13:
    case 14:
    case 43: {
        // valueAt copies the list out, because the reply is a temporary that ends with this
        // statement. Unlike listAt, a missing "results" is refused here instead of being read as
        // empty.
        json results = valueAt(objectReply(textOf(call)), "results");
        if (!results.is_array())
            refuse("\"results\" is missing or not a list");
        outcome.result = results;
        break;
    }
    case 15:
        outcome.result = channelFromJSONDictionary(objectReply(textOf(call)));
        break;
    case 16:
    case 29:
    case 38:
        // The bytes go out as received, without being decoded as text, so any content is accepted.
        outcome.result = call->receivedData();
        break;
    case 17:
        outcome.result = channelsFromResponseString(textOf(call));
        break;
    case 18:
        // The answer's body is ignored: success hands back the user data that came with the
        // request.
        outcome.result = call->delegateTuple() ? call->delegateTuple()->userData() : std::any();
        break;
    case 19:
        // Without user data the channel is still confirmed, but its name, privacy, icon and
        // description are not filled in.
        outcome.result = confirmCreationOfChannelFromResponseStringWithInputs(textOf(call),
                                                                            userData ? *userData : LMDictionary{});
        break;
    case 20:
        outcome.result = confirmChangeChannelPrivacyFromResponseString(textOf(call));
        break;
    case 21:
        outcome.result = textAt(objectReply(textOf(call)), "shareLink");
        break;
    case 22:
        outcome.result = confirmAddAnywhereFromResponseString(textOf(call));
        break;
    case 23:
        outcome.result = confirmShareAnywhereFromResponseString(textOf(call));
        break;
    case 24: {
        // Works on a copy, so the request's dictionary stays unchanged. The downloaded bytes
        // replace any entry already stored under "data".
        LMDictionary result = userData ? *userData : LMDictionary{};
        result["data"] = call->receivedData();
        outcome.result = result;
        break;
    }
    case 25:
        outcome.result = confirmAddWorldFromResponseString(textOf(call));
        break;
    case 27:
        outcome.result = failedAnywheresFromResponseString(textOf(call));
        break;
    case 34:
    case 36:
        outcome.result = LMLikeDetails::detailsWithJSONDictionary(objectReply(textOf(call)));
        break;
    case 39: {
        const auto& bytes = call->receivedData();
        static const std::uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        // Compares only the leading signature bytes and decodes nothing, so a damaged image with a
        // correct start still passes. The size tests come first and keep the comparisons inside
        // the data.
        const bool isPNG = bytes.size() > 8 && std::equal(png, png + 8, bytes.begin());
        const bool isJPEG = bytes.size() > 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
        if (!isPNG && !isJPEG)
            throw platform::Exception("Could not create image from received data", "");
        outcome.result = bytes;
        break;
    }
    case 40:
        outcome.result = triggersFromResponseString(textOf(call));
        break;
    case 41:
    case 44:
    case 45:
    case 65:
        outcome.result = nimbosFromResponseString(textOf(call));
        break;
    case 42: {
        json reply = objectReply(textOf(call));
        // A single nimbo as the whole reply; its links are checked along with it.
        check(reply, Kind::Nimbo);
        outcome.result = LKNimbo::nimboWithJSONDictionary(reply);
        break;
    }
    case 47:
        outcome.result = textAt(objectReply(textOf(call)), "url");
        break;
    case 48:
        outcome.result = lumoraSearchResultsFromResponseString(textOf(call));
        break;
    case 52:
    case 53: {
        json reply = objectReply(textOf(call));
        auto access = reply.find("access_token");
        auto refresh = reply.find("refresh_token");
        // Tested before anything is stored, so a bad token reply leaves the present credentials as
        // they were. The access token must be non-empty text; the refresh token may be missing or
        // null, but not of another type.
        if (access == reply.end() || !access->is_string() || access->get<std::string>().empty() ||
            (refresh != reply.end() && !refresh->is_null() && !refresh->is_string()))
            refuse("a token reply without its access token");
        const LMServiceURLs urls = serviceURLs();
        // Commands 52 and 53 read the same reply, but only 53 makes the tokens the current ones.
        // If the reply has no refresh token, the stored one is cleared, so it cannot be paired
        // with a new access token.
        if (command == 53) {
            LMCredentialStorage::setAccessTokenRefreshTokenServiceURLs(
                access->get<std::string>(),
                refresh != reply.end() && refresh->is_string() ? std::optional<std::string>(refresh->get<std::string>())
                                                                : std::nullopt,
                urls);
            // Once the tokens are stored, the password of a registered local user is blanked.
            if (auto user = localUser(); user && user->localType() == kLKUserRegistered)
                user->setPassword("");
        }
        // Added to the reply itself, so the result holds the tokens and the URLs in one object.
        reply["service_urls"] = urls;
        outcome.result = reply;
        break;
    }
    case 55: {
        json reply = objectReply(textOf(call));
        check(reply, Kind::User);
        outcome.result = LKUser::userWithJSONDictionary(reply);
        break;
    }
    case 56: {
        json reply = objectReply(textOf(call));
        check(reply, Kind::User);
        auto user = LKUser::userWithJSONDictionary(reply);
        // Null unless userInfo holds exactly a bool, so anything else counts as no permission to
        // switch users.
        const bool* allow = std::any_cast<bool>(&call->userInfo());
        auto local = localUser();
        // The login is taken over if switching is allowed, if there is no local user, or if the
        // reply names the same user. Otherwise, with one user held locally and another in the
        // reply, nothing is stored and a conflict error is returned.
        if ((allow && *allow) || !local || local->isEqual(*user)) {
            // The tokens come from the call, not from the reply, which holds only the user. They
            // are stored here, after the check, so a conflicting login does not replace the
            // current session.
            LMCredentialStorage::setAccessTokenRefreshTokenServiceURLs(call->accessToken(), call->refreshToken(),
                                                                       call->serviceURLs());
            if (local && local->localType() == kLKUserRegistered)
                local->setPassword("");
            outcome.result = user;
        } else {
            outcome.error = platform::Error{kLMHTTPServiceLoginConflictErrorDomain, 0, json::object()};
        }
        break;
    }
    case 59:
        outcome.result = textAt(objectReply(textOf(call)), "name");
        break;
    case 60:
        // The address of the response is the result; the body is not read.
        outcome.result = call->response()->URL().absoluteString();
        break;
    case 61:
        outcome.result = nimbosFromMatchingResponseString(textOf(call));
        break;
    case 63:
        outcome.result = triggersAndNimbosFromResponseString(textOf(call));
        break;
    case 64: {
        json reply = objectReply(textOf(call));
        check(reply, Kind::Trigger);
        outcome.result = LKTrigger::triggerWithJSONDictionary(reply);
        break;
    }
    default:
        // Other commands succeed with an empty result, as logging out does; a new command that
        // returns data needs a case of its own.
        break;
    }
    return outcome;
}
