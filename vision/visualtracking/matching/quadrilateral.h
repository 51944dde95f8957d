#pragma once

// The projected rectangle of a planar model, as four image edges, and the test
// of points against it.

#include <array>

#include "vision/numerics/vector.h"

namespace orvanta::vision::tracking {

class WorldPointProjector;

struct Quadrilateral {
    struct Edge {
        double x0 = 0;
        double y0 = 0;
        double dx = 0;
        double dy = 0;
    };
    std::array<Edge, 4> edges;

    // Projects the model rectangle with corners c0, c1 (along the first axis)
    // and c3 (along the second) into `quad` and says whether the projected
    // model origin lies inside; false, leaving `quad` alone, without a projector.
    static bool containsProjectedOrigin(Quadrilateral& quad, const WorldPointProjector* projector,
                                        const numerics::Vector<3, double>& c0, const numerics::Vector<3, double>& c1,
                                        const numerics::Vector<3, double>& c3);

    static void makeEdge(const numerics::Vector<3, double>& start, const numerics::Vector<3, double>& end,
                         const WorldPointProjector& projector, Edge& edge);

    // Inside or on every edge line.
    static bool containsPoint(const Quadrilateral& quad, float x, float y);
};

} // namespace orvanta::vision::tracking
