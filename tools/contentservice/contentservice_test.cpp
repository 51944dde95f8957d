// The content service against a small client written here from the wire
// forms of the commands: form, multipart (with the ";"-less file part),
// GET query, the match POST and the gzip-compressed sync body.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/lumora/worldmodel/datasignature.h"
#include "tools/contentservice/contentservice.h"
#include "tools/contentservice/testclient.h"
#include "tools/modelbuilder/trainer.h"

namespace lumora::contentservice {
namespace {

using json = nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// One file to upload. In a multipart request all four members are sent; for Body::Match, send()
// takes the first file's data as the raw body and its type as the Content-Type, and the two names
// go nowhere.
struct FilePart {
    std::string name, filename, type, data;
};

// Percent-encodes the bytes outside letters, digits and "-_.~". With form set a blank becomes "+",
// otherwise "%20": "p w&d" gives "p+w%26d" in a form body and "p%20w%26d" in a query. The loop
// variable is unsigned because isalnum() is undefined for negative values, and so that a byte such
// as 0xC3 prints as "%C3" and not sign-extended.
std::string formEncode(const std::string& text, bool form) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out.push_back(static_cast<char>(c));
        else if (c == ' ' && form)
            out.push_back('+');
        else {
            // Room for the percent sign, two hex digits and the terminating zero.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// Joins the pairs in the order given and keeps repeated keys, which the subscription command
// needs: two addId fields become "addId=channel-00005&addId=channel-00006". An empty body marks
// the first pair, since a pair adds at least its "=".
std::string joinFields(const Fields& fields, bool form) {
    std::string body;
    for (const auto& [key, value] : fields) {
        if (!body.empty())
            body += "&";
        body += formEncode(key, form) + "=" + formEncode(value, form);
    }
    return body;
}

// The multipart body with boundary "imageboundary"; file parts name their
// parameters with one blank and no ";" between them.
std::string multipartBody(const Fields& fields, const std::vector<FilePart>& files) {
    // Names, values and file data go in as they are, without encoding, so none of them may contain
    // the boundary line. The boundary text must be the one that send() announces in the
    // Content-Type. The CRLF after a value belongs to the next boundary line and is not part of
    // the value.
    std::string body;
    for (const auto& [key, value] : fields)
        body += "--imageboundary\r\nContent-Disposition: form-data; name=\"" + key + "\"\r\n\r\n" + value + "\r\n";
    for (const auto& file : files)
        body += "--imageboundary\r\nContent-Disposition: form-data; name=\"" + file.name + "\" filename=\"" +
                file.filename + "\"\r\nContent-Type: " + file.type + "\r\n\r\n" + file.data + "\r\n";
    return body + "--imageboundary--\r\n";
}

// Compresses the whole text in one call, for the sync body. The result carries a gzip header and
// trailer, which is what "Content-Encoding: gzip" promises.
std::string gzip(const std::string& data) {
    z_stream stream{};
    // Window bits of 31 are 15, the largest window, plus 16, which tells zlib to write the gzip
    // wrapper in place of its own zlib one.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // Asked after deflateInit2 because the bound depends on the chosen wrapper and level. A buffer
    // of this size lets a single deflate() with Z_FINISH complete, so no loop is needed.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // The bound is an upper limit; the unused zero bytes behind the stream have to go, or they
    // would be sent as part of the body.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The value of an Authorization header for HTTP Basic. The receiver splits the decoded text at its
// first colon, so the id must not contain one, while the password may.
std::string basic(const std::string& id, const std::string& password) {
    return "Basic " + toBase64(id + ":" + password);
}

// Who a request claims to come from. Client sends the app's own id and password as Basic, as the
// oauth host expects; User sends a bearer token, Alice's unless send() is given another; None
// sends no Authorization header.
enum class Auth { None, Client, User };
// Where send() puts the fields. Query and Match write them into the URL, Form and GzipForm into an
// encoded body, Multipart into parts of their own, and None drops them, so a path that needs
// parameters must then carry them itself.
enum class Body { None, Query, Form, Multipart, Match, GzipForm };

// What came back from one send(). A status of 0 means that no HTTP answer arrived at all, for
// instance after a failed handshake or a timeout, so a comparison with an expected status fails
// plainly.
struct Reply {
    int status = 0;
    std::string body;
    httplib::Headers headers;
    // Parses without exceptions: a body that is not JSON gives a discarded value. On such a value
    // contains() is false, while value() and operator[] with a key throw. The text is parsed again
    // at each call, and the result is a temporary, so callers copy what they keep.
    json parsed() const { return json::parse(body, nullptr, false); }
};

// Gives each test a service of its own with seeded content and a signed-in user, Alice. GoogleTest
// builds a new fixture object per test, so revisions, tokens, pending faults and log entries of
// one test do not reach the next.
class ContentServiceTest : public ::testing::Test {
protected:
    // Built at first use and then shared by the whole test process. The service certificate and
    // the CA that clients pin have to come from the same instance, or the TLS check in send()
    // would fail.
    static platform::testing::TestPKI& pki() {
        static platform::testing::TestPKI instance;
        return instance;
    }

    void SetUp() override {
        ServiceOptions serviceOptions;
        // The log must be switched on here: a service with default options records nothing, and
        // lastLogged() would then have nothing to compare a request with. A thousand is well above
        // what one test sends.
        serviceOptions.requestLogLimit = 1000;
        service = std::make_unique<ContentService>(pki().serviceLeaf(), serviceOptions);
        SeedOptions options = testSeedOptions();
        // The cache directory is fixed at build time and shared with the daemon test, so models
        // trained once can be found again by later services with the same pictures and settings.
        options.cacheDirectory = LUMORA_CONTENT_SEED_CACHE;
        // Seeding comes before start(), so the content is in place when the first request can
        // arrive. The summary is kept for the test that checks how many triggers were made.
        summary = service->seed(options);
        ASSERT_TRUE(service->start());
        // Several tests depend on this password, among them those that sign in by password and
        // those that change it.
        userId = service->addUser("alice", "correct horse");
        // issueTokens() returns a pair, the access token first and the refresh token second;
        // std::tie writes both members at once.
        std::tie(accessToken, refreshToken) = service->issueTokens(userId);
    }

    // Sends one request over a new TLS connection and returns the answer, so two calls share
    // nothing but the state of the service. An empty token stands for Alice's access token when
    // auth is User and is ignored otherwise. Files matter for Multipart, and the first one for
    // Match.
    Reply send(const std::string& server, const std::string& method, const std::string& path, Auth auth,
               Body kind, const Fields& fields = {}, const std::vector<FilePart>& files = {},
               const std::string& token = "") {
        // The client connects under the full host name, such as phone.lumora.test, since the
        // certificate is checked against it. The Host header is written by hand without the port,
        // the form that the log checks later compare.
        auto client = verifiedClient(server + "." + service->options().domain, service->port(), pki().pinnedCA());
        // A read that takes longer than thirty seconds ends as a failed result, which becomes a
        // Reply with status 0.
        client->set_read_timeout(30, 0);
        httplib::Headers headers = {{"Host", server + "." + service->options().domain},
                                    {"X-Lumora-Capabilities", "77FFFDF3;5;4;1"},
                                    {"X-Lumora-InstallID", "0123456789abcdef0123456789abcdef"}};
        if (auth == Auth::Client)
            headers.emplace("Authorization", basic(service->options().clientId, service->options().clientPassword));
        else if (auth == Auth::User)
            headers.emplace("Authorization", "Bearer " + (token.empty() ? accessToken : token));
        // Paths without a leading slash resolve against a base URL without a path as with one.
        std::string target = path[0] == '/' ? path : "/" + path, body, type;
        switch (kind) {
        case Body::None:
            break;
        case Body::Query:
            // Some paths in the tables already contain a query, as
            // "/augmentation/getAugData?augId=..." does; then the fields are appended with "&" so
            // that the URL keeps a single "?".
            if (!fields.empty())
                target += (target.find('?') == std::string::npos ? "?" : "&") + joinFields(fields, false);
            break;
        case Body::Form:
            body = joinFields(fields, true);
            type = "application/x-www-form-urlencoded";
            break;
        case Body::GzipForm:
            // The Content-Type still names the form, since it describes the body after
            // decompression; the Content-Encoding header alone says that the bytes are gzip.
            body = gzip(joinFields(fields, true));
            type = "application/x-www-form-urlencoded";
            headers.emplace("Content-Encoding", "gzip");
            break;
        case Body::Multipart:
            body = multipartBody(fields, files);
            type = "multipart/form-data; boundary=imageboundary";
            break;
        case Body::Match:
            // The body is taken up by the picture, so the parameters travel in the query. With no
            // file the body is empty, which the service answers with 400; the test of the controls
            // uses that to see that its faults are used up.
            if (!fields.empty())
                target += "?" + joinFields(fields, false);
            body = files.empty() ? std::string() : files[0].data;
            type = files.empty() ? "application/octet-stream" : files[0].type;
            break;
        }
        // Body and type reach the service with a POST only. A POST without a type of its own is
        // sent as text/plain.
        httplib::Result result = method == "GET" ? client->Get(target, headers)
                                                 : client->Post(target, headers, body, type.empty() ? "text/plain" : type);
        Reply reply;
        // A failed transfer has no response to read: the Reply keeps status 0 and an empty body.
        if (result) {
            reply.status = result->status;
            reply.body = result->body;
            reply.headers = result->headers;
        }
        return reply;
    }

    // The newest entry is the request just answered, provided that the test sends its requests one
    // after another. An empty log yields a default entry, so the comparisons fail instead of
    // reading past the end.
    LoggedRequest lastLogged() {
        const auto log = service->requestLog();
        return log.empty() ? LoggedRequest() : log.back();
    }

    std::unique_ptr<ContentService> service;
    SeedSummary summary;
    // Alice's id and tokens as SetUp() received them. send() does not follow a refresh, so a test
    // that renews the access token passes the new one itself.
    std::string userId, accessToken, refreshToken;
};

// Returns the encoded bytes in a string because FilePart and the request bodies hold binary data
// that way. Uploads that must not look alike use different seeds.
std::string pngOf(unsigned width, unsigned height, uint32_t seed) {
    const auto picture = lumora::tools::makeTestPicture(width, height, seed);
    const auto bytes = encodePng(width, height, 1, picture.pixels);
    return std::string(bytes.begin(), bytes.end());
}

// A 640 x 480 frame that shows the picture tilted in perspective over a
// plain background.
lumora::tools::GreyPicture frameShowing(const lumora::tools::GreyPicture& picture) {
    using lumora::tools::PlaneHomography;
    // The steps apply from first to last. The middle of the picture moves to the origin, by (-80,
    // -60) for one of 160 x 120, so that tilt and scaling act about the centre; then (320, 240),
    // the middle of the frame, becomes the new centre. Scaling after the move to the frame would
    // push the picture off its place.
    const PlaneHomography h = PlaneHomography::translation(-0.5 * picture.width, -0.5 * picture.height)
                                  .then(PlaneHomography::tilt(0.35, 0.15, 2.0, picture.width))
                                  .then(PlaneHomography::scaling(2.0))
                                  .then(PlaneHomography::translation(320, 240));
    return lumora::tools::renderView(picture, h, 640, 480, 100);
}

// ---------------------------------------------------------------------------
// One row per command: the request as the client's request method builds it,
// and what the reply parser of the command reads from the answer.

struct CommandCase {
    // The number serves for the final coverage count, and a few numbers get special treatment in
    // the loop. Several rows may carry the same number to show different answers of one command.
    int command;
    std::string server, method, path;
    Auth auth;
    Body body;
    // A value such as "CHANNEL" or "NIMBOREV" is a placeholder, replaced as a whole just before
    // the row is sent, because the real id or revision does not exist when the table is built.
    Fields fields;
    std::vector<FilePart> files;
    int status;
    // May be null when the status says enough. It runs only after the status matched, so it can
    // rely on the kind of body that goes with that status.
    std::function<void(const Reply&)> check;
};

// A failed ASSERT leaves this helper but not the test that called it. Missing keys are reported
// one by one, so a single run shows the full difference; the dumps are cut short because a
// document can contain a whole model or picture.
void hasKeys(const json& value, std::initializer_list<const char*> keys) {
    ASSERT_TRUE(value.is_object()) << value.dump().substr(0, 200);
    for (const char* key : keys)
        EXPECT_TRUE(value.contains(key)) << "missing \"" << key << "\" in " << value.dump().substr(0, 300);
}

// Checks the common list form {"results": [...]}. With unwrapDoc the keys are looked for inside
// "doc" where an element has one, otherwise in the element itself. Pass nonEmpty = false where an
// empty list is a valid answer, as for owned channels before Alice has made one.
void resultsList(const Reply& reply, std::initializer_list<const char*> elementKeys, bool unwrapDoc = false,
                 bool nonEmpty = true) {
    const json body = reply.parsed();
    ASSERT_TRUE(body.contains("results")) << reply.body.substr(0, 200);
    ASSERT_TRUE(body["results"].is_array());
    if (nonEmpty) {
        // Without this an empty list would pass unnoticed, because the loop below would check
        // nothing.
        ASSERT_FALSE(body["results"].empty()) << reply.body.substr(0, 200);
    }
    for (const auto& element : body["results"])
        hasKeys(unwrapDoc && element.contains("doc") ? element["doc"] : element, elementKeys);
}

// Compares the first four bytes of the PNG signature. rfind() with position 0 can match at the
// start only, so it is a prefix test that does not search through the image.
bool isPng(const std::string& bytes) { return bytes.rfind("\x89PNG", 0) == 0; }

// Runs the table as one session of Alice's. Additions come before the edits, moves and removals
// that need their ids, the first password sign-in comes before the password change, and logout
// comes last, since it ends the session whose token the other rows use.
TEST_F(ContentServiceTest, EveryCommandAnswersAsTheTablesSay) {
    // Ids that the seed gives out: a kind and a five-digit number from zero. The first three
    // overlays are an image, a video and an animation, and the rows below depend on that order.
    const std::string channel = "channel-00000", nimbo = "nimbo-00000", trigger = "trigger-00000";
    const std::string image = "overlay-00000", video = "overlay-00001", animation = "overlay-00002";
    const std::string location = "51.500000";
    // The same picture that belongs to trigger-00000, so the match command has to find exactly
    // that trigger. It is sent as a JPEG of a tilted view, not as the picture itself.
    const auto picture = triggerPicture(0, 160, 120);
    const auto frameJpeg = encodeJpeg(frameShowing(picture), 70);
    const FilePart matchImage{"image", "image.jpeg", "image/jpeg", std::string(frameJpeg.begin(), frameJpeg.end())};
    const std::string png = pngOf(96, 72, 3);
    // The upgrade command is sent with the token of this guest, since Alice is already a
    // registered user. Bob's token below plays the source account for the import command.
    const auto guest = service->addUser("guest-one", "", true);
    const std::string guestToken = service->issueTokens(guest).first;
    const std::string sourceToken = service->issueTokens(service->addUser("bob", "pw")).first;

    // The rows run in order: later rows use what earlier ones created.
    std::string newChannel, newChannelRev, newOverlay, newTrigger, newLink, newNimbo;
    // The lambdas capture the strings above by reference and fill them while the loop runs. The
    // field values are copied now, when those strings are still empty, and that is why later rows
    // name placeholders instead of the variables.
    const std::vector<CommandCase> cases = {
        {51, "oauth", "GET", "/discovery", Auth::Client, Body::None, {}, {}, 200,
         [&](const Reply& r) {
             hasKeys(r.parsed(), {"phone", "oauth", "match", "api"});
             EXPECT_EQ(r.parsed()["phone"], "https://phone.lumora.test");
         }},
        {54, "oauth", "POST", "/guests", Auth::Client, Body::Form, {{"username", "visitor"}}, {}, 200,
         [](const Reply& r) {
             hasKeys(r.parsed(), {"id", "username"});
             // The guest made here signs in by name alone in a row further down. A registered user
             // who leaves out the password is refused, as the token test shows.
             EXPECT_EQ(r.parsed()["guest"], true);
         }},
        {53, "oauth", "POST", "/token", Auth::Client, Body::Form,
         {{"grant_type", "password"}, {"username", "alice"}, {"password", "correct horse"}}, {}, 200,
         [](const Reply& r) { hasKeys(r.parsed(), {"access_token", "refresh_token"}); }},
        {52, "oauth", "POST", "/token", Auth::Client, Body::Form,
         {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}}, {}, 200,
         [](const Reply& r) { hasKeys(r.parsed(), {"access_token", "refresh_token"}); }},
        {52, "oauth", "POST", "/token", Auth::Client, Body::Form, {{"grant_type", "password"}, {"username", "visitor"}},
         {}, 200, [](const Reply& r) { hasKeys(r.parsed(), {"access_token"}); }},
        {1, "phone", "POST", "/user/register", Auth::None, Body::Form,
         {{"username", "carol"}, {"name", "Carol C"}, {"password", "p w&d"}, {"email", "c@example.test"},
          {"latitude", location}, {"longitude", "-0.120000"}},
         {}, 200,
         [](const Reply& r) {
             hasKeys(r.parsed(), {"user"});
             EXPECT_EQ(r.parsed()["user"]["username"], "carol");
             EXPECT_EQ(r.parsed()["user"]["name"], "Carol C");
         }},
        {55, "phone", "POST", "/user/me", Auth::User, Body::Form, {}, {}, 200,
         [](const Reply& r) { EXPECT_EQ(r.parsed()["username"], "alice"); }},
        {56, "phone", "POST", "/user/me", Auth::User, Body::Form, {}, {}, 200,
         [](const Reply& r) { hasKeys(r.parsed(), {"id", "rev", "username", "guest"}); }},
        {3, "phone", "POST", "/user/rename", Auth::User, Body::Form, {{"name", "Alice A"}}, {}, 200, nullptr},
        {4, "phone", "POST", "/user/edit", Auth::User, Body::Form, {{"email", "alice@example.test"}}, {}, 200,
         [](const Reply& r) { EXPECT_EQ(r.parsed()["email"], "alice@example.test"); }},
        {5, "phone", "POST", "/user/changePassword", Auth::User, Body::Form,
         {{"oldPassword", "correct horse"}, {"newPassword", "battery staple"}}, {}, 200, nullptr},
        {59, "phone", "GET", "owner/get", Auth::User, Body::Query, {{"id", "user-seed"}}, {}, 200,
         [](const Reply& r) { EXPECT_EQ(r.parsed()["name"], "lumora"); }},
        {11, "phone", "GET", "/channels/listOwned", Auth::User, Body::Query, {{"limit", "100"}}, {}, 200,
         [](const Reply& r) { resultsList(r, {"id"}, false, false); }},
        {12, "phone", "POST", "/channels/listSubscribed", Auth::User, Body::Form, {{"limit", "100"}}, {}, 200,
         [](const Reply& r) { resultsList(r, {"id", "rev", "name", "privacy"}); }},
        {13, "phone", "GET", "channels/listRecommended", Auth::User, Body::Query, {}, {}, 200,
         [](const Reply& r) { resultsList(r, {"id", "rankRecommended"}); }},
        {14, "phone", "GET", "channels/listSuper", Auth::User, Body::Query,
         {{"latitude", location}, {"longitude", "-0.120000"}, {"limit", "10"}, {"skip", "0"}}, {}, 200,
         [](const Reply& r) { resultsList(r, {"id", "name"}, false, false); }},
        {15, "phone", "GET", "/channels/get", Auth::User, Body::Query, {{"id", channel}}, {}, 200,
         [&](const Reply& r) {
             hasKeys(r.parsed(), {"id", "rev", "name", "username", "ownerId", "numLinks", "privacy"});
             EXPECT_EQ(r.parsed()["id"], channel);
         }},
        {16, "phone", "GET", "/channels/getThumbnail", Auth::User, Body::Query, {{"id", channel}}, {}, 200,
         [](const Reply& r) { EXPECT_TRUE(isPng(r.body)); }},
        {17, "phone", "POST", "search/channels", Auth::User, Body::Form,
         {{"searchText", "Channel 1"}, {"includeImages", "true"}}, {}, 200,
         [](const Reply& r) {
             // Channel search answers with a bare array and not with the "results" object of the
             // other lists, so resultsList() does not fit here.
             ASSERT_TRUE(r.parsed().is_array());
             ASSERT_FALSE(r.parsed().empty());
             hasKeys(r.parsed()[0], {"id", "name", "imageData"});
         }},
        {18, "phone", "POST", "/channels/subscriptions", Auth::User, Body::Form,
         {{"addId", "channel-00005"}, {"addId", "channel-00006"}, {"removeId", "channel-00001"},
          {"reason", "browse"}, {"reason", "search"}},
         {}, 200, nullptr},
        {19, "phone", "POST", "/channels/add", Auth::User, Body::Multipart,
         {{"caption", "Holiday"}, {"privacy", "private"}, {"description", "Trips"}},
         {{"image", "newchannel.png", "image/png", png}}, 200,
         [&](const Reply& r) {
             hasKeys(r.parsed(), {"id", "rev"});
             newChannel = r.parsed()["id"];
             // The privacy change further down sends this revision as it was read here. Unlike the
             // revisions of nimbos and overlays it is not fetched again before use.
             newChannelRev = r.parsed()["rev"];
         }},
        {19, "phone", "POST", "/channels/add", Auth::User, Body::Form, {{"caption", " \t "}, {"privacy", "public"}}, {},
         400, [](const Reply& r) { EXPECT_EQ(r.parsed()["error"], "invalid_caption"); }},
        {32, "phone", "POST", "/channels/rate", Auth::User, Body::Form, {{"channelId", channel}, {"rating", "4.5"}}, {},
         200, nullptr},
        {33, "phone", "POST", "/channels/like", Auth::User, Body::Form, {{"channelId", channel}}, {}, 200, nullptr},
        {34, "phone", "GET", "/channels/getRating", Auth::User, Body::Query, {{"id", channel}}, {}, 200,
         [](const Reply& r) {
             // These values come from the two rows just above: Alice likes the channel, so liked
             // is true. The expected score is 1, not the 4.5 that she sent as a rating.
             EXPECT_EQ(r.parsed()["score"], 1);
             EXPECT_EQ(r.parsed()["liked"], true);
         }},
        {21, "phone", "GET", "channels/shareLink", Auth::User, Body::Query, {{"id", channel}}, {}, 200,
         [](const Reply& r) { hasKeys(r.parsed(), {"shareLink"}); }},
        {6, "phone", "POST", "/augmentation/search", Auth::User, Body::Form,
         {{"includeImages", "true"}, {"searchText", "image"}, {"augType", "image"}, {"limit", "5"}, {"skip", "1"}}, {},
         200, [](const Reply& r) {
             resultsList(r, {"id", "rev", "augType", "imageData"}, true);
             // The helper has checked the form of the list; this checks that the augType filter
             // was applied, at least for the first hit.
             EXPECT_EQ(r.parsed()["results"][0]["doc"]["augType"], "image");
         }},
        {9, "phone", "POST", "/augmentation/add", Auth::User, Body::Multipart,
         {{"name", "My picture"}, {"rotation", "90"}, {"crop", "0.000000,0.000000,96.000000,72.000000"}},
         {{"augData", "augData", "image/png", png}}, 200,
         [&](const Reply& r) {
             hasKeys(r.parsed(), {"id", "rev", "augType"});
             // The request names no augType, so the service has to derive it from the uploaded
             // image/png part. The rotation was sent as the text "90" and has to come back as a
             // number.
             EXPECT_EQ(r.parsed()["augType"], "image");
             EXPECT_EQ(r.parsed()["rotation"], 90);
             newOverlay = r.parsed()["id"];
         }},
        {37, "phone", "POST", "/augmentation/addPlaceholder", Auth::User, Body::Form,
         {{"name", "Soon"}, {"augType", "video"}, {"rotation", "0"}}, {}, 200,
         [](const Reply& r) {
             // A placeholder is added without a file, so here the type is taken from the request
             // and not from any data.
             EXPECT_EQ(r.parsed()["placeholder"], true);
             EXPECT_EQ(r.parsed()["augType"], "video");
         }},
        {7, "phone", "POST", "/augmentation/listOwned", Auth::User, Body::Form,
         {{"includeDocs", "true"}, {"includeImages", "true"}, {"limit", "10"}}, {}, 200,
         [](const Reply& r) { resultsList(r, {"id", "augType"}, true); }},
        {8, "phone", "POST", "/augmentation/counts", Auth::User, Body::Form, {}, {}, 200,
         [](const Reply& r) {
             // One picture from the upload and one video from the placeholder, both added by the
             // rows above. A new row that adds an overlay for Alice before this one changes these
             // counts.
             EXPECT_EQ(r.parsed()["image"], 1);
             EXPECT_EQ(r.parsed()["video"], 1);
         }},
        {62, "phone", "GET", "/augmentation/get", Auth::User, Body::Query, {{"id", image}}, {}, 200,
         [&](const Reply& r) { EXPECT_EQ(r.parsed()["id"], image); }},
        {24, "phone", "GET", "/augmentation/getAugData?augId=" + image, Auth::User, Body::None, {}, {}, 200,
         [](const Reply& r) { EXPECT_TRUE(isPng(r.body)); }},
        // No video file was seeded: an animation's archive still holds its colour and alpha members (stand-ins).
        {24, "phone", "GET", "/videos/" + animation + "-0/animation.tar", Auth::User, Body::None, {}, {}, 200,
         [](const Reply& r) {
             // A tar archive opens with a header block of 512 bytes: the member's name stands at
             // its start and the magic "ustar" at offset 257. More than 512 bytes therefore means
             // that something follows the first header.
             ASSERT_GT(r.body.size(), 512u);
             EXPECT_EQ(r.body.substr(257, 5), "ustar");
             EXPECT_EQ(r.body.substr(0, 7), "rgb.mp4");
         }},
        // No video file was seeded: its download is refused, not faked.
        {24, "phone", "GET", "/videos/" + video + "-0/video_ep_128k.mp4", Auth::User, Body::None, {}, {}, 404, nullptr},
        {64, "phone", "GET", "/world/get", Auth::User, Body::Query, {{"id", trigger}}, {}, 200,
         [](const Reply& r) { hasKeys(r.parsed(), {"id", "rev", "type", "status", "modeldata", "signature", "heading"}); }},
        {38, "phone", "GET", "world/getThumbnail", Auth::User, Body::Query, {{"id", trigger}}, {}, 200,
         [](const Reply& r) { EXPECT_TRUE(isPng(r.body)); }},
        {39, "phone", "GET", "/world/getTrainingImage", Auth::User, Body::Query,
         {{"worldId", trigger}, {"watermark", "false"}}, {}, 200, [](const Reply& r) { EXPECT_TRUE(isPng(r.body)); }},
        {25, "phone", "POST", "/world/add", Auth::User, Body::Multipart,
         {{"watermark", "false"}, {"name", "Poster"}, {"latitude", location}, {"longitude", "-0.120000"},
          {"heading", "12.500000"}, {"pitch", "3.000000"},
          {"coordinates", R"({"topLeft":[0,0,0],"topRight":[1,0,0],"bottomRight":[1,1,0],"bottomLeft":[0,1,0]})"}},
         {{"image", "image.png", "image/png", pngOf(160, 120, 77)},
          {"trainingData", "trainingData.txt", "text/plain", "AAAA"},
          {"mask", "mask.svg", "image/svg+xml", "<svg/>"}},
         200, [&](const Reply& r) {
             hasKeys(r.parsed(), {"id"});
             newTrigger = r.parsed()["id"];
         }},
        {40, "phone", "POST", "world/listOwned", Auth::User, Body::Form,
         {{"includeDocs", "true"}, {"includeImages", "true"}}, {}, 200,
         [](const Reply& r) { resultsList(r, {"id", "rev", "type"}, true); }},
        {22, "phone", "POST", "/nimbo/add", Auth::User, Body::Form,
         {{"augId", image}, {"name", "Here"}, {"worldId", trigger},
          {"anchorPoints", "(-1.000000,-1.000000,0.000000) (1.000000,-1.000000,0.000000) (-1.000000,1.000000,0.000000)"},
          {"channelId", "CHANNEL"}, {"text", "A note"}, {"privacy", "private"}, {"latitude", location},
          {"longitude", "-0.120000"}},
         {}, 200, [&](const Reply& r) {
             hasKeys(r.parsed(), {"_id", "nimboId"});
             // The reply carries two ids. "_id" is the link, used to share the nimbo and later to
             // remove it; "nimboId" is the nimbo, used to edit and move it.
             newLink = r.parsed()["_id"];
             newNimbo = r.parsed()["nimboId"];
         }},
        {23, "phone", "POST", "/nimbo/share", Auth::User, Body::Form, {{"id", "LINK"}}, {}, 200,
         [](const Reply& r) { ASSERT_TRUE(r.parsed()["channel"].contains("_id")); }},
        {42, "phone", "GET", "nimbo/get", Auth::User, Body::Query, {{"id", nimbo}}, {}, 200,
         [&](const Reply& r) {
             hasKeys(r.parsed(), {"id", "rev", "triggerId", "channelId", "channelName", "latitude", "longitude", "links"});
             // A nimbo lists its overlays through links, and each link holds the overlay id with
             // its anchor points. Here the first link is checked.
             hasKeys(r.parsed()["links"][0], {"id", "overlayId", "anchorPoints", "augType"});
         }},
        {42, "phone", "GET", "nimbo/get", Auth::User, Body::Query, {{"id", "nimbo-gone"}}, {}, 404,
         [](const Reply& r) { EXPECT_EQ(r.parsed()["error_description"], "deleted"); }},
        {43, "phone", "POST", "/nimbo/byChannel", Auth::User, Body::Form, {{"channelId", channel}, {"includeDocs", "false"}},
         {}, 200, [](const Reply& r) { resultsList(r, {"id", "rev", "triggerId"}); }},
        {44, "phone", "POST", "/nimbo/byChannel", Auth::User, Body::Form, {{"channelId", channel}, {"limit", "3"}}, {},
         200, [](const Reply& r) { EXPECT_EQ(r.parsed()["results"].size(), 3u); }},
        {45, "phone", "POST", "/nimbo/byChannel", Auth::User, Body::Form, {{"channelId", "channel-00004"}}, {}, 200,
         [](const Reply& r) { resultsList(r, {"id", "links"}); }},
        {65, "phone", "POST", "/nimbo/byOverlay", Auth::User, Body::Form, {{"augId", image}}, {}, 200,
         [](const Reply& r) { resultsList(r, {"id", "links"}); }},
        {35, "phone", "POST", "/nimbo/like", Auth::User, Body::Form, {{"id", nimbo}}, {}, 200, nullptr},
        {36, "phone", "GET", "/nimbo/getRating", Auth::User, Body::Query, {{"id", nimbo}}, {}, 200,
         [](const Reply& r) { EXPECT_EQ(r.parsed()["liked"], true); }},
        {41, "phone", "POST", "/happenings/nearby", Auth::User, Body::Form,
         {{"limit", "5"}, {"includeImages", "false"}, {"latitude", location}, {"longitude", "-0.120000"},
          {"distance", "1.000000"}, {"latLongRatio", "1.000000"}},
         {}, 200, [](const Reply& r) { resultsList(r, {"id", "triggerId"}); }},
        {27, "phone", "POST", "/nimbo/getFailed", Auth::User, Body::Form, {}, {}, 200,
         [](const Reply& r) { EXPECT_TRUE(r.parsed().is_array()); }},
        {47, "phone", "POST", "/phone/addScreenshot", Auth::User, Body::Multipart,
         {{"triggerEventId", "e1"}, {"triggerEventId", "e2"}, {"nimboId", nimbo}}, {{"data", "data", "image/png", png}},
         200, [](const Reply& r) { hasKeys(r.parsed(), {"url"}); }},
        {48, "phone", "POST", "/search/global", Auth::User, Body::Form,
         {{"searchText", "1"}, {"type", "all"}, {"limit", "0"}, {"skip", "0"}, {"includeDocs", "true"},
          {"includeImages", "true"}},
         {}, 200, [](const Reply& r) {
             // Copied out, since parsed() returns a temporary: a loop running directly over a part
             // of it would outlive the object it refers to.
             const json results = r.parsed()["results"];
             bool sawNimbo = false, sawChannel = false;
             for (const auto& element : results) {
                 // The search covers mixed kinds and "1" has to hit at least one nimbo and one
                 // channel. The row sends a limit of 0 and still expects hits, so zero must not be
                 // taken as "return nothing".
                 sawNimbo |= element["type"] == "nimbo";
                 sawChannel |= element["type"] == "channel";
                 EXPECT_TRUE(element.contains("doc"));
             }
             EXPECT_TRUE(sawNimbo && sawChannel);
         }},
        {20, "phone", "POST", "/channels/changePrivacy", Auth::User, Body::Form,
         {{"channelId", "CHANNEL"}, {"channelRev", "CHANNELREV"}, {"privacy", "public"}}, {}, 200,
         [](const Reply& r) {
             EXPECT_EQ(r.parsed()["ok"], true);
             hasKeys(r.parsed(), {"id", "rev"});
         }},
        {49, "phone", "POST", "/nimbo/edit", Auth::User, Body::Form,
         {{"nimboId", "NIMBO"}, {"nimboRev", "NIMBOREV"}, {"augId", "OVERLAY"}}, {}, 200, nullptr},
        {50, "phone", "POST", "/nimbo/move", Auth::User, Body::Form,
         {{"id", "NIMBO"}, {"rev", "NIMBOREV"}, {"to", "CHANNEL"}}, {}, 200,
         [](const Reply& r) { hasKeys(r.parsed(), {"ok", "id", "rev"}); }},
        {31, "phone", "POST", "/augmentation/edit", Auth::User, Body::Multipart,
         {{"_id", "OVERLAY"}, {"_rev", "OVERLAYREV"}, {"name", "Renamed"}}, {{"augData", "augData", "image/png", png}},
         200, nullptr},
        {26, "phone", "POST", "/nimbo/remove", Auth::User, Body::Form, {{"linkId", "LINK"}, {"linkRev", "LINKREV"}}, {},
         200, nullptr},
        {66, "phone", "POST", "/augmentation/remove", Auth::User, Body::Form, {{"id", "OVERLAY"}}, {}, 200, nullptr},
        {10, "phone", "POST", "channels/remove", Auth::User, Body::Form, {{"id", "CHANNEL"}}, {}, 200, nullptr},
        {28, "phone", "POST", "/phone/getSplashInfo", Auth::None, Body::Form, {}, {}, 200,
         [](const Reply& r) { hasKeys(r.parsed(), {"id"}); }},
        {29, "phone", "POST", "/phone/getSplash", Auth::None, Body::Form, {{"id", "splash-1"}, {"size", "320x480"}}, {},
         200, [](const Reply& r) { EXPECT_TRUE(isPng(r.body)); }},
        {30, "phone", "POST", "/phone/saveUsageEvents", Auth::None, Body::Form,
         {{"data", R"([{"timestamp":"1765756800","eventType":1004,"eventData":{"nimboId":"n"}}])"}}, {}, 200, nullptr},
        {46, "phone", "POST", "/phone/saveErrorEvents", Auth::User, Body::Form,
         {{"data", R"([{"timestamp":"1765756800","eventType":10019}])"}}, {}, 200, nullptr},
        {60, "phone", "GET", "/phone/help", Auth::User, Body::None, {}, {}, 302,
         [](const Reply& r) {
             // The row wants the 302 itself, so the client must not follow the redirect. Asserting
             // that the header is there protects the find() below from the end iterator.
             ASSERT_TRUE(r.headers.count("Location"));
             EXPECT_EQ(r.headers.find("Location")->second, "https://media.lumora.test/help/index.html");
         }},
        {61, "matching", "POST", "/", Auth::User, Body::Match,
         {{"includeModelData", "true"}, {"includeDocs", "true"}, {"latitude", location}, {"longitude", "-0.120000"}},
         {matchImage}, 200, [&](const Reply& r) {
             const json body = r.parsed();
             resultsList(r, {"id", "triggerId", "links"});
             // The frame shows the picture of trigger-00000, so the first hit must be that
             // trigger. The request asked for model data and documents, so both come beside the
             // results, wrapped in "doc".
             EXPECT_EQ(body["results"][0]["triggerId"], trigger);
             ASSERT_FALSE(body["modelData"].empty());
             hasKeys(body["modelData"][0]["doc"], {"id", "modeldata", "signature"});
             ASSERT_FALSE(body["overlays"].empty());
             hasKeys(body["overlays"][0]["doc"], {"id", "rev", "augType"});
         }},
        {63, "phone", "POST", "/phone/activeData", Auth::User, Body::GzipForm,
         {{"includeModelData", "true"}, {"includeDocs", "true"}, {"includeOverlays", "true"},
          {"includeThumbnails", "true"}, {"limit", "20"}, {"includeSupers", "false"}, {"latitude", location},
          {"longitude", "-0.120000"}, {"distance", "0.100000"}, {"a_" + nimbo, "0-stale"}, {"t_nothing", "1-x"}},
         {}, 200, [&](const Reply& r) {
             const json body = r.parsed();
             hasKeys(body, {"triggers", "nimbos", "overlays", "thumbnails", "modelData", "deleted", "inactive"});
             EXPECT_FALSE(body["nimbos"].empty());
             // Held items are sent as prefixed keys, "a_" for a nimbo and "t_" for a trigger.
             // "t_nothing" names a trigger that does not exist, so it comes back as deleted,
             // without its prefix. The nimbo is held under an outdated revision.
             EXPECT_EQ(body["deleted"]["triggers"], json::array({"nothing"}));
             hasKeys(body["thumbnails"][0], {"id", "data"});
         }},
        {57, "phone", "POST", "user/upgrade", Auth::User, Body::Form,
         {{"username", "upgraded"}, {"password", "secret"}, {"email", "u@example.test"}}, {}, 200, nullptr},
        {58, "phone", "POST", "user/importData", Auth::User, Body::Form, {{"sourceToken", sourceToken}}, {}, 200, nullptr},
        {2, "phone", "GET", "/user/logout", Auth::User, Body::None, {}, {}, 200, nullptr},
    };

    // A set, because commands such as 19, 24, 42 and 52 have more than one row and must count
    // once.
    std::set<int> covered;
    // Each row is copied, since its placeholders are overwritten and the table is const.
    for (CommandCase row : cases) {
        SCOPED_TRACE("command " + std::to_string(row.command) + " " + row.path);
        // Ids made by earlier rows.
        for (auto& field : row.fields) {
            if (field.second == "CHANNEL") field.second = newChannel;
            if (field.second == "CHANNELREV") field.second = newChannelRev;
            if (field.second == "OVERLAY") field.second = newOverlay;
            if (field.second == "LINK") field.second = newLink;
            if (field.second == "NIMBO") field.second = newNimbo;
        }
        // Commands 49 and 50 need the nimbo's revision, 26 that of its link and 31 that of the
        // overlay. They are fetched right before the request because an earlier row, such as the
        // edit ahead of the move, may have changed them. These extra requests are logged too, but
        // ahead of the row's own, so lastLogged() still finds the right one.
        if (row.command == 49 || row.command == 50 || row.command == 26 || row.command == 31) {
            // The revisions the client holds: read back as the client would.
            const Reply current = send("phone", "GET", "nimbo/get", Auth::User, Body::Query, {{"id", newNimbo}});
            const Reply overlay = send("phone", "GET", "/augmentation/get", Auth::User, Body::Query, {{"id", newOverlay}});
            for (auto& field : row.fields) {
                // A missing "rev" gives an empty text rather than an exception, and the row then
                // fails by its status.
                if (field.second == "NIMBOREV") field.second = current.parsed().value("rev", "");
                if (field.second == "LINKREV") field.second = current.parsed()["links"][0].value("rev", "");
                if (field.second == "OVERLAYREV") field.second = overlay.parsed().value("rev", "");
            }
        }
        // Upgrading turns a guest into a registered user, so this one command is sent as the guest
        // and not as Alice.
        const std::string token = row.command == 57 ? guestToken : "";
        const Reply reply = send(row.server, row.method, row.path, row.auth, row.body, row.fields, row.files, token);
        EXPECT_EQ(reply.status, row.status) << reply.body.substr(0, 300);
        // After an unexpected status the body is an error document; skipping the check leaves one
        // clear failure instead of several that follow from it.
        if (row.check && reply.status == row.status)
            row.check(reply);

        // The request as the service decoded it.
        const LoggedRequest logged = lastLogged();
        // The log stores the path without its query and with a leading slash.
        // "/augmentation/getAugData?augId=overlay-00000" is therefore compared as
        // "/augmentation/getAugData", and "nimbo/get" as "/nimbo/get".
        std::string path = row.path.substr(0, row.path.find('?'));
        if (path[0] != '/')
            path = "/" + path;
        EXPECT_EQ(logged.host, row.server + ".lumora.test");
        EXPECT_EQ(logged.method, row.method);
        EXPECT_EQ(logged.path, path);
        // Secrets stand masked in the log.
        static const std::set<std::string> secrets = {"password", "oldPassword", "newPassword", "refresh_token",
                                                      "sourceToken"};
        // A key may occur more than once, so the value has to be among those logged under it. The
        // log holds decoded text, so a name sent as "Carol+C" must be found as "Carol C"; for
        // secret keys the masked form is expected.
        for (const auto& [key, value] : row.fields)
            EXPECT_THAT(logged.fieldValues(key), ::testing::Contains(secrets.count(key) ? maskedSecret(value) : value))
                << key;
        for (const auto& file : row.files) {
            // A match request has no parts: its picture is the whole body and is compared byte for
            // byte.
            if (row.body == Body::Match) {
                EXPECT_EQ(logged.body, file.data);
                continue;
            }
            // The order of the parts is left open, but name, filename, type and content must agree
            // within one and the same part.
            bool found = false;
            for (const auto& part : logged.files)
                found |= part.name == file.name && part.filename == file.filename && part.contentType == file.type &&
                         part.content == file.data;
            EXPECT_TRUE(found) << file.name;
        }
        covered.insert(row.command);
    }
    // The number of different commands in the table. A new command needs a row of its own and a
    // higher number here.
    EXPECT_EQ(covered.size(), 66u);
}

// ---------------------------------------------------------------------------

TEST_F(ContentServiceTest, TokenEndpointRefusesWhatItShould) {
    // One refused sign-in: the credentials and fields sent, and the status and error code that
    // must come back.
    struct Case {
        const char* name;
        Auth auth;
        Fields fields;
        int status;
        const char* error;
    };
    // A missing client identity gives 401, a request that cannot be granted 400. The first row
    // also lacks Alice's password and still expects 401, so the client has to be checked before
    // the grant. An unknown user and a wrong password give the same code, which does not tell a
    // caller whether a name exists.
    const std::vector<Case> cases = {
        {"no client credentials", Auth::None, {{"grant_type", "password"}, {"username", "alice"}}, 401, "invalid_client"},
        {"no grant type", Auth::Client, {{"username", "alice"}}, 400, "invalid_request"},
        {"unknown grant type", Auth::Client, {{"grant_type", "client_credentials"}}, 400, "unsupported_grant_type"},
        {"wrong password", Auth::Client, {{"grant_type", "password"}, {"username", "alice"}, {"password", "nope"}}, 400,
         "invalid_grant"},
        {"registered user without password", Auth::Client, {{"grant_type", "password"}, {"username", "alice"}}, 400,
         "invalid_grant"},
        {"unknown user", Auth::Client, {{"grant_type", "password"}, {"username", "zed"}, {"password", "x"}}, 400,
         "invalid_grant"},
        {"unknown refresh token", Auth::Client, {{"grant_type", "refresh_token"}, {"refresh_token", "00"}}, 400,
         "invalid_grant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = send("oauth", "POST", "/token", c.auth, Body::Form, c.fields);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.parsed().value("error", ""), c.error);
        // The text is free, but there has to be one.
        EXPECT_FALSE(reply.parsed().value("error_description", "").empty());
    }

    // A client password that differs only in its last character is refused too.
    auto client = verifiedClient("oauth.lumora.test", service->port(), pki().pinnedCA());
    std::string wrong = service->options().clientPassword;
    // An "a" becomes "b" and anything else becomes "a", so the result is sure to differ while its
    // length stays the same.
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    // Sent by hand because send() puts in the service's real client password.
    auto result = client->Get("/discovery", {{"Host", "oauth.lumora.test"},
                                            {"Authorization", basic(service->options().clientId, wrong)}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 401);
}

// Follows one session through expiry, a refused and a granted refresh, and logout. The order
// matters, as each step uses the state that the one before has left.
TEST_F(ContentServiceTest, ExpiredTokensAndRefusedRefreshes) {
    // Shows that the token works first, so that the 401 below can be put down to the expiry.
    EXPECT_EQ(send("phone", "POST", "/user/me", Auth::User, Body::Form).status, 200);
    // Ends the access tokens but not the refresh token, which the renewal below still uses with
    // success.
    service->expireTokens();
    const Reply expired = send("phone", "POST", "/user/me", Auth::User, Body::Form);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.parsed()["error"], "invalid_token");

    // Refuses just the next refresh. The second request sends the same fields and succeeds, so a
    // refusal must not use up or revoke the refresh token.
    service->refuseRefresh(1);
    const Fields refresh = {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}};
    EXPECT_EQ(send("oauth", "POST", "/token", Auth::Client, Body::Form, refresh).status, 400);
    const Reply renewed = send("oauth", "POST", "/token", Auth::Client, Body::Form, refresh);
    ASSERT_EQ(renewed.status, 200);
    const std::string fresh = renewed.parsed()["access_token"];
    EXPECT_EQ(fresh.size(), 64u); // 256 random bits
    // The renewed token is passed explicitly, since the fixture still holds the expired one.
    EXPECT_EQ(send("phone", "POST", "/user/me", Auth::User, Body::Form, {}, {}, fresh).status, 200);

    // Logging out ends the session: its access and refresh tokens stop working.
    EXPECT_EQ(send("phone", "GET", "/user/logout", Auth::User, Body::None, {}, {}, fresh).status, 200);
    EXPECT_EQ(send("phone", "POST", "/user/me", Auth::User, Body::Form, {}, {}, fresh).status, 401);
    // This refresh token was issued in SetUp(), before the renewal, and it dies along with the
    // session that the renewed access token belongs to.
    EXPECT_EQ(send("oauth", "POST", "/token", Auth::Client, Body::Form, refresh).status, 400);
    EXPECT_EQ(send("phone", "GET", "/user/logout", Auth::User, Body::None, {}, {}, fresh).status, 401);
}

// The faults are set by path and, apart from the discovery reply, the tests below see each one
// used up by the request that meets it; that is why a normal answer is asked for after most of
// them.
TEST_F(ContentServiceTest, TestControlsChangeTheAnswers) {
    // 503, with and without Retry-After.
    service->answer503("/", 30);
    service->answer503("/", -1);
    Reply busy = send("matching", "POST", "/", Auth::User, Body::Match);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.headers.find("Retry-After")->second, "30");
    busy = send("matching", "POST", "/", Auth::User, Body::Match);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.headers.count("Retry-After"), 0u);
    EXPECT_EQ(send("matching", "POST", "/", Auth::User, Body::Match).status, 400); // back to normal: no image

