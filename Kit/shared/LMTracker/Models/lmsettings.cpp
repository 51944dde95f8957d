/*
 * Backs the settings accessors with two stores: plain values go to the user defaults, secrets to
 * the keychain. The small helpers in the unnamed namespace fetch the defaults, make one change and
 * flush it, and most accessors only bind a key to one of them. Secrets under kSecretsService are
 * masked and base64-encoded on the way in and undone in reverse order on the way out, while user
 * passwords under kPasswordService are stored as given. The migration carries old defaults entries
 * over to the same two services. LMGlobalOptions is separate: it lives in memory and is not
 * written to either store.
 */
#include "Kit/shared/LMTracker/Models/lmsettings.h"

#include "Kit/shared/LMTracker/Models/lmkeychain.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/userdefaults.h"

// Existing keychain entries are found by these names, so changing either one leaves the stored
// secrets out of reach.
const char* const LMSettings::kSecretsService = "Lumora.settings";
const char* const LMSettings::kPasswordService = "Lumora";

namespace {

// These have to stay the keys that the accessors pass to passwordForKey and setPasswordForKey; the
// migration looks up old entries by this list and stores them under the same names.
const char* const kMaskedKeys[] = {"superGuest", "accessToken", "refreshToken"};

// Fetched on every call: tests move the defaults file between cases.
std::shared_ptr<platform::UserDefaults> defaults() { return platform::UserDefaults::standardUserDefaults(); }

void store(const nlohmann::json& value, const std::string& key) {
    // The local hides the function of the same name, so inside this body store means the defaults
    // object. The same holds in the other functions that declare it.
    auto store = defaults();
    store->setObjectForKey(value, key);
    store->synchronize();
}

bool boolFor(const std::string& key) { return defaults()->boolForKey(key); }

void setBool(bool value, const std::string& key) {
    auto store = defaults();
    store->setBoolForKey(value, key);
    store->synchronize();
}

std::optional<std::string> stringFor(const std::string& key) {
    // An absent key and a value of another type both count as unset; without the type check, get
    // would throw on them.
    auto value = defaults()->objectForKey(key);
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

void setString(const std::optional<std::string>& value, const std::string& key) {
    // An empty optional becomes JSON null, which removes the key; an empty string is kept as a
    // value.
    store(value ? nlohmann::json(*value) : nlohmann::json(), key);
}

// Dates use the typed date call of the defaults, not store(), so that dateForKey can read them
// back; removal therefore needs its own branch.
void setDate(std::optional<double> date, const std::string& key) {
    auto store = defaults();
    if (date)
        store->setDateForKey(*date, key);
    else
        store->removeObjectForKey(key);
    store->synchronize();
}

// Walks the text one character at a time: the lead byte gives the length and the bytes after it
// must be continuation bytes. For C3 A9, C3 >> 5 is 6, so the length is 2, and A9 >> 6 is 2, so
// the pair is accepted. Empty text is valid.
bool isValidUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        // A continuation byte in the lead position (80 to BF) or a byte from F8 up matches no
        // pattern and gives 0, which is rejected below.
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
        // The end is checked before the inner loop reads ahead, so a text cut off in the middle of
        // a character is refused and not read past its end.
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2)
                return false;
        i += length;
    }
    return true;
}

} // namespace

nlohmann::json LMSettings::objectForKey(const std::string& key) { return defaults()->objectForKey(key); }
void LMSettings::setObjectForKey(const nlohmann::json& value, const std::string& key) { store(value, key); }

bool LMSettings::debug() { return boolFor("debug"); }
void LMSettings::setDebug(bool value) { setBool(value, "debug"); }
bool LMSettings::useUSProxy() { return boolFor("useproxy"); }
void LMSettings::setUseUSProxy(bool value) { setBool(value, "useproxy"); }
bool LMSettings::clearCache() { return boolFor("clearcache"); }
void LMSettings::setClearCache(bool value) { setBool(value, "clearcache"); }
nlohmann::json LMSettings::lastSplashId() { return objectForKey("lastsplash"); }
void LMSettings::setLastSplashId(const nlohmann::json& value) { store(value, "lastsplash"); }
nlohmann::json LMSettings::lastSplashAppVersion() { return objectForKey("lastsplashappversion"); }
void LMSettings::setLastSplashAppVersion(const nlohmann::json& value) { store(value, "lastsplashappversion"); }

