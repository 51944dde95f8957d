/*
 * Checks calls across run loops, the life cycle of the operation bases, and the two kinds of reply
 * address. Receiver records what its methods were given and the loop they ran on, while Recorder
 * and Plain count their runs and throw from execute(). The first two tests wait for each call on a
 * worker's loop, so the receiver's plain fields can be read as soon as the call returns.
 * Operations run on other threads, so their counters are atomic and the tests wait for the
 * finished state before reading them.
 */
#include "Kit/shared/QXUtilityFW/qxthreadinvocation.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <system_error>
#include <thread>

#include "platform/testsupport/foundationtesting.h"

namespace {

struct Receiver {
    std::vector<std::string> seen;
    std::shared_ptr<platform::RunLoop> ranOn;
    int calls = 0;

    void three(std::shared_ptr<std::string> a, std::shared_ptr<std::string> b, std::shared_ptr<std::string> c) {
        // A null pointer is written down as "nil", which lets the tests tell an empty slot from
        // one that carried text.
        seen = {a ? *a : "nil", b ? *b : "nil", c ? *c : "nil"};
        ranOn = platform::RunLoop::current();
        ++calls;
    }
    std::shared_ptr<std::string> echo(std::shared_ptr<std::string> a) {
        return std::make_shared<std::string>("echo " + (a ? *a : "nil"));
    }
    int twice(int x) { return 2 * x; }
    void fails() { throw platform::Exception("Boom", "from the callee"); }
    void count() {
        ++calls;
        ranOn = platform::RunLoop::current();
    }
};

// The any must hold exactly std::shared_ptr<std::string>, the parameter type of the receiver's
// methods: std::any_cast converts nothing, so a bare const char* would be refused.
std::any text(const char* s) { return std::make_shared<std::string>(s); }

TEST(QXThreadInvocation, ArgumentsArriveInOrderWithNullAsNil) {
    platform::testing::RunLoopThread worker;
    auto receiver = std::make_shared<Receiver>();
    QXThreadInvocation::invokeWithTargetSelectorThreadArgumentsWaitUntilDoneResult(
        receiver, &Receiver::three, worker.loop(), std::vector<std::any>{text("A"), kQXNull, text("C")}, true,
        nullptr);
    EXPECT_EQ(receiver->seen, (std::vector<std::string>{"A", "nil", "C"}));
    EXPECT_EQ(receiver->ranOn, worker.loop());

    // An empty array and no array at all must behave alike: neither fills a slot, so all three
    // parameters arrive as null.
    for (auto arguments : {std::optional<std::vector<std::any>>(std::vector<std::any>{}),
                           std::optional<std::vector<std::any>>()}) {
        QXThreadInvocation::invokeWithTargetSelectorThreadArgumentsWaitUntilDoneResult(
            receiver, &Receiver::three, worker.loop(), arguments, true, nullptr);
        EXPECT_EQ(receiver->seen, (std::vector<std::string>{"nil", "nil", "nil"}));
    }
}

TEST(QXThreadInvocation, ResultsAndFailuresStayWithTheCall) {
    platform::testing::RunLoopThread worker;
    auto receiver = std::make_shared<Receiver>();
    // The count covers the whole process, so only its growth during this test means anything.
    auto failedBefore = QXThreadInvocation::failedInvocationCount();

    // A marker of a type that no receiver method returns, so any write to the location would show.
    std::any result = std::string("untouched");
    // A void method: the location keeps its value and nothing reaches the caller (a handled failure).
    QXThreadInvocation::invokeWithTargetSelectorThreadArgumentsWaitUntilDoneResult(
        receiver, &Receiver::count, worker.loop(), std::nullopt, true, &result);
    EXPECT_EQ(std::any_cast<std::string>(result), "untouched");
    // The method did run: the missing return value is noticed only after the call.
    EXPECT_EQ(receiver->calls, 1);

    QXThreadInvocation::invokeWithTargetSelectorThreadArgumentsWaitUntilDoneResult(
        receiver, &Receiver::echo, worker.loop(), std::vector<std::any>{text("x")}, true, &result);
    EXPECT_EQ(*std::any_cast<std::shared_ptr<std::string>>(result), "echo x");

    // The literal 21 is stored as an int, matching the parameter, and the int result replaces the
    // shared pointer left by echo.
    QXThreadInvocation::invokeWithTargetSelectorThreadArgumentsWaitUntilDoneResult(
        receiver, &Receiver::twice, worker.loop(), std::vector<std::any>{21}, true, &result);
    EXPECT_EQ(std::any_cast<int>(result), 42);

    // The callee's exception, too many arguments and a wrong argument type all end inside the call.
    QXThreadInvocation::invokeWithTargetSelectorThreadArgumentsWaitUntilDoneResult(
        receiver, &Receiver::fails, worker.loop(), std::nullopt, true, nullptr);
    // Two arguments for the single slot of echo are refused before echo is entered.
    QXThreadInvocation::invokeWithTargetSelectorThreadArgumentsWaitUntilDoneResult(
        receiver, &Receiver::echo, worker.loop(), std::vector<std::any>{text("a"), text("b")}, true, &result);
    // The slot holds a shared pointer where twice takes an int, so the cast throws before the
    // method is entered.
    QXThreadInvocation::invokeWithTargetSelectorThreadArgumentsWaitUntilDoneResult(
        receiver, &Receiver::twice, worker.loop(), std::vector<std::any>{text("not a number")}, true, &result);
    // Still the 42 from the earlier call, because the two failed calls that were given this
    // location raised before writing to it.
    EXPECT_EQ(std::any_cast<int>(result), 42);
    // The four are count asked for a result, fails, echo with two arguments, and twice with text.
    EXPECT_EQ(QXThreadInvocation::failedInvocationCount(), failedBefore + 4);

    // Missing target or thread: nothing is called.
    QXThreadInvocation::invokeWithTargetSelectorThreadArgumentsWaitUntilDoneResult(
        std::shared_ptr<Receiver>(), &Receiver::count, worker.loop(), std::nullopt, true, nullptr);
    QXThreadInvocation::invokeWithTargetSelectorThreadArgumentsWaitUntilDoneResult(receiver, &Receiver::count, nullptr,
                                                                                   std::nullopt, true, nullptr);
    // Still the single call from the start of the test; with a null target or loop, invoke()
    // returns before anything is queued.
    EXPECT_EQ(receiver->calls, 1);
}

// Workers hand results back to the thread that asked, through its run loop, without waiting and waiting.
TEST(QXThreadInvocation, ResultsReachTheCallingThreadsRunLoop) {
    constexpr int kWorkers = 4;
    constexpr int kPerWorker = 2500; // 10,000 invocations in all
    auto home = platform::RunLoop::current();
    auto receiver = std::make_shared<Receiver>();
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            // Each worker alternates between waiting and not waiting: workers 0 and 2 wait on even
            // i, workers 1 and 3 on odd i. That makes 1,250 calls of each kind per worker.
            for (int i = 0; i < kPerWorker; ++i)
                QXThreadInvocation::invokeWithTargetSelectorThreadArgumentsWaitUntilDoneResult(
                    receiver, &Receiver::count, home, std::nullopt, (i + w) % 2 == 0, nullptr);
            ++done;
        });
    // Both conditions are needed: done tells that every call was handed over, calls that those
    // nobody waited for have run too. The plain int is enough because count() runs on this thread,
    // inside runOnce().
    while (done.load() < kWorkers || receiver->calls < kWorkers * kPerWorker)
        home->runOnce(0.05);
    // Joined only after the pumping: a worker waiting for its call needs this thread to run the
    // loop, so joining earlier would block both.
    for (auto& t : workers)
        t.join();
    EXPECT_EQ(receiver->calls, kWorkers * kPerWorker);
    EXPECT_EQ(receiver->ranOn, home);
}

