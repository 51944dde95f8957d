#include "vision/numerics/matrixproductkernels.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta::numerics {
namespace {

// ---------------------------------------------------------------------------
// Bits, the stated arithmetic and the scalar reference

std::uint32_t bitsOf(float x) { return std::bit_cast<std::uint32_t>(x); }
float fromBits(std::uint32_t b) { return std::bit_cast<float>(b); }

constexpr std::uint32_t kDefaultNaN = 0x7FC00000u;
// A signalling NaN: a stored result is never this (NaN results are the
// default NaN), so a float still holding it was not written.
constexpr std::uint32_t kUnwritten = 0x7F80DEADu;
constexpr float kSmallestNormal = 0x1p-126f;

int roundUp4(int n) { return (n + 3) & ~3; }

// Subnormal operands count as zero of the same sign.
float flushOperand(float x) { return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x; }

// The product rounded once, replaced by a signed zero when its exact value is
// below the smallest normal magnitude (decided before rounding).
float modeMultiply(float a, float b) {
    const double exact = static_cast<double>(flushOperand(a)) * static_cast<double>(flushOperand(b));
    if (std::fabs(exact) < static_cast<double>(kSmallestNormal))
        return static_cast<float>(std::copysign(0.0, exact));
    return static_cast<float>(exact);
}

// A sum of two normal floats that lands below the normal range is exact, so
// flushing after the float addition matches the stated rule.
float modeAdd(float a, float b) {
    const float sum = flushOperand(a) + flushOperand(b);
    if (sum != 0.0f && std::fabs(sum) < kSmallestNormal)
        return std::copysign(0.0f, sum);
    return sum;
}

float canonical(float x) { return std::isnan(x) ? fromBits(kDefaultNaN) : x; }

// ---------------------------------------------------------------------------
// Entry classes and stored shapes

struct EntryClass {
    int layout;
    bool shortK;
    int tM, tN, tK;
};

EntryClass decode(int e) {
    return {e & 3, ((e >> 2) & 1) != 0, ((e >> 7) & 3) + 1, ((e >> 5) & 3) + 1, ((e >> 3) & 3) + 1};
}

struct Dims {
    int rows;
    int length;
};

Dims storedA(int layout, int M, int, int K) { return layout == 1 ? Dims{K, M} : Dims{M, K}; }
Dims storedB(int layout, int, int N, int K) { return layout == 2 ? Dims{N, K} : Dims{K, N}; }
Dims storedC(int layout, int M, int N, int) { return layout == 3 ? Dims{N, M} : Dims{M, N}; }

// Operand values of the sweeps.
enum class Values { Ordinary, Special };

float randomValue(std::mt19937& rng, Values values) {
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    std::uniform_int_distribution<int> exponent(-8, 8);
    std::uniform_int_distribution<int> percent(0, 99);
    const float sign = percent(rng) < 50 ? -1.0f : 1.0f;
    const float ordinary = sign * std::ldexp(mantissa(rng), exponent(rng));
    if (values == Values::Ordinary)
        return ordinary;
    const int p = percent(rng);
    if (p < 12) // products of two of these straddle the smallest normal
        return sign * std::ldexp(mantissa(rng), std::uniform_int_distribution<int>(-70, -56)(rng));
    if (p < 20)
        return sign * std::ldexp(mantissa(rng), std::uniform_int_distribution<int>(-149, -127)(rng));
    if (p < 25)
        return sign * 0.0f;
    if (p < 30) // products of two of these overflow
        return sign * std::ldexp(mantissa(rng), std::uniform_int_distribution<int>(60, 70)(rng));
    if (p < 31)
        return sign * INFINITY;
    if (p < 32) // a NaN with a payload and either sign
        return fromBits((sign < 0 ? 0xFFC00000u : 0x7FC00000u) | (rng() & 0x3FFFFFu) | 1u);
    return ordinary;
}

// ---------------------------------------------------------------------------
// A row-major matrix with row padding, optional gaps between rows and guard
// floats before and after it. A negative gap stores the rows closer than their
// padded length (allowed for A and B): a row's padding floats are then the
// next row's first floats, and only the last row has padding of its own.

class GuardedMatrix {
public:
    static constexpr int kGuard = 8;

