/*
 * Runs the file helpers against real temporary directories and checks both their results and what
 * is left on disk. One fixture builds a tree with links that loop back, leave the tree or lead
 * nowhere, for listing, clearing and path operations. The other gives copies and replacements an
 * empty directory, so that listing it afterwards reveals any leftover partial file. Table and byte
 * comparisons cover the wildcard matcher and the integer writers, which need no files.
 */
#include "vision/visualtracking/common/fileutils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

using namespace orvanta::vision;
using testing::UnorderedElementsAre;

namespace {

std::string makeTempDirectory() {
    std::string pattern = testing::TempDir() + "fileutils-XXXXXX";
    // mkdtemp replaces the X characters in place, so the same string is first the template and
    // then the name of the new directory.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// The temporary stream is destroyed at the end of the statement, so the data are flushed and the
// file is closed on return. Existing content is truncated.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened also reads as an empty string, so a comparison with "" does not
// prove that the file exists.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The target is stored as given. A relative one is resolved from the directory of the link, so
// ".." in sub/up means root.
void symlinkOrThrow(const std::string& target, const std::string& link) {
    if (symlink(target.c_str(), link.c_str()) != 0)
        throw std::runtime_error("symlink failed: " + link);
}

// rm removes symbolic links without following them, so clearing root does not reach into
// elsewhere. The exit status is ignored.
void removeTree(const std::string& path) { std::system(("rm -rf '" + path + "'").c_str()); }

// root/
//   b.png, notes.txt
//   sub/a.png, sub/deeper/c.png
//   sub/up -> ..            (a loop back into the tree)
//   outside -> <elsewhere>  (a directory outside the tree)
//   dangling -> missing, loopA -> loopB -> loopA   (unreadable status)
class FileTreeTest : public testing::Test {
protected:
    void SetUp() override {
        root = makeTempDirectory();
        elsewhere = makeTempDirectory();
        writeText(root + "/b.png", "b");
        writeText(root + "/notes.txt", "n");
        mkdir((root + "/sub").c_str(), 0755);
        writeText(root + "/sub/a.png", "a");
        mkdir((root + "/sub/deeper").c_str(), 0755);
        writeText(root + "/sub/deeper/c.png", "c");
        symlinkOrThrow("..", root + "/sub/up");
        writeText(elsewhere + "/keep.png", "keep");
        mkdir((elsewhere + "/inner").c_str(), 0755);
        writeText(elsewhere + "/inner/keep2.png", "keep2");
        symlinkOrThrow(elsewhere, root + "/outside");
    }
    // Kept out of SetUp so that only the listing tests meet these links. stat fails on all three:
    // one target is missing, and the other two point at each other.
    void addUnreadableLinks() {
        symlinkOrThrow(root + "/missing", root + "/dangling");
        symlinkOrThrow(root + "/loopB", root + "/loopA");
        symlinkOrThrow(root + "/loopA", root + "/loopB");
    }
    void TearDown() override {
        removeTree(root);
        removeTree(elsewhere);
    }
    std::string root;
    std::string elsewhere;
};

TEST_F(FileTreeTest, RecursiveListingStaysInTheTreeAndTerminates) {
    addUnreadableLinks();
    // Entering sub/up would walk the tree again from root, and entering outside would add keep.png
    // and inner/keep2.png.
    EXPECT_THAT(listDirectory(root, "*.png", true, true, false),
                UnorderedElementsAre("b.png", "sub/a.png", "sub/deeper/c.png"));
    // Links to directories count as directories but are not entered.
    const auto all = listDirectory(root, "*", true, true, true);
    // The recursive listing examines each entry, so dangling, loopA and loopB are missing although
    // the pattern matches them.
    EXPECT_THAT(all, UnorderedElementsAre("b.png", "notes.txt", "sub/a.png", "sub/deeper/c.png", "sub/deeper", "sub/up",
                                          "sub", "outside"));
    // Contents come before the directory's own name.
    const auto position = [&](const std::string& name) { return std::find(all.begin(), all.end(), name); };
    // A name that is absent would compare as the end position, so these checks rely on the full
    // match above.
    EXPECT_LT(position("sub/a.png"), position("sub"));
    EXPECT_LT(position("sub/deeper/c.png"), position("sub/deeper"));
    EXPECT_LT(position("sub/deeper"), position("sub"));
    EXPECT_THAT(listDirectory(root, "*", true, false, true),
                UnorderedElementsAre("sub/deeper", "sub/up", "sub", "outside"));
}

TEST_F(FileTreeTest, NonRecursiveListingExaminesEntriesOnlyForOneKind) {
    addUnreadableLinks();
    // Asking for both kinds without recursion skips the status check, so the three unreadable
    // links appear here.
    EXPECT_THAT(listDirectory(root, "*", false, true, true),
                UnorderedElementsAre("b.png", "notes.txt", "sub", "outside", "dangling", "loopA", "loopB"));
    // A single kind needs the status of each entry, which drops the unreadable links again.
    EXPECT_THAT(listDirectory(root, "*", false, true, false), UnorderedElementsAre("b.png", "notes.txt"));
    EXPECT_THAT(listDirectory(root, "*", false, false, true), UnorderedElementsAre("sub", "outside"));
    EXPECT_THAT(listDirectory(root, "?ub", false, true, true), UnorderedElementsAre("sub"));
    EXPECT_THAT(listDirectory(root + "/sub", "*", false, true, true), UnorderedElementsAre("a.png", "deeper", "up"));
    EXPECT_TRUE(listDirectory(root, "*", true, false, false).empty());
}

TEST_F(FileTreeTest, ListingAMissingDirectoryThrowsUnlessNothingIsAsked) {
    const std::string missing = root + "/nope";
    // With neither kind requested the directory is never opened, so its absence goes unnoticed.
    EXPECT_TRUE(listDirectory(missing, "*", false, false, false).empty());
    try {
        listDirectory(missing, "*", false, true, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Unable to read directory" + missing);
    }
    // The path exists but is a regular file, so opening it as a directory fails.
    EXPECT_THROW(listDirectory(root + "/b.png", "*", true, true, true), std::runtime_error);
}

TEST_F(FileTreeTest, RecursiveClearEmptiesTheTreeAndLeavesLinkTargetsAlone) {
    // Both sub/up and outside count as directories, so only the link check in clearDirectory keeps
    // the recursion out of their targets.
    clearDirectory(root, true);
    EXPECT_TRUE(isDirectory(root));
    EXPECT_TRUE(listDirectory(root, "*", false, true, true).empty());
    EXPECT_EQ(readText(elsewhere + "/keep.png"), "keep");
    EXPECT_EQ(readText(elsewhere + "/inner/keep2.png"), "keep2");
}

TEST_F(FileTreeTest, PlainClearRemovesOnlyFiles) {
    // A link to a regular file is listed as a file, so the plain clear has to remove it.
    symlinkOrThrow(elsewhere + "/keep.png", root + "/filelink");
    clearDirectory(root, false);
    // Three entries are gone: b.png, notes.txt and filelink. The link outside stays because it
    // counts as a directory.
    EXPECT_THAT(listDirectory(root, "*", true, true, true),
                UnorderedElementsAre("sub/a.png", "sub/deeper/c.png", "sub/deeper", "sub/up", "sub", "outside"));
    EXPECT_EQ(readText(elsewhere + "/keep.png"), "keep"); // the link went, not its target
    EXPECT_THROW(clearDirectory(root + "/nope", true), std::runtime_error);
}

TEST_F(FileTreeTest, StatusQueries) {
    EXPECT_TRUE(isDirectory(root + "/sub"));
    EXPECT_TRUE(isDirectory(root + "/outside"));
    EXPECT_FALSE(isDirectory(root + "/b.png"));
    EXPECT_FALSE(isDirectory(root + "/nope"));
    EXPECT_TRUE(fileExists(root + "/b.png"));
    // Readability is the only criterion, so a directory passes as well.
    EXPECT_TRUE(fileExists(root + "/sub"));
    EXPECT_FALSE(fileExists(root + "/nope"));
}

TEST_F(FileTreeTest, CreateRenameAndRemove) {
    createDirectories(root + "/x/y/z");
    EXPECT_TRUE(isDirectory(root + "/x/y/z"));
    createDirectories(root + "/x/y/z"); // nothing missing: nothing to do
    // The prefix "v" is created first and then the full name. A backslash is an ordinary name
    // character on POSIX, so two sibling directories result.
    createDirectories(root + "/v\\w");  // the backslash separates too
    EXPECT_TRUE(isDirectory(root + "/v"));
    EXPECT_TRUE(isDirectory(root + "/v\\w"));

    try {
        createDirectory(root + "/x");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        // 17 is EEXIST on Linux: unlike createDirectories, the single call does not accept an
        // existing directory.
        EXPECT_EQ(std::string(error.what()), "Unable to create directory: " + root + "/x( errno = 17)");
    }
    // A prefix that is a regular file cannot become a directory.
    try {
        // The prefix b.png is no directory, so createDirectories tries to create it and mkdir
        // reports that the name is taken.
        createDirectories(root + "/b.png/inner");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Unable to create directory: " + root + "/b.png( errno = 17)");
    }
    struct stat status;
    ASSERT_EQ(stat((root + "/x").c_str(), &status), 0);
    // Only the owner's bits are compared, because the umask may have taken away those of group and
    // others.
    EXPECT_EQ(status.st_mode & 0700, 0700u);

    renameFile(root + "/b.png", root + "/renamed.png");
    EXPECT_EQ(readText(root + "/renamed.png"), "b");
    try {
        renameFile(root + "/a", root + "/b");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        // 2 is ENOENT, as there is no entry named "a" in root.
        EXPECT_EQ(std::string(error.what()), "Unable to rename file: " + root + "/a to: " + root + "/b( errno = 2)");
    }

    // x still contains y, which contains z. The innermost directory is empty and can go.
    EXPECT_FALSE(removeDirectory(root + "/x")); // not empty
    EXPECT_TRUE(removeDirectory(root + "/x/y/z"));
    EXPECT_TRUE(removeFile(root + "/renamed.png"));
    EXPECT_FALSE(removeFile(root + "/renamed.png"));
}

class CopyFileTest : public testing::Test {
protected:
    void SetUp() override { dir = makeTempDirectory(); }
    void TearDown() override { removeTree(dir); }
    std::string dir;
};

TEST_F(CopyFileTest, CopiesWholeFilesOfEverySize) {
    // The sizes surround the 1024-byte buffer of copyFile: nothing, one byte, one short of full,
    // exactly full, one over, and several blocks.
    for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 5000u}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        // In the larger files the bytes run through all 256 values, so handling that stops at a
        // zero byte or alters line ends would show.
        for (std::size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>(i * 7 + size);
        writeText(dir + "/from", content);
        // Restored in each round, so that the empty and the one-byte copy must also get rid of a
        // longer old content.
        writeText(dir + "/to", "old content that is longer than some of the copies");
        EXPECT_TRUE(copyFile(dir + "/from", dir + "/to"));
        EXPECT_EQ(readText(dir + "/to"), content);
    }
    // This works because the source is read to its end into the sibling before the rename replaces
    // it.
    EXPECT_TRUE(copyFile(dir + "/to", dir + "/to")); // onto itself: nothing lost
    EXPECT_EQ(readText(dir + "/to").size(), 5000u);
    // An exact match of the names also shows that no partial file stayed behind.
    EXPECT_THAT(listDirectory(dir, "*", false, true, true), UnorderedElementsAre("from", "to"));
}

TEST_F(CopyFileTest, WritingReplacesTheWholeFile) {
    writeText(dir + "/existing", std::string(5000, 'x'));
    // Three bytes replace 5000; writing into the old file without truncating it would leave a tail
    // of x.
    EXPECT_TRUE(writeFileReplacing(dir + "/existing", "new", 3));
    EXPECT_EQ(readText(dir + "/existing"), "new");
    // Zero bytes still create the file. The listing below proves that, since readText would return
    // "" for a missing one too.
    EXPECT_TRUE(writeFileReplacing(dir + "/empty", "", 0));
    EXPECT_EQ(readText(dir + "/empty"), "");
    // The sibling would have to lie in the missing directory, so the call fails before anything is
    // written.
    EXPECT_FALSE(writeFileReplacing(dir + "/nope/new", "x", 1));
    EXPECT_THAT(listDirectory(dir, "*", false, true, true), UnorderedElementsAre("existing", "empty"));
}

TEST_F(CopyFileTest, FailureLeavesTheDestinationAsItWas) {
    writeText(dir + "/existing", "good data");
    mkdir((dir + "/adir").c_str(), 0755);

    EXPECT_FALSE(copyFile(dir + "/missing", dir + "/new"));
    EXPECT_FALSE(copyFile(dir + "/adir", dir + "/new")); // opens, but reading fails
    // By the time reading fails the sibling already exists, so this also checks that it is removed
    // and never renamed over the good data.
    EXPECT_FALSE(copyFile(dir + "/adir", dir + "/existing"));
    EXPECT_FALSE(copyFile(dir + "/existing", dir + "/nope/new"));
    EXPECT_EQ(readText(dir + "/existing"), "good data");
    EXPECT_THAT(listDirectory(dir, "*", false, true, true), UnorderedElementsAre("existing", "adir"));
}

TEST_F(CopyFileTest, WriteFailureLeavesNoPartialCopy) {
    writeText(dir + "/big", std::string(10000, 'x'));
    writeText(dir + "/existing", "good data");
    // A file-size limit makes the writes fail part-way, like a full disk.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // Less than the 10000 bytes to be written: copyFile gets four blocks of 1024 through and fails
    // on the fifth, while writeFileReplacing gets a short first write and fails on the next.
    limited.rlim_cur = 4096;
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
    // write returns an error instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The results are only stored here and checked after the limit is lifted, so that no failure
    // report is written under it.
    const bool copiedNew = copyFile(dir + "/big", dir + "/new");
    const bool copiedOver = copyFile(dir + "/big", dir + "/existing");
    const std::string big(10000, 'y');
    const bool wroteNew = writeFileReplacing(dir + "/written", big.data(), big.size());
    const bool wroteOver = writeFileReplacing(dir + "/existing", big.data(), big.size());
    // The limit and the handler belong to the whole process, so both are restored before later
    // tests run.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(copiedNew);
    EXPECT_FALSE(copiedOver);
    EXPECT_FALSE(wroteNew);
    EXPECT_FALSE(wroteOver);
    EXPECT_EQ(readText(dir + "/existing"), "good data");
    EXPECT_THAT(listDirectory(dir, "*", false, true, true), UnorderedElementsAre("big", "existing"));
}

TEST(WildcardMatch, Table) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // The less obvious rows are the escapes: "a**b" needs a real star, "a*?" a real question mark,
    // and "*?*" finds a question mark at any place. In "?*.txt" the star follows the question
    // mark, so both keep their wildcard meaning.
    const Case cases[] = {
        {"*", "", true},
        {"*", "anything.at.all", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "a?c", true},
        {"?", "*", true},
        {"*.png", "x.png", true},
        {"*.png", ".png", true},
        {"*.png", "x.pngx", false},
        {"*.png", "a.png.png", true},
        {"*.png", "x.PNG", false},
        {"a**b", "a*b", true},
        {"a**b", "axb", false},
        {"a*?", "a?", true},
        {"a*?", "ab", false},
        {"*?*", "what?", true},
        {"*?*", "?", true},
        {"*?*", "a?b", true},
        {"*?*", "abc", false},
        {"*?*", "", false},
        {"", "", true},
        {"", "a", false},
        {"abc", "abc", true},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"a*c*e", "abcde", true},
        {"a*c*e", "abcd", false},
        {"*b*", "abc", true},
        {"x*", "x", true},
        {"?*.txt", "a.txt", true},
        {"?*.txt", ".txt", false},
    };
    // The rows carry no names, so the message prints pattern and name to identify a failing one.
    for (const Case& c : cases)
        EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.matches) << "'" << c.pattern << "' vs '" << c.name << "'";
    // Null is refused before the pattern is looked at, so even "*" does not match it.
    EXPECT_FALSE(wildcardMatch(nullptr, "a"));
    EXPECT_FALSE(wildcardMatch("*", nullptr));
}

