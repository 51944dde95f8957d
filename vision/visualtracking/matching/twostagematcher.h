#pragma once

// The two-stage database matcher shared by the HIP and histogram instances:
// every image feature of every image is looked up in the database once per
// pyramid level (runs of equal keys at a time); the first-stage results are
// grouped by image and model, and each candidate the predicate allows is
// offered with its matches and an accessor that re-targets the single-model
// matcher at it. The instance supplies the query point, its key and the
// database lookup.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/common/workerpool.h"
#include "vision/visualtracking/matching/featuredatabase.h"
#include "vision/visualtracking/matching/hipmatchkernels.h"
#include "vision/visualtracking/matching/modelbymodeldatabasematcher.h"
#include "vision/visualtracking/matching/pointfeatures.h"

namespace orvanta::vision::tracking {

// Bit length of n - 1 (0 for n <= 1).
unsigned bitsFor(unsigned n);

// An image whose candidates gave no picture offers at most this many of them,
// the strongest by their second-look evidence, for a second look.
inline constexpr unsigned kMaxSecondLooksPerImage = 2;
// Where an image has more candidates than the second look weighs (a large
// database), chance gives several of them a little evidence in every frame,
// so only a candidate whose evidence is more than this many times every other
// weighed candidate's has partial evidence, and it alone is looked at again.
inline constexpr unsigned kPartialEvidenceDominance = 2;
// The evidence of a second look is weighed for at most this many candidates of
// an image, those with the most first-stage matches: with a large database
// every picture has a few chance matches in every frame, and weighing all of
// them costs many times the frame's first stage.
inline constexpr unsigned kMaxSecondLookEvidencePerImage = 8;
// A frame feature whose descriptor matches stored features of more than half
// of a large database's pictures tells nothing about any one of them: its
// results are dropped. With a large database such features are a small part
// of a frame's features but give nearly all of its results (features of
// little texture, matched by broadly trained stored features), and every
// picture becomes a candidate on them. A database of at most this many
// pictures keeps every result, and every candidate of it that passes its
// first stage goes on to its second stage (the two rules below hold for a
// larger one): a frame that shows five of its pictures reports all five.
inline constexpr unsigned kMinSharedFeaturePictures = 64;
// Of the candidates of an image that pass their first stage, at most this many,
// those with the most first-stage inliers, go on to their second stage (the
// full match against the single model, by far the dearest step); the others
// count as first-stage misses for the second look. With a large database many
// pictures pass the first stage on chance matches in every frame.
inline constexpr unsigned kMaxSecondStagesPerImage = 4;
// A frame that shows a picture gives every other picture of a large database a
// few chance matches, and a few of them pass their first stage with this many
// inliers or fewer. Where a callback takes the second stages apart and a
// stronger candidate of the image finds its picture, such candidates get no
// second stage: they count as first-stage misses, as candidates beyond the
// strongest few do. In a small database they have theirs after the stronger
// ones, one by one as the candidates are handed on.
inline constexpr unsigned kChanceFirstStageInliers = 5;

// Where an image has more candidates than the second look weighs, the finer
// level is searched only for a candidate with partial evidence of at least
// this many inliers beyond a minimal sample: that search looks up the whole
// database again for four times the features, and in frames without a
// picture chance leaves a lone candidate up to four.
inline constexpr unsigned kMinFinerLevelEvidence = 5;
// How many results ahead a candidate's match list fetches a model point.
inline constexpr std::ptrdiff_t kModelPointPrefetchDistance = 8;

// A candidate of a second look: its evidence, its first-stage match count and
// its results.
struct SecondLookCandidate {
    unsigned evidence;
    size_t matches;
    const HIPMatchResult* first;
    const HIPMatchResult* last;
};

// A candidate that passed its first stage: its score and its results.
struct StagedCandidate {
    unsigned score;
    bool skipped;
    const HIPMatchResult* first;
    const HIPMatchResult* last;
};

// An allowed candidate of an image before its first stage: its results, and
// the score the stage gives it.
struct FirstStageCandidate {
    const HIPMatchResult* first;
    const HIPMatchResult* last;
    unsigned score;
};

// Scratch for counting the pictures each feature of one lookup matches: per
// model slot, the features (64 at a time) that matched it; per feature, its
// pictures.
struct SharedFeatureCount {
    std::vector<uint64_t> slotFeatures;
    std::vector<uint32_t> featurePictures;
};

// Drops from results[first, end) (the results of one lookup: frame features
// startIndex, startIndex + 1, ... with one key) those of every feature that
// matched more than limit pictures, keeping the others' order.
void dropSharedFeatures(std::vector<HIPMatchResult>& results, size_t first, unsigned startIndex, unsigned features,
                        unsigned limit, SharedFeatureCount& scratch);

template <class FeaturePoint> struct DatabaseMatcherWorkspace {
    std::vector<std::vector<FeaturePoint>> levelFeatures;
    // The runs of every level by key, those of one key together in level
    // order: key group g is runs[groupStarts[g], groupStarts[g + 1]).
    std::vector<LookupRun<FeaturePoint>> runs;
    std::vector<size_t> groupStarts;
    std::vector<size_t> levelCursors;
    std::vector<uint32_t> bucketCounts;
    std::vector<HIPMatchResult> results;
    std::vector<HIPMatchResult> sortedResults;
    std::vector<PointFeatureMatch> matches;
    std::vector<SecondLookCandidate> secondLooks;
    std::vector<SecondLookCandidate> evidenceCandidates;
    std::vector<const CommonModelData*> evidenced;
    std::vector<StagedCandidate> staged;
    std::vector<size_t> stagedOrder;
    // The allowed candidates of one image whose first stages run on the
    // worker pool, and each worker's match list.
    std::vector<FirstStageCandidate> firstStages;
    std::vector<std::vector<PointFeatureMatch>> workerMatches;
    // The lookups' results of each share of the key groups, with a pool.
    std::vector<std::vector<HIPMatchResult>> shareResults;
};

// The candidate model of a database match.
template <class Feature, class IndexedModel, class WorldModel, class SingleMatcher>
class FeatureDatabaseModelAccessor : public PointFeatureModelAccessor<Feature> {
public:
    FeatureDatabaseModelAccessor(std::shared_ptr<IndexedModel> model,
                                 const FeatureDatabase<IndexedModel, WorldModel>& database, SingleMatcher& matcher)
        : m_model(std::move(model)), m_database(database), m_matcher(matcher) {}

