// The reader and writer of a connection: the status and event names, secure-transport error rewriting, and both
// streams over a loopback socket in the clear (addresses, activity, descriptions, one write per room).
#include <sys/socket.h>

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcplistener.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/testpki.h"

namespace {

using platform::testing::pumpUntil;

// Both lookups take a plain number and must answer for values outside their tables too, so each
// table ends with strangers whose number has to appear in the fallback text.
TEST(QXTcpStream, StatusAndEventNames) {
    // Statuses run in sequence from 0 to 7. The values 8 and -1 sit one step past either end,
    // which catches an unchecked array index.
    const std::vector<std::pair<int, std::string>> statuses = {
        {0, "NSStreamStatusNotOpen"},     {1, "NSStreamStatusOpening"}, {2, "NSStreamStatusOpen"},
        {3, "NSStreamStatusReading"},     {4, "NSStreamStatusWriting"}, {5, "NSStreamStatusAtEnd"},
        {6, "NSStreamStatusClosed"},      {7, "NSStreamStatusError"},   {8, "Unknown NSStreamStatus 8"},
        {-1, "Unknown NSStreamStatus -1"}};
    for (const auto& [status, name] : statuses)
        EXPECT_EQ(QXTcpStream::humanReadableDescriptionForNSStreamStatus(status), name) << status;
    // Events are single bits: 1, 2, 4, 8 and 16. The value 3 is 1 and 2 together and must come
    // back as unknown, so a combined mask is not split into its names.
    const std::vector<std::pair<int, std::string>> events = {{0, "NSStreamEventNone"},
                                                             {1, "NSStreamEventOpenCompleted"},
                                                             {2, "NSStreamEventHasBytesAvailable"},
                                                             {4, "NSStreamEventHasSpaceAvailable"},
                                                             {8, "NSStreamEventErrorOccurred"},
                                                             {16, "NSStreamEventEndEncountered"},
                                                             {3, "Unknown NSStreamEvent 3"},
                                                             {32, "Unknown NSStreamEvent 32"},
                                                             {-4, "Unknown NSStreamEvent -4"}};
    for (const auto& [event, name] : events)
        EXPECT_EQ(QXTcpStream::humanReadableDescriptionForNSStreamEvent(event), name) << event;
}

// The default userInfo is an empty object, so an error built without details carries no keys and
// any reason found afterwards was added by the call under test.
platform::Error makeError(const std::string& domain, long code, nlohmann::json userInfo = nlohmann::json::object()) {
    platform::Error e;
    e.domain = domain;
    e.code = code;
    e.userInfo = std::move(userInfo);
    return e;
}

// Two conditions must hold together for a rewrite: the unknown domain and a code from -9899 to
// -9800. The cases break one condition at a time and check that the error then passes through as
// it came.
TEST(QXTcpStream, FixStreamErrorRewritesOnlyUnknownDomainSecureTransportCodes) {
    // No error in gives no error out, so callers can pass on an optional error without testing it
    // first.
    EXPECT_FALSE(QXTcpStream::fixStreamError(std::nullopt));
    struct Case {
        const char* name;
        platform::Error in;
        std::string domain;
        nlohmann::json reason; // null: no failure reason
    };
    const std::string unknown = kQXUnknownErrorDomain;
    const std::string ssl = kQXStreamSocketSSLErrorDomain;
    const std::string reasonKey = kQXLocalizedFailureReasonErrorKey;
    // The edges are covered from both sides: -9800 and -9899 change domain, while -9799 and -9900
    // do not. Codes -9807 and -9814 also gain a text, and -9806 shows that a reason already
    // present wins over a supplied one.
    const std::vector<Case> cases = {
        {"POSIX EIO kept", platform::posixError(5, "read"), platform::kPOSIXErrorDomain, nullptr},
        {"SSL domain kept", QXSSLError(kQXSSLClosedAbort), ssl, nullptr},
        {"POSIX code in the secure range kept", makeError(platform::kPOSIXErrorDomain, -9807),
         platform::kPOSIXErrorDomain, nullptr},
        {"unknown -9807 named", makeError(unknown, -9807), ssl, "The peer's certificate chain is not trusted"},
        {"unknown -9814 named", makeError(unknown, -9814), ssl, "The peer's certificate has expired"},
        {"unknown -9800, no text", makeError(unknown, -9800), ssl, nullptr},
        {"unknown -9899, no text", makeError(unknown, -9899), ssl, nullptr},
        {"unknown -9806 keeps its own reason", makeError(unknown, -9806, {{reasonKey, "mine"}, {"k", 1}}), ssl, "mine"},
        {"unknown -9799 kept", makeError(unknown, -9799), unknown, nullptr},
        {"unknown -9900 kept", makeError(unknown, -9900), unknown, nullptr},
        {"unknown -1 kept", makeError(unknown, -1), unknown, nullptr},
    };
    for (const auto& c : cases) {
        const auto out = QXTcpStream::fixStreamError(c.in);
        // A fatal check, because the lines below dereference the optional.
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(out->domain, c.domain) << c.name;
        EXPECT_EQ(out->code, c.in.code) << c.name;
        const auto it = out->userInfo.find(reasonKey);
        // A null reason demands that the key be absent. In the other branch a missing key is
        // compared as null, so the test fails with a readable message instead of dereferencing the
        // end iterator.
        if (c.reason.is_null())
            EXPECT_EQ(it, out->userInfo.end()) << c.name;
        else
            EXPECT_EQ(it != out->userInfo.end() ? *it : nlohmann::json(), c.reason) << c.name;
        // Everything else the error carried stays.
        for (const auto& [key, value] : c.in.userInfo.items())
            EXPECT_EQ(out->userInfo[key], value) << c.name;
    }
}

// Counts what a connection reports, so tests can wait on the counters and later check that a
// notice came exactly once. One log serves one end of a connection.
class StreamLog : public QXTcpConnectionDelegate {
public:
    // The began and emptied counters follow runs of writing rather than blocks: two blocks queued
    // back to back give one of each.
    int opens = 0, closes = 0, began = 0, emptied = 0;
    // The writer's byte total at the moment of each empty-queue notice, which proves that the
    // notice follows the last byte rather than the first partial write.
    std::vector<std::size_t> writtenAtEmpty;
    QXTcpConnection* watched = nullptr;
    // Answering false leaves the connection in the clear, unless security settings are placed on
    // the connection itself as the TLS test does.
    bool connectionUsesSSL(QXTcpConnection&) override { return false; }
    void connectionDidOpen(QXTcpConnection&) override { ++opens; }
    void connectionDidClose(QXTcpConnection&) override { ++closes; }
    void writerDidBeginWritingForConnection(QXTcpConnection&) override { ++began; }
    void writerHasEmptyQueueForConnection(QXTcpConnection& c) override {
        ++emptied;
        writtenAtEmpty.push_back(std::size_t(c.writer()->totalBytesWritten()));
    }
};

// Keeps a shared reference to each accepted connection. These arrive unopened: the test attaches a
// delegate first and then calls open(), so the opening is counted.
class AcceptLog : public QXTcpListenerDelegate {
public:
    std::vector<std::shared_ptr<QXTcpConnection>> accepted;
    bool bonjourEnabledForListener(QXTcpListener&) override { return false; }
    void listenerDidAcceptConnection(QXTcpListener&, const std::shared_ptr<QXTcpConnection>& c) override {
        accepted.push_back(c);
    }
};

// Reads everything the connection holds into a count.
std::size_t drain(QXTcpConnection& c) {
    // The bytes themselves are thrown away; callers compare only counts.
    std::uint8_t buffer[65536];
    std::size_t total = 0;
    // Signed on purpose: zero and negative results both end the loop, and a negative one is not
    // added to the unsigned total.
    long n;
    while ((n = c.reader()->readMaxLength(buffer, sizeof buffer)) > 0)
        total += std::size_t(n);
    return total;
}

// Walks one connection through its whole life. The steps build on each other: byte totals and
// notice counts carry over, so moving a write changes the numbers expected further down.
TEST(QXTcpStream, BothStreamsOfALoopbackConnection) {
    auto acceptLog = std::make_shared<AcceptLog>();
    // Port 0 lets the system pick a free port, so the real number can be read from the listener
    // only after open() has succeeded.
    auto listener = std::make_shared<QXTcpListener>(0);
    listener->setDelegate(acceptLog);
    listener->setBindAddress("127.0.0.1");
    ASSERT_TRUE(listener->open());

    auto log = std::make_shared<StreamLog>();
    // Creating the connection does not start it. The delegate goes in before open(), so the open
    // notice cannot be missed.
    auto c = QXTcpConnection::initToAddress(QXIPAddress::addressWithHostnamePort("127.0.0.1", listener->port()));
    c->setDelegate(log);

    // Before open: no socket, no address, no peer certificates.
    EXPECT_EQ(c->reader()->description(), "QXTcpReader streamStatus=NSStreamStatusNotOpen, shouldClose=0");
    EXPECT_EQ(c->writer()->description(), "QXTcpWriter streamStatus=NSStreamStatusNotOpen, shouldClose=0, "
                                          "queue count=0, currentData length=0, currentDataPos=0");
    EXPECT_FALSE(c->reader()->address());
    EXPECT_FALSE(c->reader()->didClose());
    // Written as try and catch because the exception's name and reason are checked as well as the
    // fact that it is thrown.
    try {
        c->writer()->sslPeerCertificates();
        ADD_FAILURE() << "peer certificates of an unopened stream";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "Network Exception");
        EXPECT_EQ(e.reason(), "Stream must be opened before -sslPeerCertificates can be obtained");
    }

