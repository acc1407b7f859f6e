// The command line's tables: the program's options, its commands (render,
// params, about, preview, plan, join) and theirs, with the parsers of render's own
// option values and the "did you mean" of a word that did not parse.
#ifndef HUEVANE_CLI_OPTIONS_H
#define HUEVANE_CLI_OPTIONS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.h"
#include "cli/control_options.h"
#include "cli/farm_commands.h"
#include "host/host_interface.h"
#include "preview/preview.h"

namespace huevane::cli {

// Options of `render` other than the effect's controls.
struct RenderOptions {
  std::string in, out, sheet, fromPixel;
  // --out-dir DIR: every positional is an input (`inputs`), each written
  // into DIR under its own name, in the format --out-format EXT names
  // (empty: the input's extension kept).
  std::string outDir, outFormat;
  std::vector<std::string> inputs;
  std::vector<std::string> more;  // the positionals after IN and OUT, as parsed
  int depth = 0;    // 0: the input's natural depth
  int threads = 0;  // 0: all cores
  bool quiet = false;
  bool verbose = false;
  std::string progress;  // --progress FILE ("-": standard output); empty: none
  std::string codec, bitRate, frames, audio, fps, rotate;
  std::string inputMatrix, inputRange, inputPrimaries, inputTransfer;  // empty: as the clip says
  std::optional<int> crf;
  bool skipDamaged = false;
  bool force = false;  // --force: replace outputs that may not be written to (read-only files)
  int64_t maxMemory = 0;  // bytes; 0: DefaultMemoryBudget()
  std::string settings, saveSettings;
  std::vector<std::string> replace;  // FROM:TO pairs
  std::optional<int64_t> fromFrame;
  std::string fromRegion;  // --from-region X,Y,W,H
  bool fitTolerance = false;
  std::string passesFrom;  // --passes-from original|previous; empty: as the settings file says, else previous
  std::string part, layer, colourSpace, colourConfig, alpha;
  int sheetWidth = 2048;
  // How the render is laid over the input (composite_options.h); unset:
  // not given here.
  std::optional<std::string> mask, region;
  std::optional<double> regionFeather, feather;
  bool invertMask = false, matteAlpha = false;
};

// A usage error: Error(ErrorKind::kInvalidArgument) with this message.
Error Usage(const std::string& message);

// The parsers of render's option values. Each returns the value or throws
// the Usage error the program reports.
// --from-pixel "X,Y", both whole numbers.
std::pair<int64_t, int64_t> ParsePoint(const std::string& text);
// --bitrate: bits per second, with an optional k (thousand) or M (million)
// suffix.
int64_t ParseBitRate(const std::string& text);
// --frames "A-B": frames A to B, counted from 0, both included.
std::pair<int64_t, std::optional<int64_t>> ParseFrames(const std::string& text);
// --fps: "25", "29.97" or "30000/1001", as num/den.
std::pair<int, int> ParseFrameRate(const std::string& text);

// The full command line, its options bound to the members below.
class CommandLine {
 public:
  // `effectPath`: the effect found by the first pass over the arguments.
  // `definitions`: the loaded effect's records, whose controls become
  // options of render and preview; null when the effect did not load.
  CommandLine(std::string effectPath, const std::vector<ParamRecord>* definitions);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  CLI::App app;
  std::string effectPath;
  bool showVersion = false;

  CLI::App* render = nullptr;
  RenderOptions renderOptions;
  std::optional<ControlOptions> renderControls;

  CLI::App* params = nullptr;
  CLI::App* about = nullptr;

  CLI::App* plan = nullptr;
  PlanCommandOptions planOptions;
  CLI::App* join = nullptr;
  JoinCommandOptions joinOptions;

  CLI::App* preview = nullptr;
  preview::PreviewOptions previewOptions;
  std::optional<ControlOptions> previewControls;
  // The input and pass options preview shares with render (in, out and the
  // output options unused).
  RenderOptions previewInput;
  bool noOpen = false;

  // What an option takes, as a message says it: "a whole number from 1 to
  // 1024", "8 or 16", a control's values; its --help word ("FILE") when it
  // has no check; empty for a flag.
  std::string Takes(const CLI::Option* option) const;
  // The words an option takes when it takes one of a list ("8", "16"; a
  // popup control's choice words); empty for any other option.
  std::vector<std::string> Choices(const CLI::Option* option) const;

 private:
  // The option's check, and what it takes as Takes says it.
  // `shown`: the check as --help shows it after the type, "INT in [1 - 1024]"
  // unless given.
  CLI::Option* Range(CLI::Option* option, int64_t lowest, int64_t highest,
                     std::optional<std::string> shown = std::nullopt);
  CLI::Option* OneOf(CLI::Option* option, const std::vector<std::string>& words);
  CLI::Option* Flag(CLI::Option* option);

  std::map<const CLI::Option*, std::string> takes_;
  std::map<const CLI::Option*, std::vector<std::string>> choices_;

  void AddRender(const std::vector<ParamRecord>* definitions);
  void AddRenderImageOptions();
  void AddRenderClipOptions();
  // --mask, --invert-mask, --region, --region-feather, --feather and, for
  // render, --matte-alpha, on `command` into `options` (composite_options.cpp).
  void AddCompositeOptions(CLI::App* command, RenderOptions& options, bool matteAlpha);
  // --input-matrix, --input-range, --input-primaries and --input-transfer.
  void AddStatedColourOptions(CLI::App* command, RenderOptions& options, const char* clips);
  void AddPreview(const std::vector<ParamRecord>* definitions);
  void AddFarm();
};

// Once render's command line has parsed: its positionals as IN OUT, or
// with --out-dir as the inputs (RenderOptions::inputs). Throws the Usage
// error of a missing OUT or an argument not expected, in the words a
// command line that did not parse gets.
void FinishRenderPositionals(CommandLine& commandLine, int argc, char** argv);

// For a command line that did not parse: the first unknown option or
// command, with the known one nearest to it when there is one, such as
// "unknown option --hue-tolerence; did you mean --hue-tolerance?". Empty
// when every word is known (CLI11's own message says what is wrong then).
std::string UnknownWord(const CLI::App& app, int argc, char** argv);

// The message of any other command line that did not parse, in the
// program's words: a value missing or given twice, an argument not
// expected, IN or OUT missing, two options that exclude each other.
std::string ParseErrorMessage(const CommandLine& commandLine, const CLI::ParseError& error, int argc, char** argv);

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_OPTIONS_H
