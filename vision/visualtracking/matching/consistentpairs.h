#pragma once

// Pairwise-consistency pre-filter of the primary matches of a match set, and
// the removal of a found detection's matches before the set is searched again.

#include <cstdint>
#include <vector>

#include "vision/visualtracking/geometry/ransac.h"
#include "vision/visualtracking/matching/commonmodeldata.h"
#include "vision/visualtracking/types/contiguousrange.h"
#include "vision/visualtracking/types/pointfeaturematch.h"
#include "vision/visualtracking/matching/quadrilateral.h"

namespace orvanta::vision::tracking {

struct DetectionOptions;

using ConsistencyMatrix = BitMatrix<unsigned short>;

struct ConsistentPairEntry {
    uint32_t binaryAngle; // a full turn is 2^32
    int32_t scaleIndex;
    uint32_t matchIndex;
};

// The entries' data in angle order, one column per quantity, so that the
// vector kernel tests four partners per step; three entries of padding.
struct ConsistentPairColumns {
    std::vector<float> imageX, imageY, modelX, modelY, cosine, sine;
    std::vector<int32_t> scaleIndex;
    std::vector<uint32_t> matchIndex;
};

struct ConsistentPairsWorkspace {
    std::vector<float> m_rotations;         // cos, sin per primary match
    std::vector<float> m_modelOrientations; // per primary match
    std::vector<float> m_modelPositions;    // x, y per primary match
    std::vector<ConsistentPairEntry> m_entries;
    std::vector<float> m_scaleErrors; // expected scale per scale-index sum
    ConsistentPairColumns m_columns;
    // Pairs found by the vector kernel, as sorted positions: each entry's
    // partners tested from its side (forward), and those that tested it.
    std::vector<uint32_t> m_forward, m_forwardStart, m_backward, m_backwardStart, m_cursor;
    std::vector<uint8_t> m_pruned; // per match
};

// Marks the pairs of primary matches that agree in rotation (30 degrees), in
// scale (2 thirds of an octave) and, for flat models, in the direction and
// length of their displacement; counts the partners of each match. A negative
// scaleRatio skips the length test.
void computeConsistentPairs(const std::vector<PointFeatureMatch>& primaryMatches, ConsistencyMatrix& consistency,
                            int minConsistentCount, const CommonModelData& model, ConsistentPairsWorkspace& workspace,
                            const DetectionOptions& options, std::vector<uint32_t>& counts, double scaleRatio);

// The same, testing one pair at a time: the reference of the vector kernel.
void computeConsistentPairsScalar(const std::vector<PointFeatureMatch>& primaryMatches, ConsistencyMatrix& consistency,
                                  int minConsistentCount, const CommonModelData& model,
                                  ConsistentPairsWorkspace& workspace, const DetectionOptions& options,
                                  std::vector<uint32_t>& counts, double scaleRatio);

// Appends every primary match consistent with the base, in index order.
void appendConsistentMatches(const std::vector<PointFeatureMatch>& primaryMatches,
                             std::vector<PointFeatureMatch>& workingSet, unsigned base,
                             const ConsistencyMatrix& consistency);

// The base's consistent partners below `limit`, and how many of them have no
// bit in `marked` (a row of the matrix's width).
struct PartnerCount {
    uint32_t partners = 0;
    uint32_t unmarked = 0;
};
PartnerCount countPartners(const ConsistencyMatrix& consistency, unsigned base, uint32_t limit,
                           const std::vector<unsigned short>& marked);

// Takes match i out of the consistency state.
void removeFromConsistency(ConsistencyMatrix& consistency, std::vector<uint32_t>& counts, unsigned i);

// Every available match inside the quadrilateral becomes unavailable (and
// leaves the consistency state when asked); the others go to `remaining`.
// True when fewer than `minimum` remain.
bool removeMatchesInsideQuadrilateral(ContiguousRange<const PointFeatureMatch> matches, bool updateConsistency,
                                      ConsistencyMatrix& consistency, std::vector<uint32_t>& counts,
                                      std::vector<PointFeatureMatch>& remaining, const Quadrilateral& quad,
                                      std::vector<bool>& available, unsigned minimum);

} // namespace orvanta::vision::tracking
