// Fuzzes the global lifecycle: GlobalInit, DefineParams, RenderFrame, About
// and GlobalRelease in a fuzzer-chosen order, with the host's callbacks
// (string service, handles, AddParam, the image utilities) failing where the
// fuzzer says and
// localised names of any length. Commands follow the host's rules: the
// effect is initialised before anything else, parameters are defined before
// a render, and GlobalInit comes again only after GlobalRelease.
//
// Checks after every command:
//   - GlobalInit fails exactly when a callback failed, with that callback's
//     code (4 for a missing handle); it then sets the error-message bit,
//     leaves the failure message, declares no flags or version and keeps
//     no handle or open table. On success it declares flags and version,
//     keeps one handle and sets no error-message bit. Host bits survive.
//   - DefineParams returns the failing AddParam's code and then makes no
//     further call and leaves the parameter count; names always fit.
//   - RenderFrame returns the failing image utility's code, else 0.
//   - GlobalRelease leaves zero live handles and no open string table.
// Leaks are LeakSanitizer's to find.
//
// Input: a sequence of operations; each starts with one byte whose value
// modulo 7 picks it, and fault and text operations read their arguments
// from the bytes that follow.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "host/effect_info.h"
#include "host/string_table.h"
#include "params/param_set.h"
#include "runtime/host.h"
#include "tests/reliability/utility_faults.h"

