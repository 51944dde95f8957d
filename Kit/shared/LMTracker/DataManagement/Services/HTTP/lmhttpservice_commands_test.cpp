// One table over every command of the service: each request method's call as the local service logged it (host,
// method, path, credentials, body kind) and the type of result the client made of the answer.
#include <gtest/gtest.h>

#include <typeindex>

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/testsupport/lmhttpservicetesting.h"
#include "tools/contentservice/seed.h"
#include "tools/modelbuilder/trainer.h"

namespace lmhttptest {
namespace {

using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// How a request can carry credentials, as authOf() reads it from the log. None covers both a
// missing Authorization header and one that fits neither scheme cleanly.
enum class Auth { None, Basic, Bearer };
// The shapes of request body the table tells apart. The order matters: bodyName() uses the value
// as an index into its list of names, so a new entry needs a name at the same position.
enum class Body { None, Query, Form, Multipart, Match, GzipForm };

// Gives the text shown when a credentials check fails. Whatever is neither None nor Basic comes
// out as Bearer, so a fourth value would need its own case here.
const char* authName(Auth a) {
    return a == Auth::None ? "none" : a == Auth::Basic ? "Basic" : "Bearer";
}
// Turns the enum value straight into an array index, with no range check. Body::Match, for
// example, has the value 4 and picks "match".
const char* bodyName(Body b) {
    static const char* const names[] = {"none", "query", "form", "multipart", "match", "gzip form"};
    return names[static_cast<int>(b)];
}

// Classifies the Authorization header of a logged request. The scheme has to stand at the very
// start, and the other scheme's name must not occur anywhere in the value, so a header holding
// both counts as None and fails a row that expects either one.
Auth authOf(const LoggedRequest& request) {
    const std::string value = request.header("Authorization");
    // An empty value is treated as no credentials at all, which is what the /user/register row
    // expects.
    if (value.empty())
        return Auth::None;
    // rfind with position 0 can match only at the start of the string, so this is a prefix test
    // and not a search.
    if (value.rfind("Basic ", 0) == 0 && value.find("Bearer") == std::string::npos)
        return Auth::Basic;
    if (value.rfind("Bearer ", 0) == 0 && value.find("Basic") == std::string::npos)
        return Auth::Bearer;
    return Auth::None;
}

// Classifies what a logged request carried. The method is looked at first, then the content type;
// a type that is not recognised gives None, which shows up as a mismatch in rows that expect a
// body.
Body bodyOf(const LoggedRequest& request) {
    // A GET is judged only by its fields, never by its headers. /channels/listRecommended has no
    // fields and is None, while /channels/get carries some and is Query.
    if (request.method == "GET")
        return request.fields.empty() ? Body::None : Body::Query;
    const std::string type = request.header("Content-Type");
    // Only the start of the type is compared, so the boundary may go on after "imageboundary". The
    // JPEG and form types below must match in full, without parameters.
    if (type.rfind("multipart/form-data; boundary=imageboundary", 0) == 0)
        return Body::Multipart;
    if (type == "image/jpeg")
        return Body::Match;
    // A compressed form keeps the same content type as a plain one, so Content-Encoding is what
    // separates the two. The /phone/activeData row is the one that expects gzip.
    if (type == "application/x-www-form-urlencoded")
        return request.header("Content-Encoding") == "gzip" ? Body::GzipForm : Body::Form;
    return Body::None;
}

// One call and what is expected of it. Rows are filled in by position, and std::type_index has no
// default constructor, so a row must name its result type. A row that has a check but needs no
// user data still has to write out the empty userData function in between.
struct Row {
    // The command number the returned call must report. It is not unique in the table: 24, 42 and
    // 62 appear in several rows with different arguments.
    int command;
    // The host is only the first label; the loop adds ".lumora.test", so "phone" is compared as
    // "phone.lumora.test". The path has to equal the logged path exactly.
    std::string host, method, path;
    Auth auth;
    Body body;
    // The status the service logged, not a verdict on the call: the 302 of /phone/help and the 404
    // for a nimbo that does not exist are both expected outcomes that finish without an error.
    int status;
    // The type of the result; void: no result.
    std::type_index result;
    // Makes the call with a tuple that run() hands over. The body executes only when its row is
    // reached, so it can use variables that earlier rows have filled.
    std::function<std::shared_ptr<LMHTTPServiceCall>(LMHTTPService&, std::shared_ptr<QXDelegateTuple>)> start;
    // Builds the input that travels with the tuple. It is a function and not a stored value
    // because ids such as that of the new channel do not exist yet when the table is built. The
    // default gives an empty any.
    std::function<std::any()> userData = [] { return std::any(); };
    // Optional extra checks on the result, and the place where rows store ids and objects for
    // later rows. It may stay null.
    std::function<void(const Outcome&)> check = nullptr;
};

// Makes PNG bytes of the requested size from a generated picture; the seed selects the picture, so
// the trigger added later can differ from the icon.
Bytes pngOf(unsigned width, unsigned height, std::uint32_t seed) {
    const auto picture = lumora::tools::makeTestPicture(width, height, seed);
    return lumora::contentservice::encodePng(width, height, 1, picture.pixels);
}

// Produces a camera-like 640 by 480 JPEG with trigger picture 0 seen at a slant, so that the
// matching row has something to recognise.
Bytes frameJpegShowingTrigger0() {
    using lumora::tools::PlaneHomography;
    const auto picture = lumora::contentservice::triggerPicture(0, 160, 120);
    // The steps depend on their order. The picture's centre is moved to the origin first, so that
    // tilt and scaling work around it, and the result is then moved to the middle of the frame.
    // With a 160 by 120 picture the centre (80, 60) goes to (0, 0) and ends at (320, 240);
    // doubling makes the picture 320 by 240 before the slant is counted.
    const PlaneHomography h = PlaneHomography::translation(-0.5 * picture.width, -0.5 * picture.height)
                                  .then(PlaneHomography::tilt(0.35, 0.15, 2.0, picture.width))
                                  .then(PlaneHomography::scaling(2.0))
                                  .then(PlaneHomography::translation(320, 240));
    return lumora::contentservice::encodeJpeg(lumora::tools::renderView(picture, h, 640, 480, 100), 70);
}

using CommandTableTest = ClientTest;

// Runs the table from top to bottom against one signed-in service. The rows form a single scenario
// and are not independent: early ones create a channel, an overlay and a nimbo, later ones edit,
// move and remove them. Each row is checked against the request log first and the client's result
// second.
TEST_F(CommandTableTest, EveryCommandSendsAndReadsAsTheTableSays) {
    using S = LMHTTPService;
    using T = std::shared_ptr<QXDelegateTuple>;
    // The remaining accounts of the test take their names from this user. The password has to be
    // the one used again in the token row and as the old password in the change row.
    const std::string tabler = signIn("tabler", "tabler pw", false)->userName();
    // Tokens for two more accounts are issued directly by the content service, so the stored
    // credentials of the signed-in user stay as they are. The guest's token serves the upgrade
    // row, the other one is the target of the import row.
    const std::string guestToken = content().issueTokens(content().addUser(tabler + "-guest", "", true)).first;
    const std::string bobToken = content().issueTokens(content().addUser(tabler + "-bob", "pw")).first;
    const LKLocation here{51.5, -0.12};
    // Shared by the rows that upload a picture. Its size of 96 by 72 is repeated in the crop
    // rectangle of /augmentation/add, so the two have to change together.
    const Bytes png = pngOf(96, 72, 3);
    const Bytes matchJpeg = frameJpegShowingTrigger0();
    // Builds an overlay with just an id and a type, which is enough for the data download. The
    // type decides the route: type 1 is fetched from /augmentation/getAugData, type 6 from an
    // animation.tar path under /videos, and command 24 has a row for each.
    auto overlayOf = [](const char* id, int type) {
        auto overlay = std::make_shared<LKOverlay>();
        overlay->uuid = id;
        overlay->augType = type;
        return overlay;
    };
    auto seededChannel = LKChannel::channelWithNameAndId("Channel 0", std::string("channel-00000"));

    // Made by earlier rows, read by later ones.
    std::shared_ptr<LKChannel> newChannel;
    // Set by /augmentation/add and read again just before the overlay is edited, because the edit
    // sends a revision id along with the id.
    std::shared_ptr<LKOverlay> newOverlay;
    std::string newTrigger, newLink, newNimbo;
    // The nimbo as last fetched. It is fetched again after the edit and again before the removal,
    // so that the following call works with the state the service has by then and not with an
    // outdated copy.
    std::shared_ptr<LKNimbo> heldNimbo;
    // Holds the signed-in user's access token while the upgrade row borrows the guest's.
    std::string savedAccess;

    // Marks rows without a result. An empty std::any also reports typeid(void), so the marker and
    // the empty result agree.
    const std::type_index none = typeid(void);
    // std::any keeps the exact type it was given and converts nothing, so these must name the
    // stored types precisely: a vector of shared pointers to nimbos is not the same as one shared
    // pointer, and json is not LMDictionary.
    const std::type_index jsonType = typeid(json), dict = typeid(LMDictionary), text = typeid(std::string),
                          bytes = typeid(Bytes), user = typeid(std::shared_ptr<LKUser>),
                          channel = typeid(std::shared_ptr<LKChannel>), overlay = typeid(std::shared_ptr<LKOverlay>),
                          nimbo = typeid(std::shared_ptr<LKNimbo>), trigger = typeid(std::shared_ptr<LKTrigger>),
                          channels = typeid(std::vector<std::shared_ptr<LKChannel>>),
                          overlays = typeid(std::vector<std::shared_ptr<LKOverlay>>),
                          nimbos = typeid(std::vector<std::shared_ptr<LKNimbo>>),
                          triggers = typeid(std::vector<std::shared_ptr<LKTrigger>>),
                          likes = typeid(std::shared_ptr<LMLikeDetails>);

    // The order is part of the test. Tokens are fetched with the password before it is changed,
    // objects are created before they are used, and the nimbo is removed before its overlay and
    // channel. Logging out stands last because the rows before it need the stored access token.
    // The lambdas capture local variables by reference, which works because the table lives and
    // runs inside this function.
    std::vector<Row> rows = {
        {51, "oauth", "GET", "/discovery", Auth::Basic, Body::None, 200, typeid(LMServiceURLs),
         [](S& s, T t) { return s.discoverEndpointsWithDelegateTuple(t); }},
        {54, "oauth", "POST", "/guests", Auth::Basic, Body::Form, 200, dict,
         [&](S& s, T t) { return s.registerGuestWithUsernameDelegateTuple(tabler + "-visitor", t); }},
        {53, "oauth", "POST", "/token", Auth::Basic, Body::Form, 200, jsonType,
         [&](S& s, T t) {
             // Signs in again with the original password, so this row has to stay above
             // /user/changePassword. The refresh row that follows reads its token from the
             // credential storage at the moment it starts.
             return s.getAccessTokenWithUsernamePasswordServiceURLsSetCredentialsOnFinishDelegateTuple(
                 tabler, "tabler pw", std::nullopt, true, t);
         }},
        {52, "oauth", "POST", "/token", Auth::Basic, Body::Form, 200, jsonType,
         [](S& s, T t) { return s.getAccessTokenWithRefreshTokenDelegateTuple(LMCredentialStorage::refreshToken(), t); }},
        {1, "phone", "POST", "/user/register", Auth::None, Body::Form, 200, dict,
         [&](S& s, T t) {
             // The password contains a space and an ampersand on purpose-worthy ground: both have
             // to be escaped in a form body, since a bare ampersand would end the field.
             return s.registerUserWithUserNameDisplayNameEmailAndPasswordLocationDelegateTuple(
                 tabler + "-carol", "Carol C", "c@example.test", "p w&d", here, t);
         }},
        {55, "phone", "POST", "/user/me", Auth::Bearer, Body::Form, 200, user,
         [](S& s, T t) { return s.getCurrentUserWithDelegateTuple(t); }},
        {56, "phone", "POST", "/user/me", Auth::Bearer, Body::Form, 200, user,
         [](S& s, T t) {
             // Reuses the tokens that are already stored. The access token is dereferenced without
             // a test, so a user must be signed in when this row starts.
             return s.loginWithAccessTokenRefreshTokenServiceURLsAllowOverwriteDelegateTuple(
                 *LMCredentialStorage::accessToken(), LMCredentialStorage::refreshToken(), ClientTest::serviceURLs(),
                 false, t);
         }},
        {3, "phone", "POST", "/user/rename", Auth::Bearer, Body::Form, 200, none,
         [](S& s, T t) { return s.renameUserWithDelegateTuple(t); },
         [] { return std::any(LMDictionary{{"name", std::string("Tabler T")}}); }},
        {4, "phone", "POST", "/user/edit", Auth::Bearer, Body::Form, 200, jsonType,
         [](S& s, T t) { return s.changeEmailWithDelegateTuple(t); },
         [] { return std::any(LMDictionary{{"email", std::string("t@example.test")}}); }},
        {5, "phone", "POST", "/user/changePassword", Auth::Bearer, Body::Form, 200, none,
         [](S& s, T t) { return s.changePasswordWithDelegateTuple(t); },
         [] {
             // From here on the account's password is "tabler pw2"; a row that signs in with the
             // old one cannot be placed below.
             return std::any(LMDictionary{{"oldPassword", std::string("tabler pw")},
                                          {"newPassword", std::string("tabler pw2")}});
         }},
        {59, "phone", "GET", "/owner/get", Auth::Bearer, Body::Query, 200, text,
         [](S& s, T t) { return s.getOwnerWithIdDelegateTuple("user-seed", t); }},
        {11, "phone", "GET", "/channels/listOwned", Auth::Bearer, Body::Query, 200, jsonType,
         [](S& s, T t) { return s.listMyChannelsWithDelegateTuple(t); }},
        {12, "phone", "POST", "/channels/listSubscribed", Auth::Bearer, Body::Form, 200, jsonType,
         [](S& s, T t) { return s.listSubscribedChannelsWithDelegateTuple(t); }},
        {13, "phone", "GET", "/channels/listRecommended", Auth::Bearer, Body::None, 200, jsonType,
         [](S& s, T t) { return s.listRecommendedChannelsWithDelegateTuple(t); }},
        {14, "phone", "GET", "/channels/listSuper", Auth::Bearer, Body::Query, 200, jsonType,
         [](S& s, T t) { return s.listSuperChannelsWithDelegateTuple(t); },
         [&] { return std::any(LMDictionary{{"location", here}, {"limit", 10}, {"skip", 0}}); }},
        {15, "phone", "GET", "/channels/get", Auth::Bearer, Body::Query, 200, channel,
         [](S& s, T t) { return s.getChannelWithDelegateTuple("channel-00000", t); }},
        {16, "phone", "GET", "/channels/getThumbnail", Auth::Bearer, Body::Query, 200, bytes,
         [](S& s, T t) { return s.getThumbnailForChannelWithDelegateTuple("channel-00000", t); }},
        {17, "phone", "POST", "/search/channels", Auth::Bearer, Body::Form, 200, channels,
         [](S& s, T t) { return s.searchChannelsWithDelegateTuple(t); },
         [] { return std::any(LMDictionary{{"searchString", std::string("Channel 1")}}); }},
        {18, "phone", "POST", "/channels/subscriptions", Auth::Bearer, Body::Form, 200, dict,
         [](S& s, T t) { return s.changeSubscriptionsWithDelegateTuple(t); },
         [] {
             return std::any(LMDictionary{{"subscribed", std::vector<std::string>{"channel-00005", "channel-00006"}},
                                          {"unsubscribed", std::vector<std::string>{"channel-00001"}},
                                          {"reason", std::vector<std::string>{"browse", "search"}}});
         }},
        {19, "phone", "POST", "/channels/add", Auth::Bearer, Body::Multipart, 200, channel,
         [](S& s, T t) { return s.createChannelWithDelegateTuple(t); },
         [&] {
             // The icon bytes make this an upload with a multipart body. Privacy is given as text
             // here, whereas the /channels/changePrivacy row passes a number.
             return std::any(LMDictionary{{"name", std::string("Holiday")}, {"privacy", std::string("private")},
                                          {"description", std::string("Trips")}, {"icon", png}});
         },
         [&](const Outcome& o) { newChannel = std::any_cast<std::shared_ptr<LKChannel>>(o.result()); }},
        {32, "phone", "POST", "/channels/rate", Auth::Bearer, Body::Form, 200, none,
         [](S& s, T t) { return s.rateChannelwithDelegateTuple(t); },
         [&] { return std::any(LMDictionary{{"channel", seededChannel}, {"rating", 4.5}}); }},
        {33, "phone", "POST", "/channels/like", Auth::Bearer, Body::Form, 200, none,
         [](S& s, T t) { return s.likeChannelWithDelegateTuple("channel-00000", t); }},
        {34, "phone", "GET", "/channels/getRating", Auth::Bearer, Body::Query, 200, likes,
         [](S& s, T t) { return s.getLikesForChannelWithDelegateTuple("channel-00000", t); }, [] { return std::any(); },
         [](const Outcome& o) {
             // Relies on the /channels/like row just above, which liked the same channel as the
             // same user. The count is only bounded from below, so likes from other users do not
             // matter.
             auto details = std::any_cast<std::shared_ptr<LMLikeDetails>>(o.result());
             EXPECT_GE(details->numberOfLikes, 1u);
             EXPECT_TRUE(details->likedByUser);
         }},
        {21, "phone", "GET", "/channels/shareLink", Auth::Bearer, Body::Query, 200, text,
         [](S& s, T t) { return s.getShareLinkForChannelWithDelegateTuple("channel-00000", t); }},
        {6, "phone", "POST", "/augmentation/search", Auth::Bearer, Body::Form, 200, overlays,
         [](S& s, T t) { return s.getAccessoriesWithSearchStringAugTypeMaxResultsSkipDelegateTuple("image", 1, 5, 1, t); }},
        {9, "phone", "POST", "/augmentation/add", Auth::Bearer, Body::Multipart, 200, overlay,
         [&](S& s, T t) {
             // Passes the picture as bytes and leaves the file URL empty. The crop rectangle runs
             // from 0, 0 to 96, 72 and so covers the whole picture.
             return s.addAccessoryWithDataFileURLMimeTypeNameRotationCropRectDelegateTuple(
                 png, std::nullopt, "image/png", "My picture", 90, std::array<double, 4>{0, 0, 96, 72}, t);
         },
         [] { return std::any(); },
         [&](const Outcome& o) { newOverlay = std::any_cast<std::shared_ptr<LKOverlay>>(o.result()); }},
        {37, "phone", "POST", "/augmentation/addPlaceholder", Auth::Bearer, Body::Form, 200, overlay,
         [](S& s, T t) { return s.addPlaceholderAugmentationWithNameTypeRotationDelegateTuple("Soon", 2, 0, t); }},
        {7, "phone", "POST", "/augmentation/listOwned", Auth::Bearer, Body::Form, 200, overlays,
         [](S& s, T t) { return s.getMyOverlaysWithMaxResultsSkipDelegateTuple(10, 0, t); }},
        {8, "phone", "POST", "/augmentation/counts", Auth::Bearer, Body::Form, 200, jsonType,
         [](S& s, T t) { return s.getAugmentationCountsWithDelegateTuple(t); }},
        {62, "phone", "GET", "/augmentation/get", Auth::Bearer, Body::Query, 200, overlay,
         [](S& s, T t) { return s.getOverlayWithDelegateTuple("overlay-00000", t); }},
        {24, "phone", "GET", "/augmentation/getAugData", Auth::Bearer, Body::Query, 200, dict,
         [](S& s, T t) { return s.getAugmentationDataWithDelegateTuple(t); },
         [&] { return std::any(LMDictionary{{"overlay", overlayOf("overlay-00000", 1)}}); },
         [](const Outcome& o) {
             // The result is copied into a non-const variable because operator[] is used on it.
             // The any_cast also checks the type: it throws if the entry does not hold a Bytes
             // value.
             auto result = std::any_cast<LMDictionary>(o.result());
             EXPECT_TRUE(result.count("overlay"));
             EXPECT_FALSE(std::any_cast<Bytes>(result["data"]).empty());
         }},
        {24, "phone", "GET", "/videos/overlay-00002-0/animation.tar", Auth::Bearer, Body::None, 200, dict,
         [](S& s, T t) { return s.getAugmentationDataWithDelegateTuple(t); },
         [&] { return std::any(LMDictionary{{"overlay", overlayOf("overlay-00002", 6)}}); }},
        {64, "phone", "GET", "/world/get", Auth::Bearer, Body::Query, 200, trigger,
         [](S& s, T t) { return s.getTriggerWithDelegateTuple("trigger-00000", t); }, [] { return std::any(); },
         [](const Outcome& o) {
             EXPECT_TRUE(std::any_cast<std::shared_ptr<LKTrigger>>(o.result())->serialization);
         }},
        {38, "phone", "GET", "/world/getThumbnail", Auth::Bearer, Body::Query, 200, bytes,
         [](S& s, T t) { return s.getThumbnailForWorldWithDelegateTuple("trigger-00000", t); }},
        {39, "phone", "GET", "/world/getTrainingImage", Auth::Bearer, Body::Query, 200, bytes,
         [](S& s, T t) { return s.getTrainingImageWithDelegateTuple(t); },
         [] { return std::any(LMDictionary{{"worldId", std::string("trigger-00000")}, {"watermark", false}}); }},
        {25, "phone", "POST", "/world/add", Auth::Bearer, Body::Multipart, 200, text,
         [](S& s, T t) { return s.addWorldWithDelegateTuple(t); },
         [&] {
             // Describes a visual trigger with a picture of its own, four corner points of a unit
             // square and several binary parts, which is why a multipart body is expected.
             return std::any(LMDictionary{
                 {"data", pngOf(160, 120, 77)}, {"name", std::string("Poster")}, {"location", here},
                 {"heading", 12.5}, {"pitch", 3.0},
                 {"coordinates", std::vector<LKPoint3D>{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}},
                 {"trainingData", Bytes{0, 0, 0}}, {"watermark", false}, {"mask", Bytes{'<', 's', 'v', 'g', '/', '>'}}});
         },
         [&](const Outcome& o) { newTrigger = std::any_cast<std::string>(o.result()); }},
        {40, "phone", "POST", "/world/listOwned", Auth::Bearer, Body::Form, 200, triggers,
         [](S& s, T t) { return s.getMyTriggersWithMaxResultsSkipDelegateTuple(0, 0, t); }},
        {22, "phone", "POST", "/nimbo/add", Auth::Bearer, Body::Form, 200, jsonType,
         [](S& s, T t) { return s.addAnywhereWithDelegateTuple(t); },
         [&] {
             // Joins a seeded overlay and a seeded trigger in the channel made by the
             // /channels/add row. The channel pointer is still null while the table is built and
             // is dereferenced only when this function runs.
             return std::any(LMDictionary{
                 {"accessory", std::string("overlay-00000")}, {"name", std::string("Here")},
                 {"worldId", std::string("trigger-00000")},
                 {"anchorPoints", std::vector<LKPoint3D>{{-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}}},
                 {"channelId", *newChannel->uuid}, {"description", std::string("A note")}, {"privacy", 0},
                 {"location", here}});
         },
         [&](const Outcome& o) {
             auto ids = std::any_cast<json>(o.result());
             // The service answers with two ids that are not interchangeable: the link id is
             // needed for sharing and removing, the nimbo id for fetching.
             newLink = ids["linkId"];
             newNimbo = ids["nimboId"];
         }},
        {23, "phone", "POST", "/nimbo/share", Auth::Bearer, Body::Form, 200, text,
         [](S& s, T t) { return s.shareAnywhereWithDelegateTuple(t); },
         [&] { return std::any(LMDictionary{{"linkId", newLink}}); }},
        {42, "phone", "GET", "/nimbo/get", Auth::Bearer, Body::Query, 200, nimbo,
         [&](S& s, T t) { return s.getNimboWithDelegateTuple(newNimbo, t); }, [] { return std::any(); },
         [&](const Outcome& o) { heldNimbo = std::any_cast<std::shared_ptr<LKNimbo>>(o.result()); }},
        {42, "phone", "GET", "/nimbo/get", Auth::Bearer, Body::Query, 404, none,
         [](S& s, T t) { return s.getNimboWithDelegateTuple("nimbo-gone", t); }},
        {43, "phone", "POST", "/nimbo/byChannel", Auth::Bearer, Body::Form, 200, jsonType,
         [](S& s, T t) { return s.listNimbosInChannelWithDelegateTuple("channel-00000", t); }},
        {44, "phone", "POST", "/nimbo/byChannel", Auth::Bearer, Body::Form, 200, nimbos,
         [](S& s, T t) { return s.getNimbosByChannelWithDelegateTuple(t); },
         [] { return std::any(LMDictionary{{"channelId", std::string("channel-00000")}, {"limit", 3}}); },
         [](const Outcome& o) {
             // The limit of 3 must be reached exactly, so the seeded channel has to hold at least
             // three nimbos.
             EXPECT_EQ(std::any_cast<std::vector<std::shared_ptr<LKNimbo>>>(o.result()).size(), 3u);
         }},
        {45, "phone", "POST", "/nimbo/byChannel", Auth::Bearer, Body::Form, 200, nimbos,
         [](S& s, T t) { return s.getSuperNimbosByChannelWithDelegateTuple(t); },
         [] { return std::any(LMDictionary{{"channelId", std::string("channel-00004")}}); }},
        {65, "phone", "POST", "/nimbo/byOverlay", Auth::Bearer, Body::Form, 200, nimbos,
         [](S& s, T t) { return s.getNimbosByOverlayIdWithDelegateTuple(t); },
         [] { return std::any(LMDictionary{{"augId", std::string("overlay-00000")}}); }},
        {35, "phone", "POST", "/nimbo/like", Auth::Bearer, Body::Form, 200, none,
         [](S& s, T t) { return s.likeNimboWithDelegateTuple("nimbo-00000", t); }},
        {36, "phone", "GET", "/nimbo/getRating", Auth::Bearer, Body::Query, 200, likes,
         [](S& s, T t) { return s.getLikesForNimboWithDelegateTuple("nimbo-00000", t); }},
        {41, "phone", "POST", "/happenings/nearby", Auth::Bearer, Body::Form, 200, nimbos,
         [](S& s, T t) { return s.getUnsubscribedNearbyHappeningsWithDelegateTuple(t); },
         [&] {
             return std::any(LMDictionary{{"location", here}, {"latitudeDelta", 1.0}, {"longitudeDelta", 1.0},
                                          {"limit", 5}, {"includeThumbnails", false}});
         }},
        {27, "phone", "POST", "/nimbo/getFailed", Auth::Bearer, Body::Form, 200, nimbos,
         [](S& s, T t) { return s.getFailedAnywheresWithDelegateTuple(t); }},
        {47, "phone", "POST", "/phone/addScreenshot", Auth::Bearer, Body::Multipart, 200, text,
         [&](S& s, T t) {
             return s.addScreenshotWithImageTriggerEventIDsNimboIDsLocationDelegateTuple(
                 png, std::vector<std::string>{"e1", "e2"}, std::vector<std::string>{"nimbo-00000"}, std::nullopt, t);
         }},
        {48, "phone", "POST", "/search/global", Auth::Bearer, Body::Form, 200, typeid(std::vector<LMSearchResult>),
         [](S& s, T t) { return s.searchLumoraWithStringTypeLimitSkipLocationDelegateTuple("1", "all", 0, 0, std::nullopt, t); }},
        {20, "phone", "POST", "/channels/changePrivacy", Auth::Bearer, Body::Form, 200, channel,
         [](S& s, T t) { return s.changeChannelPrivacyWithDelegateTuple(t); },
         [&] { return std::any(LMDictionary{{"channel", newChannel}, {"privacy", 1}}); }},
        {49, "phone", "POST", "/nimbo/edit", Auth::Bearer, Body::Form, 200, none,
         [&](S& s, T t) { return s.editNimboWithOverlayIdDelegateTuple(*heldNimbo, newOverlay->uuid, t); }},
        {42, "phone", "GET", "/nimbo/get", Auth::Bearer, Body::Query, 200, nimbo,
         [&](S& s, T t) { return s.getNimboWithDelegateTuple(newNimbo, t); }, [] { return std::any(); },
         [&](const Outcome& o) { heldNimbo = std::any_cast<std::shared_ptr<LKNimbo>>(o.result()); }},
        {50, "phone", "POST", "/nimbo/move", Auth::Bearer, Body::Form, 200, jsonType,
         [&](S& s, T t) { return s.moveNimboToDelegateTuple(*heldNimbo, newChannel->uuid, t); }},
        {62, "phone", "GET", "/augmentation/get", Auth::Bearer, Body::Query, 200, overlay,
         [&](S& s, T t) { return s.getOverlayWithDelegateTuple(*newOverlay->uuid, t); }, [] { return std::any(); },
         [&](const Outcome& o) { newOverlay = std::any_cast<std::shared_ptr<LKOverlay>>(o.result()); }},
        {31, "phone", "POST", "/augmentation/edit", Auth::Bearer, Body::Multipart, 200, none,
         [](S& s, T t) { return s.editAugmentationWithDelegateTuple(t); },
         [&] {
             LMAugmentationLink link;
             // Both ids come from the overlay fetched by the row directly above. Taking them from
             // the object returned at creation would skip whatever has happened to the overlay
             // since.
             link.augId = newOverlay->uuid;
             link.augRevId = newOverlay->revisionId;
             link.name = "Renamed";
             return std::any(LMDictionary{{"link", link}, {"data", png}, {"mimeType", std::string("image/png")}});
         }},
        {42, "phone", "GET", "/nimbo/get", Auth::Bearer, Body::Query, 200, nimbo,
         [&](S& s, T t) { return s.getNimboWithDelegateTuple(newNimbo, t); }, [] { return std::any(); },
         [&](const Outcome& o) { heldNimbo = std::any_cast<std::shared_ptr<LKNimbo>>(o.result()); }},
        {26, "phone", "POST", "/nimbo/remove", Auth::Bearer, Body::Form, 200, none,
         [](S& s, T t) { return s.deleteNimboWithDelegateTuple(t); },
         [&] {
             const auto& links = heldNimbo->links();
             // The revision comes from the first link of the freshly fetched nimbo. With no links,
             // or a link without a revision, an empty string is sent in its place.
             return std::any(LMDictionary{{"linkId", newLink},
                                          {"linkRevId", links.empty() ? std::string() : links[0].revisionId.value_or("")}});
         }},
        {66, "phone", "POST", "/augmentation/remove", Auth::Bearer, Body::Form, 200, none,
         [](S& s, T t) { return s.deleteOverlayWithDelegateTuple(t); },
         [&] { return std::any(LMDictionary{{"id", *newOverlay->uuid}}); }},
        {10, "phone", "POST", "/channels/remove", Auth::Bearer, Body::Form, 200, none,
         [](S& s, T t) { return s.deleteChannelWithDelegateTuple(t); },
         [&] { return std::any(LMDictionary{{"id", *newChannel->uuid}}); }},
        {28, "phone", "POST", "/phone/getSplashInfo", Auth::Bearer, Body::Form, 200, jsonType,
         [](S& s, T t) { return s.getSplashInfoWithDelegateTuple(t); }},
        {29, "phone", "POST", "/phone/getSplash", Auth::Bearer, Body::Form, 200, bytes,
         [](S& s, T t) { return s.getSplashDataWithIdSizeDelegateTuple("splash-1", "320x480", t); }},
        {30, "phone", "POST", "/phone/saveUsageEvents", Auth::Bearer, Body::Form, 200, none,
         [](S& s, T t) {
             return s.sendUsageEventsDelegateTuple(
                 json::array({{{"timestamp", "1765756800"}, {"eventType", 1004}, {"eventData", {{"nimboId", "n"}}}}}), t);
         }},
        {46, "phone", "POST", "/phone/saveErrorEvents", Auth::Bearer, Body::Form, 200, none,
         [](S& s, T t) {
             return s.sendErrorEventsDelegateTuple(json::array({{{"timestamp", "1765756800"}, {"eventType", 10019}}}), t);
         }},
        {60, "phone", "GET", "/phone/help", Auth::Bearer, Body::None, 302, text,
         [](S& s, T t) { return s.getHelpLocationWithDelegateTuple(t); }, [] { return std::any(); },
         [](const Outcome& o) { EXPECT_EQ(std::any_cast<std::string>(o.result()), "https://media.lumora.test/help/index.html"); }},
        {61, "matching", "POST", "/", Auth::Bearer, Body::Match, 200, nimbos,
         [](S& s, T t) { return s.matchImageWithDelegateTuple(t); },
         [&] { return std::any(LMDictionary{{"request", LMMatchRequest::requestWithJPEGData(matchJpeg)}, {"location", here}}); },
         [](const Outcome& o) {
             auto found = std::any_cast<std::vector<std::shared_ptr<LKNimbo>>>(o.result());
             // An ASSERT inside a lambda leaves only the lambda, not the test. It is needed here
             // because the lines below index the first element.
             ASSERT_FALSE(found.empty());
             // Without this, the comparison below could also succeed when both ids are missing.
             ASSERT_TRUE(found[0]->world()->uuid);
             EXPECT_EQ(found[0]->world()->uuid, found[0]->triggerId);
             EXPECT_EQ(found[0]->world()->type, kLKTriggerTypeVisual);
             EXPECT_TRUE(found[0]->world()->serialization);
         }},
        {63, "phone", "POST", "/phone/activeData", Auth::Bearer, Body::GzipForm, 200,
         typeid(std::shared_ptr<LMTriggersAndNimbos>), [](S& s, T t) { return s.getTriggersAndNimbosWithDelegateTuple(t); },
         [&] {
             // Claims to hold a nimbo with an outdated revision and a trigger id that the service
             // does not know. The answer must still bring nimbos and trigger documents, and must
             // list exactly the unknown trigger as deleted.
             auto held = LKNimbo::nimboWithNameAndId("held", "nimbo-00000");
             held->revisionId = "0-stale";
             auto gone = std::make_shared<LKTrigger>();
             gone->uuid = "nothing";
             gone->revisionId = "1-x";
             return std::any(LMDictionary{{"location", here}, {"distance", 10000.0}, {"limit", 20},
                                          {"getNimboDocs", true}, {"includeSupers", false},
                                          {"alreadyHadNimbos", std::vector<std::shared_ptr<LKNimbo>>{held}},
                                          {"alreadyHadTriggers", std::vector<std::shared_ptr<LKTrigger>>{gone}}});
         },
         [](const Outcome& o) {
             auto sync = std::any_cast<std::shared_ptr<LMTriggersAndNimbos>>(o.result());
             EXPECT_FALSE(sync->nimbos.empty());
             EXPECT_FALSE(sync->triggerDocs.empty());
             // The list is optional, so its presence is settled before it is dereferenced on the
             // next line.
             ASSERT_TRUE(sync->deletedTriggers);
             EXPECT_EQ(*sync->deletedTriggers, std::vector<std::string>{"nothing"});
         }},
        {57, "phone", "POST", "/user/upgrade", Auth::Bearer, Body::Form, 200, none,
         [&](S& s, T t) {
             // Swaps the stored token so that the upgrade is sent for the guest account. The row's
             // check puts the saved token back, which the import and logout rows after it depend
             // on.
             savedAccess = *LMCredentialStorage::accessToken();
             LMCredentialStorage::setAccessToken(guestToken);
             return s.upgradeUserWithUsernamePasswordEmailDelegateTuple(tabler + "-upgraded", "secret", "u@example.test", t);
         },
         [] { return std::any(); }, [&](const Outcome&) { LMCredentialStorage::setAccessToken(savedAccess); }},
        {58, "phone", "POST", "/user/importData", Auth::Bearer, Body::Form, 200, none,
         [&](S& s, T t) { return s.importDataWithTargetTokenServiceURLsDelegateTuple(bobToken, ClientTest::serviceURLs(), t); }},
        {2, "phone", "GET", "/user/logout", Auth::Bearer, Body::None, 200, none,
         [](S& s, T t) { return s.logoutUserWithDelegateTuple(t); }},
    };

    // A set, so that commands with several rows are counted once.
    std::set<int> covered;
    for (const Row& row : rows) {
        // Adds the command and path to every failure message inside the loop body; otherwise a
        // failure would not show which row it belongs to.
        SCOPED_TRACE("command " + std::to_string(row.command) + " " + row.path);
        // Paths such as /nimbo/get occur in several rows. An entry left over from an earlier row
        // could otherwise pass for a request that this row never sent.
        clearLog();
        // The user data is built first and the call started afterwards inside run(), so start may
        // rely on what userData has prepared.
        auto outcome = run([&](auto tuple) { return row.start(*m_service, tuple); }, row.userData());
        // A local copy of the log that has to outlive the pointer below, which points at one of
        // its elements.
        const auto requests = log();
        const LoggedRequest* sent = nullptr;
        // Other requests in the log are passed over. The loop does not stop at the first hit, so
        // with several matching requests the last one is checked.
        for (const auto& request : requests)
            if (request.host == row.host + ".lumora.test" && request.path == row.path)
                sent = &request;
        // This ends the whole test and not just the row, since the pointer is used below and later
        // rows build on the earlier ones.
        ASSERT_NE(sent, nullptr) << "not in the service's log";
        EXPECT_EQ(outcome.call->command(), row.command);
        EXPECT_EQ(sent->method, row.method);
        EXPECT_EQ(sent->status, row.status);
        // One side is wrapped in std::string so that the texts are compared and not two pointers.
        // The message shows only the first seven characters of the header, enough for "Bearer "
        // but not for the token.
        EXPECT_EQ(authName(authOf(*sent)), std::string(authName(row.auth))) << sent->header("Authorization").substr(0, 7);
        EXPECT_EQ(bodyName(bodyOf(*sent)), std::string(bodyName(row.body))) << sent->header("Content-Type");
        // An error also ends the test. This holds for the 404 row as well: a nimbo that is not
        // found must finish with neither an error nor a result.
        ASSERT_FALSE(outcome.error()) << outcome.error()->domain << " " << outcome.error()->code << " "
                                      << outcome.error()->userInfo.dump();
        if (row.result == typeid(void)) {
            EXPECT_FALSE(outcome.result().has_value()) << outcome.result().type().name();
        } else {
            EXPECT_EQ(std::type_index(outcome.result().type()), row.result) << outcome.result().type().name();
        }
        // The check runs when the presence of a result is as expected. For a row without a result
        // that means an empty one, which is how the upgrade row gets to restore the token.
        if (row.check && outcome.result().has_value() == (row.result != typeid(void)))
            row.check(outcome);
        covered.insert(row.command);
    }
    // Commands 1 to 66 each have at least one row. A new command needs a row and a higher number
    // here; dropping the only row of a command fails the test.
    EXPECT_EQ(covered.size(), 66u);
}

} // namespace
} // namespace lmhttptest
