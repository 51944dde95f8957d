#pragma once

// A model point with the image point observed for it, in normalised camera
// coordinates ((u - cx) / fx, (v - cy) / fy).

#include "vision/numerics/vector.h"

namespace orvanta::vision::tracking {

struct WorldImageCorrespondence {
    numerics::Vector<3> worldPoint;
    numerics::Vector<2> imagePoint;
};

} // namespace orvanta::vision::tracking
