/*
 * Checks the push listener and its client first without sockets, then over real loopback
 * connections. The static message builders are compared with bytes assembled by hand, and
 * hand-made bodies go straight into handleMessage, with the in-memory store standing as delegate
 * to record what it is told and asked. The fixture then runs clients, listener, gateway and
 * feedback services together, so a registration travels from client to store and an alert from
 * client through store and sender to the gateway. Results arrive through the run loop, so the
 * tests pump it until a condition holds. The identity store and the exception logging switch are
 * static state that each test puts back.
 */
#include "Kit/shared/QXNetworkFW/Classes/APN/qxapnlistener.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "Kit/shared/QXNetworkFW/Classes/APN/testsupport/apntestpeers.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/testpki.h"

namespace {

using apntesting::feedbackRecord;
using apntesting::TestFeedbackService;
using apntesting::TestGateway;
using platform::testing::pumpUntil;
using platform::testing::TestPKI;

// Built once, on first use, and shared by the tests here. The identities made in SetUp and the
// roots named in the test bodies must come from this one object, since a certificate signed by one
// authority does not verify against another's root.
TestPKI& listenerPKI() {
    static TestPKI instance;
    return instance;
}

// Repeats one byte to the required 32, so the fill value alone tells devices apart in later
// comparisons.
QXBytes listenerToken(std::uint8_t fill) { return QXBytes(32, fill); }

// Each inner brace list is a run of single bytes, so a 16-bit count must be spelled high byte
// first: {0, 2} is the two-byte form of 2.
QXBytes bytesOf(std::initializer_list<QXBytes> parts) {
    QXBytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

QXBytes text(const std::string& s) { return QXBytes(s.begin(), s.end()); }

// A string field as the wire has it.
QXBytes field(const std::string& s) { return bytesOf({{std::uint8_t(s.size())}, text(s)}); }

// The registration store of the tests: registrations by company, application, user and gateway.
class RegistrationStore : public QXAPNListenerDelegate {
public:
    struct Registration {
        QXBytes token;
        std::string companyId, appId;
        // Empty means registered without a user. The lookup compares it with a plain string, and
        // an empty optional equals no string, so such a device is never found through a user id.
        std::optional<std::string> userId;
        bool debug;
    };
    // One entry per call about one user, so an alert naming two users leaves two entries.
    struct Question {
        std::string companyId, appId, userId;
        bool debug;
    };
    // Carries no company or user, because a feedback report identifies only a token and the
    // gateway it belongs to.
    struct Deregistration {
        QXBytes token;
        double timestamp;
        bool debug;
    };

    // Starts as 0, which lets the system pick a free port. A test that needs the same port again
    // after a close sets the field first.
    std::uint32_t incomingPortForListener(QXAPNListener&) override { return port; }
    // These must stay equal to two of the labels the fixture adds to the identity store, or the
    // sender finds no identity for its gateway connections.
    std::string sslCertificateNameForListenerDebug(QXAPNListener&, bool debug) override {
        return debug ? "provider sandbox" : "provider";
    }
    std::optional<std::vector<QXBytes>> listenerDeviceTokensForCompanyIdAppIdUserIdDebug(QXAPNListener&,
                                                                                      const std::string& companyId,
                                                                                      const std::string& appId,
                                                                                      const std::string& userId,
                                                                                      bool debug) override {
        // Recorded before the search, so a question that finds no device still counts. The alert
        // to u2 and u3 relies on this for its expected 2.
        asked.push_back({companyId, appId, userId, debug});
        std::vector<QXBytes> tokens;
        // Walks in registration order and keeps it in the answer: with device 1 and then device 3
        // registered for u1, the list is 1, 3. The order of frames at the gateway is checked on
        // that basis.
        for (const auto& r : registrations)
            if (r.companyId == companyId && r.appId == appId && r.userId == userId && r.debug == debug)
                tokens.push_back(r.token);
        if (tokens.empty()) return std::nullopt;
        return tokens;
    }
    void listenerDidRegisterDeviceTokenCompanyIdAppIdUserIdDebug(QXAPNListener&, const QXBytes& t,
                                                                 const std::string& companyId,
                                                                 const std::string& appId,
                                                                 const std::optional<std::string>& userId,
                                                                 bool debug) override {
        // Appends without looking for duplicates, so the size of the list equals the number of
        // accepted registration messages until something is removed.
        registrations.push_back({t, companyId, appId, userId, debug});
    }
    void listenerDeviceTokenDeregisteredTimestampDebug(QXAPNListener&, const QXBytes& t, double timestamp,
                                                       bool debug) override {
        deregistered.push_back({t, timestamp, debug});
        // Ignores company and user on purpose of the match: one report for a token removes all its
        // registrations on that gateway, so a device shared by two users loses both entries.
        std::erase_if(registrations, [&](const Registration& r) { return r.token == t && r.debug == debug; });
    }

    std::uint32_t port = 0;
    std::vector<Registration> registrations;
    std::vector<Question> asked;
    std::vector<Deregistration> deregistered;
};

TEST(QXAPNListener, TokensReadAsHexadecimalBothWays) {
    QXBytes t;
    // Every byte differs, so a reversed order or swapped digits would show. The last two values,
    // 30 and 31, give the final \"1e1f\" checked below.
    for (int i = 0; i < 32; ++i) t.push_back(std::uint8_t(i));
    const std::string hex = QXAPNListener::stringFromDeviceToken(t);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 6), "000102");
    EXPECT_EQ(hex.substr(60), "1e1f");
    EXPECT_EQ(QXAPNListener::deviceTokenFromString(hex), t);
    // Upper-case digits are accepted on reading, although writing gives lower-case ones.
    EXPECT_EQ(QXAPNListener::deviceTokenFromString(std::string(64, 'F')), QXBytes(32, 0xFF));
    EXPECT_EQ(QXAPNListener::deviceTokenFromString(hex.substr(1)), std::nullopt);       // 63 characters
    EXPECT_EQ(QXAPNListener::deviceTokenFromString(hex + "0"), std::nullopt);           // 65
    // Dropping one byte's two digits before adding \"zz\" keeps the length at 64, so only the
    // check of the digits themselves can refuse this text.
    EXPECT_EQ(QXAPNListener::deviceTokenFromString(hex.substr(2) + "zz"), std::nullopt); // not hexadecimal
    EXPECT_EQ(QXAPNListener::stringListFromUserIDs({"u1", "u2", "u3"}), "u1, u2, u3");
}

