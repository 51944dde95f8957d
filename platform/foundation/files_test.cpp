/*
 * Exercises the file helpers against the real file system, with a temporary folder per test so
 * that nothing carries over. It covers where the search paths lead, that an atomic write leaves
 * either a complete file or none of its own leftovers, and how the file manager treats existing
 * and missing items. Failures are checked through the returned value and, in places, the Error
 * filled in beside it.
 */
#include "platform/foundation/files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "platform/testsupport/foundationtesting.h"

namespace platform {
namespace {

using testing::TemporaryDirectory;

std::vector<std::uint8_t> fileBytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(FilesTest, SearchPathsUnderTheXdgFoldersOrTheTestRoot) {
    // setenv may invalidate what getenv returned, so the values are copied into strings before the
    // first change. Afterwards the pointers serve only to tell whether a variable was set at all,
    // which decides between restoring and unsetting it.
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const char* savedCache = std::getenv("XDG_CACHE_HOME");
    const std::string data = savedData ? savedData : "", cache = savedCache ? savedCache : "";
    setenv("XDG_DATA_HOME", "/x/data", 1);
    // Not an absolute path, so the cache folder has to come from HOME.
    setenv("XDG_CACHE_HOME", "relative/is/ignored", 1);
    EXPECT_EQ(searchPathForDirectory(SearchPathDirectory::ApplicationSupport), "/x/data/lumora");
    EXPECT_EQ(searchPathForDirectory(SearchPathDirectory::Caches),
              std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + "/.cache/lumora");
    setFileSystemRootForTesting("/root/of/test");
    EXPECT_EQ(searchPathForDirectory(SearchPathDirectory::ApplicationSupport), "/root/of/test/data/lumora");
    EXPECT_EQ(searchPathForDirectory(SearchPathDirectory::Caches), "/root/of/test/cache/lumora");
    // The root is shared by the whole process; clearing it gives later tests the user's folders
    // again.
    setFileSystemRootForTesting("");
    savedData ? setenv("XDG_DATA_HOME", data.c_str(), 1) : unsetenv("XDG_DATA_HOME");
    savedCache ? setenv("XDG_CACHE_HOME", cache.c_str(), 1) : unsetenv("XDG_CACHE_HOME");
}

TEST(FilesTest, AtomicWriteReplacesWholeFilesOnly) {
    TemporaryDirectory folder;
    const std::string path = folder / "settings";
    ASSERT_TRUE(writeFileAtomically(path, fileBytesOf("first"), 0600));
    ASSERT_TRUE(writeFileAtomically(path, fileBytesOf("second, longer"), 0600));
    EXPECT_EQ(readFile(path), fileBytesOf("second, longer"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The second write replaced the file by a new one, so this checks that the mode was set on the
    // replacement too.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(FileManager::defaultManager().contentsOfDirectoryAtPath(folder.path()),
              std::vector<std::string>{"settings"}); // no temporary file left

    // What a killed writer leaves beside the file goes; other files stay.
    for (const char* name : {".settings.Ab12Cd", ".settings.long-name", ".other.Ab12Cd"})
        ASSERT_TRUE(writeFileAtomically(folder / name, fileBytesOf("partial"), 0600));
    // Only ".settings.Ab12Cd" goes: it has the prefix of the target and exactly six characters
    // after it. "long-name" has nine, and ".other." belongs to another file.
    removeLeftoverTemporaryFiles(path);
    EXPECT_EQ(FileManager::defaultManager().contentsOfDirectoryAtPath(folder.path()),
              (std::vector<std::string>{".other.Ab12Cd", ".settings.long-name", "settings"}));

    Error error;
    // The temporary file is created beside the target, so a missing folder already fails there.
    EXPECT_FALSE(writeFileAtomically(folder / "no/such/folder/file", fileBytesOf("x"), 0600, &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_FALSE(readFile(folder / "missing", &error));
    EXPECT_EQ(error.code, ENOENT);
}

TEST(FilesTest, FileManagerOperations) {
    TemporaryDirectory folder;
    auto& files = FileManager::defaultManager();
    ASSERT_TRUE(files.createDirectoryAtPath(folder / "a/b/c", true));
    // "x" does not exist, and without intermediate folders only the last part of the path is
    // created.
    EXPECT_FALSE(files.createDirectoryAtPath(folder / "x/y", false));
    bool isDirectory = false;
    EXPECT_TRUE(files.fileExistsAtPath(folder / "a/b", &isDirectory));
    EXPECT_TRUE(isDirectory);
    ASSERT_TRUE(writeFileAtomically(folder / "a/b/c/model", fileBytesOf("12345"), 0644));
    ASSERT_TRUE(writeFileAtomically(folder / "a/b/other", fileBytesOf("z"), 0644));

    auto attributes = files.attributesOfItemAtPath(folder / "a/b/c/model");
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->fileSize, 5u);
    EXPECT_FALSE(attributes->isDirectory);
    // Lists direct entries only: "model" inside "c" does not appear.
    EXPECT_EQ(files.contentsOfDirectoryAtPath(folder / "a/b"), (std::vector<std::string>{"c", "other"}));

    ASSERT_TRUE(files.copyItemAtPath(folder / "a", folder / "copy"));
    EXPECT_EQ(readFile(folder / "copy/b/c/model"), fileBytesOf("12345"));
    // Moves and copies never replace an existing item.
    EXPECT_FALSE(files.moveItemAtPath(folder / "a/b/other", folder / "copy/b/c/model"));
    // The target is an existing file here, and the read below shows that its five bytes survived
    // both attempts.
    EXPECT_FALSE(files.copyItemAtPath(folder / "a/b/other", folder / "copy/b/c/model"));
    EXPECT_EQ(readFile(folder / "copy/b/c/model"), fileBytesOf("12345"));
    // Moves a whole folder, so its file must turn up under the new name.
    ASSERT_TRUE(files.moveItemAtPath(folder / "a/b/c", folder / "moved"));
    EXPECT_FALSE(files.fileExistsAtPath(folder / "a/b/c"));
    EXPECT_TRUE(files.fileExistsAtPath(folder / "moved/model"));

    ASSERT_TRUE(files.removeItemAtPath(folder / "copy"));
    EXPECT_FALSE(files.fileExistsAtPath(folder / "copy"));
    Error error;
    // The copy was removed just above, so removing it again must fail instead of passing as
    // nothing to do.
    EXPECT_FALSE(files.removeItemAtPath(folder / "copy", &error));
    // An empty list alone could also mean an empty folder; the error is what tells the two apart.
    EXPECT_TRUE(files.contentsOfDirectoryAtPath(folder / "copy", &error).empty());
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
}

// Linux takes extended attributes of the user namespace only: other names fail, as the backup marking expects.
TEST(FilesTest, ExtendedAttributes) {
    TemporaryDirectory folder;
    auto& files = FileManager::defaultManager();
    ASSERT_TRUE(writeFileAtomically(folder / "db", fileBytesOf("x"), 0600));
    EXPECT_FALSE(files.setExtendedAttribute(folder / "db", "com.example.Backup", {1}));
    EXPECT_FALSE(files.setExtendedAttribute(folder / "missing", "user.lumora.test", {1}));
    // Some file systems refuse user attributes altogether. The refusals above hold there as well,
    // so only the remaining checks are skipped.
    if (!files.setExtendedAttribute(folder / "db", "user.lumora.test", {1}))
        GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
    unsigned char value = 0;
    // getxattr returns the size of the value, here the single byte written above.
    EXPECT_EQ(getxattr((folder / "db").c_str(), "user.lumora.test", &value, 1), 1);
    EXPECT_EQ(value, 1);
}

} // namespace
} // namespace platform
