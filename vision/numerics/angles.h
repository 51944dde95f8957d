#pragma once

// Angles in radians.

namespace orvanta::numerics {

// The same direction as `a`, in [-pi, pi]. Steps by whole turns, so an input
// many turns away costs one step per turn.
template <typename T> T wrapAngle(T a) {
    constexpr T kPi = T(3.14159265358979323846);
    constexpr T kTwoPi = T(6.28318530717958647692);
    while (a < -kPi)
        a += kTwoPi;
    while (a > kPi)
        a -= kTwoPi;
    return a;
}

} // namespace orvanta::numerics
