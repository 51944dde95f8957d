#pragma once

// Four-lane single-precision operations that behave like the fixed-mode vector
// unit the small-matrix routines are written for: round to nearest, subnormal
// operands and results taken as zero of the same sign, and the default NaN
// (0x7FC00000) for every NaN result. Included only by the routines' sources.
//
// SSE has no default-NaN mode: it keeps operand payloads and makes 0xFFC00000
// for invalid operations. A NaN stays NaN through later additions and
// multiplications, so replacing it when a result is stored is enough.
//
// The one difference that remains: SSE decides that a result is too small for
// the normal range after rounding, the fixed mode before it. Only a product
// whose exact value lies within half a unit below 2^-126 is affected (SSE
// keeps 2^-126 where the fixed mode gives zero); sums never are, since a sum of
// two normal floats that small is exact.

#include <emmintrin.h>
#include <xmmintrin.h>

namespace orvanta::numerics::vectorunit {

using Lanes = __m128;

// Round to nearest, every exception masked, flush-to-zero and
// denormals-are-zero.
inline constexpr unsigned kFixedModeMxcsr = 0x9FC0u;

// Puts the calling thread's SSE unit into the fixed mode for the lifetime of
// the scope and gives the caller's mode back afterwards. The arithmetic that
// must run in the mode belongs in a separate, non-inlined function called
// inside the scope, so that the compiler cannot move it across the mode
// switches.
class FixedModeScope {
public:
    FixedModeScope() : m_saved(_mm_getcsr()) { _mm_setcsr(kFixedModeMxcsr); }
    ~FixedModeScope() { _mm_setcsr(m_saved); }
    FixedModeScope(const FixedModeScope&) = delete;
    FixedModeScope& operator=(const FixedModeScope&) = delete;

private:
    unsigned m_saved;
};

inline Lanes load(const void* p) { return _mm_loadu_ps(static_cast<const float*>(p)); }

// Stores a result: every NaN lane becomes the default NaN.
inline void storeResult(void* p, Lanes v) {
    const Lanes defaultNaN = _mm_castsi128_ps(_mm_set1_epi32(0x7FC00000));
    const Lanes isNaN = _mm_cmpunord_ps(v, v);
    v = _mm_or_ps(_mm_andnot_ps(isNaN, v), _mm_and_ps(isNaN, defaultNaN));
    _mm_storeu_ps(static_cast<float*>(p), v);
}

// Stores four floats unchanged (copies, transposes).
inline void storeBits(void* p, Lanes v) { _mm_storeu_ps(static_cast<float*>(p), v); }

template <int Lane> inline Lanes broadcast(Lanes v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(Lane, Lane, Lane, Lane));
}

// In-register transposition of the 4x4 block held in v0..v3 (rows in, rows
// out): afterwards lane j of vi holds the old lane i of vj.
inline void transpose4(Lanes& v0, Lanes& v1, Lanes& v2, Lanes& v3) {
    const Lanes t0 = _mm_unpacklo_ps(v0, v1); // v00 v10 v01 v11
    const Lanes t1 = _mm_unpackhi_ps(v0, v1); // v02 v12 v03 v13
    const Lanes t2 = _mm_unpacklo_ps(v2, v3); // v20 v30 v21 v31
    const Lanes t3 = _mm_unpackhi_ps(v2, v3); // v22 v32 v23 v33
    v0 = _mm_movelh_ps(t0, t2);
    v1 = _mm_movehl_ps(t2, t0);
    v2 = _mm_movelh_ps(t1, t3);
    v3 = _mm_movehl_ps(t3, t1);
}

} // namespace orvanta::numerics::vectorunit
