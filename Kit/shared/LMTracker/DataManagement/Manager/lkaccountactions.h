#pragma once
// The account actions: register, register a guest, log in (with a password or with tokens), read the current user,
// upgrade a guest, change the password, and log out. Each maker returns null when its precondition fails; nothing
// is started then. Passwords and tokens travel only inside the operations and the credential storage.

#include <memory>
#include <optional>
#include <string>

#include "Kit/shared/LMTracker/DataManagement/Actions/lmactionplus.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"

// Every value must be a URL whose host ends with "." and the service domain; "phone" and "api" must be there.
bool LKServiceURLsAreAcceptable(const LMServiceURLs& urls, const std::string& domain);

// The account actions are sequences; these hold the per-action steps.
class LKAccountAction : public LMActionPlus {
public:
    using LMActionPlus::LMActionPlus;
    bool isNetworkConnectionRequired() const override { return true; }

protected:
    std::shared_ptr<LKDataManager> manager() const {
        return std::dynamic_pointer_cast<LKDataManager>(dataManager());
    }
};

class LKActionLoginWithAccessToken : public LKAccountAction {
public:
    static std::shared_ptr<LKActionLoginWithAccessToken> create(std::weak_ptr<LKActionDelegate> delegate,
                                                                const std::optional<std::string>& accessToken,
                                                                const std::optional<std::string>& refreshToken,
                                                                const LMServiceURLs& serviceURLs, bool allowOverwrite);
    using LKAccountAction::LKAccountAction;
    std::string className() const override { return "LKActionLoginWithAccessToken"; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
};

class LKActionLoginUser : public LKAccountAction {
public:
    static std::shared_ptr<LKActionLoginUser> create(const LKDataManager& manager,
                                                     std::weak_ptr<LKActionDelegate> delegate,
                                                     const std::string& userName, const std::string& password,
                                                     const std::optional<LMServiceURLs>& serviceURLs);
    using LKAccountAction::LKAccountAction;
    std::string className() const override { return "LKActionLoginUser"; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
};

class LKActionRegisterUser : public LKAccountAction {
public:
    static std::shared_ptr<LKActionRegisterUser> create(const LKDataManager& manager,
                                                        std::weak_ptr<LKActionDelegate> delegate,
                                                        const std::string& userName, const std::string& password,
                                                        const std::optional<std::string>& email);
    using LKAccountAction::LKAccountAction;
    std::string className() const override { return "LKActionRegisterUser"; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;

private:
    std::string m_userName;
    std::string m_password;
};

class LMActionRegisterGuest : public LKAccountAction {
public:
    static std::shared_ptr<LMActionRegisterGuest> create(const LKDataManager& manager,
                                                         std::weak_ptr<LKActionDelegate> delegate,
                                                         const std::optional<std::string>& userName);
    using LKAccountAction::LKAccountAction;
    std::string className() const override { return "LMActionRegisterGuest"; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
};

class LMActionGetCurrentUser : public LKAccountAction {
public:
    static std::shared_ptr<LMActionGetCurrentUser> create(std::weak_ptr<LKActionDelegate> delegate);
    using LKAccountAction::LKAccountAction;
    std::string className() const override { return "LMActionGetCurrentUser"; }
    void reportResult() override;
};

class LMActionUpgradeUser : public LKAccountAction {
public:
    static std::shared_ptr<LMActionUpgradeUser> create(const LKDataManager& manager,
                                                       std::weak_ptr<LKActionDelegate> delegate,
                                                       const std::string& userName, const std::string& password,
                                                       const std::optional<std::string>& email);
    using LKAccountAction::LKAccountAction;
    std::string className() const override { return "LMActionUpgradeUser"; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
};

class LKActionChangeUserPassword : public LKAccountAction {
public:
    static std::shared_ptr<LKActionChangeUserPassword> create(std::weak_ptr<LKActionDelegate> delegate,
                                                              const std::string& oldPassword,
                                                              const std::string& newPassword);
    using LKAccountAction::LKAccountAction;
    std::string className() const override { return "LKActionChangeUserPassword"; }
};

// The logout request (its failure does not keep the tokens: the service drops them whatever the answer), then the
// local account's data; the data manager's logout guard ends with it.
class LKActionLogoutUser : public LKAccountAction {
public:
    static std::shared_ptr<LKActionLogoutUser> create(std::weak_ptr<LKActionDelegate> delegate);
    using LKAccountAction::LKAccountAction;
    std::string className() const override { return "LKActionLogoutUser"; }
    bool operationIsAllowedToFail(const std::shared_ptr<LMOperation>& op) override;
    void reportResult() override;
    void reportError(const platform::Error& error) override;
};
