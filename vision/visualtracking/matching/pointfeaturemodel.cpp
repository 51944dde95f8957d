/*
 * Counts one viewpoint bin's features over both sides, taking away a single background type; the
 * other type stays in. A side of 50 with 5 of type 1 and 8 of type 2 gives 45, or 42 with
 * excludeBackground2.
 */
#include "vision/visualtracking/matching/pointfeaturemodel.h"

#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

unsigned getNumFeaturesInBin(const std::vector<SignedBin>& bins, unsigned binIndex, bool excludeBackground2) {
    VISION_ASSERT(binIndex < bins.size());
    const SignedBin& bin = bins[binIndex];
    if (excludeBackground2)
        return (bin.positive.numFeatures - bin.positive.numBackground2Features) +
               (bin.negative.numFeatures - bin.negative.numBackground2Features);
    return (bin.positive.numFeatures - bin.positive.numBackground1Features) +
           (bin.negative.numFeatures - bin.negative.numBackground1Features);
}

} // namespace orvanta::vision::tracking
