/*
 * Checks quadrilateralPointTest on small outlines whose side count can be worked out by hand, on
 * scattered points and on reordered input. regularPolygon and squareOutline build the shapes, and
 * a table pairs each with the expected count or negative code. The difference between bare corners
 * and filled sides matters throughout: a side with points of its own must be kept, while a bare
 * one may be cut away.
 */
#include "vision/visualtracking/matching/quadrilateralpointtest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace orvanta::vision::tracking {
namespace {

// The corners lie on a circle of radius 10 around (20, 20), far enough from their neighbours'
// chords for the small n used here that none is merged away.
std::vector<OutlineTestPoint> regularPolygon(int n) {
    std::vector<OutlineTestPoint> points;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * i / n;
        points.push_back({20.0 + 10.0 * std::cos(a), 20.0 + 10.0 * std::sin(a)});
    }
    return points;
}

std::vector<OutlineTestPoint> unitSquare() { return {{0, 0}, {1, 0}, {1, 1}, {0, 1}}; }

// The square's corners plus evenly spaced points along the chosen sides
// (0 bottom, 1 right, 2 top, 3 left).
std::vector<OutlineTestPoint> squareOutline(std::initializer_list<int> sides) {
    auto points = unitSquare();
    for (int i = 1; i < 5; ++i) {
        // Steps of 0.2 from 0.2 to 0.8 never fall on a corner, so each chosen side gains four
        // distinct points.
        const double t = i / 5.0;
        for (int side : sides) {
            switch (side) {
            case 0:
                points.push_back({t, 0});
                break;
            case 1:
                points.push_back({1, t});
                break;
            case 2:
                points.push_back({t, 1});
                break;
            default:
                points.push_back({0, t});
                break;
            }
        }
    }
    return points;
}

struct Case {
    // Printed with a failed expectation to tell the table rows apart.
    std::string name;
    std::vector<OutlineTestPoint> points;
    int expected;
};

TEST(QuadrilateralPointTest, AnswersForTypicalLayouts) {
    // Four bare square corners give 3, since a triangle can pass through all of them; with points
    // on all four sides each side is required and the answer is 4. In the almost collinear row the
    // middle vertex has the greatest y and starts the hull, so it is merged through the
    // closing-vertex branch.
    const std::vector<Case> cases = {
        {"two points", {{0, 0}, {5, 5}}, -2},
        {"points within the tolerance of each other", {{1, 1}, {1.005, 1}, {1, 1.009}, {1.004, 1.004}}, -2},
        {"centre point off the outline", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, 0.5}}, -1},
        {"points on one line", {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, -3},
        {"square corners", unitSquare(), 3},
        {"pentagon corners", regularPolygon(5), 3},
        // Extending alternate edges of a hexagon gives a triangle.
        {"hexagon corners", regularPolygon(6), 3},
        {"octagon corners", regularPolygon(8), 4},
        {"square outline on all four sides", squareOutline({0, 1, 2, 3}), 4},
        // A vertex within the tolerance of its neighbours' line merges into the edge.
        {"almost collinear vertex", {{0, 0}, {1, 0}, {1, 1}, {0.5, 1.005}, {0, 1}}, 3},
        {"triangle outline", {{0, 0}, {1, 0}, {0.5, 1}, {0.25, 0.5}, {0.75, 0.5}, {0.5, 0}}, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quadrilateralPointTest(c.points), c.expected) << c.name;
}

TEST(QuadrilateralPointTest, ScatteredTexturePointsLieOffTheOutline) {
    std::vector<OutlineTestPoint> points;
    unsigned state = 12345;
    for (int i = 0; i < 60; ++i) {
        // Unsigned arithmetic wraps, so the fixed seed gives a repeatable sequence. Both
        // coordinates fall between 0.0 and 99.9 in steps of 0.1.
        state = state * 1103515245u + 12345u;
        const double x = (state >> 8) % 1000 / 10.0;
        state = state * 1103515245u + 12345u;
        const double y = (state >> 8) % 1000 / 10.0;
        points.push_back({x, y});
    }
    EXPECT_EQ(quadrilateralPointTest(points), -1);
}

TEST(QuadrilateralPointTest, InputOrderDoesNotChangeTheAnswer) {
    auto points = squareOutline({0, 1, 2, 3});
    // Reversing changes the first point with the greatest y from the corner (1, 1) to (0.8, 1)
    // inside a side. The hull then starts at a vertex that has to be merged away at the end.
    std::reverse(points.begin(), points.end());
    EXPECT_EQ(quadrilateralPointTest(points), 4);
}

} // namespace
} // namespace orvanta::vision::tracking