    // A redirect, once.
    service->redirect("/user/me", 307, "https://phone.lumora.test/user/me");
    Reply moved = send("phone", "POST", "/user/me", Auth::User, Body::Form);
    EXPECT_EQ(moved.status, 307);
    EXPECT_EQ(moved.headers.find("Location")->second, "https://phone.lumora.test/user/me");
    EXPECT_EQ(send("phone", "POST", "/user/me", Auth::User, Body::Form).status, 200);

    // A bad discovery reply.
    service->setDiscoveryReply(json{{"phone", "http://phone.lumora.test"}, {"oauth", "https://oauth.evil.test"}});
    EXPECT_EQ(send("oauth", "GET", "/discovery", Auth::Client, Body::None).parsed()["phone"], "http://phone.lumora.test");

    // A reply cut short: all of it announced, less of it sent.
    service->cutReplyAfter("/world/get", 1000);
    // A client used directly, so that the failed transfer itself can be tested; send() would turn
    // it into a Reply with status 0. The same client asks again afterwards, which shows that only
    // one reply was cut.
    auto client = verifiedClient("phone.lumora.test", service->port(), pki().pinnedCA());
    const httplib::Headers headers = {{"Host", "phone.lumora.test"}, {"Authorization", "Bearer " + accessToken}};
    auto cut = client->Get("/world/get?id=trigger-00000", headers);
    // The announced length was not reached before the connection ended, so the client must report
    // an error and not hand over the part it has.
    EXPECT_FALSE(cut) << "a cut reply must not arrive whole";
    auto whole = client->Get("/world/get?id=trigger-00000", headers);
    ASSERT_TRUE(whole);
    EXPECT_GT(whole->body.size(), 1000u);

