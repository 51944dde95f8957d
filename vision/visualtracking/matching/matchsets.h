#pragma once

// Match-set providers: how the matches of one image-model pair are cut into
// the sets that the inlier search takes one at a time.

#include <vector>

#include "vision/visualtracking/matching/commonmodeldata.h"
#include "vision/visualtracking/types/contiguousrange.h"
#include "vision/visualtracking/types/pointfeaturematch.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking {

struct DetectionOptions;

using MatchRange = ContiguousRange<const PointFeatureMatch>;

class MatchSetProvider {
public:
    virtual ~MatchSetProvider() = default;
    // The next set, valid until the next call of next or reset; false when
    // none is left.
    virtual bool next(MatchRange& out) = 0;
    virtual void reset(MatchRange matches, const CommonModelData& data, const Camera& camera) = 0;
};

class AllMatchesInOneSet : public MatchSetProvider {
public:
    bool next(MatchRange& out) override;
    void reset(MatchRange matches, const CommonModelData& data, const Camera& camera) override;

private:
    MatchRange m_matches;
    bool m_done = true;
};

// One set per nine viewpoint bins of a spherical model.
class SphericalMatchesProvider : public MatchSetProvider {
public:
    bool next(MatchRange& out) override;
    void reset(MatchRange matches, const CommonModelData& data, const Camera& camera) override;

private:
    std::vector<std::vector<PointFeatureMatch>> m_groups;
    std::vector<PointFeatureMatch> m_current;
    unsigned m_numGroups = 0;
    unsigned m_nextGroup = 0;
};

// Drops the matches of one background type before the wrapped provider.
class SingleBackgroundTypeMatchesProvider : public MatchSetProvider {
public:
    bool next(MatchRange& out) override;
    void reset(MatchRange matches, const CommonModelData& data, const Camera& camera) override;

    std::vector<PointFeatureMatch> m_current;
    MatchSetProvider* m_nextMatchSetProvider = nullptr;
    int32_t m_excludedType = 0;
};

// Runs the wrapped provider over background types 0 and 1, then over 0 and 2.
class GroupByBackgroundTypeMatchesProvider : public MatchSetProvider {
public:
    bool next(MatchRange& out) override;
    void reset(MatchRange matches, const CommonModelData& data, const Camera& camera) override;

    std::vector<PointFeatureMatch> m_firstGroup;
    std::vector<PointFeatureMatch> m_secondGroup;
    bool m_secondGroupStarted = false;
    MatchSetProvider* m_nextMatchSetProvider = nullptr;
    const CommonModelData* m_storedModelData = nullptr;
    Camera m_storedCamera;
};

// Spatial subsets of long match lists: windows over the image sized to the
// model's expected appearance, band by band from small to large scales.
class MatchSubsetProvider : public MatchSetProvider {
public:
    bool next(MatchRange& out) override;
    void reset(MatchRange matches, const CommonModelData& data, const Camera& camera) override;

private:
    struct ScaleGrid {
        std::vector<std::vector<PointFeatureMatch>> cells;
        int scaleIndex = 0;
        int columns = 1;
        int rows = 1;
        float cellWidth = 0;
        float cellHeight = 0;
        float reach = 0;
    };

    const ScaleGrid* gridOf(int scaleIndex) const;
    void collect(float x0, float x1, float y0, float y1);

    MatchRange m_matches;
    Camera m_camera;
    float m_meanSize = 0;
    float m_modelScale = 0;
    float m_halfDiagonal = 0;
    int m_bandOffset = 2;
    std::vector<ScaleGrid> m_grids;
    int m_maxScaleIndex = 0;
    float m_imageWidth = 0;
    float m_imageHeight = 0;
    int m_band = 0;
    int m_column = 0;
    int m_row = 0;
    int m_columns = 0;
    int m_rows = 0;
    bool m_walking = false;
    bool m_finished = false;
    std::vector<PointFeatureMatch> m_subset;
};

// The providers of one detection core, reused for every pair.
struct MatchSetProviders {
    AllMatchesInOneSet allMatchesInOneSet;
    MatchSubsetProvider matchSubsets;
    SphericalMatchesProvider sphericalMatches;
    SingleBackgroundTypeMatchesProvider singleBackgroundType;
    GroupByBackgroundTypeMatchesProvider groupByBackgroundType;
};

// Picks and chains the providers for a pair and resets the outer one on the
// matches. Throws std::runtime_error for the combinations spherical models
// do not support.
MatchSetProvider* selectMatchSetProvider(MatchRange matches, const DetectionOptions& options,
                                         MatchSetProviders& providers, const CommonModelData& data,
                                         const Camera& camera);

// Viewpoint bin minus three per pyramid level: thirds of an octave.
inline int scaleIndexOf(const PointFeatureMatch& m) { return m.viewpointBin - 3 * int(m.pyramidLevel); }

} // namespace orvanta::vision::tracking
