// The operation base on a real queue: the output reaches the target on the target's thread in the one- or
// two-argument form, a nil output arrives empty, and a cancelled operation reports nothing.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Operations/lmoperation.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

// Checks how an operation's output travels from the queue's worker thread back to the run loop
// that the target was registered with. Small operations produce known outputs, a shared target
// records what it hears, and a one-at-a-time queue fixes the order. The test thread owns the run
// loop, so nothing arrives until it pumps. Each test therefore queues its work first, then pumps,
// then looks at the target.
class EchoOperation : public LMOperation {
public:
    void arMain() override {
        ranOn = std::this_thread::get_id();
        setOutput(input());
    }
    std::thread::id ranOn;
};

// Holds its queue slot until released, so a test can act while it runs.
class GatedOperation : public LMOperation {
public:
    void arMain() override {
        running = true;
        // Spins until the test sets the flag, so the test decides what has happened before any
        // output exists.
        while (!released)
            std::this_thread::yield();
        setOutput(1);
    }
    // Atomic because the worker and the test thread each write one flag and read the other.
    std::atomic<bool> running{false};
    std::atomic<bool> released{false};
};

class Target {
public:
    void oneArgument(std::any output) {
        heardOn = std::this_thread::get_id();
        outputs.push_back(std::move(output));
    }
    void twoArguments(std::shared_ptr<LMOperation> operation, std::any output) {
        heardOn = std::this_thread::get_id();
        operations.push_back(std::move(operation));
        outputs.push_back(std::move(output));
    }
    // Unguarded by a lock: the reports arrive on the thread that pumps, which is also the one that
    // reads these fields.
    std::vector<std::any> outputs;
    std::vector<std::shared_ptr<LMOperation>> operations;
    std::thread::id heardOn;
};

struct Queue {
    // With one slot the operations finish in the order they were added, which the indexed checks
    // on outputs rely on.
    Queue() { queue.setMaxConcurrentOperationCount(1); }
    platform::OperationQueue queue;
};

TEST(LMOperationTest, OutputReachesTheTargetOnItsThreadInBothForms) {
    auto target = std::make_shared<Target>();
    Queue q;

    auto one = std::make_shared<EchoOperation>();
    one->setInput(std::string("result"));
    one->setTargetTargetThreadSelector(target, platform::RunLoop::current(), &Target::oneArgument);
    auto two = std::make_shared<EchoOperation>();
    two->setInput(42);
    two->setTargetTargetThreadSelector(target, platform::RunLoop::current(), &Target::twoArguments);
    auto nil = std::make_shared<EchoOperation>();
    // No setInput here, so the echo passes on an empty std::any.
    nil->setTargetTargetThreadSelector(target, platform::RunLoop::current(), &Target::oneArgument);

    q.queue.addOperation(one);
    q.queue.addOperation(two);
    q.queue.addOperation(nil);
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return target->outputs.size() == 3; }));

    EXPECT_EQ(target->heardOn, std::this_thread::get_id());
    EXPECT_NE(one->ranOn, std::this_thread::get_id());
    EXPECT_EQ(std::any_cast<std::string>(target->outputs[0]), "result");
    ASSERT_EQ(target->operations.size(), 1u);
    // Only the two-argument form records an operation, so operations holds one entry while outputs
    // holds three.
    EXPECT_EQ(target->operations[0], two);
    EXPECT_EQ(std::any_cast<int>(target->outputs[1]), 42);
    EXPECT_FALSE(target->outputs[2].has_value());
}

TEST(LMOperationTest, CancelledOperationReportsNothingAndADroppedTargetIsNotCalled) {
    auto target = std::make_shared<Target>();
    Queue q;
    // Nothing starts while the queue is suspended, so the first cancel is sure to land before its
    // operation runs.
    q.queue.setSuspended(true);
    auto cancelled = std::make_shared<EchoOperation>();
    cancelled->setTargetTargetThreadSelector(target, platform::RunLoop::current(), &Target::oneArgument);
    q.queue.addOperation(cancelled);
    cancelled->cancel();

    // Cancelled while its output is on the way: the waiting report sees the flag and drops it.
    auto late = std::make_shared<GatedOperation>();
    late->setTargetTargetThreadSelector(target, platform::RunLoop::current(), &Target::oneArgument);
    q.queue.addOperation(late);

    auto gone = std::make_shared<Target>();
    auto orphan = std::make_shared<EchoOperation>();
    orphan->setTargetTargetThreadSelector(gone, platform::RunLoop::current(), &Target::oneArgument);
    // Drops the test's own reference while the operation still waits in the suspended queue.
    gone.reset();
    q.queue.addOperation(orphan);

    q.queue.setSuspended(false);
    while (!late->running)
        std::this_thread::yield();
    // The cancel comes before the release, so the flag is already set when the operation goes on
    // to setOutput(1).
    late->cancel();
    late->released = true;
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return q.queue.operationCount() == 0; }));
    EXPECT_TRUE(target->outputs.empty());
}

} // namespace
