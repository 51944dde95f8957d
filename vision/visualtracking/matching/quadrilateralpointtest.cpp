/*
 * Classifies a point set by wrapping its convex hull and counting sides on the result.
 * quadrilateralPointTest thins out near-duplicates, walks the hull by smallest turn, ties each
 * leftover point to its nearest hull edge and merges edges that run almost straight on; sideCount
 * then needs only the hull and the edges that hold points. The hull is kept closed: w corners take
 * w + 1 entries, the last repeating the first, and edge k runs from entry k to entry k + 1. Every
 * change to the hull therefore has to renumber the edge stored in the leftover points.
 */
#include "vision/visualtracking/matching/quadrilateralpointtest.h"

#include <algorithm>
#include <cmath>

namespace orvanta::vision::tracking {

namespace {

constexpr double kTolerance = 0.01;
constexpr double kTwoPi = 2.0 * M_PI;

struct OutlinePoint {
    double x;
    double y;
    // Index of the hull edge the point lies on. It is a placeholder 0 until the leftover points
    // are matched to the hull lines.
    int edge;
};

// Origin and unit direction. distanceToLine projects without dividing by the length, so the
// direction has to stay normalised.
struct OutlineLine {
    double ox;
    double oy;
    double dx;
    double dy;
};

// Angle to turn from heading to face `to`, brought into the range from -0.2 up to just under 2 pi
// - 0.2. The minus sign before atan2 makes a step towards smaller y a positive turn: with heading
// 0, a point straight up in the image gives pi / 2.
double turnTo(const OutlinePoint& from, const OutlinePoint& to, double heading) {
    double t = -std::atan2(to.y - from.y, to.x - from.x) - heading;
    while (t > 0.0)
        t -= kTwoPi;
    // A point slightly behind the heading, as rounding produces on a straight edge, stays a small
    // negative turn instead of becoming almost a full circle and losing to every other candidate.
    while (t < -0.2)
        t += kTwoPi;
    return t;
}

// The two points must differ, or the length divides by zero. Thinning keeps points apart, and
// merging runs only with w >= 3, where entries o and o + 2 are different corners.
OutlineLine lineThrough(const OutlinePoint& a, const OutlinePoint& b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double len = std::sqrt(dx * dx + dy * dy);
    return {a.x, a.y, dx / len, dy / len};
}

// Length of the offset left after its part along the line is removed. The line has no ends: (3, 4)
// against the x axis through the origin gives 4, whatever the 3 is.
double distanceToLine(const OutlineLine& line, double x, double y) {
    const double vx = x - line.ox;
    const double vy = y - line.oy;
    const double along = vx * line.dx + vy * line.dy;
    const double px = vx - along * line.dx;
    const double py = vy - along * line.dy;
    return std::sqrt(px * px + py * py);
}

// Whether the lines of edges V(j)V(j+1) and V(j+2)V(j+3) meet beyond the edge
// between them.
bool pairTest(const std::vector<OutlinePoint>& hull, int w, int j) {
    // Wrapping modulo w steps over the repeated closing entry and lets callers run j past the end.
    const OutlinePoint& a = hull[((j % w) + w) % w];
    const OutlinePoint& b = hull[(((j + 1) % w) + w) % w];
    const OutlinePoint& c = hull[(((j + 2) % w) + w) % w];
    const OutlinePoint& d = hull[(((j + 3) % w) + w) % w];
    // Cross product of the two edge directions, true while the turn between them is below half a
    // circle. Parallel edges make both sides equal and fail, as edges 0 and 2 of a square do.
    return (b.y - a.y) * (d.x - c.x) > (b.x - a.x) * (d.y - c.y);
}

// An edge that holds a leftover point must itself be a side. Elsewhere a side may follow a hull
// edge and cover two corners, or touch just one, which is why the counts below are halves.
int sideCount(const std::vector<OutlinePoint>& hull, const std::vector<OutlinePoint>& remaining) {
    const int w = static_cast<int>(hull.size()) - 1;
    std::vector<int> required;
    for (const OutlinePoint& p : remaining)
        required.push_back(p.edge);
    std::sort(required.begin(), required.end());
    required.erase(std::unique(required.begin(), required.end()), required.end());

    if (required.empty()) {
        if (w < 5)
            return 3;
        if (w % 2 == 1)
            return (w + 1) / 2;
        // With even w the sides can follow either the even or the odd edges. The turns of a hull
        // add up to a full circle, so two failing pairs must overlap; two failures in a row thus
        // rule out both choices and cost one more side. Running to j = w also compares the last
        // pair with the first.
        bool previousFailed = false;
        for (int j = 0; j <= w; ++j) {
            const bool failed = !pairTest(hull, w, j);
            if (failed && previousFailed)
                return w / 2 + 1;
            previousFailed = failed;
        }
        return w / 2;
    }
    if (required.size() == 1) {
        if (w < 5)
            return 3;
        if (w % 2 == 1)
            return (w + 1) / 2;
        // The one required edge fixes which alternate set is used, so a single failing pair in it
        // is enough for the extra side.
        const int s = required[0];
        for (int j = s; j <= s + w - 2; j += 2)
            if (!pairTest(hull, w, j))
                return w / 2 + 1;
        return w / 2;
    }
    int count = static_cast<int>(required.size());
    for (size_t i = 0; i < required.size(); ++i) {
        const int s = required[i];
        const int t = required[(i + 1) % required.size()];
        // Corners between edges s and t that neither covers; -1 means the edges share a corner.
        // For the last required edge t wraps round, and w is added: with w = 4, s = 3 and t = 0,
        // -5 becomes -1.
        int g = t - s - 2;
        if (g < -1)
            g += w;
        if (g == -1)
            continue;
        if (g % 2 != 0) {
            count += (g + 1) / 2;
            continue;
        }
        // An even gap is filled by g / 2 edges only if each neighbouring pair meets. If just edges
        // 0 and 2 of a square hold points, both gaps are 0, both pairs are parallel, and the count
        // is 2 + 1 + 1 = 4.
        bool anyFailed = false;
        for (int j = s; j <= s + g; j += 2)
            if (!pairTest(hull, w, j))
                anyFailed = true;
        count += anyFailed ? g / 2 + 1 : g / 2;
    }
    return count;
}

} // namespace

int quadrilateralPointTest(const std::vector<OutlineTestPoint>& input) {
    std::vector<OutlinePoint> points;
    points.reserve(input.size());
    for (const OutlineTestPoint& p : input)
        points.push_back({p[0], p[1], 0});

    // The earliest point of a cluster survives and removes the later ones near it; distances are
    // taken to survivors only.
    for (size_t i = 0; i < points.size(); ++i) {
        const OutlinePoint current = points[i];
        auto closeToCurrent = [&current](const OutlinePoint& q) {
            const double dx = q.x - current.x;
            const double dy = q.y - current.y;
            return dx * dx + dy * dy < kTolerance * kTolerance;
        };
        points.erase(std::remove_if(points.begin() + static_cast<long>(i) + 1, points.end(), closeToCurrent),
                     points.end());
    }
    if (points.size() < 3)
        return -2;

    // Convex hull by wrapping, starting from the lowest point in image terms
    // (greatest y).
    size_t start = 0;
    double bestY = -1.0;
    for (size_t i = 0; i < points.size(); ++i) {
        if (points[i].y > bestY) {
            bestY = points[i].y;
            start = i;
        }
    }
    std::vector<OutlinePoint> hull{points[start]};
    std::vector<OutlinePoint> remaining;
    for (size_t i = 0; i < points.size(); ++i)
        if (i != start)
            remaining.push_back(points[i]);

    double heading = 0.0;
    for (;;) {
        const OutlinePoint& last = hull.back();
        // The first step has no way back to the start yet, so 15.0 stands above any possible turn.
        // Later the walk ends as soon as no point needs a smaller turn than going home.
        const double closing = hull.size() == 1 ? 15.0 : turnTo(last, hull.front(), heading);
        double bestTurn = 20.0;
        size_t candidate = remaining.size();
        for (size_t i = 0; i < remaining.size(); ++i) {
            const double t = turnTo(last, remaining[i], heading);
            if (t < bestTurn) {
                bestTurn = t;
                candidate = i;
            }
        }
        if (candidate == remaining.size() || !(bestTurn < closing))
            break;
        hull.push_back(remaining[candidate]);
        remaining.erase(remaining.begin() + static_cast<long>(candidate));
        heading += bestTurn;
    }
    hull.push_back(hull.front());

    int w = static_cast<int>(hull.size()) - 1;
    std::vector<OutlineLine> lines;
    for (int k = 0; k < w; ++k)
        lines.push_back(lineThrough(hull[k], hull[k + 1]));

    for (OutlinePoint& p : remaining) {
        if (lines.empty())
            return -1;
        // Anything farther than this from every line keeps edge 0, but is rejected below because
        // best stays above the tolerance.
        double best = 10.01;
        for (int k = 0; k < w; ++k) {
            const double d = distanceToLine(lines[k], p.x, p.y);
            if (d < best) {
                best = d;
                p.edge = k;
            }
        }
        if (best > kTolerance)
            return -1;
    }

    // Drop hull vertices that lie on the line through their neighbours; the
    // dropped vertex becomes a point of the merged edge.
    std::stable_sort(remaining.begin(), remaining.end(),
                     [](const OutlinePoint& a, const OutlinePoint& b) { return a.edge < b.edge; });
    int o = 0;
    // o advances only when the corner after it must stay. After a merge the same o is tried again
    // with its new neighbour, so a run of nearly straight corners folds into one edge.
    while (o < w && hull.size() >= 4) {
        const int next = (o + 1) % w;
        const OutlineLine line = lineThrough(hull[o], hull[(o + 2) % w]);
        double d = distanceToLine(line, hull[next].x, hull[next].y);
        // Points already on the two edges must fit the merged line too; otherwise repeated merges
        // could drift away from them.
        for (const OutlinePoint& p : remaining)
            if (p.edge == o || p.edge == next)
                d = std::max(d, distanceToLine(line, p.x, p.y));
        if (d > kTolerance) {
            ++o;
            continue;
        }
        if (o + 1 < w) {
            // Edges o and o + 1 become edge o, so higher numbers drop by one. The removed corner
            // goes in front of the first point with edge >= o, which keeps the list ordered by
            // edge.
            OutlinePoint removed = hull[o + 1];
            hull.erase(hull.begin() + o + 1);
            for (OutlinePoint& p : remaining)
                if (p.edge > o)
                    --p.edge;
            removed.edge = o;
            auto at =
                std::find_if(remaining.begin(), remaining.end(), [o](const OutlinePoint& p) { return p.edge >= o; });
            remaining.insert(at, removed);
        } else {
            // The closing vertex goes: the hull restarts at entry o.
            OutlinePoint removed = hull[0];
            hull[0] = hull[o];
            hull.pop_back();
            // Edge o, the last one, and edge 0 become the new edge 0. Points of o are renumbered
            // to 0 and placed first; the numbers between stay valid because only the end of the
            // hull was cut.
            std::vector<OutlinePoint> reordered;
            for (const OutlinePoint& p : remaining)
                if (p.edge == o)
                    reordered.push_back({p.x, p.y, 0});
            removed.edge = 0;
            reordered.push_back(removed);
            for (const OutlinePoint& p : remaining)
                if (p.edge != o)
                    reordered.push_back(p);
            remaining.swap(reordered);
        }
        w = static_cast<int>(hull.size()) - 1;
    }
    if (hull.size() < 4)
        return -3;
    return sideCount(hull, remaining);
}

} // namespace orvanta::vision::tracking
