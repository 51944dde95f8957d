/*
 * Pins the behaviour of the augmentation base by driving a recording subclass through a real event
 * queue. Probe logs hook calls as words in one string, so a test can check both which ran and in
 * what order, while Recorder turns each dispatched event into a plain Seen record. Nothing reaches
 * the recorder until drain() dispatches the queue; actions() drains too, so a batch can be read
 * through one of them only, though its records stay in last until the next drain. Frame times are
 * plain numbers handed to update(), so no test waits on a clock.
 */
#include "core/augmentations/augmentation.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace orvanta::augmentations {
namespace {

using namespace AugmentationEvents;

// What one drained event was: its kind, and for actions the action carried.
struct Seen {
    std::string kind;
    // Compared by address with the pointer a test bound, which tells two actions of the same class
    // apart. Not owned: the test's shared pointer keeps the action alive.
    const CallToAction* action = nullptr;
    double position = 0;
    int overlayType = 0;
    std::string id;
};

class Recorder : public AugmentationCallback {
public:
    void processEvent(AugmentationEvent* event) override {
        // The needed fields are copied out, so no pointer to the event is held after the callback.
        Seen seen;
        seen.id = event->m_id;
        seen.overlayType = event->m_overlayType;
        if (auto* action = dynamic_cast<AugmentationAction*>(event)) {
            seen.kind = "Action";
            seen.action = action->m_action.get();
        } else if (auto* seek = dynamic_cast<AugmentationSeekEvent*>(event)) {
            seen.kind = "Seek";
            seen.position = seek->m_position;
        } else if (dynamic_cast<AugmentationStarted*>(event)) {
            seen.kind = "Started";
        } else if (dynamic_cast<AugmentationSelected*>(event)) {
            seen.kind = "Selected";
        } else if (dynamic_cast<AugmentationResigned*>(event)) {
            seen.kind = "Resigned";
        } else if (dynamic_cast<AugmentationAttachedToCamera*>(event)) {
            seen.kind = "Attached";
        } else if (dynamic_cast<AugmentationDetachedFromCamera*>(event)) {
            seen.kind = "Detached";
        } else {
            // An event class not listed above shows up under its runtime type name, so the
            // comparison fails with a hint of what came.
            seen.kind = typeid(*event).name();
        }
        events.push_back(seen);
    }
    std::vector<Seen> events;
};

// A kind that records which of its operations ran.
class Probe : public Augmentation {
public:
    std::string calls;
    bool hit = true;
    std::vector<Vector3d> changedWith;
    double drawnOpacity = -1;
    bool drawnOffscreen = false;

    // Skips the operations, so a test can begin in any state, even a number outside the enum.
    void setState(int state) { m_state = state; }
    // Accepts one payload only, which gives performCustomAction() both a handled and an unhandled
    // case.
    bool canPerformCustomAction(const CTA::CustomActionPayload& payload) override { return payload == "mine"; }

protected:
    void anchorPointsChanged(const std::vector<Vector3d>& points) override {
        calls += "changed ";
        changedWith = points;
    }
    void onPlay() override { calls += "play "; }
    void onRewind() override { calls += "rewind "; }
    void onPause() override { calls += "pause "; }
    void onStart() override { calls += "start "; }
    void onReset() override { calls += "reset "; }
    void initGL() override { calls += "init "; }
    void releaseGL() override { calls += "release "; }
    void onDraw(const SE3d&, const Matrix4d&, double opacity) override {
        calls += "draw ";
        drawnOpacity = opacity;
        drawnOffscreen = false;
    }
    void onDrawOffscreen(const SE3d& pose, const Matrix4d& projection, double opacity) override {
        // The base version forwards to onDraw(), which clears drawnOffscreen. The flag must
        // therefore be set after this call, or an offscreen draw would look like a normal one.
        Augmentation::onDrawOffscreen(pose, projection, opacity);
        drawnOffscreen = true;
    }
    // Writes the distance whatever hit says, so an untouched distance in a test proves that this
    // hook did not run.
    bool intersect(const TouchEventBase&, double* distance) override {
        calls += "intersect ";
        *distance = 2.5;
        return hit;
    }
    void onTouch(const TouchEventBase&, double distance) override {
        calls += "touch(" + std::to_string(distance) + ") ";
    }
    void onCustomAction(const CTA::CustomActionPayload& payload) override { calls += "custom:" + payload + " "; }
};

class AugmentationTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue.callbacks().add(&recorder);
        probe.m_eventQueue = &queue;
        // The id and type differ from the defaults, an empty string and 0, so the tests can see
        // that events were stamped with them.
        probe.setId("link-1");
        probe.setOverlayType(6);
    }
    // Kinds of the events posted since the last call.
    std::vector<std::string> drain() {
        queue.dispatchEvents();
        std::vector<std::string> kinds;
        for (const Seen& seen : recorder.events)
            kinds.push_back(seen.kind);
        // Copied before the clear, so a test can look at the fields of the batch whose kinds it
        // just got.
        last = recorder.events;
        recorder.events.clear();
        return kinds;
    }
    // Actions posted since the last call, in order.
    std::vector<const CallToAction*> actions() {
        // Called for its side effect of filling last. Events without an action, such as Started,
        // are filtered out below.
        drain();
        std::vector<const CallToAction*> out;
        for (const Seen& seen : last)
            if (seen.action)
                out.push_back(seen.action);
        return out;
    }
    CallToActionPtr bind(CTATrigger trigger) {
        // Each call makes a new object, so two bindings on one trigger have equal URLs but
        // different addresses.
        auto action = std::make_shared<CTA::ActionLoadURL>("https://example.test/" + std::to_string(trigger));
        probe.addCallToAction(action, trigger);
        return action;
    }

    // Declared before the probe and so destroyed after it, which keeps the probe's raw queue
    // pointer valid for its whole life.
    AugmentationEventQueue queue;
    Recorder recorder;
    Probe probe;
    std::vector<Seen> last;
};

