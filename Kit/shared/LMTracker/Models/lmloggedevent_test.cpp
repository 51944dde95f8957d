/*
 * Checks that an event's upload JSON holds just the fields that are set, that the shared error
 * reporter calls its delegate on the reporting thread, and that the diagnostic index counts up and
 * wraps. The fixture gives each test a data root under the test's own name. The main bundle's
 * dictionary and the shared reporter outlive a single test, so the tests that touch them restore
 * or clean them up before they end.
 */
#include "Kit/shared/LMTracker/Models/lmloggedevent.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/application.h"

namespace {

class LMLoggedEventTest : public ::testing::Test {
protected:
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(LMLoggedEventTest, TheUploadFormCarriesOnlyWhatIsSet) {
    auto saved = platform::Bundle::mainBundle().infoDictionary();
    platform::Bundle::mainBundle().setInfoDictionary({{"CFBundleVersion", "412"}});
    auto user = LKUser::userWithUuidUserName("0123456789abcdef0123456789abcdef", "ann");
    struct Case {
        const char* label;
        double time;
        std::optional<nlohmann::json> data;
        std::shared_ptr<LKUser> user;
        std::optional<LKLocation> location;
        std::int32_t repeats;
        std::uint64_t rowId;
        nlohmann::json expected;
    };
    // Each row pins rules of the text form. Time 1700000000.999 is cut to "1700000000", not
    // rounded up, while longitude -0.1234567 is rounded to six decimals. A repeat count of 1 is
    // left out and 3 is sent; an empty data object is still sent, absent data is not. Cut to 32
    // bits, row id 5000000000 would come out as 705032704.
    const Case cases[] = {
        {"bare", 1700000000.0, std::nullopt, nullptr, std::nullopt, 1, 0,
         {{"timestamp", "1700000000"}, {"eventType", "1005"}, {"eventId", "0"}, {"version", "412"}}},
        {"fraction dropped, data, user", 1700000000.999, nlohmann::json{{"nimboId", "n1"}}, user, std::nullopt, 1, 7,
         {{"timestamp", "1700000000"}, {"eventType", "1005"}, {"eventId", "7"}, {"eventData", {{"nimboId", "n1"}}},
          {"userId", "0123456789abcdef0123456789abcdef"}, {"userName", "ann"}, {"version", "412"}}},
        {"place and repeats", 12.5, nlohmann::json::object(), nullptr, LKLocation{51.5, -0.1234567}, 3, 9,
         {{"timestamp", "12"}, {"eventType", "1005"}, {"eventId", "9"}, {"eventData", nlohmann::json::object()},
          {"latitude", "51.500000"}, {"longitude", "-0.123457"}, {"repeatCount", "3"}, {"version", "412"}}},
        {"row id above 2^31 stays whole", 1.0, std::nullopt, nullptr, std::nullopt, 1, 5000000000ull,
         {{"timestamp", "1"}, {"eventType", "1005"}, {"eventId", "5000000000"}, {"version", "412"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto event = LMUsageEvent::usageEventWithTimestampEventTypeEventDataUserLocation(c.time, 1005, c.data, c.user,
                                                                                         c.location);
        // Checked before the next statement overwrites the count that the factory set.
        EXPECT_EQ(event->repeatCount, 1);
        event->repeatCount = c.repeats;
        event->eventId = c.rowId;
        EXPECT_EQ(event->proxyForJson(), c.expected);
    }
    EXPECT_EQ(LMUsageEvent().eventClass(), kLMEventClassUsage);
    EXPECT_EQ(LMErrorEvent().eventClass(), kLMEventClassError);
    platform::Bundle::mainBundle().setInfoDictionary(saved);
}

// Keeps what it is told without a lock; that works because the test joins the reporting thread
// before it reads the records.
class RecordingReporterDelegate : public LMErrorReporterDelegate {
public:
    void errorReporterDidReportErrorWithTypeAndInfo(LMErrorReporter&, std::int32_t type,
                                                    const nlohmann::json& info) override {
        reports.push_back({type, info});
        thread = std::this_thread::get_id();
    }
    std::vector<std::pair<std::int32_t, nlohmann::json>> reports;
    std::thread::id thread;
};

TEST_F(LMLoggedEventTest, TheErrorReporterTellsItsDelegateOnTheReportingThreadAndIsMadeAgainAfterCleanup) {
    auto reporter = LMErrorReporter::sharedErrorReporter();
    EXPECT_EQ(LMErrorReporter::sharedErrorReporter(), reporter);
    // The later check for exactly one report also proves that this one was dropped, not queued
    // until a delegate arrived.
    reporter->reportErrorWithTypeAndDescription(10019, "dropped: no delegate");
    // The reporter holds its delegate weakly, so this local pointer is what keeps it alive through
    // the report.
    auto delegate = std::make_shared<RecordingReporterDelegate>();
    reporter->setDelegate(delegate);
    std::thread([&] { reporter->reportErrorWithTypeAndDescription(10019, "Failed to receive audio samples"); }).join();
    ASSERT_EQ(delegate->reports.size(), 1u);
    EXPECT_EQ(delegate->reports[0].first, 10019);
    EXPECT_EQ(delegate->reports[0].second, (nlohmann::json{{"description", "Failed to receive audio samples"}}));
    EXPECT_NE(delegate->thread, std::this_thread::get_id());
    LMErrorReporter::cleanupSharedErrorReporter();
    auto fresh = LMErrorReporter::sharedErrorReporter();
    // The old reporter is still held here, so the new one cannot have been given the same address
    // and comparing pointers is meaningful.
    EXPECT_NE(fresh.get(), reporter.get());
    EXPECT_EQ(fresh->delegate(), nullptr);
    LMErrorReporter::cleanupSharedErrorReporter();
}

TEST_F(LMLoggedEventTest, TheDiagnosticIndexCountsToItsMaximumAndWraps) {
    DiagFile file;
    const auto path = m_root.dataFolder() / "lastFile.txt";
    std::filesystem::create_directories(m_root.dataFolder());
    EXPECT_EQ(file.next(), 1); // no file
    EXPECT_EQ(file.next(), 2);
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // next() reads it. 50 is the default maximum, hence the wrap to 1; 49 below shows that 50
    // itself is still handed out.
    std::ofstream(path, std::ios::trunc) << 50;
    EXPECT_EQ(file.next(), 1);
    std::ofstream(path, std::ios::trunc) << 49;
    EXPECT_EQ(file.next(), 50);
    std::ofstream(path, std::ios::trunc) << "garbage";
    EXPECT_EQ(file.readLastIndex(), -1);
    EXPECT_EQ(file.next(), 1);
}

} // namespace
