/*
 * Supplies the remote ends that the push tests talk to, built on the same TCP listener and
 * connection classes as the code under test. A server is started, its port is read, and each
 * accepted connection then gets its own delegate object, which holds that connection's state and
 * answers its TLS questions. Results and input live on the server object: the gateway's delegates
 * append parsed frames to it, and the feedback service's delegates take their bytes from it. The
 * delegates are created with a reference to their server, so the server must exist before them,
 * and the gateway must also outlive its delegates.
 */
#pragma once
// The push service's peers in tests, both TLS servers on 127.0.0.1 that require a client certificate under the
// given root: a gateway that parses notification frames byte by byte, records them and drops connections on demand,
// and a feedback service that writes its records to each client once the handshake is done, then closes.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcplistener.h"

namespace apntesting {

// Answers the TLS questions for the accepting side. The root given here is the one that client
// certificates are checked against, not the one for the server's own identity.
class TestTLSServerPeer : public QXTcpConnectionDelegate {
public:
    TestTLSServerPeer(std::string identity, std::shared_ptr<X509> clientRoot)
        : m_identity(std::move(identity)), m_clientRoot(std::move(clientRoot)) {}
    bool connectionUsesSSL(QXTcpConnection&) override { return true; }
    std::optional<bool> sslIsServerForConnection(QXTcpConnection&) override { return true; }
    std::optional<std::string> sslCertificateNameForConnection(QXTcpConnection&) override { return m_identity; }
    std::optional<std::vector<std::shared_ptr<X509>>> sslTrustedRootsForConnection(QXTcpConnection&) override {
        return std::vector<std::shared_ptr<X509>>{m_clientRoot};
    }

private:
    std::string m_identity;
    std::shared_ptr<X509> m_clientRoot;
};

// Accepts on 127.0.0.1, port 0, and gives each connection a peer made by makePeer. Made with make_shared.
class TestTLSServer : public QXTcpListenerDelegate, public std::enable_shared_from_this<TestTLSServer> {
public:
    // Must run before port(), which dereferences the listener created here. It uses
    // shared_from_this(), so the server must already be owned by a shared_ptr.
    bool start() {
        listener = std::make_shared<QXTcpListener>(0);
        listener->setDelegate(std::static_pointer_cast<QXTcpListenerDelegate>(shared_from_this()));
        listener->setBindAddress("127.0.0.1");
        return listener->open();
    }
    std::uint16_t port() const { return listener->port(); }
    bool bonjourEnabledForListener(QXTcpListener&) override { return false; }
    // The delegate is set before open() so that the TLS settings can be asked for during the
    // handshake. The pair in peers then keeps both the connection and its delegate alive until
    // dropAll() or the server's end.
    void listenerDidAcceptConnection(QXTcpListener&, const std::shared_ptr<QXTcpConnection>& c) override {
        auto peer = makePeer();
        c->setDelegate(peer);
        c->open();
        peers.push_back({c, peer});
    }
    // Only the accepted connections end; the listener stays open, so a client can connect again
    // and gets a new peer. The loop relies on no delegate changing peers while its connection
    // closes.
    void dropAll() {
        for (auto& [c, p] : peers) c->closeImmediately();
        peers.clear();
    }
    virtual std::shared_ptr<QXTcpConnectionDelegate> makePeer() = 0;

    std::shared_ptr<QXTcpListener> listener;
    std::vector<std::pair<std::shared_ptr<QXTcpConnection>, std::shared_ptr<QXTcpConnectionDelegate>>> peers;
};

class TestGateway : public TestTLSServer {
public:
    struct Frame {
        QXBytes token;
        nlohmann::json payload;
    };
    TestGateway(std::string identity, std::shared_ptr<X509> clientRoot)
        : m_identity(std::move(identity)), m_clientRoot(std::move(clientRoot)) {}
    // The listener is null when start() was never called.
    ~TestGateway() override {
        if (listener) listener->close();
    }

