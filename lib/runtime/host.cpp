#include "runtime/host.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "runtime/worker_pool.h"

namespace huevane::runtime {
namespace {

// The Host whose command is running on this thread. Callbacks that receive
// no effect reference (string service, handle memory, text) find their Host
// here; Host::Send sets it for the duration of one command.
thread_local Host* tCurrentHost = nullptr;

// The effect's string table is static data of the loaded library, shared by
// every Host in the process: opening it writes the service's words into its
// entries, so two Hosts must not walk it at the same time.
std::mutex gStringTableMutex;

// More parameters than any effect defines: AddParam refuses further ones, so
// that a faulty effect cannot grow the host's records without bound.
constexpr std::size_t kMaxParams = 1024;


Depth DepthOf(const ImageBuffer& image) {
  return (image.flags & kImageFlag16Bit) ? Depth::k16 : Depth::k8;
}

std::byte* PixelAddress(const ImageBuffer& image, int32_t x, int32_t y) {
  return static_cast<std::byte*>(image.hostPixels) + y * image.hostRowBytes +
         static_cast<std::ptrdiff_t>(x) * static_cast<std::ptrdiff_t>(PixelBytes(DepthOf(image)));
}

// A well-formed rectangle that lies within the image's pixels.
bool Inside(const ImageBuffer& image, const Rect& rect) {
  return image.hostPixels != nullptr && rect.left >= 0 && rect.top >= 0 &&
         rect.left <= rect.right && rect.top <= rect.bottom && rect.right <= image.hostWidth &&
         rect.bottom <= image.hostHeight;
}

// The host's conversion of an 8-bit channel to the 16-bit scale (255 -> 32768),
// rounded to nearest.
uint16_t To16(uint8_t value) {
  constexpr int32_t kFrom = PixelTraits<Pixel8>::kFullScale;
  constexpr int32_t kTo = PixelTraits<Pixel16>::kFullScale;
  return static_cast<uint16_t>((value * kTo + kFrom / 2) / kFrom);
}

// The code for the exception being handled: out of memory for std::bad_alloc
// and for a thread that could not be started for lack of resources, the
// host's internal failure for anything else. Called only inside a handler.
int32_t FailureCode() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  } catch (const std::system_error& error) {
    const std::error_code code = error.code();
    return code == std::errc::resource_unavailable_try_again || code == std::errc::not_enough_memory
               ? kErrOutOfMemory
               : kErrHostInternal;
  } catch (...) {
    return kErrHostInternal;
  }
}

}  // namespace

// The service object behind a string table handle: the texts of one opened
// table, each the part of its entry after the first "=".
struct StringService {
  Host* host;
  std::vector<std::string> texts;
};

struct HandleMemory {
  void* block;  // the handle is the address of this pointer
  std::unique_ptr<std::byte[]> bytes;
};

struct Host::Impl {
  int threadSetting = 0;  // 0 = all cores
  std::unique_ptr<WorkerPool> pool;
  ProgressFunc progress;
  std::vector<std::unique_ptr<StringService>> tables;
  std::unordered_map<Handle, std::unique_ptr<HandleMemory>> handles;
  int addParamCalls = 0;  // in the current DefineParams
  std::vector<ParamRecord*> renderArray;  // RenderFrame's parameter array

  int Threads() const {
    if (threadSetting > 0) return threadSetting;
    return std::max(1u, std::thread::hardware_concurrency());
  }
};

// The C callbacks the effect reaches through the in-block and the utilities.
// Each is noexcept and has a function-try-block around its whole body: an
// exception must never unwind through the effect's frames, so whatever fails
// inside becomes the callback's error code (FailureCode) or, for a callback
// without one, its safe result (no handle, an empty text, nothing done).
struct Callbacks {
  static Host& FromRef(void* effectRef) { return *static_cast<Host*>(effectRef); }

  static int32_t AddParam(void* effectRef, int32_t index, ParamRecord* record) noexcept try {
    Host& host = FromRef(effectRef);
    ++host.calls_.addParam;
    if (++host.impl_->addParamCalls == host.faults_.addParamFailsAt) return host.faults_.addParamError;
    if (index != kParamIndexAppend || record == nullptr || host.params_.size() >= kMaxParams) {
      return kErrHostBadArgument;
    }
    host.params_.push_back(*record);
    return kErrNone;
  } catch (...) {
    return FailureCode();
  }

