// Deterministic pseudo-random numbers for generated test data: a 32-bit
// linear congruential generator, the same sequence on every platform and
// build, so that generated frames (and digests of their renders) match.
#ifndef HUEVANE_TESTS_SUPPORT_RANDOM_H
#define HUEVANE_TESTS_SUPPORT_RANDOM_H

#include <cstdint>

namespace huevane::test_support {

struct Lcg {
  uint32_t state;
  // The next 24-bit number.
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

}  // namespace huevane::test_support

#endif  // HUEVANE_TESTS_SUPPORT_RANDOM_H