    // Opening only starts here: the status is still Opening right afterwards, and the connection
    // completes while the run loop is pumped.
    c->open();
    EXPECT_EQ(c->reader()->streamStatus(), kQXStreamStatusOpening);
    // The client's open notice and the listener's accept can come in either order, so the wait
    // covers both. Indexing accepted[0] depends on it having succeeded.
    ASSERT_TRUE(pumpUntil([&] { return log->opens == 1 && acceptLog->accepted.size() == 1; }));
    auto server = acceptLog->accepted[0];
    auto serverLog = std::make_shared<StreamLog>();
    server->setDelegate(serverLog);
    server->open();
    ASSERT_TRUE(pumpUntil([&] { return serverLog->opens == 1; }));

    // Open: each stream names its peer; in the clear there are no peer certificates.
    for (QXTcpStream* s : {static_cast<QXTcpStream*>(c->reader()), static_cast<QXTcpStream*>(c->writer())}) {
        // Reader and writer both report the remote end, which is why the port matches the
        // listener's and not the client's own.
        ASSERT_TRUE(s->address());
        EXPECT_EQ(s->address()->port(), listener->port());
        EXPECT_EQ(s->streamStatus(), kQXStreamStatusOpen);
        EXPECT_TRUE(s->isActive());
        EXPECT_TRUE(s->sslPeerCertificates().empty());
        EXPECT_EQ(s->securityLevel(), 0);
    }
    // Only presence is checked, since the client's port was chosen by the system and is not known
    // to the test.
    ASSERT_TRUE(server->reader()->address());
    EXPECT_EQ(c->reader()->description(), "QXTcpReader streamStatus=NSStreamStatusOpen, shouldClose=0");
    EXPECT_EQ(c->reader()->writer(), c->writer());
    EXPECT_EQ(c->writer()->reader(), c->reader());

