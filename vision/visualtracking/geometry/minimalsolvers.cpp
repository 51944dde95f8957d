/*
 * Builds affine, similarity and homography maps from the smallest samples that fix them, and a
 * pose with focal length from four points. The planar solvers work directly or by one linear
 * solve, while the focal solver searches. There, a trial focal length goes through P3P on three
 * points and is scored on the fourth, and the best pose, focal length and cost collect in a shared
 * context. The search returns nothing itself: the context is read once it ends, and the result is
 * then refined.
 */
#include "vision/visualtracking/geometry/minimalsolvers.h"

#include <cfloat>
#include <cmath>

#include "vision/visualtracking/geometry/linearsystem.h"
#include "vision/visualtracking/geometry/p3p.h"
#include "vision/visualtracking/geometry/poseandfocallengthclass.h"

namespace orvanta::vision::tracking {

using numerics::Matrix;
using numerics::SE3;
using numerics::Vector;

void computeAffineFrom3Points(numerics::AffineHomography<float>& out, const Vector<2> source[3],
                              const Vector<2> target[3]) {
    const Vector<2> s1 = source[1] - source[0], s2 = source[2] - source[0];
    const Vector<2> d1 = target[1] - target[0], d2 = target[2] - target[0];
    const Matrix<2, 2> A(s1[0], s1[1], s2[0], s2[1]);
    const Matrix<2, 2> B(d1[0], d1[1], d2[0], d2[1]);
    // An edge obeys L s = d, which written as rows is s^T L^T = d^T, so the solve yields L
    // transposed.
    const Matrix<2, 2> L = solveLinearSystem(A, B).transpose();
    const Vector<2> t = target[0] - L * source[0];
    out = numerics::AffineHomography<float>(Matrix<2, 3>(L[0][0], L[0][1], t[0], L[1][0], L[1][1], t[1]));
}

// The dot product is the cosine and the 2-D cross product the sine, so the inputs must have unit
// length or the matrix gets scaled too. For a = (1, 0) and b = (0, 1), c = 0 and s = 1, a quarter
// turn.
Matrix<2, 2> rotationFromUnitVectors(const Vector<2>& a, const Vector<2>& b) {
    const float c = a * b;
    const float s = a[0] * b[1] - b[0] * a[1];
    return Matrix<2, 2>(c, -s, s, c);
}

bool computeSim2From2Points(numerics::Sim2<float>& out, const Vector<2>& a0, const Vector<2>& b0, const Vector<2>& a1,
                            const Vector<2>& b1) {
    const Vector<2> dA = a1 - a0;
    const Vector<2> dB = b1 - b0;
    const float lA = std::sqrt(dA * dA);
    if (!(lA > 0))
        return false;
    const float lB = std::sqrt(dB * dB);
    const float s = lB / lA;
    // Coincident targets give s = 0 and an overflowed length gives infinity; both leave before out
    // is written. The negated test catches NaN too.
    if (!(s > 0) || s > FLT_MAX)
        return false;
    const Matrix<2, 2> R = rotationFromUnitVectors(dA * (1.0f / lA), dB * (1.0f / lB));
    // The pair whose target has the smaller L1 norm fixes the translation; a tie takes the second
    // pair.
    const bool firstAnchors = std::fabs(b0[0]) + std::fabs(b0[1]) < std::fabs(b1[0]) + std::fabs(b1[1]);
    const Vector<2>& a = firstAnchors ? a0 : a1;
    const Vector<2>& b = firstAnchors ? b0 : b1;
    // Solves b = s (R a + t) for t, since the scale multiplies the translation as well.
    const Vector<2> t = b * (1.0f / s) - R * a;
    out = numerics::Sim2<float>(R, t, s);
    return true;
}

void computeHomographyFrom4Points(numerics::Homography<float>& out, const Vector<2> source[4],
                                  const Vector<2> target[4]) {
    Matrix<8, 8> A;
    Matrix<8, 1> b;
    for (int i = 0; i < 4; ++i) {
        const float x = source[i][0], y = source[i][1];
        const float u = target[i][0], v = target[i][1];
        // With w = h6 x + h7 y + 1, odd states u w = h0 x + h1 y + h2, and even states v w = h3 x
        // + h4 y + h5 with its signs flipped. Source (1, 2) and target (3, 4) give odd = {1, 2, 1,
        // 0, 0, 0, -3, -6} with right side 3. The top-left entry of A is zero, so the row swap in
        // the linear solver is essential.
        const float even[8] = {0, 0, 0, -x, -y, -1, v * x, v * y};
        const float odd[8] = {x, y, 1, 0, 0, 0, -u * x, -u * y};
        for (int c = 0; c < 8; ++c) {
            A[2 * i][c] = even[c];
            A[2 * i + 1][c] = odd[c];
        }
        b[2 * i][0] = -v;
        b[2 * i + 1][0] = u;
    }
    const Matrix<8, 1> h = solveLinearSystem(A, b);
    out = numerics::Homography<float>(
        Matrix<3, 3>(h[0][0], h[1][0], h[2][0], h[3][0], h[4][0], h[5][0], h[6][0], h[7][0], 1.0f));
}

// Dividing the image by f gives normalised coordinates for P3P; multiplying the fourth projection
// by f brings the error back to the units of the input image. DBL_MAX stands for no usable pose at
// this f.
double focalLengthSearchCost(FocalLengthSearchContext& context, double f) {
    Vector<3, double> model[3];
    Vector<2, double> image[3];
    for (int i = 0; i < 3; ++i) {
        model[i] = Vector<3, double>(context.modelPoints[i][0], context.modelPoints[i][1], context.modelPoints[i][2]);
        image[i] = Vector<2, double>(context.imagePoints[i][0] * (1 / f), context.imagePoints[i][1] * (1 / f));
    }
    SE3<double> candidates[4];
    const int n = solveP3P(model, image, candidates);
    if (n < 1)
        return DBL_MAX;
    const Vector<3, double> P3(context.modelPoints[3][0], context.modelPoints[3][1], context.modelPoints[3][2]);
    int kept = -1;
    double smallest = DBL_MAX;
    for (int k = 0; k < n; ++k) {
        const Vector<3, double> X = candidates[k].m_rotation.m_matrix * P3 + candidates[k].m_translation;
        if (!(X[2] > 0))
            continue;
        const double px = f * (X[0] * (1 / X[2]));
        const double py = f * (X[1] * (1 / X[2]));
        const double ex = px - context.imagePoints[3][0];
        const double ey = py - context.imagePoints[3][1];
        const double e = ex * ex + ey * ey;
        if (kept < 0 || e < smallest) {
            kept = k;
            smallest = e;
        }
    }
    if (kept < 0)
        return DBL_MAX;
    // The three fields change together and only on a strictly lower cost, so the best survives
    // later, worse evaluations.
    if (smallest < context.bestCost) {
        context.bestCost = smallest;
        context.pose = candidates[kept];
        context.focalLength = std::fabs(f);
    }
    return smallest;
}

namespace {

// One evaluated focal length: abscissa and cost; DBL_MAX means no pose.
struct Sample {
    double x;
    double y;
};

bool sampleIsFinite(const Sample& s) { return s.y < DBL_MAX; }

// Narrows three-point brackets around a minimum by parabola steps. narrow and probe call each
// other until a trial brings no lower cost or lands too close to a known point. The settings are
// held by reference and carry the result, so they must outlive the search.
class FocalLengthSearch {
public:
    explicit FocalLengthSearch(FocalLengthSearchSettings& settings) : m_settings(settings) {}

