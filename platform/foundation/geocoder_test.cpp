// The geocoder's one-look-up-at-a-time rule over a service the test answers by hand, the plain service's error,
// and a gazetteer reply read into places or an error (the table). The gazetteer itself is exercised against the
// local content service in its own tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/geocoder.h"
#include "platform/foundation/runloop.h"

namespace platform {
namespace {

// Holds each look-up until the test answers it (on the run loop, as a service must).
class HeldGeocodingService : public GeocodingService {
public:
    struct Held : GeocodingLookup {
        std::string address;
        Completion completion;
        bool cancelled = false;
        // Clearing the completion is what lets answer report false for a cancelled look-up; the
        // flag remains for the test to inspect.
        void cancel() override {
            cancelled = true;
            completion = nullptr;
        }
    };
    std::shared_ptr<GeocodingLookup> lookUp(const std::string& address, Completion completion) override {
        auto held = std::make_shared<Held>();
        held->address = address;
        held->completion = std::move(completion);
        // The service keeps its own reference, so a test can still look at a look-up after the
        // geocoder has let go of it. Indexes follow the order in which look-ups started.
        lookups.push_back(held);
        return held;
    }
    // Answers look-up i now; false when it was cancelled (its completion gone).
    bool answer(std::size_t i, std::vector<Placemark> places, std::optional<Error> error = std::nullopt) {
        // Runs a copy and leaves the stored completion in place, so only cancel removes it and a
        // test should answer each index once. An index that was never started makes at() throw,
        // which fails the test.
        auto completion = lookups.at(i)->completion;
        if (!completion)
            return false;
        completion(std::move(places), std::move(error));
        return true;
    }
    std::vector<std::shared_ptr<Held>> lookups;
};

struct Heard {
    std::string address;
    std::vector<Placemark> places;
    std::optional<Error> error;
    // Starts as true, the value the test does not want, so the check depends on what the handler
    // really saw.
    bool geocodingWhileTold = true;
};

class GeocoderTest : public ::testing::Test {
protected:
    // The shared service is global to the process, so TearDown puts the plain one back; otherwise
    // a later test would reach this fixture's held service.
    void SetUp() override { GeocodingService::setShared(m_service); }
    void TearDown() override { GeocodingService::setShared(nullptr); }
    Geocoder::CompletionHandler recordAs(const std::string& address, Geocoder& geocoder) {
        // The geocoder is captured by reference and asked while the handler runs, so it must
        // outlive the look-up. The test that destroys its geocoder uses a handler of its own for
        // that reason.
        return [this, address, &geocoder](const std::vector<Placemark>& places, const std::optional<Error>& error) {
            m_heard.push_back({address, places, error, geocoder.isGeocoding()});
        };
    }
    // Every place has the same coordinates, so tests tell them apart by name. The identifier
    // repeats the name, as placemarksFromReply does.
    static Placemark place(const std::string& name) { return {name, {51.5, -0.12, 1500, name}}; }

