// A client and a server on loopback: framed messages both ways in the clear and under TLS with identities from a
// temporary store, time-outs on the manual clock, refusals of bad peers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpclient.h"
#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpserver.h"
#include "platform/foundation/files.h"
#include "platform/foundation/hostresolution.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/testpki.h"

namespace {

using platform::testing::pumpUntil;
using platform::testing::TestCredential;
using platform::testing::TestPKI;

const std::string kLoopbackPassphrase = "a passphrase of at least thirty-two bytes";

TestPKI& pki() {
    static TestPKI instance;
    return instance;
}

const TestCredential& clientLeaf() {
    static TestCredential leaf = TestPKI::makeLeaf(&pki().pinnedCA(), {"device.lumora.test"}, -3600, 30L * 24 * 3600, "clientAuth");
    return leaf;
}

// What the servlets saw, shared across their threads.
struct ServerLog {
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::vector<platform::Error> errors;
    std::vector<std::optional<platform::Error>> endings;
    std::atomic<int> shutdowns{0};
};

struct ServletSettings {
    bool tls = false;
    std::string identity = "server";
    int clientAuth = 2;
    std::optional<std::string> passphrase;
    std::uint32_t maximum = kQXTcpDefaultMaximumMessageSize;
};

// Answers each message with id + 1 and the same flag, properties and body.
class EchoServlet : public QXTcpServlet {
public:
    EchoServlet(std::shared_ptr<QXTcpConnection> c, QXTcpServer* s, ServletSettings settings,
                std::shared_ptr<ServerLog> log)
        : QXTcpServlet(std::move(c), s), m_settings(std::move(settings)), m_log(std::move(log)) {}
    void handleMessageUserFlagPropertiesMessageBody(std::uint8_t id, std::uint8_t flag, QXTcpPropertyMap& props,
                                                    const std::optional<QXBytes>& body) override {
        {
            std::lock_guard<std::mutex> lock(m_log->mutex);
            m_log->bodies.emplace_back(body ? std::string(body->begin(), body->end()) : "");
        }
        sendMessageUserFlagPropertiesMessageBody(std::uint8_t(id + 1), flag, props, body);
    }
    void handleError(const platform::Error& error) override {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        m_log->errors.push_back(error);
    }
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(m_log->mutex);
            m_log->endings.push_back(connection() ? connection()->error() : std::nullopt);
        }
        ++m_log->shutdowns;
    }
    std::optional<std::string> encryptionPassphrase() override { return m_settings.passphrase; }
    std::uint32_t maximumMessageSize() override { return m_settings.maximum; }
    bool usesSSL() override { return m_settings.tls; }
    std::optional<std::string> sslCertificateName() override { return m_settings.identity; }
    int sslClientSideAuthentication() override { return m_settings.clientAuth; }
    std::optional<std::vector<std::shared_ptr<X509>>> sslTrustedRoots() override {
        return std::vector<std::shared_ptr<X509>>{pki().pinnedCA().certificate};
    }

private:
    ServletSettings m_settings;
    std::shared_ptr<ServerLog> m_log;
};

class EchoServer : public QXTcpServer {
public:
    EchoServer(ServletSettings settings, std::shared_ptr<ServerLog> log, std::uint16_t port = 0)
        : QXTcpServer(port), m_settings(std::move(settings)), m_log(std::move(log)) {
        setBindAddress("127.0.0.1");
    }
    ServletFactory servletClass() override {
        auto settings = m_settings;
        auto log = m_log;
        return [settings, log](std::shared_ptr<QXTcpConnection> c, QXTcpServer* s) {
            return std::make_shared<EchoServlet>(std::move(c), s, settings, log);
        };
    }

private:
    ServletSettings m_settings;
    std::shared_ptr<ServerLog> m_log;
};

struct LoopbackReceived {
    std::uint8_t id, flag;
    QXTcpPropertyMap props;
    std::optional<QXBytes> body;
};