// The legacy archived channel under "defaultchannel" cannot be restored by this kit: it counts as absent.
std::optional<std::string> LMSettings::defaultChannelId() { return stringFor("defaultchannelid"); }

// Setting or clearing the id also drops the legacy entry, and one flush covers both changes.
void LMSettings::setDefaultChannelId(const std::optional<std::string>& channelId) {
    auto store = defaults();
    store->setObjectForKey(channelId ? nlohmann::json(*channelId) : nlohmann::json(), "defaultchannelid");
    store->removeObjectForKey("defaultchannel");
    store->synchronize();
}

// Read as an integer, so any nonzero number counts as on, although the setter writes a boolean.
bool LMSettings::notifications() { return defaults()->integerForKey("notifications") != 0; }
void LMSettings::setNotifications(bool value) { setBool(value, "notifications"); }
bool LMSettings::disabledNotifications() { return boolFor("disablednotifications"); }
void LMSettings::setDisabledNotifications(bool value) { setBool(value, "disablednotifications"); }
nlohmann::json LMSettings::lastSplashDuration() { return objectForKey("lastSplashDuration"); }
void LMSettings::setLastSplashDuration(const nlohmann::json& value) { store(value, "lastSplashDuration"); }
std::optional<double> LMSettings::lastSendUsageEventsTimestamp() {
    return defaults()->dateForKey("lastSendUsageEventsTimestamp");
}
void LMSettings::setLastSendUsageEventsTimestamp(std::optional<double> date) {
    setDate(date, "lastSendUsageEventsTimestamp");
}
bool LMSettings::hasViewedNimbo() { return boolFor("hasViewedNimbo"); }
void LMSettings::setHasViewedNimbo(bool value) { setBool(value, "hasViewedNimbo"); }
// The key says the opposite of the method: true stored under "isFirstLaunch" means that this is
// not the first launch. Renaming the key would lose the flag on existing installations.
bool LMSettings::isNotFirstLaunch() { return boolFor("isFirstLaunch"); }
void LMSettings::setIsNotFirstLaunch(bool value) { setBool(value, "isFirstLaunch"); }
bool LMSettings::hasCreatedNimbo() { return boolFor("hasCreatedNimbo"); }
void LMSettings::setHasCreatedNimbo(bool value) { setBool(value, "hasCreatedNimbo"); }
bool LMSettings::hasClearedOldDefaultChannels() { return boolFor("hasClearedOldDefaultChannels"); }
void LMSettings::setHasClearedOldDefaultChannels(bool value) { setBool(value, "hasClearedOldDefaultChannels"); }

std::string LMSettings::passwordKeyForUuid(const std::string& uuid) { return "password-" + uuid; }

// Looks only at the old defaults entry and never at the keychain, so it finds nothing once
// setPasswordForUuid or the migration has run for this user.
std::optional<std::string> LMSettings::passwordForUuid(const std::string& uuid) {
    return stringFor(passwordKeyForUuid(uuid));
}

// An empty or absent password leaves the keychain entry as it is; only the old defaults entry is
// cleared, which happens in every case.
void LMSettings::setPasswordForUuid(const std::optional<std::string>& password, const std::string& uuid) {
    if (password && !password->empty())
        LMKeychain::setPasswordForServiceAccount(*password, kPasswordService, uuid);
    store(nlohmann::json(), passwordKeyForUuid(uuid));
}

