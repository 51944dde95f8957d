#pragma once

// The geometry checks of each pose family and the factories that build the
// checks a model asks for. A factory answers null when the model's flags (or
// the options) do not ask for its check.

#include <concepts>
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

// The checks of one pose family. Every family has the three factories used
// by the inlier search; the SE3, homography and Sim2 families add their own.
// Defined for the five families below; the fundamental matrix has no checks.
template <typename P> struct GeometryChecks {
    static InlierCheckPtr<P> makeInlierGeometryCheck(const CommonModelData& model, const Camera* camera);
    // The inlier check of a found pose's refit: as the search's, but a flat
    // model's full check judges each match's scale at its own point of the
    // plane instead of at the model origin; with levelAtEachPoint a rigid
    // pose's check also takes a scale between the foreshortened picture's
    // sizes there (see rigidScaleConsistent in the .cpp).
    static InlierCheckPtr<P> makeRefitInlierCheck(const CommonModelData& model, const Camera& camera,
                                                  bool levelAtEachPoint = false);
    static BasePointCheckPtr<P> makeBasePointGeometryCheck(const CommonModelData& model, const Camera& camera);
    static PoseCheckPtr<P> makeDetectionPoseCheck(const CommonModelData& model, const PoseCheckOptions& options,
                                                  const Camera& camera, ImageSize imageSize);

    static PoseCheckPtr<P>
    makeTrackingPoseCheck(const CommonModelData& model) requires std::same_as<P, numerics::SE3<float>>;
    // Null when no distribution is given. The distribution must outlive the check.
    static PoseCheckPtr<P>
    makeConsistentPoseCheck(const PoseDistribution* distribution) requires std::same_as<P, numerics::SE3<float>>;

    static PoseCheckPtr<P> makeTrackingPoseCheck() requires std::same_as<P, numerics::Homography<float>>;

    // The Sim2 family's name for its detection pose check.
    static PoseCheckPtr<P> makePoseCheck(const CommonModelData& model, const PoseCheckOptions& options,
                                         const Camera& camera,
                                         ImageSize imageSize) requires std::same_as<P, numerics::Sim2<float>> {
        return makeDetectionPoseCheck(model, options, camera, imageSize);
    }

    // The search's inlier and base-point checks as above; with
    // levelAtEachPoint, the scale tests of a flat model's rigid poses also
    // take a feature whose scale fits the level predicted at its own point of
    // the picture (see rigidScaleConsistent in the .cpp).
    static InlierCheckPtr<P> makeInlierGeometryCheck(const CommonModelData& model, const Camera* camera,
                                                     bool levelAtEachPoint);
    static BasePointCheckPtr<P> makeBasePointGeometryCheck(const CommonModelData& model, const Camera& camera,
                                                           bool levelAtEachPoint);
};

template <> struct GeometryChecks<FundamentalMatrix<float>> {
    using P = FundamentalMatrix<float>;
    static InlierCheckPtr<P> makeInlierGeometryCheck(const CommonModelData&, const Camera*) { return nullptr; }
    static InlierCheckPtr<P> makeRefitInlierCheck(const CommonModelData&, const Camera&, bool = false) {
        return nullptr;
    }
    static BasePointCheckPtr<P> makeBasePointGeometryCheck(const CommonModelData&, const Camera&) { return nullptr; }
    static PoseCheckPtr<P> makeDetectionPoseCheck(const CommonModelData&, const PoseCheckOptions&, const Camera&,
                                                  ImageSize) {
        return nullptr;
    }
    static InlierCheckPtr<P> makeInlierGeometryCheck(const CommonModelData&, const Camera*, bool) { return nullptr; }
    static BasePointCheckPtr<P> makeBasePointGeometryCheck(const CommonModelData&, const Camera&, bool) {
        return nullptr;
    }
};

using SE3geometryChecks = GeometryChecks<numerics::SE3<float>>;
using homographyGeometryChecks = GeometryChecks<numerics::Homography<float>>;
using poseFLgeometryChecks = GeometryChecks<PoseAndFocalLength<float>>;
using sim2GeometryChecks = GeometryChecks<numerics::Sim2<float>>;
using affineTransformGeometryChecks = GeometryChecks<numerics::AffineHomography<float>>;

} // namespace orvanta::vision::tracking
