/*
 * Replaces the global operator new and delete with malloc and free, adding one to a shared atomic
 * total when the allocating thread's own flag is set.
 */
#include "core/augmentations/media/bench/allocationcount.h"

#include <cstdlib>
#include <new>

namespace allocationcount {

thread_local bool counting = false;
std::atomic<long> allocations{0};

} // namespace allocationcount

void* operator new(std::size_t size) {
    if (allocationcount::counting)
        allocationcount::allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would wrongly throw here, so a zero size asks for one byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }

void operator delete(void* p, std::size_t) noexcept { std::free(p); }