using Strings = std::vector<std::string>;

TEST_F(AugmentationTest, FadeInPostsStartedOnceRampsTheOpacityAndFiresTransitionEnd) {
    const CallToActionPtr end = bind(CTATriggerOnTransitionInEnd);
    probe.start();
    // This update, not start(), posts Started and sets the ramp's origin to 10.0, hence an opacity
    // of 0 here.
    probe.update(10.0);
    EXPECT_EQ(drain(), Strings{"Started"});
    EXPECT_EQ(last[0].id, "link-1");
    EXPECT_EQ(last[0].overlayType, 6);
    EXPECT_EQ(probe.getState(), FadingIn);
    EXPECT_DOUBLE_EQ(probe.getOpacity(), 0.0);
    // Default ramp of 1.5 s: (10.75 - 10.0) / 1.5 = 0.5, and 11.5 gives exactly 1.0, which ends
    // the fade.
    probe.update(10.75);
    EXPECT_DOUBLE_EQ(probe.getOpacity(), 0.5);
    EXPECT_TRUE(drain().empty());
    probe.update(11.5);
    EXPECT_EQ(probe.getState(), Running);
    EXPECT_DOUBLE_EQ(probe.getOpacity(), 1.0);
    EXPECT_EQ(actions(), std::vector<const CallToAction*>{end.get()});
    // Running leaves transitionStep() early, so the transition-end action is not fired a second
    // time.
    probe.update(20.0);
    EXPECT_TRUE(drain().empty());

    // The opacity reaches the draw.
    probe.draw(SE3d(), Matrix4d::identity(), false);
    EXPECT_DOUBLE_EQ(probe.drawnOpacity, 1.0);
    EXPECT_FALSE(probe.drawnOffscreen);
    probe.draw(SE3d(), Matrix4d::identity(), true);
    EXPECT_TRUE(probe.drawnOffscreen);
}

TEST_F(AugmentationTest, ZeroAndNegativeDurationsFinishTheFadeInTheFirstUpdate) {
    for (double duration : {0.0, -3.0}) {
        Probe fresh;
        fresh.m_eventQueue = &queue;
        const auto end = std::make_shared<CTA::ActionStartLink>("x");
        fresh.addCallToAction(end, CTATriggerOnTransitionInEnd);
        // -3.0 is raised to 0.0 on the way in, which is why both rounds expect the same getter
        // value.
        fresh.setTransitionDuration(duration);
        EXPECT_EQ(fresh.getTransitionDuration(), 0.0);
        fresh.start();
        // One update passes through NotStarted, FadingIn and Running, so both events arrive in one
        // batch with Started first.
        fresh.update(3.0);
        EXPECT_EQ(drain(), (Strings{"Started", "Action"})) << duration;
        EXPECT_EQ(fresh.getState(), Running);
        EXPECT_EQ(fresh.getOpacity(), 1.0);
    }
}

