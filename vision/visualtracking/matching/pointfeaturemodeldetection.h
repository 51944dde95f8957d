#pragma once

// Between camera frames and the detection core: the frame batch, which
// extracts and keeps the point features of a few frames level by level, the
// single-frame view of a batch, and the processors that turn a matcher's
// per-model matches into detections.

#include <memory>
#include <utility>
#include <vector>

#include "vision/visualtracking/common/histogramfeature.h"
#include "vision/visualtracking/features/imagepyramid.h"
#include "vision/visualtracking/matching/detectionthresholds.h"
#include "vision/visualtracking/matching/modeldetectioncore.h"
#include "vision/visualtracking/matching/pointfeatures.h"

namespace orvanta::vision::tracking {

class PointFeatureDetector;

// One slot of a batch.
struct BatchFrame {
    std::shared_ptr<FrameInfo> frame;
    unsigned firstLevel = 0;
    ScaleOffset scaleOffset{0, 1};
    ImagePyramid pyramid;
    // Whether the last extraction took this frame's features.
    bool extracted = false;
    std::vector<unsigned> levelStart;
    std::vector<unsigned> levelCount;
};

template <typename Feature> class FrameBatch : public PointFeatureProvider<Feature> {
public:
    explicit FrameBatch(unsigned batchSize) : m_frames(batchSize) {}

    // Reads up to the batch size of frames from the provider and extracts the
    // features of numLevels levels of each; a level with more than
    // maxFeaturesPerLevel features is dropped (logged).
    void fill(FrameProvider& provider, const PointFeatureDetector& detector,
              const PointFeatureExtractor<Feature>& extractor, const DetectionOptions& options, unsigned numLevels,
              unsigned maxFeaturesPerLevel);
    // Takes the frames marked in lookAgain one level finer, where that is no
    // finer than the automatic first level, and extracts the features of that
    // level alone; every other frame and level is left without features.
    // False when no frame went finer.
    bool refine(const std::vector<bool>& lookAgain, const PointFeatureDetector& detector,
                const PointFeatureExtractor<Feature>& extractor, unsigned numLevels, unsigned maxFeaturesPerLevel);
    void clear();

    unsigned numImages() const override { return m_framesRead; }
    unsigned numLevels() const override { return static_cast<unsigned>(m_levels.size()); }
    unsigned levelOffset(unsigned image) const override { return m_frames[image].firstLevel; }
    ScaleOption scaleOption(unsigned image) const override {
        const ScaleOffset& s = m_frames[image].scaleOffset;
        return ScaleOption{s.scaleOffset, uint32_t(s.scaleMode)};
    }
    ContiguousRange<const PointFeature<Feature>> features(unsigned image, unsigned level) const override;

    const FrameInfo& frameInfo(unsigned image) const { return *m_frames[image].frame; }
    ImagePyramid& pyramid(unsigned image) { return m_frames[image].pyramid; }

private:
    // The first level narrow enough for the feature's sampling.
    static unsigned widestSampledLevel(unsigned width);
    // Extracts the first extractedLevels of numLevels levels of every frame
    // marked extracted.
    void extract(const PointFeatureDetector& detector, const PointFeatureExtractor<Feature>& extractor,
                 unsigned numLevels, unsigned extractedLevels, unsigned maxFeaturesPerLevel);

    std::vector<BatchFrame> m_frames;
    std::vector<std::vector<PointFeature<Feature>>> m_levels;
    std::vector<PointFeature<Feature>> m_found;
    unsigned m_framesRead = 0;
};

// The workspaces of second stages taken apart, kept from frame to frame: in
// each slot a detection core of its own (verifying with the owner core's GPU
// rectifier) and the detections it found, held until they are handed on. A
// slot's outcome depends on its candidate alone, so the slots may run in any
// order, at once on different threads.
class SecondStageSlots {
public:
    struct Found {
        DetectionResult result;
        std::vector<PointFeatureMatch> inliers;
    };
    class Slot : public DetectionResultsCallback {
    public:
        explicit Slot(const ModelDetectionCore& owner) : core(ModelDetectionCore::SharingRectifierOf{owner}) {}
        bool detectionFound(const DetectionResult& result, const PointFeatureMatch* inliersBegin,
                            const PointFeatureMatch* inliersEnd) override {
            found.push_back({result, std::vector<PointFeatureMatch>(inliersBegin, inliersEnd)});
            ++count;
            // Every detection is kept: whether the caller wants more is asked
            // when they are handed on.
            return true;
        }
        void clear() {
            found.clear();
            count = 0;
        }

