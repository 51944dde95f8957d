#pragma once

// Fitting a rigid pose together with a focal length to 3-D to 2-D
// correspondences. The minimiser searches the rotation vector and the depth;
// the focal length and the lateral translation are solved in closed form at
// every evaluation. Focal lengths are factors of the focal length used to
// normalise the image points.

#include <vector>

#include "vision/numerics/leastsquaresminimiser.h"
#include "vision/numerics/poseandfocallength.h"
#include "vision/numerics/vector.h"

namespace orvanta::vision::tracking {

// Residuals f (c.x + tx) / (c.z + tz) - u and f (c.y + ty) / (c.z + tz) - v of
// N points, c = R X; parameters (w0, w1, w2, tz) with R = exp(w).
class PoseAndFocalLengthObjective {
public:
    PoseAndFocalLengthObjective(const numerics::Vector<3>* modelPoints, const float* observations, float* inverseDepths,
                                int numPoints, float minFocalLength, float maxFocalLength)
        : m_modelPoints(modelPoints), m_observations(observations), m_inverseDepths(inverseDepths),
          m_numPoints(numPoints), m_minFocalLength(minFocalLength), m_maxFocalLength(maxFocalLength) {}

    // Writes the residuals (2N) and the inverse depths.
    template <typename Residuals> void operator()(const numerics::Vector<4>& x, Residuals& r);

    // The pose of the parameters; r (2N floats) is scratch.
    template <typename Residuals>
    PoseAndFocalLength<float> poseFromParameters(const numerics::Vector<4>& x, Residuals& r);

    static numerics::Vector<4> parametersFromPose(const PoseAndFocalLength<float>& pose);

private:
    PoseAndFocalLength<float> poseFromParameters(const numerics::Vector<4>& x, float* r);

    const numerics::Vector<3>* m_modelPoints;
    const float* m_observations; // x0, y0, x1, y1, ...
    float* m_inverseDepths;
    int m_numPoints;
    float m_minFocalLength;
    float m_maxFocalLength;
};

// Negates a NaN (or negative) focal length together with the first two
// rotation rows and the lateral translation; true when it changed the pose.
bool normaliseFocalLengthSign(PoseAndFocalLength<float>& pose);

// Four correspondences: image points packed as 8 floats, scratch of 4 floats.
bool refinePoseAndFocalLength(PoseAndFocalLength<float>& pose, const numerics::Vector<3> modelPoints[4],
                              const float observations[8], float scratch[4]);

// N correspondences: the image points combined into one vector of 2N floats.
bool fitPoseAndFocalLength(PoseAndFocalLength<float>& pose, const std::vector<numerics::Vector<3>>& modelPoints,
                           const numerics::Vector<numerics::Dynamic>& combined);

// combined[2i], combined[2i + 1] = point i; the size of combined must be 2N.
void copyListOf2DVectorsIntoSingleCombinedVector(const std::vector<numerics::Vector<2>>& points,
                                                 numerics::Vector<numerics::Dynamic>& combinedRaysVector);

} // namespace orvanta::vision::tracking
