#include "vision/visualtracking/matching/inliersearch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "vision/visualtracking/matching/geometrychecks.h"
#include "vision/visualtracking/matching/inliercalculatorbasic.h"
#include "vision/visualtracking/matching/inliercalculatorse3.h"
#include "vision/visualtracking/matching/selectmatches.h"

namespace orvanta::vision::tracking {

using numerics::AffineHomography;
using numerics::Homography;
using numerics::SE3;
using numerics::Sim2;

RansacWorkspace::RansacWorkspace()
    : se3Calculator(std::make_unique<InlierCalculatorSE3_simd<PointFeatureMatch>>()),
      homographyCalculator(std::make_unique<InlierCalculatorBasic<Homography<float>>>()),
      fundamentalCalculator(std::make_unique<InlierCalculatorBasic<FundamentalMatrix<float>>>()),
      poseAndFocalLengthCalculator(std::make_unique<InlierCalculatorBasic<PoseAndFocalLength<float>>>()),
      sim2Calculator(std::make_unique<InlierCalculatorBasic<Sim2<float>>>()),
      affineCalculator(std::make_unique<InlierCalculatorBasic<AffineHomography<float>>>()) {}

template <> InlierCalculator<SE3<float>, PointFeatureMatch>& RansacWorkspace::calculator<SE3<float>>() {
    return se3Calculator;
}
template <> InlierCalculator<Homography<float>, PointFeatureMatch>& RansacWorkspace::calculator<Homography<float>>() {
    return homographyCalculator;
}
template <>
InlierCalculator<FundamentalMatrix<float>, PointFeatureMatch>& RansacWorkspace::calculator<FundamentalMatrix<float>>() {
    return fundamentalCalculator;
}
template <>
InlierCalculator<PoseAndFocalLength<float>, PointFeatureMatch>&
RansacWorkspace::calculator<PoseAndFocalLength<float>>() {
    return poseAndFocalLengthCalculator;
}
template <> InlierCalculator<Sim2<float>, PointFeatureMatch>& RansacWorkspace::calculator<Sim2<float>>() {
    return sim2Calculator;
}
template <>
InlierCalculator<AffineHomography<float>, PointFeatureMatch>& RansacWorkspace::calculator<AffineHomography<float>>() {
    return affineCalculator;
}

namespace {

// A base that the best pose so far explains is searched only where the pose
// leaves more than this share (numerator, denominator) of its working set
// unexplained.
constexpr std::pair<size_t, size_t> kUnexplainedShareToSearch{1, 20};
// Once the best pose explains this many matches, the search ends after
// kSettledBases bases in a row that found none better. A picture found in
// plain view was otherwise searched again from most of its primary matches
// (64 to 200 of them in the benchmark's found frames), since each base's
// consistent partners hold a few of the frame's outliers. A steep view, whose
// best pose can come late, rests on fewer inliers: stopping after 20 or 40
// bases without that bound lost one view of the 313 steep ones.
constexpr unsigned kSettledInliers = 100;
constexpr unsigned kSettledBases = 20;

} // namespace

template <typename P>
unsigned long findInliersUnconstrained(const CommonModelData& model, const Camera& camera,
                                       imageprocessing::ImageSize imageSize, MatchRange matches,
                                       PrimaryMatchState& primary, RansacWorkspace& workspace,
                                       std::vector<bool>& inlierMask, P& pose, const DetectionOptions& options,
                                       bool reusePrimaryMatches, int minConsistentCount) {
    using F = GeometryChecks<P>;
    const size_t n = matches.size();
    if (n < kMinimalSampleSize<P>)
        return 0;
    if (!reusePrimaryMatches) {
        const unsigned divisor = static_cast<unsigned>(std::max(options.primaryMatchDivisor, 1));
        const unsigned maxPrimary = std::max(static_cast<unsigned>(n) / divisor, 50u);
        selectPrimaryMatches(matches, primary.primaryMatches, maxPrimary, 2 * maxPrimary);
        const uint32_t m = static_cast<uint32_t>(primary.primaryMatches.size());
        if (model.flags & kModelFlagPairwiseConsistency) {
            computeConsistentPairs(primary.primaryMatches, primary.consistency, minConsistentCount, model,
                                   workspace.consistentPairs, options, primary.consistentCounts,
                                   static_cast<float>(model.modelScale / camera.fx));
        } else {
            primary.consistency.reset(m, m, true);
            for (uint32_t i = 0; i < m; ++i)
                primary.consistency.set(i, i, false);
            primary.consistentCounts.assign(m, m > 0 ? m - 1 : 0);
        }
    }
    inlierMask.assign(n, false);
    // Every search starts from a primary match with consistent partners; with
    // none (a chance candidate, most often) there is nothing to prepare for.
    if (std::none_of(primary.consistentCounts.begin(), primary.consistentCounts.end(),
                     [](auto count) { return count != 0; }))
        return 0;
    InlierCalculator<P, PointFeatureMatch>& calculator = workspace.template calculator<P>();
    calculator.matches(matches);
    workspace.rng.reset();
    const float threshold = calculator.threshold(camera);

    // The checks depend only on the model, camera and options, and take each
    // hypothesis afresh: one set serves every base.
    const auto poseCheck = F::makeDetectionPoseCheck(model, options.poseCheckOptions, camera, imageSize);
    const auto inlierCheck = F::makeInlierGeometryCheck(model, &camera, options.levelAtEachPoint);
    if (inlierCheck)
        inlierCheck->prepare(matches);
    const auto baseCheck = F::makeBasePointGeometryCheck(model, camera, options.levelAtEachPoint);
    unsigned best = 0;
    const auto& primaryMatches = primary.primaryMatches;
    // Every base searches the same matches, unchanged meanwhile.
    const PinnedRansacObservations pinned(matches);
    // A base that the best pose so far explains, with nearly all of its
    // consistent partners, draws its samples from among that pose's inliers,
    // and its hypotheses come out as that pose again: a picture in view,
    // whose primary matches are mostly its inliers, would otherwise be
    // searched once from each of them. A base with a few partners the pose
    // leaves unexplained is searched: on a steep view those partners can
    // give a pose that explains more. Each improvement marks the primary
    // matches that one of the new pose's inliers explains, by image and
    // model position; a position with a NaN coordinate, which has no place
    // in the inliers' sorted order, explains nothing.
    std::vector<std::array<float, 4>>& explained = workspace.explained;
    std::vector<unsigned short>& explainedPrimaries = workspace.explainedPrimaries;
    explained.clear();
    const auto positionsOf = [](const PointFeatureMatch& m) {
        return std::array<float, 4>{m.imagePoint[0], m.imagePoint[1], m.modelPoint[0], m.modelPoint[1]};
    };
    const auto ordered = [](const std::array<float, 4>& p) {
        return std::none_of(p.begin(), p.end(), [](float c) { return std::isnan(c); });
    };
    constexpr uint32_t kBits = ConsistencyMatrix::kBitsPerWord;
    const size_t markable = std::min<size_t>(primaryMatches.size(), primary.consistency.columns());
    unsigned basesSinceBest = 0;
    for (size_t i = 0; i < primaryMatches.size(); ++i) {
        if (primary.consistentCounts[i] == 0)
            continue;
        if (best >= kSettledInliers && basesSinceBest >= kSettledBases)
            break;
        if (!explained.empty() && i < markable && (explainedPrimaries[i / kBits] >> (i % kBits)) & 1u) {
            // The base and its partners; the base itself is explained.
            const PartnerCount partners =
                countPartners(primary.consistency, static_cast<unsigned>(i),
                              static_cast<uint32_t>(primaryMatches.size()), explainedPrimaries);
            if (size_t(partners.unmarked) * kUnexplainedShareToSearch.second <=
                size_t(partners.partners + 1) * kUnexplainedShareToSearch.first)
                continue;
        }
        workspace.workingSet.clear();
        workspace.workingSet.push_back(primaryMatches[i]);
        appendConsistentMatches(primaryMatches, workspace.workingSet, static_cast<unsigned>(i), primary.consistency);
        const MatchRange working(workspace.workingSet.data(),
                                 workspace.workingSet.data() + workspace.workingSet.size());
        const unsigned r = basedNPointRansac<P>(0, working, matches, calculator, workspace.rng, threshold, 2, best,
                                                pose, inlierMask, workspace.scratchIndices, poseCheck.get(), nullptr,
                                                inlierCheck.get(), baseCheck.get(), 0.0f);
        ++basesSinceBest;
        if (r > best) {
            basesSinceBest = 0;
            explained.clear();
            for (size_t k = 0; k < n; ++k) {
                const std::array<float, 4> p = positionsOf(matches[k]);
                if (inlierMask[k] && ordered(p))
                    explained.push_back(p);
            }
            std::sort(explained.begin(), explained.end());
            explainedPrimaries.assign(primary.consistency.wordsPerRow(), 0);
            for (size_t j = 0; j < markable; ++j) {
                const std::array<float, 4> p = positionsOf(primaryMatches[j]);
                if (ordered(p) && std::binary_search(explained.begin(), explained.end(), p))
                    explainedPrimaries[j / kBits] |= static_cast<unsigned short>(1u << (j % kBits));
            }
            best = r;
        }
    }
    return best;
}

template <typename P>
unsigned long collectInliers(const CommonModelData& model, const Camera& camera, MatchRange matches,
                             RansacWorkspace& workspace, const P& pose, float boundFactor,
                             std::vector<bool>& inlierMask, bool levelAtEachPoint) {
    InlierCalculator<P, PointFeatureMatch>& calculator = workspace.template calculator<P>();
    calculator.matches(matches);
    std::vector<unsigned long>& within = workspace.scratchIndices;
    calculator.findInliers(pose, calculator.threshold(camera) * boundFactor, within);
    inlierMask.assign(matches.size(), false);
    const auto inlierCheck = GeometryChecks<P>::makeRefitInlierCheck(model, camera, levelAtEachPoint);
    if (!inlierCheck) {
        for (unsigned long i : within)
            inlierMask[i] = true;
        return within.size();
    }
    std::vector<unsigned long> kept;
    inlierCheck->prepare(matches);
    inlierCheck->setPose(pose);
    inlierCheck->keepPassing(pose, matches, within, kept);
    for (unsigned long i : kept)
        inlierMask[i] = true;
    return kept.size();
}

template unsigned long collectInliers<SE3<float>>(const CommonModelData&, const Camera&, MatchRange, RansacWorkspace&,
                                                  const SE3<float>&, float, std::vector<bool>&, bool);
template unsigned long collectInliers<Homography<float>>(const CommonModelData&, const Camera&, MatchRange,
                                                         RansacWorkspace&, const Homography<float>&, float,
                                                         std::vector<bool>&, bool);
template unsigned long collectInliers<FundamentalMatrix<float>>(const CommonModelData&, const Camera&, MatchRange,
                                                                RansacWorkspace&, const FundamentalMatrix<float>&,
                                                                float, std::vector<bool>&, bool);
template unsigned long collectInliers<PoseAndFocalLength<float>>(const CommonModelData&, const Camera&, MatchRange,
                                                                 RansacWorkspace&, const PoseAndFocalLength<float>&,
                                                                 float, std::vector<bool>&, bool);
template unsigned long collectInliers<Sim2<float>>(const CommonModelData&, const Camera&, MatchRange, RansacWorkspace&,
                                                   const Sim2<float>&, float, std::vector<bool>&, bool);
template unsigned long collectInliers<AffineHomography<float>>(const CommonModelData&, const Camera&, MatchRange,
                                                               RansacWorkspace&, const AffineHomography<float>&, float,
                                                               std::vector<bool>&, bool);

template unsigned long findInliersUnconstrained<SE3<float>>(const CommonModelData&, const Camera&, ImageSize,
                                                            MatchRange, PrimaryMatchState&, RansacWorkspace&,
                                                            std::vector<bool>&, SE3<float>&, const DetectionOptions&,
                                                            bool, int);
template unsigned long findInliersUnconstrained<Homography<float>>(const CommonModelData&, const Camera&, ImageSize,
                                                                   MatchRange, PrimaryMatchState&, RansacWorkspace&,
                                                                   std::vector<bool>&, Homography<float>&,
                                                                   const DetectionOptions&, bool, int);
template unsigned long findInliersUnconstrained<FundamentalMatrix<float>>(const CommonModelData&, const Camera&,
                                                                          ImageSize, MatchRange, PrimaryMatchState&,
                                                                          RansacWorkspace&, std::vector<bool>&,
                                                                          FundamentalMatrix<float>&,
                                                                          const DetectionOptions&, bool, int);
template unsigned long findInliersUnconstrained<PoseAndFocalLength<float>>(const CommonModelData&, const Camera&,
                                                                           ImageSize, MatchRange, PrimaryMatchState&,
                                                                           RansacWorkspace&, std::vector<bool>&,
                                                                           PoseAndFocalLength<float>&,
                                                                           const DetectionOptions&, bool, int);
template unsigned long findInliersUnconstrained<Sim2<float>>(const CommonModelData&, const Camera&, ImageSize,
                                                             MatchRange, PrimaryMatchState&, RansacWorkspace&,
                                                             std::vector<bool>&, Sim2<float>&, const DetectionOptions&,
                                                             bool, int);
template unsigned long findInliersUnconstrained<AffineHomography<float>>(const CommonModelData&, const Camera&,
                                                                         ImageSize, MatchRange, PrimaryMatchState&,
                                                                         RansacWorkspace&, std::vector<bool>&,
                                                                         AffineHomography<float>&,
                                                                         const DetectionOptions&, bool, int);

} // namespace orvanta::vision::tracking
