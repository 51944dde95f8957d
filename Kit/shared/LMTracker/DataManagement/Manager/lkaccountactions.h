#pragma once
// The account actions: register, register a guest, log in (with a password or with tokens), read the current user,
// upgrade a guest, merge a guest's content into another account, change the password and the user name, and log
// out. Each maker returns null when its precondition fails; nothing
// is started then. Passwords and tokens travel only inside the operations and the credential storage.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Actions/lmactionplus.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmhttpoperations.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmtrackeroperations.h"

// Every value must be a URL whose host ends with "." and the service domain; "phone" and "api" must be there.
bool LKServiceURLsAreAcceptable(const LMServiceURLs& urls, const std::string& domain);

// The account actions are sequences; these hold the per-action steps.
class LKAccountAction : public LMActionPlus {
public:
    using LMActionPlus::LMActionPlus;
    bool isNetworkConnectionRequired() const override { return true; }
    // The sign-in and change actions run ahead of the background work; the makers take the class's priority.
    int defaultPriority() const override { return 8; }
    void adoptClassPriority() { adoptDefaultPriority(); }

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
    int defaultPriority() const override;
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
};

class LMActionGetCurrentUser : public LKAccountAction {
public:
    static std::shared_ptr<LMActionGetCurrentUser> create(std::weak_ptr<LKActionDelegate> delegate);
    using LKAccountAction::LKAccountAction;
    std::string className() const override { return "LMActionGetCurrentUser"; }
    int defaultPriority() const override { return 0; }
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
    int defaultPriority() const override { return 0; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
};

// Signs in as the named account and moves the current local user's content (normally a guest's) into it.
class LMActionLoginAndMerge : public LKAccountAction {
public:
    static std::shared_ptr<LMActionLoginAndMerge> create(const LKDataManager& manager,
                                                         std::weak_ptr<LKActionDelegate> delegate,
                                                         const std::string& userName, const std::string& password,
                                                         const std::optional<LMServiceURLs>& serviceURLs);
    using LKAccountAction::LKAccountAction;
    std::string className() const override { return "LMActionLoginAndMerge"; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
};

// Registers a new account, then signs in to it with the current local user's content merged in.
class LMActionRegisterAndMerge : public LKAccountAction {
public:
    static std::shared_ptr<LMActionRegisterAndMerge> create(const LKDataManager& manager,
                                                            std::weak_ptr<LKActionDelegate> delegate,
                                                            const std::string& userName, const std::string& password,
                                                            const std::optional<std::string>& email);
    using LKAccountAction::LKAccountAction;
    std::string className() const override { return "LMActionRegisterAndMerge"; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;

private:
    std::string m_userName;
    std::string m_password;
};

class LKActionChangeUserPassword : public LKAccountAction {
public:
    static std::shared_ptr<LKActionChangeUserPassword> create(std::weak_ptr<LKActionDelegate> delegate,
                                                              const std::string& oldPassword,
                                                              const std::string& newPassword);
    using LKAccountAction::LKAccountAction;
    std::string className() const override { return "LKActionChangeUserPassword"; }
};

// The logout request (its failure does not keep the tokens: the service drops them whatever the answer), a read of
// the stored nimbos that are not super nimbos, the local account's data removed (those nimbos with it), every view
// record removed, and last those nimbos taken out of the tracker with the triggers no super nimbo still uses. Super
// nimbos stay. The data manager's logout guard ends with it.
class LKActionLogoutUser : public LKAccountAction {
public:
    static std::shared_ptr<LKActionLogoutUser> create(std::weak_ptr<LKActionDelegate> delegate);
    // Null when the data manager has no local user.
    static std::shared_ptr<LKActionLogoutUser> create(const LKDataManager& manager,
                                                      std::weak_ptr<LKActionDelegate> delegate);
    using LKAccountAction::LKAccountAction;
    std::string className() const override { return "LKActionLogoutUser"; }
    bool operationIsAllowedToFail(const std::shared_ptr<LMOperation>& op) override;
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
    void reportResult() override;
    void reportError(const platform::Error& error) override;

private:
    std::shared_ptr<LMOperation> m_nonSuper, m_super;
    std::vector<std::shared_ptr<LKNimbo>> m_leaving;
};

// Renames the local user at the service, stores the renamed user (which becomes the local user) and has the tracker
// reload the user's own anywheres, which show the owner's name. Reports the renamed user.
class LMChangeUserNameAction : public LKAction {
public:
    static std::shared_ptr<LMChangeUserNameAction> create(std::weak_ptr<LKActionDelegate> delegate,
                                                          const std::string& userName);
    explicit LMChangeUserNameAction(std::weak_ptr<LKActionDelegate> delegate);
    ~LMChangeUserNameAction() override;
    std::string className() const override { return "LMChangeUserNameAction"; }
    int defaultPriority() const override { return 8; }
    bool isNetworkConnectionRequired() const override { return true; }

    void start() override;
    void cleanup() override;
    void getMyAnywheresFinishedWithResult(std::any output);
    void renameUserFinishedWithResult(std::any output);
    void registerUserFinishedWithResult(std::any output);
    void invalidateCachedNimbosFinishedWithResult(std::any output);

    const std::string& userName() const { return m_userName; }
    const std::shared_ptr<LKUser>& user() const { return m_user; }
    const std::vector<LKNimboPointer>& myAnywheres() const { return m_myAnywheres; }

private:
    std::shared_ptr<LKDataManager> manager() const { return std::dynamic_pointer_cast<LKDataManager>(dataManager()); }
    template <class M>
    void perform(const std::shared_ptr<LMOperation>& op, M selector, LMOperationRoute route);

    std::string m_userName;
    std::shared_ptr<LKUser> m_user;
    std::vector<LKNimboPointer> m_myAnywheres;
    std::shared_ptr<LMDBOpGetHappenings> m_getMyAnywheresDbOp;
    std::shared_ptr<LMUsersHTTPOp> m_renameUserHttpOp;
    std::shared_ptr<LMDBOpPutUser> m_registerUserDbOp;
    std::shared_ptr<LMTrackerOpInvalidateCachedNimbos> m_invalidateCachedNimbosTrackerOp;
};