TEST(QXAPNClient, MessagesAreWrittenByteForByteAndWhatDoesNotFitIsRefused) {
    // Register: command 0, debug, token, company, application, user; a missing user is one zero byte.
    const QXBytes registerBody = bytesOf({{0, 1}, listenerToken(0xAA), field("acme"), field("app"), field("u1")});
    // The prefix counts the body without itself: 2 + 32 + 5 + 4 + 3 = 46 bytes for this message,
    // hence a high byte of 0. The hand-written zero is right only while the body stays under 256
    // bytes.
    EXPECT_EQ(QXAPNClient::registrationMessage(listenerToken(0xAA), "acme", "app", "u1", true),
              bytesOf({{0, std::uint8_t(registerBody.size())}, registerBody}));
    const QXBytes noUser = bytesOf({{0, 0}, listenerToken(0xAA), field("acme"), field("app"), {0}});
    EXPECT_EQ(QXAPNClient::registrationMessage(listenerToken(0xAA), "acme", "app", std::nullopt, false),
              bytesOf({{0, std::uint8_t(noUser.size())}, noUser}));
    // An empty user id is written exactly like an absent one, so the listener cannot tell the two
    // apart.
    EXPECT_EQ(QXAPNClient::registrationMessage(listenerToken(0xAA), "acme", "app", "", false),
              bytesOf({{0, std::uint8_t(noUser.size())}, noUser}));

    // Alert: command 1, company, application, user count, users, JSON length, JSON.
    const std::string json = R"({"alert":"Hi","badge":2,"debug":false,"sound":"a.caf","userInfo":{"k":"v"}})";
    // The comparison is of text, not of parsed values. It holds because nlohmann::json keeps
    // object keys sorted by default, whatever order they were set in.
    EXPECT_EQ(QXAPNClient::jsonDataForAlertBadgeNumberSoundFileDebugUserInfo("Hi", 2, "a.caf", false, {{"k", "v"}}),
              text(json));
    // The badge and debug values are written even when they are 0 or false, while an absent alert,
    // an absent sound and null user info leave their keys out altogether.
    EXPECT_EQ(QXAPNClient::jsonDataForAlertBadgeNumberSoundFileDebugUserInfo(std::nullopt, 0, std::nullopt, true,
                                                                             nullptr),
              text(R"({"badge":0,"debug":true})"));
    // Here the user count and the JSON length are two-byte numbers, unlike the one-byte lengths of
    // the strings. The JSON is 75 bytes, so the body is 1 + 5 + 4 + 2 + 3 + 3 + 2 + 75 = 95.
    const QXBytes alertBody = bytesOf({{1}, field("acme"), field("app"), {0, 2}, field("u1"), field("u2"),
                                       {0, std::uint8_t(json.size())}, text(json)});
    EXPECT_EQ(QXAPNClient::alertMessage({"u1", "u2"}, "acme", "app", "Hi", 2, "a.caf", false, {{"k", "v"}}),
              bytesOf({{0, std::uint8_t(alertBody.size())}, alertBody}));

    // At and beyond each length field's limit.
    EXPECT_EQ(QXAPNClient::registrationMessage(listenerToken(1), "acme", "app", std::string(255, 'u'), false).size(),
              2u + 2 + 32 + 5 + 4 + 256);
    const std::vector<std::string> fitting(255, std::string(255, 'x')); // a body of 65,488 bytes
    // The limit of 65,535 applies to the body, and the complete message adds the two bytes of its
    // length prefix.
    EXPECT_LE(QXAPNClient::alertMessage(fitting, "acme", "app", "a", 0, std::nullopt, false, nullptr).size(),
              65537u);
    // Holds the call rather than its result, so that the exception is raised inside the loop's try
    // block and can be reported under the case's name.
    struct Refusal {
        const char* name;
        std::function<QXBytes()> build;
    };
    // Each entry breaks one rule and keeps the other arguments acceptable, so a refusal can be put
    // down to that rule. The limits come in layers: 255 bytes for a string, then two-byte lengths
    // for the JSON and for the whole body.
    const std::vector<Refusal> refusals = {
        {"31-byte token", [] { return QXAPNClient::registrationMessage(QXBytes(31, 1), "acme", "app", "u", false); }},
        {"33-byte token", [] { return QXAPNClient::registrationMessage(QXBytes(33, 1), "acme", "app", "u", false); }},
        {"256-byte user id",
         [] { return QXAPNClient::registrationMessage(listenerToken(1), "acme", "app", std::string(256, 'u'), false); }},
        {"256-byte company id",
         [] { return QXAPNClient::registrationMessage(listenerToken(1), std::string(256, 'c'), "app", "u", false); }},
        {"no company id", [] { return QXAPNClient::registrationMessage(listenerToken(1), "", "app", "u", false); }},
        {"no application id", [] { return QXAPNClient::alertMessage({"u"}, "acme", "", "a", 0, {}, false, {}); }},
        {"no user ids", [] { return QXAPNClient::alertMessage({}, "acme", "app", "a", 0, {}, false, {}); }},
        {"an empty user id", [] { return QXAPNClient::alertMessage({"u1", ""}, "acme", "app", "a", 0, {}, false, {}); }},
        {"a body over 65,535 bytes",
         [] {
             // Each id of 255 bytes fits its own field, but 257 fields of 256 bytes make 65,792
             // before anything else is added, so it is the total that is refused.
             return QXAPNClient::alertMessage(std::vector<std::string>(257, std::string(255, 'x')), "acme", "app", "a",
                                              0, {}, false, {});
         }},
        {"a JSON payload over 65,535 bytes",
         [] { return QXAPNClient::alertMessage({"u"}, "acme", "app", std::string(70000, 'a'), 0, {}, false, {}); }},
    };
    for (const auto& r : refusals) {
        try {
            r.build();
            // Reached only when the builder returns normally, which means a message that breaks a
            // limit was produced.
            ADD_FAILURE() << r.name << " was written";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), kQXAPNClientExceptionName) << r.name;
        }
    }

    // Sends answer NO (logged) without a connection.
    QXContext::setLogsHandledExceptions(false);
    // Never opened, so there is no connection object to send on and port 9 is not contacted.
    auto client = std::make_shared<QXAPNClient>(QXIPAddress::addressWithHostnamePort("127.0.0.1", 9));
    EXPECT_FALSE(client->sendDeviceTokenCompanyIdAppIdUserIdDebug(listenerToken(1), "acme", "app", "u", false));
    // The send turns its exception into a false answer, so the handled exception line is the only
    // place where the reason can be read. It is kept up to date even while logging is switched
    // off.
    EXPECT_NE(QXContext::lastHandledExceptionLine().find("Not connected, cannot send device token"), std::string::npos);
    EXPECT_FALSE(client->sendAlertToUsersCompanyIdAppIdAlertBadgeNumberSoundFileDebugUserInfo({"u"}, "acme", "app",
                                                                                             "a", 0, {}, false, {}));
    EXPECT_NE(QXContext::lastHandledExceptionLine().find("Not connected, cannot send alert"), std::string::npos);
    auto noAddress = std::make_shared<QXAPNClient>(nullptr);
    // Unlike the sends, open() lets its exception reach the caller.
    EXPECT_THROW(noAddress->open(), platform::Exception);
    // The switch is static and would otherwise stay off for the tests that run after this one.
    QXContext::setLogsHandledExceptions(true);
}

