// Database operations on a real database: batches written whole or not at all, deletions of unknown ids, the
// default-channel check, moves, lookups that report missing ids, the user writes and the channel cache.
#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Operations/lmdboperations.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/LMTracker/Models/lmchannelcache.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "Kit/shared/QXSQLiteFW/qxsqliteconnection.h"

namespace {

// Gives each test its own database file, an empty channel cache and an empty set of pending
// subscriptions. Tests pass an operation and its input to run, then compare the output with what
// the database, the cache or the settings hold.
class LMDBOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_database = std::make_shared<LMDatabase>((m_root.path() / "lumora.db").string());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test works on a
        // database that did not open.
        ASSERT_TRUE(m_database->open());
        m_context.channelCache = std::make_shared<LMChannelCache>();
        m_context.pendingSubscriptions = std::make_shared<LMBatchChannelSubscriptions>();
    }
    // Calls arMain directly on the test's thread instead of going through a queue, so the output
    // is ready when it returns. The context is handed over on each call, and its cache and pending
    // subscriptions are shared pointers, so changes to them carry over from one operation to the
    // next.
    template <class Op>
    std::any run(const std::shared_ptr<Op>& op, std::any input = {}) {
        op->setInput(std::move(input));
        op->setDatabase(m_database);
        op->setContext(m_context);
        op->arMain();
        return op->output();
    }
    static LKNimboPointer nimbo(const std::string& id, const std::string& channel = "c1") {
        auto n = LKNimbo::nimboWithNameAndId("name " + id, id);
        n->channelId = channel;
        // Gives each nimbo one link derived from its id, which lets a test check that link rows
        // come and go with their nimbo.
        n->linkIds = {"link-" + id};
        return n;
    }
    std::vector<std::string> storedIds() {
        std::vector<std::string> ids;
        for (const auto& n : m_database->getAllNimbos())
            ids.push_back(*n->uuid);
        // Sorted so that the comparisons do not depend on the order in which the database returns
        // rows.
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Named after the running test, which keeps the files of different tests apart. Members are
    // destroyed in reverse order, so the fixture lets go of the database before the directory it
    // lies in.
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::shared_ptr<LMDatabase> m_database;
    LMOperationContext m_context;
};

