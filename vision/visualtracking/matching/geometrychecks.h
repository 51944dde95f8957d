#pragma once

// The geometry checks of each pose family and the factories that build the
// checks a model asks for. A factory answers null when the model's flags (or
// the options) do not ask for its check.

#include <memory>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/posevariant.h"
#include "vision/visualtracking/matching/commonmodeldata.h"
#include "vision/visualtracking/types/geometrycheck.h"
#include "vision/visualtracking/types/camera.h"
#include "vision/visualtracking/types/posedistribution.h"
#include "vision/visualtracking/types/detectionoptions.h"

namespace orvanta::vision::tracking {

using ImageSize = imageprocessing::ImageSize;

template <typename P> using PoseCheckPtr = std::unique_ptr<PoseCheck<P>>;
template <typename P> using BasePointCheckPtr = std::unique_ptr<BasePointGeometryCheck<P>>;
template <typename P> using InlierCheckPtr = std::unique_ptr<InlierGeometryCheck<P>>;

namespace SE3geometryChecks {
using P = numerics::SE3<float>;
InlierCheckPtr<P> makeInlierGeometryCheck(const CommonModelData& model, const Camera* camera);
BasePointCheckPtr<P> makeBasePointGeometryCheck(const CommonModelData& model, const Camera& camera);
PoseCheckPtr<P> makeDetectionPoseCheck(const CommonModelData& model, const PoseCheckOptions& options,
                                       const Camera& camera, ImageSize imageSize);
PoseCheckPtr<P> makeTrackingPoseCheck(const CommonModelData& model);
// Null when no distribution is given. The distribution must outlive the check.
PoseCheckPtr<P> makeConsistentPoseCheck(const PoseDistribution* distribution);
} // namespace SE3geometryChecks

namespace homographyGeometryChecks {
using P = numerics::Homography<float>;
InlierCheckPtr<P> makeInlierGeometryCheck(const CommonModelData& model, const Camera* camera);
BasePointCheckPtr<P> makeBasePointGeometryCheck(const CommonModelData& model, const Camera& camera);
PoseCheckPtr<P> makeDetectionPoseCheck(const CommonModelData& model, const PoseCheckOptions& options,
                                       const Camera& camera, ImageSize imageSize);
PoseCheckPtr<P> makeTrackingPoseCheck();
} // namespace homographyGeometryChecks

namespace poseFLgeometryChecks {
using P = PoseAndFocalLength<float>;
InlierCheckPtr<P> makeInlierGeometryCheck(const CommonModelData& model, const Camera* camera);
BasePointCheckPtr<P> makeBasePointGeometryCheck(const CommonModelData& model, const Camera& camera);
PoseCheckPtr<P> makeDetectionPoseCheck(const CommonModelData& model, const PoseCheckOptions& options,
                                       const Camera& camera, ImageSize imageSize);
} // namespace poseFLgeometryChecks

namespace sim2GeometryChecks {
using P = numerics::Sim2<float>;
InlierCheckPtr<P> makeInlierGeometryCheck(const CommonModelData& model, const Camera* camera);
BasePointCheckPtr<P> makeBasePointGeometryCheck(const CommonModelData& model, const Camera& camera);
PoseCheckPtr<P> makePoseCheck(const CommonModelData& model, const PoseCheckOptions& options, const Camera& camera,
                              ImageSize imageSize);
} // namespace sim2GeometryChecks

namespace affineTransformGeometryChecks {
using P = numerics::AffineHomography<float>;
InlierCheckPtr<P> makeInlierGeometryCheck(const CommonModelData& model, const Camera* camera);
BasePointCheckPtr<P> makeBasePointGeometryCheck(const CommonModelData& model, const Camera& camera);
PoseCheckPtr<P> makeDetectionPoseCheck(const CommonModelData& model, const PoseCheckOptions& options,
                                       const Camera& camera, ImageSize imageSize);
} // namespace affineTransformGeometryChecks

} // namespace orvanta::vision::tracking