// Nothing pumps the loop here, so a call that was merely queued would leave the thread waiting for
// itself forever.
TEST(QXThreadInvocation, WaitingOnTheCallersOwnThreadCallsAtOnce) {
    auto receiver = std::make_shared<Receiver>();
    QXThreadInvocation::invokeWithTargetSelectorThreadArgumentsWaitUntilDoneResult(
        receiver, &Receiver::count, platform::RunLoop::current(), std::nullopt, true, nullptr);
    EXPECT_EQ(receiver->calls, 1);
}

struct Recorder : QXConcurrentOperation {
    std::atomic<int> executed{0};
    std::atomic<int> failedToStart{0};
    std::shared_ptr<platform::RunLoop> ranOn;
    bool raise = false;
    bool raiseSystemError = false; // what the run loop raises when descriptors run out
    void execute() override {
        // Read through thread() rather than from the run loop directly, which also shows that
        // main() stored the loop before calling execute(). The strong reference keeps the loop for
        // comparison after its thread has ended.
        ranOn = thread();
        // Counted before the throws, so a run that raises still counts as one.
        ++executed;
        if (raise)
            throw platform::Exception("Boom", "in execute");
        if (raiseSystemError)
            throw std::system_error(EMFILE, std::generic_category(), "run loop");
    }
    void didFailToStart() override { ++failedToStart; }
};

// Whatever leaves execute() ends the operation, never the process.
TEST(QXConcurrentOperation, AnyExceptionFromExecuteEndsTheOperationAlone) {
    auto operation = std::make_shared<Recorder>();
    // This error is thrown on the operation's own thread, so main() handles it; the handler for
    // the same type in start() covers only the making of the thread.
    operation->raiseSystemError = true;
    platform::OperationQueue queue;
    queue.addOperation(operation);
    // The queue lets a finished operation go just after it finishes, on the operation's worker.
    EXPECT_TRUE(platform::testing::pumpUntil([&] { return operation->isFinished() && queue.operationCount() == 0; }))
        << "finished " << operation->isFinished() << ", operations left " << queue.operationCount();
    EXPECT_EQ(operation->executed.load(), 1);
}

