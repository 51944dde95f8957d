#pragma once
// A scripted account store: it answers access requests on a thread of its own with the answer the test set (or holds
// them until the test releases them), keeps the accounts the test gives it, and posts its did-change notification
// when the test changes them.

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/foundation/accountstore.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/testsupport/foundationtesting.h"

namespace platform::testing {

class RecordingAccountStore : public AccountStore, public std::enable_shared_from_this<RecordingAccountStore> {
public:
    // The next answers.
    void setAnswer(bool granted, std::optional<Error> error = std::nullopt) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_granted = granted;
        m_error = std::move(error);
    }
    // Held answers wait for answerHeldRequests().
    void setHoldsAnswers(bool holds) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holds = holds;
    }
    // Replaces the accounts; with notify, posts the did-change notification on the store's thread and waits for it.
    void setAccounts(std::vector<Account> accounts, bool notify) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_accounts = std::move(accounts);
        }
        if (notify) {
            auto self = shared_from_this();
            m_thread.loop()->perform(
                [self] {
                    NotificationCenter::defaultCenter().postNotificationName(kAccountStoreDidChangeNotification, self);
                },
                true);
        }
    }
    // Answers the held requests on the store's thread, in order, and waits until they have run.
    void answerHeldRequests() {
        std::deque<AccessCompletion> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            held.swap(m_held);
        }
        for (auto& completion : held)
            answer(std::move(completion), true);
    }

    int requests() const { return m_requests.load(); }
    // The thread the last answer ran on.
    std::thread::id answerThread() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answerThread;
    }
    std::thread::id storeThread() const { return m_threadId; }

    std::optional<AccountType> accountTypeWithAccountTypeIdentifier(const std::string& identifier) override {
        return AccountStore::accountTypeWithAccountTypeIdentifier(identifier);
    }
    void requestAccessToAccountsWithType(const AccountType&, AccessCompletion completion) override {
        ++m_requests;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_holds) {
                m_held.push_back(std::move(completion));
                return;
            }
        }
        answer(std::move(completion), false);
    }
    std::vector<Account> accountsWithAccountType(const AccountType& type) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Account> found;
        for (const auto& account : m_accounts)
            if (account.accountTypeIdentifier == type.identifier)
                found.push_back(account);
        return found;
    }

private:
    void answer(AccessCompletion completion, bool wait) {
        bool granted;
        std::optional<Error> error;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            granted = m_granted;
            error = m_error;
        }
        m_thread.loop()->perform(
            [this, completion = std::move(completion), granted, error] {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_answerThread = std::this_thread::get_id();
                }
                completion(granted, error);
            },
            wait);
    }

    mutable std::mutex m_mutex;
    bool m_granted = false;
    std::optional<Error> m_error;
    bool m_holds = false;
    std::deque<AccessCompletion> m_held;
    std::vector<Account> m_accounts;
    std::atomic<int> m_requests{0};
    std::thread::id m_answerThread;
    RunLoopThread m_thread;
    std::thread::id m_threadId = [this] {
        std::thread::id id;
        m_thread.loop()->perform([&id] { id = std::this_thread::get_id(); }, true);
        return id;
    }();
};

} // namespace platform::testing
