/*
 * Checks the file-backed store against real temporary directories: item file names, error
 * handling, revision ordering, and what a failed or interrupted write leaves behind. Small helpers
 * turn a string into an item writer and an item back into a string, so the tests compare plain
 * text. The naming and error tests drive the store directly, while the crash test puts a nimbo
 * store on top of it and cuts the write off at each possible length. The leftovers test plants
 * stale files by hand and then opens a fresh store over them.
 */
#include "core/lumora/worldmodel/resourcestore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/lumora/testsupport/filesizelimit.h"
#include "core/lumora/testsupport/logcapture.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/worldmodel/nimbostore.h"
#include "core/lumora/worldmodel/serialisedrecords.h"

namespace orvanta::lumora {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// The bytes are captured by value, so the writer stays valid after the argument is gone, and
// written by length, so a zero byte does not end the item.
ItemWriter writes(const std::string& bytes) {
    return [bytes](std::ostream& out) { out.write(bytes.data(), std::streamsize(bytes.size())); };
}

std::string readItem(ResourceStore& store, const std::string& group, int item) {
    std::string text;
    store.readItem(
        group, item,
        [&text](std::istream& in) {
            // istreambuf_iterator takes raw bytes, whitespace included, and reaching the end
            // through it does not set the stream's fail bit, so this does not look like a failed
            // read.
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        },
        std::ios::binary);
    return text;
}

TEST(FileResourceStore, ItemNamesAndIds) {
    TempDirectory disk;
    FileResourceStore plain(disk / "plain");
    plain.addGroup("g");
    // Id 0 gets no suffix and the others get "-" plus the number, hence the double dash of "g--3"
    // for -3.
    for (int id : {0, 12, -3})
        plain.writeItem("g", id, writes("item" + std::to_string(id)), std::ios::binary);
    EXPECT_EQ(readFileText(disk / "plain/g/g"), "item0");
    EXPECT_EQ(readFileText(disk / "plain/g/g-12"), "item12");
    EXPECT_EQ(readFileText(disk / "plain/g/g--3"), "item-3");
    auto ids = plain.getItems("g");
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{-3, 0, 12}));

    FileResourceStore models(disk / "models", worldModelItemSuffixes());
    models.addGroup("W");
    for (int id : {0, 1, 2})
        models.writeItem("W", id, writes("x"), std::ios::binary);
    // W.bak begins with the group name, so it is taken as an item. The other two do not, so
    // listing deletes them, and the two log records expected below match them.
    std::ofstream(disk / "models/W/W.bak") << "b";
    std::ofstream(disk / "models/W/.hidden") << "h";
    std::ofstream(disk / "models/W/other") << "o";
    LogCapture log;
    ids = models.getItems("W");
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{0, 0, 1, 2})); // W.bak counts as item 0
    EXPECT_FALSE(fs::exists(disk / "models/W/.hidden"));
    EXPECT_FALSE(fs::exists(disk / "models/W/other"));
    EXPECT_EQ(log.records().size(), 2u);

    // The ids come out as if one character after the group name were skipped, whatever it is, and
    // a leading number read: "abcx5" gives 5. Without a number the id is 0, as for ".sig" in a
    // store that has no suffix table.
    const std::pair<const char*, int> names[] = {{"abc-12", 12}, {"abc-12x", 12}, {"abc.tmp", 0},
                                                 {"abcx5", 5},   {"abc", 0},      {"abc.sig", 0}};
    for (const auto& [name, id] : names)
        EXPECT_EQ(plain.itemIdFromFileName(name, "abc"), id) << name;
    EXPECT_EQ(models.itemIdFromFileName("abc.meta", "abc"), 2);
    EXPECT_THROW(plain.itemIdFromFileName("xabc", "abc"), std::runtime_error);
}

TEST(FileResourceStore, ErrorsAndGroups) {
    TempDirectory disk;
    FileResourceStore store(disk / "root");
    EXPECT_THROW(store.writeItem("nogroup", 0, writes("x"), std::ios::binary), std::runtime_error);
    EXPECT_FALSE(fs::exists(disk / "root/nogroup"));
    EXPECT_THROW(readItem(store, "nogroup", 0), std::runtime_error);
    store.addGroup("g");
    store.writeItem("g", 0, writes("abc"), std::ios::binary);
    // A reader that wants more than the file holds fails.
    EXPECT_THROW(store.readItem(
                     "g", 0,
                     [](std::istream& in) {
                         // The item holds 3 bytes, so asking for 10 sets the fail bit without an
                         // exception from the reader. The store has to look at the stream
                         // afterwards.
                         char buffer[10];
                         in.read(buffer, 10);
                     },
                     std::ios::binary),
                 std::runtime_error);
    // A writer that throws leaves the item as it was.
    EXPECT_THROW(store.writeItem(
                     "g", 0,
                     [](std::ostream& out) {
                         out << "partial";
                         throw std::runtime_error("boom");
                     },
                     std::ios::binary),
                 std::runtime_error);
    EXPECT_EQ(readItem(store, "g", 0), "abc");
    // Groups are directories: this plain file is not listed, while g2 is, although the store did
    // not make it.
    std::ofstream(disk / "root/plainfile") << "x";
    fs::create_directories(disk / "root/g2");
    auto groups = store.getGroups();
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, (std::vector<std::string>{"g", "g2"}));
    store.removeGroup("absent");
    store.removeGroup("g");
    EXPECT_FALSE(fs::exists(disk / "root/g"));
    store.clear();
    // is_empty throws for a missing path, so this also shows that clear keeps the root itself
    // while the plain file goes.
    EXPECT_TRUE(fs::is_empty(disk / "root"));
}

