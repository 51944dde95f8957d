// The data manager's tracker operations against the real tracker in place of the recording one: everything is
// added before anything is deleted, per-item store failures are collected while the other items go in, lookups
// name the first missing nimbo and find the users of an overlay.
#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Operations/lmtrackeroperations.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "core/lumora/testsupport/tempdirectory.h"

namespace {

using orvanta::lumora::testsupport::TempDirectory;

// Makes the wrapper the operations take, with the tracker's own record inside. Both carry the same
// id, and a link is added only when an overlay is named.
std::shared_ptr<LKNimbo> bridgeNimbo(const std::string& id, const std::string& overlayId = "") {
    auto n = std::make_shared<LKNimbo>();
    n->uuid = id;
    LMNimbo record;
    record.nimboId = id;
    record.worldId = "w-" + id;
    record.revisionId = "1";
    record.partitionId = "p";
    if (!overlayId.empty()) {
        LMLink link;
        link.linkId = "l-" + id;
        link.overlayId = overlayId;
        record.links.push_back(link);
    }
    n->nimboObject = record;
    return n;
}
std::shared_ptr<LKOverlay> bridgeOverlay(const std::string& id) {
    auto o = std::make_shared<LKOverlay>();
    o->uuid = id;
    o->revisionId = "1";
    o->augType = 1;
    o->noPreload = true;
    return o;
}

// Calls arMain directly on the test's thread, with no queue, so the output can be read on return.
// The input travels as std::any, which is matched by exact type: callers must pass a std::string
// and not a literal.
template <class Op>
std::shared_ptr<Op> run(std::any input, const std::shared_ptr<LMTrackerContentStores>& tracker) {
    auto op = std::make_shared<Op>();
    op->setInput(std::move(input));
    op->setTracker(tracker);
    op->arMain();
    return op;
}

TEST(TrackerOperationsTest, PutNimboAddsEverythingBeforeDeleting) {
    TempDirectory disk;
    auto tracker = std::make_shared<Tracker>(disk.path(), false);
    LMTrackerPutNimboInput input;
    input.nimbos = {bridgeNimbo("n1", "o1"), bridgeNimbo("n2")};
    input.overlays = {bridgeOverlay("o1"), bridgeOverlay("o2")};
    // n2 and o2 are also among the items to add. Deleting first would find nothing to delete and
    // leave both in the store, so the checks below depend on the order.
    input.deletedNimbos = {"n2"};
    input.deletedOverlays = {"o2"};
    auto op = run<LMTrackerOpPutNimbo>(input, tracker);

    EXPECT_FALSE(LMIsError(op->output()));
    EXPECT_NE(tracker->getNimboWithId("n1"), nullptr);
    EXPECT_EQ(tracker->getNimboWithId("n2"), nullptr); // sent and deleted in one reply ends deleted
    EXPECT_EQ(tracker->getOverlaysWithRevision(), (std::map<std::string, std::string>{{"o1", "1"}}));
}

TEST(TrackerOperationsTest, StoreFailuresAreCollectedAndTheOtherItemsStillGoIn) {
    TempDirectory disk;
    auto tracker = std::make_shared<Tracker>(disk.path(), false);
    LMTrackerPutNimboInput input;
    auto noPartition = bridgeNimbo("n2");
    noPartition->nimboObject->partitionId.reset();
    // The two bad items stand between good ones, so finding n4 shows that the loop went on after
    // both failures. One lacks its partition; the other has an id that would climb out of its
    // folder if used as a path.
    input.nimbos = {bridgeNimbo("n1"), noPartition, bridgeNimbo("../n3"), bridgeNimbo("n4")};
    auto op = run<LMTrackerOpPutNimbo>(input, tracker);

    EXPECT_NE(tracker->getNimboWithId("n1"), nullptr);
    EXPECT_NE(tracker->getNimboWithId("n4"), nullptr);
    const platform::Error* error = LMErrorFrom(op->output());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, "LMTrackerOpPutNimbo");
    // Stops here on a wrong count, since the next lines index the list. The failures are expected
    // in the order of the input.
    ASSERT_EQ(error->userInfo["failures"].size(), 2u);
    EXPECT_EQ(error->userInfo["failures"][0]["id"], "n2");
    EXPECT_EQ(error->userInfo["failures"][1]["id"], "../n3");
}

TEST(TrackerOperationsTest, GetNimbosNamesTheFirstMissingIdAndLinksFindUsersOfAnOverlay) {
    TempDirectory disk;
    auto tracker = std::make_shared<Tracker>(disk.path(), false);
    tracker->addNimbo(*bridgeNimbo("A", "o1")->nimboObject);
    tracker->addNimbo(*bridgeNimbo("C", "o2")->nimboObject);

    // A and C are stored, so B is the only id that can be reported.
    auto missing = run<LMTrackerOpGetNimbos>(std::vector<std::string>{"A", "B", "C"}, tracker);
    const platform::Error* error = LMErrorFrom(missing->output());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, kLMNimboNotFoundDomain);
    EXPECT_EQ(error->userInfo["nimboId"], "B");

    // Asked for in the reverse of the order they were added, so C in front shows that the result
    // follows the request and not the store.
    auto found = run<LMTrackerOpGetNimbos>(std::vector<std::string>{"C", "A"}, tracker);
    const auto* nimbos = std::any_cast<LMTrackerNimbos>(&found->output());
    ASSERT_NE(nimbos, nullptr);
    ASSERT_EQ(nimbos->size(), 2u);
    EXPECT_EQ((*nimbos)[0]->nimboId, "C");

    // Only C's link uses o2; A links to o1 and must stay out of the result.
    auto users = run<LMTrackerOpGetLinksWithAugDataId>(std::string("o2"), tracker);
    const auto* linked = std::any_cast<LMTrackerNimbos>(&users->output());
    ASSERT_NE(linked, nullptr);
    ASSERT_EQ(linked->size(), 1u);
    EXPECT_EQ((*linked)[0]->nimboId, "C");
}

} // namespace
