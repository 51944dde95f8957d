// The request method of every command: what each call sends.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmdictionary.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"

namespace {

using json = nlohmann::json;

// The attribute makes the compiler check the arguments from the second on against the pattern in
// the first, as it does for printf, so a `%d` given a double is reported at build time. It sits on
// a separate declaration because GCC does not accept it in this position on a function definition.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    // The buffer bounds every text built here: vsnprintf writes at most 256 bytes with the
    // terminating zero, so 255 characters survive and the rest is cut. Longer values are therefore
    // joined from several calls, one per point, as the anchor and corner lists do.
    char buffer[256];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(buffer, sizeof buffer, pattern, arguments);
    va_end(arguments);
    return buffer;
}

// Fields in order; a missing value leaves out its own field only.
class Fields {
public:
    // A plain string is added whatever it holds, so an empty one still makes a field. Pass an
    // optional without a value to leave the field out. Fields are neither sorted nor merged, so
    // adding a key twice gives two entries.
    Fields& add(const std::string& key, const std::string& value) {
        m_fields.emplace_back(key, value);
        return *this;
    }
    // Lets callers chain values that may be missing without an `if` around each one. Returning
    // `*this` even when nothing was added keeps the chain going.
    Fields& add(const std::string& key, const std::optional<std::string>& value) {
        if (value)
            m_fields.emplace_back(key, *value);
        return *this;
    }
    // Needed for string literals and boolText: without it a `const char*` converts equally well to
    // a string and to an optional string, and the call would be ambiguous. The pointer must not be
    // null.
    Fields& add(const std::string& key, const char* value) {
        m_fields.emplace_back(key, value);
        return *this;
    }
    // The whole list goes in as the value of one entry. Only a missing list is left out; a list
    // that is present but empty still adds its key.
    Fields& add(const std::string& key, const std::optional<std::vector<std::string>>& values) {
        if (values)
            m_fields.emplace_back(key, *values);
        return *this;
    }
    // Latitude and longitude are sent as a pair or not at all. Six decimals are kept, so 51.5
    // becomes "51.500000" and steps below a millionth of a degree are lost.
    Fields& coordinates(const std::optional<LKLocation>& location) {
        if (location) {
            add("latitude", format("%.6f", location->latitude));
            add("longitude", format("%.6f", location->longitude));
        }
        return *this;
    }
    // Moves the list out, so a Fields object is used up by this call and take() has to come last.
    // The result is returned by value, which lets it outlive the temporary in the
    // `Fields().add(...).take()` chains.
    LMHTTPFields take() { return std::move(m_fields); }

private:
    LMHTTPFields m_fields;
};

// Booleans travel as these exact lower-case words. The result points to a literal, so it can be
// kept and reused for several fields, as getTriggersAndNimbosWithDelegateTuple does.
const char* boolText(bool value) {
    return value ? "true" : "false";
}

// A count that is sent only when it is not zero.
std::optional<std::string> count(unsigned value) {
    // Zero gives no value, which Fields::add then skips: count(25) sends "25" and count(0) sends
    // no field. Use format directly where a zero has to be sent.
    return value ? std::optional<std::string>(format("%u", value)) : std::nullopt;
}

// The result is optional, so a type for which stringFromType gives no text drops its field instead
// of sending an empty one.
std::optional<std::string> typeName(int type) {
    return LMAugmentationLink::stringFromType(type);
}

// A page of the user's own items, with their documents and images.
LMHTTPFields ownedPage(unsigned maxResults, unsigned skip) {
    // Shared by the overlay and trigger listings. With maxResults 50 and skip 0 it gives
    // includeDocs, includeImages and limit=50, and no skip field.
    return Fields()
        .add("includeDocs", "true")
        .add("includeImages", "true")
        .add("limit", count(maxResults))
        .add("skip", count(skip))
        .take();
}

// Gives null when there is no tuple, and the request methods hand that result straight on to the
// lmdict lookups. Read it from a tuple that has not been moved from, since a moved-from shared_ptr
// is empty and looks just like a missing one.
const LMDictionary* userDataOf(const std::shared_ptr<QXDelegateTuple>& tuple) {
    return tuple ? lmdict::fromAny(tuple->userData()) : nullptr;
}

// Turns a number from the user data into whole-number text. A missing, infinite or NaN value gives
// no text, so the field is left out.
std::optional<std::string> intText(const LMDictionary* d, const char* key) {
    auto value = lmdict::number(d, key);
    if (!value || !std::isfinite(*value))
        return std::nullopt;
    // The value is clamped before the cast because converting a double outside the int range is
    // undefined. 3000000000 becomes "2147483647", and 20.7 becomes "20" as the cast drops the
    // fraction. The finite check has to come first: fmin and fmax ignore a NaN operand and would
    // turn it into a limit.
    return format("%d", static_cast<int>(std::fmax(std::fmin(*value, 2147483647.0), -2147483648.0)));
}

// Supplies the optional "path" field for adding an accessory or a world. It has a value only when
// the feature bit is set and the setting holds a JSON string.
std::optional<std::string> addWorldPath(const std::shared_ptr<LMHTTPServiceDataManager>& manager) {
    // The fallback 0xFF has only the low eight bits set, so the test for 0x1000000, which is bit
    // 24, fails and no path is sent when there is no data manager.
    const std::uint64_t features = manager ? manager->enabledFeatures() : 0xFF;
    if (!(features & 0x1000000))
        return std::nullopt;
    // The type is checked before get, because nlohmann's `get<std::string>` throws on a value that
    // is not a string.
    json path = LMSettings::addWorldPath();
    return path.is_string() ? std::optional<std::string>(path.get<std::string>()) : std::nullopt;
}

} // namespace

