#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace platform {

// Passwords by service and account name, in a file readable by the user alone (mode 0600, in a 0700 folder). A
// file that the group or others can read, that another user owns or that is not a plain file is refused: nothing
// is read from it or written to it. Every call reads the file afresh; writes replace it in one step.
class Keychain {
public:
    // The kit's keychain: "keychain/keychain.json" in the application-support folder.
    static std::shared_ptr<Keychain> defaultKeychain();

    explicit Keychain(std::string path);

    // The password of the item, nothing when there is none or the file is refused (then error says why).
    std::optional<std::string> passwordForServiceAccount(const std::string& service, const std::string& account,
                                                         Error* error = nullptr);
    // Stores the password, replacing the item's earlier one.
    bool setPasswordForServiceAccount(const std::string& password, const std::string& service,
                                      const std::string& account, Error* error = nullptr);
    // Deletes the item; deleting one that does not exist succeeds.
    bool deletePasswordForServiceAccount(const std::string& service, const std::string& account,
                                         Error* error = nullptr);

    const std::string& path() const { return m_path; }

private:
    const std::string m_path;
    std::mutex m_mutex; // one read-modify-write at a time within the process
};

// Domain of keychain errors: kKeychainRefused for a file others can read, kKeychainDamaged for one that does not
// parse; system failures come as POSIX errors.
extern const char* const kKeychainErrorDomain;
constexpr long kKeychainRefused = 1;
constexpr long kKeychainDamaged = 2;

} // namespace platform
