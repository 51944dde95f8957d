/*
 * Pose-type-dependent steps run on a detection: refitting the pose to its inliers, judging whether
 * it is plausible, and resampling the detected region into an upright image. The first two
 * dispatch on the type held by the PoseVariant through a boost visitor, with one overload per pose
 * family. Rectification instead takes a projector, so one warping path serves every family, and
 * only the GPU branch looks inside the variant. Model points travel from double model space
 * through the projector to normalised coordinates, then through the camera to whole pixels.
 */
#include "vision/visualtracking/matching/posevisitors.h"

#include <cmath>

#include "vision/imageprocess/warp.h"
#include "vision/visualtracking/building/gpubackgroundsubtract.h"
#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/types/visualtrackertypes.h"
#include "vision/visualtracking/geometry/leastsquaressim2.h"
#include "vision/visualtracking/geometry/refittoinliers.h"
#include "vision/visualtracking/matching/geometrychecks.h"
#include "vision/visualtracking/matching/worldpointprojector.h"

namespace orvanta::vision::tracking {

using numerics::Vector;

namespace {

// Pairs are model point first, image point second, and the model's third coordinate is dropped, so
// the fits built on them treat the model as planar. The loop ends at the shorter of the two
// inputs: with 10 matches and a mask of 8, the last two matches count as outliers. An empty result
// is possible, and callers have to cope with it.
PlanarCorrespondences inlierCorrespondences(ContiguousRange<const PointFeatureMatch> matches,
                                            const std::vector<bool>& mask) {
    PlanarCorrespondences out;
    for (size_t i = 0; i < matches.size() && i < mask.size(); ++i)
        if (mask[i])
            out.emplace_back(Vector<2>(matches[i].modelPoint[0], matches[i].modelPoint[1]),
                             Vector<2>(matches[i].imagePoint[0], matches[i].imagePoint[1]));
    return out;
}

// The overloads take the pose by non-const reference and overwrite it inside the variant, so the
// held type never changes. Only the homography overload passes on the outcome of its refit; the
// others answer true and thus keep the candidate.
struct RefitVisitor : boost::static_visitor<bool> {
    const RefitState& state;
    explicit RefitVisitor(const RefitState& s) : state(s) {}
    bool operator()(numerics::SE3<float>& pose) const {
        refitSE3ToInliers(state, pose);
        return true;
    }
    bool operator()(numerics::Homography<float>& pose) const { return refitHomographyToInliers(state, pose); }
    // A fundamental matrix is kept as estimated, without a refit.
    bool operator()(FundamentalMatrix<float>&) const { return true; }
    bool operator()(PoseAndFocalLength<float>& pose) const {
        refitPoseAndFocalLengthToInliers(state, pose);
        return true;
    }
    bool operator()(numerics::Sim2<float>& pose) const {
        const PlanarCorrespondences correspondences = inlierCorrespondences(state.matches, state.inlierFlags);
        // A similarity needs two correspondences; with fewer the pose stays.
        if (correspondences.size() >= 2)
            getBestFitSim2D(correspondences, pose);
        return true;
    }
    // Unlike the similarity case there is no minimum count here: the old pose is replaced even
    // when the mask selects nothing.
    bool operator()(numerics::AffineHomography<float>& pose) const {
        pose = getBestFitAffineHomography(inlierCorrespondences(state.matches, state.inlierFlags));
        return true;
    }
};

// Each overload builds the check of its own pose family from the same options, model, camera and
// image size, then lets run() decide. The members are references, so the visitor must not outlive
// the call that created it.
struct ReasonableVisitor : boost::static_visitor<bool> {
    const PoseCheckOptions& options;
    const CommonModelData& model;
    const Camera& camera;
    imageprocessing::ImageSize size;
    ReasonableVisitor(const PoseCheckOptions& o, const CommonModelData& m, const Camera& c,
                      imageprocessing::ImageSize s)
        : options(o), model(m), camera(c), size(s) {}

