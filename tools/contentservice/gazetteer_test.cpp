// The service's gazetteer through the platform's geocoder over https: places found by name (ignoring case, spacing
// and what follows a comma, other scripts too), an unknown place's message, text that would change the query if it
// were not encoded, refused input, a busy service, and a look-up cancelled or replaced while the service stalls.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/foundation/geocoder.h"
#include "platform/foundation/runloop.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/tlstestserver.h"
#include "tools/contentservice/contentservice.h"
#include "tools/contentservice/gazetteer.h"
#include "tools/contentservice/testclient.h"

namespace lumora::contentservice {
namespace {

using platform::Error;
using platform::Placemark;

// Runs each test against its own ContentService, with the shared geocoding service pointed at it.
// Look-ups therefore take the whole path from Geocoder through https to the gazetteer's reply, and
// the request log shows what arrived.
class GazetteerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceOptions options;
        options.threads = 4;
        options.requestLogLimit = 100;
        m_service = std::make_unique<ContentService>(m_pki.serviceLeaf(), options);
        // A fatal failure here skips the test's body, but TearDown still runs; resetting the
        // mapping that was never made is then harmless.
        ASSERT_TRUE(m_service->start());
        // The port is read only after the service has started, which is why the mapping is an
        // optional filled in here rather than a plain member.
        m_mapping.emplace(m_service->port());
        platform::GeocodingService::setShared(
            std::make_shared<platform::WebGeocodingService>("https://media.lumora.test", m_pki.pinnedCA().der()));
    }
    void TearDown() override {
        // The shared geocoding service outlives the fixture, so it is unset first, before the
        // mapping and the service it relies on go away.
        platform::GeocodingService::setShared(nullptr);
        m_mapping.reset();
        m_service->stop();
    }

    // `told` separates an answer that never came from one that came with no places and no error.
    struct Answer {
        bool told = false;
        std::vector<Placemark> places;
        std::optional<Error> error;
    };
    Answer lookUp(const std::string& address) {
        platform::Geocoder geocoder;
        Answer answer;
        geocoder.geocodeAddressStringCompletionHandler(address, [&](const auto& places, const auto& error) {
            answer = {true, places, error};
        });
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. After a time-out the caller gets an Answer with `told` still false.
        EXPECT_TRUE(platform::testing::pumpUntil([&] { return answer.told; })) << address;
        return answer;
    }
    // Keeps the loop running for the whole time, whatever happens. Tests use it to show that a
    // callback does not come, which waiting on a condition cannot do.
    static void pumpFor(double seconds) {
        auto loop = platform::RunLoop::current();
        const double until = platform::Clock::currentTime() + seconds;
        while (platform::Clock::currentTime() < until)
            loop->runOnce(0.01);
    }
    // The address texts the service received.
    std::vector<std::string> addressesAsked() const {
        std::vector<std::string> asked;
        for (const auto& request : m_service->requestLog())
            if (request.path == "/geocode")
                asked.push_back(request.field("address"));
        return asked;
    }

    platform::testing::TestPKI m_pki;
    std::unique_ptr<ContentService> m_service;
    std::optional<platform::testing::ScopedHostMapping> m_mapping;
};

TEST_F(GazetteerTest, LooksAddressesUp) {
    struct Case {
        std::string address;
        std::string found; // the place's name; "" when none is found
        long code;         // the error's code when none
        std::string message;
        // False for input the geocoder turns down by itself. For the overlong and the non-UTF-8
        // address the message differs from the service's own, which also shows who answered.
        bool sent; // the text reached the service
    };
    const std::vector<Case> cases = {
        {"Munich", "Munich, Germany", 0, "", true},
        {"  lumora   SQUARE ", "Lumora Square, London", 0, "", true},
        {"München, Bayern", "Munich, Germany", 0, "", true},
        {"東京", "Tokyo, Japan", 0, "", true},
        {"Atlantis", "", platform::kGeocoderErrorNotFound, "No place called \"Atlantis\" is known", true},
        // Would read as two fields, or lose its tail, were it not encoded.
        {"Munich&address=Paris", "", platform::kGeocoderErrorNotFound,
         "No place called \"Munich&address=Paris\" is known", true},
        {"Paris#top", "", platform::kGeocoderErrorNotFound, "No place called \"Paris#top\" is known", true},
        {"Paris+France", "", platform::kGeocoderErrorNotFound, "No place called \"Paris+France\" is known", true},
        {"", "", platform::kGeocoderErrorNotFound, "Enter an address to look up", false},
        {"   ", "", platform::kGeocoderErrorNotFound, "Enter an address to look up", false},
        {std::string(1001, 'a'), "", platform::kGeocoderErrorNotFound, "That address cannot be looked up", false},
        {"Par\xffis", "", platform::kGeocoderErrorNotFound, "That address cannot be looked up", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.substr(0, 40));
        // Emptied before every look-up, so that the log compared below holds this case's request
        // alone.
        m_service->clearRequestLog();
        const Answer answer = lookUp(c.address);
        // Comparing the whole list checks the count as well as the text: "Munich&address=Paris"
        // must arrive as one request whose address field is that entire string.
        EXPECT_EQ(addressesAsked(), c.sent ? std::vector<std::string>{c.address} : std::vector<std::string>{});
        if (!c.found.empty()) {
            ASSERT_EQ(answer.places.size(), 1u);
            EXPECT_FALSE(answer.error);
            EXPECT_EQ(answer.places[0].name, c.found);
            continue;
        }
        EXPECT_TRUE(answer.places.empty());
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->domain, platform::kGeocoderErrorDomain);
        EXPECT_EQ(answer.error->code, c.code);
        EXPECT_EQ(answer.error->localizedDescription(), c.message);
    }
}

