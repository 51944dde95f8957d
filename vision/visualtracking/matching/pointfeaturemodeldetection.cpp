/*
 * Searches batches of images for known pictures: FrameBatch reads frames and extracts their
 * features per pyramid level, and DatabaseMatchesProcessor turns the matches of an image and a
 * model into reported detections. A database candidate gets a quick pose search first; if it
 * passes, its image is matched again against that one model and the full detection runs. Outcomes
 * are booked by image and model, and these lists decide who gets a second look and with which
 * options. Evidence from one pass can narrow the candidates of a later one. The compute calls
 * leave results and lists alone, so the matching finish call has to follow.
 */
#include "vision/visualtracking/matching/pointfeaturemodeldetection.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "vision/visualtracking/common/logger.h"

namespace orvanta::vision::tracking {

// Lets go of the frames but keeps the slots and the capacity of the level vectors, so the next
// batch reuses their memory.
template <typename Feature> void FrameBatch<Feature>::clear() {
    for (BatchFrame& slot : m_frames)
        slot.frame.reset();
    for (auto& level : m_levels)
        level.clear();
    m_framesRead = 0;
}

// Reads frames until the slots are full or the provider returns null, then extracts all levels.
// After a short batch m_framesRead covers just the filled slots, and the loops of refine and
// extract stop there.
template <typename Feature>
void FrameBatch<Feature>::fill(FrameProvider& provider, const PointFeatureDetector& detector,
                               const PointFeatureExtractor<Feature>& extractor, const DetectionOptions& options,
                               unsigned numLevels, unsigned maxFeaturesPerLevel) {
    clear();
    for (BatchFrame& slot : m_frames) {
        std::shared_ptr<FrameInfo> info = provider.next();
        if (!info)
            break;
        ++m_framesRead;
        slot.frame = std::move(info);
        const Frame& frame = slot.frame->frame;
        // The coarser of two limits wins: the level the options ask for and the first one narrow
        // enough to be sampled. Level 0 of the batch is this level of the frame, which is why
        // levels of different frames in one vector can differ in real size.
        slot.firstLevel = std::max(
            static_cast<unsigned>(firstPyramidLevelFor(frame.width, frame.height, options.firstPyramidLevel)),
            widestSampledLevel(frame.width));
        makeScaleOffset(slot.scaleOffset, {frame.width, frame.height}, options.scaleMode);
        slot.extracted = true;
    }
    extract(detector, extractor, numLevels, numLevels, maxFeaturesPerLevel);
}

// Moves the chosen frames one pyramid level finer and extracts them again. The other frames stay
// in the batch but have no features afterwards, since extract empties all levels first. Returns
// false, with the old features untouched, when no frame could move.
template <typename Feature>
bool FrameBatch<Feature>::refine(const std::vector<bool>& lookAgain, const PointFeatureDetector& detector,
                                 const PointFeatureExtractor<Feature>& extractor, unsigned numLevels,
                                 unsigned maxFeaturesPerLevel) {
    bool any = false;
    for (unsigned i = 0; i < m_framesRead; ++i) {
        BatchFrame& slot = m_frames[i];
        const Frame& frame = slot.frame->frame;
        // The limit is worked out without the options' first level, so a frame that was started
        // coarser on request can still step down. With firstLevel 2 and a limit of 1, one call
        // moves it to 1 and the next leaves it out.
        const unsigned finest = std::max(
            static_cast<unsigned>(firstPyramidLevelFor(frame.width, frame.height, std::nullopt)),
            widestSampledLevel(frame.width));
        // A lookAgain shorter than the batch counts as false for the rest. The strict comparison
        // also keeps the decrement below from wrapping at level 0.
        slot.extracted = i < lookAgain.size() && lookAgain[i] && slot.firstLevel > finest;
        if (slot.extracted) {
            --slot.firstLevel;
            any = true;
        }
    }
    // Just one level is extracted, the newly reached one; the coarser ones were part of the pass
    // before. The per-level arrays still get numLevels entries, and the unused ones read as empty.
    if (any)
        extract(detector, extractor, numLevels, 1, maxFeaturesPerLevel);
    return any;
}

template <typename Feature> unsigned FrameBatch<Feature>::widestSampledLevel(unsigned width) {
    unsigned level = 0;
    if constexpr (std::is_same_v<Feature, HIPFeatureWithIndex>) {
        // Levels too wide for HIP sampling are skipped: detection starts further down.
        while ((width >> level) > unsigned(kHIPMaxRowStride))
            ++level;
    }
    return level;
}

// Rebuilds the per-level vectors, in which the features of all extracted frames lie one frame
// after another. Each slot remembers its own stretch as start and count.
template <typename Feature>
void FrameBatch<Feature>::extract(const PointFeatureDetector& detector, const PointFeatureExtractor<Feature>& extractor,
                                  unsigned numLevels, unsigned extractedLevels, unsigned maxFeaturesPerLevel) {
    m_levels.resize(numLevels);
    for (auto& level : m_levels)
        level.clear();
    for (unsigned i = 0; i < m_framesRead; ++i) {
        BatchFrame& slot = m_frames[i];
        // Done before the test of extracted, so that a frame left out of this round reports zero
        // features instead of its stretch from the round before.
        slot.levelStart.assign(numLevels, 0);
        slot.levelCount.assign(numLevels, 0);
        if (!slot.extracted)
            continue;
        const Frame& frame = slot.frame->frame;
        const imageprocessing::ViewF<8> luma(imageprocessing::ImageDimensions{frame.width, frame.height, 0, 0},
                                             static_cast<int32_t>(frame.stride), frame.monoBytes);
        slot.pyramid.setImage(luma, slot.firstLevel);
        for (unsigned l = 0; l < std::min(numLevels, extractedLevels); ++l) {
            auto& level = m_levels[l];
            // Kept as an index, not a pointer, because the vector may reallocate when later frames
            // append to it.
            slot.levelStart[l] = static_cast<unsigned>(level.size());
            m_found.clear();
            // Features go to the scratch vector m_found first, so an overfull level can be dropped
            // without undoing anything in the shared one. The last argument is the level's
            // reduction against the full image: firstLevel 1 and l 2 give 8.
            extractFeaturesFromImage(m_found, slot.pyramid.getLevel(l), slot.frame->camera, detector, extractor,
                                     1u << (slot.firstLevel + l));
            if (m_found.size() > maxFeaturesPerLevel) {
                visualTrackingLogger.getStream(LOG_INFO, 0) << "Image has too many features at level " << l
                                                            << " - discarding all features for this level" << std::endl;
                // The count stays 0, so features returns an empty range for this frame and level;
                // the frame's other levels and the other frames are unaffected.
                continue;
            }
            level.insert(level.end(), m_found.begin(), m_found.end());
            slot.levelCount[l] = static_cast<unsigned>(m_found.size());
        }
    }
}

// The range points into the shared level vector and holds only until the next fill, refine or
// clear.
template <typename Feature>
ContiguousRange<const PointFeature<Feature>> FrameBatch<Feature>::features(unsigned image, unsigned level) const {
    const BatchFrame& slot = m_frames[image];
    if (level >= slot.levelCount.size() || slot.levelCount[level] == 0)
        return {};
    const PointFeature<Feature>* first = m_levels[level].data() + slot.levelStart[level];
    return {first, first + slot.levelCount[level]};
}

namespace {

// Runs the full detection on the second-stage matches of one model.
class SecondStageMatchesProcessor : public MatchesCallback {
public:
    // `retry`, when given, are the options of a second search of matches that
    // gave no picture; `found` counts the pictures reported.
    SecondStageMatchesProcessor(ModelDetectionCore& core, std::shared_ptr<VisualTrackingModel> model,
                                const DetectionModelView& view, const FrameInfo& frame, unsigned firstLevel,
                                DetectionResultsCallback& results, const DetectionOptions& options, unsigned image,
                                ImagePyramid& pyramid, const DetectionOptions* retry, const unsigned long* found)
        : m_core(core), m_model(std::move(model)), m_view(view), m_frame(frame), m_firstLevel(firstLevel),
          m_results(results), m_options(options), m_image(image), m_pyramid(pyramid), m_retry(retry), m_found(found) {}