// Every operation from every state, as the state table has it.
TEST_F(AugmentationTest, StateTable) {
    struct Row {
        int from;
        int start, pause, fadeOut, reset;
    };
    // One row for each enum value. Fading out and resetting lead to the same state from
    // everywhere; starting and pausing depend on where they begin.
    const Row rows[] = {
        {NotStarted, NotStarted, NotStarted, FadingOut, NotStarted},
        {FadingIn, FadingIn, PausedFadingIn, FadingOut, NotStarted},
        {Running, Running, Paused, FadingOut, NotStarted},
        {Paused, Running, Paused, FadingOut, NotStarted},
        {FadingOut, FadingOut, PausedFadingOut, FadingOut, NotStarted},
        {FadedOut, NotStarted, FadedOut, FadingOut, NotStarted},
        {PausedFadingOut, FadingOut, PausedFadingOut, FadingOut, NotStarted},
        {PausedFadingIn, FadingIn, PausedFadingIn, FadingOut, NotStarted},
    };
    for (const Row& row : rows) {
        const std::pair<void (Augmentation::*)(), int> ops[] = {{&Augmentation::start, row.start},
                                                                {&Augmentation::pause, row.pause},
                                                                {&Augmentation::fadeOut, row.fadeOut},
                                                                {&Augmentation::reset, row.reset}};
        int column = 0;
        for (const auto& [op, expected] : ops) {
            // A new probe for each cell, since the operation changes the state. It has no queue:
            // only the state is under test.
            Probe p;
            p.setState(row.from);
            (p.*op)();
            EXPECT_EQ(p.getState(), expected) << "from " << row.from << " operation " << column;
            ++column;
        }
    }
}

TEST_F(AugmentationTest, StartFiresOnStartOnceUntilResetAndCallsTheKindInOrder) {
    const CallToActionPtr onStart = bind(CTATriggerOnStart);
    probe.start();
    EXPECT_EQ(actions(), std::vector<const CallToAction*>{onStart.get()});
    EXPECT_EQ(probe.calls, "start play ");
    // A second start calls the hooks again but not the OnStart action, because m_started is
    // already set.
    probe.start();
    EXPECT_TRUE(drain().empty());
    probe.pause();
    probe.reset();
    EXPECT_EQ(probe.calls, "start play start play pause reset rewind ");
    EXPECT_FALSE(probe.isStarted());
    // reset() cleared m_started, so this start counts as a first one.
    probe.start();
    EXPECT_EQ(actions(), std::vector<const CallToAction*>{onStart.get()});
}

TEST_F(AugmentationTest, PausingMidFadeKeepsTheRampButNotTheTimedClock) {
    const auto atSix = std::make_shared<CTA::ActionPauseLink>("x");
    probe.addTimedCallToAction(atSix, 6.0);
    probe.start();
    // Sets the origin of both the ramp and the timed clock to 0.0.
    probe.update(0.0);
    probe.update(0.6); // 40 % of 1.5 s
    EXPECT_NEAR(probe.getOpacity(), 0.4, 1e-12);
    probe.pause();
    EXPECT_EQ(probe.getState(), PausedFadingIn);
    drain();
    // Five steps, 1.6 to 5.6. The limit of 5.65 leaves room for the rounding that adds up in t.
    // Each step moves the ramp's origin by the same gap, so the opacity stays at 0.4.
    for (double t = 1.6; t <= 5.65; t += 1.0)
        probe.update(t); // paused for 5 s
    EXPECT_NEAR(probe.getOpacity(), 0.4, 1e-12);
    EXPECT_TRUE(drain().empty());
    probe.update(6.0); // the timed clock ran on while paused
    EXPECT_EQ(actions(), std::vector<const CallToAction*>{atSix.get()});
    probe.start();
    // The paused updates moved the ramp's origin from 0.0 to 5.4, so (6.3 - 5.4) / 1.5 = 0.6.
    probe.update(6.3); // 0.3 s after resuming: 0.4 + 0.2
    EXPECT_NEAR(probe.getOpacity(), 0.6, 1e-9);
    // (7.2 - 5.4) / 1.5 = 1.2 is clamped to 1, which completes the fade.
    probe.update(7.2);
    EXPECT_EQ(probe.getState(), Running);
}

