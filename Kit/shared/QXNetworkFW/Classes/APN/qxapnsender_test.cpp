/*
 * Checks the sender at two levels: first the bytes and JSON built by its static functions, which
 * need no connection, then a full run over TLS against a local gateway. In the full run the
 * identities must be in the store and the gateway must be listening before the sender opens,
 * because the gateway's port is known only then. Waiting is done by pumping the run loop until a
 * condition holds, since opens, frames and drops show up asynchronously. Both gateway settings
 * point at one server, so its frame list collects what either connection sends.
 */
#include "Kit/shared/QXNetworkFW/Classes/APN/qxapnsender.h"

#include <gtest/gtest.h>

#include "Kit/shared/QXNetworkFW/Classes/APN/testsupport/apntestpeers.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/testpki.h"

namespace {

using platform::testing::pumpUntil;
using platform::testing::TestPKI;

// Built on first use and then shared, so the CA that signs the provider's leaf is the same one
// that the gateway and the sender are told to trust.
TestPKI& senderPKI() {
    static TestPKI instance;
    return instance;
}

// The length can differ from 32 so that the tests can also make tokens that must be refused.
QXBytes senderToken(std::uint8_t fill, std::size_t length = 32) { return QXBytes(length, fill); }

TEST(QXAPNSender, FrameBytes) {
    const QXBytes t = senderToken(0xAB);
    QXBytes frame = QXAPNSender::dataForDeviceTokenAlertBadgeNumberSoundFileUserInfo(t, "Hi", 0, std::nullopt,
                                                                                    nlohmann::json::object());
    // This text is 32 bytes long, so the payload length that follows the token is 0, 32.
    const std::string json = R"({"aps":{"alert":"Hi","badge":0}})";
    QXBytes expected(t.begin(), t.end());
    // Command 0, then the token length as two bytes with the high byte first: 0, 32.
    expected.insert(expected.begin(), {0, 0, 32});
    // The high length byte can be a fixed 0 only because this JSON is shorter than 256 bytes.
    expected.push_back(0);
    expected.push_back(std::uint8_t(json.size()));
    expected.insert(expected.end(), json.begin(), json.end());
    EXPECT_EQ(frame, expected);

    struct Case {
        const char* name;
        std::optional<std::string> alert;
        int badge;
        std::optional<std::string> sound;
        nlohmann::json userInfo;
        std::string json;
    };
    // The comparison is on text, so key order matters: nlohmann::json keeps object keys sorted,
    // which puts "alert" before "badge" before "sound", and "aps" before "url".
    const std::vector<Case> cases = {
        {"empty alert left out, badge 0 kept", "", 0, std::nullopt, nlohmann::json::object(), R"({"aps":{"badge":0}})"},
        {"sound and extra entries", "A", 3, "ping.caf", {{"url", "x"}},
         R"({"aps":{"alert":"A","badge":3,"sound":"ping.caf"},"url":"x"})"},
        {"an aps entry replaces the aps object", "A", 1, std::nullopt, {{"aps", {{"custom", true}}}},
         R"({"aps":{"custom":true}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QXAPNSender::jsonStringForAlertBadgeNumberSoundFileUserInfo(c.alert, c.badge, c.sound, c.userInfo),
                  c.json)
            << c.name;

    // Payload limit: 256 bytes go, 257 are refused. {"aps":{"alert":"…","badge":0}} has 29 bytes around the text.
    const std::string around = R"({"aps":{"alert":"","badge":0}})";
    // The wrapping JSON takes 30 bytes, which leaves room for 226 characters of alert text.
    const std::size_t room = 256 - around.size();
    EXPECT_EQ(QXAPNSender::dataForDeviceTokenAlertBadgeNumberSoundFileUserInfo(t, std::string(room, 'x'), 0,
                                                                               std::nullopt, {})
                  .size(),
              3u + 32 + 2 + 256);
    // With 227 characters the payload is 257 bytes, one over the limit, and no frame is built.
    EXPECT_THROW(QXAPNSender::dataForDeviceTokenAlertBadgeNumberSoundFileUserInfo(t, std::string(room + 1, 'x'), 0,
                                                                                  std::nullopt, {}),
                 platform::Exception);
    // A token of 31 bytes raises too, although its payload is short.
    EXPECT_THROW(QXAPNSender::dataForDeviceTokenAlertBadgeNumberSoundFileUserInfo(senderToken(1, 31), "a", 0, std::nullopt,
                                                                                  {}),
                 platform::Exception);
    EXPECT_EQ(QXAPNSender::redactedToken(t), "abababab…(32 bytes)");
}

using apntesting::TestGateway;

class Provider : public QXAPNSenderDelegate {
public:
    std::string sslCertificateNameForAPNSenderDebug(QXAPNSender&, bool debug) override {
        return debug ? "provider sandbox" : "provider";
    }
    // Answering true lets the sender reconnect; the count shows how often it asked.
    bool attemptReconnectToAPNForAPNSender(QXAPNSender&) override {
        ++reconnects;
        return true;
    }
    int reconnects = 0;
};

TEST(QXAPNSender, AlertsReachTheGatewayOneFramePerDeviceAndADropReconnectsOnce) {
    platform::testing::TemporaryDirectory dir;
    auto store = std::make_shared<platform::IdentityStore>(dir / "identities");
    auto providerLeaf = TestPKI::makeLeaf(&senderPKI().pinnedCA(), {"provider.lumora.test"}, -3600, 86400, "clientAuth");
    ASSERT_TRUE(store->addIdentity({providerLeaf.certificate, providerLeaf.key, {}}, "provider"));
    ASSERT_TRUE(store->addIdentity({providerLeaf.certificate, providerLeaf.key, {}}, "provider sandbox"));
    ASSERT_TRUE(store->addIdentity({senderPKI().serviceLeaf().certificate, senderPKI().serviceLeaf().key, {}}, "gateway"));
    // The store is set on the class, not on one connection, so the sender and the gateway both
    // find their identities in it by label.
    QXTcpEndPoint::setIdentityStore(store);

    auto gateway = std::make_shared<TestGateway>("gateway", senderPKI().pinnedCA().certificate);
    ASSERT_TRUE(gateway->start());

    QXAPNGatewayConfiguration configuration;
    configuration.productionHost = configuration.sandboxHost = "127.0.0.1";
    configuration.productionPort = configuration.sandboxPort = gateway->port();
    // The sender connects to an IP address, so the name to check in the gateway's certificate has
    // to be given separately.
    configuration.peerName = "phone.lumora.test";
    configuration.trustedRoots = {senderPKI().pinnedCA().certificate};
    auto sender = std::make_shared<QXAPNSender>(configuration);
    auto provider = std::make_shared<Provider>();
    sender->setDelegate(provider);

    // Nothing goes before the connections are open.
    EXPECT_FALSE(sender->sendAlertToDeviceAlertBadgeNumberSoundFileDebugUserInfo(senderToken(1), "x", 0, {}, false, {}));
    sender->open();
    ASSERT_TRUE(pumpUntil([&] {
        return sender->connectionProduction()->status() == kQXTcpOpen &&
               sender->connectionDebug()->status() == kQXTcpOpen;
    }));
    const std::vector<QXBytes> devices = {senderToken(1), senderToken(2), senderToken(3)};
    ASSERT_TRUE(sender->sendAlertToDevicesAlertBadgeNumberSoundFileDebugUserInfo(devices, "Hello", 2, "a.caf", false,
                                                                                {{"k", "v"}}));
    // The array call before this used the production connection, this one uses the sandbox. A bad
    // token makes the send return false here, while the static frame function raises.
    EXPECT_FALSE(sender->sendAlertToDeviceAlertBadgeNumberSoundFileDebugUserInfo(senderToken(4, 31), "x", 0, {}, true, {}));
    ASSERT_TRUE(pumpUntil([&] { return gateway->frames.size() == 3; }));
    // Frames are compared by index, so this also checks that the devices are served in the order
    // given.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(gateway->frames[i].token, devices[i]);
        EXPECT_EQ(gateway->frames[i].payload,
                  nlohmann::json::parse(R"({"aps":{"alert":"Hello","badge":2,"sound":"a.caf"},"k":"v"})"));
    }

    // The gateway drops both connections: one reconnection, and alerts flow again.
    gateway->dropAll();
    ASSERT_TRUE(pumpUntil([&] { return provider->reconnects >= 1; }));
    // The pointers are tested before the status because the condition is polled while the sender
    // is replacing its connections.
    ASSERT_TRUE(pumpUntil([&] {
        return sender->connectionProduction() && sender->connectionProduction()->status() == kQXTcpOpen &&
               sender->connectionDebug() && sender->connectionDebug()->status() == kQXTcpOpen;
    }));
    // Checked only after both connections are open again, so two drops that each asked for a
    // reconnection would show up as 2.
    EXPECT_EQ(provider->reconnects, 1);
    // Sent with debug true, so the sandbox connection is shown to work after the reconnection as
    // well.
    ASSERT_TRUE(sender->sendAlertToDeviceAlertBadgeNumberSoundFileDebugUserInfo(senderToken(9), "again", 0, {}, true, {}));
    ASSERT_TRUE(pumpUntil([&] { return gateway->frames.size() == 4; }));
    EXPECT_EQ(gateway->frames[3].token, senderToken(9));

    sender->close();
    gateway->listener->close();
    // Clears the class-wide store so that it does not outlast this test.
    QXTcpEndPoint::setIdentityStore(nullptr);
}

} // namespace