    // An idle writer that has room writes at once; the write used the room, so the next block waits for more.
    EXPECT_TRUE(c->writer()->pendingHasSpaceAvailableMessage());
    // Nothing is pumped between this call and the next check, so the 1000 bytes must go out inside
    // writeData itself.
    c->writer()->writeData(QXBytes(1000, 'a'));
    EXPECT_EQ(c->writer()->totalBytesWritten(), 1000u);
    EXPECT_EQ(log->began, 1);
    EXPECT_FALSE(c->writer()->pendingHasSpaceAvailableMessage());
    // With the room used up, these 500 bytes stay queued and the total remains 1000. The writer
    // now counts as busy but not active, although its stream status is still Open.
    c->writer()->writeData(QXBytes(500, 'b'));
    EXPECT_EQ(c->writer()->totalBytesWritten(), 1000u);
    EXPECT_TRUE(c->writer()->isBusy());
    EXPECT_FALSE(c->writer()->isActive());
    // The waiting block is still in the queue; it has not become the current data, hence a count
    // of 1 and a length of 0.
    EXPECT_EQ(c->writer()->description(), "QXTcpWriter streamStatus=NSStreamStatusOpen, shouldClose=0, "
                                          "queue count=1, currentData length=0, currentDataPos=0");
    std::size_t received = 0;
    // The server end must be drained on each pass, and the last byte may arrive before or after
    // the empty-queue notice, so both are awaited. The expected sum is 1000 + 500.
    ASSERT_TRUE(pumpUntil([&] {
        received += drain(*server);
        return received == 1500 && log->emptied == 1;
    }));
    // Still one start, because the second block joined a run that had not finished.
    EXPECT_EQ(log->began, 1);
    EXPECT_EQ(log->writtenAtEmpty, std::vector<std::size_t>{1500});
    EXPECT_FALSE(c->writer()->isWriting());
    EXPECT_TRUE(c->writer()->pendingHasSpaceAvailableMessage());

