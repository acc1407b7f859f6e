// Counts the program's heap allocations through operator new, so that a
// benchmark can report how many a frame makes. Linking allocations.cpp into
// a benchmark replaces the global operator new; modules the benchmark loads
// (the plug-ins) allocate through it too, as they take operator new from the
// program that loads them.
#ifndef HUEVANE_BENCH_ALLOCATIONS_H
#define HUEVANE_BENCH_ALLOCATIONS_H

#include <cstdint>

namespace huevane::bench {

// Allocations made through operator new so far, on every thread.
uint64_t Allocations();

}  // namespace huevane::bench

#endif  // HUEVANE_BENCH_ALLOCATIONS_H