class RecordingClientDelegate : public QXTcpClientDelegate {
public:
    bool tls = false;
    std::optional<std::string> identity = "client";
    std::optional<std::string> passphrase;
    std::optional<std::string> peerName = "phone.lumora.test";
    std::vector<std::shared_ptr<X509>> roots{pki().pinnedCA().certificate};
    bool reconnect = true;
    std::optional<double> openTimeout;
    std::optional<std::uint32_t> attempts;
    double interval = 30;

    int opens = 0, closes = 0, gaveUp = 0;
    std::vector<std::optional<platform::Error>> failures;
    std::vector<unsigned> attemptNumbers;
    std::vector<LoopbackReceived> messages;
    std::vector<platform::Error> receiveErrors;

    std::optional<std::string> encryptionPassphraseForClient(QXTcpClient&) override { return passphrase; }
    std::optional<bool> clientShouldAttemptReconnection(QXTcpClient&) override { return reconnect; }
    std::optional<double> openTimeoutForClient(QXTcpClient&) override { return openTimeout; }
    std::optional<std::uint32_t> numberOfReconnectionAttemptsForClient(QXTcpClient&) override { return attempts; }
    std::optional<double> reconnectionAttemptIntervalForClient(QXTcpClient&) override { return interval; }
    std::optional<bool> clientUsesSSL(QXTcpClient&) override { return tls; }
    std::optional<std::string> sslPeerNameForClient(QXTcpClient&) override { return peerName; }
    std::optional<std::string> sslCertificateNameForClient(QXTcpClient&) override { return identity; }
    std::optional<std::string> sslCertificatePassphraseForClient(QXTcpClient&) override { return "p12 secret"; }
    std::optional<std::vector<std::shared_ptr<X509>>> sslTrustedRootsForClient(QXTcpClient&) override {
        return roots;
    }
    void clientDidOpen(QXTcpClient&) override { ++opens; }
    void clientDidFailToOpen(QXTcpClient&, const std::optional<platform::Error>& e) override { failures.push_back(e); }
    void clientDidClose(QXTcpClient&) override { ++closes; }
    void clientAttemptingReconnectionAttempt(QXTcpClient&, unsigned n) override { attemptNumbers.push_back(n); }
    void clientDisconnectedWithMaximumRetryAttempts(QXTcpClient&) override { ++gaveUp; }
    void clientDidReceiveMessageUserFlagPropertiesMessageBody(QXTcpClient&, std::uint8_t id, std::uint8_t flag,
                                                              const QXTcpPropertyMap& props,
                                                              const std::optional<QXBytes>& body) override {
        messages.push_back({id, flag, props, body});
    }
    void clientDidFailToReceiveMessageWithError(QXTcpClient&, const platform::Error& e) override {
        receiveErrors.push_back(e);
    }
};

std::vector<std::uint8_t> pkcs12Of(const TestCredential& leaf, const std::string& pass) {
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, pki().pinnedCA().certificate.get());
    PKCS12* p12 = PKCS12_create(pass.c_str(), "id", leaf.key.get(), leaf.certificate.get(), chain, 0, 0, 0, 0, 0);
    sk_X509_free(chain);
    unsigned char* out = nullptr;
    const int n = i2d_PKCS12(p12, &out);
    std::vector<std::uint8_t> bytes(out, out + n);
    OPENSSL_free(out);
    PKCS12_free(p12);
    return bytes;
}

