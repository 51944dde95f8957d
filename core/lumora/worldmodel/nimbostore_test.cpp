/*
 * Tests the indexed nimbo collection against real resource groups in a temporary directory. Nimbos
 * go in through add and are checked through the lookups by id, world, partition and link. Where
 * durability matters, reload builds a second store over the same resources, which sees only what
 * reached the disk. Bad or conflicting groups are planted by writing files directly, since add
 * would refuse them.
 */
#include "core/lumora/worldmodel/nimbostore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/lumora/testsupport/logcapture.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/worldmodel/resourcestore.h"
#include "core/lumora/worldmodel/serialisedrecords.h"

namespace orvanta::lumora {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// World comes before partition here, while the Nimbo constructor takes partition first; the call
// below swaps them. Both are strings, so a mix-up would compile.
NimboPtr makeNimbo(const std::string& id, const std::string& world, const std::string& partition,
                   const std::string& revision, std::vector<std::pair<std::string, std::string>> links = {},
                   uint32_t priority = 5, uint32_t weight = 1) {
    std::vector<NimboLinkPtr> made;
    for (const auto& [linkId, overlayId] : links)
        made.push_back(
            std::make_shared<NimboLink>(linkId, overlayId, "", 0, LinkPlacement(), std::make_pair(true, false)));
    return std::make_shared<Nimbo>(id, partition, world, revision, made, priority, weight, std::nullopt);
}

// The members depend on this order: resources needs the directory's path, store needs resources,
// and destruction runs the other way, so the directory goes last.
struct Store {
    TempDirectory disk;
    std::shared_ptr<FileResourceStore> resources = std::make_shared<FileResourceStore>(disk / "nimbos");
    std::unique_ptr<NimboStore> store = std::make_unique<NimboStore>(resources, false);
    void reload(bool clear = false) {
        store.reset();
        store = std::make_unique<NimboStore>(resources, clear);
    }
};

TEST(NimboStore, RevisionsDecideReplacement) {
    Store s;
    s.store->add(makeNimbo("n", "w", "p", "5-a", {{"l1", "o1"}}));
    struct Case {
        const char* revision;
        bool replaces;
    };
    // The cases build on each other, as the stored revision moves 5-a, 5-a, 5-a, 5-b, 7, 7, 8. An
    // identical revision or a lower number is refused, the same number with another suffix
    // replaces, and "x", which has no number, is refused.
    const Case cases[] = {{"5-a", false}, {"4", false}, {"5-b", true}, {"7", true}, {"x", false}, {"8", true}};
    for (const Case& c : cases) {
        const std::string before = s.store->get("n")->revision;
        LogCapture log;
        s.store->add(makeNimbo("n", "w", "p", c.revision, {{"l1", "o1"}}));
        EXPECT_EQ(s.store->get("n")->revision, c.replaces ? c.revision : before) << c.revision;
        EXPECT_EQ(log.contains("NimboStore already contains nimbo with id: n"), !c.replaces) << c.revision;
    }
    s.reload();
    EXPECT_EQ(s.store->get("n")->revision, "8");
}

TEST(NimboStore, WorldsPartitionsAndPreferences) {
    Store s;
    s.store->add(makeNimbo("b", "w", "", "1", {{"lb", "B"}}, 3));
    s.store->add(makeNimbo("a", "w", "P", "1", {{"la", "A"}, {"la2", "B"}}, 1, 7));
    EXPECT_EQ(s.store->countWorldsInPartition("P"), 1u);
    EXPECT_TRUE(s.store->hasNimboForWorld("P", "w"));
    EXPECT_EQ(s.store->getNimboForWorld("w", "P")->id, "a");
    LogCapture log;
    EXPECT_FALSE(s.store->getNimboForWorld("w", "Q"));
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(s.store->getWeight("P", "w"), 7u);
    // No nimbo ties w to Q, and the weight is then expected to be 1, not 0 or a's 7.
    EXPECT_EQ(s.store->getWeight("Q", "w"), 1u);
    EXPECT_EQ(s.store->getPartitionForWorld("w"), "P");
    // One entry per link, so overlay B appears twice: through la2 of a and lb of b.
    EXPECT_EQ(s.store->getOverlayIds(), (std::vector<std::string>{"A", "B", "B"}));
    EXPECT_EQ(s.store->findNimboByLink("la2")->id, "a");

    s.store->remove("a");
    s.store->remove("a"); // nothing
    EXPECT_EQ(s.store->findNimboByLink("la2"), nullptr);
    EXPECT_EQ(s.store->countWorldsInPartition("P"), 0u);
    s.store->remove("b");
    EXPECT_EQ(s.store->getPartitionForWorld("w"), "");
    EXPECT_TRUE(log.contains("Looking up nimbo for world with no associated Nimbos"));
    EXPECT_TRUE(fs::is_empty(s.disk / "nimbos"));
}

TEST(NimboStore, ALinkIdInTwoNimbosIsRefused) {
    Store s;
    s.store->add(makeNimbo("a", "w", "p", "1", {{"shared", "A"}}));
    EXPECT_THROW(s.store->add(makeNimbo("b", "w", "p", "1", {{"shared", "B"}})), std::invalid_argument);
    // The same link id twice within one nimbo is refused as well, not just across two.
    EXPECT_THROW(s.store->add(makeNimbo("c", "w", "p", "1", {{"twice", "B"}, {"twice", "C"}})), std::invalid_argument);
    EXPECT_FALSE(s.store->get("b"));
    EXPECT_EQ(s.store->findNimboByLink("shared")->id, "a");
    s.store->remove("a");
    EXPECT_EQ(s.store->findNimboByLink("shared"), nullptr);

    // Records on disk that share a link, or a record stored twice, load the
    // first only and never throw.
    s.store->add(makeNimbo("x", "w", "p", "1", {{"dup", "A"}}));
    // Written straight to disk to get past add: y claims x's link id, and group z holds a second
    // record for id x.
    fs::create_directories(s.disk / "nimbos/y");
    std::ofstream(s.disk / "nimbos/y/y", std::ios::binary)
        << encodeNimboRecord(*makeNimbo("y", "w", "p", "1", {{"dup", "B"}}));
    fs::create_directories(s.disk / "nimbos/z");
    std::ofstream(s.disk / "nimbos/z/z", std::ios::binary) << encodeNimboRecord(*makeNimbo("x", "w", "p", "2"));
    LogCapture log;
    s.reload();
    // Either record may win the shared link, but exactly one of the two ids may be stored.
    EXPECT_EQ(s.store->findNimboByLink("dup")->id, s.store->get("x") ? "x" : "y");
    EXPECT_EQ(bool(s.store->get("x")) + bool(s.store->get("y")), 1);
    EXPECT_TRUE(log.hasCode(40010));
}

TEST(NimboStore, LoadingSkipsBadGroupsAndClearEmpties) {
    Store s;
    s.store->add(makeNimbo("good", "w", "p", "1"));
    fs::create_directories(s.disk / "nimbos/onlyone");
    // A group whose one file is onlyone-1 lacks a file named like the group itself, which makes it
    // malformed.
    std::ofstream(s.disk / "nimbos/onlyone/onlyone-1") << "x";
    fs::create_directories(s.disk / "nimbos/garbage");
    std::ofstream(s.disk / "nimbos/garbage/garbage") << "not a record";
    LogCapture log;
    s.reload();
    EXPECT_TRUE(s.store->get("good"));
    EXPECT_TRUE(log.contains("Malformed Nimbo Resource Group (onlyone)"));
    EXPECT_TRUE(log.hasCode(40010));
    EXPECT_TRUE(fs::exists(s.disk / "nimbos/garbage/garbage"));
    s.reload(true);
    EXPECT_FALSE(s.store->get("good"));
    EXPECT_TRUE(fs::is_empty(s.disk / "nimbos"));
}

TEST(NimboStore, TheFixedPlacementNimboStaysInMemory) {
    Store s;
    s.store->add(makeNimbo(kFixedNimboId, "Fixed", "", "1", {{"FixedLink", "o"}}, 0xFFFFFFFFu));
    EXPECT_TRUE(s.store->get(kFixedNimboId));
    EXPECT_EQ(s.store->findNimboByLink("FixedLink")->id, kFixedNimboId);
    // The empty directory shows that the record was never written, though the lookups by id and
    // link work.
    EXPECT_TRUE(fs::is_empty(s.disk / "nimbos"));
    s.store->remove(kFixedNimboId);
    EXPECT_FALSE(s.store->get(kFixedNimboId));
    s.store->remove(kFixedNimboId); // a second removal does nothing
}

TEST(NimboStore, InvalidationRewritesWithRevisionZero) {
    Store s;
    s.store->add(makeNimbo("n", "w", "p", "9-x"));
    s.store->invalidateCacheFor("n");
    EXPECT_EQ(s.store->get("n")->revision, "0");
    s.reload();
    EXPECT_EQ(s.store->get("n")->revision, "0");
    // Revision 9-x was stored before and would have been refused as no newer; against 0 it is
    // accepted.
    s.store->add(makeNimbo("n", "w", "p", "9-x"));
    EXPECT_EQ(s.store->get("n")->revision, "9-x");
    s.store->add(makeNimbo("m", "w", "p", "3"));
    s.store->invalidateCachedNimbos();
    EXPECT_EQ(s.store->get("m")->revision, "0");
}

} // namespace
} // namespace orvanta::lumora
