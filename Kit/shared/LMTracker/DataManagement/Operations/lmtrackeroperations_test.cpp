// Tracker operations against a recording tracker: the order of store calls, what happens without a tracker, per
// item failures, lookups and the two file writers.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Operations/lmtrackeroperations.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

// Drives each operation directly on the test thread against a recording tracker, or against none,
// and reads the result from the operation's output. Small builders make items that carry little
// more than an id, and the ids tie an input to the recorded calls. The store tests compare call
// order, collected failures and lookups. The file test works in a temporary directory and builds
// on the files its earlier steps wrote.
std::shared_ptr<LKNimbo> nimbo(const std::string& id, const std::string& overlayId = "") {
    auto n = std::make_shared<LKNimbo>();
    n->uuid = id;
    LMNimbo record;
    record.nimboId = id;
    // An overlay id gives the record a single link, which is what the lookup by overlay finds;
    // without one the nimbo has no links.
    if (!overlayId.empty()) {
        LMLink link;
        link.overlayId = overlayId;
        record.links.push_back(link);
    }
    n->nimboObject = record;
    return n;
}
std::shared_ptr<LKTrigger> trigger(const std::string& id) {
    auto t = std::make_shared<LKTrigger>();
    t->uuid = id;
    return t;
}
std::shared_ptr<LKOverlay> overlay(const std::string& id) {
    auto o = std::make_shared<LKOverlay>();
    o->uuid = id;
    return o;
}

// Calls arMain itself, with no queue or thread, so the output is ready on return. The operation is
// returned rather than its output, so that callers can also ask for its className.
template <class Op>
std::shared_ptr<Op> run(std::any input, const std::shared_ptr<LMTrackerContentStores>& tracker) {
    auto op = std::make_shared<Op>();
    op->setInput(std::move(input));
    op->setTracker(tracker);
    op->arMain();
    return op;
}

TEST(LMTrackerOperationsTest, PutNimboAddsEverythingBeforeDeletingAndOutputsItsInput) {
    auto tracker = std::make_shared<lmtest::RecordingTracker>();
    LMTrackerPutNimboInput input;
    // n2 and o1 appear both here and among the deletions, so the result depends on additions going
    // first.
    input.nimbos = {nimbo("n1"), nimbo("n2")};
    input.triggers = {trigger("w1")};
    input.overlays = {overlay("o1")};
    input.deletedNimbos = {"n2"};
    input.deletedTriggers = {"w0"};
    input.deletedOverlays = {"o1"};
    auto op = run<LMTrackerOpPutNimbo>(input, tracker);

    // Additions run in the order nimbos, triggers, overlays, and the deletions follow in the same
    // order of kinds.
    EXPECT_EQ(tracker->calls(), (std::vector<std::string>{"addNimbo n1", "addNimbo n2", "addModel w1", "addOverlay o1",
                                                          "deleteNimbo n2", "deleteWorld w0", "deleteOverlay o1"}));
    EXPECT_FALSE(tracker->hasOverlay("o1")); // sent and deleted in one reply ends deleted
    // The cast succeeds only if the output still has the input's type; an error would give null.
    ASSERT_NE(std::any_cast<LMTrackerPutNimboInput>(&op->output()), nullptr);

    // Only deleted triggers.
    auto tracker2 = std::make_shared<lmtest::RecordingTracker>();
    // Seeded directly so that the deletion has something to remove.
    tracker2->addModel(*trigger("w5"));
    LMTrackerPutNimboInput deletions;
    deletions.deletedTriggers = {"w5"};
    auto op2 = run<LMTrackerOpPutNimbo>(deletions, tracker2);
    EXPECT_FALSE(tracker2->hasWorld("w5"));
    EXPECT_NE(std::any_cast<LMTrackerPutNimboInput>(&op2->output()), nullptr);
}

TEST(LMTrackerOperationsTest, StoreFailuresAreCollectedAndTheOtherItemsStillGoIn) {
    auto tracker = std::make_shared<lmtest::RecordingTracker>();
    // The two failing ids sit in different phases, one among the additions and one among the
    // deletions, with good items after each.
    tracker->failOn("n2");
    tracker->failOn("o9");
    LMTrackerPutNimboInput input;
    input.nimbos = {nimbo("n1"), nimbo("n2"), nimbo("n3")};
    input.deletedOverlays = {"o9", "o8"};
    auto op = run<LMTrackerOpPutNimbo>(input, tracker);

    // Three additions and two deletions were tried; the failing calls are recorded too.
    EXPECT_EQ(tracker->calls().size(), 5u);
    EXPECT_NE(tracker->getNimboWithId("n3"), nullptr);
    const platform::Error* error = LMErrorFrom(op->output());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, "LMTrackerOpPutNimbo");
    ASSERT_EQ(error->userInfo["failures"].size(), 2u);
    // Failures keep call order: the addition of n2 comes first, then the deletion of o9.
    EXPECT_EQ(error->userInfo["failures"][0]["id"], "n2");
    EXPECT_EQ(error->userInfo["failures"][1]["call"], "deleteOverlay");
}

