/*
 * Finds the four sides of a picture near an expected box in a photograph, and turns them into
 * corners and a camera pose. locateRect drives it: edges in a band round the box border are
 * scanned for lines, collinear pieces are merged, the best line for each box side is chosen, and
 * neighbouring sides are intersected. If a side has no line or two sides give no usable corner,
 * fitRectangle starts again from the grey image and fits each side to gradient peaks. Both ways
 * end in poseFromRectangle. Sides are ordered top, right, bottom, left throughout, and corner k is
 * where side k - 1 meets side k, so corner 0 is the top left.
 */
#include "vision/visualtracking/locaterect/locaterect.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>

#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/locaterect/edgefind.h"

namespace orvanta::vision::tracking {

using numerics::SE3;
using numerics::SO3;
using numerics::Vector;

namespace {

// Pixels searched on either side of a box side, both by the edge band and by the fallback's
// profiles.
constexpr int kBand = 50;
constexpr int kMinScannedLength = 10;
// The gaps are squared distances compared with a strict less-than: 100 admits gaps under 10
// pixels, 2500 gaps under 50.
constexpr int64_t kFirstPassGap = 100;
constexpr int64_t kSecondPassGap = 2500;
// Also squared: a merged line shorter than 100 pixels is dropped.
constexpr int64_t kMinMergedSquaredLength = 10000;
constexpr double kMaxSideCost = 10000;
// Corners beyond this are the meeting point of nearly parallel sides, not of
// a picture in the photograph.
constexpr double kMaxCornerCoordinate = 1 << 24;

struct PointD {
    double x = 0, y = 0;
};

// With y pointing down, a positive result means b is turned clockwise from a as seen on the
// screen. The convexity test in fitRectangle relies on this sign.
inline double cross(PointD a, PointD b) { return a.x * b.y - a.y * b.x; }
inline PointD minus(PointD a, PointD b) { return {a.x - b.x, a.y - b.y}; }
inline double squaredDistance(PointD a, PointD b) {
    const double dx = a.x - b.x, dy = a.y - b.y;
    return dx * dx + dy * dy;
}

PointD startOf(const LineSegmentOrderedLimits& l) { return {double(l.x0), double(l.y0)}; }
PointD endOf(const LineSegmentOrderedLimits& l) { return {double(l.x1), double(l.y1)}; }

// The meeting point of the infinite lines through (p0, p1) and (q0, q1);
// false when they are parallel.
bool intersectLines(PointD p0, PointD p1, PointD q0, PointD q1, PointD& at) {
    const PointD r = minus(p1, p0), s = minus(q1, q0);
    // Solves p0 + t * r = q0 + s * k by taking the cross product with s, which removes k. Since t
    // is not limited to 0..1, the meeting point may lie far outside both segments.
    const double c = cross(r, s);
    if (c == 0)
        return false;
    const double t = cross(minus(q0, p0), s) / c;
    at = {p0.x + t * r.x, p0.y + t * r.y};
    // A tiny but non-zero c can still overflow the division, so such nearly parallel lines are
    // reported like parallel ones.
    return std::isfinite(at.x) && std::isfinite(at.y);
}

double squaredDistanceToLine(PointD p, PointD a, PointD b) {
    const PointD d = minus(b, a);
    const double len2 = d.x * d.x + d.y * d.y;
    // A line of zero length has no direction, so the distance to its single point is used instead
    // of dividing by zero.
    if (len2 == 0)
        return squaredDistance(p, a);
    // The cross product is the distance times the line's length, so no square root is needed. For
    // a = (0, 0), b = (10, 0), p = (5, 3) it is 30, and 900 / 100 gives 9.
    const double c = cross(d, minus(p, a));
    return c * c / len2;
}

// Angle difference brought into [-pi/2, pi/2].
double angleDifference(double a, double b) {
    // Lines have no direction here: two angles that differ by pi describe the same slope, so
    // multiples of pi are removed until the difference is the smallest turn between them.
    double d = a - b;
    while (d > std::numbers::pi / 2)
        d -= std::numbers::pi;
    while (d < -std::numbers::pi / 2)
        d += std::numbers::pi;
    return d;
}

// Joins the start of a to the end of b and derives angle and length again from those two points.
// The inner endpoints are dropped, so the result is a chord and not a fit. It needs a to start no
// later than b, otherwise m_start would not be the lower limit.
LineSegmentOrderedLimits combine(const LineSegmentOrderedLimits& a, const LineSegmentOrderedLimits& b) {
    LineSegmentOrderedLimits c = a;
    c.x1 = b.x1;
    c.y1 = b.y1;
    c.m_stop = b.m_stop;
    const int64_t dx = int64_t(c.x1) - c.x0, dy = int64_t(c.y1) - c.y0;
    c.angle = std::atan2(double(dy), double(dx));
    c.squaredLength = dx * dx + dy * dy;
    return c;
}

// Combines i and j with the one that starts first as lineA.
bool combinePair(const LineSegmentOrderedLimits& i, const LineSegmentOrderedLimits& j, int64_t gap,
                 LineSegmentOrderedLimits& out) {
    // asymmetricCombineLines asserts this order, so the pair is sorted here; out is written only
    // when the lines are joined.
    return i.getStart() <= j.getStart() ? asymmetricCombineLines(i, j, gap, out)
                                        : asymmetricCombineLines(j, i, gap, out);
}

// The vector must not be zero, since its length is the divisor.
Vector<3, double> normalised(const Vector<3, double>& v) {
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return Vector<3, double>(v[0] / n, v[1] / n, v[2] / n);
}

// The images of two parallel edges meet at their vanishing point, and the viewing ray through that
// point has the direction of the edges in space. The result is a unit vector whose sign carries no
// meaning.
Vector<3, double> vanishingDirection(const LineSegmentOrderedLimits& a, const LineSegmentOrderedLimits& b,
                                     const Camera& camera) {
    PointD at;
    if (intersectLines(startOf(a), endOf(a), startOf(b), endOf(b), at)) {
        const double u = std::round(at.x), v = std::round(at.y);
        return normalised(Vector<3, double>((u - camera.cx) / camera.fx, (v - camera.cy) / camera.fy, 1.0));
    }
    // Without a finite meeting point the edges are taken as parallel to the image plane: the
    // direction is that of line a with no depth component.
    return normalised(Vector<3, double>(double(a.x1) - a.x0, double(a.y1) - a.y0, 0.0));
}

double dot(const Vector<3, double>& a, const Vector<3, double>& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Builds a right-handed set of axes from the two edge directions. rotation is written only on
// success.
bool rotationFromVanishingDirections(const Vector<3, double>& first, const Vector<3, double>& second,
                                     SO3<double>& rotation) {
    const Vector<3, double> ex(1.0, 0.0, 0.0), ey(0.0, 1.0, 0.0);
    // The direction closer to the image's x axis becomes x, whichever pair of sides it came from,
    // so a picture turned by more than about 45 degrees swaps the roles.
    const bool firstIsX = std::abs(dot(first, ex)) >= std::abs(dot(second, ex));
    Vector<3, double> x = firstIsX ? first : second;
    Vector<3, double> y = firstIsX ? second : first;
    // A vanishing direction may point either way along its edge. Making x point right and y point
    // down fixes the signs, and with them the direction of z.
    if (dot(x, ex) < 0)
        x = Vector<3, double>(-x[0], -x[1], -x[2]);
    if (dot(y, ey) < 0)
        y = Vector<3, double>(-y[0], -y[1], -y[2]);
    if (x[0] == y[0] && x[1] == y[1] && x[2] == y[2])
        return false;
    Vector<3, double> z(x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]);
    const double zn = std::sqrt(dot(z, z));
    // Directions this close to one axis give no plane.
    if (!(zn > 1e-9))
        return false;
    z = Vector<3, double>(z[0] / zn, z[1] / zn, z[2] / zn);
    numerics::Matrix<3, 3, double> m;
    // The axes go in as rows, so this matrix takes camera coordinates to picture coordinates;
    // makePose inverts it.
    for (int c = 0; c < 3; ++c) {
        m[0][c] = x[c];
        m[1][c] = y[c];
        m[2][c] = z[c];
    }
    SO3<double> r(m);
    // x and y were measured separately and need not be perpendicular, so m is not a rotation in
    // general until coerce has succeeded.
    if (!r.coerce())
        return false;
    rotation = r;
    return true;
}

int makePose(const std::vector<RectCorner>& corners, const LineSegmentOrderedLimits sides[4], const Camera& camera,
             SE3<double>& pose) {
    SO3<double> axes;
    // Opposite sides are paired, as these are the ones parallel on the picture itself.
    if (!rotationFromVanishingDirections(vanishingDirection(sides[0], sides[2], camera),
                                         vanishingDirection(sides[1], sides[3], camera), axes))
        return 0;
    RectCorner centre{0, 0};
    if (!getCentreOfSkewedRect(centre, corners))
        return 0;
    // The translation is given a fixed length of 0.3 because one image does not reveal the true
    // distance. A centre 200 pixels right of the optical axis gives t = 0.1, u = 0 and a depth of
    // sqrt(0.09 - 0.01), about 0.283.
    const double t = (centre.x - camera.cx) / 2000;
    const double u = (centre.y - camera.cy) / 2000;
    const double depth2 = 0.09 - t * t - u * u;
    // A centre more than 600 pixels off the optical axis has no point at 0.3.
    if (!(depth2 > 0))
        return 0;
    // Inverting turns the rows into columns: the columns of the pose rotation are the picture's
    // axes in camera coordinates, which getDimensionsOfRectInPlane depends on.
    SE3<double> result(axes.inverse(), Vector<3, double>(t, u, std::sqrt(depth2)));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (!std::isfinite(result.m_rotation.m_matrix[r][c]))
                return 0;
    pose = result;
    return 1;
}

// Makes a line run left to right or top to bottom, as the LineSegmentOrderedLimits constructor
// asserts. The scanner often reports lines the other way round, since it traces forwards from the
// seed and then back.
ScannedLine oriented(const ScannedLine& l, bool horizontal) {
    const bool swap = horizontal ? l.startX > l.endX : l.startY > l.endY;
    return swap ? ScannedLine{l.endX, l.endY, l.startX, l.startY} : l;
}

// Memory from posix_memalign has to be released with free, not with delete.
struct AlignedFree {
    void operator()(uint8_t* p) const { std::free(p); }
};


// ---- the fallback side fit
//
// The tracer above follows digital straight lines through the edge image; a side close to an image axis breaks
// into noise-split pieces and zig-zags, and then no side line is found. Where that happens each side is fitted
// instead: across the band at every few pixels along the box side, the gradient peaks of the perpendicular
// profile, and the straight line that most of them agree on (same polarity, within 1.5 px).

struct SidePeak {
    double along = 0, across = 0; // along the box side, across it (subpixel)
    // +1 where the grey value rises with increasing across (downwards or to the right), -1 where
    // it falls.
    int sign = 0;
};

// Writing across as a function of along keeps the slope small for horizontal and vertical sides
// alike, so a vertical side needs no special case.
struct FittedLine {
    double a = 0, b = 0; // across = a + b * along
    int support = 0;
};

// Reads a pixel as one grey value: the byte itself, or the mean of the first three bytes, ignoring
// a fourth. Coordinates are not checked, so callers stay inside the image; fitRectangle admits
// only 1, 3 or 4 bytes per pixel.
class GreySampler {
public:
    explicit GreySampler(const imageprocessing::ViewF<0>& image) : m_image(image), m_bytes(image.bytespp()) {}
    double at(int x, int y) const {
        const uint8_t* p = m_image.row(y) + size_t(x) * size_t(m_bytes);
        if (m_bytes == 1)
            return p[0];
        return (double(p[0]) + p[1] + p[2]) / 3.0;
    }

private:
    // Held by reference: the view must outlive the sampler.
    const imageprocessing::ViewF<0>& m_image;
    int m_bytes;
};

// Smallest grey difference, taken over two pixels, that counts as a peak.
constexpr double kPeakThreshold = 10.0;
constexpr double kInlierDistance = 1.5;
constexpr double kMaxSlope = 0.7; // about 35 degrees off the box side

// Collects up to three gradient peaks from each of a series of profiles taken at right angles to
// the box side. from and to are the limits of the side along its own axis, sidePosition its
// coordinate across it.
std::vector<SidePeak> sidePeaks(const GreySampler& grey, int width, int height, bool horizontalSide, int sidePosition,
                                int from, int to) {
    std::vector<SidePeak> peaks;
    const int limit = horizontalSide ? height : width;
    // The profile reads one pixel beyond lo and hi, so these limits keep it inside the image. With
    // a limit of 480 and a side at 20 the range is 2 to 70.
    const int lo = std::max(2, sidePosition - kBand), hi = std::min(limit - 3, sidePosition + kBand);
    if (lo >= hi)
        return peaks;
    const int length = to - from;
    // A tenth of the side is left out at each end, away from the corners where the neighbouring
    // sides' edges run. A side of 800 pixels has step 5 and is sampled from 80 to 720, which makes
    // 129 profiles.
    const int step = std::max(1, length / 160);
    std::vector<double> profile(size_t(hi - lo + 1));
    for (int t = from + length / 10; t <= to - length / 10; t += step) {
        const int alongLimit = horizontalSide ? width : height;
        // sample reads t - 1 and t + 1, so both must lie inside the image.
        if (t < 1 || t >= alongLimit - 1)
            continue;
        // Averaging three pixels along the side damps noise without blurring across the edge.
        auto sample = [&](int across) {
            double sum = 0;
            for (int d = -1; d <= 1; ++d)
                sum += horizontalSide ? grey.at(t + d, across) : grey.at(across, t + d);
            return sum / 3.0;
        };
        for (int c = lo; c <= hi; ++c)
            profile[size_t(c - lo)] = sample(c + 1) - sample(c - 1);
        std::vector<SidePeak> here;
        for (int c = lo + 1; c < hi; ++c) {
            const double g = profile[size_t(c - lo)], m = std::abs(g);
            // The left comparison is strict and the right one is not, so of two equal neighbours
            // only the later is kept and a flat top gives one peak, not several.
            if (m < kPeakThreshold || m < std::abs(profile[size_t(c - lo - 1)]) ||
                m <= std::abs(profile[size_t(c - lo + 1)]))
                continue;
            const double l = std::abs(profile[size_t(c - lo - 1)]), r = std::abs(profile[size_t(c - lo + 1)]);
            const double denominator = l - 2 * m + r;
            // Vertex of the parabola through the three magnitudes. For l = 20, m = 40, r = 30 the
            // denominator is -30 and the offset 0.5 * -10 / -30, about 0.17 towards the stronger
            // neighbour.
            const double offset = denominator != 0 ? std::clamp(0.5 * (l - r) / denominator, -0.5, 0.5) : 0.0;
            here.push_back({double(t), c + offset, g > 0 ? 1 : -1});
        }
        // The three strongest of this profile.
        std::sort(here.begin(), here.end(), [&](const SidePeak& a, const SidePeak& b) {
            // The offset is at least -0.5 and below 0.5, and lround takes halves upwards for these
            // positive values, so rounding gives back the peak's own index c and not a
            // neighbour's.
            return std::abs(profile[size_t(std::lround(a.across) - lo)]) > std::abs(profile[size_t(std::lround(b.across) - lo)]);
        });
        if (here.size() > 3)
            here.resize(3);
        // Peaks of one profile stay together, strongest first. fitSide needs this grouping to
        // count a profile once.
        peaks.insert(peaks.end(), here.begin(), here.end());
    }
    return peaks;
}

// The line most peaks of one polarity agree on, refitted by least squares; tries pairs in a fixed order.
bool fitSide(const std::vector<SidePeak>& peaks, int samples, FittedLine& best) {
    // best is overwritten even when the fit fails, so it is only meaningful after a return of
    // true.
    best = FittedLine{};
    const size_t n = peaks.size();
    if (n < 2)
        return false;
    // A fixed seed makes the same peaks give the same line on every call. The low bits of such a
    // generator repeat quickly, so they are shifted out.
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    // Counts the profiles that have a peak of the given sign near the line, and lists those peaks
    // if members is given.
    auto support = [&](double a, double b, int sign, std::vector<size_t>* members) {
        int count = 0;
        double last = -1e300;
        for (size_t i = 0; i < n; ++i) {
            const SidePeak& p = peaks[i];
            if (p.sign != sign || std::abs(p.across - (a + b * p.along)) > kInlierDistance)
                continue;
            // Both values come from the same integer position, so the exact comparison of doubles
            // is reliable.
            if (p.along == last)
                continue; // one peak per profile
            last = p.along;
            ++count;
            if (members)
                members->push_back(i);
        }
        return count;
    };
    int bestSign = 0;
    for (int iteration = 0; iteration < 400; ++iteration) {
        const SidePeak& p = peaks[next() % n];
        const SidePeak& q = peaks[next() % n];
        // Points less than 4 pixels apart would let small errors in across swing the slope widely.
        // This also rejects drawing the same peak twice.
        if (p.sign != q.sign || std::abs(q.along - p.along) < 4)
            continue;
        const double b = (q.across - p.across) / (q.along - p.along);
        if (std::abs(b) > kMaxSlope)
            continue;
        const double a = p.across - b * p.along;
        const int count = support(a, b, p.sign, nullptr);
        // A strict comparison keeps the earliest of equally supported lines.
        if (count > best.support) {
            best = {a, b, count};
            bestSign = p.sign;
        }
    }
    // At least 8 profiles and two fifths of the planned ones must agree: 129 samples need 51.
    // Profiles that were skipped outside the image still count in samples.
    if (best.support < std::max(8, samples * 2 / 5))
        return false;
    // The second round selects the members again, as the refitted line may reach peaks that the
    // line through two points missed.
    for (int round = 0; round < 2; ++round) {
        std::vector<size_t> members;
        support(best.a, best.b, bestSign, &members);
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (size_t i : members) {
            sx += peaks[i].along;
            sy += peaks[i].across;
            sxx += peaks[i].along * peaks[i].along;
            sxy += peaks[i].along * peaks[i].across;
        }
        const double m = double(members.size());
        // Determinant of the least squares equations; it is zero when all members share one
        // position along the side.
        const double d = m * sxx - sx * sx;
        if (members.size() < 2 || d == 0)
            break;
        best.b = (m * sxy - sx * sy) / d;
        best.a = (sy - best.b * sx) / m;
        best.support = int(members.size());
    }
    // The refit can change the slope, so the limit is tested once more.
    return std::abs(best.b) <= kMaxSlope;
}

// Corners of the four fitted sides (top and bottom as y = a + b x, right and left as x = a + b y).
bool cornersOfFittedSides(const FittedLine sides[4], PointD out[4]) {
    for (int k = 0; k < 4; ++k) {
        // Even corners take their own side as the horizontal one and the previous side as the
        // vertical one; odd corners the reverse. Corner 0 is top with left, corner 1 top with
        // right.
        const FittedLine& horizontal = sides[k % 2 == 0 ? k : (k + 3) % 4];
        const FittedLine& vertical = sides[k % 2 == 0 ? (k + 3) % 4 : k];
        // y = ha + hb x, x = va + vb y.
        const double d = 1 - horizontal.b * vertical.b;
        // Slopes accepted by fitSide are at most 0.7, so for those d is at least 0.51.
        if (std::abs(d) < 1e-9)
            return false;
        // Putting x = va + vb y into y = ha + hb x and solving for y. With ha = 10, hb = 0.1, va =
        // 20, vb = 0 this gives y = 12 and x = 20.
        const double y = (horizontal.a + horizontal.b * vertical.a) / d;
        out[k] = {vertical.a + vertical.b * y, y};
        if (!std::isfinite(out[k].x) || !std::isfinite(out[k].y))
            return false;
    }
    return true;
}

// Fallback of locateRect. Returns 1 with corners and pose set, or 0 with both unchanged; a single
// side without a fit is enough to fail.
int fitRectangle(const imageprocessing::ViewF<0>& image, const imageprocessing::ImageRect& box, const Camera& camera,
                 std::vector<RectCorner>& corners, SE3<double>& pose) {
    const int bpp = image.bytespp();
    if (!(bpp == 1 || bpp == 3 || bpp == 4) || image.width() < 16 || image.height() < 16)
        return 0;
    const GreySampler grey(image);
    const int w = int(image.width()), h = int(image.height());
    const int x0 = box.x, y0 = box.y, x1 = box.x + box.width, y1 = box.y + box.height;
    // top, right, bottom, left: side position, extent along it
    const int position[4] = {y0, x1, y1, x0};
    const int from[4] = {x0, y0, x0, y0};
    const int to[4] = {x1, y1, x1, y1};
    FittedLine sides[4];
    for (int k = 0; k < 4; ++k) {
        const bool horizontalSide = k % 2 == 0;
        const std::vector<SidePeak> peaks = sidePeaks(grey, w, h, horizontalSide, position[k], from[k], to[k]);
        const int length = to[k] - from[k];
        // The number of steps of the loop in sidePeaks. The tenths and the step must match the
        // ones there, or the support needed by fitSide is measured against the wrong total.
        const int samples = (length - 2 * (length / 10)) / std::max(1, length / 160) + 1;
        if (!fitSide(peaks, samples, sides[k]))
            return 0;
    }
    PointD found[4];
    if (!cornersOfFittedSides(sides, found))
        return 0;
    // A convex quadrilateral near the box.
    for (int k = 0; k < 4; ++k) {
        const PointD a = found[k], b = found[(k + 1) % 4], c = found[(k + 2) % 4];
        // The corners run clockwise on the screen, so each turn must be positive; a concave,
        // crossed or collapsed outline has a turn that is not.
        if (cross(minus(b, a), minus(c, b)) <= 0)
            return 0;
        if (found[k].x < x0 - 2 * kBand || found[k].x > x1 + 2 * kBand || found[k].y < y0 - 2 * kBand ||
            found[k].y > y1 + 2 * kBand)
            return 0;
    }
    std::vector<RectCorner> rounded(4);
    for (int k = 0; k < 4; ++k)
        rounded[size_t(k)] = {int32_t(std::lround(found[k].x)), int32_t(std::lround(found[k].y))};
    // The sides as lines through the fitted corners, far apart for the vanishing directions.
    LineSegmentOrderedLimits lines[4];
    for (int k = 0; k < 4; ++k) {
        const RectCorner& a = rounded[size_t(k)];
        const RectCorner& b = rounded[size_t((k + 1) % 4)];
        const bool horizontalSide = k % 2 == 0;
        ScannedLine l{a.x, a.y, b.x, b.y};
        // The bottom and left sides run backwards when going round the corners, so they are turned
        // before their limits are taken.
        lines[k] = LineSegmentOrderedLimits(oriented(l, horizontalSide), horizontalSide);
    }
    SE3<double> fitted;
    if (!poseFromRectangle(rounded, lines, camera, fitted))
        return 0;
    corners = rounded;
    pose = fitted;
    return 1;
}
} // namespace

// m_start and m_stop are the limits along the line's main axis, x for horizontal and y for
// vertical lines. The line must already run in increasing order along it, as oriented arranges.
LineSegmentOrderedLimits::LineSegmentOrderedLimits(const ScannedLine& line, bool horizontal)
    : x0(line.startX), y0(line.startY), x1(line.endX), y1(line.endY) {
    m_start = horizontal ? x0 : y0;
    m_stop = horizontal ? x1 : y1;
    VISION_ASSERT(m_start <= m_stop);
    // Widened before subtracting, so that distant coordinates do not overflow 32 bits.
    const int64_t dx = int64_t(x1) - x0, dy = int64_t(y1) - y0;
    angle = std::atan2(double(dy), double(dx));
    squaredLength = dx * dx + dy * dy;
}

// Decides whether two pieces may belong to one edge, allowing more angle for short pieces because
// whole-pixel endpoints fix their direction poorly. It says nothing about the gap between them,
// which asymmetricCombineLines checks.
bool areLinesSimilar(const LineSegmentOrderedLimits& a, const LineSegmentOrderedLimits& b) {
    const double m = double(std::min(a.squaredLength, b.squaredLength));
    // m is the squared length of the shorter piece. Below 20 pixels the tolerance is 0.35 radians;
    // it then falls linearly, for example to 0.225 at m = 5400, and stays at 0.1 from m = 10400.
    // The distance limit of 9 is squared too, so 3 pixels.
    const double tolerance = m < 400 ? 0.35 : std::max(0.1, 0.35 - 0.25 * (m - 400) / 10000);
    return std::abs(angleDifference(a.angle, b.angle)) < tolerance && lineEndpointDistance(a, b) < 9;
}

bool areLinesAligned(const LineSegmentOrderedLimits& a, const LineSegmentOrderedLimits& b, double tolerance) {
    return std::abs(angleDifference(a.angle, b.angle)) < tolerance && lineEndpointDistance(a, b) < 9;
}

// Squared sideways distance between two segments where they face each other. It is measured to the
// infinite lines, so a long gap between collinear pieces still gives 0.
double lineEndpointDistance(const LineSegmentOrderedLimits& a, const LineSegmentOrderedLimits& b) {
    const PointD p0 = startOf(a), p1 = endOf(a), q0 = startOf(b), q1 = endOf(b);
    const PointD r = minus(p1, p0), s = minus(q1, q0);
    const double c = cross(r, s);
    if (c == 0)
        return squaredDistanceToLine(q0, p0, p1);
    const double t = cross(minus(q0, p0), s) / c;
    const double u = cross(minus(q0, p0), r) / c;
    // Both parameters within 0..1 means that the segments themselves cross.
    if (t >= 0 && t <= 1 && u >= 0 && u <= 1)
        return 0;
    // If a starts first, its end faces the start of b, and these two points are measured;
    // otherwise the opposite ends. The smaller value counts.
    if (a.m_start < b.m_start)
        return std::min(squaredDistanceToLine(q0, p0, p1), squaredDistanceToLine(p1, q0, q1));
    return std::min(squaredDistanceToLine(q1, p0, p1), squaredDistanceToLine(p0, q0, q1));
}

bool asymmetricCombineLines(const LineSegmentOrderedLimits& lineA, const LineSegmentOrderedLimits& lineB,
                            int64_t maxSquaredGap, LineSegmentOrderedLimits& combined) {
    VISION_ASSERT(lineA.getStart() <= lineB.getStart());
    if (lineA.m_stop > lineB.m_start) {
        // A line that ends inside lineA adds no length, and joining would shorten lineA.
        if (lineB.m_stop < lineA.m_stop)
            return false;
        const int64_t overlap = int64_t(lineA.m_stop) - lineB.m_start;
        // The overlap must be under two thirds of each line. For 0..90 and 40..120 it is 50, and
        // 150 is below both 180 and 160, so they join to 0..120; starting the second at 30 makes
        // it 60, and 180 < 180 fails.
        if (!(3 * overlap < 2 * (int64_t(lineA.m_stop) - lineA.m_start) &&
              3 * overlap < 2 * (int64_t(lineB.m_stop) - lineB.m_start)))
            return false;
    } else {
        // Without overlap the straight distance from the end of lineA to the start of lineB
        // decides.
        const int64_t dx = int64_t(lineB.x0) - lineA.x1, dy = int64_t(lineB.y0) - lineA.y1;
        if (!(dx * dx + dy * dy < maxSquaredGap))
            return false;
    }
    combined = combine(lineA, lineB);
    return true;
}

void mergeCollinearLines(const std::vector<LineSegmentOrderedLimits>& input, std::vector<LineSegmentOrderedLimits>& out,
                         bool horizontal, int sideLength) {
    (void)horizontal;
    std::vector<LineSegmentOrderedLimits> lines = input;
    // Longest first, so that long lines absorb short ones and set the direction. The stable sort
    // keeps scan order among equal lengths.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.squaredLength > b.squaredLength; });
    const size_t n = lines.size();
    std::vector<bool> alive(n, true);
    LineSegmentOrderedLimits merged;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n && alive[i]; ++j) {
            if (j == i || !alive[j])
                continue;
            if (areLinesSimilar(lines[i], lines[j]) && combinePair(lines[i], lines[j], kFirstPassGap, merged)) {
                // The grown line takes the place of line i and is compared with the remaining
                // ones; those already passed over are not tried against it again in this pass.
                lines[i] = merged;
                alive[j] = false;
            }
        }
    }
    // The second pass bridges wider gaps, but only if the result exceeds three quarters of the box
    // side: with a side of 400 it must be longer than 300 pixels.
    const int64_t a = int64_t(0.75 * sideLength);
    for (size_t j = 0; j < n; ++j) {
        for (size_t k = 0; k < n && alive[j]; ++k) {
            if (k == j || !alive[k])
                continue;
            if (areLinesAligned(lines[j], lines[k], 0.1) && combinePair(lines[j], lines[k], kSecondPassGap, merged) &&
                merged.squaredLength > a * a) {
                lines[j] = merged;
                alive[k] = false;
            }
        }
    }
    // Results are appended to out, and whatever it held before stays.
    for (size_t i = 0; i < n; ++i)
        if (alive[i] && lines[i].squaredLength >= kMinMergedSquaredLength)
            out.push_back(lines[i]);
}

