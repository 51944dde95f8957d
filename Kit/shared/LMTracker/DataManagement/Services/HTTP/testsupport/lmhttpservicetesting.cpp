#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/testsupport/lmhttpservicetesting.h"

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmurlcache.h"
#include "tools/contentservice/seed.h"

#include <cstdlib>

namespace lmhttptest {

platform::testing::TestPKI& ClientTest::pki() {
    static platform::testing::TestPKI instance;
    return instance;
}

namespace {
lumora::contentservice::SeedOptions& processSeed() {
    static lumora::contentservice::SeedOptions seed = lumora::contentservice::testSeedOptions();
    return seed;
}
} // namespace

void ClientTest::setSeedForTheProcess(const lumora::contentservice::SeedOptions& seed) { processSeed() = seed; }

ContentService& ClientTest::content() {
    static ContentService* service = [] {
        lumora::contentservice::ServiceOptions options;
        options.threads = 12;
        options.requestLogLimit = 10000; // the tests read what was sent
        auto* s = new ContentService(pki().serviceLeaf(), options);
        auto seed = processSeed();
        seed.cacheDirectory = LUMORA_CONTENT_SEED_CACHE;
        s->seed(seed);
        return startForTheProcess(s);
    }();
    return *service;
}

// A service made for the whole process is never destroyed, but it stops answering when the tests end, before
// exit begins: a request still being answered at exit (a sync that a data manager's timer sent just before its test
// closed it) ran on while exit() destroyed OpenSSL's state and the handlers' own static objects, and crashed the
// process after its tests had passed. A repeated run (--gtest_repeat) keeps them: they serve every round.
namespace {
class ProcessServices : public ::testing::Environment {
public:
    void TearDown() override {
        if (GTEST_FLAG_GET(repeat) != 1)
            return;
        for (ContentService* service : m_services)
            service->stop();
    }
    std::vector<ContentService*> m_services;
};
} // namespace

ContentService* ClientTest::startForTheProcess(ContentService* service) {
    if (!service->start())
        std::abort();
    static ProcessServices* const services =
        static_cast<ProcessServices*>(::testing::AddGlobalTestEnvironment(new ProcessServices));
    services->m_services.push_back(service);
    return service;
}

LMServiceURLs ClientTest::serviceURLs() {
    return {{"phone", "https://phone.lumora.test"},
            {"oauth", "https://oauth.lumora.test"},
            {"match", "https://matching.lumora.test"},
            {"api", "https://media.lumora.test"}};
}

void ClientTest::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name)
        if (c == '/')
            c = '-';
    m_root = std::make_unique<lmtest::TestRoot>(name);
    // The service outlives each test; one that stopped it (a service that is down) leaves it for the next to start.
    if (!content().isListening()) {
        ASSERT_TRUE(content().start()) << "the test content service cannot listen again";
    }
    content().clearControls();
    content().setDiscoveryReply(std::nullopt);
    content().clearRequestLog();
    m_mapping = std::make_unique<platform::testing::ScopedHostMapping>(content().port());
    LMCredentialStorage::forgetProcessStateForTesting();
    LMCredentialStorage::setClientIDPassword(content().options().clientId, content().options().clientPassword);
    LMMutableURLRequest::resetInstallIDForTesting();
    m_manager = std::make_shared<FakeDataManager>();
    m_service = LMHTTPService::serviceWithServerDomain(kDomain, pki().pinnedCA().der());
    m_service->setDataManager(m_manager);
    m_operationThread = std::make_unique<platform::testing::RunLoopThread>();
}

void ClientTest::TearDown() {
    if (m_service)
        m_service->cancelAllCalls();
    // Let what the cancelled calls left on the main loop run out.
    for (int i = 0; i < 10; ++i)
        platform::RunLoop::main()->runOnce(0.001);
    m_operationThread.reset();
    m_service.reset();
    m_mapping.reset();
    LMCredentialStorage::forgetProcessStateForTesting();
    m_root.reset();
}

Outcome ClientTest::begin(const Start& start, std::any userData, const std::shared_ptr<platform::RunLoop>& loop) {
    Outcome outcome;
    outcome.recorder = std::make_shared<Recorder>();
    auto thread = loop ? loop : m_operationThread->loop();
    auto tuple = QXDelegateTuple::tupleWithOperationThreadDelegateUserData(
        {}, thread, std::static_pointer_cast<LMHTTPServiceDelegate>(outcome.recorder), std::move(userData));
    std::exception_ptr raised;
    thread->perform(
        [&] {
            try {
                outcome.call = start(tuple);
            } catch (...) {
                raised = std::current_exception();
            }
        },
        true);
    if (raised)
        std::rethrow_exception(raised);
    return outcome;
}

bool ClientTest::wait(const Outcome& outcome) {
    return platform::testing::pumpUntil([&] { return outcome.recorder->done(); });
}

Outcome ClientTest::run(const Start& start, std::any userData, const std::shared_ptr<platform::RunLoop>& loop) {
    Outcome outcome = begin(start, std::move(userData), loop);
    EXPECT_TRUE(wait(outcome)) << "the call never reported";
    return outcome;
}

std::shared_ptr<LKUser> ClientTest::signIn(const std::string& baseName, const std::string& password, bool guest) {
    // The service lives as long as the process: every sign-in makes an account of its own.
    static std::atomic<int> counter{0};
    const std::string name = baseName + "-" + std::to_string(counter++);
    const std::string id = content().addUser(name, password, guest);
    auto [access, refresh] = content().issueTokens(id);
    LMCredentialStorage::setAccessTokenRefreshTokenServiceURLs(access, refresh, serviceURLs());
    m_service->loadServiceURLs();
    auto user = LKUser::userWithUuidUserName(id, name);
    user->setLocalType(guest ? kLKUserGuest : kLKUserRegistered);
    if (!password.empty())
        user->setPassword(password);
    std::lock_guard<std::mutex> lock(m_manager->mutex);
    m_manager->user = user;
    return user;
}

} // namespace lmhttptest