    const CommonModelData& commonModelData() const override { return m_model->modelData().commonData; }
    const std::vector<SignedBin>& bins() const override { return m_model->modelData().bins; }
    int featureType() const override { return m_model->featureType(); }
    bool isDatabaseCandidate() const override { return true; }
    typename PointFeatureModelAccessor<Feature>::Rebuild rebuildMatcher() override {
        m_world = m_database.toWorldModel(m_model);
        if (!m_world)
            return {};
        m_matcher.setModel(*m_world);
        return {m_world, &m_matcher};
    }

private:
    std::shared_ptr<IndexedModel> m_model;
    const FeatureDatabase<IndexedModel, WorldModel>& m_database;
    SingleMatcher& m_matcher;
    std::shared_ptr<const WorldModel> m_world;
};

template <class Feature, class FeaturePoint, class IndexedModel, class WorldModel, class SingleMatcher>
class TwoStageMatcher : public PointFeatureDatabaseMatcher<Feature> {
public:
    using Database = FeatureDatabase<IndexedModel, WorldModel>;

    // Throws std::runtime_error for 0 levels.
    TwoStageMatcher(std::shared_ptr<SingleMatcher> singleModelMatcher, unsigned maxNumLevels)
        : m_maxNumLevels(maxNumLevels), m_bitsForLevels(bitsFor(maxNumLevels)),
          m_singleModelMatcher(std::move(singleModelMatcher)) {
        if (maxNumLevels == 0)
            throw std::runtime_error("TwoStageMatcher: at least one pyramid level must be used");
    }
    bool isDatabaseEmpty() const override { return !m_database || m_database->numModels() == 0; }
    unsigned maxNumLevels() const { return m_maxNumLevels; }
    // Spreads the database lookups over this many threads (the calling one
    // among them) where the instance's lookups may run at once; results are
    // those of one thread. 0 and 1 run them on the calling thread.
    void setWorkerThreads(unsigned threads) {
        if (threads > 1 && concurrentLookups()) {
            m_pool = std::make_unique<WorkerPool>(threads);
            prepareWorkers(threads);
        } else {
            m_pool.reset();
        }
    }
    unsigned workerThreads() const override { return m_pool ? m_pool->threads() : 1; }
    // For tests: reorders the second stages of an image that a callback takes
    // apart (their indices, in candidate order) before they run. Their
    // outcomes are still handed on in candidate order.
    void setSecondStageRunOrder(std::function<void(std::vector<unsigned>&)> reorder) {
        m_secondStageRunOrder = std::move(reorder);
    }

    // Offers every allowed candidate model of every image, with its matches,
    // to the callback; an answer of 1 ends that image.
    void match(const PointFeatureProvider<Feature>& provider, DatabaseMatchesCallback<Feature>& callback,
               const DetectionPredicate& predicate, const unsigned& minLevels) override;

protected:
    virtual FeaturePoint convert(const PointFeature<Feature>& feature, uint8_t imageLevel) const = 0;
    virtual uint32_t keyOf(const FeaturePoint& point) const = 0;
    // Appends the first-stage results of the runs (of several levels, all
    // with one key) to results, leaving out those of every feature that
    // matches more than pictureLimit pictures (0: none left out). worker
    // (below the worker threads) names the scratch to use.
    virtual void lookupDatabase(const LookupRun<FeaturePoint>* runs, size_t count, std::vector<HIPMatchResult>& results,
                                unsigned worker, unsigned pictureLimit) = 0;
    // Whether lookups with different workers may run at once.
    virtual bool concurrentLookups() const { return false; }
    // Makes scratch for this many workers.
    virtual void prepareWorkers(unsigned) {}

