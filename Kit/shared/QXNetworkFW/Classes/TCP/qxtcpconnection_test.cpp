// Connections and the listener on loopback, in the clear: the status table, time-outs, refusals and ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcplistener.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

using platform::testing::pumpUntil;

class ConnectionLog : public QXTcpConnectionDelegate {
public:
    std::optional<double> timeout;
    bool tls = false;
    int opens = 0, closes = 0;
    std::vector<std::optional<platform::Error>> failures;
    bool connectionUsesSSL(QXTcpConnection&) override { return tls; }
    std::optional<double> openTimeoutForConnection(QXTcpConnection&) override { return timeout; }
    void connectionDidOpen(QXTcpConnection&) override { ++opens; }
    void connectionDidFailToOpen(QXTcpConnection&, const std::optional<platform::Error>& e) override {
        failures.push_back(e);
    }
    void connectionDidClose(QXTcpConnection&) override { ++closes; }
};

class ListenerLog : public QXTcpListenerDelegate {
public:
    bool publish = false;
    std::optional<bool> pick;
    std::optional<bool> ipv6;
    std::function<bool(const QXIPAddress&)> admit;
    std::vector<std::shared_ptr<QXTcpConnection>> accepted;
    int opened = 0, closed = 0, refusedAsked = 0;
    std::vector<platform::Error> failures;
    bool bonjourEnabledForListener(QXTcpListener&) override { return publish; }
    void listenerDidAcceptConnection(QXTcpListener&, const std::shared_ptr<QXTcpConnection>& c) override {
        accepted.push_back(c);
    }
    std::optional<bool> pickAvailablePortForListener(QXTcpListener&) override { return pick; }
    std::optional<bool> useIPv6ForListener(QXTcpListener&) override { return ipv6; }
    void listenerDidOpen(QXTcpListener&) override { ++opened; }
    void listenerFailedToOpen(QXTcpListener&, const platform::Error& e) override { failures.push_back(e); }
    void listenerDidClose(QXTcpListener&) override { ++closed; }
    std::optional<bool> listenerShouldAcceptConnectionFrom(QXTcpListener&, const QXIPAddress& a) override {
        ++refusedAsked;
        return admit ? std::optional<bool>(admit(a)) : std::nullopt;
    }
};

std::shared_ptr<QXTcpConnection> connectTo(std::uint16_t port, const std::shared_ptr<ConnectionLog>& log) {
    auto c = QXTcpConnection::initToAddress(QXIPAddress::addressWithHostnamePort("127.0.0.1", port));
    c->setDelegate(log);
    c->open();
    return c;
}

TEST(QXTcpConnection, StatusTableOfOneConnection) {
    auto listenerLog = std::make_shared<ListenerLog>();
    auto listener = std::make_shared<QXTcpListener>(0);
    listener->setDelegate(listenerLog);
    listener->setBindAddress("127.0.0.1");
    ASSERT_TRUE(listener->open());
    ASSERT_NE(listener->port(), 0);

    // Open, then an orderly close with nothing queued ends at once with status 0.
    auto log = std::make_shared<ConnectionLog>();
    auto c = connectTo(listener->port(), log);
    EXPECT_EQ(c->status(), kQXTcpOpening);
    ASSERT_TRUE(pumpUntil([&] { return log->opens == 1 && listenerLog->accepted.size() == 1; }));
    EXPECT_EQ(c->status(), kQXTcpOpen);
    EXPECT_TRUE(c->openedSince());
    c->close();
    EXPECT_EQ(log->closes, 1);
    EXPECT_EQ(c->status(), kQXTcpClosed);
    // A connection is used once.
    c->open();
    EXPECT_EQ(c->status(), kQXTcpClosed);

    // Close while opening: a failure without an error, status -1.
    auto log2 = std::make_shared<ConnectionLog>();
    auto opening = connectTo(listener->port(), log2);
    opening->close();
    ASSERT_EQ(log2->failures.size(), 1u);
    EXPECT_FALSE(log2->failures[0]);
    EXPECT_EQ(opening->status(), kQXTcpDisconnected);

    // The peer going away while open is a reset.
    auto log3 = std::make_shared<ConnectionLog>();
    auto lost = connectTo(listener->port(), log3);
    ASSERT_TRUE(pumpUntil([&] { return log3->opens == 1 && listenerLog->accepted.size() >= 2; }));
    listenerLog->accepted.clear(); // the accepted ends close their sockets
    ASSERT_TRUE(pumpUntil([&] { return log3->closes == 1; }));
    EXPECT_EQ(lost->status(), kQXTcpDisconnected);
    ASSERT_TRUE(lost->error());
    EXPECT_EQ(lost->error()->code, ECONNRESET);
    EXPECT_EQ(QXTcpConnection::humanReadableDescriptionForConnectionStatus(7), "Unknown connection status 7");
}

