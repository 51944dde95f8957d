/*
 * Repeats a cycle of linearising the residuals, choosing a step no longer than the current radius,
 * and trying it. An accepted step moves the point and triggers a new Jacobian; a rejected one only
 * shrinks the radius and reuses the gradient and both candidate directions. The Gauss-Newton
 * direction comes from getLeastNormMinimiserForAxMinusB, and the blend between the two directions
 * from intersectSegmentWithSphere. The helpers hide the difference between run-time and fixed
 * residual counts. Every exit records its reason in the statistics.
 */
#pragma once

// Trust-region minimiser of a sum of squared residuals in four parameters:
// Powell's dogleg with a forward-difference Jacobian. Two forms: a run-time
// number of residuals (Vector<Dynamic>, Matrix<Dynamic, 4>) and exactly eight
// (Vector<8>, Matrix<8, 4>).
//
// The objective is called as objective(x, r): it writes the residuals at the
// parameters x (a Vector<4>) into r.

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "vision/numerics/leastsquares.h"
#include "vision/numerics/matrix.h"
#include "vision/numerics/vector.h"
#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::numerics {

// gradientTolerance and residualTolerance are compared with the largest component, not with a
// norm. stepTolerance is scaled by the length of the current point and bounds both the step and
// the radius.
struct LeastSquaresOptions {
    int32_t maxResidualEvaluations = 50;       // outside the Jacobian; 0 fails at once
    float costTolerance = 0.00034526698f;      // not read by the minimiser
    float parameterTolerance = 1.1920929e-07f; // not read by the minimiser
    float gradientTolerance = 0.00034526698f;
    float stepTolerance = 1e-05f;
    float residualTolerance = 2.220446e-16f;
    float reductionFactor = 0.9996547f;
    float jacobianRelativeStep = 0.00034526698f;
    float jacobianAbsoluteStep = 0.00034526698f;
};

// EvaluationLimit and LeastNormSolveFailed come with a false return; the other reasons the
// minimiser reports come with true.
enum class LeastSquaresTermination : uint32_t {
    None = 0,
    SmallGradient = 1,
    SmallResidual = 2,
    SmallStep = 3,
    SmallTrustRadius = 4,
    SmallReduction = 5,
    EvaluationLimit = 7,
    LeastNormSolveFailed = 8,
};

// On return, evaluations equals residualEvaluations + 4 * jacobianEvaluations. A step that ends
// the run at once is counted in acceptedSteps but not in iterations. gaussNewtonSteps counts
// solves, not steps taken.
struct LeastSquaresStatistics {
    uint32_t evaluations = 0;         // every residual evaluation, the Jacobian's included
    uint32_t residualEvaluations = 0; // outside the Jacobian
    uint32_t reserved = 0;
    uint32_t jacobianEvaluations = 0;
    uint32_t acceptedSteps = 0;
    uint32_t iterations = 0;
    uint32_t gaussNewtonSteps = 0;
    LeastSquaresTermination termination = LeastSquaresTermination::None;
};

namespace leastsquaresdetail {

// A run-time-sized vector must be given its length at construction, while the fixed form already
// has it in its type.
template <typename Residuals> Residuals makeLike(const Residuals& r) {
    if constexpr (std::is_same_v<Residuals, Vector<Dynamic>>)
        return Vector<Dynamic>(r.size());
    else
        return Residuals();
}

// Anything other than Vector<Dynamic> is paired with the 8 x 4 Jacobian, so the only fixed
// residual type that fits is Vector<8>.
template <typename Residuals>
using JacobianOf = std::conditional_t<std::is_same_v<Residuals, Vector<Dynamic>>, Matrix<Dynamic, 4>, Matrix<8, 4>>;

template <typename Residuals> JacobianOf<Residuals> makeJacobian(const Residuals& r) {
    if constexpr (std::is_same_v<Residuals, Vector<Dynamic>>)
        return Matrix<Dynamic, 4>(r.size(), 4);
    else
        return Matrix<8, 4>();
}

template <typename Residuals> float sumOfSquares(const Residuals& r) {
    float s = 0;
    for (int i = 0; i < r.size(); ++i)
        s = s + r[i] * r[i];
    return s;
}

template <typename Residuals> float largestMagnitude(const Residuals& r) {
    float m = 0;
    for (int i = 0; i < r.size(); ++i)
        m = std::fabs(r[i]) > m ? std::fabs(r[i]) : m;
    return m;
}

inline float squaredNorm(const Vector<4>& v) { return v * v; }

// J^T r.
template <typename J, typename Residuals> Vector<4> transposedTimes(const J& jacobian, const Residuals& r) {
    if constexpr (std::is_same_v<Residuals, Vector<Dynamic>>) {
        Vector<4> g = multiplyTransposed(jacobian, r);
        return g;
    } else {
        Vector<4> g;
        for (int c = 0; c < 4; ++c) {
            float s = 0;
            for (int i = 0; i < r.size(); ++i)
                s = s + jacobian[i][c] * r[i];
            g[c] = s;
        }
        return g;
    }
}

// |J v|^2.
template <typename J> float squaredNormOfProduct(const J& jacobian, const Vector<4>& v, int rows) {
    // Each element of J v is squared as soon as it is formed, so no temporary vector is needed.
    float s = 0;
    for (int i = 0; i < rows; ++i) {
        float e = 0;
        for (int c = 0; c < 4; ++c)
            e = e + jacobian[i][c] * v[c];
        s = s + e * e;
    }
    return s;
}

template <typename Residuals> Residuals negated(const Residuals& r) {
    Residuals n = makeLike(r);
    for (int i = 0; i < r.size(); ++i)
        n[i] = -r[i];
    return n;
}

} // namespace leastsquaresdetail

