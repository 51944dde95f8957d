#pragma once

// The second stage of database detection: matches the features of every
// image against one model, pyramid level by pyramid level, and hands each
// image's matches to the callback. Instances supply the per-level matching.

#include <algorithm>
#include <vector>

#include "vision/visualtracking/matching/modelbymodeldatabasematcher.h"
#include "vision/visualtracking/matching/pointfeatures.h"

namespace orvanta::vision::tracking {

// Viewpoint bins whose scale lies further above the level than this are
// not tried (scale option modes 1 and 2).
float viewpointBinWindow(const ScaleOption& option, const CommonModelData& data);

template <class Model, class Feature> class PyramidLevelMatcher : public PointFeatureModelMatcher<Model, Feature> {
public:
    void setModel(const Model& model) { m_model = &model; }
    void setModel(const Model* model) override { m_model = model; }

    void match(const PointFeatureProvider<Feature>& provider, MatchesCallback& callback,
               const unsigned& minLevels) override {
        const unsigned n = provider.numImages();
        unsigned levels = minLevels;
        if (levels == 1 && m_model->modelData().commonData.twoPyramidLevels)
            levels = 2;
        levels = std::min(levels, provider.numLevels());
        for (unsigned i = 0; i < n; ++i) {
            m_matches.clear();
            const unsigned offset = provider.levelOffset(i);
            const ScaleOption option = provider.scaleOption(i);
            for (unsigned l = 0; l < levels; ++l)
                matchLevel(provider.features(i, l), *m_model, m_matches, l + offset, option);
            if (!m_matches.empty())
                callback(ContiguousRange<const PointFeatureMatch>(m_matches), i, levels);
        }
    }

    virtual void matchLevel(ContiguousRange<const PointFeature<Feature>> features, const Model& model,
                            std::vector<PointFeatureMatch>& out, unsigned level, const ScaleOption& option) = 0;

private:
    const Model* m_model = nullptr;
    std::vector<PointFeatureMatch> m_matches;
};

} // namespace orvanta::vision::tracking