    GuardedMatrix(Dims dims, int gap)
        : m_rows(dims.rows), m_length(dims.length), m_stride(roundUp4(dims.length) + gap),
          m_floats(
              static_cast<std::size_t>(2 * kGuard + (m_rows - 1) * m_stride + std::max(m_stride, roundUp4(m_length))),
              fromBits(kUnwritten)) {}

    float* data() { return m_floats.data() + kGuard; }
    int strideBytes() const { return 4 * m_stride; }
    int rows() const { return m_rows; }
    int length() const { return m_length; }
    float& at(int r, int c) { return m_floats[static_cast<std::size_t>(kGuard + r * m_stride + c)]; }
    float at(int r, int c) const { return m_floats[static_cast<std::size_t>(kGuard + r * m_stride + c)]; }
    const std::vector<float>& all() const { return m_floats; }

    // Data elements from `value`, row padding from `padding`.
    template <class DataFn, class PaddingFn> void fill(DataFn value, PaddingFn padding) {
        for (int r = 0; r < m_rows; ++r)
            for (int c = m_length; c < roundUp4(m_length); ++c)
                at(r, c) = padding();
        for (int r = 0; r < m_rows; ++r)
            for (int c = 0; c < m_length; ++c)
                at(r, c) = value();
    }

    // Where a float of the buffer lies: -1 guard or gap, 0 data, 1 padding.
    int kind(std::size_t index) const {
        const long offset = static_cast<long>(index) - kGuard;
        if (offset < 0 || offset >= static_cast<long>(m_rows) * m_stride)
            return -1;
        const int column = static_cast<int>(offset % m_stride);
        if (column < m_length)
            return 0;
        return column < roundUp4(m_length) ? 1 : -1;
    }

private:
    int m_rows;
    int m_length;
    int m_stride;
    std::vector<float> m_floats;
};

// op(A)[i][k] and op(B)[k][j] read from stored operands.
float opA(int layout, const GuardedMatrix& A, int i, int k) { return layout == 1 ? A.at(k, i) : A.at(i, k); }
float opB(int layout, const GuardedMatrix& B, int k, int j) { return layout == 2 ? B.at(j, k) : B.at(k, j); }

// The running sum of the stated arithmetic, started from the first product.
float referenceElement(int layout, const GuardedMatrix& A, const GuardedMatrix& B, int i, int j, int K) {
    float sum = modeMultiply(opA(layout, A, i, 0), opB(layout, B, 0, j));
    for (int k = 1; k < K; ++k)
        sum = modeAdd(sum, modeMultiply(opA(layout, A, i, k), opB(layout, B, k, j)));
    return canonical(sum);
}

std::string describe(int entry, int M, int N, int K) {
    std::ostringstream s;
    s << "entry " << entry << " M=" << M << " N=" << N << " K=" << K;
    return s.str();
}

// Checks a finished call: data elements bit for bit, C's padding written (and,
// for layouts 0 and 1, the sum over B's padding), gaps and guards untouched,
// A and B unchanged. Returns the first problem, or an empty string.
std::string checkCall(int entry, int layout, int M, int N, int K, const GuardedMatrix& A,
                      const std::vector<float>& aBefore, const GuardedMatrix& B, const std::vector<float>& bBefore,
                      const GuardedMatrix& C) {
    const std::string where = describe(entry, M, N, K);
    if (std::memcmp(A.all().data(), aBefore.data(), aBefore.size() * sizeof(float)) != 0)
        return where + ": A was written";
    if (std::memcmp(B.all().data(), bBefore.data(), bBefore.size() * sizeof(float)) != 0)
        return where + ": B was written";
    const int paddedColumns = roundUp4(layout == 3 ? M : N);
    for (int r = 0; r < C.rows(); ++r) {
        for (int c = 0; c < paddedColumns; ++c) {
            const int i = layout == 3 ? c : r;
            const int j = layout == 3 ? r : c;
            const bool data = c < C.length();
            const std::uint32_t got = bitsOf(C.at(r, c));
            if (!data && got == kUnwritten) {
                std::ostringstream s;
                s << where << ": padding float " << c << " of C row " << r << " not written";
                return s.str();
            }
            if (data || layout <= 1) {
                const std::uint32_t want = bitsOf(referenceElement(layout, A, B, i, j, K));
                if (got != want) {
                    std::ostringstream s;
                    s << where << ": C stored (" << r << ", " << c << ") is " << std::hex << got << ", expected "
                      << want << (data ? "" : " (padding sum)");
                    return s.str();
                }
            }
        }
    }
    for (std::size_t index = 0; index < C.all().size(); ++index)
        if (C.kind(index) < 0 && bitsOf(C.all()[index]) != kUnwritten)
            return where + ": a float outside C's padded rows was written";
    return {};
}

struct Case {
    int entry;
    int M, N, K;
    int gapA, gapB, gapC;
    Values values;
    bool finiteBPadding;
    unsigned seed;
};

std::string runCase(const Case& cs) {
    const int layout = cs.entry & 3;
    std::mt19937 rng(cs.seed);
    GuardedMatrix A(storedA(layout, cs.M, cs.N, cs.K), cs.gapA);
    GuardedMatrix B(storedB(layout, cs.M, cs.N, cs.K), cs.gapB);
    GuardedMatrix C(storedC(layout, cs.M, cs.N, cs.K), cs.gapC);
    const auto value = [&] { return randomValue(rng, cs.values); };
    const auto nan = [&] { return fromBits(0x7FC00000u | (rng() & 0x3FFFFFu) | (rng() & 0x80000000u)); };
    A.fill(value, nan);
    if (cs.finiteBPadding)
        B.fill(value, value);
    else
        B.fill(value, nan);
    const std::vector<float> aBefore = A.all();
    const std::vector<float> bBefore = B.all();
    matrixProductKernels[cs.entry](A.data(), B.data(), C.data(), A.strideBytes(), B.strideBytes(), C.strideBytes(),
                                   cs.M, cs.N, cs.K);
    return checkCall(cs.entry, layout, cs.M, cs.N, cs.K, A, aBefore, B, bBefore, C);
}

// K values of an entry's class: exactly tK when short, else three blocked
// lengths (no middle inner block, one, two).
std::vector<int> classK(const EntryClass& cls) {
    if (cls.shortK)
        return {cls.tK};
    return {cls.tK + 4, cls.tK + 8, cls.tK + 12};
}

// N values: the entry's class, or every remainder for layouts 0 and 1, whose
// entries do not depend on it.
std::vector<int> classN(const EntryClass& cls) {
    if (cls.layout <= 1)
        return {1, 2, 3, 4, 5, 6, 7, 8, 10};
    return {cls.tN, cls.tN + 4, cls.tN + 8};
}

TEST(MatrixProductKernelsTest, EveryEntryMatchesTheSequentialSumAndKeepsToItsRows) {
    int failures = 0;
    int cases = 0;
    unsigned seed = 1;
    for (int entry = 0; entry < kNumMatrixProductKernels && failures < 20; ++entry) {
        const EntryClass cls = decode(entry);
        for (int M : {cls.tM, cls.tM + 4, cls.tM + 8})
            for (int N : classN(cls))
                for (int K : classK(cls))
                    for (Values values : {Values::Ordinary, Values::Special}) {
                        ++seed;
                        // Alternate tight rows with rows that leave gaps, and
                        // NaN with finite padding in B.
                        const int gap = static_cast<int>(seed % 3) * 3;
                        Case cs{entry, M, N, K, gap, (gap + 3) % 9, (gap + 6) % 9, values, (seed % 2) == 0, seed};
                        if (seed % 5 == 0) {
                            // A and B stored tightly: rows only their length apart.
                            const Dims a = storedA(cls.layout, M, N, K);
                            const Dims b = storedB(cls.layout, M, N, K);
                            cs.gapA = a.length - roundUp4(a.length);
                            cs.gapB = b.length - roundUp4(b.length);
                        }
                        // Layouts 0 and 1 are also called with other column
                        // remainders: only the N bits of the index differ.
                        const int index = matrixProductKernelIndex(M, N, K, cls.layout);
                        ASSERT_EQ(index & ~0x60, entry & ~0x60);
                        if (cls.layout >= 2) {
                            ASSERT_EQ(index, entry);
                        }
                        const std::string problem = runCase(cs);
                        ++cases;
                        if (!problem.empty()) {
                            ADD_FAILURE() << problem;
                            ++failures;
                        }
                    }
    }
    EXPECT_GT(cases, 20000);
}

// ---------------------------------------------------------------------------
// Page fences: each stored row sits alone on a page between two inaccessible
// pages, either ending at the page's end or starting at its start, so that any
// access outside a row's padded extent, above the first row or below the last
// one faults.

class FencedMatrix {
public:
    FencedMatrix(Dims dims, bool atPageEnd) : m_rows(dims.rows), m_length(dims.length) {
        m_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        m_size = (2 * static_cast<std::size_t>(m_rows) + 2) * m_page;
        void* p = mmap(nullptr, m_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        m_base = static_cast<char*>(p);
        const std::size_t rowBytes = 4 * static_cast<std::size_t>(roundUp4(m_length));
        m_offset = atPageEnd ? m_page - rowBytes : 0;
        for (int r = 0; r < m_rows; ++r)
            if (mprotect(m_base + (2 * static_cast<std::size_t>(r) + 1) * m_page, m_page, PROT_READ | PROT_WRITE) != 0)
                throw std::runtime_error("mprotect failed");
    }
    ~FencedMatrix() { munmap(m_base, m_size); }
    FencedMatrix(const FencedMatrix&) = delete;
    FencedMatrix& operator=(const FencedMatrix&) = delete;

    float* data() { return reinterpret_cast<float*>(m_base + m_page + m_offset); }
    int strideBytes() const { return static_cast<int>(2 * m_page); }
    float& at(int r, int c) { return data()[static_cast<std::size_t>(r) * 2 * m_page / 4 + c]; }

private:
    int m_rows;
    int m_length;
    std::size_t m_page = 0;
    std::size_t m_size = 0;
    std::size_t m_offset = 0;
    char* m_base = nullptr;
};

TEST(MatrixProductKernelsTest, EveryEntryTouchesNothingOutsideThePaddedRows) {
    std::mt19937 rng(7);
    for (int entry = 0; entry < kNumMatrixProductKernels; ++entry) {
        const EntryClass cls = decode(entry);
        const int M = cls.tM + 4;
        const int N = cls.tN + 4;
        const int K = cls.shortK ? cls.tK : cls.tK + 8;
        for (bool atPageEnd : {true, false}) {
            SCOPED_TRACE(describe(entry, M, N, K) + (atPageEnd ? " rows at page ends" : " rows at page starts"));
            FencedMatrix A(storedA(cls.layout, M, N, K), atPageEnd);
            FencedMatrix B(storedB(cls.layout, M, N, K), atPageEnd);
            FencedMatrix C(storedC(cls.layout, M, N, K), atPageEnd);
            GuardedMatrix a(storedA(cls.layout, M, N, K), 0);
            GuardedMatrix b(storedB(cls.layout, M, N, K), 0);
            const auto value = [&] { return randomValue(rng, Values::Ordinary); };
            a.fill(value, value);
            b.fill(value, value);
            const Dims dA = storedA(cls.layout, M, N, K);
            const Dims dB = storedB(cls.layout, M, N, K);
            for (int r = 0; r < dA.rows; ++r)
                for (int c = 0; c < roundUp4(dA.length); ++c)
                    A.at(r, c) = a.at(r, c);
            for (int r = 0; r < dB.rows; ++r)
                for (int c = 0; c < roundUp4(dB.length); ++c)
                    B.at(r, c) = b.at(r, c);
            matrixProductKernels[entry](A.data(), B.data(), C.data(), A.strideBytes(), B.strideBytes(), C.strideBytes(),
                                        M, N, K);
            for (int i = 0; i < M; ++i)
                for (int j = 0; j < N; ++j) {
                    const float got = cls.layout == 3 ? C.at(j, i) : C.at(i, j);
                    ASSERT_EQ(bitsOf(got), bitsOf(referenceElement(cls.layout, a, b, i, j, K))) << i << ", " << j;
                }
        }
    }
}

// ---------------------------------------------------------------------------
// Named cases, run through every layout: op(A) is M x K and op(B) K x N as
// logical row-major arrays; the result comes back as the logical M x N product.

std::vector<float> multiply(int layout, int M, int N, int K, const std::vector<float>& opAValues,
                            const std::vector<float>& opBValues) {
    GuardedMatrix A(storedA(layout, M, N, K), 0);
    GuardedMatrix B(storedB(layout, M, N, K), 0);
    GuardedMatrix C(storedC(layout, M, N, K), 0);
    A.fill([] { return 0.0f; }, [] { return fromBits(0xFFC0BEEFu); });
    B.fill([] { return 0.0f; }, [] { return fromBits(0xFFC0BEEFu); });
    for (int i = 0; i < M; ++i)
        for (int k = 0; k < K; ++k)
            (layout == 1 ? A.at(k, i) : A.at(i, k)) = opAValues[static_cast<std::size_t>(i * K + k)];
    for (int k = 0; k < K; ++k)
        for (int j = 0; j < N; ++j)
            (layout == 2 ? B.at(j, k) : B.at(k, j)) = opBValues[static_cast<std::size_t>(k * N + j)];
    matrixProductKernels[matrixProductKernelIndex(M, N, K, layout)](A.data(), B.data(), C.data(), A.strideBytes(),
                                                                    B.strideBytes(), C.strideBytes(), M, N, K);
    std::vector<float> product(static_cast<std::size_t>(M * N));
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j)
            product[static_cast<std::size_t>(i * N + j)] = layout == 3 ? C.at(j, i) : C.at(i, j);
    return product;
}

struct DotCase {
    const char* name;
    std::vector<float> row;    // op(A), 1 x K
    std::vector<float> column; // op(B), K x 1
    std::uint32_t expected;
};

TEST(MatrixProductKernelsTest, StatedArithmeticOfSingleElements) {
    const float x = 1.0f + 0x1p-12f;
    const std::vector<DotCase> cases = {
        {"first product is not added to +0", {-1.0f}, {0.0f}, bitsOf(-0.0f)},
        {"all products -0", {-0.0f, 0.0f, -0.0f}, {1.0f, -2.0f, 3.0f}, bitsOf(-0.0f)},
        {"products are rounded before the addition (no fused multiply-add)",
         {-(1.0f + 0x1p-11f), x},
         {1.0f, x},
         bitsOf(0.0f)},
        {"sums run in increasing k", {1.0f, 1e8f, -1e8f}, {1.0f, 1.0f, 1.0f}, bitsOf(0.0f)},
        {"products 1e8, 1, -1e8", {1e8f, 1.0f, -1e8f}, {1.0f, 1.0f, 1.0f}, bitsOf(0.0f)},
        {"a product below the normal range is flushed", {1e-20f}, {1e-20f}, bitsOf(0.0f)},
        {"a flushed product keeps its sign", {-1e-20f}, {1e-20f}, bitsOf(-0.0f)},
        {"a subnormal operand counts as zero", {1e-39f}, {1e30f}, bitsOf(0.0f)},
        {"a sum below the normal range is flushed",
         {1.5f * kSmallestNormal, -kSmallestNormal},
         {1.0f, 1.0f},
         bitsOf(0.0f)},
        {"a flushed sum keeps its sign", {-1.5f * kSmallestNormal, kSmallestNormal}, {1.0f, 1.0f}, bitsOf(-0.0f)},
        {"infinity times zero gives the default NaN", {INFINITY}, {0.0f}, kDefaultNaN},
        {"infinity minus infinity gives the default NaN", {INFINITY, INFINITY}, {1.0f, -1.0f}, kDefaultNaN},
        {"a NaN operand's payload and sign are not kept", {fromBits(0xFFC12345u), 1.0f}, {1.0f, 1.0f}, kDefaultNaN},
        {"a signalling NaN operand gives the default NaN", {1.0f, fromBits(0x7F800001u)}, {1.0f, 1.0f}, kDefaultNaN},
        {"ties round to even", {1.0f, 0x1p-24f}, {1.0f, 1.0f}, bitsOf(1.0f)},
        {"overflow gives infinity", {0x1p100f}, {0x1p100f}, bitsOf(INFINITY)},
    };
    for (const DotCase& dc : cases) {
        const int K = static_cast<int>(dc.row.size());
        for (int layout = 0; layout < 4; ++layout) {
            SCOPED_TRACE(std::string(dc.name) + ", layout " + std::to_string(layout));
            EXPECT_EQ(bitsOf(multiply(layout, 1, 1, K, dc.row, dc.column)[0]), dc.expected);
            // The same element in a 6 x 7 product (row 5, column 6): the last
            // row and column blocks of a larger call.
            std::vector<float> a(static_cast<std::size_t>(6 * K), 1.0f);
            std::vector<float> b(static_cast<std::size_t>(K * 7), 1.0f);
            for (int k = 0; k < K; ++k) {
                a[static_cast<std::size_t>(5 * K + k)] = dc.row[static_cast<std::size_t>(k)];
                b[static_cast<std::size_t>(k * 7 + 6)] = dc.column[static_cast<std::size_t>(k)];
            }
            EXPECT_EQ(bitsOf(multiply(layout, 6, 7, K, a, b)[5 * 7 + 6]), dc.expected);
        }
    }
}

TEST(MatrixProductKernelsTest, BlockedInnerDimensionKeepsTheOrderAcrossBlocks) {
    // 1e8 enters at k = 3 (first block), 1 at k = 4..7 (middle block), -1e8 at
    // k = 8 (tail): the ones vanish into 1e8, so the element is 0.
    std::vector<float> row = {0.0f, 0.0f, 0.0f, 1e8f, 1.0f, 1.0f, 1.0f, 1.0f, -1e8f};
    std::vector<float> column(9, 1.0f);
    for (int layout = 0; layout < 4; ++layout)
        EXPECT_EQ(bitsOf(multiply(layout, 1, 1, 9, row, column)[0]), bitsOf(0.0f)) << "layout " << layout;
}

TEST(MatrixProductKernelsTest, CallerModeIsRestoredAndDoesNotChangeTheArithmetic) {
    // The caller runs with rounding toward zero and without flushing.
    const unsigned callerMode = (_mm_getcsr() & ~0x6000u & ~0x8040u) | 0x6000u;
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(callerMode);
    const std::vector<float> row = {1.0f, 0x1p-24f + 0x1p-47f};
    const std::vector<float> column = {1.0f, 1.0f};
    const std::vector<float> tinyRow = {1e-20f};
    const std::vector<float> tinyColumn = {1e-20f};
    float rounded = 0.0f;
    float tiny = 1.0f;
    unsigned after = 0;
    for (int layout = 0; layout < 4; ++layout) {
        rounded = multiply(layout, 1, 1, 2, row, column)[0];
        tiny = multiply(layout, 1, 1, 1, tinyRow, tinyColumn)[0];
        after = _mm_getcsr();
        if (bitsOf(rounded) != bitsOf(1.0f + 0x1p-23f) || bitsOf(tiny) != 0 || after != callerMode)
            break;
    }
    _mm_setcsr(saved);
    EXPECT_EQ(bitsOf(rounded), bitsOf(1.0f + 0x1p-23f)) << "the sum must round to nearest";
    EXPECT_EQ(bitsOf(tiny), 0u);
    EXPECT_EQ(after, callerMode);
}

TEST(MatrixProductKernelsTest, ShortInnerKernelsDoNotReadK) {
    std::mt19937 rng(3);
    for (int entry = 0; entry < kNumMatrixProductKernels; ++entry) {
        const EntryClass cls = decode(entry);
        if (!cls.shortK)
            continue;
        const int M = cls.tM + 4, N = cls.tN + 4, K = cls.tK;
        GuardedMatrix A(storedA(cls.layout, M, N, K), 0);
        GuardedMatrix B(storedB(cls.layout, M, N, K), 0);
        GuardedMatrix C1(storedC(cls.layout, M, N, K), 0);
        GuardedMatrix C2(storedC(cls.layout, M, N, K), 0);
        const auto value = [&] { return randomValue(rng, Values::Ordinary); };
        A.fill(value, value);
        B.fill(value, value);
        matrixProductKernels[entry](A.data(), B.data(), C1.data(), A.strideBytes(), B.strideBytes(), C1.strideBytes(),
                                    M, N, K);
        matrixProductKernels[entry](A.data(), B.data(), C2.data(), A.strideBytes(), B.strideBytes(), C2.strideBytes(),
                                    M, N, 1000);
        EXPECT_EQ(std::memcmp(C1.all().data(), C2.all().data(), C1.all().size() * sizeof(float)), 0)
            << "entry " << entry;
    }
}

TEST(MatrixProductKernelsTest, IndexRule) {
    struct IndexCase {
        int M, N, K, layout, entry;
    };
    const IndexCase cases[] = {
        {3, 3, 3, 0, 340},  {3, 4, 4, 0, 380},    {6, 7, 9, 1, 193},   {3, 3, 4, 0, 348},   {3, 3, 8, 0, 344},
        {3, 3, 12, 0, 344}, {12, 12, 12, 0, 504}, {12, 1, 12, 2, 410}, {12, 12, 1, 0, 484}, {4, 4, 4, 1, 509},
        {4, 4, 4, 2, 510},  {4, 4, 4, 3, 511},    {4, 4, 4, 0, 508},   {1, 1, 1, 0, 4},     {2, 2, 2, 0, 172},
        {6, 6, 12, 0, 184}, {12, 12, 12, 2, 506}, {1, 1, 5, 0, 0},     {5, 5, 8, 0, 24},    {8, 8, 8, 3, 507},
    };
    for (const IndexCase& c : cases)
        EXPECT_EQ(matrixProductKernelIndex(c.M, c.N, c.K, c.layout), c.entry) << c.M << "x" << c.N << "x" << c.K;
    static_assert(matrixProductKernelIndex(3, 3, 3, 1) == 341);
}

TEST(MatrixProductKernelsTest, EverySlotHoldsItsOwnFunction) {
    std::set<MatrixProductKernel*> distinct;
    for (MatrixProductKernel* kernel : matrixProductKernels) {
        ASSERT_NE(kernel, nullptr);
        distinct.insert(kernel);
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kNumMatrixProductKernels));
}