// Measures how far a candidate lies from a box side. Perpendiculars raised at both ends of the
// side are met with the candidate, and the squared distances to the two meeting points are added.
// A side from (0, 0) to (100, 0) and a line from (0, 5) to (100, 5) cost 25 + 25 = 50.
double sideMatchCost(const ScannedLine& side, const LineSegmentOrderedLimits& line) {
    const PointD p{double(side.startX), double(side.startY)}, q{double(side.endX), double(side.endY)};
    const PointD perpendicular{-(q.y - p.y), q.x - p.x};
    const PointD l0 = startOf(line), l1 = endOf(line);
    const PointD ld = minus(l1, l0);
    const double c = cross(perpendicular, ld);
    // c vanishes when the candidate is at right angles to the side, or has no length; the
    // perpendiculars then have no single meeting point.
    if (c * c <= 1e-5)
        return std::numeric_limits<double>::max();
    auto foot = [&](PointD from) {
        // from + k * perpendicular meets l0 + s * ld.
        const double s = cross(perpendicular, minus(from, l0)) / c;
        // Outside the candidate its nearer end is used, so a line that stops short of the side's
        // end costs the missing stretch as well.
        if (s < 0)
            return l0;
        if (s > 1)
            return l1;
        return PointD{l0.x + s * ld.x, l0.y + s * ld.y};
    };
    const PointD f1 = foot(p), f2 = foot(q);
    const double d[4] = {squaredDistance(p, f1), squaredDistance(p, f2), squaredDistance(q, f1),
                         squaredDistance(q, f2)};
    // The ends are paired so that the smallest of the four distances is included; the other two
    // distances are ignored.
    const int smallest = int(std::min_element(d, d + 4) - d);
    if (smallest == 1 || smallest == 2)
        return d[1] + d[2];
    return d[0] + d[3];
}

