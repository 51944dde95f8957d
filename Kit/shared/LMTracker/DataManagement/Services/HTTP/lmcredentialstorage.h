#pragma once
// The credentials of the content service for the process and across launches: the kit's client identifier (user
// defaults) and password (memory only, given again at every launch), the user's access token (memory and the
// keychain) and refresh token (the keychain), and the service's base URLs (user defaults).
#include <map>
#include <optional>
#include <string>

using LMServiceURLs = std::map<std::string, std::string>;

class LMCredentialStorage {
public:
    LMCredentialStorage() = delete;

    static constexpr const char* kClientIDKey = "LKClientID";
    static constexpr const char* kServiceURLsKey = "LKServiceURLsKey";

    static std::optional<std::string> clientID();
    static void setClientID(const std::optional<std::string>& clientID);
    static std::optional<std::string> clientPassword();
    static void setClientPassword(const std::optional<std::string>& password);
    static void setClientIDPassword(const std::optional<std::string>& clientID,
                                    const std::optional<std::string>& password);
    static bool hasClientCredentials();

    static std::optional<std::string> accessToken();
    static void setAccessToken(const std::optional<std::string>& token);
    static std::optional<std::string> refreshToken();
    static void setRefreshToken(const std::optional<std::string>& token);
    static std::optional<LMServiceURLs> serviceURLs();
    static void setServiceURLs(const std::optional<LMServiceURLs>& urls);
    static void setAccessTokenRefreshTokenServiceURLs(const std::optional<std::string>& accessToken,
                                                      const std::optional<std::string>& refreshToken,
                                                      const std::optional<LMServiceURLs>& urls);

    static void invalidateUserCredentials();
    static void invalidateRefreshToken();
    static void invalidateClientCredentials();

    // Drops what this process holds in memory (the access token and the client password), as a new launch would.
    static void forgetProcessStateForTesting();
};