class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        m_store = std::make_shared<platform::IdentityStore>(m_dir / "identities");
        // The server's identities go straight into the store; the client's comes from a PKCS#12 file that the
        // first lookup imports.
        ASSERT_TRUE(m_store->addIdentity({pki().serviceLeaf().certificate, pki().serviceLeaf().key,
                                          {pki().pinnedCA().certificate}},
                                         "server"));
        ASSERT_TRUE(m_store->addIdentity({pki().expiredLeaf().certificate, pki().expiredLeaf().key, {}}, "expired"));
        ASSERT_TRUE(
            m_store->addIdentity({pki().wrongNameLeaf().certificate, pki().wrongNameLeaf().key, {}}, "wrong name"));
        ASSERT_TRUE(m_store->addIdentity({pki().rogueLeaf().certificate, pki().rogueLeaf().key, {}}, "other CA"));
        const auto p12 = pkcs12Of(clientLeaf(), "p12 secret");
        ASSERT_TRUE(platform::writeFileAtomically(m_dir / "client.p12", p12, 0600));
        QXTcpEndPoint::setIdentityStore(m_store);
        QXTcpEndPoint::setResourceFolder(m_dir.path());
        m_log = std::make_shared<ServerLog>();
    }
    void TearDown() override {
        m_clients.clear();
        if (m_server) m_server->close();
        m_server.reset();
        QXTcpEndPoint::setIdentityStore(nullptr);
        QXTcpEndPoint::setResourceFolder("");
    }

    std::shared_ptr<EchoServer> startServer(ServletSettings settings) {
        m_server = std::make_shared<EchoServer>(settings, m_log);
        EXPECT_TRUE(m_server->open());
        return m_server;
    }

    std::shared_ptr<QXTcpClient> makeClient(const std::shared_ptr<RecordingClientDelegate>& delegate,
                                            std::uint16_t port) {
        auto client = QXTcpClient::clientToAddress(QXIPAddress::addressWithHostnamePort("127.0.0.1", port));
        client->setDelegate(delegate);
        m_clients.push_back(client);
        return client;
    }

    platform::testing::TemporaryDirectory m_dir;
    std::shared_ptr<platform::IdentityStore> m_store;
    std::shared_ptr<ServerLog> m_log;
    std::shared_ptr<EchoServer> m_server;
    std::vector<std::shared_ptr<QXTcpClient>> m_clients;
};

QXBytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    QXBytes out(n);
    for (auto& b : out) b = std::uint8_t(generator());
    return out;
}

TEST_F(Loopback, ClearCompressedAndEncryptedMessagesBothWaysOverTLS) {
    struct Case {
        const char* name;
        std::optional<std::string> passphrase;
        std::size_t bodyLength;
    };
    for (const Case& c : {Case{"clear", std::nullopt, 100}, Case{"compressed", std::nullopt, 5000},
                          Case{"encrypted", kLoopbackPassphrase, 100}, Case{"encrypted large", kLoopbackPassphrase, 70000}}) {
        m_log = std::make_shared<ServerLog>();
        ServletSettings settings;
        settings.tls = true;
        settings.passphrase = c.passphrase;
        auto server = startServer(settings);
        auto delegate = std::make_shared<RecordingClientDelegate>();
        delegate->tls = true;
        delegate->passphrase = c.passphrase;
        auto client = makeClient(delegate, server->port());
        client->open();
        ASSERT_TRUE(pumpUntil([&] { return delegate->opens == 1 || !delegate->failures.empty() || delegate->closes; }))
            << c.name;
        ASSERT_EQ(delegate->opens, 1) << c.name << " "
                                      << (delegate->failures.empty() || !delegate->failures[0]
                                              ? ""
                                              : delegate->failures[0]->localizedDescription());
        EXPECT_EQ(client->connection()->effectiveSecurityLevel(), 4);
        QXBytes body(c.bodyLength, 'x');
        for (std::size_t i = 0; i < body.size(); i += 7) body[i] = std::uint8_t('a' + i % 26);
        for (std::uint8_t id : {1, 10, 100})
            ASSERT_TRUE(client->sendMessageUserFlagPropertiesMessageBody(id, 7, QXTcpPropertyMap{{"k", c.name}}, body));
        ASSERT_TRUE(pumpUntil([&] {
            return delegate->messages.size() == 3 || delegate->closes || !delegate->receiveErrors.empty();
        }))
            << c.name;
        {
            std::lock_guard<std::mutex> lock(m_log->mutex);
            ASSERT_EQ(delegate->messages.size(), 3u)
                << c.name << ": server got " << m_log->bodies.size() << " errors " << m_log->errors.size()
                << " client errors " << delegate->receiveErrors.size() << " status " << client->status()
                << (m_log->errors.empty() ? "" : m_log->errors[0].localizedDescription())
                << (delegate->receiveErrors.empty() ? "" : delegate->receiveErrors[0].localizedDescription());
        }
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(delegate->messages[i].id, std::uint8_t(std::array<int, 3>{1, 10, 100}[i] + 1)) << c.name;
            EXPECT_EQ(delegate->messages[i].flag, 7);
            EXPECT_EQ(delegate->messages[i].props, (QXTcpPropertyMap{{"k", c.name}}));
            EXPECT_EQ(delegate->messages[i].body, body) << c.name;
        }
        EXPECT_TRUE(delegate->receiveErrors.empty());
        client->close();
        server->close();
        m_clients.clear();
    }
}