TEST_F(AugmentationTest, FadeOutRampsDownFromFullAndStartFadesInAgain) {
    const CallToActionPtr onStart = bind(CTATriggerOnStart);
    probe.start();
    probe.update(0.0);
    probe.update(0.3);
    // The fade-in had reached only 0.3 / 1.5 = 0.2; fading out starts from 1.0 all the same.
    probe.fadeOut();
    EXPECT_EQ(probe.getOpacity(), 1.0);
    // First update after fadeOut(), so it becomes the ramp's origin: 1.75 is then halfway and 2.5
    // the end.
    probe.update(1.0);
    EXPECT_EQ(probe.getOpacity(), 1.0);
    probe.update(1.75);
    EXPECT_DOUBLE_EQ(probe.getOpacity(), 0.5);
    probe.update(2.5);
    EXPECT_EQ(probe.getState(), FadedOut);
    EXPECT_EQ(probe.getOpacity(), 0.0);
    probe.update(9.0);
    EXPECT_EQ(probe.getState(), FadedOut);
    drain();
    // m_started is still set from the first start, as only reset() clears it.
    probe.start();
    EXPECT_EQ(probe.getState(), NotStarted);
    probe.update(10.0);
    EXPECT_EQ(drain(), Strings{"Started"}); // posted again, OnStart not fired again
    EXPECT_EQ(probe.getState(), FadingIn);
}

TEST_F(AugmentationTest, ACompletedRampOutsideTheKnownStatesIsAnError) {
    // 42 matches no enum value, so the switch lets it through to the ramp code.
    probe.setState(42);
    // With a zero duration the first update completes the ramp. With the default 1.5 s it would
    // return at progress 0, before the check that throws.
    probe.setTransitionDuration(0);
    try {
        probe.update(1.0);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Transition fallthrough");
    }
}

TEST_F(AugmentationTest, TimedActionsFireOnceEachInKeyAndBindingOrder) {
    const auto at0 = std::make_shared<CTA::ActionStartLink>("a");
    const auto at2a = std::make_shared<CTA::ActionStartLink>("b");
    const auto at2b = std::make_shared<CTA::ActionStartLink>("c");
    const auto at5 = std::make_shared<CTA::ActionStartLink>("d");
    // Added out of time order on purpose: the map sorts by seconds, and the two actions at 2.0
    // keep the order they were bound in.
    probe.addTimedCallToAction(at2a, 2.0);
    probe.addTimedCallToAction(at5, 5.0);
    probe.addTimedCallToAction(at0, 0.0);
    probe.addTimedCallToAction(at2b, 2.0);
    // The first update is the clock's zero, so 100.0 counts as 0 s. No start() is needed for the
    // clock to run.
    probe.update(100.0);
    EXPECT_EQ(actions(), std::vector<const CallToAction*>{at0.get()});
    probe.update(101.0);
    EXPECT_TRUE(actions().empty());
    // Covers (1, 2], which includes the key at exactly 2 s.
    probe.update(102.0);
    EXPECT_EQ(actions(), (std::vector<const CallToAction*>{at2a.get(), at2b.get()}));
    probe.update(101.5); // backwards: nothing fires, the bound stays
    // The bound is still 2 s, so the range (2, 2] is empty and nothing fires twice.
    probe.update(102.0);
    EXPECT_TRUE(actions().empty());
    probe.update(110.0);
    EXPECT_EQ(actions(), std::vector<const CallToAction*>{at5.get()});
    // A reset restarts the clock: everything fires again.
    probe.reset();
    probe.update(200.0);
    EXPECT_EQ(actions(), std::vector<const CallToAction*>{at0.get()});
    // One long frame covers (0, 6] and fires all that fell due in it, by time and then by binding
    // order.
    probe.update(206.0);
    EXPECT_EQ(actions(), (std::vector<const CallToAction*>{at2a.get(), at2b.get(), at5.get()}));
}

