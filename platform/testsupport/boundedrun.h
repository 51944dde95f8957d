#pragma once

// Runs a piece of work in a child process under a time limit and reports how
// it ended, how long it took and the most memory it held: for tests of hostile
// input, where a fault shows as gigabytes or a run that never ends, and the
// test process must survive it.

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::testing {

// Sanitizer builds map shadow memory and keep freed blocks in quarantine, so
// a process's resident size says little about what the code itself held.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kResidentSizeIsMeaningful = false;
#else
inline constexpr bool kResidentSizeIsMeaningful = true;
#endif
#else
inline constexpr bool kResidentSizeIsMeaningful = true;
#endif

struct BoundedRun {
    bool finished = false; // the work returned or threw within the time
    std::string outcome;   // what it returned, or "error: " and the message it threw
    double seconds = 0;
    long peakResidentKilobytes = 0;
};

// Runs `work` in a forked child; kills it after `timeLimit`. With
// `addressSpaceLimit` (bytes, 0 for none; ignored under sanitizers) the
// child's allocations fail once they add that much address space to what it
// inherited, so that a runaway reader cannot take the machine's memory down
// with it (whatever the test program mapped before, a GL driver say).
inline BoundedRun runBounded(const std::function<std::string()>& work, std::chrono::milliseconds timeLimit,
                             size_t addressSpaceLimit = 0) {
    BoundedRun run;
    int fds[2];
    if (pipe(fds) != 0) {
        run.outcome = "pipe failed";
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        run.outcome = "fork failed";
        return run;
    }
    if (child == 0) {
        close(fds[0]);
        if (addressSpaceLimit > 0 && kResidentSizeIsMeaningful) {
            long pages = 0;
            if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%ld", &pages) != 1)
                    pages = 0;
                std::fclose(statm);
            }
            const rlim_t inherited = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
            rlimit limit{inherited + addressSpaceLimit, inherited + addressSpaceLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        std::string text;
        try {
            text = work();
        } catch (const std::exception& e) {
            text = std::string("error: ") + e.what();
        } catch (...) {
            text = "error: (not a std::exception)";
        }
        const char* p = text.data();
        size_t left = text.size();
        while (left > 0) {
            const ssize_t n = write(fds[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= size_t(n);
        }
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    bool eof = false;
    while (!eof) {
        const auto left = timeLimit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start);
        if (left.count() <= 0)
            break;
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = poll(&pfd, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            eof = true;
        else
            text.append(buffer, size_t(n));
    }
    close(fds[0]);
    if (!eof)
        kill(child, SIGKILL);
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakResidentKilobytes = usage.ru_maxrss;
    run.finished = eof && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (run.finished)
        run.outcome = text;
    else if (!eof)
        run.outcome = "killed after the time limit";
    else if (WIFSIGNALED(status))
        run.outcome = std::string("died of signal ") + strsignal(WTERMSIG(status));
    else
        run.outcome = "exited with status " + std::to_string(WEXITSTATUS(status));
    return run;
}

} // namespace platform::testing