TEST(IntegerWriters, LeastSignificantByteFirst) {
    // Goes through unsigned char so that bytes above 127 compare as 128 to 255 and not as negative
    // numbers.
    const auto bytes = [](auto write) {
        std::ostringstream out(std::ios::binary);
        write(out);
        const std::string text = out.str();
        return std::vector<int>(reinterpret_cast<const unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(text.data()) + text.size());
    };
    using V = std::vector<int>;
    EXPECT_EQ(bytes([](std::ostream& s) { writeUint64(s, 1); }), (V{1, 0, 0, 0, 0, 0, 0, 0}));
    // Eight different bytes show the place of each one, including the order of the two 32-bit
    // halves.
    EXPECT_EQ(bytes([](std::ostream& s) { writeUint64(s, 0x0102030405060708ULL); }), (V{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(bytes([](std::ostream& s) { writeInt32(s, -1); }), (V{255, 255, 255, 255}));
    // -1 looks the same in either byte order; -2 differs only in its lowest byte and so shows that
    // this byte comes first.
    EXPECT_EQ(bytes([](std::ostream& s) { writeInt32(s, -2); }), (V{254, 255, 255, 255}));
    EXPECT_EQ(bytes([](std::ostream& s) { writeUint32(s, 0xA1B2C3D4u); }), (V{0xD4, 0xC3, 0xB2, 0xA1}));
}

} // namespace
