// Usage and error events through the data manager against the local content service: a batch goes up as one pair
// of calls and its rows are deleted, a failed upload keeps its half, duplicate errors are counted and written
// before the send, one send at a time with one more remembered, the 5 s timer's 60 s rule, reports from the
// error reporter, and the event of coming to the foreground.
#include <thread>

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/testsupport/lmhttpservicetesting.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "platform/foundation/application.h"
#include "platform/foundation/clock.h"

namespace {

using platform::testing::pumpUntil;

class LKUsageEventsTest : public lmhttptest::ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
        LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(false);
        // The periodic send stays out of the way unless a test asks for it.
        LMSettings::setLastSendUsageEventsTimestamp(platform::Clock::currentTime() + 3600);
        LKDataManager::setServiceConfiguration({kDomain, pki().pinnedCA().der(), content().options().clientId,
                                                content().options().clientPassword, std::nullopt});
        LKDataManagerMakers makers;
        makers.tracker = [](const std::string&, bool) { return std::make_shared<lmtest::RecordingTracker>(); };
        LKDataManager::setMakers(makers);
        m_dm = LKDataManager::create();
        m_dm->openWithAppLoader(nullptr);
        ASSERT_TRUE(pumpUntil([&] { return m_dm->fullyLoaded(); }));
        content().clearControls();
        clearLog();
    }
    void TearDown() override {
        content().clearControls();
        if (m_dm)
            m_dm->close();
        m_dm.reset();
        LKDataManager::setMakers({});
        LKDataManager::setServiceConfiguration({});
        LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(true);
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
        ClientTest::TearDown();
    }
    // Every stored event, read on the database queue's side by a direct query once the queue is idle.
    LMLoggedEvents storedEvents() {
        EXPECT_TRUE(pumpUntil([&] { return m_dm->dbOpQueue().operationCount() == 0 && m_dm->runningActionCount() == 0; }));
        return m_dm->database()->getAllLoggedEvents();
    }
    std::size_t storedOfClass(std::int32_t eventClass) {
        std::size_t n = 0;
        for (const auto& e : storedEvents())
            n += e->eventClass() == eventClass;
        return n;
    }
    // Starts a send and waits for it; the outcome of the action.
    std::optional<platform::Error> sendAndWait() {
        m_dm->sendUsageEvents();
        auto action = m_dm->actionSendUsageEvents();
        EXPECT_NE(action, nullptr);
        if (!action)
            return platform::Error{"no action", 0, {}};
        EXPECT_TRUE(pumpUntil([&] { return action->isFinished(); }));
        EXPECT_TRUE(pumpUntil([&] { return m_dm->actionSendUsageEvents() == nullptr; }));
        return action->error();
    }
    std::vector<lmhttptest::LoggedRequest> uploads(const std::string& path) const {
        std::vector<lmhttptest::LoggedRequest> found;
        for (const auto& request : log())
            if (request.path == path)
                found.push_back(request);
        return found;
    }

    std::shared_ptr<LKDataManager> m_dm;
};

TEST_F(LKUsageEventsTest, AThousandEventsGoUpAsOnePairOfCallsAndAreDeleted) {
    for (int i = 0; i < 900; ++i)
        m_dm->postUsageEventWithTypeDataUploadImmediately(1005, nlohmann::json{{"nimboId", "n" + std::to_string(i)}},
                                                          false);
    // 150 distinct errors: the table keeps the newest 100.
    for (int i = 0; i < 150; ++i)
        m_dm->postErrorEventStoreDuplicateErrorsUploadImmediately(
            m_dm->errorEventWithEventTypeEventData(20000 + i, nlohmann::json{{"description", "engine"}}), true, false);
    ASSERT_EQ(storedOfClass(kLMEventClassUsage), 900u);
    ASSERT_EQ(storedOfClass(kLMEventClassError), 100u);

    auto failure = sendAndWait();
    EXPECT_FALSE(failure) << failure->domain << " " << failure->userInfo.dump();
    auto usage = uploads("/phone/saveUsageEvents");
    auto errors = uploads("/phone/saveErrorEvents");
    ASSERT_EQ(usage.size(), 1u);
    ASSERT_EQ(errors.size(), 1u);
    auto sentUsage = nlohmann::json::parse(usage[0].field("data"));
    auto sentErrors = nlohmann::json::parse(errors[0].field("data"));
    ASSERT_EQ(sentUsage.size(), 900u);
    ASSERT_EQ(sentErrors.size(), 100u);
    EXPECT_EQ(sentUsage[0]["eventType"], "1005");
    EXPECT_EQ(sentUsage[0]["eventData"]["nimboId"], "n0");
    EXPECT_EQ(sentUsage[899]["eventData"]["nimboId"], "n899");
    EXPECT_EQ(sentErrors[0]["eventType"], "20050"); // the oldest 50 made room
    EXPECT_EQ(sentErrors[99]["eventType"], "20149");
    EXPECT_TRUE(storedEvents().empty());
    EXPECT_TRUE(LMSettings::lastSendUsageEventsTimestamp().has_value());
}

