/*
 * Carries one displayed pose between the live tracked pose and a fixed one, one step per update
 * call. The state decides whether the pose follows the picture, flies or rests. Both step
 * functions share m_progress, which is 0 at the tracked end and 1 at the fixed end, and both
 * measure elapsed time from the previous update.
 */
#include "core/lumora/coretracker/nimbodetacher.h"

namespace orvanta::lumora {

using SE3d = numerics::SE3<double>;
using Log = numerics::Vector<6, double>;

NimboDetacher::NimboDetacher(const SE3d& detachedPose, TrackerCallback* callback, std::string nimboId,
                             std::string worldId)
    : m_detachedPose(detachedPose), m_detachedLog(SE3d::ln(detachedPose)), m_callback(callback),
      m_nimboId(std::move(nimboId)), m_worldId(std::move(worldId)) {}

template <class Event> void NimboDetacher::send() {
    if (m_callback)
        m_callback->onTrackerEvent(Event(m_worldId, m_nimboId));
}

void NimboDetacher::update(const SE3d& pose, bool tracked, double time) {
    switch (m_state) {
    case Attached:
        if (tracked) {
            m_displayedPose = pose;
        } else {
            send<StartedDetachingNimbo>();
            m_state = Detaching;
            // The result is ignored: a step that already covers the whole way shows the detached
            // pose now, and the next update reports the finish.
            detachStep(time);
        }
        break;
    case Detaching:
        if (detachStep(time)) {
            send<FinishedDetachingNimbo>();
            m_state = Detached;
        }
        break;
    case Reattaching:
        if (reattachStep(pose, time)) {
            send<FinishedReattachingNimbo>();
            m_state = Attached;
        }
        break;
    case Detached:
        if (tracked) {
            send<StartedReattachingNimbo>();
            m_state = Reattaching;
        }
        m_displayedPose = m_detachedPose;
        break;
    }
    // Must follow the switch, because the steps subtract the previous call's time.
    m_lastUpdateTime = time;
}

bool NimboDetacher::detachStep(double time) {
    const double a = m_progress;
    const double b = 2.0 * (time - m_lastUpdateTime);
    m_progress = a + b;
    if (m_progress >= 1.0) {
        m_displayedPose = m_detachedPose;
        m_progress = 1.0;
        return true;
    }
    const Log l = SE3d::ln(m_displayedPose);
    // Each step starts from the pose already reached, so the share is taken of what remains: a =
    // 0.5 and b = 0.1 give f = 0.2.
    const double f = b / (1.0 - a);
    Log next;
    for (int i = 0; i < 6; ++i)
        next[i] = l[i] + f * (m_detachedLog[i] - l[i]);
    m_displayedPose = SE3d::exp(next);
    return false;
}

bool NimboDetacher::reattachStep(const SE3d& target, double time) {
    const double a = m_progress;
    const double b = 2.0 * (time - m_lastUpdateTime);
    m_progress = a - b;
    if (m_progress <= 0.0) {
        m_displayedPose = target;
        m_progress = 0.0;
        return true;
    }
    const Log l = SE3d::ln(m_displayedPose);
    const Log lt = SE3d::ln(target);
    // Progress runs down here, so a is what remains; the target is read afresh and may move during
    // the flight.
    const double f = b / a;
    Log next;
    for (int i = 0; i < 6; ++i)
        next[i] = l[i] + f * (lt[i] - l[i]);
    m_displayedPose = SE3d::exp(next);
    return false;
}

} // namespace orvanta::lumora
