/*
 * Checks the settings store through its public setters and getters, and then looks behind them at
 * the keychain and at the defaults file itself. Secrets must come back unchanged through the
 * getters, lie masked in the keychain and leave no trace in the file, while flags, share URLs and
 * numbers are ordinary settings. Two tests plant entries under older keys first, to see how these
 * are ignored, cleared or moved when the newer calls run.
 */
#include "Kit/shared/LMTracker/Models/lmsettings.h"

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/Models/lmkeychain.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/userdefaults.h"

namespace {

// GoogleTest builds a new fixture for each test, so m_root is made anew, under the running test's
// name, before the body touches any setting.
class LMSettingsTest : public ::testing::Test {
protected:
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(LMSettingsTest, MaskedSecretsRoundTripThroughTheKeychainOnly) {
    // The cases cover plain ASCII, UTF-8 text with multi-byte characters, an empty secret, one of
    // 300 characters, and quotes with a semicolon, which would show up missing escaping on the way
    // to the store.
    const std::string cases[] = {"plain-token", "p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93", "", std::string(300, 'x'),
                                 "quote' \"and\" ; DROP"};
    for (const auto& secret : cases) {
        SCOPED_TRACE(secret);
        LMSettings::setAccessToken(secret);
        // The suffixes keep the three secrets different within one round, so a setter that wrote
        // into another one's slot would fail the comparisons below.
        LMSettings::setRefreshToken(secret + "-r");
        LMSettings::setSuperGuestPassword(secret + "-g");
        EXPECT_EQ(LMSettings::accessToken(), secret);
        EXPECT_EQ(LMSettings::refreshToken(), secret + "-r");
        EXPECT_EQ(LMSettings::localSuperGuestPassword(), secret + "-g");
        auto stored = LMKeychain::passwordForServiceAccount(LMSettings::kSecretsService, "accessToken");
        // This must hold for the empty secret too: an empty token is a stored value, not a missing
        // one.
        ASSERT_TRUE(stored);
        // An empty text has no bytes for the mask to change, so only the other cases can be
        // expected to differ from what is stored.
        if (!secret.empty()) {
            EXPECT_NE(*stored, secret);
        }
        // The file is searched for key names rather than values, so even a masked secret under its
        // own key would be found.
        std::string defaultsFile = lmtest::TestRoot::read(m_root.defaultsFile());
        EXPECT_EQ(defaultsFile.find("accessToken"), std::string::npos);
        EXPECT_EQ(defaultsFile.find("superGuest"), std::string::npos);
    }
    // Setting nullopt takes the token away, and the getter then returns no value, unlike after
    // setting "", which reads back as an empty string.
    LMSettings::setAccessToken(std::nullopt);
    EXPECT_FALSE(LMSettings::accessToken());
}

TEST_F(LMSettingsTest, MaskIsItsOwnInverseAndChangesEveryText) {
    LMBytes text(1000);
    // The cast keeps the low eight bits, so i = 37 gives 259 - 256 = 3. As 7 is odd, 256 steps in
    // a row go through every byte value once, and 1000 bytes put each value through the mask at
    // least three times.
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<std::uint8_t>(i * 7);
    auto masked = LMSettings::maskPassword(text);
    ASSERT_TRUE(masked);
    EXPECT_EQ(masked->size(), text.size());
    EXPECT_NE(*masked, text);
    // A second pass gives the text back, so the same function serves for masking and unmasking; a
    // missing input stays missing.
    EXPECT_EQ(LMSettings::maskPassword(masked), text);
    EXPECT_FALSE(LMSettings::maskPassword(std::nullopt));
}

TEST_F(LMSettingsTest, DefaultChannelIdAndItsLegacyKey) {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    defaults->setObjectForKey("archived", "defaultchannel");
    // The legacy archive cannot be read by this kit and counts as absent.
    EXPECT_FALSE(LMSettings::defaultChannelId());
    LMSettings::setDefaultChannelId("c-1");
    EXPECT_EQ(LMSettings::defaultChannelId(), "c-1");
    // Setting the new id also clears the legacy key, so the old entry cannot linger beside it.
    EXPECT_TRUE(defaults->objectForKey("defaultchannel").is_null());
    LMSettings::setDefaultChannelId(std::nullopt);
    EXPECT_FALSE(LMSettings::defaultChannelId());
    EXPECT_TRUE(defaults->objectForKey("defaultchannelid").is_null());
}

TEST_F(LMSettingsTest, FlagsShareURLsAndGlobalOptions) {
    EXPECT_FALSE(LMSettings::isNotFirstLaunch());
    LMSettings::setIsNotFirstLaunch(true);
    EXPECT_TRUE(LMSettings::isNotFirstLaunch());
    // The flag is stored under "isFirstLaunch" although true there means the first launch is over.
    // Reading that key as its name suggests would turn the meaning round.
    EXPECT_TRUE(platform::UserDefaults(m_root.defaultsFile()).boolForKey("isFirstLaunch"));
    LMSettings::setShareURLForChannel("https://a", "c1");
    LMSettings::setShareURLForChannel("https://b", "c2");
    EXPECT_EQ(LMSettings::shareURLForChannel("c1"), "https://a");
    EXPECT_EQ(LMSettings::shareURLForChannel("c2"), "https://b");
    EXPECT_EQ(LMSettings::cachedLinkVersion(), 0);
    LMSettings::setNimboSyncNumber(3);
    EXPECT_EQ(LMSettings::nimboSyncNumber(), 3);

    LMGlobalOptions fresh;
    EXPECT_TRUE(fresh.onlyGuestAccounts());
    EXPECT_FALSE(fresh.serverSideMatchingEnabled());
    EXPECT_FALSE(fresh.useMainBundle());
    EXPECT_FALSE(fresh.shouldUnpackResources());
    EXPECT_FALSE(fresh.shouldSetCPUPriority());
    EXPECT_EQ(fresh.cpuPriority(), 1.0);
    EXPECT_FALSE(fresh.resourcesData());
    EXPECT_EQ(&LMGlobalOptions::sharedOptions(), &LMGlobalOptions::sharedOptions());
}

TEST_F(LMSettingsTest, LegacySecretsInTheDefaultsMoveToTheKeychain) {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    // The older entries come in two forms: the token and the guest password are masked bytes,
    // while the "password-" entries are plain strings with the user's id after the dash.
    auto masked = LMSettings::maskPassword(LMBytes{'o', 'l', 'd', '-', 't', 'o', 'k'});
    defaults->setDataForKey(*masked, "accessToken");
    defaults->setDataForKey(*LMSettings::maskPassword(LMBytes{'g', 'u', 'e', 's', 't'}), "superGuest");
    defaults->setObjectForKey("legacy-password", "password-u1");
    defaults->setObjectForKey("local-password", "password-u2");
    // u2 is missing from the list handed to the move below, so its password can only be found
    // through this entry.
    defaults->setObjectForKey("u2", "localUserUUID");
    // A password already in the keychain wins over the legacy one.
    LMKeychain::setPasswordForServiceAccount("newer", LMSettings::kPasswordService, "u3");
    defaults->setObjectForKey("older", "password-u3");
    // The old entries are written out before the move, so that their absence from the file
    // afterwards shows they were removed.
    ASSERT_TRUE(defaults->synchronize());

    LMSettings::moveLegacySecretsToKeychainForUuids({"u1", "u3"});

    EXPECT_EQ(LMSettings::accessToken(), "old-tok");
    EXPECT_EQ(LMSettings::localSuperGuestPassword(), "guest");
    EXPECT_EQ(LMKeychain::passwordForServiceAccount(LMSettings::kPasswordService, "u1"), "legacy-password");
    EXPECT_EQ(LMKeychain::passwordForServiceAccount(LMSettings::kPasswordService, "u2"), "local-password");
    EXPECT_EQ(LMKeychain::passwordForServiceAccount(LMSettings::kPasswordService, "u3"), "newer");
    std::string file = lmtest::TestRoot::read(m_root.defaultsFile());
    // "password-" covers the key of every user at once, u3 included: its older password is dropped
    // from the file even though it was not taken over.
    for (const char* gone : {"accessToken", "superGuest", "password-", "legacy-password", "local-password", "older",
                             "old-tok"})
        EXPECT_EQ(file.find(gone), std::string::npos) << gone;
    // The local user's id is no secret and has to survive the move.
    EXPECT_NE(file.find("localUserUUID"), std::string::npos);
}

} // namespace