// Out of threads (here: of address space for a thread's stack, in a child process), the operation is told, finishes
// and the caller goes on.
// Starts an operation with too little address space left for a thread's stack; exits 0 when it failed alone.
[[noreturn]] void startWithoutRoomForAThread() {
    // Made before the limit is set, so that its allocation does not depend on the little space
    // left.
    auto operation = std::make_shared<Recorder>();
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    // The first number in statm is the process's total virtual size in pages. With 4,096-byte
    // pages, 25,000 of them make 102,400,000 bytes.
    statm >> pages;
    const rlim_t now = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
    // Leaves 1 MiB (1,048,576 bytes) above the present size, for both the soft and the hard limit.
    // A default thread stack is normally several times larger, so mapping it fails while small
    // allocations can still succeed.
    const rlimit limit{now + (rlim_t(1) << 20), now + (rlim_t(1) << 20)};
    setrlimit(RLIMIT_AS, &limit);
    operation->start();
    const bool alone = operation->isFinished() && operation->failedToStart.load() == 1 && operation->executed.load() == 0;
    // Ends the child at once, without static destructors or exit handlers, which would otherwise
    // run under the tight limit.
    std::_Exit(alone ? 0 : 1);
}

TEST(QXConcurrentOperation, AThreadThatCannotBeMadeFailsOnlyItsOperation) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own mappings need more address space than the limit leaves";
#endif
    // A fresh process: the address space left must not depend on what earlier tests mapped.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startWithoutRoomForAThread(), ::testing::ExitedWithCode(0), "");
}

TEST(QXConcurrentOperation, CancelledBeforeStartFinishesWithoutRunning) {
    auto operation = std::make_shared<Recorder>();
    // Cancelled before the queue sees it, so start() takes its cancelled branch and sets finished
    // without making a thread.
    operation->cancel();
    platform::OperationQueue queue;
    queue.addOperation(operation);
    while (!operation->isFinished())
        std::this_thread::yield();
    EXPECT_EQ(operation->executed.load(), 0);
    // Only main() stores the run loop, so null here confirms that it never ran.
    EXPECT_FALSE(operation->thread());
}

TEST(QXConcurrentOperation, RunsOnItsOwnThreadAndAnnouncesTheEnd) {
    for (bool raise : {false, true}) {
        auto operation = std::make_shared<Recorder>();
        operation->raise = raise;
        // The observers run on two threads: this one for the first announcement, made inside
        // start(), and the operation's for the other two.
        std::mutex mutex;
        std::vector<std::string> keys;
        operation->addObserverForKeyPath("isExecuting", [&](const std::string& key) {
            std::lock_guard<std::mutex> lock(mutex);
            keys.push_back(key);
        });
        operation->addObserverForKeyPath("isFinished", [&](const std::string& key) {
            std::lock_guard<std::mutex> lock(mutex);
            keys.push_back(key);
        });
        operation->start();
        EXPECT_TRUE(operation->isExecuting() || operation->isFinished());
        // The flag changes just before its announcement: wait for the announcement itself.
        for (;;) {
            std::lock_guard<std::mutex> lock(mutex);
            // Three announcements are due: executing set, executing cleared, finished set. The
            // lock is released on each pass so that the observers can add theirs.
            if (keys.size() >= 3)
                break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(keys, (std::vector<std::string>{"isExecuting", "isExecuting", "isFinished"})) << raise;
        EXPECT_EQ(operation->executed.load(), 1);
        EXPECT_NE(operation->ranOn, platform::RunLoop::current());
    }
}

struct Plain : QXNonConcurrentOperation {
    std::atomic<int> executed{0};
    void execute() override {
        ++executed;
        // Thrown on every run, so the wait for isFinished() below also shows that an exception
        // does not keep the operation from finishing.
        throw platform::Exception("Boom", "handled by the base");
    }
};

TEST(QXNonConcurrentOperation, RunsOnTheQueuesThreadAndHandlesItsException) {
    auto operation = std::make_shared<Plain>();
    platform::OperationQueue queue;
    queue.addOperation(operation);
    while (!operation->isFinished())
        std::this_thread::yield();
    EXPECT_EQ(operation->executed.load(), 1);
}

TEST(QXDelegateTuple, HoldsItsPartsWithoutKeepingThemAlive) {
    auto delegate = std::make_shared<Receiver>();
    auto tuple = QXDelegateTuple::tupleWithOperationThreadDelegateUserData({}, platform::RunLoop::current(), delegate,
                                                                          std::string("data"));
    EXPECT_EQ(tuple->delegate(), delegate);
    EXPECT_EQ(std::any_cast<std::string>(tuple->userData()), "data");
    // This was the only strong reference; the tuple holds a weak one, so its delegate() now gives
    // null. QXReplyTarget differs in keeping its delegate alive.
    delegate.reset();
    EXPECT_FALSE(tuple->delegate());

    auto id = QXUuid::uuid();
    auto target = QXReplyTarget::replyTargetWithMessageUuidDelegateUserData(id, nullptr, {});
    EXPECT_NE(target->description().find(id->stringVal()), std::string::npos);
}

} // namespace
