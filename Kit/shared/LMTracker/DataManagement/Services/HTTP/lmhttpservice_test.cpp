// The client against the local content service: a fresh install, expired tokens with calls in flight, refused
// refreshes, discovery that names foreign or clear-text servers, and the pinned anchor.
#include <gtest/gtest.h>

#include <thread>

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/testsupport/lmhttpservicetesting.h"
#include "platform/foundation/files.h"

namespace lmhttptest {
namespace {

std::string header(const LoggedRequest& request, const char* name) {
    return request.header(name);
}

// A status of 0 counts every request for the path. Any other value must match as well, which lets
// a test separate the 401 answers from the 200 answers when both went to one path.
int countPath(const std::vector<LoggedRequest>& log, const std::string& path, int status = 0) {
    int n = 0;
    for (const auto& request : log)
        if (request.path == path && (status == 0 || request.status == status))
            ++n;
    return n;
}

using ServiceTest = ClientTest;

// Walks through a first start in order, each step using what the one before returned: the guest's
// name and URLs go into the token call, and the two tokens go into the login. Storage is checked
// after each step to show which of them writes to it.
TEST_F(ServiceTest, FreshInstallDiscoversRegistersAGuestGetsATokenAndReadsItsOwnRecord) {
    auto guest = run([&](auto tuple) { return m_service->registerGuestWithUsernameDelegateTuple(std::nullopt, tuple); });
    ASSERT_FALSE(guest.error()) << guest.error()->domain;
    auto registered = std::any_cast<LMDictionary>(guest.result());
    auto user = std::any_cast<std::shared_ptr<LKUser>>(registered["user"]);
    auto urls = std::any_cast<LMServiceURLs>(registered["service_urls"]);
    ASSERT_TRUE(user);
    EXPECT_TRUE(user->guest());
    EXPECT_FALSE(user->userName().empty());
    EXPECT_EQ(urls["phone"], "https://phone.lumora.test");
    EXPECT_FALSE(LMCredentialStorage::serviceURLs()) << "registration stores nothing";

    // The URLs from the registration are passed in, so this call needs no discovery of its own.
    // The log check further down depends on that: it expects a single /discovery request.
    auto token = run([&](auto tuple) {
        return m_service->getAccessTokenWithUsernamePasswordServiceURLsDelegateTuple(user->userName(), std::nullopt,
                                                                                     urls, tuple);
    });
    ASSERT_FALSE(token.error()) << token.error()->domain;
    auto tokens = std::any_cast<nlohmann::json>(token.result());
    const std::string access = tokens["access_token"], refresh = tokens["refresh_token"];
    EXPECT_EQ(tokens["service_urls"]["oauth"], "https://oauth.lumora.test");
    EXPECT_FALSE(LMCredentialStorage::accessToken()) << "a token call that does not store leaves storage alone";

    // This is the first step that may write to storage. The false is the allow-overwrite argument,
    // which is enough here because nothing has been stored yet.
    auto login = run([&](auto tuple) {
        return m_service->loginWithAccessTokenRefreshTokenServiceURLsAllowOverwriteDelegateTuple(access, refresh, urls,
                                                                                                false, tuple);
    });
    ASSERT_FALSE(login.error()) << login.error()->domain;
    auto me = std::any_cast<std::shared_ptr<LKUser>>(login.result());
    EXPECT_EQ(me->uuid(), user->uuid());
    EXPECT_EQ(LMCredentialStorage::accessToken(), access);
    EXPECT_EQ(LMCredentialStorage::refreshToken(), refresh);
    EXPECT_EQ(LMCredentialStorage::serviceURLs(), urls);

    // No token is passed here, so the call has to use the one the login stored. It accounts for
    // the second /user/me in the log; the first came from the login itself.
    auto own = run([&](auto tuple) { return m_service->getCurrentUserWithDelegateTuple(tuple); });
    ASSERT_FALSE(own.error());
    EXPECT_EQ(std::any_cast<std::shared_ptr<LKUser>>(own.result())->uuid(), user->uuid());

    const auto requests = log();
    // This must stop the test on a mismatch, because the loop below indexes expected with the
    // positions of requests, and requests[2] is read directly later.
    ASSERT_EQ(requests.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> expected = {{"oauth.lumora.test", "/discovery"},
                                                                       {"oauth.lumora.test", "/guests"},
                                                                       {"oauth.lumora.test", "/token"},
                                                                       {"phone.lumora.test", "/user/me"},
                                                                       {"phone.lumora.test", "/user/me"}};
    auto installFile = platform::readFile(
        platform::searchPathForDirectory(platform::SearchPathDirectory::ApplicationSupport) + "/lumoraInstallID");
    ASSERT_TRUE(installFile);
    const std::string installID(installFile->begin(), installFile->end());
    EXPECT_EQ(installID.size(), 32u);
    // find_first_not_of returns npos only if all characters are lower-case hex digits, so together
    // with the length check the id is exactly 32 of them.
    EXPECT_EQ(installID.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(platform::testing::permissionsOf(platform::searchPathForDirectory(
                  platform::SearchPathDirectory::ApplicationSupport) + "/lumoraInstallID"),
              0600u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].host + requests[i].path);
        EXPECT_EQ(requests[i].host, expected[i].first);
        EXPECT_EQ(requests[i].path, expected[i].second);
        EXPECT_EQ(requests[i].status, 200);
        EXPECT_EQ(header(requests[i], "X-Lumora-Capabilities"), "77FFFDF3;5;4;1");
        EXPECT_EQ(header(requests[i], "X-Lumora-InstallID"), installID);
        const std::string authorization = header(requests[i], "Authorization");
        // The authorization scheme follows the server: client credentials as Basic on the OAuth
        // host, the user's token as Bearer on the phone host. A rfind that starts at position 0
        // can match only at the start, so a result of 0 means the header begins with "Basic ".
        if (requests[i].host == "oauth.lumora.test") {
            EXPECT_EQ(authorization.rfind("Basic ", 0), 0u) << authorization;
            EXPECT_EQ(authorization.find("Bearer"), std::string::npos);
        } else {
            EXPECT_EQ(authorization, "Bearer " + lumora::contentservice::maskedSecret(access)); // masked in the log
        }
    }
    // The guest's token grant carries no password.
    EXPECT_FALSE(requests[2].hasField("password"));
    // Tokens live in the keychain, never in the defaults.
    const std::string defaults = lmtest::TestRoot::read(m_root->defaultsFile());
    EXPECT_EQ(defaults.find(access), std::string::npos);
    EXPECT_EQ(defaults.find(refresh), std::string::npos);
    // Finding the phone URL shows that the login did write to this file and that the right file
    // was read. Without it, the two checks for absent tokens would also pass on an empty file.
    EXPECT_NE(defaults.find("https://phone.lumora.test"), std::string::npos);
}

TEST_F(ServiceTest, ASecondProcessSendsTheSameInstallID) {
    const std::string first = LMMutableURLRequest::installID();
    // The reset stands in for a new process: an equal id afterwards must have come from the file,
    // not from memory.
    LMMutableURLRequest::resetInstallIDForTesting();
    EXPECT_EQ(LMMutableURLRequest::installID(), first);
    // A file that is not an id of ours is replaced, never sent as it stands.
    const std::string path =
        platform::searchPathForDirectory(platform::SearchPathDirectory::ApplicationSupport) + "/lumoraInstallID";
    // The line break in this value would end the header and begin another one if the file's
    // content were sent unchanged.
    const std::string bad = "abc\r\nX-Injected: 1";
    platform::writeFileAtomically(path, std::vector<std::uint8_t>(bad.begin(), bad.end()), 0600);
    LMMutableURLRequest::resetInstallIDForTesting();
    const std::string replaced = LMMutableURLRequest::installID();
    EXPECT_EQ(replaced.size(), 32u);
    // The length shows that a well-formed id was made, and the difference from the first shows
    // that it is a new one, since the old id was lost when the file was overwritten.
    EXPECT_NE(replaced, first);
}

// Five calls are refused together because the token has expired. They must share one refresh
// instead of starting five, and each must then be sent again with the new token and report once,
// on the loop it was started from.
TEST_F(ServiceTest, ExpiredTokenWithFiveCallsInFlightRefreshesOnceOnMainAndEveryCallRetriesOnce) {
    auto user = signIn("expiry-guest", "", true);
    const auto oldRefresh = LMCredentialStorage::refreshToken();
    content().expireTokens();
    // Held back until all five are in flight.
    content().stall("/user/me", 1000, 5);

    // Declared before the outcomes, so the threads are destroyed after them.
    std::vector<std::unique_ptr<platform::testing::RunLoopThread>> threads;
    std::vector<Outcome> outcomes;
    for (int i = 0; i < 5; ++i) {
        threads.push_back(std::make_unique<platform::testing::RunLoopThread>());
        outcomes.push_back(begin([&](auto tuple) { return m_service->getCurrentUserWithDelegateTuple(tuple); }, {},
                                 threads.back()->loop()));
    }
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(wait(outcomes[i]));
        ASSERT_FALSE(outcomes[i].error()) << outcomes[i].error()->domain << " " << outcomes[i].error()->code;
        EXPECT_EQ(std::any_cast<std::shared_ptr<LKUser>>(outcomes[i].result())->uuid(), user->uuid());
        EXPECT_TRUE(outcomes[i].call->isRetryDone());
        EXPECT_EQ(outcomes[i].recorder->loop(), threads[i]->loop()) << "results reach the requester's thread";
        // The refused first attempt must stay invisible to the requester: one report per call,
        // although each was sent twice.
        EXPECT_EQ(outcomes[i].recorder->reports(), 1);
    }
    const auto requests = log();
    EXPECT_EQ(countPath(requests, "/token"), 1);
    for (const auto& request : requests) {
        if (request.path == "/token") {
            EXPECT_EQ(request.field("grant_type"), "refresh_token");
        }
    }
    // Ten requests in all: five first attempts answered 401 and five retries answered 200. More
    // 401 answers would mean that a call was retried with the old token.
    EXPECT_EQ(countPath(requests, "/user/me", 401), 5);
    EXPECT_EQ(countPath(requests, "/user/me", 200), 5);
    // The sign-in connection has to be opened on the main thread even though all five requesters
    // run on threads of their own.
    EXPECT_EQ(m_service->credentialsConnectionsOnMainThread(), 1);
    EXPECT_EQ(m_service->credentialsConnectionsElsewhere(), 0);
    EXPECT_EQ(m_service->lastSignInResult(), kLMSignInSucceeded);
    // A successful refresh leaves the stored refresh token as it was, unlike the password grant in
    // the next test, which replaces it.
    EXPECT_EQ(LMCredentialStorage::refreshToken(), oldRefresh);

