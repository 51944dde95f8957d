/*
 * Exercises the store against real files in temporary folders. Values are written by one instance
 * and read by a second on the same path, so the checks cover what reached the disk and not just
 * memory. Further tests cover conversions between types, a damaged file, a write that fails and
 * later succeeds, and the shared instance. The last of these changes the file-system root for the
 * process and so sets it again before it ends.
 */
#include "platform/foundation/userdefaults.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/testsupport/foundationtesting.h"

namespace platform {
namespace {

using testing::TemporaryDirectory;

TEST(UserDefaultsTest, TypedValuesSurviveReopening) {
    TemporaryDirectory folder;
    const std::string path = folder / "defaults.json";
    // Zero bytes, bytes that are not valid UTF-8 and Base64's own padding character would show any
    // handling of the data as plain text.
    const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xfe, 0xff, '=', 0};
    {
        UserDefaults defaults(path);
        defaults.setBoolForKey(true, "hasViewedNimbo");
        // Far outside 32 bits, so narrowing anywhere on the way to the file and back would show.
        defaults.setIntegerForKey(-(std::int64_t(1) << 62), "cachedLinkVersion");
        defaults.setObjectForKey("c0ffee", "defaultchannelid");
        defaults.setObjectForKey({{"ch1", "https://share/1"}}, "channelShareURLs");
        defaults.setDataForKey(bytes, "accessToken");
        // A quarter is exact in binary, so the value can be compared for equality after the round
        // trip.
        defaults.setDateForKey(1.5e9 + 0.25, "lastNewNimboCheckDate");
        defaults.setObjectForKey("gone", "lastsplash");
        // Null removes the key set just above, so the reopened store must not find it.
        defaults.setObjectForKey(nullptr, "lastsplash");
        // The destructor would write too, but without reporting; the explicit call stops the test
        // here if the file cannot be written.
        ASSERT_TRUE(defaults.synchronize());
    }
    EXPECT_EQ(testing::permissionsOf(path), 0600u);
    UserDefaults reopened(path);
    EXPECT_TRUE(reopened.boolForKey("hasViewedNimbo"));
    EXPECT_EQ(reopened.integerForKey("cachedLinkVersion"), -(std::int64_t(1) << 62));
    EXPECT_EQ(reopened.stringForKey("defaultchannelid"), "c0ffee");
    EXPECT_EQ(reopened.objectForKey("channelShareURLs")["ch1"], "https://share/1");
    EXPECT_EQ(reopened.dataForKey("accessToken"), bytes);
    EXPECT_EQ(reopened.dateForKey("lastNewNimboCheckDate"), 1.5e9 + 0.25);
    EXPECT_TRUE(reopened.objectForKey("lastsplash").is_null());
    // A plain string must not pass for data, nor a "$data" object for a date.
    EXPECT_FALSE(reopened.dataForKey("defaultchannelid"));
    EXPECT_FALSE(reopened.dateForKey("accessToken"));
}

TEST(UserDefaultsTest, ConversionsOfStoredValues) {
    TemporaryDirectory folder;
    UserDefaults defaults(folder / "defaults.json");
    struct Case {
        nlohmann::json stored;
        bool asBool;
        std::int64_t asInteger;
        std::optional<std::string> asString;
    };
    // Some rows differ by getter: "YES" is true but 0 as an integer, since the words are known to
    // boolForKey() alone, and 1e300 is nonzero yet too large for an integer, so it reads as true
    // and 0.
    const std::vector<Case> cases = {
        {nullptr, false, 0, std::nullopt},
        {true, true, 1, std::nullopt},
        {0, false, 0, "0"},
        {7, true, 7, "7"},
        {2.9, true, 2, "2.9"},
        {"YES", true, 0, "YES"},
        {"42", true, 42, "42"},
        {"no", false, 0, "no"},
        {"", false, 0, ""},
        {nlohmann::json::array(), false, 0, std::nullopt},
        {1e300, true, 0, "1e+300"},
    };
    for (const auto& c : cases) {
        // The same key serves each row, so a stored value replaces the one before it.
        defaults.setObjectForKey(c.stored, "key");
        EXPECT_EQ(defaults.boolForKey("key"), c.asBool) << c.stored;
        EXPECT_EQ(defaults.integerForKey("key"), c.asInteger) << c.stored;
        EXPECT_EQ(defaults.stringForKey("key"), c.asString) << c.stored;
    }
}

// A damaged file is kept aside rather than overwritten, and the defaults start empty.
TEST(UserDefaultsTest, UnreadableFileIsKeptAside) {
    TemporaryDirectory folder;
    const std::string path = folder / "defaults.json";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // constructor reads it.
    std::ofstream(path) << "{\"half\": ";
    UserDefaults defaults(path);
    EXPECT_TRUE(defaults.objectForKey("half").is_null());
    defaults.setBoolForKey(true, "debug");
    // Writes a new file at the original path, which would replace the damaged text had the
    // constructor not renamed it.
    ASSERT_TRUE(defaults.synchronize());
    std::ifstream aside(path + ".unreadable");
    std::string kept((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "{\"half\": ");
}

TEST(UserDefaultsTest, FailedWriteIsReportedAndKeepsTheChange) {
    TemporaryDirectory folder;
    // The constructor does not create parent folders: it finds no file and starts empty, and the
    // write below then fails.
    UserDefaults defaults(folder / "missing-folder/defaults.json");
    defaults.setBoolForKey(true, "debug");
    Error error;
    EXPECT_FALSE(defaults.synchronize(&error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_TRUE(defaults.boolForKey("debug"));
    std::filesystem::create_directory(folder / "missing-folder");
    EXPECT_TRUE(defaults.synchronize()); // still pending, written once possible
    // A new instance reads the file, which shows that the second attempt reached the disk.
    EXPECT_TRUE(UserDefaults(folder / "missing-folder/defaults.json").boolForKey("debug"));
}

TEST(UserDefaultsTest, StandardDefaultsFollowTheTestRoot) {
    TemporaryDirectory root;
    setFileSystemRootForTesting(root.path());
    auto defaults = UserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults->path(), root / "data/lumora/defaults.json");
    defaults->setObjectForKey("uuid-1", "localUserUUID");
    EXPECT_TRUE(defaults->synchronize());
    // With the root unchanged the path is the same, so the same shared instance must come back.
    EXPECT_EQ(UserDefaults::standardUserDefaults(), defaults);
    setFileSystemRootForTesting("");
    EXPECT_EQ(UserDefaults(root / "data/lumora/defaults.json").stringForKey("localUserUUID"), "uuid-1");
}

} // namespace
} // namespace platform