TEST(QXTcpConnection, ConnectsToAResolvedService) {
    auto listenerLog = std::make_shared<ListenerLog>();
    auto listener = std::make_shared<QXTcpListener>(0);
    listener->setDelegate(listenerLog);
    listener->setBindAddress("127.0.0.1");
    ASSERT_TRUE(listener->open());
    const std::uint16_t port = listener->port();
    const std::uint32_t loopback = QXIPAddress::IPv4FromDottedQuadString("127.0.0.1");

    struct Case {
        const char* name;
        QXNetService service;
        bool made;
        bool addressBeforeOpen; // the first resolved address
    };
    const std::vector<Case> cases = {
        {"resolved address with its port",
         {"n", "_http._tcp.", "local.", "nowhere.invalid", 1, {QXIPAddress::initWithIPv4Port(loopback, port)}},
         true,
         true},
        {"resolved address without a port takes the service's",
         {"n", "_http._tcp.", "local.", std::nullopt, port, {QXIPAddress::initWithIPv4Port(loopback, 0)}},
         true,
         true},
        {"host name only", {"n", "_http._tcp.", "local.", "127.0.0.1", port, {}}, true, false},
        {"host name without a port", {"n", "_http._tcp.", "local.", "127.0.0.1", 0, {}}, false, false},
        {"nothing resolved", {"n", "_http._tcp.", "local.", std::nullopt, port, {}}, false, false},
    };
    for (const auto& c : cases) {
        auto connection = QXTcpConnection::initToNetService(c.service);
        ASSERT_EQ(connection != nullptr, c.made) << c.name;
        if (!connection) continue;
        EXPECT_EQ(connection->address() != nullptr, c.addressBeforeOpen) << c.name;
        auto log = std::make_shared<ConnectionLog>();
        connection->setDelegate(log);
        connection->open();
        ASSERT_TRUE(pumpUntil([&] { return log->opens == 1 || !log->failures.empty(); })) << c.name;
        ASSERT_EQ(log->opens, 1) << c.name;
        // Once open, the address is the peer's (or stays the resolved one).
        ASSERT_TRUE(connection->address()) << c.name;
        EXPECT_EQ(connection->address()->hostname(), "127.0.0.1") << c.name;
        connection->closeImmediately();
    }
    EXPECT_EQ(listenerLog->accepted.size(), 3u);
}

