/*
 * Keeps an account's fields in memory and its password in step with the keychain, under
 * LMSettings::kPasswordService and the uuid. Writes go through setPassword() or setUuid(), and
 * neither touches the keychain until both an id and a password operation call for it. Reads go
 * through password(), which tries memory, then the keychain, then, on the first lookup of the
 * process, the old entry in LMSettings. The remaining functions are checks and derived values that
 * touch no storage.
 */
#include "Kit/shared/LMTracker/Models/lkuser.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "Kit/shared/LMTracker/Models/lmkeychain.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/QXUtilityFW/qxcrypto.h"

namespace {

// Part of the hashed input of publicId(), so another value here changes the public id of each
// account.
const char* const kPublicIdSalt = "Tq#7mW$e2^kLx9+v";
// Dots may not lead, trail or double in the part before the @. The domain needs at least two
// labels, none starting or ending with a hyphen, so "ann@example" and "ann@-example.com" both
// fail.
const char* const kEmailPattern =
    "^[^\\s@.]+(?:\\.[^\\s@.]+)*@(?:[^\\s@.-](?:[^\\s@.]*[^\\s@.-])?\\.)+[^\\s@.-](?:[^\\s@.]*[^\\s@.-])?$";

// Set once the first password read of this process run has looked at the legacy store.
std::atomic<bool> g_legacyPasswordMoved{false};

// A missing key and a value of another type both read as empty, so a numeric "id" leaves the user
// without a uuid.
std::string stringValue(const nlohmann::json& dictionary, const char* key) {
    auto it = dictionary.find(key);
    if (it == dictionary.end() || !it->is_string())
        return "";
    return it->get<std::string>();
}

} // namespace

LKUser::LKUser(const std::string& uuid, const std::string& userName) : m_uuid(uuid), m_userName(userName) {}

LKUser::LKUser(const nlohmann::json& dictionary) {
    // Has to come before setPassword() below, which uses the id as the keychain account and leaves
    // the keychain alone without one.
    m_uuid = stringValue(dictionary, "id");
    m_revision = stringValue(dictionary, "rev");
    m_userName = stringValue(dictionary, "username");
    m_displayName = stringValue(dictionary, "name");
    m_email = stringValue(dictionary, "email");
    auto guest = dictionary.find("guest");
    // A number counts as true when it is not zero: 1 gives a guest, while the string "true" or no
    // key at all gives a registered user.
    bool isGuest = guest != dictionary.end() && ((guest->is_boolean() && guest->get<bool>()) ||
                                                 (guest->is_number() && guest->get<double>() != 0));
    m_localType = isGuest ? kLKUserGuest : kLKUserRegistered;
    // Through the setter: an object without a password removes the account's stored one.
    setPassword(stringValue(dictionary, "password"));
}

std::shared_ptr<LKUser> LKUser::userWithJSONDictionary(const nlohmann::json& dictionary) {
    if (!dictionary.is_object())
        return nullptr;
    return std::make_shared<LKUser>(dictionary);
}

std::shared_ptr<LKUser> LKUser::sanitizedUserWithUser(const std::shared_ptr<LKUser>& user) {
    if (!user)
        return nullptr;
    // The copy has no uuid, so it equals no user, its publicId() is empty and its password() never
    // looks in the keychain.
    auto copy = std::make_shared<LKUser>();
    copy->m_userName = user->m_userName;
    copy->m_email = user->m_email;
    copy->m_localType = user->m_localType;
    copy->m_signedOut = user->m_signedOut;
    return copy;
}

bool LKUser::isBannedUsernameCharacter(char32_t c) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '-' || c == '_';
    return !allowed;
}

bool LKUser::containsBannedUsernameCharacters(const std::string& text) {
    // Every byte of a multi-byte character is above 0x7F, and every such character is banned.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return isBannedUsernameCharacter(static_cast<unsigned char>(c)); });
}

bool LKUser::isValidEmailAddress(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    bool matches = icu::RegexPattern::matches(icu::UnicodeString::fromUTF8(kEmailPattern),
                                              icu::UnicodeString::fromUTF8(text), parseError, status);
    // An error while compiling or matching the pattern counts as an invalid address.
    return U_SUCCESS(status) && matches;
}

void LKUser::setUuid(const std::string& uuid) {
    m_uuid = uuid;
    // A password set before the id was known is stored now, under the new id.
    if (!m_password.empty() && !m_uuid.empty())
        LMKeychain::setPasswordForServiceAccount(m_password, LMSettings::kPasswordService, m_uuid);
}

void LKUser::setPassword(const std::string& password) {
    m_password = password;
    if (m_uuid.empty())
        return;
    if (!m_password.empty())
        LMKeychain::setPasswordForServiceAccount(m_password, LMSettings::kPasswordService, m_uuid);
    else
        LMKeychain::deletePasswordForServiceAccount(LMSettings::kPasswordService, m_uuid);
}

std::string LKUser::password() {
    if (!m_password.empty() || m_uuid.empty())
        return m_password;
    std::string found = LMKeychain::passwordForServiceAccount(LMSettings::kPasswordService, m_uuid).value_or("");
    // The exchange lets a single caller per process run take this branch, even when threads race.
    // A value already in the keychain wins over the legacy one.
    if (!g_legacyPasswordMoved.exchange(true)) {
        if (found.empty())
            found = LMSettings::passwordForUuid(m_uuid).value_or("");
        LMSettings::setPasswordForUuid(std::nullopt, m_uuid);
    }
    // setPassword() fills the memory copy and writes a legacy value to the keychain. An empty
    // value must not get there, because it means deletion.
    if (!found.empty())
        setPassword(found);
    return m_password;
}

std::string LKUser::publicId() const {
    if (m_uuid.empty())
        return "";
    std::string digest = sha1(std::string(kPublicIdSalt) + m_uuid);
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return digest;
}

std::string LKUser::description() const {
    // Tells only whether a password is in memory: "(none)" also appears when the keychain holds
    // one that password() has not read yet.
    return "LKUser uuid=" + m_uuid + " userName=" + m_userName + " email=" + m_email +
           " localType=" + std::to_string(m_localType) + " password=" + (m_password.empty() ? "(none)" : "(set)");
}

void LKUser::resetLegacyPasswordMoveForTesting() { g_legacyPasswordMoved = false; }
