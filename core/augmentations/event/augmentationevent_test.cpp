/*
 * Tests event delivery from posting to deletion, along with the touch events, the URL scheme
 * filter and the error types. The queue tests register small callbacks that record what they
 * receive, post events and then drain the queue on the test's own thread. A shared counter of live
 * events shows whether the queue deletes what it owns.
 */
#include "core/augmentations/event/augmentationevent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/augmentations/event/augmentationerrors.h"
#include "core/augmentations/event/touchevents.h"

namespace orvanta::augmentations {
namespace {

// Counts live events, so deletion after delivery shows.
std::atomic<int> liveEvents{0};
class CountedEvent : public AugmentationEvent {
public:
    explicit CountedEvent(std::string id) : AugmentationEvent(std::move(id)) { ++liveEvents; }
    // Runs although the queue deletes through an AugmentationEvent pointer, because the base
    // destructor is virtual.
    ~CountedEvent() override { --liveEvents; }
};

// Writes "name:id" to a log held by reference, so several recorders can share one log and show how
// their calls interleave. The log must outlive the recorder.
class Recorder : public AugmentationCallback {
public:
    Recorder(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}
    void processEvent(AugmentationEvent* event) override { m_log.push_back(m_name + ":" + event->m_id); }

private:
    std::string m_name;
    std::vector<std::string>& m_log;
};

TEST(AugmentationEventQueue, DeliversInPostingOrderToEveryCallbackAndDeletes) {
    std::vector<std::string> log;
    Recorder first("a", log), second("b", log);
    AugmentationEventQueue queue;
    queue.callbacks().add(&first);
    queue.callbacks().add(&second);
    for (const char* id : {"1", "2", "3"})
        queue.postEvent(new CountedEvent(id));
    EXPECT_EQ(liveEvents, 3);
    queue.dispatchEvents();
    // Each event reaches both callbacks before the next one is popped, so the log is grouped by
    // event and not by callback.
    EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "a:2", "b:2", "a:3", "b:3"}));
    EXPECT_EQ(liveEvents, 0);
    EXPECT_EQ(queue.pendingEvents(), 0u);

    // Destroying a queue deletes what it still holds.
    {
        // No callback is registered and nothing is dispatched, so only the queue's destructor can
        // delete this event.
        AugmentationEventQueue other;
        other.postEvent(new CountedEvent("x"));
    }
    EXPECT_EQ(liveEvents, 0);
}

// Resolves a random action the way the core tracker does: by posting the
// choice as a new action event, which the same drain delivers.
class RandomResolver : public AugmentationCallback {
public:
    RandomResolver(AugmentationEventQueue& queue, std::vector<const CallToAction*>& performed)
        : m_queue(queue), m_performed(performed) {}
    void processEvent(AugmentationEvent* event) override {
        auto* action = dynamic_cast<AugmentationEvents::AugmentationAction*>(event);
        // An event of another type gives a null cast. The second test ends the chain for a random
        // action without choices, whose nextAction returns null.
        if (!action || !action->m_action)
            return;
        if (auto* random = dynamic_cast<CTA::ActionRandom*>(action->m_action.get())) {
            auto next = new AugmentationEvents::AugmentationAction(event->m_id, random->nextAction());
            next->m_overlayType = event->m_overlayType;
            // Posting from inside a callback does not deadlock: pop has released the queue's lock
            // by now, and postEvent does not take the callback list's mutex, which is still held.
            m_queue.postEvent(next);
        } else {
            // Only the raw address is kept, for comparison; the test's own shared pointers keep
            // the actions alive.
            m_performed.push_back(action->m_action.get());
        }
    }

private:
    AugmentationEventQueue& m_queue;
    std::vector<const CallToAction*>& m_performed;
};

