#include "vision/visualtracking/matching/osiddescriptor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vision/visualtracking/common/rotategrid.h"

namespace orvanta::vision::tracking {

namespace {

constexpr uint8_t kKernel[6][6] = {{3, 9, 12, 12, 9, 3},     {9, 25, 34, 34, 25, 9}, {12, 34, 46, 46, 34, 12},
                                   {12, 34, 46, 46, 34, 12}, {9, 25, 34, 34, 25, 9}, {3, 9, 12, 12, 9, 3}};

// R[0] = 65535, R[n] = round(1024 / n). Weights stay below 50 by
// construction; the table runs to 255 so no byte can index past it.
struct Reciprocals {
    uint16_t r[256];
    Reciprocals() {
        r[0] = 65535;
        for (int n = 1; n < 256; ++n)
            r[n] = static_cast<uint16_t>((1024 + n / 2) / n);
    }
};
const Reciprocals kReciprocals;

} // namespace

int findOrdinalThresholds(const uint16_t C[256], const uint16_t coarse[16], int out[7], int node, int rankBase,
                          int rankSpan, int depth, int maxDepth, int lower, int upper) {
    const int half = rankSpan / 2;
    const int g = rankBase + half;
    // The first 16-value block whose top exceeds the rank, then the first
    // value inside it, never outside the neighbours' thresholds.
    int block = lower / 16;
    const int lastBlock = std::min(15, (upper + 1) / 16);
    while (block < lastBlock && coarse[block] <= g)
        ++block;
    int t = 256;
    for (int i = std::max(lower, 16 * block); i <= std::min(upper, 16 * block + 15); ++i)
        if (C[i] > g) {
            t = i;
            break;
        }
    out[node + (1 << depth) - 1] = t;
    if (depth > 0) {
        findOrdinalThresholds(C, coarse, out, node, rankBase, half, depth - 1, maxDepth, lower, t);
        findOrdinalThresholds(C, coarse, out, node + (1 << depth), g, half, depth - 1, maxDepth, t, upper);
    }
    return t;
}

void ordinalThresholds(const uint8_t samples[256], int out[7]) {
    uint16_t C[256] = {};
    for (int i = 0; i < 256; ++i)
        ++C[samples[i]];
    for (int i = 1; i < 256; ++i)
        C[i] = static_cast<uint16_t>(C[i] + C[i - 1]);
    uint16_t coarse[16];
    for (int m = 0; m < 16; ++m)
        coarse[m] = C[16 * m + 15];
    findOrdinalThresholds(C, coarse, out, 0, 0, 256, 2, 2);
}

void computeOSIDFeatureFromSamples(const uint8_t samples[256], uint8_t out[128]) {
    int thresholds[7];
    ordinalThresholds(samples, thresholds);
    uint8_t T[9];
    T[0] = 0;
    for (int k = 0; k < 7; ++k)
        T[k + 1] = static_cast<uint8_t>(thresholds[k]);
    T[8] = 255;

    // Membership of every grey value in every level, in 8-bit wrap-around
    // arithmetic: 5 inside a level and at its lower bound, falling by one per
    // grey value over the five values beyond either bound.
    // A level's membership is non-zero only within five grey values of its
    // bounds (the 8-bit sums elsewhere stay above 5), so each level fills
    // just that range; the rest stays 0.
    uint8_t membership[256][8];
    std::memset(membership, 0, sizeof(membership));
    for (int k = 0; k < 8; ++k) {
        const uint8_t L = T[k], U = T[k + 1];
        const int first = std::max(0, int(L) - 5);
        const int last = std::min(255, int(U) + 5);
        for (int v = first; v <= last; ++v) {
            const uint8_t A = v > L ? static_cast<uint8_t>(U + 5 - v) : 0;
            const uint8_t B = v <= U ? static_cast<uint8_t>(v + 5 - L) : 0;
            const uint8_t S = static_cast<uint8_t>(A + B);
            membership[v][k] = static_cast<uint8_t>((L < v && v <= U ? 5 : 0) + (S <= 5 ? S : 0));
        }
    }
    uint8_t weight[256];
    for (int v = 0; v < 256; ++v) {
        unsigned sum = 0;
        for (int k = 0; k < 8; ++k)
            sum += membership[v][k];
        weight[v] = static_cast<uint8_t>(sum);
    }
    // Per sample and level: membership times the reciprocal of the sample's
    // weight, formed in 16 bits.
    uint16_t scaled[256][8];
    for (int s = 0; s < 256; ++s) {
        const uint8_t v = samples[s];
        const uint16_t r = kReciprocals.r[weight[v]];
        for (int k = 0; k < 8; ++k)
            scaled[s][k] = static_cast<uint16_t>(membership[v][k] * r);
    }
    uint32_t values[128];
    for (int cr = 0; cr < 4; ++cr) {
        for (int cc = 0; cc < 4; ++cc) {
            uint32_t acc[8] = {};
            for (int i = 0; i < 6; ++i) {
                const int r = 4 * cr - 1 + i;
                if (r < 0 || r > 15)
                    continue;
                for (int j = 0; j < 6; ++j) {
                    const int c = 4 * cc - 1 + j;
                    if (c < 0 || c > 15)
                        continue;
                    const uint32_t g = kKernel[i][j];
                    const uint16_t* m = scaled[16 * r + c];
                    for (int k = 0; k < 8; ++k)
                        acc[k] += m[k] * g;
                }
            }
            for (int k = 0; k < 8; ++k)
                values[32 * cr + 8 * cc + k] = acc[k] >> 10;
        }
    }
    uint32_t Q = 0;
    for (int j = 0; j < 128; ++j)
        Q = static_cast<uint32_t>(static_cast<float>(Q) + static_cast<float>(values[j] * values[j]));
    if (Q == 0) {
        std::memset(out, 0, 128);
        return;
    }
    const float s = 256.0f / std::sqrt(static_cast<float>(Q));
    for (int j = 0; j < 128; ++j)
        out[j] = static_cast<uint8_t>(static_cast<uint32_t>(static_cast<float>(values[j]) * s));
}

void computeOSIDFeature(const uint8_t* pixel, int rowStride, float angle, float scale, uint8_t out[128]) {
    uint8_t samples[256];
    rotateGrid16(pixel, rowStride, angle, 1, scale, samples);
    computeOSIDFeatureFromSamples(samples, out);
}

} // namespace orvanta::vision::tracking
