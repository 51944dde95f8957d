#include "vision/visualtracking/matching/hogdescriptor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vision/visualtracking/common/rotategrid.h"

namespace orvanta::vision::tracking {

namespace {

constexpr unsigned kTent[8] = {1, 3, 5, 7, 7, 5, 3, 1};
constexpr uint8_t kOctant[8] = {7, 0, 4, 3, 6, 1, 5, 2};

} // namespace

void computeHOGDescriptorFromSamples(const uint8_t samples[324], uint8_t out[128]) {
    // Per interior sample (rows and columns 1 to 16): octant, magnitude and
    // the share of 5 m that goes to the octant (the rest to the next one).
    uint8_t octant[18][18];
    uint16_t magnitude[18][18];
    uint16_t share[18][18];
    auto at = [samples](int r, int c) { return int(samples[18 * r + c]); };
    for (int r = 1; r <= 16; ++r) {
        for (int c = 1; c <= 16; ++c) {
            const int right = at(r, c + 1), left = at(r, c - 1), down = at(r + 1, c), up = at(r - 1, c);
            const int adx = std::abs(right - left), ady = std::abs(down - up);
            const int M = std::max(adx, ady), N = std::min(adx, ady);
            const int P = (53 * N) >> 7;
            const int m = M + P;
            const int o = kOctant[4 * (ady >= adx) + 2 * (right > left) + (down > up)];
            const int w = (o & 1) ? 12 * (N - P) : (17 * (256 * M - 181 * (M + P))) >> 8;
            octant[r][c] = static_cast<uint8_t>(o);
            magnitude[r][c] = static_cast<uint16_t>(m);
            share[r][c] = static_cast<uint16_t>(std::min(w, 5 * m));
        }
    }
    uint64_t hist[16][9];
    std::memset(hist, 0, sizeof(hist));
    for (int cy = 0; cy < 4; ++cy) {
        for (int cx = 0; cx < 4; ++cx) {
            uint64_t* h = hist[4 * cy + cx];
            for (int i = 0; i < 8; ++i) {
                const int r = 4 * cy - 1 + i;
                if (r < 1 || r > 16)
                    continue;
                for (int j = 0; j < 8; ++j) {
                    const int c = 4 * cx - 1 + j;
                    if (c < 1 || c > 16)
                        continue;
                    const uint32_t W = kTent[i] * kTent[j];
                    const uint32_t ws = W * share[r][c];
                    h[octant[r][c]] += ws;
                    h[octant[r][c] + 1] += 5 * W * magnitude[r][c] - ws;
                }
            }
            // Bin 7 wraps onto bin 0.
            h[0] += h[8];
            h[8] = 0;
        }
    }
    uint64_t S = 0;
    for (int cell = 0; cell < 16; ++cell)
        for (int o = 0; o < 8; ++o)
            S += hist[cell][o] * hist[cell][o];
    if (S == 0) {
        std::memset(out, 0, 128);
        return;
    }
    const double factor = 256.0 / std::sqrt(static_cast<double>(S));
    for (int cell = 0; cell < 16; ++cell)
        for (int o = 0; o < 8; ++o)
            out[8 * cell + o] =
                static_cast<uint8_t>(static_cast<uint64_t>(factor * static_cast<double>(hist[cell][o])));
}

void computeHOGDescriptor(const uint8_t* pixel, int rowStride, float angle, float scale, uint8_t out[128]) {
    uint8_t samples[324];
    const float turned = static_cast<float>(static_cast<double>(angle) + 0.39269908169872414);
    rotateGrid18(pixel, rowStride, turned, 1, scale, samples);
    computeHOGDescriptorFromSamples(samples, out);
}

} // namespace orvanta::vision::tracking
