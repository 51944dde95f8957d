#pragma once
// The process-wide keeper of the kit's access to the Twitter account in the platform's account store: it asks for
// access, keeps the answer as one observable state and drops it when the last account leaves the store.
//
// The store answers on a thread of its own; the state is always set on the main thread, so observers of
// "twitterState" hear it there.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/accountstore.h"
#include "platform/foundation/keyvalueobserving.h"

enum LMTwitterState : unsigned {
    kLMTwitterStateNoAccess = 0,      // not (yet) granted, or no Twitter account in the store
    kLMTwitterStateAccessGranted = 1, // granted, and at least one account
};

class LMTwitterLoginManager : public platform::KeyValueObservable,
                              public std::enable_shared_from_this<LMTwitterLoginManager> {
public:
    static constexpr const char* kTwitterStateKey = "twitterState";

    // The one instance, made on first use with the account store installed then.
    static std::shared_ptr<LMTwitterLoginManager> sharedTwitterManager();
    // Forgets the shared instance, so that the next use makes a new one (tests: after installing another store).
    static void resetSharedTwitterManager();

    // A manager on the store (the installed one when null), observing its did-change notification.
    static std::shared_ptr<LMTwitterLoginManager> create(std::shared_ptr<platform::AccountStore> store = nullptr);
    explicit LMTwitterLoginManager(std::shared_ptr<platform::AccountStore> store);
    ~LMTwitterLoginManager() override;

    unsigned twitterState() const;
    // Notifies the observers on every call, also when the value stays.
    void setTwitterState(unsigned state);
    const std::shared_ptr<platform::AccountStore>& accountStore() const { return m_accountStore; }
    const std::optional<platform::AccountType>& accountType() const { return m_accountType; }

    // Asks for access without a message of its own; the answer arrives as a state change.
    void loginTwitterSilently();
    // The same, explaining problems in alerts.
    void loginTwitter();
    // Re-checks the accounts after the store changed: none left is state 0.
    void verifyTwitterStatus();

    // The message of the "Allow Lumora" alert for this system version.
    static std::string allowAccessMessage();

private:
    bool hasAccount() const;
    // The state set on the main thread (at once when called there).
    void setTwitterStateOnMain(unsigned state);

    std::shared_ptr<platform::AccountStore> m_accountStore;
    std::optional<platform::AccountType> m_accountType;
    std::atomic<unsigned> m_twitterState{kLMTwitterStateNoAccess};
};
