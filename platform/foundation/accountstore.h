#pragma once
// The phone's store of the user's social-network accounts, to which an application asks for access. A Linux desktop
// keeps no such accounts: the default store knows the account types but holds no account and refuses access. A host
// may install a store of its own; tests install a scripted one.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace platform {

extern const char* const kAccountTypeIdentifierTwitter;     // "AccountTypeIdentifierTwitter"
extern const char* const kAccountStoreDidChangeNotification; // "AccountStoreDidChangeNotification", object: the store

struct AccountType {
    std::string identifier;
};

struct Account {
    std::string identifier;
    std::string accountTypeIdentifier;
    std::string username;
};

class AccountStore {
public:
    // granted, and the error when the request could not be answered.
    using AccessCompletion = std::function<void(bool granted, const std::optional<Error>& error)>;

    virtual ~AccountStore() = default;
    // The store in use (a plain one until another is set); set null to go back to the plain one.
    static std::shared_ptr<AccountStore> shared();
    static void setShared(std::shared_ptr<AccountStore> store);

    // The type for the identifier, none when the store does not know it.
    virtual std::optional<AccountType> accountTypeWithAccountTypeIdentifier(const std::string& identifier);
    // Asks for access to the accounts of the type. The completion runs once, on a thread of the store's own.
    virtual void requestAccessToAccountsWithType(const AccountType& type, AccessCompletion completion);
    // The accounts of the type the application may use (none before access is granted).
    virtual std::vector<Account> accountsWithAccountType(const AccountType& type);
};

} // namespace platform