int chooseSideLine(const ScannedLine& side, const std::vector<LineSegmentOrderedLimits>& candidates) {
    const int64_t dx = int64_t(side.endX) - side.startX, dy = int64_t(side.endY) - side.startY;
    // A quarter of the squared length is half the length: a side of 400 pixels takes no candidate
    // shorter than 200.
    const int64_t quarter = (dx * dx + dy * dy) / 4;
    int best = -1;
    double bestCost = kMaxSideCost;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].squaredLength < quarter)
            continue;
        const double cost = sideMatchCost(side, candidates[i]);
        if (cost < bestCost) {
            bestCost = cost;
            best = int(i);
        }
    }
    // Still -1 if no candidate was long enough and under the cost limit; among equal costs the
    // first wins.
    return best;
}

bool findRectangleLines(const imageprocessing::ViewF<0>& image, const imageprocessing::ImageRect& box,
                        std::vector<ScannedLine>& horizontal, std::vector<ScannedLine>& vertical) {
    // False is reserved for an image the edge finder cannot take. A box outside the image gives
    // true with no lines added.
    if (!edgeSourceSupported(image))
        return false;
    const int w = int(image.width()), h = int(image.height());
    auto clampX = [w](int64_t v) { return int(std::clamp<int64_t>(v, 0, w)); };
    auto clampY = [h](int64_t v) { return int(std::clamp<int64_t>(v, 0, h)); };
    const int64_t bx0 = box.x, by0 = box.y, bx1 = int64_t(box.x) + box.width, by1 = int64_t(box.y) + box.height;
    const int ox0 = clampX(bx0 - kBand), ox1 = clampX(bx1 + kBand), oy0 = clampY(by0 - kBand),
              oy1 = clampY(by1 + kBand);
    if (ox0 >= ox1 || oy0 >= oy1)
        return true;
    // Only the band round the box border is kept, so edges are found in the
    // band's bounding region grown by the edge frame: there they equal the
    // whole image's edges.
    const int margin = EDGE_DETECTION_BORDER + 1;
    const int rx0 = std::max(0, ox0 - margin), ry0 = std::max(0, oy0 - margin);
    const int rx1 = std::min(w, ox1 + margin), ry1 = std::min(h, oy1 + margin);
    // From here on coordinates are relative to (rx0, ry0) until the lines are shifted back at the
    // end.
    const imageprocessing::ViewF<0> region(image, imageprocessing::ImageRect{rx0, ry0, rx1 - rx0, ry1 - ry0});
    if (!edgeSourceSupported(region))
        return true; // too small to hold a line
    const int rw = rx1 - rx0, rh = ry1 - ry0;
    EdgeImage edge;
    edge.width = rw;
    edge.height = rh;
    // Two bytes per pixel, X edge then Y edge, rounded up to a multiple of 4: a width of 101 gives
    // 204, a width of 100 gives 200.
    edge.stride = (2 * rw + 2) & ~3;
    void* block = nullptr;
    if (posix_memalign(&block, 16, size_t(edge.stride) * rh) != 0)
        throw std::bad_alloc();
    std::unique_ptr<uint8_t, AlignedFree> owner(static_cast<uint8_t*>(block));
    edge.data = owner.get();
    calcXYedges(region, edge);
    // Keep only the band: clear outside the grown box and inside the shrunk one.
    const int ix0 = clampX(bx0 + kBand), ix1 = clampX(bx1 - kBand), iy0 = clampY(by0 + kBand),
              iy1 = clampY(by1 - kBand);
    for (int ry = 0; ry < rh; ++ry) {
        const int y = ry + ry0;
        uint8_t* row = edge.data + size_t(ry) * edge.stride;
        if (y < oy0 || y >= oy1) {
            std::memset(row, 0, size_t(2) * rw);
            continue;
        }
        std::memset(row, 0, size_t(2) * (ox0 - rx0));
        std::memset(row + size_t(2) * (ox1 - rx0), 0, size_t(2) * (rx1 - ox1));
        if (y >= iy0 && y < iy1 && ix0 < ix1)
            std::memset(row + size_t(2) * (ix0 - rx0), 0, size_t(2) * (ix1 - ix0));
    }
    // The vectors may already hold lines from the caller; only those added by this scan are
    // shifted to image coordinates.
    const size_t firstH = horizontal.size(), firstV = vertical.size();
    scanLines(horizontal, vertical, edge, kMinScannedLength, 0.0);
    for (auto* lines : {&horizontal, &vertical})
        for (size_t k = (lines == &horizontal ? firstH : firstV); k < lines->size(); ++k) {
            ScannedLine& l = (*lines)[k];
            l = {l.startX + rx0, l.startY + ry0, l.endX + rx0, l.endY + ry0};
        }
    return true;
}

