// The standalone host: loads the effect library by file, as the application
// does, honours every host operation the effect calls, and runs the effect on
// images it owns. Used by the tests, the command line and the benchmarks.
#ifndef HUEVANE_RUNTIME_HOST_H
#define HUEVANE_RUNTIME_HOST_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/host_interface.h"

namespace huevane::runtime {

enum class Depth { k8 = 8, k16 = 16 };

// The bytes of one pixel at this depth.
constexpr std::size_t PixelBytes(Depth depth) { return depth == Depth::k16 ? sizeof(Pixel16) : sizeof(Pixel8); }

// Codes the standalone host's own operations return when a call is malformed
// (an image of the wrong depth, a rectangle outside an image, a string table
// that is not one), as any host would refuse it.
inline constexpr int32_t kErrHostBadArgument = -50;
inline constexpr int32_t kErrHostBadStringTable = -51;
// The code a host operation returns when it fails inside for a reason other
// than memory (which is kErrOutOfMemory, as for threads that cannot be
// started for lack of resources). No operation lets an exception reach the
// effect.
inline constexpr int32_t kErrHostInternal = -52;

// An image in the host's layout (Pixel8 or Pixel16, rows of `width` pixels
// with a row stride), owning its pixels. buffer() is the record handed to the
// effect; its extent covers the whole image unless set otherwise.
class Image {
 public:
  Image() = default;
  // Zero-filled pixels. rowPadding extra bytes end every row (tests use it
  // to prove nothing assumes tightly packed rows); it is rounded up to whole
  // pixels so that every row stays aligned for its pixel type.
  Image(int width, int height, Depth depth, int rowPadding = 0);
  Image(const Image& other);
  Image& operator=(const Image& other);
  Image(Image&& other) noexcept;
  Image& operator=(Image&& other) noexcept;

  int width() const { return buffer_.hostWidth; }
  int height() const { return buffer_.hostHeight; }
  Depth depth() const { return (buffer_.flags & kImageFlag16Bit) ? Depth::k16 : Depth::k8; }
  std::size_t rowBytes() const { return static_cast<std::size_t>(buffer_.hostRowBytes); }

  ImageBuffer* buffer() { return &buffer_; }
  const ImageBuffer* buffer() const { return &buffer_; }
  void SetExtent(const Rect& extent) { buffer_.extent = extent; }

  // Inline: the conversions reach every pixel through them.
  Pixel8* Row8(int y) { return reinterpret_cast<Pixel8*>(storage_.data() + static_cast<std::size_t>(y) * rowBytes()); }
  const Pixel8* Row8(int y) const {
    return reinterpret_cast<const Pixel8*>(storage_.data() + static_cast<std::size_t>(y) * rowBytes());
  }
  Pixel16* Row16(int y) {
    return reinterpret_cast<Pixel16*>(storage_.data() + static_cast<std::size_t>(y) * rowBytes());
  }
  const Pixel16* Row16(int y) const {
    return reinterpret_cast<const Pixel16*>(storage_.data() + static_cast<std::size_t>(y) * rowBytes());
  }
  Pixel8& At8(int x, int y) { return Row8(y)[x]; }
  const Pixel8& At8(int x, int y) const { return Row8(y)[x]; }
  Pixel16& At16(int x, int y) { return Row16(y)[x]; }
  const Pixel16& At16(int x, int y) const { return Row16(y)[x]; }

  // All pixel bytes, row padding included.
  std::span<const std::byte> bytes() const { return storage_; }
  std::span<std::byte> bytes() { return storage_; }

