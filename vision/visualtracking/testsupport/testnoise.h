#pragma once

// Deterministic pixel noise for rendered test frames: the sum of four uniform
// draws of a linear congruential generator, scaled to the given spread (close
// to a normal distribution and the same on every platform).

#include <cmath>
#include <cstdint>

namespace orvanta::vision::tracking::testsupport {

class TestNoise {
public:
    TestNoise(uint32_t seed, double sigma) : m_state(seed * 2654435761u + 12345u), m_sigma(sigma) {}

    double operator()() {
        double s = 0;
        for (int k = 0; k < 4; ++k) {
            m_state = m_state * 1664525u + 1013904223u;
            s += (m_state >> 8) / double(1u << 24) - 0.5;
        }
        return s * std::sqrt(3.0) * m_sigma;
    }

private:
    uint32_t m_state;
    double m_sigma;
};

} // namespace orvanta::vision::tracking::testsupport
