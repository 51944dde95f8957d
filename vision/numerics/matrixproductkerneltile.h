#pragma once

// The tile code behind every entry of the product kernel table. Included only
// by the sources that instantiate the entries, one layout per source, so that
// the 512 entries compile in parallel.

#include <cstddef>
#include <type_traits>
#include <utility>

#include "vision/numerics/vectorunit.h"

// Every entry is one instantiation of the tile code below. The index bits
// select, at compile time, the layout, short or blocked inner dimension and the
// sizes of the last row, column and inner blocks, so no tile tests a remainder
// at run time; only the row, column and middle-inner-block counters branch.
//
// Each element of C is one running single-precision sum in increasing k that
// starts from the bare first product; every product is rounded before it is
// added (a separate multiply and add, never fused).

#define MPK_ALWAYS_INLINE inline __attribute__((always_inline))

namespace orvanta::numerics::detail {

using vectorunit::broadcast;
using vectorunit::Lanes;
using vectorunit::load;
using vectorunit::storeResult;

template <int I> using Index = std::integral_constant<int, I>;

template <class F, int... I> MPK_ALWAYS_INLINE void unrollSequence(F& f, std::integer_sequence<int, I...>) {
    (f(Index<I>{}), ...);
}

// Calls f(Index<0>) .. f(Index<Count - 1>) in order, fully unrolled.
template <int Count, class F> MPK_ALWAYS_INLINE void unroll(F&& f) {
    unrollSequence(f, std::make_integer_sequence<int, Count>{});
}

// One k-step of one tile row: the first step of a tile sets the row to its
// products, every later step adds the rounded products.
template <bool Start> MPK_ALWAYS_INLINE void update(Lanes& acc, Lanes kVector, Lanes factor) {
    if constexpr (Start)
        acc = _mm_mul_ps(kVector, factor);
    else
        acc = _mm_add_ps(acc, _mm_mul_ps(kVector, factor));
}

// L: layout code (0 A*B, 1 At*B, 2 A*Bt, 3 (A*B)t stored); ShortK: K <= 4;
// TK: k-steps of the last inner block.
template <int L, bool ShortK, int TK> struct Product {
    // One inner block of Steps k-steps for the R tile rows of a tile. For
    // layout 2, NB is the number of B rows that belong to the tile's columns.
    // Advances a and b to the next inner block.
    template <int R, int NB, bool Start, int Steps>
    static MPK_ALWAYS_INLINE void innerBlock(Lanes (&acc)[4], const char*& a, const char*& b, int strideA,
                                             int strideB) {
        if constexpr (L == 1) {
            // Stored row k of A holds the factors of tile rows 0..3 in its lanes.
            unroll<Steps>([&](auto s) __attribute__((always_inline)) {
                const Lanes kVector = load(b);
                const Lanes factors = load(a);
                b += strideB;
                a += strideA;
                unroll<R>([&](auto i) __attribute__((always_inline)) {
                    update<Start && s() == 0>(acc[i()], kVector, broadcast<i()>(factors));
                });
            });
        } else {
            Lanes kVectors[4];
            Lanes slices[4];
            if constexpr (L == 2) {
                // Rows of B run along k: load the rows of the tile's columns and
                // transpose them into k-vectors. Rows past the tile's columns
                // are not read; their lanes only reach C's row padding.
                unroll<4>([&](auto j) __attribute__((always_inline)) {
                    if constexpr (j() < NB)
                        kVectors[j()] = load(b + static_cast<std::ptrdiff_t>(j()) * strideB);
                    else
                        kVectors[j()] = _mm_setzero_ps();
                });
                vectorunit::transpose4(kVectors[0], kVectors[1], kVectors[2], kVectors[3]);
                b += 16;
            }
            unroll<Steps>([&](auto s) __attribute__((always_inline)) {
                if constexpr (L != 2) {
                    kVectors[s()] = load(b);
                    b += strideB;
                }
                unroll<R>([&](auto i) __attribute__((always_inline)) {
                    if constexpr (s() == 0)
                        slices[i()] = load(a + static_cast<std::ptrdiff_t>(i()) * strideA);
                    update<Start && s() == 0>(acc[i()], kVectors[s()], broadcast<s()>(slices[i()]));
                });
            });
            a += 16;
        }
    }

    // One tile: R product rows (R < 4 only in the last row block) and four
    // product columns, of which NB are stored (layout 3) or have B rows
    // (layout 2).
    template <int R, int NB>
    static MPK_ALWAYS_INLINE void tile(const char* a, const char* b, char* c, int strideA, int strideB, int strideC,
                                       int K) {
        Lanes acc[4];
        if constexpr (ShortK) {
            innerBlock<R, NB, true, TK>(acc, a, b, strideA, strideB);
        } else {
            innerBlock<R, NB, true, 4>(acc, a, b, strideA, strideB);
            for (int left = K - 8; left > 0; left -= 4)
                innerBlock<R, NB, false, 4>(acc, a, b, strideA, strideB);
            innerBlock<R, NB, false, TK>(acc, a, b, strideA, strideB);
        }
        if constexpr (L == 3) {
            // Product columns become stored rows of C; lanes of rows that were
            // not computed land in C's row padding.
            unroll<4>([&](auto i) __attribute__((always_inline)) {
                if constexpr (i() >= R)
                    acc[i()] = _mm_setzero_ps();
            });
            vectorunit::transpose4(acc[0], acc[1], acc[2], acc[3]);
            unroll<NB>([&](auto j) __attribute__((always_inline)) {
                storeResult(c + static_cast<std::ptrdiff_t>(j()) * strideC, acc[j()]);
            });
        } else {
            unroll<R>([&](auto i) __attribute__((always_inline)) {
                storeResult(c + static_cast<std::ptrdiff_t>(i()) * strideC, acc[i()]);
            });
        }
    }

    // The column blocks of one row block, left to right. In layouts 0 and 1 the
    // last column block is as wide as the others; in layout 2 it reads only
    // the TN rows of B that exist, in layout 3 it stores only TN rows of C.
    template <int R, int TN>
    static MPK_ALWAYS_INLINE void rowBlock(const char* a, const char* b, char* c, int strideA, int strideB, int strideC,
                                           int N, int K) {
        const std::ptrdiff_t bStep = L == 2 ? 4 * static_cast<std::ptrdiff_t>(strideB) : 16;
        const std::ptrdiff_t cStep = L == 3 ? 4 * static_cast<std::ptrdiff_t>(strideC) : 16;
        for (int left = N - 4; left > 0; left -= 4) {
            tile<R, 4>(a, b, c, strideA, strideB, strideC, K);
            b += bStep;
            c += cStep;
        }
        tile<R, (L >= 2 ? TN : 4)>(a, b, c, strideA, strideB, strideC, K);
    }

    // The row blocks, top to bottom; the last one has TM rows.
    template <int TM, int TN>
    static __attribute__((noinline)) void run(const float* A, const float* B, float* C, int strideA, int strideB,
                                              int strideC, int M, int N, int K) {
        const char* a = reinterpret_cast<const char*>(A);
        const char* b = reinterpret_cast<const char*>(B);
        char* c = reinterpret_cast<char*>(C);
        const std::ptrdiff_t aStep = L == 1 ? 16 : 4 * static_cast<std::ptrdiff_t>(strideA);
        const std::ptrdiff_t cStep = L == 3 ? 16 : 4 * static_cast<std::ptrdiff_t>(strideC);
        for (int left = M - 4; left > 0; left -= 4) {
            rowBlock<4, TN>(a, b, c, strideA, strideB, strideC, N, K);
            a += aStep;
            c += cStep;
        }
        rowBlock<TM, TN>(a, b, c, strideA, strideB, strideC, N, K);
    }
};

// Entry E of the table. Layouts 0 and 1 do not depend on the column
// remainder, so their entries share one body per (tM, tK, short/blocked).
// Each entry runs its body in the fixed vector-unit mode and gives the
// caller's mode back.
template <int E>
void productKernel(const float* A, const float* B, float* C, int strideA, int strideB, int strideC, int M, int N,
                   int K) {
    constexpr int layout = E & 3;
    constexpr bool shortK = ((E >> 2) & 1) != 0;
    constexpr int tK = ((E >> 3) & 3) + 1;
    constexpr int tN = ((E >> 5) & 3) + 1;
    constexpr int tM = ((E >> 7) & 3) + 1;
    constexpr int bodyTN = layout <= 1 ? 4 : tN;
    vectorunit::FixedModeScope mode;
    Product<layout, shortK, tK>::template run<tM, bodyTN>(A, B, C, strideA, strideB, strideC, M, N, K);
}

} // namespace orvanta::numerics::detail

// Explicit instantiation of the 128 entries of layout L (entries L, L + 4, ...).
#define MPK_INSTANTIATE(e)                                                                                             \
    template void productKernel<(e)>(const float*, const float*, float*, int, int, int, int, int, int);
#define MPK_INSTANTIATE2(e) MPK_INSTANTIATE(e) MPK_INSTANTIATE((e) + 4)
#define MPK_INSTANTIATE8(e)                                                                                            \
    MPK_INSTANTIATE2(e) MPK_INSTANTIATE2((e) + 8) MPK_INSTANTIATE2((e) + 16) MPK_INSTANTIATE2((e) + 24)
#define MPK_INSTANTIATE32(e)                                                                                           \
    MPK_INSTANTIATE8(e) MPK_INSTANTIATE8((e) + 32) MPK_INSTANTIATE8((e) + 64) MPK_INSTANTIATE8((e) + 96)
#define MPK_INSTANTIATE_LAYOUT(L)                                                                                      \
    MPK_INSTANTIATE32(L) MPK_INSTANTIATE32((L) + 128) MPK_INSTANTIATE32((L) + 256) MPK_INSTANTIATE32((L) + 384)
