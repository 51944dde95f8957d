/*
 * Checks LKUser against the keychain and user defaults, looking at the stores directly as well as
 * through the object. The fixture resets the process-wide legacy flag before each test, so that
 * the tests do not depend on their order. The cases cover JSON input, passwords that come before
 * their id, the legacy move, public ids and the name and address rules.
 */
#include "Kit/shared/LMTracker/Models/lkuser.h"

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/Models/lmkeychain.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/userdefaults.h"

namespace {

class LKUserTest : public ::testing::Test {
protected:
    // The flag outlives a test: a password() lookup in one test would otherwise switch off the
    // legacy move in the next.
    void SetUp() override { LKUser::resetLegacyPasswordMoveForTesting(); }
    // Asks the keychain past LKUser, so a password that is merely in memory cannot satisfy a
    // check.
    static std::optional<std::string> stored(const std::string& uuid) {
        return LMKeychain::passwordForServiceAccount(LMSettings::kPasswordService, uuid);
    }
    // A fixture member is built before SetUp() runs, and the running test's name is already
    // available then.
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(LKUserTest, JsonGivesTypeAndKeychainFollowsThePassword) {
    struct Case {
        const char* json;
        LKUserLocalType type;
    };
    const Case cases[] = {
        {R"({"id":"u1","username":"ann","guest":true})", kLKUserGuest},
        {R"({"id":"u1","username":"ann","guest":false})", kLKUserRegistered},
        {R"({"id":"u1","username":"ann"})", kLKUserRegistered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto user = LKUser::userWithJSONDictionary(nlohmann::json::parse(c.json));
        ASSERT_TRUE(user);
        EXPECT_EQ(user->localType(), c.type);
        EXPECT_EQ(user->guest(), c.type == kLKUserGuest);
    }
    EXPECT_FALSE(LKUser::userWithJSONDictionary(nlohmann::json::array()));
    auto withPassword = LKUser::userWithJSONDictionary(nlohmann::json::parse(R"({"id":"u9","password":"s3cret"})"));
    // Constructing the object is enough to store the password; no setter is called here.
    EXPECT_EQ(stored("u9"), "s3cret");
    // An object without a password removes the stored one.
    LKUser::userWithJSONDictionary(nlohmann::json::parse(R"({"id":"u9","username":"x"})"));
    EXPECT_FALSE(stored("u9"));
}

TEST_F(LKUserTest, PasswordWithoutIdReachesTheKeychainWhenTheIdArrives) {
    LKUser user;
    user.setPassword("early");
    // Without an id there is no account to store under, so "early" is in memory only.
    EXPECT_FALSE(stored("late-id"));
    user.setUuid("late-id");
    EXPECT_EQ(stored("late-id"), "early");
    // A second object starts with an empty memory copy, so its password can only come from the
    // keychain.
    LKUser reader("late-id", "name");
    EXPECT_EQ(reader.password(), "early");
    // With an id present, the empty password deletes the entry.
    user.setPassword("");
    EXPECT_FALSE(stored("late-id"));
}

TEST_F(LKUserTest, LegacyPasswordMovesOnFirstReadAndLeavesTheDefaults) {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    defaults->setObjectForKey("from-defaults", LMSettings::passwordKeyForUuid("old"));
    defaults->synchronize();
    LKUser user("old", "name");
    EXPECT_EQ(user.password(), "from-defaults");
    EXPECT_EQ(stored("old"), "from-defaults");
    // The key is spelled out here, which also pins the format that passwordKeyForUuid() gives for
    // "old".
    EXPECT_TRUE(platform::UserDefaults::standardUserDefaults()->objectForKey("password-old").is_null());
    // Searches the raw file, so a password still on disk is noticed even when the defaults object
    // no longer returns it.
    EXPECT_EQ(lmtest::TestRoot::read(m_root.defaultsFile()).find("from-defaults"), std::string::npos);
    EXPECT_EQ(user.description().find("from-defaults"), std::string::npos);
}

TEST_F(LKUserTest, NamesPublicIdAndEquality) {
    LKUser user("user-1", "ann");
    user.setDisplayName("Someone Else");
    EXPECT_EQ(user.displayName(), "ann");
    // The fixed digest pins the salt, its place before the id and the lower-case form; a change to
    // one of them breaks this line.
    EXPECT_EQ(user.publicId(), "7295398aa80dffbf8c78f11c3bfdb95a2af29992");
    user.setUuid("user-2");
    EXPECT_NE(user.publicId(), "7295398aa80dffbf8c78f11c3bfdb95a2af29992");
    EXPECT_EQ(user.publicId().size(), 40u);
    EXPECT_EQ(LKUser().publicId(), "");
    EXPECT_TRUE(LKUser("a", "x").isEqual(LKUser("a", "y")));
    // Two users without ids are not equal, although their uuids compare the same.
    EXPECT_FALSE(LKUser().isEqual(LKUser()));
    auto sanitized = LKUser::sanitizedUserWithUser(std::make_shared<LKUser>(user));
    // The source has the id "user-2" by now, and the copy must drop it.
    EXPECT_EQ(sanitized->uuid(), "");
    EXPECT_EQ(sanitized->userName(), "ann");
}

TEST_F(LKUserTest, UserNameAndEmailRules) {
    struct NameCase {
        const char* name;
        bool banned;
    };
    // The fourth name starts with a two-byte UTF-8 letter, so it is banned although it is a
    // letter. The empty name passes, since it holds no banned character.
    const NameCase names[] = {{"Ann.Lee-99_x", false}, {"ann lee", true}, {"ann@x", true}, {"\xc3\xa4nn", true},
                              {"", false}};
    for (const auto& c : names)
        EXPECT_EQ(LKUser::containsBannedUsernameCharacters(c.name), c.banned) << c.name;
    struct MailCase {
        const char* address;
        bool valid;
    };
    // The invalid addresses each break one rule: a single domain label, a leading dot, a hyphen at
    // either end of a label, a space, a second @, and no text.
    const MailCase mails[] = {
        {"ann@example.com", true},   {"ann.b.c@mail.example.co.uk", true}, {"ann@example", false},
        {".ann@example.com", false}, {"ann@-example.com", false},          {"ann@example-.com", false},
        {"an n@example.com", false}, {"ann@b@example.com", false},         {"", false},
    };
    for (const auto& c : mails)
        EXPECT_EQ(LKUser::isValidEmailAddress(c.address), c.valid) << c.address;
}

} // namespace
