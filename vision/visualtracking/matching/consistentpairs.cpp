#include "vision/visualtracking/matching/consistentpairs.h"

#include <algorithm>
#include <cmath>

#include "vision/visualtracking/types/detectionoptions.h"

namespace orvanta::vision::tracking {

namespace {

constexpr uint32_t kThirtyDegrees = 357913940u;

struct PairContext {
    const ConsistentPairsWorkspace& workspace;
    const std::vector<PointFeatureMatch>& matches;
    ConsistencyMatrix& consistency;
    std::vector<uint32_t>& counts;
    bool spherical;
    double scaleRatio;
    // workspace.m_scaleErrors[sum - minScaleSum] when the table was filled.
    bool tabulated;
    int32_t minScaleSum;
};

float expectedScale(double scaleRatio, int32_t scaleIndexSum) {
    return static_cast<float>(scaleRatio / std::pow(double(1.1224620342254639f), double(scaleIndexSum)));
}

// Calls f(l) for every set bit l of row k in ascending order. Each word is
// read once, before f runs for its bits; f may clear bit (k, l) and bits of
// other rows.
template <class F> void forEachSetInRow(const ConsistencyMatrix& matrix, uint32_t k, F f) {
    const uint32_t wordsPerRow = matrix.wordsPerRow();
    const unsigned short* row = matrix.words().data() + size_t(k) * wordsPerRow;
    for (uint32_t w = 0; w < wordsPerRow; ++w) {
        uint32_t bits = row[w];
        while (bits) {
            const uint32_t b = static_cast<uint32_t>(__builtin_ctz(bits));
            bits &= bits - 1;
            f(w * ConsistencyMatrix::kBitsPerWord + b);
        }
    }
}

void markPair(PairContext& c, uint32_t a, uint32_t b) {
    c.consistency.set(a, b, true);
    c.consistency.set(b, a, true);
    ++c.counts[a];
    ++c.counts[b];
}

bool rotatedWithin30Degrees(const float* rotation, float dmx, float dmy, float dix, float diy, float product) {
    const float cs = rotation[0], sn = rotation[1];
    const float c = (dmx * cs - dmy * sn) * dix + (dmx * sn + dmy * cs) * diy;
    return c > 0 && c * c > 0.75f * product;
}

void testPair(PairContext& c, const ConsistentPairEntry& a, const ConsistentPairEntry& b) {
    if (std::abs(a.scaleIndex - b.scaleIndex) > 2)
        return;
    if (c.spherical) {
        markPair(c, a.matchIndex, b.matchIndex);
        return;
    }
    const float* positions = c.workspace.m_modelPositions.data();
    const float dmx = positions[2 * b.matchIndex] - positions[2 * a.matchIndex];
    const float dmy = positions[2 * b.matchIndex + 1] - positions[2 * a.matchIndex + 1];
    const PointFeatureMatch& ma = c.matches[a.matchIndex];
    const PointFeatureMatch& mb = c.matches[b.matchIndex];
    const float dix = mb.imagePoint[0] - ma.imagePoint[0];
    const float diy = mb.imagePoint[1] - ma.imagePoint[1];
    const float di2 = dix * dix + diy * diy;
    const float dm2 = dmx * dmx + dmy * dmy;
    const float product = di2 * dm2;
    if (!rotatedWithin30Degrees(&c.workspace.m_rotations[2 * a.matchIndex], dmx, dmy, dix, diy, product) ||
        !rotatedWithin30Degrees(&c.workspace.m_rotations[2 * b.matchIndex], dmx, dmy, dix, diy, product))
        return;
    if (!(c.scaleRatio < 0)) {
        const int32_t sum = a.scaleIndex + b.scaleIndex;
        const float e =
            c.tabulated ? c.workspace.m_scaleErrors[size_t(sum - c.minScaleSum)] : expectedScale(c.scaleRatio, sum);
        const float q = (di2 / dm2) / (e * e);
        if (!(0.0625f <= q && q <= 16.0f))
            return;
    }
    markPair(c, a.matchIndex, b.matchIndex);
}

} // namespace

void computeConsistentPairs(const std::vector<PointFeatureMatch>& primaryMatches, ConsistencyMatrix& consistency,
                            int minConsistentCount, const CommonModelData& model, ConsistentPairsWorkspace& workspace,
                            const DetectionOptions& options, std::vector<uint32_t>& counts, double scaleRatio) {
    const uint32_t m = static_cast<uint32_t>(primaryMatches.size());
    counts.assign(m, 0);
    workspace.m_rotations.resize(2 * size_t(m));
    workspace.m_modelPositions.resize(2 * size_t(m));
    workspace.m_modelOrientations.resize(m);
    workspace.m_entries.resize(m);
    consistency.reset(m, m, false);

    const uint32_t kind = (model.flags >> 8) & 0xF;
    for (uint32_t k = 0; k < m; ++k) {
        const PointFeatureMatch& match = primaryMatches[k];
        workspace.m_modelOrientations[k] = match.modelOrientation;
        workspace.m_modelPositions[2 * k] = match.modelPoint[0];
        workspace.m_modelPositions[2 * k + 1] = match.modelPoint[1];

        const float t = match.imageOrientation - match.modelOrientation;
        const double scaled = double(t) * 170891318.8941079 + 2147483648.0;
        const uint32_t angle = static_cast<uint32_t>(static_cast<int64_t>(scaled)) * 4u;
        workspace.m_rotations[2 * k] = std::cos(t);
        workspace.m_rotations[2 * k + 1] = std::sin(t);

        int32_t scaleIndex;
        if (kind == 0) {
            scaleIndex = match.viewpointBin - 3 * static_cast<int32_t>(match.pyramidLevel);
        } else {
            const float binScale = (match.viewpointBin >= 0 && size_t(match.viewpointBin) < model.viewpointBins.size())
                                       ? model.viewpointBins[size_t(match.viewpointBin)].scale
                                       : 0.0f;
            // Bin scales come from the model file: keep the index (NaN gives 0)
            // where sums and differences of two stay far from overflowing.
            const float steps = 3.0f * (binScale - static_cast<float>(match.pyramidLevel)) + 6.5f;
            scaleIndex = static_cast<int32_t>(std::clamp(std::isnan(steps) ? 6.0f : steps, -1e6f, 1e6f)) - 6;
        }
        workspace.m_entries[k] = {angle, scaleIndex, k};
    }
    std::sort(workspace.m_entries.begin(), workspace.m_entries.end(),
              [](const ConsistentPairEntry& a, const ConsistentPairEntry& b) { return a.binaryAngle < b.binaryAngle; });

    // The expected scale depends on the pair's scale-index sum only: one pow
    // per sum instead of one per pair, when the sums span a small range.
    int32_t minScale = 0, maxScale = 0;
    for (uint32_t k = 0; k < m; ++k) {
        minScale = k == 0 ? workspace.m_entries[k].scaleIndex : std::min(minScale, workspace.m_entries[k].scaleIndex);
        maxScale = k == 0 ? workspace.m_entries[k].scaleIndex : std::max(maxScale, workspace.m_entries[k].scaleIndex);
    }
    const bool tabulated =
        m > 0 && !(scaleRatio < 0) && minScale >= -(1 << 20) && maxScale <= (1 << 20) && maxScale - minScale <= 512;
    if (tabulated) {
        workspace.m_scaleErrors.resize(size_t(2 * (maxScale - minScale) + 1));
        for (int32_t sum = 2 * minScale; sum <= 2 * maxScale; ++sum)
            workspace.m_scaleErrors[size_t(sum - 2 * minScale)] = expectedScale(scaleRatio, sum);
    }
    PairContext context{workspace, primaryMatches, consistency, counts, kind == 2, scaleRatio, tabulated, 2 * minScale};
    const auto& entries = workspace.m_entries;
    auto test = [&](uint32_t i, uint32_t from, uint32_t to) {
        for (uint32_t p = from; p < to; ++p)
            testPair(context, entries[i], entries[p]);
    };
    uint32_t j = 1;
    for (uint32_t i = 0; i < m; ++i) {
        if (m == 1)
            break;
        j %= m;
        while (uint32_t(entries[j].binaryAngle - entries[i].binaryAngle) <= kThirtyDegrees) {
            j = (j + 1) % m;
            if (j == i)
                break;
        }
        if (j == i) {
            test(i, i + 1, m);
            test(i, 0, i);
            j = i;
        } else if (j <= i) {
            test(i, i + 1, m);
            test(i, 0, j);
        } else if (j > i + 1) {
            test(i, i + 1, j);
        }
    }

    if (options.matchRemovalFlag) {
        for (int pass = 0; pass < 3; ++pass) {
            const uint32_t largest = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
            const uint32_t limit =
                std::max<uint32_t>(largest / 2, static_cast<uint32_t>(std::max(minConsistentCount, 0)));
            for (uint32_t k = 0; k < m; ++k) {
                if (counts[k] == 0 || counts[k] >= limit)
                    continue;
                counts[k] = 0;
                forEachSetInRow(consistency, k, [&](uint32_t l) {
                    --counts[l];
                    consistency.set(k, l, false);
                    consistency.set(l, k, false);
                });
            }
        }
    }
}

void appendConsistentMatches(const std::vector<PointFeatureMatch>& primaryMatches,
                             std::vector<PointFeatureMatch>& workingSet, unsigned base,
                             const ConsistencyMatrix& consistency) {
    forEachSetInRow(consistency, base, [&](uint32_t j) {
        if (j < primaryMatches.size())
            workingSet.push_back(primaryMatches[j]);
    });
}

void removeFromConsistency(ConsistencyMatrix& consistency, std::vector<uint32_t>& counts, unsigned i) {
    for (uint32_t k = 0; k < consistency.columns(); ++k) {
        if (!consistency.get(i, k))
            continue;
        consistency.set(i, k, false);
        consistency.set(k, i, false);
        if (counts[k] > 0)
            --counts[k];
    }
    counts[i] = 0;
}

bool removeMatchesInsideQuadrilateral(ContiguousRange<const PointFeatureMatch> matches, bool updateConsistency,
                                      ConsistencyMatrix& consistency, std::vector<uint32_t>& counts,
                                      std::vector<PointFeatureMatch>& remaining, const Quadrilateral& quad,
                                      std::vector<bool>& available, unsigned minimum) {
    remaining.clear();
    for (size_t i = 0; i < matches.size(); ++i) {
        if (!available[i])
            continue;
        const PointFeatureMatch& m = matches[i];
        if (Quadrilateral::containsPoint(quad, m.imagePoint[0], m.imagePoint[1])) {
            available[i] = false;
            if (updateConsistency && i < consistency.rows())
                removeFromConsistency(consistency, counts, static_cast<unsigned>(i));
        } else {
            remaining.push_back(m);
        }
    }
    return remaining.size() < minimum;
}

} // namespace orvanta::vision::tracking
