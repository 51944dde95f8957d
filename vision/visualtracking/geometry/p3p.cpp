/*
 * Finds the camera poses that carry three model points onto three image rays. The law of cosines
 * turns the distances along the rays into a quartic in the ratio of the second distance to the
 * first. A usable positive root yields the three distances, hence three camera-frame points and a
 * rigid pose. The quartic solver goes through a resolvent cubic, and its roots are polished before
 * use. The planar and general entry points differ only in how the model triad is inverted.
 */
#include "vision/visualtracking/geometry/p3p.h"

#include <cmath>

#include "vision/visualtracking/geometry/linearsystem.h"

namespace orvanta::vision::tracking {

using numerics::Matrix;
using numerics::SE3;
using numerics::SO3;
using numerics::Vector;

namespace {

using V3 = Vector<3, double>;
using V2 = Vector<2, double>;
using M3 = Matrix<3, 3, double>;

// Compared with squared lengths, so points closer than 1e-6 count as coincident, in model and
// image alike.
constexpr double kDegenerateSquaredDistance = 1e-12;
// Compared with q * q, so |q| below 1e-9 is treated as zero.
constexpr double kBiquadraticBound = 1e-18;
constexpr double kDistanceBound = 1e12;
constexpr double kFirstDistanceLowerBound = -1e-12;

double squaredDistance(const V3& a, const V3& b) {
    const V3 d = a - b;
    return d * d;
}

double squaredDistance(const V2& a, const V2& b) {
    const V2 d = a - b;
    return d * d;
}

// Rows are two edges and their cross product d2 ^ d1. The planar inverse in solve relies on this
// order, which makes the normal's z equal to minus det.
M3 triad(const V3& p0, const V3& p1, const V3& p2) {
    const V3 d1 = p1 - p0;
    const V3 d2 = p2 - p0;
    const V3 n = d2 ^ d1;
    return M3(d1[0], d1[1], d1[2], d2[0], d2[1], d2[2], n[0], n[1], n[2]);
}

bool isFinite(const M3& R, const V3& t) {
    for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(t[i]))
            return false;
        for (int j = 0; j < 3; ++j)
            if (!std::isfinite(R[i][j]))
                return false;
    }
    return true;
}

enum class TriadInverse { General, Planar };

