/*
 * Tests inserts, lookups, removal and start-up cleaning of the overlay data store on a real
 * temporary directory. The table tests run each case through insertData or insertDataFromFile,
 * then read the disk back, so file names and contents are checked along with the store's answers.
 * Next to the root stands a sentinel folder whose snapshot before and after shows whether a
 * refused id or archive reached outside. Refusals are recognised by log code: 40000 for ids and
 * sources, 40005 for archives. The last test puts similar ids to the nimbo and overlay stores,
 * which throw where this store logs.
 */
#include "core/lumora/worldmodel/overlaydatastore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <sys/stat.h>

#include "core/lumora/testsupport/logcapture.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/testsupport/ustarwriter.h"
#include "core/lumora/worldmodel/nimbostore.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "core/lumora/worldmodel/resourcestore.h"
#include "core/lumora/worldmodel/tarreader.h"
#include "platform/testsupport/boundedrun.h"

namespace orvanta::lumora {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Every entry under the directory with its kind and content.
std::map<std::string, std::string> snapshot(const std::string& directory) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        // symlink_status does not follow links, so a link shows up as itself, with its target, and
        // is not read as the file it points to.
        const auto status = fs::symlink_status(entry.path());
        const std::string name = fs::relative(entry.path(), directory).string();
        if (fs::is_symlink(status))
            entries[name] = "link:" + fs::read_symlink(entry.path()).string();
        else if (fs::is_directory(status))
            entries[name] = "dir";
        else
            entries[name] = "file:" + readFileText(entry.path().string());
    }
    return entries;
}

bool anyTemporaryLeft(const std::string& directory) {
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        if (entry.path().filename().string().find(".temp") != std::string::npos)
            return true;
    return false;
}

// One pax extended-header record: "LENGTH key=value\n", LENGTH counting itself.
std::string paxRecord(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    // A first guess with one digit counted, corrected below when the digits themselves lengthen
    // the number. For path=../escaped.txt the body is 21 bytes, the guess "22" has two digits, and
    // 21 + 2 gives 23. With a body of 98 bytes the guess is "99", 98 + 2 = 100 needs three digits,
    // and the result is 101.
    std::string length = std::to_string(body.size() + 1);
    if (std::to_string(body.size() + length.size()).size() != length.size())
        length = std::to_string(body.size() + length.size() + 1);
    else
        length = std::to_string(body.size() + length.size());
    return length + body;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

struct OverlayDataFixture {
    TempDirectory disk;
    std::string root = disk / "augdata";
    OverlayDataFixture() {
        // The sentinel lies beside the root, within reach of a path that climbs out, and holds a
        // nested file so that changes at depth show too.
        fs::create_directories(disk / "sentinel/inner");
        std::ofstream(disk / "sentinel/keep.txt") << "keep me";
        std::ofstream(disk / "sentinel/inner/x") << "x";
    }
};

TEST(OverlayDataStore, PayloadsGetTheirFixedNames) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        bool tarred;
        std::map<std::string, std::string> expected; // file in the data directory -> content
    };
    // Either order of a known pair gives the same names, and only the "model first" case sets the
    // flag; the other archives must be recognised by their header. The pax record and the member
    // below d/ do not count as top-level files, so one member is left in each.
    const std::vector<Case> cases = {
        {"single payload", bytesOf("plain bytes"), false, {{"I", "plain bytes"}}},
        {"empty data", {}, false, {{"I", ""}}},
        {"one member", makeTar({{"picture.png", "png"}}), false, {{"I", "png"}}},
        {"rgb and alpha", makeTar({{"alpha.mp4", "A"}, {"rgb.mp4", "RGB"}}), false, {{"I", "RGB"}, {"I-1", "A"}}},
        {"model first", makeTar({{"lgffile.lgf", "M"}, {"s.mp3", "S"}}), true, {{"I", "M"}, {"I-1", "S"}}},
        {"model second", makeTar({{"s.mp3", "S"}, {"lgffile.lgf", "M"}}), false, {{"I", "M"}, {"I-1", "S"}}},
        {"pax times",
         makeTar({TarMember("PaxHeaders/a", paxRecord("mtime", "1700000000.5") + paxRecord("uid", "0"), 'x'),
                  TarMember("a.txt", "A")}),
         false,
         {{"I", "A"}}},
        {"member in a directory not kept",
         makeTar({{"d", "", '5'}, {"d/inner.txt", "inner"}, {"only.txt", "top"}}),
         false,
         {{"I", "top"}}},
    };
    for (const Case& c : cases) {
        OverlayDataFixture f;
        OverlayDataStore store(f.root, false);
        // Empty data goes in as a null pointer with size 0, which must store an empty file, not be
        // refused.
        store.insertData("I", c.payload.empty() ? nullptr : c.payload.data(), c.payload.size(), c.tarred);
        ASSERT_TRUE(store.hasData("I")) << c.name;
        std::map<std::string, std::string> files;
        // Cuts the "file:" prefix. A directory's entry is just "dir", too short for substr(5),
        // which throws, so an unexpected folder fails the test.
        for (const auto& [name, value] : snapshot(store.getPath("I")))
            files[name] = value.substr(5);
        EXPECT_EQ(files, c.expected) << c.name;
        EXPECT_FALSE(anyTemporaryLeft(f.disk.path())) << c.name;
    }
}

