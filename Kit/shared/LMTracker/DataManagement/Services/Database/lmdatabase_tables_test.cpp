// The channel and nimbo tables: batched nimbo replacement with links, place queries, ranked lists, lookups by
// text, and what opening does with secrets left in the user defaults.
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/LMTracker/Models/lmkeychain.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/userdefaults.h"
#include "platform/ui/testsupport/imagebytes.h"

namespace {

// Gives each test an open, empty database inside its own test root, with a clock that the test
// controls. Writes go through inTransaction; reads are called directly on the database.
class LMDatabaseTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_database = std::make_unique<LMDatabase>((m_root.path() / "lumora.db").string());
        ASSERT_TRUE(m_database->open());
        // The lambda reads m_now at each call, so a test moves time forward by changing the member
        // and can predict stored times exactly.
        m_database->setClock([this] { return m_now; });
    }
    // A write as an operation makes it: in one transaction, rolled back on an exception.
    template <class F>
    void inTransaction(F work) {
        // If the transaction can't be started, the ASSERT leaves before any work is done, so
        // nothing is written outside a transaction.
        ASSERT_TRUE(m_database->beginTransactionName(nullptr, "test"));
        try {
            work();
            ASSERT_TRUE(m_database->commitTransaction());
        } catch (...) {
            // Rolled back first and then thrown on, so that the test can examine both the
            // exception and the database as it was before.
            m_database->rollbackTransaction();
            throw;
        }
    }
    // Takes a copy, so the stored list stays as it was. Used where the order in which links come
    // back is not part of what is tested.
    static std::vector<std::string> sorted(std::vector<std::string> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Declared before the database and therefore destroyed after it, so the file is closed before
    // its folder goes away.
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::unique_ptr<LMDatabase> m_database;
    double m_now = 1'700'000'000;
};

// A place the given distance north-east of the centre.
LKLocation offset(const LKLocation& centre, double metres) {
    // The distance is split into two equal legs, north and east. For 100 m each leg is about 70.7
    // m, and together they give 100 m again on the diagonal.
    double step = metres / std::sqrt(2.0);
    return LKLocation{centre.latitude + LKLocation::latDegreesFromMetresAboutLocation(step, centre),
                      centre.longitude + LKLocation::lonDegreesFromMetresAboutLocation(step, centre)};
}

// Twenty nimbos at 100 m steps from the centre, written in scrambled order, with one to three links each.
std::vector<LKNimboPointer> twentyNimbos(const LKLocation& centre) {
    std::vector<LKNimboPointer> nimbos;
    for (int i = 0; i < 20; ++i) {
        // 7 and 20 have no common factor, so each k from 0 to 19 occurs exactly once: 0, 7, 14, 1,
        // 8 and so on.
        int k = (i * 7) % 20; // scrambled: the order of writing is not the order of distance
        auto nimbo = std::make_shared<LKNimbo>();
        nimbo->uuid = "nimbo-" + std::to_string(k);
        nimbo->revisionId = "rev-" + std::to_string(k);
        nimbo->triggerId = "trigger-" + std::to_string(k);
        // The two escaped bytes are the UTF-8 form of a u with umlaut, so text beyond ASCII passes
        // through the database too.
        nimbo->name = "N\xc3\xbc" + std::to_string(k);
        nimbo->owner = "owner";
        nimbo->channelId = "channel";
        // Nimbo k lies 100 * (k + 1) metres out: k = 0 at 100 m and k = 19 at 2000 m. The number
        // in the uuid is thus also the expected place in a list sorted by distance.
        nimbo->location = offset(centre, 100.0 * (k + 1));
        // Gives k % 3 + 1 links. Nimbo 5 gets three of them, link-5-0 to link-5-2, while nimbo 6
        // gets only link-6-0.
        for (int l = 0; l <= k % 3; ++l)
            nimbo->linkIds.push_back("link-" + std::to_string(k) + "-" + std::to_string(l));
        nimbos.push_back(nimbo);
    }
    return nimbos;
}

