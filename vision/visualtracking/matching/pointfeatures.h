#pragma once

// Image features, their extraction at detected corners, and the interfaces
// through which the matchers read frame batches and hand matches on.

#include <cstdint>
#include <memory>
#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/visualtracking/types/contiguousrange.h"
#include "vision/visualtracking/matching/hipfeature.h"
#include "vision/visualtracking/types/pointfeaturematch.h"
#include "vision/visualtracking/matching/pointfeaturemodel.h"
#include "vision/visualtracking/matching/pointfeaturemodelbase.h"
#include "vision/visualtracking/types/camera.h"
#include "vision/visualtracking/types/visualtrackertypes.h"

namespace orvanta::vision::tracking {

class PointFeatureDetector;
class ModelMetaData;

template <typename Feature> struct PointFeature {
    Feature feature;
    float position[2] = {0.0f, 0.0f}; // normalised camera coordinates
    float orientation = 0.0f;         // radians
    uint8_t darkCorner = 0;           // 1 dark, 0 bright
};

template <typename Feature> class PointFeatureExtractor {
public:
    virtual ~PointFeatureExtractor() = default;
    virtual void extract(Feature& out, const int point[2], float orientation,
                         const imageprocessing::ViewF<8>& image) const = 0;
    virtual unsigned borderSize() const = 0;
};

class HIPFeatureExtractor : public PointFeatureExtractor<HIPFeatureWithIndex> {
public:
    void extract(HIPFeatureWithIndex& out, const int point[2], float orientation,
                 const imageprocessing::ViewF<8>& image) const override;
    unsigned borderSize() const override { return 11; }
};

class HIPFeatureExtractorNoIndex : public PointFeatureExtractor<HIPFeature> {
public:
    void extract(HIPFeature& out, const int point[2], float orientation,
                 const imageprocessing::ViewF<8>& image) const override;
    unsigned borderSize() const override { return 11; }
};

// HIP samples address pixels with 16-bit offsets from the corner of their
// window (21 rows): wider rows are refused rather than sampled wrongly.
inline constexpr int kHIPMaxRowStride = 3119;

// Appends one feature per corner the detector reports at least borderSize
// pixels inside the image; s is the size of one pixel of this level in
// full-resolution pixels. HIP features of images whose rows exceed
// kHIPMaxRowStride bytes throw std::invalid_argument; histogram features
// take any row width.
template <typename Feature>
void extractFeaturesFromImage(std::vector<PointFeature<Feature>>& out, const imageprocessing::ViewF<8>& image,
                              const Camera& camera, const PointFeatureDetector& detector,
                              const PointFeatureExtractor<Feature>& extractor, unsigned scale);

// {offset, mode} of a frame: mode 0 tries every viewpoint bin, mode 1 uses a
// fixed bin window, mode 2 the frame's scale offset.
struct ScaleOption {
    int32_t offset = 0;
    uint32_t mode = 0;
};

template <typename Feature> class PointFeatureProvider {
public:
    virtual ~PointFeatureProvider() = default;
    virtual unsigned numImages() const = 0;
    virtual unsigned numLevels() const = 0;
    virtual unsigned levelOffset(unsigned image) const = 0;
    virtual ScaleOption scaleOption(unsigned image) const = 0;
    virtual ContiguousRange<const PointFeature<Feature>> features(unsigned image, unsigned level) const = 0;
};

// One frame of a batch as a provider of a single image.
template <typename Feature> class SingleFrameFeatureProvider : public PointFeatureProvider<Feature> {
public:
    SingleFrameFeatureProvider(const PointFeatureProvider<Feature>& batch, unsigned image)
        : m_batch(batch), m_image(image) {}
    unsigned numImages() const override { return 1; }
    unsigned numLevels() const override { return m_batch.numLevels(); }
    unsigned levelOffset(unsigned) const override { return m_batch.levelOffset(m_image); }
    ScaleOption scaleOption(unsigned) const override { return m_batch.scaleOption(m_image); }
    ContiguousRange<const PointFeature<Feature>> features(unsigned, unsigned level) const override {
        return m_batch.features(m_image, level);
    }

private:
    const PointFeatureProvider<Feature>& m_batch;
    unsigned m_image;
};

// Receives the matches of one image against one model of the second stage.
class MatchesCallback {
public:
    virtual ~MatchesCallback() = default;
    virtual void operator()(ContiguousRange<const PointFeatureMatch> matches, unsigned image, unsigned levels) = 0;
};

template <typename Feature> class PointFeatureMatcher {
public:
    virtual ~PointFeatureMatcher() = default;
    virtual void match(const PointFeatureProvider<Feature>& provider, MatchesCallback& callback,
                       const unsigned& minLevels) = 0;
};

class VisualTrackingModel;

// The candidate model of a database match, as the detectors see it.
template <typename Feature> class PointFeatureModelAccessor {
public:
    struct Rebuild {
        std::shared_ptr<const VisualTrackingModel> model;
        PointFeatureMatcher<Feature>* nextMatcher = nullptr;
    };
    virtual ~PointFeatureModelAccessor() = default;
    virtual const CommonModelData& commonModelData() const = 0;
    virtual const std::vector<SignedBin>& bins() const = 0;
    virtual int featureType() const = 0;
    virtual bool isDatabaseCandidate() const = 0;
    virtual Rebuild rebuildMatcher() = 0;
};

// Receives the first-stage matches of one image and one candidate model; 1
// means the image is done.
template <typename Feature> class DatabaseMatchesCallback {
public:
    virtual ~DatabaseMatchesCallback() = default;
    virtual int operator()(ContiguousRange<const PointFeatureMatch> matches, unsigned image,
                           PointFeatureModelAccessor<Feature>& accessor, unsigned levels) = 0;

    // A callback may take a candidate's first stage apart from its second:
    // firstStage answers kUnstaged when it does not (operator() then takes
    // the candidate whole), else the candidate's first-stage score, 0 when it
    // fails. Of an image's candidates with a score, the strongest few then get
    // secondStage in their order, whose answer means what operator()'s does,
    // and the others secondStageSkipped.
    static constexpr unsigned kUnstaged = ~0u;
    virtual unsigned firstStage(ContiguousRange<const PointFeatureMatch> matches, unsigned image,
                                PointFeatureModelAccessor<Feature>& accessor, unsigned levels) {
        (void)matches, (void)image, (void)accessor, (void)levels;
        return kUnstaged;
    }
    // A staging callback may also work out first stages apart:
    // computeFirstStage gives a candidate's score with the workspace of one
    // worker alone (below firstStageWorkers(); workers run at once on
    // different threads), and finishFirstStage then takes each score in
    // candidate order, where firstStage would have given it. With no
    // workers, firstStage is used.
    virtual unsigned firstStageWorkers() const { return 0; }
    virtual unsigned computeFirstStage(unsigned worker, ContiguousRange<const PointFeatureMatch> matches,
                                       unsigned image, PointFeatureModelAccessor<Feature>& accessor, unsigned levels) {
        (void)worker, (void)matches, (void)image, (void)accessor, (void)levels;
        return 0;
    }
    virtual void finishFirstStage(unsigned image, PointFeatureModelAccessor<Feature>& accessor, unsigned score) {
        (void)image, (void)accessor, (void)score;
    }
    virtual int secondStage(unsigned image, PointFeatureModelAccessor<Feature>& accessor, unsigned levels) {
        (void)image, (void)accessor, (void)levels;
        return 0;
    }
    virtual void secondStageSkipped(unsigned image, PointFeatureModelAccessor<Feature>& accessor) {
        (void)image, (void)accessor;
    }

    // A callback may also take each second stage apart: computeSecondStage
    // works out one candidate's outcome with the workspace of its slot alone
    // (below secondStageSlots(); the slots of an image run in any order, and
    // at once on different threads where parallelSecondStages()), and
    // finishSecondStage then hands the outcomes on in candidate order, with
    // the answer secondStage would give. With no slots, secondStage is used.
    virtual unsigned secondStageSlots() const { return 0; }
    virtual bool parallelSecondStages() const { return false; }
    virtual void computeSecondStage(unsigned slot, unsigned image, PointFeatureModelAccessor<Feature>& accessor,
                                    unsigned levels) {
        (void)slot, (void)image, (void)accessor, (void)levels;
    }
    virtual int finishSecondStage(unsigned slot, unsigned image, PointFeatureModelAccessor<Feature>& accessor) {
        (void)slot, (void)image, (void)accessor;
        return 0;
    }
    // Whether the second stage computed in the slot found its picture.
    virtual bool secondStageFoundPicture(unsigned slot) const {
        (void)slot;
        return false;
    }

    // An image that all its candidates left without a picture may have the
    // candidates offered once more: first each one's evidence (0 when it has
    // none to add), then the strongest few for detection, whose answer means
    // what operator()'s does.
    virtual bool wantsSecondLook(unsigned image) const {
        (void)image;
        return false;
    }
    virtual unsigned secondLookEvidence(ContiguousRange<const PointFeatureMatch> matches, unsigned image,
                                        PointFeatureModelAccessor<Feature>& accessor, unsigned levels) {
        (void)matches, (void)image, (void)accessor, (void)levels;
        return 0;
    }
    virtual int secondLook(ContiguousRange<const PointFeatureMatch> matches, unsigned image,
                           PointFeatureModelAccessor<Feature>& accessor, unsigned levels) {
        (void)matches, (void)image, (void)accessor, (void)levels;
        return 0;
    }
    // Before its second look, an image is told which candidates have partial
    // evidence worth a search at a finer level (of those the look goes to,
    // strongest first: with every allowed candidate of the image weighed, all
    // of them, else only evidence of kMinFinerLevelEvidence or more), and
    // whether every allowed candidate was weighed.
    virtual void partialEvidence(unsigned image, const std::vector<const CommonModelData*>& candidates,
                                 bool allWeighed) {
        (void)image, (void)candidates, (void)allWeighed;
    }
    // Whether a candidate of an image is searched at all: a callback may
    // narrow a search to the candidates an earlier one had evidence for.
    virtual bool considersCandidate(unsigned image, const CommonModelData& data) const {
        (void)image, (void)data;
        return true;
    }
};

} // namespace orvanta::vision::tracking