// Returns 1 when both corners and pose were found. The focal lengths are divisors later on, so
// zero or non-finite camera values are refused first.
int locateRect(const imageprocessing::ViewF<0>& image, const imageprocessing::ImageRect& box, const Camera& camera,
               std::vector<RectCorner>& corners, SE3<double>& pose) {
    if (box.width <= 0 || box.height <= 0 ||
        !(std::isfinite(camera.fx) && std::isfinite(camera.fy) && std::isfinite(camera.cx) &&
          std::isfinite(camera.cy)) ||
        camera.fx == 0 || camera.fy == 0)
        return 0;
    std::vector<ScannedLine> horizontal, vertical;
    if (!findRectangleLines(image, box, horizontal, vertical))
        return 0;
    std::vector<LineSegmentOrderedLimits> h, v, mergedH, mergedV;
    for (const ScannedLine& l : horizontal)
        h.emplace_back(oriented(l, true), true);
    for (const ScannedLine& l : vertical)
        v.emplace_back(oriented(l, false), false);
    mergeCollinearLines(h, mergedH, true, box.width);
    mergeCollinearLines(v, mergedV, false, box.height);

    const int32_t x0 = box.x, y0 = box.y;
    const int32_t x1 = int32_t(int64_t(box.x) + box.width), y1 = int32_t(int64_t(box.y) + box.height);
    // Clockwise from the top left, so the bottom and left sides run backwards; sideMatchCost does
    // not depend on the direction.
    const ScannedLine boxSides[4] = {{x0, y0, x1, y0}, {x1, y0, x1, y1}, {x1, y1, x0, y1}, {x0, y1, x0, y0}};
    LineSegmentOrderedLimits chosen[4];
    for (int k = 0; k < 4; ++k) {
        const auto& candidates = (k % 2 == 0) ? mergedH : mergedV;
        const int index = chooseSideLine(boxSides[k], candidates);
        // One missing side sends the whole rectangle to the fallback, and the sides already chosen
        // are not used there.
        if (index < 0)
            return fitRectangle(image, box, camera, corners, pose);
        chosen[k] = candidates[size_t(index)];
    }
    std::vector<RectCorner> found;
    if (!cornersFromSideLines(chosen, found))
        return fitRectangle(image, box, camera, corners, pose);
    // corners is set before the pose is attempted, so a return of 0 from here can come with new
    // corners.
    corners = found;
    return poseFromRectangle(corners, chosen, camera, pose);
}

