#pragma once
// The data layer's one keychain: passwords, tokens and other secrets by service and account, kept in the
// platform's keychain file (readable by the user alone). Errors count as no value; a failed write leaves the
// caller's value in place, as the callers expect.
#include <optional>
#include <string>

class LMKeychain {
public:
    static std::optional<std::string> passwordForServiceAccount(const std::string& service,
                                                                const std::string& account);
    static bool setPasswordForServiceAccount(const std::string& password, const std::string& service,
                                             const std::string& account);
    static bool deletePasswordForServiceAccount(const std::string& service, const std::string& account);
};