    // Collects one connection's bytes across reads, because a TCP read may end in the middle of a
    // frame or hold several frames.
    class Peer : public TestTLSServerPeer {
    public:
        Peer(TestGateway& gateway) : TestTLSServerPeer(gateway.m_identity, gateway.m_clientRoot), m_gateway(gateway) {}
        void readerHasBytesAvailableForConnection(QXTcpConnection& c) override {
            std::uint8_t buffer[4096];
            long n;
            // Reads until nothing more is available, then parses what has been gathered.
            while ((n = c.reader()->readMaxLength(buffer, sizeof buffer)) > 0)
                m_bytes.insert(m_bytes.end(), buffer, buffer + n);
            // command 0, token length, token, payload length, payload
            while (m_bytes.size() >= 37) {
                // A failed ASSERT returns from this function at once, so the bytes stay unparsed
                // and no frame is recorded.
                ASSERT_EQ(m_bytes[0], 0);
                const std::size_t tokenLength = (m_bytes[1] << 8) | m_bytes[2];
                ASSERT_EQ(tokenLength, 32u);
                // The payload length follows the 3 header bytes and the 32 token bytes, at offsets
                // 35 and 36, high byte first. The fixed part is therefore 37 bytes.
                const std::size_t payloadLength = (m_bytes[35] << 8) | m_bytes[36];
                // The payload is still incomplete, so the bytes are kept for the next read. A
                // payload of 32 bytes, for example, needs 69 bytes in the buffer.
                if (m_bytes.size() < 37 + payloadLength) break;
                Frame frame{QXBytes(m_bytes.begin() + 3, m_bytes.begin() + 35),
                            nlohmann::json::parse(m_bytes.begin() + 37, m_bytes.begin() + 37 + long(payloadLength))};
                m_gateway.frames.push_back(frame);
                // Removing the whole frame puts the next one at offset 0, where the loop expects
                // its command byte.
                m_bytes.erase(m_bytes.begin(), m_bytes.begin() + 37 + long(payloadLength));
            }
        }

    private:
        TestGateway& m_gateway;
        QXBytes m_bytes;
    };
    std::shared_ptr<QXTcpConnectionDelegate> makePeer() override { return std::make_shared<Peer>(*this); }

    std::vector<Frame> frames;

private:
    std::string m_identity;
    std::shared_ptr<X509> m_clientRoot;
};

class TestFeedbackService : public TestTLSServer {
public:
    TestFeedbackService(std::string identity, std::shared_ptr<X509> clientRoot)
        : m_identity(std::move(identity)), m_clientRoot(std::move(clientRoot)) {}
    ~TestFeedbackService() override {
        if (listener) listener->close();
    }

    class Peer : public TestTLSServerPeer {
    public:
        // The records are copied when the connection is accepted, so they must be set on the
        // service before the client connects; later changes reach only later connections.
        Peer(TestFeedbackService& service)
            : TestTLSServerPeer(service.m_identity, service.m_clientRoot), m_records(service.records) {}
        void connectionDidOpen(QXTcpConnection& c) override {
            // With no records the client sees just an open followed by a close.
            if (!m_records.empty()) c.writer()->writeData(m_records);
            c.close(); // orderly: after the records are written
        }

    private:
        QXBytes m_records;
    };
    std::shared_ptr<QXTcpConnectionDelegate> makePeer() override { return std::make_shared<Peer>(*this); }

    QXBytes records;

private:
    std::string m_identity;
    std::shared_ptr<X509> m_clientRoot;
};

// One feedback record: time, token length, and 32 bytes of fill.
inline QXBytes feedbackRecord(std::uint32_t time, std::uint8_t fill, std::uint16_t tokenLength = 32) {
    // Both numbers go high byte first: time 0x01020304 with length 32 gives 1, 2, 3, 4, 0, 32.
    QXBytes r = {std::uint8_t(time >> 24), std::uint8_t(time >> 16), std::uint8_t(time >> 8), std::uint8_t(time),
                 std::uint8_t(tokenLength >> 8), std::uint8_t(tokenLength)};
    r.insert(r.end(), 32, fill);
    return r;
}

} // namespace apntesting