  // *table holds the descriptor's address on entry and the service object on
  // a successful return.
  static int32_t OpenStringTable(void** table, int32_t tableId) noexcept try {
    Host* host = tCurrentHost;
    if (host == nullptr) return kErrHostBadStringTable;
    ++host->calls_.openStringTable;
    if (int32_t error = host->faults_.openStringTableError) {
      if (!host->faults_.openStringTableLeavesValue) *table = nullptr;
      return error;
    }
    if (table == nullptr || *table == nullptr || tableId != kStringTableId) return kErrHostBadStringTable;

    auto service = std::make_unique<StringService>();
    service->host = host;
    {
      std::lock_guard lock(gStringTableMutex);
      auto* descriptor = static_cast<StringTableDescriptor*>(*table);
      bool terminated = false;
      for (uint64_t i = 0; i < descriptor->entryCount; ++i) {
        StringEntry& entry = descriptor->entries[i];
        if (entry.text == nullptr) {
          terminated = i + 1 == descriptor->entryCount;
          break;
        }
        const char* equals = std::strchr(entry.text, '=');
        service->texts.emplace_back(equals ? equals + 1 : entry.text);
        // The service's own words: the entry's index and a "looked up" mark.
        entry.hostWords[0] = i;
        entry.hostWords[1] = 1;
      }
      if (!terminated) return kErrHostBadStringTable;
    }
    // Stored before the handle is handed out, so that a failure to store it
    // leaves no handle to a freed service.
    host->impl_->tables.push_back(std::move(service));
    *table = host->impl_->tables.back().get();
    return kErrNone;
  } catch (...) {
    return FailureCode();
  }

  // Always returns a valid text: an unknown table or StringId gives "".
  static const char* GetString(void* table, int32_t stringId, intptr_t, intptr_t) noexcept try {
    Host* host = tCurrentHost;
    if (host == nullptr) return "";
    ++host->calls_.getString;
    auto& tables = host->impl_->tables;
    auto found = std::find_if(tables.begin(), tables.end(),
                              [&](const auto& service) { return service.get() == table; });
    if (found == tables.end()) return "";
    const std::vector<std::string>& texts = (*found)->texts;
    const char* text = (stringId >= 0 && static_cast<std::size_t>(stringId) < texts.size())
                           ? texts[static_cast<std::size_t>(stringId)].c_str()
                           : "";
    if (host->faults_.stringOverride) {
      if (const char* replaced = host->faults_.stringOverride(stringId, text)) return replaced;
    }
    return text;
  } catch (...) {
    return "";
  }

  // Accepts whatever the variable holds: a table handle is closed, any other
  // value (the descriptor's address left by a failed open) is let go.
  static void CloseStringTable(void** table) noexcept try {
    Host* host = tCurrentHost;
    if (host == nullptr || table == nullptr) return;
    ++host->calls_.closeStringTable;
    auto& tables = host->impl_->tables;
    std::erase_if(tables, [&](const auto& service) { return service.get() == *table; });
    *table = nullptr;
  } catch (...) {
  }

  static Handle NewHandle(size_t size) noexcept try {
    Host* host = tCurrentHost;
    if (host == nullptr) return nullptr;
    ++host->calls_.newHandle;
    if (host->faults_.newHandleFails) return nullptr;
    auto memory = std::make_unique<HandleMemory>();
    memory->bytes = std::make_unique<std::byte[]>(std::max<size_t>(size, 1));
    memory->block = memory->bytes.get();
    Handle handle = &memory->block;
    host->impl_->handles.emplace(handle, std::move(memory));
    ++host->liveHandles_;
    return handle;
  } catch (...) {
    return nullptr;
  }

  static void DisposeHandle(Handle handle) noexcept try {
    Host* host = tCurrentHost;
    if (host == nullptr) return;
    ++host->calls_.disposeHandle;
    if (host->impl_->handles.erase(handle) > 0) --host->liveHandles_;
  } catch (...) {
  }

  // Writes text into destination. The out-block's message buffer is the one
  // destination whose size the host knows: a longer text is cut there and
  // terminated. Other destinations belong to the effect, which gives room.
  static void WriteText(Host* host, char* destination, const char* text, std::size_t length) noexcept {
    if (destination == nullptr) return;
    if (host != nullptr) {
      char* begin = host->out_.message;
      char* end = begin + sizeof host->out_.message;
      if (destination >= begin && destination < end) {
        length = std::min(length, static_cast<std::size_t>(end - destination) - 1);
      }
    }
    std::memcpy(destination, text, length);
    destination[length] = '\0';
  }