TEST(CompareRevisions, LeadingNumbersAs64BitValues) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // "-1" counts as 0 because nothing stands before its dash. 4294967295 and 4294967296 need 64
    // bits: cut to a signed 32-bit number they would become -1 and 0.
    const Case cases[] = {
        {"5-a", "5-b", 0},
        {"10-a", "9-z", 1},
        {"9", "10", -1},
        {"7", "7", 0},
        {"x-1", "1-1", -1},
        {"+3", "3-q", 0},
        {"-1", "0", 0},
        {"4294967295", "0", 1},
        {"4294967296", "0", 1},
        {"", "1", -1},
        {"18446744073709551615", "18446744073709551614", 1},
        {"abc", "def", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compareRevisions(c.a, c.b), c.sign) << c.a << " vs " << c.b;
}

// Both revisions use the id "n", so the second replaces the first. The link id carries the
// revision, which lets a link lookup tell them apart, and the padding lengthens the overlay id and
// with it the record.
NimboPtr nimboRevision(const std::string& revision, size_t padding) {
    LinkPlacement placement;
    placement.anchorPoints = {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)};
    auto link = std::make_shared<NimboLink>("link-" + revision, std::string(padding, 'o'), "", 1, placement,
                                            std::make_pair(true, false));
    return std::make_shared<Nimbo>("n", "p", "w", revision, std::vector<NimboLinkPtr>{link}, 1u, 1u, std::nullopt);
}

// A write that fails at any byte leaves the old record, in memory and on
// disk; one that goes through leaves the new one. Never a mix.
TEST(CrashSafety, AWriteFailingAtEveryOffsetLeavesTheOldRecordOrTheNew) {
    TempDirectory disk;
    const NimboPtr old = nimboRevision("1", 40);
    const NimboPtr next = nimboRevision("2", 90);
    const std::string oldBytes = encodeNimboRecord(*old);
    const std::string newBytes = encodeNimboRecord(*next);
    // Offsets 0 to size - 1 must fail; the last round, with the offset equal to the size, is the
    // one that lets the whole record through.
    for (size_t offset = 0; offset <= newBytes.size(); ++offset) {
        fs::remove_all(disk / "nimbos");
        {
            NimboStore store(std::make_shared<FileResourceStore>(disk / "nimbos"), false);
            store.add(old);
            LogCapture log;
            {
                // The limit ends with this block, so it covers neither the first add nor the
                // checks below.
                FileSizeLimit limit(offset);
                store.add(next);
            }
            const bool complete = offset >= newBytes.size();
            EXPECT_EQ(store.get("n")->revision, complete ? "2" : "1") << offset;
            EXPECT_EQ(store.findNimboByLink(complete ? "link-2" : "link-1"), store.get("n").get()) << offset;
            EXPECT_EQ(readFileText(disk / "nimbos/n/n"), complete ? newBytes : oldBytes) << offset;
            EXPECT_EQ(log.contains("Error saving Nimbo (n)"), !complete) << offset;
        }
        // Nothing but the record is left, and a rebuilt store agrees.
        EXPECT_EQ(std::distance(fs::directory_iterator(disk / "nimbos/n"), fs::directory_iterator()), 1) << offset;
        // A second entry here would be a staging directory left beside the group.
        EXPECT_EQ(std::distance(fs::directory_iterator(disk / "nimbos"), fs::directory_iterator()), 1) << offset;
        NimboStore rebuilt(std::make_shared<FileResourceStore>(disk / "nimbos"), false);
        EXPECT_EQ(rebuilt.get("n")->revision, offset >= newBytes.size() ? "2" : "1") << offset;
    }
}

// An interrupted write leaves its temporary file beside the item, never in
// its place; the next listing removes it.
TEST(CrashSafety, LeftoversOfAnInterruptedWriteAreCleanedUp) {
    TempDirectory disk;
    {
        FileResourceStore store(disk / "root");
        store.addGroup("g");
        store.writeItem("g", 0, writes("good"), std::ios::binary);
    }
    // The name starts with a dot and not with the group name, so getItems deletes it as no item.
    std::ofstream(disk / "root/g/.g.temp") << "half";
    fs::create_directories(disk / "root/g.temp");
    std::ofstream(disk / "root/g.temp/g") << "half";
    // The constructor has to remove g.temp, or getGroups would list that directory as a group.
    FileResourceStore store(disk / "root");
    EXPECT_FALSE(fs::exists(disk / "root/g.temp"));
    EXPECT_EQ(store.getGroups(), std::vector<std::string>{"g"});
    EXPECT_EQ(store.getItems("g"), std::vector<int>{0});
    EXPECT_EQ(readItem(store, "g", 0), "good");
}

} // namespace
} // namespace orvanta::lumora