    void run(double lo, double hi) {
        const double m = (lo + hi) / 2;
        const Sample M = evaluate(m);
        // The search hinges on the midpoint, 1.25 for [0.5, 2]: with no pose there, neither end is
        // tried.
        if (!sampleIsFinite(M))
            return;
        const Sample L = evaluate(lo);
        const Sample H = evaluate(hi);
        if (M.y < L.y) {
            if (H.y < L.y) {
                if (!sampleIsFinite(L))
                    bisect(M, H, std::min(M.y, H.y));
                else if (M.y < H.y)
                    probe(L, M, H, vertex(L, M, H));
                else
                    narrow(L, M, H, parabolicTrial(L, M, H, H.y, L.y), H.y);
            } else {
                // H.y is at least L.y here, so a missing L means that both ends lack a pose.
                // Samples are taken halfway out instead, for [0.5, 2] at 0.875 and 1.625.
                if (!sampleIsFinite(L))
                    symmetric(M, (hi - m) / 2);
                else if (!sampleIsFinite(H))
                    bisect(L, M, M.y);
                else
                    probe(L, M, H, vertex(L, M, H));
            }
        } else if (M.y > H.y) {
            // The midpoint is no lower than either end, so the half with the lower end is the one
            // to split.
            if (L.y >= H.y)
                bisect(M, H, H.y);
            else
                bisect(L, M, L.y);
        } else {
            if (!sampleIsFinite(H))
                bisect(L, M, L.y);
            else
                narrow(L, M, H, parabolicTrial(L, M, H, L.y, H.y), L.y);
        }
    }

private:
    Sample evaluate(double x) { return Sample{x, focalLengthSearchCost(m_settings.context, x)}; }

    // Abscissa of the extremum of the parabola through three samples. For (0, 4), (1, 1), (3, 1)
    // the numerator is 12 and the denominator -6, giving 1 + 1 = 2. Samples on one line give a
    // zero denominator and a non-finite result, which probe turns away.
    static double vertex(const Sample& A, const Sample& B, const Sample& C) {
        const double ba = B.x - A.x, bc = B.x - C.x;
        const double numerator = ba * ba * (B.y - C.y) - bc * bc * (B.y - A.y);
        const double denominator = ba * (B.y - C.y) - bc * (B.y - A.y);
        return B.x - 0.5 * numerator / denominator;
    }

