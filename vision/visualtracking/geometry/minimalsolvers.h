#pragma once

// Minimal-sample solvers of the planar and focal pose types: affine from three
// correspondences, similarity from two, homography from four, and a rigid pose
// with its focal length from four 3-D to 2-D correspondences. Planar solvers
// map source (model-plane) points onto target (image) points. Degenerate
// samples give non-finite hypotheses or a failure result, never an error.

#include "vision/numerics/homography.h"
#include "vision/numerics/matrix.h"
#include "vision/numerics/poseandfocallength.h"
#include "vision/numerics/se3.h"
#include "vision/numerics/sim2.h"
#include "vision/numerics/vector.h"

namespace orvanta::vision::tracking {

void computeAffineFrom3Points(numerics::AffineHomography<float>& out, const numerics::Vector<2> source[3],
                              const numerics::Vector<2> target[3]);

// Writes the similarity only on success: false when the source or target
// points coincide or the scale is not a finite positive float.
bool computeSim2From2Points(numerics::Sim2<float>& out, const numerics::Vector<2>& a0, const numerics::Vector<2>& b0,
                            const numerics::Vector<2>& a1, const numerics::Vector<2>& b1);

// h22 fixed to 1; the eight other entries from an 8x8 system.
void computeHomographyFrom4Points(numerics::Homography<float>& out, const numerics::Vector<2> source[4],
                                  const numerics::Vector<2> target[4]);

// Image points in normalised coordinates; the focal length is a factor in
// [0.5, 2]. Returns 1 with a refined hypothesis, else 0 (coincident points
// leave the output untouched).
int computePoseAndFocalLengthFrom4Points(PoseAndFocalLength<float>& out, const numerics::Vector<3> modelPoints[4],
                                         const numerics::Vector<2> imagePoints[4]);

// The rotation [[c, -s], [s, c]] turning unit vector a onto unit vector b.
numerics::Matrix<2, 2> rotationFromUnitVectors(const numerics::Vector<2>& a, const numerics::Vector<2>& b);

// The focal-length search of the pose-and-focal-length solver.
struct FocalLengthSearchContext {
    numerics::SE3<double> pose;
    double focalLength = 1.25;
    double bestCost = 1.7976931348623157e308;
    double modelPoints[4][3];
    double imagePoints[4][2];
};

struct FocalLengthSearchSettings {
    FocalLengthSearchContext context;
    double step;      // no narrowing below this distance
    double tolerance; // no evaluation below this distance
};

// P3P on the first three points at focal length f, scored by the squared
// image error of the fourth; updates the context's best.
double focalLengthSearchCost(FocalLengthSearchContext& context, double f);
void minimiseOverFocalLength(FocalLengthSearchSettings& settings, double lo, double hi);
bool solvePoseAndFocalLengthBySearch(PoseAndFocalLength<float>& out, const numerics::Vector<3> modelPoints[4],
                                     const float imagePoints[8], float minFocalLength, float maxFocalLength);

} // namespace orvanta::vision::tracking
