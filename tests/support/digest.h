// 64-bit FNV-1a, the digest every suite prints or compares pixels by.
#ifndef HUEVANE_TESTS_SUPPORT_DIGEST_H
#define HUEVANE_TESTS_SUPPORT_DIGEST_H

#include <cstddef>
#include <cstdint>

namespace huevane::test_support {

struct Fnv1a64 {
  uint64_t value = 14695981039346656037ull;
  void Add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) value = (value ^ bytes[i]) * 1099511628211ull;
  }
};

}  // namespace huevane::test_support

#endif  // HUEVANE_TESTS_SUPPORT_DIGEST_H
