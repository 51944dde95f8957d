// The location service as tests and hosts feed it: which locations are handed on under which permission and which
// kind of updates, on which thread, and what refusals give.
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/locationprovider.h"
#include "platform/foundation/runloop.h"
#include "platform/testsupport/foundationtesting.h"

namespace platform {
namespace {

// Keeps whatever the provider reports, in arrival order; onMain[i] tells the thread of
// locations[i], so a test that compares onMain as a whole clears both. The vectors have no lock:
// the tests read them after the loop that delivers has been waited for.
class Recorder : public LocationProviderDelegate {
public:
    void locationProviderDidUpdateLocation(const Location& location) override {
        locations.push_back(location);
        onMain.push_back(RunLoop::isMainThread());
    }
    void locationProviderDidFailWithError(const Error& error) override {
        errors.push_back(error);
        if (onFailure)
            onFailure();
    }
    std::vector<Location> locations;
    std::vector<bool> onMain;
    std::vector<Error> errors;
    // Runs inside the failure callback, after the error is recorded, so a test can call back into
    // the provider from there. Empty unless a test sets it.
    std::function<void()> onFailure;
};

class LocationProviderTest : public ::testing::Test {
protected:
    // The provider is one object for the whole process, so the state left by an earlier test is
    // wiped first. A reset keeps the delegate: the table test below resets between its cases and
    // still expects deliveries.
    void SetUp() override {
        provider().resetForTesting();
        provider().setDelegate(recorder);
    }
    void TearDown() override {
        provider().resetForTesting();
        provider().setDelegate({});
    }
    static LocationProvider& provider() { return LocationProvider::shared(); }
    // GoogleTest builds a new fixture for each test, so the recorder starts empty every time
    // although the provider is shared.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// A point the given metres north of (51.5, -0.12).
Location north(double metres, double accuracy = 10) {
    // Metres become degrees of latitude: 500 m is 500 / 111194.9, about 0.0045 degrees. The
    // longitude stays the same, so the distance between two such points is just the difference of
    // their metres.
    return {51.5 + metres / 111194.9, -0.12, accuracy, 0};
}

TEST_F(LocationProviderTest, WhatIsHandedOnUnderEachPermissionAndKindOfUpdates) {
    struct Case {
        const char* name;
        LocationAuthorizationStatus status;
        bool updating, significant;
        std::vector<double> fedMetresNorth; // fed in order
        std::vector<double> handedOn;       // what the delegate gets
    };
    using S = LocationAuthorizationStatus;
    // Significant changes are measured from the last location handed on, not the last one fed. In
    // that row 499 is dropped, 500 passes, 800 is only 300 from 500 and is dropped, and 1001 is
    // 501 away and passes. Measured from the last one fed, 500 would be 1 m from 499 and be lost.
    // With both kinds running, each location still arrives once.
    const std::vector<Case> cases = {
        {"nothing running", S::AuthorizedWhenInUse, false, false, {0, 1000}, {}},
        {"updates", S::AuthorizedWhenInUse, true, false, {0, 3, 3, 700}, {0, 3, 3, 700}},
        {"updates, always allowed", S::AuthorizedAlways, true, false, {0, 1}, {0, 1}},
        {"significant changes only", S::AuthorizedWhenInUse, false, true, {0, 499, 500, 800, 1001}, {0, 500, 1001}},
        {"both", S::AuthorizedWhenInUse, true, true, {0, 10, 20}, {0, 10, 20}},
        {"not yet decided", S::NotDetermined, true, true, {0, 1000}, {}},
        {"denied", S::Denied, true, false, {0, 1000}, {}},
        {"restricted", S::Restricted, false, true, {0, 1000}, {}},
    };
    // Each case starts from a reset, or the last location and the running updates of the case
    // before would leak into it. The permission is set before anything starts, because starting
    // while refused reports a failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider().resetForTesting();
        recorder->locations.clear();
        provider().setAuthorizationStatus(c.status);
        if (c.updating)
            provider().startUpdatingLocation();
        if (c.significant)
            provider().startMonitoringSignificantLocationChanges();
        // The result says whether the location was valid, not whether it was handed on, so it is
        // true in the rows that deliver nothing too.
        for (double metres : c.fedMetresNorth)
            EXPECT_TRUE(provider().deliverLocation(north(metres)));
        // Going from metres to degrees and back is not exact, so the distances are rounded to
        // whole metres before they are compared.
        std::vector<double> handed;
        for (const auto& location : recorder->locations)
            handed.push_back(std::round(north(0).distanceFromLocation(location)));
        EXPECT_EQ(handed, c.handedOn);
        // The last known location follows what was handed on: 1000 m fed with nothing running
        // leaves it empty.
        if (!c.handedOn.empty())
            EXPECT_NEAR(provider().location()->latitude, north(c.handedOn.back()).latitude, 1e-12);
        else
            EXPECT_FALSE(provider().location());
    }
}

TEST_F(LocationProviderTest, StartStopAccuracyAndTheLastLocationAfterStopping) {
    EXPECT_DOUBLE_EQ(provider().desiredAccuracy(), kLocationAccuracyBest);
    provider().setDesiredAccuracy(100);
    EXPECT_DOUBLE_EQ(provider().desiredAccuracy(), 100);

    // After the reset in SetUp the request is answered before it returns; the status can be read
    // on the next line.
    provider().requestWhenInUseAuthorization();
    EXPECT_EQ(provider().authorizationStatus(), LocationAuthorizationStatus::AuthorizedWhenInUse);
    provider().startUpdatingLocation();
    provider().startMonitoringSignificantLocationChanges();
    EXPECT_TRUE(provider().isUpdatingLocation());
    EXPECT_TRUE(provider().isMonitoringSignificantLocationChanges());
    // An accuracy of 65 instead of the default 10 of north() shows that the fed value itself comes
    // through. Both kinds of updates run here, yet the delegate gets the location once.
    provider().deliverLocation(north(0, 65));
    provider().stopUpdatingLocation();
    provider().stopMonitoringSignificantLocationChanges();
    EXPECT_FALSE(provider().isUpdatingLocation());
    EXPECT_FALSE(provider().isMonitoringSignificantLocationChanges());
    provider().deliverLocation(north(5000));
    ASSERT_EQ(recorder->locations.size(), 1u);
    EXPECT_DOUBLE_EQ(recorder->locations[0].horizontalAccuracy, 65);
    EXPECT_DOUBLE_EQ(provider().location()->latitude, north(0).latitude); // kept, not the one fed while stopped

    // Failures reach the delegate only while something runs.
    provider().deliverError({kLocationErrorDomain, kLocationErrorLocationUnknown});
    EXPECT_TRUE(recorder->errors.empty());
    provider().startUpdatingLocation();
    provider().deliverError({kLocationErrorDomain, kLocationErrorLocationUnknown});
    ASSERT_EQ(recorder->errors.size(), 1u);
    EXPECT_EQ(recorder->errors[0].code, kLocationErrorLocationUnknown);
}

TEST_F(LocationProviderTest, InvalidLocationsAreRefusedAndNothingIsHandedOn) {
    provider().requestWhenInUseAuthorization();
    provider().startUpdatingLocation();
    struct Case {
        Location location;
        bool valid;
    };
    // The limits themselves are valid: latitude 90 and longitude 180 pass with either sign,
    // 90.0001 and -180.0001 do not. An accuracy of 0 passes and a negative one is refused, as are
    // NaN and infinity.
    const Case cases[] = {
        {{NAN, 0, 10, 0}, false},   {{0, INFINITY, 10, 0}, false}, {{90.0001, 0, 10, 0}, false},
        {{0, -180.0001, 10, 0}, false}, {{1, 1, -1, 0}, false},    {{-90, 180, 0, 0}, true},
        {{90, -180, 5, 0}, true},
    };
    std::size_t handed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<double>{c.location.latitude, c.location.longitude,
                                                                 c.location.horizontalAccuracy}));
        EXPECT_EQ(provider().deliverLocation(c.location), c.valid);
        // Counts the valid cases so far, so the size check after each case shows both that a valid
        // one arrived at once and that a refused one added nothing.
        handed += c.valid ? 1 : 0;
        EXPECT_EQ(recorder->locations.size(), handed);
    }
}

