// Requests as the service reads them: the kit's headers, the three body kinds, encodings, URLs of calls and the
// fields each request method sends, without a server (calls go to a closed loopback port and are cancelled).
#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/locale.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/tlstestserver.h"

namespace {

using json = nlohmann::json;

// Built from the byte range instead of a C string, so a zero byte in a body could not cut the text
// short and hide a difference.
std::string bodyText(const platform::URLRequest& request) {
    return std::string(request.HTTPBody().begin(), request.HTTPBody().end());
}

// The parse result is dereferenced without a check, so callers pass only literals that are valid
// URLs.
platform::URL url(const std::string& text) {
    return *platform::URL::URLWithString(text);
}

// The header value is the flags in upper-case hexadecimal, then ";5;4", then the audio version
// when one is set. The flags are not padded: 0x1 gives "1;5;4;1", not "00000001;5;4;1". Without an
// audio version the last semicolon goes too, so the value ends in "4".
TEST(LMMutableURLRequest, CapabilityHeaderFollowsTheValuesSet) {
    struct Case {
        std::uint32_t flags;
        std::optional<std::string> audio;
        const char* header;
    };
    const std::vector<Case> cases = {{0x77FFFDF3, "1", "77FFFDF3;5;4;1"},
                                     {0x67FFFDF3, "1", "67FFFDF3;5;4;1"},
                                     {0x77FFFDF3, std::nullopt, "77FFFDF3;5;4"},
                                     {0x1, "1", "1;5;4;1"}};
    for (const auto& c : cases) {
        LMMutableURLRequest::setCapabilityFlags(c.flags);
        LMMutableURLRequest::setAudioTrainingVersion(c.audio);
        EXPECT_EQ(LMMutableURLRequest::capabilitiesFieldValue(), c.header);
    }
    // Flags and audio version are static state shared by the whole process. Later tests, such as
    // the form body one, expect "77FFFDF3;5;4;1", so the values have to be put back here.
    LMMutableURLRequest::setCapabilityFlags(0x77FFFDF3);
    LMMutableURLRequest::setAudioTrainingVersion("1");
}

// Each further language weighs 0.9 times the one before, printed with two decimals: 0.9, 0.81,
// 0.729 as 0.73, 0.6561 as 0.66, down to 0.39 for the tenth. The first carries no weight. In the
// first case "es" is dropped because it follows "en"; in the second "k" and "l" fall past the
// limit of ten.
TEST(LMMutableURLRequest, AcceptLanguageWeighsUpToTenLanguagesAndStopsAfterEnglish) {
    struct Case {
        std::vector<std::string> languages;
        std::string value;
    };
    const std::vector<Case> cases = {
        {{"fr", "de", "en", "es"}, "fr, de;q=0.90, en;q=0.81"},
        {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
         "a, b;q=0.90, c;q=0.81, d;q=0.73, e;q=0.66, f;q=0.59, g;q=0.53, h;q=0.48, i;q=0.43, j;q=0.39"},
        {{"en"}, "en"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        platform::Locale::setPreferredLanguagesForTesting(c.languages);
        EXPECT_EQ(LMMutableURLRequest::acceptLanguageFieldValue(), c.value);
    }
    // The language override is process-wide, so nullopt takes it away again for the tests that
    // follow.
    platform::Locale::setPreferredLanguagesForTesting(std::nullopt);
}

// The encoders differ in how they treat a blank: the form encoder writes "+", the others "%20".
// Text outside ASCII is encoded byte by byte from UTF-8, so one "é" becomes the two escapes
// %C3%A9.
TEST(LMMutableURLRequest, EncodingsOfFormsQueriesAndComponents) {
    EXPECT_EQ(LMMutableURLRequest::urlFormEncode("a b&c=d"), "a+b%26c%3Dd");
    EXPECT_EQ(LMMutableURLRequest::urlEncode("a b/?#[]!*'"), "a%20b%2F%3F%23%5B%5D%21%2A%27");
    EXPECT_EQ(LMMutableURLRequest::urlComponentEncode("a b:@&=+$,/?#%"), "a%20b%3A%40%26%3D%2B%24%2C%2F%3F%23%25");
    EXPECT_EQ(LMMutableURLRequest::urlComponentEncode("é"), "%C3%A9");
    // The separator depends on the URL given: "?" when it has no query yet, "&" when it has one,
    // as with "?x=1" below. An array repeats its key once for each element.
    EXPECT_EQ(LMMutableURLRequest::appendQueryParametersToURLString({{"q", "a b&c"}}, "https://h/p"),
              "https://h/p?q=a%20b%26c");
    EXPECT_EQ(LMMutableURLRequest::appendQueryParametersToURLString({{"k", json::array({"1", "2"})}}, "https://h/p?x=1"),
              "https://h/p?x=1&k=1&k=2");
}

// Fields keep the order in which they were given: "id" comes before "d", which sorting would swap.
// The object under "d" is written as compact JSON, {"k":1}, and then form-encoded, while a plain
// string is encoded without JSON quotes around it.
TEST(LMMutableURLRequest, FormBodyRepeatsArrayKeysAndSendsOtherValuesAsJSON) {
    lmtest::TestRoot root("form-body");
    auto request = LMMutableURLRequest::postRequestWithURLQueryParams(
        url("https://phone.lumora.test/x"),
        LMHTTPFields{{"id", json::array({"a", "b"})}, {"d", json{{"k", 1}}}, {"t", "a b&c"}});
    EXPECT_EQ(request.HTTPMethod(), "POST");
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(bodyText(request), "id=a&id=b&d=%7B%22k%22%3A1%7D&t=a+b%26c");
    // With no fields at all the request is still made, but its body has no bytes.
    auto empty = LMMutableURLRequest::postRequestWithURLQueryParams(url("https://phone.lumora.test/x"), std::nullopt);
    EXPECT_TRUE(empty.HTTPBody().empty());
    EXPECT_EQ(request.valueForHTTPHeaderField("X-Lumora-Capabilities"), "77FFFDF3;5;4;1");
    // With this policy LMURLCache::storeCachedResponseForRequest does not keep the response, even
    // for a URL it was allowed to handle.
    EXPECT_EQ(request.cachePolicy(), platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    EXPECT_EQ(request.timeoutInterval(), 60.0);
}

TEST(LMMutableURLRequest, MultipartBodyNamesFilePartsWithABlankAndNoSemicolon) {
    lmtest::TestRoot root("multipart");
    auto request = LMMutableURLRequest::postRequestWithURLQueryParamsFiles(
        url("https://phone.lumora.test/x"), LMHTTPFields{{"name", "a b"}},
        std::vector<LMHTTPFilePart>{{"augData", "augData", "image/png", std::vector<std::uint8_t>{1, 2}, std::nullopt}});
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type"), "multipart/form-data; boundary=imageboundary");
    // The expected text is compared byte for byte. A plain field has no Content-Type line, a file
    // part has one, the raw bytes 1 and 2 stand unencoded between the blank line and the next
    // boundary, and the closing boundary carries two extra dashes.
    EXPECT_EQ(bodyText(request), std::string("--imageboundary\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\na b\r\n"
                                             "--imageboundary\r\nContent-Disposition: form-data; name=\"augData\" "
                                             "filename=\"augData\"\r\nContent-Type: image/png\r\n\r\n\x01\x02\r\n"
                                             "--imageboundary--\r\n"));
    // This part has no bytes in memory, only a path, so building the request has to read the file.
    // The exception's name is checked as well, because the same platform::Exception type also
    // reports other errors.
    try {
        LMMutableURLRequest::postRequestWithURLQueryParamsFiles(
            url("https://phone.lumora.test/x"), std::nullopt,
            std::vector<LMHTTPFilePart>{{"f", "f", "text/plain", std::nullopt, root.path().string() + "/missing"}});
        ADD_FAILURE() << "a missing file was read";
    } catch (const platform::Exception& exception) {
        EXPECT_EQ(exception.name(), "Failed to read from file");
    }
}

// The image bytes are the whole body, with no multipart wrapping, so the fields have to travel in
// the URL. They are joined to the query already there: "?v=1" becomes "?v=1&includeDocs=true".
TEST(LMMutableURLRequest, MatchBodyIsTheImageWithFieldsInTheQuery) {
    lmtest::TestRoot root("match");
    LMHTTPFilePart part{"image", "image.jpeg", "image/jpeg", std::vector<std::uint8_t>{0xFF, 0xD8}, std::nullopt};
    auto request = LMMutableURLRequest::postMatchRequestWithURLQueryParamsFile(
        url("https://matching.lumora.test/?v=1"), {{"includeDocs", "true"}}, &part);
    EXPECT_EQ(request.URL().absoluteString(), "https://matching.lumora.test/?v=1&includeDocs=true");
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type"), "image/jpeg");
    EXPECT_EQ(request.HTTPBody(), (std::vector<std::uint8_t>{0xFF, 0xD8}));
    // A null part is accepted: the content type falls back to application/octet-stream and the
    // body stays empty.
    auto none = LMMutableURLRequest::postMatchRequestWithURLQueryParamsFile(url("https://matching.lumora.test/"), {}, nullptr);
    EXPECT_EQ(none.valueForHTTPHeaderField("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(none.HTTPBody().empty());
}

TEST(LMHTTPServiceCall, CommandTablePathsAndSets) {
    // These numbers have no path in the table; the lookup returns an empty result for them and for
    // the negative number instead of raising.
    for (int command : {0, 24, 51, 67, -1})
        EXPECT_FALSE(LMHTTPServiceCall::actionForCommand(command)) << command;
    EXPECT_EQ(LMHTTPServiceCall::actionForCommand(43), LMHTTPServiceCall::actionForCommand(45));
    EXPECT_EQ(LMHTTPServiceCall::actionForCommand(52), LMHTTPServiceCall::actionForCommand(53));
    EXPECT_EQ(LMHTTPServiceCall::actionForCommand(55), LMHTTPServiceCall::actionForCommand(56));
    EXPECT_EQ(LMHTTPServiceCall::serverForCommand(0), kLMHTTPServerNone);
    EXPECT_EQ(LMHTTPServiceCall::serverForCommand(61), kLMHTTPServerMatching);
    // Command 51 is in this range although it has no action above, so the server and the action of
    // a command have to be looked up separately.
    for (int command = 51; command <= 54; ++command)
        EXPECT_EQ(LMHTTPServiceCall::serverForCommand(command), kLMHTTPServerOAuth);
    // Command 24 has no path of its own, so the call starts without an action. One set by hand
    // must survive the later change to command 1, which means that setCommand does not overwrite
    // it.
    auto call = LMHTTPServiceCall::callWithCommandDelegateTuple(24, nullptr);
    EXPECT_FALSE(call->action());
    call->setAction("/mine");
    call->setCommand(1);
    EXPECT_EQ(call->action(), "/mine");
    // This is the default of a call; a request built directly, as in the form body test, has 60
    // seconds.
    EXPECT_EQ(call->timeout(), 30.0);
    // Field values never reach a description (they may be passwords).
    call->setQueryParams({{"password", "hunter2"}});
    EXPECT_EQ(call->description().find("hunter2"), std::string::npos);
}

// Gives each test a new service for the lumora.test domain and fresh credential state. The tests
// inspect the call objects that the service returns or prepares, so no response is needed.
class RequestMethodTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Credentials live in process-wide state. Clearing them first keeps a token stored by an
        // earlier test, such as "stored-token", from showing up in this one; the client ID and
        // password are then set for the Basic header.
        LMCredentialStorage::forgetProcessStateForTesting();
        LMCredentialStorage::setClientIDPassword("kit", "client secret");
        m_service = LMHTTPService::serviceWithServerDomain("lumora.test");
    }
    void TearDown() override {
        // The order matters: calls are cancelled first, then the run loop gets five short turns so
        // that work still queued on it runs while the service exists, and only then is the service
        // released.
        m_service->cancelAllCalls();
        for (int i = 0; i < 5; ++i)
            platform::RunLoop::current()->runOnce(0.001);
        m_service.reset();
        LMCredentialStorage::forgetProcessStateForTesting();
    }
    // Only the user data is filled in, since the request methods read their inputs from that
    // dictionary by key; the other three arguments stay empty.
    std::shared_ptr<QXDelegateTuple> tuple(LMDictionary data) {
        return QXDelegateTuple::tupleWithOperationThreadDelegateUserData({}, {}, {}, std::move(data));
    }
    // Calls go to a closed loopback port; they are cancelled before they could report.
    lmtest::TestRoot m_root{"request-methods"};
    // As members, the root and the host mapping exist before SetUp creates the service and last
    // until after TearDown has released it.
    platform::testing::ScopedHostMapping m_mapping{1};
    std::shared_ptr<LMHTTPService> m_service;
};

// queryParam returns a pointer that is null for an absent field, so a field sent as "false" or as
// empty text still counts as present.
bool has(const LMHTTPServiceCall& call, const std::string& key) {
    return call.queryParam(key) != nullptr;
}

TEST_F(RequestMethodTest, UrlsResolvePathsWithAndWithoutSlashAgainstTheirServer) {
    auto call = LMHTTPServiceCall::callWithCommandDelegateTuple(42, nullptr);
    call->setMethod(kLMHTTPMethodGet);
    // For a GET the fields go into the URL, and the blank in "n 1" becomes %20.
    call->setQueryParams({{"id", "n 1"}});
    EXPECT_EQ(m_service->URLForCall(*call).absoluteString(), "https://phone.lumora.test/nimbo/get?id=n%201");
    // A call can carry its own base URL. The base path "/api/" must stay in front of the action
    // and not be replaced by it.
    call->setServiceURLs(LMServiceURLs{{"phone", "https://phone.lumora.test/api/"}});
    EXPECT_EQ(m_service->URLForCall(*call).absoluteString(), "https://phone.lumora.test/api/nimbo/get?id=n%201");
    // Command 0 belongs to no server, so there is no base to resolve against and building the URL
    // raises.
    auto none = LMHTTPServiceCall::callWithCommandDelegateTuple(0, nullptr);
    EXPECT_THROW(m_service->URLForCall(*none), platform::Exception);
}

// Each case prepares the request without sending it. Command 53 uses the client ID and password
// from SetUp, 55 and 61 the stored token, and command 1 gets no credentials although a token is
// stored.
TEST_F(RequestMethodTest, CredentialsGoOnlyWhereTheyBelong) {
    LMCredentialStorage::setAccessToken("stored-token");
    struct Case {
        int command;
        std::optional<std::string> ownToken;
        std::string authorization;
    };
    const std::vector<Case> cases = {
        {53, std::nullopt, "Basic a2l0OmNsaWVudCBzZWNyZXQ="},
        {55, std::nullopt, "Bearer stored-token"},
        {58, std::string("own-token"), "Bearer own-token"},
        {1, std::nullopt, ""},
        {61, std::nullopt, "Bearer stored-token"},
    };
    for (const auto& c : cases) {
        auto call = LMHTTPServiceCall::callWithCommandDelegateTuple(c.command, nullptr);
        // A token set on the call wins over the stored one. It is set here together with the
        // call's own service URL.
        if (c.ownToken) {
            call->setAccessToken(c.ownToken);
            call->setServiceURLs(LMServiceURLs{{"phone", "https://phone.lumora.test"}});
        }
        m_service->setupRequestForCall(call);
        EXPECT_EQ(call->request()->valueForHTTPHeaderField("Authorization").value_or(""), c.authorization)
            << c.command;
    }
    // This GET uses the protocol's cache policy, so the policy check in
    // LMURLCache::storeCachedResponseForRequest does not turn its response away.
    auto likes = LMHTTPServiceCall::callWithCommandDelegateTuple(34, nullptr);
    likes->setMethod(kLMHTTPMethodGet);
    m_service->setupRequestForCall(likes);
    EXPECT_EQ(likes->request()->cachePolicy(), platform::URLRequestCachePolicy::UseProtocolCachePolicy);
}

TEST_F(RequestMethodTest, FieldsOfTheRequestMethodsEdgeCases) {
    // A sync without a place and without documents.
    auto held = LKNimbo::nimboWithNameAndId("n", "N1");
    held->revisionId = "R1";
    auto sync = m_service->getTriggersAndNimbosWithDelegateTuple(
        tuple({{"limit", 20}, {"getNimboDocs", false}, {"alreadyHadNimbos", std::vector<std::shared_ptr<LKNimbo>>{held}},
               {"alreadyHadOverlays", std::map<std::string, std::string>{{"O1", "R2"}}}}));
    EXPECT_FALSE(has(*sync, "latitude") || has(*sync, "longitude") || has(*sync, "distance"));
    EXPECT_EQ(*sync->queryParam("includeDocs"), "false");
    EXPECT_EQ(*sync->queryParam("includeModelData"), "false");
    EXPECT_EQ(*sync->queryParam("includeOverlays"), "false");
    EXPECT_EQ(*sync->queryParam("includeThumbnails"), "true");
    // What the client already holds is sent as one field for each item, the prefix "a_" or "o_"
    // followed by the ID, with the revision as value: N1 at revision R1 becomes a_N1=R1.
    EXPECT_EQ(*sync->queryParam("a_N1"), "R1");
    EXPECT_EQ(*sync->queryParam("o_O1"), "R2");
    EXPECT_TRUE(sync->gzipRequest());

    // Trigger corners: four make one JSON object, three make none.
    std::vector<LKPoint3D> four = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    auto world = m_service->addWorldWithDelegateTuple(tuple({{"coordinates", four}}));
    // The field is a string that contains JSON, so it is taken out as text and parsed on its own.
    const std::string text = world->queryParam("coordinates")->get<std::string>();
    EXPECT_EQ(json::parse(text).size(), 4u);
    // The order of the corners is checked on the raw text because nlohmann::json sorts object keys
    // when parsing, which would lose it. Position 1 means directly after the opening brace.
    EXPECT_EQ(text.find("\"topLeft\""), 1u);
    EXPECT_LT(text.find("topLeft"), text.find("topRight"));
    EXPECT_LT(text.find("topRight"), text.find("bottomRight"));
    EXPECT_LT(text.find("bottomRight"), text.find("bottomLeft"));
    // Three corners do not make the call fail: the coordinates are left out, and one file part is
    // still attached.
    auto three = m_service->addWorldWithDelegateTuple(tuple({{"coordinates", std::vector<LKPoint3D>(3)}}));
    EXPECT_FALSE(has(*three, "coordinates"));
    EXPECT_EQ(three->files()->size(), 1u);

    // A missing display name leaves out that field alone.
    auto reg = m_service->registerUserWithUserNameDisplayNameEmailAndPasswordLocationDelegateTuple(
        "u", std::nullopt, std::nullopt, "pw", std::nullopt, nullptr);
    EXPECT_TRUE(has(*reg, "username") && has(*reg, "password"));
    EXPECT_FALSE(has(*reg, "name") || has(*reg, "email"));

    // Nearby without a place sends zeros; a zero longitude span sends no infinity.
    auto nearby = m_service->getUnsubscribedNearbyHappeningsWithDelegateTuple(tuple({{"limit", 5}}));
    EXPECT_EQ(*nearby->queryParam("latitude"), "0.000000");
    EXPECT_EQ(*nearby->queryParam("longitude"), "0.000000");
    EXPECT_EQ(*nearby->queryParam("latLongRatio"), "1.000000");

    // A guest registration without a name sends no body.
    auto guest = m_service->registerGuestWithUsernameDelegateTuple(std::nullopt, nullptr);
    EXPECT_TRUE(guest->queryParams().empty());

    // An anchor text of three points.
    auto anywhere = m_service->addAnywhereWithDelegateTuple(
        tuple({{"anchorPoints", std::vector<LKPoint3D>{{-1, -1, 0}, {1, -1, 0}, {0, 1, 0.5}}}}));
    EXPECT_EQ(*anywhere->queryParam("anchorPoints"),
              "(-1.000000,-1.000000,0.000000) (1.000000,-1.000000,0.000000) (0.000000,1.000000,0.500000)");
}

// The check at the end relies on each refusal being raised before the service has registered a
// call.
TEST_F(RequestMethodTest, RefusedInputsRaiseBeforeAnyCallStarts) {
    auto model = std::make_shared<LKOverlay>();
    model->uuid = "m1";
    model->augType = kLMAugTypeModel;
    try {
        m_service->getAugmentationDataWithDelegateTuple(tuple({{"overlay", model}}));
        ADD_FAILURE();
    } catch (const platform::Exception& exception) {
        EXPECT_EQ(exception.name(), "Unsupported augType");
    }
    try {
        // Two subscriptions come with one reason; the counts must agree, or the reasons could not
        // be paired with the subscriptions.
        m_service->changeSubscriptionsWithDelegateTuple(tuple({{"subscribed", std::vector<std::string>{"a", "b"}},
                                                               {"reason", std::vector<std::string>{"r"}}}));
        ADD_FAILURE();
    } catch (const platform::Exception& exception) {
        EXPECT_EQ(exception.name(), "LMHTTPService Error");
        EXPECT_EQ(exception.reason(), "Incorrect number of reasons");
    }
    // Index 4 is the first one past the four corners, which are 0 to 3.
    EXPECT_THROW(LMHTTPService::stringForCoordinateIndex(4), platform::Exception);
    EXPECT_TRUE(m_service->allCalls().empty());
}

} // namespace
