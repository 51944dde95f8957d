#pragma once

// Matching a frame batch against a short list of models one model at a time,
// without a database index: the matches of each model and frame are final.

#include <memory>
#include <vector>

#include "vision/visualtracking/matching/pointfeatures.h"

namespace orvanta::vision::tracking {

// Compares one model with the frames of a provider.
template <typename Model, typename Feature> class PointFeatureModelMatcher : public PointFeatureMatcher<Feature> {
public:
    // The caller keeps the model alive while it is set.
    virtual void setModel(const Model* model) = 0;
};

// Compares the frames of a provider with every model of a store.
template <typename Feature> class PointFeatureDatabaseMatcher {
public:
    virtual ~PointFeatureDatabaseMatcher() = default;
    virtual void match(const PointFeatureProvider<Feature>& provider, DatabaseMatchesCallback<Feature>& callback,
                       const DetectionPredicate& predicate, const unsigned& minLevels) = 0;
    virtual bool isDatabaseEmpty() const = 0;
    // The threads that share a match (the calling one among them).
    virtual unsigned workerThreads() const { return 1; }
};

template <typename Model, typename Feature>
class ModelByModelDatabaseMatcher : public PointFeatureDatabaseMatcher<Feature> {
public:
    explicit ModelByModelDatabaseMatcher(std::shared_ptr<PointFeatureModelMatcher<Model, Feature>> modelMatcher)
        : m_worker(std::move(modelMatcher)) {}

    // The snapshot of the store's list; it keeps its models alive until replaced.
    std::vector<std::shared_ptr<const Model>>& models() { return m_worker.models; }

    bool isDatabaseEmpty() const override { return m_worker.models.empty(); }

    void match(const PointFeatureProvider<Feature>& provider, DatabaseMatchesCallback<Feature>& callback,
               const DetectionPredicate& predicate, const unsigned& minLevels) override {
        Worker& w = m_worker;
        w.callback = &callback;
        const unsigned n = provider.numImages();
        w.frameDone.assign(n, 0);
        for (w.current = 0; w.current < w.models.size(); ++w.current) {
            const Model& model = *w.models[w.current];
            if (!predicate(model.metaData()))
                continue;
            w.modelMatcher->setModel(&model);
            for (unsigned k = 0; k < n; ++k) {
                if (w.frameDone[k] == 1)
                    continue;
                w.currentFrame = k;
                const SingleFrameFeatureProvider<Feature> single(provider, k);
                w.modelMatcher->match(single, w, minLevels);
            }
        }
        w.modelMatcher->setModel(nullptr);
    }

private:
    struct Worker : public MatchesCallback, public PointFeatureModelAccessor<Feature> {
        explicit Worker(std::shared_ptr<PointFeatureModelMatcher<Model, Feature>> matcher)
            : modelMatcher(std::move(matcher)) {}

        void operator()(ContiguousRange<const PointFeatureMatch> matches, unsigned, unsigned levels) override {
            // The model matcher sees a single image; the batch's index is ours.
            frameDone[currentFrame] = (*callback)(matches, currentFrame, *this, levels);
        }
        const CommonModelData& commonModelData() const override { return models[current]->modelData().commonData; }
        const std::vector<SignedBin>& bins() const override { return models[current]->modelData().bins; }
        int featureType() const override { return models[current]->featureType(); }
        bool isDatabaseCandidate() const override { return false; }
        typename PointFeatureModelAccessor<Feature>::Rebuild rebuildMatcher() override {
            return {models[current], nullptr};
        }

        std::shared_ptr<PointFeatureModelMatcher<Model, Feature>> modelMatcher;
        DatabaseMatchesCallback<Feature>* callback = nullptr;
        size_t current = 0;
        unsigned currentFrame = 0;
        std::vector<std::shared_ptr<const Model>> models;
        std::vector<int> frameDone;
    };

    Worker m_worker;
};

} // namespace orvanta::vision::tracking