TEST_F(LocationProviderTest, LocationsFedOnAnotherThreadArriveOnTheStartingThreadsLoop) {
    provider().requestWhenInUseAuthorization();
    provider().startUpdatingLocation(); // on main
    std::thread feeder([] { LocationProvider::shared().deliverLocation(north(0)); });
    // Once the feeder has been joined its delivery call has returned, so an empty list means the
    // location is queued, not merely late.
    feeder.join();
    EXPECT_TRUE(recorder->locations.empty()); // queued until main turns
    ASSERT_TRUE(testing::pumpUntil([&] { return !recorder->locations.empty(); }));
    // The braces make a list of one element, so this checks that exactly one location came and
    // that it came on main.
    EXPECT_EQ(recorder->onMain, std::vector<bool>{true});

    // Started on a thread of its own: delivered there, never on main.
    provider().stopUpdatingLocation();
    recorder->locations.clear();
    recorder->onMain.clear();
    {
        testing::RunLoopThread worker;
        // Waits until the start has run on the worker. The start decides which loop gets the
        // locations, so it has to be over before main feeds one.
        worker.loop()->perform([] { LocationProvider::shared().startUpdatingLocation(); }, true);
        provider().deliverLocation(north(10));
        worker.loop()->perform([] {}, true); // what was queued before has run
        EXPECT_EQ(recorder->onMain, std::vector<bool>{false});
    }
}