 private:
  void Repoint();
  std::vector<std::byte> storage_;
  ImageBuffer buffer_{};
};

// The effect library, loaded by file. The loader sits behind this small
// interface: dlopen/dlsym on Linux, LoadLibrary/GetProcAddress on Windows.
class EffectLibrary {
 public:
  virtual ~EffectLibrary() = default;
  // Loads the library and finds EffectMain. On failure returns null and says
  // why in *error (missing file, not a library, no EffectMain).
  static std::unique_ptr<EffectLibrary> Load(const std::string& path, std::string* error);
  virtual EffectMainFunc entry() const = 0;
  virtual const std::string& path() const = 0;
};

// The effect library of the running program: huevane.so beside it, as
// built, else in the installed tree's private library folder
// (../lib/huevane/huevane.so from the program's folder); the path beside it
// when neither exists. On Windows, huevane.dll beside it.
std::string DefaultEffectPath();

// Faults a test can make the host's callbacks report.
struct Faults {
  // Non-zero: OpenStringTable fails with this code.
  int32_t openStringTableError = 0;
  // With a failing OpenStringTable: leave the descriptor's address in the
  // table variable instead of clearing it.
  bool openStringTableLeavesValue = false;
  // NewHandle returns null.
  bool newHandleFails = false;
  // AddParam fails on its k-th call of a DefineParams (1-based; 0 = never).
  int addParamFailsAt = 0;
  int32_t addParamError = -1;
  // Replaces the text the string service returns for a StringId (called
  // with the table's text; returning null keeps it). The text returned must
  // outlive the command.
  std::function<const char*(int32_t stringId, const char* text)> stringOverride;
};

// Counts of the host operations the effect called, for tests.
struct CallCounts {
  std::atomic<int> openStringTable{0}, closeStringTable{0}, getString{0};
  std::atomic<int> addParam{0}, newHandle{0}, disposeHandle{0};
  std::atomic<int> copyImage{0}, fillImage{0}, iterate8{0}, iterate16{0};
  std::atomic<int> formatText{0}, copyText{0};
};

// Progress of one iterate call: done runs from start to end.
using ProgressFunc = std::function<void(int32_t done, int32_t start, int32_t end)>;

// One host session with the effect: the in- and out-blocks, the parameter
// records the effect defined, live handles and the iterate's thread pool.
// A Host is used from one thread at a time; several Hosts may share one
// EffectLibrary and run at once on different threads.
class Host {
 public:
  explicit Host(EffectMainFunc entry);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Sends one command with the host's blocks. Parameter array and output
  // are passed through as given.
  int32_t Send(HostCommand command, ParamRecord** params = nullptr,
               ImageBuffer* output = nullptr);

  // The lifecycle in the host's order.
  int32_t GlobalInit() { return Send(kCmdGlobalInit); }
  int32_t DefineParams();  // clears the stored records first
  int32_t About() { return Send(kCmdAbout); }
  // Passes the GlobalData handle in the out-block's global data field too.
  int32_t GlobalRelease();
  // Renders output from input with the stored parameter values (slot 0 is
  // the input layer). Requires a successful DefineParams whose parameter
  // count matches the records the effect added.
  int32_t RenderFrame(const Image& input, Image& output);

  // The records AddParam received, slot 1 onward (index 0 is slot 1).
  const std::vector<ParamRecord>& definitions() const { return params_; }
  // The stored value record of a slot (1 to 11) or a parameter ID; null if
  // there is none. Values a caller writes here are what RenderFrame passes.
  ParamRecord* ParamBySlot(int slot);
  ParamRecord* ParamById(int32_t id);
  // The stored value records indexed by slot, as RenderFrame hands them to
  // the effect; slot 0 (the input layer, made per render) is null.
  std::vector<ParamRecord*> Values();

  HostInBlock& in() { return in_; }
  HostOutBlock& out() { return out_; }
  // The out-block's message buffer as text.
  std::string message() const;

  // Handles made by NewHandle and not yet disposed.
  int liveHandles() const { return liveHandles_.load(); }
  // String tables opened and not yet closed.
  int openStringTables() const;
  Faults& faults() { return faults_; }
  const CallCounts& calls() const { return calls_; }

  // Threads for Iterate8/Iterate16: 0 = all cores (the default), 1 = the
  // calling thread only.
  void SetThreads(int threads);
  int threads() const;
  void SetProgress(ProgressFunc progress);

 private:
  struct Impl;
  friend struct Callbacks;

  EffectMainFunc entry_;
  HostInBlock in_{};
  HostOutBlock out_{};
  HostUtilities utilities_{};
  std::vector<ParamRecord> params_;
  std::atomic<int> liveHandles_{0};
  Faults faults_;
  CallCounts calls_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace huevane::runtime

#endif  // HUEVANE_RUNTIME_HOST_H