    // Stalls and slow uploads delay the answer but lose nothing.
    service->stall("/user/me", 200);
    service->readUploadsSlowly(200);
    const Reply slow = send("phone", "POST", "/user/edit", Auth::User, Body::Form, {{"email", "slow@example.test"}});
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.parsed()["email"], "slow@example.test");
    EXPECT_EQ(send("phone", "POST", "/user/me", Auth::User, Body::Form).status, 200);
}

TEST_F(ContentServiceTest, SyncLeavesOutHeldRevisionsAndNamesGoneOnes) {
    // Five nimbos at most, around one place, and no model data. The later requests are built from
    // these fields, so their answers differ only by what is added or changed.
    const Fields base = {{"includeModelData", "false"}, {"includeDocs", "true"}, {"includeOverlays", "true"},
                         {"includeThumbnails", "true"}, {"limit", "5"}, {"includeSupers", "false"},
                         {"latitude", "51.500000"}, {"longitude", "-0.120000"}, {"distance", "0.100000"}};
    const json first = send("phone", "POST", "/phone/activeData", Auth::User, Body::GzipForm, base).parsed();
    // Exactly the limit. The test needs at least ten seeded nimbos in the box, five for this
    // answer and five more for the next.
    ASSERT_EQ(first["nimbos"].size(), 5u);
    // Nearest first.
    double previous = -1;
    for (const auto& nimbo : first["nimbos"]) {
        const double dLat = nimbo["latitude"].get<double>() - 51.5;
        // A degree of longitude is shorter than one of latitude by the cosine of the latitude,
        // about 0.62 at 51.5 degrees, so 0.01 degrees of longitude counts like 0.0062 of latitude.
        // Adding 0.12 subtracts the request's longitude of -0.12. Squares are enough for
        // comparing, so no root is taken.
        const double dLon = (nimbo["longitude"].get<double>() + 0.12) * std::cos(51.5 * M_PI / 180);
        EXPECT_GE(dLat * dLat + dLon * dLon, previous);
        // After the loop this holds the distance of the fifth nimbo, which the check of the second
        // answer builds on.
        previous = dLat * dLat + dLon * dLon;
    }
    EXPECT_TRUE(first["modelData"].empty());

    // Holding everything at its revision: none of it comes back, the limit
    // goes to the next nearest instead; a held nimbo that no longer exists is
    // "deleted", one outside the box "inactive".
    Fields held = base;
    // The client tells what it has as one field per item: the kind's prefix and the id as key, the
    // revision as value.
    for (const auto& nimbo : first["nimbos"])
        held.emplace_back("a_" + nimbo["id"].get<std::string>(), nimbo["rev"]);
    for (const auto& trigger : first["triggers"])
        held.emplace_back("t_" + trigger["id"].get<std::string>(), trigger["rev"]);
    for (const auto& overlay : first["overlays"])
        held.emplace_back("o_" + overlay["id"].get<std::string>(), overlay["rev"]);
    // An id outside the seeded ones. Its revision does not matter, since there is nothing to
    // compare it with.
    held.emplace_back("a_nimbo-99999", "1-x");
    // The same list of held items, sent from latitude 10 instead of 51.5, far outside the box of
    // 0.1.
    Fields far = held;
    for (auto& field : far)
        if (field.first == "latitude")
            field.second = "10.000000";
    const json second = send("phone", "POST", "/phone/activeData", Auth::User, Body::GzipForm, held).parsed();
    std::set<std::string> heldIds;
    // The set also takes in the ordinary field names, which cannot be mistaken for items because
    // those are looked up with their prefix.
    for (const auto& [key, value] : held)
        heldIds.insert(key);
    // Still five: held items must not count against the limit, or this answer would be empty.
    EXPECT_EQ(second["nimbos"].size(), 5u);
    for (const auto& nimbo : second["nimbos"]) {
        EXPECT_EQ(heldIds.count("a_" + nimbo["id"].get<std::string>()), 0u);
        const double dLat = nimbo["latitude"].get<double>() - 51.5;
        const double dLon = (nimbo["longitude"].get<double>() + 0.12) * std::cos(51.5 * M_PI / 180);
        EXPECT_GE(dLat * dLat + dLon * dLon, previous); // beyond the first five
    }
    for (const auto& trigger : second["triggers"])
        EXPECT_EQ(heldIds.count("t_" + trigger["id"].get<std::string>()), 0u);
    for (const auto& overlay : second["overlays"])
        EXPECT_EQ(heldIds.count("o_" + overlay["id"].get<std::string>()), 0u);
    EXPECT_EQ(second["deleted"]["nimbos"], json::array({"nimbo-99999"}));
    // The position has not changed, so what the client holds is still inside the box.
    EXPECT_TRUE(second["inactive"]["nimbos"].empty());
    const json third = send("phone", "POST", "/phone/activeData", Auth::User, Body::GzipForm, far).parsed();
    // The five real nimbos are now out of range. The sixth one held, nimbo-99999, is not counted
    // here because it does not exist.
    EXPECT_EQ(third["inactive"]["nimbos"].size(), 5u);
    EXPECT_EQ(third["inactive"]["triggers"].size(), first["triggers"].size());
}

