/*
 * Works out where attached content lies on a target and whether a ray hits a quad or the trigger
 * plane. The calculations run on a small local vector type, converted from and to Vector3d at the
 * borders. AnchorQuad::set precomputes the edges, plane and bounds that intersect then reads, so
 * it must run again whenever the corners change.
 */
#include "core/augmentations/anchorgeometry.h"

#include <cmath>
#include <stdexcept>

namespace orvanta::augmentations {

namespace {

struct V {
    double x, y, z;
};
V of(const Vector3d& v) { return {v[0], v[1], v[2]}; }
Vector3d to(const V& v) { return Vector3d(v.x, v.y, v.z); }
V operator+(V a, V b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V operator-(V a, V b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V operator*(double s, V a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(V a, V b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double length(V a) { return std::sqrt(dot(a, a)); }
double dot(const double a[3], V b) { return a[0] * b.x + a[1] * b.y + a[2] * b.z; }

} // namespace

void computeAttachedAnchorPoints(std::vector<Vector3d>& out, const std::vector<Vector3d>& target,
                                 const Vector3d& origin, const std::vector<Vector3d>& points, int fillMode,
                                 double aspect) {
    // Cleared before the check, so a throw leaves the output empty rather than holding old points.
    out.clear();
    if (target.size() < 3 || points.size() < 3)
        throw std::runtime_error("Incorrect number of anchor points");
    const V t0 = of(target[0]), u = of(target[1]) - t0, v = of(target[2]) - t0, o = of(origin);
    std::vector<V> result;
    for (const Vector3d& point : points) {
        // Only x and y of the shifted point are used, as multiples of the target's two edges; its
        // z has no effect.
        const V w = of(point) + o;
        result.push_back(t0 + w.x * u + w.y * v);
    }
    if (fillMode == kFillAspectFill || fillMode == kFillAspectFit) {
        const V e = result[1] - result[0], f = result[2] - result[0];
        const double le = length(e), lf = length(f);
        // Zero-length edges or an unusable aspect skip the scaling, which leaves the stretched
        // result and avoids dividing by zero.
        if (le > 0 && lf > 0 && aspect > 0 && std::isfinite(aspect)) {
            const V c = t0 + o.x * u + o.y * v;
            // For a 4 x 2 result and aspect 1, r is 2. Fill scales the second edge by k = 4 / (1 *
            // 2) = 2, giving 4 x 4; fit scales the first by k = 1 * 2 / 4 = 0.5, giving 2 x 2.
            const double r = le / lf;
            // Fill lengthens the short edge until the ratio is aspect; fit shortens the long one.
            const bool scaleF = fillMode == kFillAspectFill ? r > aspect : r < aspect;
            const V n = scaleF ? (1.0 / lf) * f : (1.0 / le) * e;
            const double k = scaleF ? le / (aspect * lf) : aspect * lf / le;
            // Multiplies just the component along n, measured from c, by k; the other components
            // stay, and c itself does not move.
            for (V& p : result)
                p = p - (1.0 - k) * dot(p - c, n) * n;
        }
    }
    for (const V& p : result)
        out.push_back(to(p));
}

void AnchorQuad::set(const Vector3d& p0, const Vector3d& p1, const Vector3d& p2) {
    const V a = of(p0), e1 = of(p1) - a, e2 = of(p2) - a;
    V n{e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
    const double len = length(n);
    // Collinear corners give a zero normal, which is left as zero; intersect then takes every ray
    // as parallel and reports no hit.
    if (len > 0)
        n = (1.0 / len) * n;
    const V edges[3] = {e1, e2, n};
    double* fields[3] = {m_edge1, m_edge2, m_normal};
    for (int i = 0; i < 3; ++i) {
        fields[i][0] = edges[i].x;
        fields[i][1] = edges[i].y;
        fields[i][2] = edges[i].z;
    }
    m_planeOffset = -dot(n, a);
    // The edges are not normalised, so the bounds carry the same scale. With x from 1 to 3, e1 is
    // (2, 0, 0) and the bounds are 2 and 6; a hit at x = 2 projects to 4, inside.
    m_edge1Min = dot(a, e1);
    m_edge1Max = dot(of(p1), e1);
    m_edge2Min = dot(a, e2);
    m_edge2Max = dot(of(p2), e2);
}

bool AnchorQuad::intersect(const Vector3d& origin, const Vector3d& direction, double* t) const {
    const V o = of(origin), d = of(direction);
    const double denominator = dot(m_normal, d);
    if (std::abs(denominator) < 1e-9) {
        *t = 0;
        return false;
    }
    *t = -(m_planeOffset + dot(m_normal, o)) / denominator;
    // Written as a negation so that a NaN is refused too. The caller still receives the negative
    // t.
    if (!(*t >= 0))
        return false; // behind the ray's origin
    const V h = o + *t * d;
    const double a = dot(m_edge1, h), b = dot(m_edge2, h);
    return m_edge1Min < a && a < m_edge1Max && m_edge2Min < b && b < m_edge2Max;
}

bool intersectTriggerPlane(const Vector3d& origin, const Vector3d& direction, double* t) {
    if (std::abs(direction[2]) < 1e-9) {
        *t = 0;
        return false;
    }
    *t = -origin[2] / direction[2];
    // t counts lengths of direction, not units of distance: from z = 2 along z = -2 it is 1. An
    // origin on the plane counts as a hit.
    return *t >= 0;
}

} // namespace orvanta::augmentations
