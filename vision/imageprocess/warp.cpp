/*
 * Fills a target image by finding, for each of its pixels, the matching point in a quadrilateral
 * of the source. Two side projectors walk down the left and right edges, and their points become
 * the ends of a segment that a third projector walks across. Each pair of opposite edges is
 * intersected first: a meeting point makes the projector perspective, parallel edges make it
 * linear. Sampling takes the nearest pixel without blending.
 */
#include "vision/imageprocess/warp.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace orvanta::imageprocessing {

Projector::~Projector() = default;

Point<double> LinearProjector::project(double t) const { return {m_x0 + t * m_dx, m_y0 + t * m_dy}; }

void LinearProjector::setSegment(Point<double> start, Point<double> end) {
    m_x0 = start.x;
    m_y0 = start.y;
    m_dx = end.x - start.x;
    m_dy = end.y - start.y;
}

PerspectiveProjector::PerspectiveProjector(Point<double> start, Point<double> end, Point<double> vanishingPoint)
    : m_vanishing(vanishingPoint) {
    // m_vanishing has to be set before this call, which measures both ends from it.
    PerspectiveProjector::setSegment(start, end);
}

Point<double> PerspectiveProjector::project(double t) const {
    // c is the distance from the vanishing point relative to that of the start: 1 at t = 0 and
    // m_ratio at t = 1. For distances 1 and 3, t = 0.5 gives 3 / (3 - 1) = 1.5.
    const double c = m_ratio / (m_ratio + (1 - m_ratio) * t);
    return {m_vanishing.x + c * m_diff.x, m_vanishing.y + c * m_diff.y};
}

void PerspectiveProjector::setSegment(Point<double> start, Point<double> end) {
    m_start = start;
    m_end = end;
    m_diff = {start.x - m_vanishing.x, start.y - m_vanishing.y};
    // Only the distance of the end is used, so it must lie on the ray from the vanishing point
    // through the start. The start must not be the vanishing point itself, as its distance is the
    // divisor.
    m_ratio = std::hypot(end.x - m_vanishing.x, end.y - m_vanishing.y) / std::hypot(m_diff.x, m_diff.y);
}

namespace {

// Intersection of the lines a0-a1 and b0-b1, none when they are parallel.
std::optional<Point<double>> intersect(Point<double> a0, Point<double> a1, Point<double> b0, Point<double> b1) {
    const double det = (b1.y - b0.y) * (a1.x - a0.x) - (a1.y - a0.y) * (b1.x - b0.x);
    if (std::fabs(det) <= 1e-5)
        return std::nullopt;
    // h is the position along a0-a1 and may lie outside 0 to 1, since the lines extend past their
    // points. Sides (2, 0)-(0, 4) and (6, 0)-(8, 4) give det = -16 and h = -1, hence (4, -4).
    const double h = ((a0.y - b0.y) * (b1.x - b0.x) - (a0.x - b0.x) * (b1.y - b0.y)) / det;
    return Point<double>{a0.x + h * (a1.x - a0.x), a0.y + h * (a1.y - a0.y)};
}

// Holds either kind of projector without allocating.
struct ProjectorSlot {
    std::optional<LinearProjector> linear;
    std::optional<PerspectiveProjector> perspective;
    // The returned pointer refers into this slot, so the slot must outlive it and stay in place.
    Projector* make(Point<double> start, Point<double> end, const std::optional<Point<double>>& vanishing) {
        if (vanishing)
            return &perspective.emplace(start, end, *vanishing);
        return &linear.emplace(start, end);
    }
};

} // namespace

void warpImage(const std::array<Point<double>, 4>& corners, const ViewF<0>& source, const MutableViewF<0>& target) {
    if (source.format() == 1)
        throw std::invalid_argument("1bpp not supported");
    if (source.bytespp() != target.bytespp())
        throw std::invalid_argument("Target image must be same bit depth as source");
    const auto& [p0, p1, p2, p3] = corners;
    // Opposite edges are passed in the same direction, p0 to p3 and p1 to p2, so one v describes
    // the same height on both.
    const auto sides = intersect(p0, p3, p1, p2);
    ProjectorSlot leftSlot, rightSlot, rowSlot;
    Projector* left = leftSlot.make(p0, p3, sides);
    Projector* right = rightSlot.make(p1, p2, sides);
    Projector* row = rowSlot.make(p0, p1, intersect(p0, p1, p3, p2));

    const unsigned W = target.width();
    const unsigned H = target.height();
    const size_t bytes = size_t(target.bytespp());
    // Samples sit at j / W and i / H, so the far edges are not reached: corners at (7, 5) on a 7 x
    // 5 target give exact source pixels.
    const double du = 1.0 / W;
    const double dv = 1.0 / H;
    double v = 0;
    for (unsigned i = 0; i < H; ++i, v += dv) {
        // Moves the row to its new ends but keeps its kind and any vanishing point, which the rows
        // share.
        row->setSegment(left->project(v), right->project(v));
        uint8_t* out = target.row(i);
        double u = 0;
        for (unsigned j = 0; j < W; ++j, u += du) {
            const Point<double> p = row->project(u);
            const double sx = std::nearbyint(p.x);
            const double sy = std::nearbyint(p.y);
            // The range is tested on doubles before any cast, so distant points and NaN go to the
            // fill branch instead of becoming bad indices.
            if (sx >= 0 && sy >= 0 && sx < double(source.width()) && sy < double(source.height()))
                std::memcpy(out + j * bytes, source.row(int64_t(sy)) + size_t(sx) * bytes, bytes);
            else
                std::memset(out + j * bytes, 255, bytes);
        }
    }
}

} // namespace orvanta::imageprocessing