// Checks what twentyNimbos wrote; both the default and the German locale test call it, so they
// demand the same result. A failed ASSERT ends this function but not the test that called it.
void expectTwentyByDistance(LMDatabase& database, const LKLocation& centre) {
    // The radius of 10 km takes in the farthest nimbo at 2 km, and a limit of 0 means no limit, so
    // all twenty are expected.
    auto found = database.getHappeningsForLocationAndDistanceIncludeThumbnailsLimit(centre, 10'000, false, 0);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 20u);
    for (int k = 0; k < 20; ++k) {
        const auto& nimbo = *(*found)[k];
        EXPECT_EQ(nimbo.uuid, "nimbo-" + std::to_string(k));
        std::vector<std::string> links;
        for (int l = 0; l <= k % 3; ++l)
            links.push_back("link-" + std::to_string(k) + "-" + std::to_string(l));
        // Sorted as a copy, because the links of one nimbo may come back in any order. The
        // expected list is already in order, since the last number has one digit.
        auto stored = nimbo.linkIds;
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(stored, links) << *nimbo.uuid;
        // Half a metre allows for rounding in the conversion between metres and degrees, yet is
        // far below the 100 m between neighbours.
        EXPECT_NEAR(nimbo.distanceFromLocation(centre), 100.0 * (k + 1), 0.5);
    }
    // Limits and the distance cut: within 550 m lie five; a limit of 3 gives the nearest three.
    auto near = database.getHappeningsForLocationAndDistanceIncludeThumbnailsLimit(centre, 550, false, 0);
    // The nimbos at 100, 200, 300, 400 and 500 m are inside; the next one, at 600 m, is outside.
    ASSERT_EQ(near->size(), 5u);
    auto three = database.getHappeningsForLocationAndDistanceIncludeThumbnailsLimit(centre, 10'000, false, 3);
    ASSERT_EQ(three->size(), 3u);
    // Index 2 is the third nearest. As the rows were written in scrambled order, this also shows
    // that the limit is applied after sorting by distance.
    EXPECT_EQ((*three)[2]->uuid, "nimbo-2");
    // Without a centre there is no result at all, which callers can tell from an empty list that
    // means nothing was found nearby.
    EXPECT_FALSE(database.getHappeningsForLocationAndDistanceIncludeThumbnailsLimit(std::nullopt, 10, false, 0));
}

TEST_F(LMDatabaseTablesTest, TwentyNimbosComeBackByDistanceWithTheirLinks) {
    const LKLocation centre{48.137154, 11.576124};
    auto nimbos = twentyNimbos(centre);
    // All twenty go through one batched call in a single transaction, so links must be matched to
    // the right nimbo within the batch.
    inTransaction([&] { m_database->replaceNimbos(nimbos); });
    expectTwentyByDistance(*m_database, centre);
    EXPECT_EQ(m_database->getAllNimbos().size(), 20u);
    // Nimbo 5 is one of those with three links; looking it up by the last of them shows that links
    // beyond the first are stored as well.
    EXPECT_EQ(m_database->getNimboForLink("link-5-2")->uuid, "nimbo-5");
}

TEST_F(LMDatabaseTablesTest, TwentyNimbosComeBackByDistanceUnderAGermanLocale) {
    // The locale belongs to the whole process. A destructor puts it back even when an ASSERT
    // leaves the test early, so that later tests don't run with a decimal comma.
    struct RestoreLocale {
        ~RestoreLocale() {
            std::setlocale(LC_ALL, "C");
            ::unsetenv("LOCPATH");
        }
    } restore;
    // Generated privately when the system has no German locale: nothing is installed for it.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        auto folder = m_root.path() / "locales";
        std::filesystem::create_directories(folder);
        // Compiles the locale into the test's own folder, so no system directory is written to and
        // the result goes away with the test root.
        std::string command = "localedef -i de_DE -f UTF-8 '" + (folder / "de_DE.UTF-8").string() + "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << "localedef failed; the locales package is needed";
        ::setenv("LOCPATH", folder.c_str(), 1);
        // The second attempt succeeds only because LOCPATH now points the C library to the folder
        // just filled.
        ASSERT_TRUE(std::setlocale(LC_ALL, "de_DE.UTF-8"));
    }
    char buffer[16];
    // Proves that the locale really affects number formatting. Otherwise the test could pass
    // without trying the case it exists for: coordinates that reach SQL or are parsed back with a
    // comma.
    std::snprintf(buffer, sizeof buffer, "%.1f", 1.5);
    EXPECT_STREQ(buffer, "1,5"); // the decimal comma is in force
    // A southern place, so that negative latitudes are covered as well; the other distance test
    // uses a northern one.
    const LKLocation centre{-33.868820, 151.209296};
    auto nimbos = twentyNimbos(centre);
    inTransaction([&] { m_database->replaceNimbos(nimbos); });
    expectTwentyByDistance(*m_database, centre);
}

TEST_F(LMDatabaseTablesTest, PlaceQueriesReachAcrossTheHundredAndEightiethMeridian) {
    std::vector<LKNimboPointer> nimbos;
    // East and west are 359.999 degrees apart as plain numbers but only 0.001 degrees on the
    // globe, about 111 m near the equator. The far one lies some ten degrees away and must not
    // appear.
    for (auto [id, longitude] : {std::pair{"east", 179.9995}, {"west", -179.9995}, {"far", 170.0}}) {
        auto nimbo = LKNimbo::nimboWithNameAndId(id, id);
        nimbo->location = LKLocation{0.5, longitude};
        nimbo->linkIds = {std::string(id) + "-link"};
        nimbos.push_back(nimbo);
    }
    inTransaction([&] { m_database->replaceNimbos(nimbos); });
    // From 179.9999 the eastern nimbo is 0.0004 degrees away, about 44 m, and the western one
    // 0.0006 degrees, about 67 m. Both are within 500 m, and that is also their order.
    auto found = m_database->getHappeningsForLocationAndDistanceIncludeThumbnailsLimit(LKLocation{0.5, 179.9999}, 500,
                                                                                       false, 0);
    ASSERT_TRUE(found);
    std::vector<std::string> ids;
    for (auto& nimbo : *found)
        ids.push_back(*nimbo->uuid);
    EXPECT_EQ(ids, (std::vector<std::string>{"east", "west"}));
    // The left longitude is greater than the right one, which means a box that crosses the
    // meridian. Taken as an ordinary range, from 179.99 up to -179.99, it would contain nothing.
    auto box = m_database->getHappeningsForLocationTopLeftAndLocationBottomRightIncludeThumbnailsLimit(
        LKLocation{0, 179.99}, LKLocation{1, -179.99}, false, 0);
    EXPECT_EQ(box->size(), 2u);
}

TEST_F(LMDatabaseTablesTest, ReplacingKeepsTheRowItsCreationTimeAndExactlyTheNewLinks) {
    auto nimbo = LKNimbo::nimboWithNameAndId("a", "n1");
    nimbo->linkIds = {"L1", "L2"};
    inTransaction([&] { m_database->replaceNimbo(*nimbo); });
    // Sets the super-nimbo time stamp on n1, so that the check after the rewrite can show it going
    // back to 0.
    inTransaction([&] { m_database->timeStampSuperNimbos({"n1"}); });
    auto other = LKNimbo::nimboWithNameAndId("b", "n2");
    other->linkIds = {"L3"};
    inTransaction([&] { m_database->replaceNimbo(*other); });

    // Moves the clock between the two writes; otherwise a kept creation time and a renewed one
    // would be the same number.
    m_now += 500;
    // L1 goes stale, L3 moves over from n2 (which is left without links and goes).
    nimbo->linkIds = {"L2", "L3", "L4"};
    inTransaction([&] { m_database->replaceNimbo(*nimbo); });
    auto stored = m_database->getNimboWithId("n1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(sorted(stored->linkIds), (std::vector<std::string>{"L2", "L3", "L4"}));
    // The first write's time has survived the second write, while the update time has moved on by
    // 500. Deleting and inserting the row anew would lose this difference.
    EXPECT_EQ(stored->firstCreatedTime, 1'700'000'000);
    EXPECT_EQ(stored->lastUpdatedTime, 1'700'000'500);
    // n2 had only L3. Once that link belongs to n1, n2 has none left and is removed, although
    // nobody deleted it directly.
    EXPECT_FALSE(m_database->getNimboWithId("n2"));
    for (const auto& entry : m_database->getTriggerIdsAndNimboIds())
        EXPECT_EQ(entry["timestamp"], 0.0); // a rewrite clears the super-nimbo time stamp

    // Empty links: the row is written, its links are left as they were.
    nimbo->linkIds.clear();
    nimbo->name = "renamed";
    // An empty list does not mean to delete all links. To remove links, callers have to use
    // removeLink, as the end of this test does.
    inTransaction([&] { m_database->replaceNimbo(*nimbo); });
    EXPECT_EQ(m_database->getNimboWithId("n1")->name, "renamed");
    EXPECT_EQ(m_database->getLinkIdsForNimbo("n1").size(), 3u);
    // Removing the last links removes the nimbo.
    inTransaction([&] {
        for (const char* link : {"L2", "L3", "L4"})
            m_database->removeLink(link);
    });
    // The nimbo disappears with its last link, without a call that removes the nimbo itself.
    EXPECT_FALSE(m_database->getNimboWithId("n1"));
}

TEST_F(LMDatabaseTablesTest, LookupsByTextWithQuotesAndSqlFindOnlyWhatTheyName) {
    // Quotes and a complete statement would change the SQL if they were pasted into it. The
    // percent sign and the underscore are wildcards of LIKE, so they would match other rows if a
    // lookup used it unescaped.
    const std::vector<std::string> hostile = {"x' OR '1'='1", "a\"b", "'); DROP TABLE nimbos; --", "%", "_",
                                              "plain"};
    std::vector<LKNimboPointer> nimbos;
    std::vector<LKChannelPointer> channels;
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        auto nimbo = LKNimbo::nimboWithNameAndId(hostile[i], "id-" + hostile[i]);
        // The same text goes into every field that is looked up later, so each lookup below faces
        // each of the strings.
        nimbo->triggerId = hostile[i];
        nimbo->channelId = hostile[i];
        nimbo->linkIds = {"link-" + hostile[i]};
        nimbos.push_back(nimbo);
        auto channel = LKChannel::channelWithNameAndId(hostile[i], hostile[i]);
        channel->revId = "r";
        channels.push_back(channel);
    }
    inTransaction([&] {
        m_database->replaceNimbos(nimbos);
        m_database->insertChannels(channels);
    });
    for (const auto& text : hostile) {
        SCOPED_TRACE(text);
        auto byTrigger = m_database->getNimbosWithWorldIds({text});
        // Exactly one hit is the point: a percent sign treated as a wildcard would find all six
        // nimbos, and the OR condition would do the same.
        ASSERT_EQ(byTrigger.size(), 1u);
        EXPECT_EQ(byTrigger[0]->name, text);
        ASSERT_EQ(m_database->getNimbosInChannel(text).size(), 1u);
        EXPECT_EQ(m_database->getNimboWithId("id-" + text)->triggerId, text);
        EXPECT_EQ(m_database->getNimboForLink("link-" + text)->uuid, "id-" + text);
        auto byChannel = m_database->selectChannelWithChannelIds({text});
        ASSERT_TRUE(byChannel);
        ASSERT_EQ(byChannel->size(), 1u);
        EXPECT_EQ((*byChannel)[0]->name, text);
    }
    EXPECT_TRUE(m_database->getNimbosWithWorldIds({"nothing"}).empty());
    // All rows are still there after the lookups, so the DROP TABLE text was treated as data and
    // not run.
    EXPECT_EQ(m_database->getAllNimbos().size(), hostile.size());
    EXPECT_EQ(m_database->countAllChannels(), hostile.size());
}

TEST_F(LMDatabaseTablesTest, RankedListsSubscriptionsAndRevisions) {
    std::vector<LKChannelPointer> channels;
    for (const char* id : {"a", "b", "c", "d"}) {
        auto channel = LKChannel::channelWithNameAndId(std::string("name-") + id, id);
        channel->revId = "r1";
        channels.push_back(channel);
    }
    inTransaction([&] {
        // The channels go in before the groups, because a group entry shows up in a list only if
        // its channel row exists.
        m_database->insertChannels(channels);
        m_database->setAllChannelGroups({{"subscribed channels", {"a", "c"}},
                                         {"recommended channels", {"c", "a", "c", "ghost", "b"}},
                                         {"super channels", {"d"}}});
    });
    std::vector<std::string> recommended;
    for (auto& channel : m_database->selectRecommendedChannels())
        recommended.push_back(*channel->uuid);
    // The repeated "c" keeps its first place; "ghost" has no channel row and is left out.
    EXPECT_EQ(recommended, (std::vector<std::string>{"c", "a", "b"}));
    // Subscribed ids come back as a set, so only membership is compared here; the recommended list
    // above is the one that has to keep its order.
    EXPECT_EQ(m_database->selectSubscribedChannelIds(), (std::set<std::string>{"a", "c"}));
    EXPECT_EQ(m_database->selectSuperChannels().size(), 1u);

    // The call replaces all groups at once: those not named in the map, subscriptions and super
    // channels here, end up empty.
    inTransaction([&] { m_database->setAllChannelGroups({{"recommended channels", {"b"}}}); });
    EXPECT_TRUE(m_database->selectSubscribedChannelIds().empty());
    EXPECT_TRUE(m_database->selectSuperChannels().empty());
    EXPECT_EQ(m_database->selectRecommendedChannels().size(), 1u);

    // Insert leaves a stored channel alone; only an update from its stored revision changes it.
    auto changed = LKChannel::channelWithNameAndId("other name", "a");
    changed->revId = "r2";
    inTransaction([&] {
        // Subscribes to channel a again, since the previous call emptied that group. The check
        // after the successful update needs it to show that an update keeps the subscription.
        m_database->setSubscribedChannels(std::vector<std::string>{"a"});
        m_database->insertChannel(*changed);
        // A wrong revision and a missing one both have to leave the row alone without an error, so
        // a caller holding outdated data can't overwrite a newer channel.
        m_database->updateChannelFromRevision(*changed, std::string("wrong"));
        m_database->updateChannelFromRevision(*changed, std::nullopt);
    });
    EXPECT_EQ(m_database->selectChannelWithId("a")->name, "name-a");
    // Here the given revision r1 is the one stored, so the name changes and the row moves on to
    // r2.
    inTransaction([&] { m_database->updateChannelsFromRevisions({changed}, {{"a", "r1"}}); });
    auto stored = m_database->selectChannelWithId("a");
    EXPECT_EQ(stored->name, "other name");
    EXPECT_EQ(stored->revId, "r2");
    EXPECT_TRUE(stored->subscribed);
    // An empty list of ids gives no result rather than an empty list.
    EXPECT_FALSE(m_database->selectChannelWithChannelIds({}));
    // Channel b was the only recommended one left, so the list becomes empty through the removal
    // of the channel alone.
    inTransaction([&] { m_database->removeChannel("b"); });
    EXPECT_TRUE(m_database->selectRecommendedChannels().empty());
}

TEST_F(LMDatabaseTablesTest, AFailedWriteRaisesAndTheTransactionRollsBack) {
    auto nimbo = LKNimbo::nimboWithNameAndId("kept", "n1");
    nimbo->linkIds = {"L1"};
    inTransaction([&] { m_database->replaceNimbo(*nimbo); });
    // Removes the table that the second call needs. The first call in the transaction then
    // succeeds and the second fails, which is the case a rollback is for.
    ASSERT_TRUE(m_database->sqlConnection()->executeStatement("DROP TABLE nimboViews"));
    try {
        inTransaction([&] {
            m_database->removeNimbo("n1");
            m_database->removeAllNimboView();
        });
        // Reached only if the failing write returned normally, which would let the transaction
        // commit with half of its work done.
        ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), kSqlExecStatementException);
        EXPECT_EQ(e.reason(), "Failed to remove everything from nimboViews");
    }
    // removeNimbo had already run when the exception came; the nimbo is back only because the
    // transaction as a whole was undone.
    EXPECT_TRUE(m_database->getNimboWithId("n1"));
}

TEST_F(LMDatabaseTablesTest, RenameChangesOnlyTheLeadingOwnerNameOfDefaultChannels) {
    // The name is short on purpose: it also occurs inside Joan and Dan and at the start of another
    // word, so a plain replacement of text would damage those names.
    LKUser user("u1", "an");
    user.setLocalType(kLKUserRegistered);
    // Each row holds a channel as stored together with the name it must have after the user is
    // renamed from an to bo.
    struct Channel {
        const char* id;
        const char* name;
        bool isDefault;
        const char* renamed;
    };
    const Channel channels[] = {
        {"c1", "an", true, "bo"},
        {"c2", "an's private channel", true, "bo's private channel"},
        {"c3", "Joan and Dan", true, "Joan and Dan"}, // the old name only inside: unchanged
        {"c4", "an other", false, "an other"},         // not a default channel: unchanged
    };
    inTransaction([&] {
        m_database->insertUser(user);
        for (const auto& c : channels) {
            auto channel = LKChannel::channelWithNameAndId(c.name, c.id);
            channel->ownerId = "u1";
            channel->defaultChannel = c.isDefault;
            m_database->insertChannel(*channel);
        }
        auto nimbo = LKNimbo::nimboWithNameAndId("mine", "n1");
        // The nimbo stores the owner by name rather than by id, so the rename has to reach this
        // column too or the nimbo would no longer belong to the user.
        nimbo->owner = "an";
        nimbo->linkIds = {"l1"};
        m_database->replaceNimbo(*nimbo);
    });
    user.setUserName("bo");
    inTransaction([&] { m_database->updateUser(user); });
    for (const auto& c : channels)
        EXPECT_EQ(m_database->selectChannelWithId(c.id)->name, c.renamed) << c.id;
    // Only ownerId was set on the channel, yet its owner reads as the user's current name.
    EXPECT_EQ(m_database->selectChannelWithId("c1")->owner, "bo");
    EXPECT_EQ(m_database->getNimboWithId("n1")->owner, "bo");
    EXPECT_EQ(m_database->getMyNimbos().size(), 1u);
    EXPECT_EQ(m_database->getLocalUser()->userName(), "bo");
    // Updating a user who isn't stored throws; it neither adds the user nor passes silently.
    EXPECT_THROW(m_database->updateUser(LKUser("unknown", "x")), platform::Exception);
}

TEST_F(LMDatabaseTablesTest, ANewLocalUserReplacesTheOldAccountsData) {
    LKUser first("u1", "ann");
    // A user with a local type becomes the local user when inserted. The row inserted last in this
    // block has none set and therefore changes nothing else.
    first.setLocalType(kLKUserGuest);
    inTransaction([&] {
        m_database->insertUser(first);
        auto channel = LKChannel::channelWithNameAndId("ann", "mine");
        channel->ownerId = "u1";
        m_database->insertChannel(*channel);
        // A channel without this owner, used to show that the change of account clears only what
        // belonged to the old one.
        m_database->insertChannel(*LKChannel::channelWithNameAndId("theirs", "theirs"));
        m_database->setSubscribedChannels(std::vector<std::string>{"theirs"});
        auto overlay = std::make_shared<LKOverlay>();
        overlay->uuid = "o1";
        m_database->replaceOverlay(*overlay);
        // A plain user row leaves the local user alone.
        m_database->insertUser(LKUser("u3", "other"));
    });
    EXPECT_EQ(m_database->getLocalUser()->uuid(), "u1");
    LKUser second("u2", "bob");
    second.setLocalType(kLKUserRegistered);
    // Inserting a second local user is what sets off the clean-up. It removes the old user's own
    // channel, the subscriptions and the overlays, but leaves other channels and plain user rows.
    inTransaction([&] { m_database->insertUser(second); });
    EXPECT_EQ(m_database->getLocalUser()->uuid(), "u2");
    EXPECT_FALSE(m_database->selectChannelWithId("mine"));
    EXPECT_TRUE(m_database->selectChannelWithId("theirs"));
    EXPECT_TRUE(m_database->selectSubscribedChannelIds().empty());
    EXPECT_TRUE(m_database->selectMyOverlays().empty());
    EXPECT_TRUE(m_database->userExistsForUuid("u3"));
}

TEST_F(LMDatabaseTablesTest, OverlayListsMergeWithPlaceholdersAndCompletedOverlays) {
    // Builds an overlay whose name tells where it came from: stored for rows already in the
    // database, srv for those in the list passed in. The final map of names then shows which side
    // won for each id.
    auto make = [](const char* id, bool placeholder, LKTriggerStatus status, const char* name) {
        auto overlay = std::make_shared<LKOverlay>();
        overlay->uuid = id;
        overlay->localOnly = placeholder;
        overlay->status = status;
        overlay->name = name;
        overlay->augType = 2;
        return overlay;
    };
    // One overlay for each case of the merge: a placeholder, one that the new list lacks, one that
    // stays pending, and one that becomes complete.
    inTransaction([&] {
        m_database->replaceOverlay(*make("local", true, kLKTriggerStatusUnknown, "placeholder"));
        m_database->replaceOverlay(*make("gone", false, kLKTriggerStatusComplete, "old"));
        m_database->replaceOverlay(*make("pending", false, kLKTriggerStatusPending, "stored"));
        m_database->replaceOverlay(*make("done", false, kLKTriggerStatusPending, "stored"));
    });
    // No list means nothing is known about the current state, so all four stored overlays are
    // returned and none is removed.
    EXPECT_EQ(m_database->updateMyOverlays(std::nullopt).size(), 4u);
    std::vector<std::shared_ptr<LKOverlay>> result;
    inTransaction([&] {
        // Unknown ids are added. Of the two known ones, done arrives complete and replaces its
        // row, while pending is still pending and keeps the stored one. gone is not in the list
        // and is deleted, and the placeholder stays although it is missing too.
        result = m_database->updateMyOverlays(std::vector<std::shared_ptr<LKOverlay>>{
            make("new", false, kLKTriggerStatusPending, "new"), make("pending", false, kLKTriggerStatusPending, "srv"),
            make("done", false, kLKTriggerStatusComplete, "srv")});
    });
    std::map<std::string, std::string> names;
    for (auto& overlay : result)
        names[*overlay->uuid] = overlay->name.value_or("");
    EXPECT_EQ(names, (std::map<std::string, std::string>{
                         {"new", "new"}, {"done", "srv"}, {"pending", "stored"}, {"local", "placeholder"}}));
    EXPECT_FALSE(m_database->selectOverlayWithId("gone"));
    EXPECT_EQ(m_database->getLocalOverlayIds(), std::vector<std::string>{"local"});
    // Unlike a missing list, an empty one says that there are no overlays, so everything but the
    // placeholder goes.
    inTransaction([&] { result = m_database->updateMyOverlays(std::vector<std::shared_ptr<LKOverlay>>{}); });
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]->uuid, "local");
}