TEST(OverlayDataStore, UstarIsSniffedOnlyWithAValidHeader) {
    OverlayDataFixture f;
    OverlayDataStore store(f.root, false);
    // 262 bytes with "ustar" at 257 but no valid header: a plain payload.
    std::vector<uint8_t> fake(262, 'x');
    // 257 bytes and the five of "ustar" make exactly 262, enough for the marker but short of the
    // 512-byte block that a header needs.
    std::memcpy(fake.data() + 257, "ustar", 5);
    store.insertData("fake", fake.data(), fake.size(), false);
    EXPECT_EQ(readFileText(store.getPath("fake") + "/fake"), std::string(fake.begin(), fake.end()));
    // A real archive from a file, not flagged, is unpacked.
    const auto archive = makeTar({{"a.txt", "A"}});
    std::ofstream(f.disk / "archive.tar", std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), std::streamsize(archive.size()));
    store.insertDataFromFile("real", f.disk / "archive.tar", false);
    EXPECT_EQ(readFileText(store.getPath("real") + "/real"), "A");
    EXPECT_TRUE(fs::exists(f.disk / "archive.tar")); // the source stays
}

TEST(OverlayDataStore, PresentDataIsKeptAndStartsCleanUp) {
    OverlayDataFixture f;
    {
        OverlayDataStore store(f.root, false);
        store.insertData("I", reinterpret_cast<const uint8_t*>("one"), 3, false);
        LogCapture log;
        store.insertData("I", reinterpret_cast<const uint8_t*>("two"), 3, false);
        EXPECT_TRUE(log.contains("Already have data for I"));
        EXPECT_EQ(readFileText(store.getPath("I") + "/I"), "one");
    }
    fs::create_directories(f.root + "/left.temp/x");
    std::ofstream(f.root + "/left.data.temp") << "half";
    // An empty directory counts as data: presence is judged by the directory alone, not by a file
    // in it.
    fs::create_directories(f.root + "/kept");
    OverlayDataStore store(f.root, false);
    EXPECT_FALSE(anyTemporaryLeft(f.root));
    EXPECT_TRUE(store.hasData("kept"));
    EXPECT_TRUE(store.hasData("I"));
    store.removeData("I");
    EXPECT_FALSE(store.hasData("I"));
    // Accepted now because removeData also reset the cached answer; otherwise this would end at
    // the check for present data.
    store.insertData("I", reinterpret_cast<const uint8_t*>("two"), 3, false);
    EXPECT_EQ(readFileText(store.getPath("I") + "/I"), "two");
}

