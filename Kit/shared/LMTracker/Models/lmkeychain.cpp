/*
 * Forwards each call unchanged to the platform's default keychain, which is fetched anew every
 * time, so there is no state here. Service and account together select an entry, and the
 * platform's result goes straight back to the caller, who decides whether a failure matters.
 */
#include "Kit/shared/LMTracker/Models/lmkeychain.h"

#include "platform/foundation/keychain.h"

std::optional<std::string> LMKeychain::passwordForServiceAccount(const std::string& service,
                                                                 const std::string& account) {
    return platform::Keychain::defaultKeychain()->passwordForServiceAccount(service, account);
}

bool LMKeychain::setPasswordForServiceAccount(const std::string& password, const std::string& service,
                                              const std::string& account) {
    return platform::Keychain::defaultKeychain()->setPasswordForServiceAccount(password, service, account);
}

bool LMKeychain::deletePasswordForServiceAccount(const std::string& service, const std::string& account) {
    return platform::Keychain::defaultKeychain()->deletePasswordForServiceAccount(service, account);
}