    // A block larger than both socket buffers goes over several rooms; the delegate hears the start once and the
    // empty queue once, after the last byte.
    const std::size_t big = 8u << 20;
    c->writer()->writeData(QXBytes(big, 'c'));
    // The 1500 bytes of the earlier blocks are taken off, leaving what this call sent on its own.
    // It must be more than nothing and less than the whole block.
    const std::uint64_t firstWrite = c->writer()->totalBytesWritten() - 1500;
    EXPECT_GT(firstWrite, 0u);
    EXPECT_LT(firstWrite, big);
    // A partly sent block has left the queue and is held whole as current data, with the position
    // marking where the next write resumes.
    EXPECT_EQ(c->writer()->description(),
              QXFormat("QXTcpWriter streamStatus=NSStreamStatusOpen, shouldClose=0, queue count=0, "
                       "currentData length=%d, currentDataPos=%d",
                       int(big), int(firstWrite)));
    EXPECT_EQ(log->began, 2);
    // Reset so that only the large block is counted; the streams' own totals keep running and
    // reach 1500 + 8,388,608 = 8,390,108.
    received = 0;
    ASSERT_TRUE(pumpUntil([&] {
        received += drain(*server);
        return received == big && log->emptied == 2;
    }));
    EXPECT_EQ(log->began, 2);
    EXPECT_EQ(log->writtenAtEmpty.back(), 1500 + big);
    EXPECT_EQ(server->reader()->totalBytesRead(), 1500 + big);

    // A close request makes the streams inactive; once closed they have given their socket up.
    server->closeWithTimeout(30);
    // With nothing left to send, close() takes effect at once: the checks below run without
    // pumping.
    c->close();
    EXPECT_TRUE(c->reader()->didClose());
    EXPECT_TRUE(c->writer()->didClose());
    EXPECT_FALSE(c->reader()->isActive());
    EXPECT_EQ(c->reader()->streamStatus(), kQXStreamStatusClosed);
    EXPECT_FALSE(c->reader()->address());
    // After closing, the description has no stream to ask for a status and prints stream=null,
    // while the close request remains visible.
    EXPECT_EQ(c->reader()->description(), "QXTcpReader stream=null, shouldClose=1");
    EXPECT_EQ(c->writer()->description(), "QXTcpWriter stream=null, shouldClose=1, queue count=0, "
                                          "currentData length=0, currentDataPos=0");
    // The server end may finish as closed or as failed, so the wait accepts any status at or below
    // zero and the check after it follows error().
    ASSERT_TRUE(pumpUntil([&] { return server->status() <= 0; }));
    // The peer's end while it was open is an error of its streams.
    EXPECT_EQ(server->reader()->streamStatus(), server->error() ? kQXStreamStatusError : kQXStreamStatusClosed);
}

