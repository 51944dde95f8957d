// The detach state machine on its own: events, the half-second flights out and back, and long gaps.

#include "core/lumora/coretracker/nimbodetacher.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

namespace orvanta::lumora {
namespace {

using SE3d = numerics::SE3<double>;
using Vector3d = numerics::Vector<3, double>;

struct Recorder : TrackerCallback {
    void onTrackerEvent(const TrackerEvent& event) override {
        // The text of typeid names differs between compilers and may be mangled, so the kind is
        // searched for inside it and replaces it when found. An event of another kind is recorded
        // under its raw name and would fail the comparisons.
        std::string name = typeid(event).name();
        for (const char* kind : {"StartedDetachingNimbo", "FinishedDetachingNimbo", "StartedReattachingNimbo",
                                 "FinishedReattachingNimbo"})
            if (name.find(kind) != std::string::npos)
                name = kind;
        names.push_back(name);
    }
    // Hands over what was recorded and leaves the list empty, so each check sees just the events
    // since the previous one.
    std::vector<std::string> take() { return std::exchange(names, {}); }
    std::vector<std::string> names;
};

// The comparison is strict, so a tolerance of 0 demands that every translation and rotation
// element is equal.
bool sameDetachedPose(const SE3d& a, const SE3d& b, double tolerance) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(a.translation()[i] - b.translation()[i]) > tolerance)
            return false;
        for (int j = 0; j < 3; ++j)
            if (std::abs(a.rotation().matrix()(i, j) - b.rotation().matrix()(i, j)) > tolerance)
                return false;
    }
    return true;
}

const SE3d kTracked(numerics::SO3<double>::exp(Vector3d(0.2, -0.1, 0.4)), Vector3d(0.1, 0.05, 2.0));
const SE3d kDetached(numerics::SO3<double>::exp(Vector3d(0, 0, 1.5708)), Vector3d(0, 0, 0.8));

TEST(NimboDetacher, LeavesAndComesBackInHalfASecondAt30Fps) {
    Recorder events;
    NimboDetacher detacher(kDetached, &events, "nimbo", "world");
    double t = 100.0;
    detacher.update(kTracked, true, t); // the frame of the loss: the pose is only recorded
    EXPECT_TRUE(events.take().empty());
    int step = 0;
    int finishedAt = 0;
    while (finishedAt == 0 && step < 40) {
        ++step;
        // The identity pose passed here must have no effect, since an untracked update does not
        // read it.
        detacher.update(SE3d(), false, t + step / 30.0);
        const auto sent = events.take();
        if (step == 1)
            EXPECT_EQ(sent, (std::vector<std::string>{"StartedDetachingNimbo"}));
        else if (!sent.empty()) {
            EXPECT_EQ(sent, (std::vector<std::string>{"FinishedDetachingNimbo"}));
            finishedAt = step;
        }
        if (finishedAt == 0) {
            EXPECT_FALSE(sameDetachedPose(detacher.getPose(), kDetached, 1e-9)) << "still on the way at step " << step;
        }
    }
    // At 30 frames a second a step adds 2/30, so 15 steps make exactly 1 on paper. Rounding in the
    // time differences can leave the sum just short, which costs a sixteenth step.
    EXPECT_TRUE(finishedAt == 15 || finishedAt == 16) << finishedAt;
    EXPECT_TRUE(sameDetachedPose(detacher.getPose(), kDetached, 0)) << "exactly the detached pose";
    EXPECT_EQ(detacher.getState(), NimboDetacher::Detached);

    // Seen again: the reattaching starts on that frame, still shown detached, and ends 0.5 s later on the picture.
    t += finishedAt / 30.0;
    // The assignment inside the call moves t to the frame where the return flight begins, so the
    // loop below counts its steps from there.
    detacher.update(kTracked, true, t += 1 / 30.0);
    EXPECT_EQ(events.take(), (std::vector<std::string>{"StartedReattachingNimbo"}));
    EXPECT_TRUE(sameDetachedPose(detacher.getPose(), kDetached, 0));
    int back = 0;
    while (back < 40) {
        ++back;
        detacher.update(kTracked, back % 3 != 0, t + back / 30.0); // losing it meanwhile does not stop the flight
        if (!events.take().empty())
            break;
    }
    EXPECT_TRUE(back == 15 || back == 16) << back;
    EXPECT_TRUE(sameDetachedPose(detacher.getPose(), kTracked, 0));
    EXPECT_EQ(detacher.getState(), NimboDetacher::Attached);
}

TEST(NimboDetacher, ALongGapFinishesAFlightInOneStepAndANullCallbackIsFine) {
    NimboDetacher detacher(kDetached, nullptr, "nimbo", "world");
    detacher.update(kTracked, true, 5.0);
    detacher.update(SE3d(), false, 5.1);
    EXPECT_EQ(detacher.getState(), NimboDetacher::Detaching);
    // The step at 5.1 brought the progress to 0.2; this gap of 0.9 s adds 1.8, passes 1 and ends
    // the flight.
    detacher.update(SE3d(), false, 6.0);
    EXPECT_EQ(detacher.getState(), NimboDetacher::Detached);
    EXPECT_TRUE(sameDetachedPose(detacher.getPose(), kDetached, 0));
    // The detacher measures its first step from -1 s: first seen untracked, it is detached at once.
    Recorder events;
    NimboDetacher fresh(kDetached, &events, "nimbo", "world");
    // Four seconds since -1 give a progress of 8, cut to 1, but the first untracked update sends
    // just the start event. The finish follows with the second call.
    fresh.update(SE3d(), false, 3.0);
    fresh.update(SE3d(), false, 3.01);
    EXPECT_EQ(events.take(), (std::vector<std::string>{"StartedDetachingNimbo", "FinishedDetachingNimbo"}));
}

} // namespace
} // namespace orvanta::lumora
