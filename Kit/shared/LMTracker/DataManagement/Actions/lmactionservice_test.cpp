// The channel command action against the local content service: the command, then the channel's stored nimbos
// read and handed with the caller's entries to the channel write; a refused command writes nothing.
#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Actions/lmactionservice.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/testsupport/lmhttpservicetesting.h"
#include "Kit/shared/LMTracker/Models/lmchannelcache.h"
#include "platform/foundation/notificationcenter.h"

namespace lmhttptest {
namespace {

using platform::testing::pumpUntil;

// The data manager's routing in small: one database queue, one HTTP queue, the services handed to each operation.
class ServiceHost : public LKActionHost {
public:
    // One database slot keeps the read and the write of an action from overlapping, while up to
    // five HTTP operations may run side by side.
    ServiceHost() {
        m_dbQueue.setMaxConcurrentOperationCount(1);
        m_httpQueue.setMaxConcurrentOperationCount(5);
    }
    ~ServiceHost() override {
        // Both queues are cancelled and then drained by pumping the run loop, because a cancelled
        // operation still counts until it has left its queue. Without the wait, the queues would
        // be destroyed with operations in them.
        m_dbQueue.cancelAllOperations();
        m_httpQueue.cancelAllOperations();
        pumpUntil([&] { return m_dbQueue.operationCount() == 0 && m_httpQueue.operationCount() == 0; });
    }
    void actionFinished(const std::shared_ptr<LKAction>&) override { ++finished; }
    void enqueueOperation(const std::shared_ptr<LMOperation>& op, LMOperationRoute route) override {
        // Routes are noted in the order of queuing, before the operation can run, so a test can
        // compare the whole sequence of steps.
        routes.push_back(route);
        // The service, database and context are set before addOperation, since the queue may start
        // the operation as soon as it is added.
        op->setService(service);
        op->setDatabase(database);
        op->setContext(context);
        (route == LMOperationRoute::HTTP ? m_httpQueue : m_dbQueue).addOperation(op);
    }
    int finished = 0;
    std::vector<LMOperationRoute> routes;
    std::shared_ptr<LMHTTPService> service;
    std::shared_ptr<LMDatabase> database;
    LMOperationContext context;

private:
    platform::OperationQueue m_dbQueue, m_httpQueue;
};

// Keeps the last result and the last error apart; error stays unset until a failure arrives, so
// tests check it before they read result.
class Outcome : public LKActionDelegate {
public:
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any& r) override { result = r; }
    void actionDidFailWithError(const std::shared_ptr<LKAction>&, const platform::Error& e) override { error = e; }
    std::any result;
    std::optional<platform::Error> error;
};

class LMActionServiceTest : public ClientTest {
protected:
    void SetUp() override {
        // The base fixture goes first, since the service and the root directory used below must
        // exist before the host is filled.
        ClientTest::SetUp();
        m_host = std::make_shared<ServiceHost>();
        m_host->service = m_service;
        m_host->database = std::make_shared<LMDatabase>((m_root->path() / "lumora.db").string());
        ASSERT_TRUE(m_host->database->open());
        m_host->context.channelCache = std::make_shared<LMChannelCache>();
        m_host->context.pendingSubscriptions = std::make_shared<LMBatchChannelSubscriptions>();
    }
    void TearDown() override {
        // Dropped ahead of the base teardown, so that the host's destructor can drain its queues
        // while the base fixture is still in place.
        m_host.reset();
        ClientTest::TearDown();
    }
    // Stores the channel with two nimbos that were viewed, and one nimbo of another channel.
    void storeLocally(const std::string& channelId) {
        auto& db = *m_host->database;
        db.insertChannel(*LKChannel::channelWithNameAndId("Local " + channelId, channelId));
        std::vector<LKNimboPointer> nimbos;
        // With "channel-00000" the ids are channel-00000-n1, channel-00000-n2 and
        // channel-00000-elsewhere. The last one carries the prefix but belongs to "channel-other",
        // so a removal that went by id prefix instead of by channel would be noticed.
        for (const std::string& id : {channelId + "-n1", channelId + "-n2", channelId + "-elsewhere"}) {
            auto n = LKNimbo::nimboWithNameAndId(id, id);
            n->channelId = id.ends_with("elsewhere") ? std::string("channel-other") : channelId;
            n->linkIds = {"link-" + id};
            nimbos.push_back(n);
        }
        db.replaceNimbos(nimbos);
        for (const auto& n : nimbos)
            db.registerViewForNimboAtTime(*n->uuid, 100);
    }
    std::shared_ptr<LMActionService> deleteAction(const std::string& channelId) {
        // The same id goes in twice: as "channelId" for the local read and write, and as "id" for
        // the request.
        return std::make_shared<LMActionService>(m_outcome, LMDictionary{{"channelId", channelId}},
                                                 LMDictionary{{"id", channelId}}, kLMFetchChannelsDelete,
                                                 kLMDBPutChannelsRemove);
    }
    void perform(const std::shared_ptr<LMActionService>& action) {
        // The host has to be set before start, because the action's operations are queued through
        // it.
        action->setDataManager(m_host);
        action->start();
        // The steps finish asynchronously, so the run loop is pumped until the action is done. A
        // failed ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(pumpUntil([&] { return action->isFinished(); }));
    }

