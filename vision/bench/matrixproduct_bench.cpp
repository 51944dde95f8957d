// Small-matrix products: a kernel-table entry against a plain triple loop with
// the same summation order and against OpenBLAS's cblas_sgemm, for the shapes
// the engine multiplies most (3x3, 4x4, 6xK by Kx6, 12x12).

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <random>
#include <vector>

#include "vision/numerics/matrixblockhelpers.h"
#include "vision/numerics/matrixproductkernels.h"

namespace {

using orvanta::numerics::matrixProductKernelIndex;
using orvanta::numerics::matrixProductKernels;

// Runs the product C = A * B through several implementations on equally seeded random operands, so
// that their times compare shape by shape. Operands owns the buffers, and each benchmark
// overwrites c in place in each iteration. setShape() then labels the run and turns its operation
// count into a rate. shapes() supplies M, N and K in the order in which the benchmarks read them
// back with state.range(). Row lengths are rounded up to a multiple of four floats: 3 becomes 4
// and 6 becomes 8, while 4, 12 and 48 stay.
int padded(int n) { return (n + 3) & ~3; }

// Row-major M x K and K x N operands and an M x N result, rows padded to four
// floats.
struct Operands {
    Operands(int M, int N, int K)
        : M(M), N(N), K(K), lda(padded(K)), ldb(padded(N)), ldc(padded(N)), a(static_cast<std::size_t>(M * lda)),
          b(static_cast<std::size_t>(K * ldb)), c(static_cast<std::size_t>(M * ldc)) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (float& x : a)
            x = d(rng);
        for (float& x : b)
            x = d(rng);
    }
    // Members are initialised in declaration order, so the row lengths must stay above the vectors
    // whose sizes use them. With M = K = 3, lda is 4 and a holds 12 floats.
    int M, N, K, lda, ldb, ldc;
    std::vector<float> a, b, c;
};

void setShape(benchmark::State& state, const Operands& op) {
    state.SetLabel(std::to_string(op.M) + "x" + std::to_string(op.K) + " by " + std::to_string(op.K) + "x" +
                   std::to_string(op.N));
    // Counts a multiplication and an addition per inner step, so 12x12 by 12x12 is 2 * 12 * 12 *
    // 12 = 3456 operations.
    state.counters["flop/s"] = benchmark::Counter(2.0 * op.M * op.N * op.K * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

void BM_KernelTable(benchmark::State& state) {
    Operands op(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    // The entry is chosen once, outside the loop, so the index computation is not timed.
    const int entry = matrixProductKernelIndex(op.M, op.N, op.K, 0);
    for (auto _ : state) {
        // The kernels take row strides in bytes, hence the factor 4 for a float: lda = 8 is passed
        // as 32.
        matrixProductKernels[entry](op.a.data(), op.b.data(), op.c.data(), 4 * op.lda, 4 * op.ldb, 4 * op.ldc, op.M,
                                    op.N, op.K);
        benchmark::DoNotOptimize(op.c.data());
        benchmark::ClobberMemory();
    }
    setShape(state, op);
    // A later label replaces an earlier one, so this has to follow setShape() for the entry number
    // to show.
    state.SetLabel(std::to_string(op.M) + "x" + std::to_string(op.K) + " by " + std::to_string(op.K) + "x" +
                   std::to_string(op.N) + ", entry " + std::to_string(entry));
}

void BM_PlainLoop(benchmark::State& state) {
    Operands op(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    for (auto _ : state) {
        for (int i = 0; i < op.M; ++i)
            for (int j = 0; j < op.N; ++j) {
                // The sum starts from the k = 0 product instead of zero, so K must be at least 1.
                float sum = op.a[static_cast<std::size_t>(i * op.lda)] * op.b[static_cast<std::size_t>(j)];
                for (int k = 1; k < op.K; ++k)
                    sum +=
                        op.a[static_cast<std::size_t>(i * op.lda + k)] * op.b[static_cast<std::size_t>(k * op.ldb + j)];
                op.c[static_cast<std::size_t>(i * op.ldc + j)] = sum;
            }
        benchmark::DoNotOptimize(op.c.data());
        benchmark::ClobberMemory();
    }
    setShape(state, op);
}

void BM_OpenBlasSgemm(benchmark::State& state) {
    Operands op(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    for (auto _ : state) {
        // The factor 0 for c makes the call overwrite the result instead of adding to it. Row
        // lengths are in floats here, not bytes.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, op.M, op.N, op.K, 1.0f, op.a.data(), op.lda, op.b.data(),
                    op.ldb, 0.0f, op.c.data(), op.ldc);
        benchmark::DoNotOptimize(op.c.data());
        benchmark::ClobberMemory();
    }
    setShape(state, op);
}

void BM_MultiplyMatrix4x4(benchmark::State& state) {
    // This function takes no strides. With four columns the padding adds nothing, so the rows lie
    // back to back.
    Operands op(4, 4, 4);
    for (auto _ : state) {
        orvanta::numerics::multiplyMatrix4x4(op.a.data(), op.b.data(), op.c.data());
        benchmark::DoNotOptimize(op.c.data());
        benchmark::ClobberMemory();
    }
    setShape(state, op);
}

void shapes(benchmark::internal::Benchmark* b) {
    // The order is M, N, K, so {6, 6, 48} means 6x48 by 48x6.
    b->Args({3, 3, 3});
    b->Args({4, 4, 4});
    b->Args({6, 6, 4});
    b->Args({6, 6, 12});
    b->Args({6, 6, 48});
    b->Args({12, 12, 12});
    b->ArgNames({"M", "N", "K"});
}

} // namespace

BENCHMARK(BM_KernelTable)->Apply(shapes);
BENCHMARK(BM_PlainLoop)->Apply(shapes);
BENCHMARK(BM_OpenBlasSgemm)->Apply(shapes);
BENCHMARK(BM_MultiplyMatrix4x4);