TEST_F(LMDBOperationsTest, ReplyDeletingAnUnknownIdStillAppliesTheRest) {
    LMDBNimboBatch first;
    first.nimbos = {nimbo("a"), nimbo("b"), nimbo("c")};
    // This code stores nothing in the output when it succeeds, so a value here would be an error.
    EXPECT_FALSE(run(LMDBOpPutHappenings::operationPutHappeningsWithOpCode(kLMDBPutHappeningsReplaceBatch), first)
                     .has_value());
    // Gives "a" a view record, so that the last check shows it being removed and not just missing
    // from the start.
    m_database->registerViewForNimboAtTime("a", 10);

    LMDBNimboBatch reply;
    reply.nimbos = {nimbo("d")};
    // The unknown id stands first, so stopping at it would leave "a" stored. In the second list
    // the unknown id comes last.
    reply.deletedNimbos = {"never-stored", "a"};
    reply.inactiveNimbos = {"b", "also-unknown"};
    auto output = run(LMDBOpPutHappenings::operationPutHappeningsWithOpCode(kLMDBPutHappeningsReplaceBatch), reply);
    EXPECT_FALSE(LMIsError(output));
    // From a, b and c the reply adds d, deletes a and removes the inactive b, which leaves c and
    // d.
    EXPECT_EQ(storedIds(), (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(m_database->getViewingInfoForNimbo("a"), nullptr);
}

TEST_F(LMDBOperationsTest, ABatchThatFailsPartWayLeavesEverythingAsItWas) {
    LMDBNimboBatch first;
    first.nimbos = {nimbo("keep"), nimbo("old")};
    run(LMDBOpPutHappenings::operationPutHappeningsWithOpCode(kLMDBPutHappeningsReplaceBatch), first);
    // The tenth nimbo of the next batch is refused by the table.
    ASSERT_TRUE(m_database->sqlConnection()->executeStatement(
        "CREATE TRIGGER refuse BEFORE INSERT ON nimbos WHEN NEW.nimboId='n9' BEGIN SELECT RAISE(ABORT,'no'); END;"));
    LMDBNimboBatch batch;
    // Makes n0 to n11, so n9 sits inside the batch with nine nimbos ahead of it. RAISE(ABORT)
    // undoes only the statement that failed; the rows written before it go away only if the
    // operation rolls back the transaction.
    for (int i = 0; i < 12; ++i)
        batch.nimbos.push_back(nimbo("n" + std::to_string(i)));
    batch.deletedNimbos = {"old"};
    auto output = run(LMDBOpPutHappenings::operationPutHappeningsWithOpCode(kLMDBPutHappeningsReplaceBatch), batch);

    const platform::Error* error = LMErrorFrom(output);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, "LMBDOpPutHappenings");
    // The error code is the operation code, so the caller can tell which kind of write failed.
    EXPECT_EQ(error->code, kLMDBPutHappeningsReplaceBatch);
    EXPECT_TRUE(error->userInfo["Exception"].contains("name"));
    // "old" was due for removal in the same batch and must still be there, and none of the n ids
    // may have stayed behind.
    EXPECT_EQ(storedIds(), (std::vector<std::string>{"keep", "old"}));
    // n0 comes before the refused nimbo, so a link row left for it would show a partial rollback.
    EXPECT_EQ(m_database->getLinkIdsForNimbo("n0").size(), 0u);
}

TEST_F(LMDBOperationsTest, LookupsReportTheFirstMissingId) {
    LMDBNimboBatch batch;
    batch.nimbos = {nimbo("A"), nimbo("C")};
    run(LMDBOpPutHappenings::operationPutHappeningsWithOpCode(kLMDBPutHappeningsReplaceBatch), batch);

    // Both kinds of lookup report a missing nimbo through the error's domain, with the id under
    // "nimboId". The ids are wrapped in std::string because a bare literal would be stored as
    // const char* and refused as the wrong type.
    struct Case {
        std::int32_t code;
        std::any input;
        std::string missing; // empty: found
    } cases[] = {
        {kLMDBGetHappeningsByIds, std::vector<std::string>{"A", "B", "C"}, "B"},
        {kLMDBGetHappeningsByIds, std::vector<std::string>{"C", "A"}, ""},
        {kLMDBGetHappeningsLinkIds, std::string("X"), "X"},
        {kLMDBGetHappeningsLinkIds, std::string("A"), ""},
    };
    for (const auto& c : cases) {
        auto output = run(LMDBOpGetHappenings::operationGetHappeningsWithOpCode(c.code), c.input);
        // The pointer refers to the error inside output, so output has to stay alive while it is
        // used.
        const platform::Error* error = LMErrorFrom(output);
        if (c.missing.empty()) {
            EXPECT_EQ(error, nullptr) << c.code;
        } else {
            ASSERT_NE(error, nullptr) << c.code;
            EXPECT_EQ(error->domain, "Nimbo not found");
            EXPECT_EQ(error->userInfo["nimboId"], c.missing);
        }
    }
    auto byId = run(LMDBOpGetHappenings::operationGetHappeningsWithOpCode(kLMDBGetHappeningsById), std::string("Z"));
    // A single lookup that finds nothing gives an empty output, where the lookup by several ids
    // gives an error.
    EXPECT_FALSE(byId.has_value());
    // An input of the wrong kind is an error, not a crash.
    auto wrong = run(LMDBOpGetHappenings::operationGetHappeningsWithOpCode(kLMDBGetHappeningsByIds), 42);
    // A wrong input type is thrown inside the read, so the error carries the operation's domain
    // and not "Nimbo not found".
    EXPECT_EQ(LMErrorFrom(wrong)->domain, "LMBDOpGetHappenings");
}

TEST_F(LMDBOperationsTest, RemovingTheSavedDefaultChannelForgetsIt) {
    for (const char* id : {"c1", "c2"})
        run(LMDBOpPutChannels::operationPutChannelsWithOpCode(kLMDBPutChannelsInsertOne),
            LKChannel::channelWithNameAndId(id, id));
    LMSettings::setDefaultChannelId(std::string("c1"));

    run(LMDBOpPutChannels::operationPutChannelsWithOpCode(kLMDBPutChannelsRemove), LMDBChannelRemoval{"c2", {}});
    // Removing c2 must not touch the setting, because only a removed id equal to the saved one
    // clears it.
    EXPECT_EQ(LMSettings::defaultChannelId(), "c1");
    auto output =
        run(LMDBOpPutChannels::operationPutChannelsWithOpCode(kLMDBPutChannelsRemove), LMDBChannelRemoval{"c1", {}});
    // The input was a removal struct, but the output is the plain channel id.
    EXPECT_EQ(std::any_cast<std::string>(output), "c1");
    EXPECT_FALSE(LMSettings::defaultChannelId().has_value());
    EXPECT_EQ(m_database->countAllChannels(), 0u);
}

TEST_F(LMDBOperationsTest, MovingToAMissingDefaultChannelFailsAndMovesNothing) {
    LMDBNimboBatch batch;
    batch.nimbos = {nimbo("n1", "c1")};
    run(LMDBOpPutHappenings::operationPutHappeningsWithOpCode(kLMDBPutHappeningsReplaceBatch), batch);

    // No channel has been stored in this test, so there is no private default channel to find.
    auto output = run(LMDBOpPutHappenings::operationPutHappeningsWithOpCode(kLMDBPutHappeningsMove),
                      LMDBNimboMove{"n1", "private"});
    const platform::Error* error = LMErrorFrom(output);
    ASSERT_NE(error, nullptr);
    // The text is the name of the exception, so it is found under "Exception" and not in the
    // error's domain.
    EXPECT_EQ(error->userInfo["Exception"]["name"], "Unable to find default channel");
    EXPECT_EQ(m_database->getNimboWithId("n1")->channelId, "c1");

    output = run(LMDBOpPutHappenings::operationPutHappeningsWithOpCode(kLMDBPutHappeningsMove),
                 LMDBNimboMove{"n1", "c7"});
    EXPECT_FALSE(LMIsError(output));
    // "c7" is neither "public" nor "private", so it is used directly as the channel id.
    EXPECT_EQ(m_database->getNimboWithId("n1")->channelId, "c7");
}

TEST_F(LMDBOperationsTest, UserWritesRefreshTheChannelCacheAndLogoutEmptiesIt) {
    auto user = LKUser::userWithUuidUserName("u1", "ann");
    user->setLocalType(kLKUserGuest);
    run(std::make_shared<LMDBOpPutUser>(), user);
    EXPECT_TRUE(m_database->userExistsForUuid("u1"));

    LMDBChannelsToSubscribe subscribe;
    subscribe.channelsToAdd = {LKChannel::channelWithNameAndId("one", "c1"), LKChannel::channelWithNameAndId("two", "c2")};
    subscribe.subscribed = {"c1"};
    run(LMDBOpPutChannels::operationPutChannelsWithOpCode(kLMDBPutChannelsInsertAndSubscribe), subscribe);
    // The cache was not touched by the test itself; it was filled from the database after the
    // commit, with c1 as the only followed channel.
    EXPECT_TRUE(m_context.channelCache->isChannelSubscribed("c1"));
    EXPECT_FALSE(m_context.channelCache->isChannelSubscribed("c2"));

    // A pending follow shows in the followed list before it is stored.
    m_context.pendingSubscriptions->setChannelSubscribed(LKChannel::channelWithNameAndId("two", "c2"), true);
    auto followed = std::any_cast<std::vector<LKChannelPointer>>(
        run(LMDBOpGetChannels::operationGetChannelsWithOpCode(kLMDBGetChannelsSubscribed)));
    // c1 counts through its stored flag and c2 through the pending one. Should the pending list
    // offer c2 again, the check for ids already seen keeps the count at two.
    EXPECT_EQ(followed.size(), 2u);

    user->setUserName("bo");
    // The uuid is unchanged, so this second write takes the update path; the new name is then read
    // back from the database.
    run(std::make_shared<LMDBOpPutUser>(), user);
    EXPECT_EQ(m_database->getLocalUser()->userName(), "bo");

    LMSettings::setDefaultChannelId(std::string("c1"));
    EXPECT_FALSE(LMIsError(run(std::make_shared<LMDBOpLogoutUser>())));
    // Logout leaves the cache without a list, which is not the same as an empty one.
    EXPECT_FALSE(m_context.channelCache->subscribedChannels().has_value());
    EXPECT_FALSE(LMSettings::defaultChannelId().has_value());
    EXPECT_FALSE(m_database->localUserExists());
}

TEST_F(LMDBOperationsTest, OverlaysAreAddedReadMergedAndDeleted) {
    // The localOnly flag is what matters for the merge below: it marks an overlay that must
    // survive although the service's list does not name it.
    auto overlay = [](const std::string& id, bool localOnly) {
        auto o = std::make_shared<LKOverlay>();
        o->uuid = id;
        o->name = "overlay " + id;
        o->augType = 1;
        o->localOnly = localOnly;
        o->status = kLKTriggerStatusComplete;
        return o;
    };
    using Overlays = std::vector<std::shared_ptr<LKOverlay>>;
    auto ids = [](const std::any& out) {
        std::vector<std::string> result;
        for (const auto& o : std::any_cast<Overlays>(out))
            result.push_back(*o->uuid);
        std::sort(result.begin(), result.end());
        return result;
    };
    // Hides the fixture's storedIds inside this test and lists overlays instead of nimbos.
    auto storedIds = [&] {
        std::vector<std::string> result;
        for (const auto& o : m_database->selectMyOverlays())
            result.push_back(*o->uuid);
        std::sort(result.begin(), result.end());
        return result;
    };

    auto added = run(LMOperation::op<LMAddOverlayDBOp>(), overlay("o1", false));
    ASSERT_EQ(std::any_cast<std::shared_ptr<LKOverlay>>(added)->uuid, "o1");
    run(LMOperation::op<LMAddOverlayDBOp>(), overlay("p1", true));
    EXPECT_EQ(storedIds(), (std::vector<std::string>{"o1", "p1"}));
    EXPECT_EQ(std::any_cast<std::vector<std::string>>(run(LMOperation::op<LMGetLocalOverlayIdsDBOp>())),
              std::vector<std::string>{"p1"});

    // Reads in the order asked; the first id not stored is the error, nothing after it read.
    auto two = run(LMOperation::op<LMGetOverlaysDBOp>(), std::vector<std::string>{"p1", "o1"});
    ASSERT_EQ(std::any_cast<Overlays>(two).size(), 2u);
    // Checked by position, without the sorting helper, because the order of the ids asked for is
    // the point: p1 was stored after o1 but asked for first.
    EXPECT_EQ(std::any_cast<Overlays>(two)[0]->uuid, "p1");
    EXPECT_EQ(std::any_cast<Overlays>(run(LMOperation::op<LMGetOverlaysDBOp>(), std::vector<std::string>{"o1"})).size(),
              1u);
    auto missing = run(LMOperation::op<LMGetOverlaysDBOp>(), std::vector<std::string>{"o1", "gone", "also-gone"});
    ASSERT_TRUE(LMIsError(missing));
    EXPECT_EQ(LMErrorFrom(missing)->domain, "Overlay not found");
    EXPECT_EQ(LMErrorFrom(missing)->code, 0);
    // Two of the three ids are unknown, and the error must name the first of them.
    EXPECT_EQ(LMErrorFrom(missing)->userInfo["overlayId"], "gone");

    // The service's list: new ones stored, local-only ones kept, the unlisted one removed; no list reads only.
    auto merged = run(LMOperation::op<LMUpdateMyOverlaysDBOp>(), Overlays{overlay("o2", false)});
    // The store held o1 and p1 and the list names only o2: o2 is added, o1 is removed as unlisted,
    // and p1 stays because it is local only.
    EXPECT_EQ(ids(merged), (std::vector<std::string>{"o2", "p1"}));
    EXPECT_EQ(storedIds(), (std::vector<std::string>{"o2", "p1"}));
    // The input is an empty std::any, which reaches the merge as no list at all. An empty list
    // would be a different input.
    EXPECT_EQ(ids(run(LMOperation::op<LMUpdateMyOverlaysDBOp>())), (std::vector<std::string>{"o2", "p1"}));

    EXPECT_EQ(std::any_cast<std::string>(run(LMOperation::op<LMDeleteOverlayDBOp>(), std::string("o2"))), "o2");
    EXPECT_EQ(storedIds(), std::vector<std::string>{"p1"});
}

TEST_F(LMDBOperationsTest, OverlayWritesWithBadInputFailWholeAndNamedAfterTheirClass) {
    auto kept = std::make_shared<LKOverlay>();
    kept->uuid = "kept";
    // The one overlay that each bad write below has to leave alone.
    run(LMOperation::op<LMAddOverlayDBOp>(), kept);
    auto fresh = std::make_shared<LKOverlay>();
    fresh->uuid = "fresh";
    fresh->status = kLKTriggerStatusComplete;

    struct Case {
        std::string label;
        std::shared_ptr<LMDBOperation> op;
        std::any input;
        std::string domain;
    };
    // The first case is a null pointer of the right type, which passes the type check and is
    // stopped by the null check; the second, fourth and fifth fail on the type itself. In the
    // third, a good overlay stands before the null one, so storing entries while still checking
    // them would leave "fresh" behind.
    const std::vector<Case> cases = {
        {"no overlay", LMOperation::op<LMAddOverlayDBOp>(), std::shared_ptr<LKOverlay>(), "LMAddOverlayDBOp"},
        {"an id where an overlay belongs", LMOperation::op<LMAddOverlayDBOp>(), std::string("x"), "LMAddOverlayDBOp"},
        {"an empty entry after a good one", LMOperation::op<LMUpdateMyOverlaysDBOp>(),
         std::vector<std::shared_ptr<LKOverlay>>{fresh, nullptr}, "LMUpdateMyOverlaysDBOp"},
        {"no id to delete", LMOperation::op<LMDeleteOverlayDBOp>(), std::any(), "LMDeleteOverlayDBOp"},
        {"ids not in a list", LMOperation::op<LMGetOverlaysDBOp>(), std::string("kept"), "LMGetOverlaysDBOp"},
    };
    for (const auto& c : cases) {
        // Adds the label to a failure message, since the checks below are shared by all the cases.
        SCOPED_TRACE(c.label);
        auto out = run(c.op, c.input);
        ASSERT_TRUE(LMIsError(out));
        EXPECT_EQ(LMErrorFrom(out)->domain, c.domain);
        // These operations are created without an operation code, and the unset -1 is reported as
        // 0.
        EXPECT_EQ(LMErrorFrom(out)->code, 0);
        EXPECT_EQ(LMErrorFrom(out)->userInfo["Exception"]["name"], "Invalid input");
        // Nothing changed.
        auto stored = m_database->selectMyOverlays();
        // Fatal on purpose: the next line reads the first element, which must exist.
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0]->uuid, "kept");
    }
}

} // namespace