TEST_F(AugmentationTest, SeekEventsOnTheFirstPositionAndOnADriftOverTwoSeconds) {
    struct Step {
        double time, position;
        bool posts;
    };
    // Offsets (time - position): 5, 5, 5, -24.88 (a jump), -23.14 (within 2 s), -21.08 (drifted), -21.08.
    const Step steps[] = {{5.0, -1, false},    {5.0, 0, true},     {5.04, 0.04, false},
                          {5.08, 0.08, false}, {5.12, 30, true},   {5.16, 30, false},
                          {6.9, 30.04, false}, {9.0, 30.08, true}, {9.04, 30.12, false}};
    for (const Step& step : steps) {
        probe.reportPlaybackPosition(step.time, step.position);
        const Strings posted = drain();
        EXPECT_EQ(posted.size(), step.posts ? 1u : 0u) << step.time;
        // EXPECT does not stop the test, so this check keeps last[0] from being read when the
        // expected event did not come.
        if (step.posts && !last.empty()) {
            EXPECT_EQ(last[0].position, step.position);
        }
    }
    // A reset keeps the media offset.
    probe.reset();
    // 9.12 - 30.2 = -21.08, the offset stored before the reset, so there is no drift to report.
    probe.reportPlaybackPosition(9.12, 30.2);
    EXPECT_TRUE(drain().empty());
}

TEST_F(AugmentationTest, ThreeAnchorPointsMakeFourCornersOtherCountsKeepThem) {
    const std::vector<Vector3d> three = {{0, 0, 0}, {2, 0, 0}, {0, 1, 0}};
    probe.setAnchorPoints(three);
    // The third corner is (0,1,0) + (2,0,0) - (0,0,0) = (2,1,0); the third input point becomes the
    // last corner.
    const std::vector<Vector3d> corners = {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}};
    EXPECT_EQ(probe.getAnchorPoints(), corners);
    EXPECT_EQ(probe.changedWith, three);
    probe.calls.clear();
    const std::vector<Vector3d> two = {{5, 5, 5}, {6, 6, 6}};
    // The hook still gets the two points as given, although the stored corners do not change.
    probe.setAnchorPoints(two);
    EXPECT_EQ(probe.calls, "changed ");
    EXPECT_EQ(probe.changedWith, two);
    EXPECT_EQ(probe.getAnchorPoints(), corners);
}

TEST_F(AugmentationTest, TouchesHitOnlyOnceStartedAndFireTheirTriggers) {
    const CallToActionPtr select = bind(CTATriggerOnSelect);
    const CallToActionPtr doubleTap = bind(CTATriggerOnDoubleTap);
    const TouchEventTap tap(Vector3d(0, 0, 1), Vector3d(0, 0, -1));
    // An odd start value, so any write to the distance would show.
    double distance = -7;
    EXPECT_FALSE(probe.hitTest(tap, &distance));
    EXPECT_EQ(distance, -7);
    // An empty log shows that intersect() was not even asked before the start.
    EXPECT_EQ(probe.calls, "");
    probe.start();
    drain();
    EXPECT_TRUE(probe.hitTest(tap, &distance));
    EXPECT_EQ(distance, 2.5);
    probe.handleTouch(tap, distance);
    EXPECT_EQ(drain(), (Strings{"Selected", "Action"}));
    EXPECT_EQ(last[1].action, select.get());
    // Fires the double-tap action alone: the event does not also count as a single tap, although
    // OnSelect is bound.
    probe.handleTouch(TouchEventDoubleTap(Vector3d(0, 0, 1), Vector3d(0, 0, -1)), 1.0);
    EXPECT_EQ(drain(), (Strings{"Selected", "Action"}));
    EXPECT_EQ(last[1].action, doubleTap.get());
    // Neither tap class matches, so a swipe is announced as Selected and reaches onTouch() without
    // firing an action.
    probe.handleTouch(TouchEventSwipe(Vector3d(0, 0, 1), Vector3d(0, 0, -1), TouchPhaseBegan), 1.0);
    EXPECT_EQ(drain(), Strings{"Selected"});
    // std::to_string prints a double with six decimals, hence this spelling of 1.0.
    EXPECT_NE(probe.calls.find("touch(1.000000)"), std::string::npos);
}

