/*
 * Turns the account store's answers into one state: 1 when access is granted and an account
 * exists, otherwise 0. Both log-in methods ask the store, move to the main run loop and there look
 * at the accounts and set the state; loginTwitter also explains a refusal in an alert. Store
 * changes arrive through the observer that create registers and can only lower the state.
 * Callbacks hold weak references, so an answer that comes after the manager is gone is dropped.
 * Those references need a manager owned by a shared_ptr, as create returns it.
 */
#include "Kit/LumoraKit/Controllers/Share/lmtwitterloginmanager.h"

#include <mutex>

#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controllers/Share/lmsharetexts.h"
#include "platform/foundation/application.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/socialcompose.h"

namespace {

std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<LMTwitterLoginManager>& sharedSlot() {
    static std::shared_ptr<LMTwitterLoginManager> manager;
    return manager;
}

// One "OK" and no delegate.
void showAlert(const std::string& title, const std::string& message, bool localiseMessage = true) {
    // Pass localiseMessage as false for a message that is already final, such as the one from
    // allowAccessMessage; the title and "OK" are looked up either way.
    std::make_shared<LMAlertView>(LMLocalizedString(title), localiseMessage ? LMLocalizedString(message) : message,
                                  std::weak_ptr<LMAlertViewDelegate>{}, LMLocalizedString("OK"),
                                  std::vector<std::string>{})
        ->show();
}

} // namespace

std::shared_ptr<LMTwitterLoginManager> LMTwitterLoginManager::sharedTwitterManager() {
    // The lock covers both the test and the creation, so two threads on first use cannot make two
    // managers. The mutex is not recursive: nothing that create runs may call back into
    // sharedTwitterManager.
    std::lock_guard<std::mutex> lock(sharedMutex());
    auto& manager = sharedSlot();
    if (!manager)
        manager = create();
    return manager;
}

void LMTwitterLoginManager::resetSharedTwitterManager() {
    // Declared outside the locked block, so that if this was the last reference, the destructor
    // runs after the mutex is released.
    std::shared_ptr<LMTwitterLoginManager> old;
    {
        std::lock_guard<std::mutex> lock(sharedMutex());
        old = std::move(sharedSlot());
    }
}

std::shared_ptr<LMTwitterLoginManager> LMTwitterLoginManager::create(std::shared_ptr<platform::AccountStore> store) {
    auto manager = std::make_shared<LMTwitterLoginManager>(store ? std::move(store) : platform::AccountStore::shared());
    // The observer is registered here and not in the constructor, because a weak reference needs
    // the owning shared_ptr to exist first. A manager built directly with the constructor
    // therefore hears no store changes.
    std::weak_ptr<LMTwitterLoginManager> weak = manager;
    platform::NotificationCenter::defaultCenter().addObserver(
        manager.get(), platform::kAccountStoreDidChangeNotification, manager->m_accountStore.get(),
        [weak](const platform::Notification&) {
            // Posted on the store's thread: checked on main, where the state is set.
            platform::RunLoop::main()->perform(
                [weak] {
                    if (auto self = weak.lock())
                        self->verifyTwitterStatus();
                },
                false);
        });
    return manager;
}

LMTwitterLoginManager::LMTwitterLoginManager(std::shared_ptr<platform::AccountStore> store)
    : m_accountStore(std::move(store)) {
    if (m_accountStore)
        m_accountType = m_accountStore->accountTypeWithAccountTypeIdentifier(platform::kAccountTypeIdentifierTwitter);
}

LMTwitterLoginManager::~LMTwitterLoginManager() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

unsigned LMTwitterLoginManager::twitterState() const { return m_twitterState.load(); }

void LMTwitterLoginManager::setTwitterState(unsigned state) {
    // Stored before the notification, so an observer that reads twitterState() gets the new value.
    m_twitterState = state;
    didChangeValueForKey(kTwitterStateKey);
}

