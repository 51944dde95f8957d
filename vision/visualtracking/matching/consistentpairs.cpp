#include "vision/visualtracking/matching/consistentpairs.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vision/visualtracking/common/visionassert.h"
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

// Three pruning passes, matches in index order: a match with fewer partners
// than half the largest count (or the minimum when that is more) loses its
// count, and drop(k) takes it out of its partners' counts.
template <class Drop> void prunePairs(std::vector<uint32_t>& counts, int minConsistentCount, Drop drop) {
    for (int pass = 0; pass < 3; ++pass) {
        const uint32_t largest = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
        const uint32_t limit = std::max<uint32_t>(largest / 2, static_cast<uint32_t>(std::max(minConsistentCount, 0)));
        for (uint32_t k = 0; k < counts.size(); ++k) {
            if (counts[k] == 0 || counts[k] >= limit)
                continue;
            counts[k] = 0;
            drop(k);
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

// Fills the columns of the vector kernel from the sorted entries.
void fillColumns(ConsistentPairColumns& columns, const std::vector<ConsistentPairEntry>& entries,
                 const std::vector<PointFeatureMatch>& matches, const std::vector<float>& rotations) {
    const size_t m = entries.size();
    const size_t padded = m + 3;
    for (auto* column :
         {&columns.imageX, &columns.imageY, &columns.modelX, &columns.modelY, &columns.cosine, &columns.sine})
        column->resize(padded);
    columns.scaleIndex.resize(padded);
    columns.matchIndex.resize(padded);
    for (size_t k = 0; k < m; ++k) {
        const uint32_t index = entries[k].matchIndex;
        const PointFeatureMatch& match = matches[index];
        columns.imageX[k] = match.imagePoint[0];
        columns.imageY[k] = match.imagePoint[1];
        columns.modelX[k] = match.modelPoint[0];
        columns.modelY[k] = match.modelPoint[1];
        columns.cosine[k] = rotations[2 * index];
        columns.sine[k] = rotations[2 * index + 1];
        columns.scaleIndex[k] = entries[k].scaleIndex;
        columns.matchIndex[k] = index;
    }
    // Padding lanes are masked off; their values only need to be harmless.
    for (size_t k = m; k < padded; ++k) {
        columns.imageX[k] = columns.imageY[k] = columns.modelX[k] = columns.modelY[k] = 0.0f;
        columns.cosine[k] = columns.sine[k] = 0.0f;
        columns.scaleIndex[k] = m > 0 ? entries[0].scaleIndex : 0;
        columns.matchIndex[k] = 0;
    }
}

#if defined(__SSE2__)
// rotatedWithin30Degrees on four lanes, the same operations in the same order.
inline __m128 rotatedWithin30Degrees4(__m128 cs, __m128 sn, __m128 dmx, __m128 dmy, __m128 dix, __m128 diy,
                                      __m128 threeQuartersOfProduct) {
    const __m128 rx = _mm_sub_ps(_mm_mul_ps(dmx, cs), _mm_mul_ps(dmy, sn));
    const __m128 ry = _mm_add_ps(_mm_mul_ps(dmx, sn), _mm_mul_ps(dmy, cs));
    const __m128 c = _mm_add_ps(_mm_mul_ps(rx, dix), _mm_mul_ps(ry, diy));
    return _mm_and_ps(_mm_cmpgt_ps(c, _mm_setzero_ps()), _mm_cmpgt_ps(_mm_mul_ps(c, c), threeQuartersOfProduct));
}

// The partners that testPair accepts for sorted entry i among the sorted
// entries [from, to), four at a time and without a branch per pair: their
// sorted positions are written to `partners` (room for to - from + 3), their
// number returned. The expected scales must be tabulated when the length test
// is on.
uint32_t selectPartnersVector(const PairContext& c, uint32_t i, uint32_t from, uint32_t to, uint32_t* partners) {
    const ConsistentPairColumns& col = c.workspace.m_columns;
    const int32_t scaleA = col.scaleIndex[i];
    const __m128i vScaleA = _mm_set1_epi32(scaleA);
    const __m128i two = _mm_set1_epi32(2), minusTwo = _mm_set1_epi32(-2);
    const __m128 imageAX = _mm_set1_ps(col.imageX[i]), imageAY = _mm_set1_ps(col.imageY[i]);
    const __m128 modelAX = _mm_set1_ps(col.modelX[i]), modelAY = _mm_set1_ps(col.modelY[i]);
    const __m128 cosA = _mm_set1_ps(col.cosine[i]), sinA = _mm_set1_ps(col.sine[i]);
    const __m128 threeQuarters = _mm_set1_ps(0.75f);
    const __m128 lowest = _mm_set1_ps(0.0625f), highest = _mm_set1_ps(16.0f);
    const bool lengthTest = !(c.scaleRatio < 0);
    // Every entry's scale index, padding included, lies within the table's
    // range, so each lane may read its slot. The slot is found by index from
    // the table's start: a pointer moved to (scaleA - minScaleSum) could lie
    // before the table, or be moved from an empty table's null data.
    const float* scaleErrors = lengthTest ? c.workspace.m_scaleErrors.data() : nullptr;
    const int32_t scaleBase = scaleA - c.minScaleSum;
    uint32_t written = 0;
    for (uint32_t p = from; p < to; p += 4) {
        const __m128i scaleB = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&col.scaleIndex[p]));
        const __m128i d = _mm_sub_epi32(vScaleA, scaleB);
        const __m128i far = _mm_or_si128(_mm_cmpgt_epi32(d, two), _mm_cmplt_epi32(d, minusTwo));
        int mask = ~_mm_movemask_ps(_mm_castsi128_ps(far)) & 0xF;
        if (!c.spherical) {
            const __m128 dmx = _mm_sub_ps(_mm_loadu_ps(&col.modelX[p]), modelAX);
            const __m128 dmy = _mm_sub_ps(_mm_loadu_ps(&col.modelY[p]), modelAY);
            const __m128 dix = _mm_sub_ps(_mm_loadu_ps(&col.imageX[p]), imageAX);
            const __m128 diy = _mm_sub_ps(_mm_loadu_ps(&col.imageY[p]), imageAY);
            const __m128 di2 = _mm_add_ps(_mm_mul_ps(dix, dix), _mm_mul_ps(diy, diy));
            const __m128 dm2 = _mm_add_ps(_mm_mul_ps(dmx, dmx), _mm_mul_ps(dmy, dmy));
            const __m128 bound = _mm_mul_ps(threeQuarters, _mm_mul_ps(di2, dm2));
            __m128 pass = _mm_and_ps(rotatedWithin30Degrees4(cosA, sinA, dmx, dmy, dix, diy, bound),
                                     rotatedWithin30Degrees4(_mm_loadu_ps(&col.cosine[p]), _mm_loadu_ps(&col.sine[p]),
                                                             dmx, dmy, dix, diy, bound));
            if (lengthTest) {
                const __m128 e = _mm_setr_ps(
                    scaleErrors[scaleBase + col.scaleIndex[p]], scaleErrors[scaleBase + col.scaleIndex[p + 1]],
                    scaleErrors[scaleBase + col.scaleIndex[p + 2]], scaleErrors[scaleBase + col.scaleIndex[p + 3]]);
                const __m128 q = _mm_div_ps(_mm_div_ps(di2, dm2), _mm_mul_ps(e, e));
                pass = _mm_and_ps(pass, _mm_and_ps(_mm_cmple_ps(lowest, q), _mm_cmple_ps(q, highest)));
            }
            mask &= _mm_movemask_ps(pass);
        }
        // Written always, kept only when accepted.
        for (uint32_t k = 0; k < 4; ++k) {
            partners[written] = p + k;
            written += uint32_t(mask >> k) & 1u;
        }
    }
    // Lanes past the range were tested too: drop what they added.
    while (written > 0 && partners[written - 1] >= to)
        --written;
    return written;
}

// The matrix and counts from the pairs the kernel listed, as marking each pair
// and pruning on the matrix would leave them, for lists in which no pair
// appears twice. Then a match's count is the number of its partners still
// there, and a pair is there until either match is pruned: pruning walks the
// lists instead of matrix rows, and every row is written once, whole, at the
// end instead of two scattered bits per pair.
void consistencyFromLists(ConsistentPairsWorkspace& w, uint32_t m, size_t pairs, bool prune, int minConsistentCount,
                          ConsistencyMatrix& consistency, std::vector<uint32_t>& counts) {
    const std::vector<uint32_t>& forward = w.m_forward;
    const std::vector<uint32_t>& forwardStart = w.m_forwardStart;
    std::vector<uint32_t>& backward = w.m_backward;
    std::vector<uint32_t>& backwardStart = w.m_backwardStart;
    backwardStart.assign(size_t(m) + 1, 0);
    for (size_t k = 0; k < pairs; ++k)
        ++backwardStart[forward[k] + 1];
    for (uint32_t r = 0; r < m; ++r)
        backwardStart[r + 1] += backwardStart[r];
    w.m_cursor.assign(backwardStart.begin(), backwardStart.end() - 1);
    backward.resize(pairs);
    for (uint32_t r = 0; r < m; ++r)
        for (uint32_t k = forwardStart[r]; k < forwardStart[r + 1]; ++k)
            backward[w.m_cursor[forward[k]]++] = r;

    const uint32_t* matchIndex = w.m_columns.matchIndex.data();
    // Calls f(match index) for every partner of sorted entry r.
    auto forEachPartner = [&](uint32_t r, auto f) {
        for (uint32_t k = forwardStart[r]; k < forwardStart[r + 1]; ++k)
            f(matchIndex[forward[k]]);
        for (uint32_t k = backwardStart[r]; k < backwardStart[r + 1]; ++k)
            f(matchIndex[backward[k]]);
    };
    for (uint32_t r = 0; r < m; ++r)
        counts[matchIndex[r]] = (forwardStart[r + 1] - forwardStart[r]) + (backwardStart[r + 1] - backwardStart[r]);

    std::vector<uint8_t>& pruned = w.m_pruned;
    pruned.assign(m, 0);
    if (prune) {
        std::vector<uint32_t>& position = w.m_cursor; // sorted position of each match
        for (uint32_t r = 0; r < m; ++r)
            position[matchIndex[r]] = r;
        prunePairs(counts, minConsistentCount, [&](uint32_t k) {
            pruned[k] = 1;
            forEachPartner(position[k], [&](uint32_t l) {
                if (!pruned[l])
                    --counts[l];
            });
        });
    }

    consistency.resizeForOverwrite(m, m);
    const uint32_t wordsPerRow = consistency.wordsPerRow();
    for (uint32_t r = 0; r < m; ++r) {
        unsigned short* row = consistency.words().data() + size_t(matchIndex[r]) * wordsPerRow;
        std::fill(row, row + wordsPerRow, static_cast<unsigned short>(0));
        if (pruned[matchIndex[r]])
            continue;
        forEachPartner(r, [&](uint32_t l) {
            if (!pruned[l])
                row[l / ConsistencyMatrix::kBitsPerWord] |=
                    static_cast<unsigned short>(1u << (l % ConsistencyMatrix::kBitsPerWord));
        });
    }
}
#endif

} // namespace

