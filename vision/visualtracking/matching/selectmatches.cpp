#include "vision/visualtracking/matching/selectmatches.h"

#include <algorithm>
#include <cmath>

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
                if (!(std::fabs(static_cast<double>(difference)) < 0.02))
                    close = false;
            }
            if (!close)
                continue;
            if (p->error < q.error)
                q = *p;
            duplicate = true;
            break;
        }
        if (!duplicate)
            out.push_back(*p);
    }
}

} // namespace orvanta::vision::tracking
