#pragma once

// One touch or gesture as the core tracker offers it to augmentations: a ray
// (rewritten by the tracker for each set of augmentations it is offered to)
// and a phase or gesture state. The kind is told by dynamic type.

#include "vision/numerics/vector.h"

namespace orvanta::augmentations {

// Touch phases and gesture states.
enum TouchPhase {
    TouchPhaseNone = 0,
    TouchPhaseBegan = 1,
    TouchPhaseChanged = 2,
    TouchPhaseEnded = 3,
    TouchPhaseCancelled = 4
};

class TouchEventBase {
public:
    using Vector3 = numerics::Vector<3, double>;

    // The direction is normalised.
    TouchEventBase(const Vector3& origin, const Vector3& direction, int phase = TouchPhaseNone)
        : m_rayOrigin(origin), m_rayDirection(numerics::normalize(direction)), m_phase(phase) {}
    virtual ~TouchEventBase() = default;

    Vector3 m_rayOrigin;
    Vector3 m_rayDirection;
    int m_phase;
};

class TouchEventTap : public TouchEventBase {
public:
    using TouchEventBase::TouchEventBase;
};

class TouchEventDoubleTap : public TouchEventBase {
public:
    using TouchEventBase::TouchEventBase;
};

class TouchEventTouch : public TouchEventBase {
public:
    TouchEventTouch(const Vector3& origin, const Vector3& direction, int phase)
        : TouchEventBase(origin, direction, phase) {}
};

class TouchEventSwipe : public TouchEventBase {
public:
    TouchEventSwipe(const Vector3& origin, const Vector3& direction, int state)
        : TouchEventBase(origin, direction, state) {}
};

class TouchEventPinch : public TouchEventBase {
public:
    TouchEventPinch(const Vector3& origin, const Vector3& direction, int state, double scale, double angle)
        : TouchEventBase(origin, direction, state), m_scale(scale), m_angle(angle) {}
    double m_scale;
    double m_angle; // radians
};

class TouchEventRotate : public TouchEventBase {
public:
    TouchEventRotate(const Vector3& origin, const Vector3& direction, int state, double angle)
        : TouchEventBase(origin, direction, state), m_angle(angle) {}
    double m_angle; // radians
};

} // namespace orvanta::augmentations