// Overlay data is copied only from regular files within the size limit: a
// device, a FIFO without a writer, a folder or a file beyond the limit is
// refused at once with its reason, within 256 MB and 10 s, and nothing of
// the insert is left in the store.
TEST(OverlayDataStore, OnlyRegularFilesWithinTheLimitAreCopied) {
    OverlayDataFixture f;
    const std::string fifo = f.disk / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = f.disk / "large.bin"; // sparse: no disk used
    std::ofstream(large, std::ios::binary) << "x";
    // The limit is 1 GiB + 16 MiB = 1090519040 bytes and the file has one more, so the size check
    // refuses it before a byte is copied.
    fs::resize_file(large, OverlayDataStore::kMaxPayloadBytes + 1);
    const std::string linkToZero = f.disk / "zero-link";
    // The source is opened through links, so what counts is the device behind the link, not the
    // link.
    fs::create_symlink("/dev/zero", linkToZero);
    const std::string plain = f.disk / "plain.bin";
    std::ofstream(plain, std::ios::binary) << "plain bytes";
    // Outcomes carry the exact log text, so a case refused for the wrong reason fails too. Opening
    // succeeds for a folder and, without blocking, for the FIFO; both are turned down by the file
    // type check.
    const struct {
        const char* what;
        std::string path;
        std::string outcome;
    } cases[] = {
        {"/dev/zero", "/dev/zero", "refused: Not a regular file: /dev/zero"},
        {"a link to /dev/zero", linkToZero, "refused: Not a regular file: " + linkToZero},
        {"a FIFO without a writer", fifo, "refused: Not a regular file: " + fifo},
        {"a folder", f.disk / "sentinel", "refused: Not a regular file: " + f.disk / "sentinel"},
        {"a file one byte beyond the limit", large, "refused: File too large for augmentation data: " + large},
        {"a missing file", f.disk / "missing", "refused: File not found at: " + f.disk / "missing"},
        {"a regular file", plain, "stored: plain bytes"},
    };
    for (const auto& c : cases) {
        // The whole insert runs inside the bounded call and comes back as one string; an endless
        // read of /dev/zero or a wait on the FIFO would show as an unfinished run.
        const auto run = platform::testing::runBounded(
            [&]() -> std::string {
                OverlayDataStore store(f.root, false);
                LogCapture log;
                store.insertDataFromFile("a1", c.path, false);
                if (store.hasData("a1")) {
                    const std::string text = readFileText(store.getPath("a1") + "/a1");
                    // Frees the id for the next case and lets the check below, that no a1 is left,
                    // hold for the stored case as well.
                    store.removeData("a1");
                    return "stored: " + text;
                }
                // The first record with code 40000 is the reason; the messages that open and close
                // a failed insert carry code 0.
                for (const auto& record : log.records())
                    if (record.code == 40000)
                        return "refused: " + record.message;
                return "refused without a reason";
            },
            std::chrono::seconds(10), size_t(1) << 30);
        EXPECT_TRUE(run.finished) << c.what << ": " << run.outcome;
        EXPECT_EQ(run.outcome, c.outcome) << c.what;
        EXPECT_LT(run.seconds, 10.0) << c.what;
        if (platform::testing::kResidentSizeIsMeaningful) {
            EXPECT_LT(run.peakResidentKilobytes, 256 * 1024) << c.what;
        }
        EXPECT_FALSE(anyTemporaryLeft(f.root)) << c.what;
        EXPECT_FALSE(fs::exists(f.root + "/a1")) << c.what;
    }
}

// What an insert killed part way leaves (its staging folder, its payload,
// the partial file of a copy into it) is removed when the next store starts;
// data whose id only looks like such a name is kept.
TEST(OverlayDataStore, LeftoversOfAKilledInsertAreRemovedAtTheNextStart) {
    OverlayDataFixture f;
    fs::create_directories(f.root + "/a1.temp");
    std::ofstream(f.root + "/a1.temp/a1") << "half";
    std::ofstream(f.root + "/a1.data.temp") << "half";
    std::ofstream(f.root + "/a1.data.temp.partial-4242-0") << "half";
    std::ofstream(f.root + "/b2.data.temp.partial-17-3") << "half";
    // A directory, unlike the plain partial files above, and holding a file named like itself, as
    // data stored under that id would.
    fs::create_directories(f.root + "/x.temp.partial-1");
    std::ofstream(f.root + "/x.temp.partial-1/x.temp.partial-1") << "data";
    OverlayDataStore store(f.root, false);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(f.root))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{"x.temp.partial-1"});
    EXPECT_TRUE(store.hasData("x.temp.partial-1"));
    EXPECT_FALSE(store.hasData("a1"));
}