// A trigger picture sent without a place, and a nimbo on it added without one, have no place: the service stores
// none and reports none (not latitude 0, longitude 0), and the owner's sync brings them wherever the phone is. The
// same upload with a place keeps it and stays out of a box far from it.
TEST_F(ContentServiceTest, ATriggerSentWithoutAPlaceIsStoredAndReportedWithoutOne) {
    // One overlay and one channel serve both uploads below, so the two differ in their place and
    // picture alone.
    Reply r = send("phone", "POST", "/augmentation/add", Auth::User, Body::Multipart, {{"name", "sticker"}},
                   {{"augData", "a.png", "image/png", pngOf(40, 30, 77)}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string overlay = r.parsed()["id"];
    r = send("phone", "POST", "/channels/add", Auth::User, Body::Form, {{"caption", "Posters"}, {"privacy", "public"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string channel = r.parsed()["id"];
    // One upload and what became of it. place is empty or holds latitude and longitude and goes
    // into both requests; trigger and nimbo are filled in from the replies.
    struct Upload {
        std::string name;
        Fields place;
        std::string trigger, nimbo;
    };
    std::vector<Upload> uploads = {{"no place", {}, "", ""}, {"at the phone", {{"latitude", "51.500000"}, {"longitude", "-0.120000"}}, "", ""}};
    for (Upload& upload : uploads) {
        Fields fields = upload.place;
        fields.emplace_back("name", upload.name);
        // Different picture seeds keep the two triggers from being the same image.
        r = send("phone", "POST", "/world/add", Auth::User, Body::Multipart, fields,
                 {{"image", "image.png", "image/png", pngOf(160, 120, upload.place.empty() ? 11 : 12)}});
        ASSERT_EQ(r.status, 200) << r.body;
        upload.trigger = r.parsed()["id"];
        // Starts over from the place, so the fields of the first request do not leak into this
        // one.
        fields = upload.place;
        fields.insert(fields.end(), {{"augId", overlay}, {"worldId", upload.trigger}, {"name", upload.name},
                                     {"anchorPoints", ""}, {"channelId", channel}});
        r = send("phone", "POST", "/nimbo/add", Auth::User, Body::Form, fields);
        ASSERT_EQ(r.status, 200) << r.body;
        upload.nimbo = r.parsed()["nimboId"];
    }
    // The position is far from 51.5, -0.12 and the box is small, so a placed nimbo must stay out.
    // The limit of 500 is there so that an item is not left out merely for want of room.
    const Fields farAway = {{"includeModelData", "true"}, {"includeDocs", "true"},    {"includeOverlays", "true"},
                            {"includeThumbnails", "true"}, {"limit", "500"},         {"includeSupers", "false"},
                            {"latitude", "10.000000"},     {"longitude", "10.000000"}, {"distance", "0.100000"}};
    const json sync = send("phone", "POST", "/phone/activeData", Auth::User, Body::GzipForm, farAway).parsed();
    // Returns a copy of the entry with this id, or a null value when the list has none; is_null()
    // below then means "not synced".
    auto findIn = [](const json& list, const std::string& id) {
        for (const auto& entry : list)
            if (entry.value("id", "") == id)
                return entry;
        return json();
    };
    for (const Upload& upload : uploads) {
        SCOPED_TRACE(upload.name);
        const bool placed = !upload.place.empty();
        const json trigger = send("phone", "GET", "/world/get", Auth::User, Body::Query, {{"id", upload.trigger}}).parsed();
        const json nimbo = send("phone", "GET", "/nimbo/get", Auth::User, Body::Query, {{"id", upload.nimbo}}).parsed();
        for (const json* reported : {&trigger, &nimbo}) {
            // The key itself must be absent without a place. A latitude of 0 would be a real
            // position and would fail here.
            EXPECT_EQ(reported->contains("latitude"), placed) << reported->dump().substr(0, 300);
            EXPECT_EQ(reported->contains("longitude"), placed);
            if (placed) {
                // The default of 0.0 cannot pass for either expected value, so a missing key fails
                // as well.
                EXPECT_DOUBLE_EQ(reported->value("latitude", 0.0), 51.5);
                EXPECT_DOUBLE_EQ(reported->value("longitude", 0.0), -0.12);
            }
        }
        // Far from the phone's place: only the nimbo without a place comes, with its trigger, still without one.
        const json synced = findIn(sync["nimbos"], upload.nimbo), syncedTrigger = findIn(sync["triggers"], upload.trigger);
        // Null exactly for the placed upload. The trigger has to follow its nimbo both ways, in
        // and out.
        EXPECT_EQ(synced.is_null(), placed) << sync["nimbos"].size() << " nimbos synced";
        EXPECT_EQ(syncedTrigger.is_null(), placed);
        if (!placed) {
            EXPECT_FALSE(synced.contains("latitude"));
            EXPECT_FALSE(syncedTrigger.contains("latitude"));
        }
    }
}

// ---------------------------------------------------------------------------
// Who may read a user's data. Alice owns an image overlay, an animation and a
// web page overlay, a trigger she uploaded, and a private channel with a nimbo
// on her trigger showing her image. Each command that returns a user's data
// is asked by Alice, by Bob (another account), by a guest and with no token;
// the table says what each is answered and whether Alice's data is in it.

struct AccessFixture {
    // Ids from the upload replies. webLink is the full address of the web page with its key, and
    // pictureBytes is the trigger's picture as sent, for comparison with the training image.
    std::string overlay, animation, web, webLink, trigger, channel, nimbo, link;
    std::string pictureBytes;
};

TEST_F(ContentServiceTest, AUserDataReachesOnlyThoseWhoMaySeeIt) {
    // Part of each name that Alice gives below, so finding this text in a reply shows that
    // something of hers is in it, whichever item it is.
    const std::string tag = "alice-secret";
    AccessFixture a;
    // Text behind the end of a PNG is ignored by decoders but stays in the file. It gives the
    // image data a recognisable mark and shows later that the bytes come back unchanged.
    const std::string imageBytes = pngOf(40, 30, 31337) + "ALICE-IMAGE";
    Reply r = send("phone", "POST", "/augmentation/add", Auth::User, Body::Multipart, {{"name", tag + "-image"}},
                   {{"augData", "a.png", "image/png", imageBytes}});
    ASSERT_EQ(r.status, 200) << r.body;
    a.overlay = r.parsed()["id"];
    r = send("phone", "POST", "/augmentation/add", Auth::User, Body::Multipart, {{"name", tag + "-animation"}},
             {{"augData", "a.tar", "application/x-tar", "ALICE-ANIMATION-TAR"}});
    ASSERT_EQ(r.status, 200) << r.body;
    a.animation = r.parsed()["id"];
    r = send("phone", "POST", "/augmentation/add", Auth::User, Body::Multipart, {{"name", tag + "-web"}},
             {{"augData", "a.html", "text/html", "<html>ALICE-WEB-PAGE</html>"}});
    ASSERT_EQ(r.status, 200) << r.body;
    a.web = r.parsed()["id"];
    a.pictureBytes = pngOf(160, 120, 4711);
    r = send("phone", "POST", "/world/add", Auth::User, Body::Multipart, {{"name", tag + "-trigger"}},
             {{"image", "image.png", "image/png", a.pictureBytes}});
    ASSERT_EQ(r.status, 200) << r.body;
    a.trigger = r.parsed()["id"];
    // The privacy of this channel is what the rest of the test turns on: what hangs on it is
    // Alice's alone until she makes it public.
    r = send("phone", "POST", "/channels/add", Auth::User, Body::Form,
             {{"caption", tag + "-channel"}, {"privacy", "private"}, {"description", "only for alice"}});
    ASSERT_EQ(r.status, 200) << r.body;
    a.channel = r.parsed()["id"];
    // Ties the image overlay, the trigger and the private channel together. When the channel
    // becomes public, this nimbo is what makes its trigger and overlay readable too; the animation
    // and the web page are left out of it.
    r = send("phone", "POST", "/nimbo/add", Auth::User, Body::Form,
             {{"augId", a.overlay}, {"worldId", a.trigger}, {"name", tag + "-nimbo"}, {"anchorPoints", ""},
              {"channelId", a.channel}, {"latitude", "51.500000"}, {"longitude", "-0.120000"}});
    ASSERT_EQ(r.status, 200) << r.body;
    a.nimbo = r.parsed()["nimboId"];
    a.link = r.parsed()["_id"];
    a.webLink = send("phone", "GET", "/augmentation/get", Auth::User, Body::Query, {{"id", a.web}}).parsed()["url"];
    // The page is served by a link that carries its own key. The assertion also makes sure that
    // the link is there before it is cut up.
    ASSERT_NE(a.webLink.find("?key="), std::string::npos) << a.webLink;
    const std::string webPath = a.webLink.substr(std::string("https://media.lumora.test").size());

    // Two kinds of stranger: a registered user and a guest. Neither has been given anything by
    // Alice.
    const std::string bob = service->issueTokens(service->addUser("bob", "pw-bob")).first;
    const std::string guest = service->issueTokens(service->addUser("guest-77", "", true)).first;

    // One request, asked by four callers, with the status that each should get. The needle must be
    // in the owner's answer if that is a 200, and in no one else's whatever their status.
    struct Row {
        std::string command; // number and what it reads
        std::string server, method, path;
        Body body;
        Fields fields;
        std::string needle; // in the owner's answer, in no one else's
        int owner, other, guest, none;
        // Needed where the owner's path itself carries the right to read, as the web page link
        // does with its key. Empty means that the others ask for the same path.
        std::string othersPath = {}; // what the others ask, when not the owner's path
    };
    // Sent without a position and with a limit of 500, so that what others do not receive is held
    // back because of access and not because of distance or room.
    const Fields sync = {{"includeModelData", "true"}, {"includeDocs", "true"},     {"includeOverlays", "true"},
                         {"includeThumbnails", "true"}, {"includeSupers", "true"}, {"limit", "500"}};
    // Three patterns of refusal: a single item answers 404 to others, as if it did not exist; a
    // list answers 200 with Alice's items left out; a missing token gives 401. Media links go by
    // their key and not by a token, so there a refusal is 403 for everyone. The list of followed
    // channels is asked again after the follow attempt, to show that a refused follow left nothing
    // behind.
    const std::vector<Row> rows = {
        {"62 one overlay", "phone", "GET", "/augmentation/get", Body::Query, {{"id", a.overlay}}, tag, 200, 404, 404, 401},
        {"24 image data", "phone", "GET", "/augmentation/getAugData?augId=" + a.overlay, Body::None, {}, "ALICE-IMAGE",
         200, 404, 404, 401},
        {"24 animation data", "phone", "GET", "/videos/" + a.animation + "-0/animation.tar", Body::None, {},
         "ALICE-ANIMATION", 200, 404, 404, 401},
        // The link Alice was given carries its key; the others, never given it, try a key of their own.
        {"24 web page, by its link", "media", "GET", webPath, Body::None, {}, "ALICE-WEB-PAGE", 200, 403, 403, 403,
         "/augdata/" + a.web + "?key=" + std::string(64, 'a')},
        {"24 web page, no key", "media", "GET", "/augdata/" + a.web, Body::None, {}, "ALICE-WEB-PAGE", 403, 403, 403,
         403},
        {"6 overlay library search", "phone", "POST", "/augmentation/search", Body::Form, {{"limit", "1000"}}, tag, 200,
         200, 200, 401},
        {"7 own overlays", "phone", "POST", "/augmentation/listOwned", Body::Form, {}, tag, 200, 200, 200, 401},
        {"65 nimbos by overlay", "phone", "POST", "/nimbo/byOverlay", Body::Form, {{"overlayId", a.overlay}}, tag, 200,
         200, 200, 401},
        {"64 one trigger with its model", "phone", "GET", "/world/get", Body::Query, {{"id", a.trigger}}, tag, 200,
         404, 404, 401},
        {"38 trigger thumbnail", "phone", "GET", "world/getThumbnail", Body::Query, {{"id", a.trigger}}, "\x89PNG", 200,
         404, 404, 401},
        {"39 training image", "phone", "GET", "/world/getTrainingImage", Body::Query, {{"worldId", a.trigger}},
         a.pictureBytes.substr(0, 200), 200, 404, 404, 401},
        {"40 own triggers", "phone", "POST", "world/listOwned", Body::Form, {}, tag, 200, 200, 200, 401},
        {"15 private channel", "phone", "GET", "/channels/get", Body::Query, {{"id", a.channel}}, tag, 200, 404, 404,
         401},
        {"21 channel share link", "phone", "GET", "channels/shareLink", Body::Query, {{"id", a.channel}}, a.channel,
         200, 404, 404, 401},
        {"43 nimbos of a channel", "phone", "POST", "/nimbo/byChannel", Body::Form, {{"channelId", a.channel}}, tag,
         200, 200, 200, 401},
        {"42 one nimbo", "phone", "GET", "nimbo/get", Body::Query, {{"id", a.nimbo}}, tag, 200, 404, 404, 401},
        {"23 nimbo share", "phone", "POST", "/nimbo/share", Body::Form, {{"id", a.link}}, a.channel, 200, 404, 404,
         401},
        {"17 channel search", "phone", "POST", "search/channels", Body::Form, {{"searchText", tag}}, tag, 200, 200, 200,
         401},
        {"48 global search", "phone", "POST", "/search/global", Body::Form, {{"searchText", tag}, {"type", "all"}}, tag,
         200, 200, 200, 401},
        {"12 followed channels", "phone", "POST", "/channels/listSubscribed", Body::Form, {}, tag, 200, 200, 200, 401},
        {"63 sync", "phone", "POST", "/phone/activeData", Body::GzipForm, sync, tag, 200, 200, 200, 401},
        {"18 follow the private channel", "phone", "POST", "/channels/subscriptions", Body::Form,
         {{"addId", a.channel}}, "\"ok\":true", 200, 404, 404, 401},
        {"12 followed channels, after trying", "phone", "POST", "/channels/listSubscribed", Body::Form, {}, tag, 200,
         200, 200, 401},
    };
    // The printed table helps a reader of the test log; what decides are the expectations in the
    // loop.
    std::printf("%-36s %-7s %-7s %-7s %-7s\n", "command", "owner", "other", "guest", "none");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        const Reply owner = send(row.server, row.method, row.path, Auth::User, row.body, row.fields);
        const std::string& path = row.othersPath.empty() ? row.path : row.othersPath;
        const Reply other = send(row.server, row.method, path, Auth::User, row.body, row.fields, {}, bob);
        const Reply guestReply = send(row.server, row.method, path, Auth::User, row.body, row.fields, {}, guest);
        const Reply none = send(row.server, row.method, path, Auth::None, row.body, row.fields);
        // The status, with a "+" when the needle is in the body: "200+" is an answer that holds
        // Alice's data, "200" a list without it.
        auto cell = [&](const Reply& reply) {
            return std::to_string(reply.status) + (reply.body.find(row.needle) != std::string::npos ? "+" : "");
        };
        std::printf("%-36s %-7s %-7s %-7s %-7s\n", row.command.c_str(), cell(owner).c_str(), cell(other).c_str(),
                    cell(guestReply).c_str(), cell(none).c_str());
        EXPECT_EQ(owner.status, row.owner) << owner.body.substr(0, 200);
        EXPECT_EQ(other.status, row.other) << other.body.substr(0, 200);
        EXPECT_EQ(guestReply.status, row.guest) << guestReply.body.substr(0, 200);
        EXPECT_EQ(none.status, row.none) << none.body.substr(0, 200);
        // One row refuses the owner as well, the web page asked for without its key, so her data
        // is not demanded there.
        if (row.owner == 200) {
            EXPECT_NE(owner.body.find(row.needle), std::string::npos) << "the owner misses her own data";
        }
        // Checked for refusals too: an error text must not repeat what it is withholding.
        for (const Reply* reply : {&other, &guestReply, &none})
            EXPECT_EQ(reply->body.find(row.needle), std::string::npos) << "Alice's data reached someone else";
    }
    std::printf("(+: Alice's data is in the answer)\n");

    // A nimbo cannot be made to show what its maker may not see.
    EXPECT_EQ(send("phone", "POST", "/nimbo/add", Auth::User, Body::Form,
                   {{"augId", a.overlay}, {"worldId", "trigger-00000"}, {"name", "borrowed"}, {"anchorPoints", ""}}, {},
                   bob)
                  .status,
              404);
    // The counterpart of the request above, now with a seeded overlay and Alice's trigger. Either
    // foreign part is enough for the refusal, and the 404 is the same as for an id that does not
    // exist.
    EXPECT_EQ(send("phone", "POST", "/nimbo/add", Auth::User, Body::Form,
                   {{"augId", "overlay-00000"}, {"worldId", a.trigger}, {"name", "borrowed"}, {"anchorPoints", ""}}, {},
                   bob)
                  .status,
              404);

    // Made public, the channel shows its nimbo to everyone, and with it the nimbo's trigger and overlay; Bob may
    // follow it then, and when it turns private again it leaves his lists.
    const std::string rev = send("phone", "GET", "/channels/get", Auth::User, Body::Query, {{"id", a.channel}})
                                .parsed()["rev"];
    // The change has to name the channel's current revision, so it was read just before.
    r = send("phone", "POST", "/channels/changePrivacy", Auth::User, Body::Form,
             {{"channelId", a.channel}, {"channelRev", rev}, {"privacy", "public"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Only the channel was changed. Bob's access to the nimbo, its trigger and its overlay follows
    // from it, without any permission of their own.
    EXPECT_EQ(send("phone", "GET", "nimbo/get", Auth::User, Body::Query, {{"id", a.nimbo}}, {}, bob).status, 200);
    EXPECT_EQ(send("phone", "GET", "/world/get", Auth::User, Body::Query, {{"id", a.trigger}}, {}, bob).status, 200);
    EXPECT_EQ(send("phone", "GET", "/augmentation/get", Auth::User, Body::Query, {{"id", a.overlay}}, {}, bob).status,
              200);
    // The whole body is compared, including the text behind the PNG, so the file is passed on as
    // stored and not encoded again.
    EXPECT_EQ(send("phone", "GET", "/augmentation/getAugData?augId=" + a.overlay, Auth::User, Body::None, {}, {}, bob)
                  .body,
              imageBytes);
    // The animation is in no nimbo: still Alice's alone.
    EXPECT_EQ(send("phone", "GET", "/augmentation/get", Auth::User, Body::Query, {{"id", a.animation}}, {}, bob).status,
              404);
    // The same request that was answered 404 while the channel was private.
    EXPECT_EQ(send("phone", "POST", "/channels/subscriptions", Auth::User, Body::Form, {{"addId", a.channel}}, {}, bob)
                  .status,
              200);
    // Looks for the tag, which is part of the channel's name. Both helpers send a new request at
    // each call, so they can be used before and after the change.
    auto bobFollows = [&] {
        return send("phone", "POST", "/channels/listSubscribed", Auth::User, Body::Form, {}, {}, bob).body.find(tag) !=
               std::string::npos;
    };
    // Looks for the nimbo's id in the sync reply, since what matters is whether the nimbo itself
    // still arrives.
    auto bobSyncs = [&] {
        return send("phone", "POST", "/phone/activeData", Auth::User, Body::GzipForm, sync, {}, bob).body.find(a.nimbo) !=
               std::string::npos;
    };
    EXPECT_TRUE(bobFollows());
    EXPECT_TRUE(bobSyncs());
    // Read again, because the first change gave the channel a new revision.
    const std::string rev2 = send("phone", "GET", "/channels/get", Auth::User, Body::Query, {{"id", a.channel}})
                                 .parsed()["rev"];
    ASSERT_EQ(send("phone", "POST", "/channels/changePrivacy", Auth::User, Body::Form,
                   {{"channelId", a.channel}, {"channelRev", rev2}, {"privacy", "private"}})
                  .status,
              200);
    // Bob has not unsubscribed. The channel has to be withheld because he may no longer see it,
    // even though he followed it while it was public.
    EXPECT_FALSE(bobFollows());
    EXPECT_FALSE(bobSyncs());
    EXPECT_EQ(send("phone", "GET", "nimbo/get", Auth::User, Body::Query, {{"id", a.nimbo}}, {}, bob).status, 404);
}

// The request log keeps only the most recent requests, masks secrets, and is
// off unless asked for.
TEST_F(ContentServiceTest, RequestLogIsBoundedMaskedAndOffUnlessAsked) {
    // Services of their own, with limits small enough to reach. They are not started:
    // answerRawRequest() takes the text of a request and returns the answer without a socket.
    ServiceOptions options;
    options.requestLogLimit = 3;
    options.requestLogBytes = 1u << 20;
    ContentService small(pki().serviceLeaf(), options);
    const std::string user = small.addUser("dora", "pw-dora");
    const std::string token = small.issueTokens(user).first;
    auto ask = [&](ContentService& target, const std::string& raw) { return target.answerRawRequest(raw); };
    const std::string basicAuth = basic(small.options().clientId, small.options().clientPassword);
    // Five requests here and one for a token make six, of which three are kept: two of these and
    // the token request. That is why the oldest entry left carries the bearer token and the newest
    // the Basic credentials.
    for (int i = 0; i < 5; ++i)
        ask(small, "POST /user/me HTTP/1.1\r\nHost: phone.lumora.test\r\nAuthorization: Bearer " + token +
                       "\r\nContent-Length: 0\r\n\r\n");
    // Written out by hand, which works because none of these values contains a character that
    // would need encoding.
    const std::string form = "grant_type=password&username=dora&password=pw-dora";
    ask(small, "POST /token HTTP/1.1\r\nHost: oauth.lumora.test\r\nAuthorization: " + basicAuth +
                   "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(form.size()) + "\r\n\r\n" + form);
    auto log = small.requestLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log.back().path, "/token");
    EXPECT_EQ(log.back().field("password"), maskedSecret("pw-dora"));
    // The scheme stays readable and only the credentials are masked. substr(6) drops the six
    // characters of "Basic " before the rest is masked for the comparison.
    EXPECT_EQ(log.back().header("Authorization"), "Basic " + maskedSecret(basicAuth.substr(6)));
    EXPECT_EQ(log.front().header("Authorization"), "Bearer " + maskedSecret(token));
    // Looks through the headers of the kept entries, in case the token should turn up under
    // another name than Authorization.
    for (const auto& request : log)
        for (const auto& [name, value] : request.headers)
            EXPECT_EQ(value.find(token), std::string::npos);

    // Large bodies push the oldest out: about the byte bound is kept.
    const std::string big(400 * 1024, 'x');
    for (int i = 0; i < 4; ++i)
        ask(small, "POST /matching-nowhere HTTP/1.1\r\nHost: phone.lumora.test\r\nAuthorization: Bearer " + token +
                       "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(big.size()) +
                       "\r\n\r\n" + big);
    log = small.requestLog();
    size_t bytes = 0;
    for (const auto& request : log)
        bytes += request.body.size();
    EXPECT_LE(bytes, options.requestLogBytes);
    // The bound must not empty the log altogether.
    EXPECT_GE(log.size(), 1u);

    // The default keeps nothing.
    ContentService quiet(pki().serviceLeaf());
    const std::string quietToken = quiet.issueTokens(quiet.addUser("erin", "pw")).first;
    ask(quiet, "POST /user/me HTTP/1.1\r\nHost: phone.lumora.test\r\nAuthorization: Bearer " + quietToken +
                   "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(quiet.requestLog().empty());
}

// Usage and error events: a client not signed in sends them without a token,
// so none is needed, but one sent must be valid; a size and a count per
// upload, and only the newest uploads kept.
TEST_F(ContentServiceTest, EventUploadsNeedATokenAndAreBounded) {
    // Builds the JSON text of an array of equal events. padding adds that many letters to each
    // one, which lets a test raise the size of an upload without raising its number of events.
    auto events = [](size_t count, size_t padding = 0) {
        const std::string event = R"({"timestamp":"1765756800","eventType":1005,"eventData":{"p":")" +
                                  std::string(padding, 'p') + "\"}}";
        std::string text = "[";
        for (size_t i = 0; i < count; ++i)
            text += (i ? "," : "") + event;
        return text + "]";
    };
    // One upload and its expected status. token is left empty in most rows, which makes send() use
    // Alice's.
    struct Case {
        const char* name;
        Auth auth;
        std::string data;
        int status;
        std::string token = {};
    };
    // The count is tested at its limit and one above. For the size, the blanks alone fill the
    // limit: encoded as "+" they take one byte each, and "data=", "%5B" and "%5D" add eleven more.
    // That text is also a valid empty array, so the 413 can only be due to its size.
    const std::vector<Case> cases = {
        {"no token", Auth::None, events(1), 200},
        {"a token that is not valid", Auth::User, events(1), 401, std::string(64, '0')},
        {"a token", Auth::User, events(3), 200},
        {"the most events an upload holds", Auth::User, events(kEventsPerUpload), 200},
        {"one event more", Auth::User, events(kEventsPerUpload + 1), 413},
        {"a body over the size limit", Auth::User, "[" + std::string(kEventBodyLimit, ' ') + "]", 413},
        {"not an array", Auth::User, "{}", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both kinds of event go by the same rules, so each case is sent to both paths.
        for (const char* path : {"/phone/saveUsageEvents", "/phone/saveErrorEvents"}) {
            const Reply reply = send("phone", "POST", path, c.auth, Body::Form, {{"data", c.data}}, {}, c.token);
            EXPECT_EQ(reply.status, c.status) << path << " " << reply.body.substr(0, 200);
        }
    }
    const auto [uploads, bytes] = service->storedEvents();
    // Three of the cases are accepted, on two paths each. The refused uploads must not have left
    // anything in the store.
    EXPECT_EQ(uploads, 6u);
    // Many large uploads: only about the newest kStoredEventBytes stay.
    const std::string large = events(kEventsPerUpload, 90);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(send("phone", "POST", "/phone/saveUsageEvents", Auth::User, Body::Form, {{"data", large}}).status, 200);
    const auto [keptUploads, keptBytes] = service->storedEvents();
    EXPECT_LE(keptBytes, kStoredEventBytes);
    // The store stays within one upload of its bound, so no more is dropped than has to be;
    // emptying it would satisfy the upper bound as well.
    EXPECT_GE(keptBytes + large.size(), kStoredEventBytes);
    // Twelve uploads were accepted in total, the six small ones before and six large ones now.
    EXPECT_LT(keptUploads, 6u);
}

// A request whose head (request line and headers) passes 64 KiB is answered
// 431 and its connection closed; the service goes on answering others.
TEST_F(ContentServiceTest, HeaderBlockIsCapped) {
    auto client = verifiedClient("phone.lumora.test", service->port(), pki().pinnedCA());
    // A thousand lines of at least 108 bytes each make more than 108000 bytes, well above the
    // limit of 65536.
    httplib::Headers many = {{"Host", "phone.lumora.test"}};
    for (int i = 0; i < 1000; ++i)
        many.emplace("X-H" + std::to_string(i), std::string(100, 'v'));
    auto refused = client->Get("/phone/help", many);
    // The refusal has to reach the client as a readable answer before the connection is closed.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431);
    EXPECT_EQ(send("phone", "POST", "/user/me", Auth::User, Body::Form).status, 200);

    // Without a socket: the same bound, just over and just under it.
    const std::string line = "GET /phone/help HTTP/1.1\r\nHost: phone.lumora.test\r\n";
    // Builds a request head of exactly headBytes bytes. Filler lines are added while 250 bytes or
    // more are free; as such a line takes at most 112 here, enough is left for the last one.
    // "X-Last: " and its line end take 10 bytes, and the value fills the rest. Using the current
    // length in the name keeps the header names different.
    auto padded = [&](size_t headBytes) {
        std::string head = line;
        const std::string tail = "\r\n";
        while (head.size() + tail.size() + 250 <= headBytes)
            head += "X-P" + std::to_string(head.size()) + ": " + std::string(100, 'p') + "\r\n";
        head += "X-Last: " + std::string(headBytes - head.size() - tail.size() - 10, 'q') + "\r\n";
        return head + tail;
    };
    const std::string under = padded(kRequestHeadLimit), over = padded(kRequestHeadLimit + 1);
    ASSERT_EQ(under.size(), kRequestHeadLimit);
    ASSERT_EQ(over.size(), kRequestHeadLimit + 1);
    // A head of exactly the limit is still accepted and gets the normal redirect to the help page,
    // here without a token. One byte more is refused.
    EXPECT_EQ(service->answerRawRequest(under).rfind("HTTP/1.1 302", 0), 0u);
    EXPECT_EQ(service->answerRawRequest(over).rfind("HTTP/1.1 431", 0), 0u);
    // A request that announces a body it may not send is refused before the body is read.
    const std::string announced = service->answerRawRequest(
        "POST /augmentation/add HTTP/1.1\r\nHost: phone.lumora.test\r\nContent-Length: 60000000\r\n\r\n");
    // The text ends after the head, so the 60000000 announced bytes do not follow. The missing
    // token has to decide the answer before the service tries to read them.
    EXPECT_EQ(announced.rfind("HTTP/1.1 401", 0), 0u) << announced.substr(0, 100);
}

// The model cache is keyed by what a model is trained from.
TEST(ContentServiceSeed, ModelCacheKeyFollowsThePictureAndTheSettings) {
    // Small pictures are enough, since only the key is computed and no model is trained.
    const auto picture = triggerPicture(3, 64, 48);
    const TrainingOptions training = seedTrainingOptions();
    const std::string key = seedModelCacheKey(picture, training);
    // The same input has to give the same key again, otherwise a stored model would not be found.
    EXPECT_EQ(key, seedModelCacheKey(picture, training));
    auto changed = picture;
    // Flips a single bit of one pixel in the middle, the smallest change a picture can have.
    changed.pixels[changed.pixels.size() / 2] ^= 1;
    EXPECT_NE(seedModelCacheKey(changed, training), key) << "a changed picture must not find its old model";
    TrainingOptions other = training;
    other.maxFeaturesPerSide += 1;
    EXPECT_NE(seedModelCacheKey(picture, other), key);
    // Starts from the original settings again, so that this key differs by one setting only. The
    // setting sits in a nested struct, which shows that those are part of the key as well.
    other = training;
    other.pixelTestOptions.quorum += 1;
    EXPECT_NE(seedModelCacheKey(picture, other), key);
    EXPECT_NE(seedModelCacheKey(triggerPicture(4, 64, 48), training), key);
}

// Looks into the database file directly, since no answer of the service would show how a password
// is stored.
TEST_F(ContentServiceTest, PasswordsAreStoredAsSaltedHashes) {
    const std::string path = ::testing::TempDir() + "/contentservice-passwords.sqlite";
    // A file left by an earlier run would add its users to the count below.
    std::filesystem::remove(path);
    {
        // The inner block destroys the service before the file is opened again, so its database is
        // closed and what it wrote can be read from the file. Both users get the same password,
        // which is what makes the comparison of their hashes meaningful.
        ServiceOptions options;
        options.databasePath = path;
        ContentService onDisk(pki().serviceLeaf(), options);
        onDisk.addUser("dave", "hunter22");
        onDisk.addUser("erin", "hunter22");
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    // A statement that could not be prepared stays null; stepping it returns an error and no row,
    // and the count of two below then fails.
    sqlite3_prepare_v2(db, "SELECT salt, hash FROM users ORDER BY username", -1, &statement, nullptr);
    std::vector<std::string> hashes;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // Salt and hash are binary and may contain zero bytes, so the length is given explicitly.
        // They are copied because the pointer is valid only until the next step.
        const std::string salt(static_cast<const char*>(sqlite3_column_blob(statement, 0)), sqlite3_column_bytes(statement, 0));
        const std::string hash(static_cast<const char*>(sqlite3_column_blob(statement, 1)), sqlite3_column_bytes(statement, 1));
        EXPECT_EQ(salt.size(), 16u);
        EXPECT_EQ(hash.size(), 32u);
        EXPECT_EQ(hash.find("hunter22"), std::string::npos);
        hashes.push_back(hash);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    // No content was seeded into this service, so the table holds just the two users added above.
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_NE(hashes[0], hashes[1]); // same password, different salts
    // Reads the raw file, so the password would be found in any table or page of it, not just in
    // the columns queried above.
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("hunter22"), std::string::npos);
}

// The password policy counts characters, not bytes, and is asked only once the old password is right; a refused
// change leaves the old password working.
TEST_F(ContentServiceTest, PasswordChangeFollowsThePolicy) {
    // The lengths in the table and the wording of the message are chosen for a minimum of eight.
    ASSERT_EQ(service->options().minimumPasswordLength, 8u);
    struct Case {
        const char* name;
        const char* oldPassword;
        const char* newPassword;
        int status;
        const char* error;
    };
    // The accepted change stands last, since from then on the old password is wrong. Seven letters
    // with two bytes each in UTF-8 make fourteen bytes, so a count of bytes would let them pass.
    // When the old password is wrong and the new one too short, the answer is 403: the policy is
    // not revealed to someone who does not know the password.
    const std::vector<Case> cases = {
        {"seven characters", "correct horse", "seven77", 400, "password_policy"},
        {"seven characters in fourteen bytes", "correct horse", "\u00e4\u00f6\u00fc\u00df\u00e9\u00e8\u00ea", 400,
         "password_policy"},
        {"empty", "correct horse", "", 400, "password_policy"},
        {"short, and the old one wrong", "wrong horse", "short", 403, "invalid_password"},
        {"eight characters", "correct horse", "eight888", 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = send("phone", "POST", "/user/changePassword", Auth::User, Body::Form,
                                 {{"oldPassword", c.oldPassword}, {"newPassword", c.newPassword}});
        EXPECT_EQ(reply.status, c.status);
        // A successful change has no error to compare.
        if (c.status == 200)
            continue;
        EXPECT_EQ(reply.parsed().value("error", ""), c.error);
        if (std::string(c.error) == "password_policy") {
            EXPECT_EQ(reply.parsed().value("error_description", ""),
                      "Your new password must be at least 8 characters long.");
            // Refused: the old password still signs in.
            const Reply signIn = send("oauth", "POST", "/token", Auth::Client, Body::Form,
                                      {{"grant_type", "password"}, {"username", "alice"}, {"password", "correct horse"}});
            EXPECT_EQ(signIn.status, 200);
        }
    }
    // After the last case the two passwords have changed places: the old one is refused and the
    // new one signs in.
    const Reply oldOne = send("oauth", "POST", "/token", Auth::Client, Body::Form,
                              {{"grant_type", "password"}, {"username", "alice"}, {"password", "correct horse"}});
    EXPECT_EQ(oldOne.status, 400);
    const Reply newOne = send("oauth", "POST", "/token", Auth::Client, Body::Form,
                              {{"grant_type", "password"}, {"username", "alice"}, {"password", "eight888"}});
    EXPECT_EQ(newOne.status, 200);
}

// Follows a model all the way: from the sync reply through its signature check to the detection
// tool, which has to find the trigger in a rendered view of its own training image.
TEST_F(ContentServiceTest, SeededModelVerifiesAndIsDetectedInARenderedFrame) {
    EXPECT_EQ(summary.triggers, 20);
    // No position is sent, so the first model can belong to any seeded trigger. The rest of the
    // test takes the id from the reply.
    const Fields sync = {{"includeModelData", "true"}, {"includeDocs", "true"}, {"includeOverlays", "true"},
                         {"includeThumbnails", "true"}, {"limit", "20"}, {"includeSupers", "false"}};
    const json reply = send("phone", "POST", "/phone/activeData", Auth::User, Body::GzipForm, sync).parsed();
    ASSERT_FALSE(reply["modelData"].empty());
    const json trigger = reply["modelData"][0]["doc"];
    const auto model = orvanta::lumora::base64DecodeString(trigger["modeldata"]);
    const auto signature = orvanta::lumora::base64DecodeString(trigger["signature"]);
    ASSERT_FALSE(model.empty());

    // The key is set apart from the check and stays in force until it is replaced, so the order of
    // the following steps matters: first the right key, then another service's.
    orvanta::lumora::setContentVerificationKey(service->contentKeyPem());
    EXPECT_TRUE(orvanta::lumora::verifyDataSignature(model.data(), int(model.size()), signature.data(), int(signature.size())));
    std::vector<uint8_t> altered = model;
    // A single flipped bit in the middle of the model, with the signature unchanged, has to be
    // enough for a refusal.
    altered[altered.size() / 2] ^= 1;
    EXPECT_FALSE(orvanta::lumora::verifyDataSignature(altered.data(), int(altered.size()), signature.data(),
                                                      int(signature.size())));
    // Another run's key does not verify this run's models.
    ContentService other(pki().serviceLeaf());
    orvanta::lumora::setContentVerificationKey(other.contentKeyPem());
    EXPECT_FALSE(orvanta::lumora::verifyDataSignature(model.data(), int(model.size()), signature.data(), int(signature.size())));

    // The trigger's training image from the service, shown in a frame, is found by lumora-detect.
    const Reply training = send("phone", "GET", "/world/getTrainingImage", Auth::User, Body::Query,
                                {{"worldId", trigger["id"].get<std::string>()}, {"watermark", "false"}});
    ASSERT_EQ(training.status, 200);
    const auto picture = decodeImage(training.body);
    const auto frame = frameShowing(picture);
    // The process id keeps test runs that share a temporary directory apart.
    const std::string dir = ::testing::TempDir() + "/contentservice-detect-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string modelPath = dir + "/" + trigger["id"].get<std::string>() + ".model";
    const std::string framePath = dir + "/frame.png";
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the tool is started.
    std::ofstream(modelPath, std::ios::binary).write(reinterpret_cast<const char*>(model.data()), long(model.size()));
    const auto png = encodePng(frame.width, frame.height, 1, frame.pixels);
    std::ofstream(framePath, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), long(png.size()));
    // Models stand before the "--" and frames after it.
    const std::string command = std::string(LUMORA_DETECT_TOOL) + " " + modelPath + " -- " + framePath;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // Reads until the tool closes its output, so it cannot block on a full pipe while pclose()
    // waits for it.
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    // pclose() returns the wait status, which is 0 only when the tool ended normally with exit
    // code 0.
    EXPECT_EQ(::pclose(pipe), 0);
    // The whole output is parsed as one document. A single frame should give a single object;
    // anything printed besides it makes the parse fail and the next assertion shows the output.
    const json line = json::parse(output, nullptr, false);
    ASSERT_TRUE(line.is_object()) << output;
    ASSERT_EQ(line["detections"].size(), 1u) << output;
    // The tool names the model by the path it was given, so this ties the detection to the model
    // file written above.
    EXPECT_EQ(line["detections"][0]["model"], modelPath);
    std::filesystem::remove_all(dir);
}

// The daemon prints its port first, writes what a client needs, answers, and
// ends on SIGTERM.
TEST(ContentServiceDaemon, PrintsItsPortAndServesUntilTerminated) {
    // The process id keeps parallel runs apart, and leftovers are removed so that the files
    // checked below must come from this daemon.
    const std::string out = ::testing::TempDir() + "/contentd-out-" + std::to_string(::getpid());
    std::filesystem::remove_all(out);
    // Made before the fork, so that both processes have it: the child keeps the writing end as its
    // standard output, the parent the reading end.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child becomes the daemon. If exec fails, _exit() ends it at once without running the
    // test program's own cleanup; the parent then reads an empty line and fails on the port. For
    // that end of input to arrive, the parent has to close its own copy of the writing end.
    if (child == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::execl(LUMORA_CONTENTD_TOOL, LUMORA_CONTENTD_TOOL, "--seed", "test", "--cache", LUMORA_CONTENT_SEED_CACHE,
                "--print-port", "--out", out.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // Reads byte by byte up to the first line end. This waits until the daemon has printed its
    // port, however long seeding takes, and needs no fixed delay.
    std::string line;
    char c;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(pipeFds[0]);
    // atoi() gives 0 for text that is not a number, and for the empty line left by a daemon that
    // ended early.
    const int port = std::atoi(line.c_str());
    ASSERT_GT(port, 0) << line;

    struct stat info {};
    // The files are checked as soon as the port line has arrived, without waiting, so the daemon
    // has to write them before it prints the port.
    ASSERT_EQ(::stat((out + "/client.json").c_str(), &info), 0);
    // The file holds the client password, so only its owner may read and write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::filesystem::exists(out + "/NimboOpsCA.der"));
    EXPECT_TRUE(std::filesystem::exists(out + "/contentkey.pem"));
    std::ifstream clientFile(out + "/client.json");
    const json client = json::parse(clientFile);

    std::ifstream caFile(out + "/NimboOpsCA.der", std::ios::binary);
    const std::vector<uint8_t> caDer((std::istreambuf_iterator<char>(caFile)), std::istreambuf_iterator<char>());
    // The daemon is another process with certificates of its own, so its CA is read from the file
    // it wrote and not taken from pki().
    auto https = verifiedClient("oauth.lumora.test", port, caDer);
    // Id and password also come from the daemon's output, which shows that the files are enough
    // for a client to connect and sign in.
    auto reply = https->Get("/discovery", {{"Host", "oauth.lumora.test"},
                                          {"Authorization", basic(client["clientId"], client["clientPassword"])}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(json::parse(reply->body)["match"], "https://matching.lumora.test");

    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // True only if the daemon ended by itself. A process that does not handle SIGTERM is killed by
    // it and would fail here; waitpid() also clears the child away.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::filesystem::remove_all(out);
}

} // namespace
} // namespace lumora::contentservice
