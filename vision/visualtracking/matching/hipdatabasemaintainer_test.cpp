/*
 * Tests the maintenance worker through the order of events its tasks leave behind. Tasks append
 * "run" and "commit" lines to a mutex-guarded log from the worker thread, while the test thread
 * queues work, holds or returns reader tickets and compares the log with the expected sequence.
 * Waiting calls and log polling take the place of fixed delays, so a worker that never gets there
 * shows up as a hang rather than a failed expectation.
 */
#include "vision/visualtracking/matching/hipdatabasemaintainer.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vision/visualtracking/matching/featuredatabase.h"

namespace orvanta::vision::tracking {
namespace {

class EventLog {
public:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // Searches a copy taken under the lock, so the worker can go on logging during the search.
    bool has(const std::string& event) const {
        for (const std::string& e : events())
            if (e == event)
                return true;
        return false;
    }
    // Polls without a time limit.
    void waitFor(const std::string& event) const {
        while (!has(event))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

class LoggingTask : public HIPDatabaseMaintenanceTask {
public:
    // Only a reference to the log is kept, so the log must outlive the task's last run or commit.
    LoggingTask(EventLog& log, std::string name, bool fails = false)
        : m_log(log), m_name(std::move(name)), m_fails(fails) {}
    void run() override {
        // Throws before logging, so a failed run leaves no event.
        if (m_fails)
            throw std::runtime_error("cannot run " + m_name);
        m_log.add("run " + m_name);
    }
    void commit() override { m_log.add("commit " + m_name); }

private:
    EventLog& m_log;
    std::string m_name;
    bool m_fails;
};

std::shared_ptr<LoggingTask> task(EventLog& log, const std::string& name, bool fails = false) {
    return std::make_shared<LoggingTask>(log, name, fails);
}

TEST(HIPDatabaseMaintainer, RunsAndCommitsAQueuedTaskWithoutReaders) {
    EventLog log;
    HIPDatabaseMaintainer maintainer(nullptr);
    maintainer.runTask(task(log, "a"), 1);
    EXPECT_EQ(log.events(), (std::vector<std::string>{"run a", "commit a"}));
}

TEST(HIPDatabaseMaintainer, ACommitWaitsForTheTicketsTakenBeforeItsRun) {
    EventLog log;
    HIPDatabaseMaintainer maintainer(nullptr);
    const int before = maintainer.beginAccess();
    std::atomic<bool> firstReturned{false}, secondReturned{false};
    // Each waiting call needs its own thread: it blocks until the commit, which the ticket held
    // here delays.
    std::thread first([&] {
        maintainer.runTask(task(log, "a"), 1);
        firstReturned = true;
    });
    // b is queued only once a is running, which fixes the order of the two runs.
    log.waitFor("run a");
    std::thread second([&] {
        maintainer.runTask(task(log, "b"), 1);
        secondReturned = true;
    });
    // A blocked commit does not stop later tasks from running.
    log.waitFor("run b");
    // One worker runs both tasks, so a's run is over by now and its commit must not wait for this
    // ticket. The run of b may still be finishing, so the ticket is returned before the second
    // thread is joined.
    const int after = maintainer.beginAccess();
    EXPECT_FALSE(log.has("commit a"));
    EXPECT_FALSE(firstReturned);

    maintainer.endAccess(before);
    first.join();
    EXPECT_TRUE(log.has("commit a"));
    maintainer.endAccess(after);
    second.join();
    // Returning a ticket twice, or one never handed out, changes nothing.
    maintainer.endAccess(after);
    maintainer.endAccess(12345);
    EXPECT_EQ(log.events(), (std::vector<std::string>{"run a", "run b", "commit a", "commit b"}));

    {
        // The block ends before c is queued: a ticket still held by this thread would block c's
        // commit, and the waiting call below would never return.
        DatabaseReaderTicket<HIPDatabaseMaintainer> scoped(maintainer);
        EXPECT_GT(scoped.ticket(), after);
    }
    maintainer.runTask(task(log, "c"), 1);
    EXPECT_TRUE(log.has("commit c"));
}

TEST(HIPDatabaseMaintainer, AFailedRunReachesTheCallerAndIsNeverCommitted) {
    EventLog log;
    HIPDatabaseMaintainer maintainer(nullptr);
    try {
        maintainer.runTask(task(log, "x", true), 1);
        FAIL() << "expected the task's failure";
    } catch (const HIPDatabaseMaintenanceTaskFailure& failure) {
        EXPECT_STREQ(failure.what(), "cannot run x");
    }
    // The worker must survive the failure and still serve later tasks.
    maintainer.runTask(task(log, "y"), 1);
    EXPECT_EQ(log.events(), (std::vector<std::string>{"run y", "commit y"}));
}

class PacedIdleWork : public HIPDatabaseMaintenanceIdleCallback {
public:
    explicit PacedIdleWork(EventLog& log) : m_log(log) {}
    std::shared_ptr<HIPDatabaseMaintenanceTask> getIdleTask(bool throttled, int& burstLimit) override {
        // The worker calls this while the test thread reads the requests, hence a mutex of its
        // own.
        std::lock_guard<std::mutex> lock(m_mutex);
        burstLimit = 16;
        // Recording stops at 40 requests, enough for the 34 compared below, and idle work ends
        // with it.
        if (m_requests.size() >= 40)
            return nullptr;
        m_requests.push_back(throttled);
        if (throttled)
            return nullptr;
        return std::make_shared<LoggingTask>(m_log, "idle");
    }
    std::vector<bool> requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    EventLog& m_log;
    mutable std::mutex m_mutex;
    std::vector<bool> m_requests;
};

TEST(HIPDatabaseMaintainer, IdleWorkRunsInBurstsSeparatedByAPause) {
    EventLog log;
    PacedIdleWork idle(log);
    {
        // Leaving this scope joins the worker before the log and callback it uses are destroyed.
        HIPDatabaseMaintainer maintainer(&idle);
        while (idle.requests().size() < 40)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Queued work still runs while idle work is exhausted.
        maintainer.runTask(task(log, "queued"), 1);
    }
    // Two rounds of 16 unthrottled requests and one throttled request make 34 entries; later
    // requests are not compared.
    std::vector<bool> expected;
    for (int burst = 0; burst < 2; ++burst) {
        expected.insert(expected.end(), 16, false);
        expected.push_back(true);
    }
    const std::vector<bool> requests = idle.requests();
    ASSERT_GE(requests.size(), expected.size());
    EXPECT_EQ(std::vector<bool>(requests.begin(), requests.begin() + expected.size()), expected);
    EXPECT_TRUE(log.has("commit queued"));
}

TEST(HIPDatabaseMaintainer, TheWorkerThreadIsNamed) {
    HIPDatabaseMaintainer maintainer(nullptr);
    EventLog log;
    // A completed task proves that the worker is running before the threads are listed.
    maintainer.runTask(task(log, "a"), 1);
    bool found = false;
    // Linux lists each thread of the process here. Its comm file holds at most 15 characters of
    // the name, so these 13 fit uncut.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        found = found || name == "DBMaintenance";
    }
    EXPECT_TRUE(found);
}

} // namespace
} // namespace orvanta::vision::tracking