TEST(LMTrackerOperationsTest, WithoutATrackerEveryStoreOperationFailsAsNotLoaded) {
    std::shared_ptr<LMTrackerContentStores> none;
    LMTrackerPutNimboInput input;
    input.nimbos = {nimbo("n1")};
    std::vector<std::string> ids{"a", "b"};
    std::vector<std::shared_ptr<LMTrackerOperation>> ops = {
        run<LMTrackerOpPutNimbo>(input, none),
        run<LMTrackerOpPutOverlay>(LMTrackerPutOverlayInput{}, none),
        run<LMTrackerOpInvalidateCachedNimbos>(ids, none),
        run<LMTrackerOpGetNimbos>(ids, none),
        run<LMTrackerOpGetLinksWithAugDataId>(std::string("o1"), none),
    };
    for (const auto& op : ops) {
        const platform::Error* error = LMErrorFrom(op->output());
        ASSERT_NE(error, nullptr) << op->className();
        EXPECT_EQ(error->domain, "Tracker not loaded") << op->className();
    }
}

TEST(LMTrackerOperationsTest, GetNimbosNamesTheFirstMissingIdAndLinksFindUsersOfAnOverlay) {
    auto tracker = std::make_shared<lmtest::RecordingTracker>();
    tracker->addNimbo(*nimbo("A", "o1")->nimboObject);
    tracker->addNimbo(*nimbo("C", "o2")->nimboObject);

    // A is found and B is not, so the error names B and C is never reached.
    auto missing = run<LMTrackerOpGetNimbos>(std::vector<std::string>{"A", "B", "C"}, tracker);
    const platform::Error* error = LMErrorFrom(missing->output());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, kLMNimboNotFoundDomain);
    EXPECT_EQ(error->userInfo["nimboId"], "B");

    // Asked for in the opposite order to the one they were stored in, so the result must follow
    // the input.
    auto found = run<LMTrackerOpGetNimbos>(std::vector<std::string>{"C", "A"}, tracker);
    const auto* nimbos = std::any_cast<LMTrackerNimbos>(&found->output());
    ASSERT_NE(nimbos, nullptr);
    ASSERT_EQ(nimbos->size(), 2u);
    EXPECT_EQ((*nimbos)[0]->nimboId, "C");

    // Only C links to o2; A links to o1 and must stay out.
    auto users = run<LMTrackerOpGetLinksWithAugDataId>(std::string("o2"), tracker);
    const auto* linked = std::any_cast<LMTrackerNimbos>(&users->output());
    ASSERT_NE(linked, nullptr);
    ASSERT_EQ(linked->size(), 1u);
    EXPECT_EQ((*linked)[0]->nimboId, "C");
}

TEST(LMTrackerOperationsTest, FileWritersCreateFoldersAndNeverReplaceOnCopy) {
    platform::testing::TemporaryDirectory dir;
    std::shared_ptr<LMTrackerContentStores> none;

    LMTrackerWriteDataInput write{{1, 2, 3}, dir / "new/folder/data.bin"};
    // No output means the write succeeded, and neither new nor new/folder existed before it.
    EXPECT_FALSE(run<LMTrackerOpWriteData>(write, none)->output().has_value());
    EXPECT_EQ(platform::readFile(dir / "new/folder/data.bin").value(), (std::vector<std::uint8_t>{1, 2, 3}));

    LMTrackerCopyFileInput copy{dir / "new/folder/data.bin", dir / "copies/a/data.bin"};
    EXPECT_FALSE(run<LMTrackerOpCopyFile>(copy, none)->output().has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "copies/a/data.bin"));
    // A second copy onto the file fails and leaves it.
    LMTrackerWriteDataInput other{{9}, dir / "other.bin"};
    run<LMTrackerOpWriteData>(other, none);
    // The source holds the byte 9 and the target 1, 2, 3, so a replaced target would show in the
    // last read.
    LMTrackerCopyFileInput again{dir / "other.bin", dir / "copies/a/data.bin"};
    EXPECT_TRUE(LMIsError(run<LMTrackerOpCopyFile>(again, none)->output()));
    EXPECT_EQ(platform::readFile(dir / "copies/a/data.bin").value(), (std::vector<std::uint8_t>{1, 2, 3}));

    // A folder where a parent must be: the error comes back.
    LMTrackerWriteDataInput blocked{{1}, dir / "other.bin/under/x"};
    // other.bin is a regular file, so the folder other.bin/under cannot be made and the operation
    // stops before writing any data.
    EXPECT_TRUE(LMIsError(run<LMTrackerOpWriteData>(blocked, none)->output()));
}

} // namespace
