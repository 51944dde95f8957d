#pragma once

// The pose of a detection or a tracked model: exactly one of the six pose
// types, held by value. which() numbers them as the models number their
// detection geometries:
//
//   0 SE3<float>  1 Homography<float>  2 FundamentalMatrix<float>
//   3 PoseAndFocalLength<float>  4 Sim2<float>  5 AffineHomography<float>
//
// boost::get of another alternative throws boost::bad_get; visitors go through
// boost::apply_visitor.

#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/get.hpp>
#include <boost/variant/variant.hpp>

#include "vision/numerics/fundamentalmatrix.h"
#include "vision/numerics/homography.h"
#include "vision/numerics/poseandfocallength.h"
#include "vision/numerics/se3.h"
#include "vision/numerics/sim2.h"

namespace orvanta::vision::tracking {

using PoseVariant = boost::variant<numerics::SE3<float>, numerics::Homography<float>, FundamentalMatrix<float>,
                                   PoseAndFocalLength<float>, numerics::Sim2<float>, numerics::AffineHomography<float>>;

enum PoseVariantIndex {
    kPoseSE3 = 0,
    kPoseHomography = 1,
    kPoseFundamentalMatrix = 2,
    kPosePoseAndFocalLength = 3,
    kPoseSim2 = 4,
    kPoseAffineHomography = 5,
};

} // namespace orvanta::vision::tracking
