#pragma once

// Counts the C++ allocations a thread makes while it asks for them to be counted. The benchmark program replaces
// the global operator new for this (in allocationcount.cpp, kept out of line so that the compiler pairs no
// inlined allocation with a free it cannot see).

#include <atomic>

namespace allocationcount {

extern thread_local bool counting;
extern std::atomic<long> allocations;

} // namespace allocationcount
