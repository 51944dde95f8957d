/*
 * Three independent filters thin a list of point matches into a vector of the caller, dropping
 * what it held. The first finds an error bound from a histogram, the second compares each match
 * with those already accepted, and the third sorts packed keys to rank the matches of an image
 * point. The input must not lie in the output vector, which is overwritten before the input has
 * been read through.
 */
#include "vision/visualtracking/matching/selectmatches.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace orvanta::vision::tracking {

namespace {
constexpr int kMaxErrorScore = 31;
}

void selectPrimaryMatches(ContiguousRange<const PointFeatureMatch> matches,
                          std::vector<PointFeatureMatch>& primaryMatches, unsigned minNumMatches,
                          unsigned maxNumMatches) {
    const size_t n = matches.size();
    if (n <= minNumMatches) {
        primaryMatches.assign(matches.begin(), matches.end());
        return;
    }
    unsigned count[kMaxErrorScore + 1] = {};
    for (const PointFeatureMatch& m : matches)
        ++count[std::clamp(m.error, 0, kMaxErrorScore)];

    // Scores outside 0..31, or too few good matches, would walk past the
    // histogram; the bound stops at the last bucket instead.
    int maxErrorForPrimaryMatch = 0;
    size_t cumulative = count[0];
    while (cumulative < minNumMatches && maxErrorForPrimaryMatch < kMaxErrorScore) {
        ++maxErrorForPrimaryMatch;
        cumulative += count[maxErrorForPrimaryMatch];
    }

    primaryMatches.clear();
    if (maxNumMatches >= cumulative) {
        primaryMatches.reserve(cumulative);
        for (const PointFeatureMatch& m : matches)
            if (m.error <= maxErrorForPrimaryMatch)
                primaryMatches.push_back(m);
        return;
    }
    primaryMatches.reserve(maxNumMatches);
    // Places left for matches exactly at the bound. With 2 matches of score 0, 3 of score 1 and a
    // maximum of 4, the bound is 1, cumulative is 5 and 3 - (5 - 4) = 2 places remain. This relies
    // on maxNumMatches being at least minNumMatches, as fewer than minNumMatches lie below a bound
    // above 0.
    size_t placesAtBound = count[maxErrorForPrimaryMatch] - (cumulative - maxNumMatches);
    for (const PointFeatureMatch& m : matches) {
        if (m.error < maxErrorForPrimaryMatch) {
            primaryMatches.push_back(m);
        } else if (m.error == maxErrorForPrimaryMatch && placesAtBound > 0) {
            primaryMatches.push_back(m);
            --placesAtBound;
        }
    }
}

void removeDuplicateMatches(const PointFeatureMatch* begin, const PointFeatureMatch* end,
                            std::vector<PointFeatureMatch>& out) {
    out.clear();
    for (const PointFeatureMatch* p = begin; p != end; ++p) {
        bool duplicate = false;
        for (PointFeatureMatch& q : out) {
            if (p->imagePoint[0] != q.imagePoint[0] || p->imagePoint[1] != q.imagePoint[1])
                continue;
            bool close = true;
            for (int k = 0; k < 3; ++k) {
                const float difference = p->modelPoint[k] - q.modelPoint[k];
                // Written as a negated test so that a NaN difference counts as not close.
                if (!(std::fabs(static_cast<double>(difference)) < 0.02))
                    close = false;
            }
            if (!close)
                continue;
            // The better match takes over the earlier one's place in out, and later matches are
            // compared with its model point from then on.
            if (p->error < q.error)
                q = *p;
            duplicate = true;
            break;
        }
        if (!duplicate)
            out.push_back(*p);
    }
}

void keepBestMatchesPerImagePoint(ContiguousRange<const PointFeatureMatch> matches,
                                  std::vector<PointFeatureMatch>& kept, unsigned budget, unsigned minPerImagePoint) {
    kept.clear();
    const size_t n = matches.size();
    if (n <= budget) {
        kept.assign(matches.begin(), matches.end());
        return;
    }
    // One key per match: the image point's bits, then the error score and the
    // match's place, so that a sort puts each point's best matches first.
    struct Key {
        uint64_t point;
        uint64_t rank;
        bool operator<(const Key& other) const {
            return point != other.point ? point < other.point : rank < other.rank;
        }
    };
    std::vector<Key> keys(n);
    const PointFeatureMatch* m = matches.begin();
    for (size_t i = 0; i < n; ++i) {
        uint32_t x = 0;
        uint32_t y = 0;
        std::memcpy(&x, &m[i].imagePoint[0], sizeof x);
        std::memcpy(&y, &m[i].imagePoint[1], sizeof y);
        const uint64_t error = static_cast<uint64_t>(std::clamp(m[i].error, 0, kMaxErrorScore));
        // The coordinates' bits serve to group equal points, not to order them by value. The index
        // in the low half of rank breaks ties by position and makes the keys distinct, so an
        // unstable sort still gives one result; it must fit in 32 bits.
        keys[i] = {(static_cast<uint64_t>(x) << 32) | y, (error << 32) | i};
    }
    std::sort(keys.begin(), keys.end());
    size_t points = 0;
    for (size_t j = 0; j < n; ++j)
        points += j == 0 || keys[j].point != keys[j - 1].point;
    // Here n exceeds budget, so there is at least one point to divide by. Three points with budget
    // 6 get 2 each; with budget 4 and a minimum of 3 they get 3 each, which may exceed the budget.
    const size_t perPoint = std::max<size_t>(minPerImagePoint, budget / points);

    std::vector<bool> keep(n, false);
    size_t run = 0;
    for (size_t j = 0; j < n; ++j) {
        if (j > 0 && keys[j].point != keys[j - 1].point)
            run = 0;
        if (run++ < perPoint)
            keep[static_cast<size_t>(keys[j].rank & 0xffffffffu)] = true;
    }
    for (size_t i = 0; i < n; ++i)
        if (keep[i])
            kept.push_back(m[i]);
}

} // namespace orvanta::vision::tracking