  // A text that cannot be formatted (no memory for it) leaves destination
  // empty rather than unterminated.
  static void FormatText(char* destination, const char* format, ...) noexcept {
    Host* host = tCurrentHost;
    if (host != nullptr) ++host->calls_.formatText;
    if (format == nullptr) return;
    std::va_list args;
    va_start(args, format);
    std::va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length >= 0) {
      try {
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        WriteText(host, destination, text.c_str(), static_cast<std::size_t>(length));
      } catch (...) {
        WriteText(host, destination, "", 0);
      }
    }
    va_end(args);
  }

  static void CopyText(char* destination, const char* source) noexcept {
    Host* host = tCurrentHost;
    if (host != nullptr) ++host->calls_.copyText;
    if (source == nullptr) return;
    WriteText(host, destination, source, std::strlen(source));
  }

  static int32_t CopyImage(void* effectRef, ImageBuffer* source, ImageBuffer* destination,
                           const Rect* sourceRect, const Rect* destinationRect) noexcept try {
    ++FromRef(effectRef).calls_.copyImage;
    if (source == nullptr || destination == nullptr || sourceRect == nullptr ||
        destinationRect == nullptr || DepthOf(*source) != DepthOf(*destination) ||
        !Inside(*source, *sourceRect) || !Inside(*destination, *destinationRect) ||
        sourceRect->right - sourceRect->left != destinationRect->right - destinationRect->left ||
        sourceRect->bottom - sourceRect->top != destinationRect->bottom - destinationRect->top) {
      return kErrHostBadArgument;
    }
    const std::size_t rowLength = static_cast<std::size_t>(sourceRect->right - sourceRect->left) *
                                  PixelBytes(DepthOf(*source));
    for (int32_t row = 0; row < sourceRect->bottom - sourceRect->top; ++row) {
      std::memmove(PixelAddress(*destination, destinationRect->left, destinationRect->top + row),
                   PixelAddress(*source, sourceRect->left, sourceRect->top + row), rowLength);
    }
    return kErrNone;
  } catch (...) {
    return FailureCode();
  }

  // An 8-bit colour fills a 16-bit image at the 16-bit scale.
  static int32_t FillImage(void* effectRef, const Pixel8* colour, const Rect* rect,
                           ImageBuffer* destination) noexcept try {
    ++FromRef(effectRef).calls_.fillImage;
    if (colour == nullptr || rect == nullptr || destination == nullptr || !Inside(*destination, *rect)) {
      return kErrHostBadArgument;
    }
    const Pixel16 colour16 = {To16(colour->alpha), To16(colour->red), To16(colour->green),
                              To16(colour->blue)};
    const bool deep = DepthOf(*destination) == Depth::k16;
    for (int32_t y = rect->top; y < rect->bottom; ++y) {
      std::byte* row = PixelAddress(*destination, rect->left, y);
      const int32_t width = rect->right - rect->left;
      if (deep) {
        std::fill_n(reinterpret_cast<Pixel16*>(row), width, colour16);
      } else {
        std::fill_n(reinterpret_cast<Pixel8*>(row), width, *colour);
      }
    }
    return kErrNone;
  } catch (...) {
    return FailureCode();
  }

  template <typename Pixel>
  static int32_t Iterate(HostInBlock* in, int32_t progressStart, int32_t progressEnd,
                         ImageBuffer* source, const Rect* area, void* context,
                         typename PixelTraits<Pixel>::PixelFunc pixelFunc,
                         ImageBuffer* destination, Depth depth) noexcept try {
    using PixelFunc = typename PixelTraits<Pixel>::PixelFunc;
    if (in == nullptr) return kErrHostBadArgument;
    Host& host = FromRef(in->effectRef);
    ++(depth == Depth::k16 ? host.calls_.iterate16 : host.calls_.iterate8);
    if (source == nullptr || destination == nullptr || area == nullptr || pixelFunc == nullptr ||
        DepthOf(*source) != depth || DepthOf(*destination) != depth || !Inside(*source, *area) ||
        !Inside(*destination, *area)) {
      return kErrHostBadArgument;
    }
    const Rect rect = *area;
    const int32_t rows = rect.bottom - rect.top;
    if (rows == 0 || rect.right == rect.left) return kErrNone;

    // Chunks of whole rows, about 64 KB of source pixels each, so that a
    // chunk's rows stay in the core's cache, but at least 16 per thread:
    // the changed pixels of a real image cluster, so equal rows are not
    // equal work, and small chunks keep every thread busy to the end.
    const int threads = host.impl_->Threads();
    constexpr int64_t kChunkBytes = 64 * 1024;
    const int64_t rowBytes = int64_t{rect.right - rect.left} * int64_t{sizeof(Pixel)};
    const int32_t chunkRows = static_cast<int32_t>(std::max<int64_t>(
        1, std::min<int64_t>(kChunkBytes / rowBytes, rows / (int64_t{threads} * 16))));
    const int chunks = static_cast<int>((rows + chunkRows - 1) / chunkRows);
    std::atomic<int32_t> firstError{0};

    // Rows of one chunk; the first non-zero return ends the chunk and makes
    // every other chunk stop at its next row.
    auto runChunk = [&](int chunk) {
      // Local copies, so that the pixel loop keeps them in registers across
      // the calls rather than reloading them through the closure.
      const PixelFunc function = pixelFunc;
      void* const functionContext = context;
      const int32_t left = rect.left;
      const int32_t right = rect.right;
      const int32_t top = rect.top + chunk * chunkRows;
      const int32_t bottom = std::min(rect.bottom, top + chunkRows);
      for (int32_t y = top; y < bottom; ++y) {
        if (firstError.load(std::memory_order_relaxed) != 0) return;
        auto* sourceRow = reinterpret_cast<Pixel*>(PixelAddress(*source, left, y));
        auto* destinationRow = reinterpret_cast<Pixel*>(PixelAddress(*destination, left, y));
        for (int32_t x = left; x < right; ++x) {
          if (int32_t code = function(functionContext, x, y, sourceRow, destinationRow)) {
            int32_t expected = 0;
            firstError.compare_exchange_strong(expected, code);
            return;
          }
          ++sourceRow;
          ++destinationRow;
        }
      }
    };
    // A progress report that fails ends the iterate with its code, as a
    // pixel function's error does; it never throws into the pool.
    const ProgressFunc& progress = host.impl_->progress;
    auto report = [&](int finishedChunks) noexcept {
      if (!progress || firstError.load() != 0) return;
      const int64_t rowsDone = std::min<int64_t>(rows, int64_t{finishedChunks} * chunkRows);
      const int64_t span = int64_t{progressEnd} - progressStart;
      try {
        progress(static_cast<int32_t>(progressStart + span * rowsDone / rows), progressStart,
                 progressEnd);
      } catch (...) {
        int32_t expected = 0;
        firstError.compare_exchange_strong(expected, FailureCode());
      }
    };

    report(0);
    if (threads == 1) {
      for (int chunk = 0; chunk < chunks && firstError.load() == 0; ++chunk) {
        runChunk(chunk);
        report(chunk + 1);
      }
    } else {
      // A pool that cannot start all its threads throws once it has joined
      // those it started; the iterate then fails with out of memory, and
      // the next one tries again.
      if (!host.impl_->pool || host.impl_->pool->threads() != threads) {
        host.impl_->pool.reset();
        host.impl_->pool = std::make_unique<WorkerPool>(threads);
      }
      // Each passed through one reference, which std::function holds in
      // its own storage: an iterate on the pool allocates nothing.
      host.impl_->pool->Run(
          chunks, [&runChunk](int chunk) { runChunk(chunk); },
          [&report](int finished) noexcept { report(finished); });
    }
    return firstError.load();
  } catch (...) {
    return FailureCode();
  }

  static int32_t Iterate8(HostInBlock* in, int32_t progressStart, int32_t progressEnd,
                          ImageBuffer* source, const Rect* area, void* context,
                          PixelFunc8 pixelFunc, ImageBuffer* destination) noexcept {
    return Iterate<Pixel8>(in, progressStart, progressEnd, source, area, context, pixelFunc,
                           destination, Depth::k8);
  }

  static int32_t Iterate16(HostInBlock* in, int32_t progressStart, int32_t progressEnd,
                           ImageBuffer* source, const Rect* area, void* context,
                           PixelFunc16 pixelFunc, ImageBuffer* destination) noexcept {
    return Iterate<Pixel16>(in, progressStart, progressEnd, source, area, context, pixelFunc,
                            destination, Depth::k16);
  }
};

