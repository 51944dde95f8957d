#pragma once

// Matching camera features against trained HIP models: against one model
// level by level (the second stage), and against the whole HIP database in two
// stages (lookup by descriptor index, then per candidate model).

#include <memory>
#include <vector>

#include "vision/visualtracking/matching/detectionscore.h"
#include "vision/visualtracking/matching/featuredatabase.h"
#include "vision/visualtracking/matching/hipdatabase.h"
#include "vision/visualtracking/matching/hipmatchkernels.h"
#include "vision/visualtracking/matching/pointfeatures.h"

namespace orvanta::vision::tracking {

using HIPImageFeature = PointFeature<HIPFeatureWithIndex>;

// What the detection core reads of a HIP model.
inline DetectionModelView detectionViewOf(const HIPModelData::SharedData& data) {
    return DetectionModelView{&data.commonData, &data.bins, kFeatureTypeHIP};
}

// Matches the features of every image against one model, pyramid level by
// pyramid level; HIP error at most 6 against the model's descriptors of the
// same viewpoint-bin side.
class HIPSingleModelMatcher : public PointFeatureMatcher<HIPFeatureWithIndex> {
public:
    void setModel(const WorldModelHIP& model) { m_model = &model; }
    void match(const PointFeatureProvider<HIPFeatureWithIndex>& provider, MatchesCallback& callback,
               const unsigned& minLevels) override;
    void matchLevel(ContiguousRange<const HIPImageFeature> features, const WorldModelHIP& model,
                    std::vector<PointFeatureMatch>& out, unsigned level, const ScaleOption& option);

private:
    const WorldModelHIP* m_model = nullptr;
    std::vector<PointFeatureMatch> m_matches;
    HIPMatchScratch m_scratch;
};

// Scratch of one database matcher.
struct DatabaseMatcherWorkspace {
    std::vector<std::vector<HIPFeaturePointWithImageId>> levelFeatures;
    std::vector<const HIPFeaturePointWithImageId*> groupStarts;
    std::vector<uint32_t> bucketCounts;
    std::vector<HIPMatchResult> results;
    std::vector<HIPMatchResult> sortedResults;
    std::vector<PointFeatureMatch> matches;
};

// The HIP instance of the two-stage database matcher.
class HIPDatabaseMatcher {
public:
    explicit HIPDatabaseMatcher(unsigned maxNumLevels);

    void setDatabase(HIPDatabase& database) { m_database = &database; }
    bool isDatabaseEmpty() const { return m_database->numModels() == 0; }

    // Looks the provider's features up in the database and offers every
    // allowed candidate model of every image, with its matches, to the
    // callback; an answer of 1 ends that image.
    void match(const PointFeatureProvider<HIPFeatureWithIndex>& provider,
               DatabaseMatchesCallback<HIPFeatureWithIndex>& callback, const ModelPredicate& predicate,
               const unsigned& minLevels);

    unsigned maxNumLevels() const { return m_maxNumLevels; }

private:
    int detectFromMatchResults(const std::shared_ptr<IndexedHIPModel>& model, const HIPMatchResult* first,
                               const HIPMatchResult* last, const PointFeatureProvider<HIPFeatureWithIndex>& provider,
                               DatabaseMatchesCallback<HIPFeatureWithIndex>& callback, unsigned minLevels);
    void lookupDatabase(const HIPFeaturePointWithImageId* begin, const HIPFeaturePointWithImageId* end,
                        unsigned startIndex);

    unsigned m_maxNumLevels;
    unsigned m_bitsForLevels;
    HIPDatabase* m_database = nullptr;
    std::shared_ptr<HIPSingleModelMatcher> m_singleModelMatcher;
    DatabaseMatcherWorkspace m_workspace;
    HIPDatabaseAccessorWorkspace m_accessorWorkspace;
};

// Bit length of n - 1 (0 for n <= 1).
unsigned bitsFor(unsigned n);

} // namespace orvanta::vision::tracking
