/*
 * Runs the keychain against real files in temporary folders and looks at the bytes and permissions
 * on disk as well as at the returned values. Two tests prepare files the keychain must turn down
 * and check that they stay unchanged. The last one forks a child that saves defaults and keychain
 * in rounds, kills it, and reopens both files in the parent. There a pipe carries the number of
 * each finished round, which is what the values found are measured against.
 */
#include "platform/foundation/keychain.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/foundation/userdefaults.h"

namespace platform {
namespace {

using testing::TemporaryDirectory;

// A file that cannot be read gives the same empty string as an empty one.
std::string contentsOf(const std::string& path) {
    auto bytes = readFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(KeychainTest, StoresUpdatesAndDeletesByServiceAndAccount) {
    TemporaryDirectory folder;
    // The inner folder does not exist yet, so the first store has to create it; its mode is
    // checked at the end.
    Keychain keychain(folder / "keychain/keychain.json");
    // The length of 5 is needed because the text holds a zero byte: without it the string would
    // end after "p". The last two bytes are not valid UTF-8, so this value also tests the
    // encoding.
    const std::string binary("p\0w\xff\xfe", 5);
    EXPECT_FALSE(keychain.passwordForServiceAccount("Lumora", "uuid-1")); // no file yet
    ASSERT_TRUE(keychain.setPasswordForServiceAccount("first", "Lumora", "uuid-1"));
    ASSERT_TRUE(keychain.setPasswordForServiceAccount(binary, "Lumora", "uuid-2"));
    ASSERT_TRUE(keychain.setPasswordForServiceAccount("other service", "Other", "uuid-1"));
    ASSERT_TRUE(keychain.setPasswordForServiceAccount("pässwörd", "Lumora", "uuid-1")); // an update

    // A second object on the same path can know the values only from the file.
    Keychain reopened(keychain.path());
    EXPECT_EQ(reopened.passwordForServiceAccount("Lumora", "uuid-1"), "pässwörd");
    EXPECT_EQ(reopened.passwordForServiceAccount("Lumora", "uuid-2"), binary);
    EXPECT_EQ(reopened.passwordForServiceAccount("Other", "uuid-1"), "other service");
    EXPECT_FALSE(reopened.passwordForServiceAccount("Lumora", "uuid-3"));

    EXPECT_TRUE(reopened.deletePasswordForServiceAccount("Lumora", "uuid-1"));
    EXPECT_TRUE(reopened.deletePasswordForServiceAccount("Lumora", "uuid-1")); // already gone
    // The first object sees a deletion made through the second one, which would fail if it kept
    // passwords in memory.
    EXPECT_FALSE(keychain.passwordForServiceAccount("Lumora", "uuid-1"));
    EXPECT_EQ(keychain.passwordForServiceAccount("Other", "uuid-1"), "other service");

    // Readable by the user alone, in a folder only the user can enter; no secret in clear text.
    EXPECT_EQ(testing::permissionsOf(keychain.path()), 0600u);
    EXPECT_EQ(testing::permissionsOf(folder / "keychain"), 0700u);
    // Service and account names do stand in the file as plain text, so the search is for a
    // password.
    EXPECT_EQ(contentsOf(keychain.path()).find("other service"), std::string::npos);
}

// A keychain file that others can read, or that is not a plain file of the user, is neither read nor written.
TEST(KeychainTest, FileReadableByOthersIsRefused) {
    // Every mode here sets at least one group or other bit, for reading, writing or both.
    for (mode_t mode : {0644, 0640, 0604, 0660, 0606}) {
        SCOPED_TRACE(mode);
        TemporaryDirectory folder;
        Keychain keychain(folder / "keychain.json");
        ASSERT_TRUE(keychain.setPasswordForServiceAccount("secret", "Lumora", "uuid-1"));
        ASSERT_EQ(chmod(keychain.path().c_str(), mode), 0);
        const std::string before = contentsOf(keychain.path());

        Error error;
        EXPECT_FALSE(keychain.passwordForServiceAccount("Lumora", "uuid-1", &error));
        // An error code has meaning only within its domain, so both are compared.
        EXPECT_EQ(error.domain, kKeychainErrorDomain);
        EXPECT_EQ(error.code, kKeychainRefused);
        EXPECT_FALSE(keychain.setPasswordForServiceAccount("new", "Lumora", "uuid-1"));
        EXPECT_FALSE(keychain.deletePasswordForServiceAccount("Lumora", "uuid-1"));
        // The mode is checked along with the bytes because a rewrite would have put it back to
        // 0600.
        EXPECT_EQ(contentsOf(keychain.path()), before);
        EXPECT_EQ(testing::permissionsOf(keychain.path()), mode);
    }

    TemporaryDirectory folder;
    Keychain real(folder / "real.json");
    ASSERT_TRUE(real.setPasswordForServiceAccount("secret", "Lumora", "uuid-1"));
    // The link's target is a valid keychain with mode 0600, so the link itself is the only ground
    // for refusal.
    ASSERT_EQ(symlink(real.path().c_str(), (folder / "link.json").c_str()), 0);
    Error error;
    EXPECT_FALSE(Keychain(folder / "link.json").passwordForServiceAccount("Lumora", "uuid-1", &error));
    EXPECT_EQ(error.code, kKeychainRefused);
}

TEST(KeychainTest, DamagedFileIsLeftAlone) {
    TemporaryDirectory folder;
    const std::string path = folder / "keychain.json";
    std::ofstream(path) << "{\"items\": [";
    // Without this the file would have the mode the umask leaves, and could be refused for its
    // permissions before its text is parsed.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    Keychain keychain(path);
    Error error;
    EXPECT_FALSE(keychain.setPasswordForServiceAccount("secret", "Lumora", "uuid-1", &error));
    EXPECT_EQ(error.code, kKeychainDamaged);
    EXPECT_EQ(contentsOf(path), "{\"items\": [");
}

// A process killed while it writes the defaults and the keychain leaves both files readable, each holding the
// value of the last write that finished or of the one under way.
TEST(KeychainTest, KillDuringWritesLeavesOldOrNewValues) {
    // In memory where there is such a folder: a kill tests the replacement, not the disk's sync speed.
    std::error_code ignored;
    TemporaryDirectory folder(
        std::filesystem::is_directory("/dev/shm", ignored) && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
    const std::string defaultsPath = folder / "defaults.json";
    const std::string keychainPath = folder / "keychain/keychain.json";
    // More rounds than the largest kill point, 900, so that the child still has writes ahead of it
    // when the parent has counted that far.
    constexpr int kWrites = 1000;
    for (int killAfter : {1, 97, 450, 900}) {
        SCOPED_TRACE(killAfter);
        // Each pass starts without files, so values left by the pass before cannot satisfy the
        // checks.
        std::filesystem::remove_all(folder / "keychain");
        std::filesystem::remove(defaultsPath);
        int progress[2];
        ASSERT_EQ(pipe(progress), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit on both paths. A normal return would run the destructor
        // of the temporary folder and the rest of the test program in the child too.
        if (child == 0) {
            close(progress[0]);
            UserDefaults defaults(defaultsPath);
            Keychain keychain(keychainPath);
            for (int i = 1; i <= kWrites; ++i) {
                defaults.setIntegerForKey(i, "nimboSyncNumber");
                defaults.setObjectForKey("stamp-" + std::to_string(i), "lastsplash");
                const bool written = defaults.synchronize() && keychain.setPasswordForServiceAccount(
                                                                   "token-" + std::to_string(i), "Lumora", "uuid-1");
                // The number is sent after both saves succeeded, so each number the parent reads
                // stands for a finished round.
                if (!written || write(progress[1], &i, sizeof i) != sizeof i)
                    _exit(1);
            }
            _exit(0);
        }
        // The parent has to close its copy of the write end, or the draining loop below would wait
        // forever for the end of the pipe.
        close(progress[1]);
        int done = 0, value = 0;
        while (done < killAfter && read(progress[0], &value, sizeof value) == sizeof value)
            done = value;
        // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up a write.
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // Writes reported after done was read may also have finished.
        while (read(progress[0], &value, sizeof value) == sizeof value)
            done = value;
        close(progress[0]);
        // Fails when the child stopped by itself before reaching the kill point, for instance
        // because a save failed.
        ASSERT_GE(done, killAfter);

        UserDefaults defaults(defaultsPath);
        const auto number = defaults.integerForKey("nimboSyncNumber");
        // The kill can fall after a round's defaults were saved but before its number was sent.
        // With 97 as the last number read, the defaults may hold 97 or 98.
        EXPECT_TRUE(number == done || number == done + 1) << number << " after " << done;
        // Both keys were set before one synchronize, so they must come from the same round.
        EXPECT_EQ(defaults.stringForKey("lastsplash"), "stamp-" + std::to_string(number));
        EXPECT_FALSE(std::filesystem::exists(defaultsPath + ".unreadable"));

        Error error;
        // Continuing with 97 as the last number: defaults at 97 require token 97, while defaults
        // at 98 allow token 97 or 98.
        const auto token = Keychain(keychainPath).passwordForServiceAccount("Lumora", "uuid-1", &error);
        ASSERT_TRUE(token) << error.localizedDescription();
        // Each round writes the defaults first, then the keychain.
        if (number == done)
            EXPECT_EQ(*token, "token-" + std::to_string(done));
        else
            EXPECT_TRUE(*token == "token-" + std::to_string(done) || *token == "token-" + std::to_string(done + 1))
                << *token << " after " << done;
        EXPECT_EQ(testing::permissionsOf(defaultsPath), 0600u);
        EXPECT_EQ(testing::permissionsOf(keychainPath), 0600u);
        // Reopening cleared what a write cut short left beside the files.
        EXPECT_EQ(FileManager::defaultManager().contentsOfDirectoryAtPath(folder.path()),
                  (std::vector<std::string>{"defaults.json", "keychain"}));
        EXPECT_EQ(FileManager::defaultManager().contentsOfDirectoryAtPath(folder / "keychain"),
                  std::vector<std::string>{"keychain.json"});
    }
}

} // namespace
} // namespace platform