TEST_F(Loopback, OversizeMessageIsReportedToTheServletAndEndsTheConnection) {
    ServletSettings settings;
    settings.maximum = 1000;
    auto server = startServer(settings);
    auto delegate = std::make_shared<RecordingClientDelegate>();
    delegate->reconnect = false;
    auto client = makeClient(delegate, server->port());
    client->open();
    ASSERT_TRUE(pumpUntil([&] { return delegate->opens == 1; }));
    // Random bytes do not compress below the limit.
    ASSERT_TRUE(client->sendMessageUserFlagPropertiesMessageBody(1, 0, std::nullopt, randomBytes(5000, 1)));
    ASSERT_TRUE(pumpUntil([&] { return delegate->closes == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return m_log->shutdowns.load() == 1; }));
    std::lock_guard<std::mutex> lock(m_log->mutex);
    ASSERT_EQ(m_log->errors.size(), 1u);
    EXPECT_EQ(m_log->errors[0].domain, "QXTcpServlet");
    const std::string reason = m_log->errors[0].userInfo["Exception"]["reason"];
    EXPECT_EQ(reason.rfind("Incoming message size [", 0), 0u) << reason;
    EXPECT_NE(reason.find("] greater than specified maximum [1000]"), std::string::npos) << reason;
}

TEST_F(Loopback, IdleServletGivesUpAfterAMinuteOnTheManualClock) {
    platform::testing::ManualClockScope clock;
    auto server = startServer({});
    auto delegate = std::make_shared<RecordingClientDelegate>();
    delegate->reconnect = false;
    auto client = makeClient(delegate, server->port());
    client->open();
    ASSERT_TRUE(pumpUntil([&] { return delegate->opens == 1; }));
    ASSERT_TRUE(client->sendMessageUserFlagPropertiesMessageBody(1, 0, std::nullopt, QXBytes{'h', 'i'}));
    ASSERT_TRUE(pumpUntil([&] { return delegate->messages.size() == 1; }));
    clock.clock().advance(59);
    for (int i = 0; i < 20; ++i) platform::RunLoop::current()->runOnce(0.02);
    EXPECT_EQ(delegate->closes, 0);
    clock.clock().advance(2);
    ASSERT_TRUE(pumpUntil([&] { return delegate->closes == 1 && m_log->shutdowns.load() == 1; }));
}