TEST(QXAPNListener, MessagesAreDecodedOrRefusedWithTheirReason) {
    auto store = std::make_shared<RegistrationStore>();
    // The one device the alert cases can find. It stays at index 0 through the whole table, so
    // whatever a case registers appears at index 1.
    store->registrations.push_back({listenerToken(7), "acme", "app", "u1", true});
    auto listener = std::make_shared<QXAPNListener>(QXAPNListenerConfiguration{});
    // The listener keeps only a weak pointer, so this test's own reference is what keeps the store
    // alive.
    listener->setDelegate(store);
    // Not opened: there is no sender, so an alert that finds devices ends in "Unable to send alert to devices".

    const std::string goodJson = R"({"alert":"Hi","badge":1,"debug":true})";
    // Builds a well-formed alert body around the given users and JSON, with a user count that
    // matches. Cases that need a wrong count or a cut payload spell out their bytes instead.
    auto alert = [](std::initializer_list<std::string> users, const std::string& json) {
        QXBytes body = bytesOf({{1}, field("acme"), field("app"), {0, std::uint8_t(users.size())}});
        for (const auto& u : users) body = bytesOf({body, field(u)});
        // Splits the JSON length into two bytes, high one first: the 37 bytes of goodJson become 0
        // and 37, and a payload of 300 would become 1 and 44.
        return bytesOf({body, {std::uint8_t(json.size() >> 8), std::uint8_t(json.size())}, text(json)});
    };
    // What one body must lead to: a refusal or none, a new registration or none, and how often the
    // store is asked for devices.
    struct Case {
        const char* name;
        QXBytes body;
        const char* reason; // the refusal's text, or null when accepted
        std::optional<RegistrationStore::Registration> registered;
        // Zero for refused alerts that fail in decoding, even when an earlier user in the list was
        // readable: the whole message is decoded before the store is asked about anyone.
        int questions; // of the store about devices
    };
    const QXBytes t = listenerToken(0x11);
    // The first case sends 9 as its debug byte and expects true, so any non-zero value there
    // counts as debug. A user may be empty or absent, and bytes after the last field are ignored,
    // but a company or application must be present. In the UTF-8 case, 0xC3 opens a two-byte
    // sequence that 0x28 cannot continue. The cut JSON case announces 40 bytes and supplies 2. An
    // alert whose users have no devices is accepted and simply sends nothing.
    const std::vector<Case> cases = {
        {"register with a user", bytesOf({{0, 9}, t, field("acme"), field("app"), field("u1")}), nullptr,
         RegistrationStore::Registration{t, "acme", "app", "u1", true}, 0},
        {"register with an empty user", bytesOf({{0, 0}, t, field("acme"), field("app"), {0}}), nullptr,
         RegistrationStore::Registration{t, "acme", "app", std::nullopt, false}, 0},
        {"register whose body ends before the user", bytesOf({{0, 0}, t, field("acme"), field("app")}), nullptr,
         RegistrationStore::Registration{t, "acme", "app", std::nullopt, false}, 0},
        {"register with trailing bytes", bytesOf({{0, 0}, t, field("acme"), field("app"), field("u"), {1, 2, 3}}),
         nullptr, RegistrationStore::Registration{t, "acme", "app", "u", false}, 0},
        {"register with a cut token", bytesOf({{0, 0}, QXBytes(31, 1)}), "Unable to decode device token", {}, 0},
        {"register without a debug byte", {0}, "Unable to decode device token", {}, 0},
        {"register without a company", bytesOf({{0, 0}, t}), "Unable to decode company ID", {}, 0},
        {"register with an empty company", bytesOf({{0, 0}, t, {0}, field("app"), field("u")}),
         "Unable to decode company ID", {}, 0},
        {"register without an application", bytesOf({{0, 0}, t, field("acme")}), "Unable to decode application ID",
         {}, 0},
        {"register with a string cut short", bytesOf({{0, 0}, t, field("acme"), field("app"), {5, 'a', 'b'}}),
         "Unable to decode string", {}, 0},
        {"register with a user that is not UTF-8",
         bytesOf({{0, 0}, t, field("acme"), field("app"), {2, 0xC3, 0x28}}), "Unable to decode string", {}, 0},
        {"an empty body", {}, "Unable to decode command", {}, 0},
        {"command 2", {2, 0, 0}, "Unrecognized Command: 2", {}, 0},
        {"alert to a user with a device", alert({"u1"}, goodJson), "Unable to send alert to devices", {}, 1},
        {"alert to users without devices", alert({"u2", "u3"}, goodJson), nullptr, {}, 2},
        {"alert with an empty user id", alert({"u1", ""}, goodJson), "Unable to decode user ID", {}, 0},
        {"alert with fewer users than counted",
         bytesOf({{1}, field("acme"), field("app"), {0, 3}, field("u1")}), "Unable to decode user ID", {}, 0},
        {"alert without a user count", bytesOf({{1}, field("acme"), field("app"), {0}}), "Unable to decode user count",
         {}, 0},
        {"alert without a company", bytesOf({{1}, {0}, field("app"), {0, 1}, field("u1")}),
         "Unable to decode company ID", {}, 0},
        {"alert whose JSON is cut short", bytesOf({{1}, field("acme"), field("app"), {0, 1}, field("u1"), {0, 40},
                                                   text("{}")}),
         "Unable to decode JSON payload", {}, 0},
        {"alert whose JSON does not parse", alert({"u1"}, R"({"alert":)"), "Unable to decode JSON payload", {}, 0},
        {"alert whose JSON is not an object", alert({"u1"}, "[1,2]"), "Unable to decode JSON payload", {}, 0},
        {"alert whose JSON is empty", alert({"u1"}, ""), "Unable to decode JSON payload", {}, 0},
        {"alert whose badge is text", alert({"u1"}, R"({"badge":"3"})"), "Unable to decode JSON payload", {}, 0},
        {"alert whose debug is a number", alert({"u1"}, R"({"debug":1})"), "Unable to decode JSON payload", {}, 0},
    };
    QXContext::setLogsHandledExceptions(false);
    for (const auto& c : cases) {
        // Removes what the previous case registered and keeps the seeded device for u1.
        store->registrations.resize(1);
        store->asked.clear();
        // The count only grows across cases, so a refusal shows as a change. Without this, the
        // last exception line left by an earlier case could be taken for this one's.
        const auto handledBefore = QXContext::handledExceptionCount();
        listener->handleMessage(c.body);
        const bool refused = QXContext::handledExceptionCount() != handledBefore;
        EXPECT_EQ(refused, c.reason != nullptr) << c.name;
        if (c.reason) {
            EXPECT_NE(QXContext::lastHandledExceptionLine().find(c.reason), std::string::npos)
                << c.name << ": " << QXContext::lastHandledExceptionLine();
        }
        // Fatal, because the entry at index 1 is read next and must exist.
        ASSERT_EQ(store->registrations.size(), c.registered ? 2u : 1u) << c.name;
        if (c.registered) {
            const auto& r = store->registrations[1];
            EXPECT_EQ(r.token, c.registered->token) << c.name;
            EXPECT_EQ(r.companyId, c.registered->companyId) << c.name;
            EXPECT_EQ(r.appId, c.registered->appId) << c.name;
            EXPECT_EQ(r.userId, c.registered->userId) << c.name;
            EXPECT_EQ(r.debug, c.registered->debug) << c.name;
        }
        EXPECT_EQ(int(store->asked.size()), c.questions) << c.name;
    }
    QXContext::setLogsHandledExceptions(true);

    // The questions carry the request's scope and gateway; "debug" absent means production.
    store->asked.clear();
    // Names u2, who has no device, so the request is handled to its end although the listener has
    // no sender.
    listener->handleMessage(alert({"u2"}, R"({"alert":"x"})"));
    ASSERT_EQ(store->asked.size(), 1u);
    EXPECT_EQ(store->asked[0].companyId, "acme");
    EXPECT_EQ(store->asked[0].appId, "app");
    EXPECT_FALSE(store->asked[0].debug);

    // Without a delegate every forwarder raises the text of its question.
    listener->setDelegate({});
    try {
        listener->incomingPortFromDelegate();
        ADD_FAILURE();
    } catch (const platform::Exception& e) {
        // The text names the question that could not be asked, which is how a caller tells the
        // forwarders' failures apart.
        EXPECT_EQ(e.reason(), "Delegate must implement -incomingPortForListener:");
    }
    // Opening needs the delegate too, but reports its absence by answering false instead of
    // raising.
    EXPECT_FALSE(listener->open());
    // The questions the listener never asks raise unless the store answers them.
    listener->setDelegate(store);
    // The test store does not override these two questions, so the calls reach the raising
    // defaults of the delegate class.
    EXPECT_THROW(listener->deviceTokensFromDelegate(false), platform::Exception);
    EXPECT_THROW(listener->usersFromDelegateForCompanyIdAppIdDebug("acme", "app", false), platform::Exception);
}

