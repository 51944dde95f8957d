#include "vision/visualtracking/common/hugepagearena.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace orvanta::vision::tracking {

namespace {

constexpr size_t kSmallPage = 4096;

constexpr size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// The size a request of `bytes` takes, the same when it is given back: whole
// small pages for a mapping of its own, else whole cache lines.
constexpr size_t blockSize(size_t bytes) {
    return bytes >= HugePageArena::kHugePage ? roundUp(bytes, kSmallPage) : roundUp(bytes ? bytes : 1, 64);
}

} // namespace

HugePageArena::~HugePageArena() {
    for (const Mapping& region : m_regions)
        munmap(region.start, region.size);
}

void* HugePageArena::map(size_t size) {
    // Map a huge page more than asked and give back the ends that lie
    // outside the aligned block.
    const size_t padded = size + kHugePage;
    void* raw = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    const uintptr_t first = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = roundUp(first, kHugePage);
    if (aligned > first)
        munmap(raw, aligned - first);
    const uintptr_t end = first + padded;
    if (end > aligned + size)
        munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
    void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    // Only a hint: where the kernel offers no huge pages the block works
    // as it is.
    madvise(block, size, MADV_HUGEPAGE);
#endif
    return block;
}

void* HugePageArena::allocate(size_t bytes) {
    const size_t size = blockSize(bytes);
    if (bytes >= kHugePage)
        return map(size);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const auto freed = m_free.find(size); freed != m_free.end() && !freed->second.empty()) {
        void* block = freed->second.back();
        freed->second.pop_back();
        return block;
    }
    if (size_t(m_end - m_next) < size) {
        // The rest of the current region (less than a block) is left.
        m_regions.reserve(m_regions.size() + 1);
        char* region = static_cast<char*>(map(kRegion));
        m_regions.push_back(Mapping{region, kRegion});
        m_next = region;
        m_end = region + kRegion;
    }
    void* block = m_next;
    m_next += size;
    return block;
}

void HugePageArena::deallocate(void* p, size_t bytes) noexcept {
    if (!p)
        return;
    const size_t size = blockSize(bytes);
    if (bytes >= kHugePage) {
        munmap(p, size);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        m_free[size].push_back(p);
    } catch (const std::bad_alloc&) {
        // Without room to list it the block stays unused until the arena
        // goes.
    }
}

} // namespace orvanta::vision::tracking
