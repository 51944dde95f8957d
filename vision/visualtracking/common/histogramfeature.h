#pragma once

// The 128-byte orientation-histogram descriptor of OSID and HOG features and
// the distance the clustering index compares them by.

#include <cstdint>

namespace orvanta::vision::tracking {

struct HistogramFeature {
    uint8_t data[128];
};
static_assert(sizeof(HistogramFeature) == 128);

// The sum over the 128 bytes of floor((a - b)^2 / 2), kept to its low 16 bits
// (the thresholds of trained databases were tuned against the wrapped value).
struct DistFuncL2 {
    uint16_t operator()(const uint8_t* a, const uint8_t* b) const {
        uint32_t sum = 0;
        for (int i = 0; i < 128; ++i) {
            const int d = int(a[i]) - int(b[i]);
            sum += static_cast<uint32_t>(d * d) >> 1;
        }
        return static_cast<uint16_t>(sum);
    }
    uint16_t operator()(const HistogramFeature& a, const HistogramFeature& b) const { return (*this)(a.data, b.data); }
};

} // namespace orvanta::vision::tracking