nlohmann::json LMSettings::addWorldPath() { return objectForKey("addWorldPath"); }
void LMSettings::setAddWorldPath(const nlohmann::json& value) { store(value, "addWorldPath"); }
std::int64_t LMSettings::cachedLinkVersion() { return defaults()->integerForKey("cachedLinkVersion"); }
void LMSettings::setCachedLinkVersion(std::int64_t value) {
    auto store = defaults();
    store->setIntegerForKey(value, "cachedLinkVersion");
    store->synchronize();
}
std::optional<double> LMSettings::lastNimboDownloadedDate() { return defaults()->dateForKey("lastNimboDownloadedDate"); }
void LMSettings::setLastNimboDownloadedDate(std::optional<double> date) { setDate(date, "lastNimboDownloadedDate"); }
std::optional<double> LMSettings::lastNewNimboCheckDate() { return defaults()->dateForKey("lastNewNimboCheckDate"); }
void LMSettings::setLastNewNimboCheckDate(std::optional<double> date) { setDate(date, "lastNewNimboCheckDate"); }
std::optional<std::string> LMSettings::localUserUUID() { return stringFor("localUserUUID"); }
void LMSettings::setLocalUserUUID(const std::optional<std::string>& value) { setString(value, "localUserUUID"); }
std::optional<std::string> LMSettings::localUsername() { return stringFor("localUsername"); }
void LMSettings::setLocalUsername(const std::optional<std::string>& value) { setString(value, "localUsername"); }
std::optional<std::string> LMSettings::localSuperGuestPassword() { return passwordForKey("superGuest"); }
void LMSettings::setSuperGuestPassword(const std::optional<std::string>& value) {
    setPasswordForKey(value, "superGuest");
}
std::optional<std::int64_t> LMSettings::localUserType() {
    auto value = objectForKey("localUserType");
    // The check keeps get from throwing on null or text. It also lets a floating-point number
    // through, which the conversion cuts to a whole one: 2.7 gives 2.
    if (!value.is_number())
        return std::nullopt;
    return value.get<std::int64_t>();
}
void LMSettings::setLocalUserType(std::optional<std::int64_t> value) {
    store(value ? nlohmann::json(*value) : nlohmann::json(), "localUserType");
}
std::optional<std::string> LMSettings::accessToken() { return passwordForKey("accessToken"); }
void LMSettings::setAccessToken(const std::optional<std::string>& value) { setPasswordForKey(value, "accessToken"); }
std::optional<std::string> LMSettings::refreshToken() { return passwordForKey("refreshToken"); }
void LMSettings::setRefreshToken(const std::optional<std::string>& value) { setPasswordForKey(value, "refreshToken"); }

std::optional<std::string> LMSettings::shareURLForChannel(const std::string& channelId) {
    auto urls = objectForKey("channelShareURLs");
    // The order matters: contains is asked before the subscript, because on a non-const object the
    // subscript would insert a null for an unknown channel.
    if (!urls.is_object() || !urls.contains(channelId) || !urls[channelId].is_string())
        return std::nullopt;
    return urls[channelId].get<std::string>();
}

// All channels share one dictionary under a single key, so a change reads the whole of it, edits
// one entry and writes it back. A stored value that is not an object is replaced by an empty one,
// and removing the last URL leaves an empty object, not a missing key.
void LMSettings::setShareURLForChannel(const std::optional<std::string>& url, const std::string& channelId) {
    auto urls = objectForKey("channelShareURLs");
    if (!urls.is_object())
        urls = nlohmann::json::object();
    if (url)
        urls[channelId] = *url;
    else
        urls.erase(channelId);
    store(urls, "channelShareURLs");
}

nlohmann::json LMSettings::helpLocation() { return objectForKey("helpLocation"); }
void LMSettings::setHelpLocation(const nlohmann::json& value) { store(value, "helpLocation"); }
std::int64_t LMSettings::nimboSyncNumber() { return defaults()->integerForKey("nimboSyncNumber"); }
void LMSettings::setNimboSyncNumber(std::int64_t value) {
    auto store = defaults();
    store->setIntegerForKey(value, "nimboSyncNumber");
    store->synchronize();
}

std::optional<LMBytes> LMSettings::maskPassword(const std::optional<LMBytes>& data) {
    if (!data)
        return std::nullopt;
    LMBytes masked(*data);
    // The cast keeps the low byte. Position 0 gives 5D, position 1 gives 151 + 93 = 244, which is
    // F4, and position 2 gives 395, which is 8B, so "ab" (61 62) becomes 3C 96. The i >> 8 part
    // changes the pattern after 256 bytes: position 256 gives 5C where position 0 gave 5D. Secrets
    // already stored can be read only while this formula stays the same.
    for (std::size_t i = 0; i < masked.size(); ++i)
        masked[i] ^= static_cast<std::uint8_t>((i * 151u + 0x5Du) ^ (i >> 8));
    return masked;
}