// Both ends present a certificate and read the other's. The same call must fail before opening and
// again after closing.
TEST(QXTcpStream, PeerCertificatesOverTLS) {
    using platform::testing::TestPKI;
    TestPKI pki;
    // Issued by the same authority that the server is given as its trusted root, so the client's
    // certificate can be verified. 30L * 24 * 3600 is 2,592,000, thirty days in seconds.
    const auto clientLeaf =
        TestPKI::makeLeaf(&pki.pinnedCA(), {"device.lumora.test"}, -3600, 30L * 24 * 3600, "clientAuth");
    // The chain carries the issuer along with the leaf, which is why each side later sees two
    // certificates.
    auto identity = [&](const platform::testing::TestCredential& leaf) {
        auto id = std::make_shared<platform::Identity>();
        id->certificate = leaf.certificate;
        id->key = leaf.key;
        id->chain = {pki.pinnedCA().certificate};
        return id;
    };

    auto acceptLog = std::make_shared<AcceptLog>();
    auto listener = std::make_shared<QXTcpListener>(0);
    listener->setDelegate(acceptLog);
    listener->setBindAddress("127.0.0.1");
    ASSERT_TRUE(listener->open());

    // Settings set on the connections themselves: their delegates ask for nothing.
    auto log = std::make_shared<StreamLog>();
    auto c = QXTcpConnection::initToAddress(QXIPAddress::addressWithHostnamePort("127.0.0.1", listener->port()));
    c->setDelegate(log);
    // The client's settings must be in place before open(), as the delegate's answer would leave
    // the connection in the clear.
    c->setSslSecurityLevel(4);
    c->setSslPeerName(TestPKI::serviceHostNames()[0]);
    c->setSslTrustedRoots({pki.pinnedCA().certificate});
    c->setSslCertificates(identity(clientLeaf));
    c->open();
    // Only the accept is awaited. The client cannot report itself open yet, because the handshake
    // needs the server end, which is still unopened and can be configured at leisure.
    ASSERT_TRUE(pumpUntil([&] { return acceptLog->accepted.size() == 1; }));
    auto server = acceptLog->accepted[0];
    auto serverLog = std::make_shared<StreamLog>();
    server->setDelegate(serverLog);
    server->setSslSecurityLevel(4);
    // Both ends are the same class, and TLS needs one side to act as server, so the accepted end
    // is told its role.
    server->setSslIsServer(true);
    // A TLS client sends its certificate only when the server asks for one; without this the
    // server would have none to show below.
    server->setSslClientSideAuthentication(2);
    server->setSslTrustedRoots({pki.pinnedCA().certificate});
    server->setSslCertificates(identity(pki.serviceLeaf()));
    // Settings alone are not enough: the certificates come from the peer, so asking before open()
    // still throws.
    EXPECT_THROW(server->reader()->sslPeerCertificates(), platform::Exception);
    server->open();
    ASSERT_TRUE(pumpUntil([&] { return log->opens == 1 && serverLog->opens == 1; }));

    // Each side sees the other's certificate first, then the issuer sent with it.
    const auto atClient = c->reader()->sslPeerCertificates();
    // Fatal, because the two entries are indexed next.
    ASSERT_EQ(atClient.size(), 2u);
    // X509_cmp returns 0 for equal certificates. Contents are compared, since the received
    // certificate is a different object from the one the test made.
    EXPECT_EQ(X509_cmp(atClient[0].get(), pki.serviceLeaf().certificate.get()), 0);
    EXPECT_EQ(X509_cmp(atClient[1].get(), pki.pinnedCA().certificate.get()), 0);
    const auto atServer = server->writer()->sslPeerCertificates();
    ASSERT_EQ(atServer.size(), 2u);
    EXPECT_EQ(X509_cmp(atServer[0].get(), clientLeaf.certificate.get()), 0);
    EXPECT_EQ(X509_cmp(atServer[1].get(), pki.pinnedCA().certificate.get()), 0);
    EXPECT_EQ(c->writer()->securityLevel(), 4);
    EXPECT_EQ(c->reader()->sslProperties(), c->sslProperties());

    // Partial TLS writes go on from where they stood, one per room.
    const std::size_t big = 4u << 20;
    c->writer()->writeData(QXBytes(big, 'd'));
    // No earlier bytes were sent on this connection, so the total is this call's share alone and
    // must fall short of the 4,194,304 bytes.
    EXPECT_LT(c->writer()->totalBytesWritten(), big);
    std::size_t received = 0;
    ASSERT_TRUE(pumpUntil([&] {
        received += drain(*server);
        return received == big && log->emptied == 1;
    }));
    EXPECT_EQ(log->began, 1);
    EXPECT_EQ(log->writtenAtEmpty, std::vector<std::size_t>{big});

    c->closeImmediately();
    server->closeImmediately();
    // The peer's certificates go with the stream and cannot be read once it is closed.
    EXPECT_THROW(c->reader()->sslPeerCertificates(), platform::Exception);
}