    std::shared_ptr<ServiceHost> m_host;
    std::shared_ptr<Outcome> m_outcome = std::make_shared<Outcome>();
};

TEST_F(LMActionServiceTest, DeletingAChannelRemovesItAndTheViewsOfItsNimbosLocally) {
    // The channel is created at the service by the signed-in user, so the delete is one the
    // service will accept.
    signIn("actionservice", "pw", false);
    auto created = run([&](auto tuple) { return m_service->createChannelWithDelegateTuple(tuple); },
                       LMDictionary{{"name", std::string("To delete")}, {"privacy", std::string("private")}});
    ASSERT_FALSE(created.error());
    const std::string channelId = *std::any_cast<std::shared_ptr<LKChannel>>(created.result())->uuid;
    storeLocally(channelId);
    std::vector<std::string> posted;
    // The failure name is observed as well, so an unexpected failure notice would spoil the exact
    // comparison at the end.
    for (const char* name : {"LKDataManager_DID_CONNECT_NETWORK", "LMActionService_SUCCESS", "LMActionService_FAILURE"})
        platform::NotificationCenter::defaultCenter().addObserver(
            this, name, nullptr, [&](const platform::Notification& n) { posted.push_back(n.name); });

    // Clears away the sign-in and creation requests, so that the search below sees only what the
    // action sent.
    clearLog();
    auto action = deleteAction(channelId);
    perform(action);
    // The observer's lambda holds a reference to the local vector, so it must be gone before the
    // test returns.
    platform::NotificationCenter::defaultCenter().removeObserver(this);

    // Must stop the test on an error: the cast on the next line throws if result is empty.
    ASSERT_FALSE(m_outcome->error) << m_outcome->error->domain;
    EXPECT_EQ(std::any_cast<std::string>(m_outcome->result), channelId);
    // The command, the read of the nimbos and the channel write, in that order.
    const std::vector<LMOperationRoute> expectedRoutes = {LMOperationRoute::HTTP, LMOperationRoute::Database,
                                                          LMOperationRoute::Database};
    EXPECT_EQ(m_host->routes, expectedRoutes);
    bool sent = false;
    for (const auto& request : log())
        sent = sent || (request.path == "/channels/remove" && request.status == 200);
    EXPECT_TRUE(sent);
    // The channel is gone here and at the service; the views of its nimbos went, the other channel's stayed.
    auto& db = *m_host->database;
    EXPECT_EQ(db.selectChannelWithId(channelId), nullptr);
    EXPECT_EQ(db.getViewingInfoForNimbo(channelId + "-n1"), nullptr);
    EXPECT_EQ(db.getViewingInfoForNimbo(channelId + "-n2"), nullptr);
    EXPECT_NE(db.getViewingInfoForNimbo(channelId + "-elsewhere"), nullptr);
    // Asks the service itself, because the local checks above cannot show that the channel was
    // deleted there.
    auto again = run([&](auto tuple) { return m_service->getChannelWithDelegateTuple(channelId, tuple); });
    ASSERT_TRUE(again.error());
    EXPECT_EQ(again.error()->code, 404);
    // It needs the network: the connection notice comes before its own success.
    const std::vector<std::string> expectedNotices = {"LKDataManager_DID_CONNECT_NETWORK", "LMActionService_SUCCESS"};
    EXPECT_EQ(posted, expectedNotices);
}

TEST_F(LMActionServiceTest, ARefusedCommandWritesNothing) {
    signIn("actionservice-refused", "pw", false);
    // A seeded channel of another user: the service refuses, the local copy and its views stay.
    storeLocally("channel-00000");
    auto action = deleteAction("channel-00000");
    perform(action);
    ASSERT_TRUE(m_outcome->error);
    EXPECT_EQ(m_outcome->error->domain, "LMHTTPService Error");
    EXPECT_EQ(m_outcome->error->code, 403);
    // A single route shows that the refusal ends the action before even the read of the nimbos is
    // queued.
    const std::vector<LMOperationRoute> onlyTheCommand = {LMOperationRoute::HTTP};
    EXPECT_EQ(m_host->routes, onlyTheCommand);
    EXPECT_NE(m_host->database->selectChannelWithId("channel-00000"), nullptr);
    EXPECT_NE(m_host->database->getViewingInfoForNimbo("channel-00000-n1"), nullptr);
}

} // namespace
} // namespace lmhttptest