TEST(QXTcpConnection, StreamPropertiesAndCounts) {
    auto listenerLog = std::make_shared<ListenerLog>();
    auto listener = std::make_shared<QXTcpListener>(0);
    listener->setDelegate(listenerLog);
    listener->setBindAddress("127.0.0.1");
    ASSERT_TRUE(listener->open());

    auto log = std::make_shared<ConnectionLog>();
    auto c = QXTcpConnection::initToAddress(QXIPAddress::addressWithHostnamePort("127.0.0.1", listener->port()));
    c->setDelegate(log);
    // Before opening, the secure-transport settings and the level can be set as stream properties.
    const nlohmann::json settings = {{kQXStreamSSLPeerName, "phone.lumora.test"}};
    c->setStreamPropertyForKey(settings, kQXStreamPropertySSLSettings);
    EXPECT_EQ(c->streamPropertyForKey(kQXStreamPropertySSLSettings), settings);
    EXPECT_EQ(c->sslPeerName(), "phone.lumora.test");
    c->setStreamPropertyForKey("kCFStreamSocketSecurityLevelNegotiatedSSL", kQXStreamPropertySocketSecurityLevel);
    EXPECT_EQ(c->sslSecurityLevel(), 4);
    c->setStreamPropertyForKey("kCFStreamSocketSecurityLevelNone", kQXStreamPropertySocketSecurityLevel);
    EXPECT_EQ(c->streamPropertyForKey(kQXStreamPropertySocketSecurityLevel), "kCFStreamSocketSecurityLevelNone");
    c->setStreamPropertyForKey(nullptr, kQXStreamPropertySSLSettings);
    EXPECT_TRUE(c->sslProperties().empty());
    EXPECT_TRUE(c->streamPropertyForKey(kQXStreamPropertySocketNativeHandle).is_null());
    EXPECT_TRUE(c->streamPropertyForKey("no such property").is_null());

    c->open();
    ASSERT_TRUE(pumpUntil([&] { return log->opens == 1 && listenerLog->accepted.size() == 1; }));
    EXPECT_TRUE(c->streamPropertyForKey(kQXStreamPropertySocketNativeHandle).is_number_integer());

    // Refused: the settings once open, a level that is none of the names, a value of the wrong kind, the handle,
    // an unknown key.
    struct Refusal {
        const char* name;
        nlohmann::json value;
        std::string key;
    };
    const std::vector<Refusal> refusals = {
        {"settings once open", nlohmann::json::object(), kQXStreamPropertySSLSettings},
        {"level once open", "kCFStreamSocketSecurityLevelNone", kQXStreamPropertySocketSecurityLevel},
        {"closing the socket as text", "yes", kQXStreamPropertyShouldCloseNativeSocket},
        {"the socket's handle", 3, kQXStreamPropertySocketNativeHandle},
        {"an unknown key", 1, "kCFStreamPropertyDataWritten"},
    };
    for (const auto& r : refusals) {
        try {
            c->setStreamPropertyForKey(r.value, r.key);
            ADD_FAILURE() << r.name << " was taken";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), QXNetworkException) << r.name;
            EXPECT_EQ(e.reason(), "Failed to set stream property " + r.key) << r.name;
        }
    }
    auto unopened = QXTcpConnection::initToAddress(QXIPAddress::addressWithHostnamePort("127.0.0.1", 9));
    EXPECT_THROW(unopened->setStreamPropertyForKey("kCFStreamSocketSecurityLevelSSLv9",
                                                   kQXStreamPropertySocketSecurityLevel),
                 platform::Exception);

    // Counts of both streams, and a read of nothing is a programming error.
    auto& accepted = listenerLog->accepted[0];
    auto peerLog = std::make_shared<ConnectionLog>();
    accepted->setDelegate(peerLog);
    accepted->open();
    ASSERT_TRUE(pumpUntil([&] { return peerLog->opens == 1; }));
    c->writer()->writeData(QXBytes(10000, 'x'));
    std::uint8_t buffer[4096];
    std::size_t received = 0;
    ASSERT_TRUE(pumpUntil([&] {
        long n;
        while ((n = accepted->reader()->readMaxLength(buffer, sizeof buffer)) > 0) received += std::size_t(n);
        return received == 10000;
    }));
    EXPECT_EQ(c->writer()->totalBytesWritten(), 10000u);
    EXPECT_EQ(accepted->reader()->totalBytesRead(), 10000u);
    EXPECT_THROW(accepted->reader()->readMaxLength(buffer, 0), platform::Exception);

    // An accepted socket told not to close with its streams outlives the connection's end.
    accepted->setStreamPropertyForKey(false, kQXStreamPropertyShouldCloseNativeSocket);
    const int fd = accepted->streamPropertyForKey(kQXStreamPropertySocketNativeHandle).get<int>();
    accepted->closeImmediately();
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(::close(fd), 0);
    c->closeImmediately();
}

