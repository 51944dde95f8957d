#pragma once

// The detach state machine of one nimbo: when its picture is lost the nimbo flies in half a second from its last
// tracked pose to a fixed on-screen pose and stays there; when the picture is seen again it flies back.

#include "core/lumora/drawing/trackerevents.h"
#include "vision/numerics/se3.h"

#include <string>

namespace orvanta::lumora {

class NimboDetacher {
public:
    enum State { Attached = 0, Detaching = 1, Reattaching = 2, Detached = 3 };

    // The callback receives the four detach events and may be null.
    NimboDetacher(const numerics::SE3<double>& detachedPose, TrackerCallback* callback, std::string nimboId,
                  std::string worldId);

    // Advances the state machine to time (seconds) with the world's current pose and whether it is tracked.
    void update(const numerics::SE3<double>& pose, bool tracked, double time);
    numerics::SE3<double> getPose() const { return m_displayedPose; }
    State getState() const { return m_state; }
    double getProgress() const { return m_progress; }
    const numerics::SE3<double>& getDetachedPose() const { return m_detachedPose; }

private:
    // Each moves the displayed pose on the straight line in the logarithm at 2 per second; true at the end.
    bool detachStep(double time);
    bool reattachStep(const numerics::SE3<double>& target, double time);
    template <class Event> void send();

    numerics::SE3<double> m_detachedPose;
    numerics::Vector<6, double> m_detachedLog;
    numerics::SE3<double> m_displayedPose;
    double m_lastUpdateTime = -1.0;
    double m_progress = 0.0;
    State m_state = Attached;
    TrackerCallback* m_callback;
    std::string m_nimboId;
    std::string m_worldId;
};

} // namespace orvanta::lumora
