/*
 * Checks the chunked append-only deque with chunks of plain ints whose expected content follows
 * from position: element i holds i + 1. Appends go through a chunk factory and a writing visitor,
 * scans through a collecting visitor, and the tests compare the recorded counts, bases and values.
 * One test scans while several threads append; the last one swaps the int chunks for chunks of
 * atomic pointer slots.
 */
#include "vision/visualtracking/common/atomicdeque.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvanta::vision::tracking {
namespace {

struct IntChunk {
    explicit IntChunk(unsigned n) : values(n, 0) {}
    std::vector<int> values;
};

// A plain int is enough for the count because this factory is used only in a single-threaded test.
struct CountingFactory : ChunkFactory<IntChunk> {
    int created = 0;
    IntChunk* create(unsigned n) override {
        ++created;
        return new IntChunk(n);
    }
};

// Writes value = sequence index + 1, so an unwritten element reads 0.
struct IndexWriter : RangeVisitor<IntChunk> {
    // One entry per visit, kept across appends, so it shows how a range was split at chunk
    // borders.
    std::vector<unsigned> counts;
    void visit(IntChunk& chunk, unsigned offset, unsigned count, unsigned baseIndex) override {
        counts.push_back(count);
        for (unsigned i = offset; i < offset + count; ++i)
            chunk.values[i] = static_cast<int>(baseIndex + i + 1);
    }
};

struct Collector : ConstRangeVisitor<IntChunk> {
    std::vector<std::pair<unsigned, unsigned>> calls; // count, base
    std::vector<int> values;
    void visit(const IntChunk& chunk, unsigned offset, unsigned count, unsigned baseIndex) override {
        calls.emplace_back(count, baseIndex);
        for (unsigned i = offset; i < offset + count; ++i)
            values.push_back(chunk.values[i]);
    }
};

TEST(AtomicDeque, VisitsOncePerChunkOverThePublishedElements) {
    AtomicDeque<IntChunk> deque(1024);
    CountingFactory factory;
    IndexWriter writer;
    Collector empty;
    deque.visit(empty);
    EXPECT_TRUE(empty.calls.empty());

    // One element more than a chunk holds: the second chunk then gets a visit with count 1 and
    // base 1024.
    EXPECT_EQ(deque.append(1025, writer, factory), 1025u);
    Collector collector;
    deque.visit(collector);
    ASSERT_EQ(collector.calls.size(), 2u);
    EXPECT_EQ(collector.calls[0], std::make_pair(1024u, 0u));
    EXPECT_EQ(collector.calls[1], std::make_pair(1u, 1024u));
    for (unsigned i = 0; i < collector.values.size(); ++i)
        ASSERT_EQ(collector.values[i], static_cast<int>(i + 1));
}

TEST(AtomicDeque, AllocatesChunksOnlyWhenTheTailIsFull) {
    AtomicDeque<IntChunk> deque(1024);
    CountingFactory factory;
    IndexWriter writer;
    EXPECT_EQ(deque.append(3000, writer, factory), 3000u);
    EXPECT_EQ(factory.created, 3);
    EXPECT_EQ(writer.counts, (std::vector<unsigned>{1024, 1024, 952}));
    // Three chunks hold 3072 elements, so 72 more fill the tail exactly; the next single element
    // needs the fourth chunk.
    EXPECT_EQ(deque.append(72, writer, factory), 3072u);
    EXPECT_EQ(factory.created, 3);
    EXPECT_EQ(deque.append(1, writer, factory), 3073u);
    EXPECT_EQ(factory.created, 4);

    // The call rewrites index: 2500 - 2 * 1024 = 452, a position in the third chunk.
    unsigned index = 2500;
    IntChunk& chunk = deque.chunkFor(index);
    EXPECT_EQ(index, 452u);
    EXPECT_EQ(chunk.values[index], 2501);
}

TEST(AtomicDeque, ReadersSeeOnlyCompletelyWrittenElementsWhileAppendersRun) {
    // Small chunks make the appends cross borders often, so nodes are linked in while the reader
    // walks the list.
    AtomicDeque<IntChunk> deque(16);
    constexpr int kWriters = 3;
    constexpr int kAppends = 400;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            Collector collector;
            deque.visit(collector);
            for (size_t i = 0; i < collector.values.size(); ++i)
                if (collector.values[i] != static_cast<int>(i + 1))
                    torn.fetch_add(1);
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&deque, w] {
            DefaultChunkFactory<IntChunk> factory;
            IndexWriter writer;
            // Sizes cycle through 1 to 5, shifted per writer. The three writers add 1200 elements
            // each, 3600 in total, which fill 225 chunks.
            for (int i = 0; i < kAppends; ++i)
                deque.append(static_cast<unsigned>(1 + (i + w) % 5), writer, factory);
        });
    }
    // The writers are joined before done is set, so the reader keeps scanning for as long as
    // appends run.
    for (std::thread& t : writers)
        t.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    Collector all;
    deque.visit(all);
    EXPECT_EQ(all.values.size(), deque.size());
    for (size_t i = 0; i < all.values.size(); ++i)
        ASSERT_EQ(all.values[i], static_cast<int>(i + 1));
}

TEST(AtomicDeque, PointerSlotsStartEmptyAndCanBeRewritten) {
    AtomicDeque<PointerChunk<int*>> slots(4);
    DefaultChunkFactory<PointerChunk<int*>> factory;
    struct Null : RangeVisitor<PointerChunk<int*>> {
        void visit(PointerChunk<int*>& chunk, unsigned offset, unsigned count, unsigned) override {
            for (unsigned i = offset; i < offset + count; ++i)
                chunk.store(i, nullptr);
        }
    } null;
    EXPECT_EQ(slots.append(6, null, factory), 6u);
    int value = 5;
    // With four slots per chunk, index 5 is position 1 of the second chunk.
    unsigned index = 5;
    PointerChunk<int*>& chunk = slots.chunkFor(index);
    EXPECT_EQ(chunk.load(index), nullptr);
    chunk.store(index, &value);
    // The first lookup changed index, so a second one needs the sequence index afresh.
    unsigned again = 5;
    EXPECT_EQ(slots.chunkFor(again).load(again), &value);
}

} // namespace
} // namespace orvanta::vision::tracking