    // A call refused again after its retry is an authorization failure: here one that carries another user's
    // token of its own, which no sign-in renews.
    clearLog();
    auto import = run([&](auto tuple) {
        return m_service->importDataWithTargetTokenServiceURLsDelegateTuple("not-a-token", serviceURLs(), tuple);
    });
    ASSERT_TRUE(import.error());
    EXPECT_EQ(import.error()->domain, kLMHTTPServiceAuthorizationErrorDomain);
    EXPECT_EQ(import.error()->code, 401);
    // Two refusals are the first attempt and its single retry. A third would mean that the retry
    // flag does not stop the call from being sent again.
    EXPECT_EQ(countPath(log(), "/user/importData", 401), 2);
}

// A refused refresh need not end the session: the service goes on to the password grant, and the
// waiting call succeeds without noticing the change.
TEST_F(ServiceTest, RefusedRefreshFallsBackToThePasswordGrant) {
    auto user = signIn("refused-guest", "", true);
    const auto oldRefresh = LMCredentialStorage::refreshToken();
    content().expireTokens();
    content().refuseRefresh(1);
    auto me = run([&](auto tuple) { return m_service->getCurrentUserWithDelegateTuple(tuple); });
    ASSERT_FALSE(me.error()) << me.error()->domain;
    EXPECT_EQ(std::any_cast<std::shared_ptr<LKUser>>(me.result())->uuid(), user->uuid());
    std::vector<std::pair<std::string, int>> grants;
    for (const auto& request : log())
        if (request.path == "/token") {
            grants.emplace_back(request.field("grant_type"), request.status);
            EXPECT_FALSE(request.hasField("password")) << "a guest has no password to send";
        }
    // The order counts as well as the content: the refresh is tried first and refused with 400,
    // and only then does the password grant follow.
    const std::vector<std::pair<std::string, int>> expected = {{"refresh_token", 400}, {"password", 200}};
    EXPECT_EQ(grants, expected);
    ASSERT_TRUE(LMCredentialStorage::refreshToken());
    EXPECT_NE(LMCredentialStorage::refreshToken(), oldRefresh);
}

// The counterpart of the guest case: with the password cleared there is nothing to fall back on,
// so the refused refresh ends the session and the waiting call fails.
TEST_F(ServiceTest, RefusedRefreshOfARegisteredUserWithoutPasswordFailsWaitingCallsWithTheirCommand) {
    signIn("refused-registered", "secret words", false);
    // A registered user's password is given up once tokens replace it.
    m_manager->user->setPassword("");
    content().expireTokens();
    content().refuseRefresh(1);
    auto me = run([&](auto tuple) { return m_service->getCurrentUserWithDelegateTuple(tuple); });
    ASSERT_TRUE(me.error());
    EXPECT_EQ(me.error()->domain, kLMHTTPServiceAuthorizationErrorDomain);
    // 55 is the command of the failed call, /user/me in the path table, and not an HTTP status.
    // Calls that fail because the sign-in they waited for failed carry their own command as the
    // code.
    EXPECT_EQ(me.error()->code, 55);
    EXPECT_FALSE(LMCredentialStorage::refreshToken()) << "a refused refresh token is dropped";
    EXPECT_EQ(m_service->lastSignInResult(), kLMSignInRefused);
}

TEST_F(ServiceTest, CallsWithoutAnyWayToSignInFailAtOnce) {
    signIn("no-way", "", true);
    // Without the client password no token request can be authenticated, so neither a refresh nor
    // a password grant can be tried.
    LMCredentialStorage::setClientPassword(std::nullopt);
    content().expireTokens();
    auto me = run([&](auto tuple) { return m_service->getCurrentUserWithDelegateTuple(tuple); });
    ASSERT_TRUE(me.error());
    EXPECT_EQ(me.error()->domain, kLMHTTPServiceAuthorizationErrorDomain);
    // The code is 401 here and not the command, because no sign-in was started that the call could
    // have waited for.
    EXPECT_EQ(me.error()->code, 401);
    EXPECT_EQ(countPath(log(), "/token"), 0);
}

// One address that discovery may name for the phone server. The name becomes the end of the test's
// name, so it must be unique and made of characters GoogleTest accepts there, which excludes
// spaces and dashes.
struct DiscoveryCase {
    const char* name;
    const char* phone;
};

class DiscoveryRefusalTest : public ClientTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryRefusalTest, DiscoveryOutsideTheDomainOrInClearSendsNothingMoreAndStoresNothing) {
    // Only the phone entry is bad and the other three are acceptable, so the test shows that a
    // single bad entry is enough to reject the whole reply.
    nlohmann::json reply = {{"phone", GetParam().phone},
                            {"oauth", "https://oauth.lumora.test"},
                            {"match", "https://matching.lumora.test"},
                            {"api", "https://media.lumora.test"}};
    content().setDiscoveryReply(reply);
    auto guest = run([&](auto tuple) { return m_service->registerGuestWithUsernameDelegateTuple("someone", tuple); });
    ASSERT_TRUE(guest.error());
    EXPECT_EQ(guest.error()->domain, kLMHTTPServiceErrorDomain);
    // The true asks for the credentials to be stored on success, which gives the later check that
    // storage is still empty its meaning.
    auto token = run([&](auto tuple) {
        return m_service->getAccessTokenWithUsernamePasswordServiceURLsSetCredentialsOnFinishDelegateTuple(
            "alice", "pw", std::nullopt, true, tuple);
    });
    ASSERT_TRUE(token.error());
    const auto requests = log();
    // One discovery for each of the two calls: the refused reply is not kept, so the second call
    // has to ask again. Neither call gets as far as /guests or /token.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests)
        EXPECT_EQ(request.path, "/discovery");
    EXPECT_FALSE(LMCredentialStorage::serviceURLs());
    EXPECT_FALSE(LMCredentialStorage::accessToken());
    EXPECT_EQ(m_service->phoneServer().absoluteString(), "https://phone.lumora.test/");
    // Given by a caller, such URLs are refused the same way.
    clearLog();
    LMServiceURLs given = serviceURLs();
    // The bad address goes under "oauth" this time, since that is the server a token call, with
    // its name and password, would be sent to. The log must stay empty: the URLs are checked
    // before anything is sent.
    given["oauth"] = GetParam().phone;
    auto direct = run([&](auto tuple) {
        return m_service->getAccessTokenWithUsernamePasswordServiceURLsDelegateTuple("alice", "pw", given, tuple);
    });
    ASSERT_TRUE(direct.error());
    EXPECT_TRUE(log().empty());
}