namespace {

using huevane::runtime::Depth;
using huevane::runtime::EffectLibrary;
using huevane::runtime::Host;
using huevane::runtime::Image;

[[noreturn]] void Fail(const char* what, long value = 0) {
  std::fprintf(stderr, "fuzz_lifecycle: %s (%ld)\n", what, value);
  std::abort();
}

void Check(bool ok, const char* what, long value = 0) {
  if (!ok) Fail(what, value);
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return pos_ < size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
  }
  std::string Text(size_t length) {
    std::string text;
    while (text.size() < length && More()) {
      const char c = static_cast<char>(Byte());
      if (c != '\0') text += c;
    }
    return text;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

EffectMainFunc Entry() {
  static std::unique_ptr<EffectLibrary> library = [] {
    std::string error;
    auto loaded = EffectLibrary::Load(huevane::runtime::DefaultEffectPath(), &error);
    if (!loaded) Fail(error.c_str());
    return loaded;
  }();
  return library->entry();
}

enum class State { kLoaded, kReady, kDefined };

struct Session {
  Session() { host.SetThreads(1); }

  Host host{Entry()};
  huevane::test::UtilityFaults utilities{host};
  int32_t renderError = 0;  // non-zero: every image utility fails with it
  State state = State::kLoaded;
  // Localised names by StringId; empty = the service's own text.
  std::string names[huevane::kStringCount];

  void GlobalInit(Reader& in) {
    HostOutBlock& out = host.out();
    out.outFlags = in.U32() & ~static_cast<uint32_t>(kOutFlagErrorMessage);
    out.outFlags2 = in.U32();
    out.version = in.U32();
    const HostOutBlock before = out;
    const Handle inGlobalBefore = host.in().globalData;
    const huevane::runtime::Faults& f = host.faults();
    const int32_t expected = f.openStringTableError != 0 ? f.openStringTableError
                             : f.newHandleFails          ? kErrOutOfMemory
                                                         : 0;
    const int32_t result = host.GlobalInit();
    Check(result == expected, "GlobalInit result", result);
    if (result == 0) {
      Check(out.outFlags == (before.outFlags | HUEVANE_OUT_FLAGS), "flags after GlobalInit",
            out.outFlags);
      Check(out.outFlags2 == (before.outFlags2 | HUEVANE_OUT_FLAGS2), "second flags word");
      Check(out.version == HUEVANE_EFFECT_VERSION, "version", out.version);
      Check(host.liveHandles() == 1, "live handles after GlobalInit", host.liveHandles());
      Check(out.globalData != nullptr && out.globalData == host.in().globalData,
            "GlobalData not stored in both blocks");
      state = State::kReady;
      return;
    }
    Check(out.outFlags == (before.outFlags | kOutFlagErrorMessage), "flags after failed GlobalInit",
          out.outFlags);
    Check(out.outFlags2 == before.outFlags2, "second flags word written on failure");
    Check(out.version == before.version, "version written on failure");
    Check(out.globalData == before.globalData && host.in().globalData == inGlobalBefore,
          "global data written on failure");
    Check(host.message() == huevane::kInitFailedMessage, "failure message");
    Check(host.liveHandles() == 0, "handle left by a failed GlobalInit", host.liveHandles());
    Check(host.openStringTables() == 0, "table left open by a failed GlobalInit");
  }

  void DefineParams() {
    const int32_t countBefore = host.out().paramCount = -7;
    const huevane::runtime::Faults& f = host.faults();
    const bool fails = f.addParamFailsAt >= 1 && f.addParamFailsAt <= 11;
    const int callsBefore = host.calls().addParam.load();
    const int32_t result = host.DefineParams();
    const int calls = host.calls().addParam.load() - callsBefore;
    if (fails) {
      Check(result == f.addParamError, "DefineParams result", result);
      Check(calls == f.addParamFailsAt, "AddParam calls after the failure", calls);
      Check(host.out().paramCount == countBefore, "parameter count written on failure");
      state = State::kReady;
    } else {
      Check(result == 0, "DefineParams result", result);
      Check(calls == 11, "AddParam calls", calls);
      Check(host.out().paramCount == huevane::kParamCount, "parameter count");
      state = State::kDefined;
    }
    // Every name the host received is terminated inside its field and is a
    // prefix of the localised text.
    for (const ParamRecord& record : host.definitions()) {
      Check(memchr(record.name, '\0', sizeof record.name) != nullptr, "name not terminated",
            record.id);
    }
    if (state == State::kDefined) {
      for (const huevane::ParamDefinition& def : huevane::kParamDefinitions) {
        if (def.name == huevane::kNoString || names[def.name].empty()) continue;
        const char* name = host.ParamBySlot(def.slot)->name;
        Check(names[def.name].compare(0, std::strlen(name), name) == 0,
              "name is not a prefix of its text", def.id);
      }
    }
  }

  void Render(Reader& in) {
    const Depth depth = (in.Byte() & 1) ? Depth::k16 : Depth::k8;
    Image input(3, 2, depth), output(3, 2, depth);
    if (renderError != 0) utilities.FailAll(renderError);
    const int32_t result = host.RenderFrame(input, output);
    Check(result == renderError, "RenderFrame result", result);
  }

  void About() {
    const uint32_t flags = host.out().outFlags;
    Check(host.About() == 0, "About result");
    Check(host.out().outFlags == flags, "About changed the flags");
  }

  void GlobalRelease() {
    Check(host.GlobalRelease() == 0, "GlobalRelease result");
    Check(host.liveHandles() == 0, "live handles after GlobalRelease", host.liveHandles());
    Check(host.openStringTables() == 0, "table open after GlobalRelease");
    Check(host.in().globalData == nullptr && host.out().globalData == nullptr,
          "GlobalData kept after GlobalRelease");
    state = State::kLoaded;
  }

  void SetFault(Reader& in) {
    huevane::runtime::Faults& f = host.faults();
    const uint8_t which = in.Byte();
    switch (which % 5) {
      case 0:
        f.openStringTableError = (which & 0x10) ? static_cast<int32_t>(in.U32()) : 0;
        f.openStringTableLeavesValue = (which & 0x20) != 0;
        break;
      case 1:
        f.newHandleFails = (which & 0x10) != 0;
        break;
      case 2:
        f.addParamFailsAt = in.Byte() % 13;
        // The host's AddParam reports its fault code instead of adding; a
        // code of 0 would drop the record unreported, so it is never 0.
        f.addParamError = static_cast<int32_t>(in.U32());
        if (f.addParamError == 0) f.addParamError = -1;
        break;
      case 3:
        renderError = (which & 0x10) ? static_cast<int32_t>(in.U32()) : 0;
        if (renderError == 0) utilities.Clear();
        break;
      default:
        f = huevane::runtime::Faults{};
        InstallNames();
        renderError = 0;
        utilities.Clear();
        break;
    }
  }

  void SetName(Reader& in) {
    // StringId 0 is the about format, which the effect hands to FormatText;
    // only the texts the effect copies or keeps are replaced.
    const int id = 1 + in.Byte() % (huevane::kStringCount - 1);
    names[id] = in.Text(in.Byte() % 80);
    InstallNames();
  }

  void InstallNames() {
    host.faults().stringOverride = [this](int32_t id, const char* text) -> const char* {
      if (id >= 0 && id < huevane::kStringCount && !names[id].empty()) return names[id].c_str();
      return text;
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  Session session;
  session.InstallNames();
  while (in.More()) {
    switch (in.Byte() % 7) {
      case 0:
        if (session.state == State::kLoaded) session.GlobalInit(in);
        break;
      case 1:
        if (session.state != State::kLoaded) session.DefineParams();
        break;
      case 2:
        if (session.state == State::kDefined) session.Render(in);
        break;
      case 3:
        if (session.state != State::kLoaded) session.About();
        break;
      case 4:
        if (session.state != State::kLoaded) session.GlobalRelease();
        break;
      case 5:
        session.SetFault(in);
        break;
      default:
        session.SetName(in);
        break;
    }
  }
  if (session.state != State::kLoaded) {
    session.host.faults() = huevane::runtime::Faults{};
    session.GlobalRelease();
  }
  return 0;
}