TEST_F(Loopback, ClosingTheServerCancelsItsServlets) {
    auto server = startServer({});
    std::vector<std::shared_ptr<RecordingClientDelegate>> delegates;
    for (int i = 0; i < 3; ++i) {
        auto delegate = std::make_shared<RecordingClientDelegate>();
        delegate->reconnect = false;
        makeClient(delegate, server->port())->open();
        delegates.push_back(delegate);
    }
    ASSERT_TRUE(pumpUntil([&] {
        for (auto& d : delegates)
            if (d->opens != 1) return false;
        return true;
    }));
    // Each servlet is running once it has answered.
    for (auto& c : m_clients) c->sendMessageUserFlagPropertiesMessageBody(1, 0, std::nullopt, std::nullopt);
    ASSERT_TRUE(pumpUntil([&] {
        for (auto& d : delegates)
            if (d->messages.size() != 1) return false;
        return true;
    }));
    server->close();
    ASSERT_TRUE(pumpUntil([&] {
        for (auto& d : delegates)
            if (d->closes != 1) return false;
        return m_log->shutdowns.load() == 3;
    }));
}

// A plain socket connected to the server, for peers that misbehave.
int rawConnect(std::uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
}

// Whether the server has closed the socket (end of stream or reset), without waiting.
bool closedByPeer(int s) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char byte;
    const ssize_t n = recv(s, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Sends one framed message on a plain socket and waits for the echo's first bytes.
bool echoes(int s) {
    QXTcpFrameCodec codec("QXTcpClient");
    const QXBytes frame = codec.encodeMessage(7, 0, std::nullopt, QXBytes{'h', 'i'}, std::nullopt, 300);
    if (send(s, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) return false;
    return pumpUntil([&] {
        pollfd p{s, POLLIN, 0};
        char byte;
        return poll(&p, 1, 0) == 1 && recv(s, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
    });
}

// Every byte restarts the idle time-out, so a peer trickling one frame would hold its servlet for ever: the frame
// has a deadline of its own.
TEST_F(Loopback, TricklingFrameIsCutAtItsDeadlineThoughEveryByteIsActivity) {
    platform::testing::ManualClockScope clock;
    auto server = startServer({});
    const int s = rawConnect(server->port());
    ASSERT_TRUE(pumpUntil([&] { return server->opQueue().operationCount() == 1; }));
    const std::uint8_t frame[] = {0, 0, 3, 232, 0, 0, 0, 0}; // announces 1,000 bytes
    for (std::size_t sent = 0; sent < sizeof frame && !closedByPeer(s); ++sent) {
        send(s, frame + sent, 1, MSG_NOSIGNAL);
        for (int i = 0; i < 10; ++i) platform::RunLoop::current()->runOnce(0.02);
        clock.clock().advance(30); // half the idle time-out between bytes
    }
    EXPECT_TRUE(pumpUntil([&] { return closedByPeer(s); }));
    EXPECT_TRUE(pumpUntil([&] { return m_log->shutdowns.load() == 1; }));
    close(s);
}

// A client arriving when every servlet is taken is refused at once instead of waiting in a queue behind peers that
// may hold their servlets for minutes; once a servlet is free, the next client is served.
TEST_F(Loopback, ClientArrivingWhenEveryServletIsTakenIsRefusedAtOnce) {
    auto server = startServer({});
    server->setMaximumServletCount(2);
    const int first = rawConnect(server->port());
    const int second = rawConnect(server->port());
    ASSERT_TRUE(pumpUntil([&] { return server->opQueue().operationCount() == 2; }));
    const int third = rawConnect(server->port());
    EXPECT_TRUE(pumpUntil([&] { return closedByPeer(third); }));
    EXPECT_EQ(server->opQueue().operationCount(), 2u);
    EXPECT_TRUE(echoes(second));
    close(first);
    ASSERT_TRUE(pumpUntil([&] { return server->opQueue().operationCount() == 1; }));
    const int fourth = rawConnect(server->port());
    EXPECT_TRUE(echoes(fourth));
    for (int s : {second, third, fourth}) close(s);
}

// With no descriptor left, accepting neither spins nor leaves the peer hanging: the waiting peer is closed,
// accepting pauses, and once descriptors are back the next peer is served.
TEST_F(Loopback, RunningOutOfDescriptorsClosesTheWaitingPeerAndPausesAccepting) {
#ifdef LUMORA_SANITIZE_UNDEFINED
    // Its vptr check reads each vtable through a pipe it opens, and here no descriptor is left for one: every
    // check fails as "invalid vptr" and not even its suppressions can be read. The test runs in the other builds.
    GTEST_SKIP() << "UndefinedBehaviorSanitizer needs free descriptors for its vptr check";
#endif
    auto server = startServer({});
    const int refused = rawConnect(server->port());
    const int later = rawConnect(server->port());
    // The backlog holds both; use up every descriptor before the listener takes them.
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    std::vector<int> fillers;
    {
        rlimit low = original;
        low.rlim_cur = std::min<rlim_t>(original.rlim_cur, rlim_t(later) + 64);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    }
    const bool closed = pumpUntil([&] { return closedByPeer(refused); });
    for (int fd : fillers) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(echoes(later));
    for (int s : {refused, later}) close(s);
}

// A name is resolved off the run loop: while the look-up blocks, the loop goes on; then the client connects.
TEST_F(Loopback, ClientResolvesItsHostNameOffTheRunLoop) {
    struct BlockingLookup : platform::NameLookupProvider {
        std::mutex mutex;
        std::condition_variable released;
        bool open = false;
        std::atomic<int> asked{0};
        bool lookup(const std::string& name, std::vector<platform::SocketAddressBytes>& addresses,
                    platform::Error* error) override {
            ++asked;
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [&] { return open; });
            if (name != "service.lumora.test") {
                if (error) *error = platform::Error{platform::kNameLookupErrorDomain, EAI_NONAME, {}};
                return false;
            }
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addresses = {platform::socketAddressBytesFromSockaddr(reinterpret_cast<sockaddr*>(&a))};
            return true;
        }
    };
    auto lookup = std::make_shared<BlockingLookup>();
    platform::NameLookupProvider::setCurrent(lookup);
    auto server = startServer({});
    auto delegate = std::make_shared<RecordingClientDelegate>();
    delegate->reconnect = false;
    auto client = QXTcpClient::clientToAddress(QXIPAddress::addressWithHostnamePort("service.lumora.test", server->port()));
    client->setDelegate(delegate);
    m_clients.push_back(client);
    client->open();
    ASSERT_TRUE(pumpUntil([&] { return lookup->asked.load() == 1; }));
    // The loop still serves its other work while the name server is slow.
    bool ran = false;
    platform::RunLoop::current()->perform([&] { ran = true; }, false);
    EXPECT_TRUE(pumpUntil([&] { return ran; }));
    EXPECT_EQ(delegate->opens, 0);
    {
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->open = true;
    }
    lookup->released.notify_all();
    EXPECT_TRUE(pumpUntil([&] { return delegate->opens == 1; }));
    ASSERT_TRUE(client->sendMessageUserFlagPropertiesMessageBody(1, 0, std::nullopt, QXBytes{'h', 'i'}));
    EXPECT_TRUE(pumpUntil([&] { return delegate->messages.size() == 1; }));
    platform::NameLookupProvider::setCurrent(nullptr);
}

std::uint16_t unusedPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

TEST_F(Loopback, ReconnectCycleKeepsPendingMessagesInOrder) {
    platform::testing::ManualClockScope clock;
    const std::uint16_t port = unusedPort();
    auto delegate = std::make_shared<RecordingClientDelegate>();
    delegate->attempts = 3;
    delegate->interval = 30;
    auto client = makeClient(delegate, port);
    client->open();
    ASSERT_TRUE(pumpUntil([&] { return delegate->failures.size() == 1; }));
    ASSERT_TRUE(delegate->failures[0]);
    EXPECT_EQ(delegate->failures[0]->code, ECONNREFUSED);
    for (const char* text : {"one", "two", "three"})
        ASSERT_TRUE(client->sendMessageUserFlagPropertiesMessageBody(1, 0, std::nullopt,
                                                                     QXBytes(text, text + strlen(text))));
    EXPECT_EQ(client->pendingMessages().size(), 3u);
    // Three attempts fail, the fourth turn gives up.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        clock.clock().advance(30);
        ASSERT_TRUE(pumpUntil([&] { return delegate->failures.size() == std::size_t(attempt + 1); })) << attempt;
    }
    clock.clock().advance(30);
    ASSERT_TRUE(pumpUntil([&] { return delegate->gaveUp == 1; }));
    EXPECT_EQ(delegate->attemptNumbers, (std::vector<unsigned>{1, 2, 3}));
    EXPECT_FALSE(client->hasReconnectTimer());

    // The server comes up on that port; a new open sends the pending messages in order.
    m_server = std::make_shared<EchoServer>(ServletSettings{}, m_log, port);
    ASSERT_TRUE(m_server->open());
    client->open();
    ASSERT_TRUE(pumpUntil([&] { return delegate->messages.size() == 3; }));
    EXPECT_TRUE(client->pendingMessages().empty());
    std::lock_guard<std::mutex> lock(m_log->mutex);
    EXPECT_EQ(m_log->bodies, (std::vector<std::string>{"one", "two", "three"}));
}

} // namespace

