#pragma once

// Perspective-three-point: the rigid poses that map three model points onto
// the camera rays through three image points (Fischler and Bolles' quartic),
// in double precision. Pure functions; degenerate input gives no pose.

#include "vision/numerics/matrix.h"
#include "vision/numerics/se3.h"
#include "vision/numerics/vector.h"

namespace orvanta::vision::tracking {

// Writes the valid poses to the first slots of `poses` (room for four) and
// returns their number, 0 to 4; other slots keep their value. Planar model
// points (every z equal to 0) take the closed-form triad inverse.
int solveP3P(const numerics::Vector<3, double> modelPoints[3], const numerics::Vector<2, double> imagePoints[3],
             numerics::SE3<double> poses[4]);
int solveP3PGeneral(const numerics::Vector<3, double> modelPoints[3], const numerics::Vector<2, double> imagePoints[3],
                    numerics::SE3<double> poses[4]);
int solveP3PPlanar(const numerics::Vector<3, double> modelPoints[3], const numerics::Vector<2, double> imagePoints[3],
                   numerics::SE3<double> poses[4]);

// Real roots of x^4 + a3 x^3 + a2 x^2 + a1 x + a0 (Ferrari): 0, 2 or 4.
int solveQuartic(double a3, double a2, double a1, double a0, double roots[4]);

// Real roots of t^3 + p t + q: 1, or 3 in ascending order.
int solveDepressedCubic(double p, double q, double roots[3]);

} // namespace orvanta::vision::tracking
