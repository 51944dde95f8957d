/*
 * Runs detection on one batch: features of frames pulled from the provider are matched against the
 * bound model store, and a processor turns the matches into reported detections. If the options
 * ask for it, images that left only partial evidence are searched once more at a finer level.
 * Subclasses supply the extractor and matcher and bind the store through setDatabase, which has to
 * happen before detect.
 */
#include "vision/visualtracking/visualtrackingmodel/framebatchingdetector.h"

#include <stdexcept>
#include <vector>

namespace orvanta::vision::tracking {

namespace {

// Called for the first member in the initializer list, so a bad count throws before anything else
// is built. It also guards the later casts to unsigned, where -1 would turn into a huge level
// count.
int checkedLevels(int maxNumLevels) {
    if (maxNumLevels <= 0)
        throw std::runtime_error("at least one pyramid level must be used");
    return maxNumLevels;
}

} // namespace

// m_core must stay declared before m_secondStages and m_firstStages, as both are built from it and
// members are built in declaration order.
template <typename Feature>
PointFeatureFrameBatchingDetector<Feature>::PointFeatureFrameBatchingDetector(
    Scheduler* scheduler, unsigned framesPerBatch, int maxNumLevels, const PointFeatureExtractor<Feature>& extractor,
    PointFeatureDatabaseMatcher<Feature>& matcher)
    : m_maxNumLevels(checkedLevels(maxNumLevels)), m_frameBatch(framesPerBatch), m_core(scheduler),
      m_secondStages(m_core, kMaxSecondStagesPerImage), m_firstStages(m_core), m_featureDetector(40, 400),
      m_extractor(extractor), m_matcher(matcher) {
    // A frame in dim light keeps the corners it has in normal light, as in
    // the tracker: its thresholds follow its contrast and noise.
    m_featureDetector.m_referenceSpread = ContrastAdaptedThreshold::kDetectionReferenceSpread;
}

template <typename Feature>
void PointFeatureFrameBatchingDetector<Feature>::detect(FrameProvider& provider, DetectionResultsCallback& results,
                                                        const DetectionPredicate& predicate,
                                                        const DetectionOptions& options) {
    // Every call draws the same random sequence, so a frame gives the same detections.
    m_core.resetRandom();
    m_featureDetector.m_threshold = options.fastThreshold;
    m_featureDetector.m_targetCount = options.targetCornerCount;
    m_featureDetector.m_weakThreshold = options.weakCornerThreshold;
    const unsigned minLevels = options.minLevels;
    // Checked before the empty-store return, so bad options throw even without models. With
    // m_maxNumLevels = 4, the values 1 to 4 pass; 0 and 5 throw.
    if (minLevels == 0 || minLevels > unsigned(m_maxNumLevels))
        throw std::runtime_error("minLevels should not be greater than m_maxNumLevels or 0");
    // Returns without pulling a frame, which FrameDispatchWorker takes as the sign to drop this
    // detector for the rest of the stream.
    if (m_matcher.isDatabaseEmpty())
        return;
    m_frameBatch.fill(provider, m_featureDetector, m_extractor, options, unsigned(m_maxNumLevels),
                      kMaxFeaturesPerLevel);
    const unsigned workers = m_matcher.workerThreads();
    if (workers > 1)
        m_firstStages.reserve(workers);
    FirstStageWorkers* firstStages = workers > 1 ? &m_firstStages : nullptr;
    DatabaseMatchesProcessor<Feature> processor(m_core, m_frameBatch, results, options, &m_secondStages, firstStages);
    m_matcher.match(m_frameBatch, processor, predicate, minLevels);
    if (!options.finerLevelLook)
        return;
    // Only an image without a picture that left partial evidence is looked
    // at one level finer, and only its candidates with that evidence: an
    // image without any costs its first search and the weighing alone.
    std::vector<bool> lookAgain(m_frameBatch.numImages());
    for (unsigned i = 0; i < lookAgain.size(); ++i)
        lookAgain[i] = processor.leftPartialEvidence(i);
    if (!m_frameBatch.refine(lookAgain, m_featureDetector, m_extractor, unsigned(m_maxNumLevels),
                             kMaxFeaturesPerLevel))
        return;
    // Reports into the same callback as the first pass, so its detections add to those already
    // reported. The first processor must still be alive here, since the finer one takes its
    // evidence from it.
    DatabaseMatchesProcessor<Feature> finer(m_core, m_frameBatch, results, options, &m_secondStages, firstStages);
    finer.searchOnlyWhereEvidenceWas(processor);
    m_matcher.match(m_frameBatch, finer, predicate, minLevels);
}

// The member definitions are visible only in this source file and the header declares both
// instantiations extern, so a new feature type needs a line here as well.
template class PointFeatureFrameBatchingDetector<HIPFeatureWithIndex>;
template class PointFeatureFrameBatchingDetector<HistogramFeature>;

// The extractor and matcher members are built after the base, which only
// keeps references to them.
FrameBatchingDetectorHIP::FrameBatchingDetectorHIP(Scheduler* scheduler, unsigned framesPerBatch, int maxNumLevels,
                                                   unsigned workerThreads)
    : PointFeatureFrameBatchingDetector(scheduler, framesPerBatch, maxNumLevels, m_extractor, m_matcher),
      m_matcher(unsigned(maxNumLevels)) {
    m_matcher.setWorkerThreads(workerThreads);
}

// Keeps only a raw pointer, so the database has to outlive its use by this detector, and
// hipDatabase must not be null because it is dereferenced at once.
void FrameBatchingDetectorHIP::setDatabase(const VisualTrackingModelDatabase& database) {
    m_database = database.hipDatabase.get();
    m_matcher.setDatabase(*m_database);
}

FrameBatchingDetectorNonDatabaseHIP::FrameBatchingDetectorNonDatabaseHIP(Scheduler* scheduler, unsigned framesPerBatch,
                                                                         int maxNumLevels)
    : PointFeatureFrameBatchingDetector(scheduler, framesPerBatch, maxNumLevels, m_extractor, m_matcher),
      m_matcher(std::make_shared<HIPSingleModelMatcher>()) {}

// The copy holds shared_ptrs, so a model removed from the list stays alive for this matcher until
// the next call replaces the copy.
void FrameBatchingDetectorNonDatabaseHIP::setDatabase(const VisualTrackingModelDatabase& database) {
    database.nonDatabaseHIPModels->getModels(m_matcher.models());
}

// The plain histogram lists always batch a single frame.
FrameBatchingDetectorOSID::FrameBatchingDetectorOSID(Scheduler* scheduler, unsigned, int maxNumLevels,
                                                     float matchThreshold)
    : FrameBatchingDetectorHistList(scheduler, maxNumLevels, matchThreshold) {}

void FrameBatchingDetectorOSID::setDatabase(const VisualTrackingModelDatabase& database) {
    database.osidDatabase->getModels(m_matcher.models());
}

FrameBatchingDetectorHOG::FrameBatchingDetectorHOG(Scheduler* scheduler, unsigned, int maxNumLevels,
                                                   float matchThreshold)
    : FrameBatchingDetectorHistList(scheduler, maxNumLevels, matchThreshold) {}

// Both histogram lists hold HistWorldModel, so reading osidDatabase here would compile too and
// match HOG features against OSID models.
void FrameBatchingDetectorHOG::setDatabase(const VisualTrackingModelDatabase& database) {
    database.hogDatabase->getModels(m_matcher.models());
}

FrameBatchingDetectorHOGFlann::FrameBatchingDetectorHOGFlann(Scheduler* scheduler, unsigned framesPerBatch,
                                                             int maxNumLevels, float matchThreshold,
                                                             float matcherParameter)
    : PointFeatureFrameBatchingDetector(scheduler, framesPerBatch, maxNumLevels, m_extractor, m_matcher),
      m_matcher(unsigned(maxNumLevels), matchThreshold, matcherParameter) {}

void FrameBatchingDetectorHOGFlann::setDatabase(const VisualTrackingModelDatabase& database) {
    m_database = database.flannDatabase.get();
    m_matcher.setDatabase(*m_database);
}

} // namespace orvanta::vision::tracking