// ---------------------------------------------------------------------------
// The entries other parts of the engine call by number, with their shapes and
// strides.

struct CallerCase {
    int entry;
    int layout;
    int M, N, K;
    int strideA, strideB, strideC; // bytes
};

TEST(MatrixProductKernelsTest, EntriesCalledByNumberWithTheirCallersShapes) {
    const CallerCase cases[] = {
        {340, 0, 3, 3, 3, 16, 16, 16},    // 3x3 products
        {341, 1, 3, 3, 3, 16, 16, 16},    // transposed 3x3 normalising transform times a 3x3 matrix
        {344, 0, 3, 3, 12, 48, 16, 16},   // Kalman 3x12 by 12x3
        {380, 0, 3, 4, 4, 16, 16, 16},    // top rows of a 4x4 transform times a 4x4 transform
        {484, 0, 12, 12, 1, 16, 48, 48},  // Kalman 12x1 by 1x12 correction
        {492, 0, 12, 12, 2, 16, 48, 48},  // Kalman 12x2 by 2x12
        {500, 0, 12, 12, 3, 16, 48, 48},  // Kalman 12x3 by 3x12
        {504, 0, 12, 12, 12, 48, 48, 48}, // Kalman prediction T*V
        {506, 2, 12, 12, 12, 48, 48, 48}, // Kalman prediction (T*V)*Tt
        {410, 2, 12, 1, 12, 48, 48, 16},  // Kalman covariance times Ht, one row
        {442, 2, 12, 2, 12, 48, 48, 16},  {474, 2, 12, 3, 12, 48, 48, 16},
        {509, 1, 4, 4, 4, 16, 16, 16},  // drawing: At*B
        {510, 2, 4, 4, 4, 16, 16, 16},  // renderer: A*Bt
        {511, 3, 4, 4, 4, 16, 16, 16},  // renderer: (A*B)t for a matrix uniform
        {172, 0, 2, 2, 2, 16, 16, 16},  // 2x2 products of the geometry checks
        {184, 0, 6, 6, 12, 48, 32, 32}, // 6xK by Kx6
        {185, 1, 6, 6, 12, 32, 32, 32}, // transposed Kx6 by Kx6
        {254, 2, 6, 4, 4, 16, 16, 16},  // rows of 4 times a transposed 4x4
        {382, 2, 7, 4, 4, 16, 16, 16},
    };
    std::mt19937 rng(11);
    for (const CallerCase& cc : cases) {
        SCOPED_TRACE(describe(cc.entry, cc.M, cc.N, cc.K));
        ASSERT_EQ(matrixProductKernelIndex(cc.M, cc.N, cc.K, cc.layout), cc.entry);
        const Dims dA = storedA(cc.layout, cc.M, cc.N, cc.K);
        const Dims dB = storedB(cc.layout, cc.M, cc.N, cc.K);
        const Dims dC = storedC(cc.layout, cc.M, cc.N, cc.K);
        GuardedMatrix A(dA, cc.strideA / 4 - roundUp4(dA.length));
        GuardedMatrix B(dB, cc.strideB / 4 - roundUp4(dB.length));
        GuardedMatrix C(dC, cc.strideC / 4 - roundUp4(dC.length));
        ASSERT_EQ(A.strideBytes(), cc.strideA);
        ASSERT_EQ(B.strideBytes(), cc.strideB);
        ASSERT_EQ(C.strideBytes(), cc.strideC);
        const auto value = [&] { return randomValue(rng, Values::Ordinary); };
        const auto nan = [] { return fromBits(0x7FC0BEEFu); };
        A.fill(value, nan);
        B.fill(value, nan);
        const std::vector<float> aBefore = A.all();
        const std::vector<float> bBefore = B.all();
        matrixProductKernels[cc.entry](A.data(), B.data(), C.data(), cc.strideA, cc.strideB, cc.strideC, cc.M, cc.N,
                                       cc.K);
        EXPECT_EQ(checkCall(cc.entry, cc.layout, cc.M, cc.N, cc.K, A, aBefore, B, bBefore, C), "");
    }
}

