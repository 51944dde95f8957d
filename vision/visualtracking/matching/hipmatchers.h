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
#include "vision/visualtracking/matching/pyramidlevelmatcher.h"
#include "vision/visualtracking/matching/twostagematcher.h"

namespace orvanta::vision::tracking {

using HIPImageFeature = PointFeature<HIPFeatureWithIndex>;

// What the detection core reads of a HIP model.
inline DetectionModelView detectionViewOf(const HIPModelData::SharedData& data) {
    return DetectionModelView{&data.commonData, &data.bins, kFeatureTypeHIP};
}

// Matches the features of every image against one model, pyramid level by
// pyramid level; HIP error at most 6 against the model's descriptors of the
// same viewpoint-bin side.
class HIPSingleModelMatcher : public PyramidLevelMatcher<WorldModelHIP, HIPFeatureWithIndex> {
public:
    void matchLevel(ContiguousRange<const HIPImageFeature> features, const WorldModelHIP& model,
                    std::vector<PointFeatureMatch>& out, unsigned level, const ScaleOption& option) override;

private:
    struct Found {
        uint32_t feature; // within its block
        uint32_t bin;
        uint32_t index; // within the bin side
        uint32_t error;
    };

    HIPMatchScratch m_scratch;
    std::vector<unsigned> m_bins;
    std::vector<uint32_t> m_side; // features of one polarity in a block
    std::vector<Found> m_found;
};

// The HIP instance of the two-stage database matcher.
class HIPDatabaseMatcher : public TwoStageMatcher<HIPFeatureWithIndex, HIPFeaturePointWithImageId, IndexedHIPModel,
                                                  WorldModelHIP, HIPSingleModelMatcher> {
public:
    explicit HIPDatabaseMatcher(unsigned maxNumLevels);

    void setDatabase(HIPDatabase& database) {
        m_database = &database;
        m_hipDatabase = &database;
    }

protected:
    HIPFeaturePointWithImageId convert(const HIPImageFeature& feature, uint8_t imageLevel) const override;
    uint32_t keyOf(const HIPFeaturePointWithImageId& point) const override { return point.index; }
    void lookupDatabase(const LookupRun<HIPFeaturePointWithImageId>* runs, size_t count,
                        std::vector<HIPMatchResult>& results, unsigned worker, unsigned pictureLimit) override;
    // The HIP database answers readers at once.
    bool concurrentLookups() const override { return true; }
    void prepareWorkers(unsigned workers) override { m_accessorWorkspaces.resize(workers); }

private:
    HIPDatabase* m_hipDatabase = nullptr;
    std::vector<HIPDatabaseAccessorWorkspace> m_accessorWorkspaces{1}; // one a worker
};

} // namespace orvanta::vision::tracking
