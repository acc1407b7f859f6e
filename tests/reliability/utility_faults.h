// Failing image utilities: CopyImage, FillImage, Iterate8 and Iterate16 of
// one Host made to return an error code on a chosen call, by replacing their
// entries in the Host's utilities table (the table the effect calls through)
// for the lifetime of a UtilityFaults object. Calls before the failing one,
// and every call when failAt is 0, reach the host's own utility.
#ifndef HUEVANE_TESTS_RELIABILITY_UTILITY_FAULTS_H
#define HUEVANE_TESTS_RELIABILITY_UTILITY_FAULTS_H

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "runtime/host.h"

namespace huevane::test {

enum class Utility { kCopyImage, kFillImage, kIterate8, kIterate16 };
inline constexpr std::array<Utility, 4> kUtilities = {Utility::kCopyImage, Utility::kFillImage,
                                                      Utility::kIterate8, Utility::kIterate16};

inline const char* UtilityName(Utility utility) {
  switch (utility) {
    case Utility::kCopyImage: return "CopyImage";
    case Utility::kFillImage: return "FillImage";
    case Utility::kIterate8: return "Iterate8";
    case Utility::kIterate16: return "Iterate16";
  }
  return "?";
}

class UtilityFaults {
 public:
  explicit UtilityFaults(runtime::Host& host) : host_(host), table_(*host.in().utilities) {
    original_ = table_;
    table_.copyImage = &CopyImage;
    table_.fillImage = &FillImage;
    table_.iterate8 = &Iterate8;
    table_.iterate16 = &Iterate16;
    std::lock_guard lock(Mutex());
    Registry()[host.in().effectRef] = this;
  }
  ~UtilityFaults() {
    table_ = original_;
    std::lock_guard lock(Mutex());
    Registry().erase(host_.in().effectRef);
  }
  UtilityFaults(const UtilityFaults&) = delete;
  UtilityFaults& operator=(const UtilityFaults&) = delete;

  // The utility's failAt-th call from now on (1-based) returns code; 0 = never.
  void Fail(Utility utility, int failAt, int32_t code) {
    Slot& slot = slots_[static_cast<int>(utility)];
    slot.calls = 0;
    slot.failAt = failAt;
    slot.code = code;
  }
  // Every utility fails on its next call with code.
  void FailAll(int32_t code) {
    for (Utility utility : kUtilities) Fail(utility, 1, code);
  }
  void Clear() {
    for (Utility utility : kUtilities) Fail(utility, 0, 0);
  }
  // Calls of the utility since the last Fail (or Clear) for it.
  int calls(Utility utility) const { return slots_[static_cast<int>(utility)].calls.load(); }

 private:
  struct Slot {
    std::atomic<int> calls{0};
    int failAt = 0;
    int32_t code = 0;
  };

  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::map<void*, UtilityFaults*>& Registry() {
    static std::map<void*, UtilityFaults*> registry;
    return registry;
  }
  static UtilityFaults& Of(void* effectRef) {
    std::lock_guard lock(Mutex());
    return *Registry().at(effectRef);
  }
  // True (and *code set) when this call is the one that fails.
  bool Fails(Utility utility, int32_t* code) {
    Slot& slot = slots_[static_cast<int>(utility)];
    const int call = ++slot.calls;
    *code = slot.code;
    return slot.failAt != 0 && call == slot.failAt;
  }

  static int32_t CopyImage(void* ref, ImageBuffer* source, ImageBuffer* destination,
                           const Rect* sourceRect, const Rect* destinationRect) {
    UtilityFaults& self = Of(ref);
    int32_t code;
    if (self.Fails(Utility::kCopyImage, &code)) return code;
    return self.original_.copyImage(ref, source, destination, sourceRect, destinationRect);
  }
  static int32_t FillImage(void* ref, const Pixel8* colour, const Rect* rect,
                           ImageBuffer* destination) {
    UtilityFaults& self = Of(ref);
    int32_t code;
    if (self.Fails(Utility::kFillImage, &code)) return code;
    return self.original_.fillImage(ref, colour, rect, destination);
  }
  static int32_t Iterate8(HostInBlock* in, int32_t start, int32_t end, ImageBuffer* source,
                          const Rect* area, void* context, PixelFunc8 func,
                          ImageBuffer* destination) {
    UtilityFaults& self = Of(in->effectRef);
    int32_t code;
    if (self.Fails(Utility::kIterate8, &code)) return code;
    return self.original_.iterate8(in, start, end, source, area, context, func, destination);
  }
  static int32_t Iterate16(HostInBlock* in, int32_t start, int32_t end, ImageBuffer* source,
                           const Rect* area, void* context, PixelFunc16 func,
                           ImageBuffer* destination) {
    UtilityFaults& self = Of(in->effectRef);
    int32_t code;
    if (self.Fails(Utility::kIterate16, &code)) return code;
    return self.original_.iterate16(in, start, end, source, area, context, func, destination);
  }

  runtime::Host& host_;
  HostUtilities& table_;
  HostUtilities original_;
  std::array<Slot, 4> slots_;
};

}  // namespace huevane::test

#endif  // HUEVANE_TESTS_RELIABILITY_UTILITY_FAULTS_H