// Undoes setPasswordForKey step by step: keychain text, base64, mask, UTF-8. A failure at any step
// looks the same to the caller as a secret that was never set.
std::optional<std::string> LMSettings::passwordForKey(const std::string& key) {
    auto stored = LMKeychain::passwordForServiceAccount(kSecretsService, key);
    if (!stored)
        return std::nullopt;
    auto bytes = platform::base64Decode(*stored);
    if (!bytes)
        return std::nullopt;
    // bytes is known to hold a value here, so the result does too and can be dereferenced
    // unchecked.
    auto plain = maskPassword(bytes);
    std::string text(plain->begin(), plain->end());
    if (!isValidUtf8(text))
        return std::nullopt;
    return text;
}

// Only an absent password deletes the entry; an empty one is stored, unlike in setPasswordForUuid,
// which ignores it.
void LMSettings::setPasswordForKey(const std::optional<std::string>& password, const std::string& key) {
    if (!password) {
        LMKeychain::deletePasswordForServiceAccount(kSecretsService, key);
    } else {
        // Masking can produce any byte value, so the result is base64-encoded before it is passed
        // on as text.
        auto masked = maskPassword(LMBytes(password->begin(), password->end()));
        LMKeychain::setPasswordForServiceAccount(platform::base64Encode(*masked), kSecretsService, key);
    }
    // Whatever an older version left under the key in the defaults goes.
    if (!defaults()->objectForKey(key).is_null())
        store(nlohmann::json(), key);
}

void LMSettings::moveLegacySecretsToKeychainForUuids(const std::vector<std::string>& uuids) {
    auto store = defaults();
    bool changed = false;
    for (const char* key : kMaskedKeys) {
        if (store->objectForKey(key).is_null())
            continue;
        // The old bytes are already masked, so they are encoded as they stand; masking them again
        // would cancel the mask, and passwordForKey would then return garbage. An entry that
        // cannot be read as data is not copied but is still removed.
        if (auto data = store->dataForKey(key); data && !LMKeychain::passwordForServiceAccount(kSecretsService, key))
            LMKeychain::setPasswordForServiceAccount(platform::base64Encode(*data), kSecretsService, key);
        store->removeObjectForKey(key);
        changed = true;
    }
    // The local user may already be in the given list. The repeat does no harm, since its defaults
    // entry is gone by the second pass and the loop skips it.
    std::vector<std::string> ids = uuids;
    if (auto local = localUserUUID())
        ids.push_back(*local);
    for (const auto& uuid : ids) {
        // An empty id belongs to no user; it would look up the bare prefix "password-" and use an
        // empty keychain account.
        if (uuid.empty())
            continue;
        auto key = passwordKeyForUuid(uuid);
        if (store->objectForKey(key).is_null())
            continue;
        auto password = store->stringForKey(key);
        // These passwords go in without mask or base64, matching what setPasswordForUuid writes
        // under the same service.
        if (password && !password->empty() && !LMKeychain::passwordForServiceAccount(kPasswordService, uuid))
            LMKeychain::setPasswordForServiceAccount(*password, kPasswordService, uuid);
        store->removeObjectForKey(key);
        changed = true;
    }
    // The flush waits until both loops are done and is skipped when no old entry was found, so
    // later runs write nothing.
    if (changed)
        store->synchronize();
}

LMGlobalOptions& LMGlobalOptions::sharedOptions() {
    // Built on the first call; the language guarantees that threads arriving together get one
    // fully constructed object.
    static LMGlobalOptions options;
    return options;
}

// Hands out a shared pointer, not the bytes themselves: a caller keeps its buffer alive after a
// later setResourcesData, and since the bytes are const it can read them without the lock.
std::shared_ptr<const LMBytes> LMGlobalOptions::resourcesData() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resourcesData;
}

void LMGlobalOptions::setResourcesData(std::shared_ptr<const LMBytes> data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_resourcesData = std::move(data);
}

// Returns a copy made under the lock; a reference would let the caller read the string while a
// setter replaces it.
std::optional<std::string> LMGlobalOptions::resourcesMD5() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resourcesMD5;
}

void LMGlobalOptions::setResourcesMD5(std::optional<std::string> md5) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_resourcesMD5 = std::move(md5);
}