    // The factories may return a null check, which counts as a pass, so the null test has to come
    // before the call.
    template <typename Check, typename P> static bool run(const Check& check, const P& pose) {
        return !check || check->check(pose);
    }
    bool operator()(const numerics::SE3<float>& p) const {
        return run(SE3geometryChecks::makeDetectionPoseCheck(model, options, camera, size), p);
    }
    bool operator()(const numerics::Homography<float>& p) const {
        return run(homographyGeometryChecks::makeDetectionPoseCheck(model, options, camera, size), p);
    }
    // No geometric check is made for a fundamental matrix, so it passes whatever the options say.
    bool operator()(const FundamentalMatrix<float>&) const { return true; }
    bool operator()(const PoseAndFocalLength<float>& p) const {
        return run(poseFLgeometryChecks::makeDetectionPoseCheck(model, options, camera, size), p);
    }
    bool operator()(const numerics::Sim2<float>& p) const {
        return run(sim2GeometryChecks::makePoseCheck(model, options, camera, size), p);
    }
    bool operator()(const numerics::AffineHomography<float>& p) const {
        return run(affineTransformGeometryChecks::makeDetectionPoseCheck(model, options, camera, size), p);
    }
};

Vector<3, double> widened(const Point3f& p) { return Vector<3, double>(p[0], p[1], p[2]); }

} // namespace

bool refitPoseToInliers(PoseVariant& pose, ContiguousRange<const PointFeatureMatch> matches,
                        const std::vector<bool>& inlierMask, imageprocessing::ImageSize imageSize,
                        const Camera& camera) {
    const RefitState state{matches, inlierMask, imageSize, camera};
    return boost::apply_visitor(RefitVisitor(state), pose);
}

bool isReasonableDetection(const PoseVariant& pose, const PoseCheckOptions& options, const CommonModelData& model,
                           const Camera& camera, imageprocessing::ImageSize imageSize) {
    return boost::apply_visitor(ReasonableVisitor(options, model, camera, imageSize), pose);
}

imageprocessing::Point<double> projectToPixel(const WorldPointProjector& projector, const Vector<3, double>& point,
                                              const Camera& camera) {
    // The projector works in float, but scaling by the focal length and adding the principal point
    // are done in double before truncation. With fx = 1 and cx = 0, an x of 10.9 gives 10, and
    // -0.9 gives zero rather than -1.
    const auto p = projector.project(
        Vector<3, float>(static_cast<float>(point[0]), static_cast<float>(point[1]), static_cast<float>(point[2])));
    return {std::trunc(double(p[0]) * camera.fx + camera.cx), std::trunc(double(p[1]) * camera.fy + camera.cy)};
}

void warpModelRegion(const WorldPointProjector& projector, const Camera& camera, const Vector<3, double>& a,
                     const Vector<3, double>& b, const Vector<3, double>& c, const imageprocessing::ViewF<0>& source,
                     const imageprocessing::MutableViewF<0>& target) {
    // The fourth corner completes the parallelogram in model space, before projection, so
    // perspective applies to it as to the others. For a = (2, 3), b = (6, 3), c = (2, 7) it is (6,
    // 7). The corners are then listed around the outline as a, b, d, c; swapping the last two
    // would cross the quadrilateral. Target rows run from a towards b, and columns from a towards
    // c.
    const Vector<3, double> d(b[0] + c[0] - a[0], b[1] + c[1] - a[1], b[2] + c[2] - a[2]);
    const std::array<imageprocessing::Point<double>, 4> corners = {
        projectToPixel(projector, a, camera), projectToPixel(projector, b, camera),
        projectToPixel(projector, d, camera), projectToPixel(projector, c, camera)};
    imageprocessing::warpImage(corners, source, target);
}

imageprocessing::SharedImage<0, 0> rectifyDetection(const WorldPointProjector& projector, const Camera& camera,
                                                    const CommonModelData& model, const imageprocessing::ViewF<0>& luma,
                                                    unsigned width, unsigned height) {
    imageprocessing::SharedImage<0, 0> target(imageprocessing::ImageDimensions{width, height, 0, 0}, 8);
    // Bounding box corner 0 lands at the target's first pixel, corner 1 along its first row and
    // corner 3 down its first column; corner 2 is not read, since the warp derives it.
    warpModelRegion(projector, camera, widened(model.boundingBoxCorners[0]), widened(model.boundingBoxCorners[1]),
                    widened(model.boundingBoxCorners[3]), luma, target);
    return target;
}

imageprocessing::SharedImage<0, 0> rectifyDetection(GPUBackgroundSubtract* gpuRectifier, const PoseVariant& pose,
                                                    const WorldPointProjector& projector, const Camera& camera,
                                                    const CommonModelData& model, const Frame& frame, unsigned width,
                                                    unsigned height) {
    // The pointer form of boost::get yields null for another pose type instead of throwing, which
    // sends such poses to the processor path below.
    const auto* se3 = boost::get<numerics::SE3<float>>(&pose);
    if (gpuRectifier && se3) {
        imageprocessing::SharedImage<0, 0> target(imageprocessing::ImageDimensions{width, height, 0, 0}, IMG_YCC | 32);
        const Vector<3, double> corners[3] = {widened(model.boundingBoxCorners[0]),
                                              widened(model.boundingBoxCorners[1]),
                                              widened(model.boundingBoxCorners[3])};
        // On failure the 32-bit target is discarded and a fresh 8-bit one is made below, so
        // callers must read the format from the returned image rather than infer it from having
        // passed a rectifier.
        if (skewGridGPU(*gpuRectifier, frame.lumaView(), frame.chromaBytes, numerics::SE3<double>(*se3), target,
                        corners, camera))
            return target;
        visualTrackingLogger.getStream(LOG_WARNING, 0)
            << "GPU rectification failed; rectifying on the processor" << std::endl;
    }
    return rectifyDetection(projector, camera, model, frame.lumaView(), width, height);
}

} // namespace orvanta::vision::tracking