    void probe(const Sample& A, const Sample& B, const Sample& C, double x) {
        // The gap to the nearest known abscissa, negative when x leaves the bracket. At or below
        // tolerance nothing is evaluated; up to step the trial may still improve the stored best,
        // but the bracket is not narrowed.
        const double d = std::min(std::min(x - A.x, C.x - x), std::fabs(B.x - x));
        if (!(d > m_settings.tolerance))
            return;
        const Sample D = evaluate(x);
        if (d <= m_settings.step)
            return;
        narrow(A, B, C, D, B.y);
    }

    void narrow(const Sample& A, const Sample& B, const Sample& C, const Sample& D, double threshold) {
        if (!(D.y < threshold))
            return;
        if (D.x < B.x)
            probe(A, D, B, vertex(A, D, B));
        else
            probe(B, D, C, vertex(B, D, C));
    }

    // The callers pass the lower of the two end costs as threshold, so a midpoint below it forms a
    // valley that probe can use.
    void bisect(const Sample& A, const Sample& B, double threshold) {
        const Sample C = evaluate((A.x + B.x) / 2);
        if (!(C.y < threshold))
            return;
        probe(A, C, B, vertex(A, C, B));
    }

    void symmetric(const Sample& M, double h) {
        const Sample left = evaluate(M.x - h);
        const Sample right = evaluate(M.x + h);
        if (left.y > M.y && sampleIsFinite(left) && right.y > M.y && sampleIsFinite(right))
            probe(left, M, right, vertex(left, M, right));
    }

    Sample parabolicTrial(const Sample& A, const Sample& B, const Sample& C, double p, double q) {
        // p is the lower end's cost and q the higher, and the middle must lie in the lowest
        // quarter between them. With p = 1 and q = 5 the bound is 2, so a cost of 1.5 goes on and
        // 2 stops.
        if (B.y >= (3 * p + q) / 4)
            return Sample{B.x, DBL_MAX};
        const double x = vertex(A, B, C);
        const double d = std::fabs(x - B.x);
        const double g = B.x - A.x;
        if (d < m_settings.tolerance || d > g - m_settings.tolerance)
            return Sample{x, DBL_MAX};
        Sample D = evaluate(x);
        // Too close to the middle or an end to narrow on. The evaluation has already been offered
        // to the stored best, and DBL_MAX makes narrow stop.
        if (d < m_settings.step || d > g - m_settings.step)
            D.y = DBL_MAX;
        return D;
    }

    FocalLengthSearchSettings& m_settings;
};

} // namespace

void minimiseOverFocalLength(FocalLengthSearchSettings& settings, double lo, double hi) {
    FocalLengthSearch(settings).run(lo, hi);
}

bool solvePoseAndFocalLengthBySearch(PoseAndFocalLength<float>& out, const Vector<3> modelPoints[4],
                                     const float imagePoints[8], float minFocalLength, float maxFocalLength) {
    FocalLengthSearchSettings settings{};
    settings.context = FocalLengthSearchContext();
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 3; ++k)
            settings.context.modelPoints[i][k] = modelPoints[i][k];
        settings.context.imagePoints[i][0] = imagePoints[2 * i];
        settings.context.imagePoints[i][1] = imagePoints[2 * i + 1];
    }
    const double fmin = minFocalLength, fmax = maxFocalLength;
    const double step = 5 * fmin / 100;
    // A range starting at 0.5 gives step 0.025 and tolerance 0.003125; a start at or below zero
    // falls back to 1/32 of the range.
    settings.step = step > 0 ? step : (fmax - fmin) / 32;
    settings.tolerance = settings.step / 8;
    minimiseOverFocalLength(settings, fmin, fmax);

    const SE3<float> pose(settings.context.pose);
    // Written even when the search found nothing; out then holds the context's default pose and
    // focal length 1.25.
    out = PoseAndFocalLength<float>(pose, std::fabs(float(settings.context.focalLength)));
    return settings.context.bestCost < DBL_MAX;
}

int computePoseAndFocalLengthFrom4Points(PoseAndFocalLength<float>& out, const Vector<3> modelPoints[4],
                                         const Vector<2> imagePoints[4]) {
    // Repeats are tested by exact equality over the six index pairs, before out is touched.
    static const int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (const auto& p : pairs)
        if (modelPoints[p[0]] == modelPoints[p[1]] || imagePoints[p[0]] == imagePoints[p[1]])
            return 0;
    float packed[8];
    for (int i = 0; i < 4; ++i) {
        packed[2 * i] = imagePoints[i][0];
        packed[2 * i + 1] = imagePoints[i][1];
    }
    if (!solvePoseAndFocalLengthBySearch(out, modelPoints, packed, 0.5f, 2.0f))
        return 0;
    float scratch[4];
    return refinePoseAndFocalLength(out, modelPoints, packed, scratch) ? 1 : 0;
}

} // namespace orvanta::vision::tracking