TEST_F(LocationProviderTest, RefusalFailsUpdatesWithDeniedOnceAndARequestDoesNotOverrideIt) {
    // The delegate may stop updates from its failure handler.
    recorder->onFailure = [] { LocationProvider::shared().stopUpdatingLocation(); };
    // Nothing runs yet, so the refusal itself reports no error; the single one expected below
    // comes from the start.
    provider().setAuthorizationStatus(LocationAuthorizationStatus::Denied);
    provider().requestWhenInUseAuthorization();
    EXPECT_EQ(provider().authorizationStatus(), LocationAuthorizationStatus::Denied);
    // The failure arrives before this call returns, as the errors are counted without turning the
    // loop. The handler calls stopUpdatingLocation from within the start.
    provider().startUpdatingLocation();
    ASSERT_EQ(recorder->errors.size(), 1u);
    EXPECT_EQ(recorder->errors[0].domain, kLocationErrorDomain);
    EXPECT_EQ(recorder->errors[0].code, kLocationErrorDenied);
    EXPECT_FALSE(provider().isUpdatingLocation());

    // Allowed, running, then refused in the settings: one failure; refusing again adds none.
    provider().setAuthorizationStatus(LocationAuthorizationStatus::AuthorizedWhenInUse);
    provider().startUpdatingLocation();
    EXPECT_EQ(recorder->errors.size(), 1u);
    provider().deliverLocation(north(0));
    // This refusal fails the running updates, and the handler stops them. Denied then finds
    // nothing running, which leaves two errors in all.
    provider().setAuthorizationStatus(LocationAuthorizationStatus::Restricted);
    provider().setAuthorizationStatus(LocationAuthorizationStatus::Denied);
    EXPECT_EQ(recorder->errors.size(), 2u);
    EXPECT_EQ(recorder->locations.size(), 1u);

    // Refused with nothing running: nothing to fail.
    provider().resetForTesting();
    // The recorder is not cleared by the provider's reset, so the count is still the two errors
    // from before.
    provider().setAuthorizationStatus(LocationAuthorizationStatus::Denied);
    EXPECT_EQ(recorder->errors.size(), 2u);
}

} // namespace
} // namespace platform