// A registration client arriving when every connection operation is taken is refused at once, not queued behind
// clients that may hold their threads for a minute.
TEST(QXAPNListener, NoRoomForAConnectionWhenEveryOperationIsTaken) {
    auto listener = std::make_shared<QXAPNListener>(QXAPNListenerConfiguration{});
    // Only passed as the argument the callback asks for; it is never opened.
    auto tcp = std::make_shared<QXTcpListener>(0);
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    // The fallback is the opposite of the expected answer, here and below, so a callback that
    // gives no answer fails the check as well.
    EXPECT_TRUE(listener->listenerHasRoomForConnection(*tcp).value_or(false));
    std::vector<std::shared_ptr<platform::BlockOperation>> held;
    // Fills every slot with an operation that cannot finish until the flag is set, just as a
    // silent client would hold one.
    for (std::size_t i = 0; i < kQXAPNMaximumConnections; ++i) {
        held.push_back(platform::BlockOperation::blockOperationWithBlock([&] {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate covers operations that start late: one that gets here after the flag
            // is set returns at once instead of waiting for a notification that has already
            // passed.
            released.wait(lock, [&] { return open; });
        }));
        listener->opQueue().addOperation(held.back());
    }
    // Not fatal on purpose of the release below: leaving the test here would destroy the mutex and
    // condition variable while operations still use them.
    EXPECT_FALSE(listener->listenerHasRoomForConnection(*tcp).value_or(true));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex so that no operation can check the flag, miss the change and then go
        // to sleep.
        open = true;
    }
    released.notify_all();
    // Also guards lifetimes, since the blocks refer to this function's local variables and must be
    // done before it returns.
    ASSERT_TRUE(pumpUntil([&] { return listener->opQueue().operationCount() == 0; }));
    EXPECT_TRUE(listener->listenerHasRoomForConnection(*tcp).value_or(false));
}