// Hostile ids and archives: each is refused with its code, nothing outside
// the store changes, and no staging file is left.
TEST(OverlayDataStore, HostileIdsAndArchivesAreRefused) {
    struct Case {
        std::string name;
        std::string id;
        std::vector<uint8_t> payload;
        int code;
    };
    std::vector<Case> cases;
    const std::vector<uint8_t> plain = bytesOf("data");
    // These fail the id check before anything is staged, hence code 40000 whatever the payload;
    // the archive cases below use a valid id and fail with 40005.
    for (const std::string& id :
         std::vector<std::string>{"../x", "a/b", "", "..", std::string(129, 'a'), "x.temp", "/abs", ".hidden"})
        cases.push_back({"id " + id.substr(0, 10), id, plain, 40000});

    cases.push_back({"traversal", "I", makeTar({{"../escaped.txt", "evil"}}), 40005});
    cases.push_back({"nested traversal", "I", makeTar({{"a/../../escaped.txt", "evil"}}), 40005});
    cases.push_back({"absolute name", "I", makeTar({{"/tmp/escaped.txt", "evil"}}), 40005});
    cases.push_back(
        {"symlink then member", "I", makeTar({{"up", "", '2', ".."}, {"up/sentinel/keep.txt", "evil"}}), 40005});
    cases.push_back({"hard link", "I", makeTar({{"a.txt", "A"}, {"b.txt", "", '1', "a.txt"}}), 40005});
    cases.push_back({"FIFO", "I", makeTar({{"pipe", "", '6'}}), 40005});
    cases.push_back({"device", "I", makeTar({{"dev", "", '3'}}), 40005});
    cases.push_back({"long-name record", "I", makeTar({{"././@LongLink", "x", 'L'}, {"a.txt", "A"}}), 40005});
    cases.push_back(
        {"pax path", "I",
         makeTar({TarMember("PaxHeaders/a", paxRecord("path", "../escaped.txt"), 'x'), TarMember("a.txt", "A")}),
         40005});
    cases.push_back({"member twice", "I", makeTar({{"a.txt", "A"}, {"a.txt", "B"}}), 40005});
    // Ordinary names, refused for their number: stage accepts one or two files.
    cases.push_back({"three members", "I", makeTar({{"a", "A"}, {"b", "B"}, {"c", "C"}}), 40005});
    cases.push_back({"directory only", "I", makeTar({{"d/", "", '5'}}), 40005});
    cases.push_back({"two unknown members", "I", makeTar({{"a", "A"}, {"b", "B"}}), 40005});
    {
        std::vector<TarMember> many(10001, TarMember(""));
        for (size_t i = 0; i < many.size(); ++i)
            many[i].name = "dir/m" + std::to_string(i);
        cases.push_back({"10001 members", "I", makeTar(many), 40005});
    }
    {
        TarMember huge("big.mp4");
        // Only the header claims 1 GiB + 1 byte; the member is given no content, so the case needs
        // no large buffer.
        huge.declaredSize = (int64_t(1) << 30) + 1;
        cases.push_back({"over 1 GiB", "I", makeTar({huge}), 40005});
    }
    {
        TarMember bad("a.txt", "A");
        bad.badChecksum = true;
        cases.push_back({"bad checksum", "I", makeTar({bad}), 40005});
    }
    const std::vector<uint8_t> good = makeTar({{"rgb.mp4", std::string(700, 'r')}, {"alpha.mp4", "a"}});
    // Cuts at each block boundary short of the full length. At 512 only the first header is left;
    // at 1024 just 512 of the 700 bytes of rgb.mp4 follow it.
    for (size_t cut = 512; cut < good.size(); cut += 512)
        cases.push_back({"truncated at " + std::to_string(cut), "I",
                         std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(cut)), 40005});

    for (const Case& c : cases) {
        OverlayDataFixture f;
        const auto before = snapshot(f.disk / "sentinel");
        OverlayDataStore store(f.root, false);
        LogCapture log;
        // The flag is set in all cases, so a bad header or a cut archive cannot pass as a plain
        // payload.
        store.insertData(c.id, c.payload.data(), c.payload.size(), true);
        EXPECT_FALSE(store.hasData(c.id)) << c.name;
        EXPECT_TRUE(log.hasCode(c.code)) << c.name;
        EXPECT_EQ(snapshot(f.disk / "sentinel"), before) << c.name;
        EXPECT_FALSE(anyTemporaryLeft(f.disk.path())) << c.name;
        EXPECT_FALSE(fs::exists(f.disk / "escaped.txt")) << c.name;
        // Not even an empty data directory may remain, since its presence alone would count as
        // data.
        EXPECT_TRUE(fs::is_empty(f.root)) << c.name;
    }
}

TEST(ContentStores, HostileIdsAreRefusedByEveryStore) {
    OverlayDataFixture f;
    NimboStore nimbos(std::make_shared<FileResourceStore>(f.disk / "nimbos"), false);
    OverlayStore overlays(std::make_shared<FileResourceStore>(f.disk / "overlays"), f.root, false);
    const auto before = snapshot(f.disk / "sentinel");
    for (const std::string& id :
         std::vector<std::string>{"../sentinel", "a/b", "", "..", std::string(129, 'a'), "x.temp"}) {
        EXPECT_THROW(
            nimbos.add(std::make_shared<Nimbo>(id, "", "w", "1", std::vector<NimboLinkPtr>{}, 0u, 1u, std::nullopt)),
            std::invalid_argument)
            << id;
        // An invalid id throws here, though removing a valid id that is not stored does nothing.
        EXPECT_THROW(nimbos.remove(id), std::invalid_argument) << id;
        EXPECT_THROW(overlays.add(std::make_shared<Overlay>(id, "1", 1, "", "", false, false, true)),
                     std::invalid_argument)
            << id;
        EXPECT_THROW(overlays.remove(id), std::invalid_argument) << id;
        EXPECT_FALSE(overlays.hasData(id));
    }
    EXPECT_EQ(snapshot(f.disk / "sentinel"), before);
    EXPECT_TRUE(fs::is_empty(f.disk / "nimbos"));
    EXPECT_TRUE(fs::is_empty(f.disk / "overlays"));
}

} // namespace
} // namespace orvanta::lumora