TEST(AugmentationEventQueue, RandomChoicePostedDuringADrainIsDeliveredInIt) {
    std::vector<const CallToAction*> performed;
    AugmentationEventQueue queue;
    RandomResolver resolver(queue, performed);
    queue.callbacks().add(&resolver);

    auto a = std::make_shared<CTA::ActionStartLink>("a");
    auto b = std::make_shared<CTA::ActionStopLink>("b");
    auto c = std::make_shared<CTA::ActionPauseLink>("c");
    auto random = std::make_shared<CTA::ActionRandom>(std::vector<CallToActionPtr>{a, b, c});
    // Must be read before the drain, because nextAction replaces m_place as soon as it has taken
    // the current choice.
    const int firstPlace = random->m_place;
    queue.postEvent(new AugmentationEvents::AugmentationAction("link", random));
    // The queue holds random, then a. Delivering random appends its choice behind a, so a is
    // performed first and the choice second.
    queue.postEvent(new AugmentationEvents::AugmentationAction("link", a));
    queue.dispatchEvents();
    ASSERT_EQ(performed.size(), 2u);
    EXPECT_EQ(performed[0], a.get());                                     // queued before the choice
    EXPECT_EQ(performed[1], random->m_choices[size_t(firstPlace)].get()); // the choice made at construction

    // Many performances give only the three choices.
    std::set<const CallToAction*> seen;
    // Checks only that no foreign or null action comes back; it does not demand that all three
    // choices turn up.
    for (int i = 0; i < 200; ++i)
        seen.insert(random->nextAction().get());
    for (const CallToAction* s : seen)
        EXPECT_TRUE(s == a.get() || s == b.get() || s == c.get());

    // Without choices nothing is performed.
    performed.clear();
    // The resolver still posts a follow-up event here, but with an empty action, which it then
    // ignores in the same drain.
    queue.postEvent(new AugmentationEvents::AugmentationAction(
        "link", std::make_shared<CTA::ActionRandom>(std::vector<CallToActionPtr>{})));
    queue.dispatchEvents();
    EXPECT_TRUE(performed.empty());
}

TEST(AugmentationEventQueue, PostingFromManyThreadsLosesNothing) {
    std::vector<std::string> log;
    Recorder recorder("r", log);
    AugmentationEventQueue queue;
    queue.callbacks().add(&recorder);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&queue, t] {
            // Events are built and posted concurrently, which is why the live counter is atomic; 4
            // threads with 250 events each give 1000.
            for (int i = 0; i < 250; ++i)
                queue.postEvent(new CountedEvent(std::to_string(t)));
        });
    for (auto& t : threads)
        t.join();
    // Draining after the joins means that all events are queued and that the log is written by one
    // thread only.
    queue.dispatchEvents();
    EXPECT_EQ(log.size(), 1000u);
    EXPECT_EQ(liveEvents, 0);
}

TEST(TouchEvents, PhasesAndNormalisedRays) {
    // The direction has length 5, so normalising gives 0.6 and 0.8.
    const TouchEventBase::Vector3 origin(0, 0, 0), direction(0, 3, 4);
    TouchEventTap tap(origin, direction);
    // No phase was passed, so the default TouchPhaseNone applies.
    EXPECT_EQ(tap.m_phase, 0);
    EXPECT_DOUBLE_EQ(tap.m_rayDirection[1], 0.6);
    EXPECT_DOUBLE_EQ(tap.m_rayDirection[2], 0.8);
    TouchEventPinch pinch(origin, direction, TouchPhaseEnded, 1.5, 0.25);
    const TouchEventBase& base = pinch;
    ASSERT_NE(dynamic_cast<const TouchEventPinch*>(&base), nullptr);
    EXPECT_EQ(base.m_phase, 3);
    EXPECT_EQ(pinch.m_scale, 1.5);
    EXPECT_EQ(pinch.m_angle, 0.25);
}

// The whole text before the first colon must equal a permitted scheme, ignoring case. That is why
// "httpsx" and " https" fail, while "https" and "/relative/path" have no colon and ":https" has an
// empty scheme.
TEST(ActionUrls, OnlySchemesTheHostOpensSafelyPass) {
    const struct {
        const char* url;
        bool permitted;
    } cases[] = {
        {"https://a.test/x", true},
        {"http://a.test/x", true},
        {"HTTPS://A.TEST/X", true},
        {"mailto:someone@a.test", true},
        {"sms:+4412345", true},
        {"lumora://?channelid=7&action=subscribe", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"JavaScript:alert(1)", false},
        {"data:text/html,<b>x</b>", false},
        {"ftp://a.test/x", false},
        {"https", false},
        {"", false},
        {":https://a.test", false},
        {"/relative/path", false},
        {" https://a.test/x", false},
        {"httpsx://a.test/x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPermittedActionUrl(c.url), c.permitted) << "\"" << c.url << "\"";
}

TEST(AugmentationErrors, KindsCarryIdAndMessage) {
    try {
        throw augmentation_data_error("link-1", "Decode error.");
    } catch (const augmentation_error& e) {
        EXPECT_STREQ(e.what(), "Decode error.");
        EXPECT_EQ(e.m_augmentationId, "link-1");
        EXPECT_NE(dynamic_cast<const augmentation_data_error*>(&e), nullptr);
        EXPECT_EQ(dynamic_cast<const augmentation_recoverable_error*>(&e), nullptr);
    }
}

} // namespace
} // namespace orvanta::augmentations