TEST_F(LKUsageEventsTest, AFailedUploadKeepsItsEventsAndTheOtherHalfIsDeleted) {
    for (int i = 0; i < 3; ++i)
        m_dm->postUsageEventWithTypeDataUploadImmediately(1006, std::nullopt, false);
    for (int i = 0; i < 2; ++i)
        m_dm->postErrorEventStoreDuplicateErrorsUploadImmediately(m_dm->errorEventWithEventTypeEventData(7 + i, {}),
                                                                  false, false);
    ASSERT_EQ(storedEvents().size(), 5u);
    content().answer503("/phone/saveUsageEvents", -1);
    auto error = sendAndWait();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "LMSendUsageAction");
    EXPECT_EQ(error->userInfo, (nlohmann::json{{"Error", "Error"}}));
    EXPECT_EQ(storedOfClass(kLMEventClassUsage), 3u);
    EXPECT_EQ(storedOfClass(kLMEventClassError), 0u);

    // The next send takes them.
    EXPECT_FALSE(sendAndWait());
    EXPECT_TRUE(storedEvents().empty());
    EXPECT_EQ(uploads("/phone/saveUsageEvents").size(), 2u);
    EXPECT_EQ(uploads("/phone/saveErrorEvents").size(), 1u);

    // With nothing stored nothing goes up, and the send succeeds.
    clearLog();
    EXPECT_FALSE(sendAndWait());
    EXPECT_TRUE(log().empty());
}

TEST_F(LKUsageEventsTest, DuplicateErrorsAreCountedAndTheCountWrittenBeforeTheSend) {
    for (int i = 0; i < 3; ++i)
        m_dm->postErrorEventStoreDuplicateErrorsUploadImmediately(
            m_dm->errorEventWithEventTypeEventData(10019, nlohmann::json{{"description", "Failed to receive audio samples"}}),
            false, false);
    EXPECT_EQ(storedEvents().size(), 1u);
    EXPECT_EQ(m_dm->errorEventRepeatCounts()->countOf(10019), 3);
    // Storing duplicates is asked for: stored, and the count is not touched.
    m_dm->postErrorEventStoreDuplicateErrorsUploadImmediately(m_dm->errorEventWithEventTypeEventData(10019, {}), true,
                                                              false);
    EXPECT_EQ(storedEvents().size(), 2u);
    EXPECT_EQ(m_dm->errorEventRepeatCounts()->countOf(10019), 3);

    EXPECT_FALSE(sendAndWait());
    auto errors = uploads("/phone/saveErrorEvents");
    ASSERT_EQ(errors.size(), 1u);
    auto sent = nlohmann::json::parse(errors[0].field("data"));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0].contains("repeatCount"));
    EXPECT_EQ(sent[1]["repeatCount"], "3"); // the newest row of the type carries the count
    EXPECT_TRUE(m_dm->errorEventRepeatCounts()->empty());

    // After the send the next error of the type is stored again; upload-immediately stores and sends.
    clearLog();
    m_dm->postErrorEventStoreDuplicateErrorsUploadImmediately(m_dm->errorEventWithEventTypeEventData(10019, {}), false,
                                                              false);
    EXPECT_EQ(storedEvents().size(), 1u);
    m_dm->postErrorEventStoreDuplicateErrorsUploadImmediately(m_dm->errorEventWithEventTypeEventData(10019, {}), false,
                                                              true);
    ASSERT_TRUE(pumpUntil([&] { return uploads("/phone/saveErrorEvents").size() == 1 && !m_dm->actionSendUsageEvents(); }));
    EXPECT_EQ(nlohmann::json::parse(uploads("/phone/saveErrorEvents")[0].field("data")).size(), 2u);
    EXPECT_TRUE(storedEvents().empty());
}

