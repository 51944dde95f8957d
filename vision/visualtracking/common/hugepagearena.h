#pragma once

// Memory for large tables that are read at random: the descriptor stores of
// a feature database. A lookup in a database of a thousand pictures reads
// from a gigabyte of them, and with pages of 4 KB nearly every one of those
// reads also misses the address-translation cache. The arena takes its
// memory from the system in 2 MB-aligned mappings that ask the kernel for
// transparent huge pages (where it grants them, as Linux does for memory
// that asks), so that a few hundred translations cover the whole store.
//
// Blocks below 2 MB are cut from shared regions of kRegion bytes; a freed
// one waits, on a list of its size, for the next request of that size (the
// stores grow by chunks of a few sizes only). Larger blocks are mapped on
// their own and unmapped when freed. Every region is unmapped with the
// arena, which must therefore outlive its blocks. Thread-safe.

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace orvanta::vision::tracking {

class HugePageArena {
public:
    HugePageArena() = default;
    ~HugePageArena();
    HugePageArena(const HugePageArena&) = delete;
    HugePageArena& operator=(const HugePageArena&) = delete;

    // A block of at least bytes (1 for 0), 64-byte aligned. Throws
    // std::bad_alloc when the system has no memory for it.
    void* allocate(size_t bytes);
    // p from allocate(bytes) of this arena, with the same bytes; null is
    // ignored.
    void deallocate(void* p, size_t bytes) noexcept;

    static constexpr size_t kHugePage = size_t(2) << 20;
    static constexpr size_t kRegion = size_t(32) << 20;

private:
    struct Mapping {
        void* start;
        size_t size;
    };
    // Maps size bytes (a multiple of 4 KB) at a 2 MB boundary.
    static void* map(size_t size);

    std::mutex m_mutex;
    std::vector<Mapping> m_regions;
    char* m_next = nullptr;
    char* m_end = nullptr;
    std::unordered_map<size_t, std::vector<void*>> m_free; // by rounded size
};

} // namespace orvanta::vision::tracking
