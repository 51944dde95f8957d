#pragma once
// A user account of the content service: the phone's local user (registered or guest) and channel owners. The
// password never lives in the database: it is held in memory and mirrored into the keychain (service "Lumora",
// account the user id), with a one-time move of passwords that older versions kept in the user defaults.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kit/shared/LMTracker/Models/lklocation.h"

enum LKUserLocalType : std::int32_t { kLKUserNotSet = 0, kLKUserRegistered = 1, kLKUserGuest = 2 };

class LKUser {
public:
    LKUser() = default;
    LKUser(const std::string& uuid, const std::string& userName);
    explicit LKUser(const nlohmann::json& dictionary);

    static std::shared_ptr<LKUser> user() { return std::make_shared<LKUser>(); }
    static std::shared_ptr<LKUser> userWithUuidUserName(const std::string& uuid, const std::string& userName) {
        return std::make_shared<LKUser>(uuid, userName);
    }
    // Nothing for a value that is not an object.
    static std::shared_ptr<LKUser> userWithJSONDictionary(const nlohmann::json& dictionary);
    // Only the user name, e-mail, local type and signed-out flag: what code outside the data layer may see.
    static std::shared_ptr<LKUser> sanitizedUserWithUser(const std::shared_ptr<LKUser>& user);

    // True when the text holds a character outside a-z, A-Z, 0-9 and ".-_".
    static bool containsBannedUsernameCharacters(const std::string& text);
    static bool isBannedUsernameCharacter(char32_t character);
    static bool isValidEmailAddress(const std::string& text);

    const std::string& uuid() const { return m_uuid; }
    void setUuid(const std::string& uuid);
    const std::string& userName() const { return m_userName; }
    void setUserName(const std::string& name) { m_userName = name; }
    // Reading gives the user name.
    const std::string& displayName() const { return m_userName; }
    void setDisplayName(const std::string& name) { m_displayName = name; }
    const std::string& email() const { return m_email; }
    void setEmail(const std::string& email) { m_email = email; }
    const std::string& revision() const { return m_revision; }
    void setRevision(const std::string& revision) { m_revision = revision; }
    std::string password();
    void setPassword(const std::string& password);
    const std::optional<std::vector<std::uint8_t>>& avatarPic() const { return m_avatarPic; }
    void setAvatarPic(std::optional<std::vector<std::uint8_t>> data) { m_avatarPic = std::move(data); }
    const std::optional<LKLocation>& location() const { return m_location; }
    void setLocation(std::optional<LKLocation> location) { m_location = location; }
    LKUserLocalType localType() const { return m_localType; }
    void setLocalType(LKUserLocalType type) { m_localType = type; }
    bool signedOut() const { return m_signedOut; }
    void setSignedOut(bool signedOut) { m_signedOut = signedOut; }
    bool guest() const { return m_localType == kLKUserGuest; }
    // Lower-case SHA-1 hex of a fixed salt and the id; empty without an id.
    std::string publicId() const;

    bool isEqual(const LKUser& other) const { return !m_uuid.empty() && m_uuid == other.m_uuid; }
    // Never the password.
    std::string description() const;

    // Lets a test run the one-time legacy move again.
    static void resetLegacyPasswordMoveForTesting();

private:
    std::string m_uuid;
    std::string m_userName;
    std::string m_displayName;
    std::string m_email;
    std::string m_revision;
    std::string m_password;
    std::optional<std::vector<std::uint8_t>> m_avatarPic;
    std::optional<LKLocation> m_location;
    LKUserLocalType m_localType = kLKUserNotSet;
    bool m_signedOut = false;
};
