/*
 * Runs the feedback operation against a local test service and checks what reaches its delegate.
 * For each stream of bytes a service plays the records, an operation on a queue reads them, and a
 * registry collects the reports. Those reports arrive on the test's own thread, so the test has to
 * keep turning its run loop while the operation works. The identity store is set process-wide
 * before the first connection and cleared at the end.
 */
#include "Kit/shared/QXNetworkFW/Classes/APN/qxapnfeedbackservice.h"

#include <gtest/gtest.h>

#include "Kit/shared/QXNetworkFW/Classes/APN/testsupport/apntestpeers.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/testpki.h"

namespace {

using platform::testing::pumpUntil;
using platform::testing::TestPKI;

// Made on first use and then shared, so the service's certificate and the root the operation
// trusts come from the same authority.
TestPKI& feedbackPKI() {
    static TestPKI instance;
    return instance;
}

using apntesting::TestFeedbackService;
QXBytes record(std::uint32_t time, std::uint8_t fill, std::uint16_t tokenLength = 32) {
    return apntesting::feedbackRecord(time, fill, tokenLength);
}

// Names the identity stored as "provider" and keeps the reports in order of arrival. It needs no
// lock, because the reports come on the thread that made the operation, which is also the one that
// reads the list.
class Registry : public QXAPNFeedbackServiceDelegate {
public:
    std::string sslCertificateNameForAPNFeedbackServiceDebug(QXAPNFeedbackServiceOp&, bool) override {
        return "provider";
    }
    void apnFeedbackServiceDeviceTokenDeregisteredTimestampIsSandboxServer(QXAPNFeedbackServiceOp&,
                                                                           const QXBytes& token, double timestamp,
                                                                           bool sandbox) override {
        deregistered.push_back({token, timestamp, sandbox});
    }
    struct Entry {
        QXBytes token;
        double timestamp;
        bool sandbox;
    };
    std::vector<Entry> deregistered;
};

TEST(QXAPNFeedbackServiceOp, RecordsDeregisterDevicesInOrderAndAMalformedOneIsRefused) {
    platform::testing::TemporaryDirectory dir;
    auto store = std::make_shared<platform::IdentityStore>(dir / "identities");
    auto providerLeaf = TestPKI::makeLeaf(&feedbackPKI().pinnedCA(), {"provider.lumora.test"}, -3600, 86400, "clientAuth");
    ASSERT_TRUE(store->addIdentity({providerLeaf.certificate, providerLeaf.key, {}}, "provider"));
    ASSERT_TRUE(store->addIdentity({feedbackPKI().serviceLeaf().certificate, feedbackPKI().serviceLeaf().key, {}}, "feedback"));
    QXTcpEndPoint::setIdentityStore(store);

    struct Case {
        const char* name;
        QXBytes records;
        std::vector<std::uint8_t> expectedTokens;
        int malformed;
    };
    auto join = [](std::initializer_list<QXBytes> parts) {
        QXBytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // In the second stream the fourth record announces 31 bytes: tokens 1, 2 and 3 are reported,
    // the count of malformed records becomes 1, and the well-formed fifth record is not reported.
    // The third stream has 38 + 20 bytes, and the 20 left over count neither as a record nor as
    // malformed.
    const std::vector<Case> cases = {
        {"three records", join({record(1000, 1), record(1001, 2), record(1002, 3)}), {1, 2, 3}, 0},
        {"a record with a 31-byte token length ends the reading",
         join({record(1000, 1), record(1001, 2), record(1002, 3), record(1003, 4, 31), record(1004, 5)}),
         {1, 2, 3},
         1},
        {"a record cut short at the service's end", join({record(1000, 7), QXBytes(20, 9)}), {7}, 0},
    };
    for (const auto& c : cases) {
        auto service = std::make_shared<TestFeedbackService>("feedback", feedbackPKI().pinnedCA().certificate);
        service->records = c.records;
        ASSERT_TRUE(service->start());

        QXAPNFeedbackConfiguration configuration;
        configuration.host = "127.0.0.1";
        configuration.port = service->port();
        configuration.peerName = "phone.lumora.test";
        configuration.trustedRoots = {feedbackPKI().pinnedCA().certificate};
        auto op = std::make_shared<QXAPNFeedbackServiceOp>(true, configuration);
        auto registry = std::make_shared<Registry>();
        // The operation holds its delegate weakly, so the registry has to stay in scope until the
        // checks are done.
        op->setDelegate(registry);
        platform::OperationQueue queue;
        queue.addOperation(op);
        ASSERT_TRUE(pumpUntil([&] { return op->isFinished(); })) << c.name;
        // The operation can be finished while its reports still wait for this thread, hence a few
        // more turns.
        for (int i = 0; i < 5; ++i) platform::RunLoop::current()->runOnce(0.01); // the last reports
        // This stops the test on a mismatch, because the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(registry->deregistered.size(), c.expectedTokens.size()) << c.name;
        for (std::size_t i = 0; i < c.expectedTokens.size(); ++i) {
            EXPECT_EQ(registry->deregistered[i].token, QXBytes(32, c.expectedTokens[i])) << c.name;
            EXPECT_EQ(registry->deregistered[i].timestamp, 1000.0 + double(i)) << c.name;
            EXPECT_TRUE(registry->deregistered[i].sandbox);
        }
        EXPECT_EQ(op->malformedRecords(), c.malformed) << c.name;
        service->listener->close();
    }
    QXTcpEndPoint::setIdentityStore(nullptr);
}

} // namespace