namespace {

// A TLS server that speaks TLS 1.0 only, for one connection.
class OldProtocolPeer {
public:
    OldProtocolPeer() {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_listener, 4);
        socklen_t n = sizeof a;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            const int s = accept(m_listener, nullptr, nullptr);
            if (s < 0) return;
            SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
            SSL_CTX_use_certificate(ctx, pki().serviceLeaf().certificate.get());
            SSL_CTX_use_PrivateKey(ctx, pki().serviceLeaf().key.get());
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, s);
            SSL_accept(ssl);
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            close(s);
        });
    }
    ~OldProtocolPeer() {
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    std::uint16_t port() const { return m_port; }

private:
    int m_listener;
    std::uint16_t m_port;
    std::thread m_thread;
};

TEST_F(Loopback, TLSRefusalsCarryTheirMappedCodes) {
    struct Case {
        const char* name;
        std::string serverIdentity;
        std::optional<std::string> clientIdentity;
        long clientCode;  // the code the client hears (0: it may open before the server refuses)
        long serverCode;  // the code the server's connection ends with (0: not checked)
    };
    const std::vector<Case> cases = {
        {"server under another CA", "other CA", "client", kQXSSLXCertChainInvalid, 0},
        {"expired server certificate", "expired", "client", kQXSSLCertExpired, 0},
        {"server certificate for another name", "wrong name", "client", kQXSSLHostNameMismatch, 0},
        {"client without a certificate", "server", std::nullopt, 0, kQXSSLClosedAbort},
    };
    for (const auto& c : cases) {
        m_log = std::make_shared<ServerLog>();
        ServletSettings settings;
        settings.tls = true;
        settings.identity = c.serverIdentity;
        auto server = startServer(settings);
        auto delegate = std::make_shared<RecordingClientDelegate>();
        delegate->tls = true;
        delegate->identity = c.clientIdentity;
        delegate->reconnect = false;
        auto client = makeClient(delegate, server->port());
        client->open();
        ASSERT_TRUE(pumpUntil([&] { return !delegate->failures.empty() || delegate->closes > 0; })) << c.name;
        if (c.clientCode) {
            ASSERT_EQ(delegate->failures.size(), 1u) << c.name;
            ASSERT_TRUE(delegate->failures[0]) << c.name;
            EXPECT_EQ(delegate->failures[0]->domain, kQXStreamSocketSSLErrorDomain) << c.name;
            EXPECT_EQ(delegate->failures[0]->code, c.clientCode) << c.name;
            EXPECT_EQ(delegate->opens, 0) << c.name;
        }
        if (c.serverCode) {
            ASSERT_TRUE(pumpUntil([&] { return m_log->shutdowns.load() == 1; })) << c.name;
            std::lock_guard<std::mutex> lock(m_log->mutex);
            ASSERT_TRUE(m_log->endings[0]) << c.name;
            EXPECT_EQ(m_log->endings[0]->code, c.serverCode) << c.name;
            EXPECT_TRUE(m_log->bodies.empty()) << c.name;
        }
        server->close();
        m_clients.clear();
    }

    // A peer that speaks nothing newer than TLS 1.0.
    {
        OldProtocolPeer peer;
        auto delegate = std::make_shared<RecordingClientDelegate>();
        delegate->tls = true;
        delegate->reconnect = false;
        auto client = makeClient(delegate, peer.port());
        client->open();
        ASSERT_TRUE(pumpUntil([&] { return !delegate->failures.empty(); }));
        ASSERT_TRUE(delegate->failures[0]);
        EXPECT_EQ(delegate->failures[0]->code, kQXSSLPeerProtocolVersion);
        m_clients.clear();
    }
}