    // GoogleTest builds a new fixture for each test, so look-up indexes start at 0 every time.
    std::shared_ptr<HeldGeocodingService> m_service = std::make_shared<HeldGeocodingService>();
    std::vector<Heard> m_heard;
};

// Four look-ups share one geocoder, so the indexes run on: Munich 0, Paris 1, Tokyo 2, Atlantis 3.
// Munich and Tokyo are cancelled, which leaves two entries in m_heard at the end.
TEST_F(GeocoderTest, OneLookUpAtATimeAndOnlyTheLatestIsTold) {
    Geocoder geocoder;
    EXPECT_FALSE(geocoder.isGeocoding());
    geocoder.geocodeAddressStringCompletionHandler("Munich", recordAs("Munich", geocoder));
    EXPECT_TRUE(geocoder.isGeocoding());
    ASSERT_EQ(m_service->lookups.size(), 1u);
    EXPECT_EQ(m_service->lookups[0]->address, "Munich");

    // A second look-up cancels the first, whose late answer is dropped.
    geocoder.geocodeAddressStringCompletionHandler("Paris", recordAs("Paris", geocoder));
    ASSERT_EQ(m_service->lookups.size(), 2u);
    EXPECT_TRUE(m_service->lookups[0]->cancelled);
    // The held completion was cleared by the cancel, so the answer stops in the service and never
    // reaches the geocoder's own generation check.
    EXPECT_FALSE(m_service->answer(0, {place("Munich, Germany")}));
    EXPECT_TRUE(m_heard.empty());
    EXPECT_TRUE(geocoder.isGeocoding());

    ASSERT_TRUE(m_service->answer(1, {place("Paris, France")}));
    ASSERT_EQ(m_heard.size(), 1u);
    EXPECT_EQ(m_heard[0].address, "Paris");
    ASSERT_EQ(m_heard[0].places.size(), 1u);
    EXPECT_EQ(m_heard[0].places[0].name, "Paris, France");
    EXPECT_FALSE(m_heard[0].error);
    // The geocoder empties its slot before it calls the handler, so the recorded value is false.
    EXPECT_FALSE(m_heard[0].geocodingWhileTold) << "the handler may start the next look-up";
    EXPECT_FALSE(geocoder.isGeocoding());

    // Cancelled: nothing is told, and the geocoder is free.
    geocoder.geocodeAddressStringCompletionHandler("Tokyo", recordAs("Tokyo", geocoder));
    geocoder.cancelGeocode();
    EXPECT_FALSE(geocoder.isGeocoding());
    EXPECT_TRUE(m_service->lookups[2]->cancelled);
    EXPECT_FALSE(m_service->answer(2, {place("Tokyo, Japan")}));
    // Still 1, the entry for Paris: a cancelled look-up does not even report an error.
    EXPECT_EQ(m_heard.size(), 1u);

    // An error reaches the handler as it came.
    geocoder.geocodeAddressStringCompletionHandler("Atlantis", recordAs("Atlantis", geocoder));
    // The description differs from the geocoder's own texts, so finding it in the handler shows
    // that the service's error was passed on and not replaced.
    ASSERT_TRUE(m_service->answer(3, {}, Error{kGeocoderErrorDomain, kGeocoderErrorNotFound,
                                              {{"description", "No place called \"Atlantis\" is known"}}}));
    ASSERT_EQ(m_heard.size(), 2u);
    ASSERT_TRUE(m_heard[1].error);
    EXPECT_EQ(m_heard[1].error->code, kGeocoderErrorNotFound);
    EXPECT_EQ(m_heard[1].error->localizedDescription(), "No place called \"Atlantis\" is known");
}

TEST_F(GeocoderTest, AGeocoderThatIsGoneHearsNothing) {
    auto geocoder = std::make_unique<Geocoder>();
    bool told = false;
    geocoder->geocodeAddressStringCompletionHandler("Munich", [&](const auto&, const auto&) { told = true; });
    // Destroying the geocoder cancels its look-up and also frees the generation counter, so a
    // completion that outlived it would fail to lock the counter.
    geocoder.reset();
    EXPECT_TRUE(m_service->lookups[0]->cancelled);
    EXPECT_FALSE(m_service->answer(0, {place("Munich, Germany")}));
    EXPECT_FALSE(told);
}

TEST(GeocoderPlainService, AnswersWithANetworkErrorOnTheRunLoopNotInTheCall) {
    // This test has no fixture, so it selects the plain service itself.
    GeocodingService::setShared(nullptr);
    Geocoder geocoder;
    std::optional<Error> error;
    bool told = false;
    geocoder.geocodeAddressStringCompletionHandler("Munich", [&](const auto& places, const auto& e) {
        told = true;
        EXPECT_TRUE(places.empty());
        error = e;
    });
    // The answer is only queued at this point. It needs a turn of this same thread's run loop,
    // which is why the test turns the loop by hand.
    EXPECT_FALSE(told);
    EXPECT_TRUE(geocoder.isGeocoding());
    RunLoop::current()->runOnce(0);
    ASSERT_TRUE(told);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kGeocoderErrorDomain);
    EXPECT_EQ(error->code, kGeocoderErrorNetwork);
    EXPECT_FALSE(geocoder.isGeocoding());

