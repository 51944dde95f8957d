#pragma once
// The data actions' tests: the data manager opened against the local content service with a recording tracker,
// a registered account of the test's own, actions run to their one outcome, and reads of the service's side
// through the client itself.
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmdataaction.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/testsupport/lmhttpservicetesting.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "platform/foundation/application.h"

namespace lmactionstest {

using platform::testing::pumpUntil;

// Outcomes in the order they came, with the thread each came on.
class Outcomes : public LKActionDelegate {
public:
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any& result) override {
        last = result;
        error.reset();
        thread = platform::RunLoop::current();
        ++reports;
    }
    void actionDidFailWithError(const std::shared_ptr<LKAction>&, const platform::Error& e) override {
        last.reset();
        error = e;
        thread = platform::RunLoop::current();
        ++reports;
    }
    std::any last;
    std::optional<platform::Error> error;
    std::shared_ptr<platform::RunLoop> thread;
    int reports = 0;
};

class DataActionsTest : public lmhttptest::ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        // No timer-driven sync runs beside the actions under test.
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
        LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(false);
        LKDataManager::setServiceConfiguration({kDomain, pki().pinnedCA().der(), content().options().clientId,
                                                content().options().clientPassword, std::nullopt});
        LKDataManagerMakers makers;
        makers.tracker = [this](const std::string&, bool) { return m_tracker; };
        LKDataManager::setMakers(makers);
        m_dataManager = LKDataManager::create();
        m_dataManager->openWithAppLoader(nullptr);
        ASSERT_TRUE(pumpUntil([&] { return m_dataManager->fullyLoaded(); }));
        // Every test has an account of its own on the service.
        static int counter = 0;
        m_userName = "actions-user-" + std::to_string(++counter) + "-" + lumora::contentservice::randomHex(3);
        auto registration = LKActionRegisterUser::create(*m_dataManager, m_outcomes, m_userName, "user-Secret-1",
                                                         std::nullopt);
        ASSERT_TRUE(run(registration)) << m_outcomes->error->domain;
        ASSERT_EQ(m_dataManager->loginState(), kLKLoginStateRegistered);
        // Syncing low-priority requests wait while tracking or in the background; the tests run them.
        m_dataManager->httpLowOpQueue().setSuspended(false);
    }
    void TearDown() override {
        if (m_dataManager)
            m_dataManager->close();
        m_dataManager.reset();
        LKDataManager::setMakers({});
        LKDataManager::setServiceConfiguration({});
        LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(true);
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
        ClientTest::TearDown();
    }

    // Starts the action and turns main until it has reported; true on success.
    bool run(const std::shared_ptr<LKAction>& action) {
        if (!action) {
            ADD_FAILURE() << "no action";
            return false;
        }
        m_outcomes->error.reset();
        m_outcomes->last.reset();
        EXPECT_NE(m_dataManager->startAction(action), nullptr);
        EXPECT_TRUE(pumpUntil([&] { return action->isFinished(); })) << action->className();
        return !m_outcomes->error.has_value();
    }
    std::string errorText() const {
        return m_outcomes->error ? m_outcomes->error->domain + " " + std::to_string(m_outcomes->error->code) : "none";
    }
    template <class T>
    const T* resultAs() const {
        return std::any_cast<T>(&m_outcomes->last);
    }

    // The service's side, read by the client directly.
    std::shared_ptr<LKNimbo> serviceNimbo(const std::string& id) {
        auto out = ClientTest::run([&](auto tuple) { return m_service->getNimboWithDelegateTuple(id, tuple); });
        const auto value = out.result();
        const auto* nimbo = std::any_cast<std::shared_ptr<LKNimbo>>(&value);
        return nimbo ? *nimbo : nullptr;
    }
    std::shared_ptr<LKChannel> serviceChannel(const std::string& id) {
        auto result = ClientTest::run([&](auto tuple) { return m_service->getChannelWithDelegateTuple(id, tuple); });
        if (result.error())
            return nullptr;
        const auto value = result.result();
        const auto* channel = std::any_cast<std::shared_ptr<LKChannel>>(&value);
        return channel ? *channel : nullptr;
    }
    // The database's side.
    std::shared_ptr<LKNimbo> storedNimbo(const std::string& id) { return m_dataManager->database()->getNimboWithId(id); }
    std::shared_ptr<LKChannel> storedChannel(const std::string& id) {
        auto found = m_dataManager->database()->selectChannelWithChannelIds({id});
        return found && !found->empty() ? found->back() : nullptr;
    }
    // What the next sync would bring for one nimbo: the service's copy, stored as the sync stores it.
    std::shared_ptr<LKNimbo> storeFromService(const std::string& id) {
        auto nimbo = serviceNimbo(id);
        if (nimbo)
            m_dataManager->database()->replaceNimbos({nimbo});
        return nimbo;
    }
    // The last request the service logged for the path (an empty one when none).
    lumora::contentservice::LoggedRequest lastRequestTo(const std::string& path) const {
        auto log = content().requestLog();
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->path == path)
                return *it;
        return {};
    }
    std::size_t requestsTo(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& request : content().requestLog())
            if (request.path == path)
                ++n;
        return n;
    }

    std::shared_ptr<lmtest::RecordingTracker> m_tracker = std::make_shared<lmtest::RecordingTracker>();
    std::shared_ptr<LKDataManager> m_dataManager;
    std::shared_ptr<Outcomes> m_outcomes = std::make_shared<Outcomes>();
    std::string m_userName;
};

} // namespace lmactionstest