// Secrets that older versions left in the user defaults are in the keychain after open, and neither the
// defaults file nor the log (switched on, captured) holds any of them.
// Icons and thumbnails written with their models come back as the same bytes and decode on the first read; damaged
// bytes come back unchanged and give no image.
TEST_F(LMDatabaseTablesTest, IconsAndThumbnailsComeBackAndDecode) {
    const auto picture = platform::ui::testing::quarters(40, 30);
    const auto jpeg = platform::ui::testing::jpegBytes(*picture);
    // The first 100 bytes only, so the data begins like a JPEG but breaks off before the picture
    // can be decoded.
    const std::vector<std::uint8_t> damaged(jpeg.begin(), jpeg.begin() + 100);
    auto channel = LKChannel::channelWithNameAndId("walls", "c1");
    channel->thumbnailData = jpeg;
    auto broken = LKChannel::channelWithNameAndId("broken", "c2");
    broken->thumbnailData = damaged;
    auto nimbo = std::make_shared<LKNimbo>();
    nimbo->uuid = "n1";
    nimbo->channelId = "c1";
    nimbo->location = LKLocation{52.5, 13.4};
    nimbo->setThumbnail(platform::ui::Image::imageWithData(jpeg)); // stored as PNG
    auto overlay = LKOverlay::overlayWithIdRevisionTypeLoopsNopreload("o1", "r1", kLMAugTypeImage, true, false);
    overlay->thumbnailData = damaged;
    inTransaction([&] {
        m_database->insertChannel(*channel);
        m_database->insertChannel(*broken);
        m_database->replaceNimbo(*nimbo);
        m_database->replaceOverlay(*overlay);
    });

    auto icon = m_database->selectChannelWithId("c1");
    ASSERT_TRUE(icon);
    // The bytes themselves are compared, so storing must not decode and encode the picture again.
    EXPECT_EQ(icon->thumbnailData, jpeg);
    ASSERT_TRUE(icon->thumbnail());
    EXPECT_EQ(icon->thumbnail()->pixelWidth(), 40);
    // Blue is full in white, and the tolerance of 0.06 allows for the loss of JPEG compression. x
    // = 30 and y = 25 lie in the bottom right quarter of the 40 by 30 picture.
    EXPECT_NEAR(icon->thumbnail()->pixelAt(30, 25).blue, 1, 0.06); // white bottom right

    // The third argument is true here, unlike in the other place queries, so that the thumbnails
    // are loaded along with the nimbos.
    auto found = m_database->getHappeningsForLocationAndDistanceIncludeThumbnailsLimit(LKLocation{52.5, 13.4}, 100,
                                                                                       true, 0);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    auto& stored = *(*found)[0];
    EXPECT_EQ(stored.thumbnailData, nimbo->thumbnailData);
    ASSERT_TRUE(stored.thumbnail());
    EXPECT_EQ(stored.thumbnail()->pixelHeight(), 30);
    // Compared exactly and without a tolerance: the thumbnail was stored as PNG, which loses
    // nothing, and the nimbo in memory serves as the reference.
    EXPECT_EQ(stored.thumbnail()->pixelAt(5, 5).red, nimbo->thumbnail()->pixelAt(5, 5).red);

    ::testing::internal::CaptureStderr();
    // The reads and the first calls of thumbnail both take place while stderr is captured, so the
    // message is caught whichever of them decodes.
    auto brokenIcon = m_database->selectChannelWithId("c2");
    auto storedOverlay = m_database->selectOverlayWithId("o1");
    ASSERT_TRUE(brokenIcon);
    ASSERT_TRUE(storedOverlay);
    EXPECT_FALSE(brokenIcon->thumbnail());
    EXPECT_FALSE(storedOverlay->thumbnail());
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The message has to name the model, its id and the number of bytes, so that a damaged row can
    // be found from the log alone.
    EXPECT_NE(log.find("LKChannel c2: thumbnail of 100 bytes not decoded: invalid JPEG data"), std::string::npos) << log;
    EXPECT_NE(log.find("LKOverlay o1: thumbnail of 100 bytes not decoded: invalid JPEG data"), std::string::npos) << log;
    // Bytes that can't be decoded are handed back as they are, and the rest of the row is still
    // usable, as the name below shows.
    EXPECT_EQ(brokenIcon->thumbnailData, damaged);
    EXPECT_EQ(storedOverlay->thumbnailData, damaged);
    EXPECT_EQ(brokenIcon->name, "broken");
}