// The first case has the right host and only the wrong scheme. The last two are near misses for
// careless matching: "phone.lumora.test.evil.test" contains the domain but does not end with it,
// and "evillumora.test" ends with its letters but has no dot before them, so a plain comparison of
// endings would accept it.
INSTANTIATE_TEST_SUITE_P(Hosts, DiscoveryRefusalTest,
                         ::testing::Values(DiscoveryCase{"ClearText", "http://phone.lumora.test"},
                                           DiscoveryCase{"OtherDomain", "https://phone.evil.test"},
                                           DiscoveryCase{"DomainAsPrefix", "https://phone.lumora.test.evil.test"},
                                           DiscoveryCase{"SuffixWithoutDot", "https://evillumora.test"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, ServerOutsideThePinnedAnchorIsRefused) {
    // The client trusts only the pinned anchor: a service whose certificate comes from another authority (one the
    // system might trust) is never sent a request.
    platform::testing::TestPKI other;
    auto pinnedElsewhere = LMHTTPService::serviceWithServerDomain(kDomain, other.pinnedCA().der());
    m_service = pinnedElsewhere;
    auto guest = run([&](auto tuple) { return m_service->registerGuestWithUsernameDelegateTuple("x", tuple); });
    ASSERT_TRUE(guest.error());
    // The error comes from the URL loading layer and not from the service's own domain: the
    // connection fails during the TLS handshake, before there is any HTTP status to judge.
    EXPECT_EQ(guest.error()->domain, platform::kURLErrorDomain);
    EXPECT_TRUE(log().empty());
}

TEST_F(ServiceTest, ReplyCutShortFailsAndStoresNothing) {
    signIn("cut-user", "pw one", false);
    // The reply breaks off after 10 bytes, so the call must fail instead of handing on what
    // arrived.
    content().cutReplyAfter("/user/me", 10);
    auto me = run([&](auto tuple) { return m_service->getCurrentUserWithDelegateTuple(tuple); });
    ASSERT_TRUE(me.error());
    EXPECT_FALSE(me.result().has_value());
}

TEST_F(ServiceTest, MatchingAnswered503PausesServerSideMatchingForRetryAfter) {
    signIn("ssm-user", "pw", false);
    content().answer503("/", 30);
    // These four bytes are the JPEG start and end markers with nothing between them, enough for a
    // request whose content does not matter here.
    auto match = run([&](auto tuple) { return m_service->matchImageWithDelegateTuple(tuple); },
                     LMDictionary{{"request", LMMatchRequest::requestWithJPEGData({0xFF, 0xD8, 0xFF, 0xD9})}});
    ASSERT_TRUE(match.error());
    EXPECT_EQ(match.error()->domain, kLMHTTPServiceErrorDomain);
    EXPECT_EQ(match.error()->code, 503);
    std::lock_guard<std::mutex> lock(m_manager->mutex);
    // Exactly one state was reported to the manager, a 0 for switched off. A second entry would
    // mean that matching was switched on again or paused twice.
    EXPECT_EQ(m_manager->ssmStates, std::vector<int>{0});
}

// Runs once with a valid token and once with an expired one. In both rounds the logout reports no
// error and clears the local credentials, so a refusal by the service cannot leave a user signed
// in on the device.
TEST_F(ServiceTest, LogoutDropsTheTokensWhateverTheServiceAnswers) {
    for (int expired = 0; expired < 2; ++expired) {
        SCOPED_TRACE(expired ? "token already refused" : "token valid");
        signIn(expired ? "logout-b" : "logout-a", "pw", false);
        if (expired)
            content().expireTokens();
        auto out = run([&](auto tuple) { return m_service->logoutUserWithDelegateTuple(tuple); });
        EXPECT_FALSE(out.error());
        EXPECT_FALSE(LMCredentialStorage::accessToken());
        EXPECT_FALSE(LMCredentialStorage::refreshToken());
        EXPECT_FALSE(LMCredentialStorage::serviceURLs());
    }
    // One stop of syncing per round, so the expired token neither skips it nor causes it twice.
    EXPECT_EQ(m_manager->stopSyncingCount.load(), 2);
}

TEST_F(ServiceTest, CancellingACallReportsNothing) {
    signIn("cancel-user", "pw", false);
    content().stall("/user/me", 300, 1);
    auto out = begin([&](auto tuple) { return m_service->getCurrentUserWithDelegateTuple(tuple); });
    // The call is cancelled right after it starts, while its reply is still being held back.
    m_service->cancelCall(out.call);
    for (int i = 0; i < 50; ++i)
        platform::RunLoop::main()->runOnce(0.01);
    // The loop above ran for up to half a second (50 turns of 0.01 s), so a report that was merely
    // late would have arrived by now.
    EXPECT_FALSE(out.recorder->done());
    EXPECT_FALSE(out.call->ongoing());
    EXPECT_TRUE(m_service->allCalls().empty());
}

} // namespace
} // namespace lmhttptest