TEST(MatrixProductKernelsTest, TransposedLayoutsAgreeWithThePlainProduct) {
    std::mt19937 rng(5);
    std::vector<float> a(16), b(16), bt(16), at(16);
    for (float& v : a)
        v = randomValue(rng, Values::Ordinary);
    for (float& v : b)
        v = randomValue(rng, Values::Ordinary);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            bt[static_cast<std::size_t>(c * 4 + r)] = b[static_cast<std::size_t>(r * 4 + c)];
            at[static_cast<std::size_t>(c * 4 + r)] = a[static_cast<std::size_t>(r * 4 + c)];
        }
    float plain[16], transposedA[16], transposedB[16], transposedResult[16];
    matrixProductKernels[508](a.data(), b.data(), plain, 16, 16, 16, 4, 4, 4);
    matrixProductKernels[509](at.data(), b.data(), transposedA, 16, 16, 16, 4, 4, 4);
    matrixProductKernels[510](a.data(), bt.data(), transposedB, 16, 16, 16, 4, 4, 4);
    matrixProductKernels[511](a.data(), b.data(), transposedResult, 16, 16, 16, 4, 4, 4);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            const std::uint32_t want = bitsOf(plain[r * 4 + c]);
            EXPECT_EQ(bitsOf(transposedA[r * 4 + c]), want);
            EXPECT_EQ(bitsOf(transposedB[r * 4 + c]), want);
            EXPECT_EQ(bitsOf(transposedResult[c * 4 + r]), want);
        }
}

TEST(MatrixProductKernelsTest, VectorOperandWithFourByteStride) {
    // A 1x6 row times six consecutive floats read as a 6x1 column (entry 8):
    // the three floats after them are read as padding and change nothing.
    const float row[8] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, NAN, INFINITY};
    const float column[9] = {0.5f, -1.0f, 2.0f, 0.25f, -3.0f, 1.5f, NAN, INFINITY, -INFINITY};
    float result[4];
    ASSERT_EQ(matrixProductKernelIndex(1, 1, 6, 0), 8);
    matrixProductKernels[8](row, column, result, 32, 4, 16, 1, 1, 6);
    float expected = 1.0f * 0.5f;
    for (int k = 1; k < 6; ++k)
        expected = expected + row[k] * column[k];
    EXPECT_EQ(bitsOf(result[0]), bitsOf(expected));
}

} // namespace
} // namespace orvanta::numerics
