#pragma once

#include <vector>

#include "vision/visualtracking/types/contiguousrange.h"
#include "vision/visualtracking/types/pointfeaturematch.h"

namespace orvanta::vision::tracking {

// Keeps the matches with the lowest error scores: every match below the
// smallest score at which at least minNumMatches qualify, and of the matches
// at that score the first ones, up to maxNumMatches in all. Range order is kept.
void selectPrimaryMatches(ContiguousRange<const PointFeatureMatch> matches,
                          std::vector<PointFeatureMatch>& primaryMatches, unsigned minNumMatches,
                          unsigned maxNumMatches);

// Merges matches that pair the same image point with model points closer than
// 0.02 in each coordinate; of two duplicates the lower error stays.
void removeDuplicateMatches(const PointFeatureMatch* begin, const PointFeatureMatch* end,
                            std::vector<PointFeatureMatch>& out);

// Thins a set of more than `budget` matches: each image point keeps its
// matches with the lowest error scores (the earlier of equal scores), as many
// as the budget gives each image point alike but at least minPerImagePoint.
// Range order is kept; a set within the budget is copied whole.
void keepBestMatchesPerImagePoint(ContiguousRange<const PointFeatureMatch> matches,
                                  std::vector<PointFeatureMatch>& kept, unsigned budget, unsigned minPerImagePoint);

} // namespace orvanta::vision::tracking