TEST(QXTcpConnection, OpenTimeOutCountsWholeSeconds) {
    platform::testing::ManualClockScope clock;
    // A listening socket that never accepts: the connect completes, the TLS hello is never answered.
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    socklen_t n = sizeof a;
    getsockname(silent, reinterpret_cast<sockaddr*>(&a), &n);
    struct Case {
        double timeout;
        double expiresAfter; // 0: never
    };
    for (const Case& c : {Case{0.9, 0}, Case{2.7, 2}, Case{1.0, 1}}) {
        auto log = std::make_shared<ConnectionLog>();
        log->tls = true;
        log->timeout = c.timeout;
        auto connection = connectTo(ntohs(a.sin_port), log);
        for (int i = 0; i < 10; ++i) platform::RunLoop::current()->runOnce(0.01);
        const double limit = c.expiresAfter ? c.expiresAfter : 30;
        clock.clock().advance(limit - 0.1);
        for (int i = 0; i < 10; ++i) platform::RunLoop::current()->runOnce(0.01);
        EXPECT_TRUE(log->failures.empty()) << c.timeout;
        clock.clock().advance(0.2);
        for (int i = 0; i < 10; ++i) platform::RunLoop::current()->runOnce(0.01);
        if (c.expiresAfter) {
            ASSERT_EQ(log->failures.size(), 1u) << c.timeout;
            EXPECT_EQ(log->failures[0]->code, ETIMEDOUT);
            EXPECT_EQ(connection->status(), kQXTcpDisconnected);
        } else {
            EXPECT_EQ(connection->status(), kQXTcpOpening) << c.timeout;
            connection->closeImmediately();
        }
    }
    close(silent);
}

TEST(QXTcpListener, PortsRefusalsAndPublication) {
    // Port 0 reads back the chosen port; a second listener on it fails unless it may pick the next one.
    auto firstLog = std::make_shared<ListenerLog>();
    auto first = std::make_shared<QXTcpListener>(0);
    first->setDelegate(firstLog);
    ASSERT_TRUE(first->open());
    const std::uint16_t taken = first->port();

    auto secondLog = std::make_shared<ListenerLog>();
    auto second = std::make_shared<QXTcpListener>(taken);
    second->setDelegate(secondLog);
    platform::Error error;
    EXPECT_FALSE(second->open(&error));
    EXPECT_EQ(error.code, EADDRINUSE);
    ASSERT_EQ(secondLog->failures.size(), 1u);
    secondLog->pick = true;
    ASSERT_TRUE(second->open());
    EXPECT_GT(second->port(), taken);
    second->close();
    EXPECT_EQ(secondLog->closed, 1);

    // A refused peer never reaches the delegate, its socket is closed, and the next peer is accepted.
    int asked = 0;
    firstLog->admit = [&](const QXIPAddress&) { return ++asked > 1; };
    auto refusedLog = std::make_shared<ConnectionLog>();
    auto refused = connectTo(taken, refusedLog);
    ASSERT_TRUE(pumpUntil([&] { return refusedLog->closes == 1 || !refusedLog->failures.empty(); }));
    EXPECT_TRUE(firstLog->accepted.empty());
    auto admittedLog = std::make_shared<ConnectionLog>();
    auto admitted = connectTo(taken, admittedLog);
    ASSERT_TRUE(pumpUntil([&] { return firstLog->accepted.size() == 1; }));
    EXPECT_TRUE(firstLog->accepted[0]->isIncoming());

    // Publication: no responder is bundled, so it fails with its code and the listener stays open.
    firstLog->publish = true;
    ASSERT_TRUE(first->open());
    EXPECT_TRUE(first->isOpen());
    EXPECT_FALSE(first->isBonjourPublished());
    EXPECT_EQ(first->bonjourError(), kQXServicePublicationUnavailable);

    // IPv6: listening, yet not "open" (that is the IPv4 socket), and close still tells the delegate.
    auto v6Log = std::make_shared<ListenerLog>();
    v6Log->ipv6 = true;
    auto v6 = std::make_shared<QXTcpListener>(0);
    v6->setDelegate(v6Log);
    if (v6->open()) {
        EXPECT_FALSE(v6->isOpen());
        v6->close();
        EXPECT_EQ(v6Log->closed, 1);
    }
}

} // namespace
