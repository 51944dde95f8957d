#include "vision/visualtracking/common/hugepagearena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace orvanta::vision::tracking {
namespace {

struct Block {
    unsigned char* p;
    size_t bytes;
    unsigned char fill;
};

// Fills each block with a value of its own and checks every byte later: an
// overlap of two blocks shows as the other's value.
void fill(const Block& b) { std::memset(b.p, b.fill, b.bytes); }
bool intact(const Block& b) {
    return std::all_of(b.p, b.p + b.bytes, [&b](unsigned char c) { return c == b.fill; });
}

// Blocks of every kind of size (empty, odd, a chunk's, just below and above
// the huge page, several huge pages), enough of them to fill more than one
// region, are aligned, writable and disjoint, and stay so while others are
// freed and taken again.
TEST(HugePageArena, BlocksAreAlignedDisjointAndReused) {
    HugePageArena arena;
    const size_t sizes[] = {0,
                            1,
                            63,
                            64,
                            100,
                            40 * 16,
                            4 * 1024,
                            HugePageArena::kHugePage - 64,
                            HugePageArena::kHugePage,
                            HugePageArena::kHugePage * 2 + 1};
    std::vector<Block> blocks;
    unsigned char value = 1;
    // 20 rounds take about 40 MB of blocks below 2 MB: more than one region.
    for (int round = 0; round < 20; ++round)
        for (const size_t bytes : sizes) {
            Block b{static_cast<unsigned char*>(arena.allocate(bytes)), std::max<size_t>(bytes, 1), value++};
            ASSERT_NE(b.p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b.p) % 64, 0u) << bytes;
            fill(b);
            blocks.push_back(b);
            if (value == 0)
                value = 1;
        }
    for (const Block& b : blocks)
        ASSERT_TRUE(intact(b)) << b.bytes;

    // Every other block freed; a small block of a freed size comes back,
    // and new blocks do not overlap those still held.
    std::vector<Block> held;
    std::vector<void*> freedSmall;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i % 2 == 0) {
            held.push_back(blocks[i]);
            continue;
        }
        if (blocks[i].bytes == 40 * 16)
            freedSmall.push_back(blocks[i].p);
        arena.deallocate(blocks[i].p, blocks[i].bytes);
    }
    ASSERT_FALSE(freedSmall.empty());
    void* again = arena.allocate(40 * 16);
    EXPECT_NE(std::find(freedSmall.begin(), freedSmall.end(), again), freedSmall.end());
    held.push_back(Block{static_cast<unsigned char*>(again), 40 * 16, 0xEE});
    fill(held.back());
    for (const size_t bytes : sizes) {
        held.push_back(Block{static_cast<unsigned char*>(arena.allocate(bytes)), std::max<size_t>(bytes, 1), 0xDD});
        fill(held.back());
    }
    for (const Block& b : held)
        EXPECT_TRUE(intact(b)) << b.bytes;
    for (const Block& b : held)
        arena.deallocate(b.p, b.bytes);
    arena.deallocate(nullptr, 64);
}

// Threads that take and give back blocks at once never get a block another
// holds.
TEST(HugePageArena, ThreadsShareOneArena) {
    HugePageArena arena;
    std::vector<std::thread> threads;
    std::vector<int> broken(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&arena, &broken, t] {
            std::vector<Block> mine;
            for (int i = 0; i < 2000; ++i) {
                const size_t bytes = size_t(64) << (i % 6);
                mine.push_back(Block{static_cast<unsigned char*>(arena.allocate(bytes)), bytes,
                                     static_cast<unsigned char>(16 * t + i % 16 + 1)});
                fill(mine.back());
                if (i % 3 == 2) {
                    broken[t] += !intact(mine.front());
                    arena.deallocate(mine.front().p, mine.front().bytes);
                    mine.erase(mine.begin());
                }
            }
            for (const Block& b : mine) {
                broken[t] += !intact(b);
                arena.deallocate(b.p, b.bytes);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(broken, std::vector<int>(4, 0));
}

} // namespace
} // namespace orvanta::vision::tracking
