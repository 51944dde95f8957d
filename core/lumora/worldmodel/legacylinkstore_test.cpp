/*
 * Writes link records into a temporary directory, opens an AugmentationLinkStore over it, and
 * checks which links come out and which errors are logged. Two good records cover the defaults and
 * the conversions; the others are each broken in one way and must be skipped without being
 * deleted.
 */
#include "core/lumora/worldmodel/legacylinkstore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/lumora/testsupport/logcapture.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/worldmodel/records/contentrecords_types.h"
#include "core/lumora/worldmodel/records/recordio.h"

namespace orvanta::lumora {
namespace {

namespace CTA = augmentations::CTA;
namespace ls = lumora_serialization;
using namespace testsupport;
namespace fs = std::filesystem;

// Builds a binding with a single argument. The value matters only for the time trigger, where it
// holds the time as decimal text.
ls::CallToActionBindingLink legacyBinding(int trigger, int type, std::string arg, std::string value = "") {
    ls::CallToActionBindingLink b;
    b.trigger = trigger;
    b.type = type;
    b.ctaArgs = {std::move(arg)};
    b.triggerValue = std::move(value);
    return b;
}

// Directory and file share one name, because the store looks for name/name under its root. The
// temporary stream closes at the end of the statement, so the bytes are on disk before the store
// reads them.
void writeLink(const TempDirectory& disk, const std::string& directory, const ls::AugmentationLink& link) {
    fs::create_directories(disk / ("links/" + directory));
    std::ofstream(disk / ("links/" + directory + "/" + directory), std::ios::binary) << ls::encodeRecord(link);
}

// Keeps shared pointers, so the links can be examined after iterate has returned.
struct Collect : AugmentationLinkStore::IterationCallback {
    std::vector<AugmentationLinkPtr> links;
    void operator()(const AugmentationLinkPtr& link) override { links.push_back(link); }
};

TEST(AugmentationLinkStore, ReadsLegacyRecords) {
    TempDirectory disk;
    // Sets only an id and an accepted type, so everything else checked on it is a default or a
    // fallback.
    ls::AugmentationLink minimal;
    minimal.id = "a-min";
    minimal.type = 1;
    writeLink(disk, "a-min", minimal);

    ls::AugmentationLink full;
    full.id = "b-full";
    full.type = 7;
    // Marks the field as present although it is empty, which must keep the fallback to the world
    // id from applying.
    full.__set_partition("");
    full.recordVersion = 2;
    full.nimboRevision = "12";
    // The first binding is a random action with "2" choices and takes the two after it, "a" and
    // "b". "c" is then an action of its own under trigger 5, and "x" is filed under time 2.5.
    full.ctaBindings = {legacyBinding(4, 8, "2"), legacyBinding(0, 3, "a"), legacyBinding(0, 4, "b"), legacyBinding(5, 3, "c"),
                        legacyBinding(10, 6, "x", "2.5")};
    full.attached = true;
    // A mode without a runtime counterpart, expected to come out as stretch.
    full.attachment.fillMode = 7;
    writeLink(disk, "b-full", full);

    for (int type : {3, 5, 9, 0, 1000}) {
        ls::AugmentationLink bad;
        bad.id = "bad" + std::to_string(type);
        bad.type = type;
        writeLink(disk, bad.id, bad);
    }
    ls::AugmentationLink shortRandom = minimal;
    shortRandom.id = "short";
    // Announces three choices but only one binding follows, so the whole record is refused.
    shortRandom.ctaBindings = {legacyBinding(4, 8, "3"), legacyBinding(0, 3, "a")};
    writeLink(disk, "short", shortRandom);
    // The store lists this entry too, but finds no plainfile/plainfile below it.
    std::ofstream(disk / "links/plainfile") << "x";
    fs::create_directories(disk / "links/truncated");
    std::ofstream(disk / "links/truncated/truncated") << "\x0b\x00\x01\x00\x00";

    // Must exist before the store, whose constructor logs the errors.
    LogCapture log;
    AugmentationLinkStore store(disk / "links", false);
    Collect collected;
    store.iterate(collected);
    // Links come in ascending id order, so "a-min" is first and "b-full" second.
    ASSERT_EQ(collected.links.size(), 2u);
    const AugmentationLink& m = *collected.links[0];
    EXPECT_EQ(m.id, "a-min");
    EXPECT_TRUE(m.loops && m.fadeOnStart);
    EXPECT_FALSE(m.noPreload || m.hideOnStart || m.hasUnitSquareAnchorPoints || m.hasLocalData);
    EXPECT_EQ(m.priority, 50);
    EXPECT_EQ(m.weight, 1);
    EXPECT_EQ(m.nimboRevision, "0");
    EXPECT_EQ(m.partition, m.worldId);
    EXPECT_FALSE(m.attachment);

    const AugmentationLink& f = *collected.links[1];
    EXPECT_EQ(f.type, 7);
    EXPECT_EQ(f.nimboRevision, "12");
    EXPECT_EQ(f.partition, "");
    ASSERT_EQ(f.callToActions.at(4).size(), 1u);
    const auto* random = dynamic_cast<const CTA::ActionRandom*>(f.callToActions.at(4)[0].get());
    ASSERT_TRUE(random);
    EXPECT_EQ(random->m_choices.size(), 2u);
    EXPECT_EQ(dynamic_cast<const CTA::ActionStartLink&>(*f.callToActions.at(5)[0]).m_linkId, "c");
    EXPECT_EQ(f.timedCallToActions.begin()->first, 2.5);
    EXPECT_EQ(f.attachment->fillMode, AttachmentStretch);

    int errors = 0;
    for (const auto& r : log.records())
        errors += r.code == 40002;
    EXPECT_EQ(errors, 8); // five types, the short random, the plain file, the truncated record
    EXPECT_TRUE(log.contains(
        "Error recreating AugmentationLink (plainfile) from disk: Augmentation link data file does not exist"));
    EXPECT_TRUE(fs::exists(disk / "links/bad3/bad3")); // nothing deleted
}

} // namespace
} // namespace orvanta::lumora