namespace {

template <bool Vector>
void computePairs(const std::vector<PointFeatureMatch>& primaryMatches, ConsistencyMatrix& consistency,
                  int minConsistentCount, const CommonModelData& model, ConsistentPairsWorkspace& workspace,
                  const DetectionOptions& options, std::vector<uint32_t>& counts, double scaleRatio) {
    const uint32_t m = static_cast<uint32_t>(primaryMatches.size());
    counts.assign(m, 0);
    workspace.m_rotations.resize(2 * size_t(m));
    workspace.m_modelPositions.resize(2 * size_t(m));
    workspace.m_modelOrientations.resize(m);
    workspace.m_entries.resize(m);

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
#if defined(__SSE2__)
    // Without a table the length test needs a pow per pair: one pair at a time.
    const bool vector = Vector && (tabulated || scaleRatio < 0);
    if (vector) {
        fillColumns(workspace.m_columns, entries, primaryMatches, workspace.m_rotations);
        workspace.m_forwardStart.resize(size_t(m) + 1);
    }
#else
    const bool vector = false;
#endif
    // The vector kernel lists each entry's partners. Lists take 8 bytes a pair
    // against the matrix's bit, and hold a pair twice when every match lies
    // within one 30-degree turn of another: past a budget of twice the matrix
    // or in that case, the pairs so far and all later ones are marked in the
    // matrix directly.
    bool lists = vector;
    size_t pairs = 0;
    if (!vector)
        consistency.reset(m, m, false);
#if defined(__SSE2__)
    // The lists' starts are 32-bit.
    const size_t budget = std::min<size_t>(std::max<size_t>(size_t(m) * m / 32, 1u << 16), size_t(1) << 31);
    std::vector<uint32_t>& forward = workspace.m_forward;
    auto markListed = [&](uint32_t i, const uint32_t* partners, size_t count) {
        const uint32_t* matchIndex = workspace.m_columns.matchIndex.data();
        for (size_t k = 0; k < count; ++k)
            markPair(context, matchIndex[i], matchIndex[partners[k]]);
    };
    // Entry i's own lists are partly filled when this runs.
    auto markInMatrix = [&](uint32_t i) {
        lists = false;
        consistency.reset(m, m, false);
        for (uint32_t r = 0; r <= i; ++r) {
            const size_t first = workspace.m_forwardStart[r];
            const size_t last = r < i ? workspace.m_forwardStart[r + 1] : pairs;
            markListed(r, forward.data() + first, last - first);
        }
    };
#endif
    auto test = [&](uint32_t i, uint32_t from, uint32_t to) {
#if defined(__SSE2__)
        if (vector) {
            if (lists && pairs + (to - from) > budget)
                markInMatrix(i);
            const size_t room = (lists ? pairs : 0) + (to - from) + 3;
            if (forward.size() < room)
                forward.resize(std::max(room, 2 * forward.size()));
            if (lists)
                pairs += selectPartnersVector(context, i, from, to, forward.data() + pairs);
            else
                markListed(i, forward.data(), selectPartnersVector(context, i, from, to, forward.data()));
            return;
        }
#endif
        for (uint32_t p = from; p < to; ++p)
            testPair(context, entries[i], entries[p]);
    };
    uint32_t j = 1;
    for (uint32_t i = 0; i < m; ++i) {
        if (lists)
            workspace.m_forwardStart[i] = static_cast<uint32_t>(pairs);
        if (m == 1)
            break;
        j %= m;
        while (uint32_t(entries[j].binaryAngle - entries[i].binaryAngle) <= kThirtyDegrees) {
            j = (j + 1) % m;
            if (j == i)
                break;
        }
        if (j == i) {
#if defined(__SSE2__)
            if (lists)
                markInMatrix(i);
#endif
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
#if defined(__SSE2__)
    if (lists) {
        workspace.m_forwardStart[m] = static_cast<uint32_t>(pairs);
        consistencyFromLists(workspace, m, pairs, options.matchRemovalFlag, minConsistentCount, consistency, counts);
        return;
    }
#endif

    if (options.matchRemovalFlag) {
        prunePairs(counts, minConsistentCount, [&](uint32_t k) {
            forEachSetInRow(consistency, k, [&](uint32_t l) {
                --counts[l];
                consistency.set(k, l, false);
                consistency.set(l, k, false);
            });
        });
    }
}

} // namespace

void computeConsistentPairs(const std::vector<PointFeatureMatch>& primaryMatches, ConsistencyMatrix& consistency,
                            int minConsistentCount, const CommonModelData& model, ConsistentPairsWorkspace& workspace,
                            const DetectionOptions& options, std::vector<uint32_t>& counts, double scaleRatio) {
    computePairs<true>(primaryMatches, consistency, minConsistentCount, model, workspace, options, counts, scaleRatio);
}

void computeConsistentPairsScalar(const std::vector<PointFeatureMatch>& primaryMatches, ConsistencyMatrix& consistency,
                                  int minConsistentCount, const CommonModelData& model,
                                  ConsistentPairsWorkspace& workspace, const DetectionOptions& options,
                                  std::vector<uint32_t>& counts, double scaleRatio) {
    computePairs<false>(primaryMatches, consistency, minConsistentCount, model, workspace, options, counts, scaleRatio);
}

void appendConsistentMatches(const std::vector<PointFeatureMatch>& primaryMatches,
                             std::vector<PointFeatureMatch>& workingSet, unsigned base,
                             const ConsistencyMatrix& consistency) {
    forEachSetInRow(consistency, base, [&](uint32_t j) {
        if (j < primaryMatches.size())
            workingSet.push_back(primaryMatches[j]);
    });
}

PartnerCount countPartners(const ConsistencyMatrix& consistency, unsigned base, uint32_t limit,
                           const std::vector<unsigned short>& marked) {
    constexpr uint32_t kBits = ConsistencyMatrix::kBitsPerWord;
    const uint32_t wordsPerRow = consistency.wordsPerRow();
    VISION_ASSERT(marked.size() == wordsPerRow);
    const unsigned short* row = consistency.words().data() + size_t(base) * wordsPerRow;
    PartnerCount count;
    for (uint32_t w = 0; w < wordsPerRow && w * kBits < limit; ++w) {
        uint32_t bits = row[w];
        if (limit - w * kBits < kBits)
            bits &= (1u << (limit - w * kBits)) - 1u;
        count.partners += static_cast<uint32_t>(__builtin_popcount(bits));
        count.unmarked += static_cast<uint32_t>(__builtin_popcount(bits & ~uint32_t(marked[w])));
    }
    return count;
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