int solve(const V3 P[3], const V2 p[3], SE3<double> poses[4], TriadInverse mode) {
    // A NaN distance does not count as degenerate.
    if (squaredDistance(P[0], P[1]) < kDegenerateSquaredDistance ||
        squaredDistance(P[0], P[2]) < kDegenerateSquaredDistance ||
        squaredDistance(P[1], P[2]) < kDegenerateSquaredDistance ||
        squaredDistance(p[0], p[1]) < kDegenerateSquaredDistance ||
        squaredDistance(p[0], p[2]) < kDegenerateSquaredDistance ||
        squaredDistance(p[1], p[2]) < kDegenerateSquaredDistance)
        return 0;

    // Unit rays make the dot products below the cosines of the angles between them.
    V3 r[3];
    for (int i = 0; i < 3; ++i)
        r[i] = numerics::normalize(V3(p[i][0], p[i][1], 1.0));

    const double c2 = squaredDistance(P[1], P[0]);
    const double b2 = squaredDistance(P[2], P[0]);
    const double a2 = squaredDistance(P[2], P[1]);
    const double cg = r[0] * r[1];
    const double cb = r[0] * r[2];
    const double ca = r[1] * r[2];
    const double K1 = a2 / c2;
    const double K2 = a2 / b2;

    const double u = K1 * K2;
    const double A4 = (u - K2 - K1) * (u - K2 - K1) - 4 * u * ca * ca;
    const double A3 = 4 * cg * K1 * (1 - K2) * (u - K2 - K1) + 4 * K2 * ca * (cb * (u - K2 + K1) + 2 * K1 * ca * cg);
    const double A2 = 4 * (cg * K1 * (1 - K2)) * (cg * K1 * (1 - K2)) + 2 * (u + K2 - K1) * (u - K2 - K1) +
                      4 * K2 * (ca * ca * (K2 - K1) + cb * cb * K2 * (1 - K1) - 2 * K1 * (K2 + 1) * ca * cb * cg);
    const double A1 =
        4 * cg * K1 * (1 - K2) * (u + K2 - K1) + 4 * K2 * (ca * cb * (u - K2 + K1) + 2 * u * cg * cb * cb);
    const double A0 = (u + K2 - K1) * (u + K2 - K1) - 4 * u * K2 * cb * cb;

    // A vanishing leading coefficient (and collinear model points below) would
    // only yield non-finite poses: report no pose instead.
    if (A4 == 0)
        return 0;
    const double inv = 1.0 / A4;
    const double a3 = A3 * inv, q2 = A2 * inv, q1 = A1 * inv, q0 = A0 * inv;
    double roots[4];
    const int numRoots = solveQuartic(a3, q2, q1, q0, roots);

    const M3 A = triad(P[0], P[1], P[2]);
    int count = 0;
    for (int k = 0; k < numRoots; ++k) {
        double x = roots[k];
        if (!(x > 0))
            continue;
        // Newton steps on the monic quartic sharpen the closed-form root.
        for (int step = 0; step < 3; ++step) {
            const double f = (((x + a3) * x + q2) * x + q1) * x + q0;
            const double df = ((4 * x + 3 * a3) * x + 2 * q2) * x + q1;
            x = x - f / df;
        }
        // D is c2 / s0^2. With y = s2 / s0, the cosine laws give y^2 - 2 x ca y + M = 0 and (1 -
        // K2) y^2 + 2 (K2 cb - x ca) y + N = 0. Eliminating the constant terms and dividing by y
        // leaves a linear equation, whose denominator is den.
        const double D = 1 + x * x - 2 * x * cg;
        const double M = x * x - K1 * D;
        const double N = x * x - K2;
        const double den = (1 - K2) * M - N;
        if (den == 0)
            continue;
        const double s0 = std::sqrt(c2 / D);
        if (!(s0 > kFirstDistanceLowerBound && s0 < kDistanceBound))
            continue;
        const double s1 = x * s0;
        if (!(s1 > -kDistanceBound && s1 < kDistanceBound))
            continue;
        const double s2 = s0 * (-2 * x * ca * N - 2 * (K2 * cb - x * ca) * M) / den;
        if (!(s2 > -kDistanceBound && s2 < kDistanceBound))
            continue;

        const V3 Q0 = s0 * r[0], Q1 = s1 * r[1], Q2 = s2 * r[2];
        const M3 B = triad(Q0, Q1, Q2);
        M3 X;
        // R takes model edges to camera edges; written as rows that is A X = B with X the
        // transpose of R.
        if (mode == TriadInverse::General) {
            X = solveLinearSystem(A, B);
        } else {
            // Edges without a z part split the triad into a 2x2 block and the normal's -det, so
            // the inverse can be written out directly.
            const double dx1 = A[0][0], dy1 = A[0][1], dx2 = A[1][0], dy2 = A[1][1];
            const double det = dx1 * dy2 - dy1 * dx2;
            const M3 Ainv(dy2 / det, -dy1 / det, 0 / det, -dx2 / det, dx1 / det, 0 / det, 0 / det, 0 / det, -1 / det);
            X = Ainv * B;
        }
        const M3 R = X.transpose();
        const V3 t = Q0 - R * P[0];
        if (!isFinite(R, t))
            continue;
        poses[count++] = SE3<double>(SO3<double>(R), t);
    }
    return count;
}

} // namespace

int solveP3P(const V3 modelPoints[3], const V2 imagePoints[3], SE3<double> poses[4]) {
    // The test is for exact zeros; a plane with the least offset or tilt takes the general path.
    if (modelPoints[0][2] == 0 && modelPoints[1][2] == 0 && modelPoints[2][2] == 0)
        return solveP3PPlanar(modelPoints, imagePoints, poses);
    return solveP3PGeneral(modelPoints, imagePoints, poses);
}

int solveP3PGeneral(const V3 modelPoints[3], const V2 imagePoints[3], SE3<double> poses[4]) {
    return solve(modelPoints, imagePoints, poses, TriadInverse::General);
}

int solveP3PPlanar(const V3 modelPoints[3], const V2 imagePoints[3], SE3<double> poses[4]) {
    return solve(modelPoints, imagePoints, poses, TriadInverse::Planar);
}