    // Cancelled before the loop turns: nothing.
    told = false;
    geocoder.geocodeAddressStringCompletionHandler("Munich", [&](const auto&, const auto&) { told = true; });
    geocoder.cancelGeocode();
    // The queued block still runs in this turn, but the cancel has taken its completion away.
    RunLoop::current()->runOnce(0);
    EXPECT_FALSE(told);
}

// Copies the characters unchanged, so a case can also hold bytes that are not valid UTF-8.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(WebGeocodingReply, ReadIntoPlacesOrAnError) {
    const std::string munich = R"({"formatted_address":"Munich, Germany","geometry":{"location":{"lat":48.1372,"lng":11.5755},"radius":12000}})";
    // A case that expects places uses only the radius; one that expects none uses only the code
    // and the description.
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::size_t places;       // placemarks read
        double radius;            // of the first, when any
        long code;                // the error's code when none
        std::string description;  // the error's text when none ("" not checked)
    };
    std::string eleven = R"({"status":"OK","results":[)";
    // Eleven copies of one result, with a comma before each but the first. One more than
    // kMaximumPlacemarks, so the last must be left out.
    for (int i = 0; i < 11; ++i)
        eleven += (i ? "," : "") + munich;
    eleven += "]}";
    // Far over the limit of 200 bytes, so the expected text is 200 letters and the ellipsis.
    const std::string longMessage(5000, 'x');
    // One degree is about 111195 m here. The Box case spans 0.02 degrees north to south (2223.9 m)
    // and 0.04 east to west (4447.8 m), so half the larger is 2223.9. The meridian case spans 0.02
    // both ways, giving 1111.95. The body with the bytes ff fe is refused by the JSON parser
    // itself, so its text comes from the 404 status alone.
    const std::vector<Case> cases = {
        {"a place with a radius", 200, R"({"status":"OK","results":[)" + munich + "]}", 1, 12000, 0, ""},
        {"a viewport and no radius: half the larger extent", 200,
         R"({"results":[{"formatted_address":"Box","geometry":{"location":{"lat":0,"lng":0},"viewport":{"northeast":{"lat":0.01,"lng":0.02},"southwest":{"lat":-0.01,"lng":-0.02}}}}]})",
         1, 2223.9, 0, ""},
        {"a viewport across the 180th meridian", 200,
         R"({"results":[{"geometry":{"location":{"lat":0,"lng":180},"viewport":{"northeast":{"lat":0.01,"lng":-179.99},"southwest":{"lat":-0.01,"lng":179.99}}}}]})",
         1, 1111.95, 0, ""},
        {"a negative radius falls back to the viewport", 200,
         R"({"results":[{"geometry":{"location":{"lat":0,"lng":0},"radius":-5,"viewport":{"northeast":{"lat":0.01,"lng":0.01},"southwest":{"lat":-0.01,"lng":-0.01}}}}]})",
         1, 1111.95, 0, ""},
        {"a radius wider than the earth is capped", 200,
         R"({"results":[{"geometry":{"location":{"lat":0,"lng":0},"radius":1e300}}]})", 1, 20015086.8, 0, ""},
        {"at most ten places", 200, eleven, 10, 12000, 0, ""},
        {"a latitude out of range is no place", 200,
         R"({"results":[{"geometry":{"location":{"lat":91,"lng":0},"radius":10}}]})", 0, 0, kGeocoderErrorNetwork, ""},
        {"a place without a size is no place", 200, R"({"results":[{"geometry":{"location":{"lat":1,"lng":0}}}]})", 0,
         0, kGeocoderErrorNetwork, ""},
        {"no results", 200, R"({"status":"ZERO_RESULTS","results":[]})", 0, 0, kGeocoderErrorNotFound,
         "No place was found"},
        {"unknown place with the service's text", 404,
         R"({"status":"ZERO_RESULTS","results":[],"error_message":"No place called \"Atlantis\" is known"})", 0, 0,
         kGeocoderErrorNotFound, "No place called \"Atlantis\" is known"},
        {"refused input", 400, R"({"status":"INVALID_REQUEST","results":[],"error_message":"The address is too long"})",
         0, 0, kGeocoderErrorNotFound, "The address is too long"},
        {"a busy service", 503, R"({"error":"unavailable","error_description":"The service is busy"})", 0, 0,
         kGeocoderErrorNetwork, "The address service is not available"},
        {"an HTML error page", 502, "<html>bad gateway</html>", 0, 0, kGeocoderErrorNetwork,
         "The address service is not available"},
        {"not JSON", 200, "Munich", 0, 0, kGeocoderErrorNetwork, "The address service gave an answer that cannot be read"},
        {"JSON that is no object", 200, "[1,2]", 0, 0, kGeocoderErrorNetwork,
         "The address service gave an answer that cannot be read"},
        {"an endless message is cut", 404, R"({"status":"ZERO_RESULTS","error_message":")" + longMessage + R"("})", 0, 0,
         kGeocoderErrorNotFound, std::string(WebGeocodingService::kMaximumMessageBytes, 'x') + "…"},
        {"a message that is not UTF-8 is not shown", 404, "{\"status\":\"ZERO_RESULTS\",\"error_message\":\"\xff\xfe\"}",
         0, 0, kGeocoderErrorNotFound, "No place was found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so a code left by an earlier case cannot satisfy a later one.
        Error error;
        const auto places = WebGeocodingService::placemarksFromReply(c.status, bytes(c.body), &error);
        EXPECT_EQ(places.size(), c.places);
        if (!places.empty()) {
            // The tolerance grows with the radius: 1.2 m for 12000, about 2000 m for the capped
            // one.
            EXPECT_NEAR(places[0].region.radius, c.radius, c.radius * 1e-4);
            continue;
        }
        EXPECT_EQ(error.domain, kGeocoderErrorDomain);
        EXPECT_EQ(error.code, c.code);
        // An empty description marks a case where only the code matters.
        if (!c.description.empty()) {
            EXPECT_EQ(error.localizedDescription(), c.description);
        }
    }
}

} // namespace
} // namespace platform
