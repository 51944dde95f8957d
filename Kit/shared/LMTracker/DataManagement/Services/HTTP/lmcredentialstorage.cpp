/*
 * Keeps the credentials behind static functions and splits them between process memory, the user
 * defaults and LMSettings. The client password lives in one global, and the access token in
 * another that works as a cache over LMSettings; each global has its own mutex. The client id, the
 * refresh token and the service URLs are passed straight to their store on each call. The combined
 * setters and the invalidate functions run the single setters one after another, so a reader on
 * another thread can see a group half changed. An empty optional is how a value is cleared.
 */
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmcredentialstorage.h"

#include <mutex>

#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "platform/foundation/userdefaults.h"

namespace {

// Neither mutex is recursive: code that holds one must not call a getter or setter that takes the
// same one.
std::mutex g_clientPasswordLock; // "LMClientPasswordLock"
std::optional<std::string> g_clientPassword;
std::mutex g_accessTokenLock; // "LKAccessTokenLock"
std::optional<std::string> g_accessToken;

} // namespace

std::optional<std::string> LMCredentialStorage::clientID() {
    return platform::UserDefaults::standardUserDefaults()->stringForKey(kClientIDKey);
}

void LMCredentialStorage::setClientID(const std::optional<std::string>& clientID) {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    // An empty optional removes the key, so that clientID() finds nothing rather than an empty
    // text.
    if (clientID)
        defaults->setObjectForKey(*clientID, kClientIDKey);
    else
        defaults->removeObjectForKey(kClientIDKey);
    defaults->synchronize();
}

std::optional<std::string> LMCredentialStorage::clientPassword() {
    std::lock_guard<std::mutex> lock(g_clientPasswordLock);
    return g_clientPassword;
}

void LMCredentialStorage::setClientPassword(const std::optional<std::string>& password) {
    std::lock_guard<std::mutex> lock(g_clientPasswordLock);
    g_clientPassword = password;
}

void LMCredentialStorage::setClientIDPassword(const std::optional<std::string>& clientID,
                                              const std::optional<std::string>& password) {
    setClientID(clientID);
    setClientPassword(password);
}

bool LMCredentialStorage::hasClientCredentials() {
    return clientID().has_value() && clientPassword().has_value();
}

std::optional<std::string> LMCredentialStorage::accessToken() {
    std::lock_guard<std::mutex> lock(g_accessTokenLock);
    // Filled on first use. A missing token is not remembered as missing: while the global is
    // empty, each call asks LMSettings again.
    if (!g_accessToken)
        g_accessToken = LMSettings::accessToken();
    return g_accessToken;
}

void LMCredentialStorage::setAccessToken(const std::optional<std::string>& token) {
    // The lock spans both writes, so accessToken() cannot reload the old stored token between
    // them.
    std::lock_guard<std::mutex> lock(g_accessTokenLock);
    g_accessToken = token;
    LMSettings::setAccessToken(token);
}

std::optional<std::string> LMCredentialStorage::refreshToken() {
    return LMSettings::refreshToken();
}

void LMCredentialStorage::setRefreshToken(const std::optional<std::string>& token) {
    LMSettings::setRefreshToken(token);
}

std::optional<LMServiceURLs> LMCredentialStorage::serviceURLs() {
    auto value = platform::UserDefaults::standardUserDefaults()->objectForKey(kServiceURLsKey);
    if (!value.is_object())
        return std::nullopt;
    LMServiceURLs urls;
    // Entries that are not text are skipped, not refused: {"a": "x", "b": 1} gives only "a".
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it->is_string())
            urls[it.key()] = it->get<std::string>();
    return urls;
}

void LMCredentialStorage::setServiceURLs(const std::optional<LMServiceURLs>& urls) {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    if (urls)
        defaults->setObjectForKey(nlohmann::json(*urls), kServiceURLsKey);
    else
        defaults->removeObjectForKey(kServiceURLsKey);
    defaults->synchronize();
}

void LMCredentialStorage::setAccessTokenRefreshTokenServiceURLs(const std::optional<std::string>& accessToken,
                                                                const std::optional<std::string>& refreshToken,
                                                                const std::optional<LMServiceURLs>& urls) {
    setAccessToken(accessToken);
    setRefreshToken(refreshToken);
    setServiceURLs(urls);
}

void LMCredentialStorage::invalidateUserCredentials() {
    setAccessTokenRefreshTokenServiceURLs(std::nullopt, std::nullopt, std::nullopt);
}

void LMCredentialStorage::invalidateRefreshToken() {
    setRefreshToken(std::nullopt);
}

void LMCredentialStorage::invalidateClientCredentials() {
    setClientIDPassword(std::nullopt, std::nullopt);
}

void LMCredentialStorage::forgetProcessStateForTesting() {
    {
        // The inner scope releases this lock before the next is taken, so the two are never held
        // together and no lock order arises.
        std::lock_guard<std::mutex> lock(g_accessTokenLock);
        g_accessToken.reset();
    }
    std::lock_guard<std::mutex> lock(g_clientPasswordLock);
    g_clientPassword.reset();
}