// Ends a request method: it starts the call and returns it to the caller. Since it returns,
// fields, files, method and URLs must all be set before it, and nothing placed after it runs. The
// do/while wrapper makes the two statements act as one, so it can stand after an `if` with a
// normal semicolon. The argument is expanded twice, so pass a plain variable.
#define START(call)                                                                                                    \
    do {                                                                                                               \
        startCall(call);                                                                                               \
        return call;                                                                                                   \
    } while (0)

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::registerUserWithUserNameDisplayNameEmailAndPasswordLocationDelegateTuple(
    const std::optional<std::string>& userName, const std::optional<std::string>& displayName,
    const std::optional<std::string>& email, const std::optional<std::string>& password,
    const std::optional<LKLocation>& location, Tuple tuple) {
    // The tuple can be moved here because nothing below reads it. Methods that take their values
    // from the user data pass newCall a copy instead and keep their own tuple.
    auto call = newCall(1, std::move(tuple));
    Fields fields;
    fields.add("username", userName).add("name", displayName).add("password", password).add("email", email);
    fields.coordinates(location);
    // previousId goes along only when there is a local user with a non-empty uuid. Otherwise the
    // field is absent, not blank.
    if (auto user = localUser(); user && !user->uuid().empty())
        fields.add("previousId", user->uuid());
    call->setQueryParams(fields.take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::logoutUserWithDelegateTuple(Tuple tuple) {
    auto call = newCall(2, std::move(tuple));
    // Set explicitly for the requests that use GET. Methods without this line keep the method the
    // call got from newCall.
    call->setMethod(kLMHTTPMethodGet);
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::renameUserWithDelegateTuple(Tuple tuple) {
    // The tuple is copied, not moved, because userDataOf reads it on the next line. Moving it here
    // would leave it empty and the request would lose its fields.
    auto call = newCall(3, tuple);
    // The fields come from the whole user data dictionary. This method names and checks none of
    // them, so the caller's dictionary decides what is sent.
    call->setQueryParams(lmdict::fields(userDataOf(tuple)));
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::changeEmailWithDelegateTuple(Tuple tuple) {
    auto call = newCall(4, tuple);
    call->setQueryParams(Fields().add("email", lmdict::string(userDataOf(tuple), "email")).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::changePasswordWithDelegateTuple(Tuple tuple) {
    auto call = newCall(5, tuple);
    // Both passwords come from the user data and are added independently, so a missing one leaves
    // the other in the request. No check here stops such a call from being started.
    const LMDictionary* d = userDataOf(tuple);
    call->setQueryParams(Fields()
                             .add("oldPassword", lmdict::string(d, "oldPassword"))
                             .add("newPassword", lmdict::string(d, "newPassword"))
                             .take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getAccessoriesWithSearchStringAugTypeMaxResultsSkipDelegateTuple(
    const std::optional<std::string>& searchText, int augType, unsigned maxResults, unsigned skip, Tuple tuple) {
    auto call = newCall(6, std::move(tuple));
    Fields fields;
    fields.add("includeImages", "true").add("searchText", searchText);
    // Type 0 means no filter here, so it never reaches typeName. A non-zero type without a text
    // also leaves the filter out, and the search then covers more than was asked for.
    if (augType)
        fields.add("augType", typeName(augType));
    fields.add("limit", count(maxResults)).add("skip", count(skip));
    call->setQueryParams(fields.take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getMyOverlaysWithMaxResultsSkipDelegateTuple(unsigned maxResults,
                                                                                              unsigned skip, Tuple tuple) {
    auto call = newCall(7, std::move(tuple));
    // Sends the same fields as getMyTriggersWithMaxResultsSkipDelegateTuple; only the call number
    // differs. A change to ownedPage affects both.
    call->setQueryParams(ownedPage(maxResults, skip));
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getAugmentationCountsWithDelegateTuple(Tuple tuple) {
    auto call = newCall(8, std::move(tuple));
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::addAccessoryWithDataFileURLMimeTypeNameRotationCropRectDelegateTuple(
    const std::optional<std::vector<std::uint8_t>>& data, const std::optional<std::string>& filePath,
    const std::string& mimeType, const std::optional<std::string>& name, int rotation,
    const std::optional<std::array<double, 4>>& crop, Tuple tuple) {
    auto call = newCall(9, std::move(tuple));
    // The last two members are the bytes and the file path. Both start without a value and one of
    // them is filled in below.
    LMHTTPFilePart part{"augData", "augData", mimeType, std::nullopt, std::nullopt};
    // Bytes in memory win over the file: when both are given, filePath is ignored. When neither is
    // given, the part is still attached, with no bytes and no path.
    if (data)
        part.data = *data;
    else
        part.path = filePath;
    call->setFiles(std::vector<LMHTTPFilePart>{part});
    Fields fields;
    // Rotation goes through format and not count, so 0 is sent as "0".
    fields.add("name", name).add("rotation", format("%d", rotation));
    // The four numbers keep their array order and are joined by commas, so {0, 0, 0.5, 1} is sent
    // as "0.000000,0.000000,0.500000,1.000000". Without a crop the field is absent.
    if (crop)
        fields.add("crop", format("%f,%f,%f,%f", (*crop)[0], (*crop)[1], (*crop)[2], (*crop)[3]));
    fields.add("path", addWorldPath(dataManager()));
    call->setQueryParams(fields.take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::deleteChannelWithDelegateTuple(Tuple tuple) {
    auto call = newCall(10, tuple);
    call->setQueryParams(lmdict::fields(userDataOf(tuple)));
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::listMyChannelsWithDelegateTuple(Tuple tuple) {
    auto call = newCall(11, std::move(tuple));
    call->setMethod(kLMHTTPMethodGet);
    // The limit is fixed and no skip is sent, so this method offers its caller no way to ask for a
    // later page.
    call->setQueryParams(Fields().add("limit", "100").take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::listSubscribedChannelsWithDelegateTuple(Tuple tuple) {
    auto call = newCall(12, std::move(tuple));
    call->setQueryParams(Fields().add("limit", "100").take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::listRecommendedChannelsWithDelegateTuple(Tuple tuple) {
    auto call = newCall(13, std::move(tuple));
    call->setMethod(kLMHTTPMethodGet);
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::listSuperChannelsWithDelegateTuple(Tuple tuple) {
    // The tuple is kept for reading location, limit and skip below. Each of the three is optional,
    // and an unusable number drops only its own field.
    auto call = newCall(14, tuple);
    call->setMethod(kLMHTTPMethodGet);
    const LMDictionary* d = userDataOf(tuple);
    // Limit and skip pass through intText, not count, so a zero in the user data is sent as "0".
    call->setQueryParams(Fields()
                             .coordinates(lmdict::location(d, "location"))
                             .add("limit", intText(d, "limit"))
                             .add("skip", intText(d, "skip"))
                             .take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getChannelWithDelegateTuple(const std::string& channelId, Tuple tuple) {
    auto call = newCall(15, std::move(tuple));
    call->setMethod(kLMHTTPMethodGet);
    call->setQueryParams(Fields().add("id", channelId).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getThumbnailForChannelWithDelegateTuple(const std::string& channelId,
                                                                                         Tuple tuple) {
    auto call = newCall(16, std::move(tuple));
    call->setMethod(kLMHTTPMethodGet);
    call->setQueryParams(Fields().add("id", channelId).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::searchChannelsWithDelegateTuple(Tuple tuple) {
    auto call = newCall(17, tuple);
    const LMDictionary* d = userDataOf(tuple);
    // The user data key is "searchString" but the field sent is "searchText". Keep the two apart
    // when renaming either.
    call->setQueryParams(Fields()
                             .add("searchText", lmdict::string(d, "searchString"))
                             .add("includeImages", "true")
                             .coordinates(lmdict::location(d, "location"))
                             .take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::changeSubscriptionsWithDelegateTuple(Tuple tuple) {
    // The lists are read and checked before newCall, so a mismatch raises before any call exists.
    const LMDictionary* d = userDataOf(tuple);
    auto subscribed = lmdict::strings(d, "subscribed");
    auto reasons = lmdict::strings(d, "reason");
    // Each newly subscribed channel needs its own reason, matched by position. Two ids with one
    // reason raise, and so does a non-empty reason list without a "subscribed" list, which counts
    // as 0. Leaving out "reason" altogether is accepted, and "unsubscribed" plays no part in the
    // check.
    if (reasons && reasons->size() != (subscribed ? subscribed->size() : 0))
        QXContext::raiseNameFormat(QX_WHERE, "LMHTTPService Error", "Incorrect number of reasons");
    auto call = newCall(18, tuple);
    call->setQueryParams(Fields()
                             .add("addId", subscribed)
                             .add("removeId", lmdict::strings(d, "unsubscribed"))
                             .add("reason", reasons)
                             .take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::createChannelWithDelegateTuple(Tuple tuple) {
    auto call = newCall(19, tuple);
    const LMDictionary* d = userDataOf(tuple);
    // Privacy may be given as text or as a number. Text is used unchanged and wins; a number is
    // looked up only when there is no text, and is converted to the matching string.
    std::optional<std::string> privacy = lmdict::string(d, "privacy");
    if (!privacy)
        if (auto number = lmdict::number(d, "privacy"))
            privacy = LKChannel::privacyStringFromPrivacy(static_cast<std::int32_t>(*number));
    call->setQueryParams(Fields()
                             .add("caption", lmdict::string(d, "name"))
                             .add("privacy", privacy)
                             .add("description", lmdict::string(d, "description"))
                             .take());
    // The icon is optional. Without one the call gets an empty file list, unlike
    // addWorldWithDelegateTuple, which attaches its image part even when there are no bytes.
    std::vector<LMHTTPFilePart> files;
    if (auto icon = lmdict::get<std::vector<std::uint8_t>>(d, "icon"))
        files.push_back({"image", "newchannel.png", "image/png", *icon, std::nullopt});
    call->setFiles(std::move(files));
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::changeChannelPrivacyWithDelegateTuple(Tuple tuple) {
    auto call = newCall(20, tuple);
    const LMDictionary* d = userDataOf(tuple);
    Fields fields;
    // Two checks are needed: the entry may be missing, or it may be present and hold a null
    // pointer. Either way the id and revision are left out together, and the call still goes
    // ahead.
    if (auto channel = lmdict::get<std::shared_ptr<LKChannel>>(d, "channel"); channel && *channel)
        fields.add("channelId", (*channel)->uuid).add("channelRev", (*channel)->revId);
    // Only a number is accepted here, whereas createChannelWithDelegateTuple also takes privacy as
    // text.
    if (auto privacy = lmdict::number(d, "privacy"))
        fields.add("privacy", LKChannel::privacyStringFromPrivacy(static_cast<std::int32_t>(*privacy)));
    call->setQueryParams(fields.take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getShareLinkForChannelWithDelegateTuple(const std::string& channelId,
                                                                                         Tuple tuple) {
    auto call = newCall(21, std::move(tuple));
    call->setMethod(kLMHTTPMethodGet);
    call->setQueryParams(Fields().add("id", channelId).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::addAnywhereWithDelegateTuple(Tuple tuple) {
    auto call = newCall(22, tuple);
    const LMDictionary* d = userDataOf(tuple);
    // Stays without a value when the user data has no "anchorPoints", so the field is then left
    // out.
    std::optional<std::string> anchors;
    if (auto points = lmdict::get<std::vector<LKPoint3D>>(d, "anchorPoints")) {
        // From here on the field is sent, even when the list has no points and the text stays
        // empty.
        anchors = "";
        // Points are separated by one space with none at the start. The points (0,0,0) and (1,0,0)
        // become "(0.000000,0.000000,0.000000) (1.000000,0.000000,0.000000)".
        for (std::size_t i = 0; i < points->size(); ++i)
            *anchors += (i ? " " : "") + format("(%f,%f,%f)", (*points)[i].x, (*points)[i].y, (*points)[i].z);
    }
    Fields fields;
    // Some user data keys differ from the field names: "accessory" is sent as augId and
    // "description" as text. The others keep their names.
    fields.add("augId", lmdict::string(d, "accessory"))
        .add("name", lmdict::string(d, "name"))
        .add("worldId", lmdict::string(d, "worldId"))
        .add("anchorPoints", anchors)
        .add("channelId", lmdict::string(d, "channelId"))
        .add("text", lmdict::string(d, "description"));
    if (auto privacy = lmdict::number(d, "privacy"))
        fields.add("privacy", LKChannel::privacyStringFromPrivacy(static_cast<std::int32_t>(*privacy)));
    fields.coordinates(lmdict::location(d, "location"));
    call->setQueryParams(fields.take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::shareAnywhereWithDelegateTuple(Tuple tuple) {
    auto call = newCall(23, tuple);
    call->setQueryParams(Fields().add("id", lmdict::string(userDataOf(tuple), "linkId")).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getAugmentationDataWithDelegateTuple(Tuple tuple) {
    // The overlay is looked up and checked before newCall, so a missing or null one raises without
    // creating a call. The dereference below depends on that check.
    const LMDictionary* d = userDataOf(tuple);
    auto overlayValue = lmdict::get<std::shared_ptr<LKOverlay>>(d, "overlay");
    if (!overlayValue || !*overlayValue)
        QXContext::raiseNameFormat(QX_WHERE, "Unsupported augType", "No overlay to download");
    const LKOverlay& overlay = **overlayValue;
    auto call = newCall(24, tuple);
    call->setMethod(kLMHTTPMethodGet);
    // A data URL on the overlay takes precedence, and the overlay's type is then not looked at.
    // The path is built from the uuid and type only when there is no such URL.
    if (overlay.augDataURL) {
        auto url = platform::URL::URLWithString(*overlay.augDataURL);
        if (!url)
            QXContext::raiseNameFormat(QX_WHERE, "Unknown URL requested", "The overlay's data URL does not parse");
        call->setExplicitURL(*url);
    } else {
        const std::string id = overlay.uuid.value_or("");
        // The id is encoded because it is placed by hand into a path or a query string, where a
        // character such as "/" or "&" would change the meaning of the address.
        const std::string encoded = LMMutableURLRequest::urlComponentEncode(id);
        // The type selects the address. For the id abc an animation gives
        // "/videos/abc-0/animation.tar" and an image gives "/augmentation/getAugData?augId=abc".
        // Any type outside these three raises, which happens after newCall but before the call is
        // started. A new downloadable type needs a case here.
        switch (overlay.augType) {
        case kLMAugTypeAnimation:
            call->setAction("/videos/" + encoded + "-0/animation.tar");
            break;
        case kLMAugTypeVideo:
            call->setAction("/videos/" + encoded + "-0/video_ep_128k.mp4");
            break;
        case kLMAugTypeImage:
            call->setAction("/augmentation/getAugData?augId=" + encoded);
            break;
        default:
            QXContext::raiseNameFormat(QX_WHERE, "Unsupported augType", "Overlay type %d has no data path",
                                       overlay.augType);
        }
    }
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::addWorldWithDelegateTuple(Tuple tuple) {
    auto call = newCall(25, tuple);
    const LMDictionary* d = userDataOf(tuple);
    Fields fields;
    // Always sent: a missing "watermark" counts as false.
    fields.add("watermark", boolText(lmdict::boolean(d, "watermark").value_or(false)));
    fields.add("name", lmdict::string(d, "name"));
    fields.coordinates(lmdict::location(d, "location"));
    if (auto heading = lmdict::number(d, "heading"))
        fields.add("heading", format("%.6f", *heading));
    if (auto pitch = lmdict::number(d, "pitch"))
        fields.add("pitch", format("%.6f", *pitch));
    // The corners are sent only when there are exactly four points; with three or five the field
    // is left out and nothing is raised. The points must come in the order of
    // stringForCoordinateIndex: top left, top right, bottom right, bottom left.
    if (auto points = lmdict::get<std::vector<LKPoint3D>>(d, "coordinates"); points && points->size() == 4) {
        // Builds a JSON object by hand, one corner per pass with a comma before all but the first:
        // {"topLeft":[0.000000,0.000000,0.000000],"topRight":[...],...}. The names need no
        // escaping because they come from a fixed table.
        std::string text = "{";
        for (int i = 0; i < 4; ++i)
            text += (i ? "," : "") + format("\"%s\":", stringForCoordinateIndex(i).c_str()) +
                    format("[%f,%f,%f]", (*points)[i].x, (*points)[i].y, (*points)[i].z);
        fields.add("coordinates", text + "}");
    }
    fields.add("path", addWorldPath(dataManager()));
    call->setQueryParams(fields.take());
    std::vector<LMHTTPFilePart> files;
    // The image part is attached in every case, with no bytes when "data" is missing. The training
    // data and mask parts below are added only when present.
    auto data = lmdict::get<std::vector<std::uint8_t>>(d, "data");
    files.push_back({"image", "image.png", "image/png", data ? *data : std::vector<std::uint8_t>{}, std::nullopt});
    if (auto training = lmdict::get<std::vector<std::uint8_t>>(d, "trainingData")) {
        // The training bytes are sent as Base64 text, which is why the part is typed text/plain.
        // Base64 turns each 3 bytes into 4 characters, so 300 bytes become at least 400.
        std::string text = LMBase64EncodedString(*training);
        files.push_back({"trainingData", "trainingData.txt", "text/plain",
                         std::vector<std::uint8_t>(text.begin(), text.end()), std::nullopt});
    }
    if (auto mask = lmdict::get<std::vector<std::uint8_t>>(d, "mask"))
        files.push_back({"mask", "mask.svg", "image/svg+xml", *mask, std::nullopt});
    call->setFiles(std::move(files));
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::deleteNimboWithDelegateTuple(Tuple tuple) {
    auto call = newCall(26, tuple);
    const LMDictionary* d = userDataOf(tuple);
    // The revision key differs between the two sides: the user data holds "linkRevId" and the
    // request sends linkRev.
    call->setQueryParams(
        Fields().add("linkId", lmdict::string(d, "linkId")).add("linkRev", lmdict::string(d, "linkRevId")).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getFailedAnywheresWithDelegateTuple(Tuple tuple) {
    auto call = newCall(27, std::move(tuple));
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getSplashInfoWithDelegateTuple(Tuple tuple) {
    auto call = newCall(28, std::move(tuple));
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getSplashDataWithIdSizeDelegateTuple(
    const std::optional<std::string>& splashId, const std::optional<std::string>& size, Tuple tuple) {
    auto call = newCall(29, std::move(tuple));
    call->setQueryParams(Fields().add("id", splashId).add("size", size).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::sendUsageEventsDelegateTuple(const json& events, Tuple tuple) {
    auto call = newCall(30, std::move(tuple));
    // The whole JSON value is written as compact text into the single field "data". dump throws
    // when a string inside it is not valid UTF-8, in which case the call is never started.
    call->setQueryParams(Fields().add("data", events.dump()).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::editAugmentationWithDelegateTuple(Tuple tuple) {
    auto call = newCall(31, tuple);
    const LMDictionary* d = userDataOf(tuple);
    Fields fields;
    // Id, revision and name all come from the link, so without one the request carries no fields
    // and only the file part below.
    if (auto link = lmdict::get<LMAugmentationLink>(d, "link"))
        fields.add("_id", link->augId).add("_rev", link->augRevId).add("name", link->name);
    call->setQueryParams(fields.take());
    auto data = lmdict::get<std::vector<std::uint8_t>>(d, "data");
    // The inner braces make one file part and the outer ones the list around it. The part is
    // attached even without data, and a missing mimeType becomes an empty type.
    call->setFiles(std::vector<LMHTTPFilePart>{{"augData", "augData", lmdict::string(d, "mimeType").value_or(""),
                                                data ? *data : std::vector<std::uint8_t>{}, std::nullopt}});
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::rateChannelwithDelegateTuple(Tuple tuple) {
    auto call = newCall(32, tuple);
    const LMDictionary* d = userDataOf(tuple);
    Fields fields;
    if (auto channel = lmdict::get<std::shared_ptr<LKChannel>>(d, "channel"); channel && *channel)
        fields.add("channelId", (*channel)->uuid);
    // One decimal is kept, so a rating of 3 is sent as "3.0" and 4.5 as "4.5".
    if (auto rating = lmdict::number(d, "rating"))
        fields.add("rating", format("%.1f", *rating));
    call->setQueryParams(fields.take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::likeChannelWithDelegateTuple(const std::string& channelId, Tuple tuple) {
    auto call = newCall(33, std::move(tuple));
    // The id is sent as channelId here but as id in getLikesForChannelWithDelegateTuple. The two
    // requests do not share a field name.
    call->setQueryParams(Fields().add("channelId", channelId).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getLikesForChannelWithDelegateTuple(const std::string& channelId,
                                                                                     Tuple tuple) {
    auto call = newCall(34, std::move(tuple));
    call->setMethod(kLMHTTPMethodGet);
    call->setQueryParams(Fields().add("id", channelId).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::likeNimboWithDelegateTuple(const std::string& nimboId, Tuple tuple) {
    auto call = newCall(35, std::move(tuple));
    call->setQueryParams(Fields().add("id", nimboId).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getLikesForNimboWithDelegateTuple(const std::string& nimboId,
                                                                                   Tuple tuple) {
    auto call = newCall(36, std::move(tuple));
    call->setMethod(kLMHTTPMethodGet);
    call->setQueryParams(Fields().add("id", nimboId).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::addPlaceholderAugmentationWithNameTypeRotationDelegateTuple(
    const std::optional<std::string>& name, int type, int rotation, Tuple tuple) {
    auto call = newCall(37, std::move(tuple));
    // Unlike the accessory search, type 0 is also passed to typeName. Rotation is always sent,
    // zero included.
    call->setQueryParams(
        Fields().add("name", name).add("augType", typeName(type)).add("rotation", format("%d", rotation)).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getThumbnailForWorldWithDelegateTuple(const std::string& worldId,
                                                                                       Tuple tuple) {
    auto call = newCall(38, std::move(tuple));
    call->setMethod(kLMHTTPMethodGet);
    call->setQueryParams(Fields().add("id", worldId).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getTrainingImageWithDelegateTuple(Tuple tuple) {
    auto call = newCall(39, tuple);
    call->setMethod(kLMHTTPMethodGet);
    const LMDictionary* d = userDataOf(tuple);
    call->setQueryParams(Fields()
                             .add("worldId", lmdict::string(d, "worldId"))
                             .add("watermark", boolText(lmdict::boolean(d, "watermark").value_or(false)))
                             .take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getMyTriggersWithMaxResultsSkipDelegateTuple(unsigned maxResults,
                                                                                              unsigned skip, Tuple tuple) {
    auto call = newCall(40, std::move(tuple));
    call->setQueryParams(ownedPage(maxResults, skip));
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getUnsubscribedNearbyHappeningsWithDelegateTuple(Tuple tuple) {
    auto call = newCall(41, tuple);
    const LMDictionary* d = userDataOf(tuple);
    // Latitude and longitude are always sent here, so a missing location is replaced by a default
    // LKLocation. The coordinates helper would leave both out.
    auto location = lmdict::location(d, "location").value_or(LKLocation{});
    const double latitudeDelta = lmdict::number(d, "latitudeDelta").value_or(0);
    const double longitudeDelta = lmdict::number(d, "longitudeDelta").value_or(0);
    // A zero longitude span has no ratio; 1 keeps the box square rather than sending "inf" or "nan".
    const double ratio = longitudeDelta != 0 && std::isfinite(latitudeDelta / longitudeDelta)
                             ? latitudeDelta / longitudeDelta
                             : 1.0;
    // The box is described by its longitude span, sent as distance, and by the ratio of the two
    // spans. A latitude span of 0.1 and a longitude span of 0.2 give distance 0.200000 and
    // latLongRatio 0.500000, from which 0.2 × 0.5 restores 0.1.
    call->setQueryParams(Fields()
                             .add("limit", intText(d, "limit"))
                             .add("includeImages", boolText(lmdict::boolean(d, "includeThumbnails").value_or(false)))
                             .add("latitude", format("%.6f", location.latitude))
                             .add("longitude", format("%.6f", location.longitude))
                             .add("distance", format("%.6f", longitudeDelta))
                             .add("latLongRatio", format("%.6f", ratio))
                             .take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getNimboWithDelegateTuple(const std::string& nimboId, Tuple tuple) {
    auto call = newCall(42, std::move(tuple));
    call->setMethod(kLMHTTPMethodGet);
    call->setQueryParams(Fields().add("id", nimboId).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::listNimbosInChannelWithDelegateTuple(
    const std::optional<std::string>& channelId, Tuple tuple) {
    auto call = newCall(43, std::move(tuple));
    call->setQueryParams(Fields().add("channelId", channelId).add("includeDocs", "false").take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getNimbosByChannelWithDelegateTuple(Tuple tuple) {
    auto call = newCall(44, tuple);
    call->setQueryParams(lmdict::fields(userDataOf(tuple)));
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getSuperNimbosByChannelWithDelegateTuple(Tuple tuple) {
    auto call = newCall(45, tuple);
    call->setQueryParams(lmdict::fields(userDataOf(tuple)));
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::sendErrorEventsDelegateTuple(const json& events, Tuple tuple) {
    auto call = newCall(46, std::move(tuple));
    call->setQueryParams(Fields().add("data", events.dump()).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::addScreenshotWithImageTriggerEventIDsNimboIDsLocationDelegateTuple(
    const std::vector<std::uint8_t>& pngData, const std::optional<std::vector<std::string>>& triggerEventIds,
    const std::optional<std::vector<std::string>>& nimboIds, const std::optional<LKLocation>& location, Tuple tuple) {
    auto call = newCall(47, std::move(tuple));
    // The two id lists are independent and nothing here compares their lengths. A missing list
    // leaves its field out, while an empty one is still added.
    call->setQueryParams(
        Fields().add("triggerEventId", triggerEventIds).add("nimboId", nimboIds).coordinates(location).take());
    call->setFiles(std::vector<LMHTTPFilePart>{{"data", "data", "image/png", pngData, std::nullopt}});
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::searchLumoraWithStringTypeLimitSkipLocationDelegateTuple(
    const std::string& text, const std::string& type, unsigned limit, unsigned skip,
    const std::optional<LKLocation>& location, Tuple tuple) {
    auto call = newCall(48, std::move(tuple));
    // Limit and skip are formatted directly, so zero is sent as "0". The paged listings above use
    // count and would drop it.
    call->setQueryParams(Fields()
                             .add("searchText", text)
                             .add("type", type)
                             .add("limit", format("%u", limit))
                             .add("skip", format("%u", skip))
                             .add("includeDocs", "true")
                             .add("includeImages", "true")
                             .coordinates(location)
                             .take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::editNimboWithOverlayIdDelegateTuple(
    const LKNimbo& nimbo, const std::optional<std::string>& overlayId, Tuple tuple) {
    auto call = newCall(49, std::move(tuple));
    // Nimbo id and revision are sent together, here as nimboId and nimboRev, but as id and rev in
    // moveNimboToDelegateTuple.
    call->setQueryParams(
        Fields().add("nimboId", nimbo.uuid).add("nimboRev", nimbo.revisionId).add("augId", overlayId).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::moveNimboToDelegateTuple(const LKNimbo& nimbo,
                                                                           const std::optional<std::string>& target,
                                                                           Tuple tuple) {
    auto call = newCall(50, std::move(tuple));
    call->setQueryParams(Fields().add("id", nimbo.uuid).add("rev", nimbo.revisionId).add("to", target).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall>
LMHTTPService::getAccessTokenWithUsernamePasswordServiceURLsSetCredentialsOnFinishDelegateTuple(
    const std::optional<std::string>& userName, const std::optional<std::string>& password,
    const std::optional<LMServiceURLs>& serviceURLs, bool setCredentials, Tuple tuple) {
    // Both password and refresh token requests choose between the same two numbers: 53 when the
    // credentials are to be set on finish, 52 otherwise. The fields sent are the same either way,
    // so the number alone carries the choice.
    auto call = newCall(setCredentials ? 53 : 52, std::move(tuple));
    call->setQueryParams(
        Fields().add("grant_type", "password").add("username", userName).add("password", password).take());
    // Without service URLs the call keeps those it already has. Given ones must be set before
    // START, like the rest of the request.
    if (serviceURLs)
        call->setServiceURLs(*serviceURLs);
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getAccessTokenWithUsernamePasswordServiceURLsDelegateTuple(
    const std::optional<std::string>& userName, const std::optional<std::string>& password,
    const std::optional<LMServiceURLs>& serviceURLs, Tuple tuple) {
    // Passes false, so this form always makes call 52.
    return getAccessTokenWithUsernamePasswordServiceURLsSetCredentialsOnFinishDelegateTuple(userName, password,
                                                                                          serviceURLs, false, tuple);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getAccessTokenWithRefreshTokenSetCredentialsOnFinishDelegateTuple(
    const std::optional<std::string>& refreshToken, bool setCredentials, Tuple tuple) {
    auto call = newCall(setCredentials ? 53 : 52, std::move(tuple));
    call->setQueryParams(Fields().add("grant_type", "refresh_token").add("refresh_token", refreshToken).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getAccessTokenWithRefreshTokenDelegateTuple(
    const std::optional<std::string>& refreshToken, Tuple tuple) {
    // Passes false as well, so the refreshed token request is made as call 52.
    return getAccessTokenWithRefreshTokenSetCredentialsOnFinishDelegateTuple(refreshToken, false, std::move(tuple));
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::registerGuestWithUsernameDelegateTuple(
    const std::optional<std::string>& userName, Tuple tuple) {
    auto call = newCall(54, std::move(tuple));
    call->setQueryParams(Fields().add("username", userName).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getCurrentUserWithDelegateTuple(Tuple tuple) {
    auto call = newCall(55, std::move(tuple));
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::loginWithAccessTokenRefreshTokenServiceURLsAllowOverwriteDelegateTuple(
    const std::string& accessToken, const std::optional<std::string>& refreshToken, const LMServiceURLs& serviceURLs,
    bool allowOverwrite, Tuple tuple) {
    auto call = newCall(56, std::move(tuple));
    // The tokens and URLs are placed on the call itself and not among the query parameters; this
    // method sets no fields. allowOverwrite travels with the call as its user info.
    call->setAccessToken(accessToken);
    call->setRefreshToken(refreshToken);
    call->setServiceURLs(serviceURLs);
    call->setUserInfo(allowOverwrite);
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::upgradeUserWithUsernamePasswordEmailDelegateTuple(
    const std::optional<std::string>& userName, const std::optional<std::string>& password,
    const std::optional<std::string>& email, Tuple tuple) {
    auto call = newCall(57, std::move(tuple));
    call->setQueryParams(Fields().add("username", userName).add("password", password).add("email", email).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::importDataWithTargetTokenServiceURLsDelegateTuple(
    const std::string& targetToken, const LMServiceURLs& serviceURLs, Tuple tuple) {
    // Two tokens are in play and must not be swapped. The stored one names the source and is sent
    // as a field, while targetToken becomes the access token of the call. The stored token is read
    // and checked first, so without one nothing is created.
    auto source = LMCredentialStorage::accessToken();
    if (!source)
        QXContext::raiseNameFormat(QX_WHERE, "LMHTTPService Error", "No access token to import from");
    auto call = newCall(58, std::move(tuple));
    call->setQueryParams(Fields().add("sourceToken", source).take());
    call->setAccessToken(targetToken);
    call->setServiceURLs(serviceURLs);
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getOwnerWithIdDelegateTuple(const std::string& ownerId, Tuple tuple) {
    auto call = newCall(59, std::move(tuple));
    call->setMethod(kLMHTTPMethodGet);
    call->setQueryParams(Fields().add("id", ownerId).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getHelpLocationWithDelegateTuple(Tuple tuple) {
    auto call = newCall(60, std::move(tuple));
    call->setMethod(kLMHTTPMethodGet);
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::matchImageWithDelegateTuple(Tuple tuple) {
    auto call = newCall(61, tuple);
    const LMDictionary* d = userDataOf(tuple);
    call->setQueryParams(Fields()
                             .add("includeModelData", "true")
                             .add("includeDocs", "true")
                             .coordinates(lmdict::location(d, "location"))
                             .take());
    // Stays empty when the request is missing or null. The image part is then still attached, with
    // no bytes.
    std::vector<std::uint8_t> jpeg;
    if (auto request = lmdict::get<std::shared_ptr<LMMatchRequest>>(d, "request"); request && *request)
        jpeg = (*request)->jpegData();
    call->setFiles(std::vector<LMHTTPFilePart>{{"image", "image.jpeg", "image/jpeg", jpeg, std::nullopt}});
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getOverlayWithDelegateTuple(const std::string& overlayId, Tuple tuple) {
    auto call = newCall(62, std::move(tuple));
    call->setMethod(kLMHTTPMethodGet);
    call->setQueryParams(Fields().add("id", overlayId).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getTriggersAndNimbosWithDelegateTuple(Tuple tuple) {
    auto call = newCall(63, tuple);
    const LMDictionary* d = userDataOf(tuple);
    // One flag drives three fields: "getNimboDocs" turns model data, documents and overlays on or
    // off together, while thumbnails are always asked for. A missing flag counts as false.
    const char* docs = boolText(lmdict::boolean(d, "getNimboDocs").value_or(false));
    Fields fields;
    fields.add("includeModelData", docs)
        .add("includeDocs", docs)
        .add("includeOverlays", docs)
        .add("includeThumbnails", "true")
        .add("limit", intText(d, "limit"))
        .add("includeSupers", boolText(lmdict::boolean(d, "includeSupers").value_or(false)));
    // Distance depends on the location, because the length of a degree of longitude changes with
    // latitude. Without a location, both the coordinates and the distance are left out, even if
    // "distance" was given.
    if (auto location = lmdict::location(d, "location")) {
        fields.coordinates(location);
        const double metres = lmdict::number(d, "distance").value_or(0);
        // The larger of the two conversions, so the box covers the whole distance east-west as well.
        const double degrees = std::max(LKLocation::latDegreesFromMetresAboutLocation(metres, *location),
                                        LKLocation::lonDegreesFromMetresAboutLocation(metres, *location));
        // Drops a distance that could not be expressed in degrees, so "inf" or "nan" is never
        // sent. The coordinates added above stay in the request.
        if (std::isfinite(degrees))
            fields.add("distance", format("%.6f", degrees));
    }
    // Reports what the caller already holds, one field per item, with the id in the key and the
    // revision as the value: trigger abc at revision 2 gives t_abc=2. The prefixes t_, a_ and o_
    // keep equal ids of different kinds apart. Null entries and those without a uuid are skipped,
    // since they have no key.
    if (auto triggers = lmdict::get<std::vector<std::shared_ptr<LKTrigger>>>(d, "alreadyHadTriggers"))
        for (const auto& trigger : *triggers)
            if (trigger && trigger->uuid)
                fields.add("t_" + *trigger->uuid, trigger->revisionId);
    if (auto nimbos = lmdict::get<std::vector<std::shared_ptr<LKNimbo>>>(d, "alreadyHadNimbos"))
        for (const auto& nimbo : *nimbos)
            if (nimbo && nimbo->uuid)
                fields.add("a_" + *nimbo->uuid, nimbo->revisionId);
    if (auto overlays = lmdict::get<std::map<std::string, std::string>>(d, "alreadyHadOverlays"))
        for (const auto& [id, revision] : *overlays)
            fields.add("o_" + id, revision);
    call->setQueryParams(fields.take());
    // The request gains a field for each item already held, so its size grows with those three
    // lists.
    call->setGzipRequest(true);
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getTriggerWithDelegateTuple(const std::string& triggerId, Tuple tuple) {
    auto call = newCall(64, std::move(tuple));
    call->setMethod(kLMHTTPMethodGet);
    call->setQueryParams(Fields().add("id", triggerId).take());
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::getNimbosByOverlayIdWithDelegateTuple(Tuple tuple) {
    auto call = newCall(65, tuple);
    call->setQueryParams(lmdict::fields(userDataOf(tuple)));
    START(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::deleteOverlayWithDelegateTuple(Tuple tuple) {
    auto call = newCall(66, tuple);
    // Like the other methods that use lmdict::fields, it sends what the caller put in the user
    // data and does not itself check that an overlay id is there.
    call->setQueryParams(lmdict::fields(userDataOf(tuple)));
    START(call);
}

std::string LMHTTPService::stringForCoordinateIndex(int index) {
    // The order runs clockwise from the top left and decides which corner each point of
    // addWorldWithDelegateTuple is sent as. Reordering the names would mislabel the points.
    static const char* const names[] = {"topLeft", "topRight", "bottomRight", "bottomLeft"};
    // The range check must come before the lookup, as an index outside 0 to 3 would read past the
    // table.
    if (index < 0 || index > 3)
        QXContext::raiseNameFormat(QX_WHERE, "Unrecognized corner index", "Corner index %d", index);
    return names[index];
}

std::string LMHTTPService::appendLocalUsernameToURL(const std::string& url) {
    // The name goes into the query under "logusername". Without a local user an empty name is
    // passed, so the same call is made in both cases.
    auto user = localUser();
    return LMMutableURLRequest::appendQueryParameterValueForKeyToURLString(user ? user->userName() : "",
                                                                          "logusername", url);
}