namespace lmhttptest {
namespace {

// Every block restarts the call timer: a server trickling its answer inside each interval would hold the call for
// ever, so the connection as a whole has a deadline (ten intervals).
TEST_F(ServiceTest, ACallThatKeepsReceivingFailsAtItsOverallDeadline) {
    // Installed before any call starts, so that timers and deadlines are measured on the manual
    // clock from the beginning.
    platform::testing::ManualClockScope clock;
    signIn("trickle-user", "pw", false);
    content().stall("/user/me", 20000, 1);
    auto out = begin([&](auto tuple) { return m_service->getCurrentUserWithDelegateTuple(tuple); });
    std::shared_ptr<platform::URLConnection> connection;
    // begin returns before the connection is open, so the main loop has to run until the service
    // has one to hand out.
    ASSERT_TRUE(platform::testing::pumpUntil([&] {
        connection = m_service->connectionForCall(out.call);
        return connection != nullptr;
    }));
    // The load itself is silenced (its own idle time-out would end it first); the service hears a block every
    // twenty seconds of clock time, inside every thirty-second interval.
    m_operationThread->loop()->perform([&] { connection->cancel(); }, true);
    int blocks = 0;
    // The limit of 20 blocks, 400 s of clock time, ends the loop even if the deadline never takes
    // effect; the upper bound checked below then fails.
    for (; blocks < 20 && !out.recorder->done(); ++blocks) {
        m_operationThread->loop()->perform([&] { m_service->connectionDidReceiveData(*connection, {'x'}); }, true);
        clock.clock().advance(20);
        // These short turns let a timer that has become due fire and its report arrive before
        // done() is read again.
        for (int i = 0; i < 5; ++i)
            platform::RunLoop::main()->runOnce(0.01);
    }
    ASSERT_TRUE(wait(out));
    ASSERT_TRUE(out.error());
    EXPECT_EQ(out.error()->domain, kLMHTTPServiceTimeoutErrorDomain);
    // The default interval is 30 s, so ten of them make 300 s, and at 20 s a block that is 15
    // blocks. One more is allowed because the report may arrive a turn late.
    EXPECT_GE(blocks, 15);
    EXPECT_LE(blocks, 16);
}

// The timeout also covers the discovery that runs ahead of the requested call. When it expires,
// the requester gets the timeout error and the registration is never sent.
TEST_F(ServiceTest, ACallWhoseDiscoveryStaysSilentFailsAfterThirtySecondsAndNeverConnects) {
    platform::testing::ManualClockScope clock;
    content().stall("/discovery", 5000, 1);
    auto out = begin([&](auto tuple) { return m_service->registerGuestWithUsernameDelegateTuple("silent", tuple); });
    // Thirty seconds of silence on the manual clock, while the service still holds its answer back.
    for (int i = 0; i < 31 && !out.recorder->done(); ++i) {
        clock.clock().advance(1);
        platform::RunLoop::main()->runOnce(0.001);
    }
    ASSERT_TRUE(wait(out));
    ASSERT_TRUE(out.error());
    EXPECT_EQ(out.error()->domain, kLMHTTPServiceTimeoutErrorDomain);
    EXPECT_EQ(countPath(log(), "/guests"), 0);
}

} // namespace
} // namespace lmhttptest