// Identities of one run: the provider's client identity for both gateways, and the services' own.
class QXAPNPush : public ::testing::Test {
protected:
    void SetUp() override {
        auto identities = std::make_shared<platform::IdentityStore>(m_dir / "identities");
        // One client certificate serves under three labels. The sender looks up the two provider
        // labels through the store's answers, and a registration client names \"registrar\".
        auto providerLeaf =
            TestPKI::makeLeaf(&listenerPKI().pinnedCA(), {"provider.lumora.test"}, -3600, 86400, "clientAuth");
        ASSERT_TRUE(identities->addIdentity({providerLeaf.certificate, providerLeaf.key, {}}, "provider"));
        ASSERT_TRUE(identities->addIdentity({providerLeaf.certificate, providerLeaf.key, {}}, "provider sandbox"));
        ASSERT_TRUE(identities->addIdentity({providerLeaf.certificate, providerLeaf.key, {}}, "registrar"));
        // The server side of every connection: the test gateway, the feedback services and the
        // listener's own TLS port each present this certificate under their own label.
        const auto& service = listenerPKI().serviceLeaf();
        for (const char* label : {"gateway", "feedback", "registrations"})
            ASSERT_TRUE(identities->addIdentity({service.certificate, service.key, {}}, label));
        // Static, so it reaches both ends of each connection. It must be set before any of them
        // opens, because identities are looked up by label.
        QXTcpEndPoint::setIdentityStore(identities);
    }
    // Clears the static store so that no later test uses identities from this fixture's temporary
    // directory.
    void TearDown() override { QXTcpEndPoint::setIdentityStore(nullptr); }

