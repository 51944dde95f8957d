#include "vision/visualtracking/common/thread.h"

#include "vision/visualtracking/common/visionassert.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace orvanta::vision {

namespace {

// A pthread call that fails on an object these classes own means the object
// is not in the state its owner assumes (destroyed while locked, waited on
// without its mutex, a thread joined twice): a programming error, reported
// like a failed assertion.
// The caller's place comes from the compiler builtins std::source_location is
// made of: clang 14 has the builtins but not std::source_location itself.
void checkThreadCall(int result, const char* call, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                     const char* function = __builtin_FUNCTION()) {
    if (result == 0)
        return;
    const std::string text = std::string(call) + " returned " + std::strerror(result);
    reportAssertionFailure(file, line, function, text.c_str());
}

} // namespace

const char* ThreadResourceError::what() const noexcept { return "Thread resource error"; }

Mutex::Mutex() {
    std::memset(&m_mutex, 0, sizeof(m_mutex));
    if (pthread_mutex_init(&m_mutex, nullptr) != 0)
        throw ThreadResourceError();
}

Mutex::~Mutex() { checkThreadCall(pthread_mutex_destroy(&m_mutex), "pthread_mutex_destroy"); }

void Mutex::lock() { checkThreadCall(pthread_mutex_lock(&m_mutex), "pthread_mutex_lock"); }

bool Mutex::tryLock() {
    const int result = pthread_mutex_trylock(&m_mutex);
    if (result == EBUSY)
        return false;
    checkThreadCall(result, "pthread_mutex_trylock");
    return true;
}

void Mutex::unlock() { checkThreadCall(pthread_mutex_unlock(&m_mutex), "pthread_mutex_unlock"); }

Condition::Condition() {
    std::memset(&m_condition, 0, sizeof(m_condition));
    if (pthread_cond_init(&m_condition, nullptr) != 0)
        throw ThreadResourceError();
}

Condition::~Condition() { checkThreadCall(pthread_cond_destroy(&m_condition), "pthread_cond_destroy"); }

void Condition::signal() { checkThreadCall(pthread_cond_signal(&m_condition), "pthread_cond_signal"); }

void Condition::broadcast() { checkThreadCall(pthread_cond_broadcast(&m_condition), "pthread_cond_broadcast"); }

void Condition::wait(Mutex& mutex) {
    checkThreadCall(pthread_cond_wait(&m_condition, mutex.nativeHandle()), "pthread_cond_wait");
}

bool Condition::timedWait(Mutex& mutex, std::chrono::nanoseconds timeout) {
    constexpr long long nanosPerSecond = 1000000000LL;
    timespec deadline{};
    checkThreadCall(clock_gettime(CLOCK_MONOTONIC, &deadline) == 0 ? 0 : errno, "clock_gettime");
    const long long total = deadline.tv_nsec + (timeout.count() > 0 ? timeout.count() : 0);
    deadline.tv_sec += static_cast<time_t>(total / nanosPerSecond);
    deadline.tv_nsec = static_cast<long>(total % nanosPerSecond);
    const int result = pthread_cond_clockwait(&m_condition, mutex.nativeHandle(), CLOCK_MONOTONIC, &deadline);
    if (result == ETIMEDOUT)
        return false;
    checkThreadCall(result, "pthread_cond_clockwait");
    return true;
}

void Semaphore::post() {
    ScopedLock lock(m_mutex);
    m_count += 1;
    if (m_waiters > 1)
        m_condition.broadcast();
    else if (m_waiters == 1)
        m_condition.signal();
}

void Semaphore::wait() {
    ScopedLock lock(m_mutex);
    m_waiters += 1;
    while (m_count <= 0)
        m_condition.wait(lock);
    m_count -= 1;
    m_waiters -= 1;
}

void Thread::start() {
    // The entry gets its own reference so that the functor outlives any
    // early release on the owner's side.
    auto* data = new std::shared_ptr<ThreadDataBase>(m_data);
    if (pthread_create(&m_handle, nullptr, &Thread::threadEntry, data) != 0) {
        delete data;
        throw ThreadResourceError();
    }
}

void* Thread::threadEntry(void* data) noexcept {
    std::unique_ptr<std::shared_ptr<ThreadDataBase>> own(static_cast<std::shared_ptr<ThreadDataBase>*>(data));
    (*own)->run();
    return nullptr;
}

void Thread::join() {
    if (m_joined)
        return;
    VISION_ASSERT(!pthread_equal(m_handle, pthread_self()));
    checkThreadCall(pthread_join(m_handle, nullptr), "pthread_join");
    m_joined = true;
}

Thread::~Thread() { join(); }

void setCurrentThreadName(const std::string& name) {
    constexpr std::size_t maxThreadNameLength = 15;
    // Best effort: a name only helps a person reading the process.
    pthread_setname_np(pthread_self(), name.substr(0, maxThreadNameLength).c_str());
}

} // namespace orvanta::vision