bool cornersFromSideLines(const LineSegmentOrderedLimits sides[4], std::vector<RectCorner>& corners) {
    std::vector<RectCorner> found(4);
    for (int k = 0; k < 4; ++k) {
        const LineSegmentOrderedLimits& a = sides[(k + 3) % 4];
        const LineSegmentOrderedLimits& b = sides[k];
        PointD at;
        // The coordinate limit also keeps the rounded values within int32_t.
        if (!intersectLines(startOf(a), endOf(a), startOf(b), endOf(b), at) || std::abs(at.x) > kMaxCornerCoordinate ||
            std::abs(at.y) > kMaxCornerCoordinate)
            return false;
        found[size_t(k)] = {int32_t(std::lround(at.x)), int32_t(std::lround(at.y))};
    }
    corners = found;
    return true;
}

int poseFromRectangle(const std::vector<RectCorner>& corners, const LineSegmentOrderedLimits sides[4],
                      const Camera& camera, SE3<double>& pose) {
    return makePose(corners, sides, camera, pose);
}

// Intersects the diagonals, which gives the image of the picture's true centre even under
// perspective, where the mean of the corners would not. Returns 0 and leaves centre alone when the
// diagonals are parallel.
int getCentreOfSkewedRect(RectCorner& centre, const std::vector<RectCorner>& corners) {
    VISION_ASSERT(corners.size() == 4);
    const int64_t rx = int64_t(corners[2].x) - corners[0].x, ry = int64_t(corners[2].y) - corners[0].y;
    const int64_t sx = int64_t(corners[3].x) - corners[1].x, sy = int64_t(corners[3].y) - corners[1].y;
    const int64_t c = rx * sy - ry * sx;
    if (c == 0)
        return 0;
    const int64_t qx = int64_t(corners[1].x) - corners[0].x, qy = int64_t(corners[1].y) - corners[0].y;
    // Position of the crossing along the diagonal from corner 0 to corner 2. The square (0, 0),
    // (10, 0), (10, 10), (0, 10) gives 100 / 200 = 0.5, so the centre is (5, 5).
    const double t = double(qx * sy - qy * sx) / double(c);
    const double x = corners[0].x + t * double(rx), y = corners[0].y + t * double(ry);
    centre = {int32_t(std::trunc(x)), int32_t(std::trunc(y))};
    return 1;
}

