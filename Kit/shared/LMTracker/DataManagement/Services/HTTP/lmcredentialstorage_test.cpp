// Credentials across launches: what comes back after a new launch, where each value lives, and that no secret
// reaches the user defaults.
#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmcredentialstorage.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"

namespace {

TEST(LMCredentialStorage, TokensAndURLsSurviveALaunchTheClientPasswordDoesNot) {
    lmtest::TestRoot root("credentials");
    // The globals outlive a single test in the same process, so whatever an earlier test left in
    // memory is dropped first.
    LMCredentialStorage::forgetProcessStateForTesting();
    LMCredentialStorage::setClientIDPassword("kit-id", "client secret");
    LMCredentialStorage::setAccessTokenRefreshTokenServiceURLs("access-1", "refresh-1",
                                                               LMServiceURLs{{"phone", "https://phone.lumora.test"}});
    EXPECT_TRUE(LMCredentialStorage::hasClientCredentials());

    LMCredentialStorage::forgetProcessStateForTesting(); // a new launch
    EXPECT_EQ(LMCredentialStorage::accessToken(), "access-1");
    EXPECT_EQ(LMCredentialStorage::refreshToken(), "refresh-1");
    EXPECT_EQ(LMCredentialStorage::serviceURLs()->at("phone"), "https://phone.lumora.test");
    EXPECT_EQ(LMCredentialStorage::clientID(), "kit-id");
    EXPECT_FALSE(LMCredentialStorage::clientPassword());
    // The client id is still stored here, so the missing password alone makes this false.
    EXPECT_FALSE(LMCredentialStorage::hasClientCredentials());

    const std::string defaults = lmtest::TestRoot::read(root.defaultsFile());
    for (const char* secret : {"access-1", "refresh-1", "client secret"})
        EXPECT_EQ(defaults.find(secret), std::string::npos) << secret;
    // Shows that the file read is the one the storage writes; with an empty file the searches for
    // secrets above would pass without proving anything.
    EXPECT_NE(defaults.find("LKClientID"), std::string::npos);

    LMCredentialStorage::invalidateRefreshToken();
    EXPECT_FALSE(LMCredentialStorage::refreshToken());
    // Dropping the refresh token must leave the access token in place.
    EXPECT_EQ(LMCredentialStorage::accessToken(), "access-1");
    LMCredentialStorage::invalidateUserCredentials();
    // With the cached token gone, accessToken() has to ask LMSettings, so the next check covers
    // the stored copy and not just memory.
    LMCredentialStorage::forgetProcessStateForTesting();
    EXPECT_FALSE(LMCredentialStorage::accessToken());
    EXPECT_FALSE(LMCredentialStorage::serviceURLs());
    // The key itself must be gone, not merely hold an empty value.
    EXPECT_EQ(lmtest::TestRoot::read(root.defaultsFile()).find("LKServiceURLsKey"), std::string::npos);
    LMCredentialStorage::invalidateClientCredentials();
    EXPECT_FALSE(LMCredentialStorage::clientID());
}

} // namespace