    // A client that opens, sends one message, and is done.
    template <typename Send> void sendOne(const std::shared_ptr<QXAPNClient>& client, Send send) {
        // Opening completes through the run loop, and a send before that answers false. A failed
        // check in here ends only this helper, not the test that called it.
        client->open();
        ASSERT_TRUE(pumpUntil([&] { return client->connection()->status() == kQXTcpOpen; }));
        ASSERT_TRUE(send(*client));
        // The listener ends the connection after one message; the next send answers NO.
        ASSERT_TRUE(pumpUntil([&] { return client->connection()->status() <= 0; }));
    }

    // A member rather than a local of SetUp, so the directory outlasts the test body and TearDown.
    platform::testing::TemporaryDirectory m_dir;
};

TEST_F(QXAPNPush, RegisteredDevicesOfTwoUsersGetOneAlertEachAndFeedbackDeregistersThem) {
    const auto root = listenerPKI().pinnedCA().certificate;
    // One gateway plays both production and sandbox, so its peers and frames hold the traffic of
    // both connections.
    auto gateway = std::make_shared<TestGateway>("gateway", root);
    auto productionFeedback = std::make_shared<TestFeedbackService>("feedback", root);
    auto sandboxFeedback = std::make_shared<TestFeedbackService>("feedback", root);
    ASSERT_TRUE(gateway->start());
    ASSERT_TRUE(productionFeedback->start());
    ASSERT_TRUE(sandboxFeedback->start());

    QXAPNListenerConfiguration configuration;
    configuration.gateways.productionHost = configuration.gateways.sandboxHost = "127.0.0.1";
    // Read after start(), when the port in use is known.
    configuration.gateways.productionPort = configuration.gateways.sandboxPort = gateway->port();
    // The connection goes to a numeric address, while the certificate is checked for this name.
    configuration.gateways.peerName = "phone.lumora.test";
    configuration.gateways.trustedRoots = {root};
    // Pairs a pointer to each configuration with its service, so the loop fills in the originals.
    // The two services have their own ports, which lets production report devices while sandbox
    // stays silent.
    for (auto [feedback, service] : {std::pair{&configuration.productionFeedback, productionFeedback},
                                     std::pair{&configuration.sandboxFeedback, sandboxFeedback}}) {
        feedback->host = "127.0.0.1";
        feedback->port = service->port();
        feedback->peerName = "phone.lumora.test";
        feedback->trustedRoots = {root};
    }
    auto store = std::make_shared<RegistrationStore>();
    // Takes the configuration by value, so it has to be complete by now; later changes to the
    // local would not reach the listener.
    auto listener = std::make_shared<QXAPNListener>(configuration);
    listener->setDelegate(store);
    // The delegate must be set first, because opening asks it for the port and the certificate
    // names.
    ASSERT_TRUE(listener->open());
    EXPECT_EQ(listener->sslCertificateNameProduction(), "provider");
    EXPECT_EQ(listener->sslCertificateNameDebug(), "provider sandbox");
    // open() returns before the gateway connections are up, and an alert needs them.
    ASSERT_TRUE(pumpUntil([&] {
        return listener->sender()->connectionProduction()->status() == kQXTcpOpen &&
               listener->sender()->connectionDebug()->status() == kQXTcpOpen;
    }));
    EXPECT_EQ(gateway->peers.size(), 2u);
    // The store answered port 0, so the real number exists only on the opened listener.
    auto address = QXIPAddress::addressWithHostnamePort("127.0.0.1", listener->listener()->port());

    // Three devices of two users; the third is shared by both.
    struct Device {
        QXBytes token;
        std::optional<std::string> user;
    };
    const std::vector<Device> devices = {{listenerToken(1), "u1"}, {listenerToken(2), "u2"}, {listenerToken(3), "u1"}, {listenerToken(3), "u2"}};
    for (const auto& d : devices) {
        auto client = std::make_shared<QXAPNClient>(address);
        sendOne(client, [&](QXAPNClient& c) {
            return c.sendDeviceTokenCompanyIdAppIdUserIdDebug(d.token, "acme", "app", d.user, false);
        });
        QXContext::setLogsHandledExceptions(false);
        EXPECT_FALSE(client->sendDeviceTokenCompanyIdAppIdUserIdDebug(d.token, "acme", "app", d.user, false));
        QXContext::setLogsHandledExceptions(true);
    }
    // A client's connection can end before the store has been told, so the count is waited for
    // separately.
    ASSERT_TRUE(pumpUntil([&] { return store->registrations.size() == devices.size(); }));
    // Comparing by index works because sendOne waits for one connection to end before the next
    // client starts.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(store->registrations[i].token, devices[i].token);
        EXPECT_EQ(store->registrations[i].userId, devices[i].user);
        EXPECT_EQ(store->registrations[i].companyId, "acme");
    }

    // An alert for both users: one frame per device, the shared one once, in the order the users were named.
    auto alertClient = std::make_shared<QXAPNClient>(address);
    sendOne(alertClient, [](QXAPNClient& c) {
        return c.sendAlertToUsersCompanyIdAppIdAlertBadgeNumberSoundFileDebugUserInfo(
            {"u1", "u2"}, "acme", "app", "Hello", 5, "a.caf", false, {{"nimbo", 42}});
    });
    // Four registrations give three frames: u1 brings devices 1 and 3, u2 brings 2 and 3, and the
    // second 3 is dropped.
    ASSERT_TRUE(pumpUntil([&] { return gateway->frames.size() == 3; }));
    // The listener rearranges the client's JSON: alert, badge and sound move under \"aps\", the
    // user info keys go to the top level, and debug only selects the gateway.
    const auto expected = nlohmann::json::parse(R"({"aps":{"alert":"Hello","badge":5,"sound":"a.caf"},"nimbo":42})");
    const std::vector<QXBytes> order = {listenerToken(1), listenerToken(3), listenerToken(2)};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(gateway->frames[i].token, order[i]);
        EXPECT_EQ(gateway->frames[i].payload, expected);
    }
    // Another company's alert for the same user ids reaches nobody.
    sendOne(alertClient, [](QXAPNClient& c) {
        // Expects no frame, which cannot be waited for. The check comes later, when the total
        // stays at five.
        return c.sendAlertToUsersCompanyIdAppIdAlertBadgeNumberSoundFileDebugUserInfo({"u1"}, "other", "app", "x", 0,
                                                                                      {}, false, {});
    });

    // The gateway drops both connections: each is opened again once, and alerts flow again.
    gateway->dropAll();
    ASSERT_TRUE(pumpUntil([&] { return gateway->peers.size() == 2; }));
    // The gateway's count shows only its own side; the sender must also see both connections open
    // before the next alert is sent.
    ASSERT_TRUE(pumpUntil([&] {
        return listener->sender()->connectionProduction()->status() == kQXTcpOpen &&
               listener->sender()->connectionDebug()->status() == kQXTcpOpen;
    }));
    sendOne(alertClient, [](QXAPNClient& c) {
        return c.sendAlertToUsersCompanyIdAppIdAlertBadgeNumberSoundFileDebugUserInfo({"u2"}, "acme", "app", "again",
                                                                                      0, {}, false, {});
    });
    // Three earlier frames plus one each for devices 2 and 3, both registered for u2.
    ASSERT_TRUE(pumpUntil([&] { return gateway->frames.size() == 5; }));
    EXPECT_EQ(gateway->frames[3].token, listenerToken(2));
    EXPECT_EQ(gateway->frames[4].token, listenerToken(3));
    // Pumps for a short fixed time, because an unwanted frame or an extra reconnection offers no
    // condition to wait for.
    for (int i = 0; i < 20; ++i) platform::RunLoop::current()->runOnce(0.01);
    EXPECT_EQ(gateway->frames.size(), 5u); // nothing for the other company
    EXPECT_EQ(gateway->peers.size(), 2u);  // one reconnection of each

    // Feedback: the production service reports devices 1 and 3 gone, then a record with a 31-byte token, then one
    // that is not read; the sandbox service has nothing.
    productionFeedback->records = bytesOf({feedbackRecord(1000, 1), feedbackRecord(1001, 3),
                                           feedbackRecord(1002, 2, 31), feedbackRecord(1003, 2)});
    // Called directly instead of waiting out the hourly timer. It queues one operation per
    // gateway, so the empty queue below means both polls are over.
    listener->feedbackTimer();
    ASSERT_TRUE(pumpUntil([&] { return listener->opQueue().operationCount() == 0; }));
    // The operations run on queue threads and the store is called on the listener's thread, so a
    // report may still be waiting in the run loop once the queue is empty.
    for (int i = 0; i < 5; ++i) platform::RunLoop::current()->runOnce(0.01); // the last reports
    ASSERT_EQ(store->deregistered.size(), 2u);
    EXPECT_EQ(store->deregistered[0].token, listenerToken(1));
    EXPECT_EQ(store->deregistered[0].timestamp, 1000.0);
    EXPECT_EQ(store->deregistered[1].token, listenerToken(3));
    EXPECT_EQ(store->deregistered[1].timestamp, 1001.0);
    EXPECT_FALSE(store->deregistered[0].debug);
    // Of four registrations, device 1 accounts for one and device 3 for two, which leaves only
    // device 2 with u2.
    ASSERT_EQ(store->registrations.size(), 1u);
    EXPECT_EQ(store->registrations[0].token, listenerToken(2));

    // Closed, the listener takes no registrations; open again, it does.
    const auto port = listener->listener()->port();
    listener->close();
    EXPECT_EQ(listener->listener(), nullptr);
    EXPECT_EQ(listener->sender(), nullptr);
    // Asks for the port noted before the close, so the address made earlier still leads to the
    // reopened listener.
    store->port = port;
    ASSERT_TRUE(listener->open());
    EXPECT_EQ(listener->listener()->port(), port);
    auto late = std::make_shared<QXAPNClient>(address);
    sendOne(late, [](QXAPNClient& c) {
        return c.sendDeviceTokenCompanyIdAppIdUserIdDebug(listenerToken(9), "acme", "app", "u9", true);
    });
    ASSERT_TRUE(pumpUntil([&] { return store->registrations.size() == 2; }));
    EXPECT_TRUE(store->registrations[1].debug);
    listener->close();
}