void LMTwitterLoginManager::setTwitterStateOnMain(unsigned state) {
    // On the main thread the new state is in place on return; from another thread twitterState()
    // may still give the old one until the main loop runs the block.
    if (platform::RunLoop::isMainThread()) {
        setTwitterState(state);
        return;
    }
    // Observers are screens: they hear the state on main, in the order the answers came.
    std::weak_ptr<LMTwitterLoginManager> weak = weak_from_this();
    platform::RunLoop::main()->perform(
        [weak, state] {
            if (auto self = weak.lock())
                self->setTwitterState(state);
        },
        false);
}

bool LMTwitterLoginManager::hasAccount() const {
    return m_accountStore && m_accountType && !m_accountStore->accountsWithAccountType(*m_accountType).empty();
}

void LMTwitterLoginManager::loginTwitterSilently() {
    if (!m_accountStore || !m_accountType) {
        setTwitterStateOnMain(kLMTwitterStateNoAccess);
        return;
    }
    // The store's thread holds no reference to the manager: the answer is read and the state set on main.
    std::weak_ptr<LMTwitterLoginManager> weak = weak_from_this();
    m_accountStore->requestAccessToAccountsWithType(*m_accountType, [weak](bool granted, const auto&) {
        platform::RunLoop::main()->perform(
            [weak, granted] {
                // The accounts are read when this block runs, not when the store answered: access
                // granted but the last account removed in between gives state 0.
                if (auto self = weak.lock())
                    self->setTwitterState(granted && self->hasAccount() ? kLMTwitterStateAccessGranted
                                                                        : kLMTwitterStateNoAccess);
            },
            false);
    });
}

void LMTwitterLoginManager::loginTwitter() {
    // Both texts are string literals, so the pointers captured below stay valid after this method
    // has returned.
    const char* notLoggedInTitle = "You are not logged in on device";
    const char* notLoggedInMessage = "Please go to Settings > Twitter and log in.";
    // Without the compose service, a store or an account type no request is made. State and alert
    // are handled directly on the calling thread, so call this on main.
    if (!platform::ui::SocialComposeProvider::shared()->isAvailableForServiceType(platform::ui::kServiceTypeTwitter) ||
        !m_accountStore || !m_accountType) {
        setTwitterState(kLMTwitterStateNoAccess);
        showAlert(notLoggedInTitle, notLoggedInMessage);
        return;
    }
    std::weak_ptr<LMTwitterLoginManager> weak = weak_from_this();
    m_accountStore->requestAccessToAccountsWithType(
        *m_accountType, [weak, notLoggedInTitle, notLoggedInMessage](bool granted,
                                                                     const std::optional<platform::Error>& error) {
            const bool failed = error.has_value();
            platform::RunLoop::main()->perform(
                [weak, granted, failed, notLoggedInTitle, notLoggedInMessage] {
                    auto self = weak.lock();
                    if (!self)
                        return;
                    const bool account = granted && self->hasAccount();
                    self->setTwitterState(account ? kLMTwitterStateAccessGranted : kLMTwitterStateNoAccess);
                    if (account)
                        return;
                    // Granted without an account leads to the log-in hint, refused without an
                    // error to the "Allow Lumora" text, and refused with an error to the general
                    // message.
                    if (granted)
                        showAlert(notLoggedInTitle, notLoggedInMessage);
                    else if (!failed)
                        showAlert("Allow Lumora", allowAccessMessage(), false);
                    else
                        showAlert("You are not logged in", "Something went wrong try again.");
                },
                false);
        });
}

// Never raises the state: an account added later counts only after another log-in call.
void LMTwitterLoginManager::verifyTwitterStatus() {
    if (!hasAccount())
        setTwitterStateOnMain(kLMTwitterStateNoAccess);
}

std::string LMTwitterLoginManager::allowAccessMessage() {
    // Before 8.0 the text is fixed; from 8.0 on the bundle's name is passed for the %@, or an
    // empty string when the entry is not a string.
    if (!lmshare::systemVersionAtLeast("8.0"))
        return LMLocalizedString("Please go to Settings > Twitter allow Lumora to access Twitter account.");
    const auto name = platform::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleName");
    return lmshare::formatWithObject(LMLocalizedString("Please go to Settings > %@ allow Twitter."),
                                     name.is_string() ? name.get<std::string>() : std::string());
}
