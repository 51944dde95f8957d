#pragma once

// Runs the account flows a user starts from a form: log in, or join (register). A guest's account becomes the
// registered one (join) or has its content merged into the account logged in to; a signed-out user is logged out
// first when someone else logs in. The delegate hears the texts to show: a loading text when a flow starts, a finish
// text on success, an alert text chosen from the error on failure.
//
// A new flow replaces the running one: its account action is cancelled and nothing it reports reaches the delegate.
// A log-out step already running is left to end (stopping it half-way would leave the local account half removed);
// the latest flow then goes on from it with its own name and password.
//
// Main thread only; the actions report back on it.

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "platform/foundation/error.h"

class LKDataManager;

enum LMLoginManagerState : std::int32_t {
    kLMLoginManagerLoggingIn = 0, // a log-in flow
    kLMLoginManagerJoining = 1,   // a join flow
};

class LMLoginManagerDelegate {
public:
    virtual ~LMLoginManagerDelegate() = default;
    virtual void didStartLoginActionWithLoadingText(const std::string& text) = 0;
    // result is the action's result (the signed-in LKUser when the action gives one).
    virtual void didFinishWithResultAndFinishText(const std::any& result, const std::string& text) = 0;
    virtual void didFailWithErrorAndAlertText(const platform::Error& error, const std::string& text) = 0;
};

class LMLoginManager : public LKActionDelegate, public std::enable_shared_from_this<LMLoginManager> {
public:
    // "LMLoginManager_BEGIN": posted on the main thread (object the manager) before a log-in or join action starts.
    static const char* beginNotificationName();

    // The texts of the flows, in the kit's strings table.
    static std::string loadingText(LMLoginManagerState state);
    static std::string finishText(LMLoginManagerState state);
    // The alert text for a failed flow: by the flow, the error's domain (the service's own names) and its code.
    static std::string alertText(LMLoginManagerState state, const platform::Error& error);

    LMLoginManager() = default;
    // Cancels its running account action (a log-out step runs on to its end).
    ~LMLoginManager() override;

    std::weak_ptr<LMLoginManagerDelegate> delegate;
    // The data manager the flows run through; the shared one when none is set.
    void setDataManager(std::shared_ptr<LKDataManager> dataManager) { m_dataManager = std::move(dataManager); }
    std::shared_ptr<LKDataManager> dataManager() const;

    void loginUserWithUsernameAndPassword(const std::string& username, const std::string& password);
    void registerUserWithUsernamePasswordAndEmail(const std::string& username, const std::string& password,
                                                  const std::string& email);

    // The running account action (the log-out step included); null when idle.
    const std::shared_ptr<LKAction>& loginAction() const { return m_loginAction; }
    LMLoginManagerState loginState() const { return m_loginState; }
    bool isRunning() const { return m_loginAction != nullptr; }
    // The running flow's form values; empty when idle.
    const std::string& username() const { return m_username; }
    const std::string& email() const { return m_email; }
    bool hasPassword() const { return !m_password.empty(); }

    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

private:
    void beginFlow(LMLoginManagerState state, const std::string& username, const std::string& password,
                   const std::string& email);
    void startLoginAction();
    void startJoinAction();
    void startAccountAction(std::shared_ptr<LKAction> action);
    // Posts the begin notice (its observers run first); the data manager to start the action with, or null after
    // reporting the failure.
    std::shared_ptr<LKDataManager> beginAccountAction();
    void fail(const platform::Error& error);
    void clearFields();
    static void closeSocialNetworkSession();
    bool isLogoutStep(const std::shared_ptr<LKAction>& action) const;

    std::shared_ptr<LKDataManager> m_dataManager;
    std::shared_ptr<LKAction> m_loginAction;
    LMLoginManagerState m_loginState = kLMLoginManagerLoggingIn;
    std::string m_username, m_password, m_email;
};