// ---------------------------------------------------------------------------
// Host

Host::Host(EffectMainFunc entry) : entry_(entry), impl_(std::make_unique<Impl>()) {
  in_.addParam = &Callbacks::AddParam;
  in_.openStringTable = &Callbacks::OpenStringTable;
  in_.getString = &Callbacks::GetString;
  in_.closeStringTable = &Callbacks::CloseStringTable;
  in_.utilities = &utilities_;
  in_.effectRef = this;
  utilities_.copyImage = &Callbacks::CopyImage;
  utilities_.fillImage = &Callbacks::FillImage;
  utilities_.iterate8 = &Callbacks::Iterate8;
  utilities_.iterate16 = &Callbacks::Iterate16;
  utilities_.newHandle = &Callbacks::NewHandle;
  utilities_.disposeHandle = &Callbacks::DisposeHandle;
  utilities_.formatText = &Callbacks::FormatText;
  utilities_.copyText = &Callbacks::CopyText;
}

Host::~Host() = default;

int32_t Host::Send(HostCommand command, ParamRecord** params, ImageBuffer* output) {
  if (entry_ == nullptr) return kErrHostBadArgument;
  Host* previous = tCurrentHost;
  tCurrentHost = this;
  const int32_t result = entry_(command, &in_, &out_, params, output, nullptr);
  tCurrentHost = previous;
  return result;
}