void getDimensionsOfRectInPlane(const SE3<double>& pose, const std::vector<RectCorner>& corners, const Camera& camera,
                                double& width, double& height) {
    VISION_ASSERT(corners.size() == 4);
    const auto& r = pose.m_rotation.m_matrix;
    // The third column of the rotation is the normal of the picture plane in camera coordinates,
    // and the translation is a point on that plane.
    const Vector<3, double> n(r[0][2], r[1][2], r[2][2]);
    const double nt = dot(n, pose.m_translation);
    Vector<3, double> p[4];
    for (int k = 0; k < 4; ++k) {
        const Vector<3, double> ray((corners[size_t(k)].x - camera.cx) / camera.fx,
                                    (corners[size_t(k)].y - camera.cy) / camera.fy, 1.0);
        // The ray through the corner, stretched by nt / nr, ends on the plane. A ray parallel to
        // the plane does not meet it, and its point is put at the origin.
        const double nr = dot(n, ray);
        p[k] = nr == 0 ? Vector<3, double>(0.0, 0.0, 0.0)
                       : Vector<3, double>(nt / nr * ray[0], nt / nr * ray[1], nt / nr * ray[2]);
    }
    auto distance = [&](int a, int b) {
        const double dx = p[a][0] - p[b][0], dy = p[a][1] - p[b][1], dz = p[a][2] - p[b][2];
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    // Opposite sides are averaged to even out corner errors. The sizes are in the units of the
    // translation, so with a pose from makePose their ratio has meaning but their absolute size
    // follows from the fixed 0.3.
    width = (distance(1, 0) + distance(3, 2)) / 2;
    height = (distance(2, 1) + distance(3, 0)) / 2;
}

// Stores the row-major matrix, its transpose and a separate copy of its third row; no inverse is
// computed here.
void setHomographyAndInverse(HomographyHolder& holder, const double matrix[9]) {
    for (int i = 0; i < 9; ++i) {
        holder.m_matrix[i] = matrix[i];
        // Swaps row and column: entry 1 (row 0, column 1) takes matrix[3] (row 1, column 0).
        holder.m_transpose[i] = matrix[(i % 3) * 3 + i / 3];
    }
    for (int i = 0; i < 3; ++i)
        holder.m_thirdRow[i] = matrix[6 + i];
}

} // namespace orvanta::vision::tracking
