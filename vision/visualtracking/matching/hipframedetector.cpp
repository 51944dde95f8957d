#include "vision/visualtracking/matching/hipframedetector.h"

#include "vision/visualtracking/matching/detectionthresholds.h"

namespace orvanta::vision::tracking {

class HIPFrameDetector::Provider : public PointFeatureProvider<HIPFeatureWithIndex> {
public:
    Provider(const std::vector<std::vector<HIPImageFeature>>& features, unsigned levelOffset, ScaleOption option)
        : m_features(features), m_levelOffset(levelOffset), m_option(option) {}
    unsigned numImages() const override { return 1; }
    unsigned numLevels() const override { return static_cast<unsigned>(m_features.size()); }
    unsigned levelOffset(unsigned) const override { return m_levelOffset; }
    ScaleOption scaleOption(unsigned) const override { return m_option; }
    ContiguousRange<const HIPImageFeature> features(unsigned, unsigned level) const override {
        const auto& f = m_features[level];
        return f.empty() ? ContiguousRange<const HIPImageFeature>()
                         : ContiguousRange<const HIPImageFeature>(f.data(), f.data() + f.size());
    }

private:
    const std::vector<std::vector<HIPImageFeature>>& m_features;
    unsigned m_levelOffset;
    ScaleOption m_option;
};

namespace {

class AllModels : public ModelPredicate {
public:
    bool operator()(const std::shared_ptr<ModelMetaData>&) const override { return true; }
};

class Collector : public DetectionResultsCallback {
public:
    std::vector<DetectionResult> results;
    bool detectionFound(const DetectionResult& result, const PointFeatureMatch*, const PointFeatureMatch*) override {
        results.push_back(result);
        return true;
    }
};

// Runs the detection core on the second-stage matches of the rebuilt model.
class SecondStage : public MatchesCallback {
public:
    SecondStage(ModelDetectionCore& core, const std::shared_ptr<VisualTrackingModel>& model,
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

} // namespace

class HIPFrameDetector::Processor : public DatabaseMatchesCallback<HIPFeatureWithIndex> {
public:
    Processor(ModelDetectionCore& core, const FrameInfo& frame, unsigned levelOffset, const DetectionOptions& options,
              const Provider& provider, ImagePyramid& pyramid, DetectionResultsCallback& results)
        : m_core(core), m_frame(frame), m_levelOffset(levelOffset), m_options(options), m_provider(provider),
          m_pyramid(pyramid), m_results(results) {}

    int operator()(ContiguousRange<const PointFeatureMatch> matches, unsigned,
                   PointFeatureModelAccessor<HIPFeatureWithIndex>& accessor, unsigned levels) override {
        const DetectionModelView view{&accessor.commonModelData(), &accessor.bins(), accessor.featureType()};
        if (!m_core.passesFirstStage(m_frame, view, matches, m_options, m_levelOffset, levels))
            return 0;
        const auto rebuilt = accessor.rebuildMatcher();
        if (!rebuilt.nextMatcher)
            return 0;
        const auto* world = static_cast<const WorldModelHIP*>(rebuilt.model.get());
        const std::shared_ptr<VisualTrackingModel> model = std::const_pointer_cast<VisualTrackingModel>(rebuilt.model);
        SecondStage second(m_core, model, detectionViewOf(world->modelData()), m_frame, m_levelOffset, m_results,
                           m_options, m_pyramid);
        rebuilt.nextMatcher->match(m_provider, second, levels);
        return second.stop ? 1 : 0;
    }

private:
    ModelDetectionCore& m_core;
    const FrameInfo& m_frame;
    unsigned m_levelOffset;
    const DetectionOptions& m_options;
    const Provider& m_provider;
    ImagePyramid& m_pyramid;
    DetectionResultsCallback& m_results;
};

HIPFrameDetector::HIPFrameDetector(HIPDatabase& database, unsigned levels, const DetectionOptions& options,
                                   Scheduler* scheduler)
    : m_database(database), m_options(options), m_levels(levels), m_matcher(levels), m_core(scheduler),
      m_fast(options.fastThreshold, options.targetCornerCount) {
    m_matcher.setDatabase(database);
}

std::vector<DetectionResult> HIPFrameDetector::detect(const Frame& frame, const Camera& camera) {
    unsigned firstLevel =
        static_cast<unsigned>(firstPyramidLevelFor(frame.width, frame.height, m_options.firstPyramidLevel));
    // Levels too wide for HIP sampling are skipped: detection starts further down.
    while ((frame.width >> firstLevel) > unsigned(kHIPMaxRowStride))
        ++firstLevel;
    const imageprocessing::ViewF<8> luma(imageprocessing::ImageDimensions{frame.width, frame.height, 0, 0},
                                         static_cast<int32_t>(frame.stride), frame.monoBytes);
    m_pyramid.setImage(luma, firstLevel);
    m_features.resize(m_levels);
    for (unsigned l = 0; l < m_levels; ++l) {
        m_features[l].clear();
        extractFeaturesFromImage(m_features[l], m_pyramid.getLevel(l), camera, m_fast, m_extractor,
                                 1u << (firstLevel + l));
    }
    Collector collector;
    if (m_database.numModels() == 0)
        return collector.results;
    ScaleOffset offset;
    makeScaleOffset(offset, {frame.width, frame.height}, m_options.scaleMode);
    const Provider provider(m_features, firstLevel, ScaleOption{offset.scaleOffset, uint32_t(offset.scaleMode)});
    const FrameInfo info{frame, camera};
    Processor processor(m_core, info, firstLevel, m_options, provider, m_pyramid, collector);
    m_matcher.match(provider, processor, AllModels(), m_options.minLevels);
    return collector.results;
}

} // namespace orvanta::vision::tracking
