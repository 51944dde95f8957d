/*
 * Drives the operation through a real loopback listener and plain client sockets. The listener
 * hands each accepted connection to a Receiver, which queues an operation for it and collects what
 * is reported. The tests turn their own run loop, since both the accepting and the reports depend
 * on it, and wait on the newest operation's state before looking at the results.
 */
#include "Kit/shared/QXNetworkFW/Classes/APN/qxapnconnectionop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcplistener.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

using platform::testing::pumpUntil;

// Plays both delegates. self must be set before the first connection is accepted, otherwise the
// operation gets an empty delegate and its reports vanish. ops keeps each operation alive so a
// test can still ask for its state after the queue is done with it.
class Receiver : public QXTcpListenerDelegate, public QXAPNConnectionOpDelegate {
public:
    bool bonjourEnabledForListener(QXTcpListener&) override { return false; }
    void listenerDidAcceptConnection(QXTcpListener&, const std::shared_ptr<QXTcpConnection>& c) override {
        auto op = std::make_shared<QXAPNConnectionOp>(c, std::weak_ptr<QXAPNConnectionOpDelegate>(self.lock()));
        ops.push_back(op);
        queue.addOperation(op);
    }
    void apnConnectionDidFinishWithData(QXAPNConnectionOp&, const QXBytes& body) override { bodies.push_back(body); }
    void apnConnectionDidFailWithError(QXAPNConnectionOp&, const platform::Error& e) override { errors.push_back(e); }
    std::weak_ptr<Receiver> self;
    platform::OperationQueue queue;
    std::vector<std::shared_ptr<QXAPNConnectionOp>> ops;
    std::vector<QXBytes> bodies;
    std::vector<platform::Error> errors;
};

// Returns the connected socket still open; the caller closes it. The kernel completes the
// connection from the listen backlog, so connecting and sending work before the test thread has
// turned its run loop to accept. MSG_NOSIGNAL keeps a send to a closed peer from killing the
// process.
int sendRaw(std::uint16_t port, const QXBytes& bytes) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Byte by byte: the message is reassembled whatever the split.
    for (std::uint8_t b : bytes) send(s, &b, 1, MSG_NOSIGNAL);
    return s;
}

// A loopback listener whose connections the receiver serves; null when it does not open.
std::shared_ptr<QXTcpListener> openListener(const std::shared_ptr<Receiver>& receiver) {
    auto listener = std::make_shared<QXTcpListener>(0);
    listener->setDelegate(receiver);
    listener->setBindAddress("127.0.0.1");
    return listener->open() ? listener : nullptr;
}

TEST(QXAPNConnectionOp, OneMessagePerConnection) {
    auto receiver = std::make_shared<Receiver>();
    receiver->self = receiver;
    auto listener = openListener(receiver);
    ASSERT_TRUE(listener);

    struct Case {
        const char* name;
        QXBytes bytes;
        std::optional<QXBytes> reported;
    };
    // In the first case {0, 3} announces three bytes, so the trailing {0, 1, 'z'} must not become
    // a second body. In the last, nine bytes are announced and one arrives, so nothing may be
    // reported.
    const std::vector<Case> cases = {
        {"a message and bytes after it", {0, 3, 'a', 'b', 'c', 0, 1, 'z'}, QXBytes{'a', 'b', 'c'}},
        {"an empty message then one with a body", {0, 0, 0, 2, 'h', 'i'}, QXBytes{'h', 'i'}},
        {"a message cut short by the client's end", {0, 9, 'a'}, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::size_t before = receiver->bodies.size();
        const int s = sendRaw(listener->port(), c.bytes);
        // Ending only the sending side tells the operation that no more will come, without waiting
        // out the idle time-out.
        if (!c.reported) shutdown(s, SHUT_WR);
        ASSERT_TRUE(pumpUntil([&] { return !receiver->ops.empty() && receiver->ops.back()->isFinished(); })) << c.name;
        // A finished operation may have its report still queued on this thread. These turns
        // deliver it, and would also show an unwanted second one.
        for (int i = 0; i < 5; ++i) platform::RunLoop::current()->runOnce(0.01);
        if (c.reported) {
            ASSERT_EQ(receiver->bodies.size(), before + 1) << c.name;
            EXPECT_EQ(receiver->bodies.back(), *c.reported) << c.name;
        } else {
            EXPECT_EQ(receiver->bodies.size(), before) << c.name;
        }
        close(s);
        // Without this the next case would find the previous, finished operation at the back and
        // stop waiting at once.
        receiver->ops.clear();
    }
    listener->close();
}

// Every byte restarts the idle time-out, so a client trickling its one message would hold a queue thread for ever:
// the message has a deadline of its own.
TEST(QXAPNConnectionOp, TricklingMessageIsCutAtItsDeadline) {
    platform::testing::ManualClockScope clock;
    auto receiver = std::make_shared<Receiver>();
    receiver->self = receiver;
    auto listener = openListener(receiver);
    ASSERT_TRUE(listener);
    // Announces 100 bytes; at most six follow, so the message can never become whole.
    const int s = sendRaw(listener->port(), {0, 100});
    ASSERT_TRUE(pumpUntil([&] { return !receiver->ops.empty() && receiver->ops.back()->isExecuting(); }));
    // The second byte arrives at 30 seconds, and the next advance brings the clock to 60. The idle
    // time is then 30, so only the message deadline can end the operation.
    for (int step = 0; step < 6 && !receiver->ops.back()->isFinished(); ++step) {
        const std::uint8_t byte = 'x';
        send(s, &byte, 1, MSG_NOSIGNAL);
        // Gives the operation's thread real time to read the byte before the manual clock moves
        // on.
        for (int i = 0; i < 10; ++i) platform::RunLoop::current()->runOnce(0.02);
        clock.clock().advance(30); // half the idle time-out between bytes
    }
    EXPECT_TRUE(pumpUntil([&] { return receiver->ops.back()->isFinished(); }));
    EXPECT_TRUE(receiver->bodies.empty());
    close(s);
    listener->close();
}

} // namespace