    Database* m_database = nullptr;
    DatabaseMatcherWorkspace<FeaturePoint> m_workspace;

private:
    enum class Offer { FirstStage, Evidence, SecondLook };

    // Calls f(first, last, model) for each candidate of an image's results
    // [imageStart, imageEnd) that the predicate and the callback allow, in
    // their order, while f answers true.
    template <class F>
    void forEachAllowedCandidate(const HIPMatchResult* imageStart, const HIPMatchResult* imageEnd,
                                 const DatabaseMatchesCallback<Feature>& callback, const DetectionPredicate& predicate,
                                 F f) const {
        const unsigned image = imageStart->imageLevel >> m_bitsForLevels;
        for (const HIPMatchResult* modelStart = imageStart; modelStart != imageEnd;) {
            const HIPMatchResult* modelEnd = modelStart;
            while (modelEnd != imageEnd && modelEnd->sameModel(*modelStart))
                ++modelEnd;
            std::shared_ptr<IndexedModel> model = m_database->getModel(modelStart->modelIndex);
            // The predicate reads the indexed model's metadata: rebuilding the
            // world model waits for the first-stage check to pass.
            if (model && predicate(model->metaData()) &&
                callback.considersCandidate(image, model->modelData().commonData) &&
                !f(modelStart, modelEnd, std::move(model)))
                return;
            modelStart = modelEnd;
        }
    }
    // A candidate's first-stage matches from its results, into matches.
    void buildMatches(const IndexedModel& model, const HIPMatchResult* first, const HIPMatchResult* last,
                      const PointFeatureProvider<Feature>& provider, unsigned minLevels,
                      std::vector<PointFeatureMatch>& matches) const;
    // The first stages of an image's candidates on the worker pool, where
    // the callback takes them apart (see DatabaseMatchesCallback): whether
    // they ran, leaving the candidates that passed in staged, in candidate
    // order.
    bool runFirstStagesApart(const HIPMatchResult* imageStart, const HIPMatchResult* imageEnd,
                             const PointFeatureProvider<Feature>& provider, DatabaseMatchesCallback<Feature>& callback,
                             const DetectionPredicate& predicate, unsigned minLevels);
    // The callback's answer for one candidate; its matches stay in m_workspace.matches.
    unsigned detectFromMatchResults(Offer offer, const std::shared_ptr<IndexedModel>& model,
                                    const HIPMatchResult* first, const HIPMatchResult* last,
                                    const PointFeatureProvider<Feature>& provider,
                                    DatabaseMatchesCallback<Feature>& callback, unsigned minLevels);
    // The second stages of the staged candidates of one image (of a large
    // database, the strongest of them), in their order; the others are
    // reported skipped. True when one ended the image.
    bool runSecondStages(std::vector<StagedCandidate>& staged, DatabaseMatchesCallback<Feature>& callback,
                         unsigned minLevels);
    // The same with the second stages taken apart (see DatabaseMatchesCallback):
    // each candidate with a single-model matcher and a slot of its own, on the
    // worker pool where there is one and the callback allows; more candidates
    // than the callback has slots go in rounds of that many, in their order.
    // Where a stronger candidate finds its picture, the chance-level ones of
    // a large database are skipped, and those of a small one run one by one
    // as they are handed on, so that an image ended before them costs none.
    bool runSecondStagesApart(std::vector<StagedCandidate>& staged, DatabaseMatchesCallback<Feature>& callback,
                              unsigned minLevels, bool large);
    // Offers the strongest candidates of an image without a picture once more.
    void secondLook(const HIPMatchResult* imageStart, const HIPMatchResult* imageEnd,
                    const PointFeatureProvider<Feature>& provider, DatabaseMatchesCallback<Feature>& callback,
                    const DetectionPredicate& predicate, unsigned minLevels);

    unsigned numPictures() const { return static_cast<unsigned>(std::max(m_database->numModels(), 0)); }
    // More pictures than kMinSharedFeaturePictures: the rules against chance
    // matches hold.
    bool largeDatabase() const { return numPictures() > kMinSharedFeaturePictures; }
    // The levels a model is matched on: two for a model trained on two.
    unsigned levelsFor(const IndexedModel& model, unsigned minLevels) const {
        return model.modelData().commonData.twoPyramidLevels && minLevels == 1 && m_maxNumLevels > 1 ? 2 : minLevels;
    }
    // Offer::FirstStage's answer for a candidate taken whole: this plus
    // operator()'s answer.
    static constexpr unsigned kUnstagedAnswer = 1u << 31;

    // Looks up every key group of the levels' features into results, without
    // the results of the features that match more pictures than
    // kMinSharedFeaturePictures or half the database, whichever is more. A
    // feature has one key, so each group's results hold all of its own; the
    // levels of one key are looked up together, so that a bucket is read
    // once a frame.
    void lookupLevels();
    // Cuts each level's sorted features into runs of one key and groups the
    // runs of every level by key, in key order (ws.runs, ws.groupStarts).
    void groupRunsByKey();