// Column j of J = (r(x + h e_j) - r(x)) / h with h = |x_j| rel + abs.
template <typename Objective, typename Residuals, typename J>
void computeForwardDifferenceJacobian(Objective& objective, const Vector<4>& x, const Residuals& r, J& jacobian,
                                      float relativeStep, float absoluteStep) {
    Residuals shifted = leastsquaresdetail::makeLike(r);
    for (int j = 0; j < 4; ++j) {
        // The absolute part keeps h above zero when x_j is 0. With the default options x_j = 2
        // gives h of about 0.00104.
        const float h = std::fabs(x[j]) * relativeStep + absoluteStep;
        // Starting from a fresh copy of x keeps earlier shifts out of this column.
        Vector<4> xj = x;
        xj[j] = x[j] + h;
        objective(xj, shifted);
        for (int i = 0; i < r.size(); ++i)
            jacobian[i][j] = (shifted[i] - r[i]) / h;
    }
}

// Minimises |r(x)|^2 from the start x; on return x holds the last accepted
// point and r, cost its residuals and their sum of squares. Returns false for
// the evaluation limit and for a failed least-norm solve.
template <typename Objective, typename Residuals>
bool getLeastSquaresMinimum(Vector<4>& currentPoint, Residuals& residualVector, float& cost, Objective& objective,
                            float initialTrustRadius, const LeastSquaresOptions& options,
                            LeastSquaresStatistics& statistics) {
    using namespace leastsquaresdetail;
    // There must be at least as many residuals as parameters. The fixed form has eight for four,
    // so it needs no check.
    if constexpr (std::is_same_v<Residuals, Vector<Dynamic>>)
        VISION_ASSERT((currentPoint.size() > 0) && (currentPoint.size() <= residualVector.size()));
    const int M = residualVector.size();
    Residuals trial = makeLike(residualVector);
    auto jacobian = makeJacobian(residualVector);
    std::vector<float> aBuffer(4 * static_cast<size_t>(M)), bBuffer(static_cast<size_t>(M)), work(4);
    std::vector<int> pivots(4);
    statistics = LeastSquaresStatistics();
    auto finish = [&](LeastSquaresTermination t, bool result) {
        statistics.termination = t;
        return result;
    };
    // The objective is not called on this path, so the residuals and the cost stay as the caller
    // passed them.
    if (options.maxResidualEvaluations == 0)
        return finish(LeastSquaresTermination::EvaluationLimit, false);

    float delta = initialTrustRadius;
    bool recompute = true;
    bool haveGaussNewton = false;
    float theta = 0;
    Vector<4> g, steepest, gaussNewton;
    float steepestNorm2 = 0, gaussNewtonNorm2 = 0;
    for (;;) {
        // These values depend only on the current point. After a rejected step they still hold,
        // and only the radius has to be tested again.
        if (recompute) {
            theta = options.stepTolerance * (std::sqrt(squaredNorm(currentPoint)) + options.stepTolerance);
            if (delta < theta)
                return finish(LeastSquaresTermination::SmallTrustRadius, true);
            // This evaluation counts towards the limit as well, so an accepted step that leads to
            // another round uses two, and a rejected one uses one.
            objective(currentPoint, residualVector);
            ++statistics.evaluations;
            ++statistics.residualEvaluations;
            cost = sumOfSquares(residualVector);
            computeForwardDifferenceJacobian(objective, currentPoint, residualVector, jacobian,
                                             options.jacobianRelativeStep, options.jacobianAbsoluteStep);
            ++statistics.jacobianEvaluations;
            statistics.evaluations += 4;
            g = transposedTimes(jacobian, residualVector);
            if (largestMagnitude(g) < options.gradientTolerance)
                return finish(LeastSquaresTermination::SmallGradient, true);
            // Along -g the linear model is |r|^2 - 2 alpha |g|^2 + alpha^2 |J g|^2, which is
            // smallest at this alpha.
            const float alpha = squaredNorm(g) / squaredNormOfProduct(jacobian, g, M);
            steepest = (-alpha) * g;
            steepestNorm2 = squaredNorm(steepest);
            // The stored Gauss-Newton direction belongs to the previous Jacobian.
            haveGaussNewton = false;
        } else if (delta < theta) {
            return finish(LeastSquaresTermination::SmallTrustRadius, true);
        }

        Vector<4> step;
        // If even the steepest-descent minimum reaches the radius, the step is that direction cut
        // to length delta, and no linear solve is needed.
        if (steepestNorm2 >= delta * delta) {
            step = steepest * (delta / std::sqrt(steepestNorm2));
        } else {
            // Solved at most once per Jacobian, so retries with a smaller radius reuse the result.
            if (!haveGaussNewton) {
                const Residuals minusR = negated(residualVector);
                if (!getLeastNormMinimiserForAxMinusB(jacobian, minusR, gaussNewton, aBuffer, bBuffer, work, pivots))
                    return finish(LeastSquaresTermination::LeastNormSolveFailed, false);
                ++statistics.gaussNewtonSteps;
                gaussNewtonNorm2 = squaredNorm(gaussNewton);
                haveGaussNewton = true;
            }
            // Otherwise the steepest-descent point is inside the radius and the Gauss-Newton point
            // is on or beyond it, so the segment between them meets the sphere of radius delta.
            if (gaussNewtonNorm2 < delta * delta)
                step = gaussNewton;
            else
                intersectSegmentWithSphere(step, steepest, gaussNewton, delta);
        }
        const float stepNorm2 = squaredNorm(step);
        // Tested before the trial evaluation, so the point, residuals and cost still belong
        // together on return.
        if (stepNorm2 < theta * theta)
            return finish(LeastSquaresTermination::SmallStep, true);

        const Vector<4> candidate = currentPoint + step;
        objective(candidate, trial);
        ++statistics.evaluations;
        ++statistics.residualEvaluations;
        const float trialCost = sumOfSquares(trial);
        // Requires a strict decrease. A NaN trial cost fails the comparison and is treated as a
        // rejected step.
        if (trialCost < cost) {
            const float previousCost = cost;
            currentPoint = candidate;
            residualVector = trial;
            cost = trialCost;
            ++statistics.acceptedSteps;
            if (largestMagnitude(residualVector) < options.residualTolerance)
                return finish(LeastSquaresTermination::SmallResidual, true);
            // The drop promised by the linear model: |r|^2 - |r + J s|^2 = -2 g.s - |J s|^2.
            const float predicted = -2 * (g * step) - squaredNormOfProduct(jacobian, step, M);
            // Stops only when the actual and the predicted drop are both tiny. With the default
            // factor and a previous cost of 100, the new cost must be above 99.96547 and the
            // prediction below 0.03453.
            if (trialCost > options.reductionFactor * previousCost &&
                previousCost > options.reductionFactor * previousCost + predicted)
                return finish(LeastSquaresTermination::SmallReduction, true);
            const float actual = previousCost - trialCost;
            const float stepNorm = std::sqrt(stepNorm2);
            // A good prediction lets the radius grow to three step lengths, but never shrinks it:
            // delta 1 with a step of 0.5 becomes 1.5. A poor one halves it, and anything between
            // leaves it alone.
            if (actual > 0.75f * predicted)
                delta = delta > 3 * stepNorm ? delta : 3 * stepNorm;
            else if (actual <= 0.25f * predicted)
                delta = delta / 2;
            recompute = true;
        } else {
            // Halves the step length rather than the radius. With delta = 4 and a full
            // Gauss-Newton step of length 1, a radius of 2 would produce the same rejected step
            // again; 0.5 does not.
            delta = std::sqrt(stepNorm2) / 2;
            recompute = false;
        }
        ++statistics.iterations;
        // The iteration cap also bounds a negative limit, which the unsigned conversion turns into
        // a very large number.
        if (!(statistics.residualEvaluations < uint32_t(options.maxResidualEvaluations) &&
              statistics.iterations < 10000u))
            return finish(LeastSquaresTermination::EvaluationLimit, false);
    }
}

} // namespace orvanta::numerics