TEST(LMDatabaseSecretsTest, OpenMovesLegacySecretsAndNothingSecretIsWrittenOrLogged) {
    lmtest::TestRoot root("secrets");
    // Each secret is a different text, so a hit in one of the files shows which path leaked it.
    // The first contains a character outside ASCII.
    const std::string secrets[] = {"legacy-pass-\xc3\xa4", "access-tok-123", "refresh-tok-456", "guest-pw-789",
                                   "new-user-pw"};
    auto defaults = platform::UserDefaults::standardUserDefaults();
    // The old password is stored as plain text under a key that ends in the user's id, so it can
    // be matched only to a user who is known.
    defaults->setObjectForKey(secrets[0], "password-u1");
    // Puts the tokens into the defaults in the masked form that LMSettings itself produces, so
    // that open has to unmask them before moving them on.
    auto mask = [](const std::string& text) { return *LMSettings::maskPassword(LMBytes(text.begin(), text.end())); };
    defaults->setDataForKey(mask(secrets[1]), "accessToken");
    defaults->setDataForKey(mask(secrets[2]), "refreshToken");
    defaults->setDataForKey(mask(secrets[3]), "superGuest");
    ASSERT_TRUE(defaults->synchronize());

    std::string logFile = (root.path() / "log.txt").string();
    // Empties the buffer before the descriptor is switched, so that earlier output goes to the
    // terminal and not into the log being checked.
    std::fflush(stderr);
    int savedStderr = ::dup(2);
    FILE* log = std::fopen(logFile.c_str(), "w");
    ::dup2(fileno(log), 2);
    QXContext::setLogsHandledExceptions(true);
    {
        std::string path = (root.path() / "lumora.db").string();
        LMDatabase database(path);
        // A database that has not been opened has no connection, so creating the object alone
        // moves no secrets.
        ASSERT_TRUE(database.sqlConnection() == nullptr);
        ASSERT_TRUE(database.open());
        ASSERT_TRUE(database.sqlConnection()->executeStatement(
            "INSERT INTO users (uuid, userName, isLocal) VALUES ('u1', 'ann', 1)"));
        database.close();
        // The first open ran before any user row existed. This second one can connect the stored
        // password with u1, which the next check relies on.
        ASSERT_TRUE(database.open()); // the user row now names u1
        LKUser user("u1", "ann");
        EXPECT_EQ(user.password(), secrets[0]);
        LKUser other("u2", "bob");
        // This secret was not in the old defaults; it covers the way a newly set password takes,
        // including the description of its user, which goes to the log.
        other.setPassword(secrets[4]);
        QXLog(1, "user %s", other.description().c_str());
        LMSettings::setAccessToken(secrets[1]);
        // A failing statement is logged with its text, never with bound values.
        database.sqlConnection()->executeStatementParameters("INSERT INTO nowhere VALUES (?)",
                                                             QXSQLField::fieldWithString(secrets[2]));
    }
    QXContext::setLogsHandledExceptions(false);
    // Has to happen before stderr is put back, or the last buffered lines would miss the log file
    // and escape the search.
    std::fflush(stderr);
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    std::fclose(log);

    // The values can still be read after open, which shows that they were moved rather than just
    // deleted from the defaults.
    EXPECT_EQ(LMSettings::accessToken(), secrets[1]);
    EXPECT_EQ(LMSettings::refreshToken(), secrets[2]);
    EXPECT_EQ(LMSettings::localSuperGuestPassword(), secrets[3]);
    std::string logText = lmtest::TestRoot::read(logFile);
    EXPECT_FALSE(logText.empty()); // the log was on and written to
    // Every file but the keychain: defaults, database and its journal, and the log.
    std::string everything = root.allFilesExcept("keychain.json");
    for (const auto& secret : secrets) {
        EXPECT_EQ(lmtest::TestRoot::read(root.defaultsFile()).find(secret), std::string::npos) << secret;
        EXPECT_EQ(logText.find(secret), std::string::npos) << secret;
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    }
}

} // namespace