TEST_F(GazetteerTest, APlaceIsItsCentreAndRadius) {
    const Answer answer = lookUp("munich");
    ASSERT_EQ(answer.places.size(), 1u);
    // These are the values of Munich's row in the gazetteer and must change with it. They pass
    // through JSON and back, and EXPECT_DOUBLE_EQ allows a difference of only a few units in the
    // last place.
    EXPECT_DOUBLE_EQ(answer.places[0].region.centerLatitude, 48.1372);
    EXPECT_DOUBLE_EQ(answer.places[0].region.centerLongitude, 11.5755);
    EXPECT_DOUBLE_EQ(answer.places[0].region.radius, 12000);
}

TEST_F(GazetteerTest, RefusesWhatTheGeocoderWouldNotSend) {
    // Straight to the service: the same limits hold there.
    auto client = verifiedClient("media.lumora.test", m_service->port(), m_pki.pinnedCA());
    struct Case {
        std::string query;
        int status;
        std::string message;
    };
    // The first query has no address field at all and is answered like an empty one. 1001 letters
    // are one byte over kGazetteerAddressLimit, and the byte FF never occurs in UTF-8.
    const std::vector<Case> cases = {
        {"/geocode", 400, "Enter an address to look up"},
        {"/geocode?address=" + std::string(1001, 'a'), 400, "The address is too long"},
        {"/geocode?address=Par%FFis", 400, "The address is not text"},
        {"/geocode?address=Atlantis", 404, "No place called \"Atlantis\" is known"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.substr(0, 40));
        auto reply = client->Get(c.query);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        // With exceptions turned off, a malformed body gives a discarded value, which fails the
        // is_object check instead of throwing.
        const auto body = nlohmann::json::parse(reply->body, nullptr, false);
        ASSERT_TRUE(body.is_object());
        EXPECT_EQ(body.value("error_message", ""), c.message);
        EXPECT_TRUE(body["results"].empty());
    }
}

TEST_F(GazetteerTest, ABusyServiceIsAnError) {
    // Munich is in the table, so an error here can come only from the 503. It must carry the
    // network code, not the not-found code that a 404 leads to.
    m_service->answer503("/geocode", 5);
    const Answer answer = lookUp("Munich");
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code, platform::kGeocoderErrorNetwork);
    EXPECT_EQ(answer.error->localizedDescription(), "The address service is not available");
}

TEST_F(GazetteerTest, ALookUpCancelledOrReplacedWhileTheServiceStallsTellsNothing) {
    // One Geocoder serves every look-up here, because a new request replaces the earlier one on
    // the same object; lookUp() would make a fresh one each time.
    platform::Geocoder geocoder;
    std::vector<std::string> told;
    auto record = [&](const std::string& address) {
        // The address is captured by value because the returned callback outlives record's
        // parameter. A callback with an error is recorded too, as "-> none", so a cancelled
        // look-up that reported an error would be noticed.
        return [&told, address](const std::vector<Placemark>& places, const std::optional<Error>&) {
            told.push_back(address + (places.empty() ? " -> none" : " -> " + places[0].name));
        };
    };
    // Replaced: the first stalls at the service, the second is the one told.
    m_service->stall("/geocode", 800);
    geocoder.geocodeAddressStringCompletionHandler("Munich", record("Munich"));
    // Waits until Munich's request has taken up the stall. Were Paris sent sooner, its request
    // might be the one held back.
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return !m_service->hasPendingStall("/geocode"); }));
    geocoder.geocodeAddressStringCompletionHandler("Paris", record("Paris"));
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return !told.empty(); }));
    EXPECT_FALSE(geocoder.isGeocoding());
    // The stalled one answered too (the service logs a request once answered); its reply finds nobody.
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return addressesAsked().size() == 2; }));
    // The log shows only that the service has answered; the loop needs further turns for a late
    // reply to reach the geocoder and, wrongly, the callback.
    pumpFor(0.3);
    EXPECT_EQ(told, std::vector<std::string>{"Paris -> Paris, France"});

    // Cancelled: nothing at all.
    told.clear();
    m_service->stall("/geocode", 300);
    geocoder.geocodeAddressStringCompletionHandler("Tokyo", record("Tokyo"));
    // The request must be at the service before the cancel, as the wait below counts on it being
    // logged.
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return !m_service->hasPendingStall("/geocode"); }));
    geocoder.cancelGeocode();
    EXPECT_FALSE(geocoder.isGeocoding());
    // Three, because the log is not cleared between the two halves: Munich, Paris and now Tokyo.
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return addressesAsked().size() == 3; }));
    pumpFor(0.3);
    EXPECT_TRUE(told.empty());
}

} // namespace
} // namespace lumora::contentservice
