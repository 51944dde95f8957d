#pragma once

// A frame-batching detector searches the frames of a provider for the models
// of one store of the model database: features of a batch of frames, a
// matcher against the store, and the detection core on every promising
// image-model pair.

#include <memory>

#include "vision/visualtracking/features/fast9.h"
#include "vision/visualtracking/flanndatabase/flanndatabasematcher.h"
#include "vision/visualtracking/matching/hipmatchers.h"
#include "vision/visualtracking/matching/histmatchers.h"
#include "vision/visualtracking/matching/pointfeaturemodeldetection.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldatabase.h"

namespace orvanta::vision::tracking {

class FrameBatchingDetector {
public:
    virtual ~FrameBatchingDetector() = default;
    // Binds the detector to its store of the database; plain lists are copied
    // (models added later are seen at the next call).
    virtual void setDatabase(const VisualTrackingModelDatabase& database) = 0;
    virtual void detect(FrameProvider& provider, DetectionResultsCallback& results, const DetectionPredicate& predicate,
                        const DetectionOptions& options) = 0;
    // Frees the GL objects of the detection core; call where the GL context is current.
    virtual void releaseGPUResources() = 0;
};

// The algorithm shared by every feature type; subclasses supply the extractor
// and the matcher.
template <typename Feature> class PointFeatureFrameBatchingDetector : public FrameBatchingDetector {
public:
    void detect(FrameProvider& provider, DetectionResultsCallback& results, const DetectionPredicate& predicate,
                const DetectionOptions& options) override;
    void releaseGPUResources() override { m_core.releaseGPUResources(); }

    static constexpr unsigned kMaxFeaturesPerLevel = 80000;

protected:
    PointFeatureFrameBatchingDetector(Scheduler* scheduler, unsigned framesPerBatch, int maxNumLevels,
                                      const PointFeatureExtractor<Feature>& extractor,
                                      PointFeatureDatabaseMatcher<Feature>& matcher);

private:
    int m_maxNumLevels;
    FrameBatch<Feature> m_frameBatch;
    ModelDetectionCore m_core;
    SecondStageSlots m_secondStages;
    FirstStageWorkers m_firstStages;
    Fast9FeatureDetector m_featureDetector;
    const PointFeatureExtractor<Feature>& m_extractor;
    PointFeatureDatabaseMatcher<Feature>& m_matcher;
};

extern template class PointFeatureFrameBatchingDetector<HIPFeatureWithIndex>;
extern template class PointFeatureFrameBatchingDetector<HistogramFeature>;

// HIP models of the HIP feature database, matched through its index.
class FrameBatchingDetectorHIP : public PointFeatureFrameBatchingDetector<HIPFeatureWithIndex> {
public:
    // workerThreads share the database lookups and the candidates' second
    // stages (1: the detection thread alone).
    FrameBatchingDetectorHIP(Scheduler* scheduler, unsigned framesPerBatch, int maxNumLevels,
                             unsigned workerThreads = 1);
    void setDatabase(const VisualTrackingModelDatabase& database) override;

private:
    HIPFeatureExtractor m_extractor;
    HIPDatabaseMatcher m_matcher;
    HIPDatabase* m_database = nullptr;
};

// HIP models of the plain list, matched model by model.
class FrameBatchingDetectorNonDatabaseHIP : public PointFeatureFrameBatchingDetector<HIPFeatureWithIndex> {
public:
    FrameBatchingDetectorNonDatabaseHIP(Scheduler* scheduler, unsigned framesPerBatch, int maxNumLevels);
    void setDatabase(const VisualTrackingModelDatabase& database) override;

private:
    HIPFeatureExtractor m_extractor;
    ModelByModelDatabaseMatcher<WorldModelHIP, HIPFeatureWithIndex> m_matcher;
};

// Histogram models of a plain list (OSID or HOG), matched model by model, one
// frame per batch.
template <typename Extractor>
class FrameBatchingDetectorHistList : public PointFeatureFrameBatchingDetector<HistogramFeature> {
public:
    FrameBatchingDetectorHistList(Scheduler* scheduler, int maxNumLevels, float matchThreshold)
        : PointFeatureFrameBatchingDetector(scheduler, 1, maxNumLevels, m_extractor, m_matcher),
          m_matcher(std::make_shared<HistWorldModelMatcher>(matchThreshold)) {}

protected:
    ModelByModelDatabaseMatcher<HistWorldModel, HistogramFeature> m_matcher;

private:
    Extractor m_extractor;
};

// Every OSID model.
class FrameBatchingDetectorOSID : public FrameBatchingDetectorHistList<OSIDFeatureExtractor> {
public:
    FrameBatchingDetectorOSID(Scheduler* scheduler, unsigned framesPerBatch, int maxNumLevels, float matchThreshold);
    void setDatabase(const VisualTrackingModelDatabase& database) override;
};

// HOG models kept out of the histogram-feature database.
class FrameBatchingDetectorHOG : public FrameBatchingDetectorHistList<HOGFeatureExtractor> {
public:
    FrameBatchingDetectorHOG(Scheduler* scheduler, unsigned framesPerBatch, int maxNumLevels, float matchThreshold);
    void setDatabase(const VisualTrackingModelDatabase& database) override;
};

// HOG models of the histogram-feature database, matched through its clustering index.
class FrameBatchingDetectorHOGFlann : public PointFeatureFrameBatchingDetector<HistogramFeature> {
public:
    FrameBatchingDetectorHOGFlann(Scheduler* scheduler, unsigned framesPerBatch, int maxNumLevels, float matchThreshold,
                                  float matcherParameter);
    void setDatabase(const VisualTrackingModelDatabase& database) override;

private:
    HOGFeatureExtractor m_extractor;
    FlannDatabaseMatcher m_matcher;
    FlannDatabase* m_database = nullptr;
};

} // namespace orvanta::vision::tracking
