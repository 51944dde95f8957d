#pragma once

// The glue a frame-batching detector provides around the matchers, for one
// grey frame at a time: the frame's features per pyramid level as a
// provider, the detection core run on each candidate (first-stage check,
// second-stage match against the single model, full detection) and the
// collection of verified detections. Shared by the HIP and histogram
// detectors.

#include <functional>
#include <memory>
#include <vector>

#include "vision/visualtracking/features/imagepyramid.h"
#include "vision/visualtracking/matching/modeldetectioncore.h"
#include "vision/visualtracking/matching/pointfeatures.h"

namespace orvanta::vision::tracking {

template <class Feature> class LevelFeatureProvider : public PointFeatureProvider<Feature> {
public:
    LevelFeatureProvider(const std::vector<std::vector<PointFeature<Feature>>>& features, unsigned levelOffset,
                         ScaleOption option)
        : m_features(features), m_levelOffset(levelOffset), m_option(option) {}
    unsigned numImages() const override { return 1; }
    unsigned numLevels() const override { return static_cast<unsigned>(m_features.size()); }
    unsigned levelOffset(unsigned) const override { return m_levelOffset; }
    ScaleOption scaleOption(unsigned) const override { return m_option; }
    ContiguousRange<const PointFeature<Feature>> features(unsigned, unsigned level) const override {
        return ContiguousRange<const PointFeature<Feature>>(m_features[level]);
    }

private:
    const std::vector<std::vector<PointFeature<Feature>>>& m_features;
    unsigned m_levelOffset;
    ScaleOption m_option;
};

class AllModels : public ModelPredicate {
public:
    bool operator()(const std::shared_ptr<ModelMetaData>&) const override { return true; }
};

class DetectionCollector : public DetectionResultsCallback {
public:
    bool detectionFound(const DetectionResult& result, const PointFeatureMatch*, const PointFeatureMatch*) override {
        results.push_back(result);
        return true;
    }
    std::vector<DetectionResult> results;
};

// Runs the detection core on the second-stage matches of one model.
class SecondStageDetection : public MatchesCallback {
public:
    SecondStageDetection(ModelDetectionCore& core, const std::shared_ptr<VisualTrackingModel>& model,
                         const DetectionModelView& view, const FrameInfo& frame, unsigned levelOffset,
                         DetectionResultsCallback& results, const DetectionOptions& options, ImagePyramid& pyramid)
        : m_core(core), m_model(model), m_view(view), m_frame(frame), m_levelOffset(levelOffset), m_results(results),
          m_options(options), m_pyramid(pyramid) {}
    void operator()(ContiguousRange<const PointFeatureMatch> matches, unsigned image, unsigned levels) override {
        stop = m_core.detectFromMatches(matches, m_model, m_view, m_frame, m_levelOffset, m_results, m_options, levels,
                                        static_cast<int32_t>(image), &m_pyramid);
    }
    bool stop = false;

private:
    ModelDetectionCore& m_core;
    std::shared_ptr<VisualTrackingModel> m_model;
    DetectionModelView m_view;
    const FrameInfo& m_frame;
    unsigned m_levelOffset;
    DetectionResultsCallback& m_results;
    const DetectionOptions& m_options;
    ImagePyramid& m_pyramid;
};

// The database matcher's callback: first-stage check, then the whole frame
// against the candidate alone. viewOf gives the detection core's view of a
// rebuilt model.
template <class Feature> class DatabaseMatchesProcessor : public DatabaseMatchesCallback<Feature> {
public:
    using ViewOf = std::function<DetectionModelView(const VisualTrackingModel&)>;

    DatabaseMatchesProcessor(ModelDetectionCore& core, const FrameInfo& frame, unsigned levelOffset,
                             const DetectionOptions& options, const PointFeatureProvider<Feature>& provider,
                             ImagePyramid& pyramid, DetectionResultsCallback& results, ViewOf viewOf)
        : m_core(core), m_frame(frame), m_levelOffset(levelOffset), m_options(options), m_provider(provider),
          m_pyramid(pyramid), m_results(results), m_viewOf(std::move(viewOf)) {}

    int operator()(ContiguousRange<const PointFeatureMatch> matches, unsigned,
                   PointFeatureModelAccessor<Feature>& accessor, unsigned levels) override {
        const DetectionModelView view{&accessor.commonModelData(), &accessor.bins(), accessor.featureType()};
        if (!m_core.passesFirstStage(m_frame, view, matches, m_options, m_levelOffset, levels))
            return 0;
        const auto rebuilt = accessor.rebuildMatcher();
        if (!rebuilt.nextMatcher)
            return 0;
        const std::shared_ptr<VisualTrackingModel> model = std::const_pointer_cast<VisualTrackingModel>(rebuilt.model);
        SecondStageDetection second(m_core, model, m_viewOf(*rebuilt.model), m_frame, m_levelOffset, m_results,
                                    m_options, m_pyramid);
        rebuilt.nextMatcher->match(m_provider, second, levels);
        return second.stop ? 1 : 0;
    }

private:
    ModelDetectionCore& m_core;
    const FrameInfo& m_frame;
    unsigned m_levelOffset;
    const DetectionOptions& m_options;
    const PointFeatureProvider<Feature>& m_provider;
    ImagePyramid& m_pyramid;
    DetectionResultsCallback& m_results;
    ViewOf m_viewOf;
};

// Builds the frame's pyramid from the first level the options give (and
// further down while a level is wider than maxRowStride) and extracts each
// level's features. Returns the first level.
template <class Feature>
unsigned extractFrameFeatures(const Frame& frame, const Camera& camera, const DetectionOptions& options,
                              ImagePyramid& pyramid, const PointFeatureDetector& detector,
                              const PointFeatureExtractor<Feature>& extractor, unsigned levels, unsigned maxRowStride,
                              std::vector<std::vector<PointFeature<Feature>>>& features) {
    unsigned firstLevel =
        static_cast<unsigned>(firstPyramidLevelFor(frame.width, frame.height, options.firstPyramidLevel));
    while ((frame.width >> firstLevel) > maxRowStride)
        ++firstLevel;
    const imageprocessing::ViewF<8> luma(imageprocessing::ImageDimensions{frame.width, frame.height, 0, 0},
                                         static_cast<int32_t>(frame.stride), frame.monoBytes);
    pyramid.setImage(luma, firstLevel);
    features.resize(levels);
    for (unsigned l = 0; l < levels; ++l) {
        features[l].clear();
        extractFeaturesFromImage(features[l], pyramid.getLevel(l), camera, detector, extractor, 1u << (firstLevel + l));
    }
    return firstLevel;
}

} // namespace orvanta::vision::tracking