        ModelDetectionCore core;
        std::vector<Found> found;
        unsigned long count = 0;
    };

    SecondStageSlots(const ModelDetectionCore& owner, unsigned slots) {
        for (unsigned k = 0; k < slots; ++k)
            m_slots.push_back(std::make_unique<Slot>(owner));
    }
    unsigned size() const { return static_cast<unsigned>(m_slots.size()); }
    Slot& operator[](unsigned k) { return *m_slots.at(k); }

private:
    std::vector<std::unique_ptr<Slot>> m_slots;
};

// The detection cores of first stages worked out apart, one a worker of the
// matcher's pool.
class FirstStageWorkers {
public:
    explicit FirstStageWorkers(const ModelDetectionCore& owner) : m_owner(owner) {}
    // Makes cores for at least this many workers.
    void reserve(unsigned workers) {
        while (m_cores.size() < workers)
            m_cores.push_back(std::make_unique<ModelDetectionCore>(ModelDetectionCore::SharingRectifierOf{m_owner}));
    }
    unsigned size() const { return static_cast<unsigned>(m_cores.size()); }
    ModelDetectionCore& operator[](unsigned k) { return *m_cores.at(k); }

private:
    const ModelDetectionCore& m_owner;
    std::vector<std::unique_ptr<ModelDetectionCore>> m_cores;
};

// Runs the detection core on a matcher's matches of one image-model pair:
// first-stage matches get the quick check, scored by its inliers; the matcher
// gives the strongest few that pass a second match against the single model;
// final matches go to the full detection.
//
// The pruned consistent pairs can leave a picture seen very steeply without a
// pose: each correct match has too few partners beside a larger chance
// cluster, in the first stage or in the second. And the search's scale tests
// predict every feature's level at the model origin, which a large picture
// seen steeply exceeds by more than their half level at its near and far
// parts. So an image left without a picture gets a second look: its
// candidates' first-stage matches are searched again without the pruning, and
// the strongest go on to a second stage that searches without the pruning
// where the pruned search gave no picture (or at once, for a candidate whose
// pruned second stage has run). The look's searches also take a feature whose
// scale fits the level at its own point (levelAtEachPoint). Images with a
// picture, most of them, pay nothing for it.
template <typename Feature> class DatabaseMatchesProcessor : public DatabaseMatchesCallback<Feature> {
public:
    // With slots, second stages are taken apart, one a slot; with workers,
    // first stages too, one a worker.
    DatabaseMatchesProcessor(ModelDetectionCore& core, FrameBatch<Feature>& batch, DetectionResultsCallback& results,
                             const DetectionOptions& options, SecondStageSlots* slots = nullptr,
                             FirstStageWorkers* workers = nullptr);

    int operator()(ContiguousRange<const PointFeatureMatch> matches, unsigned image,
                   PointFeatureModelAccessor<Feature>& accessor, unsigned levels) override;
    // A database candidate's first stage: its inliers, 0 when it fails.
    unsigned firstStage(ContiguousRange<const PointFeatureMatch> matches, unsigned image,
                        PointFeatureModelAccessor<Feature>& accessor, unsigned levels) override;
    unsigned firstStageWorkers() const override { return m_workers ? m_workers->size() : 0; }
    unsigned computeFirstStage(unsigned worker, ContiguousRange<const PointFeatureMatch> matches, unsigned image,
                               PointFeatureModelAccessor<Feature>& accessor, unsigned levels) override;
    void finishFirstStage(unsigned image, PointFeatureModelAccessor<Feature>& accessor, unsigned score) override;
    int secondStage(unsigned image, PointFeatureModelAccessor<Feature>& accessor, unsigned levels) override;
    // Left for the second look as a first-stage miss.
    void secondStageSkipped(unsigned image, PointFeatureModelAccessor<Feature>& accessor) override;
    unsigned secondStageSlots() const override { return m_slots ? m_slots->size() : 0; }
    // A GPU rectifier is used from one thread at a time.
    bool parallelSecondStages() const override { return m_core.gpuRectifier() == nullptr; }
    void computeSecondStage(unsigned slot, unsigned image, PointFeatureModelAccessor<Feature>& accessor,
                            unsigned levels) override;
    int finishSecondStage(unsigned slot, unsigned image, PointFeatureModelAccessor<Feature>& accessor) override;
    bool secondStageFoundPicture(unsigned slot) const override { return !(*m_slots)[slot].found.empty(); }

    // Whether a detection was reported in the image.
    bool foundPicture(unsigned image) const;

    bool wantsSecondLook(unsigned image) const override;
    unsigned secondLookEvidence(ContiguousRange<const PointFeatureMatch> matches, unsigned image,
                                PointFeatureModelAccessor<Feature>& accessor, unsigned levels) override;
    int secondLook(ContiguousRange<const PointFeatureMatch> matches, unsigned image,
                   PointFeatureModelAccessor<Feature>& accessor, unsigned levels) override;
    void partialEvidence(unsigned image, const std::vector<const CommonModelData*>& candidates,
                         bool allWeighed) override;
    bool considersCandidate(unsigned image, const CommonModelData& data) const override;

    // Whether an image without a picture left partial evidence for a
    // candidate (or, with few candidates, had any): only then is it worth a
    // look at a finer level.
    bool leftPartialEvidence(unsigned image) const;
    // Narrows this processor's search of each image to the candidates the
    // earlier search left partial evidence for (all of them where it weighed
    // them all).
    void searchOnlyWhereEvidenceWas(const DatabaseMatchesProcessor& earlier);

private:
    // The partial evidence an image left (see partialEvidence).
    struct Evidence {
        unsigned image;
        std::vector<const CommonModelData*> candidates;
        bool allWeighed;
    };
    const Evidence* evidenceOf(unsigned image) const;

    // Passes the results on and counts them.
    class CountingResults : public DetectionResultsCallback {
    public:
        explicit CountingResults(DetectionResultsCallback& results) : m_results(results) {}
        bool detectionFound(const DetectionResult& result, const PointFeatureMatch* inliersBegin,
                            const PointFeatureMatch* inliersEnd) override {
            ++count;
            return m_results.detectionFound(result, inliersBegin, inliersEnd);
        }
        void doneFrame(unsigned frameIndex) override { m_results.doneFrame(frameIndex); }

        unsigned long count = 0;

    private:
        DetectionResultsCallback& m_results;
    };

    // How the second stage searches its matches: with the pruning, without
    // it, or with it and then, when that gives no picture, without it.
    enum class Search { None, Pruned, PrunedThenUnpruned, Unpruned };

    int runSecondStage(unsigned image, PointFeatureModelAccessor<Feature>& accessor, const DetectionModelView& view,
                       unsigned levels, Search search);
    // Matches the candidate's features against its single model and runs
    // core's detection on the matches, reporting to results, which found
    // counts. The detection's answer; 0 for a model removed meanwhile.
    int searchSingleModel(ModelDetectionCore& core, DetectionResultsCallback& results, const unsigned long& found,
                          unsigned image, PointFeatureModelAccessor<Feature>& accessor, const DetectionModelView& view,
                          unsigned levels, Search search);
    // A second look's search of a candidate: None when it is no candidate.
    Search secondLookSearch(unsigned image, const CommonModelData* data) const;

    ModelDetectionCore& m_core;
    FrameBatch<Feature>& m_batch;
    CountingResults m_results;
    const DetectionOptions& m_options;
    // The second look's options: the level of rigid poses predicted at each
    // point, with the pruning and without it.
    DetectionOptions m_lookOptions;
    DetectionOptions m_unprunedOptions;
    std::vector<std::pair<unsigned, const CommonModelData*>> m_firstStageMisses;
    std::vector<std::pair<unsigned, const CommonModelData*>> m_firstStagePasses;
    std::vector<unsigned> m_imagesWithPicture;
    std::vector<Evidence> m_evidence;
    // With searchOnlyWhereEvidenceWas, the earlier search's evidence.
    std::vector<Evidence> m_searchOnly;
    bool m_narrowed = false;
    SecondStageSlots* m_slots;
    FirstStageWorkers* m_workers;
};

// The HIP descriptors of one image: a pixel position outside the image's
// sampling range throws.
using HIPFrameBatch = FrameBatch<HIPFeatureWithIndex>;

extern template class FrameBatch<HIPFeatureWithIndex>;
extern template class DatabaseMatchesProcessor<HIPFeatureWithIndex>;
extern template class FrameBatch<HistogramFeature>;
extern template class DatabaseMatchesProcessor<HistogramFeature>;

} // namespace orvanta::vision::tracking