    unsigned m_maxNumLevels;
    unsigned m_bitsForLevels;
    std::shared_ptr<SingleMatcher> m_singleModelMatcher;
    std::unique_ptr<WorkerPool> m_pool;
    // One a second stage taken apart, copies of m_singleModelMatcher.
    std::vector<std::unique_ptr<SingleMatcher>> m_stageMatchers;
    std::function<void(std::vector<unsigned>&)> m_secondStageRunOrder;
};

template <class Feature, class FeaturePoint, class IndexedModel, class WorldModel, class SingleMatcher>
void TwoStageMatcher<Feature, FeaturePoint, IndexedModel, WorldModel, SingleMatcher>::groupRunsByKey() {
    auto& ws = m_workspace;
    ws.runs.clear();
    ws.groupStarts.clear();
    // Where each level's next run starts; merged by key as sorted lists are.
    const size_t levels = ws.levelFeatures.size();
    std::vector<size_t>& next = ws.levelCursors;
    next.assign(levels, 0);
    for (;;) {
        bool any = false;
        uint32_t key = 0;
        for (size_t l = 0; l < levels; ++l)
            if (next[l] < ws.levelFeatures[l].size()) {
                const uint32_t k = keyOf(ws.levelFeatures[l][next[l]]);
                key = any ? std::min(key, k) : k;
                any = true;
            }
        if (!any)
            break;
        ws.groupStarts.push_back(ws.runs.size());
        for (size_t l = 0; l < levels; ++l) {
            const auto& level = ws.levelFeatures[l];
            size_t end = next[l];
            while (end < level.size() && keyOf(level[end]) == key)
                ++end;
            if (end > next[l])
                ws.runs.push_back({level.data() + next[l], level.data() + end, static_cast<unsigned>(next[l])});
            next[l] = end;
        }
    }
    ws.groupStarts.push_back(ws.runs.size());
}

template <class Feature, class FeaturePoint, class IndexedModel, class WorldModel, class SingleMatcher>
void TwoStageMatcher<Feature, FeaturePoint, IndexedModel, WorldModel, SingleMatcher>::lookupLevels() {
    auto& ws = m_workspace;
    const size_t groups = ws.groupStarts.size() - 1;
    // A small database keeps every result.
    const unsigned pictureLimit = largeDatabase() ? std::max(kMinSharedFeaturePictures, numPictures() / 2) : 0;
    const auto lookup = [&](size_t g, std::vector<HIPMatchResult>& results, unsigned worker) {
        lookupDatabase(ws.runs.data() + ws.groupStarts[g], ws.groupStarts[g + 1] - ws.groupStarts[g], results, worker,
                       pictureLimit);
    };
    if (!m_pool || groups < 2) {
        for (size_t g = 0; g < groups; ++g)
            lookup(g, ws.results, 0);
        return;
    }
    // Shares of consecutive key groups, several a thread so that large
    // buckets even out; joined in key order, as one thread appends them.
    const size_t shares = std::min<size_t>(groups, size_t(m_pool->threads()) * 8);
    if (ws.shareResults.size() < shares)
        ws.shareResults.resize(shares);
    m_pool->run(static_cast<unsigned>(shares), [&](unsigned share, unsigned worker) {
        std::vector<HIPMatchResult>& results = ws.shareResults[share];
        results.clear();
        for (size_t g = groups * share / shares; g < groups * (share + 1) / shares; ++g)
            lookup(g, results, worker);
    });
    for (size_t share = 0; share < shares; ++share)
        ws.results.insert(ws.results.end(), ws.shareResults[share].begin(), ws.shareResults[share].end());
}

template <class Feature, class FeaturePoint, class IndexedModel, class WorldModel, class SingleMatcher>
unsigned TwoStageMatcher<Feature, FeaturePoint, IndexedModel, WorldModel, SingleMatcher>::detectFromMatchResults(
    Offer offer, const std::shared_ptr<IndexedModel>& model, const HIPMatchResult* first, const HIPMatchResult* last,
    const PointFeatureProvider<Feature>& provider, DatabaseMatchesCallback<Feature>& callback, unsigned minLevels) {
    minLevels = levelsFor(*model, minLevels);
    auto& matches = m_workspace.matches;
    buildMatches(*model, first, last, provider, minLevels, matches);
    const unsigned image = first->imageLevel >> m_bitsForLevels;
    FeatureDatabaseModelAccessor<Feature, IndexedModel, WorldModel, SingleMatcher> accessor(model, *m_database,
                                                                                            *m_singleModelMatcher);
    const ContiguousRange<const PointFeatureMatch> range(matches);
    switch (offer) {
    case Offer::Evidence:
        return callback.secondLookEvidence(range, image, accessor, minLevels);
    case Offer::SecondLook:
        return static_cast<unsigned>(callback.secondLook(range, image, accessor, minLevels));
    default: {
        const unsigned score = callback.firstStage(range, image, accessor, minLevels);
        // A callback that does not stage its candidates takes them whole.
        return score == DatabaseMatchesCallback<Feature>::kUnstaged
                   ? kUnstagedAnswer + static_cast<unsigned>(callback(range, image, accessor, minLevels))
                   : std::min(score, kUnstagedAnswer - 1);
    }
    }
}

template <class Feature, class FeaturePoint, class IndexedModel, class WorldModel, class SingleMatcher>
void TwoStageMatcher<Feature, FeaturePoint, IndexedModel, WorldModel, SingleMatcher>::buildMatches(
    const IndexedModel& model, const HIPMatchResult* first, const HIPMatchResult* last,
    const PointFeatureProvider<Feature>& provider, unsigned minLevels, std::vector<PointFeatureMatch>& matches) const {
    const auto& data = model.modelData();
    matches.clear();
    const unsigned image = first->imageLevel >> m_bitsForLevels;
    const unsigned offset = provider.levelOffset(image);
    for (const HIPMatchResult* r = first; r != last; ++r) {
        // A large database makes nearly every picture a candidate, and their
        // model points are far apart in memory: each is fetched a few
        // results ahead of its use.
        if (last - r > kModelPointPrefetchDistance) {
            const size_t ahead = r[kModelPointPrefetchDistance].modelFeatureIndex;
            if (ahead < data.points.size())
                __builtin_prefetch(data.points.data() + ahead);
        }
        const unsigned level = r->imageLevel - (image << m_bitsForLevels);
        if (level >= minLevels || r->modelFeatureIndex >= data.points.size())
            continue;
        const FeaturePoint& feature = m_workspace.levelFeatures[level][r->queryIndex];
        DetectionMatchCallback append(matches, feature.position, feature.orientation, data.points.data(), 0,
                                      level + offset);
        append.match(r->modelFeatureIndex, r->error);
    }
}

template <class Feature, class FeaturePoint, class IndexedModel, class WorldModel, class SingleMatcher>
bool TwoStageMatcher<Feature, FeaturePoint, IndexedModel, WorldModel, SingleMatcher>::runFirstStagesApart(
    const HIPMatchResult* imageStart, const HIPMatchResult* imageEnd, const PointFeatureProvider<Feature>& provider,
    DatabaseMatchesCallback<Feature>& callback, const DetectionPredicate& predicate, unsigned minLevels) {
    if (!m_pool || callback.firstStageWorkers() < m_pool->threads())
        return false;
    auto& ws = m_workspace;
    using Accessor = FeatureDatabaseModelAccessor<Feature, IndexedModel, WorldModel, SingleMatcher>;
    const unsigned image = imageStart->imageLevel >> m_bitsForLevels;
    // The models are held until their outcomes are handed on: one removed
    // meanwhile stays whole.
    std::vector<std::shared_ptr<IndexedModel>> models;
    auto& candidates = ws.firstStages;
    candidates.clear();
    forEachAllowedCandidate(
        imageStart, imageEnd, callback, predicate,
        [&](const HIPMatchResult* first, const HIPMatchResult* last, std::shared_ptr<IndexedModel> model) {
            candidates.push_back({first, last, 0});
            models.push_back(std::move(model));
            return true;
        });
    if (ws.workerMatches.size() < m_pool->threads())
        ws.workerMatches.resize(m_pool->threads());
    m_pool->run(static_cast<unsigned>(candidates.size()), [&](unsigned k, unsigned worker) {
        FirstStageCandidate& candidate = candidates[k];
        const unsigned levels = levelsFor(*models[k], minLevels);
        std::vector<PointFeatureMatch>& matches = ws.workerMatches[worker];
        buildMatches(*models[k], candidate.first, candidate.last, provider, levels, matches);
        Accessor accessor(models[k], *m_database, *m_singleModelMatcher);
        candidate.score = std::min(callback.computeFirstStage(worker, ContiguousRange<const PointFeatureMatch>(matches),
                                                              image, accessor, levels),
                                   kUnstagedAnswer - 1);
    });
    for (size_t k = 0; k < candidates.size(); ++k) {
        Accessor accessor(models[k], *m_database, *m_singleModelMatcher);
        callback.finishFirstStage(image, accessor, candidates[k].score);
        if (candidates[k].score > 0)
            ws.staged.push_back({candidates[k].score, false, candidates[k].first, candidates[k].last});
    }
    return true;
}

template <class Feature, class FeaturePoint, class IndexedModel, class WorldModel, class SingleMatcher>
bool TwoStageMatcher<Feature, FeaturePoint, IndexedModel, WorldModel, SingleMatcher>::runSecondStages(
    std::vector<StagedCandidate>& staged, DatabaseMatchesCallback<Feature>& callback, unsigned minLevels) {
    const bool large = largeDatabase();
    // Mark the strongest: the highest scores, ties to the earlier candidate.
    if (large && staged.size() > kMaxSecondStagesPerImage) {
        std::vector<size_t>& order = m_workspace.stagedOrder;
        order.resize(staged.size());
        for (size_t k = 0; k < order.size(); ++k)
            order[k] = k;
        std::stable_sort(order.begin(), order.end(),
                         [&staged](size_t a, size_t b) { return staged[a].score > staged[b].score; });
        for (size_t k = kMaxSecondStagesPerImage; k < order.size(); ++k)
            staged[order[k]].skipped = true;
    }
    if (callback.secondStageSlots() >= kMaxSecondStagesPerImage)
        return runSecondStagesApart(staged, callback, minLevels, large);
    for (const StagedCandidate& candidate : staged) {
        const std::shared_ptr<IndexedModel> model = m_database->getModel(candidate.first->modelIndex);
        if (!model)
            continue;
        FeatureDatabaseModelAccessor<Feature, IndexedModel, WorldModel, SingleMatcher> accessor(model, *m_database,
                                                                                                *m_singleModelMatcher);
        const unsigned image = candidate.first->imageLevel >> m_bitsForLevels;
        if (candidate.skipped)
            callback.secondStageSkipped(image, accessor);
        else if (callback.secondStage(image, accessor, levelsFor(*model, minLevels)) == 1)
            return true;
    }
    return false;
}

template <class Feature, class FeaturePoint, class IndexedModel, class WorldModel, class SingleMatcher>
bool TwoStageMatcher<Feature, FeaturePoint, IndexedModel, WorldModel, SingleMatcher>::runSecondStagesApart(
    std::vector<StagedCandidate>& staged, DatabaseMatchesCallback<Feature>& callback, unsigned minLevels, bool large) {
    using Accessor = FeatureDatabaseModelAccessor<Feature, IndexedModel, WorldModel, SingleMatcher>;
    struct Stage {
        size_t candidate;
        unsigned image;
        unsigned levels;
        std::shared_ptr<IndexedModel> model;
        std::optional<Accessor> accessor;
    };
    std::vector<Stage> stages;
    for (size_t k = 0; k < staged.size(); ++k) {
        if (staged[k].skipped)
            continue;
        std::shared_ptr<IndexedModel> model = m_database->getModel(staged[k].first->modelIndex);
        if (!model)
            continue;
        const unsigned levels = levelsFor(*model, minLevels);
        stages.push_back({k, unsigned(staged[k].first->imageLevel >> m_bitsForLevels), levels, std::move(model), {}});
    }
    // A large database's candidates are at most kMaxSecondStagesPerImage, one
    // round; a small one's are all of them.
    const size_t slots = callback.secondStageSlots();
    while (m_stageMatchers.size() < std::min(stages.size(), slots))
        m_stageMatchers.push_back(std::make_unique<SingleMatcher>(*m_singleModelMatcher));
    const auto compute = [&](size_t first, const std::vector<unsigned>& group) {
        const auto one = [&](unsigned slot) {
            Stage& stage = stages[first + slot];
            callback.computeSecondStage(slot, stage.image, *stage.accessor, stage.levels);
        };
        if (m_pool && group.size() > 1 && callback.parallelSecondStages())
            m_pool->run(static_cast<unsigned>(group.size()), [&](unsigned task, unsigned) { one(group[task]); });
        else
            for (unsigned slot : group)
                one(slot);
    };
    // The staged candidates before `end` not handed on yet are handed on in
    // candidate order, the skipped ones among them; the round's stages take
    // the slots from `first` on. A stage left for later is skipped in a large
    // database and computed as it comes in a small one, unless the image
    // ended before it. True when one ended the image.
    size_t handed = 0;
    const auto handOn = [&](size_t end, size_t first, const std::vector<bool>& later) {
        size_t next = first;
        for (; handed < end; ++handed) {
            if (next < stages.size() && stages[next].candidate == handed) {
                Stage& stage = stages[next];
                const auto slot = static_cast<unsigned>(next - first);
                ++next;
                if (later[slot] && large) {
                    callback.secondStageSkipped(stage.image, *stage.accessor);
                    continue;
                }
                if (later[slot])
                    compute(first, {slot});
                if (callback.finishSecondStage(slot, stage.image, *stage.accessor) == 1)
                    return true;
            } else if (staged[handed].skipped) {
                const std::shared_ptr<IndexedModel> model = m_database->getModel(staged[handed].first->modelIndex);
                if (!model)
                    continue;
                Accessor accessor(model, *m_database, *m_singleModelMatcher);
                callback.secondStageSkipped(unsigned(staged[handed].first->imageLevel >> m_bitsForLevels), accessor);
            }
        }
        return false;
    };
    std::vector<bool> later;
    for (size_t first = 0; first < stages.size(); first += slots) {
        const size_t count = std::min(slots, stages.size() - first);
        for (size_t j = 0; j < count; ++j)
            stages[first + j].accessor.emplace(stages[first + j].model, *m_database, *m_stageMatchers[j]);
        std::vector<unsigned> order(count);
        for (unsigned j = 0; j < order.size(); ++j)
            order[j] = j;
        if (m_secondStageRunOrder)
            m_secondStageRunOrder(order);
        // The stronger candidates first, each group at once where allowed;
        // the chance-level ones with them only where none of those found its
        // picture, and otherwise later.
        std::vector<unsigned> stronger, chance;
        for (unsigned slot : order)
            (staged[stages[first + slot].candidate].score <= kChanceFirstStageInliers ? chance : stronger)
                .push_back(slot);
        compute(first, stronger);
        const bool pictureFound = std::any_of(stronger.begin(), stronger.end(),
                                              [&](unsigned slot) { return callback.secondStageFoundPicture(slot); });
        later.assign(count, false);
        if (pictureFound)
            for (unsigned slot : chance)
                later[slot] = true;
        else
            compute(first, chance);
        // Up to the round's last candidate; after the last round, every one.
        const size_t end = first + count < stages.size() ? stages[first + count - 1].candidate + 1 : staged.size();
        if (handOn(end, first, later))
            return true;
    }
    if (stages.empty())
        return handOn(staged.size(), 0, later);
    return false;
}

template <class Feature, class FeaturePoint, class IndexedModel, class WorldModel, class SingleMatcher>
void TwoStageMatcher<Feature, FeaturePoint, IndexedModel, WorldModel, SingleMatcher>::secondLook(
    const HIPMatchResult* imageStart, const HIPMatchResult* imageEnd, const PointFeatureProvider<Feature>& provider,
    DatabaseMatchesCallback<Feature>& callback, const DetectionPredicate& predicate, unsigned minLevels) {
    const unsigned image = imageStart->imageLevel >> m_bitsForLevels;
    // The allowed candidates with the most first-stage results, in their order.
    auto& weighed = m_workspace.evidenceCandidates;
    weighed.clear();
    forEachAllowedCandidate(
        imageStart, imageEnd, callback, predicate,
        [&](const HIPMatchResult* first, const HIPMatchResult* last, std::shared_ptr<IndexedModel>) {
            weighed.push_back({0, size_t(last - first), first, last});
            return true;
        });
    const bool allWeighed = weighed.size() <= kMaxSecondLookEvidencePerImage;
    if (!allWeighed) {
        std::stable_sort(weighed.begin(), weighed.end(),
                         [](const SecondLookCandidate& a, const SecondLookCandidate& b) { return a.matches > b.matches; });
        weighed.resize(kMaxSecondLookEvidencePerImage);
        std::sort(weighed.begin(), weighed.end(),
                  [](const SecondLookCandidate& a, const SecondLookCandidate& b) { return a.first < b.first; });
    }
    auto& ranked = m_workspace.secondLooks;
    ranked.clear();
    for (const SecondLookCandidate& candidate : weighed) {
        const std::shared_ptr<IndexedModel> model = m_database->getModel(candidate.first->modelIndex);
        if (!model)
            continue;
        const unsigned evidence = detectFromMatchResults(Offer::Evidence, model, candidate.first, candidate.last,
                                                         provider, callback, minLevels);
        if (evidence > 0)
            ranked.push_back({evidence, m_workspace.matches.size(), candidate.first, candidate.last});
    }
    // Ties go to the candidate with more first-stage matches, then to the earlier one.
    std::stable_sort(ranked.begin(), ranked.end(), [](const SecondLookCandidate& a, const SecondLookCandidate& b) {
        return a.evidence != b.evidence ? a.evidence > b.evidence : a.matches > b.matches;
    });
    size_t looks = std::min<size_t>(ranked.size(), kMaxSecondLooksPerImage);
    if (!allWeighed) {
        const unsigned next = ranked.size() > 1 ? ranked[1].evidence : 0;
        looks = !ranked.empty() && ranked[0].evidence > kPartialEvidenceDominance * next ? 1 : 0;
    }
    auto& evidenced = m_workspace.evidenced;
    evidenced.clear();
    for (size_t k = 0; k < looks; ++k)
        if (allWeighed || ranked[k].evidence >= kMinFinerLevelEvidence)
            if (const std::shared_ptr<IndexedModel> model = m_database->getModel(ranked[k].first->modelIndex))
                evidenced.push_back(&model->modelData().commonData);
    callback.partialEvidence(image, evidenced, allWeighed);
    for (size_t k = 0; k < looks; ++k) {
        const std::shared_ptr<IndexedModel> model = m_database->getModel(ranked[k].first->modelIndex);
        if (!model)
            continue;
        if (detectFromMatchResults(Offer::SecondLook, model, ranked[k].first, ranked[k].last, provider, callback,
                                   minLevels) == 1)
            return;
    }
}

template <class Feature, class FeaturePoint, class IndexedModel, class WorldModel, class SingleMatcher>
void TwoStageMatcher<Feature, FeaturePoint, IndexedModel, WorldModel, SingleMatcher>::match(
    const PointFeatureProvider<Feature>& provider, DatabaseMatchesCallback<Feature>& callback,
    const DetectionPredicate& predicate, const unsigned& minLevelsIn) {
    if (!m_database)
        throw std::logic_error(
            "TwoStageDatabaseMatcher: attempting to match features before setDatabase() has been called");
    const unsigned n = provider.numImages();
    if (n == 0)
        return;
    const unsigned bitsForImages = bitsFor(n);
    if (bitsForImages + m_bitsForLevels >= 9)
        throw std::runtime_error(
            "TwoStageDatabaseMatcher: number of bits for images plus number of bits for levels must be 8 or less");
    const unsigned databaseLevels = m_database->maxPyramidLevels();
    if (databaseLevels != m_maxNumLevels) {
        if (m_maxNumLevels < databaseLevels)
            throw std::runtime_error("TwoStageDatabaseMatcher: maxNumLevels is less than Database maxPyramidLevels");
        visualTrackingLogger.getStream(LOG_DEBUG, 0)
            << "TwoStageDatabaseMatcher: maxNumLevels is greater than Database maxPyramidLevels" << std::endl;
    }
    const unsigned minLevels = minLevelsIn;
    if (minLevels > m_maxNumLevels)
        throw std::runtime_error("TwoStageDatabaseMatcher: minLevels should not be greater than m_maxNumLevels");
    if (minLevels == 0)
        throw std::runtime_error("TwoStageDatabaseMatcher: minLevels should not be zero");

    auto& ws = m_workspace;
    ws.results.clear();
    const DatabaseReaderTicket<Database> ticket(*m_database);

    ws.levelFeatures.resize(m_maxNumLevels);
    for (unsigned l = 0; l < m_maxNumLevels; ++l) {
        auto& level = ws.levelFeatures[l];
        level.clear();
        for (unsigned i = 0; i < n; ++i) {
            const uint8_t tag = static_cast<uint8_t>(l + (i << m_bitsForLevels));
            for (const PointFeature<Feature>& f : provider.features(i, l))
                level.push_back(convert(f, tag));
        }
        std::stable_sort(level.begin(), level.end(),
                         [this](const FeaturePoint& a, const FeaturePoint& b) { return keyOf(a) < keyOf(b); });
    }
    groupRunsByKey();
    lookupLevels();
    if (ws.results.empty())
        return;

    // Counting sort by (image, model, level), stable.
    unsigned numModels = 0;
    for (const HIPMatchResult& r : ws.results)
        numModels = std::max<unsigned>(numModels, r.modelIndex);
    numModels += 1;
    const size_t numBuckets = (size_t(numModels) * n) << m_bitsForLevels;
    ws.bucketCounts.assign(numBuckets + 1, 0);
    auto keyOfResult = [&](const HIPMatchResult& r) {
        const unsigned image = r.imageLevel >> m_bitsForLevels;
        const unsigned level = r.imageLevel - (image << m_bitsForLevels);
        return ((size_t(image) * numModels + r.modelIndex) << m_bitsForLevels) + level;
    };
    for (const HIPMatchResult& r : ws.results)
        ++ws.bucketCounts[keyOfResult(r) + 1];
    for (size_t b = 1; b <= numBuckets; ++b)
        ws.bucketCounts[b] += ws.bucketCounts[b - 1];
    ws.sortedResults.resize(ws.results.size());
    for (const HIPMatchResult& r : ws.results)
        ws.sortedResults[ws.bucketCounts[keyOfResult(r)]++] = r;

    const HIPMatchResult* begin = ws.sortedResults.data();
    const HIPMatchResult* end = begin + ws.sortedResults.size();
    for (const HIPMatchResult* imageStart = begin; imageStart != end;) {
        const unsigned image = imageStart->imageLevel >> m_bitsForLevels;
        const HIPMatchResult* imageEnd = imageStart;
        while (imageEnd != end && unsigned(imageEnd->imageLevel >> m_bitsForLevels) == image)
            ++imageEnd;
        bool done = false;
        auto& staged = ws.staged;
        staged.clear();
        if (!runFirstStagesApart(imageStart, imageEnd, provider, callback, predicate, minLevels))
            forEachAllowedCandidate(imageStart, imageEnd, callback, predicate,
                                    [&](const HIPMatchResult* first, const HIPMatchResult* last,
                                        const std::shared_ptr<IndexedModel>& model) {
                                        const unsigned score = detectFromMatchResults(
                                            Offer::FirstStage, model, first, last, provider, callback, minLevels);
                                        if (score >= kUnstagedAnswer)
                                            done = score - kUnstagedAnswer == 1;
                                        else if (score > 0)
                                            staged.push_back({score, false, first, last});
                                        return !done;
                                    });
        if (!done && !staged.empty())
            done = runSecondStages(staged, callback, minLevels);
        if (!done && callback.wantsSecondLook(image))
            secondLook(imageStart, imageEnd, provider, callback, predicate, minLevels);
        imageStart = imageEnd;
    }
}

} // namespace orvanta::vision::tracking