TEST_F(LKUsageEventsTest, RequestsDuringASendStartExactlyOneMoreAfterIt) {
    m_dm->postUsageEventWithTypeDataUploadImmediately(1005, std::nullopt, false);
    ASSERT_EQ(storedEvents().size(), 1u);
    content().stall("/phone/saveUsageEvents", 400);
    m_dm->sendUsageEvents();
    auto first = m_dm->actionSendUsageEvents();
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 3; ++i)
        m_dm->sendUsageEvents();
    EXPECT_EQ(m_dm->actionSendUsageEvents(), first);
    EXPECT_TRUE(m_dm->pendingSendUsageEvents());
    ASSERT_TRUE(pumpUntil([&] { return first->isFinished(); }));
    ASSERT_TRUE(pumpUntil([&] { return m_dm->actionSendUsageEvents() && m_dm->actionSendUsageEvents() != first; }));
    auto second = m_dm->actionSendUsageEvents();
    EXPECT_FALSE(m_dm->pendingSendUsageEvents());
    ASSERT_TRUE(pumpUntil([&] { return second->isFinished() && !m_dm->actionSendUsageEvents(); }));
    for (int i = 0; i < 50; ++i)
        platform::RunLoop::current()->runOnce(0.001);
    EXPECT_EQ(m_dm->actionSendUsageEvents(), nullptr);
    EXPECT_EQ(uploads("/phone/saveUsageEvents").size(), 1u); // the second found nothing left to send
}

TEST_F(LKUsageEventsTest, TheTimerSendsOnlyWhenTheLastSendIsMoreThanAMinuteOld) {
    // The manual clock: the rule's edges are exact.
    platform::testing::ManualClockScope clock(2.0e9);
    ASSERT_NE(m_dm->sendUsageEventsTimer(), nullptr);
    EXPECT_DOUBLE_EQ(m_dm->sendUsageEventsTimer()->timeInterval(), 5.0);
    // Cases chosen before running: age of the last send -> whether the timer starts one.
    const std::pair<std::optional<double>, bool> cases[] = {
        {std::nullopt, true}, {0.0, false}, {59.9, false}, {60.0, false}, {60.1, true}, {-30.0, false}};
    for (const auto& [age, sends] : cases) {
        SCOPED_TRACE(age ? std::to_string(*age) : "never");
        const double now = platform::Clock::currentTime();
        LMSettings::setLastSendUsageEventsTimestamp(age ? std::optional<double>(now - *age) : std::nullopt);
        m_dm->sendUsageEventsTimerFired();
        auto action = m_dm->actionSendUsageEvents();
        EXPECT_EQ(action != nullptr, sends);
        if (action) {
            ASSERT_TRUE(pumpUntil([&] { return !m_dm->actionSendUsageEvents(); }));
        }
    }
    m_dm->close();
    EXPECT_EQ(m_dm->sendUsageEventsTimer(), nullptr);
    // Closed: errors are no longer recorded.
    m_dm->postErrorEventStoreDuplicateErrorsUploadImmediately(m_dm->errorEventWithEventTypeEventData(3, {}), false, false);
    EXPECT_TRUE(m_dm->errorEventRepeatCounts()->empty());
}

TEST_F(LKUsageEventsTest, ReportedErrorsAndComingToTheFrontAreRecorded) {
    std::thread([] {
        LMErrorReporter::sharedErrorReporter()->reportErrorWithTypeAndDescription(10019, "Failed to receive audio samples");
    }).join();
    ASSERT_TRUE(pumpUntil([&] { return m_dm->runningActionCount() == 0 && m_dm->errorEventRepeatCounts()->countOf(10019) == 1; }));
    m_dm->applicationWillEnterForeground();
    auto events = storedEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->eventClass(), kLMEventClassError);
    EXPECT_EQ(events[0]->eventType, 10019);
    EXPECT_EQ(events[0]->eventData, (nlohmann::json{{"description", "Failed to receive audio samples"}}));
    EXPECT_EQ(events[1]->eventClass(), kLMEventClassUsage);
    EXPECT_EQ(events[1]->eventType, 1008);
    EXPECT_EQ(events[1]->eventData, nlohmann::json::object());
}

} // namespace
