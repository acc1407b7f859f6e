// Fuzzes the command line's option parsing without rendering: the input is
// split on NUL bytes into arguments of `huevane render`, which are parsed by
// the same option table the program builds (the effect's controls, loaded
// from its file, and render's own options), then applied to the host's
// parameter records and to the parsers of --bitrate, --frames and
// --from-pixel. Every argument also goes through the colour and decimal
// parsers directly.
//
// Beyond no crash and no undefined behaviour, the only failures allowed are
// the program's own usage errors (a CLI11 parse error or Error with
// kExitUsage); and:
//   - a parsed colour is opaque, and its "#rrggbb" form parses back to it;
//   - a parsed decimal formats to a text that parses back to the same Fixed;
//   - a value Apply accepted for a slider lies within the slider's range,
//     and a popup's choice within its choices;
//   - a frame range has 0 <= first <= last, a bit rate is above 0.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/app.h"
#include "cli/control_options.h"
#include "base/error.h"
#include "controls/colours.h"
#include "controls/controls.h"
#include "fuzz/fuzz_effect.h"
#include "runtime/host.h"

namespace {

using huevane::Error;
using huevane::runtime::Host;

constexpr std::size_t kMaxArguments = 64;

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "fuzz_options: %s: \"%s\"\n", what, text.c_str());
  std::abort();
}

Host& SharedHost() { return huevane::fuzz::ReadyEffect("fuzz_options"); }

// Runs a parser that may refuse its text only with the program's usage error.
template <typename Parse>
void UsageOnly(const char* what, const std::string& text, Parse parse) {
  try {
    parse();
  } catch (const Error& error) {
    if (error.kind() != huevane::ErrorKind::kInvalidArgument) Fail(what, text);
  }
}

void CheckColour(const std::string& text) {
  const std::optional<Pixel8> colour = huevane::controls::ParseColour(text);
  if (!colour) return;
  if (colour->alpha != 255) Fail("colour not opaque", text);
  const std::string formatted = huevane::controls::FormatColour(*colour);
  const std::optional<Pixel8> again = huevane::controls::ParseColour(formatted.substr(0, 7));
  if (!again || again->red != colour->red || again->green != colour->green || again->blue != colour->blue)
    Fail("colour does not read back", text);
}

void CheckFixed(const std::string& text) {
  const std::optional<Fixed> value = huevane::controls::ParseFixed(text);
  if (!value) return;
  if (huevane::controls::ParseFixed(huevane::controls::FormatFixed(*value)) != value) Fail("decimal does not read back", text);
}

void CheckRecords(Host& host, const std::vector<huevane::controls::Control>& controls) {
  for (const huevane::controls::Control& control : controls) {
    const ParamRecord* record = host.ParamBySlot(control.slot);
    if (record == nullptr) Fail("control without a record", control.word);
    if (record->type == kParamFixedPointSlider &&
        (record->u.slider.value < record->u.slider.outerMin || record->u.slider.value > record->u.slider.outerMax))
      Fail("slider value out of range", control.word);
    if (record->type == kParamPopup &&
        (record->u.popup.value < 1 || record->u.popup.value > record->u.popup.choiceCount))
      Fail("popup choice out of range", control.word);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments{"huevane", "render"};
  std::string current;
  for (size_t i = 0; i < size && arguments.size() < kMaxArguments; ++i) {
    if (data[i] == 0) {
      arguments.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (arguments.size() < kMaxArguments) arguments.push_back(std::move(current));
  for (size_t i = 2; i < arguments.size(); ++i) {
    CheckColour(arguments[i]);
    CheckFixed(arguments[i]);
  }

  Host& host = SharedHost();
  // Every input starts from the defaults DefineParams stored.
  const std::vector<ParamRecord> defaults = host.definitions();
  for (int slot = 1; static_cast<size_t>(slot) <= defaults.size(); ++slot)
    *host.ParamBySlot(slot) = defaults[static_cast<size_t>(slot) - 1];

  // render's options as the program declares them.
  CLI::App app("fuzz", "huevane");
  app.require_subcommand(1);
  app.fallthrough();
  CLI::App* render = app.add_subcommand("render");
  std::string in, out, sheet, fromPixel, codec, bitRate, frames;
  int depth = 0, threads = 0;
  bool quiet = false;
  std::optional<int> crf;
  render->add_option("IN", in)->required();
  render->add_option("OUT", out)->required();
  const huevane::cli::ControlOptions controls(*render, host.definitions());
  CLI::Option* pixel = render->add_option("--from-pixel", fromPixel);
  if (CLI::Option* from = controls.option(huevane::controls::kFromWord)) pixel->excludes(from);
  render->add_option("--depth", depth)->check(CLI::IsMember({8, 16}));
  render->add_option("--threads", threads)->check(CLI::Range(1, 1024));
  render->add_flag("-q,--quiet", quiet);
  render->add_option("--sheet", sheet);
  render->add_option("--codec", codec);
  render->add_option("--crf", crf)->check(CLI::Range(0, 63));
  render->add_option("--bitrate", bitRate);
  render->add_option("--frames", frames);

  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  try {
    app.parse(static_cast<int>(arguments.size()), argv.data());
  } catch (const CLI::ParseError&) {
    return 0;  // the program's usage error (or --help)
  } catch (const Error& error) {
    // A check of the program's own, as a flag given a value it does not
    // take: a usage error too.
    if (error.kind() != huevane::ErrorKind::kInvalidArgument) Fail("parse", error.what());
    return 0;
  }

  UsageOnly("Apply", in, [&] { controls.Apply(host); });
  CheckRecords(host, huevane::controls::ControlsOf(host.definitions()));
  if (!bitRate.empty()) {
    UsageOnly("--bitrate", bitRate, [&] {
      if (huevane::cli::ParseBitRateOption(bitRate) <= 0) Fail("bit rate not above 0", bitRate);
    });
  }
  if (!frames.empty()) {
    UsageOnly("--frames", frames, [&] {
      const auto [first, last] = huevane::cli::ParseFramesOption(frames);
      if (first < 0 || (last && *last < first)) Fail("frame range out of order", frames);
    });
  }
  if (!fromPixel.empty()) UsageOnly("--from-pixel", fromPixel, [&] { huevane::cli::ParsePointOption(fromPixel); });
  return 0;
}
