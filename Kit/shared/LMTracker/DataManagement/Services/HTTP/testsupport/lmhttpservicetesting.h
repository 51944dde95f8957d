#pragma once
// The client's tests against the local content service: one service per test process (seeded once from the
// build's cache), a fresh application folder, credentials and client per test, and a requester that records what
// the client hands back.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/testpki.h"
#include "platform/testsupport/tlstestserver.h"
#include "tools/contentservice/contentservice.h"

namespace lmhttptest {

using lumora::contentservice::ContentService;
using lumora::contentservice::LoggedRequest;

// What one call handed back, and on which thread.
class Recorder : public LMHTTPServiceDelegate {
public:
    void serviceCallDidFinishWithResultUserData(LMHTTPService&, const std::shared_ptr<LMHTTPServiceCall>&,
                                                const std::any& result, const std::any&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
        m_loop = platform::RunLoop::current();
        m_done = true;
        ++m_reports;
    }
    void serviceCallDidFailWithErrorUserData(LMHTTPService&, const std::shared_ptr<LMHTTPServiceCall>&,
                                             const platform::Error& error, const std::any&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = error;
        m_loop = platform::RunLoop::current();
        m_done = true;
        ++m_reports;
    }
    bool done() const { return m_done.load(); }
    std::any result() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_result;
    }
    std::optional<platform::Error> error() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_error;
    }
    std::shared_ptr<platform::RunLoop> loop() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_loop;
    }
    int reports() const { return m_reports.load(); }

private:
    mutable std::mutex m_mutex;
    std::any m_result;
    std::optional<platform::Error> m_error;
    std::shared_ptr<platform::RunLoop> m_loop;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_reports{0};
};

class FakeDataManager : public LMHTTPServiceDataManager {
public:
    std::shared_ptr<LKUser> localUser() override {
        std::lock_guard<std::mutex> lock(mutex);
        return user;
    }
    int loginState() override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!user)
            return kLKLoginStateNoUser;
        if (user->signedOut())
            return kLKLoginStateSignedOut;
        return user->guest() ? kLKLoginStateGuest : kLKLoginStateRegistered;
    }
    void stopSyncing() override { ++stopSyncingCount; }
    void setSsmState(int state) override {
        std::lock_guard<std::mutex> lock(mutex);
        ssmStates.push_back(state);
    }
    std::mutex mutex;
    std::shared_ptr<LKUser> user;
    std::atomic<int> stopSyncingCount{0};
    std::vector<int> ssmStates;
};

struct Outcome {
    std::shared_ptr<LMHTTPServiceCall> call;
    std::shared_ptr<Recorder> recorder;
    std::any result() const { return recorder->result(); }
    std::optional<platform::Error> error() const { return recorder->error(); }
};

class ClientTest : public ::testing::Test {
public:
    static constexpr const char* kDomain = "lumora.test";
    static platform::testing::TestPKI& pki();
    static ContentService& content();
    // What content() seeds its service with: the tests' seed unless a test binary chose another before the first
    // call (the demo's, say, from a namespace-scope initialiser). The seed's cache stays the build's.
    static void setSeedForTheProcess(const lumora::contentservice::SeedOptions& seed);
    static LMServiceURLs serviceURLs(); // the local service's own base URLs
    // Starts a service that serves the whole process (content() and the like); it stops when exit begins.
    static ContentService* startForTheProcess(ContentService* service);

protected:
    void SetUp() override;
    void TearDown() override;

    using Start = std::function<std::shared_ptr<LMHTTPServiceCall>(std::shared_ptr<QXDelegateTuple>)>;
    // Starts a call on the operation thread (or the given loop) and turns the main loop until it reported.
    Outcome run(const Start& start, std::any userData = {}, const std::shared_ptr<platform::RunLoop>& loop = nullptr);
    // Starts without waiting.
    Outcome begin(const Start& start, std::any userData = {}, const std::shared_ptr<platform::RunLoop>& loop = nullptr);
    bool wait(const Outcome& outcome);
    // Requests the service logged since the last clearLog().
    std::vector<LoggedRequest> log() const { return content().requestLog(); }
    void clearLog() { content().clearRequestLog(); }
    // A user of the service signed in here: tokens and the service's URLs stored, the data manager's local user.
    std::shared_ptr<LKUser> signIn(const std::string& name, const std::string& password, bool guest);

    std::unique_ptr<lmtest::TestRoot> m_root;
    std::unique_ptr<platform::testing::ScopedHostMapping> m_mapping;
    std::shared_ptr<FakeDataManager> m_manager;
    std::shared_ptr<LMHTTPService> m_service;
    std::unique_ptr<platform::testing::RunLoopThread> m_operationThread;
};

} // namespace lmhttptest