// Opens a clear connection to a loopback listener and opens the accepted end with its own log.
struct OpenPair {
    std::shared_ptr<AcceptLog> acceptLog = std::make_shared<AcceptLog>();
    std::shared_ptr<QXTcpListener> listener = std::make_shared<QXTcpListener>(0);
    // The client and the accepted end log separately, so a notice can be traced to its side.
    std::shared_ptr<StreamLog> log = std::make_shared<StreamLog>(), serverLog = std::make_shared<StreamLog>();
    std::shared_ptr<QXTcpConnection> client, server;

    // Returns a bool because the fatal gtest assertions work only in functions returning void.
    // Callers wrap it in ASSERT_TRUE, and client and server may be used only after it returned
    // true.
    bool open() {
        listener->setDelegate(acceptLog);
        listener->setBindAddress("127.0.0.1");
        if (!listener->open())
            return false;
        client = QXTcpConnection::initToAddress(QXIPAddress::addressWithHostnamePort("127.0.0.1", listener->port()));
        client->setDelegate(log);
        client->open();
        if (!pumpUntil([&] { return log->opens == 1 && acceptLog->accepted.size() == 1; }))
            return false;
        server = acceptLog->accepted[0];
        server->setDelegate(serverLog);
        server->open();
        return pumpUntil([&] { return serverLog->opens == 1; });
    }
};

// Closing must not cut off accepted data: both blocks have to arrive in full before the connection
// reports itself closed.
TEST(QXTcpStream, AClosingWriterSendsWhatItQueuedThenCloses) {
    OpenPair p;
    ASSERT_TRUE(p.open());
    auto& c = *p.client;
    const std::size_t big = 8u << 20;
    // The first block is too large to leave in one write, so the second stays queued behind it.
    // Together they make 8,388,618 bytes.
    c.writer()->writeData(QXBytes(big, 'e'));
    c.writer()->writeData(QXBytes(10, 'f'));
    // A precondition for the rest: with an idle writer the close could finish at once and there
    // would be no waiting state to look at.
    ASSERT_TRUE(c.writer()->isBusy());

    // Busy: the close waits, the streams are no longer active and take no more data.
    c.closeWithTimeout(30);
    EXPECT_EQ(c.status(), kQXTcpClosing);
    EXPECT_TRUE(c.writer()->shouldClose());
    EXPECT_FALSE(c.writer()->isActive());
    EXPECT_FALSE(c.writer()->didClose());
    // Data offered after a close request is refused with an exception rather than dropped
    // silently, and the final total shows that this byte was not sent.
    EXPECT_THROW(c.writer()->writeData(QXBytes(1, 'g')), platform::Exception);

    // Withdrawn and asked again: still nothing lost.
    c.unclose();
    // Withdrawing the request restores the open status and clears the writer's flag, while the
    // queued blocks stay in place.
    EXPECT_EQ(c.status(), kQXTcpOpen);
    EXPECT_FALSE(c.writer()->shouldClose());
    c.closeWithTimeout(30);

    std::size_t received = 0;
    // The client can close while its last bytes are still unread at the server, so the wait needs
    // the closed status and the full count.
    ASSERT_TRUE(pumpUntil([&] {
        received += drain(*p.server);
        return c.status() == kQXTcpClosed && received == big + 10;
    }));
    EXPECT_TRUE(c.writer()->didClose());
    EXPECT_EQ(c.writer()->totalBytesWritten(), big + 10);
    // Closing was requested twice but is reported once.
    EXPECT_EQ(p.log->closes, 1);
    EXPECT_FALSE(c.error());
    p.server->closeImmediately();
}

} // namespace
