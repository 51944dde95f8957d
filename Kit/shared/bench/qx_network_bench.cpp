// Loopback round trips of 1 KiB messages between a client and a server (clear, compressed, encrypted, TLS), and
// 100 clients connecting at once. Figures are messages per second and the time to accept all clients.
#include <atomic>
#include <mutex>

#include <benchmark/benchmark.h>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpclient.h"
#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpserver.h"
#include "platform/foundation/identitystore.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/testpki.h"

namespace {

using platform::testing::TestPKI;

const std::string kPassphrase = "a passphrase of at least thirty-two bytes";

// Built on the first call and kept until the process ends, so the server's leaf certificate and
// the CA that the client trusts come from the same instance.
TestPKI& pki() {
    static TestPKI instance;
    return instance;
}

// One set of transport settings, handed to both the servlet and the client's delegate so that the
// two ends agree. The 1024-byte body of the round trips lies above a threshold of 300 and below
// one of 2048.
struct Mode {
    bool tls = false;
    std::optional<std::string> passphrase;
    std::uint32_t threshold = 300;
};

// Answers each message with the same id, flag, properties and body, so one echo at the client
// stands for one finished round trip.
class EchoServlet : public QXTcpServlet {
public:
    EchoServlet(std::shared_ptr<QXTcpConnection> c, QXTcpServer* s, Mode mode)
        : QXTcpServlet(std::move(c), s), m_mode(std::move(mode)) {}
    void handleMessageUserFlagPropertiesMessageBody(std::uint8_t id, std::uint8_t flag, QXTcpPropertyMap& props,
                                                    const std::optional<QXBytes>& body) override {
        sendMessageUserFlagPropertiesMessageBody(id, flag, props, body);
    }
    std::optional<std::string> encryptionPassphrase() override { return m_mode.passphrase; }
    std::uint32_t compressionThreshold() override { return m_mode.threshold; }
    bool usesSSL() override { return m_mode.tls; }
    // Must match the name under which Store adds the identity; a different string here would leave
    // the TLS run without its certificate.
    std::optional<std::string> sslCertificateName() override { return std::string("server"); }
    int sslClientSideAuthentication() override { return 0; }

private:
    Mode m_mode;
};

// The server is its own delegate, which lets it count the connections its listeners accept.
class EchoServer : public QXTcpServer, public QXTcpServerDelegate {
public:
    explicit EchoServer(Mode mode) : QXTcpServer(0), m_mode(std::move(mode)) { setBindAddress("127.0.0.1"); }
    ServletFactory servletClass() override {
        auto mode = m_mode;
        // The factory captures a copy of the mode and not the server, so it holds no pointer back
        // into this object.
        return [mode](std::shared_ptr<QXTcpConnection> c, QXTcpServer* s) {
            return std::make_shared<EchoServlet>(std::move(c), s, mode);
        };
    }
    bool bonjourEnabledForListener(QXTcpListener&) override { return false; }
    void listenerDidAcceptConnection(QXTcpListener&, const std::shared_ptr<QXTcpConnection>&) override { ++accepted; }
    std::atomic<int> accepted{0};

private:
    Mode m_mode;
};

// Client-side delegate that supplies the Mode's settings and counts events. One instance can serve
// many clients, in which case its counts are totals over all of them.
class Counter : public QXTcpClientDelegate {
public:
    explicit Counter(Mode mode) : m_mode(std::move(mode)) {}
    std::optional<std::string> encryptionPassphraseForClient(QXTcpClient&) override { return m_mode.passphrase; }
    std::optional<std::uint32_t> compressionThresholdForClient(QXTcpClient&) override { return m_mode.threshold; }
    std::optional<bool> clientUsesSSL(QXTcpClient&) override { return m_mode.tls; }
    std::optional<std::string> sslPeerNameForClient(QXTcpClient&) override { return std::string("phone.lumora.test"); }
    std::optional<std::vector<std::shared_ptr<X509>>> sslTrustedRootsForClient(QXTcpClient&) override {
        return std::vector<std::shared_ptr<X509>>{pki().pinnedCA().certificate};
    }
    void clientDidOpen(QXTcpClient&) override { ++opens; }
    void clientDidReceiveMessageUserFlagPropertiesMessageBody(QXTcpClient&, std::uint8_t, std::uint8_t,
                                                              const QXTcpPropertyMap&,
                                                              const std::optional<QXBytes>&) override {
        ++received;
    }
    int opens = 0;
    int received = 0;

private:
    Mode m_mode;
};

// Puts the server's certificate and key where the end points look for identities. The directory is
// declared before the store, so it is created first and removed last. The destructor does not
// reset the end points' store: the user must do so before this object goes.
struct Store {
    Store() {
        store = std::make_shared<platform::IdentityStore>(dir / "identities");
        store->addIdentity({pki().serviceLeaf().certificate, pki().serviceLeaf().key, {}}, "server");
        QXTcpEndPoint::setIdentityStore(store);
    }
    platform::testing::TemporaryDirectory dir;
    std::shared_ptr<platform::IdentityStore> store;
};

// Keeps one message in flight at a time: the next is sent only after the echo of the last has been
// counted. The figure therefore reflects the latency of a round trip, not the throughput of a full
// pipe.
void roundTrips(benchmark::State& state, Mode mode) {
    Store store;
    auto server = std::make_shared<EchoServer>(mode);
    server->setServerDelegate(std::static_pointer_cast<QXTcpServerDelegate>(server));
    server->open();
    auto counter = std::make_shared<Counter>(mode);
    auto client = QXTcpClient::clientToAddress(QXIPAddress::addressWithHostnamePort("127.0.0.1", server->port()));
    client->setDelegate(counter);
    client->open();
    // Waits for the connection to open, so that connecting and any handshake stay out of the timed
    // loop.
    platform::testing::pumpUntil([&] { return counter->opens == 1; });
    QXBytes body(1024);
    // The text has 17 characters, so the index never reaches its terminating zero, and byte 17 is
    // 'l' again. The repetition gives the compressed run something to shrink.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = std::uint8_t("lumora messaging "[i % 17]);
    const int kRoundTrips = 10000;
    for (auto _ : state) {
        // Back to zero in each iteration, because the wait below compares with i + 1, counted from
        // the start of this batch.
        counter->received = 0;
        for (int i = 0; i < kRoundTrips; ++i) {
            client->sendMessageUserFlagPropertiesMessageBody(1, 0, QXTcpPropertyMap{{"n", std::to_string(i)}}, body);
            platform::testing::pumpUntil([&] { return counter->received == i + 1; });
        }
    }
    // kIsRate divides the total by the elapsed time: 10,000 round trips in 2 s would show as 5,000
    // per second.
    state.counters["round_trips_per_s"] =
        benchmark::Counter(double(kRoundTrips) * double(state.iterations()), benchmark::Counter::kIsRate);
    client->close();
    server->close();
    // The end points' store is static and would otherwise outlast the temporary directory behind
    // it; both ends are closed before it is taken away.
    QXTcpEndPoint::setIdentityStore(nullptr);
}

void BM_RoundTripClear(benchmark::State& state) { roundTrips(state, Mode{false, std::nullopt, 2048}); }
void BM_RoundTripCompressed(benchmark::State& state) { roundTrips(state, Mode{false, std::nullopt, 300}); }
void BM_RoundTripEncrypted(benchmark::State& state) { roundTrips(state, Mode{false, kPassphrase, 300}); }
void BM_RoundTripTLS(benchmark::State& state) { roundTrips(state, Mode{true, std::nullopt, 2048}); }
// A single iteration already holds 10,000 round trips. Wall time is used because much of a round
// trip may be spent waiting, which CPU time would not show.
BENCHMARK(BM_RoundTripClear)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripCompressed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripEncrypted)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripTLS)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// No Store is needed here: the default Mode has TLS off, so the server is never asked to present
// an identity.
void BM_HundredConcurrentClients(benchmark::State& state) {
    Mode mode;
    auto server = std::make_shared<EchoServer>(mode);
    server->setServerDelegate(std::static_pointer_cast<QXTcpServerDelegate>(server));
    server->open();
    for (auto _ : state) {
        // The server lives through all iterations, so its count starts again here, before the
        // first client opens; the clients' counter is simply made anew.
        server->accepted = 0;
        std::vector<std::shared_ptr<QXTcpClient>> clients;
        auto counter = std::make_shared<Counter>(mode);
        // No wait inside this loop: all 100 opens are started first, so that the connections
        // overlap.
        for (int i = 0; i < 100; ++i) {
            auto client =
                QXTcpClient::clientToAddress(QXIPAddress::addressWithHostnamePort("127.0.0.1", server->port()));
            client->setDelegate(counter);
            client->open();
            // Keeps the client alive after the local pointer goes at the end of this turn.
            clients.push_back(client);
        }
        // Both sides are awaited, since a client may see its connection open before the server has
        // counted it, or the other way round.
        platform::testing::pumpUntil([&] { return counter->opens == 100 && server->accepted.load() == 100; });
        state.counters["accepted"] = server->accepted.load();
        for (auto& c : clients) c->close();
    }
    server->close();
}
BENCHMARK(BM_HundredConcurrentClients)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
