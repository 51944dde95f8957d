#pragma once

// Helpers for tests and benchmarks of code on the foundation: run-loop threads, a manual clock, pumping main.

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"

namespace platform::testing {

// A thread that turns its own run loop until the helper is destroyed.
class RunLoopThread {
public:
    RunLoopThread() {
        m_thread = std::thread([this] {
            auto loop = RunLoop::current();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_loop = loop;
            }
            m_ready.notify_all();
            while (!m_quit)
                loop->run();
        });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return m_loop != nullptr; });
    }
    ~RunLoopThread() {
        // Stop from inside the loop, where stop() cannot miss a running loop.
        m_loop->perform(
            [this] {
                m_quit = true;
                RunLoop::current()->stop();
            },
            false);
        m_thread.join();
    }
    const std::shared_ptr<RunLoop>& loop() const { return m_loop; }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::shared_ptr<RunLoop> m_loop;
    bool m_quit = false; // touched on the loop's thread only
    std::thread m_thread;
};

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TemporaryDirectory {
public:
    // Under base, or the system's temporary folder.
    explicit TemporaryDirectory(std::string base = {}) {
        if (base.empty())
            base = std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/lumora-test-XXXXXX";
        if (mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The permission bits of path, 0 when it does not exist.
inline mode_t permissionsOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Installs a manual clock for the life of the object.
class ManualClockScope {
public:
    explicit ManualClockScope(double start = 1.0e9) : m_clock(std::make_shared<ManualClock>(start)) {
        Clock::setCurrent(m_clock);
    }
    ~ManualClockScope() { Clock::setCurrent(nullptr); }
    ManualClock& clock() { return *m_clock; }

private:
    std::shared_ptr<ManualClock> m_clock;
};

// How much slower code runs under the sanitizer this build was made with: ThreadSanitizer's runs are 5-15 times
// slower, AddressSanitizer's about twice. Waits for work to finish are that much longer.
#if defined(__SANITIZE_THREAD__)
inline constexpr double kSanitizerSlowdown = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double kSanitizerSlowdown = 2;
#else
inline constexpr double kSanitizerSlowdown = 1;
#endif

// Turns the calling thread's run loop until done() holds; false when it still does not after a minute (longer
// under a sanitizer).
template <typename Done> bool pumpUntil(Done done) {
    auto loop = RunLoop::current();
    const double deadline = steadySeconds() + 60 * kSanitizerSlowdown;
    while (!done()) {
        if (steadySeconds() > deadline)
            return false;
        loop->runOnce(0.001);
    }
    return true;
}

} // namespace platform::testing