    // A result of 0 says only that the callback did not ask to stop, not that nothing was found.
    // The retry therefore also compares the counter before and after: it runs only if the first
    // search reported no picture.
    void operator()(ContiguousRange<const PointFeatureMatch> matches, unsigned, unsigned levels) override {
        const unsigned long before = m_found ? *m_found : 0;
        result = detect(matches, m_options, levels);
        if (result == 0 && m_retry && m_found && *m_found == before)
            result = detect(matches, *m_retry, levels);
    }

    int result = 0;

private:
    ModelDetectionCore& m_core;
    std::shared_ptr<VisualTrackingModel> m_model;
    DetectionModelView m_view;
    const FrameInfo& m_frame;
    unsigned m_firstLevel;
    DetectionResultsCallback& m_results;
    // Held by reference, like the frame and the results, so the caller's objects must outlive the
    // match call that drives this processor.
    const DetectionOptions& m_options;
    unsigned m_image;
    ImagePyramid& m_pyramid;
    const DetectionOptions* m_retry;
    // A pointer to the live counter of the results object, which rises while detect runs; a copied
    // value would never show a new picture.
    const unsigned long* m_found;

    int detect(ContiguousRange<const PointFeatureMatch> matches, const DetectionOptions& options, unsigned levels) {
        return m_core.detectFromMatches(matches, m_model, m_view, m_frame, m_firstLevel, m_results, options, levels,
                                        static_cast<int32_t>(m_image), &m_pyramid)
                   ? 1
                   : 0;
    }
};

} // namespace

template <typename Feature>
DatabaseMatchesProcessor<Feature>::DatabaseMatchesProcessor(ModelDetectionCore& core, FrameBatch<Feature>& batch,
                                                            DetectionResultsCallback& results,
                                                            const DetectionOptions& options, SecondStageSlots* slots,
                                                            FirstStageWorkers* workers)
    : m_core(core), m_batch(batch), m_results(results), m_options(options), m_lookOptions(options),
      m_unprunedOptions(options), m_slots(slots), m_workers(workers) {
    // Both option sets of the second look judge levels at each point, whatever the caller chose;
    // the unpruned set also switches match removal off. The first search keeps the caller's
    // options as they are.
    m_lookOptions.levelAtEachPoint = true;
    m_unprunedOptions.matchRemovalFlag = false;
    m_unprunedOptions.levelAtEachPoint = true;
}

// Matches one image afresh against one model and runs the full detection on the outcome. The found
// counter must belong to the given results object, since the retry decides by it. Returns 1 when
// the callback asked to stop, else 0, also when no matches were delivered.
template <typename Feature>
int DatabaseMatchesProcessor<Feature>::searchSingleModel(ModelDetectionCore& core, DetectionResultsCallback& results,
                                                         const unsigned long& found, unsigned image,
                                                         PointFeatureModelAccessor<Feature>& accessor,
                                                         const DetectionModelView& view, unsigned levels,
                                                         Search search) {
    const auto rebuilt = accessor.rebuildMatcher();
    // A model removed since the lookup has nothing left to match.
    if (!rebuilt.model)
        return 0;
    VISION_ASSERT(rebuilt.nextMatcher != 0);
    // Pruned uses the caller's options with no retry. PrunedThenUnpruned starts with match removal
    // as the caller set it and falls back to the unpruned set. Unpruned goes straight to that set.
    SecondStageMatchesProcessor second(core, std::const_pointer_cast<VisualTrackingModel>(rebuilt.model), view,
                                       m_batch.frameInfo(image), m_batch.levelOffset(image), results,
                                       search == Search::Pruned               ? m_options
                                       : search == Search::PrunedThenUnpruned ? m_lookOptions
                                                                              : m_unprunedOptions,
                                       image, m_batch.pyramid(image),
                                       search == Search::PrunedThenUnpruned ? &m_unprunedOptions : nullptr, &found);
    // Restricts the matcher to this image; the batch's other frames have nothing to do with the
    // candidate.
    const SingleFrameFeatureProvider<Feature> single(m_batch, image);
    rebuilt.nextMatcher->match(single, second, levels);
    return second.result;
}

template <typename Feature>
int DatabaseMatchesProcessor<Feature>::runSecondStage(unsigned image, PointFeatureModelAccessor<Feature>& accessor,
                                                      const DetectionModelView& view, unsigned levels, Search search) {
    // The change in the counter marks the image as having a picture, because the answer tells only
    // about stopping.
    const unsigned long before = m_results.count;
    const int answer = searchSingleModel(m_core, m_results, m_results.count, image, accessor, view, levels, search);
    if (m_results.count != before)
        m_imagesWithPicture.push_back(image);
    return answer;
}

// The first half of a second stage, run with the slot's own core and collecting into the slot. It
// touches neither m_results nor the lists, and the candidate must already have passed the first
// stage.
template <typename Feature>
void DatabaseMatchesProcessor<Feature>::computeSecondStage(unsigned slot, unsigned image,
                                                           PointFeatureModelAccessor<Feature>& accessor,
                                                           unsigned levels) {
    SecondStageSlots::Slot& own = (*m_slots)[slot];
    own.clear();
    const DetectionModelView view{&accessor.commonModelData(), &accessor.bins(), accessor.featureType()};
    searchSingleModel(own.core, own, own.count, image, accessor, view, levels, Search::Pruned);
}

// The second half: books the candidate as passed and hands the slot's detections on in the order
// found. It has to run before the slot is used for another candidate, as computeSecondStage clears
// it.
template <typename Feature>
int DatabaseMatchesProcessor<Feature>::finishSecondStage(unsigned slot, unsigned image,
                                                         PointFeatureModelAccessor<Feature>& accessor) {
    m_firstStagePasses.emplace_back(image, &accessor.commonModelData());
    const unsigned long before = m_results.count;
    int answer = 0;
    for (const SecondStageSlots::Found& found : (*m_slots)[slot].found) {
        const PointFeatureMatch* first = found.inliers.data();
        // A false return is the request to stop; the slot's remaining detections are then not
        // reported.
        if (!m_results.detectionFound(found.result, first, first + found.inliers.size())) {
            answer = 1;
            break;
        }
    }
    if (m_results.count != before)
        m_imagesWithPicture.push_back(image);
    return answer;
}

template <typename Feature>
int DatabaseMatchesProcessor<Feature>::operator()(ContiguousRange<const PointFeatureMatch> matches, unsigned image,
                                                  PointFeatureModelAccessor<Feature>& accessor, unsigned levels) {
    const FrameInfo& frame = m_batch.frameInfo(image);
    const unsigned firstLevel = m_batch.levelOffset(image);
    // The accessor describes the same model data before and after the rebuild.
    const DetectionModelView view{&accessor.commonModelData(), &accessor.bins(), accessor.featureType()};
    // Matches of a database candidate are only a hint, so they go through both stages. Other
    // matches already belong to the single model and are detected on directly, without being
    // booked as pass or miss.
    if (accessor.isDatabaseCandidate()) {
        if (firstStage(matches, image, accessor, levels) == 0)
            return 0;
        return secondStage(image, accessor, levels);
    }
    const auto final = accessor.rebuildMatcher();
    const unsigned long before = m_results.count;
    const bool stop = m_core.detectFromMatches(matches, std::const_pointer_cast<VisualTrackingModel>(final.model), view,
                                               frame, firstLevel, m_results, m_options, levels,
                                               static_cast<int32_t>(image), &m_batch.pyramid(image));
    if (m_results.count != before)
        m_imagesWithPicture.push_back(image);
    return stop ? 1 : 0;
}

template <typename Feature>
unsigned DatabaseMatchesProcessor<Feature>::firstStage(ContiguousRange<const PointFeatureMatch> matches, unsigned image,
                                                       PointFeatureModelAccessor<Feature>& accessor, unsigned levels) {
    if (!accessor.isDatabaseCandidate())
        return DatabaseMatchesCallback<Feature>::kUnstaged;
    const DetectionModelView view{&accessor.commonModelData(), &accessor.bins(), accessor.featureType()};
    const unsigned inliers = m_core.firstStageInliers(m_batch.frameInfo(image), view, matches, m_options,
                                                      m_batch.levelOffset(image), levels);
    // Only the miss is booked here. A pass is booked when the second stage starts, so a candidate
    // that never gets there must be reported through secondStageSkipped.
    if (inliers == 0)
        m_firstStageMisses.emplace_back(image, view.data);
    return inliers;
}

// Does the pose search of firstStage with the worker's own core and books nothing;
// finishFirstStage takes the score and books the miss. Unlike firstStage it does not check that
// the accessor is a database candidate.
template <typename Feature>
unsigned
DatabaseMatchesProcessor<Feature>::computeFirstStage(unsigned worker, ContiguousRange<const PointFeatureMatch> matches,
                                                     unsigned image, PointFeatureModelAccessor<Feature>& accessor,
                                                     unsigned levels) {
    const DetectionModelView view{&accessor.commonModelData(), &accessor.bins(), accessor.featureType()};
    return (*m_workers)[worker].firstStageInliers(m_batch.frameInfo(image), view, matches, m_options,
                                                  m_batch.levelOffset(image), levels);
}

template <typename Feature>
void DatabaseMatchesProcessor<Feature>::finishFirstStage(unsigned image, PointFeatureModelAccessor<Feature>& accessor,
                                                         unsigned score) {
    if (score == 0)
        m_firstStageMisses.emplace_back(image, &accessor.commonModelData());
}

template <typename Feature>
int DatabaseMatchesProcessor<Feature>::secondStage(unsigned image, PointFeatureModelAccessor<Feature>& accessor,
                                                   unsigned levels) {
    const DetectionModelView view{&accessor.commonModelData(), &accessor.bins(), accessor.featureType()};
    // Booked before the search, whatever it finds: the entry says that the pruned search has been
    // spent on this candidate, and secondLookSearch then skips repeating it.
    m_firstStagePasses.emplace_back(image, view.data);
    return runSecondStage(image, accessor, view, levels, Search::Pruned);
}

template <typename Feature>
void DatabaseMatchesProcessor<Feature>::secondStageSkipped(unsigned image,
                                                           PointFeatureModelAccessor<Feature>& accessor) {
    // Booked as a miss although its first stage passed, because its pruned search never ran. A
    // second look then tries pruned matches before unpruned ones.
    m_firstStageMisses.emplace_back(image, &accessor.commonModelData());
}

template <typename Feature> bool DatabaseMatchesProcessor<Feature>::foundPicture(unsigned image) const {
    return std::find(m_imagesWithPicture.begin(), m_imagesWithPicture.end(), image) != m_imagesWithPicture.end();
}

template <typename Feature>
typename DatabaseMatchesProcessor<Feature>::Search
DatabaseMatchesProcessor<Feature>::secondLookSearch(unsigned image, const CommonModelData* data) const {
    // Candidates are recognised by image and by the address of their model data, so that data must
    // stay in place between the stages and the second look.
    const auto candidate = std::make_pair(image, data);
    // Misses are looked up first, so a candidate in both lists gets the fuller search.
    if (std::find(m_firstStageMisses.begin(), m_firstStageMisses.end(), candidate) != m_firstStageMisses.end())
        return Search::PrunedThenUnpruned;
    // Its pruned second stage has run and found nothing.
    if (std::find(m_firstStagePasses.begin(), m_firstStagePasses.end(), candidate) != m_firstStagePasses.end())
        return Search::Unpruned;
    return Search::None;
}

// True for an image without a picture that had at least one candidate booked, passed or missed.
template <typename Feature> bool DatabaseMatchesProcessor<Feature>::wantsSecondLook(unsigned image) const {
    // Without the pruning the first search was already the unpruned one.
    if (!m_options.matchRemovalFlag)
        return false;
    if (foundPicture(image))
        return false;
    const auto ofImage = [image](const auto& candidate) { return candidate.first == image; };
    return std::any_of(m_firstStageMisses.begin(), m_firstStageMisses.end(), ofImage) ||
           std::any_of(m_firstStagePasses.begin(), m_firstStagePasses.end(), ofImage);
}

template <typename Feature>
unsigned
DatabaseMatchesProcessor<Feature>::secondLookEvidence(ContiguousRange<const PointFeatureMatch> matches, unsigned image,
                                                      PointFeatureModelAccessor<Feature>& accessor, unsigned levels) {
    if (!accessor.isDatabaseCandidate() || secondLookSearch(image, &accessor.commonModelData()) == Search::None)
        return 0;
    const DetectionModelView view{&accessor.commonModelData(), &accessor.bins(), accessor.featureType()};
    const unsigned inliers = m_core.firstStageInliers(m_batch.frameInfo(image), view, matches, m_unprunedOptions,
                                                      m_batch.levelOffset(image), levels);
    // The inliers beyond a minimal sample: a set that holds only its own
    // sample is what chance gives most often.
    const unsigned sample = ModelDetectionCore::minimalSampleSize(m_options);
    // With a sample of 4, say, 9 inliers weigh 5 and 4 weigh nothing. The comparison keeps the
    // unsigned difference from wrapping when the search failed and gave 0.
    return inliers > sample ? inliers - sample : 0;
}

// The matches passed in are ignored: the search matches the image against the single model again,
// as the second stage does.
template <typename Feature>
int DatabaseMatchesProcessor<Feature>::secondLook(ContiguousRange<const PointFeatureMatch>, unsigned image,
                                                  PointFeatureModelAccessor<Feature>& accessor, unsigned levels) {
    if (!accessor.isDatabaseCandidate())
        return 0;
    const Search search = secondLookSearch(image, &accessor.commonModelData());
    if (search == Search::None)
        return 0;
    const DetectionModelView view{&accessor.commonModelData(), &accessor.bins(), accessor.featureType()};
    return runSecondStage(image, accessor, view, levels, search);
}

template <typename Feature>
void DatabaseMatchesProcessor<Feature>::partialEvidence(unsigned image,
                                                        const std::vector<const CommonModelData*>& candidates,
                                                        bool allWeighed) {
    m_evidence.push_back({image, candidates, allWeighed});
}

template <typename Feature>
const typename DatabaseMatchesProcessor<Feature>::Evidence*
DatabaseMatchesProcessor<Feature>::evidenceOf(unsigned image) const {
    // The first record of an image counts; considersCandidate reads its copy the same way.
    for (const Evidence& e : m_evidence)
        if (e.image == image)
            return &e;
    return nullptr;
}

template <typename Feature> bool DatabaseMatchesProcessor<Feature>::leftPartialEvidence(unsigned image) const {
    if (foundPicture(image))
        return false;
    // Without the pruning there is no second look to weigh the evidence:
    // any candidate is worth the finer level.
    if (!m_options.matchRemovalFlag) {
        const auto ofImage = [image](const auto& candidate) { return candidate.first == image; };
        return std::any_of(m_firstStageMisses.begin(), m_firstStageMisses.end(), ofImage) ||
               std::any_of(m_firstStagePasses.begin(), m_firstStagePasses.end(), ofImage);
    }
    const Evidence* e = evidenceOf(image);
    // A record with an empty list and the flag unset means that nothing was worth following up.
    return e && (e->allWeighed || !e->candidates.empty());
}

// Takes a copy of the evidence, so the earlier processor may go, but the model data pointers in it
// must still identify the same models. If the earlier pass ran without match removal, narrowing
// stays off and all candidates are considered.
template <typename Feature>
void DatabaseMatchesProcessor<Feature>::searchOnlyWhereEvidenceWas(const DatabaseMatchesProcessor& earlier) {
    m_searchOnly = earlier.m_evidence;
    m_narrowed = earlier.m_options.matchRemovalFlag;
}

template <typename Feature>
bool DatabaseMatchesProcessor<Feature>::considersCandidate(unsigned image, const CommonModelData& data) const {
    if (!m_narrowed)
        return true;
    for (const Evidence& e : m_searchOnly)
        if (e.image == image)
            return e.allWeighed || std::find(e.candidates.begin(), e.candidates.end(), &data) != e.candidates.end();
    return false;
}

// The member templates are defined in this source file, so a further feature type needs its own
// two instantiations here or it will not link.
template class FrameBatch<HIPFeatureWithIndex>;
template class DatabaseMatchesProcessor<HIPFeatureWithIndex>;
template class FrameBatch<HistogramFeature>;
template class DatabaseMatchesProcessor<HistogramFeature>;

} // namespace orvanta::vision::tracking