TEST_F(QXAPNPush, RegistrationsAwayFromLoopbackRequireTLSWithClientCertificates) {
    const auto root = listenerPKI().pinnedCA().certificate;
    auto store = std::make_shared<RegistrationStore>();
    {
        QXAPNListenerConfiguration open;
        // Stands for all interfaces. Although that includes the loopback, it is not a loopback
        // address, so it requires TLS.
        open.bindAddress = "0.0.0.0";
        auto listener = std::make_shared<QXAPNListener>(open);
        listener->setDelegate(store);
        EXPECT_FALSE(listener->open());
        // The refusal comes before a TCP listener is kept, so nothing accepts connections after
        // the false answer.
        EXPECT_EQ(listener->listener(), nullptr);
    }

    QXAPNListenerConfiguration configuration;
    // The first value is the label of the listener's own identity; the roots are those a client's
    // certificate must chain to.
    configuration.tls = QXAPNRegistrationTLS{"registrations", {root}};
    configuration.gateways.productionHost = configuration.gateways.sandboxHost = "127.0.0.1";
    configuration.gateways.productionPort = configuration.gateways.sandboxPort = 9; // nothing listens there
    auto listener = std::make_shared<QXAPNListener>(configuration);
    listener->setDelegate(store);
    // Succeeds although neither gateway can be reached: opening depends on the registration port,
    // not on the sender's connections.
    ASSERT_TRUE(listener->open());
    auto address = QXIPAddress::addressWithHostnamePort("127.0.0.1", listener->listener()->port());

    // With its certificate, a client registers.
    auto client = std::make_shared<QXAPNClient>(address);
    client->setTLS(QXAPNClientTLS{"registrar", "phone.lumora.test", {root}});
    sendOne(client, [](QXAPNClient& c) {
        return c.sendDeviceTokenCompanyIdAppIdUserIdDebug(listenerToken(4), "acme", "app", "u4", false);
    });
    ASSERT_TRUE(pumpUntil([&] { return store->registrations.size() == 1; }));
    EXPECT_EQ(store->registrations[0].token, listenerToken(4));

    // Without one it is refused; so is one in the clear.
    for (bool tls : {true, false}) {
        auto stranger = std::make_shared<QXAPNClient>(address);
        if (tls) stranger->setTLS(QXAPNClientTLS{"", "phone.lumora.test", {root}});
        stranger->open();
        // Waits for the attempt to settle either way, since a refusal may come during opening or
        // after it.
        ASSERT_TRUE(pumpUntil([&] { return stranger->connection()->status() != kQXTcpOpening; }));
        // A connection in the clear can look open to the client before the listener has found that
        // no TLS handshake follows. Sending then tests that the message goes nowhere; its answer
        // is ignored, because bytes may be written before the refusal arrives.
        if (stranger->connection()->status() == kQXTcpOpen) {
            QXContext::setLogsHandledExceptions(false);
            stranger->sendDeviceTokenCompanyIdAppIdUserIdDebug(listenerToken(5), "acme", "app", "u5", false);
            QXContext::setLogsHandledExceptions(true);
        }
        ASSERT_TRUE(pumpUntil([&] { return stranger->connection()->status() <= 0; })) << tls;
        // Together with the short pumping after it, this gives a wrongly accepted registration
        // time to reach the store before the count is checked.
        ASSERT_TRUE(pumpUntil([&] { return listener->opQueue().operationCount() == 0; }));
        for (int i = 0; i < 5; ++i) platform::RunLoop::current()->runOnce(0.01);
        // The one entry is the first client's, so any increase would mean this client's message
        // was taken.
        EXPECT_EQ(store->registrations.size(), 1u) << (tls ? "no certificate" : "in the clear");
    }
    listener->close();
}

} // namespace
