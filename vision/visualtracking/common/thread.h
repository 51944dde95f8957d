#pragma once

// Thread and lock wrappers of the vision engine over POSIX threads, and the
// small per-thread platform helpers (naming, barriers, spin hint).

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace orvanta::vision {

// Thrown when the platform refuses to create a mutex, a condition or a thread.
class ThreadResourceError : public std::exception {
public:
    const char* what() const noexcept override;
};

// Non-recursive mutex with default attributes.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    bool tryLock();
    void unlock();

    pthread_mutex_t* nativeHandle() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

// Holds a mutex from construction until destruction or an explicit unlock,
// so that an exception leaving a locked section releases it.
class ScopedLock {
public:
    explicit ScopedLock(Mutex& mutex) : m_mutex(&mutex), m_owns(true) { m_mutex->lock(); }
    explicit ScopedLock(Mutex* mutex) : ScopedLock(*mutex) {}
    ~ScopedLock() {
        if (m_owns)
            m_mutex->unlock();
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    void lock() {
        m_mutex->lock();
        m_owns = true;
    }
    void unlock() {
        m_owns = false;
        m_mutex->unlock();
    }
    bool ownsLock() const { return m_owns; }
    Mutex& mutex() const { return *m_mutex; }

private:
    Mutex* m_mutex;
    bool m_owns;
};

// Condition variable with default attributes. Every wait is made with the
// associated mutex locked by the caller.
class Condition {
public:
    Condition();
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    void signal();
    void broadcast();
    void wait(Mutex& mutex);
    void wait(ScopedLock& lock) { wait(lock.mutex()); }
    // Waits at most the given time, measured on the monotonic clock so that
    // setting the wall clock neither shortens nor stretches it. Returns false
    // when the time ran out, true when woken (spurious wake-ups included).
    bool timedWait(Mutex& mutex, std::chrono::nanoseconds timeout);
    bool timedWait(ScopedLock& lock, std::chrono::nanoseconds timeout) { return timedWait(lock.mutex(), timeout); }

private:
    pthread_cond_t m_condition;
};

// Counting semaphore; post wakes exactly the waiters that can proceed.
class Semaphore {
public:
    Semaphore() = default;
    void post();
    void wait();

private:
    Mutex m_mutex;
    Condition m_condition;
    int m_count = 0;
    int m_waiters = 0;
};

class ThreadDataBase {
public:
    virtual ~ThreadDataBase() = default;
    virtual void run() = 0;
};

template <class F> class ThreadData : public ThreadDataBase {
public:
    explicit ThreadData(F functor) : m_functor(std::move(functor)) {}
    void run() override { m_functor(); }

private:
    F m_functor;
};

// A native thread running a functor. It is always joined, never detached:
// the owner stops the worker and joins it before releasing what the worker
// uses; the destructor joins a thread that was not joined yet.
class Thread {
public:
    template <class F> explicit Thread(F functor) : m_data(std::make_shared<ThreadData<F>>(std::move(functor))) {
        start();
    }
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void join();
    bool joinable() const { return !m_joined; }

private:
    void start();
    static void* threadEntry(void* data) noexcept;

    pthread_t m_handle{};
    bool m_joined = false;
    std::shared_ptr<ThreadDataBase> m_data;
};

// Names the calling thread (visible in /proc/self/task/*/comm). Linux keeps
// at most 15 bytes of a thread name; a longer name is cut to that length.
void setCurrentThreadName(const std::string& name);

// Every store before it becomes visible before any store after it; used
// before publishing a pointer that readers pick up without a lock.
inline void storeBarrier() { std::atomic_thread_fence(std::memory_order_release); }

// Orders all loads and stores before it against all loads and stores after it.
inline void memoryBarrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Spin-wait hint between two failed attempts to take a spin lock.
inline void cpuYield() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#endif
}

} // namespace orvanta::vision
