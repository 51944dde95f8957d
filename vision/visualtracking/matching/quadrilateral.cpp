/*
 * Tests whether the projected model origin falls inside the projected outline of a model
 * rectangle. Corners are projected once into four edges, each a start point plus a direction, and
 * the point is then compared with every edge in turn.
 */
#include "vision/visualtracking/matching/quadrilateral.h"

#include "vision/visualtracking/matching/worldpointprojector.h"

namespace orvanta::vision::tracking {

using numerics::Vector;

namespace {
Vector<3, float> narrowed(const Vector<3, double>& p) {
    return Vector<3, float>(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]));
}
} // namespace

void Quadrilateral::makeEdge(const Vector<3, double>& start, const Vector<3, double>& end,
                             const WorldPointProjector& projector, Edge& edge) {
    const Vector<2, float> a = projector.project(narrowed(start));
    const Vector<2, float> b = projector.project(narrowed(end));
    edge.x0 = a[0];
    edge.y0 = a[1];
    edge.dx = static_cast<float>(b[0] - a[0]);
    edge.dy = static_cast<float>(b[1] - a[1]);
}

bool Quadrilateral::containsProjectedOrigin(Quadrilateral& quad, const WorldPointProjector* projector,
                                            const Vector<3, double>& c0, const Vector<3, double>& c1,
                                            const Vector<3, double>& c3) {
    if (!projector)
        return false;
    // The missing corner takes x from c1 and the rest from c3, which presumes sides along the x
    // and y axes: c1 = (4, 0, 0) and c3 = (0, 2, 0) give (4, 2, 0).
    const Vector<3, double> c2(c1[0], c3[1], c3[2]);
    makeEdge(c3, c2, *projector, quad.edges[0]);
    makeEdge(c2, c1, *projector, quad.edges[1]);
    makeEdge(c1, c0, *projector, quad.edges[2]);
    makeEdge(c0, c3, *projector, quad.edges[3]);
    const Vector<2, float> origin = projector->project(Vector<3, float>(0.0f, 0.0f, 0.0f));
    return containsPoint(quad, origin[0], origin[1]);
}

// A point is inside when it lies on the same side of all four edges, or exactly on one. This
// relies on a convex outline wound as the edges are built, c3, c2, c1, c0. With c0 = (0, 0), c1 =
// (4, 0) and c3 = (0, 2), the point (1, 3) fails at the first edge, as 0 < 4, while (1, 1) passes
// all four. An outline mirrored by the projection rejects its interior points.
bool Quadrilateral::containsPoint(const Quadrilateral& quad, float x, float y) {
    const double px = x;
    const double py = y;
    for (const Edge& e : quad.edges)
        if ((px - e.x0) * e.dy < (py - e.y0) * e.dx)
            return false;
    return true;
}

} // namespace orvanta::vision::tracking