TEST_F(Loopback, PeerThatNeverHandshakesTimesOut) {
    platform::testing::ManualClockScope clock;
    // A listening socket that never accepts: the kernel completes the connect, nobody answers the hello.
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    socklen_t n = sizeof a;
    getsockname(silent, reinterpret_cast<sockaddr*>(&a), &n);
    auto delegate = std::make_shared<RecordingClientDelegate>();
    delegate->tls = true;
    delegate->reconnect = false;
    delegate->openTimeout = 2.7; // whole seconds count: 2
    auto client = makeClient(delegate, ntohs(a.sin_port));
    client->open();
    for (int i = 0; i < 20; ++i) platform::RunLoop::current()->runOnce(0.01);
    EXPECT_EQ(client->status(), kQXTcpOpening);
    clock.clock().advance(1.5);
    for (int i = 0; i < 10; ++i) platform::RunLoop::current()->runOnce(0.01);
    EXPECT_TRUE(delegate->failures.empty());
    clock.clock().advance(0.6);
    ASSERT_TRUE(pumpUntil([&] { return !delegate->failures.empty(); }));
    ASSERT_TRUE(delegate->failures[0]);
    EXPECT_EQ(delegate->failures[0]->domain, platform::kPOSIXErrorDomain);
    EXPECT_EQ(delegate->failures[0]->code, ETIMEDOUT);
    m_clients.clear();
    close(silent);
}

} // namespace

