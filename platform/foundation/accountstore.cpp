/*
 * Answers account requests for a machine that holds no accounts: one type identifier is
 * recognised, the account list is empty and access is refused. SharedProvider holds the store in
 * use, so callers of shared reach whichever store was last set.
 */
#include "platform/foundation/accountstore.h"

#include "platform/foundation/runloop.h"
#include "platform/foundation/sharedprovider.h"

namespace platform {

const char* const kAccountTypeIdentifierTwitter = "AccountTypeIdentifierTwitter";
const char* const kAccountStoreDidChangeNotification = "AccountStoreDidChangeNotification";

std::shared_ptr<AccountStore> AccountStore::shared() { return SharedProvider<AccountStore>::get(); }

void AccountStore::setShared(std::shared_ptr<AccountStore> store) { SharedProvider<AccountStore>::set(std::move(store)); }

std::optional<AccountType> AccountStore::accountTypeWithAccountTypeIdentifier(const std::string& identifier) {
    if (identifier == kAccountTypeIdentifierTwitter)
        return AccountType{identifier};
    return std::nullopt;
}

// An empty completion starts no background work. Otherwise it is moved into the task, because this
// call returns before it runs.
void AccountStore::requestAccessToAccountsWithType(const AccountType&, AccessCompletion completion) {
    // No accounts to grant; the answer still comes on another thread, as a real store's does.
    if (completion)
        performInBackground([completion = std::move(completion)] { completion(false, std::nullopt); });
}

std::vector<Account> AccountStore::accountsWithAccountType(const AccountType&) { return {}; }

} // namespace platform