namespace lmhttptest {
namespace {

// A call waiting for a refresh depends on it entirely, so cancelling the refresh must fail that
// call instead of leaving it waiting for ever.
TEST_F(ServiceTest, CancellingTheRunningRefreshFailsTheCallsWaitingForIt) {
    signIn("cancel-refresh", "", true);
    content().expireTokens();
    content().stall("/token", 3000, 1);
    auto out = begin([&](auto tuple) { return m_service->getCurrentUserWithDelegateTuple(tuple); });
    std::shared_ptr<LMHTTPServiceCall> refresh;
    ASSERT_TRUE(platform::testing::pumpUntil([&] {
        // The service starts the refresh by itself, so the test has no handle on it and must look
        // for command 53 among the running calls.
        for (const auto& call : m_service->allCalls())
            if (call->command() == 53)
                refresh = call;
        return refresh != nullptr;
    }));
    m_service->cancelCall(refresh);
    ASSERT_TRUE(wait(out));
    ASSERT_TRUE(out.error());
    // A cancelled refresh is not a refusal by the service: the domain is the general one instead
    // of the authorization one, and the sign-in result below is failed, not refused.
    EXPECT_EQ(out.error()->domain, kLMHTTPServiceErrorDomain);
    EXPECT_EQ(out.error()->code, 55);
    EXPECT_EQ(m_service->lastSignInResult(), kLMSignInFailed);
}

} // namespace
} // namespace lmhttptest