namespace {

TEST_F(Loopback, ReachabilityOfItsOwnHostOnlyAndAnOpenConnectionIsKept) {
    auto server = startServer({});
    auto delegate = std::make_shared<RecordingClientDelegate>();
    auto client = makeClient(delegate, server->port());
    client->open();
    ASSERT_TRUE(pumpUntil([&] { return delegate->opens == 1; }));
    const auto first = client->connection();

    // Another host's change is not the client's business.
    auto other = std::make_shared<QXReachabilityQuery>(nullptr, "elsewhere.test");
    platform::NotificationCenter::defaultCenter().postNotificationName(
        kNetworkReachabilityChangedNotification, nullptr,
        platform::UserInfo{{kQXReachabilityQueryKey, std::any(other)}});
    for (int i = 0; i < 10; ++i) platform::RunLoop::current()->runOnce(0.01);
    EXPECT_EQ(client->connection(), first);

    // Reachable again while open: the open connection stays.
    client->reachabilityChanged(kQXReachableViaWiFi);
    EXPECT_EQ(client->connection(), first);
    EXPECT_EQ(client->status(), kQXTcpOpen);
    EXPECT_TRUE(delegate->attemptNumbers.empty());

    // Unreachable closes; reachable again reconnects at once.
    client->reachabilityChanged(kQXNotReachable);
    EXPECT_EQ(client->status(), kQXTcpClosed);
    EXPECT_EQ(client->networkStatus(), kQXNotReachable);
}

} // namespace