int32_t Host::DefineParams() {
  params_.clear();
  impl_->addParamCalls = 0;
  return Send(kCmdDefineParams);
}

int32_t Host::GlobalRelease() {
  out_.globalData = in_.globalData;
  return Send(kCmdGlobalRelease);
}

int32_t Host::RenderFrame(const Image& input, Image& output) {
  // The array holds as many records as the effect said it has, the input
  // layer included; the effect's own records follow it in the order they
  // were added.
  if (out_.paramCount < 1 || static_cast<std::size_t>(out_.paramCount) != params_.size() + 1)
    return kErrHostBadArgument;
  // Slot 0: the input layer, a record the host makes itself. Its type code
  // is the host's own and the effect never reads it.
  ParamRecord layer{};
  layer.u.layer = *input.buffer();
  // The array is the host's, so that a stream of renders allocates
  // nothing; it is filled anew each time, since a DefineParams may have
  // moved the records.
  std::vector<ParamRecord*>& array = impl_->renderArray;
  array.resize(params_.size() + 1);
  array[kParamSlotInputLayer] = &layer;
  for (std::size_t slot = 1; slot < array.size(); ++slot) array[slot] = &params_[slot - 1];
  const int32_t result = Send(kCmdRenderFrame, array.data(), output.buffer());
  array[kParamSlotInputLayer] = nullptr;  // the layer record ends here
  return result;
}

std::vector<ParamRecord*> Host::Values() {
  std::vector<ParamRecord*> array(params_.size() + 1, nullptr);
  for (std::size_t slot = 1; slot < array.size(); ++slot) array[slot] = &params_[slot - 1];
  return array;
}

ParamRecord* Host::ParamBySlot(int slot) {
  if (slot < 1 || static_cast<std::size_t>(slot) > params_.size()) return nullptr;
  return &params_[static_cast<std::size_t>(slot) - 1];
}

ParamRecord* Host::ParamById(int32_t id) {
  auto found = std::find_if(params_.begin(), params_.end(),
                            [&](const ParamRecord& record) { return record.id == id; });
  return found == params_.end() ? nullptr : &*found;
}

std::string Host::message() const {
  const char* begin = out_.message;
  return std::string(begin, std::find(begin, begin + sizeof out_.message, '\0'));
}

int Host::openStringTables() const { return static_cast<int>(impl_->tables.size()); }

void Host::SetThreads(int threads) {
  threads = std::max(0, threads);
  if (threads != impl_->threadSetting) {
    impl_->threadSetting = threads;
    impl_->pool.reset();
  }
}

int Host::threads() const { return impl_->Threads(); }

void Host::SetProgress(ProgressFunc progress) { impl_->progress = std::move(progress); }

}  // namespace huevane::runtime