// Real roots of x^4 + a3 x^3 + a2 x^2 + a1 x + a0. Shifting to y = x + h leaves y^4 + p y^2 + q y
// + R4 / 4. Returns how many entries of roots were written, repeated roots included and not
// sorted.
int solveQuartic(double a3, double a2, double a1, double a0, double roots[4]) {
    const double h = (a3 * 0.5) * 0.5;
    const double p = a2 - 0.375 * a3 * a3;
    const double half = a3 / 2;
    const double q = half * (half * half - a2) + a1;
    const double R4 = 4 * a0 + a3 * (h * (a2 - 3 * h * h) - a1);

    // Without the linear term this is a quadratic in y^2. For x^4 - 5 x^2 + 4, D = 9 and y^2 is 4
    // or 1, so the roots are -2, 2, -1, 1.
    if (q * q < kBiquadraticBound) {
        const double D = p * p - R4;
        if (D < 0)
            return 0;
        const double sqrtD = std::sqrt(D);
        const double w1 = sqrtD - p;
        if (w1 < 0)
            return 0;
        double z = std::sqrt(w1 / 2);
        roots[0] = -h - z;
        roots[1] = z - h;
        const double w2 = -p - sqrtD;
        if (w2 < 0)
            return 2;
        z = std::sqrt(w2 / 2);
        roots[2] = -h - z;
        roots[3] = z - h;
        return 4;
    }

    const double p3 = p / 3;
    const double P = -(p * p / 3 + R4) / 4;
    const double Q = p3 * (R4 - p3 * p3) / 4 - q * q / 8;
    double cubic[3];
    const int numCubic = solveDepressedCubic(P, Q, cubic);
    // The last root is the largest. In exact arithmetic it makes m positive, because the resolvent
    // cubic in m equals -q^2 / 8 at m = 0.
    const double t = cubic[numCubic - 1];
    const double m = t - p3;
    if (2 * m <= 0)
        return 0;
    // The quartic splits into quadratics starting y^2 - s y and y^2 + s y, with discriminants -(E
    // + F) and F - E. For x^4 - 25 x^2 + 60 x - 36, m = 12.5, s = 5, E = -25 and F = 24: the first
    // gives 2 and 3, the second -6 and 1.
    const double s = std::sqrt(2 * m);
    const double E = 2 * p + 2 * m;
    const double F = 2 * q / s;
    int n = 0;
    if (E + F <= 0) {
        const double d = std::sqrt(-E - F);
        roots[n++] = (s - d) / 2 - h;
        roots[n++] = (s + d) / 2 - h;
    }
    if (E - F <= 0) {
        const double d = std::sqrt(F - E);
        roots[n++] = -h - (s + d) / 2;
        roots[n++] = -h - (s - d) / 2;
    }
    return n;
}

// Real roots of t^3 + p t + q. Three roots come back in ascending order, which solveQuartic relies
// on when it takes the last.
int solveDepressedCubic(double p, double q, double roots[3]) {
    const double c = p * (1.0 / 3.0);
    const double D = q * q + 4 * c * c * c;
    if (D >= 0) {
        const double sqrtD = std::sqrt(D);
        // Giving the root the sign of q avoids cancellation. For p = 3 and q = -4, D = 20, f is
        // about 1.618 and the root is 1.618 - 0.618 = 1.
        const double e = q >= 0 ? q + sqrtD : q - sqrtD;
        const double f = std::cbrt(-e / 2);
        roots[0] = f - c / f;
        return 1;
    }
    const double theta = std::atan2(std::sqrt(-D) / 2, -q / 2);
    // The largest root, since theta / 3 stays within pi / 3. The other two have sum -g and product
    // g^2 + p. For p = -7 and q = 6, g = 2 and d = 4 give ra = -3 and rb = 1.
    const double g = 2 * std::sqrt(-c) * std::cos(theta / 3);
    const double d = std::sqrt(-3 * g * g - 4 * p);
    const double ra = -(d + g) / 2;
    const double rb = (d - g) / 2;
    if (g > 0) {
        roots[0] = ra;
        roots[1] = rb;
        roots[2] = g;
    } else {
        roots[0] = g;
        roots[1] = ra;
        roots[2] = rb;
    }
    return 3;
}

} // namespace orvanta::vision::tracking
