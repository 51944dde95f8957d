#pragma once
// The kit's persistent settings on the standard user defaults (every write is synchronised), and the process-wide
// options fixed once at start.
//
// Secrets never go into the defaults file: the masked values (the guest password and the service tokens) keep
// their accessors and their mask but are stored in the keychain, and passwords are kept there by user id. Values
// that older versions left in the defaults are moved into the keychain by moveLegacySecretsToKeychainForUuids.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using LMBytes = std::vector<std::uint8_t>;

class LMSettings {
public:
    LMSettings() = delete;

    // Keychain service of the settings' secrets (the account is the settings key) and of users' passwords (the
    // account is the user id).
    static const char* const kSecretsService; // "Lumora.settings"
    static const char* const kPasswordService; // "Lumora"

    static nlohmann::json objectForKey(const std::string& key);
    // Null removes the key.
    static void setObjectForKey(const nlohmann::json& value, const std::string& key);

    static bool debug();
    static void setDebug(bool value);
    static bool useUSProxy();
    static void setUseUSProxy(bool value);
    static bool clearCache();
    static void setClearCache(bool value);
    static nlohmann::json lastSplashId();
    static void setLastSplashId(const nlohmann::json& value);
    static nlohmann::json lastSplashAppVersion();
    static void setLastSplashAppVersion(const nlohmann::json& value);
    static std::optional<std::string> defaultChannelId();
    static void setDefaultChannelId(const std::optional<std::string>& channelId);
    static bool notifications();
    static void setNotifications(bool value);
    static bool disabledNotifications();
    static void setDisabledNotifications(bool value);
    static nlohmann::json lastSplashDuration();
    static void setLastSplashDuration(const nlohmann::json& value);
    static std::optional<double> lastSendUsageEventsTimestamp();
    static void setLastSendUsageEventsTimestamp(std::optional<double> date);
    static bool hasViewedNimbo();
    static void setHasViewedNimbo(bool value);
    static bool isNotFirstLaunch();
    static void setIsNotFirstLaunch(bool value);
    static bool hasCreatedNimbo();
    static void setHasCreatedNimbo(bool value);
    static bool hasClearedOldDefaultChannels();
    static void setHasClearedOldDefaultChannels(bool value);

    // The legacy plain-text password store of older versions: read, and cleared with nothing. A password given
    // here goes to the keychain instead of the defaults.
    static std::string passwordKeyForUuid(const std::string& uuid);
    static std::optional<std::string> passwordForUuid(const std::string& uuid);
    static void setPasswordForUuid(const std::optional<std::string>& password, const std::string& uuid);

    static nlohmann::json addWorldPath();
    static void setAddWorldPath(const nlohmann::json& value);
    static std::int64_t cachedLinkVersion();
    static void setCachedLinkVersion(std::int64_t value);
    static std::optional<double> lastNimboDownloadedDate();
    static void setLastNimboDownloadedDate(std::optional<double> date);
    static std::optional<double> lastNewNimboCheckDate();
    static void setLastNewNimboCheckDate(std::optional<double> date);
    static std::optional<std::string> localUserUUID();
    static void setLocalUserUUID(const std::optional<std::string>& value);
    static std::optional<std::string> localUsername();
    static void setLocalUsername(const std::optional<std::string>& value);
    static std::optional<std::string> localSuperGuestPassword();
    static void setSuperGuestPassword(const std::optional<std::string>& value);
    static std::optional<std::int64_t> localUserType();
    static void setLocalUserType(std::optional<std::int64_t> value);
    static std::optional<std::string> accessToken();
    static void setAccessToken(const std::optional<std::string>& value);
    static std::optional<std::string> refreshToken();
    static void setRefreshToken(const std::optional<std::string>& value);
    static std::optional<std::string> shareURLForChannel(const std::string& channelId);
    static void setShareURLForChannel(const std::optional<std::string>& url, const std::string& channelId);
    static nlohmann::json helpLocation();
    static void setHelpLocation(const nlohmann::json& value);
    static std::int64_t nimboSyncNumber();
    static void setNimboSyncNumber(std::int64_t value);

    // Masked secrets by settings key: the text's UTF-8 bytes masked, kept in the keychain.
    static std::optional<std::string> passwordForKey(const std::string& key);
    static void setPasswordForKey(const std::optional<std::string>& password, const std::string& key);
    // Each byte XORed with a mask byte that depends on its position alone; applying it twice gives the input.
    static std::optional<LMBytes> maskPassword(const std::optional<LMBytes>& data);

    // Moves what older versions kept in the defaults into the keychain: the masked values, and the plain
    // passwords of the given user ids (plus the stored local user's). A value already in the keychain wins; the
    // defaults entry is removed either way. Safe to repeat.
    static void moveLegacySecretsToKeychainForUuids(const std::vector<std::string>& uuids);
};

class LMGlobalOptions {
public:
    static LMGlobalOptions& sharedOptions();

    bool serverSideMatchingEnabled() const { return m_serverSideMatchingEnabled; }
    void setServerSideMatchingEnabled(bool value) { m_serverSideMatchingEnabled = value; }
    bool useMainBundle() const { return m_useMainBundle; }
    void setUseMainBundle(bool value) { m_useMainBundle = value; }
    bool shouldUnpackResources() const { return m_shouldUnpackResources; }
    void setShouldUnpackResources(bool value) { m_shouldUnpackResources = value; }
    bool shouldSetCPUPriority() const { return m_shouldSetCPUPriority; }
    void setShouldSetCPUPriority(bool value) { m_shouldSetCPUPriority = value; }
    double cpuPriority() const { return m_cpuPriority; }
    void setCpuPriority(double value) { m_cpuPriority = value; }
    bool onlyGuestAccounts() const { return m_onlyGuestAccounts; }
    void setOnlyGuestAccounts(bool value) { m_onlyGuestAccounts = value; }
    std::shared_ptr<const LMBytes> resourcesData() const;
    void setResourcesData(std::shared_ptr<const LMBytes> data);
    std::optional<std::string> resourcesMD5() const;
    void setResourcesMD5(std::optional<std::string> md5);

    LMGlobalOptions() = default; // a fresh set of class defaults (the shared one is made once)

private:
    bool m_serverSideMatchingEnabled = false;
    bool m_useMainBundle = false;
    bool m_shouldUnpackResources = false;
    bool m_shouldSetCPUPriority = false;
    std::atomic<double> m_cpuPriority{1.0};
    bool m_onlyGuestAccounts = true;
    mutable std::mutex m_mutex; // guards the two below
    std::shared_ptr<const LMBytes> m_resourcesData;
    std::optional<std::string> m_resourcesMD5;
};