TEST_F(AugmentationTest, TriggerBindingsAndEventsOfTheOtherOperations) {
    const CallToActionPtr activate = bind(CTATriggerOnActivate);
    const CallToActionPtr resign = bind(CTATriggerOnResign);
    // Two bindings on one trigger, to check that they are posted in the order they were added.
    const CallToActionPtr draw1 = bind(CTATriggerOnDraw);
    const CallToActionPtr draw2 = bind(CTATriggerOnDraw);
    probe.activate();
    EXPECT_EQ(actions(), std::vector<const CallToAction*>{activate.get()});
    probe.resign();
    EXPECT_EQ(drain(), (Strings{"Resigned", "Action"}));
    EXPECT_EQ(last[1].action, resign.get());
    probe.draw(SE3d(), Matrix4d::identity(), false);
    EXPECT_EQ(actions(), (std::vector<const CallToAction*>{draw1.get(), draw2.get()}));

    probe.setAttachedToCamera(true);
    // Repeats the current value, so it must post nothing: three calls give two events.
    probe.setAttachedToCamera(true);
    probe.setAttachedToCamera(false);
    EXPECT_EQ(drain(), (Strings{"Attached", "Detached"}));

    // The two negative checks differ: OnSelect has no bindings at all, while OnDraw below has two
    // of another action class.
    EXPECT_FALSE(probe.hasFullscreenCancelAction(CTATriggerOnSelect));
    probe.addCallToAction(std::make_shared<CTA::ActionFullscreenCancel>("link-1"), CTATriggerOnDoubleTap);
    EXPECT_TRUE(probe.hasFullscreenCancelAction(CTATriggerOnDoubleTap));
    EXPECT_FALSE(probe.hasFullscreenCancelAction(CTATriggerOnDraw));

    probe.performCustomAction("mine");
    probe.performCustomAction("other"); // logged and ignored
    EXPECT_NE(probe.calls.find("custom:mine"), std::string::npos);
    EXPECT_EQ(probe.calls.find("custom:other"), std::string::npos);
}

TEST_F(AugmentationTest, GLGuardsRunInitAndReleaseOnceEach) {
    // Nothing has been initialised yet, so this must leave no trace in the log.
    probe.releaseGLIfInitialised();
    probe.ensureGLInitialised();
    probe.ensureGLInitialised();
    EXPECT_TRUE(probe.isGLInitialised());
    probe.releaseGLIfInitialised();
    probe.releaseGLIfInitialised();
    probe.ensureGLInitialised();
    // The single reset comes from the release that did some work, and it runs before the GL
    // resources go.
    EXPECT_EQ(probe.calls, "init reset release init ");
}

TEST_F(AugmentationTest, WithoutAQueueNothingIsPostedAndTheStateMachineRuns) {
    // Its queue pointer stays null; the fixture's queue is used below only to show that nothing
    // ended up there.
    Probe alone;
    alone.addCallToAction(std::make_shared<CTA::ActionStartLink>("x"), CTATriggerOnStart);
    alone.addTimedCallToAction(std::make_shared<CTA::ActionStartLink>("y"), 0.0);
    alone.setTransitionDuration(0);
    alone.start();
    alone.update(1.0);
    alone.reportPlaybackPosition(1.0, 0.0);
    alone.postEvent(new AugmentationStarted("x")); // deleted, not leaked (checked under the sanitizers)
    EXPECT_EQ(alone.getState(), Running);
    EXPECT_EQ(queue.pendingEvents(), 0u);
}

TEST(ModelViewProjectionTest, GivesProjectionTimesPoseInColumnOrder) {
    numerics::Matrix<3, 3, double> r = numerics::Matrix<3, 3, double>::identity();
    r(0, 0) = 0;
    r(0, 1) = -1;
    r(1, 0) = 1;
    r(1, 1) = 0; // 90 degrees about z
    const SE3d pose(numerics::SO3<double>(r), Vector3d(1, 2, 3));
    Matrix4d projection = Matrix4d::identity();
    // Together with the turn and the shift in the pose this makes the matrices unsymmetric, so a
    // swapped or transposed product would not match. The last column, for example, is the
    // projection of (1, 2, 3, 1), which is (2, 2, 3, -3).
    projection(0, 0) = 2;
    projection(3, 2) = -1;
    projection(3, 3) = 0;
    float mvp[16];
    modelViewProjection(pose, projection, mvp);
    // Worked out in double with a plain triple loop, independent of the matrix kernel that the
    // function under test uses.
    const Matrix4d expected = [&] {
        Matrix4d m;
        const Matrix4d mv = pose.toMatrix4d();
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                double s = 0;
                for (int k = 0; k < 4; ++k)
                    s += projection(i, k) * mv(k, j);
                m(i, j) = s;
            }
        return m;
    }();
    // Element (row, column) is expected at 4 * column + row, so the shift fills mvp[12] to
    // mvp[15].
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 4; ++row)
            EXPECT_FLOAT_EQ(mvp[4 * column + row], static_cast<float>(expected(row, column))) << row << "," << column;
}

} // namespace
} // namespace orvanta::augmentations
